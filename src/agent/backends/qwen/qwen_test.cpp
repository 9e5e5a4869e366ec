/*
 * Runs qwenBackend against a scripted fake agent and checks the run from the command line and
 * stdin to the final Result. A test describes the agent's behaviour as a JSON list of steps; Start
 * hands it over through the environment and begins the run, and Finish drains both channels, then
 * reads back what the fake recorded. Run joins the two, while tests that cancel or expect a failed
 * start call Start or Execute themselves. The log and the record are read only after the channels
 * have closed, when the run is over.
 */
#include "agent/backends/qwen/qwen.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/registry.h"
#include "agent/stream/claude_stream_json.h"
#include "base/gofmt.h"
#include "support/fake_agents.h"
#include "support/process_group.h"
#include "support/temp_dir.h"

namespace kelm::agent {
namespace qwen_test {
namespace {

using json = nlohmann::ordered_json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Wraps an event as the scenario step that makes the fake print it on stdout.
json out(const json& event) { return {{"stdout", event}}; }
json systemInit(const std::string& sid) { return out({{"type", "system"}, {"subtype", "init"}, {"session_id", sid}}); }
json assistantText(const std::string& text) {
  return out({{"type", "assistant"}, {"message", {{"content", json::array({{{"type", "text"}, {"text", text}}})}}}});
}
json resultEvent(const std::string& text, const std::string& sid = "s1") {
  return out({{"type", "result"}, {"subtype", "success"}, {"result", text}, {"session_id", sid}});
}
// Scenarios put this step before the events, so the fake takes in the prompt to the end of its
// input before it answers.
const json kReadRaw = {{"read_raw", true}};

struct Outcome {
  std::vector<Message> messages;
  ::kelm::agent::Result result;
  std::vector<std::string> args;  // without argv[0]
  std::string stdinRaw;
};

class QwenBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty dir_ would make the install path below "/bin", so it is checked before the fake is
    // installed.
    dir_ = ::kelm::test::MakeTempDir("kelm-qwen-");
    ASSERT_FALSE(dir_.empty());
    auto path = test::InstallFakeAgent(dir_ + "/bin", "qwen", "stream");
    ASSERT_TRUE(path.has_value()) << path.error().Message();
    exe_ = *path;
  }
  void TearDown() override {
    // With an error code remove_all reports failure without throwing, so a failed cleanup does not
    // fail the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The backend is a local and is destroyed on return while the run goes on, so the Session must
  // not depend on it.
  kelm::Result<Session> Start(const json& scenario, ExecOptions opts, const Context& ctx = Background(),
                              const std::string& prompt = "do the task") {
    Config cfg;
    cfg.ExecutablePath = exe_;
    // The script travels in the environment and not as arguments, so that tests can compare the
    // whole command line with what the backend built.
    cfg.Env = {{std::string(test::kFakeAgentScenarioVar), scenario.dump()},
               {std::string(test::kFakeAgentRecordDirVar), dir_}};
    cfg.Logger = Logger(capture_);
    qwenBackend b(cfg);
    // Has to be set before Execute, which starts the run.
    b.waitDelay = std::chrono::seconds(2);
    return b.Execute(ctx, prompt, std::move(opts));
  }

  // Both receive loops end only when their channel is closed, so a run that fails to close one
  // hangs here. Messages are drained first, then the result.
  Outcome Finish(Session s) {
    Outcome o;
    // This backend offers none of the three optional session functions.
    EXPECT_FALSE(s.Supplement || s.ToolActivity || s.InterruptBackgroundTools);
    while (auto m = s.Messages->recv(Background())) o.messages.push_back(*m);
    int results = 0;
    // Reads on after the first result, so that a second one would be counted and fail the test.
    while (auto r = s.Result->recv(Background())) {
      o.result = *r;
      ++results;
    }
    EXPECT_EQ(results, 1);
    EXPECT_TRUE(s.Messages->closed());
    EXPECT_TRUE(s.Result->closed());
    // Stays -1 when the start was not logged, which the check for a positive pid then reports. The
    // same number serves as the process group id, so the check below covers children of the agent
    // too.
    pid_t pid = -1;
    if (auto started = capture_->Find("qwen started")) {
      if (const auto* p = started->Find("pid")) pid = static_cast<pid_t>(std::stol(p->Text()));
    }
    EXPECT_GT(pid, 0);
    EXPECT_FALSE(test::ProcessGroupAlive(pid)) << "processes of the run are still alive";
    auto rec = test::ReadFakeAgentRecord(dir_);
    EXPECT_TRUE(rec.has_value());
    // begin() + 1 is valid only when argv has at least one entry.
    if (rec && !rec->argv.empty()) o.args.assign(rec->argv.begin() + 1, rec->argv.end());
    // Binary mode keeps the bytes as they were, for an exact comparison with the prompt.
    std::ifstream in(dir_ + "/stdin.raw", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    o.stdinRaw = ss.str();
    return o;
  }

  Outcome Run(const json& scenario, ExecOptions opts = {}, const std::string& prompt = "do the task") {
    auto s = Start(scenario, std::move(opts), Background(), prompt);
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded here
    // and an empty Outcome is returned.
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    if (!s) return {};
    return Finish(*s);
  }

  std::string dir_;
  std::string exe_;
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
};

TEST_F(QwenBackendTest, BareArgumentsAndRawPromptThenEOF) {
  // The prompt has no line end of its own; the fake only gets past
  // read_raw once input is closed.
  const std::string prompt = "line one\n  \"quoted\" & line two";
  Outcome o = Run({kReadRaw, systemInit("s1"), resultEvent("done")}, {}, prompt);
  EXPECT_EQ(o.result.Status, ResultCompleted) << o.result.Error;
  EXPECT_EQ(o.result.Output, "done");
  EXPECT_EQ(o.result.SessionID, "s1");
  // With no options set, there is no --model, --resume or --mcp-config.
  EXPECT_EQ(o.args, (std::vector<std::string>{"--output-format", "stream-json", "--yolo"}));
  EXPECT_EQ(o.stdinRaw, prompt);
  auto summary = capture_->Find("agent stream protocol summary");
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->Find("provider")->Text(), "qwen");
  EXPECT_EQ(summary->Find("last_event_type")->Text(), "result");
  EXPECT_TRUE(capture_->Find("qwen finished").has_value());
}

TEST_F(QwenBackendTest, FilteredUserArgumentsAndMcpFileLast) {
  // The copy is made by the agent while it runs, because the MCP file itself is gone once the run
  // has ended.
  json scenario = {
      {{"copy_file", "{arg-after:--mcp-config}"}, {"to", "{env:FAKE_AGENT_RECORD_DIR}/mcp-seen.json"}},
      kReadRaw,
      resultEvent("ok"),
  };
  ExecOptions opts;
  opts.Model = "qwen3-coder";
  opts.ResumeSessionID = "r1";
  opts.McpConfig = R"({"mcpServers":{"fs":{"command":"fs-server"}}})";
  // A blocked flag takes its value with it: "x" disappears together with --model, and --debug
  // stays.
  opts.ExtraArgs = {"--model", "x", "--debug"};
  // Only the flags that take a value swallow the next argument. --resume=y is dropped as one
  // piece, whereas -c is dropped alone and "keep" survives as an argument of its own.
  opts.CustomArgs = {"--resume=y", "-y", "-c", "keep", "--yolo", "--telemetry", "off"};
  Outcome o = Run(scenario, opts);
  EXPECT_EQ(o.result.Status, ResultCompleted) << o.result.Error;
  ASSERT_GE(o.args.size(), 2u);
  // The backend picks the path, so it is taken from the command line and then used in the expected
  // list.
  const std::string mcpPath = o.args.back();
  EXPECT_EQ(o.args, (std::vector<std::string>{"--output-format", "stream-json", "--model", "qwen3-coder", "--resume",
                                              "r1", "--yolo", "--debug", "keep", "--telemetry", "off",
                                              "--mcp-config", mcpPath}));
  std::ifstream seen(dir_ + "/mcp-seen.json");
  EXPECT_TRUE(seen.good()) << "the agent could read the MCP file";
  EXPECT_FALSE(fs::exists(mcpPath)) << "the MCP file outlived the run";
  std::vector<std::string> removed;
  for (const auto& r : capture_->Records()) {
    if (r.message == "custom_args: blocked protocol-critical flag, skipping") removed.push_back(r.Find("flag")->Text());
  }
  // One record for each dropped flag, the extra arguments before the custom ones, with the name
  // cut at "=" and without values.
  EXPECT_EQ(removed, (std::vector<std::string>{"--model", "--resume", "-y", "-c", "--yolo"}));
}

TEST_F(QwenBackendTest, HowRunsEnd) {
  struct Case {
    std::string name;
    json scenario;
    std::string status;
    std::string error;
    // Cases that leave this out expect an empty Output; even the "partial" text of the run without
    // a result is not given.
    std::string output;
  };
  // The status follows the events and not the exit code: an error event fails a run that exits
  // with 0, and a stream without a result fails with the agent's stderr added. The last case
  // prints (32 << 20) + 10 = 33554442 bytes without a usable line, so reading stops with an error
  // and the result after it does not count.
  const std::vector<Case> cases = {
      {"empty result falls back to the last assistant text",
       {kReadRaw, assistantText("first"), assistantText("last words"), resultEvent("")},
       ResultCompleted, "", "last words"},
      {"failed result with error message",
       {kReadRaw, out({{"type", "result"}, {"subtype", "failed"}, {"result", ""}, {"error", {{"message", "boom"}}}})},
       ResultFailed, "boom"},
      {"failed result without details",
       {kReadRaw, out({{"type", "result"}, {"subtype", "failed"}})},
       ResultFailed, "qwen returned an error event without details"},
      {"error event, exit code 0",
       {kReadRaw, systemInit("s1"), out({{"type", "error"}, {"error", {{"message", "rate limited"}}}})},
       ResultFailed, "rate limited"},
      {"no result",
       {kReadRaw, assistantText("partial"), {{"stderr", "warn: something"}}},
       ResultFailed, "qwen stream ended without terminal result; qwen stderr: warn: something"},
      {"line over 32 MiB",
       {kReadRaw, {{"stdout_fill", (size_t(32) << 20) + 10}}, resultEvent("never read")},
       ResultFailed, "qwen stdout read error: token too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps the log records of one case, the pid among them, from mixing with those of the next.
    capture_->Clear();
    Outcome o = Run(c.scenario);
    EXPECT_EQ(o.result.Status, c.status);
    EXPECT_EQ(o.result.Error, c.error);
    EXPECT_EQ(o.result.Output, c.output);
  }
}

TEST_F(QwenBackendTest, UsageOfFreshAndResumedRuns) {
  // Without a message id, usage counts as a running snapshot, so a later one replaces this one.
  json idless10 = out({{"type", "assistant"},
                       {"message", {{"model", "m"}, {"usage", {{"input_tokens", 10}}}, {"content", json::array()}}}});
  json idless25 = idless10;
  idless25["stdout"]["message"]["usage"]["input_tokens"] = 25;
  json result = out({{"type", "result"}, {"result", "ok"}, {"session_id", "s1"},
                     {"usage", {{"input_tokens", 900}, {"output_tokens", 9}}}});
  // Both runs play the same script; only ResumeSessionID differs.
  json scenario = {kReadRaw, idless10, idless25, result};

  Outcome fresh = Run(scenario);
  ASSERT_EQ(fresh.result.Status, ResultCompleted) << fresh.result.Error;
  // The result names no model and none was requested, so "m" comes from the assistant messages.
  // Its 900 replaces their 25.
  EXPECT_EQ(fresh.result.Usage, (usageMap{{"m", TokenUsage{.InputTokens = 900, .OutputTokens = 9}}}));

  ExecOptions opts;
  opts.ResumeSessionID = "s1";
  Outcome resumed = Run(scenario, opts);
  ASSERT_EQ(resumed.result.Status, ResultCompleted) << resumed.result.Error;
  // The resumed run keeps the last snapshot, 25: not 10 + 25 = 35, and not the result's 900.
  EXPECT_EQ(resumed.result.Usage, (usageMap{{"m", TokenUsage{.InputTokens = 25}}}));
  EXPECT_EQ(resumed.result.SessionID, "s1");
}

TEST_F(QwenBackendTest, RefusedResumeDropsTheSession) {
  ExecOptions opts;
  opts.ResumeSessionID = "old";
  // The refusal is found in the error text; the session the child reports
  // for its fresh attempt is not kept.
  Outcome refused = Run({kReadRaw, systemInit("new"),
                         out({{"type", "error"}, {"error", {{"message", "No saved session found with ID old"}}}})},
                        opts);
  EXPECT_EQ(refused.result.Status, ResultFailed);
  EXPECT_TRUE(refused.result.ResumeRejected);
  EXPECT_EQ(refused.result.SessionID, "");

  // The same resume id with an error that says nothing about a session: the run fails, but the
  // session id is kept for another resume.
  Outcome otherFailure = Run({kReadRaw, systemInit("old"), out({{"type", "error"}, {"error", {{"message", "quota"}}}})},
                             opts);
  EXPECT_EQ(otherFailure.result.Status, ResultFailed);
  EXPECT_FALSE(otherFailure.result.ResumeRejected);
  EXPECT_EQ(otherFailure.result.SessionID, "old");
}

TEST_F(QwenBackendTest, CancelEndsTheTree) {
  auto [ctx, cancel] = WithCancel(Background());
  // The spawned process keeps stdout open for up to 60 seconds, so the run cannot rely on the pipe
  // closing by itself when the agent is killed.
  json scenario = {kReadRaw, {{"spawn", {{"sleep_ms", 60000}, {"hold_stdout", true}}}}, systemInit("s1"),
                   {{"hang", true}}};
  auto s = Start(scenario, {}, ctx);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  // The status comes from the step after the spawn, so once it arrives the whole tree is running
  // and the cancel hits both processes.
  auto status = s->Messages->recv(Background());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->Type, MessageStatus);
  cancel();
  Outcome o = Finish(*s);
  EXPECT_EQ(o.result.Status, ResultAborted);
  EXPECT_EQ(o.result.Error, "execution cancelled");
}

TEST_F(QwenBackendTest, StartFailures) {
  Config cfg;
  cfg.ExecutablePath = dir_ + "/bin/missing-qwen";
  // Built here and not through Start, which would set the path of the installed fake.
  qwenBackend b(cfg);
  auto s = b.Execute(Background(), "p", {});
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().Message(), HasSubstr("qwen executable not found at " + Quote(dir_ + "/bin/missing-qwen")));

  ExecOptions opts;
  opts.Cwd = dir_ + "/no-such-dir";
  opts.McpConfig = R"({"mcpServers":{"fs":{"command":"fs-server"}}})";
  // The executable exists this time, but a process cannot start in a missing directory. Execute
  // returns the error itself, so there is no Session to drain.
  auto s2 = Start({resultEvent("x")}, opts);
  ASSERT_FALSE(s2.has_value());
  EXPECT_THAT(s2.error().Message(), HasSubstr("start qwen: "));
}

TEST(QwenRegistryTest, NewBuildsTheQwenBackend) {
  auto b = New("qwen", Config{});
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  // New returns a base pointer; the cast shows which backend the name chose, without starting a
  // process.
  EXPECT_NE(dynamic_cast<qwenBackend*>(b->get()), nullptr);
}

}  // namespace
}  // namespace qwen_test
}  // namespace kelm::agent
