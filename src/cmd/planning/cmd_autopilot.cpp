// `kelm autopilot`: standing automations of the workspace, their runs, and
// the helpers the trigger commands and the squad commands share.

#include "cmd/planning/cmd_autopilot.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cli/input/assignee.h"
#include "cli/errors.h"
#include "cli/input/id_resolve.h"
#include "cli/output.h"
#include "cli/input/resolve.h"
#include "cmd/answer.h"
#include "cmd/issue/cmd_issue.h"
#include "cmd/planning/cmd_project.h"
#include "cmd/families.h"
#include "cmd/root.h"

namespace kelm::cmd {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Carries out the autopilot subcommands against the server's REST API and registers them on the
// command tree. A handler opens a request, turns a user-typed reference into an ID where it needs
// one, sends the call, and prints either JSON or a short table or line. List answers go through
// one decoder before printing, so both output forms rest on the same checked record. Refused
// writes and triggers are matched by server code against two message tables. Flag definitions and
// handlers are stored at registration and run later, so what they capture has to outlive that
// call.
constexpr std::string_view kEmDash = "\u2014";

// The ID is escaped as a path segment, so a slash or question mark inside it cannot change which
// endpoint is addressed. Callers append suffixes such as "/runs" after it.
std::string autopilotPath(std::string_view id) { return "/api/autopilots/" + PathEscape(id); }

// An exact, case-sensitive match, shared by create and update so that both accept the same two
// modes. An empty string fails.
bool validMode(std::string_view mode) { return mode == "create_issue" || mode == "run_only"; }

// A list answer decoded as its record: {"<member>": [objects] or null,
// "total": integer}. A member of the wrong shape is a decoding failure.
Result<ordered_json> decodeListRecord(const json& answer, const char* member) {
  // The caller adds the operation name to this error and to the ones below, so they are returned
  // bare.
  if (Error e = checkObjectAnswer(answer)) return Fail(e);
  // Stays null when the member is missing or null, and goes out as null in JSON output rather than
  // as an empty array. Code that builds a table has to turn it into an array before looping.
  json list = nullptr;
  int64_t total = 0;
  if (answer.is_object()) {
    if (auto it = answer.find(member); it != answer.end() && !it->is_null()) {
      if (Error e = checkObjectList(*it)) return Fail(e);
      list = *it;
    }
    if (auto it = answer.find("total"); it != answer.end() && !it->is_null()) {
      // A float such as 3.0 is refused here too, because the JSON library stores it as a
      // floating-point number and not as an integer.
      if (!it->is_number_integer()) return Fail(shapeError("total", *it, "integer"));
      // The library keeps non-negative parsed integers as unsigned, so a total above INT64_MAX is
      // possible; it is capped at that maximum instead of wrapping to a negative number. Negative
      // totals take the signed branch unchanged.
      total = it->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX))
                                       : it->get<int64_t>();
    }
  }
  // Built in a fixed order, the list first and the total second, since ordered_json prints keys as
  // inserted. Other members of the server's answer are dropped.
  ordered_json out;
  out[member] = ordered_json(list);
  out["total"] = total;
  return out;
}

// Pairs a refusal code sent by the server with the sentence shown to the user in its place. The
// views point at string literals, so the tables own no memory.
struct knownCode {
  std::string_view code;
  std::string_view message;
};

// Refusals that create, update and delete can meet, reached through autopilotWriteRequestError.
constexpr knownCode kWriteCodes[] = {
    {"autopilot_forbidden",
     "the person this run acts for cannot manage this autopilot: it requires its creator, a workspace admin, or a "
     "granted collaborator"},
    {"autopilot_no_originator",
     "this run has no originating human, so it cannot change an autopilot on anyone's behalf: an autopilot write is "
     "authorized as the person who asked for it"},
    {"autopilot_actor_not_member",
     "the person this run acts for is not a member of this workspace, so nothing can be created on their behalf"},
};

// Refusals of a manual run. They are kept apart from the write codes because the wording differs
// and mapRefusal searches just the table it is given.
constexpr knownCode kTriggerCodes[] = {
    {"autopilot_trigger_forbidden",
     "the person this run acts for cannot trigger this autopilot: triggering requires its creator, a workspace "
     "admin, or a granted collaborator"},
    {"autopilot_trigger_no_originator",
     "this run has no originating human, so it cannot trigger an autopilot on anyone's behalf: a manual trigger is "
     "authorized as the person who asked for it"},
};

