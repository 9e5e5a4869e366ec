// The codex backend against the fake app-server (the scenario-driven fake
// agent of tests/fixtures/agents installed as "codex"). Every wait of the
// backend runs on a fake clock; a test that needs time to pass pumps it
// while the child is known to be silent.

#include "agent/codex/codex_backend.h"

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/process/process_tree.h"
#include "agent/registry.h"
#include "base/gofmt.h"
#include "support/fake_agents.h"
#include "support/local_checks.h"
#include "support/process_group.h"
#include "support/temp_dir.h"
#include "agent/process/start_budget_test_support.h"

namespace kelm::agent {
namespace codex_backend_test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

json note(const std::string& method, const json& params) {
  return {{"send", {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}}}};
}
const json kInit = {{"expect", "initialize"}, {"result", json::object()}};
json threadStart(const std::string& id = "th1") {
  return {{"expect", "thread/start"}, {"result", {{"thread", {{"id", id}}}}}};
}
const json kTurnStart = {{"expect", "turn/start"}, {"result", {{"turn", {{"id", "T1"}}}}}};
const json kTurnStarted = note("turn/started", {{"turn", {{"id", "T1"}}}});
json agentMessage(const std::string& id, const std::string& text, const std::string& phase = "") {
  json item = {{"type", "agentMessage"}, {"id", id}, {"text", text}};
  if (!phase.empty()) item["phase"] = phase;
  return note("item/completed", {{"turnId", "T1"}, {"item", item}});
}
json turnCompleted(const std::string& status = "completed") {
  return note("turn/completed", {{"turn", {{"id", "T1"}, {"status", status}}}});
}
const json kEOF = {{"await_eof", true}};

struct Outcome {
  std::vector<Message> messages;
  ::kelm::agent::Result result;
  int results = 0;
  test::FakeAgentRecord record;

  std::vector<json> requests(const std::string& method) const {
    std::vector<json> out;
    for (const auto& l : record.stdin_lines) {
      if (l.is_object() && l.value("method", "") == method) out.push_back(l);
    }
    return out;
  }
};

class CodexBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::kelm::test::MakeTempDir("kelm-codex-run-");
    ASSERT_FALSE(dir_.empty());
    auto path = test::InstallFakeAgent(dir_ + "/bin", "codex", "codex");
    ASSERT_TRUE(path.has_value()) << path.error().Message();
    exe_ = *path;
    scenarioFile_ = dir_ + "/scenario.json";
    liveBefore_ = codexLiveLaunches();
  }
  void TearDown() override {
    StopPump();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void WriteScenario(const json& scenario) { std::ofstream(scenarioFile_, std::ios::trunc) << scenario.dump(); }

  Config MakeConfig(const json& scenario) {
    WriteScenario(scenario);
    Config cfg;
    cfg.ExecutablePath = exe_;
    cfg.Env = {{std::string(test::kFakeAgentScenarioVar), scenarioFile_},
               {std::string(test::kFakeAgentRecordDirVar), dir_}};
    cfg.Logger = Logger(capture_);
    cfg.TaskID = "task-1";
    return cfg;
  }

  // Moves the fake clock by step about every real millisecond, so limits of
  // minutes pass in a fraction of a second while a silent child waits.
  // With until, the pump stops by itself once it holds (checked each step).
  void Pump(Duration step = 100ms, std::function<bool()> until = {}) {
    StopPump();
    pumping_ = true;
    pump_ = std::thread([this, step, until] {
      while (pumping_ && !(until && until())) {
        clock_.Advance(step);
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  void StopPump() {
    pumping_ = false;
    if (pump_.joinable()) pump_.join();
  }

  // Drains the session; each message may act on the run.
  Outcome Drain(Session& s, const std::function<void(const Message&)>& onMessage = {}) {
    Outcome o;
    while (auto m = s.Messages->recv(Background())) {
      o.messages.push_back(*m);
      if (onMessage) onMessage(*m);
    }
    while (auto r = s.Result->recv(Background())) {
      o.result = *r;
      ++o.results;
    }
    StopPump();
    EXPECT_EQ(o.results, 1);
    auto rec = test::ReadFakeAgentRecord(dir_);
    if (rec) o.record = *rec;
    // Nothing of any attempt outlives the Result, and the live count drops
    // back (it is lowered last, just after the queues close).
    for (const auto& r : capture_->Records()) {
      if (r.message != "codex lifecycle" || r.Find("phase")->Text() != "spawn") continue;
      pid_t pid = static_cast<pid_t>(std::stol(r.Find("pid")->Text()));
      EXPECT_FALSE(test::ProcessGroupAlive(pid)) << "processes of the run are still alive";
    }
    for (int i = 0; i < 500 && codexLiveLaunches() != liveBefore_; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(codexLiveLaunches(), liveBefore_);
    return o;
  }

  Outcome Run(const json& scenario, ExecOptions opts = {}, Context ctx = Background()) {
    codexBackend b(MakeConfig(scenario), &clock_);
    auto s = b.Execute(ctx, "do the task", std::move(opts));
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    if (!s) return {};
    return Drain(*s);
  }

  // Waits (real time) until the child has read a request of this method.
  bool AwaitRequest(const std::string& method, int count = 1) {
    for (int i = 0; i < 2500; ++i) {
      if (auto rec = test::ReadFakeAgentRecord(dir_)) {
        int n = 0;
        for (const auto& l : rec->stdin_lines) {
          if (l.is_object() && l.value("method", "") == method) ++n;
        }
        if (n >= count) return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  int Spawns() const {
    int n = 0;
    for (const auto& r : capture_->Records()) {
      if (r.message == "codex lifecycle" && r.Find("phase")->Text() == "spawn") ++n;
    }
    return n;
  }

  FakeClock clock_;
  std::string dir_, exe_, scenarioFile_;
  int64_t liveBefore_ = 0;
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
  std::atomic<bool> pumping_{false};
  std::thread pump_;
};

TEST_F(CodexBackendTest, CompletionReportsTheFinalAnswerAndNotifiedUsage) {
  json scenario = {kInit,
                   threadStart(),
                   kTurnStart,
                   kTurnStarted,
                   agentMessage("m1", "Working on it."),
                   agentMessage("m2", "All done.", "final_answer"),
                   agentMessage("m3", "PS: bye"),
                   note("thread/tokenUsage/updated",
                        {{"turnId", "T1"},
                         {"tokenUsage",
                          {{"total", {{"inputTokens", 120}, {"outputTokens", 7}}},
                           {"last", {{"inputTokens", 120}, {"outputTokens", 7}}}}}}),
                   turnCompleted(),
                   kEOF};
  ExecOptions opts;
  opts.Model = "gpt-5";
  Outcome o = Run(scenario, opts);
  EXPECT_EQ(o.result.Status, ResultCompleted);
  EXPECT_EQ(o.result.Error, "");
  EXPECT_EQ(o.result.Output, "All done.");
  EXPECT_EQ(o.result.SessionID, "th1");
  ASSERT_EQ(o.result.Usage.count("gpt-5"), 1u);
  EXPECT_EQ(o.result.Usage.at("gpt-5").InputTokens, 120);
  EXPECT_EQ(o.result.Usage.at("gpt-5").OutputTokens, 7);
  // The held "running" status comes out ahead of the first other message.
  ASSERT_GE(o.messages.size(), 2u);
  EXPECT_EQ(o.messages[0].Status, "running");
  EXPECT_EQ(o.messages[1].Type, MessageText);
  EXPECT_EQ(o.requests("turn/start").size(), 1u);
  EXPECT_EQ(o.record.argv.at(1), "app-server");
  EXPECT_EQ(Spawns(), 1);
  auto cleanup = capture_->Find("codex finished");
  ASSERT_TRUE(cleanup.has_value());
  EXPECT_EQ(capture_->Count("codex retry scheduled"), 0u);
}

TEST_F(CodexBackendTest, WithoutFinalAnswerOrCountsTheLastMessageAndTheRolloutFile) {
  std::string home = dir_ + "/home";
  fs::create_directories(home + "/sessions");
  std::string rollout =
      R"({"timestamp":"2030-01-01T00:00:00Z","type":"session_meta","payload":{"id":"th9"}})" "\n"
      R"({"timestamp":"2030-01-01T00:00:01Z","type":"turn_context","payload":{"model":"gpt-rollout"}})" "\n"
      R"({"timestamp":"2030-01-01T00:00:02Z","type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":40,"output_tokens":9}}}})" "\n";
  json scenario = {kInit,
                   threadStart("th9"),
                   kTurnStart,
                   kTurnStarted,
                   agentMessage("m1", "first"),
                   agentMessage("m2", "last words"),
                   {{"write_home_file", "sessions/rollout-2030-01-01T00-00-00-th9.jsonl"}, {"text", rollout}},
                   turnCompleted(),
                   kEOF};
  Config cfg = MakeConfig(scenario);
  cfg.Env["CODEX_HOME"] = home;
  codexBackend b(cfg, &clock_);
  auto s = b.Execute(Background(), "do the task", ExecOptions{});
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  Outcome o = Drain(*s);
  EXPECT_EQ(o.result.Status, ResultCompleted);
  EXPECT_EQ(o.result.Output, "last words");
  ASSERT_EQ(o.result.Usage.count("gpt-rollout"), 1u) << o.result.Usage.size();
  EXPECT_EQ(o.result.Usage.at("gpt-rollout").OutputTokens, 9);
}

TEST_F(CodexBackendTest, SilentInitializeIsRetriedOnceAndOnlyTheSecondResultIsSeen) {
  codexBackend b(MakeConfig({{{"expect", "initialize"}}, kEOF}), &clock_);
  auto s = b.Execute(Background(), "do the task", ExecOptions{});
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  ASSERT_TRUE(AwaitRequest("initialize"));
  // The second child reads the new scenario.
  WriteScenario({kInit, threadStart(), kTurnStart, kTurnStarted, agentMessage("m1", "second try", "final_answer"),
                 turnCompleted(), kEOF});
  // Time runs until the second child is up; its handshake runs in real time.
  Pump(100ms, [&] { return Spawns() == 2; });
  Outcome o = Drain(*s);
  EXPECT_EQ(o.result.Status, ResultCompleted);
  EXPECT_EQ(o.result.Output, "second try");
  EXPECT_EQ(Spawns(), 2);
  auto failure = capture_->Find("codex lifecycle");
  for (const auto& r : capture_->Records()) {
    if (r.message == "codex lifecycle" && r.Find("phase")->Text() == "initialize_failure") failure = r;
  }
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->Find("retry_safe")->Text(), "true");
  EXPECT_EQ(failure->Find("cleanup_confirmed")->Text(), "true");
  auto retry = capture_->Find("codex retry scheduled");
  ASSERT_TRUE(retry.has_value());
  EXPECT_EQ(retry->Find("reason")->Text(), "initialize");
  auto backoff = ParseDuration(retry->Find("backoff")->Text());
  ASSERT_TRUE(backoff.has_value());
  EXPECT_GE(*backoff, 75ms);
  EXPECT_LE(*backoff, 124ms);
}

TEST_F(CodexBackendTest, CancelledDuringTheBackoffGetsTheFirstResult) {
  auto [ctx, cancel] = WithCancel(Background());
  codexBackend b(MakeConfig({{{"expect", "initialize"}}, kEOF}), &clock_);
  auto s = b.Execute(ctx, "do the task", ExecOptions{});
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(AwaitRequest("initialize"));
  // Time stops as soon as the backoff begins; the caller gives up in it.
  // The pump may make one more step after the retry is logged, and the
  // backoff's sleep may be armed by then: a step shorter than the shortest
  // backoff (75 ms) cannot end it.
  Pump(50ms, [&] { return capture_->Count("codex retry scheduled") == 1; });
  ASSERT_TRUE(test::Eventually([&] { return capture_->Count("codex retry scheduled") == 1; }));
  cancel();
  Outcome o = Drain(*s);
  EXPECT_EQ(o.result.Status, ResultFailed);
  EXPECT_THAT(o.result.Error, StartsWith("codex initialize failed: codex app-server handshake timeout"));
  EXPECT_EQ(Spawns(), 1);
}

TEST_F(CodexBackendTest, ASecondLaunchFailureIsTheResult) {
  codexBackend b(MakeConfig({{{"expect", "initialize"}}, kEOF}), &clock_);
  auto s = b.Execute(Background(), "do the task", ExecOptions{});
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(AwaitRequest("initialize"));
  // The running child keeps its program. Moved, not removed: Windows
  // refuses to remove a running program but lets it be renamed.
  fs::rename(exe_, exe_ + ".gone");
  Pump();
  Outcome o = Drain(*s);
  EXPECT_EQ(o.result.Status, ResultFailed);
  EXPECT_THAT(o.result.Error, StartsWith("codex executable not found at " + Quote(exe_) + ": "));
  EXPECT_EQ(Spawns(), 1);
}

TEST_F(CodexBackendTest, ANotificationBeforeTheSilenceRulesOutTheRetry) {
  json scenario = {note("thread/status/changed", json::object()), {{"expect", "initialize"}}, kEOF};
  codexBackend b(MakeConfig(scenario), &clock_);
  auto s = b.Execute(Background(), "do the task", ExecOptions{});
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(AwaitRequest("initialize"));
  Pump();
  Outcome o = Drain(*s);
  EXPECT_EQ(o.result.Status, ResultFailed);
  EXPECT_EQ(o.result.Error,
            "codex initialize failed: codex app-server handshake timeout: initialize did not respond after 30s");
  EXPECT_FALSE(o.result.codexInitializeRetrySafe);
  EXPECT_EQ(capture_->Count("codex retry scheduled"), 0u);
  EXPECT_EQ(Spawns(), 1);
}

TEST_F(CodexBackendTest, NoFirstItemAfterACatalogFailureRetriesAFreshThread) {
  json first = {kInit,
                {{"expect", "thread/resume"}, {"result", {{"thread", {{"id", "old-thread"}}}}}},
                kTurnStart,
                kTurnStarted,
                {{"stderr", "ERROR codex_core: failed to refresh available models: connection reset"}},
                kEOF};
  ExecOptions opts;
  opts.ResumeSessionID = "old-thread";
  opts.ResumeContinuityNotice = "[continuity] ";
  codexBackend b(MakeConfig(first), &clock_);
  auto s = b.Execute(Background(), "do the task", opts);
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(AwaitRequest("turn/start"));
  ASSERT_TRUE(AwaitRequest("thread/resume"));
  for (int i = 0; i < 2500 && !s->SupplementReady(); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(s->SupplementReady());
  WriteScenario({kInit, threadStart("fresh"), kTurnStart, kTurnStarted,
                 agentMessage("m1", "recovered", "final_answer"), turnCompleted(), kEOF});
  Pump(100ms, [&] { return Spawns() == 2; });
  Outcome o = Drain(*s);
  EXPECT_EQ(o.result.Status, ResultCompleted);
  EXPECT_EQ(o.result.SessionID, "fresh");
  EXPECT_EQ(Spawns(), 2);
  auto retry = capture_->Find("codex retry scheduled");
  ASSERT_TRUE(retry.has_value());
  EXPECT_EQ(retry->Find("reason")->Text(), "model_catalog_refresh");
  auto dropped = capture_->Find("codex retry dropping resume pointer after model catalog refresh failure");
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(dropped->Find("prior_thread_id")->Text(), "old-thread");
  auto timeout = capture_->Find("codex app-server no progress timeout");
  ASSERT_TRUE(timeout.has_value());
  EXPECT_EQ(timeout->Find("timeout")->Text(), "1m0s");
  // The record holds the second child's input: a new thread, the notice
  // first.
  auto starts = o.requests("turn/start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["params"]["input"][0]["text"], "[continuity] do the task");
  EXPECT_EQ(o.requests("thread/resume").size(), 0u);
  EXPECT_EQ(o.requests("thread/start").size(), 1u);
}

TEST_F(CodexBackendTest, SemanticLimitBelowTheFirstItemLimitEndsWithKindOne) {
  json scenario = {kInit, threadStart(), kTurnStart, kTurnStarted,
                   {{"stderr", "failed to refresh available models"}}, kEOF};
  ExecOptions opts;
  opts.SemanticInactivityTimeout = 30s;
  opts.FirstTurnNoProgressTimeout = 45s;
  codexBackend b(MakeConfig(scenario), &clock_);
  auto s = b.Execute(Background(), "do the task", opts);
  ASSERT_TRUE(s.has_value());
  // The turn/started notification lands first: the turn has its id.
  for (int i = 0; i < 2500 && !s->SupplementReady(); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(s->SupplementReady());
  // Time stops once the limit has fired: the version probe that follows has
  // a 2 s limit of its own, which a running pump would end before a slow
  // (sanitized) child could answer.
  Pump(100ms, [&] { return capture_->Count("codex semantic inactivity timeout") == 1; });
  Outcome o = Drain(*s);
  EXPECT_EQ(o.result.Status, ResultTimeout);
  EXPECT_THAT(o.result.Error, StartsWith("codex semantic inactivity timeout after 30s without agent progress "
                                         "(last activity: status:running; codex_version=\"codex 0.0.0-fake\" "
                                         "thread_id=\"th1\" turn_id=\"T1\" model=\"default(empty)\")"));
  EXPECT_FALSE(o.result.codexStartupRefreshRetrySafe);
  EXPECT_EQ(Spawns(), 1);
}

TEST_F(CodexBackendTest, CancelInterruptsAndKillsWhenTheTurnDoesNotEnd) {
  json scenario = {kInit, threadStart(), kTurnStart, kTurnStarted, agentMessage("m1", "busy"),
                   {{"expect", "turn/interrupt"}, {"result", json::object()}}, kEOF};
  auto [ctx, cancel] = WithCancel(Background());
  codexBackend b(MakeConfig(scenario), &clock_);
  auto s = b.Execute(ctx, "do the task", ExecOptions{});
  ASSERT_TRUE(s.has_value());
  Outcome o = Drain(*s, [&](const Message& m) {
    if (m.Type == MessageText) {
      cancel();
      ASSERT_TRUE(AwaitRequest("turn/interrupt"));
      Pump();
    }
  });
  EXPECT_EQ(o.result.Status, ResultAborted);
  EXPECT_EQ(o.result.Error, "execution cancelled");
  EXPECT_EQ(o.result.Output, "busy");
  ASSERT_EQ(o.requests("turn/interrupt").size(), 1u);
  EXPECT_EQ(o.requests("turn/interrupt")[0]["params"], json::parse(R"({"threadId":"th1","turnId":"T1"})"));
  EXPECT_TRUE(capture_->Find("codex turn interrupt completion timed out").has_value());
}

TEST_F(CodexBackendTest, CancelWithAnInterruptedTurnNeedsNoKill) {
  json scenario = {kInit,
                   threadStart(),
                   kTurnStart,
                   kTurnStarted,
                   agentMessage("m1", "busy"),
                   {{"expect", "turn/interrupt"}, {"result", json::object()}},
                   turnCompleted("interrupted"),
                   kEOF};
  auto [ctx, cancel] = WithCancel(Background());
  codexBackend b(MakeConfig(scenario), &clock_);
  auto s = b.Execute(ctx, "do the task", ExecOptions{});
  ASSERT_TRUE(s.has_value());
  Outcome o = Drain(*s, [&](const Message& m) {
    if (m.Type == MessageText) cancel();
  });
  EXPECT_EQ(o.result.Status, ResultAborted);
  EXPECT_EQ(o.result.Error, "execution cancelled");
  EXPECT_TRUE(capture_->Find("codex turn interrupted").has_value());
  EXPECT_FALSE(capture_->Find("codex turn interrupt completion timed out").has_value());
}

// A tool the agent started in a session of its own lives on after the agent
// unless the run ends it. A cancelled or timed-out run takes it along before
// it reports, without waiting out the shutdown grace: the fake clock stands
// still from the interruption on, so any wait on the grace would never end.
TEST_F(CodexBackendTest, AnEndedRunTakesItsDetachedToolAlongBeforeItReports) {
#ifdef _WIN32
  const json tool = {{"linger_tool", dir_ + "/tool.started"}, {"dir_env", "TMPDIR"}};
#else
  const json tool = {{"fork_stubborn", 1}, {"detach", true}};
#endif
  const json scenario = {kInit,
                         threadStart(),
                         kTurnStart,
                         kTurnStarted,
                         tool,
                         agentMessage("m1", "busy"),
                         {{"expect", "turn/interrupt"}, {"result", json::object()}},
                         turnCompleted("interrupted"),
                         kEOF};
  struct Case {
    const char* name;
    bool timeout;
    std::string status;
  } cases[] = {{"cancel", false, ResultAborted}, {"timeout", true, ResultTimeout}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_ = std::make_shared<CaptureHandler>();
    std::error_code ec;
    fs::remove(dir_ + "/stubborn.pids", ec);
    fs::remove(dir_ + "/tool.started", ec);
    ExecOptions opts;
    if (c.timeout) {
      opts.Timeout = 1min;
      opts.SemanticInactivityTimeout = 2h;
      opts.TurnInterruptTimeout = 24h;  // answered in real time
    }
    auto [ctx, cancel] = WithCancel(Background());
    codexBackend b(MakeConfig(scenario), &clock_);
    auto s = b.Execute(ctx, "do the task", opts);
    ASSERT_TRUE(s.has_value());
    // Real time, only against a hang.
    auto [guard, stopGuard] = WithTimeout(Background(), 60s);
    while (auto m = s->Messages->recv(guard)) {
      if (m->Type != MessageText) continue;
      if (!c.timeout) {
        cancel();
      } else {
        // Time runs until the limit has struck and the turn is interrupted.
        Pump(1s, [&] { return capture_->Count("codex turn interrupted") > 0; });
      }
    }
    auto r = s->Result->recv(guard);
    // Checked at the moment the Result is there.
    std::vector<pid_t> leftovers;
    for (const auto& rec : capture_->Records()) {
      if (rec.message == "codex lifecycle" && rec.Find("phase")->Text() == "spawn") {
        pid_t pid = static_cast<pid_t>(std::stol(rec.Find("pid")->Text()));
        if (test::ProcessGroupAlive(pid)) leftovers.push_back(pid);
      }
    }
    std::vector<pid_t> tools;
    std::ifstream pids(dir_ + "/stubborn.pids");
    for (std::string line; std::getline(pids, line);) {
      if (!line.empty()) tools.push_back(static_cast<pid_t>(std::stol(line)));
    }
    for (pid_t pid : tools) {
      if (test::ProcessAlive(pid)) leftovers.push_back(pid);
    }
    if (!r) {
      ADD_FAILURE() << "no result: the run waits on the shutdown grace";
      Pump(1min);
      r = s->Result->recv(Background());
      StopPump();
    }
    StopPump();
    EXPECT_THAT(leftovers, ::testing::IsEmpty()) << "processes of the run outlived its Result";
#ifndef _WIN32
    EXPECT_EQ(tools.size(), 1u);
    for (pid_t pid : tools) (void)::kill(pid, SIGKILL);
#endif
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->Output, "busy");
    EXPECT_TRUE(capture_->Find("codex turn interrupted").has_value());
    for (const auto& rec : capture_->Records()) {
      if (rec.message == "codex lifecycle" && rec.Find("phase")->Text() == "cleanup") {
        EXPECT_EQ(rec.Find("reaped")->Text(), "true");
      }
    }
    for (int i = 0; i < 500 && codexLiveLaunches() != liveBefore_; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(codexLiveLaunches(), liveBefore_);
  }
}

// The run's end is seen while the agent still runs: the tool it started in
// a session of its own goes at once, while the app-server, which waits for
// the test (holding the interruption unanswered, where there is one), is
// left to end by itself once the test lets it, after the tool is gone. The
// Result comes after all of it.
TEST_F(CodexBackendTest, AnEndedRunKillsTheAgentsToolAtOnceAndLetsTheAgentEnd) {
  const std::string release = dir_ + "/release";
#ifdef _WIN32
  const json tool = {{"linger_tool", dir_ + "/tool.started"}, {"dir_env", "TMPDIR"}};
  const std::string toolPids = dir_ + "/linger.pids";
#else
  const json tool = {{"fork_stubborn", 1}, {"detach", true}};
  const std::string toolPids = dir_ + "/stubborn.pids";
#endif
  enum class End { kCancel, kRunTimeout, kWatchdog };
  struct Case {
    const char* name;
    End end;
    std::string status, error;
  } cases[] = {{"cancel", End::kCancel, ResultAborted, "execution cancelled"},
               {"run timeout", End::kRunTimeout, ResultTimeout, "codex timed out after 1m0s"},
               {"semantic inactivity", End::kWatchdog, ResultTimeout, "codex semantic inactivity timeout after 30s"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool interrupts = c.end != End::kWatchdog;
    json scenario = {kInit, threadStart(), kTurnStart, kTurnStarted, tool, agentMessage("m1", "busy")};
    if (interrupts) scenario.push_back({{"expect", "turn/interrupt"}});
    scenario.push_back({{"await_file", release}});
    if (interrupts) {
      scenario.push_back({{"reply_to", "turn/interrupt"}, {"result", json::object()}});
      scenario.push_back(turnCompleted("interrupted"));
    }
    scenario.push_back(kEOF);
    capture_ = std::make_shared<CaptureHandler>();
    std::error_code ec;
    for (const auto& f : {release, toolPids, dir_ + "/tool.started"}) fs::remove(f, ec);
    ExecOptions opts;
    opts.SemanticInactivityTimeout = c.end == End::kWatchdog ? 30s : 24h;
    if (c.end == End::kRunTimeout) opts.Timeout = 1min;
    opts.TurnInterruptTimeout = 24h;  // the fake clock never gets there
    auto [ctx, cancel] = WithCancel(Background());
    codexBackend b(MakeConfig(scenario), &clock_);
    auto s = b.Execute(ctx, "do the task", opts);
    ASSERT_TRUE(s.has_value());
    pid_t agent = 0, toolPid = 0;
    bool seen = false, toolRan = false, toolGone = false, agentAlive = false;
    Outcome o = Drain(*s, [&](const Message& m) {
      if (m.Type != MessageText || seen) return;
      seen = true;
      for (const auto& r : capture_->Records()) {
        if (r.message == "codex lifecycle" && r.Find("phase")->Text() == "spawn") {
          agent = static_cast<pid_t>(std::stol(r.Find("pid")->Text()));
        }
      }
      std::ifstream(toolPids) >> toolPid;
      toolRan = toolPid > 0 && test::ProcessAlive(toolPid);
      if (c.end == End::kCancel) {
        cancel();
      } else {
        // Time runs until the limit has struck (the watchdog's log comes
        // after the kill; the clock then stands, so the shutdown grace after
        // a watchdog never runs out) or the tool is gone.
        Pump(100ms, [&] {
          return capture_->Count("codex semantic inactivity timeout") > 0 || !test::ProcessAlive(toolPid);
        });
      }
      // Real time, only against a hang: the app-server waits for the test,
      // so only the run's end can take the tool away meanwhile.
      for (int i = 0; toolRan && i < 2000 && test::ProcessAlive(toolPid); ++i) std::this_thread::sleep_for(10ms);
      toolGone = !test::ProcessAlive(toolPid);
      agentAlive = test::ProcessAlive(agent);
      StopPump();
      std::ofstream(release) << "go";
    });
    ASSERT_TRUE(seen);
    EXPECT_TRUE(toolRan) << "tool " << toolPid << " never ran";
    EXPECT_TRUE(toolGone) << "the tool outlived the run's end while the app-server ran";
    EXPECT_TRUE(agentAlive) << "the app-server did not get its chance to end";
#ifndef _WIN32
    if (toolPid > 0) (void)::kill(toolPid, SIGKILL);
#endif
    EXPECT_EQ(o.result.Status, c.status);
    EXPECT_THAT(o.result.Error, StartsWith(c.error));
    EXPECT_EQ(o.result.Output, "busy");
    EXPECT_EQ(o.requests("turn/interrupt").size(), interrupts ? 1u : 0u);
    // The app-server answered the interruption and ended the turn itself.
    EXPECT_EQ(capture_->Find("codex turn interrupted").has_value(), interrupts);
  }
}

TEST_F(CodexBackendTest, RunTimeoutIsReportedWithItsLimit) {
  json scenario = {kInit,
                   threadStart(),
                   kTurnStart,
                   kTurnStarted,
                   agentMessage("m1", "busy"),
                   {{"expect", "turn/interrupt"}, {"result", json::object()}},
                   turnCompleted("interrupted"),
                   kEOF};
  ExecOptions opts;
  opts.Timeout = 30min;
  opts.SemanticInactivityTimeout = 2h;
  opts.TurnInterruptTimeout = 24h;  // the interruption is answered in real time
  codexBackend b(MakeConfig(scenario), &clock_);
  auto s = b.Execute(Background(), "do the task", opts);
  ASSERT_TRUE(s.has_value());
  std::atomic<bool> started{false};
  Outcome o = Drain(*s, [&](const Message& m) {
    if (m.Type == MessageText && !started.exchange(true)) Pump(5s);
  });
  EXPECT_EQ(o.result.Status, ResultTimeout);
  EXPECT_EQ(o.result.Error, "codex timed out after 30m0s");
  EXPECT_EQ(o.requests("turn/interrupt").size(), 1u);
  // The turn's own end, consumed by the interruption, does not change it.
  EXPECT_TRUE(capture_->Find("codex turn interrupted").has_value());
}

TEST_F(CodexBackendTest, SupplementSteersTheRunningTurnOnly) {
  json scenario = {{{"expect", "initialize"}},
                   {{"sleep_ms", 200}},
                   {{"reply_to", "initialize"}, {"result", json::object()}},
                   threadStart(),
                   kTurnStart,
                   kTurnStarted,
                   {{"expect", "turn/steer"}, {"result", json::object()}},
                   {{"expect", "turn/steer"}, {"error", {{"code", -32602}, {"message", "turn mismatch"}}}},
                   agentMessage("m1", "steered", "final_answer"),
                   turnCompleted(),
                   kEOF};
  codexBackend b(MakeConfig(scenario), &clock_);
  auto s = b.Execute(Background(), "do the task", ExecOptions{});
  ASSERT_TRUE(s.has_value());
  Error early = s->Supplement(Background(), "too soon");
  EXPECT_EQ(early.Message(), "codex turn has not started");
  EXPECT_FALSE(s->SupplementReady());
  for (int i = 0; i < 2500 && !s->SupplementReady(); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(s->SupplementReady());
  EXPECT_FALSE(s->Supplement(Background(), "also check the tests"));
  EXPECT_EQ(s->Supplement(Background(), "again").Message(), "turn/steer: turn mismatch (code=-32602)");
  Outcome o = Drain(*s);
  EXPECT_EQ(o.result.Status, ResultCompleted);
  auto steers = o.requests("turn/steer");
  ASSERT_EQ(steers.size(), 2u);
  EXPECT_EQ(steers[0]["params"],
            json::parse(R"({"expectedTurnId":"T1","input":[{"text":"also check the tests","type":"text"}],"threadId":"th1"})"));
  EXPECT_EQ(s->Supplement(Background(), "late").Message(), "codex turn does not accept additional messages");
  EXPECT_FALSE(s->SupplementReady());
}

TEST_F(CodexBackendTest, StdoutHeldOpenAfterStdinEndsIsForcedShut) {
  json scenario = {kInit, threadStart(), kTurnStart, kTurnStarted, agentMessage("m1", "done", "final_answer"),
                   turnCompleted(), kEOF, {{"spawn_holder_ms", 20000}}, {{"exit", 0}}};
  codexBackend b(MakeConfig(scenario), &clock_);
  auto s = b.Execute(Background(), "do the task", ExecOptions{});
  ASSERT_TRUE(s.has_value());
  std::atomic<bool> started{false};
  Outcome o = Drain(*s, [&](const Message& m) {
    if (m.Type == MessageText && !started.exchange(true)) Pump();
  });
  EXPECT_EQ(o.result.Status, ResultCompleted);
  EXPECT_EQ(o.result.Output, "done");
  auto warn = capture_->Find("codex did not close stdout after stdin EOF; forcing shutdown");
  ASSERT_TRUE(warn.has_value());
  EXPECT_EQ(warn->Find("grace")->Text(), "10s");
}

// How a killed child's end reads: Windows has no signals, and a process
// ended through its job reports exit status 1.
#ifdef _WIN32
constexpr const char* kKilledStatus = "exit status 1";
#else
constexpr const char* kKilledStatus = "signal: killed";
#endif

TEST_F(CodexBackendTest, AChildThatOutlivesItsOutputIsKilled) {
  json scenario = {kInit, threadStart(), kTurnStart, kTurnStarted, agentMessage("m1", "done", "final_answer"),
                   turnCompleted(), kEOF, {{"close_stdout", true}}, {{"sleep_ms", 20000}}};
  codexBackend b(MakeConfig(scenario), &clock_);
  auto s = b.Execute(Background(), "do the task", ExecOptions{});
  ASSERT_TRUE(s.has_value());
  std::atomic<bool> started{false};
  Outcome o = Drain(*s, [&](const Message& m) {
    // Ten times slower than the other runs: the 10 s grace after the end of
    // the child's input must leave it the real time to close its output
    // (at 100 ms per real millisecond it passed in 100 ms, which wine's
    // process and pipe handling sometimes needs).
    if (m.Type == MessageText && !started.exchange(true)) Pump(10ms);
  });
  EXPECT_EQ(o.result.Status, ResultCompleted);
  EXPECT_TRUE(capture_->Find("codex process still alive after reader exited; forcing shutdown").has_value());
  EXPECT_FALSE(capture_->Find("codex did not close stdout after stdin EOF; forcing shutdown").has_value());
  for (const auto& r : capture_->Records()) {
    if (r.message == "codex lifecycle" && r.Find("phase")->Text() == "cleanup") {
      EXPECT_EQ(r.Find("reaped")->Text(), "true");
      EXPECT_EQ(r.Find("exit_status")->Text(), kKilledStatus);
    }
  }
}

TEST_F(CodexBackendTest, ACrashMidTurnReportsTheExitAndStderr) {
  json scenario = {kInit, threadStart(), kTurnStart, kTurnStarted, {{"stderr", "panic: boom"}}, {{"exit", 101}}};
  Outcome o = Run(scenario);
  EXPECT_EQ(o.result.Status, ResultFailed);
  EXPECT_EQ(o.result.Error, "codex process exited; codex stderr: panic: boom");
  EXPECT_EQ(o.result.SessionID, "th1");
}

TEST_F(CodexBackendTest, LaunchRefusals) {
  Config cfg = MakeConfig(json::array());
  cfg.ExecutablePath = dir_ + "/missing/codex";
  codexBackend missing(cfg, &clock_);
  auto r = missing.Execute(Background(), "p", ExecOptions{});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), StartsWith("codex executable not found at " + Quote(dir_ + "/missing/codex") + ": "));

  ExecOptions opts;
  opts.McpConfig = R"({"mcpServers":{"fs":{"command":"fs"}}})";
  codexBackend noHome(MakeConfig(json::array()), &clock_);
  r = noHome.Execute(Background(), "p", opts);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "codex: mcp_config is set but CODEX_HOME env var is not configured; cannot apply managed MCP");
  EXPECT_EQ(Spawns(), 0);
  EXPECT_EQ(codexLiveLaunches(), liveBefore_);
}

// A thread of the run that cannot be made (the forwarder, the stdout
// reader, the turn driver) fails the start with the start error: the
// attempt's child is gone and no launch is left counted when Execute
// returns. The first budget large enough runs the turn to its Result.
TEST_F(CodexBackendTest, AThreadThatCannotBeMadeFailsTheStartAndLeavesNoProcess) {
  const json scenario = {kInit, threadStart(), kTurnStart, kTurnStarted,
                         agentMessage("m1", "All done.", "final_answer"), turnCompleted(), kEOF};
  // Threads a process keeps once made are made before any limit.
  (void)Run(scenario);
  Config cfg = MakeConfig(scenario);
  cfg.Env["CODEX_RUN_MARK"] = dir_;
  const std::string mark = "CODEX_RUN_MARK=" + dir_;
  codexBackend b(cfg, &clock_);
  auto [refused, session] = SweepStartBudgets<Session>(
      [&](const Context& watched) { return b.Execute(watched, "do the task", ExecOptions{}); }, mark,
      [&](int budget) { EXPECT_EQ(codexLiveLaunches(), liveBefore_) << "budget " << budget; });
  EXPECT_GE(refused, 3) << "the forwarder, the reader and the driver each need a thread";
  ASSERT_TRUE(session.has_value());
  Outcome o = Drain(*session);
  EXPECT_EQ(o.result.Status, ResultCompleted) << o.result.Error;
  EXPECT_THAT(test::ProcessesWithEnv(mark), ::testing::IsEmpty());
}

TEST_F(CodexBackendTest, AnOverlongResumeAnswerRejectsTheResume) {
  json scenario = {kInit,
                   {{"expect", "thread/resume"}},
                   {{"send_padded", {{"jsonrpc", "2.0"}, {"id", 2}, {"result", {{"thread", {{"id", "old"}}}}}}},
                    {"pad_bytes", (std::size_t(32) << 20) + 16}},
                   kEOF};
  ExecOptions opts;
  opts.ResumeSessionID = "old";
  opts.ThreadHandshakeTimeout = 24h;  // the long line takes real time under load
  codexBackend b(MakeConfig(scenario), &clock_);
  auto s = b.Execute(Background(), "do the task", opts);
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(AwaitRequest("thread/resume"));
  // The child stays blocked writing the rest of its line once the reader
  // gave up; only the shutdown's grace ends it.
  Pump();
  Outcome o = Drain(*s);
  EXPECT_EQ(o.result.Status, ResultFailed);
  EXPECT_THAT(o.result.Error, HasSubstr("thread/resume failed"));
  EXPECT_THAT(o.result.Error, HasSubstr("token too long"));
  EXPECT_TRUE(o.result.ResumeRejected);
  auto failure = capture_->Records();
  bool logged = false;
  for (const auto& r : failure) {
    if (r.message == "codex lifecycle" && r.Find("phase")->Text() == "thread_resume_failure") logged = true;
  }
  EXPECT_TRUE(logged);
}

TEST_F(CodexBackendTest, TwoRunsAtOnceCountTheirLaunches) {
  // Both children hold their turn until the file exists: the first run must
  // still be live when the second one is counted.
  const std::string go = (fs::path(dir_) / "go").string();
  json scenario = {kInit, threadStart(), kTurnStart, kTurnStarted, {{"await_file", go}},
                   agentMessage("m1", "ok", "final_answer"), turnCompleted(), kEOF};
  codexBackend b(MakeConfig(scenario), &clock_);
  auto s1 = b.Execute(Background(), "one", ExecOptions{});
  auto s2 = b.Execute(Background(), "two", ExecOptions{});
  std::ofstream(go) << "go";
  ASSERT_TRUE(s1.has_value() && s2.has_value());
  std::vector<int64_t> counts;
  for (const auto& r : capture_->Records()) {
    if (r.message == "codex lifecycle" && r.Find("phase")->Text() == "spawn") {
      counts.push_back(std::stoll(r.Find("active_launches")->Text()));
    }
  }
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[1], counts[0] + 1);
  EXPECT_EQ(counts[0], liveBefore_ + 1);
  while (s1->Messages->recv(Background())) {
  }
  auto r1 = s1->Result->recv(Background());
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(r1->Status, ResultCompleted);
  Outcome o2 = Drain(*s2);  // checks both runs' groups and the count
  EXPECT_EQ(o2.result.Status, ResultCompleted);
}

TEST(CodexRegistry, CodexIsRegistered) {
  auto b = New("codex", Config{});
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_NE(dynamic_cast<codexBackend*>(b->get()), nullptr);
}

}  // namespace
}  // namespace codex_backend_test
}  // namespace kelm::agent
