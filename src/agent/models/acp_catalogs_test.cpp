/*
 * Checks both catalog discoveries end to end against a scripted fake agent, and the provider and
 * label helpers directly. The fixture gives each test its own directory, installs the fake under
 * the program's name and returns an environment that leads discovery to it. A test keeps that
 * environment alive while it runs discovery, then compares the catalog with the script and, for
 * grok, also reads back the messages the fake recorded.
 */
#include "agent/models/acp_catalogs.h"

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/target_os.h"
#include "support/fake_agents.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::agent {
namespace acp_catalogs_test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// An absent Thinking and an empty level list both give an empty vector, so tests that care about
// the difference check has_value() themselves.
std::vector<std::string> levelValues(const std::optional<ModelThinking>& t) {
  std::vector<std::string> out;
  if (t) {
    for (const auto& l : t->SupportedLevels) out.push_back(l.Value);
  }
  return out;
}

// The fake ACP agent installed as grok or codebuddy on a PATH of its own.
class ACPCatalogProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    fs::create_directories(dir_.path() / "bin");
    fs::create_directories(dir_.path() / "tmp");
    fs::create_directories(dir_.path() / "rec");
  }
  // The returned object holds the environment changes, so callers store it in a local for as long
  // as discovery runs. A null apiKey leaves XAI_API_KEY without a value, so a key on the
  // developer's machine does not decide the authentication method.
  test::ScopedEnv run(const std::string& program, const std::string& scenario, const char* apiKey) {
    const std::string bin = (dir_.path() / "bin").string();
    EXPECT_TRUE(test::InstallFakeAgent(bin, program, "acp").has_value());
    // The fake's directory goes first in PATH, ahead of a real program of the same name.
    return test::ScopedEnv({{"PATH", bin + platform::PathListSeparator(platform::HostTargetOS()) +
                                         std::string(std::getenv("PATH") ? std::getenv("PATH") : "")},
#ifdef _WIN32
                            {"TMP", (dir_.path() / "tmp").string()},
#else
                            {"TMPDIR", (dir_.path() / "tmp").string()},
#endif
                            {"XAI_API_KEY", apiKey ? std::optional<std::string>(apiKey) : std::nullopt},
                            {"FAKE_AGENT_SCENARIO", scenario},
                            {"FAKE_AGENT_RECORD_DIR", (dir_.path() / "rec").string()}});
  }
  std::vector<json> sent() {
    auto rec = test::ReadFakeAgentRecord((dir_.path() / "rec").string());
    EXPECT_TRUE(rec.has_value());
    // An unreadable record fails the test and gives an empty list, so callers assert the size
    // before indexing.
    return rec ? rec->stdin_lines : std::vector<json>{};
  }
  bool tmpEmpty() const { return fs::is_empty(dir_.path() / "tmp"); }
  test::TempDir dir_{"kelm-acpcat-"};
};

constexpr const char* kGrokInit =
    R"({"expect":"initialize","result":{"authMethods":[{"id":"xai.api_key"},{"id":"cached_token"}]}})";