// Looks up the server's code in the table and, on a match, attaches the friendly sentence to the
// original error. An error with no code or an unlisted one is wrapped with the operation name
// instead, so no failure is lost. N is deduced from the array, so a new table entry needs no count
// to be updated.
template <size_t N>
Error mapRefusal(const knownCode (&codes)[N], const Error& err, std::string_view op) {
  std::string code = cli::ServerErrorCode(err);
  for (const knownCode& k : codes) {
    if (!code.empty() && code == k.code) return cli::WithUserMessage(std::string(k.message), err);
  }
  return Wrap(err, std::string(op));
}

Error runAutopilotList(cli::Command& cmd, const std::vector<std::string>&) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  // Checked before the call so that a missing workspace is reported as such rather than as a
  // failed request.
  if (auto ws = cli::requireWorkspaceID(cmd); !ws) return ws.error();
  const Context& ctx = (*req)->ctx;
  cli::APIClient* client = &(*req)->client;

  std::string path = "/api/autopilots";
  // The status is passed on as typed, without a local check of its value; an empty one leaves the
  // query string off altogether.
  if (std::string status = cmd.Flags().GetString("status").value_or(""); !status.empty()) {
    path += "?" + EncodeQuery({{"status", {status}}});
  }
  json answer;
  if (auto st = client->GetJSON(ctx, path, &answer, cli::AnswerShape::object); !st) {
    return Wrap(st.error(), "list autopilots");
  }
  // Decoding comes before the choice of output, so a malformed answer fails under JSON as well as
  // for the table.
  auto record = decodeListRecord(answer, "autopilots");
  if (!record) return Wrap(record.error(), "list autopilots");
  if (wantsJSON(cmd)) {
    if (auto st = cli::PrintJSON(cmd.OutOrStdout(), *record); !st) return st.error();
    return {};
  }
  const bool full = cmd.Flags().GetBool("full-id").value_or(false);
  // One lookup and its state serve all the rows. The state is declared first because the lookup
  // holds a pointer to it.
  cli::actorDisplayLookupState state;
  cli::actorDisplayLookup lookup{ctx, client, &state};
  std::vector<std::vector<std::string>> rows;
  json autopilots = json((*record)["autopilots"]);
  // A null list becomes an empty array here, giving a table without rows instead of a loop over a
  // null value.
  if (!autopilots.is_array()) autopilots = json::array();
  for (const json& a : autopilots) {
    // A status that is blank after trimming shows as a dash, so the column is not empty for an
    // autopilot without a recorded last run.
    std::string lastStatus(TrimSpace(cli::strVal(a, "last_run_status")));
    if (lastStatus.empty()) lastStatus = kEmDash;
    std::string assignee = cli::strVal(a, "assignee_id");
    rows.push_back({shortAutopilotID(cli::strVal(a, "id"), full), cli::strVal(a, "title"), cli::strVal(a, "status"),
                    lastStatus, cli::strVal(a, "execution_mode"), assignee.empty() ? "" : lookup.agent(assignee),
                    relativeTimestamp(cli::strVal(a, "next_run_at")),
                    relativeTimestamp(cli::strVal(a, "last_run_at"))});
  }
  cli::PrintTable(cmd.OutOrStdout(), {"ID", "TITLE", "STATUS", "LAST_STATUS", "MODE", "ASSIGNEE", "NEXT_RUN", "LAST_RUN"},
                  rows);
  return {};
}

