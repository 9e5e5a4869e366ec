/*
 * Turns the references a user types into full ids with a text to display, and ids of actors into
 * readable names. A full UUID is accepted without a request; a shorter hex prefix goes through
 * resolveIDByPrefix, which gets candidates from a fetcher for that kind and succeeds only on a
 * single match. Issues take a separate path that accepts keys and full UUIDs but no prefixes. The
 * name lookups at the end load a list on first use and keep it in a shared state, so later lookups
 * need no further request.
 */
#include "cli/input/id_resolve.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/log.h"
#include "cli/output.h"
#include "cli/text_helpers.h"

namespace kelm::cli {

namespace {

// The ranges are written out so the result does not depend on the locale and negative char values,
// as non-ASCII bytes may have, are simply refused.
bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isASCIIAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Changes A to Z only; bytes of multi-byte characters pass through and the length stays the same.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Gives the type names used in decode errors. The default branch serves signed, unsigned and
// floating numbers, which the library keeps as separate types.
const char* jsonTypeName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::null: return "null";
    default: return "number";
  }
}

// The member key of an answer object as a list of candidates' source
// objects: a missing member or one that is not a list yields nothing, and
// entries that are not objects are skipped.
std::vector<nlohmann::json> objectsOfMember(const nlohmann::json& answer, std::string_view key) {
  std::vector<nlohmann::json> out;
  if (!answer.is_object()) return out;
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    // Entries are copied, so the list stays valid after the answer is gone.
    if (e.is_object()) out.push_back(e);
  }
  return out;
}

// Called before a request is built, so a missing workspace is reported as such and not as an odd
// answer from the server.
Status requireWorkspace(const APIClient& client, std::string_view what) {
  if (client.WorkspaceID.empty()) {
    return Fail(Errorf("workspace_id is required to resolve {} id prefixes", what));
  }
  return {};
}

// Returns the query without the leading "?". Callers check first that the workspace id is not
// empty.
std::string workspaceQuery(const APIClient& client) {
  return EncodeQuery({{"workspace_id", {client.WorkspaceID}}});
}

}  // namespace

// Checks the shape only: 32 hex digits and four hyphens make 36 characters, with groups of
// 8-4-4-4-12. Either letter case passes, and surrounding white space is ignored.
bool isFullUUID(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!isHexDigit(s[i])) {
      return false;
    }
  }
  return true;
}

// Gives the form in which ids and prefixes are compared, so case and hyphens do not matter: "
// 12AB-34 " becomes "12ab34". It does not check that the characters are hex.
std::string compactUUID(std::string_view id) {
  std::string out;
  for (char c : TrimSpace(id)) {
    if (c != '-') out.push_back(c);
  }
  return asciiLower(out);
}

// Reduces the input to lower-case hex digits without hyphens, or says why it can't be a prefix.
// The length is tested before the characters, so a short word with other letters gets the length
// message.
Result<std::string> normalizeUUIDPrefix(std::string_view input) {
  std::string_view trimmed = TrimSpace(input);
  if (trimmed.empty()) return Fail(Errorf("id is required"));
  std::string compact = compactUUID(trimmed);
  // Hyphens are already gone here, so they don't count towards the minimum.
  if (compact.size() < static_cast<size_t>(kMinUUIDPrefixLen)) {
    return Fail(Errorf("expected a full UUID or at least {} hex characters, got {}",
                       kMinUUIDPrefixLen, Quote(input)));
  }
  for (char c : compact) {
    if (!isHexDigit(c)) {
      return Fail(
          Errorf("expected a UUID prefix containing only hex characters, got {}", Quote(input)));
    }
  }
  return compact;
}

// Takes the matches by value because it sorts them. The order by id keeps the message the same
// whatever order the server used.
Error ambiguousIDPrefixError(std::string_view kind, std::string_view ref,
                             std::vector<idCandidate> matches) {
  std::sort(matches.begin(), matches.end(),
            [](const idCandidate& a, const idCandidate& b) { return a.ID < b.ID; });
  std::string lines;
  for (size_t i = 0; i < matches.size(); ++i) {
    if (i > 0) lines += "\n";
    lines += "  " + matches[i].ID;
  }
  return Errorf(
      "ambiguous {} id prefix {}; matches:\n{}\nUse more characters or run the list command "
      "with --full-id",
      kind, Quote(ref), lines);
}

