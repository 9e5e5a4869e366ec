#pragma once
// The proof that a profile's daemon process lives: its daemon.lock, locked
// by the foreground daemon before it touches anything of the profile's and
// held until its process ends. The system ends the lock with the process,
// however it ends (a crash or a kill included), so the lock is taken again
// neither while the process is still on its way out (the claim loop waiting
// for its tasks, the deregistration, a failure report sent) after its
// control port has closed, nor by a process that merely got its pid; and it
// is never stale. The port cannot serve as this proof (the control server
// closes as the run ends, and the same profile of another home shares the
// port), nor can daemon.pid (a record, written by others too, removed by a
// stop). The lock file lives in the profile directory, so it guards this
// home's profile alone. The daemon records its pid in the file as well
// (platform::WriteLockFileRecord): while the lock is held, that tells which
// process this profile's daemon is, even when its daemon.pid is gone.
//
// All functions are safe for concurrent use.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "platform/file_lock.h"

namespace kelm::daemon {

// Every function here takes the lock for a moment when it finds it free
// (there is no other way to tell), so one that finds it held tries
// kLockAttempts times in all, kLockRetryPause apart, before it counts the
// holder as a daemon: another's probe never makes a start fail.
inline constexpr int kLockAttempts = 3;
inline constexpr std::chrono::milliseconds kLockRetryPause{20};

// Takes the profile's daemon lock for the daemon about to run in this
// process (creating the profile directory and the file when missing) and
// records this process's pid in it (a failure to write it is ignored). An
// unopened LockFile when the profile directory cannot be resolved (then
// nothing of the profile's is written either). While another process holds
// it: a daemonNotAnsweringError (label, port and pid) when daemon.pid
// records a live process, else "LABEL cannot start: an earlier daemon
// process of this profile is still running (it holds PATH); it may be
// finishing an in-progress run. Nothing was changed; try again once it has
// ended". Other failures: "lock daemon instance: …". clock times the
// pauses between attempts.
Result<platform::LockFile> lockDaemonInstance(const std::string& profile, int64_t port, const std::string& label,
                                              Clock& clock = RealClock());

// For a start that launches the daemon as another process: the refusals of
// lockDaemonInstance while the lock is held; nothing when it is free, which
// it leaves free (and a missing file or directory uncreated).
Status requireNoDaemonInstance(const std::string& profile, int64_t port, const std::string& label);

// The profile's daemon lock as another process holds it: Pid is the pid
// its holder recorded, nullopt when it recorded none that reads as a pid (a
// holder of an earlier version records nothing). nullopt when the lock is
// free, its file or the profile directory is missing, or it cannot be
// tried. Takes the lock for a moment when it is free, as
// requireNoDaemonInstance does.
struct daemonInstanceHolder {
  std::optional<pid_t> Pid;
};
std::optional<daemonInstanceHolder> heldDaemonInstance(const std::string& profile);

// Keeps the lock until this process ends, when the system ends it: the
// daemon's way out goes on after its run returns, and nothing after it may
// let another daemon start. Nothing for an unopened LockFile.
void holdDaemonInstanceUntilExit(platform::LockFile lock);

}  // namespace kelm::daemon
