// Tests of the loopback port claim in tests/support, which test programs
// running side by side (native and under wine) use to keep a daemon health
// port to themselves.

#include "support/port_claim.h"

#include <memory>
#include <random>

#include <gtest/gtest.h>

#include "support/local_checks.h"

namespace kelm::test {
namespace port_claim_test {
namespace {

TEST(LoopbackPortClaimTest, APortIsHeldOnceUntilItsClaimGoesAndStaysFreeForAServer) {
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> ports(40000, 59999);
  std::unique_ptr<LoopbackPortClaim> first;
  int port = 0;
  for (int i = 0; i < 100 && !first; ++i) {
    port = ports(pick);
    first = std::make_unique<LoopbackPortClaim>(port);
    if (!first->held()) first.reset();
  }
  ASSERT_NE(first, nullptr) << "no free loopback port to claim";

  EXPECT_FALSE(LoopbackPortClaim(port).held());
  // The claim leaves the port's TCP side alone: the daemon a test starts
  // listens on the very port it claimed.
  EXPECT_TRUE(LoopbackPortFree(port));
  first.reset();
  EXPECT_TRUE(LoopbackPortClaim(port).held());
}

}  // namespace
}  // namespace port_claim_test
}  // namespace kelm::test
