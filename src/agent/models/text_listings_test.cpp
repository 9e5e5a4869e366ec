// The text listings against one stand-in program that the test installs
// under each tool's name and puts first on PATH; HOME points into the test's
// temporary directory.
#include "agent/models/text_listings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/models/list_models.h"
#include "platform/target_os.h"
#include "support/fake_agents.h"
#include "support/local_checks.h"
#include "support/process_group.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::agent {
namespace text_listings_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Behaviour from files beside the program (the file-driven stand-in of
// tests/fixtures/fake_cli, installed under each tool's name), keyed by the
// program's name and its arguments joined with "_" (e.g.
// "openclaw_agents_list_--json"): "<key>.out" is printed, "<key>.exit" is
// the exit status (default 0), "<key>.hang" sleeps far past any limit after
// printing. Every run appends its key to "runs"; "<key>.flood" repeats its
// line without end (and its process id goes to "hung" once 16 MiB are out).
class TextListingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    bin_ = tmp_ / "bin";
    fs::create_directories(bin_);
    for (const char* name : {"opencode", "cursor-agent", "agy", "openclaw"}) {
      ASSERT_TRUE(test::InstallFakeAgent(bin_, name, "cli")) << name;
    }
    const char* path = std::getenv("PATH");
    env_.emplace(std::initializer_list<std::pair<const char*, std::optional<std::string>>>{
        {"PATH", bin_ + platform::PathListSeparator(platform::HostTargetOS()) + (path ? path : "/usr/bin:/bin")},
        {"HOME", tmp_.str()}});
  }
  void put(const std::string& name, const std::string& content) { std::ofstream(bin_ + "/" + name) << content; }
  void reset() {
    for (const auto& e : fs::directory_iterator(bin_)) {
      const std::string n = e.path().filename().string();
      if (n == "runs" || n == "hung" || n.ends_with(".out") || n.ends_with(".exit") || n.ends_with(".hang") || n.ends_with(".flood")) fs::remove(e.path());
    }
  }
  std::vector<std::string> runs() {
    std::ifstream in(bin_ + "/runs");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  test::TempDir tmp_;
  std::string bin_;
  std::optional<test::ScopedEnv> env_;
  // The listings' own limits are checked on a fake clock below; elsewhere
  // they only guard against a hang (several runs of a fake program share
  // one limit, and each start is slow on a loaded machine).
  textListingLimits limits_{.opencode = test::kHangGuard,
                            .cursor = test::kHangGuard,
                            .antigravity = test::kHangGuard,
                            .openclaw = test::kHangGuard};
};

// "id=label" per model, with "*" after a default model.
std::vector<std::string> summary(const std::vector<Model>& models, std::string_view provider) {
  std::vector<std::string> out;
  for (const auto& m : models) {
    EXPECT_EQ(m.Provider, provider) << m.ID;
    EXPECT_FALSE(m.Thinking) << m.ID;
    out.push_back(m.ID + "=" + m.Label + (m.Default ? "*" : ""));
  }
  return out;
}

using Want = std::vector<std::string>;

