/*
 * Feeds commands to the launch logger and the stderr writer and reads back what they logged
 * through a CaptureHandler, without starting a program. The record cases build a command whose
 * arguments follow the program name, pass the backend's own list beside it, and compare the
 * rendered argument list as text. They pin down the redaction rule: a positional word is shown
 * only if the command line is the launch prefix followed by the backend's own list.
 */
#include "agent/process/command_log.h"

#include <gtest/gtest.h>

namespace kelm::agent {
namespace command_log_test {
namespace {

TEST(CommandLogTest, SafeFlagNames) {
  // Length limit by example: two dashes plus 62 characters pass, while 63 characters give an empty
  // name and false. A value after "=" is cut off, so "--model=secret" yields just "--model".
  struct Case {
    std::string in, name;
    bool ok;
  } cases[] = {
      {"-m", "-m", true},
      {"--max-turns", "--max-turns", true},
      {"--model=secret", "--model", true},
      {"--a.b_c-1", "--a.b_c-1", true},
      {"--1x", "", false},
      {"-mm", "", false},
      {"--", "", false},
      {"--" + std::string(63, 'a'), "", false},
      {"--" + std::string(62, 'a'), "--" + std::string(62, 'a'), true},
      {"value", "", false},
      {"--bad$", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(safeAgentCommandFlagName(c.in), std::make_pair(c.name, c.ok)) << c.in;
}

TEST(CommandLogTest, AgentCommandRecord) {
  struct Case {
    std::string name;
    std::vector<std::string> prefix;
    std::vector<std::string> argv;  // after the program name
    std::vector<std::string> own;
    std::string want;
  } cases[] = {
      {"trusted subcommand", {}, {"acp", "--model", "m"}, {"acp", "--model", "m"}, "[acp --model <redacted>]"},
      {"with prefix", {"--profile=p"}, {"--profile=p", "acp"}, {"acp"}, "[--profile acp]"},
      {"arguments do not end with own", {}, {"acp", "x"}, {"acp", "--model"}, "[<redacted> <redacted>]"},
      {"prefix differs", {"--a"}, {"--b", "acp"}, {"acp"}, "[--b <redacted>]"},
  };
  // Trusted index 0 counts within the own list, so with one prefix word "acp" sits at position 1
  // of the logged arguments and is still shown. When prefix or tail differs, "acp" is redacted,
  // yet "--b" stays visible because flag names are judged by their form alone.
  for (const auto& c : cases) {
    auto capture = std::make_shared<CaptureHandler>();
    Config cfg;
    cfg.Logger = Logger(capture);
    cfg.provider = "kimi";
    cfg.LaunchPrefix = c.prefix;
    auto cmd = platform::Cmd::Command("/usr/bin/agent");
    cmd->Args.insert(cmd->Args.end(), c.argv.begin(), c.argv.end());
    logAgentCommand(cfg, cmd.get(), c.own, newAgentCommandLogArgs({{0, "acp"}}));
    auto rec = capture->Find("agent command");
    ASSERT_TRUE(rec) << c.name;
    EXPECT_EQ(rec->level, LogLevel::kInfo);
    EXPECT_EQ(rec->Find("args")->Text(), c.want) << c.name;
    EXPECT_EQ(rec->Find("arg_count")->Text(), std::to_string(c.argv.size())) << c.name;
    EXPECT_EQ(rec->Find("provider")->Text(), "kimi");
    EXPECT_EQ(rec->Find("exec")->Text(), "/usr/bin/agent");
    EXPECT_EQ(rec->Find("prompt_bytes"), nullptr);
  }
  auto capture = std::make_shared<CaptureHandler>();
  Config cfg;
  cfg.Logger = Logger(capture);
  auto cmd = platform::Cmd::Command("/usr/bin/agent", {"run"});
  logAgentCommandWithPrompt(cfg, cmd.get(), {"run"}, {}, 1234);
  auto rec = capture->Find("agent command");
  ASSERT_TRUE(rec);
  ASSERT_NE(rec->Find("prompt_bytes"), nullptr);
  EXPECT_EQ(rec->Find("prompt_bytes")->Text(), "1234");
  // A null command adds no record, so the count stays at the one from the call before.
  logAgentCommand(cfg, nullptr, {}, {});
  EXPECT_EQ(capture->Count("agent command"), 1u);
}

TEST(CommandLogTest, CommandAtCarriesPrefixAndLogger) {
  auto capture = std::make_shared<CaptureHandler>();
  Config cfg;
  cfg.Logger = Logger(capture);
  cfg.LaunchPrefix = {"--model=x"};
  Command c = commandAt(cfg, "/bin/agent");
  EXPECT_EQ(c.Path, "/bin/agent");
  EXPECT_EQ(c.Prefix, cfg.LaunchPrefix);
  ASSERT_TRUE(c.logger.has_value());
  // The command's logger is the configuration's: an overlap lands there.
  auto cmd = c.exec(Background(), {"--model", "y"});
  // Both settings of the flag stay in the arguments, prefix first; the overlap is logged, not
  // removed.
  EXPECT_EQ(cmd->Args, (std::vector<std::string>{"/bin/agent", "--model=x", "--model", "y"}));
  EXPECT_EQ(capture->Count("custom runtime fixed_args set a flag the runtime also sets; the runtime's value wins"), 1u);
}

TEST(CommandLogTest, LogWriterSkipsBlankChunks) {
  auto capture = std::make_shared<CaptureHandler>();
  auto w = newLogWriter(Logger(capture), "claude");
  auto n = w->Write("  \n\t ");
  ASSERT_TRUE(n);
  // The five blank bytes are reported as written although nothing is logged, so the caller sees no
  // short write.
  EXPECT_EQ(*n, 5u);
  ASSERT_TRUE(w->Write("  oops happened \n"));
  auto msgs = capture->Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0], "[claude:stderr] oops happened");
  EXPECT_EQ(capture->Records()[0].level, LogLevel::kDebug);
}

}  // namespace
}  // namespace command_log_test
}  // namespace kelm::agent
