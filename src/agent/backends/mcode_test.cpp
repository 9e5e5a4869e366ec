/*
 * Tests the mcode backend through whole runs against a scripted agent and through direct calls to
 * its free functions. A scenario is a JSON array of steps the fake agent works through in order:
 * requests to expect, answers to give, chunks to send, an exit or the end of its input.
 * RunScenario runs a backend on such a script and returns the result together with the messages,
 * the requests and the argument list the agent saw. Timing tests rely on a fake clock or on waits
 * far longer than the run may take, so a slow machine does not change their verdict.
 */
#include "agent/backends/mcode.h"

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/backends/acp/acp_backend_test.h"
#include "agent/hermes/hermes_client.h"
#include "agent/registry.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "support/local_checks.h"

namespace kelm::agent {
namespace mcode_test {
namespace {

using namespace test_util;
using ::testing::StartsWith;

// Spelled out again instead of shared with the backend, so any change to the text users see fails
// the tests that compare it.
const std::string kStartupText =
    "mcode session/new failed after initialize: MiniMax Code ACP exited before starting a session; retry agent "
    "creation, and if it persists upgrade MiniMax Code or verify `mcode acp` starts successfully";

// Installs the fake agent as "mcode" before each test and keeps its path in exe_, which both
// configures the backend and serves as the expected first argument.
class McodeBackendTest : public ACPBackendRun {
 protected:
  void SetUp() override {
    ACPBackendRun::SetUp();
    exe_ = Install("mcode");
  }
  // Builds a new backend for each call, so tests can loop over cases without carrying backend
  // state along. The default pause of 20 ms keeps runs short; tests that are about the pause pass
  // their own.
  ACPRunOutcome RunScenario(const json& scenario, ExecOptions opts, const Context& ctx = Background(),
                            Duration pause = std::chrono::milliseconds(20)) {
    mcodeBackend b(config(scenario, exe_));
    shorten(b);
    // Set after shorten, so the pause the caller asked for is the one in force.
    b.startupPause = pause;
    return Run(b, "mcode", std::move(opts), ctx);
  }
  std::string exe_;
};

TEST_F(McodeBackendTest, FreshRun) {
  // The first chunk is sent while session/new is still unanswered, the second while the prompt is.
  // Only the second belongs to the run, which is why "Done." alone is expected below.
  json scenario = {acpInit(),
                   acpHold("session/new"),
                   acpChunk("before the prompt"),
                   acpReply("session/new", {{"sessionId", "s1"}}),
                   acpHold("session/prompt"),
                   acpChunk("Done."),
                   acpReply("session/prompt", {{"stopReason", "end_turn"}, {"usage", {{"costUsdTicks", 5}}}}),
                   kAcpEOF};
  ExecOptions opts;
  // Mixes arguments that must go with ones that must stay. "--region" goes together with its
  // separate value "eu", and so do "-h", "login" and "--region=eu"; "--fast" and "--verbose"
  // remain behind "acp", extra arguments before custom ones.
  opts.ExtraArgs = {"--region", "eu", "--fast", "-h"};
  opts.CustomArgs = {"login", "--region=eu", "--verbose"};
  opts.SystemPrompt = "Be brief.";
  opts.Model = "m1";
  opts.ThinkingLevel = "high";
  // The real pause: every session request comes at least 100 ms after
  // initialize was answered.
  auto o = RunScenario(scenario, opts, Background(), kMcodeStartupPause);
  EXPECT_EQ(o.result.Status, ResultCompleted) << o.result.Error;
  // A lower bound only: the whole run contains the pause, and a slow start can only make it
  // longer.
  EXPECT_GE(o.took, kMcodeStartupPause);
  EXPECT_EQ(o.record.argv, (std::vector<std::string>{exe_, "acp", "--fast", "--verbose"}));
  EXPECT_EQ(o.texts(), (std::vector<std::string>{"Done."}));
  EXPECT_EQ(o.result.Output, "Done.");
  EXPECT_EQ(o.requests("session/prompt").at(0)["params"]["prompt"][0]["text"], "do the task");
  EXPECT_TRUE(capture_->Find("mcode ignoring ExecOptions.SystemPrompt; using cwd-scoped AGENTS.md").has_value());
  // A model and a thinking level were both set above, yet neither may lead to a request.
  EXPECT_TRUE(o.requests("session/set_model").empty());
  EXPECT_TRUE(o.requests("session/set_config_option").empty());
  // The 5 ticks from the prompt's answer are filed under "unknown" although opts.Model is "m1",
  // since the run never sets a model. The other counters stay at zero.
  EXPECT_EQ(o.result.Usage, (std::map<std::string, TokenUsage>{{"unknown", {.CostUSDTicks = 5}}}));
  EXPECT_FALSE(capture_->Find("mcode finished").has_value());
}

TEST_F(McodeBackendTest, StopReasons) {
  struct Case {
    std::string stop, status, error;
  };
  const Case cases[] = {
      {"end_turn", ResultCompleted, ""},
      {"cancelled", ResultAborted, "execution cancelled"},
      {"max_turn_requests", ResultFailed, "mcode reached its maximum turn requests"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stop);
    auto o = RunScenario({acpInit(), acpNewSession(), acpPrompt(c.stop), kAcpEOF}, {});
    EXPECT_EQ(o.result.Status, c.status);
    EXPECT_EQ(o.result.Error, c.error);
    // The session existed before the prompt stopped, so its id is reported for aborted and failed
    // runs too.
    EXPECT_EQ(o.result.SessionID, "s1");
  }
}

// What the agent sends once the prompt has settled, while the run closes it,
// is not part of the run.
TEST_F(McodeBackendTest, UpdatesWhileClosingAreIgnored) {
  json scenario = {acpInit(),
                   acpNewSession(),
                   {{"ignore_sigterm", true}},  // lives on until its input closes
                   acpHold("session/prompt"),
                   acpChunk("Done."),
                   acpReply("session/prompt", {{"stopReason", "end_turn"}}),
                   kAcpEOF,
                   acpChunk(" and a word while closing")};
  // The last chunk is scripted after the end of input, so it arrives when the prompt is already
  // answered and must reach neither the messages nor the output.
  auto o = RunScenario(scenario, {});
  EXPECT_EQ(o.result.Status, ResultCompleted) << o.result.Error;
  EXPECT_EQ(o.texts(), (std::vector<std::string>{"Done."}));
  EXPECT_EQ(o.result.Output, "Done.");
}

// A failed prompt takes mcode's rule, the run context's cases included.
TEST_F(McodeBackendTest, PromptFailures) {
  const json load = {{"loadSession", true}};
  struct Case {
    std::string name;
    bool resume;
    json prompt;
    Duration timeout;
    std::string status, error, sessionID;
    bool rejected;
  };
  // The last two rows get the same answer from the agent and differ only in whether the session
  // was resumed: the resumed run loses its id and counts as rejected, the fresh one keeps "s1".
  const Case cases[] = {
      {"deadline", false, acpHold("session/prompt"), std::chrono::seconds(1), ResultTimeout,
       "mcode timed out during session/prompt after 1s", "s1", false},
      {"resumed session not found", true, {{"expect", "session/prompt"}, {"error", kNotFound}}, Duration{0},
       ResultFailed, "mcode session/prompt failed: session/prompt: Session not found (code=-32002)", "", true},
      {"fresh session, same answer", false, {{"expect", "session/prompt"}, {"error", kNotFound}}, Duration{0},
       ResultFailed, "mcode session/prompt failed: session/prompt: Session not found (code=-32002)", "s1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json scenario = {acpInit(load)};
    scenario.push_back(c.resume ? json{{"expect", "session/load"}, {"result", json::object()}} : acpNewSession());
    scenario.push_back(c.prompt);
    scenario.push_back(kAcpEOF);
    ExecOptions opts;
    opts.Timeout = c.timeout;
    if (c.resume) opts.ResumeSessionID = "s1";
    // The limit passes while the agent holds the prompt, however long its
    // start took.
    FakeClock clock;
    // Only the row with a limit runs on the fake clock; a zero timeout means no limit, so the
    // other rows need no time control.
    clock_ = c.timeout > Duration::zero() ? &clock : nullptr;
    // Declared after clock on purpose of lifetime: locals are destroyed in reverse order and a
    // jthread joins in its destructor, so the thread has ended before the clock it uses goes away.
    std::jthread limit;
    if (clock_) limit = test::PassLimitOnceRead(clock, c.timeout, dir_, "session/prompt");
    auto o = RunScenario(scenario, opts);
    EXPECT_EQ(o.result.Status, c.status);
    EXPECT_EQ(o.result.Error, c.error);
    EXPECT_EQ(o.result.SessionID, c.sessionID);
    EXPECT_EQ(o.result.ResumeRejected, c.rejected);
  }
}

TEST_F(McodeBackendTest, CancelDuringTheStartupPause) {
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([this, c = cancel] {
    // Initialize read: the pause follows its answer, however long the
    // start took.
    test::Eventually([&] { return test::FakeAgentReadRequest(dir_, "initialize"); }, std::chrono::seconds(30));
    c();
  });
  // With a pause of 30 s, ending in under 5 s can only mean that the cancellation cut the wait
  // short.
  auto o = RunScenario({acpInit(), kAcpEOF}, {}, ctx, std::chrono::seconds(30));
  // A std::thread that is still joinable when destroyed terminates the program, so the join comes
  // before the checks.
  canceller.join();
  cancel();
  EXPECT_EQ(o.result.Status, ResultAborted);
  EXPECT_EQ(o.result.Error, "execution cancelled");
  EXPECT_LT(o.took, std::chrono::seconds(5));
  // The run ended inside the pause, so the request that follows it was never sent.
  EXPECT_TRUE(o.requests("session/new").empty());
}

TEST_F(McodeBackendTest, Resume) {
  const json load = {{"loadSession", true}};
  struct Case {
    std::string name;
    json caps;
    json steps;  // after initialize
    std::string status, error, sessionID;
    bool rejected, loadSent;
  };
  // loadSent shows where a run stopped. The first two rows fail on the capability alone, before
  // any load is sent; "not found" fails on the agent's answer. All three reject the resume, while
  // an agent that merely exits does not, as its session may still exist.
  const Case cases[] = {
      {"not advertised", json::object(), json::array({kAcpEOF}), ResultFailed,
       "mcode ACP does not support session loading; retry with a fresh session", "", true, false},
      {"advertised false", {{"loadSession", false}}, json::array({kAcpEOF}), ResultFailed,
       "mcode ACP does not support session loading; retry with a fresh session", "", true, false},
      {"other id taken silently", load,
       json::array({{{"expect", "session/load"}, {"result", {{"sessionId", "s9"}}}}, acpPrompt("end_turn"), kAcpEOF}),
       ResultCompleted, "", "s9", false, true},
      {"not found", load, json::array({{{"expect", "session/load"}, {"error", kNotFound}}, kAcpEOF}), ResultFailed,
       "mcode session/load failed: session/load: Session not found (code=-32002)", "", true, true},
      {"exit after initialize", load, json::array({{{"exit", 0}}}), ResultFailed,
       "mcode session/load failed: mcode process exited", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json scenario = {acpInit(c.caps)};
    for (const auto& s : c.steps) scenario.push_back(s);
    ExecOptions opts;
    // The id asked for differs from the "s9" in the third row, so that row covers an agent that
    // hands out another id.
    opts.ResumeSessionID = "old";
    auto o = RunScenario(scenario, opts);
    EXPECT_EQ(o.result.Status, c.status);
    EXPECT_EQ(o.result.Error, c.error);
    EXPECT_EQ(o.result.SessionID, c.sessionID);
    EXPECT_EQ(o.result.ResumeRejected, c.rejected);
    EXPECT_EQ(o.requests("session/load").size(), c.loadSent ? 1u : 0u);
    // A failed resume must not turn into a new session by itself.
    EXPECT_TRUE(o.requests("session/new").empty());
    EXPECT_EQ(capture_->Count("agent returned a different session id on resume — original was likely lost; "
                              "continuing with the new id"),
              0u);
  }
}

TEST_F(McodeBackendTest, AgentExitingAfterInitializeGivesTheStartupText) {
  // The run may notice the exit itself or find the pipe closed when it writes session/new; both
  // must end in the same text.
  auto o = RunScenario({acpInit(), {{"exit", 0}}}, {});
  EXPECT_EQ(o.result.Status, ResultFailed);
  EXPECT_EQ(o.result.Error, kStartupText);
}

TEST(McodeFunctionsTest, LoadSessionSupported) {
  // Besides the plain cases, the rows hold a string "true", missing members and text that is not
  // JSON; each must give false without throwing.
  const std::pair<std::string, bool> cases[] = {
      {R"({"agentCapabilities":{"loadSession":true}})", true},
      {R"({"agentCapabilities":{"loadSession":false}})", false},
      {R"({"agentCapabilities":{"loadSession":"true"}})", false},
      {R"({"agentCapabilities":{}})", false},
      {R"({})", false},
      {"not json", false},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(mcodeLoadSessionSupported(raw), want) << raw;
}

TEST(McodeFunctionsTest, RequestFailureRule) {
  const Error exited = Errorf("mcode process exited");
  // The system's own broken-pipe code (on Windows the error values are
  // Win32 codes, where EPIPE's number means a sharing violation).
#ifdef _WIN32
  const int brokenCode = 109;  // ERROR_BROKEN_PIPE
#else
  const int brokenCode = EPIPE;
#endif
  // Two wraps around the system error check that the whole chain is searched, not just its
  // outermost link.
  const Error broken = Wrap(Wrap(platform::ErrnoErr(brokenCode), "write"), "write session/new");
  const Error closed = Wrap(platform::ErrClosedPipe(), "write session/new");
  const Error other = Errorf("bad params");
  auto live = Background();
  auto [cancelled, cancel] = WithCancel(Background());
  cancel();
  // A limit of zero gives a context that is already past its deadline.
  auto [expired, stop] = WithTimeout(Background(), Duration{0});
  struct Case {
    std::string name;
    Context ctx;
    std::string method;
    Error err;
    std::string status, error;
  };
  // The "cancel" row pairs a cancelled context with an error that would give the start-up text on
  // a live one, which pins down that the context is judged first.
  const Case cases[] = {
      {"deadline", expired, "session/prompt", other, ResultTimeout, "mcode timed out during session/prompt after 1m0s"},
      {"cancel", cancelled, "session/new", exited, ResultAborted, "execution cancelled"},
      {"exited", live, "session/new", exited, ResultFailed, kStartupText},
      {"broken pipe", live, "session/new", broken, ResultFailed, kStartupText},
      {"closed pipe", live, "session/new", closed, ResultFailed, kStartupText},
      {"exited during load", live, "session/load", exited, ResultFailed,
       "mcode session/load failed: mcode process exited"},
      // The load's write can find the pipe closed before the exit is seen.
      {"broken pipe during load", live, "session/load", broken, ResultFailed,
       "mcode session/load failed: mcode process exited"},
      {"closed pipe during load", live, "session/load", closed, ResultFailed,
       "mcode session/load failed: mcode process exited"},
      {"other", live, "session/new", other, ResultFailed, "mcode session/new failed: bad params"},
      {"text alone is not the fault", live, "session/new", Errorf("mcode process exited early"), ResultFailed,
       "mcode session/new failed: mcode process exited early"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The one-minute limit only feeds the deadline row's text, where it prints as "1m0s"; whether
    // a row counts as timed out depends on its context.
    auto [status, error] = mcodeRequestFailure(c.ctx, std::chrono::minutes(1), c.method, c.err);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(error, c.error);
  }
  stop();
}

TEST(McodeRegistryTest, NewMakesAnMcodeBackend) {
  auto b = New("mcode", Config{});
  // An assertion rather than an expectation, as the next line dereferences the result.
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_NE(dynamic_cast<mcodeBackend*>(b->get()), nullptr);
}

}  // namespace
}  // namespace mcode_test
}  // namespace kelm::agent
