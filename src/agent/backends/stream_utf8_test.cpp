// The readers of the stream-json family (claude and the programs shaped like
// it) on a line holding bytes that are not UTF-8: agents relay bytes from
// files and tools, and such a line must arrive with U+FFFD for each invalid
// byte, tool input included, instead of losing what it carried.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/backends/claude/claude_stream.h"
#include "agent/backends/opencode/opencode_stream.h"
#include "agent/backends/qwen/qwen_stream.h"

namespace kelm::agent {
namespace stream_utf8_test {
namespace {

using feedFn = std::function<void(std::shared_ptr<Chan<Message>>, const std::string&)>;

TEST(StreamInvalidUTF8Test, TextAndToolInputArriveWithReplacementCharacters) {
  const std::string bad = "a\xff\xfe b \xe2\x82";  // two stray bytes and a cut-off sequence
  const std::string r = "\xEF\xBF\xBD";             // U+FFFD
  const std::string want = "a" + r + r + " b " + r + r;
  const std::string assistant = "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"" + bad +
                                "\"},{\"type\":\"tool_use\",\"id\":\"t1\",\"name\":\"Bash\",\"input\":{\"cmd\":\"" + bad +
                                "\"}}]}}";
  const std::string opencodeTool =
      "{\"type\":\"tool_use\",\"part\":{\"tool\":\"bash\",\"callID\":\"t1\",\"state\":{\"status\":\"running\","
      "\"input\":{\"cmd\":\"" + bad + "\"}}}}";
  struct Case {
    const char* name;
    std::string line;
    bool hasText;
    feedFn feed;
  };
  const std::vector<Case> cases = {
      {"claude", assistant, true,
       [](auto messages, const std::string& line) {
         claudeStreamState st(messages, "m", nullptr);
         st.handleLine(line);
       }},
      {"qwen", assistant, true,
       [](auto messages, const std::string& line) {
         qwenStreamState st(messages, "m", false);
         st.handleLine(line);
       }},
      {"opencode", opencodeTool, false,
       [](auto messages, const std::string& line) {
         opencodeStreamState st(messages, nullptr, false, DiscardLogger());
         st.handleLine(line);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto messages = std::make_shared<Chan<Message>>(64);
    c.feed(messages, c.line);
    std::string text;
    const Message* tool = nullptr;
    std::vector<Message> got;
    while (auto m = messages->try_recv()) got.push_back(std::move(*m));
    for (const auto& m : got) {
      if (m.Type == MessageText) text += m.Content;
      if (m.Type == MessageToolUse) tool = &m;
    }
    if (c.hasText) {
      EXPECT_EQ(text, want);
    }
    ASSERT_NE(tool, nullptr) << "no tool use arrived";
    ASSERT_TRUE(tool->Input.contains("cmd")) << "the tool's input was lost";
    EXPECT_EQ(tool->Input.at("cmd"), want);
  }
}

}  // namespace
}  // namespace stream_utf8_test
}  // namespace kelm::agent
