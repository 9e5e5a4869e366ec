// `kelm project`: the workspace's projects.

#include "cmd/planning/cmd_project.h"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/strings.h"
#include "cli/input/assignee.h"
#include "cli/output.h"
#include "cmd/answer.h"
#include "cmd/issue/cmd_issue.h"
#include "cmd/families.h"
#include "cmd/root.h"

namespace kelm::cmd {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;


// Implements the project commands as handlers that AttachProject hangs on the command tree. Apart
// from checks that need no client, a handler opens a request with startRequest, turns a typed
// reference into a full id through resolveProjectRef, makes its call and checks the answer before
// printing a table or JSON. An empty Error means success, so each step can stop the ones after it.
// Request bodies are ordered_json, so members keep the order in which they were added. Hints and
// confirmations go to stderr, which leaves stdout to the table or the JSON.
constexpr std::string_view kProjectStatuses[] = {"planned", "in_progress", "paused", "completed", "cancelled"};

// Counts bytes, not characters, so it suits ASCII text. The list cuts a creation time at 10:
// "2024-05-01T09:30:00Z" becomes "2024-05-01", and a shorter or empty value passes unchanged.
std::string cutBytes(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }



// Squads are switched off for resolving a lead that is typed here. formatLead has no such limit
// and shows whatever type the server stored.
const cli::assigneeKinds kLeadKinds{.Member = true, .Agent = true, .Squad = false};

// Type and id are written together, and only after the name has resolved, so the body never
// carries one without the other.
Status addLead(issueRequest& r, std::string_view lead, ordered_json& body) {
  auto who = cli::resolveAssignee(r.ctx, r.client, lead, kLeadKinds);
  if (!who) return Fail(Wrap(who.error(), "resolve lead"));
  body["lead_type"] = who->Type;
  body["lead_id"] = who->ID;
  return {};
}

// ID, TITLE, STATUS of a created or updated project, or the answer as JSON.
Error printProjectSummary(cli::Command& cmd, const json& answer) {
  // Only the exact word "table" selects the table; any other value falls through to JSON.
  if (outputFlag(cmd) == "table") {
    cli::PrintTable(cmd.OutOrStdout(), {"ID", "TITLE", "STATUS"},
                    {{cli::strVal(answer, "id"), cli::strVal(answer, "title"), cli::strVal(answer, "status")}});
    return {};
  }
  return printJSONTo(cmd, answer);
}

Error runProjectList(cli::Command& cmd, const std::vector<std::string>&) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  QueryValues q;
  // Filters without a value are left out rather than sent empty. With no workspace and --status
  // paused the path is "/api/projects?status=paused"; with neither it has no "?" at all. The
  // status goes out as typed, without validateProjectStatus.
  if (!r.client.WorkspaceID.empty()) q["workspace_id"] = {r.client.WorkspaceID};
  if (std::string status = cmd.Flags().GetString("status").value_or(""); !status.empty()) q["status"] = {status};
  std::string path = "/api/projects";
  if (!q.empty()) path += "?" + EncodeQuery(q);
  json answer;
  if (auto st = r.client.GetJSON(r.ctx, path, &answer,
                                 cli::AnswerShape::object); !st) return Wrap(st.error(), "list projects");
  if (Error e = checkObjectAnswer(answer)) return Wrap(e, "list projects");
  // A missing or malformed list counts as empty: null in JSON, no rows.
  json projects = nullptr;
  if (answer.is_object()) {
    // The list is moved out of the answer, so nothing may read "projects" from the answer after
    // this.
    if (auto it = answer.find("projects"); it != answer.end() && it->is_array()) projects = std::move(*it);
  }
  // JSON output is the bare list, without the object around it, and ids stay whole. Returning here
  // also means that no lead names are looked up for JSON.
  if (wantsJSON(cmd)) return printJSONTo(cmd, projects);

  const bool fullID = cmd.Flags().GetBool("full-id").value_or(false);
  // One state serves all the rows. Creating it inside the loop would fetch the name lists again
  // for each project that has a lead. The lookup keeps a pointer to it, so the state must outlive
  // the lookup.
  cli::actorDisplayLookupState state;
  cli::actorDisplayLookup lookup{r.ctx, &r.client, &state};
  std::vector<std::vector<std::string>> rows;
  if (projects.is_null()) projects = json::array();
  for (const json& p : projects) {
    // An entry that is not an object is skipped, so it costs its own row and not the whole table.
    if (!p.is_object()) continue;
    std::string id = cli::strVal(p, "id");
    rows.push_back({fullID ? id : cli::truncateID(id), cli::strVal(p, "title"), cli::strVal(p, "status"),
                    formatLead(p, lookup), cutBytes(cli::strVal(p, "created_at"), 10)});
  }
  cli::PrintTable(cmd.OutOrStdout(), {"ID", "TITLE", "STATUS", "LEAD", "CREATED"}, rows);
  return {};
}

