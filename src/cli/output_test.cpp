/*
 * Pins down the exact text that the output helpers produce, with string streams in place of a
 * terminal. The printing tests compare whole outputs, including trailing blanks and line ends, so
 * a change in padding, escaping or number form shows up. The remaining tests call strVal and
 * previewText directly and compare the strings they return.
 */
#include "cli/output.h"

#include <cmath>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

namespace kelm::cli {
namespace output_test {
namespace {

TEST(OutputTest, PrintJSON) {
  struct Case {
    nlohmann::json v;
    std::string want;
  };
  // The nested document is parsed with "b" before "a" and must come out sorted at both levels. It
  // also shows that 1000000 stays an integer in JSON output, whereas strVal turns the same number
  // into 1e+06.
  const Case cases[] = {
      {"a<b", "\"a\\u003cb\"\n"},
      {"x>y&z \u2028\u2029", "\"x\\u003ey\\u0026z \\u2028\\u2029\"\n"},
      // C1 controls (U+009B is CSI) are escaped; U+00A0 is a printable space.
      {"\u009b2J\u0080\u009f\u00a0", "\"\\u009b2J\\u0080\\u009f\u00a0\"\n"},
      {nlohmann::json(nullptr), "null\n"},
      {nlohmann::json::object(), "{}\n"},
      {nlohmann::json::array(), "[]\n"},
      {nlohmann::json::parse(R"({"b":1,"a":[1,2.5,{"d":null,"c":true}],"e":1e21,"f":1000000})"),
       "{\n  \"a\": [\n    1,\n    2.5,\n    {\n      \"c\": true,\n      \"d\": null\n    }\n  ],\n  \"b\": 1,\n"
       "  \"e\": 1e+21,\n  \"f\": 1000000\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::ostringstream out;
    ASSERT_TRUE(PrintJSON(out, c.v));
    EXPECT_EQ(out.str(), c.want);
  }
}

TEST(OutputTest, PrintTextEscapesControls) {
  const std::pair<std::string, std::string> cases[] = {
      {"User:    Ada (ada@example.com)\n", "User:    Ada (ada@example.com)\n"},
      {"a\tb\nc\n", "a\tb\nc\n"},
      {"\x1b[2J\x1b]0;title\x07\n", "\\x1b[2J\\x1b]0;title\\x07\n"},
      {"over\rwrite \u009b1m \xff", "over\\x0dwrite \\u009b1m \\xff"},
  };
  for (const auto& [in, want] : cases) {
    std::ostringstream out;
    PrintText(out, in);
    EXPECT_EQ(out.str(), want) << testing::PrintToString(in);
  }
  std::ostringstream out;
  // Escaping happens after formatting, so control characters that arrive through an argument are
  // caught too.
  Printf(out, "Skill {} ({})\n", "\x1b]0;x\x07", 7);
  EXPECT_EQ(out.str(), "Skill \\x1b]0;x\\x07 (7)\n");
}

TEST(OutputTest, PrintJSONKeepsRecordOrder) {
  // Sorted keys would put created_at first, so this order can come only from ordered_json keeping
  // the order of insertion.
  nlohmann::ordered_json rec;
  rec["id"] = "1";
  rec["title"] = "T";
  rec["created_at"] = "now";
  std::ostringstream out;
  ASSERT_TRUE(PrintJSON(out, rec));
  EXPECT_EQ(out.str(), "{\n  \"id\": \"1\",\n  \"title\": \"T\",\n  \"created_at\": \"now\"\n}\n");
}

TEST(OutputTest, PrintJSONReportsFailures) {
  std::ostringstream out;
  // NaN has no JSON form, so the failure comes from the conversion, before anything is written.
  EXPECT_FALSE(PrintJSON(out, nlohmann::json(std::numeric_limits<double>::quiet_NaN())));
  std::ostringstream broken;
  // The stream is already bad, so the text converts well and the failure is found when the stream
  // is checked after the write.
  broken.setstate(std::ios::badbit);
  EXPECT_FALSE(PrintJSON(broken, nlohmann::json("x")));
}

TEST(OutputTest, PrintTable) {
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::vector<std::vector<std::string>> rows;
    std::string want;
  };
  // In the first table "Fix the build" has 13 characters, so its column is 15 wide. In the
  // character-count case "日本語" counts as 3, not 9 bytes, and gets 3 blanks to fill a column of 6.
  // In the last case the lone cell of "only" is the last on its line and so belongs to no column:
  // the header's column is 1 + 2 wide, and the one below starts afresh at 6 + 2.
  const Case cases[] = {
      {"columns as wide as the widest cell plus two; last cell unpadded",
       {"ID", "TITLE", "STATUS"},
       {{"K-1", "Fix the build", "todo"}, {"K-12", "x", "in_progress"}},
       "ID    TITLE          STATUS\n"
       "K-1   Fix the build  todo\n"
       "K-12  x              in_progress\n"},
      {"header only", {"A", "B"}, {}, "A  B\n"},
      {"width counts characters, not bytes",
       {"NAME", "X"},
       {{"Zoë", "1"}, {"日本語", "2"}},
       "NAME  X\n"
       "Zoë   1\n"
       "日本語   2\n"},
      {"empty cells still take the column",
       {"A", "B", "C"},
       {{"", "", "z"}, {"long", "", ""}},
       "A     B  C\n"
       "         z\n"
       "long     \n"},
      {"tabs and line breaks inside cells do not split them",
       {"A", "B"},
       {{"x\ty", "1"}, {"p\nq", "2"}},
       "A    B\n"
       "x y  1\n"
       "p q  2\n"},
      {"a shorter row ends the block of the columns it lacks",
       {"A", "B", "C"},
       {{"only"}, {"aaaaaa", "b", "c"}},
       "A  B  C\n"
       "only\n"
       "aaaaaa  b  c\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    PrintTable(out, c.headers, c.rows);
    EXPECT_EQ(out.str(), c.want);
  }
}

TEST(OutputTest, StrVal) {
  const auto obj = nlohmann::json::parse(R"({
    "million": 1000000, "fifteen_million": 15000000, "int": 21, "neg": -3, "float": 1.5,
    "small": 0.0001, "tiny": 0.00001, "big_below": 123456, "big": 1234567, "zero": 0,
    "text": "hello", "empty": "", "yes": true, "no": false, "null": null,
    "obj": {"b": 2, "a": "<"}, "list": [1, "x", null], "huge": 18446744073709551615
  })");
  // Numbers pass through a double, so the largest unsigned 64-bit value comes back rounded as
  // 1.8446744073709552e+19. A null member and an absent one both give an empty string and cannot
  // be told apart from empty text.
  const std::pair<std::string, std::string> cases[] = {
      {"million", "1e+06"},     {"fifteen_million", "1.5e+07"},
      {"int", "21"},            {"neg", "-3"},
      {"float", "1.5"},         {"small", "0.0001"},
      {"tiny", "1e-05"},        {"big_below", "123456"},
      {"big", "1.234567e+06"},  {"zero", "0"},
      {"text", "hello"},        {"empty", ""},
      {"yes", "true"},          {"no", "false"},
      {"null", ""},             {"missing", ""},
      {"obj", R"({"a":"\u003c","b":2})"}, {"list", R"([1,"x",null])"},
      {"huge", "1.8446744073709552e+19"},
  };
  for (const auto& [key, want] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(strVal(obj, key), want);
  }
  // A list has no named members; strVal answers with an empty string before it attempts a lookup.
  EXPECT_EQ(strVal(nlohmann::json::array(), "x"), "");
}

TEST(OutputTest, PreviewTextCutsByCharacter) {
  const std::string e = "\u00e9";  // two bytes, one character
  auto rep = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string in, out;
  };
  // With a limit of 80, text of 80 characters is returned whole. At 81 the cut keeps 80 - 3 = 77
  // characters, and the three dots bring it back to 80. For the two-byte letter that is 154 bytes,
  // so a cut by bytes would fail here.
  const Case cases[] = {
      {rep(e, 80), rep(e, 80)},
      {rep(e, 81), rep(e, 77) + "..."},
      {rep("a", 81), rep("a", 77) + "..."},
      {rep("\xff", 81), rep("\xff", 77) + "..."},  // invalid bytes count one each
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(previewText(c.in, 80), c.out) << c.in;
  // Another limit shows that the kept length follows max: 50 - 3 = 47.
  EXPECT_EQ(previewText(rep(e, 51), 50), rep(e, 47) + "...");
}

}  // namespace
}  // namespace output_test
}  // namespace kelm::cli
