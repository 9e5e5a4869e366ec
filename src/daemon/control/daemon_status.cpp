#include "daemon/control/daemon_status.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cli/command.h"
#include "cli/output.h"
#include "cli/input/resolve.h"
#include "cli/task_context.h"
#include "daemon/control/daemon_home.h"
#include "daemon/control/profile_checks.h"
#include "daemon/files.h"
#include "daemon/lifecycle/stop_restart.h"
#include "daemon/settings.h"
#include "net/http_client.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/links.h"

namespace kelm::daemon {

namespace {

nlohmann::json stopped() { return nlohmann::json{{"status", "stopped"}}; }

std::string envTrimmed(const char* name) {
  return std::string(TrimSpace(platform::Getenv(name)));
}

// For this home's daemon answering alive: a note when daemon.pid does not
// name it (it was known by its daemon lock), else nothing.
std::string pidFileNoteFor(const std::string& profile, const nlohmann::json& health) {
  const auto pid = healthPID(health);
  if (!pid || recordedDaemonPID(profile) == pid) return {};
  const std::string pidFile = daemonPIDPathForProfile(profile);
  const auto st = platform::Stat(pidFile);
  return fmt::format("Note: its pid file {} {}; it holds this profile's lock {}.", pidFile,
                     !st && platform::IsNotExist(st.error()) ? "is missing" : "does not record it",
                     daemonLockPathForProfile(profile));
}

}  // namespace

nlohmann::json checkDaemonHealthOnPort(const Context& ctx, int64_t port) {
  net::ClientOptions opts;
  opts.timeout = kHealthProbeTimeout;
  opts.connect_timeout = kHealthProbeTimeout;
  opts.no_proxy = true;  // the loopback is never reached through a proxy
  opts.follow_redirects = false;
  opts.disable_keep_alives = true;
  net::Client client(opts);
  net::Request req;
  req.method = "GET";
  req.url = fmt::format("http://127.0.0.1:{}/health", port);
  auto [probeCtx, cancel] = WithTimeout(ctx, kHealthProbeTimeout);
  auto resp = client.DoBuffered(probeCtx, req, kHealthProbeMaxBytes);
  cancel();
  if (!resp) return stopped();
  auto doc = DecodeJSON(resp->body);
  if (!doc || !doc->is_object()) return stopped();
  return std::move(*doc);
}

bool daemonAlive(const nlohmann::json& health) {
  if (!health.is_object()) return false;
  auto it = health.find("status");
  if (it == health.end() || !it->is_string()) return false;
  const auto& s = it->get_ref<const std::string&>();
  return s == "running" || s == "starting";
}

Result<int64_t> daemonStatusHealthPort(cli::Command& cmd) {
  std::string profile = cli::resolveProfile(cmd);
  if (!cli::inDaemonTaskIdentityContext()) return healthPortForProfile(profile);
  if (!profile.empty()) return Fail(Errorf("daemon status --profile is not available inside a daemon-managed task"));
  std::string raw = envTrimmed("KELM_DAEMON_PORT");
  if (raw.empty()) {
    return Fail(Errorf("daemon status inside a daemon-managed task requires the daemon-injected KELM_DAEMON_PORT"));
  }
  // Decimal digits only (an optional "+" as strconv.Atoi takes it), and
  // within the int range.
  std::string_view digits = raw;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  bool ok = !digits.empty() && digits.size() <= 9 &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  int64_t port = ok ? std::stoll(std::string(digits)) : 0;
  if (!ok || port <= 0) return Fail(Errorf("invalid KELM_DAEMON_PORT {} inside a daemon-managed task", Quote(raw)));
  return port;
}

std::string describeDaemonManager(const std::string& launchedBy) {
  if (launchedBy == "desktop") return "Tevalon Desktop app (start and stop it from the app)";
  return launchedBy;
}

std::string healthPIDText(const nlohmann::json& health) {
  if (!health.is_object()) return "0";
  auto it = health.find("pid");
  if (it == health.end() || !it->is_number()) return "0";
  if (it->is_number_float()) {
    double v = it->get<double>();
    if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) return "0";
    return std::to_string(static_cast<int64_t>(v));
  }
  if (it->is_number_unsigned()) return std::to_string(it->get<uint64_t>());
  return std::to_string(it->get<int64_t>());
}

