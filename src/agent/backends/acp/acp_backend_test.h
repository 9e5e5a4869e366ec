#pragma once
// A fixture for the backends on the ACP session template: the fake ACP agent
// installed under the program's names in a temporary folder, a Config that
// hands it a scenario, and a run that collects messages and the one Result
// and checks that nothing of the run outlives it.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/backend.h"
#include "support/fake_agents.h"
#include "support/process_group.h"
#include "support/temp_dir.h"

namespace kelm::agent::test_util {

using json = nlohmann::ordered_json;

inline json acpUpdate(const json& u, const std::string& sessionID = "s1") {
  return {{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", {{"sessionId", sessionID}, {"update", u}}}};
}
inline json acpChunk(const std::string& text, const std::string& sessionID = "s1") {
  return {{"send", acpUpdate({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}},
                             sessionID)}};
}
inline json acpToolCall(const std::string& id, const std::string& title, const json& input) {
  return {{"send", acpUpdate({{"sessionUpdate", "tool_call"}, {"toolCallId", id}, {"title", title}, {"rawInput", input}})}};
}
inline json acpInit(const json& agentCapabilities = json::object()) {
  return {{"expect", "initialize"}, {"result", {{"protocolVersion", 1}, {"agentCapabilities", agentCapabilities}}}};
}
inline json acpNewSession(const json& result = {{"sessionId", "s1"}}) {
  return {{"expect", "session/new"}, {"result", result}};
}
inline json acpPrompt(const std::string& stop, const json& extra = json::object()) {
  json result = {{"stopReason", stop}};
  for (auto& [k, v] : extra.items()) result[k] = v;
  return {{"expect", "session/prompt"}, {"result", result}};
}
inline json acpReply(const std::string& method, const json& result) {
  return {{"reply_to", method}, {"result", result}};
}
inline json acpHold(const std::string& method) { return {{"expect", method}}; }
inline json acpFail(const std::string& method, int code, const std::string& message) {
  return {{"expect", method}, {"error", {{"code", code}, {"message", message}}}};
}
inline const json kAcpEOF = {{"await_eof", true}};
inline const json kNotFound = {{"code", -32002}, {"message", "Session not found"}};

struct ACPRunOutcome {
  std::vector<Message> messages;
  ::kelm::agent::Result result;
  int results = 0;
  test::FakeAgentRecord record;
  std::chrono::milliseconds took{0};

  std::vector<nlohmann::json> requests(const std::string& method) const {
    std::vector<nlohmann::json> out;
    for (const auto& l : record.stdin_lines) {
      if (l.is_object() && l.value("method", "") == method) out.push_back(l);
    }
    return out;
  }
  // The client's answers to the agent's own requests, in order.
  std::vector<nlohmann::json> answers() const {
    std::vector<nlohmann::json> out;
    for (const auto& l : record.stdin_lines) {
      if (l.is_object() && l.contains("id") && !l.contains("method")) out.push_back(l);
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

class ACPBackendRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::kelm::test::MakeTempDir("kelm-acp-backend-");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The fake agent under name in <dir>/bin.
  std::string Install(const std::string& name) {
    auto path = test::InstallFakeAgent(dir_ + "/bin", name, "acp");
    EXPECT_TRUE(path.has_value()) << path.error().Message();
    return path ? *path : std::string();
  }

  Config config(const json& scenario, const std::string& exe) {
    Config cfg;
    cfg.ExecutablePath = exe;
    cfg.Env = {{std::string(test::kFakeAgentScenarioVar), test::FakeAgentScenarioFile(dir_, scenario)},
               {std::string(test::kFakeAgentRecordDirVar), dir_}};
    cfg.Logger = Logger(capture_);
    return cfg;
  }

  // Shortened waits for a backend's timings member.
  template <class B>
  void shorten(B& b) {
    b.timings.quiet = std::chrono::milliseconds(20);
    b.timings.quiescenceMax = std::chrono::milliseconds(300);
    b.timings.readerWait = std::chrono::milliseconds(500);
    b.timings.setupExitWait = std::chrono::milliseconds(500);
    if (clock_) b.timings.clock = clock_;
  }

  // Runs one session of b. onMessage may act in the middle of the run;
  // drainAfterResult leaves the message queue alone until the Result came.
  ACPRunOutcome Run(Backend& b, const std::string& name, ExecOptions opts, const Context& ctx = Background(),
                    const std::function<void(const Message&)>& onMessage = {}, bool drainAfterResult = false) {
    ACPRunOutcome o;
    capture_->Clear();
    auto t0 = std::chrono::steady_clock::now();
    auto s = b.Execute(ctx, "do the task", std::move(opts));
    EXPECT_TRUE(s.has_value()) << s.error().Message();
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
    while (auto r = s->Result->recv(Background())) {
      o.result = *r;
      ++o.results;
    }
    o.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    pid_t pid = -1;
    if (auto started = capture_->Find(name + " acp started")) {
      for (const auto& f : started->fields) {
        if (f.key == "pid") pid = static_cast<pid_t>(std::stol(f.value.Text()));
      }
    }
    if (auto rec = test::ReadFakeAgentRecord(dir_)) o.record = *rec;
    std::error_code ec;
    std::filesystem::remove(dir_ + "/stdin.jsonl", ec);  // the next run records afresh
    // Nothing of the run outlives its Result; both queues are closed.
    EXPECT_GT(pid, 0);
    EXPECT_FALSE(test::ProcessGroupAlive(pid)) << "processes of the run are still alive";
    EXPECT_EQ(o.results, 1);
    EXPECT_TRUE(s->Messages->closed());
    EXPECT_TRUE(s->Result->closed());
    return o;
  }

  std::string field(const std::string& message, const std::string& key) {
    auto r = capture_->Find(message);
    if (!r) return "<no record>";
    for (const auto& f : r->fields) {
      if (f.key == key) return f.value.Text();
    }
    return "<no field>";
  }

  std::string dir_;
  Clock* clock_ = nullptr;  // the run's time limit, when not the real clock
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
};

}  // namespace kelm::agent::test_util
