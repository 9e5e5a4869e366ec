/*
 * Checks the exact argument vector, including its order, and the number of warnings logged for
 * dropped user flags. Expected lists are built by appending to one copy of the fixed flags, so a
 * change to those flags has to be made here as well. A capturing log handler stands in for the
 * real log and is counted after the build.
 */
#include "agent/backends/claude/claude_args.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelm::agent {
namespace claude_args_test {
namespace {

using Args = std::vector<std::string>;

const Args kFixed = {"-p",        "--output-format",   "stream-json",       "--input-format",   "stream-json",
                     "--verbose", "--permission-mode", "bypassPermissions", "--disallowedTools", "AskUserQuestion"};

// Takes the first list by value, so kFixed itself stays unchanged between tests.
Args concat(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ClaudeArgsTest, FullExampleInOrder) {
  ExecOptions opts;
  opts.Model = "sonnet";
  opts.ThinkingLevel = "max";
  opts.MaxTurns = 3;
  opts.ResumeSessionID = "sess-1";
  // An empty server map still counts as a managed configuration and brings in
  // "--strict-mcp-config".
  opts.McpConfig = R"({"mcpServers":{}})";
  opts.ExtraArgs = {"--append-system-prompt", "be brief"};
  // The single quotes around this argument are gone in the expected list: the filter unquotes what
  // it keeps.
  opts.CustomArgs = {"'--add-dir=/repo'"};
  opts.ClaudeSettingsPath = "/etc/settings.json";
  auto log = std::make_shared<CaptureHandler>();
  Logger logger(log);
  EXPECT_EQ(buildClaudeArgs(&logger, opts),
            concat(kFixed, {"--strict-mcp-config", "--model", "sonnet", "--effort", "max", "--max-turns", "3",
                            "--resume", "sess-1", "--append-system-prompt", "be brief", "--add-dir=/repo",
                            "--settings", "/etc/settings.json"}));
  // Default options add nothing, neither an empty value nor a bare flag.
  EXPECT_EQ(buildClaudeArgs(&logger, ExecOptions{}), kFixed);
  EXPECT_EQ(log->Count("custom_args: blocked protocol-critical flag, skipping"), 0u);
}

TEST(ClaudeArgsTest, BlockedUserArguments) {
  struct Case {
    std::string name;
    Args custom;
    std::string settingsPath;
    Args kept;
    // Counts blocked flags, not dropped words: the case with "--effort low" drops seven words but
    // expects four warnings.
    size_t warnings;
  };
  // The cases differ in whether a blocked flag takes the next word with it. "--output-format json"
  // loses both words, "--output-format=json" is one word and leaves "--foo" alone, and "-p" has no
  // value, so "hello" survives.
  const Case cases[] = {
      {"flag=value dropped alone", {"--output-format=json", "--foo"}, "", {"--foo"}, 1},
      {"flag and its value", {"--output-format", "json", "--foo"}, "", {"--foo"}, 1},
      {"-p stands alone", {"-p", "hello"}, "", {"hello"}, 1},
      {"effort, permission mode, input format, mcp file",
       {"--effort", "low", "--permission-mode", "plan", "--input-format=text", "--mcp-config", "x.json"},
       "",
       {},
       4},
      {"settings pass without a settings file", {"--settings", "mine.json"}, "", {"--settings", "mine.json"}, 0},
      {"settings blocked with a settings file", {"--settings", "mine.json", "--x"}, "/s.json", {"--x"}, 1},
      {"model, resume and turns pass", {"--model", "m", "--resume", "r", "--max-turns", "9"}, "",
       {"--model", "m", "--resume", "r", "--max-turns", "9"}, 0},
  };
  for (const auto& c : cases) {
    auto log = std::make_shared<CaptureHandler>();
    Logger logger(log);
    ExecOptions opts;
    opts.CustomArgs = c.custom;
    opts.ClaudeSettingsPath = c.settingsPath;
    Args want = concat(kFixed, c.kept);
    // The run's own settings file comes after the kept words, even where the user's "--settings"
    // was dropped.
    if (!c.settingsPath.empty()) want = concat(want, {"--settings", c.settingsPath});
    EXPECT_EQ(buildClaudeArgs(&logger, opts), want) << c.name;
    EXPECT_EQ(log->Count("custom_args: blocked protocol-critical flag, skipping"), c.warnings) << c.name;
  }
}

TEST(ClaudeArgsTest, RootPreflightNeverFailsHere) {
  EXPECT_TRUE(argsRequestBypassPermissions(kFixed));
  EXPECT_TRUE(argsRequestBypassPermissions({"--dangerously-skip-permissions"}));
  EXPECT_FALSE(argsRequestBypassPermissions({"--permission-mode", "plan"}));
  EXPECT_TRUE(claudeRootSudoPreflight(kFixed, {}).has_value());
}

}  // namespace
}  // namespace claude_args_test
}  // namespace kelm::agent