Error runAutopilotGet(cli::Command& cmd, const std::vector<std::string>& args) {
  const bool showSecrets = cmd.Flags().GetBool("show-secrets").value_or(false);
  // Secrets are tied to JSON output because the table has no column for them. The check precedes
  // startRequest, so a wrong combination of flags is reported before any request work begins.
  if (showSecrets && !wantsJSON(cmd)) return Errorf("--show-secrets requires --output json");
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  auto autopilot = resolveAutopilotRef(r.ctx, r.client, args[0]);
  if (!autopilot) return autopilot.error();
  json answer;
  if (auto st = r.client.GetJSON(r.ctx, autopilotPath(autopilot->ID), &answer, cli::AnswerShape::object); !st) {
    return Wrap(st.error(), "get autopilot");
  }
  // The shape is checked before redaction, which quietly returns on anything that is not an
  // object.
  if (Error e = checkObjectAnswer(answer)) return Wrap(e, "get autopilot");
  if (showSecrets) {
    cmd.ErrOrStderr() << "Warning: --show-secrets exposes live webhook credentials; keep this output out of logs "
                         "and shared transcripts.\n";
    // Flushed so that the warning is out on the error stream before the credentials are written to
    // standard output.
    cmd.ErrOrStderr().flush();
  } else {
    // Edits the answer in place ahead of both output paths, so the JSON printed below holds the
    // redacted values.
    redactAutopilotWebhookCredentials(answer);
  }
  if (wantsJSON(cmd)) return printJSONTo(cmd, answer);
  // The detail answer nests the record under "autopilot", beside siblings such as "triggers",
  // whereas create and update read title and id at the top level of their answers.
  json a = answer.is_object() && answer.contains("autopilot") ? answer["autopilot"] : json(nullptr);
  std::string assignee = cli::strVal(a, "assignee_id");
  cli::actorDisplayLookupState state;
  cli::actorDisplayLookup lookup{r.ctx, &r.client, &state};
  cli::PrintTable(cmd.OutOrStdout(), {"ID", "TITLE", "STATUS", "MODE", "ASSIGNEE", "LAST_RUN"},
                  {{cli::strVal(a, "id"), cli::strVal(a, "title"), cli::strVal(a, "status"),
                    cli::strVal(a, "execution_mode"), assignee.empty() ? "" : lookup.agent(assignee),
                    cli::strVal(a, "last_run_at")}});
  return {};
}

Error runAutopilotCreate(cli::Command& cmd, const std::vector<std::string>&) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  if (auto ws = cli::requireWorkspaceID(cmd); !ws) return ws.error();
  const Context& ctx = (*req)->ctx;
  cli::APIClient* client = &(*req)->client;
  cli::FlagSet& fl = cmd.Flags();
  auto flag = [&](std::string_view name) { return fl.GetString(name).value_or(""); };
  std::string title = flag("title"), agent = flag("agent"), mode = flag("mode");
  // Required flags and the mode are checked before the agent, project and subscriber lookups, so a
  // mistyped command costs no lookup. Title is reported first, then agent, then mode.
  if (title.empty()) return Errorf("--title is required");
  if (agent.empty()) return Errorf("--agent is required (agent name or ID)");
  if (mode.empty()) return Errorf("--mode is required (create_issue or run_only)");
  if (!validMode(mode)) return Errorf("--mode must be create_issue or run_only");

  auto agentID = resolveAgent(ctx, *client, agent);
  if (!agentID) return Wrap(agentID.error(), "resolve agent");
  ordered_json body = {{"title", title}, {"assignee_id", *agentID}, {"execution_mode", mode}};
  // Optional fields enter the body when non-empty. On create, an explicitly empty flag is
  // therefore the same as leaving it out, unlike in update.
  if (std::string v = flag("description"); !v.empty()) body["description"] = v;
  if (std::string v = flag("project"); !v.empty()) {
    auto project = resolveProjectRef(ctx, *client, v);
    if (!project) return project.error();
    body["project_id"] = project->ID;
  }
  if (std::string v = flag("issue-title-template"); !v.empty()) body["issue_title_template"] = v;
  if (auto subs = fl.GetStringArray("subscriber").value_or(std::vector<std::string>{}); !subs.empty()) {
    auto entries = resolveAutopilotSubscriberInputs(ctx, *client, subs);
    // One subscriber that cannot be resolved stops the command before the POST, so no autopilot is
    // created with a partial list.
    if (!entries) return entries.error();
    body["subscribers"] = ordered_json(*entries);
  }
  json answer;
  if (auto st = client->PostJSON(ctx, "/api/autopilots", body, &answer, cli::AnswerShape::object); !st) {
    return autopilotWriteRequestError("create autopilot", st.error());
  }
  if (wantsJSON(cmd)) return printJSONTo(cmd, answer);
  cli::Printf(cmd.OutOrStdout(), "Autopilot created: {} ({})\n", cli::strVal(answer, "title"),
                                 cli::strVal(answer, "id"));
  return {};
}

