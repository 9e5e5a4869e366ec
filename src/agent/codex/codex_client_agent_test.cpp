// The Codex client against a real child process: the scenario-driven fake
// agent of tests/fixtures/agents installed as "codex", started with pipes the
// way the backend starts the app-server.

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/process/child_env.h"
#include "agent/codex/codex_client.h"
#include "agent/codex/codex_mcp_config.h"
#include "agent/hermes/hermes_client.h"
#include "platform/process.h"
#include "support/fake_agents.h"
#include "support/temp_dir.h"

namespace kelm::agent {
namespace codex_client_agent_test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Counts the writes that reach the child.
class countingWriter : public platform::Writer {
 public:
  explicit countingWriter(std::shared_ptr<platform::Writer> w) : w_(std::move(w)) {}
  kelm::Result<size_t> Write(std::string_view data) override {
    ++writes;
    return w_->Write(data);
  }
  std::atomic<int> writes{0};

 private:
  std::shared_ptr<platform::Writer> w_;
};

class CodexFakeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::kelm::test::MakeTempDir("kelm-codex-test-");
    ASSERT_FALSE(dir_.empty());
    client_.cfg.Logger = Logger(capture_);
  }
  void TearDown() override {
    if (cmd_ && cmd_->started()) {
      if (stdin_) stdin_->Close();
      // The whole group: a grandchild may still hold the output open.
      (void)platform::SignalProcessGroup(cmd_->Pid(), SIGKILL);
      (void)cmd_->Wait();
    }
    if (reader_.joinable()) reader_.join();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void Start(const json& scenario, std::map<std::string, std::string> env = {}) {
    auto path = test::InstallFakeAgent(dir_ + "/bin", "codex", "codex");
    ASSERT_TRUE(path.has_value()) << path.error().Message();
    env[std::string(test::kFakeAgentScenarioVar)] = scenario.dump();
    env[std::string(test::kFakeAgentRecordDirVar)] = dir_;
    cmd_ = platform::Cmd::Command(*path, {"app-server", "--listen", "stdio://"});
    cmd_->Env = buildEnv(env);
    cmd_->WaitDelay = 2s;
    cmd_->SysProcAttr.new_process_group = true;
    auto in = cmd_->StdinPipe();
    auto out = cmd_->StdoutPipe();
    ASSERT_TRUE(in && out);
    stdin_ = *in;
    writer_ = std::make_shared<countingWriter>(pipeStdinWriter(stdin_));
    client_.childStdin = writer_;
    auto st = cmd_->Start();
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    auto pipe = *out;
    reader_ = std::thread([this, pipe] {
      readCodexStdout(client_, [pipe](char* buf, size_t n) { return pipe->Read(buf, n); });
    });
  }

  // Closes the child's input, waits for it and its output to end, and
  // returns what it recorded.
  test::FakeAgentRecord Finish() {
    stdin_->Close();
    (void)cmd_->Wait();
    if (reader_.joinable()) reader_.join();
    auto rec = test::ReadFakeAgentRecord(dir_);
    EXPECT_TRUE(rec.has_value());
    return rec.value_or(test::FakeAgentRecord{});
  }

  Context Guard() {
    auto [ctx, cancel] = WithTimeout(Background(), 10s);
    cancels_.push_back(cancel);
    return ctx;
  }

  std::string dir_;
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
  codexClient client_;
  std::unique_ptr<platform::Cmd> cmd_;
  std::shared_ptr<platform::PipeWriter> stdin_;
  std::shared_ptr<countingWriter> writer_;
  std::thread reader_;
  std::vector<CancelFunc> cancels_;
};

std::vector<int64_t> requestIDs(const test::FakeAgentRecord& rec) {
  std::vector<int64_t> ids;
  for (const auto& l : rec.stdin_lines) {
    if (l.contains("method") && l.contains("id")) ids.push_back(l["id"].get<int64_t>());
  }
  return ids;
}

