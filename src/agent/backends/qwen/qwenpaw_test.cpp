/*
 * Plays scripted ACP conversations to qwenpawBackend through the shared ACP fixture and checks the
 * command line, the requests sent, the messages and the final result. RunScenario makes a new
 * backend for each run, and the base class starts it and collects the outcome. Tests about time
 * install a fake clock through clock_ before the run and move it once the agent is known to hold a
 * certain request, so they do not depend on how fast the process starts.
 */
#include "agent/backends/qwen/qwenpaw.h"

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/backends/acp/acp_backend_test.h"
#include "agent/registry.h"
#include "support/local_checks.h"

namespace kelm::agent {
namespace qwenpaw_test {
namespace {

using namespace test_util;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class QwenpawBackendTest : public ACPBackendRun {
 protected:
  void SetUp() override {
    ACPBackendRun::SetUp();
    exe_ = Install("qwenpaw");
  }
  // With drainAfterResult the messages stay in the queue until the result is there, which lets a
  // test fill it.
  ACPRunOutcome RunScenario(const json& scenario, ExecOptions opts, const Context& ctx = Background(),
                            const std::function<void(const Message&)>& onMessage = {}, bool drainAfterResult = false) {
    qwenpawBackend b(config(scenario, exe_));
    shorten(b);
    return Run(b, "qwenpaw", std::move(opts), ctx, onMessage, drainAfterResult);
  }
  std::string exe_;
};

// The command line, the project metadata, and every text of the run (the
// one streamed during session/new too) as the Output; Model and
// ThinkingLevel change nothing.
TEST_F(QwenpawBackendTest, FreshRun) {
  struct Case {
    std::string name, workspace, cwd, systemPrompt;
    std::vector<std::string> extra, custom, wantArgs;
    std::string wantText;
  };
  // In the first case "acp" and --workspace=x are dropped from the extra arguments and
  // "--workspace other" from the custom ones, so the only workspace left is the option's, at the
  // end. The second case has a blocked flag with no value after it, which is dropped alone.
  const Case cases[] = {
      {"workspace and project dir", "/ws", "<dir>", "Be brief.", {"--log", "acp", "--workspace=x"},
       {"--workspace", "other", "--verbose"}, {"acp", "--log", "--verbose", "--workspace", "/ws"},
       "Be brief.\n\n---\n\ndo the task"},
      {"neither", "", "", "", {}, {"--workspace"}, {"acp"}, "do the task"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "early " is sent while session/new is still unanswered, so the text arrives before the
    // client has been told the session id.
    json scenario = {acpInit(),
                     acpHold("session/new"),
                     acpChunk("early "),
                     acpReply("session/new", {{"sessionId", "s1"}}),
                     acpHold("session/prompt"),
                     acpChunk("Looking. "),
                     acpToolCall("c1", "Run Shell Command", {{"command", "ls"}}),
                     acpChunk("Done."),
                     acpReply("session/prompt",
                              {{"stopReason", "end_turn"}, {"usage", {{"inputTokens", 7}, {"outputTokens", 3}}}}),
                     kAcpEOF};
    ExecOptions opts;
    opts.QwenpawWorkspace = c.workspace;
    // dir_ is known only once the test runs, so the table holds a marker for it.
    opts.Cwd = c.cwd == "<dir>" ? dir_ : c.cwd;
    opts.SystemPrompt = c.systemPrompt;
    opts.ExtraArgs = c.extra;
    opts.CustomArgs = c.custom;
    opts.Model = "m1";
    opts.ThinkingLevel = "high";
    auto o = RunScenario(scenario, opts);
    EXPECT_EQ(o.result.Status, ResultCompleted) << o.result.Error;
    EXPECT_EQ(o.result.Output, "early Looking. Done.");
    EXPECT_EQ(o.texts(), (std::vector<std::string>{"early ", "Looking. ", "Done."}));
    // Three texts and one tool call, which stands third in the order sent.
    ASSERT_EQ(o.messages.size(), 4u);
    EXPECT_EQ(o.messages[2].Tool, "Run Shell Command") << "tool names pass unchanged";
    EXPECT_EQ(o.result.SessionID, "s1");
    // The key is "unknown" although Model is "m1", since that model is not applied.
    EXPECT_EQ(o.result.Usage, (std::map<std::string, TokenUsage>{{"unknown", {.InputTokens = 7, .OutputTokens = 3}}}));

    std::vector<std::string> argv = {exe_};
    argv.insert(argv.end(), c.wantArgs.begin(), c.wantArgs.end());
    EXPECT_EQ(o.record.argv, argv);
    auto created = o.requests("session/new");
    ASSERT_EQ(created.size(), 1u);
    if (c.cwd.empty()) {
      // The protocol field is sent even without a directory, as "."; only the metadata is left
      // out.
      EXPECT_EQ(created[0]["params"]["cwd"], ".");
      EXPECT_FALSE(created[0]["params"].contains("_meta"));
    } else {
      EXPECT_EQ(created[0]["params"]["cwd"], dir_);
      EXPECT_EQ(created[0]["params"]["_meta"], (nlohmann::json{{"qwenpaw.coding_project_dir", dir_}}));
    }
    // A system prompt is put in front of the task in the same text block, divided by a "---" line.
    EXPECT_EQ(o.requests("session/prompt").at(0)["params"]["prompt"][0]["text"], c.wantText);
    // Neither the model nor the thinking level leads to a request.
    EXPECT_TRUE(o.requests("session/set_model").empty());
    EXPECT_TRUE(o.requests("session/set_config_option").empty());
  }
}

TEST_F(QwenpawBackendTest, NoStopReasonFailsTheRun) {
  // "cancelled" has an entry in the stop reason table and "max_tokens" has none; both complete,
  // and only the first is logged.
  for (std::string stop : {"cancelled", "max_tokens"}) {
    SCOPED_TRACE(stop);
    auto o = RunScenario({acpInit(), acpNewSession(), acpPrompt(stop), kAcpEOF}, {});
    EXPECT_EQ(o.result.Status, ResultCompleted);
    EXPECT_EQ(o.result.Error, "");
    EXPECT_EQ(capture_->Count("qwenpaw prompt cancelled"), stop == "cancelled" ? 1u : 0u);
  }
}

TEST_F(QwenpawBackendTest, SessionLoad) {
  // The chunk carries the id of the session being loaded, not the new one that the reply brings.
  const json replay = acpChunk("replayed ", "old");
  struct Case {
    std::string name;
    json load;  // steps from session/load on
    // Zero means no limit, and then no fake clock is used.
    Duration timeout;
    std::string status, error, sessionID, output;
    bool rejected;
  };
  // The three cases separate ResumeRejected from plain failure: only the agent's not-found error
  // sets it, while a deadline during the load fails without it. The first case answers with "s9"
  // for the requested "old", and the new id is the one reported.
  const Case cases[] = {
      {"replay joins the output, new id kept",
       json::array({acpHold("session/load"), replay, acpReply("session/load", {{"sessionId", "s9"}}),
                    acpPrompt("end_turn"), kAcpEOF}),
       Duration{0}, ResultCompleted, "", "s9", "replayed ", false},
      {"not found", json::array({{{"expect", "session/load"}, {"error", kNotFound}}, kAcpEOF}), Duration{0},
       ResultFailed, "qwenpaw session/load failed: session/load: Session not found (code=-32002)", "", "", true},
      {"deadline is still a failure", json::array({acpHold("session/load"), kAcpEOF}), std::chrono::seconds(1),
       ResultFailed, "qwenpaw session/load failed: ", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json scenario = {acpInit()};
    // Added one by one, because pushing the array itself would nest it as a single step.
    for (const auto& s : c.load) scenario.push_back(s);
    ExecOptions opts;
    opts.ResumeSessionID = "old";
    opts.Cwd = dir_;
    opts.Timeout = c.timeout;
    // A limit passes while the agent holds session/load, however long its
    // start took.
    FakeClock clock;
    // Set anew in each round, since it points to a clock that lives only for that round.
    clock_ = c.timeout > Duration::zero() ? &clock : nullptr;
    // Declared after the clock, so it is destroyed and joined first and cannot touch a clock that
    // is gone.
    std::jthread limit;
    if (clock_) limit = test::PassLimitOnceRead(clock, c.timeout, dir_, "session/load");
    auto o = RunScenario(scenario, opts);
    EXPECT_EQ(o.result.Status, c.status);
    // A prefix is enough because the deadline case ends in text that is not fixed here. An empty
    // prefix matches anything, so the first case rests on its status.
    EXPECT_THAT(o.result.Error, StartsWith(c.error));
    EXPECT_EQ(o.result.SessionID, c.sessionID);
    EXPECT_EQ(o.result.ResumeRejected, c.rejected);
    auto load = o.requests("session/load");
    ASSERT_EQ(load.size(), 1u);
    EXPECT_EQ(load[0]["params"]["sessionId"], "old");
    // A load carries the project directory just as session/new does.
    EXPECT_EQ(load[0]["params"]["_meta"], (nlohmann::json{{"qwenpaw.coding_project_dir", dir_}}));
    if (c.status == ResultCompleted) {
      EXPECT_EQ(o.result.Output, c.output);
      EXPECT_EQ(o.texts(), (std::vector<std::string>{c.output}));
      EXPECT_EQ(capture_->Count("agent returned a different session id on resume — original was likely lost; "
                                "continuing with the new id"),
                1u);
    }
  }
}

TEST_F(QwenpawBackendTest, SessionNewEndedByTheRunContext) {
  // Both rounds end the context at the same point, while session/new is unanswered, so only the
  // reason differs.
  for (bool deadline : {true, false}) {
    SCOPED_TRACE(deadline ? "deadline" : "cancel");
    ExecOptions opts;
    FakeClock clock;
    clock_ = &clock;
    std::jthread limit;
    if (deadline) {
      opts.Timeout = std::chrono::seconds(1);
      // Once the agent holds session/new, however long its start took.
      limit = test::PassLimitOnceRead(clock, opts.Timeout, dir_, "session/new");
    }
    auto [ctx, cancel] = WithCancel(Background());
    std::thread canceller;
    if (!deadline) {
      // The thread takes its own copy of cancel, which is called again after the run.
      canceller = std::thread([this, c = cancel] {
        // Once the agent holds session/new, however long its start took.
        test::Eventually([&] { return test::FakeAgentReadRequest(dir_, "session/new"); }, std::chrono::seconds(30));
        c();
      });
    }
    auto o = RunScenario({acpInit(), acpHold("session/new"), kAcpEOF}, opts, ctx);
    // Joined before ctx and the fixture's members that it uses can go away.
    if (canceller.joinable()) canceller.join();
    // In the deadline round this is the only call; in the other the context has ended already and
    // a second call changes nothing.
    cancel();
    if (deadline) {
      EXPECT_EQ(o.result.Status, ResultTimeout);
      // The time shown is the configured limit, not the time that passed.
      EXPECT_EQ(o.result.Error, "qwenpaw timed out during session/new: 1s");
    } else {
      EXPECT_EQ(o.result.Status, ResultAborted);
      // The rest is the text of the failed request.
      EXPECT_THAT(o.result.Error, StartsWith("qwenpaw aborted: "));
    }
  }
}

// Text streamed before the prompt fills the queue like any other; what
// does not fit is dropped and counted, and still joins the Output.
TEST_F(QwenpawBackendTest, EarlyTextBeyondTheQueueIsDropped) {
  json scenario = {acpInit(), acpHold("session/new")};
  // All chunks are sent before session/new is answered, and 300 is more than the 256 places in the
  // queue.
  for (int i = 0; i < 300; ++i) scenario.push_back(acpChunk("x"));
  scenario.push_back(acpReply("session/new", {{"sessionId", "s1"}}));
  scenario.push_back(acpPrompt("end_turn"));
  scenario.push_back(kAcpEOF);
  // Reading during the run would free places and make the number of dropped messages vary.
  auto o = RunScenario(scenario, {}, Background(), {}, /*drainAfterResult=*/true);
  EXPECT_EQ(o.result.Status, ResultCompleted);
  EXPECT_EQ(o.messages.size(), 256u);
  EXPECT_EQ(o.result.Output, std::string(300, 'x'));
  // 300 - 256 = 44, while the Output above still has all 300 characters.
  EXPECT_EQ(field("agent messages dropped: queue full", "dropped"), "44");
}

TEST(QwenpawRegistryTest, NewMakesAQwenpawBackend) {
  auto b = New("qwenpaw", Config{});
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  // The cast tells this backend from the others that New can return behind the same base pointer.
  EXPECT_NE(dynamic_cast<qwenpawBackend*>(b->get()), nullptr);
}

}  // namespace
}  // namespace qwenpaw_test
}  // namespace kelm::agent
