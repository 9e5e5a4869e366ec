#include "daemon/runtime/agent_table.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "daemon/operations.h"
#include "daemon/test_env.h"
#include "support/temp_dir.h"

namespace kelm::daemon {
namespace agent_table_test {
namespace {

namespace fs = std::filesystem;

TEST(AgentTableTest, DefinitionOrderKeysAndVariables) {
  // provider, default command, has a model variable
  struct want {
    const char* provider;
    const char* command;
    bool model;
  };
  const want rows[] = {
      {"claude", "claude", true},        {"codex", "codex", true},         {"opencode", "opencode", true},
      {"codearts", "codearts", true},    {"deveco", "deveco", true},       {"openclaw", "openclaw", true},
      {"hermes", "hermes", true},        {"pi", "pi", true},               {"omp", "omp", true},
      {"cursor", "cursor-agent", true},  {"copilot", "copilot", true},     {"kimi", "kimi", true},
      {"reasonix", "reasonix", true},    {"daz", "daz", true},             {"kiro", "kiro-cli", true},
      {"codebuddy", "codebuddy", true},  {"antigravity", "agy", true},     {"qoder", "qodercli", true},
      {"qoderclicn", "qoderclicn", true}, {"traecli", "traecli", true},   {"grok", "grok", true},
      {"qwen", "qwen", true},            {"qwenpaw", "qwenpaw", false},    {"dim", "dim", true},
      {"mcode", "mcode", false},         {"zeroclaw", "zeroclaw", false},
  };
  const auto& defs = agentDefinitions();
  ASSERT_EQ(defs.size(), std::size(rows));
  for (size_t i = 0; i < defs.size(); ++i) {
    SCOPED_TRACE(rows[i].provider);
    std::string upper;
    for (const char* c = rows[i].provider; *c; ++c) upper.push_back(char(std::toupper(*c)));
    EXPECT_EQ(defs[i].provider, rows[i].provider);
    EXPECT_EQ(defs[i].defaultCommand, rows[i].command);
    EXPECT_EQ(defs[i].pathVar, "KELM_" + upper + "_PATH");
    EXPECT_EQ(defs[i].modelVar, rows[i].model ? "KELM_" + upper + "_MODEL" : "");
  }
}

// Each case runs on a fresh search path holding only its own fake programs,
// with a scripted login shell and scripted desktop candidate lists.
// Public, so the cases of the table can arrange themselves.
class AgentTableScanTest : public testing::DaemonEnvTest {
 public:
  using DaemonEnvTest::SetEnv;

  void SetUp() override {
    saved = ops();
    SetEnv("SHELL", "");
    ops().loginShellResolve = [this](const std::vector<std::string>&) {
      ++shellRuns;
      return shellAnswer;
    };
    ops().codexDesktopCandidates = [this] {
      ++codexDesktopCalls;
      return codexDesktop;
    };
    ops().dazDesktopCandidates = [this] {
      ++dazDesktopCalls;
      return dazDesktop;
    };
  }
  void TearDown() override { ops() = saved; }

  // A program named name in dir (on Windows with the extension that makes
  // it one), or a file that is none.
  static std::string File(const fs::path& dir, const std::string& name, bool executable = true) {
    fs::create_directories(dir);
#ifdef _WIN32
    fs::path p = dir / (executable ? name + ".exe" : name);
#else
    fs::path p = dir / name;
#endif
    std::ofstream(p) << "#!/bin/sh\necho 1.0.0\n";
    ::chmod(p.string().c_str(), executable ? 0755 : 0644);
    return p.string();
  }

