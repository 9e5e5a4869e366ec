/*
 * Turns the text a user gives for an assignee into a type and an ID by fetching the workspace's
 * members, agents and squads and searching them locally. pickAssigneeFromFlags chooses the route:
 * a name flag leads to resolveAssignee, which builds candidates for matchAssignee, while an ID
 * flag leads to resolveAssigneeByID, which searches the fetched lists directly. Both check the
 * workspace ID and the reference before any request, and both tolerate failed lists as long as one
 * requested list arrived. Requests share the retry in getAssigneeJSON, whose waiting goes through
 * a replaceable global function.
 */
#include "cli/input/assignee.h"

#include <array>
#include <chrono>
#include <string>
#include <utility>

#include <re2/re2.h>

#include "base/gofmt.h"
#include "base/utf8.h"
#include "cli/command.h"
#include "cli/errors.h"
#include "cli/output.h"
#include "cli/text_helpers.h"

namespace kelm::cli {

using namespace std::chrono_literals;

// The result of Sleep is negated because callers expect true when the context ended before the
// wait was over.
assigneeSleepFunc assigneeRetrySleep = [](const Context& ctx, Duration d) {
  return !Sleep(ctx, d, RealClock());
};

namespace {

constexpr std::string_view kNoWorkspaceMessage =
    "workspace ID is required to resolve assignees; use --workspace-id or set KELM_WORKSPACE_ID";

// The full-width commercial at, U+FF20.
constexpr std::string_view kFullWidthAt = "\xEF\xBC\xA0";

std::string joinErrors(const std::vector<Error>& errs) {
  std::string out;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) out += "; ";
    out += errs[i].Message();
  }
  return out;
}

// "failed to resolve assignee: a; b", keeping the client's errors reachable
// so the exit code still tells a network failure or a 404 apart.
Error allListsFailed(const std::vector<Error>& errs) {
  return WrapWithText(Join(errs), "failed to resolve assignee: " + joinErrors(errs));
}

// One fetched list per requested kind, in the order member, agent, squad.
struct fetchedLists {
  // A list is empty when its kind was not requested, when its fetch failed or when the server had
  // no entries; errs and requested tell a total failure from the rest.
  std::vector<nlohmann::json> members, agents, squads;
  std::vector<Error> errs;
  size_t requested = 0;
};

// Fetches one list after another, and a failure is recorded without stopping the later ones. With
// wrapErrors each error also names the list it came from; the lookup by name asks for that, the
// lookup by ID does not.
fetchedLists fetchLists(const Context& ctx, APIClient& client, const assigneeKinds& kinds,
                        bool wrapErrors) {
  fetchedLists f;
  auto fetch = [&](const std::string& path, const char* what, std::vector<nlohmann::json>& dst) {
    // Counted before the request, so that requested equals the number of errors exactly when every
    // fetch failed.
    ++f.requested;
    nlohmann::json answer;
    Error err;
    if (auto st = getAssigneeJSON(ctx, client, path, &answer); !st) {
      err = st.error();
    } else if (auto list = decodeObjectList(answer, what); !list) {
      err = list.error();
    } else {
      dst = std::move(*list);
    }
    if (err) f.errs.push_back(wrapErrors ? Wrapf(err, "fetch {}", what) : err);
  };
  // The workspace ID is escaped because it becomes a single segment of the path.
  if (kinds.Member) {
    fetch("/api/workspaces/" + PathEscape(client.WorkspaceID) + "/members", "members", f.members);
  }
  if (kinds.Agent) {
    fetch("/api/agents?" + EncodeQuery({{"workspace_id", {client.WorkspaceID}}}), "agents",
          f.agents);
  }
  if (kinds.Squad) fetch("/api/squads", "squads", f.squads);
  return f;
}

// Writes id only on success. Of the four groups, 0 is the whole match, 2 the kind and 3 the ID.
bool mentionLinkID(std::string_view text, std::string* id) {
  std::array<re2::StringPiece, 4> groups;
  const re2::RE2& re = MentionLinkPattern();
  // The leftmost match must cover the whole text; a longer match that only a
  // full-text anchor would find (two links side by side) does not count.
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::ANCHOR_START,
                groups.data(), static_cast<int>(groups.size()))) {
    return false;
  }
  // The anchor fixes just the start, so a link followed by more text still matches and is rejected
  // here; the caller then treats it as plain text.
  if (groups[0].size() != text.size()) return false;
  std::string_view kind(groups[2].data(), groups[2].size());
  if (kind != "member" && kind != "agent" && kind != "squad") return false;
  *id = std::string(groups[3].data(), groups[3].size());
  return true;
}

Error notFound(const assigneeKinds& kinds, std::string_view ref) {
  return Errorf("no {} found matching {}", kinds.describe(), Quote(ref));
}

}  // namespace

