#include "agent/backends/openclaw.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_agents.h"
#include "support/process_group.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::agent {
namespace openclaw_test {
namespace {

using json = nlohmann::ordered_json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Parsing takes the first three-piece number wherever it stands, so the leading "v" and the build
// suffix drop away, while "1.2" has one piece too few and gives "". In the comparison 2026 ties
// and 10 against 5 decides; compared as text, "10" would sort before "5" and a newer version would
// be refused.
TEST(OpenclawVersionTest, ParseAndCompare) {
  EXPECT_EQ(parseOpenclawVersion("OpenClaw CLI v2026.10.0 (build 7)\n"), "2026.10.0");
  EXPECT_EQ(parseOpenclawVersion("no version here 1.2"), "");
  EXPECT_EQ(compareOpenclawVersion("2026.10.0", "2026.5.5"), 1) << "pieces compare as numbers";
  EXPECT_EQ(compareOpenclawVersion("2026.5.4", "2026.5.5"), -1);
  EXPECT_EQ(compareOpenclawVersion("2026.5.5", "2026.5.5"), 0);
}

// Compares whole vectors, so the order of the arguments counts as well as their presence. "P" and
// "S" stand for prompt and session id throughout, and the null logger shows that building
// arguments needs none, even when a custom argument is filtered out.
TEST(OpenclawArgsTest, ArgumentTable) {
  struct Case {
    std::string name;
    ExecOptions opts;
    std::vector<std::string> want;
  };
  // Starts from default options and lets the lambda change a few, so a row shows just the fields
  // it depends on; a row that leaves Timeout alone expects no "--timeout" at all.
  auto with = [](auto f) {
    ExecOptions o;
    f(o);
    return o;
  };
  const std::vector<Case> cases = {
      {"local default, model as agent",
       with([](ExecOptions& o) { o.Model = "coder"; }),
       {"agent", "--local", "--json", "--session-id", "S", "--agent", "coder", "--message", "P"}},
      {"gateway mode, timeout cut toward zero",
       with([](ExecOptions& o) {
         // Gateway mode is what drops "--local"; the next row uses an unknown mode and gets the
         // flag back, so an unrecognised value behaves like the default.
         o.OpenclawMode = "gateway";
         o.Timeout = 90900ms;
       }),
       {"agent", "--json", "--session-id", "S", "--timeout", "90", "--message", "P"}},
      {"under a second",
       with([](ExecOptions& o) {
         o.OpenclawMode = "other";
         // Half a second cuts to 0 whole seconds, yet the flag is still passed as "0": being set
         // is decided on the duration, not on the cut number.
         o.Timeout = 500ms;
       }),
       {"agent", "--local", "--json", "--session-id", "S", "--timeout", "0", "--message", "P"}},
      {"custom --agent keeps the model off, --model removed with its value",
       with([](ExecOptions& o) {
         o.Model = "coder";
         // "--agent=x" counts as a custom agent through its "<flag>=" form, so Model "coder" adds
         // nothing. "--model" takes the following "v" away with it; removing the flag alone would
         // leave "v" behind as a stray argument. The remaining custom arguments keep their order
         // and come before "--message".
         o.CustomArgs = {"--agent=x", "--model", "v", "--verbose"};
         o.SystemPrompt = "be brief";
       }),
       {"agent", "--local", "--json", "--session-id", "S", "--agent=x", "--verbose", "--message", "be brief\n\nP"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buildOpenclawArgs("P", "S", nullptr, c.opts), c.want);
  }
}

struct Interpreted {
  openclawOutcome o;
  std::vector<Message> messages;
};
// Nothing receives while the output is interpreted, so the channel's room for 256 messages has to
// cover whatever one test output yields.
Interpreted interpret(const std::string& bytes) {
  Chan<Message> ch(256);
  Interpreted r;
  r.o = interpretOpenclawOutput(openclawStdout{.bytes = bytes}, ch, DefaultLogger(), nullptr);
  // Closed before the drain, so that the loop below ends after the last buffered message instead
  // of waiting for another.
  ch.close();
  while (auto m = ch.recv(Background())) r.messages.push_back(*m);
  return r;
}

// Everything an output yields, with tool input values written with their
// JSON kinds.
std::string openclawResultText(const openclawOutcome& o, Chan<Message>& ch) {
  // Puts the outcome into one JSON text, so two readings compare with a single string equality and
  // a failure prints both in full. The overflow flag is left out; a new outcome field has to be
  // added here or differences in it go unnoticed.
  nlohmann::json doc = {{"status", o.status},     {"error", o.errorText},
                        {"output", o.output},     {"session", o.sessionID},
                        {"model", o.model},       {"early", o.deliveredBeforeExit},
                        {"usage", {o.usage.InputTokens, o.usage.OutputTokens, o.usage.CacheReadTokens,
                                   o.usage.CacheWriteTokens}},
                        {"messages", nlohmann::json::array()}};
  // The channel is closed here, so a caller can pass it just once and must have finished
  // interpreting first.
  ch.close();
  while (auto m = ch.recv(Background())) {
    nlohmann::json input = nlohmann::json::object();
    // The dumped text keeps 2.50 read as a number apart from a string "2.50", and the type name
    // states the kind beside it. The object sorts its keys, so the order in which a reader filled
    // the input makes no difference.
    for (const auto& [k, v] : m->Input) input[k] = {v.type_name(), v.dump()};
    doc["messages"].push_back({m->Type, m->Content, m->Tool, m->CallID, input, m->Output, m->Status, m->Level});
  }
  return doc.dump();
}

// The one-pass reading of event lines against the general reader, on
// outputs whose text is easy to read wrongly. Each line is read alone and
// after an ordinary event line (the whole-output document check differs).
TEST(OpenclawOutputTest, LineReadingMatchesTheGeneralReader) {
  // Rows need no expected value: the two readers merely have to agree. Several numbers sit where a
  // shortcut would show. For example 9007199254740993 is 2^53 + 1, which a double rounds to
  // ...992, and 18446744073709551615 is 2^64 - 1, beyond int64. The 1100 nested brackets test
  // depth. Add a row here whenever the one-pass reader learns a new shape.
  const std::vector<std::string> lines = {
      R"({"type":"step_start","sessionId":"s-1"})",
      R"({"type":"text","sessionId":"s-1","text":"Hel\"lo\n\u00e9\ud83d\ude00 é"})",
      R"({"type":"tool_use","tool":"exec","callId":"c1","input":{"command":"ls","timeout":120,"z":-0,"big":9007199254740993,"n":{"a":[1,2.50]},"command":"dup"}})",
      R"({"type":"tool_use","tool":"exec","callId":"c1","input":"not an object"})",
      R"({"type":"tool_result","tool":"exec","callId":"c1","text":"out"})",
      R"({"type":"step_finish","usage":{"input":1200,"output":300,"cacheRead":50000,"cacheWrite":800}})",
      R"({"type":"step_finish","usage":{"input":0,"inputTokens":7,"output_tokens":2.9,"cache_read":-0,"cacheWrite":-3.7}})",
      R"({"type":"step_finish","usage":{"input":9007199254740993,"output":18446744073709551615,"cacheRead":1e3,"cacheWrite":"5"}})",
      R"({"type":"step_finish","usage":{"input":9200000000000000001,"output":-9007199254740993,"cacheRead":123456789012345678901234567890}})",
      R"({"type":"step_finish","usage":{"input":1,"input":2,"Output":5}})",
      R"({"type":"step_finish","usage":null})",
      R"({"type":"step_finish","usage":[1]})",
      R"({"type":"lifecycle","phase":"failed","message":"stopped"})",
      R"({"type":"error","error":{"name":"E","message":"m","data":{"message":"inner"}}})",
      R"({"type":"error","error":null,"text":"plain"})",
      R"({"type":"error","error":"text"})",
      // member names: exact, other case, escaped, repeated
      R"({"Type":"text","TEXT":"folded names"})",
      R"({"type":"text","TEXT":"folded text"})",
      R"({"type":"tool_use","tool":"t","INPUT":{"a":1}})",
      R"({"type":"text","Text":"x","text":"exact wins"})",
      R"({"type":"text","text":null,"Text":"null exact hides the folded one"})",
      R"({"typ\u0065":"text","text":"escaped key"})",
      R"({"type":"text","text":"first","text":"second"})",
      R"({"type":"text","sessionId":"a","sessionId":null})",
      // not an event
      R"({"type":"","text":"empty type"})",
      R"({"type":5,"text":"x"})",
      R"({"type":"text","text":7})",
      R"({"type":"text","text":"lone \ud800"})",
      "{\"type\":\"text\",\"text\":\"raw bad byte \xff\"}",
      R"({"type":"text","text":"trailing"} more)",
      R"({"type":"text","text":"x",})",
      R"({"type":"text","data":)" + std::string(1100, '[') + std::string(1100, ']') + "}",
      R"({"payloads":[{"text":"doc "},{"text":7},{"text":"text"}],"meta":{"durationMs":3,"agentMeta":{"sessionId":"d","model":" m ","usage":{"input":4}}}})",
      R"({"meta":{"durationMs":0.5}})",
      R"({"META":{"DurationMs":2}})",
      R"({"pay\u006coads":[{"text":"escaped payloads"}]})",
      "plain text line",
      "[1,2]",
  };
  const std::string lead = R"({"type":"text","text":"lead "})";
  for (const auto& line : lines) {
    // The third form indents the line and puts the lead after it without a final line feed, so
    // leading blanks and an unterminated last line are covered too.
    for (const std::string& bytes : {line + "\n", lead + "\n" + line + "\n", "  " + line + "\n" + lead}) {
      // Fresh channels for each reading, because openclawResultText closes the one it is given.
      Chan<Message> fastCh(256), generalCh(256);
      openclawOutcome fast = interpretOpenclawOutput(openclawStdout{.bytes = bytes}, fastCh, DefaultLogger(), nullptr);
      openclawOutcome general = interpretOpenclawOutputGeneral(openclawStdout{.bytes = bytes}, generalCh, DefaultLogger());
      EXPECT_EQ(openclawResultText(fast, fastCh), openclawResultText(general, generalCh)) << bytes.substr(0, 300);
    }
  }
}

TEST(OpenclawOutputTest, Shapes) {
  // Spread over several lines, so no single line decodes and the document must be found from its
  // first "{" line. The zero "input" is passed over for "inputTokens" 7, 2.9 is cut to 2, and the
  // model loses its blanks.
  const std::string doc =
      "{\n  \"payloads\": [{\"text\": \"Hello \"}, {\"text\": \"there\"}],\n  \"meta\": {\"durationMs\": 12, "
      "\"agentMeta\": {\"sessionId\": \"oc-1\", \"model\": \" m1 \", \"usage\": {\"input\": 0, \"inputTokens\": 7, "
      "\"output_tokens\": 2.9}}}\n}\n";
  struct Case {
    std::string name, bytes, status, error, output, session, model;
    TokenUsage usage;
  };
  // Traces worth following: the step usages add up, 3 + 4 = 7 input tokens, and an empty session
  // id does not erase "s1" before "s2" replaces it. In the document row the summed 3 is dropped,
  // leaving output 5 alone, while the text is appended, "a" then "b". After an error, text still
  // accumulates to "xy" but the status stays failed, and the nested data message wins over the
  // error's name.
  const std::vector<Case> cases = {
      {"log lines then a pretty-printed document",
       "[info] starting\n[info] { not json\n" + doc,
       ResultCompleted, "", "Hello there", "oc-1", "m1",
       TokenUsage{.InputTokens = 7, .OutputTokens = 2}},
      {"events: the last session id, summed step usage",
       R"({"type":"text","text":"a","sessionId":"s1"}
{"type":"step_finish","usage":{"input":3,"cacheRead":1}}
{"type":"text","text":"b","sessionId":""}
{"TYPE":"step_finish","Usage":{"input_tokens":4,"cache_write":2},"SessionId":"s2"})",
       ResultCompleted, "", "ab", "s2", "",
       TokenUsage{.InputTokens = 7, .CacheReadTokens = 1, .CacheWriteTokens = 2}},
      {"a document line replaces summed usage",
       R"({"type":"step_finish","usage":{"input":3}}
{"type":"text","text":"a"}
{"payloads":[{"text":"b"}],"meta":{"agentMeta":{"usage":{"output":5},"sessionId":"d1"}}})",
       ResultCompleted, "", "ab", "d1", "", TokenUsage{.OutputTokens = 5}},
      {"error amid text", R"({"type":"text","text":"x"}
{"type":"error","error":{"name":"E","data":{"message":"quota"}}}
{"type":"text","text":"y"}
{"type":"lifecycle","phase":"running"})",
       ResultFailed, "quota", "xy", "", "", {}},
      {"failing lifecycle", R"({"type":"lifecycle","phase":"cancelled","message":"stopped by user"})", ResultFailed,
       "stopped by user", "", "", "", {}},
      {"plain text only", "\n  just words\nmore words  \n", ResultCompleted, "", "just words\nmore words", "", "", {}},
      {"nothing", " \n\n", ResultFailed, "openclaw returned no parseable output", "", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Interpreted r = interpret(c.bytes);
    EXPECT_EQ(r.o.status, c.status);
    EXPECT_EQ(r.o.errorText, c.error);
    EXPECT_EQ(r.o.output, c.output);
    EXPECT_EQ(r.o.sessionID, c.session);
    EXPECT_EQ(r.o.model, c.model);
    EXPECT_EQ(r.o.usage, c.usage);
  }
  // An error event without any details still fails with a fixed text and still yields one error
  // message, so the reason is never blank.
  Interpreted r = interpret("{\"type\":\"error\"}\n");
  EXPECT_EQ(r.o.errorText, "unknown openclaw error");
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0].Type, MessageError);
}

class OpenclawBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::kelm::test::MakeTempDir("kelm-openclaw-");
    // Has to stop the setup here: with an empty dir_ the fake program would be installed into
    // "/bin" of the machine itself.
    ASSERT_FALSE(dir_.empty());
    auto path = test::InstallFakeAgent(dir_ + "/bin", "openclaw", "stream");
    ASSERT_TRUE(path.has_value()) << path.error().Message();
    exe_ = *path;
  }
  void TearDown() override {
    std::error_code ec;
    // The overload taking an error code does not throw, so a directory that cannot be removed does
    // not fail a test.
    fs::remove_all(dir_, ec);
  }
  // The version probe runs with this process's environment: the scenario
  // is put there, with the probe's answer.
  kelm::Result<Session> Start(const json& steps, const std::string& version = "openclaw 2026.5.5",
                              ExecOptions opts = {}) {
    return StartProbed(steps, json::array({{{"stdout_raw", version}}}), std::move(opts));
  }
  // The same with the version probe's own steps.
  kelm::Result<Session> StartProbed(const json& steps, const json& probeSteps, ExecOptions opts = {}) {
    // One program plays both parts: called with "--version" it follows probeSteps, otherwise
    // steps. Recording the probe under its own name keeps the run from overwriting its records.
    json scenario = {{"steps", steps},
                     {"when", {{{"args", {"--version"}}, {"record_as", "version"}, {"steps", probeSteps}}}}};
    // Both variables must be in place before Execute, which already starts the probe.
    env_.Set(std::string(test::kFakeAgentScenarioVar), scenario.dump());
    env_.Set(std::string(test::kFakeAgentRecordDirVar), dir_);
    Config cfg;
    cfg.ExecutablePath = exe_;
    cfg.Logger = Logger(capture_);
    openclawBackend b(cfg);
    b.quietWindow = 300ms;
    if (cap_) b.outputCap = cap_;
    b.versionProbeWaitDelay = probeWaitDelay_;
    // The backend is destroyed on return while the session may still be running, so a run must not
    // refer back to the backend object.
    return b.Execute(Background(), "do it", opts);
  }
  ::kelm::agent::Result Finish(Session s) {
    // Drained to the end before the result is looked at; the loop ends only when the run closes
    // its message channel, so a run that forgot to would hang here.
    while (s.Messages->recv(Background())) {
    }
    ::kelm::agent::Result last;
    int results = 0;
    // Reads until the channel closes rather than once, so that a second result would be counted
    // and fail the check below.
    while (auto r = s.Result->recv(Background())) {
      last = *r;
      ++results;
    }
    EXPECT_EQ(results, 1);
    // Stays -1 when no start was logged, which fails the next check. The pid also names the
    // process group, so the last check covers helpers the program left in it.
    pid_t pid = -1;
    if (auto started = capture_->Find("openclaw started")) pid = static_cast<pid_t>(std::stol(started->Find("pid")->Text()));
    EXPECT_GT(pid, 0);
    EXPECT_FALSE(test::ProcessGroupAlive(pid));
    return last;
  }
  std::string dir_, exe_;
  // Zero keeps the backend's own cap.
  size_t cap_ = 0;
  // The version probe starts the fake agent with a console of its own, and
  // under wine that console's host holds the probe's output pipes for a
  // while after the program ended: on a busy machine past the 2 s default
  // bound, so an answer without a version would fail as a cut probe
  // instead of reaching the gate. These tests are about the answers; the
  // bound only guards against a hang here (VersionProbePipeBound tests the
  // bound itself).
  Duration probeWaitDelay_ = 60s;
  test::ScopedEnv env_{};
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
};

