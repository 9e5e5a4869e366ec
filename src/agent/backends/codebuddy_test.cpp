/*
 * Tests the codebuddy backend through its free functions and end to end against a scripted fake
 * program. The fixture installs that program in a temporary directory, Start hands it a JSON
 * scenario through the environment, and Finish drains the session and reads the record of
 * arguments, environment and input the program left. Start and Finish are separate so that a test
 * can act while the child is running; Run joins them. The log capture is shared by all runs of one
 * test, so a test clears it before starting another run.
 */
#include "agent/backends/codebuddy.h"

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/registry.h"
#include "support/fake_agents.h"
#include "support/process_group.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::agent {
namespace codebuddy_test {
namespace {

using json = nlohmann::ordered_json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Wraps an event as the scenario step that makes the fake program print it.
json out(const json& event) { return {{"stdout", event}}; }
// Placed first in a scenario, this holds the events back until the prompt line has arrived.
const json kReadPrompt = {{"read_until", {{"type", "user"}}}};
const json kReadEOF = {{"read_eof", true}};
// An empty sid leaves the key out altogether, which is how a test gets a result that names no
// session.
json resultEvent(const std::string& text, const std::string& sid = "s1") {
  json r = {{"type", "result"}, {"subtype", "success"}, {"result", text}, {"is_error", false}};
  if (!sid.empty()) r["session_id"] = sid;
  return out(r);
}
json systemEvent(const std::string& subtype, const std::string& sid = "") {
  json e = {{"type", "system"}, {"subtype", subtype}};
  if (!sid.empty()) e["session_id"] = sid;
  return out(e);
}

// Spelled out here instead of being taken from the code, so a changed, missing or reordered
// argument fails the comparison.
const std::vector<std::string> kFixed = {"-p",         "--output-format",  "stream-json",       "--input-format",
                                         "stream-json", "--verbose",       "--permission-mode", "bypassPermissions",
                                         "--disallowedTools", "AskUserQuestion", "EnterPlanMode", "ExitPlanMode"};

TEST(CodebuddyArgsTest, FixedOptionalAndFilteredArguments) {
  struct Case {
    std::string name;
    ExecOptions opts;
    std::vector<std::string> tail;  // after the twelve fixed ones
  };
  ExecOptions all;
  all.Model = "m1";
  all.ThinkingLevel = "high";
  all.MaxTurns = 4;
  all.SystemPrompt = "be brief";
  all.ResumeSessionID = "r1";
  // Expected in the order extra, then custom, after all the optional flags.
  all.ExtraArgs = {"--foo"};
  all.CustomArgs = {"--bar", "x"};
  ExecOptions zeroTurns;
  zeroTurns.MaxTurns = 0;
  // Zero and negative limits must both leave out --max-turns, not just the default.
  ExecOptions negativeTurns;
  negativeTurns.MaxTurns = -2;
  ExecOptions blocked;
  // Covers the shapes a blocked flag can take: "-p" is dropped alone and "keep-me" stays,
  // "--effort" and "--mcp-config" take the following value with them, and "--output-format=json"
  // is a single element.
  blocked.CustomArgs = {"-p", "keep-me", "--effort", "max", "--output-format=json", "--mcp-config", "f.json", "--ok"};
  const std::vector<Case> cases = {
      {"nothing set", {}, {}},
      {"everything set", all,
       {"--model", "m1", "--effort", "high", "--max-turns", "4", "--append-system-prompt", "be brief", "--resume", "r1",
        "--foo", "--bar", "x"}},
      {"turn limit 0", zeroTurns, {}},
      {"turn limit below 0", negativeTurns, {}},
      {"blocked user arguments", blocked, {"keep-me", "--ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> want = kFixed;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    // Captures the warnings about dropped arguments instead of letting them into the test output.
    Logger quiet(std::make_shared<CaptureHandler>());
    EXPECT_EQ(buildCodebuddyArgs(&quiet, c.opts), want);
  }
}

TEST(CodebuddyArgsTest, BackgroundTaskSubtypes) {
  // The last entry has white space on both sides and passes only because the subtype is trimmed.
  for (const char* s : {"task_started", "task_updated", "task_progress", " task_notification\n"}) {
    EXPECT_TRUE(codebuddySystemIsBackgroundTask(s)) << s;
  }
  // Near misses: another subtype, a bare prefix, different case, a longer name and the empty
  // string.
  for (const char* s : {"init", "task", "Task_started", "task_started_x", ""}) {
    EXPECT_FALSE(codebuddySystemIsBackgroundTask(s)) << s;
  }
}

TEST(CodebuddyRegistryTest, NewBuildsTheCodebuddyBackend) {
  auto b = New("codebuddy", Config{});
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  // The cast is non-null only if the registry built this very backend type.
  EXPECT_NE(dynamic_cast<codebuddyBackend*>(b->get()), nullptr);
}

struct Outcome {
  std::vector<Message> messages;
  ::kelm::agent::Result result;
  test::FakeAgentRecord record;
};

class CodebuddyBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::kelm::test::MakeTempDir("kelm-codebuddy-");
    ASSERT_FALSE(dir_.empty());
    auto path = test::InstallFakeAgent(dir_ + "/bin", "codebuddy", "stream");
    ASSERT_TRUE(path.has_value()) << path.error().Message();
    exe_ = *path;
  }
  // The error_code overload does not throw on file system errors, so cleanup cannot hide the
  // test's own outcome.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The backend is a local and is gone when this returns, so each test also shows that a session
  // can outlive the backend that started it.
  kelm::Result<Session> Start(const json& scenario, ExecOptions opts) {
    Config cfg;
    cfg.ExecutablePath = exe_;
    cfg.Env = {{std::string(test::kFakeAgentScenarioVar), scenario.dump()},
               {std::string(test::kFakeAgentRecordDirVar), dir_}};
    // Applied after the scenario entries, so a test's own variable would win over an entry of the
    // same name.
    for (const auto& [k, v] : extraEnv_) cfg.Env[k] = v;
    cfg.Logger = Logger(capture_);
    codebuddyBackend b(cfg);
    // Shorter than the backend's default of ten seconds, to bound the wait on pipes that stay
    // open.
    b.waitDelay = std::chrono::seconds(2);
    if (clock_) b.clock = clock_;
    return b.Execute(Background(), "do the task", std::move(opts));
  }

  // Drains the messages before the result, and checks processes and record only after the result
  // channel has closed, when the run is over.
  Outcome Finish(Session s) {
    Outcome o;
    // None of the optional session operations may be set for this backend.
    EXPECT_FALSE(s.Supplement || s.SupplementReady || s.ToolActivity || s.InterruptBackgroundTools ||
                 s.TerminalObserved);
    while (auto m = s.Messages->recv(Background())) o.messages.push_back(*m);
    int results = 0;
    // Reads until the channel closes rather than once, so a second result would be counted and
    // fail the check.
    while (auto r = s.Result->recv(Background())) {
      o.result = *r;
      ++results;
    }
    EXPECT_EQ(results, 1);
    // Stays at -1 if the start was not logged with a pid, and the check below then fails.
    pid_t pid = -1;
    if (auto started = capture_->Find("codebuddy started")) {
      if (const auto* p = started->Find("pid")) pid = static_cast<pid_t>(std::stol(p->Text()));
    }
    EXPECT_GT(pid, 0);
    // Looks at the whole process group, so a surviving child of the program is noticed too.
    EXPECT_FALSE(test::ProcessGroupAlive(pid)) << "processes of the run are still alive";
    auto rec = test::ReadFakeAgentRecord(dir_);
    EXPECT_TRUE(rec.has_value());
    if (rec) o.record = *rec;
    return o;
  }

  Outcome Run(const json& scenario, ExecOptions opts = {}) {
    auto s = Start(scenario, std::move(opts));
    // The message operand is evaluated only when the expectation fails, so error() is not called
    // on a successful start.
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    if (!s) return {};
    return Finish(*s);
  }

  std::string dir_;
  std::string exe_;
  std::map<std::string, std::string> extraEnv_;
  // Null keeps the backend's real clock.
  Clock* clock_ = nullptr;
  // Shared with the logger that Start puts into the configuration, so tests can read what the run
  // logged.
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
};

TEST_F(CodebuddyBackendTest, ArgumentsEnvironmentAndControlAnswers) {
  // Sets the variable to "0" in the inherited environment and to "false" in the configuration; the
  // child must see neither.
  test::ScopedEnv inherited({{"CODEBUDDY_CODE_DISABLE_BACKGROUND_TASKS", "0"}});
  extraEnv_["CODEBUDDY_CODE_DISABLE_BACKGROUND_TASKS"] = "false";
  // Each read_until step waits for the answer to the request before it, which fixes the order of
  // the recorded input lines. Request r1 carries an input and r2 has none.
  json scenario = {
      kReadPrompt,
      systemEvent("init", "s-sys"),
      out({{"type", "control_request"},
           {"request_id", "r1"},
           {"request", {{"subtype", "can_use_tool"}, {"tool_name", "Bash"},
                        {"input", {{"command", "ls"}, {"run_in_background", true}}}}}}),
      {{"read_until", {{"type", "control_response"}, {"response", {{"request_id", "r1"}}}}}},
      out({{"type", "control_request"}, {"request_id", "r2"}, {"request", {{"subtype", "can_use_tool"}}}}),
      {{"read_until", {{"type", "control_response"}, {"response", {{"request_id", "r2"}}}}}},
      out({{"type", "user"},
           {"message", {{"role", "user"}, {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"},
                                                                     {"content", "plain text"}}})}}}}),
      resultEvent("all done", ""),
      // After the result the input is closed: this answer cannot be written.
      out({{"type", "control_request"}, {"request_id", "r3"}, {"request", {{"subtype", "can_use_tool"}}}}),
  };
  ExecOptions opts;
  opts.Model = "m1";
  opts.McpConfig = R"({"mcpServers":{"fs":{"command":"fs-server"}}})";
  Outcome o = Run(scenario, opts);
  EXPECT_EQ(o.result.Status, ResultCompleted) << o.result.Error;
  EXPECT_EQ(o.result.Output, "all done");
  // The result named no session: the system event's id is not reported.
  EXPECT_EQ(o.result.SessionID, "");

  // Program path, twelve fixed arguments, the --model pair and the --mcp-config pair: 17 in all.
  ASSERT_EQ(o.record.argv.size(), 1u + 12 + 2 + 2);
  std::vector<std::string> args(o.record.argv.begin() + 1, o.record.argv.end());
  std::vector<std::string> want = kFixed;
  for (const char* a : {"--model", "m1", "--mcp-config"}) want.push_back(a);
  // The path of the configuration file is known only at run time, so it is taken from the record;
  // the comparison then fixes its position.
  want.push_back(args.back());
  EXPECT_EQ(args, want);
  // The file written for --mcp-config must be gone once the run has ended.
  EXPECT_FALSE(fs::exists(args.back()));

  // Counts the entries as well as checking the value, because a duplicate would leave it to the
  // child which one applies.
  int seen = 0;
  for (const auto& e : o.record.env) {
    if (e.starts_with("CODEBUDDY_CODE_DISABLE_BACKGROUND_TASKS=")) {
      ++seen;
      EXPECT_EQ(e, "CODEBUDDY_CODE_DISABLE_BACKGROUND_TASKS=1");
    }
  }
  EXPECT_EQ(seen, 1);

  // The prompt and the answers to r1 and r2; the answer to r3 shows up only as the logged write
  // failure.
  ASSERT_EQ(o.record.stdin_lines.size(), 3u);
  // Compares parsed values, so key order and the line break in the literal do not matter.
  EXPECT_EQ(o.record.stdin_lines[1], nlohmann::json::parse(R"({"type":"control_response","response":{"subtype":"success",
      "request_id":"r1","response":{"allowed":true,"behavior":"allow","updatedInput":{"command":"ls","run_in_background":true}}}})"));
  // A request without an input is answered with an empty object, not with null.
  EXPECT_EQ(o.record.stdin_lines[2]["response"]["response"]["updatedInput"], nlohmann::json::object());
  EXPECT_EQ(capture_->Count("codebuddy: failed to write control response"), 1u);

  std::vector<std::string> outputs;
  for (const auto& m : o.messages) {
    if (m.Type == MessageToolResult) outputs.push_back(m.Output);
  }
  // String content is passed on as JSON text, hence the quotes inside the expected value.
  EXPECT_EQ(outputs, std::vector<std::string>{"\"plain text\""});
}

