#include "daemon/lifecycle/foreground.h"

#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "cli/command.h"
#include "cli/config.h"
#include "cli/input/resolve.h"
#include "cli/update/version.h"
#include "daemon/config.h"
#include "daemon/control/daemon_home.h"
#include "daemon/control/daemon_instance_lock.h"
#include "daemon/control/daemon_status.h"
#include "daemon/lifecycle/background_start.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/files.h"
#include "daemon/log_rotator.h"
#include "daemon/logger.h"
#include "daemon/runtime/canonical_path.h"
#include "daemon/runtime/login_shell.h"
#include "daemon/settings.h"
#include "net/http_server.h"
#include "platform/clock_alarm.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/memory.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/real_path.h"
#include "platform/stop_signals.h"
#include "platform/terminal.h"
#include "platform/tree_cgroup.h"

namespace kelm::daemon {


namespace {

// How this daemon holds the process trees of its agents (a job object on
// Windows; on Linux a cgroup per tree where a writable cgroup v2 subtree is
// at hand, else a process group and cookie), logged once. Setting
// KELM_DAEMON_PROCESS_TREES=cookie keeps the cookie form on Linux.
void chooseTreeContainment(const Logger& logger) {
  platform::TreeContainment c;
  if (platform::Getenv("KELM_DAEMON_PROCESS_TREES") == "cookie") {
    platform::DisableTreeCgroups();
    c = platform::CurrentTreeContainment();
    if (c.form != "job object") c.reason = Error::New("KELM_DAEMON_PROCESS_TREES=cookie");
  } else {
    c = platform::EnableTreeCgroups();
  }
  LogFields f{{"form", c.form}};
  if (!c.cgroup_dir.empty()) {
    f.push_back({"cgroup", c.cgroup_dir});
    f.push_back({"cgroup_kill", c.kill_file});
  }
  if (c.reason) f.push_back({"reason", c.reason});
  logger.LogFieldsAt(LogLevel::kInfo, "agent process trees", f);
}

}  // namespace

namespace {

// Malloc arenas of the daemon process (see runDaemonForeground).
constexpr int kDaemonMallocArenas = 2;

}  // namespace

using namespace std::chrono_literals;

namespace {

// ---- files ----

// The pid file is a hint for people and scripts; the daemon works without it.
void writeFileIgnoringErrors(const std::string& path, const std::string& text, std::uint32_t mode) {
  (void)platform::WriteFileFollowingLinks(path, text, mode);
}

}  // namespace

Status requireNoDaemonOnPort(const std::string& profile) {
  const int64_t port = healthPortForProfile(profile);
  if (auto st = requireNoAnsweringDaemon(profile, port, checkDaemonHealthOnPort(Background(), port)); !st) return st;
  // Nothing answers alive: the port may still be held, by a daemon too busy
  // or hung to answer or by another program. Binding it tells; the listener
  // goes again at once, and Run binds it for good.
  net::HttpServerOptions o;
  o.host = "127.0.0.1";
  o.port = static_cast<int>(port);
  net::HttpServer probe(o);
  auto bound = probe.Listen();
  if (bound || !Is(bound.error(), net::ErrAddressInUse())) return {};
  const std::string label = profile.empty() ? "daemon" : fmt::format("daemon [{}]", profile);
  if (auto e = recordedDaemonNotAnswering(profile, port, label)) {
    return Fail(Error::Make<daemonNotAnsweringError>(std::move(*e)));
  }
  return Fail(Errorf(
      "{} cannot start: port {} is held by a process that gives no answer as a daemon (a busy or hung daemon of "
      "another home or user, or another program); nothing was changed",
      label, port));
}

Result<std::pair<Context, CancelFunc>> notifyShutdownContext() {
  auto [ctx, cancel] = WithCancel(Background());
  auto unlisten = platform::ListenForStopSignals(cancel);
  if (!unlisten) return Fail(Wrap(unlisten.error(), "listen for stop signals"));
  CancelFunc stop = [unlisten = std::move(*unlisten), cancel]() {
    unlisten();
    cancel();
  };
  return std::pair<Context, CancelFunc>{ctx, stop};
}

std::vector<std::string> buildDaemonStartArgs(cli::Command& cmd) {
  std::vector<std::string> args = {"daemon", "start", "--foreground"};
  auto text = [&](const char* name) {
    std::string v = flagString(cmd, name);
    if (!v.empty()) {
      args.push_back(std::string("--") + name);
      args.push_back(v);
    }
  };
  auto positive = [&](const char* name) {
    Duration d = flagDuration(cmd, name);
    if (d > 0s) {
      args.push_back(std::string("--") + name);
      args.push_back(FormatDuration(d));
    }
  };
  auto on = [&](const char* name) {
    auto v = cmd.Flags().GetBool(name);
    if (v && *v) args.push_back(std::string("--") + name);
  };
  text("daemon-id");
  text("device-name");
  text("runtime-name");
  text("workspaces-root");
  positive("poll-interval");
  positive("ws-claim-poll-interval");
  positive("heartbeat-interval");
  if (cmd.Flags().Lookup("agent-timeout") && cmd.Flags().Changed("agent-timeout")) {
    args.push_back("--agent-timeout");
    args.push_back(FormatDuration(flagDuration(cmd, "agent-timeout")));
  }
  positive("codex-semantic-inactivity-timeout");
  positive("codex-handshake-timeout");
  if (auto n = cmd.Flags().GetInt("max-concurrent-tasks"); n && *n > 0) {
    args.push_back("--max-concurrent-tasks");
    args.push_back(std::to_string(*n));
  }
  on("no-auto-update");
  positive("auto-update-interval");
  on("no-auto-reload");
  text("server-url");
  std::string profile = cli::resolveProfile(cmd);
  if (!profile.empty()) {
    args.push_back("--profile");
    args.push_back(profile);
  }
  return args;
}

Status launchRestart(Logger& logger, const RestartLaunch& launch) {
  logger.Info("restarting daemon with updated binary", {{"path", launch.binary}});
  if (launch.log) {
    // Standard error is daemon.err.log by now; the rotating log goes away
    // before the successor opens its own.
    logger = Logger(std::make_shared<TextHandler>(platform::WriteStderr, TextHandlerOptions{parseLevel(platform::Getenv("LOG_LEVEL"))}),
                    {{"component", "daemon"}});
    launch.log->Close();
  }
  auto errLog = openBoundedErrLog(launch.errLogPath);
  if (!errLog) {
    logger.Error("failed to open log file for restart", {{"error", errLog.error()}});
    return Fail(WrapWithText(errLog.error(), fmt::format("failed to open daemon log file {} for restart: {}",
                                                         launch.errLogPath, errLog.error().Message())));
  }
  // The child appends to the same file by path; this copy was only needed
  // for the size rule and the open check.
  errLog->Reset();
  platform::DetachedSpec spec;
  spec.path = launch.binary;
  spec.args.push_back(launch.binary);
  spec.args.insert(spec.args.end(), launch.args.begin(), launch.args.end());
  if (auto cwd = platform::HostLinkFileSystem().Getwd()) spec.dir = *cwd;
  spec.output_file = launch.errLogPath;
  // The breakaway fall-back of the Windows launch lives inside
  // StartDetached; its error says which launch failed.
  auto pid = launch.launcher ? launch.launcher(spec) : platform::StartDetached(spec);
  if (!pid) {
    if (As<platform::NoBreakawayLaunchError>(pid.error())) {
      logger.Error("failed to start new daemon (no breakaway)", {{"error", pid.error()}});
      return Fail(WrapWithText(pid.error(), fmt::format("failed to start new daemon at {} without breakaway: {}",
                                                        launch.binary, pid.error().Message())));
    }
    logger.Error("failed to start new daemon", {{"error", pid.error()}});
    return Fail(WrapWithText(pid.error(), fmt::format("failed to start new daemon at {}: {}", launch.binary,
                                                      pid.error().Message())));
  }
  if (!launch.profileDir.empty()) {
    writeFileIgnoringErrors(platform::JoinPath({launch.profileDir, "daemon.pid"}), std::to_string(*pid), 0644);
  }
  logger.Info("new daemon started", {{"pid", static_cast<int64_t>(*pid)}});
  return {};
}

Error runDaemonForeground(cli::Command& cmd) {
  // A daemon runs each task on a thread of its own; with glibc's default of
  // up to eight malloc arenas per core, each new worker could land on a
  // fresh arena and the daemon's memory grew with every task (a megabyte a
  // task in the leak test) instead of levelling off.
  platform::LimitAllocatorArenas(kDaemonMallocArenas);
  // Tool results of tens of kilobytes pass through the stream readers one
  // after another; each task's end gives the memory back (poll loop).
  platform::KeepFreedMemory(platform::kKeptFreedMemory);
  // The daemon arms and stops timers all the time (a limit around every
  // duty that runs on the duty loop's thread): with a kernel timer under
  // the clock, neither wakes the clock's thread. Without one it still works.
  if (auto alarm = platform::NewClockAlarm()) SetRealClockAlarm(std::move(*alarm));
  // 1. A daemon started without a console gets a hidden one, so that the
  // console programs it starts do not each open a window (Windows).
  EnsureHiddenConsole();
  // 2. Profile and its file; a failure leaves every profile value empty.
  const std::string profile = cli::resolveProfile(cmd);
  cli::CLIConfig profileCfg;
  if (auto pc = cli::LoadCLIConfigForProfile(profile)) profileCfg = *pc;
  const std::string profileDir = daemonDirForProfile(profile);

  // Refused while the profile's port is taken, before anything of the
  // profile's is touched: the running daemon keeps its logs and its pid
  // file, and the refusal reaches this command's own standard error.
  if (auto st = requireNoDaemonOnPort(profile); !st) return st.error();
  // Nor while an earlier daemon of this home and profile is still on its
  // way out, its port already closed. From here on this process holds the
  // profile's daemon lock until it ends; only a restart launch lets go of
  // it first, for its successor.
  auto instance = lockDaemonInstance(profile, healthPortForProfile(profile),
                                     profile.empty() ? "daemon" : fmt::format("daemon [{}]", profile));
  if (!instance) return instance.error();
  struct HoldInstance {
    platform::LockFile& lock;
    ~HoldInstance() { holdDaemonInstanceUntilExit(std::move(lock)); }
  } holdInstance{*instance};

  // 3. Logging.
  Logger logger;
  std::shared_ptr<RotatingFile> rotating;
  // A console, never the null device: "daemon start --foreground >NUL 2>&1"
  // still logs to daemon.log.
  if (platform::IsTerminal(STDERR_FILENO)) {
    logger = NewLogger("daemon");
  } else {
    // The directory may not exist yet for a profile that was never used.
    if (!profileDir.empty()) (void)platform::MkdirAll(profileDir, 0755);
    repointStdioToErrLog(daemonStderrLogPathForProfile(profile));
    if (auto r = newDaemonLogRotator(daemonLogPathForProfile(profile))) {
      rotating = *r;
      logger = NewWriterLoggerDefault("daemon", [r = rotating](std::string_view line) { (void)r->Write(line); });
    } else {
      // Nowhere better to go than the capture file.
      logger = NewWriterLoggerDefault("daemon", platform::WriteStderr);
      logger.Warn("could not open daemon log; logging to the error capture", {{"error", r.error()}});
    }
  }
  struct CloseLog {
    std::shared_ptr<RotatingFile>& f;
    ~CloseLog() {
      if (f) f->Close();
    }
  } closeLog{rotating};

  // 4-6. Settings, Config.
  auto overrides = resolveConfigOverrides(cmd, profile, profileCfg);
  if (!overrides) return overrides.error();
  // Programs on PATH are registered without waiting for the login shell;
  // the ones only it finds join when its answer is in (below).
  processShellResolveCache().setBackground({});
  auto cfg = LoadConfig(*overrides);
  if (!cfg) return cfg.error();
  cfg->CLIVersion = std::string(cli::BuildVersion());
  cfg->LaunchedBy = platform::Getenv("KELM_LAUNCHED_BY");

  // 7. Signals. Every time limit of the daemon runs on the clock's timer
  // thread: a daemon that cannot make it does not start.
  if (auto st = StartRealClock(); !st) return st.error();
  auto shutdown = notifyShutdownContext();
  if (!shutdown) return shutdown.error();
  auto [ctx, stopSignals] = *shutdown;
  struct StopSignals {
    CancelFunc& stop;
    ~StopSignals() { stop(); }
  } stopOnExit{stopSignals};

  // 8.
  std::shared_ptr<Daemon> d = New(*cfg, logger);
  // The discovery worker adds and registers what the login shell found.
  processShellResolveCache().setBackground([kick = d->agentDiscoveryKick] { (void)kick->try_send({}); });
  if (!profileDir.empty()) d->ownedTreeRecordDir = platform::JoinPath({profileDir, "owned-trees"});
  chooseTreeContainment(logger);

  // 9. Pid file, removed on the way out unless a successor took it over.
  const std::string pidPath = profileDir.empty() ? "" : platform::JoinPath({profileDir, "daemon.pid"});
  bool keepPidFile = false;
  std::string earlierPid;
  if (!profileDir.empty()) {
    (void)platform::MkdirAll(profileDir, 0755);
    if (auto prev = platform::ReadFile(pidPath, 64)) earlierPid = *prev;
    writeFileIgnoringErrors(pidPath, std::to_string(platform::CurrentProcessID()), 0644);
  }
  struct RemovePid {
    const std::string& path;
    const bool& keep;
    const std::string& earlier;
    ~RemovePid() {
      if (path.empty() || keep) return;
      // Only our own record goes. A start refused because the profile's
      // daemon already runs puts that daemon's pid back instead of leaving
      // it without a pid file.
      auto now = platform::ReadFile(path, 64);
      if (!now || *now != std::to_string(platform::CurrentProcessID())) return;
      auto other = Atoi(earlier);
      if (other && *other > 0 && *other != platform::CurrentProcessID() && platform::ProcessAlive(static_cast<pid_t>(*other))) {
        writeFileIgnoringErrors(path, earlier, 0644);
        return;
      }
      (void)platform::Remove(path);
    }
  } removePid{pidPath, keepPidFile, earlierPid};

  // 10.
  if (auto st = d->Run(ctx); !st && !Is(st.error(), ErrCanceled())) return st.error();

  // 11. A stop (a signal, which ends ctx, or /shutdown) always wins over a
  // restart, whichever came first.
  std::string binary = ctx.Done() ? std::string() : d->RestartBinaryUnlessStopped();
  if (binary.empty()) return {};

  // 12. The successor takes the daemon lock as its own start; this process
  // has nothing left to do but launch it and end.
  instance->Close();
  RestartLaunch launch{binary, buildDaemonStartArgs(cmd), profileDir, daemonStderrLogPathForProfile(profile),
                       rotating, {}};
  if (auto st = launchRestart(logger, launch); !st) return st.error();
  keepPidFile = true;
  return {};
}

}  // namespace kelm::daemon
