#include "base/json.h"

#include "base/utf8.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <limits>
#include <string>

namespace kelm {
namespace json_test {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(JsonTest, StringEscapes) {
  struct Case {
    std::string in, html, plain;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")", R"("plain text")"},
      {"a<b", R"("a\u003cb")", R"("a<b")"},
      {"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")",
       R"("<script>&</script>")"},
      {"q\"b\\s/", R"("q\"b\\s/")", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")", R"("line\u2028para\u2029")"},
      {"é日😀", "\"é日😀\"", "\"é日😀\""},
      {"\xff", R"("\ufffd")", R"("\ufffd")"},
      {"a\xe2\x82" "b", R"("a\ufffd\ufffdb")", R"("a\ufffd\ufffdb")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\"", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteJSON(c.in), c.html) << testing::PrintToString(c.in);
    EXPECT_EQ(QuoteJSON(c.in, false), c.plain) << testing::PrintToString(c.in);
    EXPECT_EQ(ToJSON(json(c.in)), c.html);
    // What we write reads back as the input, invalid bytes as U+FFFD.
    EXPECT_EQ(json::parse(c.html).get<std::string>(), SanitizeUTF8(c.in)) << c.html;
  }
}

TEST(JsonTest, EscapesAnywhereInLongStrings) {
  // Long plain runs are skipped sixteen and eight bytes at a time: every
  // character that needs care must still be seen at every offset of such
  // runs, and a two-byte rune taken whole only when it is one.
  struct Special {
    std::string in, html, plain;
  };
  const Special specials[] = {
      {"\"", "\\\"", "\\\""},       {"\\", "\\\\", "\\\\"},           {"\n", "\\n", "\\n"},
      {std::string(1, '\0'), "\\u0000", "\\u0000"}, {"\x1f", "\\u001f", "\\u001f"}, {"<", "\\u003c", "<"},
      {">", "\\u003e", ">"},        {"&", "\\u0026", "&"},            {"\xff", "\\ufffd", "\\ufffd"},
      {"\xe2\x80\xa8", "\\u2028", "\\u2028"}, {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"}, {"\x7f", "\x7f", "\x7f"},
      {"\xc3", "\\ufffd", "\\ufffd"},      {"\xc1\xa9", "\\ufffd\\ufffd", "\\ufffd\\ufffd"},
  };
  for (const Special& sp : specials) {
    for (size_t at = 0; at < 34; ++at) {
      std::string head(at, 'a'), tail(20 - at % 5, 'z');
      SCOPED_TRACE(testing::Message() << sp.plain << " at " << at);
      EXPECT_EQ(QuoteJSON(head + sp.in + tail), "\"" + head + sp.html + tail + "\"");
      EXPECT_EQ(QuoteJSON(head + sp.in + tail, false), "\"" + head + sp.plain + tail + "\"");
    }
  }
}

TEST(JsonTest, Numbers) {
  struct Case {
    json v;
    std::string want;
  };
  const Case cases[] = {
      {json(0), "0"},
      {json(100), "100"},
      {json(-5), "-5"},
      {json(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {json(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {json(1.0), "1"},
      {json(100.0), "100"},
      {json(1.5), "1.5"},
      {json(-0.25), "-0.25"},
      {json(1e6), "1000000"},
      {json(21.0), "21"},
      {json(0.000001), "0.000001"},
      {json(1e-7), "1e-7"},
      {json(1e21), "1e+21"},
      {json(123456789.0), "123456789"},
      {json::parse("1.0"), "1"},
      {json::parse("12.50"), "12.5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToJSON(c.v), c.want) << c.want;
  }
}

TEST(JsonTest, NonFiniteNumbers) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    std::string err;
  };
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {inf, "json: unsupported value: +Inf"},
      {-inf, "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    json doc = {{"a", 1}, {"b", {c.v}}};
    EXPECT_EQ(ToJSON(doc), R"({"a":1,"b":[null]})");
    auto got = MarshalJSON(doc);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.err);
  }
  EXPECT_EQ(MarshalJSON(json{{"x", 1.5}}).value(), R"({"x":1.5})");
}

TEST(JsonTest, IndentedLayout) {
  // Keys given out of order: generic objects come out sorted.
  json doc = json::parse(R"({
    "zeta": {"b": [1, 2], "a": {}},
    "alpha": [],
    "mid": [{}, [], [[]], {"k": null}],
    "t": true,
    "s": "x<y"
  })");
  const std::string indented = R"({
  "alpha": [],
  "mid": [
    {},
    [],
    [
      []
    ],
    {
      "k": null
    }
  ],
  "s": "x\u003cy",
  "t": true,
  "zeta": {
    "a": {},
    "b": [
      1,
      2
    ]
  }
})";
  EXPECT_EQ(ToJSON(doc, 2), indented);
  EXPECT_EQ(ToJSON(doc),
            R"({"alpha":[],"mid":[{},[],[[]],{"k":null}],"s":"x\u003cy","t":true,"zeta":{"a":{},"b":[1,2]}})");
  EXPECT_EQ(ToJSON(doc, JSONOptions{.indent = 4}).substr(0, 17), "{\n    \"alpha\": []");
  // Top-level scalars and empty containers carry no line breaks.
  EXPECT_EQ(ToJSON(json::object(), 2), "{}");
  EXPECT_EQ(ToJSON(json::array(), 2), "[]");
  EXPECT_EQ(ToJSON(json(nullptr), 2), "null");
  EXPECT_EQ(ToJSON(json("s"), 2), R"("s")");
}

