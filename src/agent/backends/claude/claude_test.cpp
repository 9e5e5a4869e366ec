#include "agent/backends/claude/claude.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/process/process_tree.h"
#include "agent/backends/claude/claude_supplement.h"
#include "agent/registry.h"
#include "agent/stream/stream_frame.h"
#include "agent/version.h"
#include "platform/links.h"
#include "platform/test_util.h"
#include "base/gofmt.h"
#include "support/fake_agents.h"
#include "support/local_checks.h"
#include "support/process_group.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "agent/process/start_budget_test_support.h"

namespace kelm::agent {
namespace claude_test {
namespace {

using json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

json out(const json& event) { return {{"stdout", event}}; }
json systemInit(const std::string& sid) { return out({{"type", "system"}, {"subtype", "init"}, {"session_id", sid}}); }
json assistantText(const std::string& text) {
  return out({{"type", "assistant"},
              {"message", {{"role", "assistant"}, {"content", json::array({{{"type", "text"}, {"text", text}}})}}}});
}
json resultEvent(const std::string& text, const std::string& sid = "s1", bool isError = false) {
  json r = {{"type", "result"}, {"subtype", "success"}, {"result", text}, {"is_error", isError}};
  if (!sid.empty()) r["session_id"] = sid;
  return out(r);
}
json modelUsageResult(const std::string& sid, const json& modelUsage) {
  return out({{"type", "result"}, {"result", "done"}, {"session_id", sid}, {"modelUsage", modelUsage}});
}
json mu(int in, int outTokens, int cacheRead = 0, int cacheWrite = 0) {
  return {{"inputTokens", in},
          {"outputTokens", outTokens},
          {"cacheReadInputTokens", cacheRead},
          {"cacheCreationInputTokens", cacheWrite}};
}
const json kReadPrompt = {{"read_until", {{"type", "user"}}}};
const json kReadEOF = {{"read_eof", true}};

struct Outcome {
  std::vector<Message> messages;
  ::kelm::agent::Result result;
  int results = 0;
  test::FakeAgentRecord record;
  pid_t pid = -1;

  std::vector<std::string> of(const MessageType& type) const {
    std::vector<std::string> outv;
    for (const auto& m : messages) {
      if (m.Type == type) outv.push_back(m.Content);
    }
    return outv;
  }
};

class ClaudeBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::kelm::test::MakeTempDir("kelm-claude-");
    ASSERT_FALSE(dir_.empty());
    auto path = test::InstallFakeAgent(dir_ + "/bin", "claude", "stream");
    ASSERT_TRUE(path.has_value()) << path.error().Message();
    exe_ = *path;
    setClaudeTerminateGrace(std::chrono::milliseconds(500));
  }
  void TearDown() override {
    setClaudeTerminateGrace(Duration::zero());
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  claudeBackend backend(const json& scenario) {
    Config cfg;
    cfg.ExecutablePath = exe_;
    cfg.Env = {{std::string(test::kFakeAgentScenarioVar), scenario.dump()},
               {std::string(test::kFakeAgentRecordDirVar), dir_},
               {"CLAUDE_CONFIG_DIR", dir_ + "/claude-config"}};
    for (const auto& [k, v] : extraEnv_) cfg.Env[k] = v;
    cfg.Logger = Logger(capture_);
    claudeBackend b(cfg);
    b.waitDelay = std::chrono::seconds(2);
    if (clock_) b.clock = clock_;
    b.supplementQueued = supplementQueued_;
    return b;
  }

  kelm::Result<Session> Start(const json& scenario, ExecOptions opts, const Context& ctx = Background(),
                              const std::string& prompt = "do the task") {
    auto b = backend(scenario);
    return b.Execute(ctx, prompt, std::move(opts));
  }

  // Reads the run to its end: messages as they come (unless drainFirst is
  // false, then only after the Result), then the one Result.
  Outcome Finish(Session s, bool readMessagesFirst = true, const std::function<void(const Message&)>& onMessage = {}) {
    Outcome o;
    EXPECT_EQ(static_cast<bool>(s.Supplement), supplementExpected_);
    EXPECT_EQ(static_cast<bool>(s.SupplementReady), supplementExpected_);
    EXPECT_FALSE(s.ToolActivity || s.InterruptBackgroundTools || s.TerminalObserved);
    if (readMessagesFirst) {
      while (auto m = s.Messages->recv(Background())) {
        o.messages.push_back(*m);
        if (onMessage) onMessage(*m);
      }
    }
    while (auto r = s.Result->recv(Background())) {
      o.result = *r;
      ++o.results;
    }
    while (auto m = s.Messages->recv(Background())) o.messages.push_back(*m);
    EXPECT_TRUE(s.Messages->closed());
    EXPECT_TRUE(s.Result->closed());
    EXPECT_EQ(o.results, 1);
    if (auto started = capture_->Find("claude started")) {
      if (const auto* pid = started->Find("pid")) o.pid = static_cast<pid_t>(std::stol(pid->Text()));
    }
    EXPECT_GT(o.pid, 0);
    EXPECT_FALSE(test::ProcessGroupAlive(o.pid)) << "processes of the run are still alive";
    auto rec = test::ReadFakeAgentRecord(dir_);
    EXPECT_TRUE(rec.has_value());
    if (rec) o.record = *rec;
    return o;
  }

  Outcome Run(const json& scenario, ExecOptions opts = {}, const Context& ctx = Background()) {
    auto s = Start(scenario, std::move(opts), ctx);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    if (!s) return {};
    return Finish(*s);
  }

  std::string sessionFile(const std::string& project, const std::string& id) {
    return dir_ + "/claude-config/projects/" + project + "/" + id + ".jsonl";
  }
  void writeSessionFile(const std::string& path, const std::string& text, int ageSeconds) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
    auto when = std::chrono::system_clock::now() - std::chrono::seconds(ageSeconds);
    ASSERT_TRUE(platform::Chtimes(path, when, when));
  }

