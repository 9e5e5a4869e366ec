/*
 * Runs the pi backend against fake agent programs, and calls its argument handling and line
 * readers directly. Each backend test describes the program's behaviour as a JSON list of steps,
 * which travels to the fake through an environment variable. Start launches the run, Finish drains
 * its channels and gathers messages, result, arguments and standard input into one Outcome, and
 * Run does both. Tests that depend on order in time use gate files and a fake clock instead of
 * sleeping.
 */
#include "agent/backends/pi/pi.h"

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/backends/pi/pi_session.h"
#include "agent/registry.h"
#include "base/gofmt.h"
#include "platform/target_os.h"
#include "support/fake_agents.h"
#include "support/process_group.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::agent {
namespace pi_test {
namespace {

using json = nlohmann::ordered_json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A scenario step that makes the fake print an event on its standard output. The helpers below
// build on it, so a scenario reads as the sequence of events pi would send.
json out(const json& event) { return {{"stdout", event}}; }
const json kReadRaw = {{"read_raw", true}};
json ev(const std::string& type) { return out({{"type", type}}); }
json delta(const std::string& t) {
  return out({{"type", "message_update"}, {"assistantMessageEvent", {{"type", "text_delta"}, {"delta", t}}}});
}
json turnEnd(const json& message) { return out({{"type", "turn_end"}, {"message", message}}); }
// The stop reason marks the turn as failed; the message text becomes the run's error unless a
// later event clears it.
json turnError(const std::string& msg) {
  return turnEnd({{"role", "assistant"}, {"stopReason", "error"}, {"errorMessage", msg}});
}
// Keeps the fake alive after its last event, so the run has to be ended by cancellation, the
// deadline or the guard.
json hang() { return {{"hang", true}}; }

struct Outcome {
  std::vector<Message> messages;
  ::kelm::agent::Result result;
  std::vector<std::string> args;
  std::string stdinRaw;
  bool terminalObserved = false;
};

// Every test gets its own temporary directory, which holds the home, the fake programs and the
// files they record. Log records go to capture_, through which tests see whether a program started
// and under which pid.
class PiBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::kelm::test::MakeTempDir("kelm-pi-");
    ASSERT_FALSE(dir_.empty());
    home_ = dir_ + "/home";
    fs::create_directories(home_);
    env_.Set(test::kHomeVar, home_);
    for (const char* name : {"pi", "omp"}) {
      auto path = test::InstallFakeAgent(dir_ + "/bin", name, "stream");
      ASSERT_TRUE(path.has_value()) << path.error().Message();
    }
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  piBackend backend(const json& scenario, const std::string& exe = "pi") {
    Config cfg;
    if (!exe.empty()) cfg.ExecutablePath = dir_ + "/bin/" + exe;
    cfg.Env[std::string(test::kFakeAgentScenarioVar)] = scenario.dump();
    cfg.Env[std::string(test::kFakeAgentRecordDirVar)] = dir_;
    cfg.Logger = Logger(capture_);
    piBackend b(cfg);
    if (clock_) b.clock = clock_;
    b.turnErrorGrace = grace_;
    return b;
  }

  kelm::Result<Session> Start(const json& scenario, ExecOptions opts = {}, const Context& ctx = Background(),
                              const std::string& prompt = "fix the bug") {
    // The backend object is gone when Start returns, while the run goes on, so the Session must
    // hold whatever the run still needs.
    piBackend b = backend(scenario);
    return b.Execute(ctx, prompt, std::move(opts));
  }

