/*
 * Checks the argument filters, the namespace patterns and the error text predicates for the Codex
 * command line. The argument tests pass word lists through the filters and compare the whole
 * returned list, so order counts as well as content. Where logging matters, a capturing handler
 * sits behind the logger and its records are compared too. The other tests go through tables or
 * single texts and need no state from one another.
 */
#include "agent/codex/codex_args.h"

#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

namespace kelm::agent {
namespace codex_args_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Args = std::vector<std::string>;

// Each record as "message|key=value|…" over the fields the filters log.
std::vector<std::string> warnings(const CaptureHandler& capture) {
  // The fields keep the order in which they were logged, so an expected string also fixes that
  // order, as in "…|namespace=mcp_servers|flag=-c|key=…".
  std::vector<std::string> out;
  for (const auto& r : capture.Records()) {
    std::string line = r.message;
    for (const auto& f : r.fields) line += "|" + f.key + "=" + f.value.Text();
    out.push_back(line);
  }
  return out;
}

// Neither blank nor "null", which is what makes a configuration managed and turns on the dropping
// of "mcp_servers" overrides.
constexpr const char* kManaged = R"({"mcpServers":{"files":{"command":"npx"}}})";

// Extra arguments come before custom ones in the result, and the drops are logged in that order as
// well. In the case "-c", "-c", "mcp_servers = {}", "x" the first "-c" takes the second as its
// value; that does not match, so the first stays and the second is looked at again as an option.
// Its value now matches, both words go, and "-c", "x" remain.
TEST(CodexLaunchArgs, NormalizeDropsListenAndManagedOverrides) {
  // The log is empty where nothing may be dropped, so a needless warning fails a case just as a
  // wrong list does.
  struct Case {
    const char* name;
    Args extra, custom;
    std::string mcp;
    Args want;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"listen in every spelling goes, other pairs stay",
       {"--listen", "ws://x", "-m", "gpt"},
       {"--listen=ws://y"},
       "",
       {"-m", "gpt"},
       {"custom_args: blocked protocol-critical flag, skipping|flag=--listen",
        "custom_args: blocked protocol-critical flag, skipping|flag=--listen"}},
      {"managed configuration drops mcp_servers overrides",
       {"-c", "mcp_servers.foo.command=x", "-c", "model=o3"},
       {"--config=mcp_servers={}"},
       kManaged,
       {"-c", "model=o3"},
       {"custom_args: blocked managed Codex config override|namespace=mcp_servers|flag=-c|key=mcp_servers.foo.command",
        "custom_args: blocked managed Codex config override|namespace=mcp_servers|flag=--config|key=mcp_servers"}},
      {"without a managed configuration they stay",
       {"-c", "mcp_servers.foo.command=x"},
       {"--config=mcp_servers={}"},
       "",
       {"-c", "mcp_servers.foo.command=x", "--config=mcp_servers={}"},
       {}},
      {"null is no managed configuration",
       {"-c", "mcp_servers.a=1"},
       {},
       " null ",
       {"-c", "mcp_servers.a=1"},
       {}},
      {"-c as the last argument stays", {}, {"-c"}, kManaged, {"-c"}, {}},
      {"a kept value is looked at again",
       {"-c", "-c", "mcp_servers = {}", "x"},
       {},
       kManaged,
       {"-c", "x"},
       {"custom_args: blocked managed Codex config override|namespace=mcp_servers|flag=-c|key=mcp_servers"}},
      {"keys that only begin like the namespace stay",
       {"-c", "mcp_servers_extra=1", "-c", " mcp_servers . x=1"},
       {},
       kManaged,
       {"-c", "mcp_servers_extra=1"},
       {"custom_args: blocked managed Codex config override|namespace=mcp_servers|flag=-c|key=mcp_servers . x"}},
      {"other flags holding the text stay", {"--profile", "mcp_servers.x=1"}, {}, kManaged,
       {"--profile", "mcp_servers.x=1"}, {}},
  };
  // A new handler for each case keeps the records of one out of the next, and the name in the
  // failure text tells which case broke.
  for (const auto& c : cases) {
    auto capture = std::make_shared<CaptureHandler>();
    Logger logger(capture);
    EXPECT_THAT(NormalizeCodexLaunchArgs(c.extra, c.custom, c.mcp, &logger), ElementsAreArray(c.want)) << c.name;
    EXPECT_THAT(warnings(*capture), ElementsAreArray(c.logged)) << c.name;
  }
}