void printDaemonStatusReport(std::ostream& w, const std::string& label, const nlohmann::json& health) {
  std::vector<std::pair<std::string, std::string>> rows;
  rows.emplace_back(label, fmt::format("running (pid {}, uptime {})", healthPIDText(health), cli::strVal(health, "uptime")));
  if (auto v = cli::strVal(health, "cli_version"); !v.empty()) rows.emplace_back("Version", v);
  if (auto v = cli::strVal(health, "launched_by"); !v.empty()) rows.emplace_back("Managed by", describeDaemonManager(v));
  if (auto v = cli::strVal(health, "reload_pending_reason"); !v.empty()) rows.emplace_back("Restart pending", v);
  if (auto it = health.find("agents"); it != health.end() && it->is_array() && !it->empty()) {
    std::vector<std::string> names;
    for (const auto& a : *it) names.push_back(a.is_string() ? a.get<std::string>() : ToJSON(a));
    rows.emplace_back("Agents", fmt::format("{}", fmt::join(names, ", ")));
  }
  if (auto it = health.find("workspaces"); it != health.end() && it->is_array()) {
    rows.emplace_back("Workspaces", std::to_string(it->size()));
  }
  size_t width = 0;
  for (const auto& [k, v] : rows) width = std::max(width, k.size() + 1);
  // The values come from whatever answers on the profile's port (any local
  // user can bind it while the daemon is down): their control characters
  // are printed as visible escapes, as in the tables.
  for (const auto& [k, v] : rows) w << fmt::format("{:<{}}  {}\n", k + ":", width, EscapeTerminalControls(v));
}

Status runDaemonStatus(cli::Command& cmd, const Error& silent) {
  const std::string profile = cli::resolveProfile(cmd);
  auto port = daemonStatusHealthPort(cmd);
  if (!port) return Fail(port.error());
  const std::string output = cmd.Flags().GetString("output").value_or("table");
  std::ostream& out = cmd.OutOrStdout();

  if (auto st = requireKnownProfile(profile); !st) {
    if (output == "json") {
      if (const auto* unknown = As<unknownProfileError>(st.error())) {
        if (auto pst = cli::PrintJSON(out, unknown->jsonPayload()); !pst) return pst;
        return Fail(silent);
      }
    }
    return st;
  }

  nlohmann::json health = checkDaemonHealthOnPort(Background(), *port);
  const std::string label = profile.empty() ? "Daemon" : fmt::format("Daemon [{}]", profile);
  // Outside a task the answer is compared with this home's own records: the
  // port is shared by the same profile of every home, and a daemon too busy
  // or hung to answer still runs when daemon.pid records it alive. Inside a
  // task the port is the task's own daemon's.
  std::optional<daemonProfileMismatchError> mismatch;
  std::optional<foreignDaemonError> foreign;
  // This home's daemon that gives no answer, known by daemon.pid or, with
  // that gone, by holding the profile's daemon lock, as a start would find
  // it.
  std::optional<daemonNotAnsweringError> unanswered;
  // With daemon.pid gone, a note that the daemon answering was known by its
  // lock.
  std::string pidFileNote;
  if (!cli::inDaemonTaskIdentityContext()) {
    if (daemonAlive(health)) {
      mismatch = daemonIdentityMismatch(health, profile, *port);
      if (!mismatch) foreign = daemonHomeMismatch(health, profile, *port);
      if (!mismatch && !foreign) pidFileNote = pidFileNoteFor(profile, health);
    }
    if (!daemonAlive(health) || mismatch || foreign) {
      unanswered = recordedDaemonNotAnswering(profile, *port, label);
      if (!unanswered) unanswered = lockHolderNotAnswering(profile, *port, label);
    }
  }

  if (output == "json") {
    if (!mismatch && !foreign && !unanswered) return cli::PrintJSON(out, health);
    nlohmann::json doc = mismatch ? mismatch->statusJSON() : nlohmann::json{{"status", "stopped"}};
    if (foreign) doc["port_conflict"] = foreign->conflictJSON();
    if (unanswered) {
      doc["status"] = "not_answering";
      if (unanswered->PID > 0) doc["pid"] = unanswered->PID;
    }
    return cli::PrintJSON(out, doc);
  }

  if (mismatch || foreign || unanswered) {
    if (unanswered) {
      out << unanswered->statusLine() << "\n";
    } else {
      out << label << ": stopped\n";
    }
    if (mismatch) out << mismatch->statusNote() << "\n";
    if (foreign) out << foreign->statusNote() << "\n";
    return {};
  }
  const std::string status = health.value("status", nlohmann::json()).is_string() ? health["status"].get<std::string>() : "";
  if (status == "running") {
    printDaemonStatusReport(out, label, health);
  } else if (status == "starting") {
    out << fmt::format("{}: starting (pid {})\n", label, healthPIDText(health));
  } else {
    out << label << ": stopped\n";
  }
  if (!pidFileNote.empty()) out << pidFileNote << "\n";
  return {};
}

}  // namespace kelm::daemon
