#pragma once
// A repoCacheBackend double that records its calls and answers from
// scripted results; it never runs git or touches the disk. Safe for
// concurrent use: the daemon calls it from background workers.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "daemon/repocache/repo_cache_backend.h"
#include "support/local_checks.h"

namespace kelm::test {

class RecordingRepoCache : public daemon::repoCacheBackend {
 public:
  struct SyncCall {
    std::string workspaceID;
    std::vector<std::string> urls;
  };

  const std::string& Root() const override { return root_; }
  std::string BarePath(const std::string& workspaceID, const std::string& url) const override {
    return root_ + "/" + workspaceID + "/" + url;
  }
  Result<daemon::WorktreeResult> CreateWorktree(const daemon::WorktreeParams& p) override {
    return CreateWorktreeContext(Background(), p);
  }
  Result<daemon::WorktreeResult> CreateWorktreeContext(const Context& ctx, const daemon::WorktreeParams& p) override {
    {
      std::lock_guard l(mu_);
      worktrees_.push_back(p);
    }
    if (worktree) return worktree(ctx, p);
    return Fail(Error::New("recording cache makes no checkouts"));
  }
  // A mirror exists for the URLs synced so far (when syncMirrors) and for
  // those added with AddMirror.
  std::string Lookup(const std::string& workspaceID, const std::string& url) const override {
    std::lock_guard l(mu_);
    return mirrors_.contains(workspaceID + "\n" + url) ? BarePath(workspaceID, url) : "";
  }
  Status Sync(const std::string& workspaceID, const std::vector<daemon::RepoInfo>& repos) override {
    std::lock_guard l(mu_);
    SyncCall call{workspaceID, {}};
    for (const auto& r : repos) {
      call.urls.push_back(r.URL);
      if (syncMirrors && !syncError) mirrors_.insert(workspaceID + "\n" + r.URL);
    }
    syncs_.push_back(std::move(call));
    cv_.notify_all();
    if (syncError) return Fail(syncError);
    return {};
  }
  Status WithRepoLock(const std::string&, const std::function<Status()>& fn) override { return fn(); }

  // The error every Sync answers with; set before the daemon uses the cache.
  Error syncError;
  // Whether a successful Sync leaves mirrors behind.
  bool syncMirrors = false;
  // The answer of CreateWorktreeContext; unset: an error.
  std::function<Result<daemon::WorktreeResult>(const Context&, const daemon::WorktreeParams&)> worktree;

  void AddMirror(const std::string& workspaceID, const std::string& url) {
    std::lock_guard l(mu_);
    mirrors_.insert(workspaceID + "\n" + url);
  }
  std::vector<daemon::WorktreeParams> Worktrees() const {
    std::lock_guard l(mu_);
    return worktrees_;
  }

  // The Sync calls so far.
  std::vector<SyncCall> Syncs() const {
    std::lock_guard l(mu_);
    return syncs_;
  }
  // Waits in real time (background workers) until n Sync calls were made.
  bool WaitSyncs(size_t n, std::chrono::milliseconds limit = kHangGuard) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return syncs_.size() >= n; });
  }

 private:
  std::string root_ = "/nonexistent/.repos";
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<SyncCall> syncs_;
  std::vector<daemon::WorktreeParams> worktrees_;
  std::set<std::string> mirrors_;
};

}  // namespace kelm::test
