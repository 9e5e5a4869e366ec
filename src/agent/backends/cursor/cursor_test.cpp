/*
 * Drives the Cursor backend end to end against a scripted fake agent. A test describes the agent's
 * behaviour as a JSON array of steps, Start passes it through the environment and launches the
 * backend, and Finish drains the session's two channels before reading what the fake recorded. One
 * temporary directory and one log capture are shared by the runs of a test, so a test with several
 * runs clears the capture between them. Finish also checks what should hold however a run ended:
 * exactly one result, closed channels and no surviving processes.
 */
#include "agent/backends/cursor/cursor.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/registry.h"
#include "platform/test_util.h"
#include "support/fake_agents.h"
#include "support/process_group.h"
#include "support/temp_dir.h"

namespace kelm::agent {
namespace cursor_test {
namespace {

using json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Wraps an event as a step that the fake prints on standard output. Steps with other keys, such as
// "stderr", "exit" or "hang", steer the process instead.
json out(const json& event) { return {{"stdout", event}}; }
const json kReadRaw = {{"read_raw", true}};
const json kInit = out({{"type", "system"}, {"subtype", "init"}, {"session_id", "s1"}});
// The text becomes the run's Output. Events scripted after this one are not counted or turned into
// messages.
json resultEvent(const std::string& text) { return out({{"type", "result"}, {"subtype", "success"}, {"result", text}}); }

// Suffix expected on the error of a run that saw no result event. The fixed fields limit it to
// runs whose output was read without a scan error or an invalid event. For example, an init event,
// an error event and exit code 2 give diagnostic(2, 2, "error"); with no event at all the last
// type is "none".
std::string diagnostic(int exitCode, int events, const std::string& last) {
  return " (result_seen=false, exit_code=" + std::to_string(exitCode) +
         ", scanner_error=false, event_count=" + std::to_string(events) +
         ", invalid_event_count=0, last_event_type=" + last +
         "); actions completed before finalization may already have taken effect";
}

// Joins what the session delivered with what the fake recorded about its own launch.
struct Outcome {
  std::vector<Message> messages;
  ::kelm::agent::Result result;
  std::vector<std::string> args;  // without argv[0]
  std::string stdinRaw;
};

// gtest builds a new fixture for each test, so directory, fake and log capture are shared between
// the runs of one test but not between tests.
class CursorBackendTest : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so the tests can rely on exe_ being
  // set.
  void SetUp() override {
    dir_ = ::kelm::test::MakeTempDir("kelm-cursor-");
    ASSERT_FALSE(dir_.empty());
    auto path = test::InstallFakeAgent(dir_ + "/bin", "cursor-agent", "stream");
    ASSERT_TRUE(path.has_value()) << path.error().Message();
    exe_ = *path;
  }
  // The error_code overload reports a failed removal without throwing, and the code is ignored:
  // leftovers do not fail a test.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Returns as soon as the backend has launched, so a test can cancel, advance a clock or look at
  // the session while the agent runs. The session then goes to Finish, which waits for the end.
  kelm::Result<Session> Start(const json& scenario, ExecOptions opts = {}, const Context& ctx = Background(),
                              const std::string& prompt = "do the task") {
    Config cfg;
    cfg.ExecutablePath = exe_;
    cfg.CLIVersion = "2026.01.01";
    cfg.Env = {{std::string(test::kFakeAgentScenarioVar), scenario.dump()},
               {std::string(test::kFakeAgentRecordDirVar), dir_}};
    cfg.Logger = Logger(capture_);
    // The backend is a local that is gone when this returns, so the session has to work without
    // it.
    cursorBackend b(cfg);
    if (clock_) b.clock = clock_;
    return b.Execute(ctx, prompt, std::move(opts));
  }

