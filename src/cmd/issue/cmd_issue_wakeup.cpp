/*
 * Turns the flags of the issue wakeup commands into requests on an issue's rules and prints the
 * answers. Except for events, which prints a fixed catalog, a command first calls startWakeup for
 * the client, the shared deadline and the rules' path; handlers for one rule mostly append its
 * escaped id and an action. Create and update build their body in wakeupConfig, which refuses bad
 * input before the rule is written. AttachIssueWakeup ties each handler to its argument count, and
 * the handlers index args relying on it.
 */
#include "cmd/issue/cmd_issue_wakeup.h"

#include <chrono>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "cli/input/command_input.h"
#include "cli/errors.h"
#include "cli/input/id_resolve.h"
#include "cli/output.h"
#include "cmd/issue/cmd_issue.h"
#include "cmd/issue/cmd_issue_attachment.h"

namespace kelm::cmd {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The pause before create's second send. It is spent from the request's own deadline, so a longer
// pause leaves less time for the retry.
constexpr auto kBusyRetryWait = std::chrono::milliseconds(250);

// The thirteen text flags of a rule and their JSON keys, sent when not empty.
constexpr std::pair<std::string_view, std::string_view> kTextFlags[] = {
    {"agent-id", "agent_id"},
    {"kind", "kind"},
    {"mode", "mode"},
    {"filter-agent-id", "filter_agent_id"},
    {"filter-actor-type", "filter_actor_type"},
    {"filter-actor-id", "filter_actor_id"},
    {"task-id", "filter_task_id"},
    {"parent", "parent_comment_id"},
    {"at", "at"},
    {"cron", "cron_expression"},
    {"timezone", "timezone"},
    {"expires-at", "expires_at"},
    {"on-timeout", "on_timeout"},
};

std::string wakeupFlag(cli::Command& cmd, std::string_view name) { return cmd.Flags().GetString(name).value_or(""); }

// What every command of the subtree (but events) starts with: the client,
// one deadline, the issue resolved (errors unchanged) and the rules' path.
struct wakeupRequest {
  // Owns the context and client that the handlers use through a reference, so the wakeupRequest
  // must outlive the calls made with them.
  std::unique_ptr<issueRequest> req;
  std::string base;
};

// The path is built from the resolved ID, not from the text the user typed, so the issue is looked
// up even when the command names a rule. A failure here ends the command before a rule is read or
// changed.
Result<wakeupRequest> startWakeup(cli::Command& cmd, const std::string& issueRef) {
  auto req = startRequest(cmd);
  if (!req) return Fail(req.error());
  auto ref = cli::resolveIssueRef((*req)->ctx, (*req)->client, issueRef);
  if (!ref) return Fail(ref.error());
  wakeupRequest w;
  w.base = "/api/issues/" + PathEscape(ref->ID) + "/wakeups";
  // Moved last, because the lookup above still uses the context and client that req holds.
  w.req = std::move(*req);
  return w;
}

// Tells an unset state from a set one: a rule without enabled, or with null there, shows as <nil>,
// while true shows as true.
std::string enabledCell(const json& rule) {
  if (!rule.is_object()) return "<nil>";
  auto it = rule.find("enabled");
  if (it == rule.end() || it->is_null()) return "<nil>";
  return cli::strVal(rule, "enabled");
}

// A list gives one row per element, anything else one row.
Error printWakeups(cli::Command& cmd, const json& result) {
  if (outputFlag(cmd) != "table") {
    if (auto st = cli::PrintJSON(cmd.OutOrStdout(), result); !st) return st.error();
    return {};
  }
  std::vector<std::vector<std::string>> rows;
  auto row = [&](const json& r) {
    rows.push_back({cli::strVal(r, "id"), cli::strVal(r, "kind"), cli::strVal(r, "mode"), enabledCell(r),
                    cli::strVal(r, "next_fire_at"), cli::strVal(r, "last_task_id")});
  };
  if (result.is_array()) {
    for (const json& r : result) row(r);
  } else {
    // Takes a single rule, or the small object that trigger and delete build themselves; the
    // fields it lacks leave their cells blank, apart from ENABLED.
    row(result);
  }
  cli::PrintTable(cmd.OutOrStdout(), {"ID", "KIND", "MODE", "ENABLED", "NEXT", "LAST RUN"}, rows);
  return {};
}

// Checks what create, update and disable got back before it is printed. Null passes like an object
// and counts as success; an array, text or number becomes a shape error.
Status requireObject(const json& answer) {
  if (answer.is_object() || answer.is_null()) return {};
  return Fail(shapeError("answer", answer, "object"));
}

// Builds the body from the flags alone. The stored rule is not fetched, so an update carries over
// nothing that the user leaves out. Errors come in the order of the steps: instruction, condition,
// durations. ordered_json keeps the keys in the order they are added.
Result<ordered_json> wakeupConfig(const Context& ctx, cli::Command& cmd, cli::APIClient& client) {
  ordered_json config = ordered_json::object();
  for (const auto& [flag, key] : kTextFlags) {
    // Values go out as typed, without trimming. Emptying a flag that has a default drops its key,
    // so --timezone "" sends no timezone.
    if (std::string v = wakeupFlag(cmd, flag); !v.empty()) config[std::string(key)] = v;
  }
  // No --allow-external-file here: an instruction file always stays inside
  // the working directory.
  auto instruction = cli::resolveTextFlag("instruction", readTextFlagValues(cmd, "instruction"));
  if (!instruction) return Fail(instruction.error());
  config["instruction"] = instruction->text;
  // Repeated --event flags add up: "comment.created,task.failed" and then "x" send three names.
  // They are not compared with the catalog here.
  if (auto events = cmd.Flags().GetStringSlice("event").value_or(std::vector<std::string>{}); !events.empty()) {
    config["event_types"] = events;
  }
  // May ask the server for another issue (--until-issue), hence the context and client. It runs
  // before the durations are read, so a bad --every can be refused after that lookup.
  auto condition = wakeupConditionFromFlags(ctx, cmd, client);
  if (!condition) return Fail(condition.error());
  if (*condition) config["condition"] = std::move(**condition);
  // Zero counts as not given and is left out; other numbers go out unchanged, so -3 is sent as -3.
  if (int32_t fires = cmd.Flags().GetInt32("max-fires").value_or(0); fires != 0) config["max_fires"] = fires;
  // Durations become whole seconds: --every 90s gives interval_seconds 90 and --after 1h30m gives
  // after_seconds 5400. Several may be sent together, and the first bad one ends the build.
  for (const auto& [flag, key] : {std::pair<std::string_view, std::string_view>{"after", "after_seconds"},
                                  {"every", "interval_seconds"},
                                  {"expires-in", "expires_in_seconds"}}) {
    std::string v = wakeupFlag(cmd, flag);
    if (v.empty()) continue;
    auto seconds = wakeupSeconds(flag, v);
    if (!seconds) return Fail(seconds.error());
    config[std::string(key)] = *seconds;
  }
  return config;
}

Error runWakeupList(cli::Command& cmd, const std::vector<std::string>& args) {
  auto w = startWakeup(cmd, args[0]);
  if (!w) return w.error();
  issueRequest& r = *w->req;
  json answer;
  if (auto st = r.client.GetJSON(r.ctx, w->base, &answer, cli::AnswerShape::list); !st) return st.error();
  // The decoded list serves only as a check: an answer of the wrong shape, such as an object or a
  // list of numbers, fails here before anything is printed. The answer itself is what gets
  // printed, with null shown as an empty list.
  auto rules = cli::decodeObjectList(answer, "wakeups");
  if (!rules) return rules.error();
  return printWakeups(cmd, answer.is_null() ? json::array() : answer);
}

// Fetches the same list as the list command and picks the rule out of it. No request names the
// rule id, so a missing rule is noticed here and not through an HTTP error.
Error runWakeupGet(cli::Command& cmd, const std::vector<std::string>& args) {
  auto w = startWakeup(cmd, args[0]);
  if (!w) return w.error();
  issueRequest& r = *w->req;
  json answer;
  if (auto st = r.client.GetJSON(r.ctx, w->base, &answer, cli::AnswerShape::list); !st) return st.error();
  auto rules = cli::decodeObjectList(answer, "wakeups");
  if (!rules) return rules.error();
  // The id as typed, compared byte for byte: no prefixes, no case folding.
  for (const json& rule : *rules) {
    if (cli::strVal(rule, "id") == args[1]) return printWakeups(cmd, rule);
  }
  return Errorf("wakeup not found");
}

Error runWakeupDisable(cli::Command& cmd, const std::vector<std::string>& args) {
  auto w = startWakeup(cmd, args[0]);
  if (!w) return w.error();
  issueRequest& r = *w->req;
  json answer;
  // The id is escaped so that a slash in it stays inside one path segment: a/b becomes a%2Fb.
  if (auto st = r.client.PostJSON(r.ctx, w->base + "/" + PathEscape(args[1]) + "/disable", json::object(), &answer,
                                  cli::AnswerShape::object);
      !st) {
    return st.error();
  }
  if (auto st = requireObject(answer); !st) return st.error();
  return printWakeups(cmd, answer);
}

// The configuration is built once and used for both sends, so the retry carries the same body and
// --until-issue is not looked up again.
Error runWakeupCreate(cli::Command& cmd, const std::vector<std::string>& args) {
  auto w = startWakeup(cmd, args[0]);
  if (!w) return w.error();
  issueRequest& r = *w->req;
  auto config = wakeupConfig(r.ctx, cmd, r.client);
  if (!config) return config.error();
  json answer;
  auto st = r.client.PostJSON(r.ctx, w->base, *config, &answer, cli::AnswerShape::object);
  // An if and not a loop: a second conflict falls through to the check of st below and is
  // reported. Other errors are not sent again.
  if (!st && isWakeupSourceBusy(st.error())) {
    // The rule's source is busy for a moment; one more try, within the same
    // deadline.
    if (auto slept = Sleep(r.ctx, kBusyRetryWait); !slept) return slept.error();
    // Cleared so that nothing left from the first answer can be printed as the result of the
    // second.
    answer = json();
    st = r.client.PostJSON(r.ctx, w->base, *config, &answer, cli::AnswerShape::object);
  }
  if (!st) return st.error();
  if (auto ok = requireObject(answer); !ok) return ok.error();
  return printWakeups(cmd, answer);
}

// Replaces the rule with the full configuration. Unlike create it has no second try, so a busy
// source is reported at once.
Error runWakeupUpdate(cli::Command& cmd, const std::vector<std::string>& args) {
  auto w = startWakeup(cmd, args[0]);
  if (!w) return w.error();
  issueRequest& r = *w->req;
  auto config = wakeupConfig(r.ctx, cmd, r.client);
  if (!config) return config.error();
  json answer;
  if (auto st = r.client.PutJSON(r.ctx, w->base + "/" + PathEscape(args[1]), *config, &answer,
                                 cli::AnswerShape::object); !st) {
    return st.error();
  }
  if (auto ok = requireObject(answer); !ok) return ok.error();
  return printWakeups(cmd, answer);
}

Error runWakeupTrigger(cli::Command& cmd, const std::vector<std::string>& args) {
  auto w = startWakeup(cmd, args[0]);
  if (!w) return w.error();
  issueRequest& r = *w->req;
  if (auto st = r.client.PostJSON(r.ctx, w->base + "/" + PathEscape(args[1]) + "/trigger", json::object(), nullptr,
                                  cli::AnswerShape::none); !st) {
    return st.error();
  }
  // Made here from the id as typed, since no answer is read. It tells that the call succeeded, not
  // what state the rule is now in.
  return printWakeups(cmd, json{{"id", args[1]}, {"triggered", true}});
}

Error runWakeupDelete(cli::Command& cmd, const std::vector<std::string>& args) {
  auto w = startWakeup(cmd, args[0]);
  if (!w) return w.error();
  issueRequest& r = *w->req;
  if (auto st = r.client.DeleteJSONResponse(r.ctx, w->base + "/" + PathEscape(args[1]), nullptr,
                                            cli::AnswerShape::none); !st) return st.error();
  // The plain json type sorts its keys, so deleted is printed before id although id is written
  // first.
  return printWakeups(cmd, json{{"id", args[1]}, {"deleted", true}});
}

Error runWakeupCheckin(cli::Command& cmd, const std::vector<std::string>& args) {
  auto w = startWakeup(cmd, args[0]);
  if (!w) return w.error();
  issueRequest& r = *w->req;
  const std::string note = wakeupFlag(cmd, "note");
  // Checked after startWakeup, so an issue that cannot be resolved is reported before a missing
  // note. Without a note the check-in is not posted.
  if (note.empty()) return Errorf("--note is required");
  if (auto st = r.client.PostJSON(r.ctx, w->base + "/" + PathEscape(args[1]) + "/checkin", json{{"note", note}},
                                  nullptr, cli::AnswerShape::none);
      !st) {
    return st.error();
  }
  cmd.ErrOrStderr() << "Checked in; this run will not post a comment.\n";
  cmd.ErrOrStderr().flush();
  return {};
}

// The list is checked before the format is chosen, so a wrong shape fails the same way for JSON
// and table. JSON prints the answer whole, while the table takes four fields from the decoded
// list.
Error runWakeupRuns(cli::Command& cmd, const std::vector<std::string>& args) {
  auto w = startWakeup(cmd, args[0]);
  if (!w) return w.error();
  issueRequest& r = *w->req;
  json answer;
  if (auto st = r.client.GetJSON(r.ctx, w->base + "/" + PathEscape(args[1]) + "/runs", &answer,
                                 cli::AnswerShape::list); !st) {
    return st.error();
  }
  auto runs = cli::decodeObjectList(answer, "runs");
  if (!runs) return runs.error();
  if (outputFlag(cmd) != "table") {
    if (auto st = cli::PrintJSON(cmd.OutOrStdout(), answer.is_null() ? json::array() : answer); !st) {
      return st.error();
    }
    return {};
  }
  std::vector<std::vector<std::string>> rows;
  for (const json& run : *runs) {
    rows.push_back({cli::strVal(run, "id"), cli::strVal(run, "status"), cli::strVal(run, "created_at"),
                    cli::strVal(run, "checkin_note")});
  }
  cli::PrintTable(cmd.OutOrStdout(), {"RUN", "STATUS", "CREATED", "CHECK-IN"}, rows);
  return {};
}

// Skips startWakeup, so it works without a configured server. It defines no flags and prints only
// JSON.
Error runWakeupEvents(cli::Command& cmd, const std::vector<std::string>&) {
  if (auto st = cli::PrintJSON(cmd.OutOrStdout(), wakeupEventsCatalog()); !st) return st.error();
  return {};
}

void defineOutputFlag(cli::Command& c) { c.Flags().String("output", "", "json", "Output format (json or table)"); }

void defineCheckinFlags(cli::Command& c) {
  c.Flags().String("note", "", "", "What the check found, e.g. \"CI still running\" (up to 500 characters)");
}

// Shared by create and update, so these defaults also apply to an update: leaving out --kind there
// sends event, whatever kind the rule had before.
void defineConfigFlags(cli::Command& c) {
  cli::FlagSet& f = c.Flags();
  f.String("output", "", "json", "Output format (json or table)");
  f.String("agent-id", "", "", "Agent to wake (defaults to authenticated agent)");
  f.String("instruction", "", "", "Instruction for the next run");
  f.String("instruction-file", "", "", "Read instruction from a UTF-8 file");
  // Not derived from the other flags: --every 90s alone sends kind event together with
  // interval_seconds 90.
  f.String("kind", "", "event", "event, at, every or cron");
  f.String("mode", "", "", "once or continuous");
  f.StringSlice("event", "", {}, "Event types (comma-separated); see wakeup events");
  f.String("filter-actor-type", "", "", "Event actor: member or agent (requires --filter-actor-id)");
  f.String("filter-actor-id", "", "", "Actor user/agent UUID in this workspace; mutation events only");
  f.String("filter-agent-id", "", "", "Run agent filter; legacy alias of actor=agent for mutation-only events");
  f.String("task-id", "", "", "Match this specific run; terminal state is checked on registration");
  f.String("parent", "", "", "Comment thread for result delivery");
  f.String("after", "", "", "Delay for at, e.g. 10m");
  f.String("at", "", "", "Single RFC3339 timestamp");
  f.String("every", "", "", "Fixed interval, e.g. 1h (minimum 1m)");
  f.String("cron", "", "", "Five-field cron expression");
  f.String("timezone", "", "UTC", "IANA timezone for cron");
  f.String("expires-in", "", "",
           "End the rule after this wait, e.g. 72h; restarts when re-enabled (event, every, cron)");
  f.String("expires-at", "", "", "End the rule at this RFC3339 time (event, every, cron)");
  f.String("on-timeout", "", "",
           "At the deadline: end (default) or wake (event rules run the target once to handle it)");
  f.String("until-status", "", "", "Condition: this issue's status becomes KEY");
  f.String("until-assignee", "", "", "Condition: this issue is assigned to member|agent|squad:ID");
  f.String("until-label", "", "", "Condition: this issue has the label LABEL_ID");
  f.String("until-property", "", "",
           "Condition: property PROPERTY_ID equals VALUE (PROPERTY_ID=VALUE; VALUE may be JSON)");
  f.Bool("until-children-done", "", false, "Condition: every sub-issue is closed (or those up to --stage)");
  f.Int32("stage", "", 0, "With --until-children-done: wait for this stage and earlier ones");
  f.String("until-pr", "", "",
           "Condition: a linked pull request's checks finish (checks) or it merges (merged)");
  f.String("until-issue", "", "", "Condition: another issue in this workspace reaches --until-issue-state");
  // Because of the default, --until-issue alone sends state done. Without --until-issue this value
  // is ignored.
  f.String("until-issue-state", "", "done", "With --until-issue: done, ended (done or cancelled) or in_review");
  f.Int32("max-fires", "", 0,
          "Repeating rules: stop after this many runs (1-1000; continuous event rules default to 20)");
}

constexpr const char* kConfigLong =
    "Create or replace the complete configuration. Events default to once; every/cron use continuous. Updating "
    "explicitly re-enables the configuration. Runs use normal comment delivery. Give waits an end with --expires-in "
    "or --expires-at; --on-timeout wake runs the target once if the deadline passes first. For task events, use "
    "--task-id for one run or --filter-agent-id for its agent. For comment/issue/reaction/attachment changes, use "
    "--filter-actor-type member|agent with --filter-actor-id. To wait for a person to comment, use --event "
    "comment.created --filter-actor-type member --filter-actor-id USER_ID. Actor filters identify who made the "
    "change, not the original author of an edited comment. Without a source filter, all matching events on this "
    "issue can wake the target. Conditions let the platform check stored facts itself and wake the target only when "
    "they hold: use one --until-* flag instead of --event. A condition that already holds fires on the next check, "
    "except --until-pr checks, which waits for a newer finished result.";

constexpr const char* kCheckinLong =
    "Run this from a run that an every or cron wakeup started, when the check found nothing that needs a reply. The "
    "note is shown on the rule and in the issue timeline, and the run then posts no comment. Anything else still "
    "ends with a comment.";

}  // namespace

