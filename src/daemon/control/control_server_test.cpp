// The control server against a real listener on a free loopback port.

#include "daemon/control/control_server.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/thread_start.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/test_env.h"
#include "net/http_server.h"
#include "platform/process.h"
#include "support/raw_http.h"

namespace kelm::daemon {
namespace control_server_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(HealthUptimeTest, CutsToWholeSeconds) {
  struct Case {
    Duration in;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {999ms, "0s"},
      {-5s, "0s"},
      {59s + 999ms, "59s"},
      {60s, "1m0s"},
      {3600s, "1h0m0s"},
      {26h + 3min + 4s + 900ms, "26h3m4s"},
  };
  for (const auto& c : cases) EXPECT_EQ(healthUptime(c.in), c.want) << c.in.count();
}

TEST(LoopbackHostTest, OnlyLoopbackNamesWithOptionalPort) {
  struct Case {
    const char* in;
    bool want;
  } cases[] = {
      {"127.0.0.1", true},       {"127.0.0.1:19514", true}, {"localhost", true},
      {"LocalHost:80", true},    {"[::1]", true},           {"[::1]:19514", true},
      {"evil.example", false},   {"evil.example:19514", false}, {"127.0.0.1.evil.example", false},
      {"localhost.", false},     {"127.0.0.2", false},      {"127.0.0.1:", false},
      {"127.0.0.1:80x", false},  {"[::1]x", false},         {"[::2]:1", false},
      {"", false},               {"localhost:123456", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackHostPort(c.in), c.want) << c.in;
}

class ControlServerTest : public testing::DaemonEnvTest {
 protected:
  void SetUp() override {
    Config cfg;
    cfg.Profile = "qa";
    cfg.DaemonID = "d-1";
    cfg.DeviceName = "box";
    cfg.ServerBaseURL = serverURL_;
    cfg.CLIVersion = "0.6.2";
    cfg.WorkspacesRoot = Home() + "/ws";
    {
      net::HttpServer probe;
      ASSERT_TRUE(probe.Listen());
      cfg.HealthPort = probe.Port();
    }
    d_ = New(cfg, Logger(capture_), clock_);
    d_->publishAgents({});
    auto [ctx, cancel] = WithCancel(Background());
    ctx_ = ctx;
    d_->cancelFunc = cancel;
    auto server = d_->listenHealth();
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    start_ = clock_.Now();
    auto serving = d_->serveHealth(ctx_, *server_, start_);
    ASSERT_TRUE(serving) << serving.error().Message();
    reg_ = std::move(*serving);
    port_ = server_->Port();
  }
  void TearDown() override {
    d_->cancelFunc();
    reg_ = {};
    server_.reset();
  }

  // One request on a fresh connection; extra is inserted as header lines.
  test::RawResponse Send(const std::string& method, const std::string& path, const std::string& extra = "",
                         const std::string& host = "127.0.0.1") {
    test::RawConn c;
    EXPECT_TRUE(c.Connect(port_));
    c.Send(fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n{}Content-Length: 0\r\nConnection: close\r\n\r\n", method, path,
                       host, extra));
    auto r = c.ReadResponse();
    EXPECT_TRUE(r.has_value()) << method << " " << path;
    return r.value_or(test::RawResponse{});
  }

  std::string ExpectedHealth(const std::string& status, const std::string& uptime) const {
#ifdef _WIN32
    const char* os = "windows";
#else
    const char* os = "linux";
#endif
    return fmt::format(
        "{{\"status\":\"{}\",\"pid\":{},\"os\":\"{}\",\"uptime\":\"{}\",\"profile\":\"qa\",\"daemon_id\":\"d-1\","
        "\"device_name\":\"box\",\"server_url\":\"https://api.example\",\"cli_version\":\"0.6.2\","
        "\"active_task_count\":0,\"running_task_count\":0,\"resource_wait_task_count\":0,"
        "\"pending_terminal_report_count\":0,\"pending_terminal_report_bytes\":0,"
        "\"failed_terminal_report_count\":0,\"failed_terminal_report_bytes\":0,\"agents\":[],\"workspaces\":null}}\n",
        status, platform::CurrentProcessID(), os, uptime);
  }

  std::string serverURL_ = "https://api.example";
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
  FakeClock clock_;
  std::shared_ptr<Daemon> d_;
  Context ctx_;
  std::unique_ptr<net::HttpServer> server_;
  DoneRegistration reg_;
  TimePoint start_;
  int port_ = 0;
};

TEST_F(ControlServerTest, HealthIsByteExactAndFollowsReadyFlag) {
  clock_.Advance(61s + 500ms);
  auto r = Send("GET", "/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, ExpectedHealth("starting", "1m1s"));

  d_->ready.store(true);
  for (const char* method : {"GET", "PUT", "DELETE", "POST"}) {
    auto rr = Send(method, "/health");
    EXPECT_EQ(rr.status, 200) << method;
    EXPECT_EQ(rr.body, ExpectedHealth("running", "1m1s")) << method;
  }
  bool logged = false;
  for (const auto& rec : capture_->Records()) {
    if (rec.message == "health server listening") {
      logged = true;
      ASSERT_NE(rec.Find("addr"), nullptr);
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(ControlServerTest, HealthReportsTablesCountersAndQueue) {
  {
    std::lock_guard lock(d_->mu);
    auto a = std::make_shared<workspaceState>();
    a->workspaceID = "ws-a";
    a->runtimeIDs = {"rt-1", "rt-2"};
    auto b = std::make_shared<workspaceState>();
    b->workspaceID = "ws-b";
    d_->workspaces["ws-a"] = a;
    d_->workspaces["ws-b"] = b;
  }
  d_->publishAgents({{"codex", AgentEntry{"/x/codex", "codex", ""}}});
  {
    std::unique_lock lock(d_->skippedAgentsMu);
    d_->skippedAgents = {{"gemini", "not logged in"}};
  }
  d_->activeTasks = 3;
  d_->runningTasks = 2;
  d_->resourceWaitTasks = 1;
  d_->reloadPendingReason.store(std::make_shared<const std::string>("kelm binary on disk reports 0.7.0, running 0.6.2"));
  ASSERT_NE(d_->terminalReports, nullptr);
  const std::string dir = d_->terminalReports->dir();
  fs::create_directories(dir + "/failed");
  std::ofstream(dir + "/a.json") << "12345";
  std::ofstream(dir + "/.a-1.tmp") << "1";
  std::ofstream(dir + "/failed/b.json") << "1234567";

  auto r = Send("GET", "/health");
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["workspaces"], nlohmann::json::parse(
                                 R"([{"id":"ws-a","runtimes":["rt-1","rt-2"]},{"id":"ws-b","runtimes":null}])"));
  EXPECT_EQ(j["agents"], nlohmann::json::parse(R"(["codex"])"));
  EXPECT_EQ(j["skipped_agents"], nlohmann::json::parse(R"({"gemini":"not logged in"})"));
  EXPECT_EQ(j["reload_pending_reason"], "kelm binary on disk reports 0.7.0, running 0.6.2");
  EXPECT_EQ(j["active_task_count"], 3);
  EXPECT_EQ(j["running_task_count"], 2);
  EXPECT_EQ(j["resource_wait_task_count"], 1);
  EXPECT_EQ(j["pending_terminal_report_count"], 2);
  EXPECT_EQ(j["pending_terminal_report_bytes"], 6);
  EXPECT_EQ(j["failed_terminal_report_count"], 1);
  EXPECT_EQ(j["failed_terminal_report_bytes"], 7);
  // A cache that does not count its locks leaves both members out.
  EXPECT_FALSE(j.contains("repo_maintenance_active"));
  EXPECT_FALSE(j.contains("repo_checkout_waiters"));
  EXPECT_FALSE(j.contains("launched_by"));
}

// Every local user can read the loopback port: credentials in the server's
// URL never reach the answer.
class ControlServerCredentialsTest : public ControlServerTest {
 protected:
  ControlServerCredentialsTest() { serverURL_ = "https://alice:s3cr%40t@api.example:8443/kelm"; }
};

TEST_F(ControlServerCredentialsTest, HealthMasksTheServerURLsUserInformation) {
  auto r = Send("GET", "/health");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body).value("server_url", ""), "https://***@api.example:8443/kelm");
  for (const char* secret : {"alice", "s3cr"}) EXPECT_EQ(r.body.find(secret), std::string::npos) << r.body;
}

TEST_F(ControlServerTest, UnreadableQueueIsLoggedAndReadsAsZeros) {
  const std::string dir = d_->terminalReports->dir();
  fs::create_directories(fs::path(dir).parent_path());
  std::ofstream(dir) << "not a directory";  // listing fails with ENOTDIR

  auto r = Send("GET", "/health");
  ASSERT_EQ(r.status, 200);
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["pending_terminal_report_count"], 0);
  EXPECT_EQ(j["failed_terminal_report_count"], 0);
  bool warned = false;
  for (const auto& rec : capture_->Records()) {
    if (rec.message == "health: scan terminal report queue" && rec.level == LogLevel::kWarn) warned = rec.Find("error");
  }
  EXPECT_TRUE(warned);
}

TEST_F(ControlServerTest, UnroutedPathsAndWrongMethods) {
  for (const char* path : {"/health/", "/Health", "/", "/shutdown/x", "/repo"}) {
    auto r = Send("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << path;
  }
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    auto r = Send(method, "/shutdown");
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.body, "method not allowed\n");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_FALSE(ctx_.Done());
  EXPECT_EQ(Send("GET", "/health").status, 200);
}

TEST_F(ControlServerTest, WebPagesAreRefused) {
  struct Case {
    std::string method, path, extra, host, want;
  } cases[] = {
      {"POST", "/shutdown", "Origin: https://evil.example\r\n", "127.0.0.1", "forbidden origin"},
      {"POST", "/shutdown", "Origin: null\r\n", "127.0.0.1", "forbidden origin"},
      {"POST", "/shutdown", "Origin: http://localhost.evil.example\r\n", "127.0.0.1", "forbidden origin"},
      {"POST", "/shutdown", "", "evil.example", "forbidden host"},
      {"GET", "/health", "", "evil.example:19514", "forbidden host"},
      {"GET", "/nothing", "", "evil.example", "forbidden host"},
      {"GET", "/health", "Origin: https://evil.example\r\n", "localhost", "forbidden origin"},
      // Without Origin, a browser still tells where the request comes from.
      {"POST", "/shutdown", "Sec-Fetch-Site: cross-site\r\n", "127.0.0.1", "forbidden origin"},
      {"POST", "/shutdown", "Sec-Fetch-Site: Cross-Site\r\n", "127.0.0.1", "forbidden origin"},
      {"POST", "/shutdown", "Referer: https://evil.example/page?x=1\r\n", "127.0.0.1", "forbidden origin"},
      {"POST", "/shutdown", "Referer: http://localhost.evil.example/\r\n", "127.0.0.1", "forbidden origin"},
      {"GET", "/health", "Referer: http://127.0.0.1@evil.example/\r\n", "127.0.0.1", "forbidden origin"},
      {"GET", "/health", "Referer: about:blank\r\n", "127.0.0.1", "forbidden origin"},
  };
  for (const auto& c : cases) {
    auto r = Send(c.method, c.path, c.extra, c.host);
    EXPECT_EQ(r.status, 403) << c.method << c.path << c.extra << c.host;
    EXPECT_EQ(r.body, c.want + "\n");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_FALSE(ctx_.Done());
  // A page served from the loopback itself, and every loopback spelling.
  EXPECT_EQ(Send("GET", "/health", "Origin: http://127.0.0.1:3000\r\n").status, 200);
  EXPECT_EQ(Send("GET", "/health", "Referer: http://localhost:3000/page#top\r\n").status, 200);
  EXPECT_EQ(Send("GET", "/health", "Referer: http://[::1]\r\n").status, 200);
  for (const char* site : {"same-origin", "same-site", "none"}) {
    EXPECT_EQ(Send("GET", "/health", fmt::format("Sec-Fetch-Site: {}\r\n", site)).status, 200) << site;
  }
  EXPECT_EQ(Send("GET", "/health", "", fmt::format("localhost:{}", port_)).status, 200);
  EXPECT_EQ(Send("GET", "/health", "", "[::1]").status, 200);
}

TEST_F(ControlServerTest, ShutdownAnswersThenEndsTheRunAndClosesTheServer) {
  test::RawConn idle;  // an open connection is dropped as well
  ASSERT_TRUE(idle.Connect(port_));

  auto r = Send("POST", "/shutdown");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"status\":\"shutting down\"}\n");
  EXPECT_TRUE(ctx_.WaitFor(5s));
  EXPECT_TRUE(idle.WaitClosed(5s));
  test::RawConn after;
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    refused = !after.Connect(port_);
    after.Close();
    if (!refused) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(refused);
}

// At the task limit `daemon status` still reads the daemon and `daemon
// stop` still stops it: both are served on the server's own thread, and the
// stop runs where it was asked.
TEST_F(ControlServerTest, HealthAndStopAreServedWithoutAnyThread) {
  d_->ready.store(true);
  test::RawConn idle;
  ASSERT_TRUE(idle.Connect(port_));
  ScopedThreadLimit limit(0);

  auto health = Send("GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, ExpectedHealth("running", "0s"));
  EXPECT_EQ(Send("GET", "/health", "", "evil.example").status, 403);  // still guarded
  // A route that may wait needs a thread of its own.
  auto checkout = Send("POST", "/repo/checkout");
  EXPECT_EQ(checkout.status, 503);
  EXPECT_EQ(checkout.body, "server busy: start thread: Resource temporarily unavailable\n");
  EXPECT_FALSE(ctx_.Done());

  auto r = Send("POST", "/shutdown");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"shutting down\"}\n");
  EXPECT_TRUE(ctx_.WaitFor(test::kHangGuard));
  EXPECT_EQ(d_->RestartBinaryUnlessStopped(), "");
  EXPECT_TRUE(idle.WaitClosed(test::kHangGuard));
  EXPECT_EQ(capture_->Count("no thread for the stop; stopping on the request's own thread"), 1u);
}

TEST_F(ControlServerTest, StopWithoutAThreadOfItsOwnRunsOnTheRequestsThread) {
  // Made first, so that the request's time limits draw no thread.
  ASSERT_TRUE(StartRealClock().has_value());
  // One thread: the handler's; none for the stop.
  ScopedThreadLimit limit(1);
  auto r = Send("POST", "/shutdown");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"shutting down\"}\n");
  EXPECT_TRUE(ctx_.WaitFor(test::kHangGuard));
  EXPECT_EQ(limit.Refused(), 1);
  auto warned = capture_->Find("no thread for the stop; stopping on the request's own thread");
  ASSERT_TRUE(warned);
  const LogValue* err = warned->Find("error");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "start thread: Resource temporarily unavailable");
}

