#pragma once
// `daemon start --foreground`: the daemon inside the current process. It
// prepares logging, resolves the settings (flag, environment, profile,
// default), loads the Config, builds the Daemon, writes the pid file and runs
// it until SIGINT or SIGTERM (or /shutdown, or a restart request) ends the
// run. After a restart request it starts the recorded executable detached
// with the same settings and exits.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "platform/process.h"

namespace kelm::cli {
class Command;
}

namespace kelm::daemon {

class RotatingFile;

// The whole foreground run; returns nil after a normal stop or a successful
// restart launch. Before anything of the profile's is written (its logs,
// standard error moved to daemon.err.log, daemon.pid) it refuses with
// requireNoDaemonOnPort's errors, then, while an earlier daemon process of
// this home and profile still holds daemon.lock, with lockDaemonInstance's
// (daemon_instance_lock.h), so a refusal reaches the caller's standard
// error and a running daemon's files stay as they are. The lock is held
// until the process ends, except that a restart launch lets go of it for
// its successor. Errors of
// the settings, of LoadConfig and of Run (other than the cancellation) are
// returned unchanged. After Run a restart is launched only when no stop
// came (RestartBinaryUnlessStopped, and no stop signal).
Error runDaemonForeground(cli::Command& cmd);

// Fails while the profile's control port is taken: requireNoAnsweringDaemon's
// refusals for a live answer; otherwise, when the port cannot be bound
// (address in use), a daemonNotAnsweringError when daemon.pid records a
// live process, else "daemon cannot start: port N is held by a process that
// gives no answer as a daemon …" ("daemon [NAME] …" for a named profile).
// Other bind failures pass (Run reports them). Probes the port for up to 2 s.
Status requireNoDaemonOnPort(const std::string& profile);

// The argument vector of a daemon child (without the program name):
// "daemon", "start", "--foreground", then each start flag that is set on cmd
// (durations above 0 in unit syntax, --agent-timeout whenever given,
// switches alone), then --server-url (the flag's own value) and --profile.
std::vector<std::string> buildDaemonStartArgs(cli::Command& cmd);

// A context cancelled when the process receives SIGINT or SIGTERM, and the
// operation that stops listening (restoring the previous handlers). Call
// stop exactly once; only one notification may be active at a time. Fails
// with "listen for stop signals: start thread: …" when the listening thread
// cannot be made (nothing is then listening).
Result<std::pair<Context, CancelFunc>> notifyShutdownContext();

// What the restart launch needs.
struct RestartLaunch {
  std::string binary;                 // the recorded executable
  std::vector<std::string> args;      // buildDaemonStartArgs
  std::string profileDir;             // "" when unknown: no pid file
  std::string errLogPath;             // daemon.err.log
  std::shared_ptr<RotatingFile> log;  // set when logging went to daemon.log
  platform::DetachedLauncher launcher;  // empty: platform::StartDetached
};

// Logs "restarting daemon with updated binary", moves logging off daemon.log
// onto standard error (closing it), opens the capture file, starts the
// executable detached with its output appended there, writes the child's pid
// to daemon.pid and logs "new daemon started". Errors: "failed to open
// daemon log file PATH for restart: …", "failed to start new daemon at
// PATH: …" (logged as "failed to start new daemon"), or, when the second
// launch without breakaway failed, "failed to start new daemon at PATH
// without breakaway: …" (logged as "failed to start new daemon (no
// breakaway)"). logger is replaced when logging moves.
Status launchRestart(Logger& logger, const RestartLaunch& launch);

}  // namespace kelm::daemon
