#pragma once
// Projects: the `project` family (list, get, create, update, delete, status)
// and its `project resource` subtree (cmd_project_resource.cpp), with the
// checks and payload builders they run before any request.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "cli/command.h"
#include "cli/input/id_resolve.h"

namespace kelm::cmd {

// The statuses a project may have, in the order messages list them.
std::span<const std::string_view> validProjectStatuses();

// Exactly one of the statuses (case-sensitive, not trimmed), else
// "invalid status \"x\"; valid values: planned, in_progress, …".
Status validateProjectStatus(std::string_view status);

// "member:Alice" (or "agent:…", "squad:…") for the project's lead, the type
// and id when the name is unknown; "" when either member is empty. Names
// come from lookup, whose lists are fetched at most once for all calls that
// share its state.
std::string formatLead(const nlohmann::json& project, const cli::actorDisplayLookup& lookup);

// The text of a project's "resource_count" hint, "" unless the member is a
// JSON number above 0. A fractional count is cut toward zero and one beyond
// 64 bits is held at the largest value, never overflowing.
std::string resourceCountHint(const nlohmann::json& project);

// The project a typed reference names (a full UUID as typed, else a prefix
// matched among the workspace's projects), wrapped "resolve project: …".
Result<cli::resolvedID> resolveProjectRef(const Context& ctx, cli::APIClient& client, std::string_view ref);

// "/api/projects/<id>" with the id escaped as one path segment.
std::string projectPath(std::string_view projectID);

// ---- resource payloads ----

// The text, blanks trimmed, begins with "{" or "[".
bool looksLikeJSONPayload(std::string_view text);

// The resource flags as given on the command line: a value only for a flag
// that was given (its value may be empty). Values are used trimmed.
struct resourceRefFlags {
  std::optional<std::string> url;
  std::optional<std::string> defaultBranchHint;
  std::optional<std::string> localPath;
  std::optional<std::string> daemonID;
  std::optional<std::string> refLabel;
  std::optional<std::string> executionMode;
  std::optional<std::string> ref;
};

// A payload, none (nullopt), or the flags' fault.
using resourcePayload = Result<std::optional<nlohmann::json>>;

// The payload --ref gives for a resource of this type: none when --ref was
// not given; any JSON value when it is read as JSON (always, except for a
// non-JSON-looking value on a github_repo, which is the checkout ref merged
// by buildResourceRefFromFlags). stored is the resource's current payload
// (null when there is none); only an object counts.
resourcePayload buildResourceRefFromRefFlag(const resourceRefFlags& flags, std::string_view type,
                                            const nlohmann::json& stored);

// The payload the shortcut flags give for the built-in types, merged into
// the stored strings that type keeps (other stored members dropped); none
// when no shortcut flag of the type was given. Any other type refuses every
// shortcut flag.
resourcePayload buildResourceRefFromFlags(const resourceRefFlags& flags, std::string_view type,
                                          const nlohmann::json& stored);

// Attaches `resource list|add|update|remove` below the `project` command
// (cmd_project_resource.cpp).
void AttachProjectResource(cli::Command& project);

}  // namespace kelm::cmd
