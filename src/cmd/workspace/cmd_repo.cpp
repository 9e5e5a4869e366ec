// The `repo` family: the workspace's repository registry, the list of git
// repositories (URL and optional description) that belong to the workspace
// as a whole and that its daemons keep mirrors of. The service offers no
// per-entry calls, so `add` and `remove` read the workspace record, change
// its list here and write the whole list back. `repo checkout` lives in
// cmd_repo_checkout.cpp.

#include "cmd/workspace/cmd_repo.h"

#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/json_reader.h"
#include "base/strings.h"
#include "cli/transport/client.h"
#include "cli/output.h"
#include "cli/input/resolve.h"
#include "cmd/answer.h"
#include "cmd/issue/cmd_issue.h"
#include "cmd/workspace/cmd_workspace.h"
#include "cmd/families.h"
#include "cmd/root.h"

namespace kelm::cmd {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The workspace record as these commands read it; other members are ignored.
struct repoWorkspaceResponse {
  std::string ID;
  std::string Name;
  std::string Slug;
  // Entries keep the order of the answer, repeats included. `add` and `remove` build the list they
  // write back from this one, so an entry lost while decoding would be dropped from the registry
  // by the next write.
  std::vector<workspaceRepo> Repos;
};

// The member Go's decoder would fill: the exact name, else one that differs
// only in ASCII letter case.
const json* member(const json& obj, std::string_view name) {
  // The exact name is looked up first, so it wins even when a case variant sorts ahead of it: with
  // both "URL" and "url" present, asking for "url" yields the latter. Only without an exact match
  // does the scan below take the first variant in the object's key order.
  if (auto it = obj.find(std::string(name)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (JSONNameEqualFold(it.key(), name)) return &*it;
  }
  return nullptr;
}

// A string member into out; absent and null leave it empty.
Error readText(const json& obj, std::string_view name, std::string_view what, std::string& out) {
  const json* v = member(obj, name);
  if (v == nullptr || v->is_null()) return {};
  // `what` names the place in the answer for the error text, while `name` is the key looked up;
  // they differ for list elements.
  if (!v->is_string()) return shapeError(what, *v, "string");
  out = v->get<std::string>();
  return {};
}

// Turns the service's answer into the record. Absent or null members stay empty, but a member of
// the wrong type fails the whole decode, so `add` and `remove` stop before they write anything
// based on a half-read list.
Result<repoWorkspaceResponse> decodeRepoWorkspace(const json& answer) {
  repoWorkspaceResponse out;
  if (answer.is_null()) return out;
  if (!answer.is_object()) return Fail(shapeError("answer", answer, "object"));
  if (Error e = readText(answer, "id", "id", out.ID)) return Fail(e);
  if (Error e = readText(answer, "name", "name", out.Name)) return Fail(e);
  if (Error e = readText(answer, "slug", "slug", out.Slug)) return Fail(e);
  const json* repos = member(answer, "repos");
  if (repos == nullptr || repos->is_null()) return out;
  if (!repos->is_array()) return Fail(shapeError("repos", *repos, "array"));
  for (size_t i = 0; i < repos->size(); ++i) {
    const json& e = (*repos)[i];
    workspaceRepo repo;
    // A null element is not skipped: it becomes an entry with an empty URL and description, so the
    // list keeps its length.
    if (!e.is_null()) {
      // The index counts from 0, so a number as the second entry's URL is reported under "repos
      // element 1 url".
      std::string what = fmt::format("repos element {}", i);
      if (!e.is_object()) return Fail(shapeError(what, e, "object"));
      if (Error err = readText(e, "url", what + " url", repo.URL)) return Fail(err);
      if (Error err = readText(e, "description", what + " description", repo.Description)) return Fail(err);
    }
    out.Repos.push_back(std::move(repo));
  }
  return out;
}

// Serves both the printed output and the PATCH body, so an entry whose description was just
// cleared is sent with its "url" alone.
ordered_json repoJSON(const workspaceRepo& r) {
  ordered_json j = {{"url", r.URL}};
  if (!r.Description.empty()) j["description"] = r.Description;
  return j;
}

ordered_json reposJSON(const std::vector<workspaceRepo>& repos) {
  // Starting from an explicit array makes an empty registry print and travel as [] rather than
  // null, which matters when `remove` takes out the last entry.
  ordered_json list = ordered_json::array();
  for (const auto& r : repos) list.push_back(repoJSON(r));
  return list;
}

// The JSON output of add and remove, members in this order; the three
// change lists are left out when empty, the registry never.
struct repoMutationResult {
  std::string WorkspaceID;
  std::vector<workspaceRepo> Added;
  std::vector<workspaceRepo> Updated;
  std::vector<workspaceRepo> Removed;
  std::vector<workspaceRepo> Repos;

  // An `add` of one new URL gives "workspace_id", "added" and "repos"; one that changes nothing
  // gives only "workspace_id" and "repos".
  ordered_json toJSON() const {
    ordered_json j = {{"workspace_id", WorkspaceID}};
    if (!Added.empty()) j["added"] = reposJSON(Added);
    if (!Updated.empty()) j["updated"] = reposJSON(Updated);
    if (!Removed.empty()) j["removed"] = reposJSON(Removed);
    j["repos"] = reposJSON(Repos);
    return j;
  }
};

// One run's client, workspace and request deadline.
struct repoRequest {
  cli::APIClient client;
  std::string workspaceID;
  Context ctx;
  CancelFunc cancel;

  repoRequest() = default;
  // The destructor cancels the context, so a copy going out of scope would end requests the other
  // still has to make. That is why the request is handed around by unique_ptr.
  repoRequest(const repoRequest&) = delete;
  repoRequest& operator=(const repoRequest&) = delete;
  ~repoRequest() {
    if (cancel) cancel();
  }
};

// requireWorkspaceID, then newAPIClient; the first failure as it is. One
// deadline covers every request of the run.
Result<std::unique_ptr<repoRequest>> repoCommandClient(cli::Command& cmd) {
  auto ws = cli::requireWorkspaceID(cmd);
  if (!ws) return Fail(ws.error());
  auto client = cli::newAPIClient(cmd);
  if (!client) return Fail(client.error());
  auto req = std::make_unique<repoRequest>();
  req->client = std::move(*client);
  req->workspaceID = std::move(*ws);
  auto [ctx, cancel] = cli::APIContext(cmd.Ctx());
  req->ctx = ctx;
  req->cancel = cancel;
  return req;
}

// Transport and decoding failures get the same "get workspace" prefix, which tells them apart from
// a failure of the write that may follow in the same run.
Result<repoWorkspaceResponse> fetchRepoWorkspace(repoRequest& r) {
  json answer;
  if (auto st = r.client.GetJSON(r.ctx, workspacePath(r.workspaceID), &answer, cli::AnswerShape::object); !st) {
    return Fail(Wrap(st.error(), "get workspace"));
  }
  auto ws = decodeRepoWorkspace(answer);
  if (!ws) return Fail(Wrap(ws.error(), "get workspace"));
  return ws;
}

// Sends the complete list, not a difference, so callers must pass every entry that is to remain.
// The body holds no other member of the workspace. The record returned is decoded from the
// service's answer to the write.
Result<repoWorkspaceResponse> patchWorkspaceRepos(repoRequest& r, const std::vector<workspaceRepo>& repos) {
  ordered_json body = {{"repos", reposJSON(repos)}};
  json answer;
  if (auto st = r.client.PatchJSON(r.ctx, workspacePath(r.workspaceID), body, &answer, cli::AnswerShape::object); !st) {
    return Fail(Wrap(st.error(), "update workspace repos"));
  }
  auto ws = decodeRepoWorkspace(answer);
  if (!ws) return Fail(Wrap(ws.error(), "update workspace repos"));
  return ws;
}

Error runRepoList(cli::Command& cmd, const std::vector<std::string>&) {
  auto req = repoCommandClient(cmd);
  if (!req) return req.error();
  auto ws = fetchRepoWorkspace(**req);
  if (!ws) return ws.error();
  // JSON is settled before the empty case, so a script gets [] for an empty registry. The plain
  // form puts its notice on standard error and leaves standard output empty.
  if (wantsJSON(cmd)) return printJSONTo(cmd, reposJSON(ws->Repos));
  if (ws->Repos.empty()) {
    cmd.ErrOrStderr() << "No repositories found.\n";
    return {};
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& r : ws->Repos) rows.push_back({r.URL, r.Description});
  cli::PrintTable(cmd.OutOrStdout(), {"URL", "DESCRIPTION"}, rows);
  return {};
}

Error runRepoAdd(cli::Command& cmd, const std::vector<std::string>& args) {
  auto urls = repoURLsFromArgsAndFlags(cmd, args);
  if (!urls) return urls.error();
  // Set to "" counts as set: it clears a registered entry's description.
  const bool descriptionSet = cmd.Flags().Changed("description");
  const std::string description = cmd.Flags().GetString("description").value_or("");
  // The count is taken after repeats were dropped, so the same URL given twice with --description
  // still passes. The check comes before the client is made, so a refused command line sends no
  // request.
  if (descriptionSet && urls->size() > 1) {
    return Errorf("--description can only be used when adding one repository URL");
  }

  auto req = repoCommandClient(cmd);
  if (!req) return req.error();
  auto ws = fetchRepoWorkspace(**req);
  if (!ws) return ws.error();

  std::vector<workspaceRepo> repos = ws->Repos;
  // URL -> position in repos; a URL listed twice is indexed by its later entry.
  std::map<std::string, size_t> index;
  // For a registry of a, b, a the index holds a -> 2 and b -> 1, so a new description for a
  // changes only the last entry.
  for (size_t i = 0; i < repos.size(); ++i) index[repos[i].URL] = i;

  repoMutationResult result;
  for (const std::string& url : *urls) {
    if (auto it = index.find(url); it != index.end()) {
      workspaceRepo& entry = repos[it->second];
      // A registered URL without --description, or with the description it already has, counts as
      // no change and appears in neither list.
      if (descriptionSet && entry.Description != description) {
        entry.Description = description;
        result.Updated.push_back(entry);
      }
      continue;
    }
    repos.push_back(workspaceRepo{url, descriptionSet ? description : std::string()});
    index[url] = repos.size() - 1;
    result.Added.push_back(repos.back());
  }

  // These values from the read stand when nothing needs writing; after a write, the service's own
  // answer replaces them below.
  result.WorkspaceID = ws->ID;
  result.Repos = repos;
  const bool changed = !result.Added.empty() || !result.Updated.empty();
  if (changed) {
    auto written = patchWorkspaceRepos(**req, repos);
    if (!written) return written.error();
    result.WorkspaceID = written->ID;
    result.Repos = std::move(written->Repos);
  }

  if (wantsJSON(cmd)) return printJSONTo(cmd, result.toJSON());
  if (!changed) {
    cmd.OutOrStdout() << "No repository changes.\n";
    return {};
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& r : result.Added) rows.push_back({"added", r.URL, r.Description});
  // Added and updated rows do not occur together: an update needs --description, which limits the
  // run to one URL.
  for (const auto& r : result.Updated) rows.push_back({"updated", r.URL, r.Description});
  cli::PrintTable(cmd.OutOrStdout(), {"ACTION", "URL", "DESCRIPTION"}, rows);
  return {};
}

Error runRepoRemove(cli::Command& cmd, const std::vector<std::string>& args) {
  auto urls = repoURLsFromArgsAndFlags(cmd, args);
  if (!urls) return urls.error();
  auto req = repoCommandClient(cmd);
  if (!req) return req.error();
  auto ws = fetchRepoWorkspace(**req);
  if (!ws) return ws.error();

  std::set<std::string> requested(urls->begin(), urls->end());
  std::set<std::string> matched;
  repoMutationResult result;
  std::vector<workspaceRepo> kept;
  for (const auto& entry : ws->Repos) {
    // The comparison is exact, letter case included. Every entry with a requested URL goes:
    // removing a from a, b, a keeps b and lists two removed entries.
    if (requested.contains(entry.URL)) {
      matched.insert(entry.URL);
      result.Removed.push_back(entry);
    } else {
      kept.push_back(entry);
    }
  }
  std::vector<std::string> unknown;
  // Walking the list instead of the set reports unknown URLs in the order they were given.
  for (const auto& url : *urls) {
    if (!matched.contains(url)) unknown.push_back(url);
  }
  // Nothing is written unless every URL is registered: a typo must not
  // leave the registry half edited.
  if (!unknown.empty()) {
    return Errorf("repository not found in workspace registry: {}", fmt::join(unknown, ", "));
  }

  // No check for changes is needed as in `add`: there is at least one URL and each matched, so at
  // least one entry has gone. `kept` may be empty, which clears the registry.
  auto written = patchWorkspaceRepos(**req, kept);
  if (!written) return written.error();
  result.WorkspaceID = written->ID;
  result.Repos = std::move(written->Repos);

  if (wantsJSON(cmd)) return printJSONTo(cmd, result.toJSON());
  std::vector<std::vector<std::string>> rows;
  for (const auto& r : result.Removed) rows.push_back({r.URL, r.Description});
  cli::PrintTable(cmd.OutOrStdout(), {"REMOVED URL", "DESCRIPTION"}, rows);
  return {};
}

}  // namespace

Result<std::vector<std::string>> repoURLsFromArgsAndFlags(cli::Command& cmd, const std::vector<std::string>& args) {
  std::vector<std::string> candidates = cmd.Flags().GetStringArray("url").value_or(std::vector<std::string>{});
  candidates.insert(candidates.end(), args.begin(), args.end());
  if (candidates.empty()) return Fail(Errorf("at least one repository URL is required"));
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& c : candidates) {
    // Trimming comes before the repeat check, so " a" and "a" count as one URL.
    std::string url(TrimSpace(c));
    if (url.empty()) return Fail(Errorf("repository URL cannot be empty"));
    // The set takes its own copy, so the string can then be moved into the result.
    if (seen.insert(url).second) out.push_back(std::move(url));
  }
  return out;
}

