/*
 * Feeds split text through the drain and flush calls and compares what comes out after each step.
 * A table covers chosen splits, a loop tries every two-piece cut of one markup, and direct calls
 * pin the lengths and the scanner's refusals.
 */
#include "agent/backends/pi/pi_text.h"

#include <gtest/gtest.h>

namespace kelm::agent {
namespace pi_text_test {
namespace {

const std::string kFence = "<|\"|>";

TEST(PiTextSanitizerTest, PiecesAndFlush) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<std::string> emitted;  // after each piece
    std::string flushed;
  };
  // The "}" between the fences would close the object too early if the scanner counted it.
  const std::string markup = "call:read_file{path:" + kFence + "a}b" + kFence + "}<tool_call|>";
  // A marker needs no word boundary: in "recall:x{}z" the match starts at the third byte, which
  // leaves "re" and "z".
  const std::vector<Case> cases = {
      {"marker start held, then released", {"see the ca", "t sleep"}, {"see the ", "cat sleep"}, ""},
      {"complete markup with closing token dropped", {"before " + markup + "after."}, {"before after."}, ""},
      {"markup split over pieces never leaks",
       {"x call", ":edit{a:", "{b}", "} y"},
       {"x ", "", "", " y"},
       ""},
      {"response markup, a brace inside a fenced string",
       {"r response:tool{v:" + kFence + "}" + kFence, "} done."},
       {"r ", " done."},
       ""},
      {"control-token tail held, a lone < is not", {"a <|chan", "nel> b < d"}, {"a ", "<|channel> b < d"}, ""},
      {"marker followed by a blank held until the flush", {"see call: now"}, {"see "}, "call: now"},
      {"word ending in the marker", {"recall:x{}z"}, {"rez"}, ""},
      {"markup ending a piece waits for a closing token",
       {"a call:t{}", "<tool_", "call|>b"},
       {"a ", "", "b"},
       ""},
      {"markup ending the stream is dropped at the flush", {"a call:t{}"}, {"a "}, ""},
      {"control tokens removed at the flush",
       {"t call: <|tok>abc rest <end|>"},
       {"t "},
       "call:  rest "},
      {"64 name characters after < are no prefix", {"<" + std::string(64, 'a')}, {"<" + std::string(64, 'a')}, ""},
      {"63 name characters are", {"<" + std::string(63, 'a')}, {""}, "<" + std::string(63, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buffer;
    ASSERT_EQ(c.pieces.size(), c.emitted.size());
    // The buffer carries over from piece to piece, so each expected text depends on all pieces
    // before it.
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_EQ(drainPiTextBuffer(buffer, c.pieces[i]), c.emitted[i]) << "piece " << i;
    }
    EXPECT_EQ(flushPiTextBuffer(buffer), c.flushed);
    EXPECT_TRUE(buffer.empty());
  }
}

TEST(PiTextSanitizerTest, EveryPrefixOfAMarkupHolds) {
  const std::string text = "ok call:run_cmd{cmd:" + kFence + "ls {x}" + kFence + "}<tool_call|> end";
  // Runs from 1 to size - 1, so neither piece is empty. The expected text has two blanks, one from
  // each side of the markup.
  for (size_t cut = 1; cut < text.size(); ++cut) {
    std::string buffer, out;
    out += drainPiTextBuffer(buffer, text.substr(0, cut));
    out += drainPiTextBuffer(buffer, text.substr(cut));
    out += flushPiTextBuffer(buffer);
    EXPECT_EQ(out, "ok  end") << "cut at " << cut;
  }
}

TEST(PiTextSanitizerTest, SafeLength) {
  EXPECT_EQ(safePiTextEmitLen("abc respon"), 4u);
  EXPECT_EQ(safePiTextEmitLen("abc c"), 4u);
  EXPECT_EQ(safePiTextEmitLen("abc <x|"), 4u);
  // The blank after "<" rules out a control token, so all 7 bytes may go.
  EXPECT_EQ(safePiTextEmitLen("abc < x"), 7u);
  EXPECT_FALSE(scanPiToolMarkupEnd("{x}", 0).has_value()) << "a name is required";
  // The name stops at the blank, and only "{" may follow a name.
  EXPECT_FALSE(scanPiToolMarkupEnd("name x{}", 0).has_value());
}

}  // namespace
}  // namespace pi_text_test
}  // namespace kelm::agent