// Common path for the kinds that allow short ids: check the text, fetch candidates, compare, and
// demand one match. Zero and several matches give different errors, both quoting the reference as
// typed.
Result<resolvedID> resolveIDByPrefix(const Context& ctx, APIClient& client, std::string_view kind,
                                     std::string_view ref, const candidateFetcher& fetch) {
  std::string_view trimmed = TrimSpace(ref);
  if (trimmed.empty()) return Fail(Errorf("{} id is required", kind));
  // Returned as typed, letter case included, and without asking whether such an object exists; a
  // wrong id shows up only in the request that uses it.
  if (isFullUUID(trimmed)) return resolvedID{std::string(trimmed), std::string(trimmed)};

  // Done before the fetch, so malformed input costs no request.
  auto prefix = normalizeUUIDPrefix(trimmed);
  if (!prefix) return Fail(Wrapf(prefix.error(), "resolve {}", kind));
  auto candidates = fetch(ctx, client);
  if (!candidates) return Fail(Wrapf(candidates.error(), "resolve {}", kind));

  std::vector<idCandidate> matches;
  for (const idCandidate& c : *candidates) {
    // Both sides are in compact form, so a typed "12AB34CD5" finds the id "12ab34cd-5...". Entries
    // are counted, not distinct ids: a fetcher that listed one id twice would make its prefix
    // ambiguous.
    if (!c.ID.empty() && compactUUID(c.ID).starts_with(*prefix)) matches.push_back(c);
  }
  if (matches.size() == 1) {
    const idCandidate& m = matches.front();
    // Candidates without a display text are shown by their id.
    return resolvedID{m.ID, m.Display.empty() ? m.ID : m.Display};
  }
  if (matches.size() > 1) return Fail(ambiguousIDPrefixError(kind, ref, std::move(matches)));
  return Fail(Errorf(
      "no {} found matching id prefix {}; run the list command with --full-id to copy the full "
      "UUID",
      kind, Quote(ref)));
}

// ---- issues ----

std::optional<int64_t> parsePositiveInt(std::string_view text) {
  // Accepts decimal text from 1 to the int64 maximum. std::from_chars takes a minus but no plus,
  // so one leading plus is removed by hand: "+7" gives 7, while "+-7" parses as -7 and is then
  // refused for being below 1.
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end pointer check refuses trailing text such as "12x", which from_chars would otherwise
  // read as 12. Overflow is reported through ec.
  if (ec != std::errc() || end != s.data() + s.size() || v < 1) return std::nullopt;
  return v;
}

// Splits at the last hyphen: letters or digits before it, a positive number after it, as in
// ZQT-123. A full UUID has further hyphens in the first part and so fails, which lets
// resolveIssueRef try this test first. Hex text with one hyphen and decimal digits after it, like
// 12ab34cd-1234, does count as an issue key.
bool looksLikeIssueIdentifier(std::string_view text) {
  if (text.empty()) return false;
  size_t dash = text.rfind('-');
  if (dash == std::string_view::npos || dash == 0 || dash == text.size() - 1) return false;
  for (char c : text.substr(0, dash)) {
    if (!isASCIIAlnum(c)) return false;
  }
  return parsePositiveInt(TrimSpace(text.substr(dash + 1))).has_value();
}

// Falls back to the id when the answer has no identifier and logs that. With neither member the
// result is empty and nothing is logged.
std::string issueDisplayKey(const nlohmann::json& issue) {
  std::string key = strVal(issue, "identifier");
  if (!key.empty()) return key;
  std::string id = strVal(issue, "id");
  if (!id.empty()) DefaultLogger().Warn("issue response missing identifier", {{"issue_id", id}});
  return id;
}

idCandidate issueCandidate(const nlohmann::json& issue) {
  return idCandidate{strVal(issue, "id"), issueDisplayKey(issue), strVal(issue, "title")};
}

// Asks the server for the issue, since a key has to be turned into the id that later requests use.
// Request errors are passed on unchanged.
Result<resolvedID> fetchIssueRef(const Context& ctx, APIClient& client, std::string_view key) {
  nlohmann::json issue;
  if (auto st = client.GetJSON(ctx, "/api/issues/" + PathEscape(key), &issue); !st) {
    return Fail(st.error());
  }
  idCandidate c = issueCandidate(issue);
  // A success answer without an id would send the command on to act on
  // "/api/issues/" itself.
  if (c.ID.empty()) return Fail(Errorf("issue {} response has no id", Quote(key)));
  return resolvedID{c.ID, c.Display.empty() ? c.ID : c.Display};
}