  std::string dir_;
  std::string exe_;
  std::map<std::string, std::string> extraEnv_;
  Clock* clock_ = nullptr;
  std::function<void()> supplementQueued_;
  bool supplementExpected_ = false;  // whether Finish expects Supplement and SupplementReady
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
};

TEST_F(ClaudeBackendTest, ArgumentsPromptMcpFileAndInputClosedAfterResult) {
  json scenario = {
      {{"copy_file", "{arg-after:--mcp-config}"}, {"to", "{env:FAKE_AGENT_RECORD_DIR}/mcp-seen.json"}},
      kReadPrompt,
      systemInit("s1"),
      resultEvent("all done"),
      kReadEOF,  // ends only because the backend closes input after the result
  };
  ExecOptions opts;
  opts.Cwd = dir_;
  opts.Model = "opus";
  opts.ThinkingLevel = "high";
  opts.MaxTurns = 3;
  opts.ResumeSessionID = "abc";
  opts.McpConfig = R"({"mcpServers":{"fs":{"command":"fs-server"}}})";
  opts.ExtraArgs = {"--verbose"};
  opts.CustomArgs = {"--output-format=json", "--disallowedTools", "Bash"};
  Outcome o = Run(scenario, opts);

  EXPECT_EQ(o.result.Status, ResultCompleted) << o.result.Error;
  EXPECT_EQ(o.result.Output, "all done");
  EXPECT_EQ(o.result.SessionID, "s1");
  ASSERT_GE(o.record.argv.size(), 2u);
  std::vector<std::string> args(o.record.argv.begin() + 1, o.record.argv.end());
  ASSERT_EQ(args.size(), 24u);
  const std::string mcpPath = args.back();
  EXPECT_EQ(args, (std::vector<std::string>{"-p", "--output-format", "stream-json", "--input-format", "stream-json",
                                            "--verbose", "--permission-mode", "bypassPermissions",
                                            "--disallowedTools", "AskUserQuestion", "--strict-mcp-config", "--model",
                                            "opus", "--effort", "high", "--max-turns", "3", "--resume", "abc",
                                            "--verbose", "--disallowedTools", "Bash", "--mcp-config", mcpPath}));
  // The file existed while the agent ran and is gone once the Result is in.
  std::ifstream seen(dir_ + "/mcp-seen.json");
  std::string seenText((std::istreambuf_iterator<char>(seen)), std::istreambuf_iterator<char>());
  EXPECT_THAT(seenText, HasSubstr("fs-server"));
  EXPECT_FALSE(fs::exists(mcpPath));
  EXPECT_FALSE(fs::exists(fs::path(mcpPath).parent_path()));

  // One prompt line, as a user message.
  ASSERT_EQ(o.record.stdin_lines.size(), 1u);
  EXPECT_EQ(o.record.stdin_lines[0],
            nlohmann::json::parse(R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"do the task"}]}})"));
  // No session file for "abc": the run goes on without a baseline.
  EXPECT_EQ(capture_->Count("claude usage baseline unavailable; falling back to reported totals"), 1u);
  auto summary = capture_->Find("agent stream protocol summary");
  ASSERT_TRUE(summary.has_value());
  ASSERT_EQ(summary->fields.size(), 19u);
  EXPECT_EQ(summary->fields[0].key, "provider");
  EXPECT_EQ(summary->fields[18].key, "unreadable_assistant_count");
  EXPECT_EQ(summary->Find("event_count")->Text(), "2");
}

