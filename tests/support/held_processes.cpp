/*
 * Keeps opened process handles in the order they were held and acts on a process only through its
 * handle; an id serves just as a search key.
 */
#include "support/held_processes.h"

#include <utility>

namespace kelm::test {

HeldProcesses::~HeldProcesses() { (void)EndAll(); }

bool HeldProcesses::Hold(pid_t pid) {
  auto opened = platform::OpenedProcess::Open(pid);
  if (!opened) return false;
  held_.push_back(std::move(*opened));
  return true;
}

const platform::OpenedProcess* HeldProcesses::find(pid_t pid) const {
  // Newest first: if id 41 was held twice, Running and End reach the later entry, and the older
  // one waits for EndAll.
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
    if (it->Pid() == pid) return &*it;
  }
  return nullptr;
}

bool HeldProcesses::Running(pid_t pid) const {
  const platform::OpenedProcess* p = find(pid);
  return p != nullptr && !p->Ended();
}

void HeldProcesses::End(pid_t pid) {
  const platform::OpenedProcess* p = find(pid);
  if (p != nullptr && !p->Ended()) (void)p->Kill();
}

std::vector<pid_t> HeldProcesses::EndAll() {
  std::vector<pid_t> ended;
  for (const platform::OpenedProcess& p : held_) {
    if (p.Ended()) continue;
    (void)p.Kill();
    ended.push_back(p.Pid());
  }
  held_.clear();
  return ended;
}

}  // namespace kelm::test
