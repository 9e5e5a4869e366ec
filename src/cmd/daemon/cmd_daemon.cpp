// `kelm daemon`: the local agent runtime daemon of a profile.

#include "cli/command.h"
#include "cli/config.h"
#include "cli/input/resolve.h"
#include "cmd/families.h"
#include "cmd/root.h"
#include "daemon/lifecycle/background_start.h"
#include "daemon/control/daemon_logs.h"
#include "daemon/control/daemon_status.h"
#include "daemon/control/disk_usage_command.h"
#include "daemon/workers/probe_runtimes.h"
#include "daemon/settings.h"
#include "daemon/lifecycle/stop_restart.h"

namespace kelm::cmd {

namespace {

Error asError(const Status& st) { return st ? Error() : st.error(); }

Error runDaemonStart(cli::Command& cmd, const std::vector<std::string>&) { return daemon::runDaemonStart(cmd); }

Error runDaemonStop(cli::Command& cmd, const std::vector<std::string>&) { return daemon::runDaemonStop(cmd); }

Error runDaemonRestart(cli::Command& cmd, const std::vector<std::string>&) { return daemon::runDaemonRestart(cmd); }

Error runDaemonStatus(cli::Command& cmd, const std::vector<std::string>&) {
  return asError(daemon::runDaemonStatus(cmd, errSilent()));
}

Error runDaemonProbeRuntimes(cli::Command& cmd, const std::vector<std::string>&) {
  return asError(daemon::runDaemonProbeRuntimes(cmd));
}

Error runDaemonLogs(cli::Command& cmd, const std::vector<std::string>&) {
  return asError(daemon::runDaemonLogs(cmd));
}

Error runDaemonDiskUsageCmd(cli::Command& cmd, const std::vector<std::string>&) {
  return asError(daemon::runDaemonDiskUsage(cmd));
}

}  // namespace

void AttachDaemon(cli::Command& root) {
  cli::Command* d = root.Child("daemon");
  if (!d) d = &root.Add("daemon", "Control the local agent runtime daemon");
  // Every daemon command names its files, its port and its workspaces by
  // the profile: a name the profile layer refuses ends each of them the
  // same way, before a foreground start moves standard error to its log.
  d->persistent_pre_run = [](cli::Command& cmd, const std::vector<std::string>&) {
    return asError(cli::validateProfileName(cli::resolveProfile(cmd)));
  };

  cli::Command& start = d->Add("start", "Start the local agent runtime daemon");
  start.long_desc =
      "Start the daemon process that polls for runs and executes them using local agent CLIs (Claude, Codex).\n"
      "Runs in the background by default. Use --foreground to run in the current terminal.";
  daemon::addDaemonStartFlags(start);
  start.run = runDaemonStart;

  cli::Command& stop = d->Add("stop", "Stop the running daemon");
  stop.run = runDaemonStop;

  // Its flags are the start's (the start that follows the stop reads them),
  // shared rather than defined twice: the tree is built at every run of the
  // program, and only one command of a run ever parses them.
  cli::Command& restart = d->Add("restart", "Restart the running daemon (stop + start)");
  for (const auto& f : start.Flags().All()) restart.Flags().AddShared(f);
  restart.run = runDaemonRestart;

  cli::Command& status = d->Add("status", "Show daemon status");
  status.Flags().String("output", "", "table", "Output format: table or json");
  status.run = runDaemonStatus;

  // For the desktop application, not for people.
  cli::Command& probe = d->Add("probe-runtimes", "Probe locally configured runtimes for the Desktop app");
  probe.hidden = true;
  probe.run = runDaemonProbeRuntimes;

  cli::Command& logs = d->Add("logs", "Show daemon logs");
  logs.Flags().Bool("follow", "f", false, "Follow log output");
  logs.Flags().Int("lines", "n", 50, "Number of lines to show");
  logs.run = runDaemonLogs;

  cli::Command& diskUsage = d->Add("disk-usage", daemon::kDiskUsageShort);
  diskUsage.long_desc = daemon::kDiskUsageLong;
  daemon::addDaemonDiskUsageFlags(diskUsage);
  diskUsage.run = runDaemonDiskUsageCmd;
}

}  // namespace kelm::cmd