// The HTTP error is found inside wrapping errors too, so added context does not hide it. A body
// that is not JSON, or a code that is not a string, counts as not busy.
bool isWakeupSourceBusy(const Error& err) {
  const auto* he = As<cli::HTTPError>(err);
  if (!he || he->StatusCode != 409) return false;
  auto body = DecodeJSON(he->Body);
  if (!body || !body->is_object()) return false;
  auto code = body->find("code");
  return code != body->end() && code->is_string() && code->get<std::string>() == "wakeup_source_busy";
}

Result<int64_t> wakeupSeconds(std::string_view flag, std::string_view text) {
  auto d = ParseDuration(text);
  using std::chrono::nanoseconds;
  constexpr int64_t kSecond = 1'000'000'000;
  // Works in nanoseconds: 90s is 90,000,000,000 and divides evenly to 90, while 1500ms leaves a
  // remainder of 500,000,000 and is refused. Text that does not parse, zero and negative values
  // get the same message. The test of d must come first, because after a failed parse there is no
  // count to read.
  if (!d || d->count() <= 0 || d->count() % kSecond != 0) {
    return Fail(Errorf("--{} requires a positive whole-second duration", flag));
  }
  return d->count() / kSecond;
}

// Each block checks one flag and adds its object to built, so the order of the blocks decides
// which error is shown when several flags are wrong. Only the --until-issue block uses the context
// and client.
Result<std::optional<nlohmann::ordered_json>> wakeupConditionFromFlags(const Context& ctx, cli::Command& cmd,
                                                                       cli::APIClient& client) {
  std::vector<ordered_json> built;
  if (std::string v = wakeupFlag(cmd, "until-status"); !v.empty()) {
    built.push_back({{"type", "issue_field"}, {"field", "status"}, {"value", v}});
  }
  if (std::string v = wakeupFlag(cmd, "until-assignee"); !v.empty()) {
    // Split at the first colon, so agent:a:b gives type agent and id a:b. In "agent:" the colon is
    // at 5 and the length is 6, so no id is left and the value is refused. The type is passed on
    // as written.
    size_t colon = v.find(':');
    if (colon == std::string::npos || colon + 1 == v.size()) {
      return Fail(Errorf("--until-assignee takes member|agent|squad:ID"));
    }
    built.push_back({{"type", "issue_field"},
                     {"field", "assignee"},
                     {"assignee_type", v.substr(0, colon)},
                     {"assignee_id", v.substr(colon + 1)}});
  }
  if (std::string v = wakeupFlag(cmd, "until-label"); !v.empty()) {
    built.push_back({{"type", "issue_field"}, {"field", "label"}, {"label_id", v}});
  }
  if (std::string v = wakeupFlag(cmd, "until-property"); !v.empty()) {
    // Split at the first equals sign: p=a=b gives property p and value a=b. Both sides must hold
    // something, so =v, p= and p are refused.
    size_t eq = v.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) {
      return Fail(Errorf("--until-property takes PROPERTY_ID=VALUE"));
    }
    std::string raw = v.substr(eq + 1);
    // JSON keeps its type (42, true, "x", [..]); anything else is a text.
    ordered_json value = ordered_json::parse(raw, nullptr, false);
    // With exceptions turned off, text that is no JSON parses to a discarded value, which must be
    // replaced before it goes into the body: abc becomes the string "abc".
    if (value.is_discarded()) value = raw;
    built.push_back(
        {{"type", "issue_field"}, {"field", "property"}, {"property_id", v.substr(0, eq)}, {"value", std::move(value)}});
  }
  // Read outside the next block because --stage is also an error on its own. Zero means no stage:
  // it is neither sent nor refused.
  const int32_t stage = cmd.Flags().GetInt32("stage").value_or(0);
  if (cmd.Flags().GetBool("until-children-done").value_or(false)) {
    ordered_json c = {{"type", "children_done"}};
    if (stage != 0) c["stage"] = stage;
    built.push_back(std::move(c));
  } else if (stage != 0) {
    return Fail(Errorf("--stage requires --until-children-done"));
  }
  if (std::string v = wakeupFlag(cmd, "until-pr"); !v.empty()) {
    if (v != "checks" && v != "merged") return Fail(Errorf("--until-pr takes checks or merged"));
    built.push_back({{"type", "pull_request"}, {"event", v == "checks" ? "checks_finished" : "merged"}});
  }
  if (std::string v = wakeupFlag(cmd, "until-issue"); !v.empty()) {
    auto other = cli::resolveIssueRef(ctx, client, v);
    if (!other) return Fail(other.error());
    built.push_back({{"type", "other_issue"}, {"issue_id", other->ID}, {"state", wakeupFlag(cmd, "until-issue-state")}});
  }
  if (built.empty()) return std::optional<ordered_json>();
  if (built.size() > 1) return Fail(Errorf("use one --until-* condition per wakeup"));
  return std::optional<ordered_json>(std::move(built[0]));
}

