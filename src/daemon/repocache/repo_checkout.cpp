// Task repositories of tracked workspaces, their readiness, and the
// loopback route through which an agent inside a running task asks for a
// checkout of another repository of its workspace.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/strings.h"
#include "cli/transport/client.h"
#include "cli/input/path_resolve.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/operations.h"
#include "daemon/repocache/naming.h"
#include "daemon/repocache/repo_lock.h"
#include "net/url_redact.h"
#include "platform/path.h"

namespace kelm::daemon {

namespace {

// The oldest command-line program that sends the task credential.
constexpr std::string_view kRepoCheckoutMinCLIVersion = "v0.4.30";

// How long a checkout that asked with retry_busy waits for the mirror's
// lock before it is told to come back.
constexpr Duration kRepoBusyLockWait = std::chrono::seconds(10);
// A checkout whose bound runs out while it waits for the mirror's lock, or
// whose last attempt comes after the bound, waits this much longer: a
// holder cut at the same bound lets the lock go moments after it.
constexpr Duration kRepoCheckoutGrace = std::chrono::seconds(10);

#ifdef _WIN32
constexpr std::string_view kListCopiesCommand = "where.exe kelm";
#else
constexpr std::string_view kListCopiesCommand = "which -a kelm";
#endif

}  // namespace

const Error& errRepoNotConfigured() {
  static const Error e = Error::New("repo is not configured for this workspace");
  return e;
}

// ---- task repositories ----

void Daemon::registerTaskRepos(const std::string& workspaceID, const std::string& taskID,
                               const std::vector<RepoData>& repos) {
  if (repos.empty()) return;
  std::vector<std::pair<std::string, bool>> kept;  // URL, tracked before
  {
    std::lock_guard lock(mu);
    auto it = workspaces.find(workspaceID);
    if (it == workspaces.end() || !it->second) return;
    workspaceState& ws = *it->second;
    for (const auto& r : repos) {
      std::string url = TrimSpaceCopy(r.URL);
      if (url.empty()) continue;
      const bool before = ws.allowedRepoURLs.contains(url) || ws.taskRepoURLs.contains(url);
      ws.taskRepoURLs.insert(url);
      if (!taskID.empty()) ws.taskRepoRefs[taskID].try_emplace(url, TrimSpaceCopy(r.Ref));
      kept.emplace_back(std::move(url), before);
    }
  }
  std::vector<RepoData> toSync;
  for (const auto& [url, before] : kept) {
    if (before && repoCache && !repoCache->Lookup(workspaceID, url).empty()) continue;
    if (std::any_of(toSync.begin(), toSync.end(), [&](const RepoData& r) { return r.URL == url; })) continue;
    toSync.push_back(RepoData{url, "", ""});
  }
  startWorkspaceRepoSync(workspaceID, std::move(toSync));
}

std::string Daemon::taskRepoDefaultRef(const std::string& workspaceID, const std::string& taskID,
                                       const std::string& url) {
  const std::string task = TrimSpaceCopy(taskID), u = TrimSpaceCopy(url);
  if (task.empty() || u.empty()) return "";
  std::lock_guard lock(mu);
  auto it = workspaces.find(workspaceID);
  if (it == workspaces.end() || !it->second) return "";
  auto t = it->second->taskRepoRefs.find(task);
  if (t == it->second->taskRepoRefs.end()) return "";
  auto r = t->second.find(u);
  return r == t->second.end() ? "" : TrimSpaceCopy(r->second);
}

void Daemon::clearTaskRepoRefs(const std::string& workspaceID, const std::string& taskID) {
  const std::string task = TrimSpaceCopy(taskID);
  if (task.empty()) return;
  std::lock_guard lock(mu);
  auto it = workspaces.find(workspaceID);
  if (it == workspaces.end() || !it->second) return;
  it->second->taskRepoRefs.erase(task);
}

bool Daemon::workspaceRepoAllowed(const std::string& workspaceID, const std::string& url) {
  std::lock_guard lock(mu);
  auto it = workspaces.find(workspaceID);
  if (it == workspaces.end() || !it->second) return false;
  return it->second->allowedRepoURLs.contains(url) || it->second->taskRepoURLs.contains(url);
}

bool Daemon::repoBarePathIsLive(const std::string& barePath) {
  if (!repoCache || barePath.empty()) return false;
  std::lock_guard lock(mu);
  for (const auto& [id, ws] : workspaces) {
    if (!ws) continue;
    for (const auto* urls : {&ws->allowedRepoURLs, &ws->taskRepoURLs}) {
      for (const auto& url : *urls) {
        if (repoCache->BarePath(id, url) == barePath) return true;
      }
    }
  }
  return false;
}

bool Daemon::workspaceCoAuthoredByEnabled(const std::string& workspaceID) {
  std::string text;
  {
    std::lock_guard lock(mu);
    auto it = workspaces.find(workspaceID);
    if (it == workspaces.end() || !it->second) return true;
    text = it->second->settings.text;
  }
  if (TrimSpace(text).empty()) return true;
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return true;
  if (auto g = j.find("github_enabled"); g != j.end() && g->is_boolean() && !g->get<bool>()) return false;
  if (auto c = j.find("co_authored_by_enabled"); c != j.end() && c->is_boolean()) return c->get<bool>();
  return true;
}

Result<WorkspaceReposResponse> Daemon::refreshWorkspaceRepos(const Context& ctx, const std::string& workspaceID) {
  auto [limited, cancel] = WithTimeout(ctx, std::chrono::seconds(30), *clock);
  auto resp = client->GetWorkspaceRepos(limited, workspaceID);
  cancel();
  if (!resp) return resp;
  {
    std::lock_guard lock(mu);
    if (auto it = workspaces.find(workspaceID); it != workspaces.end() && it->second) {
      workspaceState& ws = *it->second;
      ws.reposVersion = resp->ReposVersion;
      ws.allowedRepoURLs.clear();
      for (const auto& r : resp->Repos) {
        if (!r.URL.empty()) ws.allowedRepoURLs.insert(r.URL);
      }
      ws.settings = resp->Settings;
    }
  }
  publishCoAuthoredByState(workspaceID, [this](const std::string& w) { return workspaceCoAuthoredByEnabled(w); });
  return resp;
}

Duration Daemon::repoCheckoutBound() const {
  return repoSyncWait > Duration::zero() ? repoSyncWait : Duration(repocache::kRepoSyncWaitLimit);
}

Status Daemon::ensureRepoReady(const Context& ctx, const std::string& workspaceID, const std::string& url) {
  return ensureRepoReady(ctx, workspaceID, url, clock->Now() + repoCheckoutBound());
}

Status Daemon::ensureRepoReady(const Context& ctx, const std::string& workspaceID, const std::string& rawURL,
                               TimePoint deadline) {
  if (!repoCache) return Fail(Error::New("repo cache not initialized"));
  const std::string url = TrimSpaceCopy(rawURL);
  std::shared_ptr<workspaceState> ws;
  {
    std::lock_guard lock(mu);
    if (auto it = workspaces.find(workspaceID); it != workspaces.end()) ws = it->second;
  }
  if (!ws) return Fail(Errorf("workspace is not watched by this daemon: {}", workspaceID));
  auto ready = [&] { return workspaceRepoAllowed(workspaceID, url) && !repoCache->Lookup(workspaceID, url).empty(); };
  const bool readyAtEntry = ready();

  // Every wait below (the workspace's refresh lock, a sync under way, the
  // sync run here with its repository locks) ends at one deadline; only the
  // refresh of the list has a limit of its own (30 s). The agent's command
  // gives up later than both together, so it reads this answer. The
  // request's own end still ends every wait at once.
  const Duration limit = repoCheckoutBound();
  const std::string safeURL = net::RedactURL(url);
  const std::string waitedFor = FormatDuration(limit);

  {
    auto [bounded, cancel] = WithDeadline(ctx, deadline, *clock);
    auto st = ws->repoRefreshMu.Lock(bounded);
    cancel();
    if (!st) {
      if (ctx.Done()) return Fail(Cause(ctx));
      return Fail(Errorf("repo {} is not ready after {}: another checkout of this workspace is still making its "
                         "repositories ready",
                         safeURL, waitedFor));
    }
  }
  struct unlocker {
    contextLock& l;
    ~unlocker() { l.Unlock(); }
  } release{ws->repoRefreshMu};

  // Made ready by another caller while this one waited: its refresh is
  // fresh enough.
  if (!readyAtEntry && ready()) return {};
  // Refreshed even when ready at entry, so that a repository the server has
  // since dropped is refused although its mirror is still here.
  auto list = refreshWorkspaceRepos(ctx, workspaceID);  // bounded by its own limit
  if (!list) return Fail(Wrap(list.error(), "refresh workspace repos"));
  if (!workspaceRepoAllowed(workspaceID, url)) return Fail(errRepoNotConfigured());
  if (!repoCache->Lookup(workspaceID, url).empty()) return {};

  // A sync that is cloning it already (a new task's repositories, a new
  // workspace's) is waited for: the first checkout of a new repository must
  // not fail only because the clone takes seconds. One that is still under
  // way at the bound is left to go on (the next checkout finds its mirror);
  // this one ends, rather than queue behind that clone for the repository's
  // lock.
  repocache::SyncWait waited;
  if (const std::string bare = repoCache->BarePath(workspaceID, url); !bare.empty()) {
    auto [bounded, cancel] = WithDeadline(ctx, deadline, *clock);
    auto r = repoCache->WaitForSync(bounded, bare);
    cancel();
    if (ctx.Done()) return Fail(Cause(ctx));
    const bool stillUnderWay = !r.has_value();
    if (r) waited = std::move(*r);
    const bool synced = !repoCache->Lookup(workspaceID, url).empty();
    if (waited.waited || stillUnderWay) {
      logger.Info("repo checkout waited for a sync under way",
                  {{"workspace_id", workspaceID},
                   net::URLLogField(url),
                   {"synced", synced},
                   {"still_under_way", stillUnderWay}});
    }
    if (stillUnderWay && !synced) {
      return Fail(Errorf("repo is configured but not synced: the clone of {} is still under way after {}", safeURL,
                         waitedFor));
    }
  }
  if (!repoCache->Lookup(workspaceID, url).empty()) return {};

  auto [bounded, cancel] = WithDeadline(ctx, deadline, *clock);
  syncWorkspaceReposContext(bounded, workspaceID, list->Repos);
  const bool cut = bounded.Done();
  cancel();
  if (ctx.Done()) return Fail(Cause(ctx));
  if (repoCache->Lookup(workspaceID, url).empty()) {
    if (cut) {
      return Fail(Errorf("repo is configured but not synced: the sync of {} did not finish within {}", safeURL,
                         waitedFor));
    }
    std::string last = workspaceLastRepoSyncErr(workspaceID);
    if (last.empty() && waited.err) last = waited.err.Message();
    if (last.empty()) return Fail(Error::New("repo is configured but not synced"));
    return Fail(Errorf("repo is configured but not synced: {}", last));
  }
  return {};
}

// ---- the checkout route ----

void Daemon::registerActiveRepoCheckoutTask(const std::string& token, const std::string& workspaceID,
                                            const std::string& taskID, const std::string& agentID,
                                            const std::string& agentName, const std::string& workDir) {
  std::unique_lock lock(repoCheckoutTasksMu);
  repoCheckoutTasks[token] = kelm::daemon::activeRepoCheckoutTask{workspaceID, taskID, agentID, agentName, workDir};
}

void Daemon::clearActiveRepoCheckoutTask(const std::string& token) {
  std::unique_lock lock(repoCheckoutTasksMu);
  repoCheckoutTasks.erase(token);
}

std::pair<kelm::daemon::activeRepoCheckoutTask, Daemon::repoCheckoutVerdict> Daemon::activeRepoCheckoutTask(
    const net::ServerRequest& req) const {
  const std::string header = TrimSpaceCopy(req.headers.Get("Authorization"));
  constexpr std::string_view scheme = "Bearer ";
  if (header.size() < scheme.size() || !header.starts_with(scheme)) return {{}, repoCheckoutVerdict::missing};
  const std::string token = TrimSpaceCopy(std::string_view(header).substr(scheme.size()));
  if (token.empty()) return {{}, repoCheckoutVerdict::missing};
  std::shared_lock lock(repoCheckoutTasksMu);
  auto it = repoCheckoutTasks.find(token);
  if (it == repoCheckoutTasks.end()) return {{}, repoCheckoutVerdict::unbound};
  return {it->second, repoCheckoutVerdict::bound};
}

std::string Daemon::repoCheckoutAuthErrorMessage(repoCheckoutVerdict verdict) const {
  if (verdict == repoCheckoutVerdict::unbound) {
    return "repo checkout credential is not bound to a task running in this daemon: the task it belongs to has "
           "already finished, or the daemon restarted after this agent started. Repo checkout is only available "
           "while the task that owns this workdir is still running.";
  }
  std::string msg = "repo checkout requires an active task credential, and this request carried none. ";
  msg += fmt::format("The kelm CLI has sent that credential since {}, so this request came from an older `kelm` binary",
                     kRepoCheckoutMinCLIVersion);
  if (const std::string v = TrimSpaceCopy(cfg.CLIVersion); !v.empty()) msg += fmt::format(" (this daemon runs {})", v);
  msg += fmt::format(
      " and will fail every time, not intermittently. List every copy on PATH with `{}`, check each one's version, "
      "then upgrade the stale one with `kelm update` — it handles Homebrew and direct installs on every platform.",
      kListCopiesCommand);
  if (ops().selfExecutable) {
    if (auto self = ops().selfExecutable(); self && !self->empty()) {
      msg += " This daemon started from " + *self;
      if (const std::string reason = reloadPending(); !reason.empty()) {
        msg += ", whose on-disk copy has since changed (" + reason + ")";
      }
      msg += "; check that copy's version before running it directly.";
    }
  }
  return msg;
}

Result<std::string> authorizeRepoCheckoutWorkDir(const platform::PathRules& rules, const platform::LinkFileSystem& fs,
                                                 const std::string& boundDir, const std::string& requested) {
  auto absolute = [&](const std::string& p) -> Result<std::string> {
    if (rules.IsAbs(p)) return rules.Clean(p);
    auto wd = fs.Getwd();
    if (!wd) return Fail(wd.error());
    return rules.Join(*wd, p);
  };
  auto bound = absolute(boundDir);
  if (!bound) return Fail(bound.error());
  auto want = absolute(requested);
  if (!want) return Fail(want.error());
  auto boundReal = cli::evalPath(rules, fs, *bound);
  if (!boundReal) return Fail(Wrap(boundReal.error(), "resolve task workdir"));
  auto wantReal = cli::evalPath(rules, fs, *want);
  if (!wantReal) return Fail(Wrap(wantReal.error(), "resolve requested workdir"));
  auto rel = rules.Rel(*boundReal, *wantReal);
  if (!rel) return Fail(rel.error());
  if (*rel != "." && !rules.IsLocal(*rel)) return Fail(Errorf("{} is not inside {}", *wantReal, *boundReal));
  return *wantReal;
}

net::Handler Daemon::repoCheckoutHandler() {
  std::weak_ptr<Daemon> weak = weak_from_this();
  return [weak](net::ResponseWriter& w, const net::ServerRequest& req) {
    if (req.method != "POST") return net::WriteTextError(w, 405, "method not allowed");
    auto d = weak.lock();
    if (!d) return net::WriteTextError(w, 503, "daemon is shutting down");

    auto [binding, verdict] = d->activeRepoCheckoutTask(req);
    if (verdict != repoCheckoutVerdict::bound) {
      d->logger.Warn("repo checkout rejected",
                     {{"reason", verdict == repoCheckoutVerdict::missing ? "no_credential" : "unknown_credential"},
                      {"min_cli_version", std::string(kRepoCheckoutMinCLIVersion)},
                      {"daemon_version", d->cfg.CLIVersion}});
      return net::WriteTextError(w, 401, d->repoCheckoutAuthErrorMessage(verdict));
    }

    std::string url, workspaceID, workdir, ref, taskID, mode;
    bool retryBusy = false, fresh = false;
    int64_t elapsedMs = 0;
    try {
      const auto body = nlohmann::json::parse(req.body);
      if (!body.is_object()) throw std::runtime_error("body is not a JSON object");
      auto str = [&](const char* key, std::string& out) {
        if (auto it = body.find(key); it != body.end() && !it->is_null()) out = it->get<std::string>();
      };
      auto flag = [&](const char* key, bool& out) {
        if (auto it = body.find(key); it != body.end() && !it->is_null()) out = it->get<bool>();
      };
      str("url", url);
      str("workspace_id", workspaceID);
      str("workdir", workdir);
      str("ref", ref);
      str("task_id", taskID);
      str("checkout_mode", mode);
      std::string ignoredAgentName;  // the bound agent name is used
      str("agent_name", ignoredAgentName);
      flag("retry_busy", retryBusy);
      flag("fresh", fresh);
      if (auto it = body.find("elapsed_ms"); it != body.end() && !it->is_null()) {
        // A JSON integer of milliseconds (a negative one counts as 0, and
        // one above the signed range is as spent as any beyond the bound);
        // anything else is a malformed body.
        if (it->is_number_unsigned()) {
          elapsedMs = static_cast<int64_t>(
              std::min<uint64_t>(it->get<uint64_t>(), uint64_t(std::numeric_limits<int64_t>::max())));
        } else if (it->is_number_integer()) {
          elapsedMs = it->get<int64_t>();
        } else {
          throw std::runtime_error("elapsed_ms is not an integer");
        }
      }
    } catch (const std::exception& e) {
      return net::WriteTextError(w, 400, std::string("invalid request body: ") + e.what());
    }
    url = TrimSpaceCopy(url);
    if (url.empty()) return net::WriteTextError(w, 400, "url is required");
    if (workspaceID.empty()) return net::WriteTextError(w, 400, "workspace_id is required");
    if (workdir.empty()) return net::WriteTextError(w, 400, "workdir is required");
    if (!mode.empty() && mode != "isolated") return net::WriteTextError(w, 400, "invalid checkout_mode");
    if (workspaceID != binding.WorkspaceID || taskID != binding.TaskID) {
      return net::WriteTextError(w, 403, "repo checkout task context does not match the active task");
    }
    auto dir = authorizeRepoCheckoutWorkDir(platform::HostPathRules(), platform::HostLinkFileSystem(),
                                            binding.WorkDir, workdir);
    if (!dir) return net::WriteTextError(w, 403, "repo checkout workdir is not owned by the active task");
    if (!d->repoCache) return net::WriteTextError(w, 500, "repo cache not initialized");

    // One bound for the repository's readiness, the mirror's lock and its
    // fetch together, counted from the command's first attempt (it says how
    // long ago that was when it asks again after a busy answer): a server
    // that accepts and never answers, or whatever holds the mirror, must
    // cost the agent that bound, not its whole limit.
    const Duration bound = d->repoCheckoutBound();
    const TimePoint arrived = d->clock->Now();
    // Clamped as a count of milliseconds: a huge value must not overflow
    // on its way to the clock's unit.
    const int64_t boundMs = std::chrono::duration_cast<std::chrono::milliseconds>(bound).count();
    const Duration elapsed = std::chrono::milliseconds(std::clamp<int64_t>(elapsedMs, 0, boundMs));
    const TimePoint askedAt = arrived - elapsed;
    const TimePoint deadline = askedAt + bound;
    const TimePoint lastCall = deadline + kRepoCheckoutGrace;
    // The URL may carry credentials (https://user:token@host/...): log
    // records get it through URLLogField only, which masks them.
    if (auto st = d->ensureRepoReady(req.ctx, binding.WorkspaceID, url, arrived < deadline ? deadline : lastCall);
        !st) {
      if (req.ctx.Done()) {
        d->logger.Debug("repo checkout readiness cancelled", {net::URLLogField(url), {"error", st.error()}});
        return;
      }
      d->logger.Error("repo checkout readiness failed",
                      {{"workspace_id", binding.WorkspaceID}, net::URLLogField(url), {"error", st.error()}});
      return net::WriteTextError(w, Is(st.error(), errRepoNotConfigured()) ? 400 : 500, st.error().Message());
    }

    ref = TrimSpaceCopy(ref);
    if (ref.empty()) ref = d->taskRepoDefaultRef(binding.WorkspaceID, binding.TaskID, url);
    WorktreeParams p;
    p.WorkspaceID = binding.WorkspaceID;
    p.TaskID = binding.TaskID;
    p.AgentName = binding.AgentName;
    p.RepoURL = url;
    p.WorkDir = *dir;
    p.Ref = ref;
    p.CoAuthoredByEnabled = d->workspaceCoAuthoredByEnabled(binding.WorkspaceID);
    p.LockWaitTimeout =
        retryBusy ? std::clamp(lastCall - d->clock->Now(), Duration(std::chrono::milliseconds(1)), kRepoBusyLockWait)
                  : Duration(0);
    p.AskedAt = askedAt;
    p.IsolatedGitMetadata = mode == "isolated";
    p.Fresh = fresh;
    // What readiness left of the bound; a fetch that runs out of it is a
    // failed fetch, and the checkout goes on with the mirror as it is. A
    // bound already spent (readiness has just synced the mirror) leaves the
    // fetch a moment only.
    p.FetchTimeout = std::max(deadline - d->clock->Now(), Duration(std::chrono::milliseconds(1)));

    auto res = d->repoCache->CreateWorktreeContext(req.ctx, p);
    if (res) {
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(repocache::WorktreeResultJSON(*res) + "\n");
      return;
    }
    if (retryBusy && Is(res.error(), repocache::ErrRepoBusy()) && d->clock->Now() < deadline) {
      w.Header().Set("X-Kelm-Retryable", "repo-busy");
      w.Header().Set("Retry-After", fmt::format("{:.0f}", 2.0));
      return net::WriteTextError(w, 503, "repository is busy with another operation; retry later");
    }
    if (retryBusy && Is(res.error(), repocache::ErrRepoBusy())) {
      // The bound has run out: this is the last answer.
      res = Fail(WrapWithText(res.error(), fmt::format("{} (another operation still held it after {})",
                                                       res.error().Message(), FormatDuration(bound))));
    }
    if (req.ctx.Done()) {
      d->logger.Debug("repo checkout cancelled", {net::URLLogField(url), {"error", res.error()}});
      return;
    }
    d->logger.Error("repo checkout failed", {net::URLLogField(url), {"error", res.error()}});
    net::WriteTextError(w, 500, res.error().Message());
  };
}

}  // namespace kelm::daemon
