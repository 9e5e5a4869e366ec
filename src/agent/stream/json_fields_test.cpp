#include "agent/stream/json_fields.h"

#include <functional>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace kelm::agent {
namespace json_fields_test {
namespace {

TEST(JSONFieldsTest, ValidationFollowsTheGrammar) {
  const char* valid[] = {
      "{}", " {\"a\" : [1, -2.5e+3, true, false, null, \"x\\u00e9\\n\"]} ", "null", "0", "-0.0", "\"\"",
      "[[],{}]", "{\"a\":{\"b\":{\"c\":[]}}}", "\"\xff bytes of invalid UTF-8 pass\"",
  };
  for (const char* t : valid) {
    EXPECT_TRUE(jsonValid(t)) << t;
    EXPECT_EQ(jsonValid(t), nlohmann::json::accept(t) || std::string(t).find('\xff') != std::string::npos) << t;
  }
  const char* invalid[] = {
      "",       "{",         "{\"a\":1,}", "[1,]",     "01",        "1.",        "-",          ".5",
      "1e",     "tru",       "nul",        "{a:1}",    "\"\\x\"",   "\"\\u12g4\"", "\"tab\there\"", "{} {}",
      "[1 2]",  "{\"a\" 1}", "\"open",     "'single'", "{\"a\":1]", "NaN",
  };
  for (const char* t : invalid) EXPECT_FALSE(jsonValid(t)) << t;
  // Nesting is bounded like the standard reader.
  EXPECT_TRUE(jsonValid(std::string(10000, '[') + std::string(10000, ']')));
  EXPECT_FALSE(jsonValid(std::string(10001, '[') + std::string(10001, ']')));
}

// The strict check stands in for nlohmann::json::accept on the readers'
// lines: every case must get the general reader's verdict.
TEST(JSONFieldsTest, StrictValidationAgreesWithTheGeneralReader) {
  const std::string cases[] = {
      // Plain documents, accepted by both checks.
      "{}", " {\"a\" : [1, -2.5e+3, true, false, null, \"x\\u00e9\\n\"]} ", "null", "-0", "\"\"",
      // UTF-8: valid multi-byte text passes, anything else inside a string
      // fails (stray continuation, overlong form, encoded surrogate, beyond
      // U+10FFFF, cut short at the end of the string and of the text).
      "\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\"", "\"\x80\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"", "\"abc\xe2\x82\"", "\"abcdefgh\xe2", "{\"k\xff\":1}", "\xc3\xa9",
      // A byte order mark may lead, once, and only a whole one.
      "\xef\xbb\xbf{\"a\":1}", "\xef\xbb\xbf\xef\xbb\xbf{}", "\xef\xbb{}",
      // Surrogate escapes: a pair passes, a lone or reversed half fails.
      "\"\\ud83d\\ude00\"", "\"\\ud83d\"", "\"\\ud83dx\"", "\"\\ude00\"", "\"\\ud83d\\u0041\"",
      "\"\\ud83d\\ud83d\"", "\"\\uDBFF\\uDFFF\"", "{\"\\ud800\":1}",
      // Numbers that a double holds pass; beyond it the general reader
      // refuses; tiny ones round to zero; long integers become doubles.
      "1e308", "1e309", "-1e309", "1e-400", "18446744073709551615", "18446744073709551616",
      "-9223372036854775809", "123456789012345678901234567890", std::string(400, '9'), "0.5e+2",
      "[1.7976931348623157e308, 1.7976931348623159e308]",
      // Grammar faults stay faults.
      "", "{", "01", "1.", "[1,]", "\"tab\there\"", "{\"a\" 1}",
  };
  for (const auto& t : cases) {
    EXPECT_EQ(jsonValidStrict(t), nlohmann::json::accept(t)) << t;
  }
  // Deeper than the one-pass check goes, the general reader decides.
  std::string deep = std::string(10001, '[') + std::string(10001, ']');
  EXPECT_TRUE(jsonValidStrict(deep));
  EXPECT_FALSE(jsonValidStrict(std::string(10001, '[') + std::string(10000, ']')));
  const std::string nested = "{\"a\":" + deep + ",\"b\":2}";  // views point into it
  auto f = jsonFields::decodeStrict(nested);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->get("b"), "2");
  EXPECT_EQ(f->get("a").size(), deep.size());
  // decodeStrict takes objects only.
  EXPECT_FALSE(jsonFields::decodeStrict("null").has_value());
  EXPECT_FALSE(jsonFields::decodeStrict("[1]").has_value());
  EXPECT_FALSE(jsonFields::decodeStrict("{\"a\":\"\xff\"}").has_value());
  // A nesting limit refuses what lies deeper (the outermost object is level
  // 1).
  auto levels = [](int n) { return "{\"a\":" + std::string(n - 1, '[') + std::string(n - 1, ']') + "}"; };
  EXPECT_TRUE(jsonFields::decodeStrict(levels(5), 5).has_value());
  EXPECT_FALSE(jsonFields::decodeStrict(levels(6), 5).has_value());
  EXPECT_TRUE(jsonFields::decodeStrict(levels(6), 6).has_value());
  EXPECT_FALSE(jsonFields::decodeStrict(nested, 1000).has_value());
  EXPECT_TRUE(jsonFields::decodeStrict(nested, 20000).has_value()) << "no limit below the one-pass check's: as without";
}

// JSON text never holds a raw NUL byte (in a string it must be escaped),
// so a line with one is refused by the strict check and by every general
// reader alike: nlohmann's lexer alone would end the input there and pass
// "{...}\0" as one value.
TEST(JSONFieldsTest, NulByteIsRefusedByEveryReader) {
  using namespace std::string_literals;
  const std::string deep = std::string(10001, '[') + std::string(10001, ']');
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"{\"id\":1,\"result\":{}}"s, true},
      {"{\"id\":1,\"result\":{}}\0"s, false},
      {"{\"id\":1,\"result\":{}}\0{\"junk\":true}"s, false},
      {"\0{}"s, false},
      {"{\"a\":\"x\0y\"}"s, false},
      {"\xef\xbb\xbf{}\0"s, false},
      {deep, true},  // deeper than the one-pass check: the general reader decides
      {deep + "\0"s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size() > 64 ? c.text.substr(c.text.size() - 8) : c.text);
    EXPECT_EQ(jsonValidStrict(c.text), c.valid);
    EXPECT_EQ(!ParseJSONLenient(c.text).is_discarded(), c.valid);
    if (c.text.size() < 1000) {  // deeper than ParseJSON takes
      EXPECT_EQ(ParseJSON(c.text).has_value(), c.valid);
    }
    if (c.text.starts_with('{')) {
      EXPECT_EQ(jsonFields::decodeStrict(c.text).has_value(), c.valid);
    }
  }
}