  Operations saved;
  std::map<std::string, std::string> shellAnswer;
  std::vector<std::string> codexDesktop, dazDesktop;
  int shellRuns = 0, codexDesktopCalls = 0, dazDesktopCalls = 0;
};

TEST_F(AgentTableScanTest, EveryProgramFoundUnderItsProviderKey) {
  kelm::test::TempDir bin("kelm-table-bin-");
  SetEnv("PATH", bin.str());
  std::map<std::string, std::string> paths;
  for (const auto& def : agentDefinitions()) paths[def.provider] = File(bin.path(), def.defaultCommand);
  for (const auto& def : agentDefinitions()) {
    if (!def.modelVar.empty()) SetEnv(def.modelVar, "  model-" + def.provider + " ");
  }
  SetEnv("KELM_QWENPAW_MODEL", "never-read");  // the row has no model variable

  AgentTable table = discoverAgentEntries();
  ASSERT_EQ(table.size(), agentDefinitions().size());
  for (const auto& def : agentDefinitions()) {
    SCOPED_TRACE(def.provider);
    ASSERT_TRUE(table.contains(def.provider));
    const AgentEntry& e = table.at(def.provider);
    EXPECT_EQ(e.Path, paths[def.provider]);
    EXPECT_EQ(e.Command, def.defaultCommand);
    EXPECT_EQ(e.Model, def.modelVar.empty() ? "" : "model-" + def.provider);
  }
  EXPECT_EQ(shellRuns, 0) << "the login shell is asked only for programs the search did not find";
}

TEST_F(AgentTableScanTest, FallbacksAndOverrides) {
  struct tcase {
    const char* name;
    // Set up the case in dir (on PATH) and home; returns the expected table.
    std::function<AgentTable(AgentTableScanTest&, const fs::path& dir, const fs::path& home)> arrange;
    // Every case leaves codex and daz unfound, so each list is read once,
    // unless the case's command is not the program's own.
    int codexDesktopCalls = 1;
    int dazDesktopCalls = 1;
  };
  const tcase cases[] = {
      {"a path variable naming a missing file gives no row and no fallback",
       [](AgentTableScanTest& t, const fs::path& dir, const fs::path&) {
         File(dir, "claude");
         t.shellAnswer["claude"] = File(dir / "shell", "claude");
         t.SetEnv("KELM_CLAUDE_PATH", (dir / "gone" / "claude").string());
         return AgentTable{};
       }},
      {"a blank path variable counts as unset",
       [](AgentTableScanTest& t, const fs::path& dir, const fs::path&) {
         t.SetEnv("KELM_CURSOR_PATH", "   ");
         t.SetEnv("KELM_CURSOR_MODEL", " fast ");
         return AgentTable{{"cursor", {File(dir, "cursor-agent"), "cursor-agent", "fast"}}};
       }},
      {"a path variable with a bare name keeps that name as the command",
       [](AgentTableScanTest& t, const fs::path& dir, const fs::path&) {
         t.SetEnv("KELM_KIMI_PATH", "kimi-nightly");
         return AgentTable{{"kimi", {File(dir, "kimi-nightly"), "kimi-nightly", ""}}};
       }},
      {"the login shell answers for a bare command the search missed",
       [](AgentTableScanTest& t, const fs::path& dir, const fs::path&) {
         std::string kiro = File(dir / "shell-only", "kiro-cli");
         t.shellAnswer["kiro-cli"] = kiro;
         t.shellAnswer["kiro"] = File(dir / "shell-only", "kiro");  // a provider key, never asked for
         return AgentTable{{"kiro", {kiro, "kiro-cli", ""}}};
       }},
      {"codex falls back to the first desktop candidate that exists",
       [](AgentTableScanTest& t, const fs::path& dir, const fs::path&) {
         std::string app = File(dir / "app", "codex", false);  // any kind of file will do
         t.codexDesktop = {(dir / "missing" / "codex").string(), app};
         return AgentTable{{"codex", {app, "codex", ""}}};
       }},
      {"desktop candidates are not tried for another codex command",
       [](AgentTableScanTest& t, const fs::path& dir, const fs::path&) {
         t.SetEnv("KELM_CODEX_PATH", "codex-beta");
         t.codexDesktop = {File(dir / "app", "codex")};
         return AgentTable{};
       },
       0},
      {"daz takes the first desktop candidate that is an executable file",
       [](AgentTableScanTest& t, const fs::path& dir, const fs::path&) {
         fs::create_directories(dir / "dir" / "daz");
         std::string good = File(dir / "b", "daz");
         t.dazDesktop = {(dir / "dir" / "daz").string(), File(dir / "a", "daz", false), good};
         return AgentTable{{"daz", {good, "daz", ""}}};
       }},
      {"desktop candidates are not tried for a daz path variable",
       [](AgentTableScanTest& t, const fs::path& dir, const fs::path&) {
         t.SetEnv("KELM_DAZ_PATH", "daz2");
         t.dazDesktop = {File(dir / "b", "daz")};
         return AgentTable{};
       },
       1, 0},
      {"codearts falls back to the installer folder",
       [](AgentTableScanTest& t, const fs::path&, const fs::path& home) {
         t.SetEnv("KELM_CODEARTS_MODEL", "m1");
         return AgentTable{{"codearts", {File(home / ".codeartsdoer" / "installers", "codearts"), "codearts", "m1"}}};
       }},
      {"the installer folder is skipped whenever the codearts variable is set",
       [](AgentTableScanTest& t, const fs::path&, const fs::path& home) {
         File(home / ".codeartsdoer" / "installers", "codearts");
         t.SetEnv("KELM_CODEARTS_PATH", "codearts-elsewhere");
         return AgentTable{};
       }},
      {"a table holding only omp is a table",
       [](AgentTableScanTest& t, const fs::path& dir, const fs::path&) {
         t.SetEnv("KELM_OMP_MODEL", "o1");
         return AgentTable{{"omp", {File(dir, "omp"), "omp", "o1"}}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelm::test::TempDir home("kelm-table-home-");
    kelm::test::TempDir bin("kelm-table-bin-");
    kelm::test::ScopedEnv env{{kelm::test::kHomeVar, home.str()}, {"PATH", bin.str()}};
    for (const auto& def : agentDefinitions()) {
      env.Set(def.pathVar, std::nullopt);
      if (!def.modelVar.empty()) env.Set(def.modelVar, std::nullopt);
    }
    shellAnswer.clear();
    codexDesktop.clear();
    dazDesktop.clear();
    codexDesktopCalls = dazDesktopCalls = 0;
    // A variable a case sets through SetEnv outlives the case (the fixture
    // puts it back at the end); the resets above keep the cases apart.
    AgentTable want = c.arrange(*this, bin.path(), home.path());
    EXPECT_EQ(discoverAgentEntries(), want);
    EXPECT_EQ(codexDesktopCalls, c.codexDesktopCalls);
    EXPECT_EQ(dazDesktopCalls, c.dazDesktopCalls);
  }
}

}  // namespace
}  // namespace agent_table_test
}  // namespace kelm::daemon
