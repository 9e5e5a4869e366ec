/*
 * Checks the kimi backend against a scripted fake agent, and the log and title helpers on their
 * own. A session test builds a JSON list of steps that the fake agent plays in order: an expect
 * step waits for a request, a send step pushes an update, a reply_to step answers a request held
 * earlier. The fixture runs the backend on it, drains both queues into an Outcome and reads back
 * what the agent received, so a test can judge both ends. Where time limits or quiet periods
 * matter, the test moves a fake clock itself once the run has reached a known point. Captured log
 * lines pile up within a test, so looped cases that look at them clear them first.
 */
#include "agent/backends/kimi.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/registry.h"
#include "support/fake_agents.h"
#include "support/local_checks.h"
#include "support/process_group.h"
#include "support/temp_dir.h"

namespace kelm::agent {
namespace kimi_test {
namespace {

using json = nlohmann::ordered_json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The message has a method but no id, which makes it a JSON-RPC notification: the backend owes it
// no answer.
json update(const std::string& sessionID, const json& u) {
  return {{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", {{"sessionId", sessionID}, {"update", u}}}};
}
// The default session id is the one newSession hands out, so the two must change together.
// toolCall and toolDone have the same "s1" written in.
json chunk(const std::string& text, const std::string& sid = "s1") {
  return {{"send", update(sid, {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}})}};
}
json toolCall(const std::string& id, const std::string& title, const json& input) {
  return {{"send", update("s1", {{"sessionUpdate", "tool_call"}, {"toolCallId", id}, {"title", title}, {"rawInput", input}})}};
}
json toolDone(const std::string& id, const std::string& out) {
  return {{"send", update("s1", {{"sessionUpdate", "tool_call_update"},
                                 {"toolCallId", id},
                                 {"status", "completed"},
                                 {"rawOutput", out}})}};
}
const json kInit = {{"expect", "initialize"}, {"result", {{"protocolVersion", 1}, {"agentCapabilities", json::object()}}}};
json newSession(const std::string& id = "s1") { return {{"expect", "session/new"}, {"result", {{"sessionId", id}}}}; }
// The members of extra are set beside stopReason; this is how a case adds the protocol's own usage
// object to the answer.
json promptNow(const std::string& stop, const json& extra = json::object()) {
  json result = {{"stopReason", stop}};
  for (auto& [k, v] : extra.items()) result[k] = v;
  return {{"expect", "session/prompt"}, {"result", result}};
}
json replyPrompt(const std::string& stop) { return {{"reply_to", "session/prompt"}, {"result", {{"stopReason", stop}}}}; }
// With neither a result nor an error, the request is read but stays open. Updates can then be
// streamed during the prompt, and replyPrompt answers it when the scenario wants.
const json kHoldPrompt = {{"expect", "session/prompt"}};
// Keeps the agent running until its standard input closes, so it is the backend that has to bring
// the run to an end.
const json kEOF = {{"await_eof", true}};

// One run seen from both ends: messages and result come from the session's queues, record from the
// agent's side. results counts the Results received and has to be 1; pid stays -1 when the start
// was not logged.
struct Outcome {
  std::vector<Message> messages;
  ::kelm::agent::Result result;
  int results = 0;
  test::FakeAgentRecord record;
  pid_t pid = -1;

  // Gives the requests in the order the agent read them. The is_object check has to come first,
  // since value() throws on any other JSON type.
  std::vector<nlohmann::json> requests(const std::string& method) const {
    std::vector<nlohmann::json> out;
    for (const auto& l : record.stdin_lines) {
      if (l.is_object() && l.value("method", "") == method) out.push_back(l);
    }
    return out;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& m : messages) {
      if (m.Type == MessageText) out.push_back(m.Content);
    }
    return out;
  }
};

// Gives each test a directory of its own for the fake program, its records and a kimi home. The
// clock, the waits and the executable path are read when Run builds the backend, so a test must
// set them before it calls Run.
class KimiBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::kelm::test::MakeTempDir("kelm-kimi-");
    ASSERT_FALSE(dir_.empty());
    auto path = test::InstallFakeAgent(dir_ + "/bin", "kimi", "acp");
    ASSERT_TRUE(path.has_value()) << path.error().Message();
    exe_ = *path;
    home_ = dir_ + "/home";
    // kimiSessionRoot takes a home only if it has this directory. Without it the usage scan would
    // go on to the real user's home and could pick up logs from there.
    fs::create_directories(home_ + "/sessions");
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form does not throw, so a directory that cannot be removed does not fail the
    // test.
    fs::remove_all(dir_, ec);
  }

  kimiBackend backend(const json& scenario) {
    Config cfg;
    cfg.ExecutablePath = exePath_.empty() ? exe_ : exePath_;
    cfg.Env = {{std::string(test::kFakeAgentScenarioVar), scenario.dump()},
               {std::string(test::kFakeAgentRecordDirVar), dir_},
               {"KIMI_CODE_HOME", home_},
               {"CODEX_HOME", home_}};  // where the fake agent writes its files
    cfg.Logger = Logger(capture_);
    kimiBackend b(cfg);
    // Short waits let a run end soon after its answer. The test of the quiet period raises the
    // first two; the other two bound how long a stuck process or pipe can hold up a run.
    b.timings.quiet = quiet_;
    b.timings.quiescenceMax = quiescenceMax_;
    b.timings.readerWait = std::chrono::milliseconds(500);
    b.timings.setupExitWait = std::chrono::milliseconds(500);
    if (clock_) b.timings.clock = clock_;
    return b;
  }