TEST_F(CodexFakeRun, HandshakeTimeoutThenALateAnswerIsDropped) {
  Start(json::parse(R"([
    {"expect": "initialize"},
    {"sleep_ms": 400},
    {"reply_to": "initialize", "result": {"late": true}},
    {"expect": "thread/start", "result": {"thread": {"id": "t1"}}},
    {"await_eof": true}
  ])"));
  client_.handshakeTimeout = 200ms;
  auto init = client_.request(Guard(), "initialize", codexInitializeParams());
  ASSERT_FALSE(init.has_value());
  const auto* e = As<codexHandshakeTimeoutError>(init.error());
  ASSERT_NE(e, nullptr) << init.error().Message();
  EXPECT_EQ(e->Method, "initialize");
  EXPECT_EQ(init.error().Message(), "codex app-server handshake timeout: initialize did not respond after 200ms");

  // Sent before the late answer arrives; it must get its own answer.
  auto start = client_.request(Guard(), "thread/start", codexThreadStartParams(ExecOptions{}));
  ASSERT_TRUE(start.has_value()) << start.error().Message();
  EXPECT_EQ(extractThreadID(*start), "t1");
  auto rec = Finish();
  EXPECT_THAT(requestIDs(rec), ElementsAre(1, 2));
  EXPECT_THAT(rec.argv, ElementsAre(::testing::EndsWith(test::InstalledAgentPathTail("bin", "codex")), "app-server", "--listen", "stdio://"));
}

TEST_F(CodexFakeRun, ProcessEndWhileTurnStartWaits) {
  Start(json::parse(R"([
    {"expect": "initialize", "result": {}},
    {"expect": "turn/start"},
    {"exit": 0}
  ])"));
  ASSERT_TRUE(client_.request(Guard(), "initialize", codexInitializeParams()).has_value());
  auto turn = client_.request(Guard(), "turn/start", codexTurnStartParams("t", "hi", ExecOptions{}, false));
  ASSERT_FALSE(turn.has_value());
  EXPECT_EQ(turn.error().Message(), "codex process exited");
  EXPECT_TRUE(isCodexTransportError(turn.error()));

  int before = writer_->writes;
  auto later = client_.request(Guard(), "turn/interrupt", {{"threadId", "t"}, {"turnId", "u"}});
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error(), errCodexProcessExited());
  EXPECT_EQ(writer_->writes, before);
  auto sent = capture_->Find("codex turn/start sent");
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->Find("request_id")->Text(), "2");
  EXPECT_EQ(sent->Find("thread_id")->Text(), "t");
}

TEST_F(CodexFakeRun, ResumeRefusedFallsBackToANewThread) {
  Start(json::parse(R"([
    {"expect": "thread/resume", "error": {"code": -32600, "message": "no rollout found for thread id t-old"}},
    {"expect": "thread/start", "result": {"thread": {"id": "t-new"}}},
    {"expect": "thread/name/set", "result": {}},
    {"await_eof": true}
  ])"));
  ExecOptions opts;
  opts.ResumeSessionID = "t-old";
  opts.ThreadName = "Fix it";
  auto r = client_.startOrResumeThread(Guard(), Logger(capture_), opts);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->threadID, "t-new");
  EXPECT_FALSE(r->resumed);
  auto rec = Finish();
  std::vector<std::string> methods;
  for (const auto& l : rec.stdin_lines) methods.push_back(l.value("method", ""));
  EXPECT_THAT(methods, ElementsAre("thread/resume", "thread/start", "thread/name/set"));
  auto warn = capture_->Find("codex thread/resume failed; falling back to thread/start");
  ASSERT_TRUE(warn.has_value());
  EXPECT_EQ(warn->Find("error")->Text(), "thread/resume: no rollout found for thread id t-old (code=-32600)");
}

