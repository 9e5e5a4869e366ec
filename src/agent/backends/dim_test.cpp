/*
 * Checks the dim backend by running it against a scripted agent: each scenario is a JSON list of
 * steps that the agent expects, answers or refuses in turn. A test builds the list, calls Run, and
 * compares the Outcome, which joins the Result, the messages and the requests the agent recorded.
 * The fixture shortens the delay between session/load attempts through a hook on the backend, so a
 * test sets retryDelay_ before it calls Run. The version parser is checked apart from this, by
 * plain calls.
 */
#include "agent/backends/dim.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/backends/acp/acp_backend_test_fixture.h"
#include "support/local_checks.h"

namespace kelm::agent {
namespace dim_test {
namespace {

using namespace acp_test;

// A null version leaves agentInfo out altogether, which stands for an agent that reports no
// version. The default is the lowest version the gate lets through, so the other tests also run at
// that boundary.
json dimInit(const json& version = "0.3.10") {
  json result = {{"protocolVersion", 1}, {"agentCapabilities", json::object()}};
  if (!version.is_null()) result["agentInfo"] = {{"name", "dim"}, {"version", version}};
  return answer("initialize", result);
}
const json kConfigOK = answer("session/set_config_option", json::object());
const json kClose = answer("session/close", json::object());
// The code -32000 is shared with the "disk full" refusal below, which is not retried, so the retry
// must depend on the message text and not on the code.
json held() { return refuse("session/load", -32000, "Session is held by another process"); }
// The common tail of both version errors, the one for an old version and the one for a missing
// version.
const std::string kNeed =
    "cross-run session resume requires dim >= 0.3.10 (0.3.10+ releases the per-process session lock on exit); please "
    "upgrade dimcode";

class DimBackendTest : public ACPBackendTest<dimBackend> {
 protected:
  DimBackendTest() : ACPBackendTest("dim", "dim") {
    // The lambda reads retryDelay_ when it is called, not when it is made, so a value assigned in
    // a test body still reaches the backend.
    tweak_ = [this](dimBackend& b) { b.loadRetryDelay = retryDelay_; };
  }
  // Stands in for the two-second default; three retries then cost 300 ms instead of 6 s.
  Duration retryDelay_ = std::chrono::milliseconds(100);
};

TEST(DimVersionTest, Table) {
  // The edges of the parser: one leading "v" is dropped but not two, text after a part's digits is
  // ignored ("10-rc1" counts as 10), and so is a fourth part. An empty part fails, as in "0..10".
  // A plus sign is accepted, and a number too large for 64 bits still counts as at least 10.
  const std::pair<std::string, bool> cases[] = {
      {"0.3.10", true},  {"v0.3.10", true}, {"0.10.0", true},   {"0.3.10-rc1", true}, {"v0.4.0", true},
      {"1.0.0", true},   {"0.3.11.7", true}, {"0.3.9", false},  {"1.0", false},       {"a.b.c", false},
      {"0.3.x", false},  {"", false},        {"v", false},       {"0.3.", false},      {"-1.9.9", false},
      {"0.+4.0", true},  {"0..10", false},   {"vv0.3.10", false}, {"0.3.99999999999999999999", true},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(dimVersionSupported(v), want) << v;
}

// Follows one new session from start to close. The "replayed" chunk is sent while session/new is
// still unanswered and must nevertheless reach the messages and the Output. That is why the status
// message is second in the list and not first.
TEST_F(DimBackendTest, FreshRunSettingsStatusAndClose) {
  json scenario = {dimInit(),
                   {{"expect", "session/new"}},
                   chunk("replayed"),  // dim forwards updates from the start
                   {{"reply_to", "session/new"}, {"result", {{"sessionId", "s1"}}}},
                   kConfigOK,
                   kConfigOK,
                   answer("session/set_model", json::object()),
                   kHoldPrompt,
                   chunk(" done"),
                   replyPrompt("end_turn", {{"usage", {{"costUsdTicks", 7}}}}),
                   kClose,
                   kEOF};
  ExecOptions opts;
  // The blanks are deliberate: session/set_model must carry the name as given, while the usage
  // entry is filed under "d-1".
  opts.Model = " d-1 ";
  // The backend supplies "acp" itself, so the custom one is dropped along with the remote, help
  // and auth-setup flags. "--model x" passes through, so argv ends up as acp --model x.
  opts.CustomArgs = {"acp", "--remote=host", "-h", "--auth-setup", "--model", "x"};
  Outcome o = Run(scenario, opts);
  EXPECT_EQ(o.result.Status, ResultCompleted) << o.result.Error;
  EXPECT_EQ(o.record.argv, (std::vector<std::string>{exe_, "acp", "--model", "x"}));
  EXPECT_EQ(o.methods(), (std::vector<std::string>{"initialize", "session/new", "session/set_config_option",
                                                   "session/set_config_option", "session/set_model", "session/prompt",
                                                   "session/close"}));
  auto settings = o.requests("session/set_config_option");
  // The order matters as well as the values: permission is set first, then mode, and both come
  // before the model.
  EXPECT_EQ(settings[0]["params"], nlohmann::json::parse(R"({"sessionId":"s1","configId":"permission","value":"full-access"})"));
  EXPECT_EQ(settings[1]["params"], nlohmann::json::parse(R"({"sessionId":"s1","configId":"mode","value":"agent"})"));
  EXPECT_EQ(o.requests("session/set_model").at(0)["params"]["modelId"], " d-1 ");
  EXPECT_EQ(o.texts(), (std::vector<std::string>{"replayed", " done"}));
  // Stops the test here if the list is short, since reading messages[1] would otherwise run past
  // its end.
  ASSERT_GE(o.messages.size(), 2u);
  EXPECT_EQ(o.messages[1].Type, MessageStatus);
  EXPECT_EQ(o.messages[1].SessionID, "s1");
  EXPECT_EQ(o.result.Output, "replayed done");
  // Cost alone is usage, under the trimmed model.
  EXPECT_EQ(o.result.Usage, (std::map<std::string, TokenUsage>{{"d-1", {.CostUSDTicks = 7}}}));
}

// The gate applies to new sessions too, although its text speaks of resuming. A refused version
// ends the run straight after initialize, so no session is opened that would need closing.
TEST_F(DimBackendTest, VersionGateOnEveryRun) {
  struct Case {
    json version;
    bool resume;
    std::string error;
  };
  const Case cases[] = {
      {"0.3.9", false, "dim 0.3.9 is too old: " + kNeed},
      {"1.0", true, "dim 1.0 is too old: " + kNeed},
      {nullptr, true, "dim did not report an agent version: " + kNeed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version.dump());
    ExecOptions opts;
    if (c.resume) opts.ResumeSessionID = "s1";
    Outcome o = Run({dimInit(c.version), kEOF}, opts);
    EXPECT_EQ(o.result.Status, ResultFailed);
    EXPECT_EQ(o.result.Error, c.error);
    EXPECT_EQ(o.methods(), (std::vector<std::string>{"initialize"}));
  }
}

// Three retries follow the first attempt, so a session that stays held gets four load requests and
// three warnings; the fourth refusal becomes the error. "Session not found" ends the run at once
// and marks the resume as rejected. The "disk full" failure also ends it at once, but without that
// mark.
TEST_F(DimBackendTest, SessionLoadRetriesWhileHeld) {
  struct Case {
    std::string name;
    json loads;
    size_t requests;
    std::vector<std::string> warnings;
    std::string status, error, sessionID;
    bool rejected;
  };
  const Case cases[] = {
      {"held twice, then free",
       json::array({held(), held(), answer("session/load", json::object())}),
       3,
       {"1", "2"},
       ResultCompleted,
       "",
       "s1",
       false},
      {"held four times",
       json::array({held(), held(), held(), held()}),
       4,
       {"1", "2", "3"},
       ResultFailed,
       "dim session/load failed: session/load: Session is held by another process (code=-32000)",
       "",
       false},
      {"not found", json::array({refuse("session/load", -32002, "Session not found")}), 1, {}, ResultFailed,
       "dim session/load: session/load: Session not found (code=-32002)", "", true},
      {"other error", json::array({refuse("session/load", -32000, "disk full")}), 1, {}, ResultFailed,
       "dim session/load failed: session/load: disk full (code=-32000)", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log capture carries over from case to case; without this, the warnings of an earlier
    // case would be counted again.
    capture_->Clear();
    json scenario = {dimInit()};
    for (const auto& s : c.loads) scenario.push_back(s);
    // Only a load that succeeds leads on to settings, prompt and close. For the other cases the
    // script goes from the refusals straight to the end of input.
    if (c.status == ResultCompleted) {
      for (const json& s : {kConfigOK, kConfigOK, promptNow("end_turn"), kClose}) scenario.push_back(s);
    }
    scenario.push_back(kEOF);
    ExecOptions opts;
    opts.ResumeSessionID = "s1";
    auto t0 = std::chrono::steady_clock::now();
    Outcome o = Run(scenario, opts);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(o.result.Status, c.status);
    EXPECT_EQ(o.result.Error, c.error);
    EXPECT_EQ(o.result.SessionID, c.sessionID);
    EXPECT_EQ(o.result.ResumeRejected, c.rejected);
    EXPECT_EQ(o.requests("session/load").size(), c.requests);
    EXPECT_EQ(field("dim session ready", "resumed"), c.status == ResultCompleted ? "true" : "<no record>");
    EXPECT_EQ(fields("dim session/load: lock not yet released, retrying", "attempt"), c.warnings);
    // Each warning stands for one full wait, so two warnings mean at least 200 ms. This shows that
    // the backend really paused and did not just log.
    EXPECT_GE(took, retryDelay_ * c.warnings.size());
    if (!c.warnings.empty()) {
      EXPECT_EQ(field("dim session/load: lock not yet released, retrying", "delay"), "100ms");
    }
  }
}

// The id in the load answer replaces the requested one from then on: the prompt and the Result
// both use "s2". The run completes, and a single warning records both ids.
TEST_F(DimBackendTest, ALoadThatNamesAnotherSessionGoesOnWithItUnderDimsWarning) {
  json scenario = {dimInit(), answer("session/load", {{"sessionId", "s2"}}), kConfigOK, kConfigOK,
                   promptNow("end_turn"), kClose, kEOF};
  ExecOptions opts;
  opts.ResumeSessionID = "s1";
  Outcome o = Run(scenario, opts);
  EXPECT_EQ(o.result.Status, ResultCompleted) << o.result.Error;
  EXPECT_EQ(o.result.SessionID, "s2");
  EXPECT_EQ(o.requests("session/prompt").at(0)["params"]["sessionId"], "s2");
  const std::string warning =
      "dim returned a different session id on resume — original was likely lost; continuing with the new id";
  EXPECT_EQ(capture_->Count(warning), 1u);
  EXPECT_EQ(field(warning, "backend"), "dim");
  EXPECT_EQ(field(warning, "requested"), "s1");
  EXPECT_EQ(field(warning, "actual"), "s2");
}

TEST_F(DimBackendTest, CancelDuringTheRetryWaitEndsAtOnce) {
  // The wait is twice the bound checked below, so a run that sat it out could not pass by being
  // quick elsewhere.
  retryDelay_ = 2 * test::kHangGuard;
  json scenario = {dimInit(), held(), kEOF};
  ExecOptions opts;
  opts.ResumeSessionID = "s1";
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([this, c = cancel] {
    // Once the first refusal started the retry wait, however long the
    // start took.
    test::Eventually([&] { return capture_->Count("dim session/load: lock not yet released, retrying") > 0; },
                     std::chrono::seconds(30));
    c();
  });
  auto t0 = std::chrono::steady_clock::now();
  Outcome o = Run(scenario, opts, ctx);
  // Joined before the checks: a std::thread destroyed while still joinable ends the whole process,
  // and the lambda uses the fixture.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, test::kHangGuard);  // not the wait's 60 s
  EXPECT_EQ(o.result.Status, ResultAborted);
  EXPECT_EQ(o.result.Error, "dim aborted: dim session/load cancelled: context canceled");
  // The cancelled wait must not be followed by another attempt.
  EXPECT_EQ(o.requests("session/load").size(), 1u);
}

// A refusal after the session exists must still close it, whether it was created or loaded. The
// Result names the session only in the resumed case, and the resume does not count as rejected
// because the load itself worked.
TEST_F(DimBackendTest, RefusedSettingClosesTheSession) {
  for (bool resume : {false, true}) {
    SCOPED_TRACE(resume);
    json scenario = {dimInit(), resume ? answer("session/load", json::object()) : sessionNew(),
                     refuse("session/set_config_option", -32602, "unknown option"), kClose, kEOF};
    ExecOptions opts;
    if (resume) opts.ResumeSessionID = "s1";
    Outcome o = Run(scenario, opts);
    EXPECT_EQ(o.result.Status, ResultFailed);
    EXPECT_EQ(o.result.Error,
              "dim could not set session config permission=full-access: session/set_config_option: unknown option "
              "(code=-32602)");
    EXPECT_EQ(o.result.SessionID, resume ? "s1" : "");
    EXPECT_FALSE(o.result.ResumeRejected);
    EXPECT_EQ(o.requests("session/set_config_option").size(), 1u);  // "mode" never sent
    EXPECT_EQ(o.requests("session/close").size(), 1u);
    EXPECT_EQ(o.requests("session/prompt").size(), 0u);
  }
}

TEST_F(DimBackendTest, AgentThatNeverExitsIsKilledAfterTheResult) {
  // The script ends in a long sleep where the others wait for end of input, so closing the agent's
  // input does not make it exit. The run must finish without waiting for it.
  json scenario = {dimInit(), sessionNew(), kConfigOK, kConfigOK, promptNow("end_turn"), kClose,
                   {{"sleep_ms", 120000}}};
  auto t0 = std::chrono::steady_clock::now();
  Outcome o = Run(scenario, {});  // checks that nothing of the run is left
  EXPECT_LT(std::chrono::steady_clock::now() - t0, test::kHangGuard);  // not the agent's 120 s
  EXPECT_EQ(o.result.Status, ResultCompleted);
  EXPECT_EQ(o.result.Usage.size(), 0u);
}

}  // namespace
}  // namespace dim_test
}  // namespace kelm::agent
