// pi and omp catalogs against the native stand-in (tests/fixtures/fake_cli)
// installed as "pi" and "omp" first on PATH; HOME points into the test's
// temporary directory.
#include "agent/models/pi_models.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/models/list_models.h"
#include "platform/target_os.h"
#include "support/fake_agents.h"
#include "support/process_group.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::agent {
namespace pi_models_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// The stand-in answers from files beside it named by its arguments (see
// fake_cli.cpp); the test names them by meaning. RPC mode: "rpc.out" is
// printed once both requests were read (they go to "requests"); with
// "rpc.hang" (or "rpc.linger": the same, after its answers) the run then
// sleeps far past any limit. "--list-models" prints "table.out" and
// "table.err" (to stderr) and exits with "table.exit". omp's "models
// --json" prints "omp.out" and "omp.err" and exits with "omp.exit".
constexpr const char* kRPCKey = "pi_--mode_rpc_--no-session_--no-skills_--no-prompt-templates_--no-context-files";
std::string fakeCliFile(const std::string& name) {
  if (name == "requests") return "pi.stdin";
  const auto dot = name.find('.');
  if (dot == std::string::npos) return name;
  const std::string what = name.substr(0, dot), suffix = name.substr(dot);
  if (what == "rpc") return std::string(kRPCKey) + (suffix == ".linger" ? ".hang" : suffix);
  if (what == "table") return "pi_--list-models" + suffix;
  if (what == "omp") return "omp_models_--json" + suffix;
  return name;
}

class PiModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    bin_ = tmp_ / "bin";
    for (const char* name : {"pi", "omp"}) ASSERT_TRUE(test::InstallFakeAgent(bin_, name, "cli"));
    reset();
    const char* path = std::getenv("PATH");
    env_.emplace(std::initializer_list<std::pair<const char*, std::optional<std::string>>>{
        {"PATH", bin_ + platform::PathListSeparator(platform::HostTargetOS()) + (path ? path : "/usr/bin:/bin")},
        {"HOME", tmp_.str()}});
  }
  // Binary mode writes newlines and bytes such as 0xE9 exactly as given. Empty content still
  // creates the file, and for "rpc.hang" its presence is what matters.
  void put(const std::string& name, const std::string& content) {
    std::ofstream(bin_ + "/" + fakeCliFile(name), std::ios::binary) << content;
  }
  // Clears answers and records but leaves the installed programs. Removing a file that is not
  // there only returns false, so this also works on a fresh directory. "rpc.linger" needs no entry
  // of its own, as it shares its file with "rpc.hang".
  void reset() {
    for (const char* f : {"rpc.out", "rpc.hang", "table.out", "table.err", "table.exit", "omp.out", "omp.err",
                          "omp.exit", "requests", "runs", "pids", "hung"}) {
      fs::remove(bin_ + "/" + fakeCliFile(f));
    }
    // Two is the number of request lines pi is sent (state, then models), so "rpc.out" is held
    // back until both have arrived.
    put("rpc.read", "2");
  }
  // A file that does not exist reads as no lines, so a test in which nothing ran sees an empty
  // list.
  std::vector<std::string> lines(const std::string& file) {
    std::ifstream in(bin_ + "/" + fakeCliFile(file));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The runs by meaning: "rpc", "table", or omp's arguments.
  std::vector<std::string> runs() {
    std::vector<std::string> out;
    for (const auto& key : lines("runs")) {
      // An unknown key is kept as it stands, so an unexpected run shows its arguments in the
      // failed comparison.
      out.push_back(key == kRPCKey               ? "rpc"
                    : key == "pi_--list-models"   ? "table"
                    : key == "omp_models_--json" ? "models --json"
                                                 : key);
    }
    return out;
  }
  // The process ids of the RPC runs (every run records its key and its id,
  // in the same order).
  std::vector<int> rpcPids() {
    const auto keys = lines("runs"), pids = lines("pids");
    std::vector<int> out;
    // Key and id are paired by position, and the loop stops at the shorter list, so a key whose id
    // is missing is left out.
    for (size_t i = 0; i < keys.size() && i < pids.size(); ++i) {
      if (keys[i] == kRPCKey) out.push_back(std::stoi(pids[i]));
    }
    return out;
  }
  // The limits run on clock_; a run that hangs past its answers is ended by
  // advancing it once the stand-in reports it hung.
  kelm::Result<std::vector<Model>> discoverPi(bool hangs = false) {
    // Declared outside the if so that it lives until the discovery has returned; its destructor
    // then joins the thread. Without a hang it holds no thread and there is nothing to join.
    std::jthread limitPasses;
    if (hangs) limitPasses = test::PassLimitPerHungRun(clock_, kRPCLimit, bin_ + "/hung", 1);
    return discoverPiModelsWithin(Background(), Command{}, kRPCLimit, kTableLimit, clock_);
  }
  static constexpr Duration kRPCLimit = 700ms, kTableLimit = 3s;

  test::TempDir tmp_;
  std::string bin_;
  std::optional<test::ScopedEnv> env_;
  FakeClock clock_;
};