// A thread of the run that cannot be made (the input writer, the context
// watcher, the run worker) fails the start with the start error, and the
// child started for it is gone when Execute returns. The first budget large
// enough runs the turn to its Result.
TEST_F(ClaudeBackendTest, AThreadThatCannotBeMadeFailsTheStartAndLeavesNoProcess) {
  const json scenario = {kReadPrompt, systemInit("s1"), resultEvent("all done"), kReadEOF};
  // Threads a process keeps once made are made before any limit.
  (void)Run(scenario);
  extraEnv_["CLAUDE_RUN_MARK"] = dir_;
  const std::string mark = "CLAUDE_RUN_MARK=" + dir_;
  auto b = backend(scenario);
  auto [refused, session] = SweepStartBudgets<Session>(
      [&](const Context& watched) { return b.Execute(watched, "do the task", ExecOptions{}); }, mark);
  EXPECT_GE(refused, 3) << "the input writer, the context watcher and the run worker each need a thread";
  ASSERT_TRUE(session.has_value());
  Outcome o = Finish(*session);
  EXPECT_EQ(o.result.Status, ResultCompleted) << o.result.Error;
  EXPECT_THAT(test::ProcessesWithEnv(mark), ::testing::IsEmpty());
}

TEST_F(ClaudeBackendTest, EventsBecomeMessagesAndUsage) {
  json usage = {{"input_tokens", 10}, {"output_tokens", 99}, {"cache_read_input_tokens", 3},
                {"cache_creation_input_tokens", 2}};
  json turn = {{"type", "assistant"},
               {"message",
                {{"id", "m1"},
                 {"model", "opus"},
                 {"usage", usage},
                 {"content", json::array({{{"type", "text"}, {"text", "Hello "}},
                                          {{"type", "thinking"}, {"text", "hmm"}},
                                          {{"type", "text"}, {"text", "world"}},
                                          {{"type", "tool_use"}, {"id", "t1"}, {"name", "Bash"},
                                           {"input", {{"command", "ls"}}}}})}}}};
  json repeated = turn;  // the same message id again: its usage counts once
  repeated["message"]["content"] = json::array({{{"type", "text"}, {"text", "again"}}});
  json subAgent = {{"type", "assistant"},
                   {"parent_tool_use_id", "t1"},
                   {"message",
                    {{"id", "m9"}, {"model", "opus"}, {"usage", usage},
                     {"content", json::array({{{"type", "text"}, {"text", "from the sub-agent"}}})}}}};
  json scenario = {
      kReadPrompt,
      systemInit("s1"),
      out(turn),
      out(repeated),
      // Unreadable turns: a message that is no object, a block of no known type.
      out({{"type", "assistant"}, {"message", "not a message"}}),
      out({{"type", "assistant"}, {"message", {{"content", json::array({{{"type", "image"}}})}}}}),
      out(subAgent),
      {{"stdout_raw", R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"a \"quoted\"\nline"}]}})"}},
      {{"stdout_raw", "not json"}},
      {{"stdout_raw", R"({"type":"log","log":{"level":"warn","message":"careful"}})"}},
      out({{"type", "result"}, {"result", ""}, {"session_id", "s1"}}),
  };
  Outcome o = Run(scenario, ExecOptions{.Model = "opus"});

  EXPECT_EQ(o.result.Status, ResultCompleted) << o.result.Error;
  EXPECT_EQ(o.of(MessageText), (std::vector<std::string>{"Hello ", "world", "again", "from the sub-agent"}));
  EXPECT_EQ(o.of(MessageThinking), (std::vector<std::string>{"hmm"}));
  ASSERT_FALSE(o.messages.empty());
  EXPECT_EQ(o.messages[0].Type, MessageStatus);
  EXPECT_EQ(o.messages[0].SessionID, "s1");
  const Message* toolUse = nullptr;
  const Message* toolResult = nullptr;
  const Message* logMsg = nullptr;
  for (const auto& m : o.messages) {
    if (m.Type == MessageToolUse) toolUse = &m;
    if (m.Type == MessageToolResult) toolResult = &m;
    if (m.Type == MessageLog) logMsg = &m;
  }
  ASSERT_TRUE(toolUse && toolResult && logMsg);
  EXPECT_EQ(toolUse->Tool, "Bash");
  EXPECT_EQ(toolUse->CallID, "t1");
  EXPECT_EQ(toolUse->Input.at("command"), "ls");
  EXPECT_EQ(toolResult->CallID, "t1");
  EXPECT_EQ(toolResult->Output, R"("a \"quoted\"\nline")");
  EXPECT_EQ(logMsg->Level, "warn");
  EXPECT_EQ(logMsg->Content, "careful");
  // Input and cache counts once for m1, none for the sub-agent, never the
  // output tokens of assistant events (the result carried no usage).
  ASSERT_EQ(o.result.Usage.size(), 1u);
  EXPECT_EQ(o.result.Usage.at("opus"), (TokenUsage{.InputTokens = 10, .CacheReadTokens = 3, .CacheWriteTokens = 2}));
  // An empty result text falls back to the last turn without a tool call.
  EXPECT_EQ(o.result.Output, "from the sub-agent");
  auto summary = capture_->Find("agent stream protocol summary");
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->Find("invalid_event_count")->Text(), "1");
  EXPECT_EQ(summary->Find("assistant_event_count")->Text(), "5");
  EXPECT_EQ(summary->Find("tool_use_count")->Text(), "1");
  EXPECT_EQ(summary->Find("unreadable_assistant_count")->Text(), "2");
}