TEST_F(CodebuddyBackendTest, BackgroundTaskAnnouncementFailsOnlyAnOtherwiseCompletedRun) {
  // The program reports success here, so the failure can come only from the announcement; the
  // session id is still kept.
  Outcome o = Run({kReadPrompt, systemEvent("task_started"), resultEvent("done")});
  EXPECT_EQ(o.result.Status, ResultFailed);
  EXPECT_EQ(o.result.Error, kCodebuddyBackgroundTaskFailure);
  EXPECT_EQ(o.result.SessionID, "s1");

  FakeClock clock;
  // Points at a local of this test, which is fine because Finish ends the run before the clock
  // goes away.
  clock_ = &clock;
  capture_->Clear();
  ExecOptions opts;
  opts.Timeout = std::chrono::minutes(5);
  auto s = Start({kReadPrompt, systemEvent("task_progress"), {{"hang", true}}}, opts);
  ASSERT_TRUE(s.has_value());
  // Receiving a message shows that the child runs and its event was read before time moves;
  // advancing earlier could time out a run that had announced nothing.
  auto status = s->Messages->recv(Background());
  ASSERT_TRUE(status.has_value());
  // Moves exactly the configured timeout, so the deadline is reached without real waiting.
  clock.Advance(std::chrono::minutes(5));
  o = Finish(*s);
  EXPECT_EQ(o.result.Status, ResultTimeout);
  // The timeout is reported although a background task was announced too.
  EXPECT_EQ(o.result.Error, "codebuddy timed out after 5m0s");
}

