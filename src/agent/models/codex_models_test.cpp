// The codex catalog against a stand-in "codex" that the test puts first on
// PATH; HOME and CODEX_HOME point into the test's temporary
// directory.
#include "agent/models/codex_models.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "agent/models/list_models.h"
#include "platform/target_os.h"
#include "support/fake_agents.h"
#include "support/local_checks.h"
#include "support/process_group.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::agent {
namespace codex_models_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The stand-in "codex" is tests/fixtures/fake_cli, driven by files beside
// it named by its arguments. This test names them by meaning: "version"
// (without it the version run fails); "live" and "live.exit" for "debug
// models"; "bundled" and "bundled.exit" for "debug models --bundled";
// "live.hang" and "bundled.hang" sleep far past any limit.
std::string fakeCliFile(const std::string& name) {
  // The version names are matched whole, before the split at the dot, because their files carry
  // the argument's own dashes.
  if (name == "version") return "codex_--version.out";
  if (name == "version.exit") return "codex_--version.exit";
  // Splits "live.exit" into "live" and ".exit", which gives "codex_debug_models.exit"; "live" has
  // no dot and takes ".out", which gives "codex_debug_models.out".
  const auto dot = name.find('.');
  const std::string what = name.substr(0, dot);
  const std::string suffix = dot == std::string::npos ? ".out" : name.substr(dot);
  if (what == "live") return "codex_debug_models" + suffix;
  if (what == "bundled") return "codex_debug_models_--bundled" + suffix;
  // Other names, such as "runs", are already file names and pass through unchanged.
  return name;
}

// Five rows of which three survive parsing: the hidden one and the one with an empty slug drop
// out. The rest carry the odd inputs: an empty effort, a tier without an id, a tier without a
// name, an empty display name and an unknown field.
const char* kListing = R"js({"models":[
  {"slug":"gpt-6-sol","display_name":"sol (preview)","default_reasoning_level":"high",
   "supported_reasoning_levels":[{"effort":"low","description":"quick"},{"effort":"ultra"},{"effort":""},{"effort":"deep think","description":"d"}],
   "service_tiers":[{"id":"priority","name":"","description":"fast lane"},{"id":"","name":"nameless"},{"id":"flex","name":"Flex"}]},
  {"slug":"secret","display_name":"Secret","visibility":"hide"},
  {"slug":"","display_name":"No slug"},
  {"slug":"other-model","display_name":"","supported_reasoning_levels":[{"effort":""}],"extra":{"ignored":true}},
  {"slug":"named","display_name":"Named One","visibility":"list"}
]})js";

class CodexCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    bin_ = tmp_ / "bin";
    fs::create_directories(bin_);
    ASSERT_TRUE(test::InstallFakeAgent(bin_, "codex", "cli"));
    const char* path = std::getenv("PATH");
    env_.emplace(std::initializer_list<std::pair<const char*, std::optional<std::string>>>{
        {"PATH", bin_ + platform::PathListSeparator(platform::HostTargetOS()) + (path ? path : "/usr/bin:/bin")},
        {"HOME", tmp_.str()},
        {"CODEX_HOME", tmp_ / "codex-home"}});
  }
  // Opening the stream truncates, so a second put under one name replaces the content. Empty
  // content still creates the file, which is all the "hang" names need.
  void put(const std::string& name, const std::string& content) {
    std::ofstream(bin_ + "/" + fakeCliFile(name)) << content;
  }
  // Removing a file that does not exist is no error, so a test may clear names it never put.
  void remove(const std::string& name) { fs::remove(bin_ + "/" + fakeCliFile(name)); }
  // The listing runs' arguments ("debug models --bundled"), the version
  // runs left out.
  std::vector<std::string> runs() {
    // With no "runs" file the first getline fails and the result is empty, which is what the cases
    // without a listing run expect.
    std::ifstream in(bin_ + "/runs");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("codex_debug_")) continue;
      // Cuts only the program's name, then turns underscores into spaces:
      // "codex_debug_models_--bundled" becomes "debug models --bundled".
      line = line.substr(std::string_view("codex_").size());
      std::replace(line.begin(), line.end(), '_', ' ');
      out.push_back(line);
    }
    return out;
  }
  // The empty Command makes discovery look up "codex" on PATH. limits_ is read at each call, so a
  // test can replace it beforehand.
  Catalog discover() { return discoverCodexCatalog(Background(), Command{}, limits_); }

  test::TempDir tmp_;
  std::string bin_;
  std::optional<test::ScopedEnv> env_;
  codexCatalogLimits limits_;
};

