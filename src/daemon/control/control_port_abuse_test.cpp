// A real daemon against hostile input. On its control port, from a local
// program: every request the parser refuses, a flood of idle connections
// under the usual limit of 1,024 open files, a body sent a byte at a time,
// and such bodies on every place the port has. From its server: answers with a header field longer than the parser
// can hold. Each refusal is answered, the slow request is cut off at the
// read limit, a bad answer is a failed request, and the daemon goes on
// answering /health.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/control/control_server.h"
#include "support/daemon_rig.h"
#include "support/hostile_http.h"
#include "support/local_checks.h"
#include "support/profile_port.h"
#include "support/raw_http.h"

namespace kelm::daemon {
namespace control_port_abuse_test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Generous: every step takes well under a second on an idle machine; a
// failing check must fail, never hang.
constexpr auto kStepLimit = 30s;

// GET /health on a fresh connection; nullopt when nothing answered.
std::optional<test::RawResponse> health(int port) {
  test::RawConn c;
  if (!c.Connect(port)) return std::nullopt;
  if (!c.Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) return std::nullopt;
  return c.ReadResponse(20s);
}

int healthStatus(int port) {
  auto r = health(port);
  return r ? r->status : 0;
}

class ControlPortAbuseTest : public ::testing::Test {
 protected:
  // Starts a daemon with an agent program and a runtime to register (so its
  // first workspace sync succeeds and it stays up), and waits until it
  // reports itself running.
  void startDaemon(std::map<std::string, std::string> extra = {}, int openFilesLimit = 0) {
    auto installed = rig_.InstallAgent("hermes", "acp");
    ASSERT_TRUE(installed) << installed.error().Message();
    rig_.ServeWorkspace("ws-1", json::array({{{"id", "rt-hermes"},
                                               {"name", "Hermes"},
                                               {"provider", "hermes"},
                                               {"status", "online"}}}));
    extra.emplace("KELM_DAEMON_HEARTBEAT_INTERVAL", "1h");
    daemon_ = rig_.StartDaemon(extra, openFilesLimit);
    ASSERT_NE(daemon_, nullptr);
    ASSERT_TRUE(test::Eventually(
        [&] {
          if (!daemon_->Running()) return true;
          auto r = health(claim_.port());
          return r && r->status == 200 && r->body.find(R"("status":"running")") != std::string::npos;
        },
        kStepLimit))
        << rig_.Diagnostics();
    ASSERT_TRUE(daemon_->Running()) << "the daemon stopped on its own: " << rig_.Diagnostics();
  }

  test::ProfilePort claim_{"abuse", test::LoopbackPortFree};
  test::DaemonRig rig_{claim_.profile()};
  std::unique_ptr<test::CliProcess> daemon_;
};

TEST_F(ControlPortAbuseTest, RefusedRequestsAreAnsweredAndTheDaemonGoesOn) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const int port = claim_.port();
  for (const test::RefusedRequest& c : test::RefusedRequests()) {
    SCOPED_TRACE(c.name);
    test::RawConn conn;
    ASSERT_TRUE(conn.Connect(port));
    (void)conn.Send(c.bytes);  // the answer may come before all of it was sent
    auto r = conn.ReadResponse(20s);
    ASSERT_TRUE(r) << rig_.Diagnostics();
    EXPECT_EQ(r->status, c.status);
    ASSERT_EQ(healthStatus(port), 200) << rig_.Diagnostics();
  }
  EXPECT_TRUE(daemon_->Running());
}

TEST_F(ControlPortAbuseTest, IdleConnectionFloodUnderTheUsualDescriptorLimit) {
#ifdef _WIN32
  GTEST_SKIP() << "no limit on open files to lower on Windows: the flood cannot exhaust the daemon's descriptors";
#else
  // The test holds the flood's 2,000 connections itself.
  test::ScopedOpenFilesLimit room(4096);
  if (!room.ok()) GTEST_SKIP() << "the test needs a limit of 4,096 open files, and the hard limit is lower";
  ASSERT_NO_FATAL_FAILURE(startDaemon({}, 1024));
  const int port = claim_.port();
  const int before = test::OpenDescriptors(daemon_->pid());
  ASSERT_GT(before, 0);

  test::ConnFlood flood;
  ASSERT_EQ(flood.Open(port, 2000), 2000u);
  // Accepted in order, so by the time this is answered every connection of
  // the flood has been taken in, and all but the newest few closed again.
  ASSERT_EQ(healthStatus(port), 200) << rig_.Diagnostics();
  EXPECT_LE(test::OpenDescriptors(daemon_->pid()), before + static_cast<int>(kControlMaxConnections) + 16);
  EXPECT_TRUE(test::Eventually([&] { return flood.StillOpen() <= kControlMaxConnections; }, kStepLimit))
      << flood.StillOpen() << " of the flood still open";
  ASSERT_EQ(healthStatus(port), 200) << rig_.Diagnostics();
  EXPECT_TRUE(daemon_->Running()) << rig_.Diagnostics();
#endif
}