TEST(JSONFieldsTest, StrictValidationAtEveryOffsetOfABlock) {
  // Strings are scanned 16 and 8 bytes at a time: put each kind of byte
  // that ends a plain run at every offset of two blocks.
  const std::string specials[] = {"\\\"", "\\n", "\\u00e9", "\\ud83d\\ude00", "\\ud83d", "\xc3\xa9", "\xe2\x82\xac",
                                  "\xff",   "\xc3", "\n",     "\x1f",          "\x7f"};
  for (size_t pad = 0; pad < 34; ++pad) {
    for (const auto& sp : specials) {
      const std::string text = "\"" + std::string(pad, 'a') + sp + std::string(pad % 7, 'b') + "\"";
      EXPECT_EQ(jsonValidStrict(text), nlohmann::json::accept(text)) << pad << " " << sp;
      // The lenient check takes any byte above ASCII.
      bool control = sp == "\n" || sp == "\x1f";
      EXPECT_EQ(jsonValid(text), !control) << pad << " " << sp;
    }
  }
}

// jsonDecodeChecked must build the tree nlohmann::json::parse builds, down
// to the kind of every number.
TEST(JSONFieldsTest, CheckedTreeIsTheGeneralReadersTree) {
  const std::string cases[] = {
      R"({"b":1,"a":[true,false,null,"x"],"c":{"d":-2,"e":2.5,"f":1e3,"g":-0.0,"h":-0}})",
      R"({"dup":1,"dup":{"last":"wins"}})",
      R"({"k\u00e9y":"esc\"aped\\\n\t\u0041\ud83d\ude00","plain":"h\u00e9 \u20ac"})",
      R"([18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,1e-400])",
      R"( [ 1 , { } , [ ] , "" ] )",
      "\"h\xc3\xa9llo\"", "42", "null",
      // The check lets a byte order mark lead; it is no part of the value.
      "\xef\xbb\xbf{\"a\":[1,2.5]}", "\xef\xbb\xbf 7",
  };
  std::function<void(const nlohmann::json&, const nlohmann::json&)> sameKinds = [&](const nlohmann::json& a,
                                                                                     const nlohmann::json& b) {
    ASSERT_EQ(a.type(), b.type()) << a.dump();
    if (a.is_structured()) {
      auto ib = b.begin();
      for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) sameKinds(*ia, *ib);
    }
  };
  for (const auto& t : cases) {
    ASSERT_TRUE(jsonValidStrict(t)) << t;
    auto want = nlohmann::json::parse(t);
    auto got = jsonDecodeChecked(t);
    EXPECT_EQ(got.dump(), want.dump()) << t;
    // Equality and printing compare numbers by value: check the kinds too.
    sameKinds(got, want);
  }
  // Nesting beyond the builder's depth goes to the general reader.
  std::string deep = std::string(3000, '[') + "1" + std::string(3000, ']');
  EXPECT_EQ(jsonDecodeChecked(deep), nlohmann::json::parse(deep));
}

