// `kelm project resource`: what a project carries for its tasks (repositories,
// directories on a daemon's machine, payloads of other types the server
// knows), and the payload builders behind the shortcut flags.

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "cli/input/assignee.h"
#include "cli/output.h"
#include "cmd/answer.h"
#include "cmd/issue/cmd_issue.h"
#include "cmd/planning/cmd_project.h"
#include "cmd/root.h"

namespace kelm::cmd {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Manages the resources attached to a project and builds the resource_ref payloads that add and
// update send. A --ref value is tried first, through buildResourceRefFromRefFlag; when that yields
// none, the shortcut flags are used. Add starts from no stored payload, while update reads the
// resource's current type and payload from the server and merges the flags into them. The two
// builders take plain values and no client, so they can run before any request is opened. In them
// a missing payload is an empty optional, which is distinct from an error.
constexpr std::string_view kGitHubRepo = "github_repo";
constexpr std::string_view kLocalDirectory = "local_directory";



// List and add use this path as it is; update and remove append a slash and the escaped resource
// id, so a resource is always addressed through its project.
std::string resourcesPath(std::string_view projectID) { return projectPath(projectID) + "/resources"; }

// Accepts both list entries and whole answers. A value that is not an object, or has no
// "resource_ref", gives an empty cell instead of an error.
std::string refSummary(const json& resource) {
  if (!resource.is_object()) return "";
  auto it = resource.find("resource_ref");
  return it == resource.end() ? std::string() : cli::summarizeResourceRef(*it);
}

// Copies the stored payload's members named in keys that are non-blank
// strings (trimmed); everything else the payload held is dropped.
json keepStoredStrings(const json& stored, std::initializer_list<const char*> keys) {
  // Starting from an empty object lets callers pass null when nothing is stored. For the keys url
  // and ref, a stored {"url": " a ", "ref": "", "x": 1} comes back as {"url": "a"}.
  json out = json::object();
  if (!stored.is_object()) return out;
  for (const char* key : keys) {
    auto it = stored.find(key);
    if (it == stored.end() || !it->is_string()) continue;
    std::string v = TrimSpaceCopy(it->get<std::string>());
    if (!v.empty()) out[key] = v;
  }
  return out;
}

// A flag that may be cleared: a value sets the member, an empty one removes it.
void setOrErase(json& payload, const char* key, const std::optional<std::string>& flag) {
  // An absent flag and an empty one differ. With "dev" stored under ref, no flag keeps "dev",
  // while a given but blank flag removes the member. Erasing a key that is not there does nothing.
  if (!flag) return;
  std::string v = TrimSpaceCopy(*flag);
  if (v.empty()) {
    payload.erase(key);
  } else {
    payload[key] = v;
  }
}

// A flag that may not be cleared.
Status setRequired(json& payload, const char* key, const std::optional<std::string>& flag, std::string_view name) {
  // An absent flag is no error at this point, since the stored payload may supply the member.
  // buildResourceRefFromFlags checks the merged result with nonEmptyString afterwards.
  if (!flag) return {};
  std::string v = TrimSpaceCopy(*flag);
  if (v.empty()) return Fail(Errorf("--{} cannot be empty", name));
  payload[key] = v;
  return {};
}

bool nonEmptyString(const json& payload, const char* key) {
  auto it = payload.find(key);
  // The type is tested before the read because get<std::string>() throws on a value that is not a
  // string.
  return it != payload.end() && it->is_string() && !it->get<std::string>().empty();
}

resourceRefFlags refFlagsOf(cli::Command& cmd) {
  cli::FlagSet& fl = cmd.Flags();
  auto given = [&](std::string_view name) -> std::optional<std::string> {
    // Changed, not the value, tells whether the flag was given. This keeps --ref "" apart from no
    // --ref, which the payload builders depend on.
    if (!fl.Changed(name)) return std::nullopt;
    return fl.GetString(name).value_or("");
  };
  // Filled by position, so the order must match the fields of resourceRefFlags. All seven have the
  // same type, so the compiler would not notice two of them swapped.
  return {given("url"),       given("default-branch-hint"), given("local-path"), given("daemon-id"),
          given("ref-label"), given("execution-mode"),      given("ref")};
}

// ID, TYPE, REF (and LABEL) of one resource, or the answer as JSON.
Error printResource(cli::Command& cmd, const json& answer, bool withLabel) {
  if (outputFlag(cmd) != "table") return printJSONTo(cmd, answer);
  std::vector<std::string> header = {"ID", "TYPE", "REF"};
  std::vector<std::string> row = {cli::strVal(answer, "id"), cli::strVal(answer, "resource_type"), refSummary(answer)};
  // Add prints without the label column, update with it.
  if (withLabel) {
    header.push_back("LABEL");
    row.push_back(cli::strVal(answer, "label"));
  }
  cli::PrintTable(cmd.OutOrStdout(), header, {row});
  return {};
}

// projectID must already be the full id from resolveProjectRef; ref is the resource reference as
// the user typed it.
Result<cli::resolvedID> resolveResource(issueRequest& r, const std::string& projectID, const std::string& ref) {
  auto resource = cli::resolveProjectResourceID(r.ctx, r.client, projectID, ref);
  if (!resource) return Fail(Wrap(resource.error(), "resolve project resource"));
  return resource;
}

Error runResourceList(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  auto project = resolveProjectRef(r.ctx, r.client, args[0]);
  if (!project) return project.error();
  json answer;
  if (auto st = r.client.GetJSON(r.ctx, resourcesPath(project->ID), &answer, cli::AnswerShape::object); !st) {
    return Wrap(st.error(), "list project resources");
  }
  if (Error e = checkObjectAnswer(answer)) return Wrap(e, "list project resources");
  // A missing or malformed list counts as empty: null in JSON, no rows.
  json resources = nullptr;
  if (answer.is_object()) {
    if (auto it = answer.find("resources"); it != answer.end() && it->is_array()) resources = std::move(*it);
  }
  // JSON prints the list itself, or null, with whole ids. --full-id matters only to the table
  // below.
  if (wantsJSON(cmd)) return printJSONTo(cmd, resources);
  if (resources.is_null()) resources = json::array();
  const bool fullID = cmd.Flags().GetBool("full-id").value_or(false);
  std::vector<std::vector<std::string>> rows;
  for (const json& res : resources) {
    if (!res.is_object()) continue;
    std::string id = cli::strVal(res, "id");
    rows.push_back({fullID ? id : cli::truncateID(id), cli::strVal(res, "resource_type"), refSummary(res),
                    cli::strVal(res, "label")});
  }
  cli::PrintTable(cmd.OutOrStdout(), {"ID", "TYPE", "REF", "LABEL"}, rows);
  return {};
}

Error runResourceAdd(cli::Command& cmd, const std::vector<std::string>& args) {
  // Every check of the flags comes before the client, so a wrong command
  // line fails the same with no server, workspace or token configured.
  cli::FlagSet& fl = cmd.Flags();
  auto flag = [&](std::string_view name) { return fl.GetString(name).value_or(""); };
  // The flag defaults to github_repo, so the type is empty only when a blank --type was given.
  std::string type = TrimSpaceCopy(flag("type"));
  if (type.empty()) return Errorf("--type is required");
  ordered_json body = {{"resource_type", type}};

  resourceRefFlags flags = refFlagsOf(cmd);
  // Nothing is stored yet for a new resource, so null is passed and there is nothing to merge
  // with.
  auto payload = buildResourceRefFromRefFlag(flags, type, nullptr);
  if (!payload) return payload.error();
  // payload is a Result around an optional: !payload means an error, !*payload means no payload,
  // and **payload is the JSON itself.
  if (!*payload) {
    if (type == kGitHubRepo) {
      // Reached only without --ref, because the call above already handles a plain checkout ref:
      // --url a --ref dev gives {"ref": "dev", "url": "a"} there. None comes back here when
      // --default-branch-hint is missing as well as --url.
      payload = buildResourceRefFromFlags(flags, type, nullptr);
      if (!payload) return payload.error();
      if (!*payload) return Errorf("github_repo requires --url (or pass a JSON payload via --ref)");
    } else if (type == kLocalDirectory) {
      std::string path = TrimSpaceCopy(flag("local-path"));
      std::string daemon = TrimSpaceCopy(flag("daemon-id"));
      // Blank values count as missing, and one message names both flags, so the user learns of the
      // two together.
      if (path.empty() || daemon.empty()) {
        return Errorf("local_directory requires --local-path and --daemon-id (or pass a JSON payload via --ref)");
      }
      json p = {{"local_path", path}, {"daemon_id", daemon}};
      // --ref-label ends up inside the payload as its "label". The --label flag further down sets
      // the "label" of the resource itself, and the two are independent.
      if (std::string v = TrimSpaceCopy(flag("ref-label")); !v.empty()) p["label"] = v;
      if (std::string v = TrimSpaceCopy(flag("execution-mode")); !v.empty()) p["execution_mode"] = v;
      *payload = std::move(p);
    } else {
      // For any other type, --ref is the only way to give a payload.
      return Errorf("type {} has no built-in CLI shortcut; pass the payload via --ref '<json>'", Quote(type));
    }
  }
  // The branches above either filled the payload or returned, so the double dereference is valid
  // here.
  body["resource_ref"] = ordered_json(**payload);
  if (std::string label = flag("label"); !label.empty()) body["label"] = label;

  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  auto project = resolveProjectRef(r.ctx, r.client, args[0]);
  if (!project) return project.error();
  json answer;
  if (auto st = r.client.PostJSON(r.ctx, resourcesPath(project->ID), body, &answer, cli::AnswerShape::object); !st) {
    return Wrap(st.error(), "add project resource");
  }
  if (Error e = checkObjectAnswer(answer)) return Wrap(e, "add project resource");
  return printResource(cmd, answer, false);
}

Error runResourceUpdate(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  auto project = resolveProjectRef(r.ctx, r.client, args[0]);
  if (!project) return project.error();
  // The resource is looked up within the resolved project, so the project has to come first.
  auto resource = resolveResource(r, project->ID, args[1]);
  if (!resource) return resource.error();

  // The stored type and payload: shortcut flags merge into what is there.
  json answer;
  // Resolving gave only an id. The type, which selects the payload rules, and the stored payload,
  // which the flags merge into, have to be read from the list.
  if (auto st = r.client.GetJSON(r.ctx, resourcesPath(project->ID), &answer, cli::AnswerShape::object); !st) {
    return Wrap(st.error(), "list project resources");
  }
  if (Error e = checkObjectAnswer(answer)) return Wrap(e, "list project resources");
  std::string type;
  json stored = nullptr;
  if (auto it = answer.is_object() ? answer.find("resources") : answer.end(); it != answer.end() && it->is_array()) {
    for (const json& res : *it) {
      // Compares against the full resolved id and stops at the first match. If none matches, type
      // stays empty and stored stays null; shortcut flags are then refused, while a label or
      // position can still be sent.
      if (!res.is_object() || cli::strVal(res, "id") != resource->ID) continue;
      type = cli::strVal(res, "resource_type");
      // A stored payload that is not an object is treated as absent, so there is nothing to merge
      // with.
      if (auto ref = res.find("resource_ref"); ref != res.end() && ref->is_object()) stored = *ref;
      break;
    }
  }

  resourceRefFlags flags = refFlagsOf(cmd);
  auto payload = buildResourceRefFromRefFlag(flags, type, stored);
  if (!payload) return payload.error();
  if (!*payload) {
    // Unlike in add, no payload from either builder is fine here: the update may concern only the
    // label or the position.
    payload = buildResourceRefFromFlags(flags, type, stored);
    if (!payload) return payload.error();
  }
  cli::FlagSet& fl = cmd.Flags();
  ordered_json body = ordered_json::object();
  if (*payload) body["resource_ref"] = ordered_json(**payload);
  // --clear-label wins when --label is given too. It sends a JSON null, whereas --label "" sends
  // an empty string.
  if (fl.GetBool("clear-label").value_or(false)) {
    body["label"] = nullptr;
  } else if (fl.Changed("label")) {
    body["label"] = fl.GetString("label").value_or("");
  }
  // 0 is a position a user can ask for, so the test is whether the flag was given, not what it
  // holds.
  if (fl.Changed("position")) body["position"] = fl.GetInt32("position").value_or(0);
  // Nothing was asked for, so no request to change the resource is sent.
  if (body.empty()) {
    return Errorf("nothing to update \u2014 pass --ref / --url / --local-path / --label / --position / --clear-label");
  }
  json updated;
  if (auto st = r.client.PutJSON(r.ctx, resourcesPath(project->ID) + "/" + PathEscape(resource->ID), body, &updated,
                                 cli::AnswerShape::object);
      !st) {
    return Wrap(st.error(), "update project resource");
  }
  if (Error e = checkObjectAnswer(updated)) return Wrap(e, "update project resource");
  return printResource(cmd, updated, true);
}

Error runResourceRemove(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  auto project = resolveProjectRef(r.ctx, r.client, args[0]);
  if (!project) return project.error();
  auto resource = resolveResource(r, project->ID, args[1]);
  if (!resource) return resource.error();
  if (auto st = r.client.DeleteJSON(r.ctx, resourcesPath(project->ID) + "/" + PathEscape(resource->ID),
                                    cli::AnswerShape::none); !st) {
    return Wrap(st.error(), "remove project resource");
  }
  // Uses the display forms from resolving, because the delete call hands back no answer to take
  // names from.
  cli::Printf(cmd.ErrOrStderr(), "Resource {} removed from project {}.\n", resource->Display, project->Display);
  cmd.ErrOrStderr().flush();
  return {};
}

}  // namespace

