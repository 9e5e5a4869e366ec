/*
 * Checks the health probe against an in-process HTTP server and the report helpers against literal
 * JSON. The probe cases show that whatever goes wrong, from a bad body to a closed server, comes
 * back as the same "stopped" object and not as an error. The remaining tests need no server: they
 * pass parsed answers straight to daemonAlive, printDaemonStatusReport and healthPIDText.
 */
#include "daemon/control/daemon_status.h"

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "net/http_server.h"
#include "support/local_checks.h"

namespace kelm::daemon {
namespace daemon_status_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(HealthProbeTest, AnswersAnObjectOrStopped) {
  net::HttpServer server;
  int status = 200;
  std::string body;
  // The handler captures status and body by reference, so one server serves all cases; the loop
  // changes them only between probes, each of which has returned by then.
  server.Handle("", "/health", [&](net::ResponseWriter& w, const net::ServerRequest&) {
    w.WriteHeader(status);
    (void)w.Write(body);
  });
  server.Handle("", "/slow", [](net::ResponseWriter&, const net::ServerRequest& req) { req.ctx.Wait(); });
  ASSERT_TRUE(server.Start());

  // The last case is well-formed JSON of 1048605 bytes, 29 over kHealthProbeMaxBytes, so only the
  // size limit turns it into "stopped".
  struct Case {
    int status;
    std::string body;
    json want;
  } cases[] = {
      {200, R"({"status":"running","pid":1234567})", json::parse(R"({"status":"running","pid":1234567})")},
      {500, R"({"status":"starting"})", json::parse(R"({"status":"starting"})")},  // status code ignored
      {200, R"([{"status":"running"}])", json::parse(R"({"status":"stopped"})")},
      {200, "running", json::parse(R"({"status":"stopped"})")},
      {200, R"({"status":"running")", json::parse(R"({"status":"stopped"})")},  // truncated
      {200, "", json::parse(R"({"status":"stopped"})")},
      {200, R"({"status":"running","pad":")" + std::string(1 << 20, 'x') + "\"}", json::parse(R"({"status":"stopped"})")},
  };
  for (const auto& c : cases) {
    status = c.status;
    body = c.body;
    EXPECT_EQ(checkDaemonHealthOnPort(Background(), server.Port()), c.want) << c.body.substr(0, 60);
  }
  server.Close();
  EXPECT_EQ(checkDaemonHealthOnPort(Background(), server.Port()), json::parse(R"({"status":"stopped"})"));
}

TEST(HealthProbeTest, BoundToTheCallersContext) {
  net::HttpServer server;
  server.Handle("", "/health", [](net::ResponseWriter&, const net::ServerRequest& req) { req.ctx.Wait(); });
  ASSERT_TRUE(server.Start());
  // Shorter than the probe's own 2 s, so the caller's deadline is the one that expires first.
  auto [ctx, cancel] = WithTimeout(Background(), 100ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(checkDaemonHealthOnPort(ctx, server.Port()), json::parse(R"({"status":"stopped"})"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, test::kHangGuard);  // the handler never answers
  cancel();
}

TEST(DaemonAliveTest, OnlyRunningOrStartingText) {
  EXPECT_TRUE(daemonAlive(json::parse(R"({"status":"running"})")));
  EXPECT_TRUE(daemonAlive(json::parse(R"({"status":"starting"})")));
  // The comparison is exact: another case, a number, a missing key or an array all count as not
  // alive.
  for (const char* s : {R"({"status":"stopped"})", R"({"status":"Running"})", R"({"status":1})", R"({})", "[]"}) {
    EXPECT_FALSE(daemonAlive(json::parse(s))) << s;
  }
}

TEST(StatusReportTest, RowsPaddedToTheLongestKey) {
  std::ostringstream out;
  // The longest key with its colon, "Workspaces:", has 11 characters, so values start after 13. An
  // empty workspaces array still gives a row with 0.
  printDaemonStatusReport(out, "Daemon", json::parse(R"({"status":"running","pid":4242,"uptime":"1m5s",
      "cli_version":"0.6.2","agents":["claude","codex"],"workspaces":[]})"));
  EXPECT_EQ(out.str(),
            "Daemon:      running (pid 4242, uptime 1m5s)\n"
            "Version:     0.6.2\n"
            "Agents:      claude, codex\n"
            "Workspaces:  0\n");

  std::ostringstream full;
  // "Restart pending:" sets the width to 16 here. An empty agents array and a workspaces value
  // that is not an array give no row, and the floating-point pid is printed without a fraction.
  printDaemonStatusReport(full, "Daemon [dev]", json::parse(R"({"status":"running","pid":1234567.0,"uptime":"2s",
      "launched_by":"desktop","reload_pending_reason":"kelm binary on disk reports 0.7.0, running 0.6.2",
      "agents":[],"workspaces":null})"));
  EXPECT_EQ(full.str(),
            "Daemon [dev]:     running (pid 1234567, uptime 2s)\n"
            "Managed by:       Tevalon Desktop app (start and stop it from the app)\n"
            "Restart pending:  kelm binary on disk reports 0.7.0, running 0.6.2\n");
}

TEST(StatusReportTest, PidAsDecimalDigits) {
  EXPECT_EQ(healthPIDText(json::parse(R"({"pid":1234567})")), "1234567");
  EXPECT_EQ(healthPIDText(json::parse(R"({"pid":1.234567e6})")), "1234567");
  EXPECT_EQ(healthPIDText(json::parse(R"({"pid":"12"})")), "0");
  EXPECT_EQ(healthPIDText(json::parse(R"({})")), "0");
  // Beyond the 9.2e18 bound, where a cast to int64_t would be undefined, the answer is 0.
  EXPECT_EQ(healthPIDText(json::parse(R"({"pid":1e300})")), "0");
}

}  // namespace
}  // namespace daemon_status_test
}  // namespace kelm::daemon
