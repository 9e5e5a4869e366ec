/*
 * Checks the listing parser through its public functions. A table of listings runs through
 * parseOpenCodeModels, and summary flattens each result to id and level strings so that a whole
 * listing compares as one value. Providers and the block collector, which that summary does not
 * show, have checks of their own.
 */
#include "agent/models/opencode_models.h"

#include <gtest/gtest.h>

namespace kelm::agent {
namespace opencode_models_test {
namespace {

// id -> levels as "value:Label" joined by ","; "-" for no thinking record.
std::vector<std::pair<std::string, std::string>> summary(const std::vector<Model>& models) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& m : models) {
    std::string levels = "-";
    if (m.Thinking) {
      levels.clear();
      for (const auto& l : m.Thinking->SupportedLevels) {
        if (!levels.empty()) levels += ",";
        levels += l.Value + ":" + l.Label;
      }
      // The parser fills in only SupportedLevels, so a default level here would mean that
      // something was invented from the listing.
      EXPECT_TRUE(m.Thinking->DefaultLevel.empty());
    }
    EXPECT_EQ(m.Label, m.ID);
    EXPECT_FALSE(m.Default);
    out.emplace_back(m.ID, levels);
  }
  return out;
}

TEST(ParseOpenCodeModelsTest, ListingsWithAndWithoutMetadata) {
  using Want = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name, text;
    Want want;
  };
  // In the open-block case, " b/two" is trimmed and recognised as an id, so the unfinished text
  // before it is dropped and b/two still reads its own block. In the repeated-id case the block
  // lands on the first a/one entry, which stays ahead of b/two.
  const std::vector<Case> cases = {
      {"plain ids, headings and N/A skipped",
       "Available models:\nopenai/gpt-5  (default)\nN/A\nOPENAI/GPT\n\"a/b\": 1\n[x/y]\nanthropic/sonnet\n",
       {{"openai/gpt-5", "-"}, {"anthropic/sonnet", "-"}}},
      {"block after a blank line, spanning lines",
       "openai/gpt-5\n\n{\n  \"reasoning\": true,\n  \"variants\": {\"low\": {}, \"high\": {}}\n}\nanthropic/x\n",
       {{"openai/gpt-5", "low:Low,high:High"}, {"anthropic/x", "-"}}},
      {"repeated id takes the later block, keeps its place",
       "a/one\nb/two\na/one\n{\"variants\": {\"medium\": {}}}\n",
       {{"a/one", "medium:Medium"}, {"b/two", "-"}}},
      {"a block still open at the next id is dropped",
       "a/one\n{\"reasoning\": true,\n b/two\n{\"reasoning\": true, \"variants\": {\"max\": {}}}\n",
       {{"a/one", "-"}, {"b/two", "max:Max"}}},
      {"not reasoning, variants that do not look like reasoning",
       "a/one\n{\"reasoning\": false, \"variants\": {\"fast\": {}, \"slow\": {}}}\n", {{"a/one", "-"}}},
      {"reasoning, free-form variant names",
       "a/one\n{\"reasoning\": true, \"variants\": {\"slow\": {}, \"fast\": {}}}\n", {{"a/one", "fast:Fast,slow:Slow"}}},
      {"not reasoning but a reasoningEffort variant",
       "a/one\n{\"variants\": {\"quick\": {\"reasoningEffort\": \"low\"}}}\n", {{"a/one", "quick:Quick"}}},
      {"ranked levels first, disabled dropped",
       "a/one\n{\"reasoning\": true, \"variants\": {\"max\": {}, \"xhigh\": {}, \"low\": {}, \"high\": {\"disabled\": "
       "true}}}\n",
       {{"a/one", "low:Low,xhigh:Extra high,max:Max"}}},
      {"unranked after ranked, words capitalised",
       "a/one\n{\"reasoning\": true, \"variants\": {\"deep-think\": {}, \"high\": {}, \"x.y_z\": {}}}\n",
       {{"a/one", "high:High,deep-think:Deep Think,x.y_z:X.Y_z"}}},
      {"a block of another shape changes nothing",
       "a/one\n{\"reasoning\": \"yes\", \"variants\": {\"high\": {}}}\n", {{"a/one", "-"}}},
      {"id beginning with a slash", "/solo\n", {{"/solo", "-"}}},
      {"junk", "Error: unknown flag --verbose\n\n", {}},
  };
  for (const auto& c : cases) {
    // Names the failing case in the output, since all cases share the same assertion line.
    SCOPED_TRACE(c.name);
    auto models = parseOpenCodeModels(c.text);
    EXPECT_EQ(summary(models), c.want);
  }
  auto models = parseOpenCodeModels("/solo\nopenai/gpt-5\n");
  // ASSERT stops the test here on a wrong count, before models[1] is indexed.
  ASSERT_EQ(models.size(), 2u);
  // The slash of "/solo" is at position 0, so the text before it is empty.
  EXPECT_EQ(models[0].Provider, "");
  EXPECT_EQ(models[1].Provider, "openai");
}

TEST(ParseOpenCodeModelsTest, CollectStopsAtValidJSONOrTheNextId) {
  std::vector<std::string_view> lines = {"a/b", "{", "\"x\": 1", "}", "tail"};
  auto [block, next] = collectOpenCodeModelJSON(lines, 1);
  EXPECT_EQ(block, "{\n\"x\": 1\n}");
  EXPECT_EQ(next, 4u);
  // The block never becomes valid: "c/d" at index 2 is an id line and stops it, so the closing
  // brace at index 3 is not reached.
  lines = {"{", "\"x\": 1,", "c/d", "}"};
  std::tie(block, next) = collectOpenCodeModelJSON(lines, 0);
  EXPECT_EQ(block, "{\n\"x\": 1,");
  EXPECT_EQ(next, 2u);
}

}  // namespace
}  // namespace opencode_models_test
}  // namespace kelm::agent
