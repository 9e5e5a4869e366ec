#include "daemon/control/control_server.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "base/thread_start.h"
#include "cli/update/version.h"
#include "daemon/lifecycle/daemon.h"
#include "net/url_redact.h"
#include "platform/process.h"

namespace kelm::daemon {

nlohmann::ordered_json healthResponseJSON(const HealthResponse& h) {
  nlohmann::ordered_json j;
  j["status"] = h.status;
  j["pid"] = h.pid;
  j["os"] = h.os;
  j["uptime"] = h.uptime;
  j["profile"] = h.profile;
  j["daemon_id"] = h.daemon_id;
  j["device_name"] = h.device_name;
  j["server_url"] = h.server_url;
  j["cli_version"] = h.cli_version;
  if (!h.launched_by.empty()) j["launched_by"] = h.launched_by;
  j["active_task_count"] = h.active_task_count;
  j["running_task_count"] = h.running_task_count;
  j["resource_wait_task_count"] = h.resource_wait_task_count;
  if (h.repo_maintenance_active != 0) j["repo_maintenance_active"] = h.repo_maintenance_active;
  if (h.repo_checkout_waiters != 0) j["repo_checkout_waiters"] = h.repo_checkout_waiters;
  j["pending_terminal_report_count"] = h.pending_terminal_report_count;
  j["pending_terminal_report_bytes"] = h.pending_terminal_report_bytes;
  j["failed_terminal_report_count"] = h.failed_terminal_report_count;
  j["failed_terminal_report_bytes"] = h.failed_terminal_report_bytes;
  j["agents"] = nlohmann::ordered_json::array();
  for (const auto& a : h.agents) j["agents"].push_back(a);
  if (!h.skipped_agents.empty()) {
    nlohmann::ordered_json skipped = nlohmann::ordered_json::object();
    for (const auto& [k, v] : h.skipped_agents) skipped[k] = v;  // map order: sorted, as Go writes maps
    j["skipped_agents"] = std::move(skipped);
  }
  if (!h.reload_pending_reason.empty()) j["reload_pending_reason"] = h.reload_pending_reason;
  if (!h.workspaces) {
    j["workspaces"] = nullptr;
  } else {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& w : *h.workspaces) {
      nlohmann::ordered_json e;
      e["id"] = w.id;
      if (w.runtimes.empty()) {
        e["runtimes"] = nullptr;
      } else {
        e["runtimes"] = w.runtimes;
      }
      list.push_back(std::move(e));
    }
    j["workspaces"] = std::move(list);
  }
  return j;
}

std::string healthUptime(Duration elapsed) {
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  if (secs <= 0) return "0s";
  int64_t h = secs / 3600;
  int64_t m = (secs % 3600) / 60;
  int64_t s = secs % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

namespace {

bool equalFold(std::string_view a, std::string_view b) { return net::EqualFoldASCII(a, b); }

// Whether url ("scheme://host[:port]", followed by a path, query or fragment
// when pathAllowed) names a loopback host. Anything without "://" fails.
bool namesLoopbackOrigin(std::string_view url, bool pathAllowed) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view hostport = url.substr(sep + 3);
  auto end = hostport.find_first_of(pathAllowed ? "/?#" : "/");
  if (end != std::string_view::npos) {
    if (!pathAllowed) return false;
    hostport = hostport.substr(0, end);
  }
  return isLoopbackHostPort(hostport);
}

}  // namespace