bool looksLikeJSONPayload(std::string_view text) {
  std::string_view t = TrimSpace(text);
  // Looks at the first character only, so "{oops" counts as JSON and is then refused by the parser
  // instead of being taken as a checkout ref.
  return t.starts_with('{') || t.starts_with('[');
}

resourcePayload buildResourceRefFromRefFlag(const resourceRefFlags& flags, std::string_view type,
                                            const json& stored) {
  // Not giving --ref is no error. The empty optional tells the caller to try the shortcut flags.
  if (!flags.ref) return std::optional<json>();
  std::string ref = TrimSpaceCopy(*flags.ref);
  // On a github_repo, main is a checkout ref and {"url": "a"} is a payload. On other types any
  // non-blank text goes to the parser, so even 3 is accepted as a JSON value.
  if (!ref.empty() && (type != kGitHubRepo || looksLikeJSONPayload(ref))) {
    auto parsed = ParseJSON(ref);
    if (!parsed) return Fail(Wrap(parsed.error(), "--ref is not valid JSON"));
    // A JSON payload is taken whole: the stored payload and the shortcut flags are not merged into
    // it.
    return std::optional<json>(std::move(*parsed));
  }
  // A plain --ref on a repository is its checkout ref.
  if (type == kGitHubRepo) return buildResourceRefFromFlags(flags, type, stored);
  // Reached by a blank --ref on any type but github_repo. On a repository the same blank value
  // removes the stored checkout ref.
  return Fail(Errorf("--ref must be a JSON resource_ref payload for resource type {}", Quote(type)));
}