TEST_F(ACPCatalogProbe, GrokAuthenticatesAndFiltersEfforts) {
  // Of the four efforts of g1 only one survives: " high " is trimmed and kept, "high" is a repeat,
  // and "-x" and this 65-character value must be refused.
  const std::string longValue(65, 'a');
  const std::string scenario = std::string("[") + kGrokInit +
                               R"(,{"expect":"authenticate","result":{}},
      {"expect":"session/new","result":{"models":{"currentModelId":"g1","availableModels":[
        {"modelId":"g1","_meta":{"supportsReasoningEffort":true,"reasoningEfforts":[
          {"value":" high ","label":"Hi","default":true},{"value":"high"},{"value":"-x"},{"value":")" +
                               longValue + R"("}]}},
        {"modelId":"g2","_meta":{"supportsReasoningEffort":false,"reasoningEfforts":[{"value":"low"}]}},
        {"modelId":"other:g3"}]},
      "configOptions":[{"id":"effort","currentValue":"low","options":[{"value":"low"}]}]}}])";
  auto scoped = run("grok", scenario, "key");
  Catalog c = discoverGrokModels(Background(), NewCommand("", {}));
  EXPECT_FALSE(c.Fallback);
  ASSERT_TRUE(c.Models);
  const auto& ms = *c.Models;
  ASSERT_EQ(ms.size(), 3u);
  // The effort option in configOptions says "low", but the grok annotator reads only the per-model
  // metadata, so "low" must not show up here.
  EXPECT_EQ(levelValues(ms[0].Thinking), std::vector<std::string>{"high"});
  EXPECT_EQ(ms[0].Thinking->SupportedLevels[0].Label, "Hi");
  EXPECT_EQ(ms[0].Thinking->DefaultLevel, "high");
  EXPECT_FALSE(ms[1].Thinking.has_value());
  // A blank provider becomes "xai" even for a model without levels; "other:g3" already has a
  // provider by then, and it is kept.
  EXPECT_EQ(ms[1].Provider, "xai");
  EXPECT_EQ(ms[2].Provider, "other");
  auto lines = sent();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1]["method"], "authenticate");
  EXPECT_EQ(lines[1]["params"], (json{{"methodId", "xai.api_key"}, {"_meta", {{"headless", true}}}}));
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(ACPCatalogProbe, GrokFallsBackWhenAuthenticationFails) {
  const std::string scenario = std::string("[") + kGrokInit +
                               R"(,{"expect":"authenticate","error":{"code":-32000,"message":"no login"}}])";
  // Without a key the cached login is chosen, and its scripted error must end in the three
  // built-in rows rather than an empty catalog.
  auto scoped = run("grok", scenario, nullptr);
  Catalog c = discoverGrokModels(Background(), NewCommand("", {}));
  EXPECT_TRUE(c.Fallback);
  ASSERT_TRUE(c.Models);
  ASSERT_EQ(c.Models->size(), 3u);
  EXPECT_EQ(levelValues((*c.Models)[0].Thinking), (std::vector<std::string>{"low", "medium", "high", "xhigh"}));
  EXPECT_FALSE((*c.Models)[2].Thinking.has_value());
  auto lines = sent();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1]["params"]["methodId"], "cached_token") << "no key in the environment";
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(ACPCatalogProbe, CodebuddyProvidersAndEfforts) {
  struct row {
    const char* name;
    const char* configOptions;
    std::vector<std::string> levels;
    std::string defaultLevel;
  };
  // In the first row "turbo" is dropped from the levels and, being the unknown current value,
  // leaves the default empty. The other two rows offer no known choice, so the whole built-in
  // table and "medium" apply.
  const std::vector<row> rows = {
      {"known and unknown choices, unknown current",
       R"([{"id":"effort","currentValue":"turbo","options":[{"value":"low"},{"value":"turbo"},{"value":"high"}]}])",
       {"low", "high"},
       ""},
      {"no known choice", R"([{"id":"effort","options":[{"value":"turbo"}]}])",
       {"minimal", "low", "medium", "high", "xhigh", "max"},
       "medium"},
      {"no effort option", "[]", {"minimal", "low", "medium", "high", "xhigh", "max"}, "medium"},
  };
  for (const auto& r : rows) {
    const std::string scenario =
        R"([{"expect":"initialize","result":{}},{"expect":"session/new","result":{"models":{"availableModels":[
          {"modelId":"glm-5"},{"modelId":"hy3"},{"modelId":"hyx"}]},"configOptions":)" +
        std::string(r.configOptions) + "}}]";
    auto scoped = run("codebuddy", scenario, nullptr);
    Catalog c = discoverCodebuddyModels(Background(), NewCommand("", {}));
    // The models came from the session answer, so the catalog is not a fallback even in the rows
    // that use built-in levels.
    EXPECT_FALSE(c.Fallback) << r.name;
    ASSERT_TRUE(c.Models && c.Models->size() == 3) << r.name;
    for (const auto& m : *c.Models) {
      EXPECT_EQ(levelValues(m.Thinking), r.levels) << r.name;
      EXPECT_EQ(m.Thinking->DefaultLevel, r.defaultLevel) << r.name;
    }
    EXPECT_EQ((*c.Models)[0].Provider, "zhipu");
    EXPECT_EQ((*c.Models)[1].Provider, "hunyuan");
    EXPECT_EQ((*c.Models)[2].Provider, "");
  }
  // An error on initialize replaces the models themselves, giving the five built-in rows.
  auto scoped = run("codebuddy", R"([{"expect":"initialize","error":{"code":1,"message":"no"}}])", nullptr);
  Catalog fallback = discoverCodebuddyModels(Background(), NewCommand("", {}));
  EXPECT_TRUE(fallback.Fallback);
  ASSERT_TRUE(fallback.Models && fallback.Models->size() == 5);
  EXPECT_EQ((*fallback.Models)[0].Thinking->DefaultLevel, "medium");
  EXPECT_TRUE(tmpEmpty());
}

TEST(CodebuddyProvider, Table) {
  // Some rows probe the edges: prefixes are case-sensitive, and "hy" needs a digit after it, so
  // "hya" and the bare "hy" have no provider.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"claude-x", "anthropic"}, {"gemini-x", "google"}, {"gpt-x", "openai"},  {"glm-4", "zhipu"},
      {"minimax-m", "minimax"},  {"kimi-k2", "kimi"},    {"hy2", "hunyuan"},   {"hya", ""},
      {"deepseek-r", "deepseek"}, {"Claude-x", ""},      {"hy", ""}};
  for (const auto& [id, want] : rows) EXPECT_EQ(codebuddyModelProvider(id), want) << id;
  // "x-high" is not the table's "xhigh", so its label comes from title casing.
  auto byID = codebuddyThinkingByModel({Model{.ID = "a"}}, {"low", "x-high"});
  ASSERT_EQ(byID.at("a").SupportedLevels.size(), 2u);
  EXPECT_EQ(byID.at("a").SupportedLevels[1].Label, "X-High");
  EXPECT_TRUE(codebuddyThinkingByModel({Model{.ID = "a"}}, {}).empty());
}

}  // namespace
}  // namespace acp_catalogs_test
}  // namespace kelm::agent
