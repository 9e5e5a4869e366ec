/*
 * Checks how the run options are put together from the daemon's config, the task and the runner's
 * inputs, and how a run time is rendered. The option tests share two fixtures, one filling the
 * config and one the inputs, and vary only the provider or the task's resume state. Expected
 * values are mostly literals; where a helper supplies the value, the result is also compared with
 * that helper's own output. The duration test stands apart and uses neither fixture.
 */
#include "daemon/task/run/exec_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/config.h"
#include "daemon/support/thread_name.h"
#include "daemon/task/prompt/prompt_pieces.h"
#include "daemon/api/task_record.h"

namespace kelm::daemon::task {
namespace exec_options_test {
namespace {

using namespace std::chrono_literals;

// Each limit gets its own value, so an option filled from the wrong config member fails its
// comparison. AgentIdleWatchdog is set to 17min although no test expects that value: an idle
// watchdog taken from it would show up against the expected 0s or 16min.
Config testConfig() {
  Config cfg;
  cfg.AgentTimeout = 2h;
  cfg.CodexSemanticInactivityTimeout = 11min;
  cfg.CodexFirstTurnNoProgressTimeout = 12min;
  cfg.CodexHandshakeTimeout = 13s;
  cfg.CodexTurnInterruptTimeout = 14s;
  cfg.CodexThreadHandshakeTimeout = 15s;
  cfg.OpenCodeIdleWatchdog = 16min;
  cfg.AgentIdleWatchdog = 17min;
  cfg.ClaudeArgs = {"--claude"};
  cfg.CodexArgs = {"--codex"};
  cfg.CodebuddyArgs = {"--codebuddy"};
  cfg.QwenArgs = {"--qwen"};
  cfg.QwenpawArgs = {"--qwenpaw"};
  return cfg;
}

// Every input differs from its default, supplementAccepted included, which is false unless set; a
// member that the builder forgets to copy therefore can't pass by accident.
taskExecInputs testInputs(std::string provider) {
  taskExecInputs in;
  in.provider = std::move(provider);
  in.supplementAccepted = true;
  in.workDir = "/ws/w/r/workdir";
  in.model = "model-x";
  in.briefContent = "# Runtime brief\n";
  in.customArgs = {"--custom"};
  in.qwenpawWorkspace = "/ws/w/r/qwenpaw";
  in.mcpConfig = R"({"mcpServers":{}})";
  in.thinkingLevel = "high";
  in.serviceTier = "flex";
  in.openclawMode = "local";
  in.claudeSettingsPath = "/ws/w/r/settings.json";
  return in;
}

TEST(BuildTaskExecOptions, PerProviderMembers) {
  struct Case {
    std::string provider;
    bool inlineBrief;
    std::vector<std::string> extra;
    Duration idle;
  };
  // The columns are the provider, whether the brief becomes the system prompt, the extra arguments
  // and the idle watchdog. The rows "hermes" and "gemini" match none of the per-provider rules and
  // so pin the fallbacks: no system prompt, no extra arguments, no watchdog.
  const Case cases[] = {
      {"claude", false, {"--claude"}, 0s},      {"codex", false, {"--codex"}, 0s},
      {"codebuddy", false, {"--codebuddy"}, 0s}, {"qwen", false, {"--qwen"}, 0s},
      {"qwenpaw", true, {"--qwenpaw"}, 0s},      {"kimi", true, {}, 0s},
      {"traecli", true, {}, 0s},                 {"openclaw", true, {}, 0s},
      {"opencode", false, {}, 16min},            {"codearts", false, {}, 16min},
      {"hermes", false, {}, 0s},                 {"gemini", false, {}, 0s},
      {"Kimi", false, {}, 0s},  // provider names are exact
  };
  const Config cfg = testConfig();
  Task task;
  task.ID = "t1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    auto o = buildTaskExecOptions(cfg, task, testInputs(c.provider));
    EXPECT_EQ(o.SystemPrompt, c.inlineBrief ? "# Runtime brief\n" : "");
    EXPECT_EQ(o.ExtraArgs, c.extra);
    EXPECT_EQ(o.IdleWatchdogTimeout, c.idle);
  }
}

TEST(BuildTaskExecOptions, EveryMemberFromItsSource) {
  Config cfg = testConfig();
  Task task;
  task.ID = "t1";
  // Leading, trailing and repeated blanks plus a line break, so that the literal expected below
  // pins the folding to single spaces, while the comparison with deriveTaskThreadName pins where
  // the name comes from.
  task.ThreadName = "  Fix   the\nlogin bug ";
  task.PriorSessionID = "sess-1";
  auto o = buildTaskExecOptions(cfg, task, testInputs("claude"));
  EXPECT_TRUE(o.EnableTaskSupplement);
  EXPECT_EQ(o.Cwd, "/ws/w/r/workdir");
  EXPECT_EQ(o.Model, "model-x");
  EXPECT_EQ(o.ThreadName, "Fix the login bug");
  EXPECT_EQ(o.ThreadName, support::deriveTaskThreadName(task));
  EXPECT_EQ(o.MaxTurns, 0);
  EXPECT_EQ(o.Timeout, 2h);
  EXPECT_EQ(o.SemanticInactivityTimeout, 11min);
  EXPECT_EQ(o.FirstTurnNoProgressTimeout, 12min);
  EXPECT_EQ(o.HandshakeTimeout, 13s);
  EXPECT_EQ(o.TurnInterruptTimeout, 14s);
  EXPECT_EQ(o.ThreadHandshakeTimeout, 15s);
  EXPECT_EQ(o.ResumeSessionID, "sess-1");
  EXPECT_TRUE(o.ResumeExpected);
  EXPECT_EQ(o.CustomArgs, std::vector<std::string>{"--custom"});
  EXPECT_EQ(o.QwenpawWorkspace, "/ws/w/r/qwenpaw");
  EXPECT_EQ(o.McpConfig, R"({"mcpServers":{}})");
  EXPECT_EQ(o.ThinkingLevel, "high");
  EXPECT_EQ(o.ServiceTier, "flex");
  EXPECT_EQ(o.OpenclawMode, "local");
  EXPECT_EQ(o.ClaudeSettingsPath, "/ws/w/r/settings.json");

  // The copy is the options' own: the daemon's list stays as it was.
  o.ExtraArgs.push_back("--more");
  EXPECT_EQ(cfg.ClaudeArgs, std::vector<std::string>{"--claude"});

  // A zero timeout has to come through as zero instead of being replaced by some default. This
  // change is why cfg is not const in this test.
  cfg.AgentTimeout = 0s;
  EXPECT_EQ(buildTaskExecOptions(cfg, task, testInputs("claude")).Timeout, 0s);
}

TEST(BuildTaskExecOptions, ResumeMembersFollowTheTaskAsTheGatesLeftIt) {
  struct Case {
    std::string name, prior;
    bool unavailable;
    std::string chatSession, channel;
  };
  // The third row keeps its session id although resuming is marked unavailable: the builder still
  // passes "sess-1" on and expects a resume, since the flag governs only the notice. The fourth
  // row shows the reverse, a notice with no session to resume.
  const Case cases[] = {
      {"resumable issue task", "sess-1", false, "", ""},
      {"prior dropped by the gates", "", true, "", ""},
      {"server says resume unavailable", "sess-1", true, "", ""},
      {"no prior session at all", "", false, "", ""},
      {"slack chat", "sess-1", false, "chat-1", "slack"},
  };
  const Config cfg = testConfig();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Task task;
    task.ID = "t1";
    task.PriorSessionID = c.prior;
    task.PriorSessionResumeUnavailable = c.unavailable;
    task.ChatSessionID = c.chatSession;
    task.ChatChannelType = c.channel;
    auto o = buildTaskExecOptions(cfg, task, testInputs("codex"));
    EXPECT_EQ(o.ResumeSessionID, c.prior);
    EXPECT_EQ(o.ResumeExpected, !c.prior.empty());
    if (c.unavailable) {
      EXPECT_EQ(o.ResumeContinuityNotice, "");
    } else {
      // The prefix check proves that the notice has content; the equality below alone would also
      // hold if both sides were empty.
      EXPECT_TRUE(o.ResumeContinuityNotice.starts_with("## Session Continuity Notice\n\n"));
      EXPECT_EQ(o.ResumeContinuityNotice, sessionContinuityNoticeFor(task));
    }
  }
  // The notice names where the conversation can be read back.
  Task issue, slack;
  // The other task stays default-constructed, with no chat session, and is expected to get the
  // wording about comment history.
  slack.ChatSessionID = "c";
  slack.ChatChannelType = "slack";
  EXPECT_THAT(sessionContinuityNoticeFor(issue), ::testing::HasSubstr("comment history"));
  EXPECT_THAT(sessionContinuityNoticeFor(slack), ::testing::HasSubstr("kelm chat thread"));
}

TEST(AgentRunDurationText, WholeSecondsInTheCompactForm) {
  struct Case {
    Duration in;
    std::string want;
  };
  // The rows sit on both sides of the half-second limit: 499ms goes down to "0s" and 500ms up to
  // "1s". 59.999s rounds to 60s before formatting, so it carries into the minutes as "1m0s" and
  // never appears as "60s".
  const Case cases[] = {
      {0ns, "0s"},
      {499ms, "0s"},
      {500ms, "1s"},
      {64s + 500ms, "1m5s"},
      {65s + 499ms, "1m5s"},
      {59s + 999ms, "1m0s"},
      {2h, "2h0m0s"},
      {1h + 1min + 1s + 1ns, "1h1m1s"},
  };
  // The rows have no names, so a failure prints the input's tick count to tell which one it was.
  for (const Case& c : cases) EXPECT_EQ(agentRunDurationText(c.in), c.want) << c.in.count();
}

}  // namespace
}  // namespace exec_options_test
}  // namespace kelm::daemon::task
