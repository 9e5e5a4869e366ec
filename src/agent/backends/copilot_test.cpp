/*
 * Exercises the copilot backend from token arithmetic up to whole runs against a fake agent. The
 * event tests build one run state, feed it events in order and read back the messages and the
 * state, so later events see what earlier ones left. Another test sends the same lines through two
 * readers and compares everything they changed. The CopilotBackendTest cases start a real child
 * process from a scripted scenario, then drain the session and check the result, the recorded
 * arguments and the captured log.
 */
#include "agent/backends/copilot.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_agents.h"
#include "support/process_group.h"
#include "support/temp_dir.h"

namespace kelm::agent {
namespace copilot_test {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Usage = std::map<std::string, TokenUsage>;
// Builds an expected entry as the usage map stores it, so the input count excludes cached tokens.
// usageEvent below takes its counts as the agent reports them, with cached tokens still inside the
// input count.
TokenUsage tu(int64_t in, int64_t out, int64_t cr = 0, int64_t cw = 0) {
  return TokenUsage{.InputTokens = in, .OutputTokens = out, .CacheReadTokens = cr, .CacheWriteTokens = cw};
}
json usageEvent(const std::string& model, int64_t in, int64_t out, int64_t cr = 0, int64_t cw = 0) {
  // In nlohmann initializer lists, a list whose elements are all pairs starting with a string
  // becomes an object, which is how these nested braces turn into named members rather than
  // arrays.
  return {{"type", "assistant.usage"},
          {"data",
           {{"model", model}, {"inputTokens", in}, {"outputTokens", out}, {"cacheReadTokens", cr}, {"cacheWriteTokens", cw}}}};
}

TEST(CopilotUsageTest, ClampingAndNoEmptyEntries) {
  struct Case {
    int64_t in, out, cr, cw;
    Usage want;
  };
  // Cached tokens are taken out of the input count: 1000 - 600 - 100 leaves 300. With more cache
  // reads than input, 100 - 300 stops at 0. Negative counts become 0 before the subtraction,
  // otherwise the last row would give 5 + 1 + 2 = 8 instead of 5. A row of zeros adds no entry at
  // all.
  const std::vector<Case> cases = {
      {1000, 50, 600, 100, {{"m", tu(300, 50, 600, 100)}}},
      {100, 0, 300, 0, {{"m", tu(0, 0, 300, 0)}}},
      {0, 0, 0, 0, {}},
      {5, -3, -1, -2, {{"m", tu(5, 0)}}},
  };
  for (const auto& c : cases) {
    Usage u;
    addUsage(u, "m", c.in, c.out, c.cr, c.cw);
    EXPECT_EQ(u, c.want) << c.in << "/" << c.out << "/" << c.cr << "/" << c.cw;
  }
}

// Runs events through one state and joins their messages in event order. The state is the caller's
// and is not reset, so a second call continues the same run.
std::vector<Message> feed(copilotEventState& s, const std::vector<json>& events) {
  std::vector<Message> all;
  for (const auto& e : events) {
    for (auto& m : handleCopilotEvent(s, e)) all.push_back(std::move(m));
  }
  return all;
}

// Three sources can supply usage, and they are alternatives, not summands: had they been added,
// the first case would give 80 input tokens instead of 70. A new run takes the shutdown metrics, a
// resumed run takes the assistant.usage events, and the output counts on messages serve when
// neither applies.
TEST(CopilotEventsTest, UsageMapPreference) {
  const json shutdown = {{"type", "session.shutdown"},
                         {"data", {{"modelMetrics", {{"gpt-5", {{"usage", {{"inputTokens", 70}, {"outputTokens", 7}}}}}}}}}};
  const json message = {{"type", "assistant.message"}, {"data", {{"content", "x"}, {"outputTokens", 9}}}};
  struct Case {
    std::string name;
    bool resume;
    std::vector<json> events;
    Usage want;
  };
  // The third case shows that a resumed run passes over the shutdown map even when only message
  // counts are left, which yields 9 output tokens under the configured model. In the fourth, both
  // the name "unknown" and an empty name go to the model chosen by session.start, so 3 + 2 input
  // and 1 + 1 output tokens end up under claude-x.
  const std::vector<Case> cases = {
      {"new run: the shutdown map", false, {usageEvent("gpt-5", 10, 1), shutdown}, {{"gpt-5", tu(70, 7)}}},
      {"resumed run: assistant.usage", true, {usageEvent("gpt-5", 10, 1), shutdown}, {{"gpt-5", tu(10, 1)}}},
      {"message output tokens last", true, {message, shutdown}, {{"opt-model", tu(0, 9)}}},
      {"unknown counted under the current model",
       false,
       {{{"type", "session.start"}, {"data", {{"selectedModel", "claude-x"}}}}, usageEvent("unknown", 3, 1),
        usageEvent("", 2, 1)},
       {{"claude-x", tu(5, 2)}}},
      {"nothing", false, {usageEvent("m", 0, 0)}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecOptions o;
    o.Model = "opt-model";
    // A non-empty session ID in the options is what makes the new state count as resumed, so it
    // has to be set before the state is built.
    if (c.resume) o.ResumeSessionID = "s1";
    copilotEventState s = newCopilotEventState(o);
    feed(s, c.events);
    EXPECT_EQ(s.resolveUsage(), c.want);
  }
  // With no model in the options, the event or a session start, the tokens still need a key and
  // are filed under "copilot".
  copilotEventState s = newCopilotEventState({});
  feed(s, {usageEvent("", 1, 1)});
  EXPECT_EQ(s.resolveUsage(), (Usage{{"copilot", tu(1, 1)}}));
}

// Follows one run through two batches on the same state. The second batch depends on the text
// streamed in the first, so the order of the two feed calls matters.
TEST(CopilotEventsTest, OutputMessagesAndTools) {
  copilotEventState s = newCopilotEventState({});
  auto ms = feed(s, {{{"type", "assistant.turn_start"}},
                     {{"type", "assistant.message_delta"}, {"data", {{"deltaContent", "Hel"}}}},
                     {{"type", "assistant.message_delta"}, {"data", {{"deltaContent", "lo"}}}}});
  EXPECT_EQ(s.finalOutput(), "Hello") << "deltas alone are the output";
  // The turn start yields a status message and each delta yields a text message, hence three.
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_EQ(ms[0].Status, "running");
  EXPECT_EQ(ms[2].Content, "lo");

  // The full message arrives after its deltas and replaces them as output; appending would give
  // "HelloHello world". Its five messages are the thinking text, one tool use and three tool
  // results.
  ms = feed(s, {{{"type", "assistant.message"},
                 {"data",
                  {{"content", "Hello world"},
                   {"reasoningText", "think"},
                   {"toolRequests", {{{"toolCallId", "t1"}, {"name", "bash"}, {"arguments", {{"cmd", "ls"}}}}}}}}},
                {{"type", "tool.execution_complete"},
                 {"data", {{"toolCallId", "t1"}, {"success", false}, {"error", {{"message", "denied"}}}}}},
                {{"type", "tool.execution_complete"},
                 {"data", {{"toolCallId", "t2"}, {"success", false}, {"result", {{"content", "partial"}}}}}},
                {{"type", "tool.execution_complete"},
                 {"data", {{"toolCallId", "t3"}, {"success", true}, {"result", {{"content", "ok"}}}}}}});
  EXPECT_EQ(s.finalOutput(), "Hello world") << "a closing message's content";
  ASSERT_EQ(ms.size(), 5u) << "the message content itself is never sent";
  EXPECT_EQ(ms[0].Type, MessageThinking);
  EXPECT_EQ(ms[1].Type, MessageToolUse);
  EXPECT_EQ(ms[1].Input.at("cmd"), "ls");
  // A failed tool with an error message reports it behind "Error: ". A failed tool that has only
  // result content passes that content on unchanged, as "partial" shows, so what it managed to
  // print is not lost.
  EXPECT_EQ(ms[2].Output, "Error: denied");
  EXPECT_EQ(ms[3].Output, "partial");
  EXPECT_EQ(ms[4].Output, "ok");

  // A payload of another shape has no effect.
  EXPECT_TRUE(feed(s, {{{"type", "assistant.message"}, {"data", {{"content", 5}}}}}).empty());
  // The content was the number 5, so neither the message list nor the output gathered before it
  // may change.
  EXPECT_EQ(s.finalOutput(), "Hello world");
}

// Everything a line can change: the messages it yields and the run state,
// with tool input values written with their JSON kinds.
std::string copilotOutcome(const copilotEventState& s, const std::vector<Message>& ms) {
  // Becomes one string so that a single comparison covers every listed field and a mismatch prints
  // both sides. The json type sorts its object keys, so the order of assignment here cannot cause
  // a difference.
  json doc = {{"output", s.output},       {"streamed", s.streamed}, {"session", s.sessionID},
              {"model", s.model},         {"status", s.status},     {"errorText", s.errorText},
              {"resuming", s.resuming},   {"messages", json::array()}};
  // The three usage maps are written separately instead of through resolveUsage, because a count
  // filed in the wrong map could still resolve to the same total.
  for (const auto& [name, u] : s.usageEvents) doc["events"][name] = {u.InputTokens, u.OutputTokens, u.CacheReadTokens, u.CacheWriteTokens};
  for (const auto& [name, u] : s.usageMessages) doc["msgs"][name] = {u.InputTokens, u.OutputTokens, u.CacheReadTokens, u.CacheWriteTokens};
  for (const auto& [name, u] : s.usageShutdown) doc["shutdown"][name] = {u.InputTokens, u.OutputTokens, u.CacheReadTokens, u.CacheWriteTokens};
  for (const auto& m : ms) {
    // Starts as an object, so that a message without input is written as {} and not as null.
    json input = json::object();
    // type_name() says "number" for integers and floats alike; it is the dumped text that tells 1
    // from 1.0.
    for (const auto& [k, v] : m.Input) input[k] = {v.type_name(), v.dump()};
    doc["messages"].push_back({m.Type, m.Content, m.Tool, m.CallID, input, m.Output, m.Status, m.Level, m.SessionID});
  }
  return doc.dump();
}

// The one-pass reading of frequent events against the general reader, on
// lines whose text is easy to read wrongly.
TEST(CopilotEventsTest, LineReadingMatchesTheGeneralReader) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::vector<std::string> lines = {
      // plain events of every kind
      R"({"type":"session.start","data":{"sessionId":"s-1","selectedModel":"gpt-5"},"id":"e","timestamp":"t","parentId":"p","ephemeral":true})",
      R"({"type":"assistant.turn_start","data":{"turnId":"0"}})",
      R"({"type":"assistant.message_delta","data":{"messageId":"m","deltaContent":"Hel"}})",
      R"({"type":"assistant.message","data":{"content":"Hello","model":"m2","outputTokens":300,"reasoningText":"hm","toolRequests":[{"toolCallId":"t1","name":"bash","type":"function","arguments":{"command":"ls","timeout":120}}]}})",
      R"({"type":"assistant.reasoning","data":{"content":"","deltaContent":"d"}})",
      R"({"type":"assistant.reasoning_delta","data":{"content":"c","deltaContent":"d"}})",
      R"({"type":"tool.execution_complete","data":{"toolCallId":"t1","model":"m3","success":true,"result":{"content":"out","detailedContent":"more"}}})",
      R"({"type":"tool.execution_complete","data":{"toolCallId":"t1","success":false,"error":{"message":"denied"},"result":{"content":"x"}}})",
      R"({"type":"tool.execution_complete","data":{"toolCallId":"t1","success":false,"result":null,"error":null}})",
      R"({"type":"assistant.usage","data":{"model":"unknown","inputTokens":1200,"outputTokens":30,"cacheReadTokens":500,"cacheWriteTokens":8}})",
      R"({"type":"assistant.usage","data":{"model":"gpt-x","inputTokens":10,"outputTokens":1}})",
      R"({"type":"session.error","data":{"message":"boom","errorType":"quota"}})",
      R"({"type":"session.warning","data":{"message":"careful","warningType":"w"}})",
      R"({"type":"session.shutdown","data":{"modelMetrics":{"a":{"usage":{"inputTokens":7}},"":{"usage":{"outputTokens":2}}}}})",
      R"({"type":"result","sessionId":"s-2","exitCode":3,"usage":{"premiumRequests":1}})",
      R"({"type":"result","sessionId":"","exitCode":0})",
      R"({"type":"something.new","data":{"x":[1,{"y":null}]},"extra":"ignored"})",
      // escapes and unicode, in values and keys
      R"({"type":"assistant.message_delta","data":{"deltaContent":"a\"b\\c\/d\n\t\u00e9\ud83d\ude00 é €"}})",
      R"({"type":"assistant.message_delta","data":{"delta\u0043ontent":"escaped key"}})",
      R"({"typ\u0065":"session.error","data":{"message":"via escaped key","errorType":"e"}})",
      R"({"type":"assistant.message_delta","data":{"DeltaContent":"other case is another member"}})",
      R"({"type":"assistant.message_delta","data":{"deltaContent":"lone \ud800 surrogate"}})",
      "{\"type\":\"assistant.message_delta\",\"data\":{\"deltaContent\":\"raw bad byte \xff here\"}}",
      bom + R"({"type":"assistant.message_delta","data":{"deltaContent":"after a BOM"}})",
      "  \t" R"({"type":"assistant.message_delta","data":{"deltaContent":"padded"}})" "  \r",
      // repeated members: the last one counts
      R"({"type":"assistant.message_delta","data":{"deltaContent":"first","deltaContent":"second"}})",
      R"({"type":"assistant.message_delta","data":{"deltaContent":"x"},"data":null})",
      R"({"type":"session.start","type":"assistant.message_delta","data":{"deltaContent":"retyped"}})",
      R"({"type":"assistant.message_delta","data":{"deltaContent":5,"deltaContent":"fixed"}})",
      // integers as the general reader holds them
      R"({"type":"assistant.message","data":{"outputTokens":-0}})",
      R"({"type":"assistant.message","data":{"outputTokens":1.0}})",
      R"({"type":"assistant.message","data":{"outputTokens":1e2}})",
      R"({"type":"assistant.message","data":{"outputTokens":9007199254740992}})",
      R"({"type":"assistant.message","data":{"outputTokens":9007199254740993}})",
      R"({"type":"assistant.message","data":{"outputTokens":-9007199254740993}})",
      R"({"type":"assistant.message","data":{"outputTokens":18446744073709551615}})",
      R"({"type":"assistant.message","data":{"outputTokens":123456789012345678901234567890}})",
      R"({"type":"assistant.usage","data":{"inputTokens":0,"outputTokens":-7,"cacheReadTokens":-0}})",
      R"({"type":"result","exitCode":-0})",
      R"({"type":"result","exitCode":2.5})",
      // tool input keeps the general reader's values
      R"({"type":"assistant.message","data":{"toolRequests":[{"toolCallId":"t","name":"n","arguments":{"z":-0,"a":9007199254740993,"n":{"deep":[1,2.50,"\u00e9"]},"a":"dup","e":1E400}}]}})",
      R"({"type":"assistant.message","data":{"toolRequests":[{"toolCallId":"t","name":"n","arguments":"not an object"}]}})",
      R"({"type":"assistant.message","data":{"toolRequests":[{"toolCallId":"t","name":"n"},7]}})",
      R"({"type":"assistant.message","data":{"toolRequests":{"toolCallId":"t"}}})",
      R"({"type":"assistant.message","data":{"toolRequests":null,"content":"c"}})",
      // members of another type than declared
      R"({"type":"assistant.message_delta","ephemeral":"yes","data":{"deltaContent":"x"}})",
      R"({"type":"assistant.message_delta","usage":[],"data":{"deltaContent":"x"}})",
      R"({"type":"assistant.message_delta","exitCode":1.5,"data":{"deltaContent":"x"}})",
      R"({"type":7,"data":{}})",
      R"({"type":"session.error","data":{"message":"m","errorType":1}})",
      R"({"type":"tool.execution_complete","data":{"toolCallId":"t","success":"true"}})",
      R"({"type":"tool.execution_complete","data":{"toolCallId":"t","success":true,"result":"text"}})",
      R"({"type":"tool.execution_complete","data":{"toolCallId":"t","success":true,"result":{"content":1}}})",
      R"({"type":"assistant.usage","data":[]})",
      R"({"type":"session.start","data":"s"})",
      R"({"type":"session.start"})",
      // not an event, or not JSON
      R"({"type":"result","exitCode":4} trailing)",
      R"([{"type":"result","exitCode":4}])",
      "null",
      "42",
      R"("text")",
      R"({"type":"result",)",
      R"({"type":"result","exitCode":1,})",
      R"({'type':'result'})",
      "",
      "   ",
      R"({"type":"something.new","data":)" + std::string(1200, '[') + std::string(1200, ']') + "}",
      R"({"type":"assistant.message_delta","data":{"deltaContent":"too deep","x":)" + std::string(1001, '[') +
          std::string(1001, ']') + "}}",
      R"({"type":"assistant.message_delta","data":{"deltaContent":"deep enough","x":)" + std::string(999, '[') +
          std::string(999, ']') + "}}",
  };
  // Both runs must start from equal states, hence the copy. They keep what each line leaves
  // behind, such as the session ID, model and collected output, which shows differences that
  // appear only after earlier lines.
  copilotEventState fastRun = newCopilotEventState({.Model = "opt-model"});
  copilotEventState generalRun = fastRun;
  for (const auto& line : lines) {
    // One line on a fresh state, then the same line in a run of all of them.
    copilotEventState fast = newCopilotEventState({.Model = "opt-model"});
    copilotEventState general = fast;
    auto fastMs = handleCopilotLine(fast, line);
    auto generalMs = handleCopilotLineGeneral(general, line);
    // Asserts agreement only: no expected value is given, so a new line needs none, and what an
    // event should mean is left to the tests above. The excerpt is cut at 300 characters because
    // the nested lines are about 2000 characters or longer.
    EXPECT_EQ(copilotOutcome(fast, fastMs), copilotOutcome(general, generalMs)) << line.substr(0, 300);
    fastMs = handleCopilotLine(fastRun, line);
    generalMs = handleCopilotLineGeneral(generalRun, line);
    // Once the two runs differ, the difference can persist in their states and make later lines
    // fail too, so the first reported line is the one to look at.
    EXPECT_EQ(copilotOutcome(fastRun, fastMs), copilotOutcome(generalRun, generalMs)) << line.substr(0, 300);
  }
}

