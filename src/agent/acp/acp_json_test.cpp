/*
 * Checks that the raw readers split JSON into views of its own text, and that typed reads tell a
 * wrong type from a null or missing member.
 */
#include "agent/acp/acp_json.h"

#include <gtest/gtest.h>

namespace kelm::agent {
namespace acp_json_test {
namespace {

TEST(ACPDecodeListTest, KeepsEachElementsRawText) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::string_view>> want;
  };
  // In the first case the brackets and the escaped quote inside strings must not end an element;
  // blanks around an element go, while those inside it stay.
  const Case cases[] = {
      {R"( [ "a]\"," , {"x": [1, "]"]},3 ,null,[] ] )",
       std::vector<std::string_view>{R"("a]\",")", R"({"x": [1, "]"]})", "3", "null", "[]"}},
      {"[]", std::vector<std::string_view>{}},
      {"[1,]", std::nullopt},
      {R"({"a": 1})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(acpDecodeList(c.text), c.want) << c.text;
}

TEST(ACPTypedReadsTest, WrongTypesFailAndNullsReadEmpty) {
  auto m = acpDecodeObject(R"({"s": "x\u00e9", "n": null, "i": 3, "o": {"k": 1}, "l": [1], "b": false})");
  ASSERT_TRUE(m);
  std::string text;
  std::optional<nlohmann::json> obj;
  std::vector<std::string_view> list;
  EXPECT_TRUE(acpReadText(*m, "s", text));
  EXPECT_EQ(text, "x\u00e9");
  // text still holds the value of "s" here, so the empty result shows that a null or absent member
  // overwrites the output.
  for (const char* name : {"n", "absent"}) {
    EXPECT_TRUE(acpReadText(*m, name, text));
    EXPECT_EQ(text, "");
    EXPECT_TRUE(acpReadObject(*m, name, obj));
    EXPECT_FALSE(obj);
    EXPECT_TRUE(acpReadList(*m, name, list));
    EXPECT_TRUE(list.empty());
  }
  for (const char* name : {"i", "o", "l", "b"}) EXPECT_FALSE(acpReadText(*m, name, text)) << name;
  for (const char* name : {"s", "i", "l", "b"}) EXPECT_FALSE(acpReadObject(*m, name, obj)) << name;
  for (const char* name : {"s", "i", "o", "b"}) EXPECT_FALSE(acpReadList(*m, name, list)) << name;
  EXPECT_TRUE(acpReadObject(*m, "o", obj));
  // The object is decoded rather than kept raw, so the blank after the colon is gone.
  EXPECT_EQ(obj->dump(), R"({"k":1})");
}


}  // namespace
}  // namespace acp_json_test
}  // namespace kelm::agent