Error runAutopilotUpdate(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  auto autopilot = resolveAutopilotRef(r.ctx, r.client, args[0]);
  if (!autopilot) return autopilot.error();

  cli::FlagSet& fl = cmd.Flags();
  auto flag = [&](std::string_view name) { return fl.GetString(name).value_or(""); };
  // Starts as an empty object and collects the fields the user named. Staying empty is what the
  // check before the PATCH detects.
  ordered_json body = ordered_json::object();
  // Changed separates "not given" from "given as empty": --description "" sends an empty string
  // and so overwrites the old text, while omitting the flag leaves the field out of the request.
  if (fl.Changed("title")) body["title"] = flag("title");
  if (fl.Changed("description")) body["description"] = flag("description");
  if (fl.Changed("agent")) {
    auto agentID = resolveAgent(r.ctx, r.client, flag("agent"));
    if (!agentID) return Wrap(agentID.error(), "resolve agent");
    // The assignee's type is sent together with its ID, so the pair describes the new assignee
    // completely.
    body["assignee_type"] = "agent";
    body["assignee_id"] = *agentID;
  }
  if (fl.Changed("project")) {
    // An empty value detaches the autopilot from its project.
    if (std::string v = flag("project"); v.empty()) {
      body["project_id"] = nullptr;
    } else {
      auto project = resolveProjectRef(r.ctx, r.client, v);
      if (!project) return project.error();
      body["project_id"] = project->ID;
    }
  }
  if (fl.Changed("status")) body["status"] = flag("status");
  if (fl.Changed("mode")) {
    std::string mode = flag("mode");
    if (!validMode(mode)) return Errorf("--mode must be create_issue or run_only");
    body["execution_mode"] = mode;
  }
  if (fl.Changed("issue-title-template")) body["issue_title_template"] = flag("issue-title-template");
  auto subs = fl.GetStringArray("subscriber").value_or(std::vector<std::string>{});
  const bool clear = fl.GetBool("clear-subscribers").value_or(false);
  // Tested after merging nothing from either flag, so a contradictory pair ends the command before
  // the subscribers are resolved.
  if (clear && !subs.empty()) return Errorf("--subscriber and --clear-subscribers are mutually exclusive");
  if (clear) {
    // An empty array asks for all subscribers to be removed; leaving the key out of the body would
    // not mention them at all.
    body["subscribers"] = ordered_json::array();
  } else if (!subs.empty()) {
    auto entries = resolveAutopilotSubscriberInputs(r.ctx, r.client, subs);
    if (!entries) return entries.error();
    body["subscribers"] = ordered_json(*entries);
  }
  // Avoids a PATCH that changes nothing. Passing --clear-subscribers=false alone also ends here,
  // since the flag's value is read and not whether it was given.
  if (body.empty()) {
    return Errorf("no fields to update; use flags like --title, --description, --agent, --status, --mode, etc.");
  }
  json answer;
  if (auto st = r.client.PatchJSON(r.ctx, autopilotPath(autopilot->ID), body, &answer, cli::AnswerShape::object); !st) {
    return autopilotWriteRequestError("update autopilot", st.error());
  }
  if (wantsJSON(cmd)) return printJSONTo(cmd, answer);
  cli::Printf(cmd.OutOrStdout(), "Autopilot updated: {} ({})\n", cli::strVal(answer, "title"),
                                 cli::strVal(answer, "id"));
  return {};
}

Error runAutopilotDelete(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  auto autopilot = resolveAutopilotRef(r.ctx, r.client, args[0]);
  if (!autopilot) return autopilot.error();
  if (auto st = r.client.DeleteJSON(r.ctx, autopilotPath(autopilot->ID), cli::AnswerShape::none); !st) {
    return autopilotWriteRequestError("delete autopilot", st.error());
  }
  // The resolved display text is printed because a delete expects no answer body to take a title
  // from. This command defines no --output flag and has just this one form of output.
  cli::Printf(cmd.OutOrStdout(), "Autopilot {} deleted.\n", autopilot->Display);
  return {};
}