Error runProjectGet(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  // The argument may be just a prefix; the requests below use the full id it resolves to. Indexing
  // args[0] relies on the argument count set in AttachProject.
  auto project = resolveProjectRef(r.ctx, r.client, args[0]);
  if (!project) return project.error();
  json answer;
  if (auto st = r.client.GetJSON(r.ctx, projectPath(project->ID), &answer,
                                 cli::AnswerShape::object); !st) return Wrap(st.error(), "get project");
  if (Error e = checkObjectAnswer(answer)) return Wrap(e, "get project");
  // The hint is printed for both output forms, but on stderr, so JSON on stdout can still be
  // parsed. The flush pushes it out before the project itself is printed.
  if (std::string hint = resourceCountHint(answer); !hint.empty()) {
    cli::Printf(cmd.ErrOrStderr(), "{}\n", hint);
    cmd.ErrOrStderr().flush();
  }
  if (outputFlag(cmd) == "table") {
    cli::actorDisplayLookupState state;
    cli::PrintTable(cmd.OutOrStdout(), {"ID", "TITLE", "STATUS", "LEAD", "DESCRIPTION"},
                    {{cli::strVal(answer, "id"), cli::strVal(answer, "title"), cli::strVal(answer, "status"),
                      formatLead(answer, cli::actorDisplayLookup{r.ctx, &r.client, &state}),
                      cli::strVal(answer, "description")}});
    return {};
  }
  return printJSONTo(cmd, answer);
}

Error runProjectCreate(cli::Command& cmd, const std::vector<std::string>&) {
  cli::FlagSet& fl = cmd.Flags();
  auto flag = [&](std::string_view name) { return fl.GetString(name).value_or(""); };
  std::string title = flag("title");
  // Checked before startRequest, so a missing title is reported without any client being set up.
  if (title.empty()) return Errorf("--title is required");

  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  ordered_json body = {{"title", title}};
  // On create, an empty flag counts as not given and its member is left out. Update differs: there
  // Changed decides, not the value.
  if (std::string v = flag("description"); !v.empty()) body["description"] = v;
  if (std::string v = flag("status"); !v.empty()) {
    if (auto st = validateProjectStatus(v); !st) return st.error();
    body["status"] = v;
  }
  if (std::string v = flag("icon"); !v.empty()) body["icon"] = v;
  if (std::string v = flag("lead"); !v.empty()) {
    // Resolving the name needs the client, which is why the request is opened before the body is
    // built.
    if (auto st = addLead(r, v, body); !st) return st.error();
  }
  if (std::string v = flag("start-date"); !v.empty()) body["start_date"] = v;
  if (std::string v = flag("due-date"); !v.empty()) body["due_date"] = v;
  ordered_json resources = ordered_json::array();
  // Each non-blank --repo becomes one resource. For example, --repo a --repo " " yields a single
  // entry with resource_type "github_repo" and resource_ref {"url": "a"}. url is a view into repo,
  // and the JSON copies the text.
  for (const std::string& repo : fl.GetStringArray("repo").value_or(std::vector<std::string>{})) {
    std::string_view url = TrimSpace(repo);
    if (url.empty()) continue;
    resources.push_back({{"resource_type", "github_repo"}, {"resource_ref", {{"url", url}}}});
  }
  if (!resources.empty()) body["resources"] = std::move(resources);

  json answer;
  if (auto st = r.client.PostJSON(r.ctx, "/api/projects", body, &answer,
                                  cli::AnswerShape::object); !st) return Wrap(st.error(), "create project");
  if (Error e = checkObjectAnswer(answer)) return Wrap(e, "create project");
  return printProjectSummary(cmd, answer);
}

