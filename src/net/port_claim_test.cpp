// Tests of the loopback port claim in tests/support, which test programs
// running side by side (native and under wine) use to keep a daemon health
// port to themselves.

#include "support/port_claim.h"

#include <memory>

#include <gtest/gtest.h>

#include "support/fake_server.h"
#include "support/local_checks.h"

namespace kelm::test {
namespace port_claim_test {
namespace {

// The claim takes only the port's UDP side: a server listens on the port's
// TCP side all the while, as the daemon a test starts serves on the health
// port the test claimed. The server comes first, so that no other program
// can take its port in between.
TEST(LoopbackPortClaimTest, APortIsHeldOnceUntilItsClaimGoesBesideAServerOnIt) {
  std::unique_ptr<FakeServer> server;
  std::unique_ptr<LoopbackPortClaim> first;
  for (int i = 0; i < 20 && !first; ++i) {
    server = std::make_unique<FakeServer>();
    first = std::make_unique<LoopbackPortClaim>(server->Port());
    if (!first->held()) first.reset();
  }
  ASSERT_NE(first, nullptr) << "no server port whose UDP side was free";
  const int port = server->Port();

  EXPECT_FALSE(LoopbackPortClaim(port).held());
  EXPECT_TRUE(LoopbackPortAccepts(port));
  first.reset();
  EXPECT_TRUE(LoopbackPortClaim(port).held());
}

}  // namespace
}  // namespace port_claim_test
}  // namespace kelm::test
