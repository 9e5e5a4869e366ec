#pragma once
// Checks on the process groups that agent runs start, for tests that must
// show nothing of a run outlives it. On Windows a "group" is the tree
// its leader started (there are no process groups).

#include <sys/types.h>  // pid_t (MinGW has it too)

namespace kelm::test {

// True while some process of the group runs. Zombies do not count: they
// only wait for whoever reaps orphans.
bool ProcessGroupAlive(pid_t pgid);
// True while the process runs (a zombie does not count).
bool ProcessAlive(pid_t pid);

}  // namespace kelm::test