// Blank text gives the exit phrase alone, and other text gets it after "; ". Text that already
// ends with the phrase, trailing space aside, is not given it twice.
TEST(CopilotEventsTest, ExitCodeText) {
  EXPECT_EQ(withCopilotExitCode("  ", 2), "copilot exited with code 2");
  EXPECT_EQ(withCopilotExitCode("boom", 2), "boom; copilot exited with code 2");
  EXPECT_EQ(withCopilotExitCode("x; copilot exited with code 2 ", 2), "x; copilot exited with code 2");
}

// Checks the order in which a Windows shim is replaced by something that can be started directly.
// Files and PowerShell are both faked, so the test runs on any host.
TEST(CopilotInvocationTest, WindowsRoutes) {
  // The lookup is shared beyond this test, so the former one is kept and put back at the end. The
  // stub gives a fixed path whether or not the host has PowerShell.
  auto previous = setPowerShellLookup([] { return std::optional<std::string>("C:\\PS\\pwsh.exe"); });
  const std::string npm = R"(C:\npm)";
  const std::string nested = npm + R"(\node_modules\@github\copilot\node_modules\@github\copilot-win32-x64\copilot.exe)";
  const std::string flat = npm + R"(\node_modules\@github\copilot-win32-arm64\copilot.exe)";
  const std::string script = npm + R"(\copilot.ps1)";
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string wantExe;
    std::string wantFirstArg;
  };
  // Each case removes the route that won before it: the nested package beats the flat one, which
  // beats the script. With none of them there, the command name stays as configured and the
  // arguments are untouched.
  const std::vector<Case> cases = {
      {"nested x64 package", {nested, flat, script}, nested, "-p"},
      {"flat arm64 package", {flat, script}, flat, "-p"},
      {"PowerShell script", {script}, "C:\\PS\\pwsh.exe", "-NoProfile"},
      {"bare shim", {}, "copilot", "-p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shimSystem sys;
    sys.os = platform::TargetOS::Windows;
    // Matches whole paths exactly, including case and backslashes, so the routes must be built
    // precisely as spelled above.
    sys.isFile = [&](const std::string& p) { return std::find(c.files.begin(), c.files.end(), p) != c.files.end(); };
    // The shim's upper-case extension must not keep the neighbouring files from being found.
    auto [exe, args] = chooseCopilotInvocation("copilot", npm + R"(\copilot.CMD)", {"-p", "hi"}, nullptr, sys);
    EXPECT_EQ(exe, c.wantExe);
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args.front(), c.wantFirstArg);
  }
  setPowerShellLookup(previous);
}