TEST_F(ClaudeBackendTest, HowRunsEnd) {
  json asyncResult = {{"stdout_raw",
                       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":{"status":"async_launched"}}]}})"}};
  struct Case {
    std::string name;
    json scenario;
    std::string status;
    std::string error;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"no result", {kReadPrompt, assistantText("partial")}, ResultFailed, "claude stream ended without terminal result"},
      {"error result without text",
       {kReadPrompt, resultEvent("", "s1", true)},
       ResultFailed,
       "claude returned an error result without details"},
      {"result then exit 2",
       {kReadPrompt, resultEvent("fine"), {{"exit", 2}}},
       ResultFailed,
       "claude exited with error: exit status 2"},
      {"failure with stderr",
       {kReadPrompt, {{"stderr", "boom: config broken"}}, {{"exit", 1}}},
       ResultFailed,
       "claude exited with error: exit status 1; claude stderr: boom: config broken"},
      {"secret on stderr",
       {kReadPrompt, {{"stderr", "token ghp_abcdefghijklmnopqrstuvwxyz0123456789 rejected"}}, {{"exit", 1}}},
       ResultFailed,
       "claude exited with error: exit status 1; claude stderr: token [REDACTED GITHUB TOKEN] rejected"},
      {"prompt too long",
       {kReadPrompt, out({{"type", "result"}, {"result", " Prompt is too long "}, {"terminal_reason", "prompt_too_long"}})},
       ResultFailed,
       "claude ended the turn with terminal_reason=prompt_too_long: the session's context window is exhausted and "
       "compaction could not recover it (Prompt is too long)"},
      {"async launch", {kReadPrompt, asyncResult, resultEvent("ok")}, ResultFailed, kClaudeAsyncLaunchFailure},
      {"line over 32 MiB",
       {kReadPrompt, {{"stdout_fill", (size_t(32) << 20) + 10}}, resultEvent("never read")},
       ResultFailed,
       "claude stdout read error: token too long"},
      {"completed", {kReadPrompt, assistantText("text"), resultEvent("answer")}, ResultCompleted, "", "answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->Clear();
    Outcome o = Run(c.scenario);
    EXPECT_EQ(o.result.Status, c.status);
    EXPECT_EQ(o.result.Error, c.error);
    EXPECT_EQ(o.result.Output, c.output);
  }
}

