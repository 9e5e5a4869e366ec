#include "daemon/lifecycle/stop_restart.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/strings.h"
#include "cli/transport/client.h"
#include "cli/command.h"
#include "cli/config.h"
#include "cli/errors.h"
#include "cli/input/resolve.h"
#include "cli/transport/server_url.h"
#include "cli/task_context.h"
#include "daemon/lifecycle/background_start.h"
#include "daemon/config.h"
#include "daemon/control/daemon_home.h"
#include "daemon/control/daemon_instance_lock.h"
#include "daemon/control/daemon_status.h"
#include "daemon/files.h"
#include "daemon/control/profile_checks.h"
#include "daemon/settings.h"
#include "net/http_client.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/process.h"

namespace kelm::daemon {

namespace {

// Up to kStopProbes times: waits the pause on the clock, then looks at the
// process; true as soon as it has ended. Its port is not asked: the control
// server closes as the run ends, long before the daemon's way out (its
// tasks, the deregistration, their reports) is over.
bool waitUntilEnded(const platform::OpenedProcess& process, Clock& clock) {
  for (int i = 0; i < kStopProbes; ++i) {
    (void)Sleep(Background(), kStopPollInterval, clock);
    if (process.Ended()) return true;
  }
  return false;
}

// The restart's wait: like waitUntilEnded when the process could be opened,
// and in any case until the port no longer answers alive, each probe with
// the short limit.
void waitUntilGone(int64_t port, Clock& clock, const platform::OpenedProcess* process) {
  for (int i = 0; i < kStopProbes; ++i) {
    (void)Sleep(Background(), kStopPollInterval, clock);
    if (process != nullptr && !process->Ended()) continue;
    auto [ctx, cancel] = WithTimeout(Background(), kStopProbeTimeout);
    nlohmann::json health = checkDaemonHealthOnPort(ctx, port);
    cancel();
    if (!daemonAlive(health)) return;
  }
}

std::string stopLabel(const std::string& profile, const char* word) {
  return profile.empty() ? std::string(word) : fmt::format("{} [{}]", word, profile);
}

}  // namespace

Status requireThisHomesDaemon(const std::string& profile, int64_t port, const nlohmann::json& health) {
  if (auto silent = silentHomeDaemon(health, profile, port, stopLabel(profile, "daemon"))) {
    return Fail(Error::Make<daemonNotAnsweringError>(std::move(*silent)));
  }
  if (!daemonAlive(health)) return {};
  if (auto mismatch = daemonIdentityMismatch(health, profile, port)) {
    return Fail(Error::Make<daemonProfileMismatchError>(std::move(*mismatch)));
  }
  if (!healthPID(health)) return {};  // the callers' own refusal
  if (auto foreign = daemonHomeMismatch(health, profile, port)) {
    return Fail(Error::Make<foreignDaemonError>(std::move(*foreign)));
  }
  return {};
}

std::optional<pid_t> healthPID(const nlohmann::json& health) {
  if (!health.is_object()) return std::nullopt;
  auto it = health.find("pid");
  if (it == health.end() || !it->is_number()) return std::nullopt;
  // Process IDs fit 31 bits on every system, whatever width pid_t has there.
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  int64_t v = 0;
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (!std::isfinite(d) || d != std::floor(d) || d < 1 || d > static_cast<double>(kMax)) return std::nullopt;
    v = static_cast<int64_t>(d);
  } else if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(kMax)) return std::nullopt;
    v = static_cast<int64_t>(u);
  } else {
    v = it->get<int64_t>();
  }
  if (v < 1 || v > kMax) return std::nullopt;
  return static_cast<pid_t>(v);
}

Status requireRecordedDaemonPID(const std::string& profile, pid_t pid) {
  if (recordedDaemonPID(profile) == pid) return {};
  // daemon.pid gone or out of date: the lock's holder is this home's daemon
  // all the same, as daemonHomeMismatch takes it.
  if (auto holder = heldDaemonInstance(profile); holder && holder->Pid == pid) return {};
  return Fail(Errorf("refusing to kill pid {}: it is neither the daemon recorded in {} nor the holder of {}", pid,
                     daemonPIDPathForProfile(profile), daemonLockPathForProfile(profile)));
}

Status requestDaemonShutdown(int64_t port) {
  net::ClientOptions opts;
  opts.timeout = kShutdownRequestTimeout;
  opts.connect_timeout = kShutdownRequestTimeout;
  opts.no_proxy = true;  // the loopback is never reached through a proxy
  opts.follow_redirects = false;
  opts.disable_keep_alives = true;
  net::Client client(opts);
  net::Request req;
  req.method = "POST";
  req.url = fmt::format("http://127.0.0.1:{}/shutdown", port);
  auto [ctx, cancel] = WithTimeout(Background(), kShutdownRequestTimeout);
  auto resp = client.Do(ctx, req);
  cancel();
  if (!resp) return Fail(resp.error());
  const int status = resp->status;
  resp->Close();
  if (status < 200 || status > 299) return Fail(Errorf("unexpected status {}", status));
  return {};
}