Error runAutopilotTrigger(cli::Command& cmd, const std::vector<std::string>& args) {
  // A manual run may take the service a while to start.
  auto req = startRequest(cmd, cli::AtLeastAPITimeout(std::chrono::seconds(30)));
  if (!req) return req.error();
  issueRequest& r = **req;
  auto autopilot = resolveAutopilotRef(r.ctx, r.client, args[0]);
  if (!autopilot) return autopilot.error();
  json answer;
  if (auto st = r.client.PostJSON(r.ctx, autopilotPath(autopilot->ID) + "/trigger", json(nullptr), &answer,
                                  cli::AnswerShape::object); !st) {
    return autopilotTriggerRequestError(st.error());
  }
  std::string status = cli::strVal(answer, "status");
  // A successful HTTP answer does not yet mean a run began. These two statuses count as started,
  // and any other, including a missing one, ends in an error below.
  const bool started = status == "issue_created" || status == "running";
  if (wantsJSON(cmd)) {
    // The JSON is printed even when the run did not start, so a script receives the whole answer
    // as well as the failing result.
    if (Error e = printJSONTo(cmd, answer)) return e;
  } else if (started) {
    cli::Printf(cmd.OutOrStdout(), "Autopilot triggered: run {} (status: {})\n", cli::strVal(answer, "id"), status);
  }
  if (started) return {};
  // Builds the message from whatever the server supplied. With status "skipped", reason "agent
  // busy" and code "busy" it reads: autopilot did not run (status: skipped): agent busy [busy].
  // Empty parts are left out along with their punctuation.
  std::string msg = fmt::format("autopilot did not run (status: {})", status);
  if (std::string reason = cli::strVal(answer, "failure_reason"); !reason.empty()) msg += ": " + reason;
  if (std::string code = cli::strVal(answer, "reason_code"); !code.empty()) msg += " [" + code + "]";
  return Error::New(msg);
}

Error runAutopilotRuns(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  auto autopilot = resolveAutopilotRef(r.ctx, r.client, args[0]);
  if (!autopilot) return autopilot.error();
  QueryValues q;
  // Zero and negative values are not sent, which leaves the choice to the server. With the default
  // flags, limit 20 and offset 0, the query is just "limit=20".
  if (int64_t limit = cmd.Flags().GetInt("limit").value_or(0); limit > 0) q["limit"] = {std::to_string(limit)};
  if (int64_t offset = cmd.Flags().GetInt("offset").value_or(0); offset > 0) q["offset"] = {std::to_string(offset)};
  std::string path = autopilotPath(autopilot->ID) + "/runs";
  if (!q.empty()) path += "?" + EncodeQuery(q);
  json answer;
  if (auto st = r.client.GetJSON(r.ctx, path, &answer,
                                 cli::AnswerShape::object); !st) return Wrap(st.error(), "list runs");
  auto record = decodeListRecord(answer, "runs");
  if (!record) return Wrap(record.error(), "list runs");
  if (wantsJSON(cmd)) {
    if (auto st = cli::PrintJSON(cmd.OutOrStdout(), *record); !st) return st.error();
    return {};
  }
  std::vector<std::vector<std::string>> rows;
  json runs = json((*record)["runs"]);
  // As in the list command, a null "runs" member is turned into an empty array for the table.
  if (!runs.is_array()) runs = json::array();
  for (const json& run : runs) {
    rows.push_back({cli::strVal(run, "id"), cli::strVal(run, "source"), cli::strVal(run, "status"),
                    cli::strVal(run, "issue_id"), cli::strVal(run, "triggered_at"), cli::strVal(run, "completed_at")});
  }
  cli::PrintTable(cmd.OutOrStdout(), {"ID", "SOURCE", "STATUS", "ISSUE", "TRIGGERED_AT", "COMPLETED_AT"}, rows);
  return {};
}

}  // namespace

