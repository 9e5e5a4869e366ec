#pragma once
// Mid-run human guidance: per-task capacity-1 queues that tell a running
// task's guidance worker that new guidance may be waiting. Only the record
// the Daemon embeds lives here until the guidance worker lands.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "daemon/waits.h"

namespace kelm::daemon::support {

struct taskSupplementSignals {
  std::mutex mu;
  // Task id to its signal queue; entries are made by a task's first
  // subscription. Under mu.
  std::map<std::string, std::shared_ptr<wakeupQueue>> byTask;
};

}  // namespace kelm::daemon::support