resourcePayload buildResourceRefFromFlags(const resourceRefFlags& flags, std::string_view type,
                                          const json& stored) {
  if (type == kGitHubRepo) {
    // Without a flag for this type the result is none, not a copy of the stored payload, so update
    // leaves resource_ref out of its body.
    if (!flags.url && !flags.defaultBranchHint && !flags.ref) return std::optional<json>();
    // The flags are laid over the stored strings. Stored {"url": "a", "ref": "dev"} with
    // --default-branch-hint main gives all three members, and url need not be typed again.
    json payload = keepStoredStrings(stored, {"url", "default_branch_hint", "ref"});
    if (auto st = setRequired(payload, "url", flags.url, "url"); !st) return Fail(st.error());
    setOrErase(payload, "default_branch_hint", flags.defaultBranchHint);
    setOrErase(payload, "ref", flags.ref);
    // Checked after the merge, since the url may come from the flag or from the stored payload.
    // With nothing stored, --ref main alone fails here.
    if (!nonEmptyString(payload, "url")) {
      return Fail(Errorf("github_repo: --url is required (no existing url to merge with)"));
    }
    return std::optional<json>(std::move(payload));
  }
  if (type == kLocalDirectory) {
    if (!flags.localPath && !flags.daemonID && !flags.refLabel && !flags.executionMode) return std::optional<json>();
    json payload = keepStoredStrings(stored, {"local_path", "daemon_id", "label", "execution_mode"});
    // A blank path or daemon id is refused even when a stored value exists, so an empty flag
    // cannot remove a required member.
    if (auto st = setRequired(payload, "local_path", flags.localPath, "local-path"); !st) return Fail(st.error());
    if (auto st = setRequired(payload, "daemon_id", flags.daemonID, "daemon-id"); !st) return Fail(st.error());
    setOrErase(payload, "label", flags.refLabel);
    setOrErase(payload, "execution_mode", flags.executionMode);
    // With nothing stored, --daemon-id alone gets through the steps above and fails here for want
    // of a path.
    if (!nonEmptyString(payload, "local_path")) {
      return Fail(Errorf("local_directory: --local-path is required (no existing local_path to merge with)"));
    }
    if (!nonEmptyString(payload, "daemon_id")) {
      return Fail(Errorf("local_directory: --daemon-id is required (no existing daemon_id to merge with)"));
    }
    return std::optional<json>(std::move(payload));
  }
  // --ref is not in this test because buildResourceRefFromRefFlag, which the commands call first,
  // has already turned a given --ref into a payload or an error for these types.
  if (flags.url || flags.defaultBranchHint || flags.localPath || flags.daemonID || flags.refLabel ||
      flags.executionMode) {
    return Fail(Errorf("no built-in shortcut for resource type {}; pass the full payload via --ref '<json>'",
                       Quote(type)));
  }
  // No shortcut flag was given, so update can still change the label or position of a resource of
  // any type.
  return std::optional<json>();
}