TEST(JsonTest, RecordsKeepDeclaredOrder) {
  ordered_json rec;
  rec["id"] = "b2";
  rec["title"] = "Fix <html> & stuff";
  rec["labels"] = nullptr;  // absent list
  rec["assignees"] = ordered_json::array();  // present but empty
  rec["count"] = 3;
  EXPECT_EQ(ToJSON(rec),
            R"({"id":"b2","title":"Fix \u003chtml\u003e \u0026 stuff","labels":null,"assignees":[],"count":3})");
  EXPECT_EQ(ToJSON(rec, 2), R"({
  "id": "b2",
  "title": "Fix \u003chtml\u003e \u0026 stuff",
  "labels": null,
  "assignees": [],
  "count": 3
})");
  // The same members in a generic object are sorted.
  json generic = json::parse(rec.dump());
  EXPECT_EQ(ToJSON(generic),
            R"({"assignees":[],"count":3,"id":"b2","labels":null,"title":"Fix \u003chtml\u003e \u0026 stuff"})");
}

TEST(JsonTest, KeysAreEscaped) {
  json doc = {{"<k>", 1}, {"a\nb", 2}, {"\xff", 3}};
  EXPECT_EQ(ToJSON(doc), R"({"\u003ck\u003e":1,"a\nb":2,"\ufffd":3})");
}

TEST(JsonTest, BinaryAsBase64) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},          {"f", R"("Zg==")"},       {"fo", R"("Zm8=")"},
      {"foo", R"("Zm9v")"},   {"foob", R"("Zm9vYg==")"}, {"\xff\xfe\xfd", R"("//79")"},
  };
  for (const auto& c : cases) {
    json v = json::binary(std::vector<std::uint8_t>(c.in.begin(), c.in.end()));
    EXPECT_EQ(ToJSON(v), c.want);
  }
}