  // Runs a whole session. onMessage may act in the middle of the run;
  // drainAfterResult leaves the message queue alone until the Result came.
  Outcome Run(const json& scenario, ExecOptions opts, const Context& ctx = Background(),
              const std::function<void(const Message&)>& onMessage = {}, bool drainAfterResult = false) {
    Outcome o;
    auto b = backend(scenario);
    auto s = b.Execute(ctx, "do the task", std::move(opts));
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    // A failed expectation does not leave the function, so this return is what keeps the missing
    // session from being used below.
    if (!s) return o;
    EXPECT_FALSE(s->Supplement || s->ToolActivity);
    if (drainAfterResult) {
      if (auto r = s->Result->recv(Background())) {
        o.result = *r;
        ++o.results;
      }
    }
    while (auto m = s->Messages->recv(Background())) {
      o.messages.push_back(*m);
      if (onMessage) onMessage(*m);
    }
    // Reads on until the queue is closed, so that a second Result would be counted and fail the
    // check below. One taken before the messages is already in the count.
    while (auto r = s->Result->recv(Background())) {
      o.result = *r;
      ++o.results;
    }
    // The process id is known only through this log field. If the line is missing, pid stays -1
    // and the check that it is above 0 fails.
    if (auto started = capture_->Find("kimi acp started")) {
      for (const auto& f : started->fields) {
        if (f.key == "pid") o.pid = static_cast<pid_t>(std::stol(f.value.Text()));
      }
    }
    auto rec = test::ReadFakeAgentRecord(dir_);
    if (rec) o.record = *rec;
    // Nothing of the run outlives its Result; both queues are closed.
    EXPECT_GT(o.pid, 0);
    // The whole process group is looked at, not just the agent, so a child the agent left behind
    // fails the test too.
    EXPECT_FALSE(test::ProcessGroupAlive(o.pid)) << "processes of the run are still alive";
    EXPECT_EQ(o.results, 1);
    EXPECT_TRUE(s->Messages->closed());
    EXPECT_TRUE(s->Result->closed());
    return o;
  }

  // The two marker texts make a failed comparison tell whether the log line itself or just the
  // field was missing.
  std::string field(const std::string& message, const std::string& key) {
    auto r = capture_->Find(message);
    if (!r) return "<no record>";
    for (const auto& f : r->fields) {
      if (f.key == key) return f.value.Text();
    }
    return "<no field>";
  }

  std::string dir_, exe_, exePath_, home_;
  Clock* clock_ = nullptr;  // the run's time limit, when not the real clock
  Duration quiet_ = std::chrono::milliseconds(20);
  Duration quiescenceMax_ = std::chrono::milliseconds(500);
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
};

// A whole fresh run, once with no options and once with a model, a directory and a system prompt.
// Both must give the same messages and Output; what differs is the usage key, the working
// directory, the prompt text and the extra model request.
TEST_F(KimiBackendTest, FreshRunStreamsToCompletedResult) {
  json scenario = {kInit,
                   {{"expect", "session/new"}},
                   chunk("before the prompt"),  // during session/new: not part of the run
                   {{"reply_to", "session/new"}, {"result", {{"sessionId", "s1"}}}},
                   kHoldPrompt,
                   chunk("Looking. "),
                   toolCall("c1", "Read: src/a.go", {{"path", "src/a.go"}}),
                   toolDone("c1", "package a"),
                   toolCall("c2", "Run Shell Command", {{"command", "go test"}}),
                   toolDone("c2", "ok"),
                   chunk("All "),
                   chunk("good."),
                   {{"reply_to", "session/prompt"},
                    {"result", {{"stopReason", "end_turn"}, {"usage", {{"inputTokens", 50}, {"outputTokens", 9}}}}}},
                   kEOF};
  struct Case {
    std::string model, cwd, systemPrompt, wantKey, wantCwd, wantText;
  };
  // Without a model the usage goes under "unknown", and without a directory the session is opened
  // in ".". The text "<dir>" is swapped for the test's directory in both the option and the
  // expected value.
  const Case cases[] = {
      {"", "", "", "unknown", ".", "do the task"},
      {"k2", "<dir>", "Be brief.", "k2", "<dir>", "Be brief.\n\n---\n\ndo the task"},
  };
  for (const auto& c : cases) {
    capture_->Clear();
    json sc = scenario;
    if (!c.model.empty()) {
      // Steps 0 to 3 are the handshake and session/new with its reply, so index 4 lies just before
      // the held prompt. The backend must ask for the model between the two, or the agent's next
      // expected request does not match.
      sc.insert(sc.begin() + 4, json{{"expect", "session/set_model"}, {"result", json::object()}});
    }
    ExecOptions opts;
    opts.Model = c.model;
    opts.Cwd = c.cwd == "<dir>" ? dir_ : c.cwd;
    opts.SystemPrompt = c.systemPrompt;
    // "acp" and "acp=1" both clash with the fixed argument, so each is dropped with a log line of
    // its own, two in all, and only "--verbose" reaches the agent.
    opts.CustomArgs = {"acp", "--verbose", "acp=1"};
    Outcome o = Run(sc, opts);
    EXPECT_EQ(o.result.Status, ResultCompleted) << o.result.Error;
    // Output holds the text after the last tool call only. "Looking. " came before the tools, so
    // it appears among the messages but not here.
    EXPECT_EQ(o.result.Output, "All good.");
    EXPECT_EQ(o.result.SessionID, "s1");
    ASSERT_EQ(o.result.Usage.size(), 1u);
    EXPECT_EQ(o.result.Usage.at(c.wantKey), (TokenUsage{.InputTokens = 50, .OutputTokens = 9}));

    // Three texts, two tool uses and two tool results. The chunk sent during session/new would
    // make an eighth.
    ASSERT_EQ(o.messages.size(), 7u);
    EXPECT_EQ(o.texts(), (std::vector<std::string>{"Looking. ", "All ", "good."}));
    EXPECT_EQ(o.messages[1].Type, MessageToolUse);
    EXPECT_EQ(o.messages[1].Tool, "read_file");
    EXPECT_EQ(o.messages[1].Input.at("path"), "src/a.go");
    EXPECT_EQ(o.messages[2].Output, "package a");
    EXPECT_EQ(o.messages[3].Tool, "terminal");

    EXPECT_EQ(o.record.argv, (std::vector<std::string>{exe_, "acp", "--verbose"}));
    EXPECT_EQ(capture_->Count("custom_args: blocked protocol-critical flag, skipping"), 2u);
    EXPECT_EQ(field("agent command", "args"), "[acp --verbose]");
    auto init = o.requests("initialize");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0]["params"]["clientCapabilities"], nlohmann::json::parse(R"({"terminal": true})"));
    auto created = o.requests("session/new");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0]["params"]["cwd"], c.wantCwd == "<dir>" ? dir_ : c.wantCwd);
    auto prompt = o.requests("session/prompt");
    ASSERT_EQ(prompt.size(), 1u);
    EXPECT_EQ(prompt[0]["params"]["prompt"][0]["text"], c.wantText);
    EXPECT_EQ(o.requests("session/set_model").size(), c.model.empty() ? 0u : 1u);
    EXPECT_EQ(o.requests("session/set_config_option").size(), 0u);
  }
}

