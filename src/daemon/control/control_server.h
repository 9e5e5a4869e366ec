#pragma once
// The daemon's loopback control server: the health answer every `daemon`
// command reads, and the shutdown route `daemon stop` uses. The server binds
// 127.0.0.1 only (Daemon::listenHealth); its routes are built here and
// mounted by Daemon::serveHealth.
//
// Guard against web pages. A page in the user's browser can reach loopback
// ports: through DNS rebinding (a name it controls resolving to 127.0.0.1)
// it could read /health, and with a cross-origin POST it could stop the
// daemon or ask for checkouts. So every request is refused with 403
// "forbidden host" unless its Host names the loopback (127.0.0.1, localhost
// or [::1], with or without a port), and with 403 "forbidden origin" when it
// carries an Origin or a Referer whose host is not one of those, or a
// "Sec-Fetch-Site: cross-site" (a browser may leave Origin out, never that).
// Local programs send none of these and keep working.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "net/http_server.h"

namespace kelm::daemon {

// One tracked workspace in the health answer. An empty runtime list is
// written as null.
struct healthWorkspace {
  std::string id;
  std::vector<std::string> runtimes;
};

// The body of /health. Members are written in declaration order; see
// healthResponseJSON for the omit rules.
struct HealthResponse {
  std::string status;  // "running" once ready, "starting" before
  int64_t pid = 0;
  std::string os;
  std::string uptime;
  std::string profile;
  std::string daemon_id;
  std::string device_name;
  std::string server_url;  // its user information masked (net::RedactURL)
  std::string cli_version;
  std::string launched_by;  // omitted when empty
  int64_t active_task_count = 0;
  int64_t running_task_count = 0;
  int64_t resource_wait_task_count = 0;
  int64_t repo_maintenance_active = 0;  // omitted when 0
  int64_t repo_checkout_waiters = 0;    // omitted when 0
  int64_t pending_terminal_report_count = 0;
  int64_t pending_terminal_report_bytes = 0;
  int64_t failed_terminal_report_count = 0;
  int64_t failed_terminal_report_bytes = 0;
  std::vector<std::string> agents;                     // [] when none, never null
  std::map<std::string, std::string> skipped_agents;   // omitted when empty
  std::string reload_pending_reason;                   // omitted when empty
  std::optional<std::vector<healthWorkspace>> workspaces;  // null when none is tracked
};

nlohmann::ordered_json healthResponseJSON(const HealthResponse& h);

// Elapsed time cut down to whole seconds: "0s", "59s", "1m0s", "26h3m4s".
// Negative durations (a clock stepped back) read as 0s.
std::string healthUptime(Duration elapsed);

// Whether a Host header value (or an Origin's host part) names the loopback:
// 127.0.0.1, localhost (any letter case) or [::1], optionally followed by
// ":" and a decimal port.
bool isLoopbackHostPort(std::string_view hostport);

// The guard described in the file comment: nothing for an allowed request,
// else the status (403) and the plain-text message to answer with. A
// request without Host (HTTP/1.0) is allowed: a browser always sends one.
struct controlRefusal {
  int status;
  std::string message;
};
std::optional<controlRefusal> controlRequestRefusal(const net::ServerRequest& req);

// The header limits of the control server: the longest wait for a
// request's header, and the largest body read (a handler's own run has no
// limit: a checkout may wait for its lock while the client waits).
inline constexpr std::chrono::seconds kControlReadHeaderTimeout{10};
inline constexpr std::size_t kControlMaxBodyBytes = 1u << 20;
// Connections open at once. The port is unauthenticated, so one local
// program could otherwise hold every descriptor of the daemon with idle
// connections; beyond the cap the oldest connection that waits for a
// request is closed (see net::HttpServerOptions). The time to read a whole
// request is Config::ControlReadTimeout.
inline constexpr std::size_t kControlMaxConnections = 64;

}  // namespace kelm::daemon