  // Messages is drained to its end before Result is read. Background() is never cancelled, so a
  // run that fails to close either channel hangs the test here. Exactly one Result must come, and
  // afterwards no process of the run may be left.
  Outcome Finish(Session s, const std::string& label = "pi") {
    Outcome o;
    while (auto m = s.Messages->recv(Background())) o.messages.push_back(*m);
    int results = 0;
    while (auto r = s.Result->recv(Background())) {
      o.result = *r;
      ++results;
    }
    EXPECT_EQ(results, 1);
    EXPECT_TRUE(s.Messages->closed());
    EXPECT_TRUE(s.Result->closed());
    EXPECT_TRUE(s.TerminalObserved);
    if (s.TerminalObserved) o.terminalObserved = s.TerminalObserved();
    // The pid comes from the log record of the start. It stays -1 if no such record is found,
    // which the check below reports; the process group is looked up under the same number.
    pid_t pid = -1;
    if (auto started = capture_->Find(label + " started")) {
      if (const auto* p = started->Find("pid")) pid = static_cast<pid_t>(std::stol(p->Text()));
    }
    EXPECT_GT(pid, 0);
    EXPECT_FALSE(test::ProcessGroupAlive(pid)) << "processes of the run are still alive";
    if (auto rec = test::ReadFakeAgentRecord(dir_); rec && !rec->argv.empty()) {
      o.args.assign(rec->argv.begin() + 1, rec->argv.end());
    }
    std::ifstream in(dir_ + "/stdin.raw", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    o.stdinRaw = ss.str();
    return o;
  }

  Outcome Run(const json& scenario, ExecOptions opts = {}) {
    // Drops the records of an earlier run in the same test, so that the start record found by
    // Finish belongs to this one.
    capture_->Clear();
    auto s = Start(scenario, std::move(opts));
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    if (!s) return {};
    return Finish(*s);
  }

  std::string sessionDir() const { return home_ + "/.kelm/pi-sessions"; }
  bool lockFree(const std::string& path) {
    auto l = tryLockPiSessionFile(path);
    if (!l || !l->has_value()) return false;
    releasePiSessionFileLock(**l);
    return true;
  }
  static std::string text(const std::vector<Message>& ms) {
    std::string t;
    for (const auto& m : ms) {
      if (m.Type == MessageText) t += m.Content;
    }
    return t;
  }

  std::string dir_, home_;
  test::ScopedEnv env_{};
  Clock* clock_ = nullptr;
  Duration grace_{0};
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
};

// Two turns in one run: the messages carry the text of both, while Output holds just the last
// turn. Usage is added up per model, so input 10 in each turn gives 20 and output 2 gives 4.
TEST_F(PiBackendTest, TwoTurnsSanitisedTextUsageAndSessionFile) {
  ExecOptions opts;
  // The spaces are there to be trimmed, and --mode with its value further down is there to be
  // dropped, since the backend passes its own. --no-tools has to survive, at the end of the
  // arguments.
  opts.Model = "  anthropic/sonnet ";
  opts.ThinkingLevel = "high";
  opts.CustomArgs = {"--mode", "text", "--no-tools"};
  const json usage = {{"input", 10}, {"output", 2}, {"cacheRead", 3}, {"cacheWrite", 1}, {"totalTokens", 16}};
  // The second turn's pieces join to "secondcall:edit{path:x}<tool_call|> done.", with the markup
  // itself cut between two pieces. Just "second" and " done." may reach the reader of the
  // messages. The last step appends to the file named after --session, standing for the
  // conversation pi stores there.
  Outcome o = Run({kReadRaw, ev("agent_start"), ev("turn_start"), delta("first turn"),
                   turnEnd({{"model", "m1"}, {"usage", usage}, {"stopReason", "toolUse"}}), ev("turn_start"),
                   delta("sec"), delta("ondca"), delta("ll:edit{path:"), delta("x}<tool_call|>"), delta(" done."),
                   turnEnd({{"model", "m1"}, {"usage", usage}}),
                   {{"write_file", "{arg-after:--session}"}, {"text", "{\"turn\":2}\n"}, {"append", true}}},
                  opts);
  EXPECT_EQ(o.result.Status, ResultCompleted) << o.result.Error;
  EXPECT_EQ(o.result.Output, "second done.");
  EXPECT_EQ(text(o.messages), "first turnsecond done.") << "markup never reaches the messages";
  EXPECT_EQ(o.result.Usage, (std::map<std::string, TokenUsage>{
                                {"m1", TokenUsage{.InputTokens = 20, .OutputTokens = 4, .CacheReadTokens = 6,
                                                  .CacheWriteTokens = 2}}}));
  const std::string session = o.result.SessionID;
  EXPECT_EQ(fs::path(session).parent_path(), fs::path(sessionDir()));
  EXPECT_EQ(o.args, (std::vector<std::string>{"-p", "--mode", "json", "--session", session, "--model",
                                              "anthropic/sonnet", "--thinking", "high", "--no-tools"}));
  EXPECT_EQ(o.stdinRaw, "fix the bug");
  std::ifstream in(session);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "{\"turn\":2}\n");
  EXPECT_TRUE(lockFree(session)) << "the lock is released before the Result";
  EXPECT_TRUE(o.terminalObserved);

