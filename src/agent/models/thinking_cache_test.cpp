#include "agent/models/thinking_cache.h"

#include <gtest/gtest.h>

namespace kelm::agent {
namespace thinking_cache_test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

TEST(ThinkingCacheTest, FreshForTenMinutesPerProviderCommandAndVersion) {
  FakeClock clock;
  thinkingCache cache(clock);
  claudeEffortHelp help{.flag = std::vector<std::string>{}, .picker = std::vector<std::string>{"low", "high"}};
  EXPECT_EQ(cache.get("claude", "/bin/claude", "2.1.0"), std::nullopt);

  cache.put("claude", "/bin/claude", "2.1.0", help);
  auto hit = cache.get("claude", "/bin/claude", "2.1.0");
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(*hit, help);
  ASSERT_TRUE(hit->flag.has_value());  // present and empty survives
  EXPECT_TRUE(hit->flag->empty());

  // Every part of the key counts.
  EXPECT_EQ(cache.get("claude", "/bin/claude", "2.2.0"), std::nullopt);
  EXPECT_EQ(cache.get("claude", "/bin/claude", ""), std::nullopt);
  EXPECT_EQ(cache.get("claude", "/bin/claude\0--x"s, "2.1.0"), std::nullopt);
  EXPECT_EQ(cache.get("codex", "/bin/claude", "2.1.0"), std::nullopt);

  clock.Advance(10min);  // still fresh at the expiry itself
  EXPECT_TRUE(cache.get("claude", "/bin/claude", "2.1.0").has_value());
  clock.Advance(1ms);
  EXPECT_EQ(cache.get("claude", "/bin/claude", "2.1.0"), std::nullopt);

  // A new store replaces the expired entry and starts a new period.
  claudeEffortHelp fallback{.picker = std::vector<std::string>{"low", "medium", "high"}};
  cache.put("claude", "/bin/claude", "2.1.0", fallback);
  auto again = cache.get("claude", "/bin/claude", "2.1.0");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->flag.has_value());
  EXPECT_EQ(*again, fallback);
}

}  // namespace
}  // namespace thinking_cache_test
}  // namespace kelm::agent