// Words keep the order member, agent, squad, so messages read the same for the same kinds.
std::string assigneeKinds::describe() const {
  std::vector<std::string_view> words;
  if (Member) words.push_back("member");
  if (Agent) words.push_back("agent");
  if (Squad) words.push_back("squad");
  switch (words.size()) {
    case 0: return "<none>";
    case 1: return std::string(words[0]);
    case 2: return fmt::format("{} or {}", words[0], words[1]);
    default: return fmt::format("{}, {}, or {}", words[0], words[1], words[2]);
  }
}

std::string truncateID(std::string_view id) {
  return std::string(id.size() > 8 ? id.substr(0, 8) : id);
}

// The link test comes first and needs the whole trimmed text. For "@@ bob" the loop removes both
// signs and leaves " bob", which is why the text is trimmed a second time.
std::string normalizeAssigneeLookupInput(std::string_view ref) {
  std::string_view s = TrimSpace(ref);
  if (std::string id; mentionLinkID(s, &id)) return id;
  for (;;) {
    if (s.starts_with('@')) {
      s.remove_prefix(1);
    } else if (s.starts_with(kFullWidthAt)) {
      s.remove_prefix(kFullWidthAt.size());
    } else {
      break;
    }
  }
  return std::string(TrimSpace(s));
}

// The candidate's ID is the user_id field, whereas agents and squads use id. A blank e-mail does
// no harm, since matchAssignee skips empty aliases.
std::vector<assigneeCandidate> memberCandidates(const std::vector<nlohmann::json>& members) {
  std::vector<assigneeCandidate> out;
  out.reserve(members.size());
  for (const auto& m : members) {
    assigneeCandidate c;
    c.Type = "member";
    c.ID = strVal(m, "user_id");
    c.Name = strVal(m, "name");
    c.aliases = {strVal(m, "email")};
    out.push_back(std::move(c));
  }
  return out;
}

// Lists one match per line, such as: agent "Bob" (1a2b3c4d). The shortened ID can be given back as
// the reference, because matchAssignee accepts it in its strictest tier.
Error ambiguousAssigneeError(std::string_view normalized, const std::vector<assigneeMatch>& matches) {
  std::string lines;
  for (size_t i = 0; i < matches.size(); ++i) {
    if (i > 0) lines += "\n";
    lines += fmt::format("  {} {} ({})", matches[i].Type, Quote(matches[i].Name),
                         truncateID(matches[i].ID));
  }
  return Errorf("ambiguous assignee {}; matches:\n{}", Quote(normalized), lines);
}

// The kinds only word the error message here; the caller must already have limited the candidates
// to them.
Result<resolvedAssignee> matchAssignee(std::string_view ref, const assigneeKinds& kinds,
                                       const std::vector<assigneeCandidate>& candidates) {
  std::string needle = normalizeAssigneeLookupInput(ref);
  // An empty reference would be "part of" every name.
  if (needle.empty()) return Fail(notFound(kinds, needle));
  std::string lowerNeedle = ToLower(needle);

  // Each candidate enters at most one tier, the strictest it fits. For "ann", Ann lands in the
  // exact-name tier and Joanna in the part-of-name tier, so Ann is chosen with no ambiguity.
  std::array<std::vector<assigneeMatch>, 3> tiers;
  for (const assigneeCandidate& c : candidates) {
    // The short form must be complete: the first 8 characters of a longer ID match, the first 6 do
    // not.
    bool identity = EqualFold(c.ID, needle) || EqualFold(truncateID(c.ID), needle);
    if (!identity) {
      for (const std::string& a : c.aliases) {
        if (!a.empty() && EqualFold(a, needle)) {
          identity = true;
          break;
        }
      }
    }
    if (identity) {
      // Storing the candidate as an assigneeMatch drops its aliases, which are not needed after
      // this point.
      tiers[0].push_back(c);
    } else if (EqualFold(c.Name, needle)) {
      tiers[1].push_back(c);
    } else if (ToLower(c.Name).find(lowerNeedle) != std::string::npos) {
      tiers[2].push_back(c);
    }
  }
  // The first tier that is not empty settles the result. Two actors with the same exact name are
  // therefore an error, and looser matches are not consulted to break the tie.
  for (const auto& tier : tiers) {
    if (tier.size() == 1) return resolvedAssignee{tier[0].Type, tier[0].ID};
    if (tier.size() > 1) return Fail(ambiguousAssigneeError(needle, tier));
  }
  return Fail(notFound(kinds, needle));
}

Status getAssigneeJSON(const Context& ctx, APIClient& client, std::string_view path,
                       nlohmann::json* out) {
  static constexpr std::array<Duration, 2> kWaits = {100ms, 250ms};
  for (size_t attempt = 0;; ++attempt) {
    auto st = client.GetJSON(ctx, path, out);
    // Success, an error that is not a network failure and the last failed attempt all end here.
    // Attempts 0 and 1 may wait; attempt 2 returns, which also keeps the index into kWaits in
    // range.
    if (st || As<NetworkError>(st.error()) == nullptr || attempt >= kWaits.size()) return st;
    if (assigneeRetrySleep(ctx, kWaits[attempt])) {
      // The context ended during the wait, so its own error is preferred, with the last network
      // error as the fallback.
      Error e = ctx.Err();
      return Fail(e ? e : st.error());
    }
  }
}

