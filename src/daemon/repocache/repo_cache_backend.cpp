#include "daemon/repocache/repo_cache_backend.h"

#include "daemon/repocache/cache.h"

namespace kelm::daemon {

std::shared_ptr<repoCacheBackend> newRepoCache(std::string root, Logger logger, Clock& clock) {
  return std::make_shared<repocache::Cache>(std::move(root), std::move(logger), clock);
}

}  // namespace kelm::daemon