// jsonDecodeCheckedAsDecoded must build DecodeJSON's tree, whose numbers
// follow other rules than the general reader's.
TEST(JSONFieldsTest, CheckedTreeAsDecodedIsDecodeJSONsTree) {
  const std::string cases[] = {
      R"({"b":1,"a":[true,false,null,"x"],"c":{"d":-2,"e":2.5,"f":1e3,"g":-0.0,"h":-0}})",
      R"({"h":-0})", R"([-0,1])", R"({"d":"2024-01-02","t":"-0 in text","n":-0.5,"m":-0e1})",
      R"({"dup":1,"dup":{"last":"wins"}})",
      R"({"k\u00e9y":"esc\"aped\\\n\t\u0041\ud83d\ude00","plain":"h\u00e9 \u20ac"})",
      R"([9007199254740992,9007199254740993,-9007199254740992,-9007199254740993])",
      R"([18446744073709551615,18446744073709551616,-9223372036854775808,1e-400])",
      R"({"content":[{"type":"text","text":"x"}],"details":{"exitCode":0}})",
      "\"h\xc3\xa9llo\"", "42", "0", "null",
  };
  for (const auto& t : cases) {
    ASSERT_TRUE(jsonValidStrict(t)) << t;
    auto want = DecodeJSON(t);
    ASSERT_TRUE(want) << t;
    // The encoder writes floats and integers apart ("-0", "1e+16").
    EXPECT_EQ(ToJSON(jsonDecodeCheckedAsDecoded(t)), ToJSON(*want)) << t;
  }
}

TEST(JSONFieldsTest, LongStringsWithEscapesNearBlockEdges) {
  // The fast string scan looks at 8 bytes at a time; put the special bytes
  // at every offset of a block.
  for (size_t pad = 0; pad < 17; ++pad) {
    std::string s(pad, 'a');
    EXPECT_TRUE(jsonValid("\"" + s + "\\\"" + s + "\"")) << pad;
    EXPECT_FALSE(jsonValid("\"" + s + "\n" + s + "\"")) << pad;
    EXPECT_FALSE(jsonValid("\"" + s)) << pad;
    const std::string text = "{\"k\":\"" + s + "\\\\\",\"n\":1}";  // views point into it
    auto f = jsonFields::decode(text);
    ASSERT_TRUE(f.has_value()) << pad;
    EXPECT_EQ(f->get("n"), "1") << pad;
  }
}

TEST(JSONFieldsTest, MembersAreMatchedAsARecordReaderDoes) {
  auto f = jsonFields::decode(R"({"Type":"a","session_ID":"s","type":"b","other":{"x":[1,"]"]},"e\u0078act":1})");
  ASSERT_TRUE(f.has_value());
  // Exact or case-insensitive; the last of several wins.
  EXPECT_EQ(f->get("type"), "\"b\"");
  EXPECT_EQ(f->get("session_id"), "\"s\"");
  EXPECT_EQ(f->exact("session_id"), "");
  EXPECT_EQ(f->get("other"), R"({"x":[1,"]"]})");
  EXPECT_EQ(f->get("missing"), "");
  // Escaped keys are compared by their text.
  EXPECT_EQ(f->get("exact"), "1");
  std::vector<std::string_view> all;
  f->each("TYPE", [&](std::string_view v) { all.push_back(v); });
  EXPECT_EQ(all, (std::vector<std::string_view>{"\"a\"", "\"b\""}));

  // Null is an empty record; other top-level values are not records.
  EXPECT_TRUE(jsonFields::decode("null").has_value());
  EXPECT_FALSE(jsonFields::decode("[1]").has_value());
  EXPECT_FALSE(jsonFields::decode("\"x\"").has_value());
  EXPECT_FALSE(jsonFields::decode("{\"a\":").has_value());

  auto nested = jsonFields::split(f->get("other"));
  ASSERT_TRUE(nested.has_value());
  auto list = jsonSplitList(nested->get("x"));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, (std::vector<std::string_view>{"1", "\"]\""}));
  EXPECT_FALSE(jsonSplitList("null").has_value());
  EXPECT_FALSE(jsonFields::split("[]").has_value());
}