// An agent may answer a resume with a new id, with the same one or with none. A new id takes over
// in the prompt and in the Result, with a warning; a missing id means the old session goes on.
TEST_F(KimiBackendTest, ResumeContinuesWithTheAgentsSessionID) {
  struct Case {
    json result;
    std::string want;
    bool warned;
  };
  const Case cases[] = {
      {{{"sessionId", "s9"}}, "s9", true},
      {json::object(), "old", false},
      {{{"sessionId", "old"}}, "old", false},
  };
  for (const auto& c : cases) {
    capture_->Clear();
    json scenario = {kInit, {{"expect", "session/resume"}, {"result", c.result}}, promptNow("end_turn"), kEOF};
    ExecOptions opts;
    opts.ResumeSessionID = "old";
    Outcome o = Run(scenario, opts);
    EXPECT_EQ(o.result.Status, ResultCompleted);
    EXPECT_EQ(o.result.SessionID, c.want);
    auto resume = o.requests("session/resume");
    ASSERT_EQ(resume.size(), 1u);
    EXPECT_EQ(resume[0]["params"]["sessionId"], "old");
    EXPECT_EQ(o.requests("session/prompt").at(0)["params"]["sessionId"], c.want);
    EXPECT_EQ(capture_->Count(
                  "agent returned a different session id on resume — original was likely lost; continuing with the "
                  "new id"),
              c.warned ? 1u : 0u);
  }
}