TEST_F(ControlServerTest, NoThreadForTheServerFailsItsStart) {
  Config cfg = d_->cfg;
  cfg.HealthPort = 0;
  auto other = New(cfg, Logger(capture_), clock_);
  auto server = other->listenHealth();
  ASSERT_TRUE(server) << server.error().Message();
  auto [ctx, cancel] = WithCancel(Background());
  {
    ScopedThreadLimit limit(0);
    auto serving = other->serveHealth(ctx, **server, clock_.Now());
    ASSERT_FALSE(serving);
    EXPECT_EQ(serving.error().Message(), "start http server: start thread: Resource temporarily unavailable");
  }
  cancel();
  EXPECT_EQ(capture_->Count("health server error"), 1u);
  EXPECT_EQ(capture_->Count("health server listening"), 1u);  // the fixture's own server only
}

TEST_F(ControlServerTest, OversizedBodyIsRefusedBeforeAnyHandlerRuns) {
  test::RawConn c;
  ASSERT_TRUE(c.Connect(port_));
  c.Send(fmt::format("POST /shutdown HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n",
                     kControlMaxBodyBytes + 1));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 413);
  EXPECT_FALSE(ctx_.Done());
}

TEST_F(ControlServerTest, SecondListenerOnThePortFailsWithTheBindText) {
  auto second = New(d_->cfg, Logger(capture_), clock_);
  auto r = second->listenHealth();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with(
      fmt::format("another daemon is already running on 127.0.0.1:{}: ", port_)))
      << r.error().Message();
  EXPECT_EQ(Send("GET", "/health").status, 200);
}

}  // namespace
}  // namespace control_server_test
}  // namespace kelm::daemon