// Describes a timestamp by its distance from the reference in one unit, rounded down: 90 seconds
// ahead gives "in 1m", 47 hours back gives "1d ago". Blank or unparsable text gives a dash rather
// than an error, so one bad value cannot spoil a table. The reference is a parameter, which makes
// the result independent of the real clock.
std::string relativeTimestampAt(std::string_view text, TimePoint reference) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return std::string(kEmDash);
  auto when = ParseRFC3339(t);
  if (!when) return std::string(kEmDash);
  using namespace std::chrono;
  auto d = duration_cast<nanoseconds>(*when - reference);
  // The sign is taken first and the rest works on the absolute value, so past and future share the
  // same limits. An instant equal to the reference is not past and reads "in 0s".
  const bool past = d.count() < 0;
  auto a = past ? -d : d;
  std::string out;
  // The limits are strict: 59.9 seconds is "59s", exactly 60 seconds is "1m", and exactly 24 hours
  // is "1d".
  if (a < seconds(60)) {
    out = fmt::format("{}s", duration_cast<seconds>(a).count());
  } else if (a < hours(1)) {
    out = fmt::format("{}m", duration_cast<minutes>(a).count());
  } else if (a < hours(24)) {
    out = fmt::format("{}h", duration_cast<hours>(a).count());
  } else {
    out = fmt::format("{}d", duration_cast<hours>(a).count() / 24);
  }
  return past ? out + " ago" : "in " + out;
}

std::string relativeTimestamp(std::string_view text, Clock& clock) { return relativeTimestampAt(text, clock.Now()); }

// Blanks the webhook credentials of a detail answer in place while keeping enough to recognise
// them. A trigger with none of the three credential keys is left untouched; in the others, the two
// summary fields are set and the three credentials become null. Shapes it does not expect are
// skipped without an error.
void redactAutopilotWebhookCredentials(json& detail) {
  if (!detail.is_object()) return;
  auto triggers = detail.find("triggers");
  if (triggers == detail.end() || !triggers->is_array()) return;
  for (json& t : *triggers) {
    if (!t.is_object()) continue;
    if (!t.contains("webhook_token") && !t.contains("webhook_path") && !t.contains("webhook_url")) continue;
    std::string token = cli::strVal(t, "webhook_token");
    auto has = t.find("has_webhook_token");
    // Has to be worked out before the fields are nulled below. Any one sign is enough: the
    // server's own flag, the kind "webhook", or a non-empty token, path or URL. A server flag of
    // false is therefore overridden by the other signs.
    const bool hasToken = (has != t.end() && has->is_boolean() && has->get<bool>()) ||
                          cli::strVal(t, "kind") == "webhook" || !token.empty() ||
                          !cli::strVal(t, "webhook_path").empty() || !cli::strVal(t, "webhook_url").empty();
    t["has_webhook_token"] = hasToken;
    // Keeps the last four bytes as a hint, so a token ending in "x9Qz" shows "x9Qz". With fewer
    // than four there is no hint and the field is null.
    t["webhook_token_hint"] = token.size() >= 4 ? json(token.substr(token.size() - 4)) : json(nullptr);
    t["webhook_token"] = nullptr;
    t["webhook_path"] = nullptr;
    t["webhook_url"] = nullptr;
  }
}

// Turns an agent name or ID into an ID. A full UUID is returned as it is, without checking that
// such an agent exists. Other text is matched against the workspace's agent names, ignoring case
// and anywhere in the name, and has to match exactly one.
Result<std::string> resolveAgent(const Context& ctx, cli::APIClient& client, std::string_view ref) {
  // Only the canonical form goes without a lookup; anything else is a name.
  if (cli::isFullUUID(ref) && TrimSpace(ref).size() == ref.size()) return std::string(ref);
  // Needed on the name path only, because the agent list is requested per workspace; a full UUID
  // has already returned.
  if (client.WorkspaceID.empty()) {
    return Fail(Errorf("workspace ID is required to resolve agents; use --workspace-id or set KELM_WORKSPACE_ID"));
  }
  json answer;
  if (auto st = client.GetJSON(ctx, "/api/agents?" + EncodeQuery({{"workspace_id", {client.WorkspaceID}}}), &answer,
                               cli::AnswerShape::list);
      !st) {
    return Fail(Wrap(st.error(), "fetch agents"));
  }
  auto agents = cli::decodeObjectList(answer, "agents");
  if (!agents) return Fail(Wrap(agents.error(), "fetch agents"));
  const std::string want = ToLower(ref);
  std::vector<std::pair<std::string, std::string>> matches;
  for (const json& a : *agents) {
    std::string name = cli::strVal(a, "name");
    // A substring test with no preference for an exact name: with agents "Bot" and "Bot Two", the
    // text "bot" matches both and is reported as ambiguous.
    if (ToLower(name).find(want) != std::string::npos) matches.emplace_back(cli::strVal(a, "id"), name);
  }
  if (matches.size() == 1) return matches.front().first;
  if (matches.empty()) return Fail(Errorf("no agent found matching {}", Quote(ref)));
  std::string msg = fmt::format("ambiguous agent {}; matches:", Quote(ref));
  // Lists the candidates with shortened IDs so the user can tell similar names apart and choose a
  // narrower reference.
  for (const auto& [id, name] : matches) msg += fmt::format("\n  {} ({})", Quote(name), cli::truncateID(id));
  return Fail(Error::New(msg));
}

