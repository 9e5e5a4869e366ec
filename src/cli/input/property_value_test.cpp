/*
 * Runs ValidateValue over a table of property types, configurations and raw JSON values, and
 * checks either the canonical JSON it returns or the exact error text. Messages are compared in
 * full, so a change of wording or of option order fails a row. A second test covers parseConfig
 * and optionsHint, whose "o-a (A), o-b (B)" form is also the tail of the option messages in the
 * table.
 */
#include "cli/input/property_value.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace kelm::cli {
namespace property_value_test {
namespace {

using nlohmann::json;

// Goes through the JSON writer instead of adding quotes by hand, so inputs and expected results
// carry the same escaping.
std::string quoted(const std::string& s) { return ToJSON(json(s)); }

// Plain concatenation, so a separator belongs inside s: twenty copies of an item with its comma
// still need a last item without one to form a valid list.
std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(PropertyValueTest, ValidateValueTable) {
  // The ids run o-a, o-b, and the multi_select row sends o-b, o-a, o-b to show that the result
  // follows this order with the duplicate dropped. o-b has no color, so a missing color must not
  // make an option unusable.
  const std::string opts = R"({"options":[{"id":"o-a","name":"A","color":"#fff"},{"id":"o-b","name":"B"}]})";
  const std::string member = "member:5e1f0000-0000-4000-8000-00000000000a";
  // The same UUID as member with its hex digits in upper case. Validation is expected to lower
  // them, which is why a list holding both forms shrinks to one entry.
  const std::string upper = "member:5E1F0000-0000-4000-8000-00000000000A";
  const std::string url2048 = "https://x.io/" + std::string(2048 - 13, 'a');
  struct Case {
    std::string type, config, value;
    std::string want;  // canonical JSON when err is empty
    std::string err;
  };
  // A row with an empty err expects success and compares want; otherwise want is ignored. Text
  // limits count characters, not bytes: 2000 two-byte letters pass, 2001 do not. A missing or
  // broken select configuration acts as an empty option list, so the message ends right after its
  // colon.
  const Case cases[] = {
      // dates
      {"date", "", R"("2028-02-29")", R"("2028-02-29")", ""},
      {"date", "", R"("2026-02-29")", "", "value must be a date string in YYYY-MM-DD format"},
      {"date", "", R"("2026-13-01")", "", "value must be a date string in YYYY-MM-DD format"},
      {"date", "", R"(" 2026-01-01")", "", "value must be a date string in YYYY-MM-DD format"},
      {"date", "", "20260101", "", "value must be a date string in YYYY-MM-DD format"},
      // text
      {"text", "", quoted(repeat("\u00e9", 2000)), quoted(repeat("\u00e9", 2000)), ""},
      {"text", "", quoted(repeat("\u00e9", 2001)), "", "value must be 2000 characters or fewer"},
      {"text", "", R"("a\u0000b")", R"("ab")", ""},
      {"text", "", R"(" word ")", R"(" word ")", ""},
      {"text", "", R"("  ")", "", "value cannot be empty (use DELETE to unset a property)"},
      {"text", "", "3", "", "value must be a string"},
      // urls
      {"url", "", quoted(url2048), quoted(url2048), ""},
      {"url", "", quoted(url2048 + "a"), "", "value must be 2048 characters or fewer"},
      {"url", "", quoted("  " + url2048 + " "), quoted(url2048), ""},
      {"url", "", R"("ftp://x.io/f")", "", "value must be an http(s) URL"},
      {"url", "", R"("https://")", "", "value must be an http(s) URL"},
      {"url", "", R"("example.com")", "", "value must be an http(s) URL"},
      {"url", "", R"("HTTPS://x")", R"("HTTPS://x")", ""},
      // numbers and checkboxes
      {"number", "", R"("3")", "", "value must be a number"},
      {"number", "", "3.50", "3.5", ""},
      {"number", "", "1e3", "1000", ""},
      {"number", "", "1e21", "1e+21", ""},
      {"checkbox", "", "true", "true", ""},
      {"checkbox", "", R"("true")", "", "value must be true or false"},
      // options
      {"select", opts, R"("o-b")", R"("o-b")", ""},
      {"select", opts, R"("B")", "", "value must be one of the option ids: o-a (A), o-b (B)"},
      {"select", "", R"("o-b")", "", "value must be one of the option ids: "},
      {"select", "{broken", R"("o-b")", "", "value must be one of the option ids: "},
      {"multi_select", opts, R"(["o-b","o-a","o-b"])", R"(["o-a","o-b"])", ""},
      {"multi_select", opts, "[]", "", "value must be a non-empty array of option ids: o-a (A), o-b (B)"},
      {"multi_select", opts, R"(["o-a",1])", "", "value must be a non-empty array of option ids: o-a (A), o-b (B)"},
      {"multi_select", opts, R"(["o-a","x"])", "", "unknown option id \"x\"; valid option ids: o-a (A), o-b (B)"},
      // actors
      {"actor", "", quoted(upper), quoted(member), ""},
      {"actor", "", R"("agent:5e1f0000-0000-4000-8000-00000000000a")", "",
       "unknown actor kind \"agent\"; valid kinds: member"},
      {"actor", "", R"("Member:5e1f0000-0000-4000-8000-00000000000a")", "",
       "unknown actor kind \"Member\"; valid kinds: member"},
      {"actor", "", R"("member:nope")", "", "actor id in \"member:nope\" must be a UUID"},
      {"actor", "", R"("member:{5e1f0000-0000-4000-8000-00000000000a}")", quoted(member), ""},
      {"actor", "", R"("member:urn:uuid:5e1f0000-0000-4000-8000-00000000000a")", quoted(member), ""},
      {"actor", "", R"("member:5e1f00000000400080000000000000 0a")", "",
       "actor id in \"member:5e1f00000000400080000000000000 0a\" must be a UUID"},
      {"actor", "", R"("bare")", "", "value must look like \"<kind>:<uuid>\" where kind is one of: member"},
      {"multi_actor", "", "[" + quoted(member) + "," + quoted(upper) + "]", "[" + quoted(member) + "]", ""},
      {"multi_actor", "", "[" + repeat(quoted(member) + ",", 20) + quoted(member) + "]", "",
       "value cannot list more than 20 actors"},
      {"multi_actor", "", "[]", "", "value must be a non-empty array of actor references"},
      {"multi_actor", "", "[1]", "", "value must be an array of actor reference strings"},
      // the value itself
      {"text", "", "", "", "value is required"},
      {"text", "", "null", "", "value cannot be null (use DELETE to unset a property)"},
      {"text", "", R"("a" x)", "", "value must be valid JSON: invalid character 'x' after top-level value"},
      {"rating", "", "3", "", "unsupported property type \"rating\""},
  };
  for (const Case& c : cases) {
    // Some values are thousands of bytes long, so the trace shows just the first 60.
    SCOPED_TRACE(c.type + " " + c.value.substr(0, 60));
    auto got = ValidateValue(c.type, c.config, c.value);
    if (c.err.empty()) {
      // ASSERT rather than EXPECT, because the next line reads the result, which holds no value
      // after an error.
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
  // Twenty copies pass and collapse to one.
  auto twenty = ValidateValue("multi_actor", "", "[" + repeat(quoted(member) + ",", 19) + quoted(member) + "]");
  // The limit applies to the entries as sent, before duplicates are merged: 19 copies with commas
  // plus one make 20 and pass, while the table's 21 copies of the same actor are refused.
  ASSERT_TRUE(twenty);
  EXPECT_EQ(*twenty, "[" + quoted(member) + "]");
}

TEST(PropertyValueTest, ParseConfigKeepsWhatCameBeforeAFault) {
  // The second id is a number, which stops the reading there. The first option stays, and "c" is
  // lost although it is well formed.
  auto opts = parseConfig(R"({"options":[{"id":"a","name":"A"},{"id":7},{"id":"c"}]})");
  ASSERT_EQ(opts.size(), 1u);
  EXPECT_EQ(opts[0].ID, "a");
  EXPECT_TRUE(parseConfig("").empty());
  EXPECT_EQ(optionsHint({{"a", "A"}, {"b", "B b"}}), "a (A), b (B b)");
  EXPECT_EQ(optionsHint({}), "");
}

}  // namespace
}  // namespace property_value_test
}  // namespace kelm::cli