TEST(JsonTest, RawMembersAreSplicedByteForByte) {
  // Inner blanks, member order, escapes and number spellings all survive:
  // the writer neither re-encodes nor re-indents the text.
  const std::string raw = R"({"z": 1.0, "a":"<x>\u0041",  "n":[ 1e2 ]})";
  json doc = {{"b", 2}, {"raw", RawJSON(raw)}, {"a", "<"}};
  EXPECT_EQ(ToJSON(doc), R"({"a":"\u003c","b":2,"raw":)" + raw + "}");
  EXPECT_EQ(ToJSON(doc, 2), "{\n  \"a\": \"\\u003c\",\n  \"b\": 2,\n  \"raw\": " + raw + "\n}");
  EXPECT_EQ(ToJSON(RawJSON("null")), "null");
  EXPECT_TRUE(IsRawJSON(doc["raw"]));

  // Ordered documents and copies between the two kinds keep the mark.
  ordered_json rec = {{"k", RawOrderedJSON("[ ]")}};
  EXPECT_EQ(ToJSON(rec), R"({"k":[ ]})");
  ordered_json copied = doc;
  EXPECT_EQ(ToJSON(copied["raw"]), raw);

  // Other binary values, also with a subtype of their own, stay base64.
  json other = json::binary(std::vector<std::uint8_t>{'{', '}'}, 7);
  EXPECT_FALSE(IsRawJSON(other));
  EXPECT_EQ(ToJSON(other), R"("e30=")");
  EXPECT_FALSE(IsRawJSON(json("{}")));
}

TEST(JsonTest, ReadsBackToTheSameDocument) {
  json doc = json::parse(R"({
    "id": "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b",
    "n": [0, -1, 2.5, 1e-9, 1e300, 18446744073709551615],
    "nested": {"deep": [[{"x": "tab\there"}]], "empty": {}},
    "text": "ünïcödé <>&\u2028 \"quoted\" \\ back",
    "flags": [true, false, null]
  })");
  for (int indent : {0, 2}) {
    std::string out = ToJSON(doc, indent);
    EXPECT_EQ(json::parse(out), doc) << out;
  }
}

// -0.0 is written "-0" (as Go writes it); every reader must take that back
// as -0.0, or a document read and written again loses the sign. A plain 0
// stays an integer.
TEST(JsonTest, NegativeZeroKeepsItsSign) {
  // Each reader's tree, written back (the writer writes an integer 0 as "0"
  // and only the double -0.0 as "-0").
  using Written = std::optional<std::string>;
  const struct {
    const char* name;
    std::function<Written(std::string_view)> readAndWrite;
  } readers[] = {
      {"ParseJSON", [](std::string_view t) -> Written {
         auto v = ParseJSON(t);
         return v ? Written(ToJSON(*v)) : std::nullopt;
       }},
      {"ParseOrderedJSON", [](std::string_view t) -> Written {
         auto v = ParseOrderedJSON(t);
         return v ? Written(ToJSON(*v)) : std::nullopt;
       }},
      {"DecodeJSON", [](std::string_view t) -> Written {
         auto v = DecodeJSON(t);
         return v ? Written(ToJSON(*v)) : std::nullopt;
       }},
      {"ParseJSONLenient", [](std::string_view t) -> Written {
         json v = ParseJSONLenient(t);
         return v.is_discarded() ? std::nullopt : Written(ToJSON(v));
       }},
  };
  const std::string doc = R"({"a":-0.0,"b":[-0,0,-0e5],"c":-0.5})";
  const std::string want = R"({"a":-0,"b":[-0,0,-0],"c":-0.5})";
  for (const auto& r : readers) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.readAndWrite(doc), want);
    EXPECT_EQ(r.readAndWrite(want), want);
  }
  auto plain = ParseJSON("-0");
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->is_number_float());
  EXPECT_TRUE(std::signbit(plain->get<double>()));
  // Elements handed over one at a time follow DecodeJSON's rule.
  std::vector<json> elements;
  ASSERT_TRUE(DecodeArrayMember(R"({"issues":[-0]})", "issues", [] {}, [&](json&& e) -> Status {
                elements.push_back(std::move(e));
                return {};
              }).has_value());
  ASSERT_EQ(elements.size(), 1u);
  EXPECT_TRUE(std::signbit(elements[0].get<double>()));
}