// How the prompt turn ends decides the status; the text streamed so far is
// the Output whatever the status.
TEST_F(KimiBackendTest, PromptEndings) {
  struct Case {
    std::string name;
    json tail;
    Duration timeout;
    bool cancelOnText;
    std::string status, error;
  };
  // In the deadline and cancel cases the prompt is never answered and the agent waits for the end
  // of its input, so nothing but the limit or the cancel can end the run. In the first case the
  // agent leaves with exit code 0, which still counts as a failure because the prompt was open.
  const Case cases[] = {
      {"output ends mid-prompt", json::array({kHoldPrompt, chunk("partial"), json{{"exit", 0}}}), Duration{0}, false,
       ResultFailed, "kimi session/prompt failed: kimi process exited"},
      {"deadline", json::array({kHoldPrompt, chunk("partial"), kEOF}), std::chrono::seconds(1), false, ResultTimeout,
       "kimi timed out after 1s"},
      {"cancel", json::array({kHoldPrompt, chunk("partial"), kEOF}), Duration{0}, true, ResultAborted,
       "execution cancelled"},
      {"stop reason cancelled", json::array({kHoldPrompt, chunk("partial"), replyPrompt("cancelled"), kEOF}),
       Duration{0}, false, ResultAborted, "kimi cancelled the prompt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json scenario = {kInit, newSession()};
    for (const auto& step : c.tail) scenario.push_back(step);
    ExecOptions opts;
    opts.Timeout = c.timeout;
    // A limit passes once the text has arrived, on a clock of the test's own.
    FakeClock clock;
    // A null clock makes the fixture leave the backend's own clock in place, so only the case with
    // a limit runs on the fake one.
    clock_ = c.timeout > Duration::zero() ? &clock : nullptr;
    auto [ctx, cancel] = WithCancel(Background());
    auto t0 = std::chrono::steady_clock::now();
    // This callback runs while the messages are being drained, after "partial" has come through.
    // Cancel and limit therefore cannot strike before the text is there, and Output can be
    // compared exactly.
    Outcome o = Run(scenario, opts, ctx, [&, cancelFn = cancel](const Message& m) {
      if (m.Type != MessageText) return;
      if (c.cancelOnText) cancelFn();
      if (c.timeout > Duration::zero()) clock.Advance(c.timeout);
    });
    cancel();
    EXPECT_EQ(o.result.Status, c.status);
    EXPECT_EQ(o.result.Error, c.error);
    EXPECT_EQ(o.result.Output, "partial");
    EXPECT_EQ(o.result.SessionID, "s1");
    // This bound is in real time and only catches a run that hangs; the one-second limit itself
    // passes on the fake clock.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
  }
}

// Steps before the prompt: a cancel while initialize waits is a failure of
// initialize; later steps ended by the run context are "aborted" or
// "timeout", never "failed".
TEST_F(KimiBackendTest, SetupStepsEndedByTheRunContext) {
  struct Case {
    std::string held;
    bool deadline;
    std::string status, error;
  };
  const Case cases[] = {
      {"initialize", false, ResultFailed, "kimi initialize failed: context canceled"},
      {"session/new", false, ResultAborted, "execution cancelled"},
      {"session/new", true, ResultTimeout, "kimi timed out after 1s during session/new"},
      {"session/set_model", false, ResultAborted, "execution cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held + (c.deadline ? " deadline" : " cancel"));
    json scenario = json::array();
    if (c.held != "initialize") scenario.push_back(kInit);
    if (c.held == "session/set_model") scenario.push_back(newSession());
    scenario.push_back({{"expect", c.held}});
    scenario.push_back(kEOF);
    ExecOptions opts;
    opts.Model = "k2";
    // The waits below look for the held request in this file. Two cases in a row hold session/new,
    // so an old record would match at once and end the run before the agent got there.
    std::filesystem::remove(dir_ + "/stdin.jsonl");  // the last case's requests
    FakeClock clock;
    clock_ = &clock;
    // Declared after the clock it moves, so at the end of a case it is joined before the clock is
    // destroyed.
    std::jthread limit;
    if (c.deadline) {
      opts.Timeout = std::chrono::seconds(1);
      // Once the agent holds the step, however long its start took.
      limit = test::PassLimitOnceRead(clock, opts.Timeout, dir_, c.held);
    }
    auto [ctx, cancel] = WithCancel(Background());
    std::thread canceller;
    if (!c.deadline) {
      canceller = std::thread([this, held = c.held, cancelFn = cancel] {
        // Once the agent holds the step, however long its start took.
        test::Eventually([&] { return test::FakeAgentReadRequest(dir_, held); }, std::chrono::seconds(30));
        cancelFn();
      });
    }
    Outcome o = Run(scenario, opts, ctx);
    // Destroying a std::thread that is still joinable ends the program. Joining here also stops
    // the polling before the next case removes the record file.
    if (canceller.joinable()) canceller.join();
    cancel();
    EXPECT_EQ(o.result.Status, c.status);
    EXPECT_EQ(o.result.Error, c.error);
    // In the set_model case the agent had already given out "s1", yet the Result names no session,
    // because the prompt was never sent.
    EXPECT_EQ(o.result.SessionID, "");
  }
}

// What a failed set_model or prompt reports about the session.
TEST_F(KimiBackendTest, SessionIDAfterFailedModelSwitchOrPrompt) {
  const json notFound = {{"code", -32002}, {"message", "Session not found"}};
  const json other = {{"code", -32603}, {"message", "model unavailable"}};
  struct Case {
    std::string name;
    bool resume;
    std::string failing;
    json error;
    std::string status, sessionID;
    bool rejected;
  };
  // A fresh session is named in the Result only if its prompt was sent, even if that prompt then
  // failed. A resumed session keeps its id through an ordinary error, but "not found" clears the
  // id and marks the resume as rejected. On a fresh run "not found" has neither effect.
  const Case cases[] = {
      {"fresh, set_model", false, "session/set_model", other, ResultFailed, "", false},
      {"resumed, set_model", true, "session/set_model", other, ResultFailed, "s1", false},
      {"resumed, set_model, not found", true, "session/set_model", notFound, ResultFailed, "", true},
      {"resumed, prompt, not found", true, "session/prompt", notFound, ResultFailed, "", true},
      {"fresh, prompt, not found", false, "session/prompt", notFound, ResultFailed, "s1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json scenario = {kInit};
    scenario.push_back(c.resume ? json{{"expect", "session/resume"}, {"result", json::object()}} : newSession());
    if (c.failing == "session/set_model") {
      scenario.push_back({{"expect", "session/set_model"}, {"error", c.error}});
    } else {
      // Every case sets a model, so the switch has to succeed here before the backend gets as far
      // as the prompt that is meant to fail.
      scenario.push_back({{"expect", "session/set_model"}, {"result", json::object()}});
      scenario.push_back({{"expect", "session/prompt"}, {"error", c.error}});
    }
    scenario.push_back(kEOF);
    ExecOptions opts;
    opts.Model = "k2";
    if (c.resume) opts.ResumeSessionID = "s1";
    Outcome o = Run(scenario, opts);
    EXPECT_EQ(o.result.Status, c.status);
    EXPECT_EQ(o.result.SessionID, c.sessionID);
    EXPECT_EQ(o.result.ResumeRejected, c.rejected);
    if (c.failing == "session/set_model") {
      EXPECT_THAT(o.result.Error, ::testing::StartsWith("kimi could not switch to model \"k2\": "));
    } else {
      EXPECT_THAT(o.result.Error, ::testing::StartsWith("kimi session/prompt failed: "));
    }
  }
}

// The wait for quiet after the answer runs on a clock of the test's own,
// moved on only once the wait has armed its timers (the quiet period and the
// cap) or re-armed the quiet period; the run's duration is measured on it.
// Nothing is streamed before the answer, so no update already waiting can
// re-arm the quiet period at a moment the test does not know.
TEST_F(KimiBackendTest, QuiescenceWaitAfterThePrompt) {
  // The cap of 400 ms is chosen to lie between the end of a first quiet period at 250 ms and the
  // end of one started again at 249 ms, which is 499 ms. The two parts of the test can then be
  // told apart by duration alone.
  quiet_ = std::chrono::milliseconds(250);
  quiescenceMax_ = std::chrono::milliseconds(400);
  // In silence the run ends one quiet period after the answer, not sooner.
  {
    FakeClock clock;
    clock_ = &clock;
    json scenario = {kInit, newSession(), kHoldPrompt, replyPrompt("end_turn"), kEOF};
    std::jthread driver([&] {
      if (!clock.BlockUntil(2, test::kHangGuard)) return;
      // After this step the run must still be waiting; if it ended too soon, the duration could
      // read 249. The next millisecond completes the quiet period and gives the expected 250.
      clock.Advance(std::chrono::milliseconds(249));
      clock.Advance(std::chrono::milliseconds(1));
    });
    Outcome o = Run(scenario, {});
    EXPECT_EQ(o.result.Status, ResultCompleted);
    EXPECT_EQ(o.result.DurationMs, 250);
  }
  // An update after the answer starts the quiet period again; the cap ends
  // the wait before that one is over.
  {
    FakeClock clock;
    clock_ = &clock;
    // The agent holds back its late chunk until this file exists. The driver creates it with the
    // clock standing at 249 ms, so the time at which the update arrives is known.
    const std::string gate = dir_ + "/gate";
    json scenario = {kInit, newSession(), kHoldPrompt, replyPrompt("end_turn"), {{"await_file", gate}}, chunk("."),
                     kEOF};
    // Set by the thread that drains the messages and read by the driver, hence atomic. The driver
    // also waits for a newly armed timer, since the message alone does not show that the quiet
    // period has started again.
    std::atomic<bool> updateRead = false;
    std::jthread driver([&] {
      if (!clock.BlockUntil(2, test::kHangGuard)) return;
      clock.Advance(std::chrono::milliseconds(249));
      // Taken before the gate opens, so that a higher count afterwards can be put down to the
      // update.
      const uint64_t armed = clock.TimersArmed();
      std::ofstream(gate) << "go";
      // The update has arrived and re-armed the quiet period: it now ends
      // at 499 ms.
      if (!test::Eventually([&] { return updateRead && clock.TimersArmed() > armed; })) return;
      // 249 + 150 makes 399 ms, well past the 250 at which the first quiet period would have ended
      // the run. One more millisecond reaches the cap at 400, still short of 499.
      clock.Advance(std::chrono::milliseconds(150));  // past the first quiet period
      clock.Advance(std::chrono::milliseconds(1));    // the cap
    });
    Outcome o = Run(scenario, {}, Background(), [&](const Message& m) {
      if (m.Type == MessageText && m.Content == ".") updateRead = true;
    });
    EXPECT_EQ(o.result.Status, ResultCompleted);
    EXPECT_EQ(o.texts(), (std::vector<std::string>{"."}));
    EXPECT_EQ(o.result.DurationMs, 400);
  }
}

// The padding alone is 16 bytes more than 32 MiB. Reading stops for good at such a line, so the
// open prompt fails as if the process had exited, although the agent has more to send. Text
// received earlier is kept.
TEST_F(KimiBackendTest, OverlongLineEndsReading) {
  json scenario = {kInit, newSession(), kHoldPrompt, chunk("seen"),
                   {{"send_padded", update("s1", {{"sessionUpdate", "agent_message_chunk"}})},
                    {"pad_bytes", (32 << 20) + 16}},
                   chunk("never seen"), kEOF};
  Outcome o = Run(scenario, {});
  EXPECT_EQ(o.result.Status, ResultFailed);
  EXPECT_EQ(o.result.Error, "kimi session/prompt failed: kimi process exited");
  EXPECT_EQ(o.texts(), (std::vector<std::string>{"seen"}));
}

// The queue holds 256 messages and nobody takes any until the Result is there, so of 300 chunks
// 300 - 256 = 44 are dropped. Output is gathered apart from the queue and still has all 300
// characters. A full queue must not block the run either, or the Result would never come.
TEST_F(KimiBackendTest, MessagesBeyondTheQueueAreDroppedAndCounted) {
  json scenario = {kInit, newSession(), kHoldPrompt};
  for (int i = 0; i < 300; ++i) scenario.push_back(chunk("x"));
  scenario.push_back(replyPrompt("end_turn"));
  scenario.push_back(kEOF);
  Outcome o = Run(scenario, {}, Background(), {}, /*drainAfterResult=*/true);
  EXPECT_EQ(o.result.Status, ResultCompleted);
  EXPECT_EQ(o.messages.size(), 256u);
  EXPECT_EQ(o.result.Output, std::string(300, 'x'));
  EXPECT_EQ(field("agent messages dropped: queue full", "dropped"), "44");
}

TEST_F(KimiBackendTest, ThinkingLevel) {
  struct Case {
    std::string name;
    json answer;  // the set_config_option step's answer members
    std::string message, effective;
  };
  // The four answers differ only in the log line they lead to; the run completes and the prompt
  // goes out once in each. "other case" means letter case: "High" does not confirm "high". An
  // empty effective marks the confirmed case, whose log line has no such field.
  const Case cases[] = {
      {"confirmed", {{"result", {{"configOptions", {{{"id", "thinking"}, {"currentValue", "high"}}}}}}},
       "kimi session thinking level confirmed", ""},
      {"unconfirmed", {{"result", json::object()}},
       "kimi did not confirm the requested thinking level; sending the prompt anyway", "unknown"},
      {"other case", {{"result", {{"configOptions", {{{"id", "thinking"}, {"currentValue", "High"}}}}}}},
       "kimi did not confirm the requested thinking level; sending the prompt anyway", "High"},
      {"rejected", {{"error", {{"code", -32602}, {"message", "bad value"}}}},
       "kimi rejected the thinking level request; sending the prompt anyway", "unchanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->Clear();
    json step = {{"expect", "session/set_config_option"}};
    // Copies the answer's one member, either result or error, into the expect step, so accepted
    // and refused requests go through the same scenario.
    for (auto& [k, v] : c.answer.items()) step[k] = v;
    json scenario = {kInit, newSession(), step, promptNow("end_turn"), kEOF};
    ExecOptions opts;
    opts.ThinkingLevel = "high";  // no model: no set_model, the option all the same
    Outcome o = Run(scenario, opts);
    EXPECT_EQ(o.result.Status, ResultCompleted);
    EXPECT_EQ(o.requests("session/set_model").size(), 0u);
    auto set = o.requests("session/set_config_option");
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0]["params"], nlohmann::json::parse(R"({"sessionId":"s1","configId":"thinking","value":"high"})"));
    EXPECT_EQ(o.requests("session/prompt").size(), 1u);
    ASSERT_TRUE(capture_->Find(c.message).has_value());
    if (!c.effective.empty()) {
      EXPECT_EQ(field(c.message, "effective_level"), c.effective);
    }
  }
}

TEST_F(KimiBackendTest, TerminalCommandRunsInTheWorkDirectory) {
  // The terminal's command is the fake agent again: it prints its working
  // directory and a variable of the terminal's environment (it records
  // nothing, so the agent's records stay as they are).
  const std::string terminalProgram = test::FakeAgentBinary("stream");
  const std::string terminalScenario = json::array({{{"stdout_expand", "{cwd} {env:TERM_NOTE}"}}}).dump();
  // The agent makes its three terminal requests while its prompt is open. It waits for the exit
  // before it asks for the output, so the text is complete by then. The script can name
  // "kelm-terminal-1" in advance because it is the id the run gives its first terminal.
  json scenario = {kInit,
                   newSession(),
                   kHoldPrompt,
                   {{"request", "terminal/create"},
                    {"params",
                     {{"sessionId", "s1"},
                      {"command", terminalProgram},
                      {"args", json::array()},
                      {"env",
                       {{{"name", "TERM_NOTE"}, {"value", "from-agent"}},
                        {{"name", std::string(test::kFakeAgentScenarioVar)}, {"value", terminalScenario}},
                        {{"name", std::string(test::kFakeAgentRecordDirVar)}, {"value", ""}}}}}}},
                   {{"request", "terminal/wait_for_exit"}, {"params", {{"sessionId", "s1"}, {"terminalId", "kelm-terminal-1"}}}},
                   {{"request", "terminal/output"}, {"params", {{"sessionId", "s1"}, {"terminalId", "kelm-terminal-1"}}}},
                   replyPrompt("end_turn"),
                   kEOF};
  ExecOptions opts;
  opts.Cwd = dir_;
  Outcome o = Run(scenario, opts);
  EXPECT_EQ(o.result.Status, ResultCompleted);
  std::vector<nlohmann::json> answers;
  // A line with an id but no method is the backend's answer to a request of the agent. The
  // backend's own requests carry both and are left out, which leaves one answer for each terminal
  // request, in order.
  for (const auto& l : o.record.stdin_lines) {
    if (l.is_object() && l.contains("id") && !l.contains("method")) answers.push_back(l);
  }
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0]["result"]["terminalId"], "kelm-terminal-1");
  EXPECT_EQ(answers[1]["result"]["exitCode"], 0);
  std::string output = answers[2]["result"].value("output", "");
  // The child may print its directory with links resolved, so the expected path is resolved as
  // well; on systems where the temporary directory is a link the plain path would not match.
  EXPECT_THAT(output, HasSubstr(fs::canonical(dir_).string()));
  EXPECT_THAT(output, HasSubstr("from-agent"));
}

