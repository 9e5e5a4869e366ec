// `kelm issue create`: one POST that carries everything the new issue gets.
// Local files are uploaded before the issue exists, so a failed upload
// leaves no half-made issue behind; custom properties go in the same request
// and the stored snapshot is compared with what was sent, because a server
// that dropped one would otherwise be reported as a success.

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "cli/input/assignee.h"
#include "cli/input/command_input.h"
#include "cli/errors.h"
#include "cli/input/id_resolve.h"
#include "cli/output.h"
#include "cmd/issue/cmd_issue.h"
#include "cmd/issue/cmd_issue_attachment.h"
#include "cmd/issue/cmd_issue_create.h"
#include "cmd/issue/cmd_issue_property.h"
#include "platform/env.h"

namespace kelm::cmd {

namespace {

using nlohmann::json;

// An assignee of any of these three kinds is accepted, matching what the help of --assignee and
// --assignee-id promises.
constexpr cli::assigneeKinds kAnyActor{.Member = true, .Agent = true, .Squad = true};

// Asks the server's config whether it takes properties within the create request. A null answer, a
// missing key or a value that is not a boolean counts as no support, while an answer of another
// shape, such as an array, is reported as a decode failure instead.
Status checkPropertySupport(const Context& ctx, cli::APIClient& client) {
  json config;
  if (auto st = client.GetJSON(ctx, "/api/config", &config); !st) {
    return Fail(Wrap(st.error(), "check issue-create property support"));
  }
  bool supported = false;
  if (config.is_object()) {
    auto it = config.find("issue_create_properties_supported");
    // The type test has to come before get<bool>(), which throws on anything but a boolean. A
    // string "true" therefore reads as unsupported.
    supported = it != config.end() && it->is_boolean() && it->get<bool>();
  } else if (!config.is_null()) {
    return Fail(Wrap(Errorf("decode response: answer is {}, expected object", config.type_name()),
                     "check issue-create property support"));
  }
  if (!supported) {
    return Fail(Errorf(
        "this server version does not support atomic custom properties on issue creation; update the server "
        "before using --property"));
  }
  return {};
}

// Builds the request body step by step and returns at the first error. Flag checks and lookups
// come before the uploads, and the uploads before the POST, so each failure up to that point
// leaves no issue created. An empty Error means success.
Error runIssueCreate(cli::Command& cmd, const std::vector<std::string>&) {
  cli::FlagSet& fl = cmd.Flags();
  const std::string title = fl.GetString("title").value_or("");
  if (title.empty()) return Errorf("--title is required");
  const std::string status = fl.GetString("status").value_or("");
  const std::string priority = fl.GetString("priority").value_or("");
  // An empty status or priority is treated as not given: it is not validated here and its key
  // stays out of the body further down.
  if (!status.empty()) {
    if (Error e = validateIssueStatus(status)) return e;
  }
  if (!priority.empty()) {
    if (Error e = validateIssueEnum("priority", priority, validIssuePriorities())) return e;
  }

  const std::vector<std::string> attachments = fl.GetStringSlice("attachment").value_or(std::vector<std::string>{});
  // The time allowed depends on whether files were asked for, so the attachment list has to be
  // read first. With KELM_HTTP_TIMEOUT set to 10s, for example, the limit is 60 seconds with
  // attachments and 15 without.
  auto req = startRequest(cmd, uploadCommandTimeout(!attachments.empty()));
  if (!req) return req.error();
  // This reference points into what req holds, so req must stay alive for the rest of the
  // function.
  issueRequest& r = **req;

  nlohmann::ordered_json body = {{"title", title}};

  // Stays empty when no --property was passed, which is what later skips the check of the answer.
  std::optional<std::map<std::string, std::string>> sentProperties;
  if (auto entries = fl.GetStringArray("property").value_or(std::vector<std::string>{}); !entries.empty()) {
    // Support is checked before the entries are resolved and long before any upload, so a server
    // that lacks it stops the command early.
    if (auto st = checkPropertySupport(r.ctx, r.client); !st) return st.error();
    auto props = buildIssueCreateProperties(r.ctx, r.client, entries);
    if (!props) return props.error();
    // The values are canonical JSON texts; they go out as the values they spell.
    nlohmann::ordered_json map = nlohmann::ordered_json::object();
    for (const auto& [id, text] : *props) {
      // With exceptions turned off, bad text yields a discarded value that the next line turns
      // into an error naming the property.
      auto value = nlohmann::ordered_json::parse(text, nullptr, false);
      if (value.is_discarded()) return Errorf("encode property {}: value {} is not JSON", id, text);
      map[id] = std::move(value);
    }
    body["properties"] = std::move(map);
    // The move must wait until the loop above has finished reading the map. The texts are kept
    // because the server's answer is compared with them after the POST.
    sentProperties = std::move(*props);
  }

  auto description = cli::resolveTextFlag("description", readTextFlagValues(cmd, "description"));
  if (!description) return description.error();
  if (description->given) {
    if (auto st = cli::guardLocalPathLinks(
            description->text, "issue description",
            "Deliver the file itself with `kelm issue create --attachment <path>` (repeatable) and drop the link.");
        !st) {
      return st.error();
    }
  }

  if (!status.empty()) body["status"] = status;
  if (!priority.empty()) body["priority"] = priority;

  // The user may type a short reference here, but the body carries the resolved ID. The same holds
  // for the project below.
  if (std::string parent = fl.GetString("parent").value_or(""); !parent.empty()) {
    auto p = cli::resolveIssueRef(r.ctx, r.client, parent);
    if (!p) return Wrap(p.error(), "resolve parent issue");
    body["parent_issue_id"] = p->ID;
  }
  if (std::string project = fl.GetString("project").value_or(""); !project.empty()) {
    auto p = cli::resolveIDByPrefix(r.ctx, r.client, "project", project, cli::fetchProjectCandidates);
    if (!p) return Wrap(p.error(), "resolve project");
    body["project_id"] = p->ID;
  }
  // Tests whether the flag was set, not its value, because the default 0 is itself out of range.
  // Leaving out --stage sends no stage, while an explicit --stage 0 is an error.
  if (fl.Changed("stage")) {
    int64_t stage = fl.GetInt("stage").value_or(0);
    if (stage < 1) return Errorf("--stage must be >= 1");
    body["stage"] = stage;
  }
  if (std::string d = fl.GetString("start-date").value_or(""); !d.empty()) body["start_date"] = d;
  if (std::string d = fl.GetString("due-date").value_or(""); !d.empty()) body["due_date"] = d;
  if (fl.GetBool("allow-duplicate").value_or(false)) body["allow_duplicate"] = true;

  cli::assigneeFlagChoice assignee =
      cli::pickAssigneeFromFlags(r.ctx, r.client, cmd, "assignee", "assignee-id", kAnyActor);
  if (assignee.Err) return Wrap(assignee.Err, "resolve assignee");
  if (assignee.Given) {
    body["assignee_type"] = assignee.Type;
    body["assignee_id"] = assignee.ID;
  }

  // Taken as the daemon set it: the id is the server's to judge.
  if (std::string task = platform::Getenv("KELM_QUICK_CREATE_TASK_ID"); !task.empty()) {
    body["origin_type"] = "quick_create";
    body["origin_id"] = task;
  }

  // A malformed list in the environment ends the command here, before any file is uploaded.
  auto envIDs = quickCreateAttachmentIDsFromEnv();
  if (!envIDs) return envIDs.error();
  // IDs from flags come first, then those from the environment, trimmed and without blanks or
  // repeats. Flags " a" and "b" with environment IDs "a" and "c" give a, b, c.
  std::vector<std::string> attachmentIDs =
      appendUniqueStrings(fl.GetStringSlice("attachment-id").value_or(std::vector<std::string>{}), *envIDs);

  // Reads every file before the first upload starts, so an unreadable second file is noticed while
  // nothing has been sent yet.
  auto files = collectLocalAttachments(cmd.ErrOrStderr(), fl.GetBool("allow-external-file").value_or(false),
                                       attachments);
  if (!files) return files.error();
  std::vector<cli::AttachmentResponse> uploads;
  for (const pendingAttachment& file : *files) {
    auto up = r.client.UploadIssueAttachment(r.ctx, file.data, file.path, "");
    if (!up) {
      // The user-facing text needs the trailing colon and space, but Wrap adds its own separator,
      // so the last two characters are cut off for it.
      std::string context = fmt::format("upload attachment {} (no issue created): ", file.path);
      return cli::WithUserContext(Wrap(up.error(), context.substr(0, context.size() - 2)), up.error(), context, "");
    }
    // The ID has to be copied out before the next line moves the upload away.
    attachmentIDs = appendUniqueStrings(attachmentIDs, {up->ID});
    uploads.push_back(std::move(*up));
    cli::Printf(cmd.ErrOrStderr(), "Uploaded {}\n", file.path);
    cmd.ErrOrStderr().flush();
  }

  // A description given as empty text is still sent. Without one, uploads alone create a
  // description made of their references. IDs from --attachment-id or the environment are bound to
  // the issue but add no reference to the text.
  if (description->given || !uploads.empty()) {
    body["description"] = appendAttachmentReferences(description->text, uploads);
  }
  if (!attachmentIDs.empty()) body["attachment_ids"] = attachmentIDs;

  json issue;
  if (auto st = r.client.PostJSON(r.ctx, "/api/issues", body, &issue, cli::AnswerShape::object); !st) {
    // The server's message is passed as an argument, not as the format string, so braces in it are
    // printed as they are.
    if (auto msg = activeDuplicateIssueCreateMessage(st.error())) return Errorf("{}", *msg);
    return Wrap(st.error(), "create issue");
  }
  if (!issue.is_object() && !issue.is_null()) {
    return Wrap(shapeError("answer", issue, "object"), "create issue");
  }
  // From here on the issue exists, so a mismatch must say so and name it: a plain failure would
  // invite a retry that creates a second one.
  if (sentProperties) {
    if (auto st = verifyIssueCreateProperties(*sentProperties, issue); !st) {
      return WrapWithText(st.error(),
                          fmt::format("issue {} was created, but the server did not confirm its custom properties; "
                                      "review it before retrying: {}",
                                      cli::issueDisplayKey(issue), st.error().Message()));
    }
  }

  // Any value other than "table" prints JSON.
  if (outputFlag(cmd) == "table") {
    printIssueRow(cmd.OutOrStdout(), issue);
    return {};
  }
  if (auto st = cli::PrintJSON(cmd.OutOrStdout(), issue); !st) return st.error();
  return {};
}

}  // namespace

void printIssueRow(std::ostream& w, const nlohmann::json& issue) {
  cli::PrintTable(w, {"KEY", "TITLE", "STATUS", "PRIORITY"},
                  {{cli::issueDisplayKey(issue), cli::strVal(issue, "title"), cli::strVal(issue, "status"),
                    cli::strVal(issue, "priority")}});
}

// Returns the server's own explanation only for a 409 whose JSON object has the code
// "active_duplicate_issue" and a non-empty "error" string. Any other failure, including one that
// is not an HTTP error, gives nullopt, and the caller falls back to its general "create issue"
// error.
std::optional<std::string> activeDuplicateIssueCreateMessage(const Error& err) {
  const auto* he = As<cli::HTTPError>(err);
  if (!he || he->StatusCode != 409) return std::nullopt;
  auto body = DecodeJSON(he->Body);
  if (!body || !body->is_object()) return std::nullopt;
  auto code = body->find("code");
  if (code == body->end() || !code->is_string() || code->get<std::string>() != "active_duplicate_issue") {
    return std::nullopt;
  }
  auto text = body->find("error");
  if (text == body->end() || !text->is_string() || text->get<std::string>().empty()) return std::nullopt;
  return text->get<std::string>();
}

// Checks only the properties that were sent, so extra ones in the answer are ignored. Array order
// counts: ["a","b"] does not match ["b","a"].
Status verifyIssueCreateProperties(const std::map<std::string, std::string>& sent, const nlohmann::json& answer) {
  // Stays null if the answer is not an object, lacks "properties" or holds something other than an
  // object there. Otherwise it points into answer and copies nothing.
  const json* snapshot = nullptr;
  if (answer.is_object()) {
    if (auto it = answer.find("properties"); it != answer.end() && it->is_object()) snapshot = &*it;
  }
  if (!snapshot) return Fail(Errorf("response omitted the properties snapshot"));
  for (const auto& [id, text] : sent) {
    auto got = snapshot->find(id);
    if (got == snapshot->end()) return Fail(Errorf("response omitted property {}", id));
    auto want = DecodeJSON(text);
    if (!want) return Fail(Wrapf(want.error(), "decode expected property {}", id));
    // nlohmann compares integer and floating numbers by value, and
    // containers element by element.
    if (*want != *got) return Fail(Errorf("response property {} does not match the canonical value", id));
  }
  return {};
}

namespace {

// The names and types here must match what runIssueCreate reads, since it looks flags up by string
// and falls back to a default through value_or.
void defineIssueCreateFlags(cli::Command& c) {
  cli::FlagSet& f = c.Flags();
  f.String("title", "", "", "Issue title (required)");
  f.String("description", "", "",
           "Issue description (decodes \\n, \\r, \\t, \\\\; pipe via --description-stdin to preserve literal "
           "backslashes)");
  f.Bool("description-stdin", "", false, "Read issue description from stdin (preserves multi-line content verbatim)");
  f.String("description-file", "", "",
           "Read issue description from a UTF-8 file (preserves multi-line content verbatim; use this on Windows "
           "when stdin piping mangles non-ASCII bytes). The path must be inside the current working directory "
           "unless --allow-external-file is set.");
  f.Bool("allow-external-file", "", false,
         "Allow --description-file / --attachment to read a path outside the current working directory. Off by "
         "default so a stale file from another run/environment can't be picked up");
  f.String("status", "", "", "Issue status");
  f.String("priority", "", "", "Issue priority");
  f.String("assignee", "", "", "Assignee name (member, agent, or squad; fuzzy match)");
  f.String("assignee-id", "", "", "Assignee UUID \u2014 member, agent, or squad (mutually exclusive with --assignee)");
  f.String("parent", "", "", "Parent issue ID");
  f.Int("stage", "", 0,
        "Stage ordinal (>=1) grouping this sub-issue into an ordered barrier group under its parent; omit for "
        "unstaged. The parent assignee is woken only when every sub-issue in a stage finishes.");
  f.String("project", "", "", "Project ID");
  f.String("start-date", "", "", "Start date (calendar day, YYYY-MM-DD)");
  f.String("due-date", "", "", "Due date (calendar day, YYYY-MM-DD)");
  f.Bool("allow-duplicate", "", false, "Allow creating an issue even when an active duplicate exists");
  f.String("output", "", "json", "Output format: table or json");
  f.StringSlice("attachment", "", {},
                "File path(s) to attach (can be specified multiple times). Each file is uploaded and its markdown "
                "reference is appended to the description, which is what makes it render on the issue page");
  f.StringSlice("attachment-id", "", {},
                "Existing attachment UUID(s) to bind to the created issue (can be specified multiple times)");
  // An array flag keeps each occurrence whole, so "Name=a,b" arrives as one entry. The slice flags
  // above split their values at commas.
  f.StringArray("property", "", {},
                "Set a custom property atomically with creation as \"Name=Value\" (repeatable, one distinct property "
                "per flag). Multi-value properties use comma-separated values inside one flag. Property and "
                "option/member names are case-insensitive; UUIDs are accepted. Filter-only __none__, >=, <=, and != "
                "forms are rejected.");
}

}  // namespace

// The flag function is only stored here, not called.
void AttachIssueCreate(cli::Command& root) {
  attachIssueCommand(root, "create", runIssueCreate).define_flags = defineIssueCreateFlags;
}

}  // namespace kelm::cmd