// "id=label" with "*" for the default, then ":" and the levels, with the
// default level in brackets.
std::vector<std::string> summary(const std::vector<Model>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) {
    std::string s = m.ID + "=" + m.Label + (m.Default ? "*" : "");
    // A model without Thinking gets no colon at all, which keeps "no levels known" apart from a
    // list of levels. Each level ends in a comma, the last one too, as in
    // "a/m=a/m*:off,minimal,[low],medium,high,".
    if (m.Thinking) {
      s += ":";
      for (const auto& l : m.Thinking->SupportedLevels) {
        // A default level that is not among the supported ones brackets nothing, so it would go
        // unseen in this text.
        s += (l.Value == m.Thinking->DefaultLevel ? "[" + l.Value + "]" : l.Value) + ",";
      }
    }
    out.push_back(s);
  }
  return out;
}
using Want = std::vector<std::string>;

std::string response(const std::string& id, const std::string& command, bool success, const json& data) {
  json r = {{"type", "response"}, {"command", command}, {"success", success}, {"data", data}};
  // Without an id the discovery can match the answer only by its command.
  if (!id.empty()) r["id"] = id;
  return r.dump() + "\n";
}

TEST(PiRPCModelsTest, LevelsAndDefault) {
  auto model = [](const json& j) { return *decodePiRPCModel(j); };
  // An empty thinkingLevelMap changes nothing: the model has the five levels off, minimal, low,
  // medium and high, but not xhigh or max.
  const piRPCModel am =
      model({{"provider", "a"}, {"id", "m"}, {"reasoning", true}, {"thinkingLevelMap", json::object()}});
  // In the null case the map takes "off" out, adds "xhigh" because it has a value, and leaves
  // "max" out. In the last case the blank provider and the blank id drop their models, " q " and "
  // n " are trimmed to q/n, and the later q/n is a repeat: its reasoning flag is lost, so no
  // levels appear. A current model with a blank id marks no default.
  struct Case {
    const char* name;
    std::vector<piRPCModel> models;
    std::optional<piRPCModel> current;
    std::string level;
    Want want;
  } cases[] = {
      {"default with its level", {am}, am, "high", {"a/m=a/m*:off,minimal,low,medium,[high],"}},
      {"unknown default level", {am}, am, "HIGH", {"a/m=a/m*:off,minimal,low,medium,high,"}},
      {"null removes, xhigh only when named",
       {model({{"provider", "p"},
               {"id", "x"},
               {"reasoning", true},
               {"thinkingLevelMap", {{"off", nullptr}, {"xhigh", "x"}, {"max", nullptr}}}})},
       std::nullopt,
       "",
       {"p/x=p/x:minimal,low,medium,high,xhigh,"}},
      {"blank parts, repeats, no reasoning",
       {model({{"provider", " "}, {"id", "m"}}), model({{"provider", " q "}, {"id", " n "}}),
        model({{"provider", "q"}, {"id", "n"}, {"reasoning", true}}), model({{"provider", "q"}, {"id", ""}})},
       model({{"provider", "q"}, {"id", ""}}),
       "",
       {"q/n=q/n"}},
  };
  for (const auto& c : cases) EXPECT_EQ(summary(piModelsFromRPC(c.models, c.current, c.level)), c.want) << c.name;
  // Checked apart because summary() does not print the provider.
  EXPECT_EQ(piModelsFromRPC({am}, std::nullopt, "")[0].Provider, "a");
}