// Tries key, then full UUID, then prefix. Only the key form needs a request.
Result<resolvedID> resolveIssueRef(const Context& ctx, APIClient& client, std::string_view ref) {
  std::string_view trimmed = TrimSpace(ref);
  if (trimmed.empty()) return Fail(Errorf("issue id is required"));
  if (looksLikeIssueIdentifier(trimmed)) return fetchIssueRef(ctx, client, trimmed);
  if (isFullUUID(trimmed)) {
    // Lower-cased here, whereas resolveIDByPrefix keeps a full UUID in the case it was typed.
    std::string id = asciiLower(trimmed);
    return resolvedID{id, id};
  }
  // A valid prefix is still an error for issues; the test only selects a message that explains why
  // it was refused.
  if (normalizeUUIDPrefix(trimmed)) {
    return Fail(Errorf(
        "issue ref {} looks like a short UUID prefix; short prefixes are no longer supported for "
        "issues. Use the issue key (e.g. ZQT-123) shown by `kelm issue list`, or pass the full "
        "UUID (run a list command with --full-id to copy it)",
        Quote(ref)));
  }
  return Fail(Errorf(
      "issue ref {} is not a recognized issue reference; use the issue key (e.g. ZQT-123) shown "
      "by `kelm issue list`, or pass the full UUID",
      Quote(ref)));
}

// ---- decoding ----

Result<std::vector<nlohmann::json>> decodeObjectList(const nlohmann::json& answer,
                                                     std::string_view what) {
  // Stricter than objectsOfMember: null counts as an empty list, but another non-list value, or an
  // entry that is neither object nor null, fails the whole decode.
  std::vector<nlohmann::json> out;
  if (answer.is_null()) return out;
  if (!answer.is_array()) {
    return Fail(Errorf("decode {}: expected a list of objects, got {}", what, jsonTypeName(answer)));
  }
  for (const auto& e : answer) {
    if (e.is_null()) {
      // A null entry becomes an empty object, so the result keeps the entry count of the answer.
      // The autopilot paging relies on that count to recognise a short page.
      out.push_back(nlohmann::json::object());
    } else if (e.is_object()) {
      out.push_back(e);
    } else {
      return Fail(Errorf("decode {}: expected a list of objects, found an entry of type {}", what,
                         jsonTypeName(e)));
    }
  }
  return out;
}

// ---- candidate fetchers ----

Result<std::vector<idCandidate>> fetchProjectCandidates(const Context& ctx, APIClient& client) {
  // The project list is read leniently: an answer without a "projects" list gives no candidates,
  // which the caller then reports as no match.
  if (auto st = requireWorkspace(client, "project"); !st) return Fail(st.error());
  nlohmann::json answer;
  if (auto st = client.GetJSON(ctx, "/api/projects?" + workspaceQuery(client), &answer); !st) {
    return Fail(st.error());
  }
  std::vector<idCandidate> out;
  for (const auto& p : objectsOfMember(answer, "projects")) {
    out.push_back({strVal(p, "id"), strVal(p, "title"), strVal(p, "status")});
  }
  return out;
}

