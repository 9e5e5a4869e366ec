/*
 * Pins the exact TOML text written for inline values, basic strings and keys, and the messages for
 * values that have no TOML form. Most inline values start as JSON text, so they carry the number
 * types the parser picks. Exact comparison matters because equal input has to give equal bytes in
 * the user's file.
 */
#include "agent/codex/codex_toml.h"

#include <gtest/gtest.h>

namespace kelm::agent {
namespace codex_toml_test {
namespace {

using json = nlohmann::json;

TEST(CodexTOML, InlineValues) {
  struct Case {
    const char* json_text;
    const char* want;
  };
  // 1e21 is whole but beyond int64, so it is written out in full digits. The object's keys come in
  // byte order: "X-Api-Key", "a", "a.b", "b".
  const Case cases[] = {
      {"true", "true"},
      {"false", "false"},
      {"8080", "8080"},
      {"-1", "-1"},
      {"8080.0", "8080"},
      {"0.25", "0.25"},
      {"1e-7", "0.0000001"},
      {"1e21", "1000000000000000000000"},
      {"0.1", "0.1"},
      {"9007199254740993", "9007199254740992"},     // read as a double, as JSON numbers are
      {"9223372036854775807", "9223372036854775808"},  // 2^63 is outside int64: decimal form
      {"-9223372036854775808", "-9223372036854775808"},
      {"\"npx\"", "\"npx\""},
      {"[]", "[]"},
      {"{}", "{  }"},
      {R"(["-y", "x"])", R"(["-y", "x"])"},
      {R"({"b": 1, "a": [true, {}], "X-Api-Key": "k", "a.b": "c"})",
       R"({ X-Api-Key = "k", a = [true, {  }], "a.b" = "c", b = 1 })"},
  };
  for (const auto& c : cases) {
    auto got = jsonValueToCodexTOMLInline(json::parse(c.json_text));
    ASSERT_TRUE(got.has_value()) << c.json_text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.json_text;
  }
}

// The error of a nested element is passed up unchanged, so the depth does not show in the message.
TEST(CodexTOML, NullAnywhereFails) {
  for (const char* text : {"null", "[1, null]", R"({"a": {"b": null}})"}) {
    auto got = jsonValueToCodexTOMLInline(json::parse(text));
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().Message(), "null is not a valid TOML value") << text;
  }
  // JSON text cannot express a binary value, so this one is built directly.
  auto bin = jsonValueToCodexTOMLInline(json::binary({1, 2}));
  ASSERT_FALSE(bin.has_value());
  EXPECT_EQ(bin.error().Message(), "unsupported value type []uint8");
}

TEST(CodexTOML, BasicStringEscapes) {
  EXPECT_EQ(codexTOMLBasicString("a\bb\tc\nd\fe\rf\"g\\h"), R"("a\bb\tc\nd\fe\rf\"g\\h")");
  EXPECT_EQ(codexTOMLBasicString(std::string("\x1b\x01\x7f", 3)), R"("\u001b\u0001\u007f")");
  // The explicit length keeps the NUL; without it the string would be empty.
  EXPECT_EQ(codexTOMLBasicString(std::string("\0", 1)), R"("\u0000")");
  EXPECT_EQ(codexTOMLBasicString("é中😀"), "\"é中😀\"");
  // Each invalid byte becomes one U+FFFD; a valid U+FFFD stays one.
  EXPECT_EQ(codexTOMLBasicString("a\xff\xfe" "b\xef\xbf\xbd"), "\"a\xef\xbf\xbd\xef\xbf\xbd" "b\xef\xbf\xbd\"");
  EXPECT_EQ(codexTOMLBasicString(""), "\"\"");
}

TEST(CodexTOML, KeysAreBareOnlyForTheSafeAlphabet) {
  EXPECT_EQ(codexTOMLKey("X-Api-Key"), "X-Api-Key");
  EXPECT_EQ(codexTOMLKey("under_score9"), "under_score9");
  // Unquoted, the dot would make this a dotted key, that is "b" inside a table "a".
  EXPECT_EQ(codexTOMLKey("a.b"), "\"a.b\"");
  EXPECT_EQ(codexTOMLKey("two words"), "\"two words\"");
  EXPECT_EQ(codexTOMLKey("é"), "\"é\"");
  EXPECT_EQ(codexTOMLKey(""), "\"\"");
}

}  // namespace
}  // namespace codex_toml_test
}  // namespace kelm::agent
