// The task runs of an issue: `issue runs`, `usage`, `run-messages`, `rerun`
// and `cancel-task`.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "cli/transport/client.h"
#include "cli/input/id_resolve.h"
#include "cli/output.h"
#include "cmd/answer.h"
#include "cmd/issue/cmd_issue.h"
#include "cmd/issue/cmd_issue_metadata.h"

namespace kelm::cmd {

namespace {

using nlohmann::json;

// Cell text for a figure that is not known, as distinct from a reported 0.
constexpr const char* kRunEmDash = "\u2014";

// Cuts a timestamp to the minute: "2026-03-04T10:20:30Z" becomes "2026-03-04T10:20". Shorter text,
// including the empty string of a run that has not started, comes back whole. The zone suffix is
// dropped, not converted.
std::string first16(const std::string& s) { return s.substr(0, std::min<size_t>(16, s.size())); }

// A list answer: an array (null for none). Anything else, or an element
// that is not an object, is a decoding failure.
Status checkList(const json& answer, std::string_view element) {
  // Null stays null in the caller's value. Looping over a null json visits nothing, so the table
  // is then just its header.
  if (answer.is_null()) return {};
  if (!answer.is_array()) return Fail(shapeError("answer", answer, "array"));
  // All elements are checked before the caller prints, so a bad one late in the list cannot leave
  // half a table on stdout, and the row code can read members from objects alone.
  for (const json& e : answer) {
    if (!e.is_object()) return Fail(shapeError(element, e, "object"));
  }
  return {};
}

// ---- runs ----

Error runIssueRuns(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startIssueRequest(cmd, args[0]);
  if (!req) return req.error();
  // r refers to what req holds, so req has to stay in scope for as long as r, or a lookup built on
  // &r.client, is in use.
  issueRequest& r = **req;
  cli::FlagSet& fl = cmd.Flags();
  const bool siblings = fl.GetBool("siblings").value_or(false);
  const bool active = fl.GetBool("active").value_or(false);
  QueryValues q;
  // --siblings is tested first and sets active itself, so giving both flags sends the same query
  // as --siblings alone: active=true&scope=family.
  if (siblings) {
    q["scope"] = {"family"};
    q["active"] = {"true"};
  } else if (active) {
    q["active"] = {"true"};
  }
  std::string path = "/api/issues/" + PathEscape(r.issueID) + "/task-runs";
  // Without flags the path carries no "?", and the server is asked for the full history.
  if (!q.empty()) path += "?" + EncodeQuery(q);
  json runs;
  net::HeaderFields headers;
  // The headers are needed as well as the body, because the server reports a truncated read in a
  // header.
  if (auto st = r.client.GetJSONWithHeaders(r.ctx, path, &runs, &headers,
                                            cli::AnswerShape::list); !st) return Wrap(st.error(), "list runs");
  if (auto st = checkList(runs, "run"); !st) return Wrap(st.error(), "list runs");
  // Just the exact value "true" counts; "True", "1" or an empty header give no warning. The test
  // stands ahead of the output choice so that JSON readers are warned too, on stderr, where the
  // text cannot spoil the JSON.
  if (headers.Get("X-Active-Runs-Truncated") == "true") {
    cmd.ErrOrStderr() << "warning: active runs truncated by the server cap: more runs are in flight than this read "
                         "returns. \"No run on that issue\" cannot be concluded from this read.\n";
    // Flushed here so the warning is out before the table or JSON is written to the other stream.
    cmd.ErrOrStderr().flush();
  }
  if (outputFlag(cmd) == "json") return printJSONTo(cmd, runs);

  const bool fullID = fl.GetBool("full-id").value_or(false);
  // The condition groups as (fullID || size <= 8), so "7f000000-1111-..." is cut to "7f000000"
  // while "short" stays as it is.
  auto shortID = [&](std::string id) { return fullID || id.size() <= 8 ? id : id.substr(0, 8); };
  // One state serves all rows, so several runs need a single fetch of the agent list. The lookup
  // keeps a pointer to it, so state must outlive lookup. Both come after the JSON return, which
  // needs no names.
  cli::actorDisplayLookupState state;
  cli::actorDisplayLookup lookup{r.ctx, &r.client, &state};
  std::vector<std::vector<std::string>> rows;
  for (const json& run : runs) {
    std::string agent = lookup.agent(cli::strVal(run, "agent_id"));
    // Family rows carry other member names than history rows: the run is "task_id" rather than
    // "id", and "issue_identifier" tells which issue it belongs to.
    if (siblings) {
      rows.push_back({shortID(cli::strVal(run, "task_id")), cli::strVal(run, "issue_identifier"), agent,
                      cli::strVal(run, "status"), first16(cli::strVal(run, "started_at"))});
    } else {
      // The error is held to 50 characters: 50 pass unchanged, 51 become the first 47 plus "...".
      rows.push_back({shortID(cli::strVal(run, "id")), agent, cli::strVal(run, "status"),
                      first16(cli::strVal(run, "started_at")), first16(cli::strVal(run, "completed_at")),
                      cli::previewText(cli::strVal(run, "error"), 50)});
    }
  }
  // Must branch on the same flag as the row building above: family rows have five cells, history
  // rows six.
  if (siblings) {
    cli::PrintTable(cmd.OutOrStdout(), {"RUN", "ISSUE", "AGENT", "STATUS", "STARTED"}, rows);
  } else {
    cli::PrintTable(cmd.OutOrStdout(), {"ID", "AGENT", "STATUS", "STARTED", "COMPLETED", "ERROR"}, rows);
  }
  return {};
}

// ---- usage ----

json memberOrNull(const json& obj, const char* key) {
  // A missing member and an explicit null give the same result. find is used because operator[] on
  // a const json must not be given a key that is absent.
  auto it = obj.find(key);
  return it == obj.end() ? json(nullptr) : *it;
}

}  // namespace

// Prints one token total in one of three forms, depending on how many finished runs reported
// usage. With total 1200, 3 terminal and 2 metered runs give ">=1200"; 3 terminal and 3 metered
// give "1200"; 3 terminal, 0 metered and a task count of 0 give the dash.
std::string formatIssueUsageTokens(const json& total, const json& terminal, const json& metered,
                                   const json& taskCount, bool newerCounts) {
  // The is_number tests come first because get<double> throws on a string. A count sent as "3"
  // therefore leads to the plain total.
  if (newerCounts && terminal.is_number() && metered.is_number() &&
      terminal.get<double>() > metered.get<double>()) {
    // Some terminal runs reported nothing: the total is a lower bound, or
    // no total at all when no run reported.
    if (metered.get<double>() == 0 && taskCount.is_number() && taskCount.get<double>() == 0) return kRunEmDash;
    // Also reached with no metered run when the task count is above 0 or is no number: some usage
    // may then be in the total, so it is shown as a bound and not replaced by the dash.
    return ">=" + formatMetadataValue(total);
  }
  return formatMetadataValue(total);
}

namespace {

Error runIssueUsage(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startIssueRequest(cmd, args[0]);
  if (!req) return req.error();
  issueRequest& r = **req;
  json usage;
  if (auto st = r.client.GetJSON(r.ctx, "/api/issues/" + PathEscape(r.issueID) + "/usage", &usage,
                                 cli::AnswerShape::object); !st) {
    return Wrap(st.error(), "get issue usage");
  }
  if (!usage.is_object() && !usage.is_null()) return Wrap(shapeError("answer", usage, "object"), "get issue usage");
  if (outputFlag(cmd) == "json") return printJSONTo(cmd, usage);
  // Comes after the JSON branch, which prints null as received. For the table, null becomes an
  // object without members, so the totals and run counts read "null" and UNREPORTED the dash.
  if (usage.is_null()) usage = json::object();

  const json taskCount = memberOrNull(usage, "task_count");
  // Presence decides here, not the value. An answer with task_count 4 and neither of these members
  // shows 4 under both RUNS and METERED_RUNS.
  const bool hasTerminal = usage.contains("terminal_task_count"), hasMetered = usage.contains("metered_task_count");
  const json terminal = hasTerminal ? usage["terminal_task_count"] : taskCount;
  const json metered = hasMetered ? usage["metered_task_count"] : taskCount;
  // Both counts must have been sent before they are compared. If one were filled in from
  // task_count, say terminal 5 against a fallback of 4, the difference would not mean that a run
  // went unreported.
  const bool newer = hasTerminal && hasMetered;
  // The four totals share the same counts, so they turn into bounds or dashes together.
  auto tokens = [&](const char* key) {
    return formatIssueUsageTokens(memberOrNull(usage, key), terminal, metered, taskCount, newer);
  };
  // Printed as the server sent it and not worked out from the other two counts: terminal 3 and
  // metered 0 without this member show the dash, not 3.
  std::string unreported =
      usage.contains("unreported_task_count") ? formatMetadataValue(usage["unreported_task_count"]) : kRunEmDash;
  cli::PrintTable(cmd.OutOrStdout(),
                  {"INPUT_TOKENS", "OUTPUT_TOKENS", "CACHE_READ", "CACHE_WRITE", "RUNS", "METERED_RUNS", "UNREPORTED"},
                  {{tokens("total_input_tokens"), tokens("total_output_tokens"), tokens("total_cache_read_tokens"),
                    tokens("total_cache_write_tokens"), formatMetadataValue(terminal), formatMetadataValue(metered),
                    unreported}});
  return {};
}

// ---- run messages, rerun, cancel ----

// The run the argument names; a short prefix is looked up among the runs of
// the issue given with --issue.
Result<std::string> resolveRun(cli::Command& cmd, issueRequest& r, const std::string& ref) {
  std::string issueID;
  // Without --issue the ID stays empty. resolveTaskRunID then still takes a full UUID, without a
  // request, but refuses a short prefix. The two Wrap texts tell the user which of the two
  // references failed.
  if (std::string issue = cmd.Flags().GetString("issue").value_or(""); !issue.empty()) {
    auto resolved = cli::resolveIssueRef(r.ctx, r.client, issue);
    if (!resolved) return Fail(Wrap(resolved.error(), "resolve issue"));
    issueID = resolved->ID;
  }
  auto run = cli::resolveTaskRunID(r.ctx, r.client, issueID, ref);
  if (!run) return Fail(Wrap(run.error(), "resolve run"));
  // Hands back the resolved ID, not the typed text: "7f00" may come back as a full UUID. Callers
  // build paths from it and must escape it.
  return run->ID;
}

// The argument is a run, so the request starts without resolving an issue; resolveRun does that
// when --issue is given.
Error runIssueRunMessages(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  auto run = resolveRun(cmd, r, args[0]);
  if (!run) return run.error();
  std::string path = "/api/tasks/" + PathEscape(*run) + "/messages";
  // Zero, the flag's default, and negative numbers leave the parameter out and fetch all messages;
  // 5 adds "?since=5".
  if (int64_t since = cmd.Flags().GetInt("since").value_or(0); since > 0) path += fmt::format("?since={}", since);
  json messages;
  if (auto st = r.client.GetJSON(r.ctx, path, &messages,
                                 cli::AnswerShape::list); !st) return Wrap(st.error(), "list run messages");
  if (auto st = checkList(messages, "message"); !st) return Wrap(st.error(), "list run messages");
  if (outputFlag(cmd) == "json") return printJSONTo(cmd, messages);
  std::vector<std::vector<std::string>> rows;
  for (const json& m : messages) {
    std::string content = cli::strVal(m, "content");
    // A message whose content is missing or empty shows its output instead, as with tool results.
    // This affects the table alone; JSON keeps both members.
    if (content.empty()) content = cli::strVal(m, "output");
    rows.push_back({cli::strVal(m, "seq"), cli::strVal(m, "type"), cli::strVal(m, "tool"),
                    cli::previewText(content, 80)});
  }
  cli::PrintTable(cmd.OutOrStdout(), {"SEQ", "TYPE", "TOOL", "CONTENT"}, rows);
  return {};
}

// Takes an issue and not a run. The answer describes the run that was queued, and the confirmation
// is built from its id and agent_id.
Error runIssueRerun(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startIssueRequest(cmd, args[0]);
  if (!req) return req.error();
  issueRequest& r = **req;
  json run;
  // The endpoint needs no parameters, yet an empty object is sent, so the request body is "{}".
  if (auto st = r.client.PostJSON(r.ctx, "/api/issues/" + PathEscape(r.issueID) + "/rerun", json::object(), &run,
                                  cli::AnswerShape::object);
      !st) {
    return Wrap(st.error(), "rerun issue");
  }
  if (!run.is_object() && !run.is_null()) return Wrap(shapeError("answer", run, "object"), "rerun issue");
  if (outputFlag(cmd) == "json") return printJSONTo(cmd, run);
  // Set up after the JSON return, since finding the agent's name can cost another request.
  cli::actorDisplayLookupState state;
  cli::actorDisplayLookup lookup{r.ctx, &r.client, &state};
  cli::Printf(cmd.OutOrStdout(), "Re-enqueued run {} on agent {}\n", cli::strVal(run, "id"),
                                 lookup.agent(cli::strVal(run, "agent_id")));
  return {};
}

Error runIssueCancelTask(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  // Resolved before anything is posted, so a prefix that cannot be resolved cancels nothing.
  auto run = resolveRun(cmd, r, args[0]);
  if (!run) return run.error();
  json answer;
  if (auto st = r.client.PostJSON(r.ctx, "/api/tasks/" + PathEscape(*run) + "/cancel", json::object(), &answer,
                                  cli::AnswerShape::object); !st) {
    return Wrap(st.error(), "cancel run");
  }
  if (!answer.is_object() && !answer.is_null()) return Wrap(shapeError("answer", answer, "object"), "cancel run");
  if (outputFlag(cmd) == "json") return printJSONTo(cmd, answer);
  std::string status = cli::strVal(answer, "status");
  // The server's own status is shown when there is one, such as "cancelling"; an answer without it
  // reads as "cancelled". The ID is the resolved one, so a user who typed a prefix sees which run
  // was hit.
  cli::Printf(cmd.OutOrStdout(), "Run {} -> status={}\n", *run, status.empty() ? "cancelled" : status);
  return {};
}

constexpr const char* kRunsLong =
    "List agent runs for an issue.\n\nDefaults to this issue's full execution history, newest first. Narrow it to "
    "work in flight with --active, or widen it across the sub-issue family with --siblings when you need to know "
    "whether another agent is already working next to you.";
// The >= described here is the prefix written by formatIssueUsageTokens, so the two have to change
// together.
constexpr const char* kUsageLong =
    "Show aggregated token usage for an issue.\n\nIn table output, RUNS counts terminal runs. Token totals "
    "prefixed with >= are lower bounds because one or more terminal runs did not report usage.";
constexpr const char* kCancelLong =
    "Cancel a single run by its ID. Accepts the short ID prefix shown by `issue runs`. Use --issue to scope "
    "short-ID resolution to a specific issue when ambiguous. Triggers daemon-side interrupt of any in-flight agent "
    "so it stops emitting tool calls promptly.";

}  // namespace

// Adds the five commands under root. The handlers read their flags by name and fall back through
// value_or, so a name or type changed here must be changed there too. Output defaults differ: runs
// and usage print a table, the other three JSON.
void AttachIssueRuns(cli::Command& root) {
  const char* output = "Output format: table or json";
  const char* issueScope = "Issue ID/key to scope short run ID prefix resolution";

  cli::Command& runs = attachIssueCommand(root, "runs", runIssueRuns);
  runs.long_desc = kRunsLong;
  runs.Flags().String("output", "", "table", output);
  runs.Flags().Bool("full-id", "", false, "Show full run UUIDs in table output");
  runs.Flags().Bool("active", "", false,
                    "Only in-flight runs (queued, dispatched, running, waiting_local_directory) instead of the full "
                    "execution history. Answers \"is an agent working on this right now\" without pulling every "
                    "past run.");
  // Order and row cap are the server's work. runIssueRuns prints the rows in the order received
  // and passes on the truncation header.
  runs.Flags().Bool(
      "siblings", "", false,
      "Widen to this issue's sub-issue family \u2014 its parent (or itself, when it has no parent) plus every child "
      "of that parent \u2014 so you can see whether another run is already working alongside you before starting "
      "overlapping code or PR work. Implies --active. Returns a compact per-run row (run, issue, agent, status, "
      "started) rather than the full execution-log record. Ordered running-first, newest-first within a status, and "
      "capped at 20 rows; when the cap truncates the answer the CLI says so on stderr, so a short list is never "
      "mistaken for a complete one. Advisory only: it reports work in flight, it does not reserve or serialise "
      "anything.");

  cli::Command& usage = attachIssueCommand(root, "usage", runIssueUsage);
  usage.long_desc = kUsageLong;
  usage.Flags().String("output", "", "table", output);

  cli::Command& messages = attachIssueCommand(root, "run-messages", runIssueRunMessages);
  messages.Flags().String("output", "", "json", output);
  // The default 0 doubles as "not given": runIssueRunMessages sends the number when it is above 0.
  messages.Flags().Int("since", "", 0, "Only return messages after this sequence number");
  messages.Flags().String("issue", "", "", issueScope);

  // Has no --issue flag, because its argument is already the issue.
  attachIssueCommand(root, "rerun", runIssueRerun).Flags().String("output", "", "json", output);

  cli::Command& cancel = attachIssueCommand(root, "cancel-task", runIssueCancelTask);
  cancel.long_desc = kCancelLong;
  cancel.Flags().String("output", "", "json", output);
  // Read by resolveRun, which run-messages and cancel-task share, so both commands have to define
  // this flag.
  cancel.Flags().String("issue", "", "", issueScope);
}

}  // namespace kelm::cmd
