/*
 * Tests the kimi and hermes discovery extras at two levels. The plain tests feed strings straight
 * to the version gate, the labels, the provider catalog parser and the hint. The fixture tests
 * install a fake program in a temporary bin directory, put that first-hand on PATH with a JSON
 * scenario of ACP replies, and run the real discovery against it. Files that the fake leaves
 * behind then show how it was started and how often.
 */
#include "agent/models/acp_extras.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_agents.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::agent {
namespace acp_extras_test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Flattens levels to "value=label" strings so that one comparison checks values, labels and order
// together.
std::vector<std::string> levelText(const ModelThinking& t) {
  std::vector<std::string> out;
  for (const auto& l : t.SupportedLevels) out.push_back(l.Value + "=" + l.Label);
  return out;
}

TEST(KimiExtras, VersionGateAndLabels) {
  // Surrounding text and a leading v are accepted, but "0.29" lacks the patch number and so does
  // not count as a version.
  const std::vector<std::pair<std::string, bool>> versions = {
      {"0.29.0", true}, {" v0.30.1 ", true}, {"kimi 1.2.3 (build)", true},
      {"0.28.9", false}, {"0.29", false},    {"", false}};
  for (const auto& [v, want] : versions) EXPECT_EQ(kimiSupportsThinkingEfforts(v), want) << v;
  // The labels outside the fixed four show the title casing rule: a letter after "-" or "." is
  // raised, one after "_" is not, and "HIGH" stays as it is.
  const std::vector<std::pair<std::string, std::string>> labels = {
      {"low", "Low"}, {"max", "Max"}, {"xhigh", "Xhigh"}, {"extra-high", "Extra-High"}, {"HIGH", "HIGH"},
      {"x_y", "X_y"}, {"a.b", "A.B"}};
  for (const auto& [v, want] : labels) EXPECT_EQ(kimiThinkingLabel(v), want) << v;
}

TEST(KimiExtras, ProviderCatalog) {
  const std::string long65(65, 'a');
  // k1 covers trimming, a repeated value, a leading dash and a value of 65 characters; k2 covers
  // both snake_case fallbacks; k3 has no valid level; the last key is blank.
  auto got = parseKimiProviderThinking(R"({"models":{
      " k1 ":{"supportEfforts":["low","low"," high ","-x","medium","x_y",")" + long65 + R"("],"defaultEffort":"max"},
      "k2":{"supportEfforts":[],"support_efforts":["high"],"defaultEffort":" ","default_effort":"high"},
      "k3":{"supportEfforts":["-bad"]},
      " ":{"supportEfforts":["low"]}}})");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Only k1 and k2 remain: k3 loses its single level, and the blank key is skipped although its
  // level is valid.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(levelText(got->at("k1")),
            (std::vector<std::string>{"low=Low", "high=High", "medium=Medium", "x_y=X_y"}));
  // The listing names "max" as default, which k1 does not offer, so no default is set.
  EXPECT_EQ(got->at("k1").DefaultLevel, "");
  EXPECT_EQ(levelText(got->at("k2")), std::vector<std::string>{"high=High"});
  // The blank camelCase default is treated as missing, and the snake_case "high" is used.
  EXPECT_EQ(got->at("k2").DefaultLevel, "high");

  auto empty = parseKimiProviderThinking(R"({"models":{}})");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "kimi provider catalog contained no models");
  auto bad = parseKimiProviderThinking("nope");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), HasSubstr("parse kimi provider catalog: "));
}

TEST(HermesExtras, UnconfiguredHint) {
  // Upper case here and mixed case in the probe test below show that the match on the provider
  // message ignores case.
  Error cause = Errorf("ACP model discovery session/new failed: session/new: NO LLM PROVIDER CONFIGURED (code=1)");
  Error hinted = annotateHermesDiscoveryUnconfigured(cause);
  // Callers can still recognise the original error, since the hint wraps it and does not replace
  // it.
  EXPECT_TRUE(Is(hinted, cause));
  EXPECT_THAT(hinted.Message(), HasSubstr("(code=1) [kelm] this is what hermes reported to the daemon"));
  EXPECT_THAT(hinted.Message(), HasSubstr("model discovery is per-runtime and reads neither."));
  Error other = Errorf("ACP model discovery initialize failed: unexpected EOF");
  EXPECT_EQ(annotateHermesDiscoveryUnconfigured(other).Message(), other.Message());
}

// The fake ACP agent as kimi or hermes; kimi through the native stand-in
// (tests/fixtures/fake_cli), which answers its provider listing from a file
// and hands every ACP run over to the fake agent.
class ACPExtrasProbe : public ::testing::Test {
 protected:
  // The three directories hold the fake programs, the temporary files of the probe and the fake
  // agent's records.
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    for (const char* d : {"bin", "tmp", "rec"}) fs::create_directories(dir_.path() / d);
  }
  std::string path(const char* rel) const { return (dir_.path() / rel).string(); }
  // The file names encode the arguments joined by underscores: one holds the output for "provider
  // list --json", the other names the program that takes over for "acp". Calling it again replaces
  // the catalog.
  void installKimi(const std::string& catalog) {
    ASSERT_TRUE(test::InstallFakeAgent(path("bin"), "kimi", "cli"));
    std::ofstream(path("bin") + "/kimi_provider_list_--json.out", std::ios::binary) << catalog;
    std::ofstream(path("bin") + "/kimi_acp.exec", std::ios::binary) << test::FakeAgentBinary("acp");
  }
  // How often kimi was asked for its provider listing, exactly by
  // "provider list --json".
  int providerListings() const {
    std::ifstream in(path("bin") + "/runs");
    int n = 0;
    // The comparison adds 1 for a matching line and 0 otherwise, so ACP and version runs do not
    // count.
    for (std::string line; std::getline(in, line);) n += line == "kimi_provider_list_--json";
    return n;
  }
  // The caller must keep the returned object in a named variable for as long as the discovery
  // runs, because the environment settings are tied to its lifetime.
  test::ScopedEnv env(const std::string& scenario) {
    const char* path_list = std::getenv("PATH");
    return test::ScopedEnv({{"PATH", test::PathListWith(path("bin"), path_list ? path_list : "")},
                            {"TMPDIR", path("tmp")},
                            {"FAKE_AGENT_SCENARIO", scenario},
                            {"FAKE_AGENT_RECORD_DIR", path("rec")}});
  }
  // Checks that the probe removed its temporary directory, which it creates under TMPDIR.
  bool tmpEmpty() const { return fs::is_empty(dir_.path() / "tmp"); }
  test::TempDir dir_{"kelm-acpextras-"};
};

