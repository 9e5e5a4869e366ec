/*
 * Checks the scanner from both sides: texts it must split into expressions with exact byte ranges,
 * and texts it must refuse. Expected ranges are written as the source bytes themselves instead of
 * offsets, and slice cuts the reported range out of the same text, so a range that is off by one
 * byte shows as a readable string difference. The refusal cases look only at whether an error came
 * back, not at its wording or offset.
 */
#include "daemon/execenv/toml/toml_scanner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelm::daemon::execenv {
namespace toml_scanner_test {
namespace {

using ::testing::ElementsAre;
using Kind = TOMLExpressionKind;

// Expects a range that lies inside text: substr throws when start is past the end, and cuts the
// result short when end is. The range [0, 5) of "a = 1\n" gives "a = 1".
std::string slice(std::string_view text, tomlByteRange r) {
  return std::string(text.substr(size_t(r.start), size_t(r.end - r.start)));
}

struct Expected {
  Kind kind;
  std::vector<std::string> keys;
  std::string text;  // the bytes of the expression's range
};

// Values that span lines, hold comments and brackets, and keys in every form:
// each expression's range must cover exactly its own text.
TEST(TomlScanner, RangesOfExpressionsSpanningLines) {
  // The value of s ends in five quotes: the last three close the string and the two before them
  // are content. Its escaped quote followed by two plain ones must not count as a closing run. The
  // last line has no line break, so a value ending with the text is covered too.
  const std::string text =
      "# leading comment\n"
      "a = 1\n"
      "\"quoted key\" . 'lit.eral' = \"v # not a comment\"   # comment\n"
      "[ tbl . \"x y\" ]  # header comment\n"
      "s = \"\"\"\n"
      "multi \"\" line with \\\"\"\" escaped\n"
      "[not a header]\n"
      "ends in quotes\"\"\"\"\"\n"
      "arr = [\n"
      "  1, # c ]\n"
      "  [2, \"]\"],\n"
      "]\n"
      "it = { k = [\n"
      "  'x',\n"
      "], m = '''a\n"
      "b''' }\n"
      "[[aot . \"\\u00e9\"]]\n"
      "d = 1979-05-27 07:32:00Z\n"
      "e = -0.5e3";
  Result<std::vector<TOMLExpression>> got = scanTOMLExpressions(text);
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<Expected> want = {
      {Kind::kKeyValue, {"a"}, "a = 1"},
      {Kind::kKeyValue, {"quoted key", "lit.eral"}, "\"quoted key\" . 'lit.eral' = \"v # not a comment\""},
      {Kind::kTable, {"tbl", "x y"}, "[ tbl . \"x y\" ]"},
      {Kind::kKeyValue,
       {"s"},
       "s = \"\"\"\nmulti \"\" line with \\\"\"\" escaped\n[not a header]\nends in quotes\"\"\"\"\""},
      {Kind::kKeyValue, {"arr"}, "arr = [\n  1, # c ]\n  [2, \"]\"],\n]"},
      {Kind::kKeyValue, {"it"}, "it = { k = [\n  'x',\n], m = '''a\nb''' }"},
      {Kind::kArrayTable, {"aot", "\xC3\xA9"}, "[[aot . \"\\u00e9\"]]"},
      {Kind::kKeyValue, {"d"}, "d = 1979-05-27 07:32:00Z"},
      {Kind::kKeyValue, {"e"}, "e = -0.5e3"},
  };
  // Must stop the test on a mismatch, since the loop indexes the result by the size of want.
  ASSERT_EQ(got->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].text);
    const TOMLExpression& e = (*got)[i];
    EXPECT_EQ(e.kind, want[i].kind);
    EXPECT_EQ(tomlNodeKeys(e), want[i].keys);
    EXPECT_EQ(slice(text, e.range), want[i].text);
  }
  // Key parts cover their own bytes, quotes included, without the blanks
  // around the dots.
  const TOMLExpression& quoted = (*got)[1];
  EXPECT_EQ(slice(text, quoted.key[0].range), "\"quoted key\"");
  EXPECT_EQ(slice(text, quoted.key[1].range), "'lit.eral'");
  const TOMLExpression& header = (*got)[2];
  EXPECT_EQ(slice(text, header.key[0].range), "tbl");
  EXPECT_EQ(slice(text, header.key[1].range), "\"x y\"");
}

TEST(TomlScanner, CarriageReturnsAreNotPartOfExpressions) {
  // The carriage returns inside the array belong to its range because they lie between its
  // brackets; those that end a line after an expression do not.
  const std::string text = "a = 'x'\r\n[t]\r\nb = [\r\n 1,\r\n]\r\n";
  Result<std::vector<TOMLExpression>> got = scanTOMLExpressions(text);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ(slice(text, (*got)[0].range), "a = 'x'");
  EXPECT_EQ(slice(text, (*got)[1].range), "[t]");
  EXPECT_EQ(slice(text, (*got)[2].range), "b = [\r\n 1,\r\n]");
}

TEST(TomlScanner, TextItCannotFollowIsAnError) {
  for (std::string text : {
           // The 5000 open brackets go far beyond the limit of 256 levels, so the scanner has to
           // give up with an error instead of following them down.
           std::string("s = \"never closed\n"),
           std::string("s = '''never closed"),
           std::string("key without value\n"),
           std::string("a = 1 b = 2\n"),
           std::string("[t\n"),
           std::string("a = [1 2]\n"),
           std::string("k = \"bad \\q escape\"\n"),
           std::string("a = ") + std::string(5000, '['),
       }) {
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_FALSE(scanTOMLExpressions(text));
  }
}

TEST(TomlScanner, EmptyAndCommentOnlyTextHasNoExpressions) {
  for (std::string text : {"", "\n\n", "# only\n  # comments\r\n"}) {
    Result<std::vector<TOMLExpression>> got = scanTOMLExpressions(text);
    ASSERT_TRUE(got);
    EXPECT_THAT(*got, ElementsAre());
  }
}

}  // namespace
}  // namespace toml_scanner_test
}  // namespace kelm::daemon::execenv
