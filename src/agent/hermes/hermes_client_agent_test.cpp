// The ACP client against a real child process: the scenario-driven fake agent
// of tests/fixtures/agents, started with pipes the way a backend starts an
// agent program.

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/process/child_env.h"
#include "agent/hermes/hermes_client.h"
#include "agent/mcp_config.h"
#include "platform/process.h"
#include "support/fake_agents.h"
#include "support/temp_dir.h"

namespace kelm::agent {
namespace hermes_client_agent_test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Runs one client against one child process. Start connects the two by pipes and hands the child's
// output to the client's reader; Finish ends the child in an orderly way and gives its exit code.
// A test that stops early at a failed assertion leaves the child to TearDown.
class FakeAgentRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::kelm::test::MakeTempDir("kelm-acp-test-");
    ASSERT_FALSE(dir_.empty());
    client_.cfg.Logger = DiscardLogger();
  }
  void TearDown() override {
    if (cmd_ && cmd_->started()) {
      if (stdin_) stdin_->Close();
      (void)cmd_->Kill();
      (void)cmd_->Wait();
    }
    // The error_code overload reports a failed removal through ec instead of throwing, so a
    // leftover file cannot turn a passed test into a failure.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts the fake agent, installed as "hermes", with the scenario and the
  // given environment, and the client's reader over its output.
  void Start(const json& scenario, std::map<std::string, std::string> extra_env = {},
             std::vector<std::string> args = {"acp"}) {
    auto path = test::InstallFakeAgent(dir_ + "/bin", "hermes", "acp");
    ASSERT_TRUE(path.has_value()) << path.error().Message();
    // These two entries are set after the caller's map is taken, so they win over entries of the
    // same name. The child gets its script and the place for its record through the environment,
    // which leaves its arguments free for the tests to check.
    extra_env[std::string(test::kFakeAgentScenarioVar)] = scenario.dump();
    extra_env[std::string(test::kFakeAgentRecordDirVar)] = dir_;
    cmd_ = platform::Cmd::Command(*path, args);
    cmd_->Env = buildEnv(extra_env);
    cmd_->WaitDelay = 2s;
    // Both pipes are made before the process starts, as they become the child's standard input and
    // output.
    auto in = cmd_->StdinPipe();
    auto out = cmd_->StdoutPipe();
    ASSERT_TRUE(in && out);
    stdin_ = *in;
    // The writer is in place before the reader starts, because the client may have to answer a
    // line the agent sends first.
    client_.agentStdin = pipeStdinWriter(stdin_);
    auto st = cmd_->Start();
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    stdout_ = *out;
    // Reading begins here, apart from the test thread. The queue it gives back is closed when
    // reading ends, which is how tests learn that the output is finished.
    auto reading = client_.startReader(*out, "hermes");
    ASSERT_TRUE(reading.has_value()) << reading.error().Message();
    done_ = *reading;
  }

  // Closes the agent's input and waits for it to end.
  int Finish() {
    // The close has to come before the wait: a scenario ending in await_eof keeps the child alive
    // until its input ends, so the other order would hang.
    stdin_->Close();
    (void)cmd_->Wait();
    return cmd_->ExitCode();
  }

  // A deadline that only guards against a hang; no check relies on it.
  Context Guard() {
    // Each call starts ten seconds of its own; the cancel function stays with the fixture, so the
    // caller needs to hold just the context.
    auto [ctx, cancel] = WithTimeout(Background(), 10s);
    cancels_.push_back(cancel);
    return ctx;
  }

  std::string dir_;
  hermesClient client_;
  std::unique_ptr<platform::Cmd> cmd_;
  std::shared_ptr<platform::PipeWriter> stdin_;
  std::shared_ptr<platform::PipeReader> stdout_;
  std::shared_ptr<signalQueue> done_;
  std::vector<CancelFunc> cancels_;
};

