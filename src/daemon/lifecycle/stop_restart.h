#pragma once
// `daemon stop` and `daemon restart`. Both find the profile's daemon through
// its health port and its /health answer, ask it to shut down through its
// control server, and fall back to killing the process. The port is shared
// by the same profile of every home on the machine, so they act only on a
// daemon whose answer's pid is the one this profile's own daemon.pid
// records, or, with daemon.pid gone, the holder of the profile's daemon
// lock recorded (daemon_home.h); and a daemon of this home whose port gives
// no answer (daemon.pid records it alive, or it holds the daemon lock) is
// reported as such, never as stopped. A daemon is stopped once its
// process has ended: the process is opened by the answer's pid before the
// shutdown request, so a pid given to another process meanwhile cannot pass
// for it, and its control port, which closes as the run ends, long before
// the daemon's way out is over, does not count.
//
// Every wait runs on the injected Clock; the probes and the shutdown request
// are real loopback requests bounded in real time.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"

namespace kelm::cli {
class Command;
}

namespace kelm::daemon {

// The whole /shutdown exchange is bounded by this.
inline constexpr std::chrono::seconds kShutdownRequestTimeout{2};
// After the request: this many looks at the process (and, for a restart,
// probes of the port), each after a pause, each probe bounded.
inline constexpr int kStopProbes = 10;
inline constexpr std::chrono::milliseconds kStopPollInterval{500};
inline constexpr std::chrono::seconds kStopProbeTimeout{1};

// The run operation of `daemon stop`. Refused inside a daemon-managed task;
// requireKnownProfile's errors; a daemonNotAnsweringError (no live answer,
// but daemon.pid records a live process or another process holds the
// profile's daemon lock: nothing is sent or killed); a
// daemonProfileMismatchError (nothing stopped); "could not determine daemon
// PID from health endpoint" (no request sent); a foreignDaemonError (the
// answer's pid is neither the recorded one nor the daemon lock holder's: no
// request sent); "find process N: …" when the process cannot be opened (no
// request sent); when /shutdown fails and the kill is refused or fails:
// requireRecordedDaemonPID's refusal or "kill daemon (pid N): …". Nothing
// running, a stopped daemon (its process has ended) and one still stopping
// after the probes (its process lives) all end without error, with a line
// on the command's error stream. A stopped daemon's pid file is removed
// while it still records that daemon; one still stopping keeps it.
Error runDaemonStop(cli::Command& cmd, Clock& clock = RealClock());

// The run operation of `daemon restart`: stop's refusals first (another
// profile, another home, a daemon of this home that does not answer); with
// a live daemon of this home, the preflight (requireDaemonRestartPreflight;
// on failure the daemon is left alone), then a silent stop (a refused
// /shutdown is followed by the kill requireRecordedDaemonPID allows) that
// waits for the process to end and the port to give no live answer; then
// runDaemonStart with the same command, so its flags (--foreground
// included) decide how the new daemon runs, and a process that has not
// ended makes it refuse. With nothing running it is a plain start.
Error runDaemonRestart(cli::Command& cmd, Clock& clock = RealClock());

// The refusals of stop, restart and setup for health, the answer on the
// profile's port: a daemonNotAnsweringError when it is not live but this
// home's daemon runs (silentHomeDaemon: daemon.pid records a live process,
// or another holds the profile's daemon lock); for a live answer a
// daemonProfileMismatchError, or, when it carries a usable pid, a
// foreignDaemonError unless daemon.pid records that pid or the daemon
// lock's holder recorded it (daemonHomeMismatch). Nothing otherwise
// (nothing running, or this home's daemon).
Status requireThisHomesDaemon(const std::string& profile, int64_t port, const nlohmann::json& health);

// POST http://127.0.0.1:PORT/shutdown without a body, never through a
// proxy, 2 s for the whole exchange; the answer's body is not read. Errors:
// the transport's failure as it is, "unexpected status N" outside 200-299.
Status requestDaemonShutdown(int64_t port);

// Whether the stored login still works before a running daemon is stopped:
// requireDaemonAuth, then GET /api/me on the profile's server (the built-in
// default when none is configured) with the stored token. Errors, each
// saying the running daemon was left untouched: "refusing to restart:
// invalid server URL %q: …", the rejected-token text for a 401 (with the
// profile's login command), "refusing to restart: preflight check against
// URL failed (…)" for any other HTTP error, "refusing to restart: cannot
// reach the Tevalon server at URL (…)" otherwise. These three are
// cli::UserMessageError values (the refusal is what the command prints)
// wrapping the request's failure, which decides the exit code.
Status requireDaemonRestartPreflight(cli::Command& cmd, const std::string& profile);

// The `pid` member of a health answer as a process id: a whole number from 1
// to the largest process id (integral floating-point values included).
// Anything else (missing, 0, negative, fractional, too large, text) is
// nullopt, so that no caller can signal 0 or a negative id, which name
// process groups.
std::optional<pid_t> healthPID(const nlohmann::json& health);

// Succeeds when the profile's daemon.pid holds exactly pid in decimal
// (surrounding white space ignored), or when the holder of the profile's
// daemon lock recorded pid there (heldDaemonInstance); otherwise "refusing
// to kill pid N: it is neither the daemon recorded in PIDPATH nor the
// holder of LOCKPATH".
Status requireRecordedDaemonPID(const std::string& profile, pid_t pid);

}  // namespace kelm::daemon
