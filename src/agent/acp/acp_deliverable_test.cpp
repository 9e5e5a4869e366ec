/*
 * Feeds short message sequences to a fresh tracker and checks both strings it returns. Tool uses
 * split the text into blocks: the deliverable comes from one block, while the full text joins the
 * blocks with nothing between them. The table also covers blank blocks, chunked text and runs
 * without text.
 */
#include "agent/acp/acp_deliverable.h"

#include <gtest/gtest.h>

namespace kelm::agent {
namespace acp_deliverable_test {
namespace {

// Sets the two fields a text message needs here; the rest keep their defaults.
Message text(std::string s) { return Message{.Type = MessageText, .Content = std::move(s)}; }
Message toolUse() { return Message{.Type = MessageToolUse, .Tool = "terminal", .CallID = "c"}; }

TEST(ACPDeliverableTrackerTest, Table) {
  struct Case {
    std::string name;
    std::vector<Message> messages;
    std::string deliverable, full;
  };
  // With "one", tool, "two", tool, tool, the last block is empty, so "two" must survive both
  // closing tool uses.
  const Case cases[] = {
      {"text after the last tool use", {text("A"), toolUse(), text("B")}, "B", "AB"},
      {"blank text after the tool use", {text("A"), toolUse(), text("  \n\t")}, "A", "A  \n\t"},
      {"chunks joined as sent", {text("Hel"), text("lo "), text("world\n")}, "Hello world\n", "Hello world\n"},
      {"last block before a tool use", {text("one"), toolUse(), text("two"), toolUse(), toolUse()}, "two", "onetwo"},
      {"blank block does not replace the last one", {text("one"), toolUse(), text(" "), toolUse()}, "one", "one "},
      {"thinking and results ignored",
       {Message{.Type = MessageThinking, .Content = "hmm"}, text("x"),
        Message{.Type = MessageToolResult, .CallID = "c", .Output = "out"}, text("y")},
       "xy", "xy"},
      {"no text at all", {toolUse(), Message{.Type = MessageThinking, .Content = "t"}}, "", ""},
      {"nothing", {}, "", ""},
  };
  for (const auto& c : cases) {
    acpDeliverableTracker t;
    // Order matters, since a tool use closes the text before it.
    for (const auto& m : c.messages) t.observe(m);
    auto [deliverable, full] = t.result();
    EXPECT_EQ(deliverable, c.deliverable) << c.name;
    EXPECT_EQ(full, c.full) << c.name;
  }
}

}  // namespace
}  // namespace acp_deliverable_test
}  // namespace kelm::agent
