// Display names, the fixed tables, the operation table and the
// self-version probe.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "daemon/display_names.h"
#include "daemon/fixed_tables.h"
#include "daemon/operations.h"
#include "platform/path.h"
#include "platform/process.h"
#include "support/fake_agents.h"
#include "support/temp_dir.h"

namespace kelm::daemon {
namespace helpers_test {
namespace {

using namespace std::chrono_literals;

TEST(ProviderDisplayName, TableRowsBuiltinsAndTheFallback) {
  struct Case {
    const char* provider;
    const char* want;
  } cases[] = {
      {"qwen", "Qwen Code"},         // a fixed row
      {"daz", "DeepSeek Harness"},   // keyed by "daz": not "Daz"
      {"omp", "Oh-My-Pi"},           // added by the built-in runtime table
      {"kimi", "Kimi"},              // no row: first byte upper-cased
      {"claude", "Claude"},
      {"cursor-agent", "Cursor-agent"},
      {"Zed", "Zed"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(providerDisplayName(c.provider), c.want) << c.provider;
}

TEST(FixedTables, CommandNamesTrustedShellsAndPatterns) {
  const auto& names = agentCommandNames();
  ASSERT_GE(names.size(), 26u);
  EXPECT_EQ(names[0], "claude");
  EXPECT_EQ(names[1], "codex");
  EXPECT_EQ(names[24], "zeroclaw");
  EXPECT_EQ(names.back(), "omp");

  for (const char* s : {"bash", "zsh", "sh", "dash", "ksh"}) EXPECT_TRUE(isTrustedLoginShell(s)) << s;
  for (const char* s : {"fish", "tcsh", "/bin/bash", "", "Bash"}) EXPECT_FALSE(isTrustedLoginShell(s)) << s;

  std::string scheme;
  EXPECT_TRUE(RE2::PartialMatch("clone https://bob:s3cret@git.example.com/x.git", urlCredentialPattern(), &scheme));
  EXPECT_EQ(scheme, "https");
  EXPECT_FALSE(RE2::PartialMatch("https://git.example.com/x.git?a=b:c@d", urlCredentialPattern()));

  std::string days;
  EXPECT_TRUE(RE2::PartialMatch("x1.5d", dayDurationPattern(), &days));
  EXPECT_EQ(days, "1.5");

  std::string skill, id;
  EXPECT_TRUE(RE2::PartialMatch("use [/deploy\\]x](slash://skill/abc-1) now", skillLinkPattern(), &skill, &id));
  EXPECT_EQ(skill, "deploy\\]x");
  EXPECT_EQ(id, "abc-1");
}

TEST(ParseSelfVersion, FirstLineRules) {
  struct Case {
    const char* output;
    const char* want;
  } cases[] = {
      {"kelm 1.4.0\n", "1.4.0"},
      {"kelm 1.4.0 (abc123, built today)\nmore\n", "1.4.0"},
      {"1.4.0\n", "1.4.0"},
      {"  other 1.4.0  \nkelm 2.0.0\n", "other 1.4.0"},
      {"kelm\n", "kelm"},
      {"kelmx 1.0\n", "kelmx 1.0"},
      {"kelm\t1.2.3", "1.2.3"},
      {"kelm\u00a01.2.3\n", "1.2.3"},  // a no-break space separates fields too
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSelfVersion(c.output), c.want) << c.output;
}

class SelfVersionProbe : public ::testing::Test {
 protected:
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // The native stand-in (tests/fixtures/fake_cli) as name, printing out for
  // "name --version" alone and ending with exit.
  std::string Program(const std::string& name, const std::string& out, int exit = 0) {
    auto path = kelm::test::InstallFakeAgent(dir_.str(), name, "cli");
    EXPECT_TRUE(path) << path.error().Message();
    std::ofstream(dir_ / (name + "_--version.out"), std::ios::binary) << out;
    std::ofstream(dir_ / (name + "_--version.exit")) << exit;
    return path.value_or("");
  }
  kelm::test::TempDir dir_{"kelm-selfversion-"};
};

TEST_F(SelfVersionProbe, ReadsTheAnswerOfARealProgram) {
  // The stand-in answers "--version" alone: any other argument list would
  // print nothing.
  struct Case {
    const char* out;
    const char* want;
  } cases[] = {
      {"kelm 1.4.0\n", "1.4.0"},
      {"1.4.0\n", "1.4.0"},
      {"other 1.4.0\n", "other 1.4.0"},
      {"kelm 9.9.9 (abc, built today)\nmore\n", "9.9.9"},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string path = Program("probe" + std::to_string(i++), c.out);
    auto got = probeSelfVersion(Background(), path);
    ASSERT_TRUE(got.has_value()) << c.out << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.out;
  }
}

TEST_F(SelfVersionProbe, FailuresNameThePath) {
  std::string failing = Program("failing", "kelm 1.4.0\n", 3);
  auto got = probeSelfVersion(Background(), failing);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "run " + failing + " --version: exit status 3");

  std::string missing = dir_ / "missing";
  got = probeSelfVersion(Background(), missing);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Message().starts_with("run " + missing + " --version: ")) << got.error().Message();
}

TEST_F(SelfVersionProbe, AProgramThatNeverExitsEndsWithItsContext) {
  std::string hang = Script("hang", "sleep 30 & sleep 30");
  auto [ctx, cancel] = WithTimeout(Background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  auto got = probeSelfVersion(ctx, hang);
  EXPECT_FALSE(got.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Operations, DefaultsAreInstalledAndTheAgentTableSlotIsTheTablesOwn) {
  Operations d = defaultOperations();
  EXPECT_TRUE(d.discoverAgentEntries && d.lookPath && d.resolveAgentExecutable && d.fetchLatestRelease &&
              d.isReleaseVersion && d.isNewerVersion && d.selfVersion && d.launchPath && d.codexDesktopCandidates &&
              d.dazDesktopCandidates && d.loginShellResolve && d.isBrewInstall && d.brewPrefix &&
              d.matchKnownBrewPrefix && d.selfExecutable && d.detectVersion && d.checkMinVersion && d.listModels);
  EXPECT_EQ(&discoverAgentEntriesSlot(), &ops().discoverAgentEntries);
  EXPECT_TRUE(d.isNewerVersion("1.2.0", "v1.1.9"));
  auto models = d.listModels(Background(), "no-such-agent", "", {}, nullptr);
  ASSERT_FALSE(models.has_value());
  EXPECT_EQ(models.error().Message(), "unknown agent type: \"no-such-agent\"");
}

TEST(CodexDesktopList, SystemPathsFirstThenTheHomeApplications) {
  EXPECT_EQ(codexDesktopListFor("/home/u"),
            (std::vector<std::string>{"/Applications/ChatGPT.app/Contents/Resources/codex",
                                      "/Applications/Codex.app/Contents/Resources/codex",
                                      platform::JoinPath({"/home/u", "Applications/ChatGPT.app/Contents/Resources/codex"}),
                                      platform::JoinPath({"/home/u", "Applications/Codex.app/Contents/Resources/codex"})}));
  EXPECT_EQ(codexDesktopListFor("").size(), 2u);
}

}  // namespace
}  // namespace helpers_test
}  // namespace kelm::daemon