// Keeps the catalog's order, so comparing the result checks the order as well as the ids.
std::vector<std::string> ids(const Catalog& c) {
  std::vector<std::string> out;
  for (const auto& m : c.models()) out.push_back(m.ID);
  return out;
}

// An empty list gives false for either value of want; otherwise a catalog without models would
// pass as marked and as unmarked alike.
bool allMarked(const Catalog& c, bool want) {
  for (const auto& m : c.models()) {
    if (m.SupportsExplicitStandardServiceTier != want) return false;
  }
  return !c.models().empty();
}

// Walks the version thresholds: below 0.122.0, or with no readable version, no listing runs and
// the built-in rows come back; from 0.133.0 the models are also marked for the explicit service
// tier.
TEST_F(CodexCatalogTest, VersionDecidesTheListing) {
  put("live", R"({"models":[{"slug":"live-a"},{"slug":"live-b"}]})");
  // Taken from the function itself, so a change to the built-in rows needs no change here.
  const std::vector<std::string> builtin = ids(Catalog{.Models = shareList(codexStaticModels())});
  struct Case {
    const char* version;  // nullptr: the version run fails
    std::vector<std::string> ids;
    bool fallback, marked;
    size_t runs;
  } cases[] = {
      {"codex-cli 0.121.0\n", builtin, true, false, 0},
      {"no version here\n", builtin, true, false, 0},
      {nullptr, builtin, true, false, 0},
      {"codex-cli 0.122.0\n", {"live-a", "live-b"}, false, false, 1},
      {"codex-cli 0.133.0\n", {"live-a", "live-b"}, false, true, 1},
      {"v1.0.0\n", {"live-a", "live-b"}, false, true, 1},
  };
  for (const auto& c : cases) {
    // The cases share one directory, so the record of earlier runs has to go before this case's
    // runs are counted.
    remove("runs");
    if (c.version) {
      put("version", c.version);
      remove("version.exit");
    } else {
      remove("version");
      put("version.exit", "1");
    }
    Catalog cat = discover();
    const char* name = c.version ? c.version : "failing version";
    EXPECT_EQ(ids(cat), c.ids) << name;
    EXPECT_EQ(cat.Fallback, c.fallback) << name;
    EXPECT_TRUE(allMarked(cat, c.marked)) << name;
    EXPECT_FALSE(cat.Unavailable) << name;
    EXPECT_FALSE(cat.CLIThinkingLevels) << name;
    // Stops the test on a wrong count, because the next check indexes the first run.
    ASSERT_EQ(runs().size(), c.runs) << name;
    if (c.runs) {
      EXPECT_EQ(runs()[0], "debug models") << name;
    }
    ASSERT_FALSE(cat.models().empty()) << name;
    EXPECT_TRUE(cat.models()[0].Default) << name;
  }
}