// Resolves the --subscriber values into the array of user entries the API takes, in the order
// given. The first value that fails ends the whole call, so callers receive a complete list or an
// error.
Result<json> resolveAutopilotSubscriberInputs(const Context& ctx, cli::APIClient& client,
                                              const std::vector<std::string>& values) {
  json out = json::array();
  std::vector<std::string> seen;
  // Limits the search to members; the type check after resolving enforces the same rule on the
  // result.
  const cli::assigneeKinds members{.Member = true};
  for (const std::string& v : values) {
    if (TrimSpace(v).empty()) return Fail(Errorf("--subscriber cannot be empty"));
    auto who = cli::resolveAssignee(ctx, client, v, members);
    if (!who) return Fail(Wrapf(who.error(), "resolve subscriber {}", Quote(v)));
    if (who->Type != "member") {
      return Fail(Errorf("subscriber {} resolved to {}; autopilot subscribers must be members", Quote(v), who->Type));
    }
    // Duplicates are judged by resolved ID and not by the typed text, so a member given once by
    // name and once by ID yields a single entry.
    if (std::find(seen.begin(), seen.end(), who->ID) != seen.end()) continue;
    seen.push_back(who->ID);
    out.push_back({{"user_type", "member"}, {"user_id", who->ID}});
  }
  return out;
}

Error autopilotWriteRequestError(std::string_view op, const Error& err) { return mapRefusal(kWriteCodes, err, op); }

Error autopilotTriggerRequestError(const Error& err) { return mapRefusal(kTriggerCodes, err, "trigger autopilot"); }

// Prints the full URL when the server sent one, otherwise joins the client's base URL and the
// path. With neither, it prints nothing, so it can be called for triggers without a webhook.
void printWebhookURL(std::ostream& out, const cli::APIClient& client, const json& trigger) {
  if (std::string url = cli::strVal(trigger, "webhook_url"); !url.empty()) {
    cli::Printf(out, "Webhook URL: {}\n", url);
    return;
  }
  std::string path = cli::strVal(trigger, "webhook_path");
  if (path.empty()) return;
  // Trailing slashes are dropped from the view, not from the client's own string. The path is
  // expected to bring its leading slash, since none is added: a base ending in "/" and the path
  // "/hooks/a" join with one slash.
  std::string_view base = client.BaseURL;
  while (base.ends_with('/')) base.remove_suffix(1);
  cli::Printf(out, "Webhook URL: {}{}\n", base, path);
}

// Cuts an ID to its first eight characters for the table unless full IDs are wanted. It counts
// code points and not bytes, so a multi-byte character is not split.
std::string shortAutopilotID(const std::string& id, bool full) {
  if (full || RuneCount(id) <= 8) return id;
  size_t at = 0;
  // Adds up the byte length of eight decoded characters. The count check above guarantees there
  // are more than eight, so decoding cannot run past the end. For nine characters starting with a
  // two-byte one, the cut falls at byte 9.
  for (int i = 0; i < 8; ++i) at += DecodeRune(std::string_view(id).substr(at)).size;
  return id.substr(0, at);
}

// Accepts an ID or a prefix of one, matched against the fetched autopilots. Handlers use the
// resulting ID in request paths and its display form in messages.
Result<cli::resolvedID> resolveAutopilotRef(const Context& ctx, cli::APIClient& client, std::string_view ref) {
  auto autopilot = cli::resolveIDByPrefix(ctx, client, "autopilot", ref, cli::fetchAutopilotCandidates);
  if (!autopilot) return Fail(Wrap(autopilot.error(), "resolve autopilot"));
  return autopilot;
}

