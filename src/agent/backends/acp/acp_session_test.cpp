/*
 * Runs the ACP session driver against a scripted fake agent and checks the result, the forwarded
 * messages and the requests the agent read on stdin. The fixture tests build a spec, hooks and a
 * JSON scenario and hand them to one shared runner, which creates the backend, drains the message
 * channel and then the result channel, and reads the recorded stdin back. Program and record share
 * one temp directory per test. The joining of system and user prompt is checked apart, with no
 * process.
 */
#include "agent/backends/acp/acp_session.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_agents.h"
#include "support/local_checks.h"
#include "support/process_group.h"
#include "support/temp_dir.h"

namespace kelm::agent {
namespace acp_session_test {
namespace {

using json = nlohmann::ordered_json;

// A notification: it carries no id, so it asks for no reply. The session id is fixed at "s1",
// which the scenarios must also use for the session they open or load.
json update(const json& u) {
  return {{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", {{"sessionId", "s1"}, {"update", u}}}};
}
// A scenario step, not a bare message: the outer "send" key wraps the whole notification that the
// fake agent writes out.
json chunk(const std::string& text) {
  return {{"send", update({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}})}};
}
// A step with both "expect" and "result" answers the request at once. Steps that leave out
// "result" keep the request open until a later "reply_to", so chunks can be sent in between.
const json kInit = {{"expect", "initialize"}, {"result", {{"protocolVersion", 1}}}};
const json kEOF = {{"await_eof", true}};

// The template with switches and hooks of a program other than kimi, run
// against the fake ACP agent installed as "tmpl".
class ACPSessionTemplateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::kelm::test::MakeTempDir("kelm-acp-tmpl-");
    // A fatal failure in SetUp keeps the test body from running, so no test starts with an empty
    // directory or program path.
    ASSERT_FALSE(dir_.empty());
    auto path = test::InstallFakeAgent(dir_ + "/bin", "tmpl", "acp");
    ASSERT_TRUE(path.has_value()) << path.error().Message();
    exe_ = *path;
  }
  void TearDown() override {
    // With an error code passed in, a failed removal does not throw, and the test's verdict stays
    // as it was.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  struct Outcome {
    std::vector<Message> messages;
    ::kelm::agent::Result result;
    std::vector<nlohmann::json> stdinLines;
    std::chrono::milliseconds took{0};

    // The object check comes first because value() throws on other JSON types. A line without
    // "method" reads as "" and drops out.
    std::vector<nlohmann::json> requests(const std::string& method) const {
      std::vector<nlohmann::json> out;
      for (const auto& l : stdinLines) {
        if (l.is_object() && l.value("method", "") == method) out.push_back(l);
      }
      return out;
    }
  };

  // Name and default executable are overwritten with "tmpl" whatever the caller's spec says. The
  // scenario and the record directory reach the child through its environment.
  Outcome Run(acpBackendSpec desc, acpSessionHooks hooks, const json& scenario, ExecOptions opts) {
    Config cfg;
    cfg.ExecutablePath = exe_;
    cfg.Env = {{std::string(test::kFakeAgentScenarioVar), scenario.dump()},
               {std::string(test::kFakeAgentRecordDirVar), dir_}};
    cfg.Logger = Logger(capture_);
    desc.name = "tmpl";
    desc.defaultExecutable = "tmpl";
    acpTemplateBackend b(cfg, std::move(desc), std::move(hooks));
    // Both quiet limits come from quiet_, so a test that needs another value must set it before
    // calling Run.
    b.timings.quiet = quiet_;
    b.timings.quiescenceMax = quiet_;
    b.timings.readerWait = std::chrono::milliseconds(500);
    Outcome o;
    auto t0 = std::chrono::steady_clock::now();
    auto s = b.Execute(Background(), "the prompt", std::move(opts));
    // ASSERT macros need a function that returns void, so a failed launch is recorded here and an
    // empty Outcome goes back.
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    if (!s) return o;
    while (auto m = s->Messages->recv(Background())) o.messages.push_back(*m);
    // The result channel is read until it closes, not just once, so that a second Result would be
    // counted and fail the check below.
    int results = 0;
    while (auto r = s->Result->recv(Background())) {
      o.result = *r;
      ++results;
    }
    o.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_EQ(results, 1);
    if (auto rec = test::ReadFakeAgentRecord(dir_)) o.stdinLines = rec->stdin_lines;
    return o;
  }

