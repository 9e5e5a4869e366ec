#include "daemon/repo_cache_backend.h"

namespace kelm::daemon {
namespace {

// The least cache there is until the repository cache lands: it knows its
// root and logger and nothing else.
class rootOnlyRepoCache final : public repoCacheBackend {
 public:
  rootOnlyRepoCache(std::string root, Logger logger) : root_(std::move(root)), logger_(std::move(logger)) {}
  const std::string& Root() const override { return root_; }

 private:
  const std::string root_;
  const Logger logger_;
};

}  // namespace

std::shared_ptr<repoCacheBackend> newRepoCache(std::string root, Logger logger) {
  return std::make_shared<rootOnlyRepoCache>(std::move(root), std::move(logger));
}

}  // namespace kelm::daemon
