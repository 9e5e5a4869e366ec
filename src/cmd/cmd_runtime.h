#pragma once
// The `runtime` command family (list, usage, activity, update, rename,
// delete) and its `runtime profile` subfamily, with the pieces tests and the
// profile commands reach directly: the reading of the service's 409 answers,
// the printing of a deletion, the wait for a runtime's self-update and the
// absolute-path rule of per-machine executable pins.
//
// Runtime, profile and workspace ids go into request paths escaped as one
// path segment. Everything here runs on the command's one thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/transport/client.h"
#include "cli/command.h"
#include "platform/target_os.h"

namespace kelm::cmd {

// ---- 409 answers ----

struct runtimeDeleteConflictAgent {
  std::string id;
  std::string name;
};

// The service's refusal to delete a runtime that agents still use.
struct runtimeDeleteConflictPayload {
  std::string Code;
  std::string Error;
  std::vector<runtimeDeleteConflictAgent> ActiveAgents;

  // The non-empty ids, in order.
  std::vector<std::string> AgentIDs() const;
  // "name (id)", the name alone or the id alone; agents with neither are
  // left out.
  std::vector<std::string> AgentDisplays() const;
};

// The refusal when err holds an HTTPError of status 409 whose body decodes
// as the payload (member names matched without regard to case; any member
// of the wrong type fails the decoding), whose code is exactly
// "runtime_has_active_agents" and which lists at least one agent.
std::optional<runtimeDeleteConflictPayload> runtimeDeleteConflict(const Error& err);

struct serverConflict {
  std::string code;
  std::string message;
};
// The service's own words in a 409 answer: the trimmed body when it does not
// decode as {"code","error"}, else "error" as sent when it is not blank.
// Nothing for any other error, an empty body or a blank "error".
std::optional<serverConflict> serverConflictMessage(const Error& err);

// ---- runtime delete ----

// JSON form: the result. Otherwise one line on the error stream, by which of
// "agents_unbound", "autopilots_paused" and "agents_archived" the result
// holds (a member counts when its key is there, even as null).
Error printRuntimeDeleteResult(cli::Command& cmd, const nlohmann::json& result);

// ---- runtime update ----

// Polls once: GETs the update record and hands it back as read.
using runtimeUpdatePoll = std::function<Status(const Context& ctx, nlohmann::json& answer)>;

// Waits for a self-update to end: every 2 s on clock, the first poll 2 s
// from now, the answers' members merged into record (a member a later answer
// lacks keeps its value; a null answer changes nothing), until "status" is
// "completed", "failed" or "timeout". When ctx ends first: "timed out waiting
// for update (last status: S)". A poll failure comes back wrapped "get update
// status: …"; an answer that is neither an object nor null fails the same way.
Result<nlohmann::json> waitForRuntimeUpdate(const Context& ctx, Clock& clock, nlohmann::json record,
                                            const runtimeUpdatePoll& poll);

// `runtime update <id>` once the client is built, its wait timed by clock
// (the command passes the real one).
Error runRuntimeUpdateWith(cli::Command& cmd, cli::APIClient& client, const std::string& id, Clock& clock);

// ---- runtime profile ----

// No error when the family is a supported agent type (exactly); otherwise
// "invalid --protocol-family "X": must be one of claude, …, zeroclaw".
Error validateProtocolFamily(std::string_view family);

// Whether path is absolute by the rules of os (on Windows a drive letter and
// a separator, or a UNC path; not a path rooted on the current drive).
bool isAbsoluteExecutablePath(std::string_view path, platform::TargetOS os);

// "/api/workspaces/<id>/runtime-profiles".
std::string runtimeProfilesPath(std::string_view workspaceID);

// Attaches `profile` and its commands below `runtime`.
void attachRuntimeProfile(cli::Command& runtime);

}  // namespace kelm::cmd
