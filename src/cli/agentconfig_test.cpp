/*
 * Tests the accepted range at both edges and one step outside them.
 */
#include "cli/agentconfig.h"

#include <climits>

#include <gtest/gtest.h>

namespace kelm::cli {
namespace agentconfig_test {
namespace {

TEST(AgentConfigTest, MaxConcurrentTasksBounds) {
  for (int32_t ok : {1, 2, 49, 50}) EXPECT_FALSE(ValidateMaxConcurrentTasks(ok)) << ok;
  // The extreme values show that the check holds across the whole int32_t range.
  for (int32_t bad : {INT32_MIN, -1, 0, 51, INT32_MAX}) {
    EXPECT_EQ(ValidateMaxConcurrentTasks(bad).Message(), "must be between 1 and 50") << bad;
  }
}

}  // namespace
}  // namespace agentconfig_test
}  // namespace kelm::cli