// Fills the "repo" node that the root must already hold: buildRoot adds the top-level commands
// before it attaches the families. Without that node nothing is attached, `checkout` included.
void AttachRepo(cli::Command& root) {
  cli::Command* repo = root.Child("repo");
  if (repo == nullptr) return;

  cli::Command& list = repo->Add("list", "List workspace repositories");
  list.long_desc =
      "List the current workspace's repository registry: the workspace-level repositories, separate from the\n"
      "resources of single projects.";
  list.args = cli::NoArgs();
  list.run = runRepoList;
  list.define_flags = [](cli::Command& c) { c.Flags().String("output", "", "table", kOutputUsage); };

  cli::Command& add = repo->Add("add [url]...", "Add repositories to the workspace registry");
  add.long_desc =
      "Add one or more repository URLs to the current workspace's repository registry. URLs already registered\n"
      "are not duplicated. For context that belongs to one project, use the project's resources instead.";
  // Unlike `list`, no argument rule is set here or for `remove`: URLs may come from --url alone,
  // so repoURLsFromArgsAndFlags does the check for at least one.
  add.run = runRepoAdd;
  add.define_flags = [](cli::Command& c) {
    c.Flags().StringArray("url", "", {}, "Repository URL to add (may be repeated)");
    // The default equals an explicit "", so runRepoAdd has to ask whether the flag was changed
    // rather than look at its value.
    c.Flags().String("description", "", "", "Optional description; only valid when adding one URL");
    // `add` and `remove` print JSON unless told otherwise, while `list` defaults to a table.
    c.Flags().String("output", "", "json", kOutputUsage);
  };

  cli::Command& remove = repo->Add("remove [url]...", "Remove repositories from the workspace registry");
  remove.long_desc = "Remove one or more repository URLs from the current workspace's repository registry.";
  remove.aliases = {"rm"};
  remove.run = runRepoRemove;
  remove.define_flags = [](cli::Command& c) {
    c.Flags().StringArray("url", "", {}, "Repository URL to remove (may be repeated)");
    c.Flags().String("output", "", "json", kOutputUsage);
  };

  attachRepoCheckout(*repo);
}

}  // namespace kelm::cmd