TEST_F(CodexCatalogTest, FailingLiveListingFallsBackToBundled) {
  put("version", "codex-cli 0.140.1\n");
  // A well-formed listing together with a failing exit: its model must not appear, which shows
  // that the exit status is checked before the output is used.
  put("live", R"({"models":[{"slug":"printed-anyway"}]})");
  put("live.exit", "1");
  put("bundled", R"({"models":[{"slug":"bundled-a"}]})");
  Catalog cat = discover();
  EXPECT_EQ(ids(cat), std::vector<std::string>{"bundled-a"});
  EXPECT_TRUE(cat.Fallback);
  // 0.140.1 is past 0.133.0, and the mark applies to a bundled listing just as to a live one.
  EXPECT_TRUE(allMarked(cat, true));
  EXPECT_EQ(runs(), (std::vector<std::string>{"debug models", "debug models --bundled"}));
}

TEST_F(CodexCatalogTest, SlowOrUselessListingsGiveTheBuiltInRows) {
  // 0.122.0 is the lowest version that runs the listings and is still below 0.133.0, so both
  // listings are tried and the rows stay unmarked.
  put("version", "codex-cli 0.122.0\n");
  // A limit passes, on a clock of the test's own, once its hung run has
  // started, however long the program's start took.
  FakeClock clock;
  limits_ = {.live = 300ms, .bundled = 300ms, .clock = &clock};
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
  } cases[] = {
      {"both hang", {{"live.hang", ""}, {"bundled.hang", ""}}},
      {"junk and an empty list", {{"live", "not json"}, {"bundled", R"({"models":[{"slug":"x","visibility":"hide"}]})"}}},
      {"both fail", {{"live.exit", "3"}, {"bundled.exit", "3"}}},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left. "hung" is not in the list, so the process ids written by
    // the first case are still there for the check after the loop.
    for (const char* f : {"live", "bundled", "live.hang", "bundled.hang", "live.exit", "bundled.exit", "runs"}) {
      remove(f);
    }
    for (const auto& [name, content] : c.files) put(name, content);
    // Declared outside the if so that it lives until the end of the iteration; its destructor
    // joins the thread. It passes two limits, one for the live run and one for the bundled run.
    std::jthread limitsPass;
    if (std::string_view(c.name) == "both hang") limitsPass = test::PassLimitPerHungRun(clock, 300ms, bin_ + "/hung", 2);
    // The limits pass on the fake clock; the shared hang guard only tells
    // a hung run that its limit ended from one that slept its 60 s out.
    auto discovered = std::async(std::launch::async, [&] { return discover(); });
    // If this fails the test returns, yet the future from std::async still waits in its destructor
    // until the discovery ends.
    ASSERT_EQ(discovered.wait_for(test::kHangGuard), std::future_status::ready) << c.name;
    Catalog cat = discovered.get();
    EXPECT_TRUE(cat.Fallback) << c.name;
    EXPECT_EQ(cat.models().size(), 11u) << c.name;
    EXPECT_TRUE(allMarked(cat, false)) << c.name;
    // Both listings were tried in each case: a hang, junk or a failing exit of the live one leads
    // on to the bundled one.
    EXPECT_EQ(runs().size(), 2u) << c.name;
  }
  // Both hung runs, and the sleeping children, are gone.
  std::ifstream hung(bin_ + "/hung");
  int count = 0;
  for (std::string pid; std::getline(hung, pid); ++count) EXPECT_FALSE(test::ProcessGroupAlive(std::stoi(pid)));
  // Without this count a missing or empty file would skip the loop and pass unnoticed.
  EXPECT_EQ(count, 2);
}

// Goes through the real dispatch table and the process-wide cache. The table's row passes no
// limits, so the default ones apply here and not limits_.
TEST_F(CodexCatalogTest, ListModelsServesCodexFromThisDiscovery) {
  put("version", "codex-cli 0.122.0\n");
  put("live", R"({"models":[{"slug":"through-the-table"}]})");
  // An explicit path keeps this key apart from every other test's.
  auto cat = ListModels(Background(), "codex", bin_ + "/codex", {}, nullptr);
  ASSERT_TRUE(cat) << cat.error().Message();
  EXPECT_FALSE(cat->Fallback);
  EXPECT_EQ(ids(*cat), std::vector<std::string>{"through-the-table"});
}

