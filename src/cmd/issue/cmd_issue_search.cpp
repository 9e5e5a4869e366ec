// `kelm issue search` (the server's full-text search over titles,
// descriptions and comments) and `kelm issue subscriber list|add|remove`.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "cli/input/assignee.h"
#include "cli/input/id_resolve.h"
#include "cli/output.h"
#include "cmd/issue/cmd_issue.h"
#include "cmd/issue/cmd_issue_search.h"

namespace kelm::cmd {

namespace {

using nlohmann::json;

Error runIssueSearch(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  cli::FlagSet& fl = cmd.Flags();
  // The query goes out as typed: leading blanks may matter to the server.
  QueryValues q;
  q["q"] = {args[0]};
  // The flag defaults to 20, so a plain search sends limit=20. Zero or a negative number leaves
  // the parameter out and the count to the server.
  if (int64_t limit = fl.GetInt("limit").value_or(0); limit > 0) q["limit"] = {std::to_string(limit)};
  // Sent when set and otherwise left out; "false" is not spelled out to the server.
  if (fl.GetBool("include-closed").value_or(false)) q["include_closed"] = {"true"};
  json answer;
  if (auto st = r.client.GetJSON(r.ctx, "/api/issues/search?" + EncodeQuery(q), &answer,
                                 cli::AnswerShape::object); !st) {
    return Wrap(st.error(), "search issues");
  }
  if (!answer.is_object() && !answer.is_null()) return Wrap(shapeError("answer", answer, "object"), "search issues");
  // Prints the whole answer, including whatever the table below passes over.
  if (outputFlag(cmd) == "json") {
    if (auto st = cli::PrintJSON(cmd.OutOrStdout(), answer); !st) return st.error();
    return {};
  }
  std::vector<std::vector<std::string>> rows;
  if (answer.is_object()) {
    // Looser than the check of the outer answer: a missing or non-array "issues" gives a table
    // with just its header, and a hit that is no object is skipped without an error.
    if (auto it = answer.find("issues"); it != answer.end() && it->is_array()) {
      for (const json& hit : *it) {
        if (!hit.is_object()) continue;
        rows.push_back({cli::strVal(hit, "identifier"), cli::strVal(hit, "title"), cli::strVal(hit, "status"),
                        searchMatchCell(cli::strVal(hit, "match_source"), cli::strVal(hit, "matched_snippet"))});
      }
    }
  }
  cli::PrintTable(cmd.OutOrStdout(), {"KEY", "TITLE", "STATUS", "MATCH"}, rows);
  return {};
}

Error runIssueSubscriberList(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startIssueRequest(cmd, args[0]);
  if (!req) return req.error();
  issueRequest& r = **req;
  json answer;
  if (auto st = r.client.GetJSON(r.ctx, "/api/issues/" + PathEscape(r.issueID) + "/subscribers", &answer,
                                 cli::AnswerShape::list); !st) {
    return Wrap(st.error(), "list subscribers");
  }
  // Runs before the output choice, so an answer of the wrong shape fails for JSON as well. JSON
  // then prints the answer itself, not this decoded list.
  auto subscribers = cli::decodeObjectList(answer, "subscribers");
  if (!subscribers) return Wrap(subscribers.error(), "list subscribers");
  if (outputFlag(cmd) == "json") {
    if (auto st = cli::PrintJSON(cmd.OutOrStdout(), answer); !st) return st.error();
    return {};
  }
  // Shared by all rows so that names already fetched can be reused; it has to outlive lookup,
  // which points to it.
  cli::actorDisplayLookupState state;
  cli::actorDisplayLookup lookup{r.ctx, &r.client, &state};
  std::vector<std::vector<std::string>> rows;
  for (const json& s : *subscribers) {
    std::string created = cli::strVal(s, "created_at");
    // A subscriber may be a member or an agent, so the lookup needs the type along with the ID.
    // The time is cut to the minute, 16 characters.
    rows.push_back({lookup.actor(cli::strVal(s, "user_type"), cli::strVal(s, "user_id")), cli::strVal(s, "reason"),
                    created.substr(0, std::min<size_t>(16, created.size()))});
  }
  cli::PrintTable(cmd.OutOrStdout(), {"USER", "REASON", "CREATED"}, rows);
  return {};
}

// The common body of add and remove. action is at once the last path segment, the start of the
// error text and the choice of confirmation; any word other than "subscribe" gets the
// "Unsubscribed" wording.
Error runIssueSubscriberMutation(cli::Command& cmd, const std::string& ref, std::string_view action) {
  auto req = startIssueRequest(cmd, ref);
  if (!req) return req.error();
  issueRequest& r = **req;
  cli::FlagSet& fl = cmd.Flags();
  const std::string user = fl.GetString("user").value_or("");
  cli::assigneeKinds kinds{.Member = true, .Agent = true};
  // Resolved before the post, so a name that cannot be resolved changes no subscription.
  cli::assigneeFlagChoice choice = cli::pickAssigneeFromFlags(r.ctx, r.client, cmd, "user", "user-id", kinds);
  if (choice.Err) return Wrap(choice.Err, "resolve user");
  // The ordered variant keeps user_type ahead of user_id as inserted. With neither flag given the
  // body stays {}, which stands for the caller.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (choice.Given) {
    body["user_type"] = choice.Type;
    body["user_id"] = choice.ID;
  }
  json answer;
  const std::string path = "/api/issues/" + PathEscape(r.issueID) + "/" + std::string(action);
  if (auto st = r.client.PostJSON(r.ctx, path, body, &answer,
                                  cli::AnswerShape::object); !st) return Wrapf(st.error(), "{} issue", action);
  if (!answer.is_object() && !answer.is_null()) {
    return Wrapf(shapeError("answer", answer, "object"), "{} issue", action);
  }