  std::string dir_, exe_;
  Duration quiet_ = std::chrono::milliseconds(20);
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
};

// The hooks append to one list, whose final order is compared as a whole. The options also carry a
// model, a system prompt and a session to resume, so that the checks can show these are held back
// by the switches and by resumeMethod.
TEST_F(ACPSessionTemplateTest, HooksRunInDriverOrderAndShapeTheRun) {
  std::vector<std::string> order;
  acpBackendSpec desc;
  desc.fixedArgs = {"serve"};
  desc.trailingArgs = {"stdio"};
  desc.optionArgs = [](const ExecOptions& o) { return std::vector<std::string>{"--effort", o.ThinkingLevel}; };
  desc.setModel = false;
  desc.systemPrompt = false;
  desc.gate = acpMessageGate::PromptFlagAndStream;
  desc.readerWait = acpReaderWait::Together;
  // This row maps a stop reason to a status and an error text. The scenario ends with
  // "max_tokens", so the run must fail with exactly this message.
  desc.stopReasons = {{"max_tokens", ResultFailed, "tmpl stopped at its token limit"}};
  acpSessionHooks hooks;
  hooks.afterInitialize = [&](acpSessionRun&, std::string_view init) -> Status {
    order.push_back("afterInitialize " + std::string(init));
    return {};
  };
  hooks.resumeMethod = [&](acpSessionRun&, std::string_view) {
    order.push_back("resumeMethod");
    return std::string();  // not advertised: a fresh session
  };
  hooks.sessionParams = [&](acpSessionRun&, json& params, bool resume) {
    order.push_back(resume ? "sessionParams resume" : "sessionParams new");
    params["agent"] = "alias";
  };
  hooks.beforeModel = [&](acpSessionRun& r) { order.push_back("beforeModel " + r.sessionID); };
  hooks.sessionSettings = [&](acpSessionRun&) { order.push_back("sessionSettings"); };
  hooks.promptParams = [&](acpSessionRun&, json& params) {
    order.push_back("promptParams");
    params["_meta"] = {{"k", 1}};
  };
  // The status message emitted here has to come before the streamed "partial", which the checks on
  // messages[0] and messages[1] rely on.
  hooks.beforePrompt = [&](acpSessionRun& r) {
    order.push_back("beforePrompt");
    r.emit(Message{.Type = MessageStatus, .Status = "running"});
  };
  hooks.beforeClose = [&](acpSessionRun&) { order.push_back("beforeClose"); };
  hooks.usage = [&](acpSessionRun& r, const TokenUsage&) {
    order.push_back("usage " + r.modelKey());
    return std::map<std::string, TokenUsage>{{"x", {.OutputTokens = 1}}};
  };
  // Cleanup runs after the output has been gathered and can still change it: "partial" becomes
  // "partial!".
  hooks.cleanup = [&](acpSessionRun& r, ::kelm::agent::Result& res) {
    order.push_back("cleanup " + r.stopReason);
    res.Output += "!";
  };
  json scenario = {kInit,
                   {{"expect", "session/new"}, {"result", {{"sessionId", "s1"}}}},
                   {{"expect", "session/prompt"}},
                   chunk("partial"),
                   {{"reply_to", "session/prompt"}, {"result", {{"stopReason", "max_tokens"}}}},
                   kEOF};
  ExecOptions opts;
  opts.Model = "m";
  opts.SystemPrompt = "not sent";
  opts.ResumeSessionID = "old";
  opts.ThinkingLevel = "high";
  opts.CustomArgs = {"--x"};
  Outcome o = Run(desc, hooks, scenario, opts);

  EXPECT_EQ(order, (std::vector<std::string>{"afterInitialize {\"protocolVersion\":1}", "resumeMethod",
                                             "sessionParams new", "beforeModel s1", "sessionSettings", "promptParams",
                                             "beforePrompt", "beforeClose", "usage m", "cleanup max_tokens"}));
  EXPECT_EQ(o.result.Status, ResultFailed);
  EXPECT_EQ(o.result.Error, "tmpl stopped at its token limit");
  EXPECT_EQ(o.result.Output, "partial!");
  EXPECT_EQ(o.result.Usage, (std::map<std::string, TokenUsage>{{"x", {.OutputTokens = 1}}}));
  ASSERT_EQ(o.messages.size(), 2u);
  EXPECT_EQ(o.messages[0].Status, "running");
  EXPECT_EQ(o.messages[1].Content, "partial");

  EXPECT_TRUE(o.requests("session/resume").empty());
  EXPECT_TRUE(o.requests("session/set_model").empty());
  ASSERT_EQ(o.requests("session/new").size(), 1u);
  EXPECT_EQ(o.requests("session/new")[0]["params"]["agent"], "alias");
  ASSERT_EQ(o.requests("session/prompt").size(), 1u);
  EXPECT_EQ(o.requests("session/prompt")[0]["params"]["prompt"][0]["text"], "the prompt");
  EXPECT_EQ(o.requests("session/prompt")[0]["params"]["_meta"]["k"], 1);
  EXPECT_EQ(o.requests("initialize")[0]["params"]["clientCapabilities"], nlohmann::json::object());
  auto rec = capture_->Find("agent command");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Find("arg_count")->Text(), "5");  // serve --effort high --x stdio
}

// Without a gate every message counts from the start (a resumed session's
// replay included) and the run does not wait for quiet after the prompt.
TEST_F(ACPSessionTemplateTest, UngatedProgramForwardsEverythingAndSkipsTheQuietWait) {
  quiet_ = 2 * test::kHangGuard;  // a run that waited for quiet would take a minute
  acpBackendSpec desc;
  desc.resumeMethod = "session/load";
  desc.gate = acpMessageGate::None;
  // The chunk is sent while session/load is still unanswered, as a replay would be, and must still
  // arrive as the one message.
  json scenario = {kInit,
                   {{"expect", "session/load"}},
                   chunk("replayed"),
                   {{"reply_to", "session/load"}, {"result", json::object()}},
                   {{"expect", "session/prompt"}, {"result", {{"stopReason", "end_turn"}}}},
                   kEOF};
  ExecOptions opts;
  opts.ResumeSessionID = "s1";
  Outcome o = Run(desc, {}, scenario, opts);
  EXPECT_EQ(o.result.Status, ResultCompleted);
  // The load reply is an empty object, so this id can come only from the session the caller asked
  // to resume.
  EXPECT_EQ(o.result.SessionID, "s1");
  ASSERT_EQ(o.messages.size(), 1u);
  EXPECT_EQ(o.messages[0].Content, "replayed");
  EXPECT_LT(o.took, test::kHangGuard);  // the quiet period alone is 60 s
}

// Execute itself still succeeds here. The hook's error arrives through the Result with its text
// unchanged, and no session is opened.
TEST_F(ACPSessionTemplateTest, AfterInitializeFailureEndsTheRun) {
  acpSessionHooks hooks;
  hooks.afterInitialize = [](acpSessionRun&, std::string_view) -> Status {
    return Fail(Errorf("tmpl authentication failed: no method"));
  };
  // The two objects in braces form a JSON array of steps, since neither is a key and value pair.
  Outcome o = Run({}, hooks, {kInit, kEOF}, {});
  EXPECT_EQ(o.result.Status, ResultFailed);
  EXPECT_EQ(o.result.Error, "tmpl authentication failed: no method");
  EXPECT_TRUE(o.requests("session/new").empty());
}

// An empty system prompt leaves the user prompt as it is, with no divider in front.
TEST(ACPJoinSystemPromptTest, Table) {
  EXPECT_EQ(acpJoinSystemPrompt("", "p"), "p");
  EXPECT_EQ(acpJoinSystemPrompt("s", "p"), "s\n\n---\n\np");
}

}  // namespace
}  // namespace acp_session_test
}  // namespace kelm::agent
