#include "platform/test_util.h"

#include <memory>
#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kelm::platform {
namespace test_util_test {
namespace {

// Test programs running side by side pick ports and profiles through these
// claims: a name held once is refused to every later claim until it goes.
TEST(NameClaimTest, ANameIsHeldOnceUntilItsClaimGoes) {
  const std::string name = fmt::format("kelm-test-name-claim-{:08x}", std::random_device{}());
  auto first = std::make_unique<testing::NameClaim>(name);
  ASSERT_TRUE(first->held());
  EXPECT_FALSE(testing::NameClaim(name).held());
  EXPECT_TRUE(testing::NameClaim(name + "-other").held());
  first.reset();
  EXPECT_TRUE(testing::NameClaim(name).held());
}

}  // namespace
}  // namespace test_util_test
}  // namespace kelm::platform
