#include "agent/backends/hermes/hermes.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/process/process_tree.h"
#include "agent/registry.h"
#ifndef _WIN32
#include "platform/proc_scan.h"
#endif
#include "support/fake_agents.h"
#include "support/local_checks.h"
#include "support/process_group.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "agent/process/start_budget_test_support.h"

namespace kelm::agent {
namespace hermes_test {
namespace {

using json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Has no "id" member, which in JSON-RPC makes it a notification: the client must not answer it.
json update(const std::string& sessionID, const json& u) {
  return {{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", {{"sessionId", sessionID}, {"update", u}}}};
}
// The default session id matches the one newSession hands out. A resumed session with another id
// has to pass its own, as the Resume test does.
json chunk(const std::string& text, const std::string& sid = "s1") {
  return {{"send", update(sid, {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}})}};
}
json usageUpdate(int in, int out) {
  return {{"send", update("s1", {{"sessionUpdate", "usage_update"}, {"usage", {{"inputTokens", in}, {"outputTokens", out}}}})}};
}
// First protocol step of a script. A script that makes a descendant before the handshake puts that
// step in front of it.
const json kInit = {{"expect", "initialize"}, {"result", {{"protocolVersion", 1}, {"agentCapabilities", json::object()}}}};
// The defaults give session "s1" running model "m1", which is why usage is looked up under "m1"
// when no model was requested. Passing an empty object plays an agent that forgets the session id.
json newSession(const json& result = {{"sessionId", "s1"}, {"models", {{"currentModelId", "m1"}}}}) {
  return {{"expect", "session/new"}, {"result", result}};
}
// Answers a prompt that kHoldPrompt has already taken in, so updates can be placed between the
// request and its reply. replyPromptAt takes the prompt and answers it in one step, leaving no
// room for them.
json replyPrompt(const std::string& stop) { return {{"reply_to", "session/prompt"}, {"result", {{"stopReason", stop}}}}; }
json replyPromptAt(const std::string& stop) {
  return {{"expect", "session/prompt"}, {"result", {{"stopReason", stop}}}};
}
// With neither "result" nor "error" the request stays unanswered until a later "reply_to" step, or
// for good in the timeout and cancellation tests.
const json kHoldPrompt = {{"expect", "session/prompt"}};
// Keeps the agent alive until its input closes, so that the backend ends the run and not the
// script running out.
const json kEOF = {{"await_eof", true}};

// Yields a plain nlohmann::json, the type of the recorded requests, rather than the ordered type
// the scripts use. Plain objects compare without regard to the order in which keys were written.
nlohmann::json params(const char* text) { return nlohmann::json::parse(text); }

// What one Run observed from both sides: messages and result as the caller sees them, record as
// the agent saw them. The initial pid of -1 makes Run's check fail if the start was not logged.
struct Outcome {
  std::vector<Message> messages;
  ::kelm::agent::Result result;
  // Counts the values read before the result queue closed; Run requires exactly one.
  int results = 0;
  test::FakeAgentRecord record;
  pid_t pid = -1;

  // Keeps the recorded lines in their order. The is_object test has to come first because value()
  // throws on anything but an object; a line without a method, such as a response, falls back to
  // "" and is skipped.
  std::vector<nlohmann::json> requests(const std::string& method) const {
    std::vector<nlohmann::json> out;
    for (const auto& l : record.stdin_lines) {
      if (l.is_object() && l.value("method", "") == method) out.push_back(l);
    }
    return out;
  }
  // With any count other than one it returns a marker such as "<0 prompts>" instead of indexing an
  // empty list, so a comparison fails with the count in its message.
  std::string promptText() const {
    auto p = requests("session/prompt");
    if (p.size() != 1) return "<" + std::to_string(p.size()) + " prompts>";
    return p[0]["params"]["prompt"][0]["text"].get<std::string>();
  }
  // The chunks one by one, which shows how the text was split and forwarded; Result.Output holds
  // them joined.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& m : messages) {
      if (m.Type == MessageText) out.push_back(m.Content);
    }
    return out;
  }
};

// One temporary directory, one installed agent and one log capture serve all runs of a test. Tests
// that loop over cases therefore share them, and must clear whatever an earlier case could leave
// to be mistaken for their own.
class HermesBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::kelm::test::MakeTempDir("kelm-hermes-");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an empty
    // directory or executable path.
    ASSERT_FALSE(dir_.empty());
    auto path = test::InstallFakeAgent(dir_ + "/bin", "hermes", "acp");
    ASSERT_TRUE(path.has_value()) << path.error().Message();
    exe_ = *path;
  }
  void TearDown() override {
    // The error_code overload reports a failed removal instead of throwing, so clean-up cannot
    // fail a test.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The script travels as one environment variable and the record goes to dir_. HERMES_YOLO_MODE
  // is deliberately set to "0" here, so that NormalCompletion can tell that the backend overrides
  // it.
  hermesBackend backend(const json& scenario) {
    Config cfg;
    cfg.ExecutablePath = exe_;
    cfg.Env = {{std::string(test::kFakeAgentScenarioVar), scenario.dump()},
               {std::string(test::kFakeAgentRecordDirVar), dir_},
               {"HERMES_YOLO_MODE", "0"}};
    cfg.Logger = Logger(capture_);
    hermesBackend b(cfg);
    // Short waits keep the suite quick, but they are also part of what is tested: the late chunk
    // of NormalCompletion must fit into the quiet period, and the 300 ms drain grace must be far
    // below the 30 s for which the pipe holder lives.
    b.timings.quiet = std::chrono::milliseconds(20);
    b.timings.quiescenceMax = std::chrono::milliseconds(500);
    b.timings.pipeDrainGrace = std::chrono::milliseconds(300);
    b.timings.waitDelay = std::chrono::seconds(2);
    // Left alone when null, so the backend keeps the clock it was built with.
    if (clock_) b.timings.clock = clock_;
    return b;
  }

  // Runs a whole session, reading the message queue to its end. onMessage
  // may act in the middle of the run (cancel it, for one).
  Outcome Run(const json& scenario, ExecOptions opts, const Context& ctx = Background(),
              const std::function<void(const Message&)>& onMessage = {}) {
    // The pid and the record are filled in only after both queues have closed, when the agent has
    // nothing more to add.
    Outcome o;
    auto b = backend(scenario);
    auto s = b.Execute(ctx, "do the task", std::move(opts));
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    // EXPECT_TRUE does not leave the function, so this return keeps a failed start from being
    // dereferenced below.
    if (!s) return o;
    // The optional hooks of a Session must all stay unset for this backend.
    EXPECT_FALSE(s->Supplement || s->ToolActivity || s->SupplementReady || s->InterruptBackgroundTools ||
                 s->TerminalObserved);
    // Reads with Background() and not ctx: a test that cancels ctx from onMessage would otherwise
    // cut off its own reading of the messages still queued. The callback runs on this thread, so
    // the next message waits until it returns.
    while (auto m = s->Messages->recv(Background())) {
      o.messages.push_back(*m);
      if (onMessage) onMessage(*m);
    }
    // Keeps receiving until the queue closes instead of stopping at the first value, so that a
    // second Result would be noticed.
    while (auto r = s->Result->recv(Background())) {
      o.result = *r;
      ++o.results;
    }
    // The process id is taken from the start log entry, where it is a field looked up by key and
    // parsed from text.
    if (auto started = capture_->Find("hermes acp started")) {
      for (const auto& f : started->fields) {
        if (f.key == "pid") o.pid = static_cast<pid_t>(std::stol(f.value.Text()));
      }
    }
    auto rec = test::ReadFakeAgentRecord(dir_);
    EXPECT_TRUE(rec.has_value());
    if (rec) o.record = *rec;
    // Nothing of the run outlives its Result.
    EXPECT_GT(o.pid, 0);
    // The pid doubles as the process group id here, so the check also covers children that stayed
    // in the agent's group. A tool that moved to a session of its own escapes it and has a
    // separate test.
    EXPECT_EQ(test::LiveGroupMembers(o.pid), "") << "processes of the run are still alive";
    EXPECT_EQ(o.results, 1);
    return o;
  }

  std::string dir_;
  Clock* clock_ = nullptr;  // the run's time limit, when not the real clock
  // Clearing it makes the backend look up its default executable name, which
  // DefaultExecutableIsLookedUpOnThePath relies on.
  std::string exe_;
  // Shared with the Logger of each backend made here, so entries pile up over the runs of a test
  // until Clear is called.
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
};

TEST_F(HermesBackendTest, NormalCompletion) {
  json scenario = {kInit,
                   newSession(),
                   kHoldPrompt,
                   chunk("Hello "),
                   chunk("world"),
                   usageUpdate(100, 10),
                   {{"reply_to", "session/prompt"},
                    {"result", {{"stopReason", "end_turn"}, {"usage", {{"inputTokens", 120}, {"outputTokens", 7}}}}}},
                   chunk("!"),  // late, inside the quiet period
                   kEOF};
  ExecOptions opts;
  opts.Cwd = dir_;
  opts.SystemPrompt = "never sent";
  opts.CustomArgs = {"--yes", "acp", "-m", "opus"};
  opts.McpConfig = R"({"mcpServers": {"fs": {"command": "fs-server", "args": ["--ro"]}}})";
  // Written before the run because its presence in Cwd is reported in the "hermes acp starting"
  // entry checked at the end.
  std::ofstream(dir_ + "/AGENTS.md") << "rules";
  Outcome o = Run(scenario, opts);

  EXPECT_EQ(o.result.Status, ResultCompleted);
  EXPECT_EQ(o.result.Error, "");
  EXPECT_EQ(o.result.Output, "Hello world!");
  EXPECT_EQ(o.result.SessionID, "s1");
  EXPECT_FALSE(o.result.ResumeRejected);
  // Usage keeps the largest value of each counter, keyed by the session's model.
  ASSERT_EQ(o.result.Usage.size(), 1u);
  // The update reports 100 in and 10 out, the prompt's reply 120 and 7. Taking the larger value of
  // each gives 120 and 10, a pair that neither report contains.
  EXPECT_EQ(o.result.Usage.at("m1"), (TokenUsage{.InputTokens = 120, .OutputTokens = 10}));

  ASSERT_FALSE(o.messages.empty());
  // The status message must precede all text, since it is what tells the caller the session id.
  EXPECT_EQ(o.messages[0].Type, MessageStatus);
  EXPECT_EQ(o.messages[0].Status, "running");
  EXPECT_EQ(o.messages[0].SessionID, "s1");
  EXPECT_EQ(o.texts(), (std::vector<std::string>{"Hello ", "world", "!"}));

  // The user's "acp" is filtered out and the backend's own stands between the global option and
  // the subcommand flag: "--yes acp -m opus" becomes "-m opus acp --yes".
  EXPECT_EQ(o.record.argv, (std::vector<std::string>{exe_, "-m", "opus", "acp", "--yes"}));
  // Counting matters as much as the value: appending "1" behind the configured "0" would leave two
  // entries, and which one a program reads is then up to that program.
  int yolo = 0;
  for (const auto& e : o.record.env) {
    if (e.starts_with("HERMES_YOLO_MODE=")) {
      ++yolo;
      EXPECT_EQ(e, "HERMES_YOLO_MODE=1");
    }
  }
  EXPECT_EQ(yolo, 1);

  auto init = o.requests("initialize");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0]["params"],
            params(R"({"protocolVersion":1,"clientInfo":{"name":"kelm-agent-sdk","version":"0.2.0"},"clientCapabilities":{}})"));
  auto created = o.requests("session/new");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["params"]["cwd"], dir_);
  ASSERT_EQ(created[0]["params"]["mcpServers"].size(), 1u);
  EXPECT_EQ(created[0]["params"]["mcpServers"][0]["name"], "fs");
  EXPECT_EQ(created[0]["params"]["mcpServers"][0]["command"], "fs-server");
  // The model was given only as "-m opus" in the custom arguments and not in opts.Model, so it
  // must not show up in the protocol.
  EXPECT_FALSE(created[0]["params"].contains("model"));
  EXPECT_EQ(o.promptText(), "do the task");
  EXPECT_TRUE(o.requests("session/set_model").empty());

  auto starting = capture_->Find("hermes acp starting");
  ASSERT_TRUE(starting.has_value());
  // Looks the field up by position, so adding a field in front of it in that log call breaks this
  // test.
  EXPECT_EQ(starting->fields.at(1).key, "agents_md_present");
  EXPECT_EQ(starting->fields.at(1).value.Text(), "true");
  EXPECT_TRUE(capture_->Find("hermes ignoring ExecOptions.SystemPrompt; using cwd-scoped context files"));
}