TEST_F(OpenclawBackendTest, VersionGate) {
  struct Case {
    // An empty error marks an answer that must be accepted.
    std::string answer, error;
  };
  const std::vector<Case> cases = {
      {"openclaw 2026.5.4",
       "openclaw 2026.5.4 is below the minimum supported version 2026.5.5. Run `openclaw update` to upgrade and try "
       "again."},
      {"  garbage  ", "could not parse openclaw version from output: \"garbage\""},
      {"openclaw 2026.5.5", ""},
      {"OpenClaw 2026.10.0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // Without this, a start logged by an earlier case could be taken for this one's, and Finish
    // would look at the wrong pid.
    capture_->Clear();
    auto s = Start({{{"stdout_raw", "plain answer"}}}, c.answer);
    if (!c.error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.error);
      EXPECT_FALSE(capture_->Find("openclaw started"));
      continue;
    }
    ASSERT_TRUE(s) << s.error().Message();
    auto r = Finish(*s);
    EXPECT_EQ(r.Status, ResultCompleted);
    EXPECT_EQ(r.Output, "plain answer");
  }
}

// The probe's pipe bound: output a descendant of the probe still holds at
// the bound is cut off there (the gate reports the failed probe, and the
// descendant goes with the probe's tree), while within the bound the whole
// answer is read once the holder lets go.
TEST_F(OpenclawBackendTest, VersionProbePipeBound) {
  // The probe prints its answer, leaves a child holding its standard output for ms, and exits with
  // 0. The program has thus ended well while its pipe stays open, which is the state the bound
  // exists for.
  auto heldFor = [](int ms) {
    return json::array(
        {{{"stdout_raw", "garbage"}}, {{"spawn", {{"sleep_ms", ms}, {"hold_stdout", true}}}}, {{"exit", 0}}});
  };
  // The probe records apart, as "version".
  const fs::path grandchildrenFile = fs::path(dir_) / "version-grandchildren.txt";
  auto grandchildren = [&] {
    std::vector<pid_t> pids;
    std::ifstream in(grandchildrenFile);
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
  };
  {
    SCOPED_TRACE("held past a 200 ms bound");
    probeWaitDelay_ = 200ms;
    auto s = StartProbed({{{"stdout_raw", "never started"}}}, heldFor(30000));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "openclaw --version failed: exec: WaitDelay expired before I/O complete");
    EXPECT_FALSE(capture_->Find("openclaw started"));
    const auto pids = grandchildren();
    ASSERT_EQ(pids.size(), 1u);
    bool alive = true;
    // The child sleeps 30 s, longer than this wait of about 10 s, so it cannot pass by simply
    // finishing its sleep.
    for (int i = 0; i < 1000 && alive; ++i) {  // up to 10 s: a guard against a hang only
      alive = test::ProcessAlive(pids[0]);
      if (alive) std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(alive) << "the descendant holding the probe's output outlived the probe";
  }
  {
    // Held beyond the 2 s default: only the backend's own bound lets the
    // probe wait for the answer's end.
    SCOPED_TRACE("held for 3 s within a 60 s bound");
    fs::remove(grandchildrenFile);
    capture_->Clear();
    probeWaitDelay_ = 60s;
    auto s = StartProbed({{{"stdout_raw", "never started"}}}, heldFor(3000));
    ASSERT_FALSE(s);
    // A parse error instead of the WaitDelay one shows that the pipe was read to its end.
    EXPECT_EQ(s.error().Message(), "could not parse openclaw version from output: \"garbage\"");
    EXPECT_FALSE(capture_->Find("openclaw started"));
  }
}

