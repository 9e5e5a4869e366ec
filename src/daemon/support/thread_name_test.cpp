/*
 * Pins the order in which task fields supply a thread name and the exact cut of long names. The
 * first test fills one Task step by step, so its assertions depend on their order; the second runs
 * a table of texts and limits, then one huge input.
 */
#include "daemon/support/thread_name.h"

#include <string>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "daemon/api/task_record.h"

namespace kelm::daemon::support {
namespace thread_name_test {
namespace {

// Fields are set from the lowest priority to the highest and never cleared, so each new
// expectation shows the added field winning over those already there.
TEST(ThreadName, DerivesFromTheFirstNonBlankCandidate) {
  Task t;
  EXPECT_EQ(deriveTaskThreadName(t), "");
  t.TriggerCommentContent = " \u00a0\n";
  EXPECT_EQ(deriveTaskThreadName(t), "");
  t.TriggerCommentContent = "please look";
  EXPECT_EQ(deriveTaskThreadName(t), "please look");
  t.ChatMessage = "chat";
  EXPECT_EQ(deriveTaskThreadName(t), "chat");
  t.QuickCreatePrompt = "quick";
  EXPECT_EQ(deriveTaskThreadName(t), "quick");
  // A blank ThreadName must not end the search: it normalizes to empty and the next candidate,
  // AutopilotTitle, wins over the earlier "quick".
  t.ThreadName = "   ";
  t.AutopilotTitle = "Nightly  dependency\n audit";
  EXPECT_EQ(deriveTaskThreadName(t), "Nightly dependency audit");
  t.ThreadName = "Named";
  EXPECT_EQ(deriveTaskThreadName(t), "Named");

  // A long candidate is cut to 117 characters and "..." (multi-byte ones
  // count once).
  t.ThreadName = std::string(119, 'a') + "\u00e9\u00e9";  // 121 characters
  std::string want = std::string(117, 'a') + "...";
  EXPECT_EQ(deriveTaskThreadName(t), want);
  t.ThreadName = std::string(119, 'a') + "\u00e9";  // exactly 120
  EXPECT_EQ(deriveTaskThreadName(t), t.ThreadName);
}

TEST(ThreadName, Normalize) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string want;
  };
  // At limit 3 there is no room for dots, so three characters stay; at 4, one stays before them.
  const Case cases[] = {
      {"abcdefghij", 3, "abc"},
      {"abcdefghij", 4, "a..."},
      {"abcdefghij", 10, "abcdefghij"},
      {"abcdefghij", 0, "abcdefghij"},
      {" a\u00a0b\u2003c\r\nd ", 0, "a b c d"},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9", 4, "\u00e9..."},
      {"ab  cd", 4, "a..."},  // the collapsed blank counts
      {"\xff\xfe\xfd\xfc\xfb", 4, "\ufffd..."},  // a cut name is valid UTF-8
      {"\t \n", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeThreadName(c.text, c.limit), c.want) << c.text << " " << c.limit;

  // Many mebibytes of chat: only the head matters.
  std::string huge(8 << 20, 'w');
  std::string got = normalizeThreadName(huge, kTaskThreadNameLimit);
  EXPECT_EQ(RuneCount(got), 120u);
  EXPECT_TRUE(got.ends_with("..."));
}

}  // namespace
}  // namespace thread_name_test
}  // namespace kelm::daemon::support
