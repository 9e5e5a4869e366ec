// `kelm issue update`, `assign` and `status`: one PUT each, carrying only
// what was named on the command line. A field flag counts when it was given,
// also when empty (that clears the field); what was merely left at its
// default is never sent, so an update cannot wipe what it did not mean to
// touch.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "cli/input/assignee.h"
#include "cli/input/command_input.h"
#include "cli/errors.h"
#include "cli/input/id_resolve.h"
#include "cli/output.h"
#include "cmd/issue/cmd_issue.h"
#include "cmd/issue/cmd_issue_attachment.h"
#include "cmd/issue/cmd_issue_create.h"

namespace kelm::cmd {

namespace {

using nlohmann::json;

// Shared by update and assign, so both accept the same three kinds of assignee.
constexpr cli::assigneeKinds kAnyAssignee{.Member = true, .Agent = true, .Squad = true};

// Go's %v of a list of texts: "[a b]".
std::string bracketed(const std::vector<std::string>& ids) { return fmt::format("[{}]", fmt::join(ids, " ")); }

// Null passes as well as an object, so callers go on to print a value that may not be an object.
Status requireObjectAnswer(const json& answer) {
  if (answer.is_object() || answer.is_null()) return {};
  return Fail(shapeError("answer", answer, "object"));
}

// The new description, when the command line gives one. An inline
// --description counts even when empty (that clears the text); the stdin and
// file forms count only when they produced text, so `--description-stdin=false`
// or an empty `--description-file` never wipes the stored description.
Result<std::optional<std::string>> updateDescription(cli::Command& cmd) {
  // Failing to read the text ends the update, rather than being taken for "no new description".
  auto d = cli::resolveTextFlag("description", readTextFlagValues(cmd, "description"));
  if (!d) return Fail(d.error());
  // The result has three forms: an error, no value (leave the description alone), and a text,
  // which may be empty.
  if (d->given) return std::optional<std::string>(std::move(d->text));
  // Reached only when no form produced text. An inline --description "" then yields an empty text,
  // which clears the stored one.
  if (cmd.Flags().Changed("description")) return std::optional<std::string>(std::string());
  return std::optional<std::string>();
}

// Flags are checked and the body is built first, then local files are collected, then uploaded,
// and a single PUT ends the run. Uploads come after the flag checks, so a bad --stage, for
// example, is refused before any file has been sent.
Error runIssueUpdate(cli::Command& cmd, const std::vector<std::string>& args) {
  cli::FlagSet& fl = cmd.Flags();
  // Gives "" both for an empty flag and for one that was not given, so the code below asks Changed
  // before sending a value.
  auto str = [&](std::string_view name) { return fl.GetString(name).value_or(""); };
  // Checked before the request is set up, so a refused status or priority ends the command early.
  // An explicitly empty value is checked too.
  if (fl.Changed("status")) {
    if (Error e = validateIssueStatus(str("status"))) return e;
  }
  if (fl.Changed("priority")) {
    if (Error e = validateIssueEnum("priority", str("priority"), validIssuePriorities())) return e;
  }
  const std::vector<std::string> attachments = fl.GetStringSlice("attachment").value_or(std::vector<std::string>{});
  // Attachments are read above this line because the time allowed for the whole command depends on
  // whether any were named.
  auto req = startIssueRequest(cmd, args[0], uploadCommandTimeout(!attachments.empty()));
  if (!req) return req.error();
  issueRequest& r = **req;

  // Keeps keys in the order they are set here, where plain json would sort them.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (fl.Changed("title")) body["title"] = str("title");
  auto description = updateDescription(cmd);
  if (!description) return description.error();
  // One star asks whether a text was given, two stars read it. An empty text still enters, which
  // is how the field gets cleared.
  if (*description) {
    // Runs before any upload, so a text refused for its local-path link leaves no files behind on
    // the server.
    if (auto st = cli::guardLocalPathLinks(
            **description, "issue description",
            "Attach the file with `kelm issue update <issue-id> --attachment <path>` and drop the local-path link.");
        !st) {
      return st.error();
    }
    body["description"] = **description;
  }
  if (fl.Changed("status")) body["status"] = str("status");
  if (fl.Changed("priority")) body["priority"] = str("priority");
  // An empty value goes out as null to detach the project. Anything else is treated as an id
  // prefix and sent as the full id it resolves to.
  if (fl.Changed("project")) {
    if (std::string project = str("project"); project.empty()) {
      body["project_id"] = nullptr;
    } else {
      auto p = cli::resolveIDByPrefix(r.ctx, r.client, "project", project, cli::fetchProjectCandidates);
      if (!p) return Wrap(p.error(), "resolve project");
      body["project_id"] = p->ID;
    }
  }
  // Dates go out as typed, the empty text included, while project and parent are cleared with
  // null.
  if (fl.Changed("start-date")) body["start_date"] = str("start-date");
  if (fl.Changed("due-date")) body["due_date"] = str("due-date");
  cli::assigneeFlagChoice assignee =
      cli::pickAssigneeFromFlags(r.ctx, r.client, cmd, "assignee", "assignee-id", kAnyAssignee);
  if (assignee.Err) return Wrap(assignee.Err, "resolve assignee");
  // Without an assignee flag neither key is sent and the current assignee stays. Type and id are
  // always set as a pair, since the id alone does not say which kind it belongs to.
  if (assignee.Given) {
    body["assignee_type"] = assignee.Type;
    body["assignee_id"] = assignee.ID;
  }
  // Takes an issue key or id and sends the resolved id; an empty value removes the parent.
  if (fl.Changed("parent")) {
    if (std::string parent = str("parent"); parent.empty()) {
      body["parent_issue_id"] = nullptr;
    } else {
      auto p = cli::resolveIssueRef(r.ctx, r.client, parent);
      if (!p) return Wrap(p.error(), "resolve parent issue");
      body["parent_issue_id"] = p->ID;
    }
  }
  if (fl.Changed("stage")) {
    int64_t stage = fl.GetInt("stage").value_or(0);
    // The flag's default of 0 is outside the allowed range, but the check runs only when --stage
    // was given. An explicit --stage 0 is refused.
    if (stage < 1) return Errorf("--stage must be >= 1");
    body["stage"] = stage;
  }
  // Sent whenever the flag was given, so a position of 0 is a real value and not "unset".
  if (fl.Changed("position")) body["position"] = fl.GetFloat64("position").value_or(0);

  // Taken before description, attachment_ids and suppress_run are added further down, so it tells
  // only whether a field flag was given. That is why --no-start alone ends in the error below.
  const bool fields = !body.empty();
  if (!fields && attachments.empty()) {
    return Errorf("no fields to update; use flags like --title, --status, --priority, --assignee, etc.");
  }
  auto files = collectLocalAttachments(cmd.ErrOrStderr(), fl.GetBool("allow-external-file").value_or(false),
                                       attachments);
  if (!files) return files.error();
  // The list can be empty although --attachment was used, for instance when only URLs were named.
  // If other fields were given, the update goes on without files.
  if (!fields && files->empty()) {
    return Errorf("no local attachments to update; --attachment accepts file paths, not URLs");
  }

  std::vector<std::string> uploadedIDs;
  if (!files->empty()) {
    std::string base;
    // The PUT replaces the whole description, so the references must be added to a full text: the
    // new one if given, else the stored one, fetched first. Sending the references alone would
    // wipe what is there.
    if (*description) {
      base = **description;
    } else {
      json current;
      if (auto st = r.client.GetJSON(r.ctx, "/api/issues/" + PathEscape(r.issueID), &current,
                                     cli::AnswerShape::object); !st) {
        return Wrap(st.error(), "get issue description before binding attachments");
      }
      // A description that is not text (null, or missing) counts as empty.
      if (current.is_object()) {
        if (auto it = current.find("description"); it != current.end() && it->is_string()) base = *it;
      }
    }
    std::vector<cli::AttachmentResponse> uploads;
    // Files go up one after another and the first failure ends the command before the PUT. Those
    // already sent stay on the server without being bound to the issue.
    for (const pendingAttachment& file : *files) {
      auto up = r.client.UploadIssueAttachment(r.ctx, file.data, file.path, "");
      if (!up) {
        // The ids must reach the user whatever the cause, so that they can be
        // bound by hand.
        std::string before = fmt::format("upload attachment {}: ", file.path);
        // If the second of three files fails, the list holds the first file's id; if the first
        // fails, it reads "[]".
        std::string after = "; already uploaded IDs: " + bracketed(uploadedIDs);
        return cli::WithUserContext(WrapWithText(up.error(), before + up.error().Message() + after), up.error(),
                                    before, after);
      }
      // The id is copied before the next line moves the whole response away; swapping the two
      // lines would store a moved-from id.
      uploadedIDs.push_back(up->ID);
      uploads.push_back(std::move(*up));
      cli::Printf(cmd.ErrOrStderr(), "Uploaded {}\n", file.path);
      // Shows progress at once, since the next upload may take a while.
      cmd.ErrOrStderr().flush();
    }
    // Overwrites any description set above. That loses nothing, because base already holds the
    // text given on the command line.
    body["description"] = appendAttachmentReferences(base, uploads);
    body["attachment_ids"] = uploadedIDs;
  }
  if (fl.GetBool("no-start").value_or(false)) body["suppress_run"] = true;

  json issue;
  auto st = r.client.PutJSON(r.ctx, "/api/issues/" + PathEscape(r.issueID), body, &issue, cli::AnswerShape::object);
  // Skipped when the PUT failed, so the first error is the one reported.
  if (st) st = requireObjectAnswer(issue);
  if (!st) {
    // The uploads outlive a failed PUT, so their ids go into the message. Without uploads the
    // plain context is enough.
    if (!uploadedIDs.empty()) {
      std::string context = fmt::format("update issue (uploaded IDs: {})", bracketed(uploadedIDs));
      return cli::WithUserContext(Wrap(st.error(), context), st.error(), context + ": ", "");
    }
    return Wrap(st.error(), "update issue");
  }
  // Any value other than "table" prints JSON, which is also the default here.
  if (outputFlag(cmd) == "table") {
    printIssueRow(cmd.OutOrStdout(), issue);
    return {};
  }
  if (auto p = cli::PrintJSON(cmd.OutOrStdout(), issue); !p) return p.error();
  return {};
}

Error runIssueAssign(cli::Command& cmd, const std::vector<std::string>& args) {
  cli::FlagSet& fl = cmd.Flags();
  // Asks whether the flags were given, not whether they hold text, so an empty --to passes this
  // check and is left to the assignee lookup.
  const bool to = fl.Changed("to"), toID = fl.Changed("to-id");
  // Reads the value, so --unassign=false counts as not unassigning.
  const bool unassign = fl.GetBool("unassign").value_or(false);
  const bool noStart = fl.GetBool("no-start").value_or(false);
  if (!to && !toID && !unassign) return Errorf("provide --to <name>, --to-id <uuid>, or --unassign");
  if ((to || toID) && unassign) return Errorf("--to/--to-id and --unassign are mutually exclusive");
  if (noStart && unassign) return Errorf("--no-start cannot be used with --unassign");

  auto req = startIssueRequest(cmd, args[0]);
  if (!req) return req.error();
  issueRequest& r = **req;

  nlohmann::ordered_json body;
  std::string name;
  if (unassign) {
    // Both keys are sent as null, so no type is left behind without an id.
    body = {{"assignee_type", nullptr}, {"assignee_id", nullptr}};
  } else {
    cli::assigneeFlagChoice choice = cli::pickAssigneeFromFlags(r.ctx, r.client, cmd, "to", "to-id", kAnyAssignee);
    // Given needs no check here, because the flag tests above ensure that --to or --to-id was
    // present.
    if (choice.Err) return Wrap(choice.Err, "resolve assignee");
    body = {{"assignee_type", choice.Type}, {"assignee_id", choice.ID}};
    if (noStart) body["suppress_run"] = true;
    // Holds the name as typed, which may be only part of the assignee's real name. When only
    // --to-id was used, the name is looked up for the message below.
    name = fl.GetString("to").value_or("");
    if (name.empty()) {
      cli::actorDisplayLookupState state;
      name = cli::actorDisplayLookup{r.ctx, &r.client, &state}.actor(choice.Type, choice.ID);
    }
  }

  json issue;
  auto st = r.client.PutJSON(r.ctx, "/api/issues/" + PathEscape(r.issueID), body, &issue, cli::AnswerShape::object);
  if (st) st = requireObjectAnswer(issue);
  if (!st) return Wrap(st.error(), "assign issue");

  const std::string key = cli::issueDisplayKey(issue);
  // Goes to stderr, so that stdout holds nothing but the JSON and can be piped.
  cli::PrintText(cmd.ErrOrStderr(), unassign ? fmt::format("Issue {} unassigned.\n", key)
                                            : fmt::format("Issue {} assigned to {}.\n", key, name));
  cmd.ErrOrStderr().flush();
  // In table form the line on stderr is the whole output.
  if (outputFlag(cmd) == "table") return {};
  if (auto p = cli::PrintJSON(cmd.OutOrStdout(), issue); !p) return p.error();
  return {};
}

Error runIssueStatus(cli::Command& cmd, const std::vector<std::string>& args) {
  const std::string& status = args[1];
  // Comes before the request is set up, so a status that fails the check never gets as far as the
  // PUT.
  if (Error e = validateIssueStatus(status)) return e;
  auto req = startIssueRequest(cmd, args[0]);
  if (!req) return req.error();
  issueRequest& r = **req;

  // A list of pairs that start with a text becomes a JSON object, even with a single pair.
  nlohmann::ordered_json body = {{"status", status}};
  if (cmd.Flags().GetBool("no-start").value_or(false)) body["suppress_run"] = true;
  json issue;
  auto st = r.client.PutJSON(r.ctx, "/api/issues/" + PathEscape(r.issueID), body, &issue, cli::AnswerShape::object);
  if (st) st = requireObjectAnswer(issue);
  if (!st) return Wrap(st.error(), "update status");

  cli::Printf(cmd.ErrOrStderr(), "Issue {} status changed to {}.\n", cli::issueDisplayKey(issue), status);
  cmd.ErrOrStderr().flush();
  // The test is the reverse of the one in update and assign: only "json" prints the issue, and any
  // other value leaves just the line on stderr.
  if (outputFlag(cmd) != "json") return {};
  if (auto p = cli::PrintJSON(cmd.OutOrStdout(), issue); !p) return p.error();
  return {};
}

constexpr const char* kStatusLong =
    "Change an issue's status. The argument is a status KEY, not its display name.\nBuilt-in keys: backlog, todo, "
    "in_progress, in_review, done, blocked, cancelled.\nA workspace may define custom statuses on top of these; "
    "their keys are shown in\nWorkspace Settings > Issue Statuses, and an unknown value errors with the full list.";

void defineUpdateFlags(cli::Command& u) {
  cli::FlagSet& f = u.Flags();
  f.String("title", "", "", "New title");
  f.String("description", "", "",
           "New description (decodes \\n, \\r, \\t, \\\\; pipe via --description-stdin to preserve literal "
           "backslashes)");
  f.Bool("description-stdin", "", false, "Read new description from stdin (preserves multi-line content verbatim)");
  f.String("description-file", "", "",
           "Read new description from a UTF-8 file (preserves multi-line content verbatim; use this on Windows when "
           "stdin piping mangles non-ASCII bytes). The path must be inside the current working directory unless "
           "--allow-external-file is set.");
  f.Bool("allow-external-file", "", false,
         "Allow --description-file / --attachment to read a path outside the current working directory. Off by "
         "default so a stale temp file from another run/environment can't be picked up");
  f.StringSlice("attachment", "", {},
                "Local file path(s) to attach to the issue description (repeatable); references are appended to the "
                "end of the description");
  f.String("status", "", "", "New status");
  f.String("priority", "", "", "New priority");
  f.String("assignee", "", "", "New assignee name (member, agent, or squad; fuzzy match)");
  f.String("assignee-id", "", "",
           "New assignee UUID \u2014 member, agent, or squad (mutually exclusive with --assignee)");
  f.String("project", "", "", "Project ID");
  f.String("start-date", "", "", "New start date (calendar day, YYYY-MM-DD; pass empty string to clear)");
  f.String("due-date", "", "", "New due date (calendar day, YYYY-MM-DD)");
  f.String("parent", "", "", "Parent issue ID (use --parent \"\" to clear)");
  f.Int("stage", "", 0, "Stage ordinal (>=1) for this sub-issue; see `issue create --stage`");
  f.Float64("position", "", 0,
            "Ordering position within the board column (lower sorts first); prefer `issue reorder` for relative "
            "moves");
  f.Bool("no-start", "", false, "Apply the update without starting an agent run");
  // The default is json here and for assign, but table for status, so scripts reading stdout of
  // status must ask for JSON.
  f.String("output", "", "json", "Output format: table or json");
}

void defineAssignFlags(cli::Command& a) {
  cli::FlagSet& af = a.Flags();
  af.String("to", "", "", "Assignee name (member, agent, or squad; fuzzy match)");
  af.String("to-id", "", "", "Assignee UUID \u2014 member, agent, or squad (mutually exclusive with --to)");
  af.Bool("unassign", "", false, "Remove current assignee");
  af.Bool("no-start", "", false, "Assign ownership without starting an agent run");
  af.String("output", "", "json", "Output format: table or json");
}

void defineStatusFlags(cli::Command& s) {
  cli::FlagSet& sf = s.Flags();
  sf.Bool("no-start", "", false, "Change status without starting an agent run");
  sf.String("output", "", "table", "Output format: table or json");
}

}  // namespace

void AttachIssueUpdate(cli::Command& root) {
  attachIssueCommand(root, "update", runIssueUpdate).define_flags = defineUpdateFlags;
  attachIssueCommand(root, "assign", runIssueAssign).define_flags = defineAssignFlags;
  // Bound by reference because two fields are set on it; the two commands above set only one and
  // need no name.
  cli::Command& s = attachIssueCommand(root, "status", runIssueStatus);
  s.long_desc = kStatusLong;
  s.define_flags = defineStatusFlags;
}

}  // namespace kelm::cmd