TEST(JSONFieldsTest, TypedReads) {
  std::string text = "kept";
  EXPECT_TRUE(jsonReadText("", text));
  EXPECT_TRUE(jsonReadText("null", text));
  EXPECT_EQ(text, "kept");
  EXPECT_FALSE(jsonReadText("1", text));
  EXPECT_FALSE(jsonReadText("{}", text));
  EXPECT_EQ(text, "kept");

  int64_t n = 7;
  EXPECT_TRUE(jsonReadInt64("null", n));
  EXPECT_EQ(n, 7);
  EXPECT_TRUE(jsonReadInt64("-9223372036854775808", n));
  EXPECT_EQ(n, std::numeric_limits<int64_t>::min());
  for (const char* bad : {"1.0", "1e2", "9223372036854775808", "\"1\"", "true"}) {
    EXPECT_FALSE(jsonReadInt64(bad, n)) << bad;
  }
  double d = 0;
  EXPECT_TRUE(jsonReadFloat64("1.5e2", d));
  EXPECT_EQ(d, 150);
  EXPECT_TRUE(jsonReadFloat64("1e-400", d));
  EXPECT_EQ(d, 0);
  EXPECT_FALSE(jsonReadFloat64("1e400", d));
  bool b = false;
  EXPECT_TRUE(jsonReadBool("true", b));
  EXPECT_TRUE(b);
  EXPECT_FALSE(jsonReadBool("\"true\"", b));
  EXPECT_FALSE(jsonReadBool("1", b));
}

TEST(JSONFieldsTest, Unquote) {
  struct Case {
    std::string raw;
    std::string want;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u20ac")", "é€"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83d x")", "\xEF\xBF\xBD x"},   // a high surrogate alone
      {R"("\ude00")", "\xEF\xBF\xBD"},       // a low surrogate alone
      {"\"a\xff\xfe" "b\"", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},  // one U+FFFD per invalid byte
      {"\"\xC3\xA9\"", "é"},
      // Runs longer than a word, escapes and runes between them.
      {R"("0123456789abcdef\tr\u00e9sum\u00e9: \"quoted\" <tag>\n\t0123456789")",
       "0123456789abcdef\tr\xC3\xA9sum\xC3\xA9: \"quoted\" <tag>\n\t0123456789"},
      {"\"0123456789 r\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 0123456789\"",
       "0123456789 r\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 0123456789"},
      // An invalid byte after escapes and plain runs, and one cut off by an escape.
      {"\"0123456789\\n0123456789\xC3\\t\xE2\x82\"", "0123456789\n0123456789\xEF\xBF\xBD\t\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate: three bytes
      {"\"\xEF\xBF\xBD\"", "\xEF\xBF\xBD"},                           // U+FFFD itself stays
      // Text cut inside an escape ends there.
      {R"("abc\")", "abc"},
      {R"("abc\u00")", "abc"},
      {R"("\ud83d\ude0")", "\xEF\xBF\xBD"},
      {R"("")", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonUnquote(c.raw), c.want) << c.raw;
}