// Collects pages of 50 until the server has no more. A page shorter than that is the last one,
// whatever its has_more or total says. A failure on a later page discards what was gathered, so a
// prefix is not judged against half a list.
Result<std::vector<idCandidate>> fetchAutopilotCandidates(const Context& ctx, APIClient& client) {
  constexpr size_t kPageSize = 50;
  if (auto st = requireWorkspace(client, "autopilot"); !st) return Fail(st.error());
  std::vector<idCandidate> out;
  std::unordered_set<std::string> seen;
  int64_t offset = 0;
  for (;;) {
    QueryValues q{{"limit", {std::to_string(kPageSize)}}, {"workspace_id", {client.WorkspaceID}}};
    // The first request carries no offset at all.
    if (offset > 0) q["offset"] = {std::to_string(offset)};
    nlohmann::json page;
    if (auto st = client.GetJSON(ctx, "/api/autopilots?" + EncodeQuery(q), &page); !st) {
      return Fail(st.error());
    }
    if (!page.is_null() && !page.is_object()) {
      return Fail(Errorf("decode autopilots: expected an object, got {}", jsonTypeName(page)));
    }
    // A null page or a missing or null member ends up as an empty list, which stops the loop
    // below.
    nlohmann::json list = page.is_object() ? page.value("autopilots", nlohmann::json()) : nlohmann::json();
    auto entries = decodeObjectList(list, "autopilots");
    if (!entries) return Fail(entries.error());
    int64_t total = 0;
    bool hasMore = false;
    if (page.is_object()) {
      if (auto it = page.find("total"); it != page.end() && !it->is_null()) {
        // The library counts unsigned values as integers too, so those above the int64 maximum are
        // refused before the conversion could change them. A total written as 100.0 is a float and
        // is refused as well.
        bool fits = it->is_number_integer() &&
                    (!it->is_number_unsigned() ||
                     it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX));
        if (!fits) return Fail(Errorf("decode autopilots: total is not an integer"));
        total = it->get<int64_t>();
      }
      if (auto it = page.find("has_more"); it != page.end() && !it->is_null()) {
        if (!it->is_boolean()) return Fail(Errorf("decode autopilots: has_more is not a bool"));
        hasMore = it->get<bool>();
      }
    }

    size_t added = 0;
    for (const auto& a : *entries) {
      std::string id = strVal(a, "id");
      // Keeps ids unique across pages, since a list that shifts between requests can repeat an
      // entry and a repeated id would look ambiguous to resolveIDByPrefix.
      if (id.empty() || !seen.insert(id).second) continue;
      out.push_back({id, strVal(a, "title"), strVal(a, "status")});
      ++added;
    }
    // A server that ignores the offset repeats the same page: nothing new
    // arrives and paging must end there.
    if (entries->empty() || added == 0 || entries->size() < kPageSize) break;
    // Advances by the entries received, not by those added, because the server's offset also
    // counts the ones skipped here.
    offset += static_cast<int64_t>(entries->size());
    // has_more wins over total. Without it, a missing or zero total means unknown and paging goes
    // on. With total 100, the second full page brings the offset to 100 and the loop ends without
    // a third request; with 120 it fetches the last 20.
    if (hasMore) continue;
    if (total <= 0 || total > offset) continue;
    break;
  }
  return out;
}

Result<std::vector<idCandidate>> fetchLabelCandidates(const Context& ctx, APIClient& client,
                                                      std::string_view resourceType) {
  if (auto st = requireWorkspace(client, "label"); !st) return Fail(st.error());
  std::vector<std::string> types;
  // Without a resource type both kinds are searched, with one request for each, and their labels
  // are judged together for ambiguity.
  if (resourceType.empty()) {
    types = {"issue", "skill"};
  } else {
    types = {std::string(resourceType)};
  }
  std::vector<idCandidate> out;
  for (const std::string& t : types) {
    nlohmann::json answer;
    std::string path = "/api/labels?" + EncodeQuery({{"resource_type", {t}},
                                                     {"workspace_id", {client.WorkspaceID}}});
    // One failed request fails the whole fetch: with half the labels, an ambiguous prefix could
    // pass as unique.
    if (auto st = client.GetJSON(ctx, path, &answer); !st) return Fail(st.error());
    for (const auto& l : objectsOfMember(answer, "labels")) {
      out.push_back({strVal(l, "id"), strVal(l, "name"), strVal(l, "color")});
    }
  }
  return out;
}

// Here the answer is itself the list, not an object with a list member, so decodeObjectList checks
// it directly. The run's id doubles as its display text.
Result<std::vector<idCandidate>> fetchTaskRunCandidatesForIssue(const Context& ctx,
                                                                APIClient& client,
                                                                std::string_view issueID) {
  nlohmann::json answer;
  std::string path = "/api/issues/" + PathEscape(issueID) + "/task-runs";
  if (auto st = client.GetJSON(ctx, path, &answer); !st) return Fail(st.error());
  auto runs = decodeObjectList(answer, "task runs");
  if (!runs) return Fail(runs.error());
  std::vector<idCandidate> out;
  for (const auto& r : *runs) {
    std::string id = strVal(r, "id");
    if (id.empty()) continue;
    out.push_back({id, id, ""});
  }
  return out;
}