Error runProjectUpdate(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  auto project = resolveProjectRef(r.ctx, r.client, args[0]);
  if (!project) return project.error();

  cli::FlagSet& fl = cmd.Flags();
  auto flag = [&](std::string_view name) { return fl.GetString(name).value_or(""); };
  ordered_json body = ordered_json::object();
  // A flag given on the command line is sent even when empty: that is how a
  // description or a date is cleared.
  if (fl.Changed("title")) body["title"] = flag("title");
  if (fl.Changed("description")) body["description"] = flag("description");
  // Status cannot be cleared like the other fields: an empty value matches none of
  // kProjectStatuses, so validateProjectStatus refuses it before anything is sent.
  if (fl.Changed("status")) {
    std::string v = flag("status");
    if (auto st = validateProjectStatus(v); !st) return st.error();
    body["status"] = v;
  }
  if (fl.Changed("icon")) body["icon"] = flag("icon");
  if (fl.Changed("lead")) {
    if (auto st = addLead(r, flag("lead"), body); !st) return st.error();
  }
  if (fl.Changed("start-date")) body["start_date"] = flag("start-date");
  if (fl.Changed("due-date")) body["due_date"] = flag("due-date");
  // Stops an update that names no field from sending an empty object.
  if (body.empty()) {
    return Errorf("no fields to update; use flags like --title, --status, --description, --icon, --lead, "
                  "--start-date, --due-date");
  }
  json answer;
  if (auto st = r.client.PutJSON(r.ctx, projectPath(project->ID), body, &answer, cli::AnswerShape::object); !st) {
    return Wrap(st.error(), "update project");
  }
  if (Error e = checkObjectAnswer(answer)) return Wrap(e, "update project");
  return printProjectSummary(cmd, answer);
}

Error runProjectDelete(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  auto project = resolveProjectRef(r.ctx, r.client, args[0]);
  if (!project) return project.error();
  if (auto st = r.client.DeleteJSON(r.ctx, projectPath(project->ID),
                                    cli::AnswerShape::none); !st) return Wrap(st.error(), "delete project");
  cli::Printf(cmd.ErrOrStderr(), "Project {} deleted.\n", project->Display);
  cmd.ErrOrStderr().flush();
  return {};
}

Error runProjectStatus(cli::Command& cmd, const std::vector<std::string>& args) {
  const std::string& status = args[1];
  // The status is a plain argument, so it can be checked before the client is set up and before
  // the project is looked up.
  if (auto st = validateProjectStatus(status); !st) return st.error();
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  auto project = resolveProjectRef(r.ctx, r.client, args[0]);
  if (!project) return project.error();
  json answer;
  if (auto st = r.client.PutJSON(r.ctx, projectPath(project->ID), ordered_json{{"status", status}}, &answer,
                                 cli::AnswerShape::object); !st) {
    return Wrap(st.error(), "update status");
  }
  if (Error e = checkObjectAnswer(answer)) return Wrap(e, "update status");
  // The title comes from the server's answer, the status from the command line.
  cli::Printf(cmd.ErrOrStderr(), "Project {} status changed to {}.\n", cli::strVal(answer, "title"), status);
  cmd.ErrOrStderr().flush();
  // With the default "table" nothing goes to stdout; the line above is the whole report. Only JSON
  // output prints the project.
  if (wantsJSON(cmd)) return printJSONTo(cmd, answer);
  return {};
}

}  // namespace

// The span points at a constant array that lives as long as the program, so callers may keep it.
std::span<const std::string_view> validProjectStatuses() { return kProjectStatuses; }

Status validateProjectStatus(std::string_view status) {
  std::string all;
  // One pass both looks for a match and builds the list for the message; a match drops the partial
  // list. "done" runs to the end and gives: invalid status "done"; valid values: planned,
  // in_progress, paused, completed, cancelled.
  for (std::string_view s : kProjectStatuses) {
    if (s == status) return {};
    if (!all.empty()) all += ", ";
    all += s;
  }
  return Fail(Errorf("invalid status {}; valid values: {}", Quote(status), all));
}

std::string formatLead(const json& project, const cli::actorDisplayLookup& lookup) {
  std::string type = cli::strVal(project, "lead_type");
  std::string id = cli::strVal(project, "lead_id");
  // A project without a lead returns before the lookup, so it causes no fetch of names.
  if (type.empty() || id.empty()) return "";
  return lookup.actor(type, id);
}

std::string resourceCountHint(const json& project) {
  if (!project.is_object()) return "";
  auto it = project.find("resource_count");
  if (it == project.end() || !it->is_number()) return "";
  int64_t count = 0;
  if (it->is_number_float()) {
    double d = it->get<double>();
    // Written as a negation so that NaN, which fails every comparison, is refused along with zero
    // and negative numbers. The limit is tested before the cast because casting a double outside
    // the int64_t range is undefined. 2.9 gives 2 and 1e19 gives INT64_MAX.
    if (!(d > 0)) return "";
    // 2^63 is the first double past the 64-bit range.
    count = d >= 9223372036854775808.0 ? INT64_MAX : static_cast<int64_t>(std::trunc(d));
  } else if (it->is_number_unsigned()) {
    // Parsed JSON stores a non-negative integer as unsigned, so an ordinary count such as 3 takes
    // this branch. A value like 10000000000000000000 fits uint64_t but not int64_t and is held at
    // INT64_MAX.
    uint64_t u = it->get<uint64_t>();
    if (u == 0) return "";
    count = u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  } else {
    count = it->get<int64_t>();
    if (count <= 0) return "";
  }
  return fmt::format("{} resource(s) attached \u2014 run `kelm project resource list {}` to view.", count,
                     cli::strVal(project, "id"));
}

