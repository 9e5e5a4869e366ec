/*
 * Turns small JSON steps into a scenario for the fake agent and runs a backend of type B through
 * it. The free functions build the steps, which say what the agent expects, answers or sends by
 * itself. backend() hands the scenario and a record folder to the child through its environment,
 * and Run drains the session and gathers messages, Result and the agent's recorded input in an
 * Outcome. The captured log links the two sides: Run takes the child's pid from it to check that
 * the process group is gone.
 */
#pragma once
// Runs one ACP backend against the scenario-driven fake ACP agent,
// installed under the program's executable name, and checks what every run
// must leave: one Result, both queues closed, no process of the run alive.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/backend.h"
#include "agent/backends/acp/acp_session.h"
#include "support/fake_agents.h"
#include "support/local_checks.h"
#include "support/process_group.h"
#include "support/temp_dir.h"

namespace kelm::agent::acp_test {

using json = nlohmann::ordered_json;

// The envelope has no id, which makes it a JSON-RPC notification that gets no reply.
inline json update(const std::string& sessionID, const json& u) {
  return {{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", {{"sessionId", sessionID}, {"update", u}}}};
}
inline json chunk(const std::string& text, const std::string& sid = "s1") {
  return {{"send", update(sid, {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}})}};
}
// The session is fixed to s1, the default ID of sessionNew; a scenario under another ID has to
// build its step with update.
inline json toolCall(const std::string& id, const std::string& title, const json& input) {
  return {{"send", update("s1", {{"sessionUpdate", "tool_call"}, {"toolCallId", id}, {"title", title}, {"rawInput", input}})}};
}
inline json toolDone(const std::string& id, const std::string& status) {
  return {{"send", update("s1", {{"sessionUpdate", "tool_call_update"},
                                 {"toolCallId", id},
                                 {"status", status},
                                 {"rawOutput", "out"}})}};
}
inline json notify(const std::string& method, const json& params) {
  return {{"send", {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}}}};
}
// Takes the request and answers it in the same step. To send updates while a prompt is open, use
// kHoldPrompt and then replyPrompt.
inline json answer(const std::string& method, const json& result) { return {{"expect", method}, {"result", result}}; }
inline json refuse(const std::string& method, int code, const std::string& message, const std::string& data = "") {
  json err = {{"code", code}, {"message", message}};
  // The data member is left out when empty, so the error has just code and message.
  if (!data.empty()) err["data"] = data;
  return {{"expect", method}, {"error", err}};
}
inline json sessionNew(const std::string& id = "s1") { return answer("session/new", {{"sessionId", id}}); }
inline json promptNow(const std::string& stop) { return answer("session/prompt", {{"stopReason", stop}}); }
// Answers a prompt that an earlier kHoldPrompt left open, so the steps between the two happen
// during the prompt. The members of extra are added to the result, and a stopReason among them
// replaces stop.
inline json replyPrompt(const std::string& stop, const json& extra = json::object()) {
  json result = {{"stopReason", stop}};
  for (auto& [k, v] : extra.items()) result[k] = v;
  return {{"reply_to", "session/prompt"}, {"result", result}};
}
// With neither result nor error, the request stays unanswered until a reply_to step.
inline const json kHoldPrompt = {{"expect", "session/prompt"}};
inline const json kEOF = {{"await_eof", true}};

struct Outcome {
  std::vector<Message> messages;
  ::kelm::agent::Result result;
  // Counts the Results received, while result keeps the last one; Run expects exactly one.
  int results = 0;
  test::FakeAgentRecord record;

  std::vector<nlohmann::json> requests(const std::string& method) const {
    std::vector<nlohmann::json> out;
    for (const auto& l : record.stdin_lines) {
      // The object check comes first because value() throws on JSON that is not an object.
      if (l.is_object() && l.value("method", "") == method) out.push_back(l);
    }
    return out;
  }
  // Gives the client's requests and notifications in the order sent. Its answers to the agent
  // carry no method and are left out.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& l : record.stdin_lines) {
      if (l.is_object() && l.contains("method")) out.push_back(l["method"]);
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

// B is the backend type: constructed from a Config, with acpSessionTimings
// timings.
template <class B>
class ACPBackendTest : public ::testing::Test {
 protected:
  // executable is the file name the fake agent is installed under; name is the prefix of the "acp
  // started" record in which Run looks for the pid.
  ACPBackendTest(std::string executable, std::string name) : executable_(std::move(executable)), name_(std::move(name)) {}

