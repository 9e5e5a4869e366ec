#pragma once
// A process named by pid and start time, for the owned-tree tests: a pid
// that another process took since is never taken for the one named. Test
// code only.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/proc_scan.h"

namespace kelm::platform::testing {

struct NamedProcess {
  pid_t pid = 0;
  uint64_t start = 0;
  // Alive (not a zombie) and still the process that was named.
  bool running() const {
    auto p = ReadProcInfo(pid);
    return p && p->alive() && p->start_time == start;
  }
};

// pid as it is now (start 0 when it is gone).
inline NamedProcess Named(pid_t pid) {
  NamedProcess n{pid, 0};
  if (auto p = ReadProcInfo(pid)) n.start = p->start_time;
  return n;
}

// A killed process ends a moment after the signal: polls for up to 10 s.
inline bool EndsSoon(const NamedProcess& n) {
  for (int i = 0; i < 1000; ++i) {
    if (!n.running()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace kelm::platform::testing