TEST(PiTableTest, LinesAndNoise) {
  // Blank, ":" and "/" all separate provider from model, so "openai:gpt-5" and "openai/gpt-5" are
  // one model. Only the first colon splits, which turns "google:gem:ini  extra" into
  // google/gem:ini with the second column ignored. "solo", "slash/" and "/lead" lack one of the
  // two parts.
  const char* text =
      "Provider Model\nanthropic claude-x\nopenai:gpt-5\nopenai/gpt-5\nWarning: slow\nUsage: pi [opts]\n"
      "try `pi --help`\nsolo\nslash/\n/lead\nunknown flag: --x\nno models match pattern foo\n"
      "Error: nope\ngoogle:gem:ini  extra\n";
  std::vector<std::string> ids;
  for (const auto& m : parsePiModels(text)) ids.push_back(m.ID + "@" + m.Provider);
  EXPECT_EQ(ids, (Want{"anthropic/claude-x@anthropic", "openai/gpt-5@openai", "google/gem:ini@google"}));
  for (const char* noisy : {"INFO: x", "see --help", "a `b`", "error: y"}) EXPECT_TRUE(isPiDiscoveryNoise(noisy));
  // "errors/x" begins with the letters of "error" but has no colon after them, so it must remain a
  // model.
  for (const char* plain : {"openai/gpt-5", "errors/x"}) EXPECT_FALSE(isPiDiscoveryNoise(plain));
}

TEST_F(PiModelsTest, RPCThenTable) {
  const json am = {{"provider", "a"}, {"id", "m"}, {"reasoning", true}};
  // The state answer carries its request's id while the models answer below has none, so a case
  // that uses both covers both ways of matching.
  const std::string state = response("kelm-state", "get_state", true, {{"model", am}, {"thinkingLevel", "low"}});
  const std::string models = response("", "get_available_models", true, {{"models", {am}}});
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    Want want;
    Want runs;
    bool hangs = false;
  };
  // The same answers with a byte that is not UTF-8 in the model's id.
  auto notUTF8 = [](std::string text) {
    // The pattern is 8 characters long, so at + 7 is the closing quote and the byte lands right
    // after the m. It is inserted into the finished text because dump() throws on invalid UTF-8.
    // Models and state are both changed, so the current model still matches its entry and stays
    // the default.
    for (size_t at = 0; (at = text.find(R"("id":"m")", at)) != std::string::npos; at += 8) text.insert(at + 7, "\xe9");
    return text;
  };
  // "t/never" is a trap: it would show up in the result if the table ran after a usable RPC
  // answer. The two hanging cases differ in what was printed first: the state alone is not enough
  // and leads to the table, whose stderr is read as well, while complete answers count even though
  // the run had to be killed.
  const Case cases[] = {
      {"answers, matched by id or command",
       {{"rpc.out", "not json\n" + models + state}, {"table.out", "t/never\n"}},
       {"a/m=a/m*:off,minimal,[low],medium,high,"},
       {"rpc"}},
      {"models without providers succeed empty",
       {{"rpc.out", response("kelm-models", "", true, {{"models", {{{"id", "m"}}}}})}, {"table.out", "t/never\n"}},
       {},
       {"rpc"}},
      {"success false runs the table",
       {{"rpc.out", response("kelm-models", "get_available_models", false, {{"models", {am}}})},
        {"table.out", "t/x\n"}},
       {"t/x=t/x"},
       {"rpc", "table"}},
      {"hung RPC killed, state alone, then the table",
       {{"rpc.out", state}, {"rpc.hang", ""}, {"table.err", "Provider Model\nerr one\n"}},
       {"err/one=err/one"},
       {"rpc", "table"},
       true},
      {"a byte that is not UTF-8 reads as U+FFFD",
       {{"rpc.out", notUTF8(models + state)}, {"table.out", "t/never\n"}},
       {"a/m\xef\xbf\xbd=a/m\xef\xbf\xbd*:off,minimal,[low],medium,high,"},
       {"rpc"}},
      {"lingering after closed input: answers still count",
       {{"rpc.out", state + models}, {"rpc.linger", ""}},
       {"a/m=a/m*:off,minimal,[low],medium,high,"},
       {"rpc"},
       true},
  };
  for (const auto& c : cases) {
    reset();
    for (const auto& [name, content] : c.files) put(name, content);
    auto got = discoverPi(c.hangs);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(summary(*got), c.want) << c.name;
    EXPECT_EQ(runs(), c.runs) << c.name;
    // The RPC run is gone with the discovery, a hung one too.
    for (int pid : rpcPids()) EXPECT_FALSE(test::ProcessGroupAlive(pid)) << c.name << ": " << pid;
  }
  // Both requests went out back to back, the state first.
  reset();
  // Only the models are answered here, yet both requests must have been written.
  put("rpc.out", models);
  ASSERT_TRUE(discoverPi());
  auto requests = lines("requests");
  ASSERT_EQ(requests.size(), 2u);
  // Compared as parsed JSON, so key order and spacing do not matter.
  EXPECT_EQ(json::parse(requests[0]), (json{{"id", "kelm-state"}, {"type", "get_state"}}));
  EXPECT_EQ(json::parse(requests[1]), (json{{"id", "kelm-models"}, {"type", "get_available_models"}}));
}

