// The two registries of paths in use by tasks: environment roots and
// per-agent stores. Both follow one design, kept in one place below; see
// daemon.h for the contract.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "daemon/lifecycle/daemon.h"
#include "platform/path_rules.h"

namespace kelm::daemon {
namespace {

// One path in two spellings: a task may name its prior root as the server
// gave it back ("C:/Users/…/root"), garbage collection as it lists the
// workspaces root ("C:\Users\…\root").
bool samePath(const std::string& a, const std::string& b) {
  if (a == b) return true;
  const platform::PathRules& rules = platform::HostPathRules();
  return rules.SamePathText(rules.Clean(a), rules.Clean(b));
}

std::map<std::string, int64_t>::iterator findUse(std::map<std::string, int64_t>& uses, const std::string& path) {
  auto it = uses.find(path);
  if (it != uses.end()) return it;
  for (it = uses.begin(); it != uses.end(); ++it) {
    if (samePath(it->first, path)) return it;
  }
  return uses.end();
}

bool reservedAs(const std::set<std::string>& deleting, const std::string& path) {
  if (deleting.contains(path)) return true;
  for (const auto& d : deleting) {
    if (samePath(d, path)) return true;
  }
  return false;
}

// One registry: a use count per path and the paths reserved for deletion,
// under mu, with cond woken whenever a reservation ends.
struct registryRef {
  std::mutex& mu;
  std::condition_variable& cond;
  std::map<std::string, int64_t>& uses;
  std::set<std::string>& deleting;

  void mark(const std::string& path) {
    if (path.empty()) return;
    std::unique_lock l(mu);
    cond.wait(l, [&] { return !reservedAs(deleting, path); });
    auto it = findUse(uses, path);
    if (it == uses.end()) it = uses.emplace(path, 0).first;
    ++it->second;
  }

  void unmark(const std::string& path) {
    if (path.empty()) return;
    std::lock_guard l(mu);
    auto it = findUse(uses, path);
    if (it == uses.end()) return;
    if (it->second > 1) {
      --it->second;
    } else {
      uses.erase(it);
    }
  }

  bool active(const std::string& path) {
    if (path.empty()) return false;
    std::lock_guard l(mu);
    auto it = findUse(uses, path);
    return it != uses.end() && it->second > 0;
  }

  std::pair<std::function<void()>, bool> reserve(const std::string& path) {
    if (path.empty()) return {{}, false};
    {
      std::lock_guard l(mu);
      auto it = findUse(uses, path);
      if ((it != uses.end() && it->second > 0) || reservedAs(deleting, path)) return {{}, false};
      deleting.insert(path);
    }
    // A second call of the same release must not end a reservation some
    // later collection has taken for the same path.
    auto released = std::make_shared<std::atomic<bool>>(false);
    registryRef self = *this;
    return {[self, path, released]() mutable {
              if (released->exchange(true)) return;
              {
                std::lock_guard l(self.mu);
                self.deleting.erase(path);
              }
              self.cond.notify_all();
            },
            true};
  }
};

registryRef envRoots(Daemon& d) {
  return {d.activeEnvRootsMu, d.activeEnvRootsCond, d.activeEnvRoots, d.deletingEnvRoots};
}
registryRef stores(Daemon& d) { return {d.activeStoresMu, d.activeStoresCond, d.activeStores, d.deletingStores}; }

}  // namespace

void Daemon::markActiveEnvRoot(const std::string& path) { envRoots(*this).mark(path); }
void Daemon::unmarkActiveEnvRoot(const std::string& path) { envRoots(*this).unmark(path); }
bool Daemon::isActiveEnvRoot(const std::string& path) { return envRoots(*this).active(path); }
std::pair<std::function<void()>, bool> Daemon::reserveEnvRootForGC(const std::string& path) {
  return envRoots(*this).reserve(path);
}

void Daemon::markActiveStore(const std::string& path) { stores(*this).mark(path); }
void Daemon::unmarkActiveStore(const std::string& path) { stores(*this).unmark(path); }
std::pair<std::function<void()>, bool> Daemon::reserveStoreForDeletion(const std::string& path) {
  return stores(*this).reserve(path);
}

}  // namespace kelm::daemon