// Gives each test its own directory with a fake copilot executable in it. A test builds a backend
// from a scenario, calls Execute and passes the session to Finish, which checks what must hold
// after any started run.
class CopilotBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::kelm::test::MakeTempDir("kelm-copilot-");
    ASSERT_FALSE(dir_.empty());
    auto path = test::InstallFakeAgent(dir_ + "/bin", "copilot", "stream");
    ASSERT_TRUE(path.has_value()) << path.error().Message();
    exe_ = *path;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload does not throw on a filesystem error, so a failed removal cannot
    // turn a finished test into a failure.
    fs::remove_all(dir_, ec);
  }
  // The scenario and the record directory reach the fake through its environment, the scenario as
  // JSON text. The backend logs to capture_, where Finish later looks for the process ID.
  copilotBackend backend(const ojson& scenario) {
    Config cfg;
    cfg.ExecutablePath = exe_;
    cfg.Env[std::string(test::kFakeAgentScenarioVar)] = scenario.dump();
    cfg.Env[std::string(test::kFakeAgentRecordDirVar)] = dir_;
    cfg.Logger = Logger(capture_);
    copilotBackend b(cfg);
    // Read at this moment, so a test that wants a fake clock has to set clock_ before calling
    // backend().
    if (clock_) b.clock = clock_;
    return b;
  }
  struct Outcome {
    std::vector<Message> messages;
    ::kelm::agent::Result result;
    std::vector<std::string> args;
  };
  // Reads both channels until they close, messages first, then insists on exactly one result and
  // on the agent's process group being gone. Messages a test received itself beforehand are not in
  // the outcome.
  Outcome Finish(Session s) {
    Outcome o;
    while (auto m = s.Messages->recv(Background())) o.messages.push_back(*m);
    int results = 0;
    while (auto r = s.Result->recv(Background())) {
      o.result = *r;
      ++results;
    }
    EXPECT_EQ(results, 1);
    // Stays -1 when no "copilot started" record was logged, which the next check reports as a
    // failure.
    pid_t pid = -1;
    if (auto started = capture_->Find("copilot started")) pid = static_cast<pid_t>(std::stol(started->Find("pid")->Text()));
    EXPECT_GT(pid, 0);
    EXPECT_FALSE(test::ProcessGroupAlive(pid));
    // A missing record leaves args empty instead of failing here. The check for an empty argv is
    // needed because the program name is skipped with begin() + 1.
    if (auto rec = test::ReadFakeAgentRecord(dir_); rec && !rec->argv.empty()) {
      o.args.assign(rec->argv.begin() + 1, rec->argv.end());
    }
    return o;
  }
  std::string dir_, exe_;
  // Not owned; the test's clock must outlive the backend. Null leaves the backend's own clock in
  // place.
  Clock* clock_ = nullptr;
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
};

