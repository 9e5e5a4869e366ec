/*
 * Checks the parsers on literal JSON, and the whole probe against a fake agent installed under the
 * name of the program being looked up. A probe test passes the fake a scenario through the
 * environment, runs a discovery, and may then read back the arguments, environment and input lines
 * the fake recorded. The fixture gives the fake its own program, temporary and record directories,
 * so leftover probe directories can be detected.
 */
#include "agent/models/acp_discovery.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/models/catalog.h"
#include "platform/target_os.h"
#include "support/fake_agents.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::agent {
namespace acp_discovery_test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The fields of a Model that the tests compare as one value. Thinking is left out and is checked
// separately where the annotation matters.
struct modelView {
  std::string id, label, provider;
  bool def;
  bool operator==(const modelView&) const = default;
};
// Keeps the order of the models, so a comparison of views also checks that order.
std::vector<modelView> view(const std::vector<Model>& ms) {
  std::vector<modelView> out;
  for (const auto& m : ms) out.push_back({m.ID, m.Label, m.Provider, m.Default});
  return out;
}

TEST(ACPDiscoveryParse, SessionNewResults) {
  struct row {
    const char* name;
    std::string raw;
    // nullopt expects a result that does not decode; an empty vector expects one that decodes but
    // holds no models.
    std::optional<std::vector<modelView>> want;
  };
  // In the snake-case row the blank currentModelId gives way to " p:m ", trimmed to "p:m". The
  // first entry is therefore the default, with provider "p" and its id as label because its name
  // is "Unknown". The blank id is skipped, "again" is dropped as a repeat, and ":odd" gets no
  // provider because its colon comes first.
  const std::vector<row> rows = {
      {"config option when the list is empty",
       R"({"models":{"availableModels":[]},"configOptions":[{"id":"Model","currentValue":"a",
           "options":[{"value":"a","name":"A"},{"value":"b","name":" "}]}]})",
       std::vector<modelView>{{"a", "A", "", true}, {"b", "b", "", false}}},
      {"category model, snake-case current value, option without choices passed over",
       R"({"config_options":[{"id":"m0","category":"model","options":[]},
           {"id":"x","category":" MODEL ","current_value":"b","options":[{"value":"b"},{"value":"b"},{"value":""}]}]})",
       std::vector<modelView>{{"b", "b", "", true}}},
      {"snake-case list and current id; repeated, blank and unknown-named ids",
       R"({"models":{"currentModelId":" ","current_model_id":" p:m ","available_models":[
           {"model_id":"p:m","name":"Unknown"},{"modelId":" "},{"modelId":"p:m","name":"again"},
           {"modelId":":odd","name":" Odd "},{"modelId":"gpt-5"}]}})",
       std::vector<modelView>{{"p:m", "p:m", "p", true}, {":odd", "Odd", "", false}, {"gpt-5", "gpt-5", "", false}}},
      {"null result", "null", std::vector<modelView>{}},
      {"object without models", R"({"sessionId":"s"})", std::vector<modelView>{}},
      {"list result", "[1]", std::nullopt},
      {"number result", "3", std::nullopt},
      {"models of the wrong type", R"({"models":[]})", std::nullopt},
  };
  for (const auto& r : rows) {
    auto got = parseACPSessionNewModels(r.raw);
    // Stops the test on a mismatch, so the dereferences below happen only when both sides hold a
    // value.
    ASSERT_EQ(got.has_value(), r.want.has_value()) << r.name;
    if (got) {
      EXPECT_EQ(view(*got), *r.want) << r.name;
    }
  }
}

TEST(ACPDiscoveryParse, Helpers) {
  EXPECT_EQ(acpResultTopLevelKeys(R"({"b":1,"a":2})"), (std::vector<std::string>{"a", "b"}));
  // null has no member names, although the session/new parser accepts it as an empty result.
  EXPECT_FALSE(acpResultTopLevelKeys("null").has_value());
  // The blank version in agentInfo must not hide the one in agent_info, which comes back trimmed.
  EXPECT_EQ(acpAgentInfoVersion(R"({"agentInfo":{"version":" "},"agent_info":{"version":" 0.30.1 "}})"), "0.30.1");
  EXPECT_EQ(acpAgentInfoVersion("[1]"), "");
  // "Path" and "PATH" are the same name here, so both entries go and the new one is appended last.
  EXPECT_THAT(replaceEnvValue({"Path=a", "HOME=/h", "PATH=b"}, "PATH", "c"), ElementsAre("HOME=/h", "PATH=c"));
  // The empty expectations mark the limits of the o-number rule: "o" has no digit, "omni" has a
  // letter in its place, and "o3x" continues with something other than a dash.
  const std::vector<std::pair<std::string, std::string>> providers = {
      {"gpt-5", "openai"},   {"o3", "openai"},         {"o4-mini", "openai"},    {"o", ""},
      {"omni", ""},          {"o3x", ""},              {"claude-x", "anthropic"}, {"gemini-2", "google"},
      {"grok-4", "xai"},     {"llama", ""},
  };
  for (const auto& [id, want] : providers) EXPECT_EQ(inferCopilotProvider(id), want) << id;
}

