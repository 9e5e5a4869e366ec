/*
 * Works out which process, if any, is this profile's daemon from three sources: the health answer,
 * the pid in daemon.pid and the holder of the daemon lock. A live answer goes through
 * daemonHomeMismatch, which checks that its pid is ours; an answer that is not live goes through
 * silentHomeDaemon, which looks for a daemon that runs without answering. Both return plain error
 * values that carry the facts and word themselves for messages, status lines or JSON. No state is
 * kept between calls, so each result is a snapshot that can be out of date once returned.
 */
#include "daemon/control/daemon_home.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/strings.h"
#include "daemon/control/daemon_instance_lock.h"
#include "daemon/control/daemon_status.h"
#include "daemon/files.h"
#include "daemon/lifecycle/stop_restart.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace kelm::daemon {

std::optional<pid_t> parseDaemonPID(std::string_view text) {
  std::string_view digits = TrimSpace(text);
  // The largest accepted pid, 2147483647, has ten digits, so longer text is refused before Atoi
  // sees it, leading zeros included. Signs fail the digit test: "-5" and "+5" both give nullopt.
  if (digits.empty() || digits.size() > 10 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  auto n = Atoi(digits);
  // Ten digits can still exceed the range: 4294967297 passes the test above but would narrow to 1
  // in a 32-bit pid_t. Refusing 0 also leaves it free to mean "no pid" in the error types.
  if (!n || *n < 1 || *n > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<pid_t>(*n);
}

std::optional<pid_t> recordedDaemonPID(const std::string& profile) {
  // Without the profile directory the bare name would be read from the
  // working directory, which records nothing of this profile.
  if (daemonDirForProfile(profile).empty()) return std::nullopt;
  auto text = platform::ReadFile(daemonPIDPathForProfile(profile), 64);
  if (!text) return std::nullopt;
  return parseDaemonPID(*text);
}

std::optional<pid_t> liveRecordedDaemonPID(const std::string& profile) {
  auto pid = recordedDaemonPID(profile);
  // This process is left out so that it never reports itself as another daemon that is running,
  // for instance when a stale record holds a pid the system has since given to it.
  if (!pid || *pid == platform::CurrentProcessID() || !platform::ProcessAlive(*pid)) return std::nullopt;
  return pid;
}

std::string foreignDaemonError::Message() const {
  return fmt::format(
      "port {} is held by a daemon of another home or user{}: it is not the daemon recorded in {}, so nothing was "
      "changed",
      Port, PID > 0 ? fmt::format(" (pid {})", PID) : std::string(), PIDFile);
}

std::string foreignDaemonError::statusNote() const {
  return fmt::format("Note: port {} is held by a daemon of another home or user{}.", Port,
                     PID > 0 ? fmt::format(" (pid {})", PID) : std::string());
}

nlohmann::json foreignDaemonError::conflictJSON() const {
  nlohmann::json conflict = {{"port", Port}, {"other_home", true}};
  if (PID > 0) conflict["pid"] = PID;
  return conflict;
}

std::string daemonNotAnsweringError::Message() const {
  // LockFile alone picks the wording, so whoever fills this type sets either PIDFile or LockFile.
  // With both set, the lock wording would win and PIDFile would go unmentioned.
  if (LockFile.empty()) {
    return fmt::format(
        "{} (pid {}, recorded in {}) is running but gives no answer on port {}: it may be busy or hung. Nothing was "
        "changed; if it stays so, end process {} and try again",
        Label, PID, PIDFile, Port, PID);
  }
  // A holder of an earlier version records no pid: the lock still proves a
  // daemon process of this profile runs.
  return fmt::format(
      "{} ({}, holding {}) is running but gives no answer on port {}: it may be busy, hung or finishing an "
      "in-progress run. Nothing was changed; if it stays so, end {} and try again",
      Label, PID > 0 ? fmt::format("pid {}", PID) : std::string("a daemon process of this profile"), LockFile, Port,
      PID > 0 ? fmt::format("process {}", PID) : std::string("that process"));
}

std::string daemonNotAnsweringError::statusLine() const {
  if (LockFile.empty()) {
    return fmt::format("{}: not answering (pid {} is running, port {} gives no answer)", Label, PID, Port);
  }
  return fmt::format("{}: not answering ({} holds {}, port {} gives no answer; it may be finishing an in-progress run)",
                     Label, PID > 0 ? fmt::format("pid {}", PID) : std::string("a daemon process of this profile"),
                     LockFile, Port);
}

std::optional<foreignDaemonError> daemonHomeMismatch(const nlohmann::json& health, const std::string& profile,
                                                     int64_t port) {
  if (!daemonAlive(health)) return std::nullopt;
  // An answer without a pid matches neither record and ends as foreign with PID 0. With an answer
  // from pid 500: daemon.pid 500 settles it at once, daemon.pid 400 with a lock record of 500 is
  // still ours, and 400 in both gives the error.
  const auto pid = healthPID(health);
  auto recorded = recordedDaemonPID(profile);
  if (pid && recorded && *recorded == *pid) return std::nullopt;
  // daemon.pid gone (removed by hand) or out of date: the process that
  // holds this profile's daemon lock is this home's daemon all the same.
  if (pid) {
    // Tried second because a held lock costs repeated attempts with pauses between them. The pid
    // is known to be present here, so a holder that recorded none does not compare equal.
    if (auto holder = heldDaemonInstance(profile); holder && holder->Pid == pid) return std::nullopt;
  }
  foreignDaemonError e;
  e.Port = port;
  e.PID = pid.value_or(0);
  e.PIDFile = daemonPIDPathForProfile(profile);
  return e;
}

std::optional<daemonNotAnsweringError> silentRecordedDaemon(const nlohmann::json& health, const std::string& profile,
                                                            int64_t port, const std::string& label) {
  if (daemonAlive(health)) return std::nullopt;
  return recordedDaemonNotAnswering(profile, port, label);
}

std::optional<daemonNotAnsweringError> recordedDaemonNotAnswering(const std::string& profile, int64_t port,
                                                                  const std::string& label) {
  auto pid = liveRecordedDaemonPID(profile);
  if (!pid) return std::nullopt;
  daemonNotAnsweringError e;
  e.Label = label;
  e.Port = port;
  e.PID = *pid;
  e.PIDFile = daemonPIDPathForProfile(profile);
  return e;
}

std::optional<daemonNotAnsweringError> lockHolderNotAnswering(const std::string& profile, int64_t port,
                                                              const std::string& label) {
  auto holder = heldDaemonInstance(profile);
  if (!holder) return std::nullopt;
  daemonNotAnsweringError e;
  e.Label = label;
  e.Port = port;
  // The lock proves a daemon even without a readable pid, so a missing one becomes 0 and the error
  // is still returned.
  e.PID = holder->Pid.value_or(0);
  e.LockFile = daemonLockPathForProfile(profile);
  return e;
}

std::optional<daemonNotAnsweringError> silentHomeDaemon(const nlohmann::json& health, const std::string& profile,
                                                        int64_t port, const std::string& label) {
  // This test has to come first: a daemon that answers normally also has a live record and holds
  // its lock, so the checks below would report it as silent.
  if (daemonAlive(health)) return std::nullopt;
  if (auto recorded = recordedDaemonNotAnswering(profile, port, label)) return recorded;
  return lockHolderNotAnswering(profile, port, label);
}

}  // namespace kelm::daemon