// Wraps an event as a scenario step for the fake's stdout. The json type has already sorted the
// keys, so "data" comes before "type" in the step, even though the tests write them the other way
// round.
ojson out(const json& e) { return {{"stdout", ojson::parse(e.dump())}}; }

TEST_F(CopilotBackendTest, ArgumentsAndExitCodeWithStderr) {
  ExecOptions opts;
  opts.Model = "gpt-5";
  opts.ResumeSessionID = "sess-1";
  // --yolo and --resume are managed by the backend, so they are dropped, the latter together with
  // its value "other". --add-dir is not, so it survives with its value and comes last.
  opts.CustomArgs = {"--yolo", "--resume", "other", "--add-dir", "/x"};
  auto b = backend({{{"read_eof", true}},
                    out({{"type", "assistant.message_delta"}, {"data", {{"deltaContent", "partial"}}}}),
                    {{"stderr", "rate limit hit"}},
                    out({{"type", "result"}, {"sessionId", "sess-2"}, {"exitCode", 2}})});
  // The prompt has shell characters in it and must still arrive as one argument, unsplit and
  // uninterpreted.
  auto s = b.Execute(Background(), "fix it; rm -rf /", opts);
  ASSERT_TRUE(s) << s.error().Message();
  Outcome o = Finish(*s);
  EXPECT_EQ(o.args, (std::vector<std::string>{"-p", "fix it; rm -rf /", "--output-format", "json", "--allow-all",
                                              "--no-ask-user", "--model", "gpt-5", "--resume", "sess-1", "--add-dir",
                                              "/x"}));
  EXPECT_EQ(o.result.Status, ResultFailed);
  // The exit code comes from the result event, and the stderr text follows it. The session ID in
  // that event also replaces the one the run was resumed with, and text streamed before the
  // failure is kept as output.
  EXPECT_EQ(o.result.Error, "copilot exited with code 2; copilot stderr: rate limit hit");
  EXPECT_EQ(o.result.SessionID, "sess-2");
  EXPECT_EQ(o.result.Output, "partial");
  EXPECT_TRUE(capture_->Find("copilot reported no token usage") == std::nullopt) << "only completed runs warn";
  auto logged = capture_->Find("agent command");
  ASSERT_TRUE(logged);
  // The command is logged, but the prompt text must not appear in the log.
  EXPECT_THAT(logged->Find("args")->Text(), Not(HasSubstr("rm -rf")));
}

