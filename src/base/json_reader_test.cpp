/*
 * Checks the pull-style JSON reader and two helpers, CompactJSON and ReadObjectMembers, against
 * literal texts. The reader tests call for values in the order the text holds them, because each
 * call consumes input and the next continues from there. Finish comes last and confirms that
 * nothing is left over. Most cases sit in tables whose loops name the failing input.
 */
#include "base/json_reader.h"

#include <gtest/gtest.h>

namespace kelm {
namespace json_reader_test {
namespace {

TEST(JSONReader, StringsDecodeEscapesAndSurrogates) {
  struct Case {
    std::string json;
    std::string want;
  };
  std::vector<Case> cases = {
      {R"("plain")", "plain"},
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u003c\u00e9\u2028")", "<\xc3\xa9\xe2\x80\xa8"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},          // a pair
      {R"("\ud83dx")", "\xef\xbf\xbdx"},                   // a lone high half
      {R"("\ude00")", "\xef\xbf\xbd"},                     // a lone low half
      {R"("\ud83d\u0041")", "\xef\xbf\xbd" "A"},           // high half, then no low half
      // Bytes that are not UTF-8, raw or beside escapes: U+FFFD each.
      {"\"k\xff\xfe\"", "k\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\\n\xc3\"", "\n\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    JSONReader r(c.json);
    std::string got;
    ASSERT_TRUE(r.String(got));
    EXPECT_EQ(got, c.want);
    // Shows that String consumed the closing quote as well, with no input left behind it.
    EXPECT_TRUE(r.Finish());
  }
}

TEST(JSONReader, RawKeepsTheExactTextAndChecksIt) {
  JSONReader r(R"({"a": [1, 2.5e+3, -0, {"b" : null}], "c":true})");
  ASSERT_TRUE(r.ObjectBegin());
  std::string_view key;
  // The result has two layers: the outer one reports a syntax error, the inner one whether another
  // member was found.
  ASSERT_TRUE(*r.NextMember(key));
  EXPECT_EQ(key, "a");
  // Raw also steps over the value, so the following NextMember lands on "c".
  auto raw = r.Raw();
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, R"([1, 2.5e+3, -0, {"b" : null}])");
  ASSERT_TRUE(*r.NextMember(key));
  bool b = false;
  ASSERT_TRUE(r.Bool(b));
  EXPECT_TRUE(b);
  // This call consumes the closing brace, which Finish then depends on.
  EXPECT_FALSE(*r.NextMember(key));
  EXPECT_TRUE(r.Finish());

  for (std::string bad : {"[1,]", "{\"a\" 1}", "01", "1.", "-", "tru", "\"a\x01\"", "[1 2]", "{,}"}) {
    SCOPED_TRACE(bad);
    JSONReader rb(bad);
    auto got = rb.Raw();
    // Either call may refuse. For "01", a reader could accept the 0 and leave the 1 for Finish to
    // reject.
    EXPECT_TRUE(!got || !rb.Finish());
  }
  // The limit is inclusive: 10000 open brackets pass and 10001 fail.
  const std::string atLimit = std::string(10000, '[') + std::string(10000, ']');
  JSONReader limit(atLimit);
  EXPECT_TRUE(limit.Raw());
  const std::string tooDeep = std::string(10001, '[') + std::string(10001, ']');
  JSONReader deep(tooDeep);
  auto d = deep.Raw();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "exceeded max depth");
}

TEST(JSONReader, Numbers) {
  int64_t v = 0;
  JSONReader a("-9223372036854775808");
  ASSERT_TRUE(a.Int64(v));
  EXPECT_EQ(v, INT64_MIN);
  // One more than the largest int64_t, 9223372036854775807.
  JSONReader over("9223372036854775808");
  EXPECT_FALSE(over.Int64(v));
  // Refused for its spelling, although its value is the whole number 1000.
  JSONReader frac("1e3");
  EXPECT_FALSE(frac.Int64(v));
  double d = 0;
  JSONReader f("2.5e-1");
  ASSERT_TRUE(f.Double(d));
  EXPECT_EQ(d, 0.25);
}

}  // namespace
}  // namespace json_reader_test
}  // namespace kelm

namespace kelm {
namespace json_reader_test {
namespace {

TEST(CompactJSONTest, DropsOnlyInsignificantWhiteSpace) {
  struct Case {
    const char* in;
    bool escapeHTML;
    const char* want;
  } cases[] = {
      {" { \"a b\" : [ 1.50 , \"x\\\" }\" ] ,\n\t\"\\u00e9\": null } ", false, "{\"a b\":[1.50,\"x\\\" }\"],\"\\u00e9\":null}"},
      {"{\"h\": \"<a & b>\"}", false, "{\"h\":\"<a & b>\"}"},
      {"{\"h\": \"<a & b>\"}", true, "{\"h\":\"\\u003ca \\u0026 b\\u003e\"}"},
      {"\"\xe2\x80\xa8\xe2\x80\xa9\"", true, "\"\\u2028\\u2029\""},
      {"\"\xe2\x80\xa8\"", false, "\"\xe2\x80\xa8\""},
  };
  for (const Case& c : cases) {
    auto got = CompactJSON(c.in, c.escapeHTML);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // Unlike a record decode, compaction refuses text after the first value, as in "[1] 2".
  for (const char* bad : {"", "{", "{\"a\":}", "[1] 2"}) {
    EXPECT_FALSE(CompactJSON(bad)) << bad;
  }
}

}  // namespace
}  // namespace json_reader_test
TEST(ReadObjectMembersTest, ObjectsNullAndOtherKinds) {
  struct Case {
    std::string text;
    std::string want_keys;
    bool ok;
  } cases[] = {
      {R"({"a":1,"b":[2],"a":"x"})", "a,b,a,", true},
      {"null", "", true},
      {"[1]", "", false},
      {R"({"a":1,"stop":2,"c":3})", "a,stop,", false},
  };
  for (const Case& c : cases) {
    JSONReader r(c.text);
    std::string keys;
    // The callback must consume the member's value itself, here with Raw. The key is noted before
    // the "stop" failure, so that case yields "a,stop," and never reaches "c". A repeated key is
    // reported each time it occurs.
    auto st = ReadObjectMembers(r, "thing", [&](std::string_view key) -> Status {
      keys += std::string(key) + ",";
      if (key == "stop") return Fail(Errorf("stopped"));
      auto skip = r.Raw();
      if (!skip) return Fail(skip.error());
      return {};
    });
    EXPECT_EQ(bool(st), c.ok) << c.text;
    EXPECT_EQ(keys, c.want_keys) << c.text;
    if (c.ok) {
      EXPECT_TRUE(r.Finish()) << c.text;
    }
  }
}

}  // namespace kelm