void AttachProjectResource(cli::Command& project) {
  cli::Command& group = project.Add("resource", "Manage resources attached to a project");

  cli::Command& list = group.Add("list <project-id>", "List resources attached to a project");
  list.args = exactArgs(1);
  list.run = runResourceList;
  list.define_flags = [](cli::Command& c) {
    c.Flags().String("output", "", "table", kOutputUsage);
    c.Flags().Bool("full-id", "", false, "Show full UUIDs in table output");
  };

  cli::Command& add =
      group.Add("add <project-id>", "Attach a resource to a project (e.g. --type github_repo --url <url>)");
  // The handlers read args by index without checking the size, so they depend on these counts.
  add.args = exactArgs(1);
  add.run = runResourceAdd;
  add.define_flags = [](cli::Command& c) {
    cli::FlagSet& f = c.Flags();
    // Because of this default, --url alone is enough to attach a repository.
    f.String("type", "", "github_repo", "Resource type (e.g. github_repo, local_directory \u2014 see docs)");
    f.String("url", "", "", "Shortcut: the repo URL (only used when --type github_repo)");
    f.String("default-branch-hint", "", "",
             "Shortcut: optional default branch hint (only used when --type github_repo)");
    f.String("local-path", "", "",
             "Shortcut: absolute path to the working directory (only used when --type local_directory)");
    f.String("daemon-id", "", "",
             "Shortcut: id of the daemon that owns the local path (only used when --type local_directory)");
    f.String("ref-label", "", "",
             "Shortcut: optional label embedded in resource_ref (only used when --type local_directory)");
    f.String("execution-mode", "", "",
             "Shortcut: how runs share the directory \u2014 in_place (default, one run at a time) or worktree (each "
             "run gets its own git worktree; requires a git repo) (only used when --type local_directory)");
    f.String("ref", "", "", "Generic JSON resource_ref payload, or a github_repo checkout ref when used with --url");
    f.String("label", "", "", "Optional human-readable label");
    f.String("output", "", "json", kOutputUsage);
  };

  cli::Command& update =
      group.Add("update <project-id> <resource-id>", "Edit an attached resource (ref payload, label, or position)");
  update.args = exactArgs(2);
  update.run = runResourceUpdate;
  // Update has no --type flag: the type comes from the stored resource and decides which shortcut
  // flags apply.
  update.define_flags = [](cli::Command& c) {
    cli::FlagSet& f = c.Flags();
    f.String("url", "", "", "Shortcut: new repo URL (github_repo)");
    f.String("default-branch-hint", "", "", "Shortcut: new default branch hint (github_repo)");
    f.String("local-path", "", "", "Shortcut: new absolute local path (local_directory)");
    f.String("daemon-id", "", "", "Shortcut: new daemon id (local_directory)");
    f.String("ref-label", "", "", "Shortcut: new label embedded in resource_ref (local_directory)");
    f.String("execution-mode", "", "", "Shortcut: new execution mode \u2014 in_place or worktree (local_directory)");
    f.String("ref", "", "", "Generic JSON resource_ref payload, or a github_repo checkout ref");
    f.String("label", "", "", "New human-readable label; pass an empty string to clear");
    f.Bool("clear-label", "", false, "Clear the human-readable label");
    // The default 0 is not sent by itself, as runResourceUpdate first asks whether the flag was
    // given.
    f.Int32("position", "", 0, "New display position");
    f.String("output", "", "json", kOutputUsage);
  };

  cli::Command& remove = group.Add("remove <project-id> <resource-id>", "Detach a resource from a project");
  remove.args = exactArgs(2);
  remove.run = runResourceRemove;
  remove.define_flags = [](cli::Command& c) { c.Flags().String("output", "", "table", kOutputUsage); };
}

}  // namespace kelm::cmd