Result<resolvedID> resolveTaskRunID(const Context& ctx, APIClient& client,
                                    std::string_view issueID, std::string_view ref) {
  std::string_view trimmed = TrimSpace(ref);
  // Tested before the issue id, because a full id needs no issue to search in.
  if (isFullUUID(trimmed)) return resolvedID{std::string(trimmed), std::string(trimmed)};
  if (TrimSpace(issueID).empty()) {
    return Fail(Errorf(
        "short task run prefixes require --issue <issue-id>; pass a full task UUID or run `kelm "
        "issue runs <issue-id> --full-id`"));
  }
  // The lambda keeps its own string, so it does not depend on the buffer behind the caller's view.
  std::string issue(issueID);
  return resolveIDByPrefix(ctx, client, "task run", ref,
                           [issue](const Context& c, APIClient& cl) {
                             return fetchTaskRunCandidatesForIssue(c, cl, issue);
                           });
}

Result<resolvedID> resolveAutopilotTriggerID(const Context& ctx, APIClient& client,
                                             std::string_view autopilotID, std::string_view ref) {
  std::string_view trimmed = TrimSpace(ref);
  if (isFullUUID(trimmed)) return resolvedID{std::string(trimmed), std::string(trimmed)};
  // The triggers are read from the autopilot's own object, so the search covers that one autopilot
  // only.
  std::string path = "/api/autopilots/" + PathEscape(autopilotID);
  return resolveIDByPrefix(
      ctx, client, "autopilot trigger", ref,
      [path](const Context& c, APIClient& cl) -> Result<std::vector<idCandidate>> {
        nlohmann::json autopilot;
        if (auto st = cl.GetJSON(c, path, &autopilot); !st) return Fail(st.error());
        std::vector<idCandidate> out;
        for (const auto& t : objectsOfMember(autopilot, "triggers")) {
          std::string detail = strVal(t, "label");
          // A trigger without a label is described by its kind.
          if (detail.empty()) detail = strVal(t, "kind");
          std::string id = strVal(t, "id");
          // An entry without an id may stay in the list; resolveIDByPrefix skips it.
          out.push_back({id, id, detail});
        }
        return out;
      });
}

// Describes a resource in one line: "url @ ref" if there is a url, else the local path, else the
// whole object as JSON so that nothing is hidden. Anything but an object gives an empty text.
std::string summarizeResourceRef(const nlohmann::json& ref) {
  if (!ref.is_object()) return "";
  // Members of another type read as empty, so a numeric url falls through to the next choice.
  auto text = [&](std::string_view key) -> std::string {
    auto it = ref.find(key);
    if (it == ref.end() || !it->is_string()) return "";
    return it->get<std::string>();
  };
  if (std::string url = text("url"); !url.empty()) {
    // Copied into a string within the same statement, because the temporary returned by text()
    // ends there. A blank ref leaves the url without a suffix.
    std::string r(TrimSpace(text("ref")));
    if (!r.empty()) url += " @ " + r;
    return url;
  }
  if (std::string local = text("local_path"); !local.empty()) return local;
  return ToJSON(ref);
}

Result<resolvedID> resolveProjectResourceID(const Context& ctx, APIClient& client,
                                            std::string_view projectID, std::string_view ref) {
  // The project id is escaped so that it stays one path segment. Full UUIDs are handled inside
  // resolveIDByPrefix, which then never calls the lambda.
  std::string path = "/api/projects/" + PathEscape(projectID) + "/resources";
  return resolveIDByPrefix(
      ctx, client, "project resource", ref,
      [path](const Context& c, APIClient& cl) -> Result<std::vector<idCandidate>> {
        nlohmann::json answer;
        if (auto st = cl.GetJSON(c, path, &answer); !st) return Fail(st.error());
        std::vector<idCandidate> out;
        for (const auto& r : objectsOfMember(answer, "resources")) {
          std::string display = strVal(r, "label");
          // Without a label, the resource type is shown to the user as the name.
          if (display.empty()) display = strVal(r, "resource_type");
          auto refIt = r.find("resource_ref");
          out.push_back({strVal(r, "id"), display,
                         refIt == r.end() ? std::string() : summarizeResourceRef(*refIt)});
        }
        return out;
      });
}