Result<cli::resolvedID> resolveProjectRef(const Context& ctx, cli::APIClient& client, std::string_view ref) {
  auto project = cli::resolveIDByPrefix(ctx, client, "project", ref, cli::fetchProjectCandidates);
  // The context is added here, so callers return this error as it stands.
  if (!project) return Fail(Wrap(project.error(), "resolve project"));
  return project;
}

// Escaping keeps an id that contains a slash from changing the route: "a/b" becomes "a%2Fb".
std::string projectPath(std::string_view projectID) { return "/api/projects/" + PathEscape(projectID); }

void AttachProject(cli::Command& root) {
  // An existing "project" command is reused, so the subcommands join it instead of forming a
  // second one.
  cli::Command* project = root.Child("project");
  if (!project) project = &root.Add("project", "Work with projects");
  // Flags are defined only for the command that runs (see define_flags), so
  // the family costs next to nothing on runs that never reach it.
  auto outputFlag = [](const char* def) {
    // Captures the pointer, not a copy of the text, because the function runs later. This holds
    // only while callers pass string literals. Within AttachProject the lambda's name hides the
    // outputFlag function that the handlers call.
    return [def](cli::Command& c) { c.Flags().String("output", "", def, kOutputUsage); };
  };

  cli::Command& list = project->Add("list", "List projects in the workspace");
  list.run = runProjectList;
  list.define_flags = [](cli::Command& c) {
    c.Flags().String("output", "", "table", kOutputUsage);
    c.Flags().Bool("full-id", "", false, "Show full UUIDs in table output");
    c.Flags().String("status", "", "", "Filter by status");
  };

  cli::Command& get = project->Add("get <id>", "Get project details");
  // The handlers index args directly, so this count must match the highest index they use.
  get.args = exactArgs(1);
  get.run = runProjectGet;
  get.define_flags = outputFlag("json");

  cli::Command& create = project->Add("create", "Create a new project");
  create.run = runProjectCreate;
  create.define_flags = [](cli::Command& c) {
    cli::FlagSet& f = c.Flags();
    f.String("title", "", "", "Project title (required)");
    f.String("description", "", "", "Project description");
    f.String("status", "", "", "Project status");
    f.String("icon", "", "", "Project icon (emoji)");
    f.String("lead", "", "", "Lead name (member or agent)");
    f.String("start-date", "", "", "Start date (calendar day, YYYY-MM-DD)");
    f.String("due-date", "", "", "Due date (calendar day, YYYY-MM-DD)");
    f.StringArray("repo", "", {}, "Attach a github_repo resource by URL (may be repeated)");
    f.String("output", "", "json", kOutputUsage);
  };

  cli::Command& update = project->Add("update <id>", "Update a project");
  update.args = exactArgs(1);
  update.run = runProjectUpdate;
  update.define_flags = [](cli::Command& c) {
    cli::FlagSet& f = c.Flags();
    f.String("title", "", "", "New title");
    f.String("description", "", "", "New description");
    f.String("status", "", "", "New status");
    f.String("icon", "", "", "New icon (emoji)");
    f.String("lead", "", "", "New lead name (member or agent)");
    f.String("start-date", "", "", "New start date (calendar day, YYYY-MM-DD; pass empty string to clear)");
    f.String("due-date", "", "", "New due date (calendar day, YYYY-MM-DD; pass empty string to clear)");
    f.String("output", "", "json", kOutputUsage);
  };

  cli::Command& del = project->Add("delete <id>", "Delete a project");
  del.args = exactArgs(1);
  del.run = runProjectDelete;
  del.define_flags = outputFlag("json");

  cli::Command& status = project->Add("status <id> <status>", "Change project status");
  status.args = exactArgs(2);
  status.run = runProjectStatus;
  status.define_flags = outputFlag("table");

  // Hangs the resource subtree below the same command, whether it was found or just added.
  AttachProjectResource(*project);
}

}  // namespace kelm::cmd
