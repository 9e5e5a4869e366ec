// `kelm daemon`: the local agent runtime daemon of a profile.

#include "cli/command.h"
#include "cli/task_context.h"
#include "cmd/families.h"
#include "cmd/root.h"
#include "daemon/background_start.h"
#include "daemon/daemon_status.h"
#include "daemon/disk_usage_command.h"
#include "daemon/foreground.h"
#include "daemon/settings.h"
#include "daemon/stop_restart.h"

namespace kelm::cmd {

namespace {

// These adapters give the daemon functions the signature that Command::run needs. Positional
// arguments are dropped here, and the Error goes back unchanged.
Error runDaemonStart(cli::Command& cmd, const std::vector<std::string>&) { return daemon::runDaemonStart(cmd); }

Error runDaemonStop(cli::Command& cmd, const std::vector<std::string>&) { return daemon::runDaemonStop(cmd); }

Error runDaemonRestart(cli::Command& cmd, const std::vector<std::string>&) { return daemon::runDaemonRestart(cmd); }

// The daemon function returns a status or value, so success is turned into an empty Error, which a
// handler returns for "no failure".
Error runDaemonStatusCmd(cli::Command& cmd, const std::vector<std::string>&) {
  auto st = daemon::runDaemonStatus(cmd, errSilent());
  return st ? Error() : st.error();
}

Error runDaemonDiskUsageCmd(cli::Command& cmd, const std::vector<std::string>&) {
  auto st = daemon::runDaemonDiskUsage(cmd);
  return st ? Error() : st.error();
}

}  // namespace

// Fills in the daemon branch, reusing a child of that name when the root already has one, so
// calling code may create it first without ending up with two.
void AttachDaemon(cli::Command& root) {
  cli::Command* d = root.Child("daemon");
  if (!d) d = &root.Add("daemon", "Control the local agent runtime daemon");
  cli::Command& start = d->Add("start", "Start the local agent runtime daemon");
  start.long_desc =
      "Start the daemon process that polls for runs and executes them using local agent CLIs (Claude, Codex).\n"
      "Runs in the background by default. Use --foreground to run in the current terminal.";
  daemon::addDaemonStartFlags(start);
  start.run = runDaemonStart;

  cli::Command& stop = d->Add("stop", "Stop the running daemon");
  stop.run = runDaemonStop;

  cli::Command& restart = d->Add("restart", "Restart the running daemon (stop + start)");
  // Restart takes the same flags as start, because its second half is a start; an option added to
  // the shared function reaches both.
  daemon::addDaemonStartFlags(restart);
  restart.run = runDaemonRestart;

  cli::Command& status = d->Add("status", "Show daemon status");
  // Only the default is set here; other values are not checked at this point.
  status.Flags().String("output", "", "table", "Output format: table or json");
  status.run = runDaemonStatusCmd;

  cli::Command& diskUsage = d->Add("disk-usage", daemon::kDiskUsageShort);
  diskUsage.long_desc = daemon::kDiskUsageLong;
  daemon::addDaemonDiskUsageFlags(diskUsage);
  diskUsage.run = runDaemonDiskUsageCmd;
}

}  // namespace kelm::cmd
