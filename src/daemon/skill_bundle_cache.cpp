/*
 * Fills a heap-allocated cache record, which its mutex keeps from being copied or moved, and
 * points its file operations at the platform's own.
 */
#include "daemon/skill_bundle_cache.h"

#include "platform/fs.h"
#include "platform/remove_all.h"

namespace kelm::daemon {

std::shared_ptr<SkillBundleCache> newSkillBundleCache(std::string root) {
  auto c = std::make_shared<SkillBundleCache>();
  c->root = std::move(root);
  c->rename = [](const std::string& from, const std::string& to) { return platform::Rename(from, to); };
  c->removeAll = [](const std::string& path) { return platform::RemoveAll(path); };
  return c;
}

}  // namespace kelm::daemon