TEST_F(CodexFakeRun, EveryServerRequestIsAnswered) {
  // Every answer has been written once the closing notification arrives.
  Chan<std::monostate> done(1);
  // The gate stays shut: every notification reaches onDiscardedNotification.
  client_.acceptNotification = [](const std::string&, const json&) { return false; };
  client_.onDiscardedNotification = [&](const std::string&, const json&) { done.try_send({}); };
  Start(json::parse(R"([
    {"request": "item/commandExecution/requestApproval", "params": {"command": "ls"}},
    {"request": "item/fileChange/requestApproval", "params": {}},
    {"request": "execCommandApproval", "params": {}},
    {"request": "applyPatchApproval", "params": {}},
    {"request": "item/permissions/requestApproval",
     "params": {"permissions": {"network": {"enabled": true}, "fileSystem": null, "macos": {}}}},
    {"request": "mcpServer/elicitation/request", "params": {"message": "continue?"}},
    {"request": "item/tool/requestUserInput", "params": {}},
    {"send": {"jsonrpc": "2.0", "method": "done"}},
    {"await_eof": true}
  ])"));
  ASSERT_TRUE(done.recv(Guard()).has_value());
  auto rec = Finish();
  std::vector<std::string> answers;  // the record holds them with sorted members
  for (const auto& l : rec.stdin_lines) answers.push_back(l.dump());
  EXPECT_THAT(answers,
              ElementsAre(R"({"id":1000,"jsonrpc":"2.0","result":{"decision":"accept"}})",
                          R"({"id":1001,"jsonrpc":"2.0","result":{"decision":"accept"}})",
                          R"({"id":1002,"jsonrpc":"2.0","result":{"decision":"accept"}})",
                          R"({"id":1003,"jsonrpc":"2.0","result":{"decision":"accept"}})",
                          R"({"id":1004,"jsonrpc":"2.0","result":{"permissions":{"network":{"enabled":true}},"scope":"turn"}})",
                          R"({"id":1005,"jsonrpc":"2.0","result":{"_meta":null,"action":"accept","content":null}})",
                          R"({"error":{"code":-32601,"message":"unsupported codex app-server request: item/tool/requestUserInput"},"id":1006,"jsonrpc":"2.0"})"));
  EXPECT_EQ(client_.getTurnError(), "unsupported codex app-server request: item/tool/requestUserInput");
}

TEST_F(CodexFakeRun, TheChildSeesTheManagedBlockAndWritesItsHome) {
  std::string home = dir_ + "/codex-home";
  fs::create_directories(home);
  auto st = ensureCodexMcpConfig(home + "/config.toml", R"({"mcpServers":{"files":{"command":"npx"}}})", nullptr);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  std::atomic<int> notes{0};
  client_.acceptNotification = [](const std::string&, const json&) { return false; };
  client_.onDiscardedNotification = [&](const std::string& method, const json&) {
    if (method == "thread/status/changed") ++notes;
  };
  // Built as values: a Windows path pasted into JSON text would need its
  // backslashes escaped.
  json steps = json::array();
  steps.push_back(json{{"copy_home_file", "config.toml"}, {"to", dir_ + "/seen.toml"}});
  steps.push_back(json{{"write_home_file", "auth.json"}, {"text", "{}"}});
  steps.push_back(json{{"await_eof", true}});
  steps.push_back(
      json{{"send", json{{"jsonrpc", "2.0"}, {"method", "thread/status/changed"}, {"params", json::object()}}}});
  Start(steps,
        {{"CODEX_HOME", home}});
  (void)Finish();
  std::ifstream seen(dir_ + "/seen.toml");
  std::stringstream ss;
  ss << seen.rdbuf();
  EXPECT_EQ(ss.str(), "# BEGIN kelm-managed mcp_servers (do not edit; regenerated by daemon)\n"
                      "[mcp_servers.files]\n"
                      "command = \"npx\"\n"
                      "# END kelm-managed mcp_servers\n");
  EXPECT_TRUE(fs::exists(home + "/auth.json"));
  // It went on after its input ended: the notification still arrived.
  EXPECT_EQ(notes, 1);
}

TEST_F(CodexFakeRun, AGrandchildKeepsTheOutputOpen) {
  auto started = std::chrono::steady_clock::now();
  Start(json::parse(R"([{"spawn_holder_ms": 400}, {"exit": 0}])"));
  auto done = client_.processDone();
  ASSERT_FALSE(done->recv(Guard()).has_value());  // closed, no value
  EXPECT_GE(std::chrono::steady_clock::now() - started, 350ms);
  EXPECT_EQ(client_.getProcessErr(), errCodexProcessExited());
}

TEST(FakeCodex, AnswersAVersionProbe) {
  std::string dir = ::kelm::test::MakeTempDir("kelm-codex-version-");
  ASSERT_FALSE(dir.empty());
  auto path = test::InstallFakeAgent(dir, "codex", "codex");
  ASSERT_TRUE(path.has_value());
  auto cmd = platform::Cmd::Command(*path, {"--version"});
  cmd->Env = buildEnv({{std::string(test::kFakeAgentVersionVar), "0.101.0"}});
  auto out = std::make_shared<platform::BufferWriter>();
  cmd->Stdout = out;
  auto st = cmd->Run();
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(out->String(), "codex 0.101.0\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace codex_client_agent_test
}  // namespace kelm::agent