TEST_F(ClaudeBackendTest, DeadlineOnTheFakeClockTimesOut) {
  FakeClock clock;
  clock_ = &clock;
  ExecOptions opts;
  opts.Timeout = std::chrono::minutes(30);
  auto s = Start({kReadPrompt, resultEvent("done early"), systemInit("s1"), {{"hang", true}}}, opts);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  // The status message comes after the result line: the deadline passes
  // once the result is in, and still decides the run.
  auto status = s->Messages->recv(Background());
  ASSERT_TRUE(status.has_value());
  ASSERT_EQ(status->Type, MessageStatus);
  clock.Advance(std::chrono::minutes(30));
  std::atomic<bool> done{false};
  // The watcher waits for the tree on the fake clock; keep time moving.
  std::thread pump([&] {
    while (!done.load()) {
      clock.Advance(std::chrono::milliseconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  Outcome o = Finish(*s);
  done = true;
  pump.join();
  EXPECT_EQ(o.result.Status, ResultTimeout);
  EXPECT_EQ(o.result.Error, "claude timed out after 30m0s");
  EXPECT_EQ(o.result.Output, "");
}

TEST_F(ClaudeBackendTest, CancelEndsAgentAndGrandchildren) {
  auto [ctx, cancel] = WithCancel(Background());
  json scenario = {kReadPrompt,
                   {{"spawn", {{"sleep_ms", 60000}, {"hold_stdout", true}}}},
                   {{"spawn", {{"sleep_ms", 60000}, {"ignore_term", true}}}},
                   systemInit("s1"),
                   {{"hang", true}}};
  auto s = Start(scenario, {}, ctx);
  ASSERT_TRUE(s.has_value());
  Outcome o = Finish(*s, true, [&](const Message& m) {
    if (m.Type == MessageStatus) cancel();
  });
  EXPECT_EQ(o.result.Status, ResultAborted);
  EXPECT_EQ(o.result.Error, "execution cancelled");
  EXPECT_EQ(o.result.SessionID, "s1");
  // Both grandchildren were in the run's group, which Finish found empty.
  std::ifstream in(dir_ + "/grandchildren.txt");
  int pid = 0, count = 0;
  while (in >> pid) ++count;
  EXPECT_EQ(count, 2);
}

TEST_F(ClaudeBackendTest, TreeThatIgnoresTerminateIsKilledAfterTheGrace) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no terminate signal to ignore: the run's job object is ended at once, with no grace";
#endif
  FakeClock clock;
  clock_ = &clock;
  setClaudeTerminateGrace(std::chrono::seconds(5));
  auto [ctx, cancel] = WithCancel(Background());
  auto s = Start({{{"ignore_term", true}}, kReadPrompt, systemInit("s1"), {{"hang", true}}}, {}, ctx);
  ASSERT_TRUE(s.has_value());
  auto first = s->Messages->recv(Background());
  ASSERT_TRUE(first.has_value());
  cancel();
  // The watcher sent the terminate signal and waits on the clock; the agent
  // ignores it, so nothing ends before the grace has passed.
  ASSERT_TRUE(clock.BlockUntil(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(s->Result->try_recv().has_value());
  EXPECT_TRUE(test::ProcessGroupAlive(static_cast<pid_t>(
      std::stol(capture_->Find("claude started")->Find("pid")->Text()))));
  std::atomic<bool> done{false};
  std::thread pump([&] {
    while (!done.load()) {
      clock.Advance(std::chrono::milliseconds(100));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  Outcome o = Finish(*s);
  done = true;
  pump.join();
  EXPECT_EQ(o.result.Status, ResultAborted);
}

TEST_F(ClaudeBackendTest, PromptWriteFailure) {
  // A prompt larger than the pipe buffer blocks until the agent closes its
  // input, so the write fails for certain.
  const std::string bigPrompt(std::size_t(1) << 20, 'p');
  struct Case {
    std::string name;
    json scenario;
    std::string status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"before a session id",
       {{{"close_stdin", true}}, {{"sleep_ms", 200}}, resultEvent("ok", "")},
       ResultFailed,
       "write claude input: write: broken pipe"},
      {"after a session id",
       {systemInit("s1"), {{"close_stdin", true}}, {{"sleep_ms", 200}}, resultEvent("ok", "s1")},
       ResultCompleted,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->Clear();
    auto s = Start(c.scenario, {}, Background(), bigPrompt);
    ASSERT_TRUE(s.has_value());
    Outcome o = Finish(*s);
    EXPECT_EQ(o.result.Status, c.status);
    // On a slow machine the result may close the input before the writer
    // got to it; either way the prompt was not delivered.
    if (c.error.empty() || o.result.Error != "write claude input: input closed") {
      EXPECT_EQ(o.result.Error, c.error);
    }
  }
}

TEST_F(ClaudeBackendTest, UnreadMessagesBeyondTheQueueAreDropped) {
  json scenario = {kReadPrompt, {{"repeat", 300}, {"step", assistantText("x")}}, resultEvent("done")};
  auto s = Start(scenario, {});
  ASSERT_TRUE(s.has_value());
  Outcome o = Finish(*s, /*readMessagesFirst=*/false);
  EXPECT_EQ(o.result.Status, ResultCompleted);
  EXPECT_EQ(o.messages.size(), kMessageQueueCapacity);
  EXPECT_EQ(capture_->Count("agent messages dropped: queue full"), 1u);
}

TEST_F(ClaudeBackendTest, ControlRequestsAreAllowedInTheForeground) {
  json scenario = {
      kReadPrompt,
      out({{"type", "control_request"},
           {"request_id", "r1"},
           {"request", {{"subtype", "can_use_tool"}, {"tool_name", "Bash"},
                        {"input", {{"command", "sleep 1"}, {"run_in_background", true}}}}}}),
      {{"read_until", {{"type", "control_response"}, {"response", {{"request_id", "r1"}}}}}},
      out({{"type", "control_request"},
           {"request_id", "r2"},
           {"request", {{"subtype", "can_use_tool"}, {"tool_name", "Read"}, {"input", {{"run_in_background", "true"}}}}}}),
      {{"read_until", {{"type", "control_response"}, {"response", {{"request_id", "r2"}}}}}},
      resultEvent("done"),
  };
  Outcome o = Run(scenario);
  EXPECT_EQ(o.result.Status, ResultCompleted) << o.result.Error;
  ASSERT_EQ(o.record.stdin_lines.size(), 3u);
  EXPECT_EQ(o.record.stdin_lines[1],
            nlohmann::json::parse(R"({"type":"control_response","response":{"subtype":"success","request_id":"r1",
                "response":{"behavior":"allow","updatedInput":{"command":"sleep 1","run_in_background":false}}}})"));
  // Only the JSON value true is forced; the text "true" stays.
  EXPECT_EQ(o.record.stdin_lines[2]["response"]["response"]["updatedInput"]["run_in_background"], "true");
  EXPECT_EQ(capture_->Count("claude: forced foreground tool execution"), 1u);
}

TEST_F(ClaudeBackendTest, ResumedRunReportsUsageSinceTheNewerSessionFile) {
  // The same session under two projects: the newer file is the baseline.
  writeSessionFile(sessionFile("a", "sess"),
                   R"({"type":"cost-state","modelUsage":{"opus":{"inputTokens":500,"outputTokens":50}}})" "\n", 100);
  writeSessionFile(sessionFile("b", "sess"),
                   "{\"type\":\"user\"}\n"
                   R"({"type":"cost-state","modelUsage":{"opus":{"inputTokens":100,"outputTokens":10}}})" "\n"
                   "{\"type\":\"assistant\"}\n",
                   10);
  json scenario = {kReadPrompt, systemInit("sess"),
                   modelUsageResult("sess", {{"opus", mu(130, 15, 7)}, {"haiku", mu(4, 1)}})};
  ExecOptions opts;
  opts.ResumeSessionID = "sess";
  Outcome o = Run(scenario, opts);
  EXPECT_EQ(o.result.Status, ResultCompleted) << o.result.Error;
  EXPECT_EQ(o.result.SessionID, "sess");
  EXPECT_EQ(capture_->Count("claude usage baseline unavailable; falling back to reported totals"), 0u);
  ASSERT_EQ(o.result.Usage.size(), 2u);
  EXPECT_EQ(o.result.Usage.at("opus"), (TokenUsage{.InputTokens = 30, .OutputTokens = 5, .CacheReadTokens = 7}));
  EXPECT_EQ(o.result.Usage.at("haiku"), (TokenUsage{.InputTokens = 4, .OutputTokens = 1}));
}

TEST_F(ClaudeBackendTest, FinalCostStateWithoutResult) {
  const std::string base = R"({"type":"cost-state","modelUsage":{"opus":{"inputTokens":100,"outputTokens":10}}})" "\n";
  const std::string appended = R"({"type":"cost-state","modelUsage":{"opus":{"inputTokens":160,"outputTokens":25}}})" "\n";
  json streamTurn = out({{"type", "assistant"},
                         {"message", {{"id", "m1"}, {"model", "opus"}, {"usage", {{"input_tokens", 7}}},
                                      {"content", json::array({{{"type", "text"}, {"text", "hi"}}})}}}});
  struct Case {
    std::string name;
    json fileStep;
    TokenUsage want;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"appended cost state",
       {{"write_file", sessionFile("p", "sess")}, {"text", appended}, {"append", true}},
       TokenUsage{.InputTokens = 60, .OutputTokens = 15},
       false},
      {"replaced file",
       {{"write_file", sessionFile("p", "sess")}, {"text", base + appended}, {"replace", true}},
       TokenUsage{.InputTokens = 7},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->Clear();
    writeSessionFile(sessionFile("p", "sess"), base, 10);
    ExecOptions opts;
    opts.ResumeSessionID = "sess";
    Outcome o = Run({kReadPrompt, systemInit("sess"), streamTurn, c.fileStep}, opts);
    EXPECT_EQ(o.result.Status, ResultFailed);
    EXPECT_EQ(o.result.Error, "claude stream ended without terminal result");
    ASSERT_EQ(o.result.Usage.size(), 1u);
    EXPECT_EQ(o.result.Usage.at("opus"), c.want);
    auto warning = capture_->Find("claude final cost state unavailable; keeping stream usage fallback");
    EXPECT_EQ(warning.has_value(), c.warned);
    if (warning) {
      EXPECT_EQ(warning->Find("error")->Text(), "Claude session file was replaced during execution");
    }
  }
}

TEST_F(ClaudeBackendTest, RefusedResumeDropsTheSessionAndTheBaseline) {
  writeSessionFile(sessionFile("p", "old"),
                   R"({"type":"cost-state","modelUsage":{"opus":{"inputTokens":100,"outputTokens":10}}})" "\n", 10);
  json scenario = {kReadPrompt, {{"stderr", "No conversation found with session ID: old"}},
                   out({{"type", "result"}, {"is_error", true}, {"result", "resume failed"}, {"session_id", "new"},
                        {"modelUsage", {{"opus", mu(150, 20)}}}})};
  ExecOptions opts;
  opts.ResumeSessionID = "old";
  Outcome o = Run(scenario, opts);
  EXPECT_EQ(o.result.Status, ResultFailed);
  EXPECT_EQ(o.result.Error, "resume failed; claude stderr: No conversation found with session ID: old");
  EXPECT_TRUE(o.result.ResumeRejected);
  EXPECT_EQ(o.result.SessionID, "");
  // Recounted without the baseline of a session that was not continued.
  ASSERT_EQ(o.result.Usage.size(), 1u);
  EXPECT_EQ(o.result.Usage.at("opus"), (TokenUsage{.InputTokens = 150, .OutputTokens = 20}));
  EXPECT_EQ(capture_->Count("claude resume was rejected; dropping session id and signalling fresh-session retry"), 1u);
}

TEST_F(ClaudeBackendTest, StartFailures) {
  Config cfg;
  cfg.ExecutablePath = dir_ + "/bin/missing-claude";
  cfg.Logger = Logger(capture_);
  claudeBackend b(cfg);
  auto s = b.Execute(Background(), "p", {});
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().Message(), HasSubstr("claude executable not found at " + Quote(dir_ + "/bin/missing-claude")));

  // A working directory that does not exist fails the start; the MCP file
  // written for it is removed.
  ExecOptions opts;
  opts.Cwd = dir_ + "/no-such-dir";
  opts.McpConfig = R"({"mcpServers":{}})";
  auto s2 = Start({resultEvent("x")}, opts);
  ASSERT_FALSE(s2.has_value());
  EXPECT_THAT(s2.error().Message(), HasSubstr("start claude: chdir"));
}

TEST(ClaudeRegistryTest, NewBuildsTheClaudeBackend) {
  auto b = New("claude", Config{});
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_NE(dynamic_cast<claudeBackend*>(b->get()), nullptr);
}

TEST_F(ClaudeBackendTest, ResumeIdThatCouldLeaveTheProjectsDirectoryIsNotLookedUp) {
  ExecOptions opts;
  opts.ResumeSessionID = "../../etc/passwd";
  Outcome o = Run({kReadPrompt, resultEvent("fine", "s2")}, opts);
  EXPECT_EQ(o.result.Status, ResultCompleted);
  auto warning = capture_->Find("claude usage baseline unavailable; falling back to reported totals");
  ASSERT_TRUE(warning.has_value());
  EXPECT_EQ(warning->Find("error")->Text(), "invalid Claude session id \"../../etc/passwd\"");
}

TEST_F(ClaudeBackendTest, FakeAgentAnswersAVersionProbeByItsArguments) {
  json scenario = {{"when", json::array({{{"args", {"--version"}}, {"steps", {{{"stdout_raw", "2.1.120 (Claude Code)"}}}}}})},
                   {"steps", {kReadPrompt, resultEvent("ran")}}};
  // A probe runs with this process's environment, not a Config's.
  test::ScopedEnv env({{test::kFakeAgentScenarioVar.data(), scenario.dump()}});
  auto version = detectCLIVersion(Background(), NewCommand(exe_, {}));
  ASSERT_TRUE(version.has_value()) << version.error().Message();
  EXPECT_EQ(*version, "2.1.120 (Claude Code)");
  Outcome o = Run(scenario);
  EXPECT_EQ(o.result.Output, "ran");
}

}  // namespace
}  // namespace claude_test
}  // namespace kelm::agent

namespace kelm::agent {
namespace claude_test {
namespace {

json hookCallback(const std::string& id, const std::string& event) {
  return out({{"type", "control_request"},
              {"request_id", id},
              {"request",
               {{"subtype", "hook_callback"},
                {"callback_id", "kelm-supplement-" + event},
                {"input", {{"hook_event_name", event}, {"agent_id", ""}}}}}});
}
json readAnswer(const std::string& id) {
  return {{"read_until", {{"type", "control_response"}, {"response", {{"request_id", id}}}}}};
}
const json kReadInitialize = {{"read_until", {{"request_id", "kelm-supplement-initialize"}}}};
json initializeAnswer(const std::string& subtype, const std::string& error = "") {
  json r = {{"request_id", "kelm-supplement-initialize"}, {"subtype", subtype}};
  if (!error.empty()) r["error"] = error;
  return out({{"type", "control_response"}, {"response", r}});
}

// The answer the agent read for a request id; null when none.
json answerFor(const Outcome& o, const std::string& id) {
  for (const auto& line : o.record.stdin_lines) {
    if (line.value("type", "") == "control_response" && line["response"].value("request_id", "") == id) {
      return line["response"]["response"];
    }
  }
  return nullptr;
}

TEST_F(ClaudeBackendTest, MidRunInputReachesTheRunningTurn) {
  supplementExpected_ = true;
  const std::string gate = dir_ + "/gate";
  json scenario = {
      kReadInitialize, initializeAnswer("success"), kReadPrompt, systemInit("s1"),
      hookCallback("h0", "UserPromptSubmit"), readAnswer("h0"),
      {{"wait_file", gate}},
      hookCallback("h1", "PreToolUse"), readAnswer("h1"),
      hookCallback("h2", "Stop"), readAnswer("h2"),
      resultEvent("done"), kReadEOF,
  };
  ExecOptions opts;
  opts.EnableTaskSupplement = true;
  // The limit on the initialize answer runs on a clock that never moves: a
  // slow start of the agent cannot use it up.
  FakeClock clock;
  clock_ = &clock;
  std::atomic<int> queued = 0;
  supplementQueued_ = [&] { ++queued; };
  auto s = Start(scenario, opts);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->Supplement(Background(), "too soon").Message(), "claude turn has not started");
  ASSERT_TRUE(test::Eventually([&] { return s->SupplementReady(); }));
  // A caller that gives up while the agent is held: its text is never written
  // (queued or not, by the time it gives up).
  auto [giveUpCtx, giveUp] = WithCancel(Background());
  auto withdrawn = std::async(std::launch::async, [&] { return s->Supplement(giveUpCtx, "withdrawn text"); });
  giveUp();
  EXPECT_EQ(withdrawn.get(), ErrCanceled());
  const int queuedBefore = queued.load();
  auto delivered = std::async(std::launch::async, [&] { return s->Supplement(Background(), "also check the docs"); });
  // The agent goes on only once the text waits.
  ASSERT_TRUE(test::Eventually([&] { return queued.load() == queuedBefore + 1; }));
  std::ofstream(gate) << "go";
  EXPECT_FALSE(delivered.get());
  Outcome o = Finish(*s);
  EXPECT_EQ(o.result.Status, ResultCompleted) << o.result.Error;
  EXPECT_EQ(o.result.Output, "done");
  // Queued while the agent was held, so the next callback carries it.
  const json h1 = answerFor(o, "h1"), h2 = answerFor(o, "h2");
  EXPECT_EQ(h1["hookSpecificOutput"]["additionalContext"], "also check the docs");
  EXPECT_EQ(h2, json::object());
  for (const auto& line : o.record.stdin_lines) EXPECT_THAT(line.dump(), Not(HasSubstr("withdrawn text")));
  // After the run the session answers at once.
  EXPECT_FALSE(s->SupplementReady());
  EXPECT_EQ(s->Supplement(Background(), "late"), ErrCanceled());
  EXPECT_EQ(capture_->Count("Claude additional messages unavailable; continuing normally"), 0u);
}

TEST_F(ClaudeBackendTest, RunWithoutMidRunInputWhenInitializeFails) {
  supplementExpected_ = true;
  FakeClock fake;
  struct Case {
    std::string name;
    json answer;  // null: never answered
    std::string error;
  };
  const std::vector<Case> cases = {
      {"rejected", initializeAnswer("error", "hooks unsupported"), "claude supplement initialization rejected: hooks unsupported"},
      {"unanswered", nullptr, "claude supplement initialization: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->Clear();
    clock_ = &fake;
    json scenario = json::array({kReadInitialize});
    if (!c.answer.is_null()) scenario.push_back(c.answer);
    for (const json& step : {kReadPrompt, hookCallback("h0", "UserPromptSubmit"), readAnswer("h0"), resultEvent("ok"), kReadEOF}) {
      scenario.push_back(step);
    }
    ExecOptions opts;
    opts.EnableTaskSupplement = true;
    auto s = Start(scenario, opts);
    ASSERT_TRUE(s.has_value());
    if (c.answer.is_null()) {
      ASSERT_TRUE(fake.BlockUntil(1));
      fake.Advance(kClaudeSupplementInitializeLimit);
    }
    Outcome o = Finish(*s);
    EXPECT_EQ(o.result.Status, ResultCompleted) << o.result.Error;
    auto warn = capture_->Find("Claude additional messages unavailable; continuing normally");
    ASSERT_TRUE(warn.has_value());
    EXPECT_EQ(warn->Find("error")->Text(), c.error);
    // The session ended before the turn: the callback delivers nothing.
    EXPECT_EQ(answerFor(o, "h0"), json::object());
    EXPECT_EQ(s->Supplement(Background(), "x"), ErrCanceled());
  }
}

// With mid-run input the program keeps its input open for hook answers and
// would wait on it forever: a prompt that cannot be written ends the run.
TEST_F(ClaudeBackendTest, PromptThatCannotBeWrittenEndsARunWithMidRunInput) {
  supplementExpected_ = true;
  json scenario = {kReadInitialize, initializeAnswer("success"), {{"close_stdin", true}}, {{"hang", true}}};
  ExecOptions opts;
  opts.EnableTaskSupplement = true;
  opts.Timeout = std::chrono::seconds(60);  // only guards against a hang
  // Larger than the pipe buffer: the write fails for certain once the
  // program closed its input.
  auto s = Start(scenario, opts, Background(), std::string(std::size_t(1) << 20, 'p'));
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  Outcome o = Finish(*s);
  EXPECT_EQ(o.result.Status, ResultFailed);
  EXPECT_EQ(o.result.Error, "claude input/control protocol failed: write: broken pipe");
}

TEST_F(ClaudeBackendTest, HookAnswerThatCannotBeWrittenFailsTheRun) {
  if (platform::testing::UnderWine()) {
    GTEST_SKIP() << "wine 8's console host (conhost.exe, started for the agent's hidden console) inherits the "
                    "agent's standard input, so the pipe stays open after the agent closes it";
  }
  supplementExpected_ = true;
  json scenario = {
      kReadInitialize, initializeAnswer("success"), kReadPrompt, systemInit("s1"),
      {{"close_stdin", true}}, hookCallback("h0", "UserPromptSubmit"), {{"hang", true}},
  };
  ExecOptions opts;
  opts.EnableTaskSupplement = true;
  Outcome o = Run(scenario, opts);
  EXPECT_EQ(o.result.Status, ResultFailed);
  EXPECT_EQ(o.result.Error, "claude input/control protocol failed: write: broken pipe");
}

}  // namespace
}  // namespace claude_test
}  // namespace kelm::agent
