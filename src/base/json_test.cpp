#include "base/json.h"

#include "base/utf8.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace kelm {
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

}  // namespace
}  // namespace kelm