// The document has no "durationMs", so its "payloads" array alone makes it complete. The program
// hangs afterwards, and Finish proves that it was ended. As the document names no model, the usage
// is filed under the requested "coder".
TEST_F(OpenclawBackendTest, DocumentThenHangEndsAfterTheQuietWindow) {
  ExecOptions opts;
  opts.Model = "coder";
  auto s = Start({{{"stdout_raw", "[gateway] connected"}},
                  {{"stdout_raw", "{\n \"payloads\": [{\"text\": \"done\"}],\n \"meta\": {\"agentMeta\": {\"usage\": "
                                  "{\"input\": 5}}}\n}"}},
                  {{"hang", true}}},
                 "openclaw 2026.5.5", opts);
  ASSERT_TRUE(s) << s.error().Message();
  auto r = Finish(*s);
  EXPECT_EQ(r.Status, ResultCompleted) << r.Error;
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Output, "done");
  EXPECT_EQ(r.Usage, (std::map<std::string, TokenUsage>{{"coder", TokenUsage{.InputTokens = 5}}}));
  EXPECT_TRUE(capture_->Find(
      "openclaw delivered its result but did not exit; treating the complete result as the protocol boundary"));
}

TEST_F(OpenclawBackendTest, OutputBeyondTheCapStopsTheProgram) {
  // 64 KiB against 100 fills of 4096, some 400 KiB, so the cap is passed well before the fills
  // end. The hang after them means the program would not leave by itself.
  cap_ = 64 * 1024;
  auto s = Start({{{"repeat", 100}, {"step", {{"stdout_fill", 4096}}}}, {{"hang", true}}});
  ASSERT_TRUE(s) << s.error().Message();
  auto r = Finish(*s);
  EXPECT_EQ(r.Status, ResultFailed);
  EXPECT_THAT(r.Error, HasSubstr("on standard output; the program was stopped"));
}

