#pragma once
// Turning references to server objects, as people and agents type them,
// into canonical ids: full UUIDs, UUID prefixes as the tables print them
// (matched locally against the candidates of one resource kind), and issue
// keys such as ZQT-123. Also the lazily filled id-to-name lookup that
// commands use to print members, agents and squads by name.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "cli/transport/client.h"

namespace kelm::cli {

// The fewest hex characters a UUID prefix may have.
inline constexpr int kMinUUIDPrefixLen = 4;

// True when text, blanks trimmed, is a whole 8-4-4-4-12 hex UUID (either
// letter case).
bool isFullUUID(std::string_view text);

// Blanks trimmed, every "-" removed, lower-cased.
std::string compactUUID(std::string_view id);
// The compact form of a typed id or prefix of at least 4 hex characters.
Result<std::string> normalizeUUIDPrefix(std::string_view input);

// One object offered for matching: the id as the server spells it, what to
// show for it (the id when empty) and a secondary description.
struct idCandidate {
  std::string ID;
  std::string Display;
  std::string Detail;
};

using candidateFetcher =
    std::function<Result<std::vector<idCandidate>>(const Context&, APIClient&)>;

// What a resolver hands back: the canonical id and the text to show.
struct resolvedID {
  std::string ID;
  std::string Display;
};

// A full UUID comes back as typed without a request; anything else is taken
// as a prefix and matched against the fetcher's candidates.
Result<resolvedID> resolveIDByPrefix(const Context& ctx, APIClient& client, std::string_view kind,
                                     std::string_view ref, const candidateFetcher& fetch);
Error ambiguousIDPrefixError(std::string_view kind, std::string_view ref,
                             std::vector<idCandidate> matches);

// An issue is named by its key or its full UUID, never by a prefix.
Result<resolvedID> resolveIssueRef(const Context& ctx, APIClient& client, std::string_view ref);
// GET /api/issues/<key>; the server takes a key in place of the id. Client
// errors come back as they are (a 404 stays a 404).
Result<resolvedID> fetchIssueRef(const Context& ctx, APIClient& client, std::string_view key);
// Id, display key and title of an issue object.
idCandidate issueCandidate(const nlohmann::json& issue);
// "identifier", else "id" (with a warning on the default log).
std::string issueDisplayKey(const nlohmann::json& issue);
// Letters and digits, a dash, and a number of at least 1: ZQT-123, ab1-7.
bool looksLikeIssueIdentifier(std::string_view text);
// A decimal integer (optional sign, as strconv.Atoi) of at least 1.
std::optional<int64_t> parsePositiveInt(std::string_view text);

// Task-run prefixes need the issue whose runs are searched.
Result<resolvedID> resolveTaskRunID(const Context& ctx, APIClient& client,
                                    std::string_view issueID, std::string_view ref);
Result<std::vector<idCandidate>> fetchTaskRunCandidatesForIssue(const Context& ctx,
                                                                APIClient& client,
                                                                std::string_view issueID);
Result<resolvedID> resolveAutopilotTriggerID(const Context& ctx, APIClient& client,
                                             std::string_view autopilotID, std::string_view ref);
Result<resolvedID> resolveProjectResourceID(const Context& ctx, APIClient& client,
                                            std::string_view projectID, std::string_view ref);
// resourceType "issue", "skill", or empty for both (issue labels first).
Result<resolvedID> resolveLabelID(const Context& ctx, APIClient& client, std::string_view ref,
                                  std::string_view resourceType);
Result<std::vector<idCandidate>> fetchLabelCandidates(const Context& ctx, APIClient& client,
                                                      std::string_view resourceType);
Result<std::vector<idCandidate>> fetchProjectCandidates(const Context& ctx, APIClient& client);
// Pages of 50 until the server runs out, or stops honouring the offset.
Result<std::vector<idCandidate>> fetchAutopilotCandidates(const Context& ctx, APIClient& client);

// One line for a project resource's "resource_ref": the URL (with " @ ref"),
// else the local path, else the object's compact JSON; empty for a value
// that is not an object.
std::string summarizeResourceRef(const nlohmann::json& ref);

// A JSON answer that must be a list of objects (null counts as empty).
// Anything else is a decoding failure naming what.
Result<std::vector<nlohmann::json>> decodeObjectList(const nlohmann::json& answer,
                                                     std::string_view what);

// Names of the workspace's actors, each list fetched at most once per
// command run, failed or not.
struct actorDisplayLookupState {
  std::unordered_map<std::string, std::string> members;
  std::unordered_map<std::string, std::string> agents;
  std::unordered_map<std::string, std::string> squads;
  bool membersLoaded = false;
  bool agentsLoaded = false;
  bool squadsLoaded = false;
};

// Passed by copy; every copy fills the same state. Never fails: unknown
// names fall back to ids.
struct actorDisplayLookup {
  Context ctx;
  APIClient* client = nullptr;
  actorDisplayLookupState* state = nullptr;

  // "agent:Reviewer" when the name is known, else "agent:<id>"; empty when
  // either argument is.
  std::string actor(std::string_view actorType, std::string_view id) const;
  // The agent's name, else its id.
  std::string agent(std::string_view id) const;

  void loadMembers() const;
  void loadAgents() const;
  void loadSquads() const;
};

}  // namespace kelm::cli
