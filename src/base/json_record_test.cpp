/*
 * Exercises DecodeJSONRecord on a three-field record, comparing either "ok" or the exact error
 * text, so a change of wording fails here.
 */
#include "base/json_record.h"

#include <gtest/gtest.h>

namespace kelm {
namespace json_record_test {
namespace {

TEST(JSONRecordTest, StrictAndLenientDecoding) {
  std::optional<std::string> name;
  std::optional<int64_t> port;
  std::optional<std::vector<std::string>> list;
  auto decode = [&](std::string_view text, bool strict) {
    // Cleared before each decode because a field whose member is missing isn't touched and would
    // carry over the previous result.
    name.reset();
    port.reset();
    list.reset();
    auto st = DecodeJSONRecord(text, "rec", {{"name", &name}, {"port", &port}, {"list", &list}}, strict);
    return st ? std::string("ok") : st.error().Message();
  };
  EXPECT_EQ(decode(R"({"NAME":"a","port":2,"list":["x",null],"port":3} trailing)", true), "ok");
  EXPECT_EQ(name, "a");
  EXPECT_EQ(port, 3);
  EXPECT_EQ(list, (std::vector<std::string>{"x", ""}));
  EXPECT_EQ(decode(R"({"name":null,"other":{"deep":[1]}})", false), "ok");
  EXPECT_FALSE(name.has_value());
  EXPECT_EQ(decode(R"({"other":1})", true), "json: unknown field \"other\"");
  EXPECT_EQ(decode(R"({"port":1.5})", true), "json: cannot unmarshal number 1.5 into Go struct field rec.port of type int64");
  // The element is at fault, so the type named is string, not []string, and the number itself
  // isn't quoted as it is for 1.5.
  EXPECT_EQ(decode(R"({"list":[1]})", true), "json: cannot unmarshal number into Go struct field rec.list of type string");
  EXPECT_EQ(decode(R"([1])", true), "json: cannot unmarshal array into Go value of type rec");
  EXPECT_EQ(decode(R"({"name":)", true), "unexpected end of JSON input");
}

}  // namespace
}  // namespace json_record_test
}  // namespace kelm
