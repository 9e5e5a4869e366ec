#pragma once
// Checks on the process groups that agent runs start, for tests that must
// show nothing of a run outlives it. On Windows a "group" is the tree
// its leader started (there are no process groups).

#include <sys/types.h>  // pid_t (MinGW has it too)

#include <string>
#include <string_view>
#include <vector>

namespace kelm::test {

// True while some process of the group runs. Zombies do not count: they
// only wait for whoever reaps orphans. On Windows the leader must have been
// started by this process.
bool ProcessGroupAlive(pid_t pgid);
// The processes of the group that ProcessGroupAlive counts as live, each
// named as "pid N (image)", joined by ", "; empty when none. For a failure
// message that says which process outlived its run.
std::string LiveGroupMembers(pid_t pgid);
// True while the process runs (a zombie does not count).
bool ProcessAlive(pid_t pid);
// The live processes (zombies left out) of this user, this process
// excluded, whose environment holds the entry "NAME=value" exactly: every
// descendant of a process started with a marker variable, wherever it
// moved. Linux reads /proc/<pid>/environ; Windows reads each process's
// environment block out of its memory.
std::vector<pid_t> ProcessesWithEnv(std::string_view entry);

// Holds every thread of the process where it stands until ContinueProcess:
// for a test that keeps a program at one point of its run for as long as
// the test needs, whatever time limits the program keeps (they cannot
// expire while it is held; on release an expired one fires at once). POSIX
// sends SIGSTOP and SIGCONT; Windows suspends and resumes the whole process
// through ntdll. False when the system refused.
bool PauseProcess(pid_t pid);
bool ContinueProcess(pid_t pid);

}  // namespace kelm::test