TEST(CodexModelCatalogParse, LabelsLevelsAndTiers) {
  auto models = parseCodexModelCatalog(kListing);
  ASSERT_TRUE(models) << models.error().Message();
  ASSERT_EQ(models->size(), 3u);
  const Model& sol = (*models)[0];
  EXPECT_EQ(sol.ID, "gpt-6-sol");
  // The fixed label of the model family wins over the listing's "sol (preview)".
  EXPECT_EQ(sol.Label, "GPT-6 Sol");
  EXPECT_EQ(sol.Provider, "openai");
  EXPECT_TRUE(sol.Default);
  ASSERT_TRUE(sol.Thinking);
  EXPECT_EQ(sol.Thinking->DefaultLevel, "high");  // kept although not listed
  // The label is made from the effort, so "deep think" gives "Deep Think"; the entry with an empty
  // effort is dropped and a missing description becomes empty.
  EXPECT_EQ(sol.Thinking->SupportedLevels,
            (std::vector<ThinkingLevel>{{"low", "Low", "quick"}, {"ultra", "Ultra", ""}, {"deep think", "Deep Think", "d"}}));
  // An empty name is replaced by the id; a tier with an empty id is dropped even though it has a
  // name.
  EXPECT_EQ(sol.ServiceTiers, (std::vector<ModelServiceTier>{{"priority", "priority", "fast lane"}, {"flex", "Flex", ""}}));

  const Model& other = (*models)[1];
  EXPECT_EQ(other.Label, "other-model");
  EXPECT_FALSE(other.Default);
  EXPECT_FALSE(other.Thinking);  // no level with an effort
  EXPECT_EQ((*models)[2].Label, "Named One");

  // Broken JSON and a slug of the wrong type are errors, while an empty list is a success without
  // models.
  EXPECT_FALSE(parseCodexModelCatalog("{\"models\": [}"));
  EXPECT_FALSE(parseCodexModelCatalog(R"({"models":[{"slug":5}]})"));
  auto none = parseCodexModelCatalog(R"({"models":[]})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(CodexStaticModels, FreshRowsPerCall) {
  auto rows = codexStaticModels();
  ASSERT_EQ(rows.size(), 11u);
  EXPECT_TRUE(rows[0].Default);
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_FALSE(rows[i].Default) << rows[i].ID;
  EXPECT_EQ(rows[0].Thinking->SupportedLevels.back(), (ThinkingLevel{"ultra", "Ultra", "Maximum reasoning with automatic task delegation"}));
  EXPECT_EQ(rows[0].Thinking->DefaultLevel, "low");
  EXPECT_EQ(rows[2].Thinking->SupportedLevels.back().Value, "max");
  EXPECT_EQ(rows[10].Thinking->SupportedLevels[3].Description, "Extra high reasoning for complex problems");
  // Changes the first copy in two places, the label and the nested level list. If calls shared the
  // thinking data, the second copy would show an empty list in place of its six levels.
  rows[0].Thinking->SupportedLevels.clear();
  rows[0].Label = "changed";
  auto again = codexStaticModels();
  EXPECT_EQ(again[0].Label, "GPT-6 Astra");
  EXPECT_EQ(again[0].Thinking->SupportedLevels.size(), 6u);
}

TEST(CodexVersion, AtLeast) {
  EXPECT_TRUE(codexVersionAtLeast("codex-cli v0.122.0", "0.122.0"));
  EXPECT_FALSE(codexVersionAtLeast("0.121.9", "0.122.0"));
  EXPECT_TRUE(codexVersionAtLeast("1.0.0", "0.133.0"));
  EXPECT_FALSE(codexVersionAtLeast("0.133", "0.122.0"));
  EXPECT_FALSE(codexVersionAtLeast("0.200.0", "bad"));
}

}  // namespace
}  // namespace codex_models_test
}  // namespace kelm::agent