TEST_F(FakeAgentRun, MatchesAnswersAndDropsTextIdsAndStrayOutput) {
  std::mutex mu;
  std::vector<std::string> notes;
  // Notifications arrive while the test thread is blocked in a request, so the list is shared
  // between threads and both sides take mu.
  client_.updates.onNotification = [&](const std::string& m, std::string_view params) {
    std::lock_guard l(mu);
    notes.push_back(m + " " + std::string(params));
  };
  // The requests get the ids 0, 1 and 2. The answer to id 1 comes with a float id and still
  // matches. The first answer to the prompt carries its id as text and must be dropped, so the
  // prompt goes on waiting until the numeric 2 arrives. The plain text and the array before it
  // must not stop the reader.
  Start(json::parse(R"([
    {"expect": "initialize", "result": {"protocolVersion": 1}},
    {"expect": "session/new", "result": {"sessionId": "s1"}, "id_form": "float"},
    {"expect": "session/prompt"},
    {"send_raw": "warming up the model..."},
    {"send_raw": "[\"an array\"]"},
    {"send": {"jsonrpc": "2.0", "method": "session/update", "params": {"sessionId": "s1"}}},
    {"reply_to": "session/prompt", "result": {"stopReason": "text id"}, "id_form": "string"},
    {"send": {"jsonrpc": "2.0", "id": 2, "result": {"stopReason": "end_turn"}}},
    {"await_eof": true}
  ])"));
  auto init = client_.request(Guard(), "initialize", {{"protocolVersion", 1}});
  ASSERT_TRUE(init.has_value()) << init.error().Message();
  EXPECT_EQ(*init, R"({"protocolVersion":1})");
  auto sess = client_.request(Guard(), "session/new", {{"cwd", dir_}, {"mcpServers", json::array()}});
  ASSERT_TRUE(sess.has_value()) << sess.error().Message();
  EXPECT_EQ(*sess, R"({"sessionId":"s1"})");
  auto prompt = client_.request(Guard(), "session/prompt", {{"sessionId", "s1"}});
  ASSERT_TRUE(prompt.has_value()) << prompt.error().Message();
  EXPECT_EQ(*prompt, R"({"stopReason":"end_turn"})");
  {
    // The agent sent the update ahead of the final answer, and lines are handled in order, so it
    // is in the list by the time the prompt has returned.
    std::lock_guard l(mu);
    EXPECT_THAT(notes, ::testing::ElementsAre(R"(session/update {"sessionId":"s1"})"));
  }
  EXPECT_EQ(Finish(), 0);

  auto rec = test::ReadFakeAgentRecord(dir_);
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  // Exactly the three requests reached the agent: neither the stray output nor the notification
  // made the client write anything back.
  ASSERT_EQ(rec->stdin_lines.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rec->stdin_lines[i]["id"], i);
    EXPECT_EQ(rec->stdin_lines[i]["jsonrpc"], "2.0");
  }
  EXPECT_EQ(rec->stdin_lines[1]["params"]["cwd"], dir_);
  EXPECT_THAT(rec->argv, ::testing::ElementsAre(::testing::EndsWith(test::InstalledAgentPathTail("bin", "hermes")), "acp"));
}

TEST_F(FakeAgentRun, LateAnswerDoesNotDisturbTheNextRequest) {
  // The answer to "slow" is held back until "next" has been read, so it cannot overtake the
  // cancellation. It then arrives as id 0 while the client waits for id 1.
  Start(json::parse(R"([
    {"expect": "slow"},
    {"expect": "next"},
    {"reply_to": "slow", "result": "late"},
    {"reply_to": "next", "result": "mine"},
    {"await_eof": true}
  ])"));
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelling from the sent callback fixes the moment: the line is already out, and the request
  // is still unanswered.
  auto slow = client_.requestAndNotifySent(ctx, "slow", nullptr, [cancel = cancel] { cancel(); });
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(Is(slow.error(), ErrCanceled()));
  auto next = client_.request(Guard(), "next", nullptr);
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  EXPECT_EQ(*next, R"("mine")");
}

TEST_F(FakeAgentRun, AgentErrorAnswerCarriesTheMethodAndData) {
  Start(json::parse(R"([
    {"expect": "session/load", "error": {"code": -32002, "message": "Session not found", "data": {"id": "s9"}}},
    {"await_eof": true}
  ])"));
  auto r = client_.request(Guard(), "session/load", {{"sessionId", "s9"}});
  ASSERT_FALSE(r.has_value());
  // The text is built from the method, the agent's message, the code and the data object as JSON.
  // The method comes from the client's own record of the request, since the answer does not name
  // it.
  EXPECT_EQ(r.error().Message(), R"(session/load: Session not found (code=-32002, data={"id":"s9"}))");
  EXPECT_TRUE(isACPSessionNotFound(r.error()));
}

TEST_F(FakeAgentRun, ExitFailsTheWaitingRequest) {
  Start(json::parse(R"([{"expect": "session/prompt"}, {"exit": 0}])"));
  // Without a deadline, the end of the agent's output is what must release this request; a timeout
  // could not pass for it.
  auto r = client_.request(Background(), "session/prompt", nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "hermes process exited");
  (void)done_->recv(Guard());  // the reader closes its queue right after
  EXPECT_TRUE(done_->closed());
}

