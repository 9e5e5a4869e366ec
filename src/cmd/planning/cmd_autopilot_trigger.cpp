// `kelm autopilot trigger-*`: when the service starts an autopilot by itself
// (a cron schedule, or a call of a secret webhook URL).

#include <iostream>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cli/input/id_resolve.h"
#include "cli/output.h"
#include "cmd/answer.h"
#include "cmd/planning/cmd_autopilot.h"
#include "cmd/issue/cmd_issue.h"
#include "cmd/root.h"

namespace kelm::cmd {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The longest confirmation line read; the rest of a longer one is left unread.
constexpr size_t kMaxAnswerBytes = 4096;

// The id is escaped so that a slash or question mark in it stays inside its path segment. Update,
// delete and rotate append the escaped trigger id to this path.
std::string triggersPath(std::string_view autopilotID) {
  return "/api/autopilots/" + PathEscape(autopilotID) + "/triggers";
}

// The autopilot and, when ref is given, its trigger, under the request's
// deadline.
struct triggerTarget {
  // The id as resolved, not the reference that was typed.
  std::string autopilotID;
  // Empty when args held a single reference, as for trigger-list and trigger-add. The handlers
  // that put it in a path are registered with exactArgs(2), which is what fills it.
  std::string triggerID;
};

// The autopilot must be resolved first, because the trigger is looked up among that autopilot's
// triggers. args[0] is read without a check, so each command using this needs an argument rule
// that requires at least one reference. An autopilot error is passed on as it is, while a trigger
// error gets the prefix "resolve trigger" to tell the two apart.
Result<triggerTarget> resolveTarget(issueRequest& r, const std::vector<std::string>& args) {
  auto autopilot = resolveAutopilotRef(r.ctx, r.client, args[0]);
  if (!autopilot) return Fail(autopilot.error());
  triggerTarget t{autopilot->ID, ""};
  if (args.size() > 1) {
    auto trigger = cli::resolveAutopilotTriggerID(r.ctx, r.client, autopilot->ID, args[1]);
    if (!trigger) return Fail(Wrap(trigger.error(), "resolve trigger"));
    t.triggerID = trigger->ID;
  }
  return t;
}

// One line from standard input, up to a line feed or the end of input.
std::string readAnswerLine() {
  // End of input or a read error ends the loop with whatever was gathered, so a closed standard
  // input gives an empty string. The size test comes first, so no byte is taken once the limit is
  // reached; the line feed itself is consumed but not stored.
  std::string line;
  char c = 0;
  while (line.size() < kMaxAnswerBytes && std::cin.get(c) && c != '\n') line.push_back(c);
  return line;
}

// Fetches the whole autopilot and takes its "triggers" member, instead of asking the triggers
// path. Redaction has to run before the entries are moved out, since they go from there straight
// into the JSON or the table.
Error runTriggerList(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  auto target = resolveTarget(r, args);
  if (!target) return target.error();
  json answer;
  if (auto st = r.client.GetJSON(r.ctx, "/api/autopilots/" + PathEscape(target->autopilotID), &answer,
                                 cli::AnswerShape::object); !st) {
    return Wrap(st.error(), "get autopilot");
  }
  if (Error e = checkObjectAnswer(answer)) return Wrap(e, "get autopilot");
  // Listing never shows live credentials.
  redactAutopilotWebhookCredentials(answer);
  // Starts as an empty array, so an answer whose "triggers" is absent or no array lists as total 0
  // and [] rather than as null or an error.
  json triggers = json::array();
  if (auto it = answer.is_object() ? answer.find("triggers") : answer.end(); it != answer.end() && it->is_array()) {
    for (json& t : *it) {
      // Entries are moved, not copied, so answer must not be read after this loop. Entries that
      // are no objects are dropped here, which lets the table code below call find on each one.
      if (t.is_object()) triggers.push_back(std::move(t));
    }
  }
  if (wantsJSON(cmd)) {
    // Taken before triggers is moved into the output. It counts the entries kept, so an array of
    // two objects and a string gives 2.
    const size_t total = triggers.size();
    return printJSONTo(cmd, json{{"total", total}, {"triggers", std::move(triggers)}});
  }
  const bool full = cmd.Flags().GetBool("full-id").value_or(false);
  std::vector<std::vector<std::string>> rows;
  for (const json& t : triggers) {
    // An entry whose "enabled" is missing or not a boolean shows as "no"; only a real true gives
    // "yes".
    auto enabled = t.find("enabled");
    std::string schedule = cli::strVal(t, "cron_expression");
    std::string zone = cli::strVal(t, "timezone");
    // The zone is shown only next to an expression: "0 9 * * 1" with "Europe/Berlin" becomes "0 9
    // * * 1 (Europe/Berlin)". Without an expression the cell stays empty, even if a zone is set.
    if (!schedule.empty() && !zone.empty()) schedule += " (" + zone + ")";
    rows.push_back({shortAutopilotID(cli::strVal(t, "id"), full), cli::strVal(t, "kind"),
                    enabled != t.end() && enabled->is_boolean() && enabled->get<bool>() ? "yes" : "no", schedule,
                    relativeTimestamp(cli::strVal(t, "next_run_at")), cli::strVal(t, "label")});
  }
  cli::PrintTable(cmd.OutOrStdout(), {"ID", "KIND", "ENABLED", "SCHEDULE", "NEXT_RUN", "LABEL"}, rows);
  return {};
}

// Checks the flag combination and builds the body before resolveTarget runs, so a wrong
// combination is reported without looking up the autopilot.
Error runTriggerAdd(cli::Command& cmd, const std::vector<std::string>& args) {
  // The client first (its faults come before the flags'); the deadline
  // taken with it covers only the requests that follow.
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  cli::FlagSet& fl = cmd.Flags();
  auto flag = [&](std::string_view name) { return fl.GetString(name).value_or(""); };
  std::string kind = flag("kind");
  // The flag already defaults to "schedule"; this covers an explicit --kind "".
  if (kind.empty()) kind = "schedule";
  if (kind != "schedule" && kind != "webhook") return Errorf("--kind must be schedule or webhook");
  std::string cron = flag("cron"), zone = flag("timezone"), label = flag("label");
  if (kind == "schedule" && cron.empty()) return Errorf("--cron is required for --kind schedule");
  if (kind == "webhook") {
    // The zone is tested before the expression, so a webhook given both flags gets the --timezone
    // message.
    if (!zone.empty()) return Errorf("--timezone is only valid with --kind schedule");
    if (!cron.empty()) return Errorf("--cron is only valid with --kind schedule");
  }
  // The ordered type keeps insertion order, so the body is sent as kind, cron_expression,
  // timezone, label, less those left out.
  ordered_json body = {{"kind", kind}};
  if (kind == "schedule") {
    body["cron_expression"] = cron;
    // Left out when empty, so that the service applies its own default instead of receiving an
    // empty zone.
    if (!zone.empty()) body["timezone"] = zone;
  }
  if (!label.empty()) body["label"] = label;

  auto target = resolveTarget(r, args);
  if (!target) return target.error();
  json answer;
  if (auto st = r.client.PostJSON(r.ctx, triggersPath(target->autopilotID), body, &answer,
                                  cli::AnswerShape::object); !st) {
    return autopilotWriteRequestError("create trigger", st.error());
  }
  // The answer is the one place the new webhook credentials show.
  if (wantsJSON(cmd)) return printJSONTo(cmd, answer);
  cli::Printf(cmd.OutOrStdout(), "Trigger created: {} (kind={})\n", cli::strVal(answer, "id"),
                                 cli::strVal(answer, "kind"));
  // Decided by the kind that was asked for, not by the "kind" in the answer.
  if (kind == "webhook") printWebhookURL(cmd.OutOrStdout(), r.client, answer);
  return {};
}

// Sends a PATCH holding just the fields whose flags were given. The body is built and checked
// before resolveTarget, so a call with no field flags fails without a lookup.
Error runTriggerUpdate(cli::Command& cmd, const std::vector<std::string>& args) {
  // The client first (its faults come before the flags'); the deadline
  // taken with it covers only the requests that follow.
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  cli::FlagSet& fl = cmd.Flags();
  ordered_json body = ordered_json::object();
  // Changed is asked because the flag defaults to true: testing the value would send enabled=true
  // with every update, so that changing a label would also switch the trigger on.
  if (fl.Changed("enabled")) body["enabled"] = fl.GetBool("enabled").value_or(true);
  // Here and for the two fields below, an explicit empty string counts as a change and is sent:
  // --label "" gives {"label":""}. trigger-add differs, as it leaves empty values out.
  if (fl.Changed("cron")) body["cron_expression"] = fl.GetString("cron").value_or("");
  if (fl.Changed("timezone")) body["timezone"] = fl.GetString("timezone").value_or("");
  if (fl.Changed("label")) body["label"] = fl.GetString("label").value_or("");
  if (body.empty()) return Errorf("no fields to update; use --enabled, --cron, --timezone, or --label");

  auto target = resolveTarget(r, args);
  if (!target) return target.error();
  json answer;
  if (auto st = r.client.PatchJSON(r.ctx, triggersPath(target->autopilotID) + "/" + PathEscape(target->triggerID),
                                   body, &answer, cli::AnswerShape::object);
      !st) {
    return autopilotWriteRequestError("update trigger", st.error());
  }
  if (wantsJSON(cmd)) return printJSONTo(cmd, answer);
  cli::Printf(cmd.OutOrStdout(), "Trigger updated: {}\n", cli::strVal(answer, "id"));
  return {};
}

// Deletes at once, without the question that trigger-rotate-url asks. It has no --output flag and
// prints one line of text.
Error runTriggerDelete(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  auto target = resolveTarget(r, args);
  if (!target) return target.error();
  if (auto st = r.client.DeleteJSON(r.ctx, triggersPath(target->autopilotID) + "/" + PathEscape(target->triggerID),
                                    cli::AnswerShape::none);
      !st) {
    return autopilotWriteRequestError("delete trigger", st.error());
  }
  // Prints the resolved id, so the user sees which trigger the reference stood for.
  cli::Printf(cmd.OutOrStdout(), "Trigger {} deleted.\n", target->triggerID);
  return {};
}

// The target is resolved before the question is asked, so a wrong reference fails without
// bothering the user. The POST that replaces the URL is sent only after a yes or with --yes.
Error runTriggerRotateURL(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  auto target = resolveTarget(r, args);
  if (!target) return target.error();
  if (!cmd.Flags().GetBool("yes").value_or(false)) {
    // The question goes to the error stream, which keeps standard output for the result, so JSON
    // can still be piped while the user is asked.
    cmd.ErrOrStderr() << "This will invalidate the current webhook URL immediately. Continue? [y/N] \n";
    cmd.ErrOrStderr().flush();
    std::string answer = ToLower(TrimSpace(readAnswerLine()));
    // Anything but y or yes, in either case and with spaces around it, declines. An empty line or
    // the end of input declines too, so a script without input has to pass --yes.
    if (answer != "y" && answer != "yes") {
      cmd.ErrOrStderr() << "Aborted.\n";
      cmd.ErrOrStderr().flush();
      // Declining is not an error: the empty Error reports success.
      return {};
    }
  }
  json answer;
  if (auto st = r.client.PostJSON(r.ctx,
                                  triggersPath(target->autopilotID) + "/" + PathEscape(target->triggerID) +
                                      "/rotate-webhook-token",
                                  json(nullptr), &answer, cli::AnswerShape::object);
      !st) {
    return autopilotWriteRequestError("rotate webhook url", st.error());
  }
  if (wantsJSON(cmd)) return printJSONTo(cmd, answer);
  cli::Printf(cmd.OutOrStdout(), "Webhook URL rotated for trigger {}\n", cli::strVal(answer, "id"));
  printWebhookURL(cmd.OutOrStdout(), r.client, answer);
  return {};
}

}  // namespace

