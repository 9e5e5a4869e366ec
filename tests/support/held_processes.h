#pragma once
// Processes a test ends when it is done with them, named by what cannot
// name another process: each is opened (platform::OpenedProcess: a pidfd,
// a Windows process handle) when the test learns its id, while that id is
// known to be the test's process, and is reached through that alone. An id
// is not enough: once its process has ended, the system hands the number
// to the next process that starts (under wine, where every program of the
// prefix shares one id space, within seconds), often another test
// program's, which a kill by number would end.
//
// Requires external synchronisation.

#include <sys/types.h>  // pid_t (MinGW has it too)

#include <vector>

#include "platform/process.h"

namespace kelm::test {

class HeldProcesses {
 public:
  HeldProcesses() = default;
  HeldProcesses(const HeldProcesses&) = delete;
  HeldProcesses& operator=(const HeldProcesses&) = delete;
  // Ends every held process that still runs (EndAll).
  ~HeldProcesses();

  // Opens the process with this id now and holds it. False when no process
  // has the id (it ended already: there is nothing to end later) or it
  // cannot be opened. Holding an id again holds the process it names now as
  // well; lookups by id take the latest.
  bool Hold(pid_t pid);

  // Whether the process held under this id runs: false once it has ended
  // (a zombie has ended), and for an id never held.
  bool Running(pid_t pid) const;

  // Ends the process held under this id if it still runs; an ended one is
  // left alone, whatever holds its number now. Nothing for an id never
  // held.
  void End(pid_t pid);

  // Ends every held process that still runs and returns their ids (the
  // processes may still be exiting); the ones already ended are left alone.
  // Nothing stays held.
  std::vector<pid_t> EndAll();

 private:
  const platform::OpenedProcess* find(pid_t pid) const;
  std::vector<platform::OpenedProcess> held_;
};

}  // namespace kelm::test