// A fake ACP agent installed under a program's name on a PATH of its own,
// with its temporary directory (test::kTempVar) pointed at an empty one so
// that a leftover temporary directory shows.
class ACPDiscoveryProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked first, because the three paths below are built from this directory.
    ASSERT_TRUE(dir_.ok());
    fs::create_directories(bin());
    fs::create_directories(tmp());
    fs::create_directories(rec());
  }
  std::string bin() const { return (dir_.path() / "bin").string(); }
  std::string tmp() const { return (dir_.path() / "tmp").string(); }
  std::string rec() const { return (dir_.path() / "rec").string(); }
  // A failed assertion here leaves only this helper; the calling test is marked as failed but runs
  // on.
  void install(const std::string& name) { ASSERT_TRUE(test::InstallFakeAgent(bin(), name, "acp").has_value()); }
  // Callers keep the returned object in a local for as long as the probe runs and its results are
  // checked.
  test::ScopedEnv env(const json& scenario) {
    // bin() comes before the inherited PATH, so the fake is found ahead of an installed program of
    // the same name. A missing PATH becomes "", since a std::string must not be built from a null
    // pointer.
    return test::ScopedEnv({{"PATH", bin() + platform::PathListSeparator(platform::HostTargetOS()) +
                                         std::string(std::getenv("PATH") ? std::getenv("PATH") : "")},
                            {test::kTempVar, tmp()},
                            {"FAKE_AGENT_SCENARIO", scenario.dump()},
                            {"FAKE_AGENT_RECORD_DIR", rec()}});
  }
  bool tmpEmpty() const { return fs::is_empty(tmp()); }

  test::TempDir dir_{"kelm-acpdisc-"};
};

// Two models with "m1" current; "gpt-5" has no name, so its label must fall back to the id. The
// config option is not a model option by id or category: it is there for the thinking annotation.
// The extra brace levels matter, as they make nlohmann build arrays of objects.
const json kModelsAnswer = {
    {"sessionId", "s1"},
    {"models", {{"currentModelId", "m1"}, {"availableModels", {{{"modelId", "m1"}, {"name", "One"}}, {{"modelId", "gpt-5"}}}}}},
    {"configOptions",
     {{{"id", "reasoning_effort"}, {"category", "thought_level"}, {"currentValue", "high"},
       {"options", {{{"value", "low"}}, {{"value", "high"}}}}}}}};

TEST_F(ACPDiscoveryProbe, ReasonixArgumentsStateDirectoryAndCleanup) {
  install("reasonix");
  const std::string seen = rec() + "/state-seen";
  // The middle step leaves the file only if the variable names a directory while the agent is
  // running. This cannot be checked afterwards, when the probe has removed it.
  json scenario = {{{"expect", "initialize"}, {"result", {{"agentInfo", {{"version", "1"}}}}}},
                   {{"touch_if_dir_env", "REASONIX_STATE_HOME"}, {"file", seen}},
                   {{"expect", "session/new"}, {"result", kModelsAnswer}}};
  auto scoped = env(scenario);
  auto models = discoverReasonixModels(Background(), NewCommand("", {}));
  ASSERT_TRUE(models.has_value());
  ASSERT_THAT(view(*models), ElementsAre(modelView{"m1", "One", "", true}, modelView{"gpt-5", "gpt-5", "", false}));
  // "m1" is the session's current model, so the annotation applies to it and not to "gpt-5".
  ASSERT_TRUE((*models)[0].Thinking.has_value()) << "effort annotation";
  EXPECT_FALSE((*models)[1].Thinking.has_value());
  EXPECT_TRUE(fs::exists(seen)) << "state directory existed during the run";

  auto record = test::ReadFakeAgentRecord(rec());
  ASSERT_TRUE(record.has_value());
  // argv[0] is the program itself, so the comparison starts at the next element.
  EXPECT_THAT(std::vector<std::string>(record->argv.begin() + 1, record->argv.end()),
              ElementsAre("acp", "--profile", "balanced", "--planner", "auto", "--sandbox-network", "auto",
                          "--sandbox-bash", "auto", "--workspace-only"));
  std::string stateHome;
  for (const auto& e : record->env) {
    // 20 is the length of "REASONIX_STATE_HOME=", which leaves just the value.
    if (e.starts_with("REASONIX_STATE_HOME=")) stateHome = e.substr(20);
  }
  EXPECT_THAT(stateHome, HasSubstr("kelm-reasonix-discovery-state-"));
  // Only initialize and session/new are sent: this discovery sets no auth selector, which is also
  // why session/new has id 2 below.
  ASSERT_EQ(record->stdin_lines.size(), 2u);
  const json& init = record->stdin_lines[0];
  EXPECT_EQ(init["id"], 1);
  EXPECT_EQ(init["params"]["clientInfo"], (json{{"name", "kelm-model-discovery"}, {"version", "0.1.0"}}));
  const json& session = record->stdin_lines[1];
  EXPECT_EQ(session["id"], 2);
  EXPECT_EQ(session["method"], "session/new");
  EXPECT_EQ(session["params"]["mcpServers"], json::array());
  EXPECT_THAT(session["params"]["cwd"].get<std::string>(), HasSubstr("kelm-reasonix-discovery-"));
  EXPECT_TRUE(tmpEmpty()) << "state and session directories removed";
}