// Escapes and runes at every offset of plain runs around the block sizes the
// readers scan by (8 and 16 bytes): the strict check agrees with the general
// reader and unquoting gives the text written.
TEST(JSONFieldsTest, StringsWithEscapesAndRunesAtEveryOffset) {
  struct Piece {
    std::string raw;   // as written inside the quotes
    std::string text;  // unquoted; U+FFFD for an invalid byte
    bool strictValid;
  };
  const Piece pieces[] = {
      {"\\n", "\n", true},
      {"\\\"", "\"", true},
      {"\\\\", "\\", true},
      {"\\u00e9", "\xC3\xA9", true},
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80", true},
      {"\xC3\xA9", "\xC3\xA9", true},                   // two bytes
      {"\xE2\x82\xAC", "\xE2\x82\xAC", true},           // three
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},   // four
      {"\xC3", "\xEF\xBF\xBD", false},                  // a lead byte without its continuation
      {"\xC3\xC3\xA9", "\xEF\xBF\xBD\xC3\xA9", false},
      {"\xC1\xA9", "\xEF\xBF\xBD\xEF\xBF\xBD", false},  // overlong
      {"\xFF", "\xEF\xBF\xBD", false},
  };
  for (const Piece& piece : pieces) {
    for (size_t len = 0; len <= 40; ++len) {
      for (size_t at = 0; at <= len; ++at) {
        const std::string before(at, 'a'), after(len - at, 'b');
        const std::string raw = "\"" + before + piece.raw + after + "\"";
        const std::string label = "piece " + piece.raw + " at " + std::to_string(at) + " of " + std::to_string(len);
        EXPECT_EQ(jsonUnquote(raw), before + piece.text + after) << label;
        EXPECT_EQ(jsonValidStrict(raw), piece.strictValid) << label;
        EXPECT_EQ(jsonValidStrict(raw), nlohmann::json::accept(raw)) << label;
      }
    }
  }
}

// A member by its exact name, else undecided (nullopt) when one matches
// only ignoring case by either general reader's rule, or a name is escaped.
TEST(JSONFieldsTest, ExactOrFoldedField) {
  struct Case {
    std::string object;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"({"state":"a"})", R"("a")"},
      {R"({"state":"a","State":"b"})", R"("a")"},  // the exact one wins
      {R"({"State":"b","state":"a","state":"c"})", R"("c")"},
      {R"({"state":null})", ""},
      {R"({"stat":1,"states":2,"STATE_":3,"tate":4})", ""},
      {R"({"State":"b"})", std::nullopt},
      {R"({"STATE":"b","other":1})", std::nullopt},
      {"{\"\xC5\xBFtate\":\"b\"}", std::nullopt},     // U+017F folds to s
      {"{\"stat\xC3\xA9\":\"b\"}", ""},               // longer, and no fold of it is ASCII
      {"{\"st\xC3\xA9\":\"b\"}", ""},                 // same length in bytes, another rune
      {R"({"st\u0061te":"b","state":"a"})", std::nullopt},  // an escaped name
  };
  for (const auto& c : cases) {
    auto f = jsonFields::decode(c.object);
    ASSERT_TRUE(f) << c.object;
    auto got = jsonExactOrFoldedField(*f, "state");
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.object;
    if (got) {
      EXPECT_EQ(std::string(*got), *c.want) << c.object;
    }
  }
  // A name of letters beyond ASCII against keys of other lengths.
  auto f = jsonFields::decode("{\"\xC3\x89t\xC3\xA9\":1,\"x\":2}");
  ASSERT_TRUE(f);
  EXPECT_FALSE(jsonExactOrFoldedField(*f, "\xC3\xA9t\xC3\xA9"));
  auto exact = jsonExactOrFoldedField(*f, "x");
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, "2");
}

// The splitters expect validated text, but a caller that hands them a
// decoded string instead (a tool's result text) must get nothing, not a
// read past the end or an endless list.
TEST(JSONFieldsTest, SplittingTextThatIsNotJSONEndsCleanly) {
  for (std::string_view raw : {"{a", "{\"a\"", "{\"a\" 1}", "{\"a\":", "{\"a\":}", "{,", "{\"", "{\"k\"x:1}"}) {
    EXPECT_FALSE(jsonFields::split(raw).has_value()) << raw;
  }
  for (std::string_view raw : {"[}", "[1,}", "[1 }"}) {
    EXPECT_FALSE(jsonSplitList(raw).has_value()) << raw;
  }
  // Validated text still splits as before.
  auto f = jsonFields::split(R"({"a" : 1, "b":{"c":[1,2]}})");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->get("b"), R"({"c":[1,2]})");
  auto l = jsonSplitList(R"([1, "x", {"y":[]}])");
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->size(), 3u);
}

}  // namespace
}  // namespace json_fields_test
}  // namespace kelm::agent