// The session error alone would make the run fail with "quota". The scenario then hangs, so only
// the deadline can end it, and the timeout must win.
TEST_F(CopilotBackendTest, DeadlineReplacesASessionError) {
  FakeClock clock;
  clock_ = &clock;
  ExecOptions opts;
  opts.Timeout = 30min;
  auto b = backend({out({{"type", "session.error"}, {"data", {{"message", "quota"}}}}), {{"hang", true}}});
  auto s = b.Execute(Background(), "go", opts);
  ASSERT_TRUE(s) << s.error().Message();
  // Waits until the error event has been handled before moving the clock. Without this the
  // deadline could pass first, and the test would not show that a recorded error is replaced.
  auto first = s->Messages->recv(Background());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Level, "error");
  clock.Advance(30min);
  Outcome o = Finish(*s);
  EXPECT_EQ(o.result.Status, ResultTimeout);
  EXPECT_EQ(o.result.Error, "copilot timed out after 30m0s");
}

// A successful run without any token counts still completes with an empty usage map, and says so
// in the log.
TEST_F(CopilotBackendTest, CompletedRunWithoutUsageWarns) {
  auto b = backend({out({{"type", "assistant.message"}, {"data", {{"content", "done"}}}}),
                    out({{"type", "result"}, {"sessionId", "s"}, {"exitCode", 0}})});
  auto s = b.Execute(Background(), "go", {});
  ASSERT_TRUE(s);
  Outcome o = Finish(*s);
  EXPECT_EQ(o.result.Status, ResultCompleted);
  EXPECT_EQ(o.result.Output, "done");
  EXPECT_TRUE(o.result.Usage.empty());
  EXPECT_TRUE(capture_->Find("copilot reported no token usage"));
}

