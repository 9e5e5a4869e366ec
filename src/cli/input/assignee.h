#pragma once
// Naming an actor of the workspace (member, agent or squad) by name, e-mail,
// UUID, the 8-character short id tables print, or a mention link copied from
// a comment. References are matched in three tiers of decreasing
// strictness; an ambiguous one fails with the candidates listed.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/transport/client.h"
#include "cli/input/id_resolve.h"

namespace kelm::cli {

class Command;

struct assigneeMatch {
  std::string Type;  // "member", "agent" or "squad"
  std::string ID;    // as the server spells it
  std::string Name;
};

struct assigneeCandidate : assigneeMatch {
  // Further texts naming the actor exactly (a member's e-mail).
  std::vector<std::string> aliases;
};

// Which kinds a command accepts.
struct assigneeKinds {
  bool Member = false;
  bool Agent = false;
  bool Squad = false;

  // "<none>", "member", "member or agent", "member, agent, or squad".
  std::string describe() const;
};

struct resolvedAssignee {
  std::string Type;
  std::string ID;
};

// What pickAssigneeFromFlags found. Given is true whenever either flag was
// set, also when resolution failed.
struct assigneeFlagChoice {
  std::string Type;
  std::string ID;
  bool Given = false;
  Error Err;
};

// The first 8 characters of a longer id, else the whole id.
std::string truncateID(std::string_view id);

// The id of a whole mention link to a member, agent or squad; otherwise the
// text without leading "@"/"＠" and blanks.
std::string normalizeAssigneeLookupInput(std::string_view ref);

std::vector<assigneeCandidate> memberCandidates(const std::vector<nlohmann::json>& members);

Error ambiguousAssigneeError(std::string_view normalized, const std::vector<assigneeMatch>& matches);

// Exact id / short id / alias, then exact name, then part of a name; the
// first tier holding anyone decides.
Result<resolvedAssignee> matchAssignee(std::string_view ref, const assigneeKinds& kinds,
                                       const std::vector<assigneeCandidate>& candidates);

Result<resolvedAssignee> resolveAssignee(const Context& ctx, APIClient& client,
                                         std::string_view ref, const assigneeKinds& kinds);
// Only a full UUID; archived squads are found too.
Result<resolvedAssignee> resolveAssigneeByID(const Context& ctx, APIClient& client,
                                             std::string_view ref, const assigneeKinds& kinds);

// --name-flag or --id-flag (never both) resolved; neither set gives an empty
// choice.
assigneeFlagChoice pickAssigneeFromFlags(const Context& ctx, APIClient& client, Command& cmd,
                                         std::string_view nameFlag, std::string_view idFlag,
                                         const assigneeKinds& kinds);

// One GET decoded into out, tried up to 3 times when the connection fails
// (100 ms, then 250 ms apart); an HTTP answer is never retried.
Status getAssigneeJSON(const Context& ctx, APIClient& client, std::string_view path,
                       nlohmann::json* out);

// Waits d or until ctx ends; true when ctx ended first. Replaceable so tests
// can watch the retry schedule.
using assigneeSleepFunc = std::function<bool(const Context&, Duration)>;
extern assigneeSleepFunc assigneeRetrySleep;

// "member:Alice" for an issue's assignee, empty when it has none.
std::string formatAssignee(const nlohmann::json& issue, const Context& ctx, APIClient& client,
                           actorDisplayLookupState* state);

}  // namespace kelm::cli