// A non-zero exit fails the run but keeps what was already read: the partial text and the session
// id both reach the result.
TEST_F(OpenclawBackendTest, EventsAndExitError) {
  auto s = Start({{{"stdout", {{"type", "text"}, {"text", "partial"}, {"sessionId", "oc"}}}}, {{"exit", 4}}});
  ASSERT_TRUE(s) << s.error().Message();
  auto r = Finish(*s);
  EXPECT_EQ(r.Status, ResultFailed);
  EXPECT_EQ(r.Error, "openclaw exited with error: exit status 4");
  EXPECT_EQ(r.SessionID, "oc");
  EXPECT_EQ(r.Output, "partial");
}

TEST_F(OpenclawBackendTest, CommandScriptRefusedUnderWindowsRules) {
  Config cfg;
  cfg.ExecutablePath = exe_;
  cfg.Logger = Logger(capture_);
  // A copy of the working fake program, so a start would leave a record behind; the upper-case
  // extension checks that the refusal ignores case.
  fs::copy_file(exe_, dir_ + "/bin/openclaw.BAT");
  cfg.ExecutablePath = dir_ + "/bin/openclaw.BAT";
  openclawBackend b(cfg);
  // Applies the Windows rules on any host, which is why the backend is built here and not through
  // Start.
  b.os = platform::TargetOS::Windows;
  auto s = b.Execute(Background(), "x & calc", {});
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), HasSubstr("refusing to start command script"));
  EXPECT_FALSE(fs::exists(dir_ + "/version-argv.json")) << "not even the version probe ran";
}

}  // namespace
}  // namespace openclaw_test
}  // namespace kelm::agent