  // The next run resumes the same file, which keeps pi's conversation.
  opts = {};
  opts.ResumeSessionID = session;
  o = Run({kReadRaw, delta("again")}, opts);
  EXPECT_EQ(o.result.Status, ResultCompleted);
  EXPECT_EQ(o.result.SessionID, session);
  // Index 4 is the value after -p, --mode, json and --session.
  EXPECT_EQ(o.args[4], session);
  EXPECT_FALSE(o.result.ResumeRejected);
}

// Each case pairs a scenario with the status, error and usage it must end in. A run may fail
// though the program exits with 0, and when a turn error meets a failing exit both texts are
// joined with a semicolon.
TEST_F(PiBackendTest, HowRunsEnd) {
  struct Case {
    std::string name;
    json scenario;
    std::string status, error;
    std::map<std::string, TokenUsage> usage;
  };
  const json errEvent = out({{"type", "error"}, {"message", "provider down"}});
  // The first error wins: the second event carries an object as its message and must not replace
  // "provider down". Usage naming no model, in a run given none either, is booked under "unknown".
  const std::vector<Case> cases = {
      {"error event, a second one, clean exit",
       {kReadRaw, errEvent, out({{"type", "error"}, {"message", {{"code", 1}}}})},
       ResultFailed,
       "provider down",
       {}},
      {"turn error then clean exit", {kReadRaw, turnError("overloaded")}, ResultFailed, "overloaded", {}},
      {"turn error without text",
       {kReadRaw, turnEnd({{"stopReason", "error"}})},
       ResultFailed,
       "pi ended the turn with an error",
       {}},
      {"turn error cleared by a retry start", {kReadRaw, turnError("x"), ev("auto_retry_start")}, ResultCompleted, "", {}},
      {"retries exhausted",
       {kReadRaw, out({{"type", "auto_retry_end"}, {"success", false}})},
       ResultFailed,
       "pi exhausted automatic retries",
       {}},
      {"failing exit", {kReadRaw, delta("a"), {{"exit", 1}}}, ResultFailed, "pi exited with error: exit status 1", {}},
      {"turn error and failing exit",
       {kReadRaw, turnError("bad"), {{"exit", 2}}},
       ResultFailed,
       "bad; pi exited with error: exit status 2",
       {}},
      {"usage without a model",
       {kReadRaw, turnEnd({{"usage", {{"input", 4}, {"output", 1}}}})},
       ResultCompleted,
       "",
       {{"unknown", TokenUsage{.InputTokens = 4, .OutputTokens = 1}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Run(c.scenario);
    EXPECT_EQ(o.result.Status, c.status);
    EXPECT_EQ(o.result.Error, c.error);
    EXPECT_EQ(o.result.Usage, c.usage);
    EXPECT_TRUE(o.terminalObserved);
  }
}

// Resolving by the name omp, with no path configured, shows that the program, the log lines and
// the errors follow the label rather than pi.
TEST_F(PiBackendTest, OmpRunsItsOwnProgramUnderItsLabel) {
  env_.Set("PATH", dir_ + "/bin" + platform::PathListSeparator(platform::HostTargetOS()) + "/usr/bin");
  auto b = ResolveBackend("omp", Config{.Env = {{std::string(test::kFakeAgentScenarioVar),
                                                 json{kReadRaw, {{"stderr", "warming up"}}, {{"exit", 3}}}.dump()},
                                                {std::string(test::kFakeAgentRecordDirVar), dir_}},
                                        .Logger = Logger(capture_)});
  ASSERT_TRUE(b) << b.error().Message();
  auto s = (*b)->Execute(Background(), "go", ExecOptions{});
  ASSERT_TRUE(s) << s.error().Message();
  Outcome o = Finish(*s, "omp");
  EXPECT_EQ(o.result.Error, "omp exited with error: exit status 3");
  EXPECT_TRUE(capture_->Find("[omp:stderr] warming up"));
  EXPECT_TRUE(capture_->Find("omp finished"));
  EXPECT_FALSE(capture_->Find("pi started"));

  // The same backend object now fails, so the program is looked up at Execute and not once for
  // good when the backend is resolved.
  env_.Set("PATH", dir_ + "/none");
  auto missing = (*b)->Execute(Background(), "go", ExecOptions{});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("omp executable not found at \"omp\""));
}

// Two kinds of refusal. A blank prompt fails Execute itself, while a resume id outside the session
// directory yields a finished Session whose Result says so, which the caller can treat like a run
// that ended.
TEST_F(PiBackendTest, RefusedBeforeAnythingStarts) {
  auto blank = Start({kReadRaw}, {}, Background(), "  \n ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "pi prompt must not be empty");

  ExecOptions opts;
  opts.ResumeSessionID = dir_ + "/elsewhere/x.jsonl";
  auto s = Start({kReadRaw}, opts);
  ASSERT_TRUE(s) << s.error().Message();
  auto r = s->Result->recv(Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, ResultFailed);
  EXPECT_TRUE(r->ResumeRejected);
  EXPECT_THAT(r->Error, HasSubstr(Quote(opts.ResumeSessionID)));
  EXPECT_FALSE(fs::exists(dir_ + "/elsewhere"));
  EXPECT_FALSE(fs::exists(dir_ + "/argv.json"));
  EXPECT_FALSE(capture_->Find("pi started"));
}

// The session file does not exist yet; its path alone makes the id acceptable. The gate file holds
// the first run open while the second tries the same session.
TEST_F(PiBackendTest, ConcurrentResumesOfOneSession) {
  const std::string session = sessionDir() + "/20250101T000000.000000001.jsonl";
  const std::string gate = dir_ + "/gate";
  ExecOptions opts;
  opts.ResumeSessionID = session;
  auto first = Start({kReadRaw, delta("one"), {{"wait_file", gate}}}, opts);
  ASSERT_TRUE(first) << first.error().Message();
  // A received message shows that the first run is under way, so the second cannot get to the lock
  // before it.
  ASSERT_TRUE(first->Messages->recv(Background()).has_value());

  auto second = Start({kReadRaw}, opts);
  ASSERT_TRUE(second) << second.error().Message();
  auto busy = second->Result->recv(Background());
  ASSERT_TRUE(busy);
  EXPECT_TRUE(busy->ResumeRejectedTransient);
  EXPECT_EQ(busy->Error, "pi session file " + Quote(session) + " is already in use by another execution");
  EXPECT_EQ(capture_->Count("pi started"), 1u) << "the second run starts nothing";
  EXPECT_FALSE(lockFree(session));

  std::ofstream(gate) << "go";
  Outcome o = Finish(*first);
  EXPECT_EQ(o.result.Status, ResultCompleted);
  EXPECT_TRUE(lockFree(session));
}

// The refusal text on standard error turns the failed resume into a rejected one. Without a resume
// id there is nothing to reject, so the second run merely fails.
TEST_F(PiBackendTest, RefusalOnStderrRejectsTheResume) {
  ExecOptions opts;
  opts.ResumeSessionID = sessionDir() + "/20250101T000000.000000002.jsonl";
  Outcome o = Run({kReadRaw, {{"stderr", "Error: Stored session working directory does not exist: /w"}}, {{"exit", 1}}},
                  opts);
  EXPECT_EQ(o.result.Status, ResultFailed);
  EXPECT_TRUE(o.result.ResumeRejected);
  // The same text in a new run rejects nothing.
  o = Run({kReadRaw, {{"stderr", "Error: Stored session working directory does not exist: /w"}}, {{"exit", 1}}});
  EXPECT_FALSE(o.result.ResumeRejected);
}

// Cancelling alone gives an aborted run. With a turn error pending, that error decides: the run is
// failed, keeps the error's text, and TerminalObserved reports true.
TEST_F(PiBackendTest, CancelWithAndWithoutAPendingTurnError) {
  for (bool pending : {false, true}) {
    SCOPED_TRACE(pending);
    capture_->Clear();
    auto [ctx, cancel] = WithCancel(Background());
    json scenario = {kReadRaw, ev("agent_start")};
    if (pending) scenario.push_back(turnError("stuck"));
    // Text after the error does not clear it but only restarts the grace, so it can serve as the
    // sign that the error has been read.
    scenario.push_back(delta("x"));
    scenario.push_back(hang());
    auto s = Start(scenario, {}, ctx);
    ASSERT_TRUE(s) << s.error().Message();
    // Wait for the text, which comes after the turn error.
    while (auto m = s->Messages->recv(Background())) {
      if (m->Type == MessageText) break;
    }
    cancel();
    Outcome o = Finish(*s);
    EXPECT_EQ(o.result.Status, pending ? ResultFailed : ResultAborted);
    EXPECT_EQ(o.result.Error, pending ? "stuck" : "execution cancelled");
    EXPECT_EQ(o.terminalObserved, pending);
  }
}

TEST_F(PiBackendTest, DeadlineOnTheRunClock) {
  FakeClock clock;
  clock_ = &clock;
  ExecOptions opts;
  opts.Timeout = 30min;
  auto s = Start({kReadRaw, ev("agent_start"), hang()}, opts);
  ASSERT_TRUE(s) << s.error().Message();
  // The first message shows that the run is under way before the clock jumps. The timeout is
  // measured on the fake clock, so half an hour passes in one step, and the error prints it with
  // the zero seconds kept.
  ASSERT_TRUE(s->Messages->recv(Background()).has_value());
  clock.Advance(30min);
  Outcome o = Finish(*s);
  EXPECT_EQ(o.result.Status, ResultTimeout);
  EXPECT_EQ(o.result.Error, "pi timed out after 30m0s");
  EXPECT_FALSE(o.terminalObserved);
}

// Follows one error through a held expiry and then a real one. The grace is 5 s on the fake clock,
// and each wait for a timer makes sure the guard has acted on the program's output before time
// moves.
TEST_F(PiBackendTest, GuardStopsATurnErrorFollowedBySilence) {
  FakeClock clock;
  clock_ = &clock;
  grace_ = 5s;
  const std::string gate = dir_ + "/gate";
  // A tool runs while the turn error is pending: the expiry waits for its
  // end, which restarts the full grace.
  auto s = Start({kReadRaw, out({{"type", "tool_execution_start"}, {"toolCallId", "c1"}, {"toolName", "bash"},
                                 {"args", {{"cmd", "ls"}}}}),
                  turnError("model overloaded"), {{"wait_file", gate}},
                  out({{"type", "tool_execution_end"}, {"toolCallId", "c1"}, {"result", {{"ok", true}}}}), hang()});
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE(clock.BlockUntil(1));
  // This expiry finds the tool still running, so the guard keeps the error but has no timer left.
  // The BlockUntil after the gate opens is therefore met by the timer that the tool's end starts.
  clock.Advance(5s);
  EXPECT_FALSE(capture_->Find("pi turn error recovery grace expired; stopping runtime"));
  std::ofstream(gate) << "go";
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(5s);
  Outcome o = Finish(*s);
  EXPECT_TRUE(capture_->Find("pi turn error recovery grace expired; stopping runtime"));
  EXPECT_EQ(o.result.Status, ResultFailed);
  EXPECT_EQ(o.result.Error, "model overloaded");
  EXPECT_TRUE(o.terminalObserved);
  ASSERT_GE(o.messages.size(), 2u);
  EXPECT_EQ(o.messages[0].Type, MessageToolUse);
  EXPECT_EQ(o.messages[0].Input.at("cmd"), "ls");
  EXPECT_EQ(o.messages[1].Output, "{\"ok\":true}");
}

TEST(PiArgsTest, CustomArgumentFilter) {
  struct Case {
    std::vector<std::string> in, want;
    int warnings;
  };
  // In the first case --model and --foo take the word after them and -z stands alone, so hello,
  // @notes.md and baz are dropped with 3 warnings. --mode goes together with its value for 1
  // warning. --list-models takes a following word unless it is a flag or starts with @, whereas
  // --tools takes @file as its value. --provider=x already has its value, so y is left over.
  const std::vector<Case> cases = {
      {{"--model", "x", "hello", "@notes.md", "--foo", "bar", "-z", "baz"}, {"--model", "x", "--foo", "bar", "-z"}, 3},
      {{"--mode", "json", "--verbose"}, {"--verbose"}, 1},
      {{"--list-models", "-v"}, {"--list-models", "-v"}, 0},
      {{"--list-models", "sonnet"}, {"--list-models", "sonnet"}, 0},
      {{"--list-models", "@x"}, {"--list-models"}, 1},
      {{"--provider=x", "y"}, {"--provider=x"}, 1},
      {{"--tools", "@file"}, {"--tools", "@file"}, 0},
      {{""}, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    auto capture = std::make_shared<CaptureHandler>();
    Logger log(capture);
    EXPECT_EQ(filterPiCustomArgs(c.in, &log), c.want);
    EXPECT_EQ(static_cast<int>(capture->Records().size()), c.warnings);
  }
}

// On Windows a resolved .cmd file is replaced by the .ps1 script beside it, run through PowerShell
// with one command string. The upper-case .CMD shows that the extension is matched without regard
// to case.
TEST(PiArgsTest, WindowsCommandRouteQuotesEveryArgument) {
  // Replaces a shared lookup, which the end of the test restores. The checks in between are
  // EXPECTs, which do not return early on failure, so the restoring line is still reached.
  auto previous = setPowerShellLookup([] { return std::optional<std::string>("C:\\PS\\pwsh.exe"); });
  shimSystem sys;
  sys.os = platform::TargetOS::Windows;
  const std::string dir = R"(C:\Program Files\it's npm)";
  sys.isFile = [&](const std::string& p) { return p == dir + R"(\pi.ps1)"; };
  const std::vector<std::string> args = {"-p", "--session", R"(C:\Users\o'neil\pi sessions\s.jsonl)", "--model",
                                         "a;b $(x)"};
  auto [exe, got] = choosePiInvocation("pi", dir + R"(\pi.CMD)", args, nullptr, sys);
  EXPECT_EQ(exe, "C:\\PS\\pwsh.exe");
  // PowerShell takes single-quoted text literally, so the semicolon and $(x) stay plain
  // characters. A quote inside is written twice: it's becomes it''s and o'neil becomes o''neil.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                     R"(& 'C:\Program Files\it''s npm\pi.ps1' '-p' '--session' 'C:\Users\o''neil\pi sessions\s.jsonl' '--model' 'a;b $(x)')"}));

  // Without the script, or under the POSIX rules, pi starts as configured.
  auto [exe2, got2] = choosePiInvocation("pi", R"(C:\elsewhere\pi.cmd)", args, nullptr, sys);
  EXPECT_EQ(exe2, "pi");
  EXPECT_EQ(got2, args);
  sys.os = platform::TargetOS::Posix;
  EXPECT_EQ(choosePiInvocation("pi", dir + R"(\pi.CMD)", args, nullptr, sys).first, "pi");
  setPowerShellLookup(previous);
}


// Everything a line leaves behind: its messages, the run state and the
// guard's pending turn error.
std::string piOutcome(piEventState& s, piTurnErrorGuard& guard, const std::vector<Message>& ms) {
  // finish() stops the guard for good, so a guard can be described only after its line has been
  // handled.
  std::string out = "status=" + s.status + " error=" + s.eventError + " output=" + s.output +
                    " held=" + s.textBuffer + " guard=" + guard.finish().first;
  for (const auto& [model, u] : s.usage) {
    out += fmt::format(" usage[{}]={}/{}/{}/{}", model, u.InputTokens, u.OutputTokens, u.CacheReadTokens,
                       u.CacheWriteTokens);
  }
  for (const auto& m : ms) {
    out += "\n" + m.Type + " content=" + m.Content + " tool=" + m.Tool + " id=" + m.CallID +
           " input=" + nlohmann::json(m.Input).dump() + " output=" + m.Output + " status=" + m.Status;
  }
  return out;
}

// Feeds each line to handlePiLine and handlePiLineGeneral and requires the same outcome from both.
// No expected values are written down: the general reader is the reference, also for malformed
// lines.
TEST(PiEventsTest, LineReadingMatchesTheGeneralReader) {
  // 9007199254740993 is 2^53 + 1, the first positive whole number a double cannot hold, so it
  // shows up a difference in how the readers go through floating point. 18446744073709551615 is
  // 2^64 - 1, beyond a signed 64-bit integer. The last two lines nest 1001 and 999 arrays inside
  // the outer object, which makes 1002 and 1000 levels.
  const std::vector<std::string> lines = {
      // plain events of every kind
      R"({"type":"agent_start"})",
      R"({"type":"turn_start"})",
      R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","contentIndex":0,"delta":"Hel"}})",
      R"({"type":"message_update","assistantMessageEvent":{"type":"thinking_delta","delta":"hm"}})",
      R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"<tool_call>x"}})",
      R"({"type":"message_update","message":{"role":"assistant"}})",
      R"({"type":"tool_execution_start","toolCallId":"c1","toolName":"bash","args":{"command":"ls","timeout":120}})",
      R"({"type":"tool_execution_end","toolCallId":"c1","result":"out\nput","isError":false})",
      R"({"type":"tool_execution_end","toolCallId":"c1","result":{"content":[{"type":"text","text":"é<&>"}],"details":{"exitCode":0,"z":-0,"a":1.50}}})",
      R"({"type":"tool_execution_end","toolCallId":"c1","result":null})",
      R"({"type":"tool_execution_end","toolCallId":"c1","result":{"text":"2024-01-02","n":9007199254740993,"m":-9007199254740992}})",
      R"({"type":"tool_execution_end","toolCallId":"c1"})",
      R"({"type":"tool_execution_end","toolCallId":"c1","result":[1,"two",true]})",
      R"({"type":"turn_end","message":{"role":"assistant","model":"m1","stopReason":"stop","usage":{"input":10,"output":2,"cacheRead":3,"cacheWrite":4,"totalTokens":19}}})",
      R"({"type":"turn_end","message":{"role":"assistant","stopReason":"error","errorMessage":"overloaded"}})",
      R"({"type":"turn_end","message":{"stopReason":"error","usage":{"input":1}}})",
      R"({"type":"turn_end","message":{"stopReason":"toolUse","usage":null}})",
      R"({"type":"turn_end"})",
      R"({"type":"turn_end","message":"not an object"})",
      R"({"type":"auto_retry_end","success":true})",
      R"({"type":"auto_retry_end","success":false,"finalError":"gave up"})",
      R"({"type":"auto_retry_end","success":null})",
      R"({"type":"error","message":"boom"})",
      R"({"type":"error","message":{"code":5,"text":"\"quoted\""}})",
      R"({"type":"error","message":"\"quoted\""})",
      R"({"type":"error","message":7})",
      R"({"type":"error"})",
      R"({"type":"agent_end","messages":[{"role":"user"}]})",
      // escapes and unicode, in values and keys
      R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"a\"b\\c\/d\n\t\u00e9\ud83d\ude00 é"}})",
      R"({"typ\u0065":"message_update","assistantMessageEvent":{"type":"text_delta","d\u0065lta":"escaped keys"}})",
      R"({"Type":"agent_start"})",
      R"({"type":"message_update","AssistantMessageEvent":{"type":"text_delta","delta":"other case"}})",
      R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"lone \ud800 surrogate"}})",
      "{\"type\":\"message_update\",\"assistantMessageEvent\":{\"type\":\"text_delta\",\"delta\":\"bad \xff byte\"}}",
      "\xEF\xBB\xBF" R"({"type":"agent_start"})",
      "  \t" R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"padded"}})" "  \r",
      // repeated members: the last one counts
      R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"first","delta":"second"}})",
      R"({"type":"agent_start","type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"retyped"}})",
      R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"x"},"assistantMessageEvent":null})",
      R"({"type":"tool_execution_end","toolCallId":"c1","result":"first","result":{"b":1,"a":2}})",
      R"({"type":"turn_end","message":{"stopReason":"stop","usage":{"input":1,"input":2}}})",
      R"({"type":"tool_execution_start","toolCallId":"c","args":{"a":1,"a":"dup"}})",
      // integers as the general reader holds them
      R"({"type":"turn_end","message":{"usage":{"input":-0}}})",
      R"({"type":"turn_end","message":{"usage":{"input":1.0}}})",
      R"({"type":"turn_end","message":{"usage":{"output":1e2}}})",
      R"({"type":"turn_end","message":{"usage":{"cacheRead":9007199254740992}}})",
      R"({"type":"turn_end","message":{"usage":{"cacheRead":9007199254740993}}})",
      R"({"type":"turn_end","message":{"usage":{"cacheWrite":-9007199254740993}}})",
      R"({"type":"turn_end","message":{"usage":{"totalTokens":18446744073709551615}}})",
      R"({"type":"turn_end","message":{"usage":{"totalTokens":"12"}}})",
      // tool input keeps the general reader's values
      R"({"type":"tool_execution_start","toolCallId":"t","args":{"z":-0,"a":9007199254740993,"n":{"deep":[1,2.50,"\u00e9"]},"e":1E400}})",
      R"({"type":"tool_execution_start","toolCallId":"t","args":"not an object"})",
      R"({"type":"tool_execution_start","toolCallId":"t","args":null})",
      // members of another type than declared
      R"({"type":"agent_start","toolCallId":5})",
      R"({"type":"agent_start","isError":"no"})",
      R"({"type":"auto_retry_end","success":"yes"})",
      R"({"type":"message_update","assistantMessageEvent":"text"})",
      R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":5}})",
      R"({"type":"turn_end","message":{"role":1}})",
      R"({"type":7})",
      // not an event, or not JSON
      R"({"type":"agent_start"} trailing)",
      R"([{"type":"agent_start"}])",
      "null",
      "42",
      R"("text")",
      R"({"type":"agent_start",)",
      R"({'type':'agent_start'})",
      "",
      "   ",
      R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"too deep"},"x":)" +
          std::string(1001, '[') + std::string(1001, ']') + "}",
      R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"deep enough"},"x":)" +
          std::string(999, '[') + std::string(999, ']') + "}",
  };
  FakeClock clock;
  const auto run = [&](piEventState& s, const std::string& line, bool general) {
    // A fresh guard for each line, so a pending error belongs to that line alone. Zero means the
    // default grace, and as this clock is never advanced no expiry happens.
    piTurnErrorGuard guard(clock, Duration{0}, [] {});
    std::vector<Message> ms;
    const std::function<void(Message)> send = [&](Message m) { ms.push_back(std::move(m)); };
    if (general) {
      handlePiLineGeneral(s, guard, line, send);
    } else {
      handlePiLine(s, guard, line, send);
    }
    return piOutcome(s, guard, ms);
  };
  // These two states live through all the lines, one for each reader. Both must start equal, which
  // is why the second is a copy made before the first is used; the fresh pair in the loop follows
  // the same order.
  piEventState fastRun{.label = "omp", .taskModel = "task-model"};
  piEventState generalRun = fastRun;
  for (const auto& line : lines) {
    // One line on a fresh state, then the same line in a run of all of them.
    piEventState fast{.label = "omp", .taskModel = "task-model"};
    piEventState general = fast;
    EXPECT_EQ(run(fast, line, false), run(general, line, true)) << line.substr(0, 300);
    // Running on a used state can find differences that a single line cannot show, such as held
    // text continued by a later delta or usage added to earlier counts. The failure text is cut at
    // 300 characters because the deeply nested lines hold about 2000 brackets.
    EXPECT_EQ(run(fastRun, line, false), run(generalRun, line, true)) << line.substr(0, 300);
  }
}

}  // namespace
}  // namespace pi_test
}  // namespace kelm::agent
