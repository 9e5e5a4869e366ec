/*
 * Pins the exact websocket URL built from a configured server URL and a list of runtime ids, the
 * error texts for unusable URLs, and the capabilities header, all by whole-string or prefix
 * comparison.
 */
#include "daemon/api/task_wakeup.h"

#include <gtest/gtest.h>

namespace kelm::daemon {
namespace task_wakeup_test {
namespace {

TEST(TaskWakeupURLTest, SchemesPathsAndQuery) {
  struct Case {
    std::string base;
    std::vector<std::string> ids;
    std::string want;
  };
  // Ids come out sorted by bytes and joined with an escaped comma, so {"B", "a", "A"} gives
  // A%2CB%2Ca. They replace a runtime_ids already in the base, other parameters stay, ordered by
  // name, and the fragment goes.
  const std::vector<Case> cases = {
      {"https://h/base/", {"b", "a"}, "wss://h/base/api/daemon/ws?runtime_ids=a%2Cb"},
      {"  http://h:8080  ", {}, "ws://h:8080/api/daemon/ws"},
      {"ws://h//", {"rt-1"}, "ws://h/api/daemon/ws?runtime_ids=rt-1"},
      {"wss://h/p?z=1&a=x+y&runtime_ids=old#frag", {"B", "a", "A"},
       "wss://h/p/api/daemon/ws?a=x+y&runtime_ids=A%2CB%2Ca&z=1"},
      {"https://h/p?keep=1", {}, "wss://h/p/api/daemon/ws?keep=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto got = taskWakeupURL(c.base, c.ids);
    // ASSERT leaves the test on failure, so *got is not read without a value.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  for (const std::string bad : {"ftp://h/", "file:///tmp"}) {
    auto got = taskWakeupURL(bad, {"a"});
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().Message(), "daemon server URL must use http, https, ws, or wss");
  }
  // Outer spaces are trimmed, as in the second case above, but one inside the path is an error.
  auto got = taskWakeupURL("http://h/a b", {});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Message().starts_with("invalid daemon server URL: ")) << got.error().Message();
}

TEST(TaskWakeupURLTest, TwelveCapabilitiesWithTheClaimHintsLast) {
  EXPECT_EQ(taskWakeupCapabilitiesHeader(),
            "skill-bundles-v1,coalesced-comments-v1,execution-manifest-v1,agent-skill-v1,remote-mcp-v1,"
            "local-worktree-v1,source_context_quick_create_v1,rpc-v1,platform-skill-v1,checkout-keeps-work-v1,"
            "joined-wakeups-v1,claim-poll-hints-v1");
}

}  // namespace
}  // namespace task_wakeup_test
}  // namespace kelm::daemon