Result<resolvedAssignee> resolveAssignee(const Context& ctx, APIClient& client,
                                         std::string_view ref, const assigneeKinds& kinds) {
  if (client.WorkspaceID.empty()) return Fail(Errorf(std::string(kNoWorkspaceMessage)));
  // An empty reference fails before any request is sent. The message quotes the text as given, not
  // the normalized one.
  if (normalizeAssigneeLookupInput(ref).empty()) return Fail(notFound(kinds, ref));

  fetchedLists f = fetchLists(ctx, client, kinds, /*wrapErrors=*/true);
  // One list that arrived is enough to continue, and the errors of the others are then dropped.
  // With no kinds requested nothing was fetched, so the test on requested lets matchAssignee
  // report that nothing was found.
  if (f.requested > 0 && f.errs.size() == f.requested) return Fail(allListsFailed(f.errs));

  std::vector<assigneeCandidate> candidates = memberCandidates(f.members);
  for (const auto& a : f.agents) {
    assigneeCandidate c;
    c.Type = "agent";
    c.ID = strVal(a, "id");
    c.Name = strVal(a, "name");
    candidates.push_back(std::move(c));
  }
  for (const auto& s : f.squads) {
    // Archived squads stay reachable by id only.
    if (!strVal(s, "archived_at").empty()) continue;
    assigneeCandidate c;
    c.Type = "squad";
    c.ID = strVal(s, "id");
    c.Name = strVal(s, "name");
    candidates.push_back(std::move(c));
  }
  return matchAssignee(ref, kinds, candidates);
}

Result<resolvedAssignee> resolveAssigneeByID(const Context& ctx, APIClient& client,
                                             std::string_view ref, const assigneeKinds& kinds) {
  if (client.WorkspaceID.empty()) return Fail(Errorf(std::string(kNoWorkspaceMessage)));
  // This is a view into the caller's text, so it costs no copy but is valid only as long as ref
  // is.
  std::string_view id = TrimSpace(ref);
  if (!isFullUUID(id)) return Fail(Errorf("expected a canonical UUID, got {}", Quote(ref)));

  fetchedLists f = fetchLists(ctx, client, kinds, /*wrapErrors=*/false);
  if (f.requested > 0 && f.errs.size() == f.requested) return Fail(allListsFailed(f.errs));

  // Compares without regard to case and returns the ID as the server spells it, not as it was
  // typed.
  auto find = [&](const std::vector<nlohmann::json>& list, std::string_view key,
                  const char* type) -> std::optional<resolvedAssignee> {
    for (const auto& e : list) {
      std::string v = strVal(e, key);
      if (EqualFold(v, id)) return resolvedAssignee{type, v};
    }
    return std::nullopt;
  };
  // Kinds that were not requested have empty lists and cannot match. Should an ID occur in several
  // lists, member wins over agent and agent over squad.
  if (auto m = find(f.members, "user_id", "member")) return *m;
  if (auto a = find(f.agents, "id", "agent")) return *a;
  if (auto s = find(f.squads, "id", "squad")) return *s;
  return Fail(Errorf("no {} found with ID {}", kinds.describe(), Quote(id)));
}

assigneeFlagChoice pickAssigneeFromFlags(const Context& ctx, APIClient& client, Command& cmd,
                                         std::string_view nameFlag, std::string_view idFlag,
                                         const assigneeKinds& kinds) {
  FlagSet& flags = cmd.Flags();
  // Changed separates a flag set to an empty text from one left out, so an empty value still
  // counts as a choice and fails in the resolver.
  bool nameGiven = flags.Changed(nameFlag);
  bool idGiven = flags.Changed(idFlag);
  assigneeFlagChoice out;
  if (nameGiven && idGiven) {
    out.Err = Errorf("--{} and --{} are mutually exclusive", nameFlag, idFlag);
    return out;
  }
  if (!nameGiven && !idGiven) return out;
  out.Given = true;
  auto value = flags.GetString(idGiven ? idFlag : nameFlag);
  if (!value) {
    out.Err = value.error();
    return out;
  }
  // An ID flag must hold a full UUID, while the name flag also takes names, e-mails, short IDs and
  // mention links.
  auto r = idGiven ? resolveAssigneeByID(ctx, client, *value, kinds)
                   : resolveAssignee(ctx, client, *value, kinds);
  if (!r) {
    out.Err = r.error();
    return out;
  }
  // Type and ID are filled in only on success; after a failure they stay empty and Err holds the
  // reason.
  out.Type = std::move(r->Type);
  out.ID = std::move(r->ID);
  return out;
}

std::string formatAssignee(const nlohmann::json& issue, const Context& ctx, APIClient& client,
                           actorDisplayLookupState* state) {
  std::string type = strVal(issue, "assignee_type");
  std::string id = strVal(issue, "assignee_id");
  // An issue with just one of the two fields counts as unassigned, and no lookup is made for it.
  if (type.empty() || id.empty()) return "";
  return actorDisplayLookup{ctx, &client, state}.actor(type, id);
}

}  // namespace kelm::cli