nlohmann::json wakeupEventsCatalog() {
  // A braced list becomes an object only when its elements are all pairs starting with a string.
  // Lists of plain strings therefore stay arrays, even with two elements, as in modes.
  return json{
      {"event_types",
       {"task.queued", "task.dispatched", "task.started", "task.deferred", "task.waiting_local_directory",
        "task.completed", "task.failed", "task.cancelled", "issue.updated", "issue.status_changed",
        "issue.assignee_changed", "issue.parent_changed", "issue.project_changed", "issue.labels_changed",
        "issue.properties_changed", "issue.metadata_changed", "comment.created", "comment.updated", "comment.deleted",
        "comment.resolved", "comment.unresolved", "reaction.added", "reaction.removed", "attachment.attached",
        "attachment.detached"}},
      {"platform_only_event_types", {"issue.created", "issue.deleted"}},
      {"platform_only_reason",
       "Creation precedes subscription; deletion withdraws the issue's wakeups. Cross-issue subscriptions are not "
       "supported."},
      {"scope", "current issue"},
      {"filters",
       {"filter_agent_id (task events; legacy mutation alias)", "filter_task_id (task events only)",
        "filter_actor_type + filter_actor_id (member or agent; mutation events only)"}},
      {"modes", {"once (default)", "continuous"}},
      {"conditions",
       {"--until-status KEY", "--until-assignee member|agent|squad:ID", "--until-label LABEL_ID",
        "--until-property PROPERTY_ID=VALUE", "--until-children-done [--stage N]", "--until-pr checks|merged",
        "--until-issue ISSUE [--until-issue-state done|ended|in_review]"}},
      {"loop_protection",
       "Events from the registering run and runs started by the same rule are excluded when source identity is "
       "available. Repeating rules stop after --max-fires runs (default 20 for continuous event rules). A rule is "
       "paused when its trigger chain passes through it a third time without a person in between, or when it starts "
       "more than 12 runs in an hour."},
  };
}