// The version is spliced into the initialize reply, and the session reply offers k1 and k2. The
// catalogs used below name k1 at most, so k2 shows the unmatched case.
std::string kimiScenario(const std::string& version) {
  return R"([{"expect":"initialize","result":{"agentInfo":{"version":")" + version +
         R"("}}},{"expect":"session/new","result":{"models":{"currentModelId":"k1","availableModels":[
           {"modelId":"k1"},{"modelId":"k2"}]}}}])";
}

TEST_F(ACPExtrasProbe, KimiMergesProviderEffortsFromVersion029) {
  installKimi(R"({"models":{" k1 ":{"supportEfforts":["low","high"],"defaultEffort":"high"}}})");
  struct row {
    std::string version;
    bool thinking;
  };
  for (const row& r : {row{"0.29.0", true}, row{"0.28.9", false}}) {
    // Clears the run log of the previous row, so that the count below belongs to this version
    // alone.
    fs::remove(path("bin") + "/runs");
    auto scoped = env(kimiScenario(r.version));
    // An empty path makes the discovery use its default name, which PATH resolves to the fake.
    auto models = discoverKimiModels(Background(), NewCommand("", {}));
    ASSERT_TRUE(models.has_value()) << r.version;
    ASSERT_EQ(models->size(), 2u) << r.version;
    EXPECT_EQ((*models)[0].Thinking.has_value(), r.thinking) << r.version;
    if (r.thinking) {
      EXPECT_EQ((*models)[0].Thinking->DefaultLevel, "high");
      EXPECT_EQ(levelText(*(*models)[0].Thinking), (std::vector<std::string>{"low=Low", "high=High"}));
    }
    EXPECT_FALSE((*models)[1].Thinking.has_value()) << "not in the provider catalog";
    // For 0.28.9 the count of 0 proves that the gate stops the second process and does not merely
    // discard its result.
    EXPECT_EQ(providerListings(), r.thinking ? 1 : 0) << r.version;
    EXPECT_TRUE(tmpEmpty());
  }
  // A provider listing without models leaves the models without thinking.
  installKimi(R"({"models":{}})");
  // The version passes the gate here, so it is the parser's "no models" error that leaves the
  // thinking unset.
  auto scoped = env(kimiScenario("0.30.0"));
  auto models = discoverKimiModels(Background(), NewCommand("", {}));
  ASSERT_TRUE(models.has_value());
  ASSERT_EQ(models->size(), 2u);
  EXPECT_FALSE((*models)[0].Thinking.has_value());
}

TEST_F(ACPExtrasProbe, HermesEnvironmentAndHint) {
  ASSERT_TRUE(test::InstallFakeAgent(path("bin"), "hermes", "acp").has_value());
  {
    // The inner scope ends this environment before the failing scenario sets its own.
    auto scoped = env(R"([{"expect":"initialize","result":{}},{"expect":"session/new","result":{"models":{
        "currentModelId":"h1","availableModels":[{"modelId":"h1"}]}}}])");
    auto models = discoverHermesModels(Background(), NewCommand("", {}));
    ASSERT_TRUE(models.has_value()) << models.error().Message();
    EXPECT_EQ(models->size(), 1u);
    auto rec = test::ReadFakeAgentRecord(path("rec"));
    ASSERT_TRUE(rec.has_value());
    EXPECT_THAT(rec->env, ::testing::Contains("HERMES_YOLO_MODE=1"));
    // The first argument is skipped because it is the program itself, whose path depends on the
    // temporary directory.
    EXPECT_EQ(std::vector<std::string>(rec->argv.begin() + 1, rec->argv.end()), std::vector<std::string>{"acp"});
  }
  auto scoped = env(R"([{"expect":"initialize","result":{}},
      {"expect":"session/new","error":{"code":-32000,"message":"No LLM provider configured"}}])");
  auto failed = discoverHermesModels(Background(), NewCommand("", {}));
  ASSERT_FALSE(failed.has_value());
  // Checks the whole chain of text: the failing step, the agent's message with its code, then the
  // hint directly after it.
  EXPECT_THAT(failed.error().Message(),
              ::testing::StartsWith("ACP model discovery session/new failed: session/new: No LLM provider "
                                    "configured (code=-32000) [kelm] this is what hermes reported"));
  EXPECT_TRUE(tmpEmpty());
}

}  // namespace
}  // namespace acp_extras_test
}  // namespace kelm::agent