void AttachAutopilot(cli::Command& root) {
  cli::Command* autopilot = root.Child("autopilot");
  // An "autopilot" command already on the root is reused, so the subcommands join it instead of a
  // second one of the same name.
  if (!autopilot) autopilot = &root.Add("autopilot", "Manage autopilots (scheduled/triggered agent automations)");
  // Flags are defined only for the command that runs (see define_flags).
  auto outputFlag = [](const char* def) {
    // The pointer is captured by value because the definer runs after outputFlag has returned; it
    // stays valid as callers pass string literals.
    return [def](cli::Command& c) { c.Flags().String("output", "", def, kOutputUsage); };
  };

  cli::Command& list = autopilot->Add("list", "List autopilots in the workspace");
  list.run = runAutopilotList;
  list.define_flags = [](cli::Command& c) {
    c.Flags().String("status", "", "", "Filter by status (active, paused)");
    c.Flags().String("output", "", "table", kOutputUsage);
    c.Flags().Bool("full-id", "", false, "Show full UUIDs in table output");
  };

  cli::Command& get = autopilot->Add("get <id>", "Get autopilot details (webhook credentials redacted by default)");
  get.args = exactArgs(1);
  get.run = runAutopilotGet;
  get.define_flags = [](cli::Command& c) {
    c.Flags().String("output", "", "json", kOutputUsage);
    c.Flags().Bool("show-secrets", "", false, "Include live webhook credentials in JSON output (unsafe for logs)");
  };

  // Shared by create and update. The lambdas copy the pointer, and the literal behind it lives for
  // the whole program.
  const char* templateHelp =
      "Only {{date}} (UTC, YYYY-MM-DD) is interpolated; any other {{...}} token is rejected at create-time.";
  cli::Command& create = autopilot->Add("create", "Create a new autopilot");
  create.run = runAutopilotCreate;
  create.define_flags = [templateHelp](cli::Command& c) {
    cli::FlagSet& f = c.Flags();
    f.String("title", "", "", "Autopilot title (required)");
    f.String("description", "", "", "Autopilot description (used as the run prompt)");
    f.String("agent", "", "", "Assignee agent (name or ID) \u2014 required");
    f.String("mode", "", "", "Execution mode: create_issue or run_only (required)");
    f.String("project", "", "", "Project ID (optional)");
    f.String("issue-title-template", "", "", templateHelp);
    f.StringArray("subscriber", "", {},
                  "Member subscriber to notify for issues this autopilot creates (name or user ID; repeatable)");
    f.String("output", "", "json", kOutputUsage);
  };

  cli::Command& update = autopilot->Add("update <id>", "Update an autopilot");
  update.args = exactArgs(1);
  update.run = runAutopilotUpdate;
  update.define_flags = [templateHelp](cli::Command& c) {
    cli::FlagSet& f = c.Flags();
    f.String("title", "", "", "New title");
    f.String("description", "", "", "New description");
    f.String("agent", "", "", "New assignee agent (name or ID)");
    f.String("project", "", "", "New project ID (use empty string to clear)");
    f.String("status", "", "", "New status (active, paused)");
    f.String("mode", "", "", "New execution mode (create_issue or run_only)");
    f.String("issue-title-template", "", "", templateHelp);
    f.StringArray("subscriber", "", {}, "Replace subscribers with this member (name or user ID; repeatable)");
    f.Bool("clear-subscribers", "", false, "Remove all autopilot subscribers");
    f.String("output", "", "json", kOutputUsage);
  };

  cli::Command& del = autopilot->Add("delete <id>", "Delete an autopilot");
  del.args = exactArgs(1);
  del.run = runAutopilotDelete;

  cli::Command& trigger = autopilot->Add("trigger <id>", "Manually trigger an autopilot to run once");
  trigger.args = exactArgs(1);
  trigger.run = runAutopilotTrigger;
  trigger.define_flags = outputFlag("json");

  cli::Command& runs = autopilot->Add("runs <id>", "List execution history for an autopilot");
  runs.args = exactArgs(1);
  runs.run = runAutopilotRuns;
  runs.define_flags = [](cli::Command& c) {
    c.Flags().Int("limit", "", 20, "Max number of runs to return");
    c.Flags().Int("offset", "", 0, "Pagination offset");
    c.Flags().String("output", "", "table", kOutputUsage);
  };

  // Runs last, handing over the finished parent so that the trigger subcommands are attached under
  // the same "autopilot" command.
  AttachAutopilotTriggers(*autopilot);
}

}  // namespace kelm::cmd