// Follows usage from the log file to the Result. The home has two parents with the same session
// id: "old" must be passed over for its file time, while "proj" is written during the run and read
// line by line.
TEST_F(KimiBackendTest, UsageFromTheSessionLogs) {
  const std::string logDir = "sessions/proj/s1/agents/main";
  fs::create_directories(home_ + "/" + logDir);
  // A log of the session not touched since long before the run: skipped.
  fs::create_directories(home_ + "/sessions/old/s1/agents/main");
  {
    // The record's own time lies far ahead of the run and would count, so only the age of the file
    // can keep its 99 tokens out.
    std::ofstream(home_ + "/sessions/old/s1/agents/main/wire.jsonl")
        << R"({"type":"usage.record","time":4102444800000,"model":"stale","usage":{"output":99}})" << "\n";
    // The stream above is a temporary and is closed at the end of its statement. The time has to
    // be set after that, since a later write would make the file look new again.
    fs::last_write_time(home_ + "/sessions/old/s1/agents/main/wire.jsonl",
                        fs::file_time_type::clock::now() - std::chrono::hours(24));
  }
  // The first two lines count in both runs that read the log. The third is older than the run, the
  // fourth depends on whether the run is fresh, the fifth has a type that only begins like the
  // right one, and the last contains the searched words but is not JSON.
  const std::string records =
      R"({"type":"usage.record","time":4102444800000,"model":"k2","usage":{"inputOther":10,"output":5,"inputCacheRead":3,"inputCacheCreation":1}})"
      "\n"
      R"({"type":"usage.record","time":4102444800001,"model":"k2-mini","usage":{"inputOther":1,"output":1}})"
      "\n"
      R"({"type":"usage.record","time":1000,"model":"k2","usage":{"output":1000}})"  // before the run
      "\n"
      R"({"type":"usage.record","usage":{"output":7}})"  // no time, no model
      "\n"
      R"({"type":"usage.record.v2","usage":{"output":500}})"
      "\n"
      "not json usage.record\n";
  struct Case {
    std::string name;
    bool resume;
    json promptUsage;
    kimiUsageMap want;
  };
  // No record names "k2x", so its entry shows where the numbers came from: 7 output tokens from
  // the time-less line on a fresh run, the cost alone on a resumed one, and 4 and 2 from the
  // protocol. In the last case a "k2" entry would mean that the logs had been read as well.
  const Case cases[] = {
      {"fresh run counts time-less records under the model key",
       false,
       json::object(),
       {{"k2", {.InputTokens = 10, .OutputTokens = 5, .CacheReadTokens = 3, .CacheWriteTokens = 1}},
        {"k2-mini", {.InputTokens = 1, .OutputTokens = 1}},
        {"k2x", {.OutputTokens = 7}}}},
      {"resumed run ignores them; the protocol's cost joins the model key",
       true,
       {{"usage", {{"inputTokens", 0}, {"costUsdTicks", 5000000000LL}}}},
       {{"k2", {.InputTokens = 10, .OutputTokens = 5, .CacheReadTokens = 3, .CacheWriteTokens = 1}},
        {"k2-mini", {.InputTokens = 1, .OutputTokens = 1}},
        {"k2x", {.CostUSDTicks = 5'000'000'000}}}},
      {"protocol tokens win; the logs are not read",
       false,
       {{"usage", {{"inputTokens", 4}, {"outputTokens", 2}}}},
       {{"k2x", {.InputTokens = 4, .OutputTokens = 2}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json scenario = {kInit};
    if (c.resume) {
      scenario.push_back({{"expect", "session/resume"}, {"result", json::object()}});
    } else {
      scenario.push_back(newSession());
    }
    scenario.push_back({{"expect", "session/set_model"}, {"result", json::object()}});
    // The agent writes this log itself after the run has begun, so the file's time cannot be
    // before the start and the log is not skipped.
    scenario.push_back({{"write_home_file", logDir + "/wire.jsonl"}, {"text", records}});
    scenario.push_back(promptNow("end_turn", c.promptUsage));
    scenario.push_back(kEOF);
    ExecOptions opts;
    opts.Model = "k2x";
    if (c.resume) opts.ResumeSessionID = "s1";
    Outcome o = Run(scenario, opts);
    EXPECT_EQ(o.result.Status, ResultCompleted);
    EXPECT_EQ(o.result.Usage, c.want);
  }
}

TEST(KimiWireLogsTest, SessionIDsThatCouldLeaveTheRootReadNothing) {
  std::string root = ::kelm::test::MakeTempDir("kelm-kimi-wire-");
  ASSERT_FALSE(root.empty());
  fs::create_directories(root + "/p/s1/agents/a");
  fs::create_directories(root + "/p/s1/agents/b");
  fs::create_directories(root + "/q/s1");  // no agents directory
  std::ofstream(root + "/p/file") << "x";   // not a directory
  // Blanks around the id are cut. Neither wire.jsonl exists, yet both are listed: the function
  // gives candidates in name order and leaves missing files to its caller.
  const auto logs = kimiSessionWireLogs(root, " s1 ");
  EXPECT_EQ(std::vector<fs::path>(logs.begin(), logs.end()),
            (std::vector<fs::path>{root + "/p/s1/agents/a/wire.jsonl", root + "/p/s1/agents/b/wire.jsonl"}));
  // "../p/s1" would lead back to a session that exists, so it is the check on the id that keeps it
  // out, not a missing directory. The backslash is refused on every platform.
  for (std::string id : {"", "  ", ".", "..", "../p/s1", "p/s1", "a\\b"}) {
    EXPECT_TRUE(kimiSessionWireLogs(root, id).empty()) << id;
  }
  EXPECT_TRUE(kimiSessionWireLogs("", "s1").empty());
  // An unreadable file, and a file whose only record line is too long,
  // add nothing.
  kimiUsageMap usage;
  // The default start is the epoch itself, so time plays no part in these calls; the records below
  // have none and count because resumed is false.
  accumulateKimiWireUsage(usage, root + "/missing.jsonl", TimePoint{}, "", "s1", false, "m");
  EXPECT_TRUE(usage.empty());
  const std::string record = R"({"type":"usage.record","usage":{"output":2}})";
  {
    // The padding of the middle line is one byte over 32 MiB, and reading ends there. The record
    // before it gives 2; the one after it would make 4 but is not reached. The block closes the
    // file before it is read.
    std::ofstream f(root + "/long.jsonl", std::ios::binary);
    f << record << "\n" << R"({"type":"usage.record","pad":")" << std::string((32 << 20) + 1, 'x') << "\"}\n"
      << record << "\n";
  }
  accumulateKimiWireUsage(usage, root + "/long.jsonl", TimePoint{}, "", "s1", false, "m");
  EXPECT_EQ(usage, (kimiUsageMap{{"m", {.OutputTokens = 2}}}));
  std::error_code ec;
  fs::remove_all(root, ec);
}

// The wire log holds what the agent relayed (file and tool text); a record
// line with bytes that are not UTF-8 still counts.
TEST(KimiWireLogsTest, RecordsWithInvalidUTF8Count) {
  std::string root = ::kelm::test::MakeTempDir("kelm-kimi-wire-");
  ASSERT_FALSE(root.empty());
  std::ofstream(root + "/wire.jsonl", std::ios::binary)
      << "{\"type\":\"usage.record\",\"model\":\"k\xff\",\"usage\":{\"output\":3}}\n";
  kimiUsageMap usage;
  accumulateKimiWireUsage(usage, root + "/wire.jsonl", TimePoint{}, "", "s1", false, "m");
  // The byte 0xFF cannot occur in UTF-8. It is replaced by U+FFFD, written here as its three
  // bytes, so the line still parses and the model name changes only in that place.
  EXPECT_EQ(usage, (kimiUsageMap{{"k\xEF\xBF\xBD", {.OutputTokens = 3}}}));
  std::error_code ec;
  fs::remove_all(root, ec);
}

// Besides the table itself, the cases cover mixed letter case, outer blanks, a blank before the
// colon and a leading colon. "Make Coffee" is not in the table and shows the fallback to
// "make_coffee".
TEST(KimiToolNameTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"Read: /src/a.go", "read_file"}, {"  bash  ", "terminal"},     {"Run Shell Command", "terminal"},
      {"RUN shell COMMAND", "terminal"}, {"run command: ls", "terminal"}, {"Edit", "edit_file"},
      {"patch: x", "edit_file"},        {"Write File", "write_file"},  {"grep", "search_files"},
      {"Find", "search_files"},         {"Glob", "glob"},              {"Web Fetch", "web_fetch"},
      {"web search: q", "web_search"},  {"Todo Write", "todo_write"},  {":Read", ":read"},
      {"Make Coffee", "make_coffee"},   {"", ""},                      {"   ", ""},
      {"Read : a", "read_file"},
  };
  for (const auto& [title, want] : cases) EXPECT_EQ(kimiToolNameFromTitle(title), want) << title;
}

TEST_F(KimiBackendTest, PoisonedHistoryOnAResumedRunRejectsTheSession) {
  // The provider error appears on standard error only, and the prompt itself ends normally with
  // "end_turn". The run must fail all the same, so the backend has to take that output into
  // account before it settles the status.
  json scenario = {kInit,
                   {{"expect", "session/resume"}, {"result", json::object()}},
                   {{"stderr", "[ERROR] provider.api_error: 400 Error: the assistant message at messages.3 must not be "
                               "empty"}},
                   promptNow("end_turn"),
                   kEOF};
  for (bool resume : {true, false}) {
    SCOPED_TRACE(resume);
    json sc = scenario;
    // Step 1 opens the session, so swapping it is all that turns the resumed scenario into a fresh
    // one; the error and the prompt stay the same.
    if (!resume) sc[1] = newSession();
    ExecOptions opts;
    if (resume) opts.ResumeSessionID = "s1";
    Outcome o = Run(sc, opts);
    EXPECT_EQ(o.result.Status, ResultFailed);
    EXPECT_THAT(o.result.Error, HasSubstr("kimi provider error: provider.api_error: 400"));
    EXPECT_EQ(o.result.ResumeRejected, resume);
  }
}

// A wrapper whose descendant escapes the owned tree (no environment, its
// own session, orphaned at once) and keeps standard output open must not
// hold the Result back.
TEST_F(KimiBackendTest, EscapedDescendantHoldingStdoutDoesNotBlockTheResult) {
#ifdef _WIN32
  GTEST_SKIP() << "the escape is made by a POSIX shell wrapper with setsid; on Windows the job object holds every descendant (none can leave it without breakaway)";
#else
  const std::string pidFile = dir_ + "/escaped.pid";
  exePath_ = dir_ + "/bin/kimi-wrapper";
  // env -i empties the environment, setsid starts a new session, and the inner shell leaves at
  // once, so the sleep is orphaned with standard output still open; its process id goes to the
  // file. The final exec puts the fake agent in the wrapper's place under the same process id, the
  // one the fixture reads from the log.
  std::ofstream(exePath_) << "#!/bin/sh\n/usr/bin/env -i /usr/bin/setsid /bin/sh -c '/bin/sleep 30 & echo $! > "
                          << pidFile << "'\nexec " << exe_ << " \"$@\"\n";
  fs::permissions(exePath_, fs::perms::owner_all);
  json scenario = {kInit, newSession(), promptNow("end_turn"), chunk("late"), kEOF};
  auto t0 = std::chrono::steady_clock::now();
  Outcome o = Run(scenario, {});
  // The sleep keeps the output pipe open for 30 seconds. A backend that waited for the end of that
  // output would take as long, so a run under 5 seconds shows that the pipe was given up.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(o.result.Status, ResultCompleted);
  EXPECT_TRUE(capture_->Find("agent output pipes still open after the run ended; abandoning them").has_value());
  pid_t escaped = 0;
  std::ifstream(pidFile) >> escaped;
  // This must stop the test before the kill below, since kill with process id 0 signals the
  // caller's own process group.
  ASSERT_GT(escaped, 0);
  EXPECT_TRUE(test::ProcessAlive(escaped)) << "the descendant did not escape; the test shows nothing";
  ::kill(escaped, SIGKILL);
  ::waitpid(escaped, nullptr, 0);  // adopted by this process, the subreaper
#endif
}

TEST(KimiRegistryTest, NewMakesAKimiBackend) {
  auto b = New("kimi", Config{});
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  // The registry returns a pointer to the base class; the cast shows that the object behind it is
  // a kimiBackend and not another backend.
  EXPECT_NE(dynamic_cast<kimiBackend*>(b->get()), nullptr);
}

}  // namespace
}  // namespace kimi_test
}  // namespace kelm::agent