Result<resolvedID> resolveLabelID(const Context& ctx, APIClient& client, std::string_view ref,
                                  std::string_view resourceType) {
  // An empty type is passed on as it is and makes fetchLabelCandidates search both label kinds.
  std::string type(resourceType);
  return resolveIDByPrefix(ctx, client, "label", ref,
                           [type](const Context& c, APIClient& cl) {
                             return fetchLabelCandidates(c, cl, type);
                           });
}

// ---- actor names ----

namespace {

// Fills m from a list answer, key member to "name"; a failed request or a
// malformed answer leaves it empty.
void loadNames(const Context& ctx, APIClient& client, const std::string& path,
               std::string_view keyMember, std::unordered_map<std::string, std::string>& m) {
  nlohmann::json answer;
  // Names are only for display, so an error is dropped here and the callers show the id in place
  // of a name.
  if (!client.GetJSON(ctx, path, &answer)) return;
  auto entries = decodeObjectList(answer, "actors");
  if (!entries) return;
  for (const auto& e : *entries) {
    std::string key = strVal(e, keyMember);
    if (key.empty()) continue;
    // An entry without a name is stored as empty text, which the lookups treat like an unknown id.
    // If a key repeats, the last entry wins.
    m[key] = strVal(e, "name");
  }
}

}  // namespace

// Loads the members at most once per state. The method is const because it changes only what the
// state pointer refers to. Without a state it does nothing, and knownName then gets a null map.
void actorDisplayLookup::loadMembers() const {
  if (state == nullptr || state->membersLoaded) return;
  // Set before the request, so a failed load is not tried again for each id in a listing.
  state->membersLoaded = true;
  state->members.clear();
  // The loaded mark stays set with an empty map, so a workspace id filled in afterwards has no
  // effect on this state.
  if (client == nullptr || client->WorkspaceID.empty()) return;
  loadNames(ctx, *client, "/api/workspaces/" + PathEscape(client->WorkspaceID) + "/members",
            "user_id", state->members);
}

// Follows the same load-once pattern as loadMembers. The agents map serves both actor() and
// agent(), so whichever runs first pays for the request.
void actorDisplayLookup::loadAgents() const {
  if (state == nullptr || state->agentsLoaded) return;
  state->agentsLoaded = true;
  state->agents.clear();
  if (client == nullptr || client->WorkspaceID.empty()) return;
  loadNames(ctx, *client, "/api/agents?" + workspaceQuery(*client), "id", state->agents);
}

void actorDisplayLookup::loadSquads() const {
  if (state == nullptr || state->squadsLoaded) return;
  state->squadsLoaded = true;
  state->squads.clear();
  if (client == nullptr || client->WorkspaceID.empty()) return;
  // The path names no workspace, yet the load is still skipped when the client has none.
  loadNames(ctx, *client, "/api/squads", "id", state->squads);
}

namespace {

// Returns empty text both for a null map and for an unknown id; callers treat either as a reason
// to show the id.
std::string knownName(const std::unordered_map<std::string, std::string>* m,
                      std::string_view id) {
  if (m == nullptr) return "";
  auto it = m->find(std::string(id));
  return it == m->end() ? std::string() : it->second;
}

}  // namespace

// Gives "type:name", or "type:id" when no name is known, as in "agent:" followed by the id after a
// failed load. An unknown type triggers no request and is printed with its id. An empty type or id
// gives empty text.
std::string actorDisplayLookup::actor(std::string_view actorType, std::string_view id) const {
  if (actorType.empty() || id.empty()) return "";
  std::string name;
  if (actorType == "member") {
    loadMembers();
    name = knownName(state ? &state->members : nullptr, id);
  } else if (actorType == "agent") {
    loadAgents();
    name = knownName(state ? &state->agents : nullptr, id);
  } else if (actorType == "squad") {
    loadSquads();
    name = knownName(state ? &state->squads : nullptr, id);
  }
  // Both branches are views, and name outlives the format call that reads it.
  return fmt::format("{}:{}", actorType, name.empty() ? id : std::string_view(name));
}

// Unlike actor(), returns the bare name or id without a type in front.
std::string actorDisplayLookup::agent(std::string_view id) const {
  if (id.empty()) return "";
  loadAgents();
  std::string name = knownName(state ? &state->agents : nullptr, id);
  return name.empty() ? std::string(id) : name;
}

}  // namespace kelm::cli