  // The name shown is the --user text as typed, even if it matched a longer name. With --user-id
  // it is looked up, and with neither flag it is "caller".
  std::string name = user;
  if (name.empty() && choice.Given) {
    cli::actorDisplayLookupState state;
    name = cli::actorDisplayLookup{r.ctx, &r.client, &state}.actor(choice.Type, choice.ID);
  }
  if (name.empty()) name = "caller";
  // The confirmation goes to stderr so that stdout holds nothing but the JSON answer; with
  // --output table stdout stays empty.
  cli::PrintText(cmd.ErrOrStderr(), action == "subscribe"
                                         ? fmt::format("Subscribed {} to issue {}.\n", name, r.issueDisplay)
                                         : fmt::format("Unsubscribed {} from issue {}.\n", name, r.issueDisplay));
  // Flushed before the JSON is written, so the confirmation comes out first.
  cmd.ErrOrStderr().flush();
  if (outputFlag(cmd) == "table") return {};
  if (auto st = cli::PrintJSON(cmd.OutOrStdout(), answer); !st) return st.error();
  return {};
}

// The word passed on must match the endpoint's name, because it ends up in the path.
Error runIssueSubscriberAdd(cli::Command& cmd, const std::vector<std::string>& args) {
  return runIssueSubscriberMutation(cmd, args[0], "subscribe");
}
Error runIssueSubscriberRemove(cli::Command& cmd, const std::vector<std::string>& args) {
  return runIssueSubscriberMutation(cmd, args[0], "unsubscribe");
}

constexpr const char* kSearchLong =
    "Search issues in the current workspace. The query matches issue titles,\ndescriptions, and comment bodies, so a "
    "conclusion that only lives in a\ncomment thread is still findable.\n\nA bare number or an identifier-shaped "
    "query (\"412\", \"AGE-412\") matches\nthe issue with that number. The prefix is not validated, and number\n"
    "matches rank first, so pasting an identifier from another tracker can\nput an unrelated local issue at the top "
    "of the results.\n\nThe MATCH column (match_source in --output json) reports the strongest\nfield that matched "
    "\u2014 title, description, or comment \u2014 and falls back to\n\"comment\" for a number-only hit. Treat it as a "
    "display hint, not a\nfilter.";

}  // namespace

// Joins the matched field and its snippet: "title" and "login fails" give "title: login fails",
// and without a snippet the field stands alone. The limit of 50 characters applies to the snippet,
// not to the whole cell.
std::string searchMatchCell(std::string_view source, std::string_view snippet) {
  if (snippet.empty()) return std::string(source);
  return std::string(source) + ": " + cli::previewText(snippet, 50);
}

namespace {

void defineSearchFlags(cli::Command& s) {
  s.Flags().Int("limit", "", 20, "Maximum number of results to return");
  s.Flags().Bool("include-closed", "", false, "Include done and cancelled issues");
  s.Flags().String("output", "", "table", "Output format: table or json");
}

void defineSubscriberListFlags(cli::Command& c) {
  c.Flags().String("output", "", "table", "Output format: table or json");
}

// The names "user" and "user-id" are the ones handed to pickAssigneeFromFlags. Output defaults to
// JSON here, while the list command defaults to a table.
void defineSubscriberAddFlags(cli::Command& c) {
  cli::FlagSet& add = c.Flags();
  add.String("user", "", "", "Member or agent name to subscribe (fuzzy match; defaults to the caller)");
  add.String("user-id", "", "", "Member or agent UUID to subscribe (mutually exclusive with --user)");
  add.String("output", "", "json", "Output format: table or json");
}

// Must offer the same flags as add, since runIssueSubscriberMutation reads them for both commands.
void defineSubscriberRemoveFlags(cli::Command& c) {
  cli::FlagSet& remove = c.Flags();
  remove.String("user", "", "", "Member or agent name to unsubscribe (fuzzy match; defaults to the caller)");
  remove.String("user-id", "", "", "Member or agent UUID to unsubscribe (mutually exclusive with --user)");
  remove.String("output", "", "json", "Output format: table or json");
}

}  // namespace

// Flags are handed over as functions through define_flags instead of being defined on the spot.
// The names with a space make the two-word commands, such as `issue subscriber list`.
void AttachIssueSearch(cli::Command& root) {
  cli::Command& s = attachIssueCommand(root, "search", runIssueSearch);
  s.long_desc = kSearchLong;
  s.define_flags = defineSearchFlags;
  attachIssueCommand(root, "subscriber list", runIssueSubscriberList).define_flags = defineSubscriberListFlags;
  attachIssueCommand(root, "subscriber add", runIssueSubscriberAdd).define_flags = defineSubscriberAddFlags;
  attachIssueCommand(root, "subscriber remove", runIssueSubscriberRemove).define_flags = defineSubscriberRemoveFlags;
}

}  // namespace kelm::cmd