  // Blocks until both channels are closed, so the scenario, a cancel or a timeout must end the
  // run. Messages are drained first, then the result; the process check and the fake's record come
  // last, when the run is over.
  Outcome Finish(Session s) {
    Outcome o;
    while (auto m = s.Messages->recv(Background())) o.messages.push_back(*m);
    int results = 0;
    // Reads until the channel closes instead of taking one value, so that a second result would be
    // noticed.
    while (auto r = s.Result->recv(Background())) {
      o.result = *r;
      ++results;
    }
    EXPECT_EQ(results, 1);
    EXPECT_TRUE(s.Messages->closed());
    EXPECT_TRUE(s.Result->closed());
    EXPECT_FALSE(o.result.ResumeRejected);
    // Stays -1 when no start record was logged, which fails the check below instead of probing a
    // meaningless process group.
    pid_t pid = -1;
    // The capture must hold the start record of this run only, otherwise the pid of an earlier run
    // could be checked.
    if (auto started = capture_->Find("cursor-agent started")) {
      if (const auto* p = started->Find("pid")) pid = static_cast<pid_t>(std::stol(p->Text()));
    }
    EXPECT_GT(pid, 0);
    EXPECT_FALSE(test::ProcessGroupAlive(pid)) << "processes of the run are still alive";
    auto rec = test::ReadFakeAgentRecord(dir_);
    EXPECT_TRUE(rec.has_value());
    // The guard matters: begin() + 1 on an empty argv would be undefined.
    if (rec && !rec->argv.empty()) o.args.assign(rec->argv.begin() + 1, rec->argv.end());
    std::ifstream in(dir_ + "/stdin.raw", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    o.stdinRaw = ss.str();
    return o;
  }

  // A failed launch is recorded as a test failure and yields an empty Outcome, so the caller's own
  // checks still run without touching a missing session.
  Outcome Run(const json& scenario, ExecOptions opts = {}, const std::string& prompt = "do the task") {
    auto s = Start(scenario, std::move(opts), Background(), prompt);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    if (!s) return {};
    return Finish(*s);
  }

  // Messages of the given type, in order.
  static std::vector<Message> ofType(const Outcome& o, const MessageType& t) {
    std::vector<Message> v;
    for (const auto& m : o.messages) {
      if (m.Type == t) v.push_back(m);
    }
    return v;
  }

  std::string dir_;
  std::string exe_;
  // Not owned. A test that sets it keeps the clock alive until its session has finished; null
  // leaves the backend's own clock in place.
  Clock* clock_ = nullptr;
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
};

TEST_F(CursorBackendTest, CompletedRunWithRawPromptAndSummary) {
  // Newline, quotes, ampersand and leading spaces would show any quoting or trimming. The prompt
  // must arrive on standard input and not among the arguments.
  const std::string prompt = "line one\n  \"quoted\" & line two";
  Outcome o = Run({kReadRaw, kInit, out({{"type", "text"}, {"part", {{"text", "T"}}}}), out({{"type", "bogus type"}}),
                   resultEvent("T"), out({{"type", "text"}, {"part", {{"text", "never read"}}}})},
                  {}, prompt);
  EXPECT_EQ(o.result.Status, ResultCompleted) << o.result.Error;
  EXPECT_EQ(o.result.Output, "T");
  EXPECT_EQ(o.result.Error, "");
  EXPECT_EQ(o.result.SessionID, "s1");
  EXPECT_TRUE(o.result.Usage.empty());
  EXPECT_EQ(o.args, (std::vector<std::string>{"-p", "--output-format", "stream-json", "--yolo"}));
  EXPECT_EQ(o.stdinRaw, prompt) << "the prompt is written as it is, then input is closed";
  ASSERT_EQ(o.messages.size(), 2u);
  EXPECT_EQ(o.messages[0].Status, "running");
  EXPECT_EQ(o.messages[1].Content, "T");

  auto summary = capture_->Find("agent stream protocol summary");
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->Find("provider")->Text(), "cursor-agent");
  EXPECT_EQ(summary->Find("cli_version")->Text(), "2026.01.01");
  // Init, text, the bogus type and the result make four; the text event after the result is not
  // counted.
  EXPECT_EQ(summary->Find("event_count")->Text(), "4");
  EXPECT_EQ(summary->Find("last_event_type")->Text(), "result");
  EXPECT_EQ(summary->Find("result_bytes")->Text(), "1");
  EXPECT_EQ(summary->Find("last_assistant_bytes")->Text(), "1");
  // The type "bogus type" is tallied under the name "invalid", so its own text does not reach the
  // log.
  EXPECT_EQ(summary->Find("unhandled_event_types")->Text(), "invalid=1");
  auto warn = capture_->Find("cursor-agent ignored unhandled event types");
  ASSERT_TRUE(warn.has_value());
  EXPECT_EQ(warn->Find("types")->Text(), "invalid=1");
  EXPECT_FALSE(capture_->Find("cursor-agent ignored unhandled event subtypes"));
  EXPECT_TRUE(capture_->Find("cursor-agent finished"));
}

TEST_F(CursorBackendTest, ArgumentsWithBlockedCustomFlagsDropped) {
  ExecOptions opts;
  opts.Cwd = dir_;
  // The surrounding spaces are deliberate: the model is expected to reach the command line
  // unchanged.
  opts.Model = " gpt-5 ";
  opts.ResumeSessionID = "r1";
  opts.ExtraArgs = {"--extra"};
  opts.McpConfig = R"({"mcpServers":{"fs":{"command":"fs-server"}}})";
  // A blocked flag that takes a value loses the value too: "--output-format" removes "json" with
  // it, and of these five words only "--keep" is left. ExtraArgs and McpConfig add nothing to the
  // command line either.
  opts.CustomArgs = {"--yolo", "--output-format", "json", "--keep", "-p"};
  Outcome o = Run({kReadRaw, resultEvent("ok")}, opts);
  EXPECT_EQ(o.result.Status, ResultCompleted) << o.result.Error;
  EXPECT_EQ(o.args, (std::vector<std::string>{"-p", "--output-format", "stream-json", "--yolo", "--workspace", dir_,
                                              "--model", " gpt-5 ", "--resume", "r1", "--keep"}));
  EXPECT_EQ(buildCursorArgs(nullptr, ExecOptions{}),
            (std::vector<std::string>{"-p", "--output-format", "stream-json", "--yolo"}));
}

TEST_F(CursorBackendTest, HowRunsWithoutAGoodResultEnd) {
  const std::string etimedout = "error: [unavailable] connect etimedout 10.0.0.1:443";
  struct Case {
    std::string name;
    json scenario;
    std::string status, error;
  };
  // An error is built from the cause, then the diagnostic, then standard error. Once a result
  // event was seen the diagnostic is left out, and the first case shows "noise" left out as well.
  // In the fourth case the error event supplies the cause, so exit code 2 appears only inside the
  // diagnostic.
  const std::vector<Case> cases = {
      {"error result without details",
       {kReadRaw, out({{"type", "result"}, {"is_error", true}}), {{"stderr", "noise"}}},
       ResultFailed, "cursor-agent returned an error result without details"},
      {"result whose tree is then killed keeps its status",
       {kReadRaw, resultEvent("done"), {{"hang", true}}},
       ResultCompleted, ""},
      {"stream ends without result, exit 0, no stderr",
       {kReadRaw, kInit},
       ResultFailed, "cursor-agent stream ended without terminal result" + diagnostic(0, 1, "system")},
      {"an error event decides before the exit",
       {kReadRaw, kInit, out({{"type", "error"}, {"error", "quota exceeded"}}), {{"exit", 2}}},
       ResultFailed, "quota exceeded" + diagnostic(2, 2, "error")},
      {"network failure on stderr",
       {kReadRaw, {{"stderr", etimedout}}, {{"exit", 1}}},
       ResultFailed,
       "cursor-agent exited with error: exit status 1" + diagnostic(1, 0, "none") + "; cursor stderr: " + etimedout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->Clear();
    Outcome o = Run(c.scenario);
    EXPECT_EQ(o.result.Status, c.status);
    EXPECT_EQ(o.result.Error, c.error);
    EXPECT_EQ(o.result.Output, c.status == ResultCompleted ? "done" : "");
  }
}

TEST_F(CursorBackendTest, PromptWriteFailure) {
  // The agent closes its input without reading: a prompt larger than the
  // pipe's buffer cannot be written.
  Outcome o = Run({{{"close_stdin", true}}, {{"sleep_ms", 100}}}, {}, std::string(1 << 20, 'p'));
  EXPECT_EQ(o.result.Status, ResultFailed);
  // The system's own error text follows this prefix and can differ, so the test matches only the
  // parts around it. The fake exits with 0 and sends no event, yet the failed write is what gets
  // reported.
  EXPECT_THAT(o.result.Error, ::testing::StartsWith("cursor-agent prompt write failed: "));
  EXPECT_THAT(o.result.Error, HasSubstr(diagnostic(0, 0, "none")));
}

TEST_F(CursorBackendTest, CancelAndTimeout) {
  {
    auto [ctx, cancel] = WithCancel(Background());
    auto s = Start({kReadRaw, kInit, {{"stderr", "busy"}}, {{"hang", true}}}, {}, ctx);
    ASSERT_TRUE(s.has_value());
    // Waiting for the first message proves that the agent is up and its init event was handled
    // before the cancel arrives.
    ASSERT_TRUE(s->Messages->recv(Background()).has_value());
    cancel();
    Outcome o = Finish(*s);
    EXPECT_EQ(o.result.Status, ResultAborted);
    EXPECT_EQ(o.result.Error, "execution cancelled") << "no diagnostic, no stderr";
  }
  // Declared before the session that uses it, so it outlives the run. Advancing it makes the 30
  // minutes pass at once.
  FakeClock clock;
  clock_ = &clock;
  capture_->Clear();
  ExecOptions opts;
  opts.Timeout = 30min;
  auto s = Start({kReadRaw, kInit, {{"hang", true}}}, opts);
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->Messages->recv(Background()).has_value());
  EXPECT_FALSE(s->TerminalObserved());
  clock.Advance(30min);
  Outcome o = Finish(*s);
  EXPECT_EQ(o.result.Status, ResultTimeout);
  EXPECT_EQ(o.result.Error, "cursor-agent timed out after 30m0s");
}

// Token counts come either from the steps or from the result, never from a sum of both.
TEST_F(CursorBackendTest, UsageComesFromOneSource) {
  const json step = out({{"type", "step_finish"}, {"part", {{"tokens", {{"input", 10}, {"output", 5}}}}}});
  ExecOptions opts;
  opts.Model = "m";
  Outcome o = Run({kReadRaw, step, step, resultEvent("ok")}, opts);
  // The two steps add up, 10 + 10 input and 5 + 5 output, under the requested model "m".
  EXPECT_EQ(o.result.Usage, (std::map<std::string, TokenUsage>{{"m", TokenUsage{.InputTokens = 20, .OutputTokens = 10}}}));
  capture_->Clear();
  o = Run({kReadRaw, step, out({{"type", "result"}, {"result", "ok"}, {"model", "r"}, {"inputTokens", 7}})}, opts);
  // The result carries its own count, so the step's 10 and 5 are dropped, and the usage is filed
  // under the event's model "r" instead of "m".
  EXPECT_EQ(o.result.Usage, (std::map<std::string, TokenUsage>{{"r", TokenUsage{.InputTokens = 7}}}));
}

// Waits (bounded) until pred holds.
template <class Pred>
bool eventually(Pred pred) {
  // 500 rounds of 10 ms give about five seconds, with one last check after the final sleep.
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

TEST_F(CursorBackendTest, BackgroundShellStaysInFlightUntilItEnds) {
  if (platform::testing::UnderWine()) GTEST_SKIP() << platform::testing::kWineJobQueryReason;
  // The agent waits for this file before it sends its result, which lets the test inspect the
  // session while the run is certainly still open.
  const std::string release = dir_ + "/release";
  // A null pid builds an event without a launch result, as for "started". Otherwise the pid is a
  // number or the placeholder "{pid:bg}", which stands for the process spawned under that name.
  auto call = [](const char* sub, const char* id, const json& pid) {
    json payload = {{"shellToolCall", {{"args", {{"command", "serve &"}}}}}};
    if (!pid.is_null()) payload["shellToolCall"]["result"] = {{"isBackground", true}, {"success", {{"pid", pid}}}};
    return out({{"type", "tool_call"}, {"subtype", sub}, {"call_id", id}, {"tool_call", payload}});
  };
  json scenario = {
      kReadRaw,
      {{"spawn", {{"sleep_ms", 600}, {"name", "bg"}}}},
      call("started", "own", nullptr),
      call("completed", "own", "{pid:bg}"),
      // A pid outside the agent's tree is refused and reported at once.
      call("started", "stranger", nullptr),
      call("completed", "stranger", static_cast<int64_t>(::getpid())),
      {{"wait_file", release}},
      out({{"type", "system"}, {"subtype", "task_notification"}}),
      resultEvent("all done"),
  };
  auto s = Start(scenario);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  std::vector<Message> seen;
  auto take = [&] {
    auto m = s->Messages->recv(Background());
    if (m) seen.push_back(*m);
    return m;
  };
  // tool-use own, tool-use stranger, tool-result stranger (at once).
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(take());
  EXPECT_EQ(seen[2].Type, MessageToolResult);
  EXPECT_EQ(seen[2].CallID, "stranger");
  // The count follows the message it was offered with, a moment later.
  EXPECT_TRUE(eventually([&] { return s->ToolActivity().first == 1; })) << "the owned shell is still running";
  EXPECT_FALSE(s->TerminalObserved());
  EXPECT_TRUE(capture_->Find("cannot own Cursor background shell; returning launch result for idle watchdog fallback"));

  // The shell ends by itself; the watcher reports its launch result.
  auto result = take();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Type, MessageToolResult);
  EXPECT_EQ(result->CallID, "own");
  EXPECT_EQ(result->Tool, "shell");
  EXPECT_THAT(result->Output, HasSubstr("\"isBackground\":true"));
  EXPECT_TRUE(eventually([&] { return s->ToolActivity().first == 0; }));
  EXPECT_FALSE(s->TerminalObserved());
  // The temporary stream closes at the end of the statement, so the file exists from here on and
  // the agent goes on to its result.
  std::ofstream(release).put('x');

  Outcome o = Finish(*s);
  EXPECT_EQ(o.result.Status, ResultCompleted) << o.result.Error;
  EXPECT_EQ(o.result.Output, "all done");
  EXPECT_TRUE(s->TerminalObserved());
  EXPECT_FALSE(s->InterruptBackgroundTools()) << "nothing to interrupt once the run is over";
}

// The shell would sleep for 60 seconds and ignores the terminate signal, and the agent itself
// hangs after its result. The run can therefore end promptly only if the backend forces the whole
// tree down, which Finish checks through the process group.
TEST_F(CursorBackendTest, ResultEndsARunningBackgroundShell) {
  json scenario = {
      kReadRaw,
      {{"spawn", {{"sleep_ms", 60000}, {"name", "bg"}, {"ignore_term", true}}}},
      out({{"type", "tool_call"}, {"subtype", "completed"}, {"call_id", "b"},
           {"tool_call", {{"shellToolCall", {{"result", {{"isBackground", true}, {"success", {{"pid", "{pid:bg}"}}}}}}}}}}),
      resultEvent("done"),
      {{"hang", true}},
  };
  Outcome o = Run(scenario);
  EXPECT_EQ(o.result.Status, ResultCompleted) << o.result.Error;
  auto results = ofType(o, MessageToolResult);
  ASSERT_EQ(results.size(), 1u) << "the shell's result is reported when the run closes it";
  EXPECT_EQ(results[0].CallID, "b");
}

TEST(CursorBackendRegistryTest, RegisteredUnderCursor) {
  // Creating a backend does not look for the executable, so an empty Config is enough here. A
  // missing program shows up only in Execute, as the second half checks.
  auto b = New("cursor", Config{});
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_NE(dynamic_cast<cursorBackend*>(b->get()), nullptr);
  auto missing = New("cursor", Config{.ExecutablePath = "/nonexistent/cursor-agent"});
  ASSERT_TRUE(missing.has_value());
  auto s = (*missing)->Execute(Background(), "p", {});
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().Message(), ::testing::StartsWith("cursor-agent executable not found at \"/nonexistent/cursor-agent\": "));
}

}  // namespace
}  // namespace cursor_test
}  // namespace kelm::agent
