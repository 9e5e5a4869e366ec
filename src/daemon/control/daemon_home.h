#pragma once
// Whether the daemon a `daemon` command finds belongs to this home. A
// profile's control port follows from its name alone, so the same profile
// of another home folder (another user on a shared machine, a second copy
// of a profile) answers on the same port; and a daemon too busy or hung to
// answer its port still runs. The pid this home recorded in the profile's
// daemon.pid tells them apart: a daemon that answers is this home's only
// when the pid of its answer is the recorded one, or, with daemon.pid gone
// or out of date, the one that holds the profile's daemon lock
// (daemon_instance_lock.h); and a live recorded process, or the lock's
// holder, is never taken for a stopped daemon.
//
// All functions are safe for concurrent use; each reads daemon.pid afresh.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kelm::daemon {

// A daemon's pid as its records hold it: decimal digits (white space
// around them ignored) naming a pid from 1 to 2^31-1; nullopt for anything
// else.
std::optional<pid_t> parseDaemonPID(std::string_view text);

// The process this profile's daemon.pid records (parseDaemonPID). nullopt
// for a missing or unreadable file, any other content, or a profile
// directory that cannot be resolved.
std::optional<pid_t> recordedDaemonPID(const std::string& profile);

// recordedDaemonPID when that process runs now and is not this process.
// Only as good as pids are unique: a stale record whose pid was reused
// reads as live.
std::optional<pid_t> liveRecordedDaemonPID(const std::string& profile);

// The daemon answering on the profile's port is not the one this home
// recorded: another home's or another user's. Nothing may be done to it.
class foreignDaemonError : public ErrorNode {
 public:
  // "port N is held by a daemon of another home or user (pid P): it is not
  // the daemon recorded in PATH, so nothing was changed"
  std::string Message() const override;
  // The line `daemon status` prints under its status line.
  std::string statusNote() const;
  // {"port": N, "other_home": true, "pid": P}; pid left out when unknown.
  nlohmann::json conflictJSON() const;

  int64_t Port = 0;
  int64_t PID = 0;  // the answer's pid; 0 when it gave none
  std::string PIDFile;
};

// This home's daemon runs, but its port gave no answer: it may be busy (a
// flooded control port), hung, or on its way out (the control port closes as
// the run ends). It is not stopped, and a start must not take its place. It
// is known either by daemon.pid recording a live process (PIDFile set) or,
// failing that, by its holding the profile's daemon lock (LockFile set).
class daemonNotAnsweringError : public ErrorNode {
 public:
  // Known by daemon.pid: "LABEL (pid P, recorded in PATH) is running but
  // gives no answer on port N: it may be busy or hung. Nothing was changed;
  // if it stays so, end process P and try again".
  // Known by the lock: "LABEL (pid P, holding LOCK) is running but gives no
  // answer on port N: it may be busy, hung or finishing an in-progress run.
  // Nothing was changed; if it stays so, end process P and try again"; with
  // no pid recorded in the lock, "(a daemon process of this profile,
  // holding LOCK)" and "end that process".
  std::string Message() const override;
  // Known by daemon.pid: "LABEL: not answering (pid P is running, port N
  // gives no answer)". Known by the lock: "LABEL: not answering (pid P holds
  // LOCK, port N gives no answer; it may be finishing an in-progress run)",
  // "a daemon process of this profile" in place of "pid P" when it recorded
  // none.
  std::string statusLine() const;

  std::string Label;  // "daemon", "Daemon [dev]" …
  int64_t Port = 0;
  pid_t PID = 0;         // 0 only for a lock holder that recorded no pid
  std::string PIDFile;   // daemon.pid, when that records the process
  std::string LockFile;  // daemon.lock, when the process is known by holding it
};

// For a live answer (daemonAlive) that names this profile: a
// foreignDaemonError unless the answer's pid is the one daemon.pid records
// or the one the holder of the profile's daemon lock recorded
// (heldDaemonInstance, tried only when daemon.pid does not name it).
// Nothing for an answer that is not live.
std::optional<foreignDaemonError> daemonHomeMismatch(const nlohmann::json& health, const std::string& profile,
                                                     int64_t port);

// A daemonNotAnsweringError (labelled with label) when daemon.pid records a
// live process (liveRecordedDaemonPID), else nothing.
std::optional<daemonNotAnsweringError> recordedDaemonNotAnswering(const std::string& profile, int64_t port,
                                                                  const std::string& label);

// For an answer that is not live: recordedDaemonNotAnswering; nothing for a
// live answer.
std::optional<daemonNotAnsweringError> silentRecordedDaemon(const nlohmann::json& health, const std::string& profile,
                                                            int64_t port, const std::string& label);

// A daemonNotAnsweringError (labelled with label, LockFile set, PID the pid
// the holder recorded or 0) while another process or handle holds the
// profile's daemon lock (heldDaemonInstance), else nothing. Takes the lock
// for a moment when it is free.
std::optional<daemonNotAnsweringError> lockHolderNotAnswering(const std::string& profile, int64_t port,
                                                              const std::string& label);

// For an answer that is not live: silentRecordedDaemon, else
// lockHolderNotAnswering: this home's daemon runs, known by daemon.pid or
// by its lock, and gave no answer. Nothing for a live answer or when
// neither knows a daemon.
std::optional<daemonNotAnsweringError> silentHomeDaemon(const nlohmann::json& health, const std::string& profile,
                                                        int64_t port, const std::string& label);

}  // namespace kelm::daemon