Error runDaemonStop(cli::Command& cmd, Clock& clock) {
  if (auto st = cli::requireHumanLocalCommand("daemon stop"); !st) return st.error();
  const std::string profile = cli::resolveProfile(cmd);
  if (auto st = requireKnownProfile(profile); !st) return st.error();
  const int64_t port = healthPortForProfile(profile);
  const nlohmann::json health = checkDaemonHealthOnPort(Background(), port);
  std::ostream& err = cmd.ErrOrStderr();
  if (auto st = requireThisHomesDaemon(profile, port, health); !st) return st.error();
  if (!daemonAlive(health)) {
    err << stopLabel(profile, "Daemon") << " is not running.\n";
    return {};
  }
  auto pid = healthPID(health);
  if (!pid) return Errorf("could not determine daemon PID from health endpoint");

  // Opened before anything is asked of it: the wait below follows this very
  // process, however soon its pid is given to another.
  auto process = platform::OpenedProcess::Open(*pid);
  if (!process) return Wrapf(process.error(), "find process {}", *pid);

  if (auto st = requestDaemonShutdown(port); !st) {
    err << fmt::format("Graceful shutdown request failed: {} — falling back to forced kill.\n", st.error());
    if (auto rec = requireRecordedDaemonPID(profile, *pid); !rec) return rec.error();
    if (auto kill = process->Kill(); !kill) return Wrapf(kill.error(), "kill daemon (pid {})", *pid);
  }
  err << fmt::format("Stopping daemon (pid {})...\n", *pid);
  if (waitUntilEnded(*process, clock)) {
    // Only while it still names the daemon stopped here.
    if (recordedDaemonPID(profile) == pid) (void)platform::Remove(daemonPIDPathForProfile(profile));
    err << "Daemon stopped.\n";
    return {};
  }
  err << "Daemon is still stopping. It may be finishing an in-progress run.\n";
  return {};
}

Status requireDaemonRestartPreflight(cli::Command& cmd, const std::string& profile) {
  if (auto st = requireDaemonAuth(profile); !st) return st;
  auto cfg = cli::LoadCLIConfigForProfile(profile);
  if (!cfg) return Fail(Wrap(cfg.error(), "load CLI config"));
  std::string raw = resolveDaemonServerURL(cmd, profile);
  if (raw.empty()) raw = kDefaultServerURL;
  auto base = cli::NormalizeServerBaseURL(raw);
  if (!base) {
    return Fail(WrapWithText(base.error(), fmt::format("refusing to restart: invalid server URL {}: {}", Quote(raw),
                                                       base.error())));
  }
  cli::APIClient client = cli::NewAPIClient(*base, "", cfg->Token);
  auto [ctx, cancel] = cli::APIContext();
  auto st = client.GetJSON(ctx, "/api/me");
  cancel();
  if (st) return {};
  // The refusal is what the user reads (the command line's error path
  // would otherwise print the generic text of the HTTP or network failure
  // and hide that the daemon was left running); the failure stays in the
  // chain, so the exit code still tells an expired login (3) or an
  // unreachable server (2).
  std::string text;
  if (const auto* httpErr = As<cli::HTTPError>(st.error())) {
    if (httpErr->StatusCode == 401) {
      text = fmt::format(
          "refusing to restart: the server rejected your login token (it may have expired or been revoked); the "
          "running daemon was left untouched.\nRun '{}' to sign in again, then rerun 'kelm daemon restart'",
          daemonLoginCommand(profile));
    } else {
      text = fmt::format(
          "refusing to restart: preflight check against {} failed ({}); the running daemon was left untouched", *base,
          st.error());
    }
  } else {
    text = fmt::format(
        "refusing to restart: cannot reach the Tevalon server at {} ({}); the running daemon was left untouched.\n"
        "Make sure the server is running and reachable, then rerun 'kelm daemon restart'",
        *base, st.error());
  }
  return Fail(cli::WithUserMessage(std::move(text), st.error()));
}

Error runDaemonRestart(cli::Command& cmd, Clock& clock) {
  if (auto st = cli::requireHumanLocalCommand("daemon restart"); !st) return st.error();
  const std::string profile = cli::resolveProfile(cmd);
  if (auto st = requireKnownProfile(profile); !st) return st.error();
  const int64_t port = healthPortForProfile(profile);
  const nlohmann::json health = checkDaemonHealthOnPort(Background(), port);
  if (auto st = requireThisHomesDaemon(profile, port, health); !st) return st.error();
  if (daemonAlive(health)) {
    if (auto st = requireDaemonRestartPreflight(cmd, profile); !st) return st.error();
    if (auto pid = healthPID(health)) {
      cmd.ErrOrStderr() << fmt::format("Stopping daemon (pid {})...\n", *pid);
      // Silent: a daemon whose process has not ended by the end of the wait
      // makes the start below refuse.
      auto process = platform::OpenedProcess::Open(*pid);
      if (!requestDaemonShutdown(port) && process && requireRecordedDaemonPID(profile, *pid)) {
        (void)process->Kill();
      }
      waitUntilGone(port, clock, process ? &*process : nullptr);
    }
  }
  return runDaemonStart(cmd, clock);
}

}  // namespace kelm::daemon