TEST_F(HermesBackendTest, Resume) {
  struct Case {
    std::string name;
    json resumeResult;
    std::string wantSession;
    bool notice;
  };
  // The provenance case has blanks around its id: " s-prov " must come out as "s-prov". An answer
  // naming the old session, or naming none, counts as the same session and brings no notice.
  const Case cases[] = {
      {"no id in the answer keeps the session", json::object(), "s-old", false},
      {"same id", {{"sessionId", "s-old"}}, "s-old", false},
      {"provenance id", {{"_meta", {{"hermes", {{"sessionProvenance", {{"acpSessionId", " s-prov "}}}}}}}}, "s-prov", true},
      {"another id", {{"sessionId", "s-new"}}, "s-new", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The warning is counted per case below. Without clearing, the last case would see two: its
    // own and that of the case before it.
    capture_->Clear();
    // The resume request is held open so that the "replayed history" chunk arrives before its
    // answer. The chunk after the prompt carries the id the session is expected to have by then.
    json scenario = {kInit,
                     {{"expect", "session/resume"}},
                     chunk("replayed history", "s-old"),
                     {{"reply_to", "session/resume"}, {"result", c.resumeResult}},
                     kHoldPrompt,
                     chunk("fresh answer", c.wantSession),
                     replyPrompt("end_turn"),
                     kEOF};
    ExecOptions opts;
    opts.ResumeSessionID = "s-old";
    opts.ResumeExpected = true;
    opts.ResumeContinuityNotice = "[context was lost]\n";
    Outcome o = Run(scenario, opts);
    EXPECT_EQ(o.result.Status, ResultCompleted);
    EXPECT_EQ(o.result.SessionID, c.wantSession);
    EXPECT_EQ(o.result.Output, "fresh answer");
    EXPECT_EQ(o.texts(), std::vector<std::string>{"fresh answer"}) << "replayed history must not be forwarded";
    // The notice is put directly in front of the prompt with nothing between them; the line break
    // comes from the notice itself.
    EXPECT_EQ(o.promptText(), c.notice ? "[context was lost]\ndo the task" : "do the task");
    EXPECT_EQ(capture_->Count("agent returned a different session id on resume — original was likely lost; "
                              "continuing with the new id"),
              c.notice ? 1u : 0u);
    auto resume = o.requests("session/resume");
    ASSERT_EQ(resume.size(), 1u);
    // Cwd was left empty and goes out as ".", and without an MCP configuration the server list is
    // an empty array rather than absent.
    EXPECT_EQ(resume[0]["params"], params(R"({"cwd":".","sessionId":"s-old","mcpServers":[]})"));
    EXPECT_TRUE(o.requests("session/new").empty());
  }
}

// Failures before the prompt is sent. ResumeRejected is set only when a resumed session is
// reported as not found, be it at session/resume or at session/set_model, and the session id is
// then empty. Another error on a resumed session keeps ResumeRejected false, and after a
// successful resume "s-old" is still reported.
TEST_F(HermesBackendTest, EarlyFailures) {
  struct Case {
    std::string name;
    json scenario;
    ExecOptions opts;
    std::string status, error, session;
    bool rejected;
  };
  ExecOptions resume;
  resume.ResumeSessionID = "s-old";
  ExecOptions model;
  model.Model = "prov:m1";
  // Resumes and then changes the model, which reaches the set_model step with an id that came from
  // the caller and not from session/new.
  ExecOptions resumeModel = resume;
  resumeModel.Model = "prov:m1";
  const json notFound = {{"code", -32002}, {"message", "Session not found"}};
  const json nope = {{"code", -32000}, {"message", "nope"}};
  const Case cases[] = {
      {"initialize refused", {{{"expect", "initialize"}, {"error", nope}}, kEOF}, {}, ResultFailed,
       "hermes initialize failed: initialize: nope (code=-32000)", "", false},
      {"resume refused", {kInit, {{"expect", "session/resume"}, {"error", notFound}}, kEOF}, resume, ResultFailed,
       "hermes session/resume failed: session/resume: Session not found (code=-32002)", "", true},
      {"resume failing otherwise", {kInit, {{"expect", "session/resume"}, {"error", nope}}, kEOF}, resume,
       ResultFailed, "hermes session/resume failed: session/resume: nope (code=-32000)", "", false},
      {"session/new refused", {kInit, {{"expect", "session/new"}, {"error", nope}}, kEOF}, {}, ResultFailed,
       "hermes session/new failed: session/new: nope (code=-32000)", "", false},
      {"session/new without id", {kInit, newSession(json::object()), kEOF}, {}, ResultFailed,
       "hermes session/new returned no session ID", "", false},
      // "prov:m1" is not the session's "m1": the provider differs.
      {"model refused on a new session",
       {kInit, newSession(), {{"expect", "session/set_model"}, {"error", nope}}, kEOF}, model, ResultFailed,
       "hermes could not switch to model \"prov:m1\": session/set_model: nope (code=-32000)", "", false},
      {"model refused on a resumed session",
       {kInit, {{"expect", "session/resume"}, {"result", json::object()}}, {{"expect", "session/set_model"}, {"error", nope}},
        kEOF},
       resumeModel, ResultFailed,
       "hermes could not switch to model \"prov:m1\": session/set_model: nope (code=-32000)", "s-old", false},
      {"resumed session gone at set_model",
       {kInit, {{"expect", "session/resume"}, {"result", json::object()}},
        {{"expect", "session/set_model"}, {"error", notFound}}, kEOF},
       resumeModel, ResultFailed,
       "hermes could not switch to model \"prov:m1\": session/set_model: Session not found (code=-32002)", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Run(c.scenario, c.opts);
    EXPECT_EQ(o.result.Status, c.status);
    EXPECT_EQ(o.result.Error, c.error);
    EXPECT_EQ(o.result.SessionID, c.session);
    EXPECT_EQ(o.result.ResumeRejected, c.rejected);
    EXPECT_EQ(o.result.Output, "");
    EXPECT_TRUE(o.result.Usage.empty());
    EXPECT_TRUE(o.messages.empty()) << "no session was set up, so not even the status message";
    EXPECT_TRUE(o.requests("session/prompt").empty());
  }
}

TEST_F(HermesBackendTest, ModelSelection) {
  struct Case {
    std::string model, current;
    bool setModel;
    std::string usageKey;
  };
  // A request without a provider matches the same model under any provider, ignoring case: "m1"
  // fits "prov:M1" and needs no switch. A request that names a provider is not satisfied by a bare
  // "m1". Usage is keyed by the requested model, else by the session's, else by "unknown".
  const Case cases[] = {
      {"m1", "prov:M1", false, "m1"},
      {" prov:m1 ", "m1", true, "prov:m1"},
      {"", "m1", false, "m1"},
      {"", "", false, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + " on " + c.current);
    json created = {{"sessionId", "s1"}};
    // An empty current model leaves "models" out altogether, playing an agent that does not say
    // what it runs.
    if (!c.current.empty()) created["models"] = {{"currentModelId", c.current}};
    json scenario = {kInit, newSession(created)};
    if (c.setModel) scenario.push_back({{"expect", "session/set_model"}, {"result", json::object()}});
    scenario.push_back(kHoldPrompt);
    scenario.push_back(usageUpdate(5, 1));
    scenario.push_back(replyPrompt("end_turn"));
    scenario.push_back(kEOF);
    ExecOptions opts;
    opts.Model = c.model;
    Outcome o = Run(scenario, opts);
    EXPECT_EQ(o.result.Status, ResultCompleted) << o.result.Error;
    auto set = o.requests("session/set_model");
    ASSERT_EQ(set.size(), c.setModel ? 1u : 0u);
    if (c.setModel) {
      // The model id goes out exactly as given, blanks included, whereas the usage key for the
      // same case is the trimmed "prov:m1".
      EXPECT_EQ(set[0]["params"], nlohmann::json({{"sessionId", "s1"}, {"modelId", c.model}}));
    }
    auto created_req = o.requests("session/new");
    ASSERT_EQ(created_req.size(), 1u);
    // session/new names the requested model whether or not a set_model follows.
    EXPECT_EQ(created_req[0]["params"].contains("model"), !c.model.empty());
    ASSERT_EQ(o.result.Usage.size(), 1u);
    EXPECT_TRUE(o.result.Usage.contains(c.usageKey));
  }
}

TEST_F(HermesBackendTest, PromptOutcomes) {
  struct Case {
    std::string name;
    std::vector<json> steps;  // after the prompt arrived
    bool resumed;
    std::string status, error, session;
    bool rejected;
    std::string output;
  };
  const json notFound = {{"code", -32002}, {"message", "Session not found"}};
  // Sent ahead of a prompt reply that says "end_turn", so the case shows that the earlier report
  // decides and the later one does not overwrite it.
  const json turnEndCancelled = {
      {"send", update("s1", {{"sessionUpdate", "turn_end"}, {"stopReason", "cancelled"}})}};
  // A refusal means a lost session only if the session was resumed and nothing was produced: one
  // chunk, "sorry", is enough to make the same refusal a completed run. When the session is judged
  // lost, its id is withheld from the Result. Text that arrived before an abort or exit stays in
  // Output.
  const Case cases[] = {
      {"agent cancelled the prompt", {replyPrompt("cancelled"), kEOF}, false, ResultAborted,
       "hermes cancelled the prompt", "s1", false, ""},
      {"first end-of-turn report counts", {chunk("x"), turnEndCancelled, replyPrompt("end_turn"), kEOF}, false,
       ResultAborted, "hermes cancelled the prompt", "s1", false, "x"},
      {"agent exits during the prompt", {chunk("partial"), {{"exit", 0}}}, false, ResultFailed,
       "hermes session/prompt failed: hermes process exited", "s1", false, "partial"},
      {"resumed session refuses without activity", {replyPrompt("refusal"), kEOF}, true, ResultFailed,
       "hermes could not restore the resumed session; it refused the turn without running the agent", "", true, ""},
      {"resumed session refuses after a message", {chunk("sorry"), replyPrompt("refusal"), kEOF}, true,
       ResultCompleted, "", "s1", false, "sorry"},
      {"new session refusing is no lost session", {replyPrompt("refusal"), kEOF}, false, ResultCompleted, "", "s1",
       false, ""},
      {"resumed session gone at prompt time", {{{"reply_to", "session/prompt"}, {"error", notFound}}, kEOF}, true,
       ResultFailed, "hermes session/prompt failed: session/prompt: Session not found (code=-32002)", "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json scenario = {kInit};
    ExecOptions opts;
    if (c.resumed) {
      // Resumes under the same "s1" that chunk and turnEndCancelled carry, so the steps work
      // unchanged for both kinds of session.
      scenario.push_back({{"expect", "session/resume"}, {"result", {{"sessionId", "s1"}}}});
      opts.ResumeSessionID = "s1";
    } else {
      scenario.push_back(newSession());
    }
    scenario.push_back(kHoldPrompt);
    for (const auto& s : c.steps) scenario.push_back(s);
    Outcome o = Run(scenario, opts);
    EXPECT_EQ(o.result.Status, c.status);
    EXPECT_EQ(o.result.Error, c.error);
    EXPECT_EQ(o.result.SessionID, c.session);
    EXPECT_EQ(o.result.ResumeRejected, c.rejected);
    EXPECT_EQ(o.result.Output, c.output);
    ASSERT_FALSE(o.messages.empty());
    EXPECT_EQ(o.messages[0].Status, "running");
  }
}

TEST_F(HermesBackendTest, ProviderErrorOnStandardErrorFailsTheRun) {
  // The prompt itself ends with "end_turn", so the line on standard error is the only thing that
  // can make this run fail.
  json scenario = {kInit,
                   newSession(),
                   kHoldPrompt,
                   {{"stderr", "\u274C API call failed: AuthenticationError Error: invalid api key"}},
                   replyPrompt("end_turn"),
                   kEOF};
  Outcome o = Run(scenario, {});
  EXPECT_EQ(o.result.Status, ResultFailed);
  EXPECT_THAT(o.result.Error, StartsWith("hermes provider error: "));
  EXPECT_THAT(o.result.Error, HasSubstr("invalid api key"));
  EXPECT_EQ(o.result.SessionID, "s1");
  // The same line also reached the log.
  bool logged = false;
  for (const auto& m : capture_->Messages()) logged |= m.starts_with("[hermes:stderr] ");
  EXPECT_TRUE(logged);
}

TEST_F(HermesBackendTest, TimeoutKeepsWhatArrived) {
  // The limit passes once the text, sent after the usage, has arrived.
  json scenario = {kInit, newSession(), kHoldPrompt, usageUpdate(40, 4), chunk("half done"), kEOF};
  // Lives on the test's stack while clock_ points to it. That holds because Run destroys its
  // backend before returning and TearDown does not touch clock_.
  FakeClock clock;
  clock_ = &clock;
  ExecOptions opts;
  opts.Timeout = std::chrono::milliseconds(400);
  // Advancing by the whole limit from the message callback makes the timeout strike at a known
  // point, with the usage already received because it was sent first. No real 400 ms have to pass.
  Outcome o = Run(scenario, opts, Background(), [&](const Message& m) {
    if (m.Type == MessageText) clock.Advance(opts.Timeout);
  });
  EXPECT_EQ(o.result.Status, ResultTimeout);
  EXPECT_EQ(o.result.Error, "hermes timed out after 400ms");
  EXPECT_EQ(o.result.Output, "half done");
  EXPECT_EQ(o.result.SessionID, "s1");
  ASSERT_EQ(o.result.Usage.size(), 1u);
  EXPECT_EQ(o.result.Usage.at("m1"), (TokenUsage{.InputTokens = 40, .OutputTokens = 4}));
}

TEST_F(HermesBackendTest, CancellationAbortsTheRun) {
  json scenario = {kInit, newSession(), kHoldPrompt, chunk("working"), kEOF};
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelling on the first text guarantees that "working" has been delivered, so its presence in
  // Output can be checked.
  Outcome o = Run(scenario, {}, ctx, [&](const Message& m) {
    if (m.Type == MessageText) cancel();
  });
  EXPECT_EQ(o.result.Status, ResultAborted);
  EXPECT_EQ(o.result.Error, "execution cancelled");
  EXPECT_EQ(o.result.Output, "working");
}

// session/new and set_model ended by the deadline or a cancel report that,
// not a failure of the request.
TEST_F(HermesBackendTest, SetupStepsEndedByTheRunContext) {
  struct Case {
    std::string held;
    bool deadline;
    std::string status, error;
  };
  // Only the timeout names the step it interrupted; a cancellation reads the same whichever step
  // was pending.
  const Case cases[] = {
      {"session/new", false, ResultAborted, "execution cancelled"},
      {"session/new", true, ResultTimeout, "hermes timed out after 400ms during session/new"},
      {"session/set_model", false, ResultAborted, "execution cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    json scenario = {kInit};
    if (c.held == "session/set_model") scenario.push_back(newSession());
    scenario.push_back({{"expect", c.held}});
    scenario.push_back(kEOF);
    ExecOptions opts;
    // Differs from the session's "m1", without which the backend would send no set_model and the
    // third case would have nothing to hold.
    opts.Model = "other";
    // The second case waits for session/new just like the first, so a left-over record could pass
    // its limit before its own agent got that far. Removing a file that does not exist is no
    // error, which covers the first round.
    std::filesystem::remove(dir_ + "/stdin.jsonl");  // the last case's requests
    FakeClock clock;
    clock_ = &clock;
    // Declared after clock so that it is destroyed, and thereby joined, before the clock it
    // advances.
    std::jthread limit;
    if (c.deadline) {
      opts.Timeout = std::chrono::milliseconds(400);
      // Once the agent holds the step, however long its start took.
      limit = test::PassLimitOnceRead(clock, opts.Timeout, dir_, c.held);
    }
    auto [ctx, cancel] = WithCancel(Background());
    std::thread canceller;
    if (!c.deadline) {
      // Copies the step name and the cancel function into the thread. The result of the wait is
      // ignored on purpose of the bound: after 30 seconds cancel is called regardless, so Run
      // cannot hang on a step that was never reached.
      canceller = std::thread([this, held = c.held, cancelFn = cancel] {
        // Once the agent holds the step, however long its start took.
        test::Eventually([&] { return test::FakeAgentReadRequest(dir_, held); }, std::chrono::seconds(30));
        cancelFn();
      });
    }
    Outcome o = Run(scenario, opts, ctx);
    // A std::thread still joinable when destroyed ends the program, so it is joined before leaving
    // the round. In the deadline case no thread was started.
    if (canceller.joinable()) canceller.join();
    // Releases the context in the deadline case, where nobody has cancelled it; in the others it
    // repeats the canceller's call.
    cancel();
    EXPECT_EQ(o.result.Status, c.status);
    EXPECT_EQ(o.result.Error, c.error);
  }
}

TEST_F(HermesBackendTest, CancelEndsAToolStartedInANewSession) {
#ifdef _WIN32
  GTEST_SKIP() << "the tool leaves through setsid in a POSIX shell and is checked under /proc; on Windows the job object holds it";
#else
  // The agent runs its shell tool the way real agents do, in a session of
  // its own; the tool would write a file a moment later.
  {
    std::ofstream tool(dir_ + "/tool.sh");
    // The pid is written to a temporary name and then renamed, so whoever sees tool.pid finds the
    // whole number in it. The half second before hello.txt leaves time for the cancel to land
    // first.
    tool << "echo $$ > \"$1/tool.tmp\"; mv \"$1/tool.tmp\" \"$1/tool.pid\"\n"
         << "sleep 0.5; echo hello > \"$1/hello.txt\"\n";
  }
  // setsid takes the tool out of the agent's process group, so a signal to that group alone would
  // miss it. Waiting for tool.pid before the next step ensures the file is there when the
  // "working" chunk triggers the callback.
  json spawn = {{"spawn", "setsid /bin/sh " + dir_ + "/tool.sh " + dir_ + " </dev/null >/dev/null 2>&1 &"},
                {"await_file", dir_ + "/tool.pid"}};
  json scenario = {kInit, newSession(), kHoldPrompt, spawn, chunk("working"), kEOF};
  auto [ctx, cancel] = WithCancel(Background());
  pid_t tool = -1;
  uint64_t toolStart = 0;
  Outcome o = Run(scenario, {}, ctx, [&](const Message& m) {
    if (m.Type != MessageText) return;
    std::ifstream in(dir_ + "/tool.pid");
    long pid = 0;
    in >> pid;
    tool = static_cast<pid_t>(pid);
    // The start time is stored with the pid because a pid can be reused: only both together
    // identify the tool in the check after the run.
    if (auto info = platform::ReadProcInfo(tool)) toolStart = info->start_time;
    cancel();
  });
  EXPECT_EQ(o.result.Status, ResultAborted);
  ASSERT_GT(tool, 0);
  ASSERT_GT(toolStart, 0u);
  // Gone by the time the Result arrived, not merely signalled.
  auto info = platform::ReadProcInfo(tool);
  EXPECT_FALSE(info && info->alive() && info->start_time == toolStart) << "the tool outlived its run";
  // Twice the script's half-second sleep, so a tool that survived would have written its file by
  // now.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/hello.txt"));
#endif
}

TEST_F(HermesBackendTest, GrandchildHoldingThePipesIsShutDown) {
  // The agent first leaves a descendant holding its standard output (and,
  // where it forks, its standard error) for longer than the run.
  json scenario = {{{"spawn_holder_ms", 30000}}, kInit, newSession(), kHoldPrompt, chunk("done"),
                   replyPrompt("end_turn"), kEOF};
  // The holder keeps the output open for 30 s, so end of file does not come by itself and the 300
  // ms grace runs out. The forced shutdown must not spoil a turn that had already ended well.
  Outcome o = Run(scenario, {});
  EXPECT_EQ(o.result.Status, ResultCompleted);
  EXPECT_EQ(o.result.Output, "done");
  EXPECT_EQ(capture_->Count("hermes did not close output pipes after stdin EOF; forcing shutdown"), 1u);
}

TEST_F(HermesBackendTest, StartFailuresReturnNoSession) {
  struct Case {
    std::string exe;
    std::string mcp;
    std::string prefix;
  };
  const Case cases[] = {
      {"/nonexistent/hermes", "", "hermes executable not found at \"/nonexistent/hermes\": "},
      {"", "[1]", "hermes: invalid mcp_config: parse mcp_config json: "},
  };
  for (const auto& c : cases) {
    // The start is expected to fail, so the script has no steps.
    auto b = backend(json::array());
    // An empty exe in the table keeps the installed agent, so the second case can fail only
    // because of its MCP configuration, which is an array where an object is expected.
    if (!c.exe.empty()) b.cfg.ExecutablePath = c.exe;
    ExecOptions opts;
    opts.McpConfig = c.mcp;
    auto s = b.Execute(Background(), "p", opts);
    ASSERT_FALSE(s.has_value());
    EXPECT_THAT(s.error().Message(), StartsWith(c.prefix));
  }
}

// A thread of the run that cannot be made (its stderr pump, the client's
// reader, the driver) fails the start with the start error, and the child
// already started for it is gone when Execute returns. The first budget
// large enough runs the session to its one Result.
TEST_F(HermesBackendTest, AThreadThatCannotBeMadeFailsTheStartAndLeavesNoProcess) {
  const json scenario = {kInit, newSession(), replyPromptAt("end_turn"), kEOF};
  // Threads a process keeps once made (a clock's) are made before any limit.
  (void)Run(scenario, ExecOptions{});
  auto b = backend(scenario);
  // Marks the processes of this backend through their environment. dir_ is unique to the test, so
  // the search below does not pick up processes of other runs.
  b.cfg.Env["HERMES_RUN_MARK"] = dir_;
  const std::string mark = "HERMES_RUN_MARK=" + dir_;
  auto [refused, session] = SweepStartBudgets<Session>(
      [&](const Context& watched) { return b.Execute(watched, "do the task", ExecOptions{}); }, mark);
  EXPECT_GE(refused, 3) << "the stderr pump, the reader and the driver each need a thread";
  ASSERT_TRUE(session.has_value());
  // Drained to its end before the result is read, as Run does; the messages themselves do not
  // matter here.
  while (session->Messages->recv(Background())) {
  }
  int results = 0;
  while (session->Result->recv(Background())) ++results;
  EXPECT_EQ(results, 1);
  // Looks by environment mark and not by process group, since the refused starts returned no
  // session or pid to look for.
  EXPECT_THAT(test::ProcessesWithEnv(mark), ::testing::IsEmpty());
}

TEST_F(HermesBackendTest, DefaultExecutableIsLookedUpOnThePath) {
  const std::string installed = exe_;
  exe_.clear();
  // PATH holds nothing but the fake's directory, so a hermes installed on the machine cannot be
  // picked up instead. The recorded argv[0] must be the full path the lookup found.
  test::ScopedEnv env({{"PATH", dir_ + "/bin"}});
  Outcome o = Run({kInit, newSession(), replyPromptAt("end_turn"), kEOF}, {});
  EXPECT_EQ(o.result.Status, ResultCompleted);
  ASSERT_FALSE(o.record.argv.empty());
  EXPECT_EQ(o.record.argv[0], installed);
}

TEST(HermesRegistryTest, HermesIsPartOfTheBuild) {
  auto b = New("hermes", Config{});
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  // The registry returns a base pointer; the cast proves that the name "hermes" leads to this
  // backend and not just to some backend.
  EXPECT_NE(dynamic_cast<hermesBackend*>(b->get()), nullptr);
}

}  // namespace
}  // namespace hermes_test
}  // namespace kelm::agent
