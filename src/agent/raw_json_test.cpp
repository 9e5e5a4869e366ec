#include "agent/raw_json.h"

#include <gtest/gtest.h>

namespace kelm::agent {
namespace raw_json_test {
namespace {

TEST(RawJSONTest, MembersKeepTheirText) {
  struct Case {
    std::string in;
    std::map<std::string, std::string> want;
  } cases[] = {
      {R"({"id":3.0,"result":{"b": 1, "a":[2, "]"]}})", {{"id", "3.0"}, {"result", R"({"b": 1, "a":[2, "]"]})"}}},
      {"  { \"a\" :  \"x\\\"}\"  , \"b\":null }  ", {{"a", R"("x\"}")"}, {"b", "null"}}},
      {R"({"n":-1.5e3,"t":true,"f":false,"s":"","e":{},"l":[]})",
       {{"n", "-1.5e3"}, {"t", "true"}, {"f", "false"}, {"s", R"("")"}, {"e", "{}"}, {"l", "[]"}}},
      {R"({"k\u0041":1,"k\\":2})", {{"kA", "1"}, {"k\\", "2"}}},
      {R"({"a":1,"a":[2]})", {{"a", "[2]"}}},  // the last of repeated names wins
      {R"({"deep":[{"x":[[{}]]},"}"],"next":0})", {{"deep", R"([{"x":[[{}]]},"}"])"}, {"next", "0"}}},
      {"{}", {}},
  };
  for (const auto& c : cases) {
    auto got = rawObjectMembers(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    std::map<std::string, std::string> have;
    for (const auto& [k, v] : *got) have[k] = std::string(v);
    EXPECT_EQ(have, c.want) << c.in;
  }
}

TEST(RawJSONTest, NotAnObject) {
  for (std::string in : {"", "plain text", "[1,2]", "\"s\"", "null", "{\"a\":1", "{\"a\":1} x", "{a:1}"}) {
    EXPECT_FALSE(rawObjectMembers(in).has_value()) << in;
  }
}

}  // namespace
}  // namespace raw_json_test
}  // namespace kelm::agent
