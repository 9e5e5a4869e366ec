/*
 * Pins the accepted form of outside thinking values and the exact contents of the level tables.
 * The first test runs a table of strings around each limit: length, first character and allowed
 * bytes. The second checks that a value is known only to the tables that list it.
 */
#include "agent/models/thinking_levels.h"

#include <string>

#include <gtest/gtest.h>

namespace kelm::agent {
namespace thinking_levels_test {
namespace {

TEST(DynamicThinkingValueTest, Table) {
  struct Case {
    std::string value;
    bool want;
  } cases[] = {
      {"high", true},
      {"X", true},
      {"7", true},
      {"v1.2_beta-3", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {"-high", false},
      {"_high", false},
      {".high", false},
      {"very high", false},
      {"high\n", false},
      {"h\xC3\xA9", false},  // non-ASCII letter
      {"a/b", false},
  };
  // The value is streamed so that a failure names its row.
  for (const auto& c : cases) EXPECT_EQ(isValidDynamicThinkingValue(c.value), c.want) << c.value;
}

TEST(ThinkingLevelTablesTest, LabelsAndRanks) {
  EXPECT_EQ(thinkingLevelLabel(thinkingLevelLabels, "xhigh"), "Extra high");
  EXPECT_EQ(thinkingLevelLabel(thinkingLevelLabels, "off"), std::nullopt);
  EXPECT_EQ(thinkingLevelLabel(piThinkingLevelLabels, "off"), "Off");
  EXPECT_EQ(thinkingLevelLabel(codexThinkingLevelLabels, "ultra"), "Ultra");
  EXPECT_EQ(thinkingLevelLabel(thinkingLevelLabels, "ultra"), std::nullopt);
  EXPECT_EQ(thinkingLevelRank("none"), 0);
  EXPECT_EQ(thinkingLevelRank("max"), 6);
  // By table position this compares 4 with 5.
  EXPECT_LT(thinkingLevelRank("high"), thinkingLevelRank("xhigh"));
  EXPECT_EQ(thinkingLevelRank("ultra"), std::nullopt);
  // "High" is a label, and only the value column is matched, case included.
  EXPECT_EQ(thinkingLevelRank("High"), std::nullopt);
}

}  // namespace
}  // namespace thinking_levels_test
}  // namespace kelm::agent
