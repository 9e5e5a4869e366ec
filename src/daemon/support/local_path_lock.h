#pragma once
// Local-directory assignments let a task run in a directory of the user's
// machine; at most one task may work in one real directory path at a time.
// LocalPathLocker holds those per-path locks. Only the record that daemon
// construction fills lives here until the locker's operations land.

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kelm::daemon::support {

// One held path lock; its members land with the locker's operations.
struct localPathLockEntry;

struct LocalPathLocker {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<localPathLockEntry>> locks;  // real path to lock; under mu
};

}  // namespace kelm::daemon::support