void AttachIssueWakeup(cli::Command& root) {
  cli::Command& group = attachIssueCommand(root, "wakeup", nullptr);
  struct child {
    const char* use;
    const char* short_desc;
    int args;  // -1: none allowed (events)
    cli::RunFunc::result_type (*run)(cli::Command&, const std::vector<std::string>&);
    void (*flags)(cli::Command&);
    const char* long_desc;
  };
  // The count in a row has to match what its handler reads: args[0] is the issue and args[1] the
  // wakeup, and the handlers do not check the size themselves. The -1 of events becomes NoArgs
  // below.
  const child children[] = {
      {"events", "List supported event types and filters", -1, runWakeupEvents, nullptr, nullptr},
      {"list <issue-id>", "list issue wakeups", 1, runWakeupList, defineOutputFlag, nullptr},
      {"get <issue-id> <wakeup-id>", "get issue wakeups", 2, runWakeupGet, defineOutputFlag, nullptr},
      {"disable <issue-id> <wakeup-id>", "disable issue wakeups", 2, runWakeupDisable, defineOutputFlag, nullptr},
      {"create <issue-id>", "create issue wakeups", 1, runWakeupCreate, defineConfigFlags, kConfigLong},
      {"update <issue-id> <wakeup-id>", "update issue wakeups", 2, runWakeupUpdate, defineConfigFlags, kConfigLong},
      {"trigger <issue-id> <wakeup-id>", "Wake the target now, as if the rule fired", 2, runWakeupTrigger,
       defineOutputFlag, nullptr},
      {"delete <issue-id> <wakeup-id>", "Delete a wakeup and withdraw its runs that have not started", 2,
       runWakeupDelete, defineOutputFlag, nullptr},
      {"checkin <issue-id> <wakeup-id>", "End a scheduled check silently (every/cron runs only)", 2, runWakeupCheckin,
       defineCheckinFlags, kCheckinLong},
      {"runs <issue-id> <wakeup-id>", "List the latest runs a wakeup started", 2, runWakeupRuns, defineOutputFlag,
       nullptr},
  };
  for (const child& c : children) {
    cli::Command& cmd = group.Add(c.use, c.short_desc);
    cmd.args = c.args < 0 ? cli::NoArgs() : cli::ExactArgs(c.args);
    cmd.run = c.run;
    cmd.define_flags = c.flags;
    if (c.long_desc) cmd.long_desc = c.long_desc;
  }
}

}  // namespace kelm::cmd