TEST_F(ACPDiscoveryProbe, ProgramSettings) {
  struct row {
    std::string program;
    std::function<std::vector<Model>()> run;
    std::vector<std::string> args;
  };
  const Command cmd = NewCommand("", {});
  // The dim row dereferences Models, which its fallback leaves unset, so the scenario has to yield
  // models.
  const std::vector<row> rows = {
      {"traecli", [&] { return *discoverTraecliModels(Background(), cmd); }, {"acp", "serve", "--yolo"}},
      {"qoderclicn", [&] { return *discoverQoderModels(Background(), cmd, "qoderclicn"); }, {"--yolo", "--acp"}},
      {"kiro-cli", [&] { return *discoverKiroModels(Background(), cmd); }, {"acp"}},
      {"copilot", [&] { return *discoverCopilotModels(Background(), cmd)->Models; }, {"--acp"}},
      {"dim", [&] { return *discoverDimModels(Background(), cmd)->Models; }, {"acp"}},
  };
  for (const auto& r : rows) {
    install(r.program);
    // Set anew for each program and dropped at the end of the iteration.
    auto scoped = env(json{{{"expect", "initialize"}, {"result", json::object()}},
                           {{"expect", "session/new"}, {"result", kModelsAnswer}}});
    auto models = r.run();
    EXPECT_EQ(models.size(), 2u) << r.program;
    auto record = test::ReadFakeAgentRecord(rec());
    ASSERT_TRUE(record.has_value()) << r.program;
    // The record directory is shared by all rows; the program name shows that the record belongs
    // to this row and not to the one before.
    EXPECT_EQ(fs::path(record->argv[0]).filename().string(), r.program);
    EXPECT_EQ(std::vector<std::string>(record->argv.begin() + 1, record->argv.end()), r.args) << r.program;
    if (r.program == "copilot") {
      // "gpt-5" has no provider prefix, so this value can only come from the inference by id.
      EXPECT_EQ(models[1].Provider, "openai");
    }
    EXPECT_TRUE(tmpEmpty()) << r.program;
  }
}

TEST_F(ACPDiscoveryProbe, FallbacksWhenNothingIsFound) {
  auto scoped = env(json::array());
  auto copilot = discoverCopilotModels(Background(), NewCommand("", {}));  // not installed
  ASSERT_TRUE(copilot.has_value());
  EXPECT_TRUE(copilot->Fallback);
  EXPECT_EQ(copilot->Models->size(), copilotStaticModels().size());
  // Here the program runs and answers properly but names no models, so the fallback comes from an
  // empty list and not from a failed lookup.
  install("dim");
  // Declared after scoped and so destroyed before it, which undoes the two settings in reverse
  // order.
  auto scoped2 = env(json{{{"expect", "initialize"}, {"result", json::object()}},
                          {{"expect", "session/new"}, {"result", {{"sessionId", "s"}}}}});
  auto dim = discoverDimModels(Background(), NewCommand("", {}));
  ASSERT_TRUE(dim.has_value());
  EXPECT_TRUE(dim->Fallback);
  // The catalog has no list at all, rather than an empty one.
  EXPECT_FALSE(dim->Models);
}

