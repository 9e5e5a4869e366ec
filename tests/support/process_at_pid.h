#pragma once
// A process of the test program's own that takes one given id, for tests
// that show what becomes of an id whose process ended once another process
// has it. Linux only: the child is made with clone3's set_tid, which needs
// CAP_SYS_ADMIN over the pid namespace; elsewhere, or where the system
// refuses, Start fails and says why (a test skips with that reason).
//
// Requires external synchronisation.

#include <sys/types.h>  // pid_t (MinGW has it too)

#include <memory>
#include <string>

namespace kelm::test {

class ProcessAtPid {
 public:
  // Starts a child with the id pid that does nothing until it is killed.
  // Null, with *why set, when it cannot: the id is taken (by a process not
  // yet collected, or one that took it meanwhile), the system has no
  // set_tid, or this process may not choose ids.
  static std::unique_ptr<ProcessAtPid> Start(pid_t pid, std::string* why);
  ProcessAtPid(const ProcessAtPid&) = delete;
  ProcessAtPid& operator=(const ProcessAtPid&) = delete;
  // Kills the child and collects it.
  ~ProcessAtPid();

  pid_t Pid() const { return pid_; }
  // Whether the child has not ended (never collects it).
  bool Running() const;

 private:
  explicit ProcessAtPid(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

}  // namespace kelm::test