TEST_F(ControlPortAbuseTest, ABodySentAByteAtATimeIsCutOffAtTheReadLimit) {
  // The limit comes down from 30 s to 1 s; without it the connection would
  // stay open far longer than this test waits.
  ASSERT_NO_FATAL_FAILURE(startDaemon({{"KELM_DAEMON_CONTROL_READ_TIMEOUT", "1s"}}));
  const int port = claim_.port();
  test::RawConn slow;
  ASSERT_TRUE(slow.Connect(port));
  ASSERT_TRUE(slow.Send("POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n"));
  // A byte at a time, each arriving well inside any per-read limit: only a
  // limit on the whole request ends this.
  bool closed = false;
  const auto guard = std::chrono::steady_clock::now() + 20s;
  while (!closed && std::chrono::steady_clock::now() < guard) {
    if (!slow.Send("x")) break;
    closed = slow.WaitClosed(200ms);
  }
  if (!closed) closed = slow.WaitClosed(200ms);
  EXPECT_TRUE(closed) << "the slow request is still open after 20 s";
  EXPECT_EQ(healthStatus(port), 200) << rig_.Diagnostics();
  EXPECT_TRUE(daemon_->Running());
}

TEST_F(ControlPortAbuseTest, SlowBodiesOnEveryPlaceLeaveRoomForNewRequests) {
  // The read limit stays at its 30 s: only taking the place of a slow body
  // lets a new request in before it.
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const int port = claim_.port();
  std::vector<test::RawConn> slow(kControlMaxConnections);
  for (size_t i = 0; i < slow.size(); ++i) {
    test::RawConn& c = slow[i];
    ASSERT_TRUE(c.Connect(port)) << "connection " << i;
    ASSERT_TRUE(c.Send("POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                       "Content-Length: 1000000\r\n\r\n"));
    // The interim answer shows that the daemon is reading this body.
    const std::string interim = c.ReadUntil("\r\n\r\n", kStepLimit);
    ASSERT_EQ(interim.rfind("HTTP/1.1 100 Continue", 0), 0u) << "connection " << i << ": " << interim;
    ASSERT_TRUE(c.Send("x"));
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(healthStatus(port), 200) << "request " << i << ": " << rig_.Diagnostics();
  }
  EXPECT_TRUE(daemon_->Running());
}

TEST_F(ControlPortAbuseTest, ServerAnswersWithFieldsTooLongForTheParserFailOnlyTheirRequests) {
  ASSERT_NO_FATAL_FAILURE(startDaemon({{"KELM_DAEMON_HEARTBEAT_INTERVAL", "200ms"}}));
  const std::size_t from = rig_.Server().Requests().size();
  // One field over the 65,533 bytes a field of the parser holds, on the
  // answers the daemon asks for again and again.
  const test::Fields tooLong = {{"X-Long", std::string(65535, 'v')}};
  rig_.Server().Route("POST", "/api/daemon/heartbeat", test::FakeResponse{.headers = tooLong, .body = "{}"});
  rig_.Server().Route("POST", "/api/daemon/tasks/claim",
                      test::FakeResponse{.headers = tooLong, .body = R"({"tasks":[]})"});
  for (const char* path : {"/api/daemon/heartbeat", "/api/daemon/tasks/claim"}) {
    SCOPED_TRACE(path);
    // The second request of each kind comes after the first one's answer
    // was read.
    std::size_t at = from;
    ASSERT_TRUE(rig_.WaitForRequest("POST", path, kStepLimit, from, &at)) << rig_.Diagnostics();
    ASSERT_TRUE(rig_.WaitForRequest("POST", path, kStepLimit, at + 1)) << rig_.Diagnostics();
  }
  EXPECT_EQ(healthStatus(claim_.port()), 200) << rig_.Diagnostics();
  EXPECT_TRUE(daemon_->Running()) << rig_.Diagnostics();
}

}  // namespace
}  // namespace control_port_abuse_test
}  // namespace kelm::daemon
