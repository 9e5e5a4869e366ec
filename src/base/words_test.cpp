#include "base/words.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelm {
namespace words_test {
namespace {

TEST(Words, FieldsAndJoinFieldsSplitAtUnicodeWhiteSpace) {
  struct Case {
    std::string in;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\r\n\u00a0\u3000", {}},
      {"one", {"one"}},
      {"  one  two\n three ", {"one", "two", "three"}},
      {"a\u00a0b\u2028c\u0085d", {"a", "b", "c", "d"}},
      {"\u200bx y", {"\u200bx", "y"}},        // zero-width space is no white space
      {"\xff \xfe\xfd x", {"\xff", "\xfe\xfd", "x"}},  // invalid bytes belong to words
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (auto w : Fields(c.in)) got.emplace_back(w);
    EXPECT_EQ(got, c.words) << c.in;
    std::string joined;
    for (const auto& w : c.words) joined += (joined.empty() ? "" : " ") + w;
    EXPECT_EQ(JoinFields(c.in), joined) << c.in;
  }
}

TEST(Words, JoinFieldsStopsOneRunePastTheBound) {
  // The blank between words counts; multi-byte runes count once.
  EXPECT_EQ(JoinFields("  ab   cd ", 3), "ab c");
  EXPECT_EQ(JoinFields("ab cd", 2), "ab ");
  EXPECT_EQ(JoinFields("ééé é", 2), "ééé");
  EXPECT_EQ(JoinFields("ab", 2), "ab");
  EXPECT_EQ(JoinFields("ab", 0), "a");
  // A huge tail is not copied into the result.
  std::string huge = "x y" + std::string(1 << 20, 'z');
  EXPECT_EQ(JoinFields(huge, 4), "x yzz");
}

}  // namespace
}  // namespace words_test
}  // namespace kelm