// Covers both spellings of the fast-mode disable, the config override and a forbidden "--listen"
// in one call, next to "--disable other", which has to survive.
TEST(CodexLaunchArgs, BuildPutsFixedArgumentsFirstAndFastModeLast) {
  ExecOptions opts;
  opts.ExtraArgs = {"--listen", "ws://x", "-c", "features.fast_mode=false"};
  opts.CustomArgs = {"--disable", "fast_mode", "--disable", "other", "--disable=fast_mode"};
  opts.ServiceTier = "priority";
  auto capture = std::make_shared<CaptureHandler>();
  Logger logger(capture);
  EXPECT_THAT(buildCodexArgs(&logger, opts), ElementsAre("app-server", "--listen", "stdio://", "--disable", "other",
                                                         "--enable", "fast_mode"));
  // One for the pair "--disable", "fast_mode" and one for the single word "--disable=fast_mode";
  // "--disable other" adds none.
  EXPECT_EQ(capture->Count("codex: ignored lower-priority feature disable"), 2u);
  auto rec = capture->Find("custom_args: blocked managed Codex config override");
  // The record is dereferenced below, so the test has to stop here when it is absent.
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Find("namespace")->Text(), "features.fast_mode");
  EXPECT_EQ(rec->Find("key")->Text(), "features.fast_mode");

  // The tier is compared exactly: another spelling changes nothing.
  opts.ServiceTier = "Priority";
  // "--listen" and its value still go, since that filter does not depend on the tier, while the
  // fast-mode arguments stay and no "--enable" is added. The null logger also shows that filtering
  // works without one.
  EXPECT_THAT(buildCodexArgs(nullptr, opts),
              ElementsAre("app-server", "--listen", "stdio://", "-c", "features.fast_mode=false", "--disable",
                          "fast_mode", "--disable", "other", "--disable=fast_mode"));
  EXPECT_THAT(buildCodexArgs(nullptr, ExecOptions{}), ElementsAre("app-server", "--listen", "stdio://"));
}

// The cases probe the edges of each namespace: blanks around the dots, quoted keys, longer names
// with the same beginning, and a key that sits below another one.
TEST(CodexLaunchArgs, PatternsMatchTheirNamespaceOnly) {
  struct Case {
    const re2::RE2* re;
    const char* value;
    bool match;
  };
  // The table keeps pointers to these patterns, which works because the functions return
  // references and not temporaries.
  const re2::RE2& mcp = codexMcpServersOverridePattern();
  const re2::RE2& fast = codexFastModeOverridePattern();
  const re2::RE2& shell = codexShellEnvironmentPolicyOverridePattern();
  const std::vector<Case> cases = {
      {&mcp, "mcp_servers", true},
      {&mcp, "  mcp_servers .a.command=x", true},
      {&mcp, "mcp_servers= {}", true},
      {&mcp, "mcp_serversx=1", false},
      {&mcp, "x.mcp_servers=1", false},
      {&fast, "features.fast_mode", true},
      {&fast, "features . fast_mode = true", true},
      {&fast, "features.fast_mode_x=1", false},
      {&fast, "features.fast_mode.x=1", false},
      {&shell, "shell_environment_policy.inherit=all", true},
      {&shell, "\"shell_environment_policy\"={}", true},
      {&shell, "'shell_environment_policy'", true},
      {&shell, "profiles.work.shell_environment_policy.inherit=all", true},
      {&shell, "profiles . \"my work\" . shell_environment_policy . inherit = \"all\"", true},
      {&shell, "profiles.'w'.\"shell_environment_policy\"=1", true},
      {&shell, "profiles.\"\".shell_environment_policy=1", false},
      {&shell, "profiles.work.model=x", false},
      {&shell, "shell_environment_policy_x=1", false},
      {&shell, "profiles.a.b.shell_environment_policy=1", false},
  };
  // PartialMatch would find the text anywhere in the value, so the rejection of "x.mcp_servers=1"
  // shows that the pattern itself is anchored at the start.
  for (const auto& c : cases) EXPECT_EQ(re2::RE2::PartialMatch(c.value, *c.re), c.match) << c.value;
}

// The first pair reaches the shell policy through a quoted profile name with a blank in it and
// loses both words; the second pair names the same kind of table but another key and stays whole.
TEST(CodexLaunchArgs, ShellPolicyOverridesBelowAQuotedProfileGo) {
  Args in = {"-c", R"(profiles."my work".shell_environment_policy.inherit="all")", "-c", "profiles.work.model=x"};
  EXPECT_THAT(filterCodexConfigOverrides(in, codexShellEnvironmentPolicyOverridePattern(), "shell_environment_policy",
                                         nullptr),
              ElementsAre("-c", "profiles.work.model=x"));
  // An empty list gives an empty list, with no logger needed.
  EXPECT_TRUE(filterCodexConfigOverrides({}, codexShellEnvironmentPolicyOverridePattern(), "x", nullptr).empty());
}

// Both fragments have to be present: each one alone is refused, as is the empty text, and letter
// case plays no part.
TEST(CodexLaunchArgs, ErrorTextPredicates) {
  EXPECT_TRUE(CodexResumeOverflowError("codex thread/resume failed: codex process exited: bufio.Scanner: token too long"));
  EXPECT_TRUE(CodexResumeOverflowError("THREAD/RESUME FAILED ... Token Too Long"));
  EXPECT_FALSE(CodexResumeOverflowError("thread/resume failed: timeout"));
  EXPECT_FALSE(CodexResumeOverflowError("token too long"));
  EXPECT_FALSE(CodexResumeOverflowError(""));
  EXPECT_TRUE(CodexRetiredCompactionError("Remote compact task failed: POST /v1/Responses/Compact gone"));
  EXPECT_FALSE(CodexRetiredCompactionError("remote compact task failed"));
  EXPECT_FALSE(CodexRetiredCompactionError(""));
}

}  // namespace
}  // namespace codex_args_test
}  // namespace kelm::agent