TEST_F(FakeAgentRun, RequestAfterTheAgentClosedItsOutputFailsAtOnce) {
  // The agent closes its output but keeps running until its input ends. A write could therefore
  // still succeed, and the client has to refuse from what its reader saw, not from a broken pipe.
  Start(json::parse(R"([{"close_stdout": true}, {"await_eof": true}])"));
  (void)done_->recv(Guard());
  ASSERT_TRUE(done_->closed());
  // No deadline at all: the request must not wait for an answer.
  auto r = client_.request(Background(), "session/close", {{"sessionId", "s1"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "hermes process exited");
  EXPECT_EQ(Finish(), 0);
  auto rec = test::ReadFakeAgentRecord(dir_);
  ASSERT_TRUE(rec.has_value());
  EXPECT_TRUE(rec->stdin_lines.empty());  // nothing was written for it
}

TEST_F(FakeAgentRun, QuiescenceAfterThePromptAnswer) {
  // The second expect step keeps the agent alive and silent after the first answer, which the
  // first half of the test needs. Its answer is followed by the exit that the second half needs.
  Start(json::parse(R"([
    {"expect": "session/prompt", "result": {"stopReason": "end_turn"}},
    {"expect": "session/prompt", "result": {"stopReason": "end_turn"}},
    {"exit": 0}
  ])"));
  signalQueue activity(1);
  client_.updates.onNotification = [&](const std::string&, std::string_view) { activity.try_send({}); };
  ASSERT_TRUE(client_.request(Guard(), "session/prompt", nullptr).has_value());

  // Output still open and quiet: the wait ends after the quiet period.
  FakeClock clock;
  TimePoint start = clock.Now();
  auto waiter = std::async(std::launch::async, [&] {
    waitForACPNotificationQuiescence(Background(), &activity, done_.get(), kACPQuiescenceQuiet, kACPQuiescenceMax,
                                     clock);
    return clock.Now();
  });
  // Two timers must be armed, the quiet period and the maximum, before the clock moves. Advancing
  // earlier would make them count from a later time and spoil the exact sums below.
  ASSERT_TRUE(clock.BlockUntil(2));
  clock.Advance(249ms);
  EXPECT_EQ(clock.PendingTimers(), 2u);
  clock.Advance(1ms);
  EXPECT_EQ(waiter.get() - start, 250ms);

  // The agent answers and exits: the wait ends without any time passing.
  ASSERT_TRUE(client_.request(Guard(), "session/prompt", nullptr).has_value());
  (void)done_->recv(Guard());
  FakeClock clock2;
  waitForACPNotificationQuiescence(Background(), &activity, done_.get(), kACPQuiescenceQuiet, kACPQuiescenceMax,
                                   clock2);
  EXPECT_EQ(clock2.PendingTimers(), 0u);
}

TEST_F(FakeAgentRun, LongLinesUpToTheLimit) {
  // A lower limit than the real 32 MiB keeps the test quick; the scanner's
  // own tests cover the real limits.
  client_.maxLineBytes = 4 << 20;
  std::vector<std::string> methods;
  client_.updates.onNotification = [&](const std::string& m, std::string_view) { methods.push_back(m); };
  json scenario = json::array();
  scenario.push_back({{"expect", "session/prompt"}});
  scenario.push_back({{"send_padded", {{"method", "big"}}}, {"pad_bytes", 3 << 20}});  // beyond the first buffer
  scenario.push_back({{"reply_to", "session/prompt"}, {"result", "after big"}});
  scenario.push_back({{"expect", "session/prompt"}});
  // This line goes over the limit of 4 MiB, while the 3 MiB one fits. Going over ends the reading
  // for good: the waiting prompt fails as it would at an exit, and the message after it is not
  // seen.
  scenario.push_back({{"send_padded", {{"method", "huge"}}}, {"pad_bytes", 4 << 20}});
  scenario.push_back({{"send", {{"method", "never seen"}}}});
  scenario.push_back({{"await_eof", true}});
  Start(scenario);
  auto first = client_.request(Guard(), "session/prompt", nullptr);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(*first, R"("after big")");

  auto second = client_.request(Guard(), "session/prompt", nullptr);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "hermes process exited");
  EXPECT_THAT(methods, ::testing::ElementsAre("big"));
}

TEST_F(FakeAgentRun, ChildEnvironmentAndMcpFile) {
  (void)platform::SetEnv("KELM_I11_DAEMON_ONLY", "secret");
  (void)platform::SetEnv("Kelm_I11_Mixed", "secret");
  auto mcp = writeMcpConfigToTemp(R"({"mcpServers":{"kelm":{"command":"kelm","args":["mcp"]}}})");
  ASSERT_TRUE(mcp.has_value()) << mcp.error().Message();
  Start(json::parse(R"([{"await_eof": true}])"), {{"KELM_TASK_ID", "t1"}}, {"acp", "--mcp-config", *mcp});
  (void)platform::UnsetEnv("KELM_I11_DAEMON_ONLY");
  (void)platform::UnsetEnv("Kelm_I11_Mixed");

  struct stat st {};
  ASSERT_EQ(::stat(mcp->c_str(), &st), 0);  // present while the agent runs
#ifndef _WIN32
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // Windows: private through the folder's access list
#endif
  EXPECT_EQ(Finish(), 0);
  cleanupMcpConfigTemp(*mcp);
  // The config file has a directory of its own, and the cleanup must take that away too.
  EXPECT_FALSE(fs::exists(fs::path(*mcp).parent_path()));

  auto rec = test::ReadFakeAgentRecord(dir_);
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  EXPECT_THAT(rec->argv, ::testing::ElementsAre(::testing::EndsWith(test::InstalledAgentPathTail("bin", "hermes")), "acp", "--mcp-config", *mcp));
  EXPECT_THAT(rec->env, ::testing::Contains("KELM_TASK_ID=t1"));
  for (const auto& e : rec->env) {
    EXPECT_FALSE(e.starts_with("KELM_I11_DAEMON_ONLY=")) << e;
    EXPECT_FALSE(e.starts_with("Kelm_I11_Mixed=")) << e;
  }
}

}  // namespace
}  // namespace hermes_client_agent_test
}  // namespace kelm::agent