TEST_F(CodebuddyBackendTest, ResultUsageOrder) {
  // Its 100 output tokens must never appear in an expected value; only the 7 input tokens may.
  const json assistant = out({{"type", "assistant"},
                              {"message", {{"id", "m1"}, {"role", "assistant"}, {"model", "asst-model"},
                                           {"usage", {{"input_tokens", 7}, {"output_tokens", 100}}},
                                           {"content", json::array({{{"type", "text"}, {"text", "hi"}}})}}}});
  const json usage = {{"input_tokens", 3}, {"output_tokens", 4}, {"cache_read_input_tokens", 5},
                      {"cache_creation_input_tokens", 6}};
  struct Case {
    std::string name;
    json result;
    std::map<std::string, TokenUsage> want;
  };
  // From the strongest source to the weakest. In the first case modelUsage hides both the usage
  // and the model "ev", and the entry with zero tokens is left out of the result.
  const std::vector<Case> cases = {
      {"modelUsage over usage",
       {{"type", "result"}, {"result", "r"}, {"model", "ev"}, {"usage", usage},
        {"modelUsage", {{"mu-model", {{"inputTokens", 1}, {"outputTokens", 2}, {"cacheReadInputTokens", 0},
                                      {"cacheCreationInputTokens", 9}}}, {"empty", {{"inputTokens", 0}}}}}},
       {{"mu-model", TokenUsage{.InputTokens = 1, .OutputTokens = 2, .CacheWriteTokens = 9}}}},
      {"usage under the event's model",
       {{"type", "result"}, {"result", "r"}, {"model", "ev"}, {"usage", usage}},
       {{"ev", TokenUsage{.InputTokens = 3, .OutputTokens = 4, .CacheReadTokens = 5, .CacheWriteTokens = 6}}}},
      {"usage under the run's model",
       {{"type", "result"}, {"result", "r"}, {"usage", usage}},
       {{"run-model", TokenUsage{.InputTokens = 3, .OutputTokens = 4, .CacheReadTokens = 5, .CacheWriteTokens = 6}}}},
      {"neither: assistant usage without output tokens",
       {{"type", "result"}, {"result", "r"}},
       {{"asst-model", TokenUsage{.InputTokens = 7}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->Clear();
    ExecOptions opts;
    // Expected as a key only where the result has usage but names no model.
    opts.Model = "run-model";
    // The same assistant message is sent twice with one id and must count once: the last case
    // expects 7 input tokens, not 14.
    Outcome o = Run({kReadPrompt, assistant, assistant, out(c.result)}, opts);
    EXPECT_EQ(o.result.Status, ResultCompleted) << o.result.Error;
    EXPECT_EQ(o.result.Usage, c.want);
  }
}

}  // namespace
}  // namespace codebuddy_test
}  // namespace kelm::agent