  void SetUp() override {
    dir_ = ::kelm::test::MakeTempDir("kelm-acpb-");
    ASSERT_FALSE(dir_.empty());
    auto path = test::InstallFakeAgent(dir_ + "/bin", executable_, "acp");
    // A fatal failure in SetUp keeps the test body from running, so no test starts without an
    // agent.
    ASSERT_TRUE(path.has_value()) << path.error().Message();
    exe_ = *path;
  }
  void TearDown() override {
    // The error_code form keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  B backend(const json& scenario) {
    Config cfg;
    cfg.ExecutablePath = exePath_.empty() ? exe_ : exePath_;
    cfg.Env = {{std::string(test::kFakeAgentScenarioVar), test::FakeAgentScenarioFile(dir_, scenario)},
               {std::string(test::kFakeAgentRecordDirVar), dir_}};
    // Applied after the two variables of the fake agent, so a test can replace those as well.
    for (const auto& [k, v] : env_) cfg.Env[k] = v;
    cfg.Logger = Logger(capture_);
    B b(cfg);
    b.timings.quiet = std::chrono::milliseconds(20);
    b.timings.quiescenceMax = std::chrono::milliseconds(500);
    b.timings.readerWait = readerWait_;
    b.timings.setupExitWait = std::chrono::milliseconds(500);
    if (clock_) b.timings.clock = clock_;
    // Runs last, so a test can override any of the shortened timings set above.
    if (tweak_) tweak_(b);
    return b;
  }

  // Runs a whole session; afterStart sees the Session before any message is
  // read, onMessage each message as it is read.
  Outcome Run(const json& scenario, ExecOptions opts, const Context& ctx = Background(),
              const std::function<void(const Message&)>& onMessage = {},
              const std::function<void(Session&)>& afterStart = {}) {
    Outcome o;
    auto b = backend(scenario);
    auto s = b.Execute(ctx, "do the task", std::move(opts));
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    if (!s) return o;
    // The copy lets a test use the session's queues and operations after Run has returned.
    session_ = *s;
    if (afterStart) afterStart(*s);
    // acpSessionDriver::release closes the message queue last, after its waits for the child and
    // the readers. The end of this loop therefore also means that the teardown is over, which the
    // process check below relies on.
    while (auto m = s->Messages->recv(Background())) {
      o.messages.push_back(*m);
      if (onMessage) onMessage(*m);
    }
    while (auto r = s->Result->recv(Background())) {
      o.result = *r;
      ++o.results;
    }
    // Stays -1 when the start was not logged, and the check below then fails.
    pid_t pid = -1;
    if (auto started = capture_->Find(name_ + " acp started")) {
      for (const auto& f : started->fields) {
        if (f.key == "pid") pid = static_cast<pid_t>(std::stol(f.value.Text()));
      }
    }
    if (auto rec = test::ReadFakeAgentRecord(dir_)) o.record = *rec;
    EXPECT_GT(pid, 0);
#ifdef _WIN32
    // Ending a job object's processes is asynchronous on Windows: the tree
    // is ended when the result arrives, but a member (under wine, the
    // console host it starts for the agent) can still be leaving. A process
    // left behind stays past the hang guard.
    EXPECT_TRUE(test::Eventually([&] { return !test::ProcessGroupAlive(pid); }))
        << "processes of the run are still alive";
#else
    EXPECT_FALSE(test::ProcessGroupAlive(pid)) << "processes of the run are still alive";
#endif
    EXPECT_EQ(o.results, 1);
    EXPECT_TRUE(s->Messages->closed());
    EXPECT_TRUE(s->Result->closed());
    return o;
  }

  // A missing record or field gives a marker text, so a failed comparison shows which of the two
  // was absent.
  std::string field(const std::string& message, const std::string& key) {
    auto r = capture_->Find(message);
    if (!r) return "<no record>";
    for (const auto& f : r->fields) {
      if (f.key == key) return f.value.Text();
    }
    return "<no field>";
  }
  // The values of key in every record of message, in order.
  std::vector<std::string> fields(const std::string& message, const std::string& key) {
    std::vector<std::string> out;
    for (const auto& r : capture_->Records()) {
      if (r.message != message) continue;
      for (const auto& f : r.fields) {
        if (f.key == key) out.push_back(f.value.Text());
      }
    }
    return out;
  }

  std::string executable_, name_;
  std::string dir_, exe_, exePath_;
  std::map<std::string, std::string> env_;
  // Read when backend() builds B, so a test must change it before calling Run.
  Duration readerWait_ = std::chrono::milliseconds(500);
  std::function<void(B&)> tweak_;
  Clock* clock_ = nullptr;  // the run's time limit, when not the real clock
  Session session_;
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
};

}  // namespace kelm::agent::acp_test