// ---- reading ----

TEST(JsonDecodeTest, GoReadingRules) {
  struct Case {
    std::string text;
    json want;
  };
  const Case cases[] = {
      // Invalid UTF-8: one U+FFFD per bad byte, in values and in keys.
      {"{\"a\":\"x\xffy\xfe\xfd\"}", json{{"a", "x\xEF\xBF\xBDy\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"{\"\xc3\":1}", json{{"\xEF\xBF\xBD", 1}}},
      // Duplicate members: the last wins, at any depth.
      {R"({"a":1,"b":{"c":1,"c":[2]},"a":"two"})", json{{"a", "two"}, {"b", {{"c", {2}}}}}},
      // Whatever follows the first value is not read.
      {" [1, 2]  {\"not\": json", json{1, 2}},
      // Integers Go's any holds as float64 beyond 2^53; below they stay exact.
      {"[9007199254740992,-9007199254740992,9007199254740993,-9007199254740993,18446744073709551615]",
       json{9007199254740992, -9007199254740992, 9007199254740992.0, -9007199254740992.0, 18446744073709551616.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = DecodeJSON(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // The float64 Go would hold prints as Go prints it.
  auto big = DecodeJSON("[9007199254740993,123456789012345678901234]");
  ASSERT_TRUE(big.has_value());
  EXPECT_TRUE((*big)[0].is_number_float());
  EXPECT_EQ(ToJSON(*big), "[9007199254740992,1.2345678901234569e+23]");
}

// Agent lines: valid text is read in place (no copy on the hot path);
// each invalid byte becomes U+FFFD; what is not JSON stays refused.
TEST(JsonDecodeTest, LenientTextAndParse) {
  const std::string r = "\xEF\xBF\xBD";
  std::string storage;
  const std::string valid = "{\"a\":\"caf\xc3\xa9\"}";
  std::string_view got = LenientJSONText(valid, storage);
  EXPECT_EQ(got.data(), valid.data()) << "a valid line was copied";
  EXPECT_TRUE(storage.empty());
  const std::string bad = "{\"a\":\"x\xff\xe2\x82\"}";
  got = LenientJSONText(bad, storage);
  EXPECT_EQ(got, "{\"a\":\"x" + r + r + r + "\"}");
  EXPECT_EQ(got.data(), storage.data());

  const struct {
    std::string text;
    json want;  // discarded: refused
  } cases[] = {
      {bad, json{{"a", "x" + r + r + r}}},
      {"{\"k\xfe\":1}", json{{"k" + r, 1}}},
      {"{\"a\":\"\xff\"", json(json::value_t::discarded)},
      {"not json \xff", json(json::value_t::discarded)},
  };
  for (const auto& c : cases) {
    json v = ParseJSONLenient(c.text);
    if (c.want.is_discarded()) {
      EXPECT_TRUE(v.is_discarded()) << c.text;
    } else {
      EXPECT_EQ(v, c.want) << c.text;
    }
  }
  EXPECT_TRUE(ParseJSONLenient("[18446744073709551615]")[0].is_number_unsigned()) << "read as DecodeJSON reads it";
}

TEST(JsonDecodeTest, MalformedTextNamesTheFault) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
           "expected '[', '{', or a literal"},
      {"{\"a\":", "parse error at line 1, column 6: syntax error while parsing value - unexpected end of input; "
                  "expected '[', '{', or a literal"},
      {"{\"a\" 1}", "parse error at line 1, column 6: syntax error while parsing object separator - unexpected "
                    "number literal; expected ':'"},
  };
  for (const auto& [text, want] : cases) {
    auto got = DecodeJSON(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().Message(), want);
  }
}

// Runs DecodeArrayMember the way a caller keeps a list: a repeated member
// replaces what the earlier one gave.
struct Walk {
  std::vector<json> elements;
  int members = 0;
  Status st;
};
Walk walk(std::string_view text, std::string_view member = "issues", size_t stop_after = SIZE_MAX) {
  Walk w;
  w.st = DecodeArrayMember(
      text, member,
      [&] {
        ++w.members;
        w.elements.clear();
      },
      [&](json&& e) -> Status {
        w.elements.push_back(std::move(e));
        if (w.elements.size() >= stop_after) return Fail(Error::New("enough"));
        return {};
      });
  return w;
}

TEST(JsonDecodeTest, ArrayMemberElementsOneByOne) {
  struct Case {
    std::string text;
    int members;
    json want;  // the elements handed over, as a list
  };
  const Case cases[] = {
      // Elements of every kind; the same member name deeper down is not it.
      {R"({"total":5,"issues":[{"a":[1,{"b":2}],"a":0},"x",null,[1,[2]],{},3.5],"after":{"issues":[9]},"z":[8]})",
       1, json::array({{{"a", 0}}, "x", nullptr, {1, {2}}, json::object(), 3.5})},
      // The later duplicate replaces the earlier.
      {R"({"issues":[1,2],"other":[7],"issues":[3]})", 2, json{3}},
      {R"({"issues":[1,2],"issues":null})", 2, json::array()},
      {R"({"issues":[]})", 1, json::array()},
      {R"({"total":1})", 0, json::array()},
      // Answers of the wrong shape fail: ArrayMemberOfTheWrongShapeFails.
      // Elements are read as DecodeJSON reads.
      {"{\"issues\":[\"\xff\",9007199254740993,{\"k\":1,\"k\":2}]}", 1,
       json::array({"\xEF\xBF\xBD", 9007199254740992.0, {{"k", 2}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Walk w = walk(c.text);
    ASSERT_TRUE(w.st.has_value()) << w.st.error().Message();
    EXPECT_EQ(w.members, c.members);
    EXPECT_EQ(json(w.elements), c.want);
  }
}

TEST(JsonDecodeTest, ArrayMemberStopsAtFaults) {
  // Malformed text fails as DecodeJSON does, after what came before it.
  Walk w = walk(R"({"issues":[{"a":1},{"b":)");
  ASSERT_FALSE(w.st.has_value());
  EXPECT_EQ(w.st.error().Message(), DecodeJSON(R"({"issues":[{"a":1},{"b":)").error().Message());
  EXPECT_EQ(json(w.elements), json::array({{{"a", 1}}}));
  // A fault after the list still fails the whole text.
  w = walk(R"({"issues":[1],"total":})");
  EXPECT_FALSE(w.st.has_value());
  // The caller's own failure stops the reading and comes back as it is.
  w = walk(R"({"issues":[1,2,3]})", "issues", 2);
  ASSERT_FALSE(w.st.has_value());
  EXPECT_EQ(w.st.error().Message(), "enough");
  EXPECT_EQ(w.elements.size(), 2u);
}

TEST(JsonTest, AppendAtDepthMatchesTheWholeDocument) {
  // An element written on its own at its depth reads exactly as inside the
  // document, which is how long lists are printed piece by piece.
  json element = {{"a", {1, {{"b", json::object()}}}}, {"c", json::array()}, {"d", "<x>"}};
  json doc = {{"list", {element}}};
  std::string whole = ToJSON(doc, 2);
  std::string piece = "{\n  \"list\": [\n    ";
  AppendJSON(piece, element, JSONOptions{.indent = 2}, 2);
  piece += "\n  ]\n}";
  EXPECT_EQ(piece, whole);

  // Compact text laid out afterwards reads the same, strings with brackets,
  // commas, colons and escaped quotes included.
  json tricky = {{"s", "a,b:{c}[d] \\\"e\\\" \\"}, {"e", {json::object(), json::array(), {{"x", {1, 2}}}}},
                 {"n", nullptr}};
  for (const json& v : {doc, tricky, json(5), json("x"), json::object()}) {
    for (int depth : {0, 3}) {
      std::string want;
      AppendJSON(want, v, JSONOptions{.indent = 2}, depth);
      std::string got;
      AppendIndentedJSON(got, ToJSON(v), 2, depth);
      EXPECT_EQ(got, want) << v.dump();
    }
  }
}

TEST(JsonTest, NestingLimit) {
  auto deep = [](int n, char open, char close) { return std::string(n, open) + std::string(n, close); };
  EXPECT_TRUE(CheckJSONDepth(deep(kMaxJSONDepth, '[', ']')).has_value());
  EXPECT_FALSE(CheckJSONDepth(deep(kMaxJSONDepth + 1, '[', ']')).has_value());
  EXPECT_EQ(CheckJSONDepth(deep(3, '{', '}'), 2).error().Message(), "json: nesting exceeds 2 levels");
  // Brackets inside strings, escaped quotes included, are text.
  EXPECT_TRUE(CheckJSONDepth(R"(["[[[[", "\"[[[[", {"a": "}}}{{{{"}])", 2).has_value());
  // Depth, not count: many shallow values pass.
  std::string wide = "[";
  for (int i = 0; i < 5000; ++i) wide += "[],";
  wide += "[]]";
  EXPECT_TRUE(CheckJSONDepth(wide, 2).has_value());

  auto parsed = ParseJSON(R"({"a": [1, {"b": null}]})");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ((*parsed)["a"][1]["b"], nullptr);
  auto tooDeep = ParseJSON(deep(100000, '[', ']'));
  ASSERT_FALSE(tooDeep.has_value());
  EXPECT_EQ(tooDeep.error().Message(), "json: nesting exceeds 1000 levels");
  auto broken = ParseOrderedJSON("{\"a\":");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().Message().find("[json.exception"), std::string::npos) << broken.error().Message();
  // A NUL byte ends nlohmann's input early; what follows it must not be
  // ignored, wherever the NUL sits.
  for (std::string_view text : {std::string_view("{\"a\":1}\0{", 9), std::string_view("18\0junk", 7),
                                std::string_view("\0", 1)}) {
    auto parsedNul = ParseJSON(text);
    ASSERT_FALSE(parsedNul.has_value()) << text.size();
    EXPECT_NE(parsedNul.error().Message().find("invalid character '\\x00'"), std::string::npos);
    EXPECT_FALSE(ParseOrderedJSON(text).has_value());
  }

  // The decoders the command-line client reads answers with refuse it too.
  EXPECT_EQ(DecodeJSON(deep(5000, '[', ']')).error().Message(), "json: nesting exceeds 1000 levels");
  auto none = [](nlohmann::json&&) -> Status { return {}; };
  EXPECT_EQ(DecodeArrayMember("{\"issues\":" + deep(5000, '[', ']') + "}", "issues", [] {}, none).error().Message(),
            "json: nesting exceeds 1000 levels");
}

TEST(JsonTest, ArrayMemberOfTheWrongShapeFails) {
  auto none = [](nlohmann::json&&) -> Status { return {}; };
  struct Case {
    const char* text;
    const char* want;  // empty: a success
  } cases[] = {
      {R"([{"a":1}])", "answer is array, expected object"},
      {R"("x")", "answer is string, expected object"},
      {R"({"issues":"x"})", R"(member "issues" is string, expected array)"},
      {R"({"issues":{"a":[1]}})", R"(member "issues" is object, expected array)"},
      {R"({"issues":null})", ""},
      {R"({"total":3})", ""},
      {R"({"other":"x","issues":[]})", ""},
  };
  for (const Case& c : cases) {
    Status st = DecodeArrayMember(c.text, "issues", [] {}, none);
    if (*c.want == '\0') {
      EXPECT_TRUE(st.has_value()) << c.text << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.text;
      EXPECT_EQ(st.error().Message(), c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace json_test
}  // namespace kelm
