/*
 * Table-driven checks of the four text helpers: each test walks a list of inputs with the results
 * expected for them and calls the helper directly, with no shared fixture or state. The rows hold
 * the edge cases that fix each helper's contract, such as empty text, broken UTF-8, near-miss
 * links and unit boundaries. The failing input is attached to the message where it helps to find
 * the row.
 */
#include "cli/text_helpers.h"

#include <re2/re2.h>

#include <limits>

#include <gtest/gtest.h>

namespace kelm::cli {
namespace text_helpers_test {
namespace {

TEST(UnescapeBackslashEscapesTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", "plain text"},
      {"a\\nb", "a\nb"},
      {"a\\r\\nb\\tc", "a\r\nb\tc"},
      {"c:\\\\dir", "c:\\dir"},
      {"\\\\n", "\\n"},  // the escaped backslash is consumed before the n
      {"end\\", "end\\"},
      {"\\q", "\\q"},
      {"say \\\"hi\\\"", "say \\\"hi\\\""},
      {"\\\\\\n", "\\\n"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(UnescapeBackslashEscapes(in), want) << in;
}

TEST(SanitizeTextForPostgresTest, Table) {
  // The three bytes of U+FFFD in UTF-8, spelled out so that the expected text does not depend on
  // the source file's encoding.
  const std::string repl = "\xEF\xBF\xBD";
  // Inputs holding a NUL are built with an explicit length of 3, because a std::string made from a
  // plain literal would end at the NUL and the row would test nothing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"héllo", "héllo"},
      {"a" + std::string("\xff\xfe\xfd") + "b", "a" + repl + "b"},
      {std::string("a\0b", 3), "ab"},
      {std::string("\xff\0\xfe", 3), repl + repl},  // the NUL splits the run, then goes
      {"\xe2\x82", repl},                           // a cut-off sequence
      {"\xed\xa0\x80x", repl + "x"},                // an encoded surrogate
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizeTextForPostgres(in), want);
}

TEST(MentionLinkPatternTest, Table) {
  struct Case {
    std::string text;
    bool match;
    std::string label, kind, id;
  };
  const std::vector<Case> cases = {
      {"hi [@Ada](mention://member/0f3a-BC12) there", true, "Ada", "member", "0f3a-BC12"},
      {"[Bot](mention://agent/abc)", true, "Bot", "agent", "abc"},
      {"[@everyone](mention://all/all)", true, "everyone", "all", "all"},
      {"[#12](mention://issue/12ab)", true, "#12", "issue", "12ab"},
      {"[x](mention://team/abc)", false, "", "", ""},
      {"[x](mention://member/xyz)", false, "", "", ""},
      {"[x](https://member/abc)", false, "", "", ""},
  };
  for (const auto& c : cases) {
    std::string label, kind, id;
    bool got = re2::RE2::PartialMatch(c.text, MentionLinkPattern(), &label, &kind, &id);
    EXPECT_EQ(got, c.match) << c.text;
    // The captures are compared for matching rows alone; a row that must not match has no
    // submatches to check.
    if (!c.match) continue;
    EXPECT_EQ(label, c.label) << c.text;
    EXPECT_EQ(kind, c.kind) << c.text;
    EXPECT_EQ(id, c.id) << c.text;
  }
}

TEST(FormatBytes, UnitChosenBeforeRounding) {
  struct Case {
    int64_t bytes;
    const char* want;
  };
  // The cast in int64_t(5) << 40 comes before the shift, since a 32-bit int cannot be shifted that
  // far.
  const Case cases[] = {{0, "0 B"},
                        {1023, "1023 B"},
                        {1024, "1.0 KiB"},
                        {1536, "1.5 KiB"},
                        {1048575, "1024.0 KiB"},
                        {1048576, "1.0 MiB"},
                        {int64_t(5) << 40, "5.0 TiB"},
                        {std::numeric_limits<int64_t>::max(), "8.0 EiB"},
                        {-5, "-5 B"}};
  for (const auto& c : cases) EXPECT_EQ(formatBytes(c.bytes), c.want) << c.bytes;
}

}  // namespace
}  // namespace text_helpers_test
}  // namespace kelm::cli