TEST_F(PiModelsTest, TableErrors) {
  // With no "rpc.out" the probe yields no models, and the table decides the outcome. The usage
  // line is noise to the parser but is still quoted in the error, ahead of the "boom" on stderr.
  put("table.out", "Usage: pi --list-models\n");
  put("table.err", "boom\n");
  put("table.exit", "4");
  auto failed = discoverPi();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "pi model discovery: RPC probe failed; --list-models: exit status 4: Usage: pi --list-models");
  reset();
  // A table run that exits with 0 and prints nothing is a success with no models, although the RPC
  // probe failed before it.
  put("table.exit", "0");
  auto empty = discoverPi();
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());
  auto missing = discoverPiModelsWithin(Background(), NewCommand(bin_ + "/missing", {}), kRPCLimit, kTableLimit, clock_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("pi model discovery: ")) << missing.error().Message();
}

TEST_F(PiModelsTest, OmpCatalog) {
  // The selector, trimmed, is the ID where present; otherwise it is provider/id, or the bare id as
  // for m3. A "thinking" that is a string instead of a list leaves only "off" for m2. For m3 the
  // listed levels come out in fixed order (low before max) and "bogus" is dropped. The second m2
  // and the blank id add no rows.
  put("omp.out", json{{"models",
                       {{{"id", "m1"}, {"provider", "p"}, {"selector", " sel/one "}, {"name", " One "}},
                        {{"id", " m2 "}, {"provider", "p"}, {"reasoning", true}, {"thinking", "high"}},
                        {{"id", "m3"}, {"reasoning", true}, {"thinking", {"max", " low ", "bogus"}}},
                        {{"id", "m2"}, {"provider", "p"}, {"name", "repeat"}},
                        {{"id", " "}, {"provider", "p"}}}}}
                     .dump());
  auto got = discoverOmpModels(Background(), Command{});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(summary(*got), (Want{"sel/one=One", "p/m2=p/m2:off,", "m3=m3:off,low,max,"}));
  EXPECT_EQ(runs(), Want{"models --json"});
  // The provider comes from its own field, not from the "sel" in front of the selector's slash.
  EXPECT_EQ((*got)[0].Provider, "p");

  // Written by hand, since dump() would throw on the 0xE9 byte.
  put("omp.out", "{\"models\":[{\"id\":\"m\xe9\"}]}");
  got = discoverOmpModels(Background(), Command{});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(summary(*got), Want{"m\xef\xbf\xbd=m\xef\xbf\xbd"});

  // Output that cannot be parsed, from a run that exited with 0, is an empty catalog and not an
  // error.
  put("omp.out", "not json");
  got = discoverOmpModels(Background(), Command{});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());

  // "omp.out" still holds "not json" here; the message quotes the trimmed stderr instead.
  put("omp.err", "  no auth\n");
  put("omp.exit", "2");
  got = discoverOmpModels(Background(), Command{});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "omp models --json: exit status 2: no auth");

  // Served through the built-in runtime's hook.
  reset();
  put("omp.out", R"({"models":[{"id":"via-hook"}]})");
  // The full path lies in this test's own temporary directory, so no PATH lookup is involved.
  auto cat = ListModels(Background(), "omp", bin_ + "/omp", {}, nullptr);
  ASSERT_TRUE(cat) << cat.error().Message();
  EXPECT_EQ(summary(cat->models()), Want{"via-hook=via-hook"});
}

}  // namespace
}  // namespace pi_models_test
}  // namespace kelm::agent
