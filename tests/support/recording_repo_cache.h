#pragma once
// A repoCacheBackend double that records its calls and answers from
// scripted results; it never runs git or touches the disk. Safe for
// concurrent use: the daemon calls it from background workers.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/repo_cache_backend.h"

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
  Result<daemon::WorktreeResult> CreateWorktree(const daemon::WorktreeParams&) override {
    return Fail(Error::New("recording cache makes no checkouts"));
  }
  std::string Lookup(const std::string&, const std::string&) const override { return ""; }
  Status Sync(const std::string& workspaceID, const std::vector<daemon::RepoInfo>& repos) override {
    std::lock_guard l(mu_);
    SyncCall call{workspaceID, {}};
    for (const auto& r : repos) call.urls.push_back(r.URL);
    syncs_.push_back(std::move(call));
    cv_.notify_all();
    if (syncError) return Fail(syncError);
    return {};
  }
  Status WithRepoLock(const std::string&, const std::function<Status()>& fn) override { return fn(); }

  // The error every Sync answers with; set before the daemon uses the cache.
  Error syncError;

  // The Sync calls so far.
  std::vector<SyncCall> Syncs() const {
    std::lock_guard l(mu_);
    return syncs_;
  }
  // Waits in real time (background workers) until n Sync calls were made.
  bool WaitSyncs(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return syncs_.size() >= n; });
  }

 private:
  std::string root_ = "/nonexistent/.repos";
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<SyncCall> syncs_;
};

}  // namespace kelm::test
