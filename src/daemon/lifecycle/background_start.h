#pragma once
// `daemon start` without --foreground: the profile's daemon launched as a
// detached child of this same executable (`daemon start --foreground` with
// the start flags passed on), and the command returns once the child's
// control server reports it running. A child that dies during start-up is
// explained from the lines its two log files gained meanwhile.
//
// Every wait here runs on the injected Clock, so the 500 ms polls and the
// 45 s limit can be driven by a fake clock; the health probes themselves are
// real loopback requests bounded in real time (2 s each).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "platform/process.h"

namespace kelm::cli {
class Command;
}

namespace kelm::daemon {

// How often the starting child's health is probed, and for how long.
inline constexpr std::chrono::milliseconds kStartupPollInterval{500};
inline constexpr std::chrono::seconds kStartupTimeout{45};
// The most of each log file searched for the cause of a failed start.
inline constexpr int64_t kStartupLogTailBytes = 65536;
// Lines kept from each log file's tail.
inline constexpr std::size_t kStartupLogTailLines = 40;

// The command that logs a profile in: "kelm login", or "kelm login
// --profile NAME" for a named profile.
std::string daemonLoginCommand(const std::string& profile);

// The run operation of `daemon start` (and the start half of `daemon
// restart`): refused inside a daemon-managed task ("daemon start is not
// available inside a daemon-managed task"); with --foreground the daemon
// runs in this process (runDaemonForeground), else runDaemonBackground.
Error runDaemonStart(cli::Command& cmd, Clock& clock = RealClock());

// The background start. Refusals, before anything is launched:
// requireNoAnsweringDaemon's; a daemonNotAnsweringError when the port gives
// no live answer but daemon.pid records a live process (a busy or hung
// daemon, whose pid file is left as it is); requireNoDaemonInstance's
// while an earlier daemon process of the profile still holds daemon.lock;
// requireDaemonAuth's errors; "resolve executable path: …"; "create daemon
// directory: …"; "open
// log file PATH: …". A failed launch ends with "start daemon: …" (the
// second launch, without breakaway: "start daemon (no breakaway): …") and
// leaves no pid file. The child's pid is written to daemon.pid unless that
// records a live process other than the child by then (a daemon that came
// up meanwhile keeps its record). A child that exits before it reports
// "running" gives
// daemonStartupFailureError. Otherwise one of three outcomes is printed on
// the command's error stream and the result is nil: started, still starting
// after 45 s, or "may not have started"; the child is never killed. launch
// starts the child (empty: platform::StartDetached).
Error runDaemonBackground(cli::Command& cmd, Clock& clock = RealClock(),
                          const platform::DetachedLauncher& launch = {});

// The refusals of a start while the profile's port answers alive (health
// is that answer): a daemonProfileMismatchError for another profile, a
// foreignDaemonError for this profile of another home or user
// (daemonHomeMismatch: its pid is neither the one daemon.pid records nor
// that of the daemon lock's holder), else "daemon is already running (pid N).
// Use 'daemon restart' to restart it" ("daemon [NAME] …" for a named
// profile). Nothing for an answer that is not alive.
Status requireNoAnsweringDaemon(const std::string& profile, int64_t port, const nlohmann::json& health);

// Fails unless the profile's configuration holds a token: "load CLI config:
// …" when it cannot be read, "you are not logged in. Run 'LOGIN' first, then
// start the daemon" (daemonLoginCommand) when the token is empty.
Status requireDaemonAuth(const std::string& profile);

// The non-blank lines a file gained after offset, in order, the last
// maxLines of them. At most the last 64 KiB of the file are read, however
// much it grew; a file now shorter than offset (truncated or replaced) is
// read from its start. Kept lines are not trimmed; a missing or unreadable
// file gives no lines.
std::vector<std::string> readLogTailSince(const std::string& path, int64_t offset, std::size_t maxLines);

// The lines that are neither debug nor info records (" DBG ", " INF "), the
// last count of them, in order.
std::vector<std::string> filterDaemonLogNoise(const std::vector<std::string>& lines, std::size_t count);

// Why a child died during start-up, from what daemon.log (logPath) and
// daemon.err.log (capturePath) gained since the offsets: a rejected login
// (the login command of the profile), an unreachable server (named by
// serverURL when known), or else the exit status with the last meaningful
// log lines. exitResult is the child's end as StartDetached reports it (an
// ExitError for a non-zero status or a signal).
Error daemonStartupFailureError(const std::string& logPath, int64_t logOffset, const std::string& capturePath,
                                int64_t captureOffset, const Error& exitResult, const std::string& profile,
                                const std::string& serverURL);

}  // namespace kelm::daemon