TEST(TextListingParseTest, Cursor) {
  struct Case {
    const char* text;
    Want want;
  } cases[] = {
      {"gpt-5 - GPT-5 (current, default)\nauto - Auto\n", {"gpt-5=GPT-5*", "auto=Auto"}},
      {"no separator here\n5x - Digit first\nhas space - No\n"
       "a - First\na - Again\n",
       {"a=First"}},
      {"  x.y/z_1 -  (only a note)  \nblank -   \ndef - not Default\n",
       {"x.y/z_1=(only a note)", "def=not Default"}},
      {"m - a - b\r\n", {"m=a - b"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(summary(parseCursorModels(c.text), "cursor"), c.want) << c.text;
}

TEST(TextListingParseTest, Antigravity) {
  struct Case {
    const char* text;
    Want want;
  } cases[] = {
      {"m1\tModel One\textra\nm2\nID\tNAME\n", {"m1=Model One", "m2=m2", "ID=NAME"}},
      // Lines are trimmed before the tab rule, so a leading tab is no column.
      {" m3 \t  \n\n\tlabel only\nm3\tAgain\n", {"m3=m3", "label only=label only"}},
      {"has space here\n", {"has space here=has space here"}},
  };
  for (const auto& c : cases) EXPECT_EQ(summary(parseAntigravityModels(c.text), "antigravity"), c.want) << c.text;
}

TEST(TextListingParseTest, OpenclawPlain) {
  struct Case {
    const char* text;
    Want want;
  } cases[] = {
      {"main anthropic/claude-x\nAgent Model\n", {"main=main (anthropic/claude-x)", "Agent=Agent (Model)"}},
      {"solo\nx (default)\n1st model\nmain m2\n\nmain m3 extra\n", {"main=main (m2)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(summary(parseOpenclawAgents(c.text), "openclaw"), c.want) << c.text;
}

TEST(TextListingParseTest, OpenclawJSON) {
  struct Case {
    const char* text;
    bool accepted;
    Want want;
  } cases[] = {
      {R"([{"id":"a","name":"Alpha","model":"m"},{"name":"b"},{"model":"lost"},{"id":"a","name":"dup"}])",
       true,
       {"a=Alpha (m)", "b=b"}},
      {" [] \n", true, {}},
      {R"({"agents":[{"id":"x","model":"mx","extra":1}],"other":true})", true, {"x=x (mx)"}},
      {R"({"agents":[]})", true, {}},
      // A byte that is not UTF-8 reads as U+FFFD instead of losing the listing.
      {"[{\"id\":\"a\",\"name\":\"Caf\xe9\"}]", true, {"a=Caf\xef\xbf\xbd"}},
      {R"({"items":[{"id":"x"}]})", false, {}},
      {R"({"agents":{"id":"x"}})", false, {}},
      {R"([{"id":7}])", false, {}},
      {"", false, {}},
      {"main m1", false, {}},
  };
  for (const auto& c : cases) {
    auto [models, accepted] = parseOpenclawAgentsJSON(c.text);
    EXPECT_EQ(accepted, c.accepted) << c.text;
    EXPECT_EQ(summary(models, "openclaw"), c.want) << c.text;
  }
}

TEST(TextListingParseTest, IdentifiersAndLongLines) {
  for (const char* ok : {"a", "Z9", "a-b_c.d/e"}) EXPECT_TRUE(isOpenclawIdentifier(ok)) << ok;
  for (const char* bad : {"", "9a", "-a", "a b", "a(b)", "é", "a:b"}) EXPECT_FALSE(isOpenclawIdentifier(bad)) << bad;

  // An over-long line ends the reading; what came before counts.
  const std::string text = "before - Before\n" + std::string(kListingLineMax + 1, 'x') + "\nafter - After\n";
  EXPECT_EQ(summary(parseCursorModels(text), "cursor"), Want{"before=Before"});
  const std::string fits = "  " + std::string(kListingLineMax - 2, 'y') + "\nnext";
  EXPECT_EQ(listingLines(fits).size(), 2u);
}

TEST_F(TextListingsTest, OpenCodeFallsBackToThePlainListing) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    Want ids;
    Want runs;
  } cases[] = {
      {"verbose rejected",
       {{"opencode_models_--verbose.out", "Error: unknown flag --verbose\n"},
        {"opencode_models_--verbose.exit", "1"},
        {"opencode_models.out", "a/one\nb/two\n"}},
       {"a/one", "b/two"},
       {"opencode_models_--verbose", "opencode_models"}},
      {"verbose listed despite a failing exit",
       {{"opencode_models_--verbose.out", "v/one\n{\n \"reasoning\": true,\n \"variants\": {\"high\": {}}\n}\n"},
        {"opencode_models_--verbose.exit", "2"},
        {"opencode_models.out", "p/plain\n"}},
       {"v/one"},
       {"opencode_models_--verbose"}},
      {"nothing anywhere", {{"opencode_models.out", "N/A\n"}}, {}, {"opencode_models_--verbose", "opencode_models"}},
  };
  for (const auto& c : cases) {
    reset();
    for (const auto& [name, content] : c.files) put(name, content);
    auto models = discoverOpenCodeModels(Background(), Command{}, limits_);
    Want ids;
    for (const auto& m : models) ids.push_back(m.ID);
    EXPECT_EQ(ids, c.ids) << c.name;
    EXPECT_EQ(runs(), c.runs) << c.name;
  }
  reset();
  put("opencode_models_--verbose.out", "v/one\n{\"reasoning\": true, \"variants\": {\"high\": {}, \"low\": {}}}\n");
  auto models = discoverOpenCodeModels(Background(), Command{}, limits_);
  ASSERT_EQ(models.size(), 1u);
  ASSERT_TRUE(models[0].Thinking);
  EXPECT_EQ(models[0].Thinking->SupportedLevels.size(), 2u);
  EXPECT_TRUE(discoverOpenCodeModels(Background(), NewCommand(bin_ + "/missing", {}), limits_).empty());
}

TEST_F(TextListingsTest, CursorFallsBackToAuto) {
  const Want fallback = {"auto=Auto*"};
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    Want want;
    bool isFallback;
  } cases[] = {
      {"listed",
       {{"cursor-agent_--list-models.out", "Models:\ngpt-5 - GPT-5 (default)\nsonnet - Sonnet\n"}},
       {"gpt-5=GPT-5*", "sonnet=Sonnet"},
       false},
      {"failing run that printed",
       {{"cursor-agent_--list-models.out", "m - M\n"}, {"cursor-agent_--list-models.exit", "1"}},
       {"m=M"},
       false},
      {"silent", {}, fallback, true},
      {"nothing usable", {{"cursor-agent_--list-models.out", "Please log in.\n"}}, fallback, true},
  };
  for (const auto& c : cases) {
    reset();
    for (const auto& [name, content] : c.files) put(name, content);
    Catalog cat = discoverCursorModels(Background(), Command{}, limits_);
    EXPECT_EQ(summary(cat.models(), "cursor"), c.want) << c.name;
    EXPECT_EQ(cat.Fallback, c.isFallback) << c.name;
  }
  Catalog missing = discoverCursorModels(Background(), NewCommand(bin_ + "/missing", {}), limits_);
  EXPECT_EQ(summary(missing.models(), "cursor"), fallback);
  EXPECT_TRUE(missing.Fallback);
}

TEST_F(TextListingsTest, AntigravityReadsOutputOfAFailingRun) {
  put("agy_models.out", "m1\tModel One\n");
  put("agy_models.exit", "3");
  EXPECT_EQ(summary(discoverAntigravityModels(Background(), Command{}, limits_), "antigravity"), Want{"m1=Model One"});
  reset();
  put("agy_models.exit", "3");
  EXPECT_TRUE(discoverAntigravityModels(Background(), Command{}, limits_).empty());
}

TEST_F(TextListingsTest, OpenclawTriesTheFormsInOrder) {
  const std::string json1 = "openclaw_agents_list_--json", json2 = "openclaw_agents_list_--output_json",
                    json3 = "openclaw_agents_list_-o_json", plain = "openclaw_agents_list";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    Want want;
    Want runs;
  } cases[] = {
      {"empty list accepted", {{json1 + ".out", "[]"}, {json2 + ".out", R"([{"id":"never"}])"}}, {}, {json1}},
      {"object without agents moves on",
       {{json1 + ".out", R"({"items":[]})"}, {json2 + ".out", R"({"agents":[{"id":"a","model":"m"}]})"}},
       {"a=a (m)"},
       {json1, json2}},
      {"failing silent runs skipped",
       {{json1 + ".exit", "1"}, {json2 + ".exit", "1"}, {json3 + ".out", R"([{"name":"n"}])"}},
       {"n=n"},
       {json1, json2, json3}},
      {"plain form last",
       {{json1 + ".out", "unknown flag"}, {json1 + ".exit", "1"}, {plain + ".out", "main anthropic/x\n"}},
       {"main=main (anthropic/x)"},
       {json1, json2, json3, plain}},
  };
  for (const auto& c : cases) {
    reset();
    for (const auto& [name, content] : c.files) put(name, content);
    EXPECT_EQ(summary(discoverOpenclawAgents(Background(), Command{}, limits_), "openclaw"), c.want) << c.name;
    EXPECT_EQ(runs(), c.runs) << c.name;
  }
}

TEST_F(TextListingsTest, HungRunsAreKilledAtTheirLimit) {
  // Each limit passes, on a clock of the test's own, once its hung run has
  // printed, however long the program's start took.
  FakeClock clock;
  limits_ = {.opencode = 1500ms, .cursor = 1500ms, .antigravity = 1500ms, .openclaw = 1500ms, .clock = &clock};
  auto limitsPass = test::PassLimitPerHungRun(clock, 1500ms, bin_ + "/hung", 4);
  put("cursor-agent_--list-models.out", "late - Late\n");
  put("cursor-agent_--list-models.hang", "");
  put("agy_models.out", "early\n");
  put("agy_models.hang", "");
  put("opencode_models_--verbose.hang", "");
  put("openclaw_agents_list_--json.hang", "");
  auto started = std::chrono::steady_clock::now();
  // What a killed run printed before its limit still counts.
  EXPECT_EQ(summary(discoverCursorModels(Background(), Command{}, limits_).models(), "cursor"), Want{"late=Late"});
  EXPECT_EQ(summary(discoverAntigravityModels(Background(), Command{}, limits_), "antigravity"), Want{"early=early"});
  // One limit covers every run of a discovery: the later runs end at once.
  EXPECT_TRUE(discoverOpenCodeModels(Background(), Command{}, limits_).empty());
  EXPECT_TRUE(discoverOpenclawAgents(Background(), Command{}, limits_).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 50s);  // short of the 60 s a hung program sleeps
  std::ifstream hung(bin_ + "/hung");
  int count = 0;
  for (std::string pid; std::getline(hung, pid); ++count) EXPECT_FALSE(test::ProcessGroupAlive(std::stoi(pid)));
  EXPECT_EQ(count, 4);
}

TEST_F(TextListingsTest, EndlessOutputIsCappedAndParsed) {
  // The limit passes once the program has printed past the output cap.
  FakeClock clock;
  limits_.antigravity = 500ms;
  limits_.clock = &clock;
  auto limitPasses = test::PassLimitPerHungRun(clock, 500ms, bin_ + "/hung", 1);
  put("agy_models.flood", "flood-model\tFlood");
  auto models = discoverAntigravityModels(Background(), Command{}, limits_);
  EXPECT_EQ(summary(models, "antigravity"), Want{"flood-model=Flood"});
}

TEST_F(TextListingsTest, ListModelsServesTheseRows) {
  put("cursor-agent_--list-models.out", "through - The Table\n");
  put("agy_models.out", "agy-model\n");
  put("openclaw_agents_list_--json.out", R"([{"id":"oc"}])");
  put("opencode_models_--verbose.out", "p/through\n");
  struct Case {
    const char* type;
    const char* program;
    std::string id;
  } cases[] = {
      {"cursor", "cursor-agent", "through"},
      {"antigravity", "agy", "agy-model"},
      {"openclaw", "openclaw", "oc"},
      {"opencode", "opencode", "p/through"},
  };
  for (const auto& c : cases) {
    // An explicit path keeps this key apart from every other test's.
    auto cat = ListModels(Background(), c.type, bin_ + "/" + c.program, {}, nullptr);
    ASSERT_TRUE(cat) << cat.error().Message();
    ASSERT_EQ(cat->models().size(), 1u) << c.type;
    EXPECT_EQ(cat->models()[0].ID, c.id);
  }
}

}  // namespace
}  // namespace text_listings_test
}  // namespace kelm::agent
