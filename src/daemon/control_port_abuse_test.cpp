// A real daemon's control port against a hostile local program: every
// request the parser refuses, and a flood of idle connections under the
// usual limit of 1,024 open files. Each refusal is answered, and the daemon
// goes on answering /health.

#include <gtest/gtest.h>

#include "daemon/control_server.h"
#include "support/daemon_rig.h"
#include "support/hostile_http.h"
#include "support/local_checks.h"
#include "support/profile_port.h"
#include "support/raw_http.h"

namespace kelm::daemon {
namespace {

using namespace std::chrono_literals;

// The status of GET /health on a fresh connection; 0 when nothing answered.
int healthStatus(int port) {
  test::RawConn c;
  if (!c.Connect(port)) return 0;
  if (!c.Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) return 0;
  auto r = c.ReadResponse(20s);
  return r ? r->status : 0;
}

class ControlPortAbuseTest : public ::testing::Test {
 protected:
  // Starts the daemon and waits for its control port to answer.
  void startDaemon(int openFilesLimit = 0) {
    daemon_ = rig_.StartDaemon({{"KELM_DAEMON_HEARTBEAT_INTERVAL", "1h"}}, openFilesLimit);
    ASSERT_NE(daemon_, nullptr);
    ASSERT_TRUE(test::Eventually([&] { return healthStatus(claim_.port()) == 200 || !daemon_->Running(); }, 30s))
        << rig_.Diagnostics();
    ASSERT_TRUE(daemon_->Running()) << rig_.Diagnostics();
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
  GTEST_SKIP() << "no ulimit on Windows: the flood cannot exhaust the daemon's descriptors there";
#else
  ASSERT_NO_FATAL_FAILURE(startDaemon(1024));
  const int port = claim_.port();
  const int before = test::OpenDescriptors(daemon_->pid());
  ASSERT_GT(before, 0);

  test::ConnFlood flood;
  ASSERT_EQ(flood.Open(port, 2000), 2000u) << "the test itself needs some 2,100 open files (ulimit -n)";
  // Accepted in order, so by the time this is answered every connection of
  // the flood has been taken in, and all but the newest few closed again.
  ASSERT_EQ(healthStatus(port), 200) << rig_.Diagnostics();
  EXPECT_LE(test::OpenDescriptors(daemon_->pid()), before + static_cast<int>(kControlMaxConnections) + 16);
  EXPECT_TRUE(test::Eventually([&] { return flood.StillOpen() <= kControlMaxConnections; }, 20s))
      << flood.StillOpen() << " of the flood still open";
  ASSERT_EQ(healthStatus(port), 200) << rig_.Diagnostics();
  EXPECT_TRUE(daemon_->Running());
#endif
}

}  // namespace
}  // namespace kelm::daemon