TEST_F(ACPDiscoveryProbe, StageErrors) {
  install("probe");
  const std::string init = R"({"expect":"initialize","result":{}})";
  struct row {
    std::string scenario;
    std::string want;  // "" means an empty list and no error
  };
  // The first three rows show data left out when null, bare when a string and as JSON when an
  // object. In the fourth, a notification, an empty line and an answer whose id is a string are
  // all passed over, so the probe reads on to the end of the output. In the last, the padding of
  // 4194320 bytes is 16 more than the line limit of 4194304.
  const std::vector<row> rows = {
      {R"([{"expect":"initialize","error":{"code":-32601,"message":"nope","data":null}}])",
       "ACP model discovery initialize failed: initialize: nope (code=-32601)"},
      {R"([{"expect":"initialize","error":{"code":5,"message":"m","data":"txt"}}])",
       "ACP model discovery initialize failed: initialize: m (code=5, data=txt)"},
      {"[" + init + R"(,{"expect":"session/new","error":{"code":1,"message":"m","data":{"k":1}}}])",
       R"(ACP model discovery session/new failed: session/new: m (code=1, data={"k":1}))"},
      {R"([{"send":{"jsonrpc":"2.0","method":"session/update","params":{}}},{"send_raw":""},
           {"expect":"initialize","result":{},"id_form":"string"}])",
       "ACP model discovery initialize failed: unexpected EOF"},
      {"[" + init + R"(,{"expect":"session/new","result":7}])",
       "ACP model discovery session/new model parsing failed: response contained no model catalog"},
      {"[" + init + R"(,{"expect":"session/new","result":[1,2]}])",
       "ACP model discovery session/new model parsing failed: response contained no model catalog"},
      {"[" + init + R"(,{"expect":"session/new","result":null}])", ""},
      {"[" + init + R"(,{"expect":"session/new"},{"send_padded":{"id":2,"result":{}},"pad_bytes":4194320}])",
       "ACP model discovery session/new failed: token too long"},
  };
  for (const auto& r : rows) {
    auto scoped = env(json::parse(r.scenario));
    // Each scenario runs twice: the same failure must give its full text with reporting on and an
    // empty list with it off.
    for (bool report : {true, false}) {
      // Setting StateDirEnv makes the probe create a state directory too, so the cleanup check
      // below covers it at every stage.
      acpModelDiscoveryOptions o{.DefaultExecutable = "probe", .ClientName = "kelm-model-discovery",
                                 .TempPrefix = "kelm-probe-discovery-", .StateDirEnv = "PROBE_STATE"};
      o.ReportErrors = report;
      auto got = discoverACPModels(Background(), NewCommand("", {}), o);
      if (report && !r.want.empty()) {
        ASSERT_FALSE(got.has_value()) << r.want;
        EXPECT_EQ(got.error().Message(), r.want);
      } else {
        // The streamed text is evaluated only when the assertion fails, so error() is not called
        // on a result that holds a value.
        ASSERT_TRUE(got.has_value()) << r.want << ": " << got.error().Message();
        EXPECT_TRUE(got->empty());
      }
      EXPECT_TRUE(tmpEmpty()) << r.want;
    }
  }
}

TEST_F(ACPDiscoveryProbe, MissingProgramAndTimeLimit) {
  // The agent would sleep for 20 seconds, well past both the 300 ms limit and the 10 second bound
  // checked below.
  auto scoped = env(json{{{"sleep_ms", 20000}}});
  acpModelDiscoveryOptions o{.DefaultExecutable = "absent-program", .ClientName = "kelm-model-discovery",
                             .TempPrefix = "kelm-probe-discovery-"};
  o.ReportErrors = true;
  auto missing = discoverACPModels(Background(), NewCommand("", {}), o);
  ASSERT_FALSE(missing.has_value());
  // Only the text up to the cause is compared, because the cause comes from the platform's lookup.
  EXPECT_THAT(missing.error().Message(), HasSubstr("ACP model discovery executable lookup failed: "));
  o.ReportErrors = false;
  auto quiet = discoverACPModels(Background(), NewCommand("", {}), o);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_TRUE(quiet->empty());

  // An agent that never answers is ended by the limit, not awaited.
  install("probe");
  o.DefaultExecutable = "probe";
  o.ReportErrors = true;
  o.Timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  auto slow = discoverACPModels(Background(), NewCommand("", {}), o);
  // The bound lies between the limit and the agent's sleep: loose enough for a slow machine, yet
  // missed if the probe waited for the agent.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(slow.has_value());
  // The time runs out during the first request, so the failure must name the initialize stage.
  EXPECT_THAT(slow.error().Message(), HasSubstr("ACP model discovery initialize failed: "));
  EXPECT_TRUE(tmpEmpty());
}

}  // namespace
}  // namespace acp_discovery_test
}  // namespace kelm::agent
