#pragma once
// A test fixture that runs the scenario-driven fake ACP agent against a
// hermesClient and reads back the answers the agent received.

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/process/child_env.h"
#include "agent/hermes/hermes_client.h"
#include "platform/process.h"
#include "support/fake_agents.h"
#include "support/temp_dir.h"

namespace kelm::agent::test_util {

using json = nlohmann::ordered_json;

class ACPAgentRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::kelm::test::MakeTempDir("kelm-acp-req-");
    ASSERT_FALSE(dir_.empty());
    client_ = std::make_unique<hermesClient>(threads_);
    client_->cfg.Logger = Logger(capture_);
    auto [ctx, cancel] = WithCancel(Background());
    client_->terminalCtx = ctx;
    cancelTerminals_ = cancel;
  }
  void TearDown() override {
    if (cmd_ && cmd_->started()) {
      if (stdin_) stdin_->Close();
      (void)cmd_->Kill();
      (void)cmd_->Wait();
    }
    client_.reset();
    cancelTerminals_();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Starts the fake agent with the scenario and the client's reader.
  void Start(const json& scenario) {
    auto path = test::InstallFakeAgent(dir_ + "/bin", "kimi", "acp");
    ASSERT_TRUE(path.has_value()) << path.error().Message();
    cmd_ = platform::Cmd::Command(*path, {"acp"});
    cmd_->Env = buildEnv({{std::string(test::kFakeAgentScenarioVar), scenario.dump()},
                          {std::string(test::kFakeAgentRecordDirVar), dir_}});
    cmd_->WaitDelay = std::chrono::seconds(2);
    auto in = cmd_->StdinPipe();
    auto out = cmd_->StdoutPipe();
    ASSERT_TRUE(in && out);
    stdin_ = *in;
    client_->agentStdin = pipeStdinWriter(stdin_);
    auto st = cmd_->Start();
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    auto reading = client_->startReader(*out, "kimi");
    ASSERT_TRUE(reading.has_value()) << reading.error().Message();
    done_ = *reading;
  }

  // Runs the scenario to its end (the agent exits after its last step) and
  // returns every answer the agent read, by the JSON text of its id.
  // hangGuard only guards against a hang: a scenario of a few requests ends
  // in milliseconds, but one of hundreds takes seconds under wine, and more
  // on a loaded machine.
  std::map<std::string, nlohmann::json> Run(const json& scenario,
                                            std::chrono::seconds hangGuard = std::chrono::seconds(20)) {
    Start(scenario);
    if (::testing::Test::HasFatalFailure()) return {};
    return Finish(hangGuard);
  }

  // The second half of Run, for a test that acts while the scenario plays:
  // waits for the started agent's end and returns the answers it read.
  std::map<std::string, nlohmann::json> Finish(std::chrono::seconds hangGuard = std::chrono::seconds(20)) {
    auto [guard, cancel] = WithTimeout(Background(), hangGuard);
    (void)done_->recv(guard);
    cancel();
    if (!done_->closed()) {
      ADD_FAILURE() << "the fake agent did not finish its scenario";
      (void)cmd_->Kill();
    }
    stdin_->Close();
    (void)cmd_->Wait();
    EXPECT_EQ(cmd_->ExitCode(), 0) << "the fake agent failed its scenario";
    auto rec = test::ReadFakeAgentRecord(dir_);
    EXPECT_TRUE(rec.has_value());
    std::map<std::string, nlohmann::json> answers;
    answerIDs_.clear();
    if (!rec) return answers;
    for (const auto& line : rec->stdin_lines) {
      if (line.is_object() && line.contains("id") && !line.contains("method")) {
        answers[line["id"].dump()] = line;
        answerIDs_.push_back(line["id"].dump());
      }
    }
    return answers;
  }

  // A step that sends an agent request with this id and one that waits for
  // its answer.
  static void Ask(json& scenario, const json& id, const std::string& method, const json& params) {
    json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_discarded()) req["params"] = params;
    scenario.push_back({{"send", req}});
    scenario.push_back({{"await_answer", id}});
  }

  std::string dir_;
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
  ThreadStarter threads_ = StartThread;  // how the next SetUp's client makes terminal threads
  std::unique_ptr<hermesClient> client_;
  CancelFunc cancelTerminals_;
  std::unique_ptr<platform::Cmd> cmd_;
  std::shared_ptr<platform::PipeWriter> stdin_;
  std::shared_ptr<signalQueue> done_;
  std::vector<std::string> answerIDs_;  // the ids of the answers the agent read, in its order
};

// A JSON value that Ask leaves out of the request.
inline json Absent() { return json(json::value_t::discarded); }

}  // namespace kelm::agent::test_util