bool isLoopbackHostPort(std::string_view hostport) {
  std::string_view host = hostport;
  std::string_view port;
  if (hostport.starts_with("[")) {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    host = hostport.substr(0, close + 1);
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else if (auto colon = hostport.find(':'); colon != std::string_view::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
    if (port.empty()) return false;
  }
  if (port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return host == "127.0.0.1" || equalFold(host, "localhost") || host == "[::1]";
}

std::optional<controlRefusal> controlRequestRefusal(const net::ServerRequest& req) {
  // Several Host fields are a malformed request; the first one alone would
  // let a second, hostile one slip past a proxy that reads the other.
  auto hosts = req.headers.Values("Host");
  if (hosts.size() > 1 || (hosts.size() == 1 && !isLoopbackHostPort(hosts[0]))) {
    return controlRefusal{403, "forbidden host"};
  }
  for (const auto& origin : req.headers.Values("Origin")) {
    // "scheme://host[:port]"; "null" (sandboxed pages, files) and anything
    // else fails the host test.
    if (!namesLoopbackOrigin(origin, /*pathAllowed=*/false)) return controlRefusal{403, "forbidden origin"};
  }
  // A browser leaves Origin out of some requests (a form's GET, a no-cors
  // fetch from older engines) but still says where they come from.
  for (const auto& site : req.headers.Values("Sec-Fetch-Site")) {
    if (equalFold(TrimSpace(site), "cross-site")) return controlRefusal{403, "forbidden origin"};
  }
  for (const auto& referer : req.headers.Values("Referer")) {
    if (!namesLoopbackOrigin(referer, /*pathAllowed=*/true)) return controlRefusal{403, "forbidden origin"};
  }
  return std::nullopt;
}

namespace {

// Wraps a route with the guard.
net::Handler guarded(net::Handler inner) {
  return [inner = std::move(inner)](net::ResponseWriter& w, const net::ServerRequest& req) {
    if (auto refusal = controlRequestRefusal(req)) {
      net::WriteTextError(w, refusal->status, refusal->message);
      return;
    }
    inner(w, req);
  };
}

void writeJSON(net::ResponseWriter& w, const std::string& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(body);
}

}  // namespace

std::string Daemon::reloadPending() const {
  auto reason = reloadPendingReason.load();
  return reason ? *reason : std::string();
}

HealthResponse Daemon::healthSnapshot(TimePoint start) {
  HealthResponse h;
  {
    std::lock_guard lock(mu);
    if (!workspaces.empty()) {
      h.workspaces.emplace();
      h.workspaces->reserve(workspaces.size());
      for (const auto& [id, ws] : workspaces) h.workspaces->push_back(healthWorkspace{id, ws->runtimeIDs});
    }
  }
  std::shared_ptr<const AgentTable> table = agents();
  for (const auto& [name, entry] : *table) h.agents.push_back(name);

  h.status = ready.load() ? "running" : "starting";
  h.pid = static_cast<int64_t>(platform::CurrentProcessID());
  h.os = std::string(cli::BuildOS());
  h.uptime = healthUptime(clock->Now() - start);
  h.active_task_count = activeTasks.load();
  h.running_task_count = runningTasks.load();
  h.resource_wait_task_count = resourceWaitTasks.load();
  if (auto skipped = skippedAgentsSnapshot()) h.skipped_agents = std::move(*skipped);
  h.reload_pending_reason = reloadPending();

  h.profile = cfg.Profile;
  h.daemon_id = cfg.DaemonID;
  h.device_name = cfg.DeviceName;
  // Any local program may read this port: a user and password in the
  // server's URL stay masked here, as in the log.
  h.server_url = net::RedactURL(cfg.ServerBaseURL);
  h.cli_version = cfg.CLIVersion;
  h.launched_by = cfg.LaunchedBy;

  if (repoCache) {
    if (auto act = repoCache->Activity()) {
      h.repo_maintenance_active = act->MaintenanceActive;
      h.repo_checkout_waiters = act->ForegroundWaiters;
    }
  }

  Error statsErr;
  auto stats = support::terminalReportStats(terminalReports.get(), &statsErr);
  if (statsErr) {
    logger.Warn("health: scan terminal report queue", {{"error", statsErr}});
  } else {
    h.pending_terminal_report_count = stats.PendingCount;
    h.pending_terminal_report_bytes = stats.PendingBytes;
    h.failed_terminal_report_count = stats.FailedCount;
    h.failed_terminal_report_bytes = stats.FailedBytes;
  }
  return h;
}

net::Handler Daemon::healthHandler(TimePoint start) {
  std::weak_ptr<Daemon> weak = weak_from_this();
  return guarded([weak, start](net::ResponseWriter& w, const net::ServerRequest&) {
    auto d = weak.lock();
    if (!d) {
      net::WriteTextError(w, 503, "daemon is shutting down");
      return;
    }
    writeJSON(w, ToJSON(healthResponseJSON(d->healthSnapshot(start))) + "\n");
  });
}

net::Handler Daemon::shutdownHandler() {
  std::weak_ptr<Daemon> weak = weak_from_this();
  return guarded([weak](net::ResponseWriter& w, const net::ServerRequest& req) {
    if (req.method != "POST") {
      net::WriteTextError(w, 405, "method not allowed");
      return;
    }
    const std::string body = "{\"status\":\"shutting down\"}\n";
    w.Header().Set("Content-Length", std::to_string(body.size()));
    writeJSON(w, body);
    // Send the answer before the run context ends: cancelling closes this
    // very connection.
    (void)w.Flush();
    auto d = weak.lock();
    if (!d) return;
    // The stop is recorded at once (no restart follows it); the run ends
    // on another thread: cancelling closes the server, which ends this
    // request's context under our feet.
    CancelFunc cancel = d->requestStop();
    if (!cancel) return;
    auto stopper = StartThread(cancel);
    if (stopper) {
      stopper->detach();
      return;
    }
    // Out of threads: stopping here still beats a daemon that never stops.
    // The answer is out (or with the kernel, when this runs on the server's
    // own thread), so closing the server loses nothing, and cancelling only
    // wakes what waits on the run context: it never waits for this request.
    d->logger.Warn("no thread for the stop; stopping on the request's own thread", {{"error", stopper.error()}});
    cancel();
  });
}

Result<DoneRegistration> Daemon::serveHealth(const Context& ctx, net::HttpServer& server, TimePoint start) {
  // Exact paths only: "/health/" and "/Health" are not routes. Every path,
  // routed or not, passes the guard first.
  net::Handler health = healthHandler(start);
  net::Handler shutdown = shutdownHandler();
  net::Handler checkout = guarded(repoCheckoutHandler());
  net::Handler notFound = guarded([](net::ResponseWriter& w, const net::ServerRequest&) {
    net::WriteTextError(w, 404, "404 page not found");
  });
  // Health and stop never wait, so they are served on the server's own
  // thread when no other can be made: `daemon stop` reaches a daemon at its
  // task limit.
  server.HandleInline("", "/health", health);
  server.HandleInline("", "/shutdown", shutdown);
  server.HandlePrefix("", "/", [checkout, notFound](net::ResponseWriter& w, const net::ServerRequest& req) {
    if (req.path == "/repo/checkout") return checkout(w, req);
    notFound(w, req);
  });
  server.SetNotFound(notFound);

  if (auto st = server.Start(); !st) {
    // Only a thread that cannot be made fails a bound server's start; a
    // daemon that nobody could stop or ask about must not run on.
    logger.Warn("health server error", {{"error", st.error()}});
    return Fail(st.error());
  }
  logger.Info("health server listening", {{"addr", server.Address()}});
  return ctx.OnDone([&server] { server.Close(); });
}

}  // namespace kelm::daemon