TEST_F(CopilotBackendTest, UndecodableLinesLoggedAsBoundedExcerpts) {
  // Parse failures are logged through the default logger rather than the one in the config, so the
  // default is swapped for the run and restored before the checks.
  auto global = std::make_shared<CaptureHandler>();
  const Logger previous = DefaultLogger();
  SetDefaultLogger(Logger(global));
  // The first line is valid JSON whose type is not a string, the second is 100000 bytes that are
  // no event. Both count as failures, and the message after them must still be read.
  auto b = backend({{{"stdout_raw", "{\"type\": 5}"}}, {{"stdout_fill", 100000}},
                    out({{"type", "assistant.message"}, {"data", {{"content", "fine"}}}})});
  auto s = b.Execute(Background(), "go", {});
  ASSERT_TRUE(s);
  Outcome o = Finish(*s);
  SetDefaultLogger(previous);
  EXPECT_EQ(o.result.Output, "fine");
  EXPECT_EQ(global->Count("copilot event parse failed"), 2u);
  for (const auto& rec : global->Records()) {
    if (rec.message != "copilot event parse failed") continue;
    EXPECT_LE(rec.Find("line")->Text().size(), 512u);
  }
  // Held in a variable because begin() and end() have to come from the same container. The full
  // length is logged beside the excerpt, so truncation does not hide how long the line was.
  auto recs = global->Records();
  auto big = std::find_if(recs.begin(), recs.end(), [](const LogRecord& r) {
    const auto* n = r.Find("line_bytes");
    return n && n->Text() == "100000";
  });
  EXPECT_NE(big, recs.end());
}

TEST_F(CopilotBackendTest, BareCommandScriptRefusedUnderWindowsRules) {
  const std::string shim = dir_ + "/npm/copilot.cmd";
  fs::create_directories(dir_ + "/npm");
  // The script would leave a file behind if it ever ran, and it is made executable, so the refusal
  // cannot be put down to missing permission. No package or PowerShell script lies beside it,
  // which leaves only the command script itself.
  std::ofstream(shim) << "#!/bin/sh\ntouch " << dir_ << "/started\n";
  ::chmod(shim.c_str(), 0755);
  shimSystem sys = shimSystem::Host();
  sys.os = platform::TargetOS::Windows;
  copilotBackend b = backend(ojson::array());
  b.cfg.ExecutablePath = shim;
  // The backend keeps a pointer to sys, so sys has to outlive the call to Execute.
  b.sys = &sys;
  auto s = b.Execute(Background(), "& calc", {});
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), HasSubstr("refusing to start command script"));
  EXPECT_FALSE(capture_->Find("copilot started"));
  EXPECT_FALSE(fs::exists(dir_ + "/started"));
}

}  // namespace
}  // namespace copilot_test
}  // namespace kelm::agent
