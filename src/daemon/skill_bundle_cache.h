#pragma once
// The daemon's single on-disk cache of resolved skill bundles below
// "<workspaces root>/.skill-cache/v1", shared by every task, with one lock
// per bundle reference. Only the record that daemon construction fills
// lives here until the cache's own operations land.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"

namespace kelm::daemon {

struct SkillBundleCache {
  std::string root;  // set once
  // The file-system operations the cache goes through, so tests can make
  // them fail. Set once.
  std::function<Status(const std::string& from, const std::string& to)> rename;
  std::function<Status(const std::string& path)> removeAll;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<std::mutex>> locks;  // under mu; per bundle key
};

// The cache at root with the platform's rename and link-safe recursive
// removal and no locks yet. Touches no file.
std::shared_ptr<SkillBundleCache> newSkillBundleCache(std::string root);

}  // namespace kelm::daemon