// The argument counts set here are what make args[0] and args[1] valid in resolveTarget: one for
// add and list, two for update, delete and rotate. A command that changes its count must keep to
// that.
void AttachAutopilotTriggers(cli::Command& autopilot) {
  cli::Command& add = autopilot.Add("trigger-add <autopilot-id>", "Add a schedule or webhook trigger to an autopilot");
  add.args = exactArgs(1);
  add.run = runTriggerAdd;
  add.define_flags = [](cli::Command& c) {
    cli::FlagSet& f = c.Flags();
    f.String("kind", "", "schedule", "Trigger kind: schedule or webhook");
    f.String("cron", "", "", "Cron expression (required for --kind schedule)");
    f.String("timezone", "", "", "IANA timezone (default UTC; schedule only)");
    f.String("label", "", "", "Optional human-readable label");
    // Commands that write default to JSON, while trigger-list defaults to a table.
    f.String("output", "", "json", kOutputUsage);
  };

  cli::Command& list = autopilot.Add("trigger-list <autopilot-id>",
                                     "List an autopilot's triggers (ids for trigger-update/-delete/-rotate-url)");
  list.args = exactArgs(1);
  list.run = runTriggerList;
  list.define_flags = [](cli::Command& c) {
    c.Flags().String("output", "", "table", kOutputUsage);
    c.Flags().Bool("full-id", "", false, "Show full UUIDs in table output");
  };

  cli::Command& update = autopilot.Add("trigger-update <autopilot-id> <trigger-id>", "Update an existing trigger");
  update.args = exactArgs(2);
  update.run = runTriggerUpdate;
  update.define_flags = [](cli::Command& c) {
    cli::FlagSet& f = c.Flags();
    // The default never reaches the service by itself, because runTriggerUpdate sends the field
    // only when the flag was given. Switching a trigger off takes --enabled=false.
    f.Bool("enabled", "", true, "Enable or disable the trigger");
    f.String("cron", "", "", "New cron expression");
    f.String("timezone", "", "", "New IANA timezone");
    f.String("label", "", "", "New label");
    f.String("output", "", "json", kOutputUsage);
  };

  cli::Command& del = autopilot.Add("trigger-delete <autopilot-id> <trigger-id>", "Delete a trigger");
  del.args = exactArgs(2);
  del.run = runTriggerDelete;

  cli::Command& rotate =
      autopilot.Add("trigger-rotate-url <autopilot-id> <trigger-id>", "Rotate the webhook URL of a webhook trigger");
  rotate.args = exactArgs(2);
  rotate.run = runTriggerRotateURL;
  rotate.define_flags = [](cli::Command& c) {
    c.Flags().String("output", "", "json", kOutputUsage);
    c.Flags().Bool("yes", "y", false, "Skip the interactive confirmation prompt");
  };
}

}  // namespace kelm::cmd
