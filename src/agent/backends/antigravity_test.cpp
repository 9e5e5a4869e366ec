/*
 * Checks the antigravity backend at two levels: its pure helpers directly, and whole runs against
 * a fake agent program that plays a scripted scenario. For a whole run, the fixture passes the
 * scenario through the environment, launches the backend, drains the session's messages and then
 * its result, and checks that the process group and the temporary log are gone. Scenario steps
 * write to standard output and to the log file named on the command line, so the same run can draw
 * its answer, conversation id, model and errors from either source. The log and transcript readers
 * are also called directly on prepared files, some larger than the longest line they accept. The
 * last test feeds identical lines to the one-pass event reader and the general one and requires
 * the same messages and state from both.
 */
#include "agent/backends/antigravity.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/line_scanner.h"
#include "support/fake_agents.h"
#include "support/process_group.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::agent {
namespace antigravity_test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The status is matched without regard to case or surrounding blanks, and an empty one counts as
// completed, so a stream without a result event is not a failure by itself.
TEST(AntigravityHelpersTest, StatusTimeoutAndNetworkRules) {
  for (auto [in, want] : std::vector<std::pair<const char*, std::string>>{{"", "completed"},
                                                                          {" success ", "completed"},
                                                                          {"Completed", "completed"},
                                                                          {"ABORTED", "aborted"},
                                                                          {"timed_out", "timeout"},
                                                                          {"TIMEOUT", "timeout"},
                                                                          {"CANCELED", "cancelled"},
                                                                          {"cancelled", "cancelled"},
                                                                          {"ERROR", "failed"}}) {
    EXPECT_EQ(antigravityResultStatus(in), want) << in;
  }
  // Zero and negative timeouts both mean no limit was asked for, and become the 24 hour default
  // rather than a limit that has already run out.
  EXPECT_EQ(antigravityFormatTimeout(antigravityPrintTimeout(Duration::zero())), "24h0m0s");
  EXPECT_EQ(antigravityFormatTimeout(antigravityPrintTimeout(-5s)), "24h0m0s");
  // 500 ms holds no whole second; the lower bound makes it "1s" instead of "0s".
  EXPECT_EQ(antigravityFormatTimeout(antigravityPrintTimeout(500ms)), "1s");
  EXPECT_EQ(antigravityFormatTimeout(90s), "1m30s");

  // The padding and the lower-case first letter are deliberate: the Runs test sends the same
  // sentence with a capital and no padding, and both must be recognised.
  const char* net = " there was a network issue connecting to the server, please try again. ";
  EXPECT_TRUE(antigravityCompletedDespiteTrailingNetworkError(net, "answer", true));
  // All three conditions are needed: the known network message, an answer that is more than
  // blanks, and a response step that had finished. Dropping any one of them leaves the error
  // standing.
  EXPECT_FALSE(antigravityCompletedDespiteTrailingNetworkError(net, "answer", false));
  EXPECT_FALSE(antigravityCompletedDespiteTrailingNetworkError(net, "  ", true));
  EXPECT_FALSE(antigravityCompletedDespiteTrailingNetworkError("other", "answer", true));

  // An empty list means there is nothing to check against, so any model passes; the run must not
  // be blocked because the listing gave no models.
  EXPECT_FALSE(antigravityModelError("m", {}));
  EXPECT_FALSE(antigravityModelError("b", {"a", "b"}));
  // Model names are compared exactly, so "B" is refused although "b" is listed.
  EXPECT_EQ(antigravityModelError("B", {"a", "b"}).Message(),
            "antigravity model \"B\" is not available from `agy models`; pick one of: a, b");
}

TEST(AntigravityHelpersTest, Args) {
  ExecOptions o;
  o.Model = "m1";
  o.ResumeSessionID = "conv";
#ifdef _WIN32
  // The doubled slash, the "." element and the trailing slash are all cleaned away, and the
  // separators become backslashes, before the directory reaches --add-dir.
  o.Cwd = "C:/work//x/./y/";
  const std::string addDir = "C:\\work\\x\\y";
#else
  // The doubled slash, the "." element and the trailing slash are all cleaned away before the
  // directory reaches --add-dir.
  o.Cwd = "/work//x/./y/";
  const std::string addDir = "/work/x/y";
#endif
  // "-c" is dropped from the extra arguments while the unknown "--keep" passes through.
  o.ExtraArgs = {"-c", "--keep"};
  // Flags the backend sets itself are removed together with the value after them, so neither "x"
  // is left behind as a stray argument. A caller therefore cannot replace the log file the run
  // reads afterwards, nor the prompt.
  o.CustomArgs = {"--log-file", "x", "-p", "x", "--other=1"};
  // Order matters in this comparison: the backend's own flags come first, then what survives of
  // ExtraArgs, then what survives of CustomArgs.
  EXPECT_EQ(buildAntigravityArgs("do it", "/tmp/l.log", 500ms, nullptr, o),
            (std::vector<std::string>{"-p", "do it", "--dangerously-skip-permissions", "--output-format", "stream-json",
                                      "--model", "m1", "--print-timeout", "1s", "--log-file", "/tmp/l.log",
                                      "--conversation", "conv", "--add-dir", addDir, "--keep", "--other=1"}));
  // With default options the model, conversation and directory flags are left out entirely, not
  // passed with empty values.
  EXPECT_EQ(buildAntigravityArgs("p", "l", Duration::zero(), nullptr, {}),
            (std::vector<std::string>{"-p", "p", "--dangerously-skip-permissions", "--output-format", "stream-json",
                                      "--print-timeout", "24h0m0s", "--log-file", "l"}));
}

TEST(AntigravityHelpersTest, ToolSteps) {
  std::map<int64_t, antigravityToolState> states;
  // Step 4 is first seen already finished, with no active update before it, so this one object has
  // to yield both the tool-use and the tool-result message.
  json done = {{"step_type", "tool"}, {"step_index", 4}, {"state", "DONE"},
               {"tool_info",
                {{"name", "run"},
                 {"parameters", {{"CommandLine", "ls"}, {"AbsolutePath", ""}, {"CodeContent", ""}, {"file_path", "k"},
                                 {"TargetFile", "t"}}},
                 {"output", {{"n", 1}}},
                 {"error", {{"type", "Exit"}, {"message", ""}}}}}};
  auto msgs = antigravityToolMessages(done, states);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].Type, MessageToolUse);
  EXPECT_EQ(msgs[0].CallID, "agy-step-4");
  EXPECT_EQ(msgs[0].Tool, "run");
  // CommandLine and CodeContent are renamed, the latter even though it is empty. AbsolutePath and
  // TargetFile keep their own names here, so the file_path value "k" that was already present is
  // not overwritten.
  EXPECT_EQ(msgs[0].Input, (std::map<std::string, json>{{"command", "ls"},
                                                         {"AbsolutePath", ""},
                                                         {"content", ""},
                                                         {"file_path", "k"},
                                                         {"TargetFile", "t"}}));
  EXPECT_EQ(msgs[1].Type, MessageToolResult);
  // The error's message is empty, so its type "Exit" is shown instead; the output, being an object
  // rather than a string, follows on the next line as compact JSON.
  EXPECT_EQ(msgs[1].Output, "Tool error: Exit\n{\"n\":1}");
  EXPECT_TRUE(antigravityToolMessages(done, states).empty());  // one result per step

  // The name may also come from tool_name on the step itself, with no tool_info at all.
  json active = {{"step_type", "tool"}, {"step_index", 5}, {"state", "active"}, {"tool_name", "edit"}};
  EXPECT_EQ(antigravityToolMessages(active, states).size(), 1u);
  EXPECT_TRUE(antigravityToolMessages(active, states).empty());
  // The finishing update carries no name; the result still says "edit" because states remembered
  // it from the active update of step 5. Passing a fresh map for each update would lose that.
  json fin = {{"step_type", "tool"}, {"step_index", 5}, {"state", "done"}, {"tool_info", {{"output", "ok"}}}};
  auto last = antigravityToolMessages(fin, states);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].Tool, "edit");
  EXPECT_EQ(last[0].Output, "ok");
  // Step 6 has no name in the update and none remembered, so it produces no message at all.
  EXPECT_TRUE(antigravityToolMessages({{"step_type", "tool"}, {"step_index", 6}, {"state", "done"}}, states).empty());
}

// Gives each test its own directory holding the fake program, its records and a private temporary
// folder. Tests go through Start and then Finish, which also does the clean-up checks common to
// every run that started.
class AntigravityBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::kelm::test::MakeTempDir("kelm-agy-");
    ASSERT_FALSE(dir_.empty());
    fs::create_directories(dir_ + "/tmp");
    // The run's log file is created under the temporary directory; pointing that at an empty
    // private folder lets a test detect a leftover file simply by asking whether the folder is
    // empty.
    env_.Set("TMPDIR", dir_ + "/tmp");
    auto path = test::InstallFakeAgent(dir_ + "/bin", "agy", "stream");
    ASSERT_TRUE(path.has_value()) << path.error().Message();
    exe_ = *path;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload is used so that a failed removal does not throw out of the teardown.
    fs::remove_all(dir_, ec);
  }
  // Launches one run of the scenario in steps. An empty listed makes the model check accept any
  // model. The backend is a local that is destroyed when Start returns, while the session may
  // still be running, so a run must not depend on the backend object that launched it.
  kelm::Result<Session> Start(const json& steps, ExecOptions opts = {}, std::vector<std::string> listed = {}) {
    env_.Set(std::string(test::kFakeAgentScenarioVar), steps.dump());
    env_.Set(std::string(test::kFakeAgentRecordDirVar), dir_);
    Config cfg;
    cfg.ExecutablePath = exe_;
    cfg.Logger = Logger(capture_);
    antigravityBackend b(cfg);
    // Replaces the catalog lookup with a fixed list, so the model check's answer depends on the
    // test alone.
    b.listModels = [listed](const Context&, const std::string&, const std::vector<std::string>&, const Logger*) {
      std::vector<Model> models;
      for (const auto& id : listed) models.push_back(Model{.ID = id});
      Catalog c;
      c.Models = shareList(std::move(models));
      return kelm::Result<Catalog>(c);
    };
    return b.Execute(Background(), "do it", opts);
  }
  struct Outcome {
    ::kelm::agent::Result result;
    std::vector<Message> messages;
  };
  // Drains the messages until their channel closes and only then reads the result, so a run
  // waiting for room to deliver a tool message is not held up. Both loops rely on the run closing
  // its channels; one left open would hang the test.
  Outcome Finish(Session s) {
    Outcome o;
    while (auto m = s.Messages->recv(Background())) o.messages.push_back(*m);
    // Reading on after the first result proves that there is exactly one and that the channel is
    // closed behind it.
    int results = 0;
    while (auto r = s.Result->recv(Background())) {
      o.result = *r;
      ++results;
    }
    EXPECT_EQ(results, 1);
    // The process id is known only from the backend's own "agy started" log record, so changing
    // that text or its pid field breaks this check. Runs clears the capture before each case so
    // that the record belongs to the current run.
    auto started = capture_->Find("agy started");
    EXPECT_TRUE(started);
    if (started) {
      EXPECT_FALSE(test::ProcessGroupAlive(static_cast<pid_t>(std::stol(started->Find("pid")->Text()))));
    }
    EXPECT_TRUE(fs::is_empty(dir_ + "/tmp"));  // the log file is gone
    return o;
  }
  std::string dir_, exe_;
  test::ScopedEnv env_{};
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
};

json ev(json e) { return {{"stdout", e}}; }
// The log path is chosen by the backend, so the scenario names it through a placeholder that
// stands for the argument after --log-file. Appending lets several steps add to the same log.
json writeLog(const std::string& text) {
  return {{"write_file", "{arg-after:--log-file}"}, {"text", text}, {"append", true}};
}

TEST_F(AntigravityBackendTest, ModelCheckBeforeStart) {
  ExecOptions o;
  o.Model = "m9";
  auto refused = Start({ev({{"event", "result"}, {"result", {{"status", "SUCCESS"}}}})}, o, {"m1", "m2"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "antigravity model \"m9\" is not available from `agy models`; pick one of: m1, m2");
  // The fake program records its arguments in this folder; no record means the refusal came before
  // any process was started.
  EXPECT_FALSE(fs::exists(dir_ + "/argv.json"));
  EXPECT_TRUE(fs::is_empty(dir_ + "/tmp"));

  // The same unlisted "m9" now runs, because the list is empty. Plain text with no result event is
  // still a completed run.
  auto s = Start({{{"stdout_raw", "hi"}}}, o, {});
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(Finish(*s).result.Status, ResultCompleted);
}

TEST_F(AntigravityBackendTest, Runs) {
  const std::string convA = "0a1b2c3d-0000-4000-8000-00000000000a";
  const std::string convB = "0a1b2c3d-0000-4000-8000-00000000000b";
  const std::string data = dir_ + "/data";
  fs::create_directories(data + "/brain/" + convB + "/.system_generated/logs");
  // Only "first" and "second" may survive. "old" comes before the last user input, "not mine" has
  // another source, and the blank line and the line that is not JSON are skipped without ending
  // the reading.
  const std::string transcript =
      json({{"type", "PLANNER_RESPONSE"}, {"source", "MODEL"}, {"status", "DONE"}, {"content", "old"}}).dump() +
      "\n" + json({{"type", "USER_INPUT"}}).dump() + "\n\nnot json\n" +
      json({{"type", "PLANNER_RESPONSE"}, {"source", "MODEL"}, {"status", "DONE"}, {"content", "first"}}).dump() +
      "\n" +
      json({{"type", "PLANNER_RESPONSE"}, {"source", "USER"}, {"status", "DONE"}, {"content", "not mine"}}).dump() +
      "\n" +
      json({{"type", "PLANNER_RESPONSE"}, {"source", "MODEL"}, {"status", "DONE"}, {"content", "second"}}).dump() +
      "\n";
  // Builds one step_update event; members in extra are merged last, so they add to or replace the
  // three common ones.
  auto step = [](int64_t index, const char* type, const char* state, json extra = json::object()) {
    json s = {{"step_index", index}, {"step_type", type}, {"state", state}};
    s.update(extra);
    return ev({{"event", "step_update"}, {"step_update", s}});
  };
  // One scripted run and what its result must hold. Usage is keyed by the model's name, which in
  // the usage case comes from the log's label, since neither the stream nor the options name a
  // model.
  struct Case {
    const char* name;
    json steps;
    std::string status, error, output, session;
    std::map<std::string, TokenUsage> usage;
  };
  // In the usage case step 1 reports twice and the later report replaces the first, so input is 5,
  // not 6. The output of -3 counts as 0, step 3 adds 2 cache reads, and the result event's own 100
  // is not used because the steps reported usage. In the second case the empty id in init wipes
  // "early", and the log's last id, convB, beats convA. In the network case the result's response
  // replaces the streamed "partial".
  const std::vector<Case> cases = {
      {"two plain lines", {{{"stdout_raw", "one"}}, {{"stdout_raw", "two"}}}, "completed", "", "one\ntwo", "", {}},
      {"init clears the id; the log's last id stands in",
       {writeLog("x conversation=" + convA + "\ny conversation=" + convB + "\n"),
        step(0, "agent_response", "active", {{"conversation_id", "early"}, {"text_delta", "hi"}}),
        ev({{"event", "init"}, {"conversation_id", ""}, {"init", {{"model", ""}}}})},
       "completed", "", "hi", convB, {}},
      {"canceled",
       {ev({{"event", "result"}, {"result", {{"status", "CANCELED"}, {"conversation_id", "c9"}}}})},
       "cancelled", "agy returned status CANCELED", "", "c9", {}},
      {"trailing network error after a done response",
       {step(2, "agent_response", "done", {{"text_delta", "partial"}}),
        ev({{"event", "result"},
            {"result",
             {{"status", "ERROR"},
              {"response", "the answer"},
              {"error", "There was a network issue connecting to the server, please try again."}}}})},
       "completed", "", "the answer", "", {}},
      {"transcript answer",
       {writeLog("CLI app data directory: " + data + "\nconversation=" + convB + "\n"),
        {{"write_file", data + "/brain/" + convB + "/.system_generated/logs/transcript.jsonl"}, {"text", transcript}}},
       "completed", "", "first\n\nsecond", convB, {}},
      {"step usage: the later done update counts",
       {writeLog("Propagating selected model override to backend: label=\"Model X\"\n"),
        step(1, "agent_response", "done", {{"usage", {{"input_tokens", 1}}}}),
        step(1, "agent_response", "done", {{"usage", {{"input_tokens", 5}, {"output_tokens", -3}}}}),
        step(3, "agent_response", "done", {{"usage", {{"cache_read_tokens", 2}}}}),
        ev({{"event", "result"}, {"result", {{"status", "SUCCESS"}, {"usage", {{"input_tokens", 100}}}}}})},
       "completed", "", "", "", {{"Model X", TokenUsage{.InputTokens = 5, .CacheReadTokens = 2}}}},
      {"provider error in the log",
       {writeLog("agent executor error:  quota exhausted \n"), {{"stdout_raw", "x"}}},
       "failed", "agy provider error: quota exhausted", "x", "", {}},
      {"exit error", {{{"stderr", "bad"}}, {{"exit", 2}}}, "failed", "agy exited with error: exit status 2; agy stderr: bad",
       "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->Clear();
    auto s = Start(c.steps);
    ASSERT_TRUE(s) << s.error().Message();
    Outcome o = Finish(*s);
    EXPECT_EQ(o.result.Status, c.status);
    EXPECT_EQ(o.result.Error, c.error);
    EXPECT_EQ(o.result.Output, c.output);
    EXPECT_EQ(o.result.SessionID, c.session);
    EXPECT_EQ(o.result.Usage, c.usage);
    // The first message announces the running state. The second line's message carries its own
    // leading newline, so joining the message texts gives exactly the output "one\ntwo".
    if (std::string(c.name) == "two plain lines") {
      ASSERT_EQ(o.messages.size(), 3u);
      EXPECT_EQ(o.messages[0].Status, "running");
      EXPECT_EQ(o.messages[1].Content, "one");
      EXPECT_EQ(o.messages[2].Content, "\ntwo");
    }
  }
}

TEST_F(AntigravityBackendTest, TranscriptNeedsAPlainConversationID) {
  const std::string log = dir_ + "/tmp-log";
  fs::create_directories(dir_ + "/data/brain/x/.system_generated/logs");
  std::ofstream(dir_ + "/data/brain/x/.system_generated/logs/transcript.jsonl")
      << R"({"type":"PLANNER_RESPONSE","source":"MODEL","status":"DONE","content":"leaked"})" << "\n";
  std::ofstream(log) << "CLI app data directory: " << dir_ << "/data/brain/x/.system_generated/logs/../../..\n";
  // Anything that is not a single path element is refused, including a backslash, which is an
  // ordinary file name character on some systems but a separator on Windows.
  for (const char* id : {"..", ".", "x/../x", "a\\b"}) EXPECT_EQ(readAntigravityTranscriptOutput(log, id), "") << id;
  // Reopening the stream truncates the log, so only the new data directory is in force.
  std::ofstream(log) << "CLI app data directory: " << dir_ << "/data\n";
  // The plain id finds the file, and with no user input line in the transcript the answers count
  // from its start.
  EXPECT_EQ(readAntigravityTranscriptOutput(log, "x"), "leaked");
  fs::remove(log);
}

// The transcript holds what the model wrote, bytes that are not UTF-8
// included: its answer is kept with U+FFFD in their place, not lost.
TEST_F(AntigravityBackendTest, TranscriptLinesWithInvalidUTF8AreRead) {
  const std::string log = dir_ + "/tmp-log";
  fs::create_directories(dir_ + "/data/brain/x/.system_generated/logs");
  std::ofstream(dir_ + "/data/brain/x/.system_generated/logs/transcript.jsonl", std::ios::binary)
      << "{\"type\":\"PLANNER_RESPONSE\",\"source\":\"MODEL\",\"status\":\"DONE\",\"content\":\"caf\xe9 \xff!\"}\n";
  std::ofstream(log) << "CLI app data directory: " << dir_ << "/data\n";
  // Each of the two bad bytes is replaced singly: \xe9 would open a longer sequence, but a space
  // follows it, and \xff is never valid. The text around them stays as it was.
  EXPECT_EQ(readAntigravityTranscriptOutput(log, "x"), "caf\xEF\xBF\xBD \xEF\xBF\xBD!");
  fs::remove(log);
}

// Writes after a run of 1 KiB filler lines that takes the file past the
// longest line the readers accept, so only a reader that goes on past that
// much text finds it.
void writePastTheLineCap(const std::string& path, const std::string& before, const std::string& after) {
  std::ofstream f(path, std::ios::binary);
  f << before;
  std::string chunk;
  // One chunk is 1024 lines of 1023 characters plus a newline, which is exactly 1 MiB, and each
  // line stays far below the cap.
  for (int i = 0; i < 1024; ++i) chunk += std::string(1023, 'x') + "\n";
  // The "<=" writes one chunk more than the cap holds: for a cap of 32 MiB that is 33 chunks, so
  // the text in after starts beyond it.
  for (std::size_t mib = 0; mib <= (kLineBufferMax >> 20); ++mib) f << chunk;
  f << after;
  // A fatal assertion needs a function returning void, and it leaves only this helper, not the
  // calling test.
  ASSERT_TRUE(f.good());
}

// A long run's log (and transcript) grows past 32 MiB; what is written after
// that still decides the run.
TEST_F(AntigravityBackendTest, LogAndTranscriptPastTheLineCapAreRead) {
  const std::string conv = "0a1b2c3d-0000-4000-8000-00000000000c";
  const std::string data = dir_ + "/data";
  fs::create_directories(data + "/brain/" + conv + "/.system_generated/logs");
  // The filler lines are not JSON, so the reader must skip each of them between the user input and
  // the late answer.
  writePastTheLineCap(data + "/brain/" + conv + "/.system_generated/logs/transcript.jsonl",
                      json({{"type", "USER_INPUT"}}).dump() + "\n",
                      json({{"type", "PLANNER_RESPONSE"}, {"source", "MODEL"}, {"status", "DONE"}, {"content", "late"}})
                              .dump() +
                          "\n");
  const std::string log = dir_ + "/big.log";
  // The id ending in "aa" comes before the filler as a decoy: a reader that gave up at the cap
  // would return it instead of conv.
  writePastTheLineCap(log, "conversation=0a1b2c3d-0000-4000-8000-0000000000aa\n",
                      "CLI app data directory: " + data + "\n" +
                          "Propagating selected model override to backend: label=\"Model Y\"\n" +
                          "Print mode: timed out after 3 polls\n" + "agent executor error: boom\r\n" +
                          "x conversation=" + conv + " y\n");
  EXPECT_EQ(readAntigravityConversationID(log), conv);
  EXPECT_EQ(readAntigravityAppDataDir(log), data);
  // The log line ends in "\r\n"; the carriage return must not become part of the error text.
  EXPECT_EQ(antigravityProviderError(log), "boom");
  EXPECT_TRUE(antigravityPrintTimedOut(log));
  // The label in the log is preferred over the model the task asked for, since it tells what was
  // really used.
  EXPECT_EQ(readAntigravitySelectedModel(log, "", "task"), "Model Y");
  EXPECT_EQ(readAntigravityTranscriptOutput(log, conv), "late");

  // The whole run: the provider error after the cap fails it, and the
  // conversation id comes from there too.
  const std::string failing = dir_ + "/failing.log";
  writePastTheLineCap(failing, "", "agent executor error: quota exhausted\nconversation=" + conv + "\n");
  // The large log is prepared beforehand and copied to the path the backend passed, so the run
  // reads it as its own.
  auto s = Start({{{"copy_file", failing}, {"to", "{arg-after:--log-file}"}}, {{"stdout_raw", "partial"}}});
  ASSERT_TRUE(s) << s.error().Message();
  Outcome o = Finish(*s);
  // The provider error decides the status even though the stream had already carried some answer
  // text.
  EXPECT_EQ(o.result.Status, ResultFailed);
  EXPECT_EQ(o.result.Error, "agy provider error: quota exhausted");
  EXPECT_EQ(o.result.SessionID, conv);
}

// One log line longer than any line the reader holds (a tool's output logged
// whole) is passed over, never read in part: what the log says after it
// still counts.
TEST_F(AntigravityBackendTest, LogLineOverTheCapIsSkipped) {
  const std::string conv = "0a1b2c3d-0000-4000-8000-00000000000d";
  const std::string log = dir_ + "/overlong.log";
  {
    // The inner block closes the stream before the readers open the file, so buffered text has
    // reached it.
    std::ofstream f(log, std::ios::binary);
    f << "conversation=0a1b2c3d-0000-4000-8000-0000000000aa\n";
    // The overlong line starts with the very prefix the reader looks for; reading even its
    // beginning would give this path instead of "/after".
    f << "CLI app data directory: /inside/the/long/line ";
    const std::string mib(std::size_t(1) << 20, 'x');
    // The blocks hold no newline, so this makes a single line at least 1 MiB past the cap.
    for (std::size_t i = 0; i <= (kLineBufferMax >> 20); ++i) f << mib;
    f << "\nCLI app data directory: /after\nagent executor error: after it\nx conversation=" << conv << "\n";
    ASSERT_TRUE(f.good());
  }
  EXPECT_EQ(readAntigravityAppDataDir(log), "/after");
  EXPECT_EQ(readAntigravityConversationID(log), conv);
  EXPECT_EQ(antigravityProviderError(log), "after it");
  fs::remove(log);
}

}  // namespace
}  // namespace antigravity_test
}  // namespace kelm::agent

namespace kelm::agent {
namespace antigravity_test {
namespace {

TEST_F(AntigravityBackendTest, CommandScriptRefusedUnderWindowsRules) {
  // The upper-case extension checks that a command script is recognised whatever the case of its
  // name.
  fs::copy_file(exe_, dir_ + "/bin/agy.CMD");
  Config cfg;
  cfg.ExecutablePath = dir_ + "/bin/agy.CMD";
  cfg.Logger = Logger(capture_);
  antigravityBackend b(cfg);
  // Setting the target system makes the Windows rules apply on whichever host runs the test.
  b.os = platform::TargetOS::Windows;
  // Notes whether the model lister was called; the script refusal has to come before it, because
  // listing models could itself mean running the program.
  bool listed = false;
  b.listModels = [&](const Context&, const std::string&, const std::vector<std::string>&, const Logger*) {
    listed = true;
    return kelm::Result<Catalog>(Catalog{});
  };
  ExecOptions o;
  o.Model = "m";
  // The prompt is passed as an argument, and "&" separates commands for the Windows command
  // interpreter, which is why a script is refused rather than started.
  auto s = b.Execute(Background(), "x & calc", o);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), ::testing::HasSubstr("refusing to start command script"));
  EXPECT_FALSE(listed);
  EXPECT_TRUE(fs::is_empty(dir_ + "/tmp"));
}

}  // namespace
}  // namespace antigravity_test
}  // namespace kelm::agent

namespace kelm::agent {
namespace antigravity_test {
namespace {

TEST_F(AntigravityBackendTest, CancelledRunIsAbortedAndCleansUp) {
  // The scenario reports one active tool step and then hangs, so the run can end only through the
  // cancellation.
  env_.Set(std::string(test::kFakeAgentScenarioVar),
           json::array({ev({{"event", "step_update"},
                            {"step_update",
                             {{"step_index", 0}, {"step_type", "tool"}, {"state", "active"}, {"tool_name", "run"}}}}),
                         {{"hang", true}}})
               .dump());
  Config cfg;
  cfg.ExecutablePath = exe_;
  cfg.Logger = Logger(capture_);
  antigravityBackend b(cfg);
  auto [ctx, cancel] = WithCancel(Background());
  auto s = b.Execute(ctx, "do it", {});
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE(s->Messages->recv(Background()));  // running
  // Waiting for the tool message before cancelling ensures that the program is up and its output
  // is being read; cancelling earlier could test a run that had hardly begun.
  auto tool = s->Messages->recv(Background());
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->CallID, "agy-step-0");
  cancel();
  // Finish adds the main clean-up checks: the hanging process group must be gone and the log
  // removed although the program never exited by itself.
  Outcome o = Finish(*s);
  EXPECT_EQ(o.result.Status, ResultAborted);
  EXPECT_EQ(o.result.Error, "execution cancelled");
}


// Everything lines leave behind: their messages and the run state.
std::string agyOutcome(const antigravityEventState& s, const std::vector<Message>& ms, bool more) {
  // Everything is flattened into one string so that a single comparison covers messages and state,
  // and a failure prints both sides in full.
  std::string out = "output=" + s.output + " session=" + s.sessionID + " model=" + s.initModel +
                    " result=" + s.resultStatus + "/" + s.resultResponse + "/" + s.resultError +
                    fmt::format(" usage={}/{}/{}/{} response={} done={} more={}", s.resultUsage.InputTokens,
                                s.resultUsage.OutputTokens, s.resultUsage.CacheReadTokens,
                                s.resultUsage.CacheWriteTokens, s.responseIndex, s.responseDone, more);
  // std::map iterates in key order, so equal states give equal text whatever order the steps
  // arrived in.
  for (const auto& [i, t] : s.tools) out += fmt::format(" tool[{}]={}/{}", i, t.name, t.done);
  for (const auto& [i, u] : s.stepUsage) {
    out += fmt::format(" step[{}]={}/{}/{}/{}", i, u.InputTokens, u.OutputTokens, u.CacheReadTokens, u.CacheWriteTokens);
  }
  // Messages are written in arrival order, so a swapped tool use and result would show up as a
  // difference.
  for (const auto& m : ms) {
    out += "\n" + m.Type + " content=" + m.Content + " tool=" + m.Tool + " id=" + m.CallID +
           " input=" + nlohmann::json(m.Input).dump() + " output=" + m.Output;
  }
  return out;
}

TEST(AntigravityEventsTest, LineReadingMatchesTheGeneralReader) {
  // Members are spliced in as raw text, because building them through a JSON object would drop
  // repeated names and normalise escapes and number spellings such as -0, 11.0 and 1e2, which are
  // the point of many lines below.
  const auto step = [](const std::string& members) {
    return R"({"event":"step_update","step_update":{)" + members + "}}";
  };
  const std::vector<std::string> lines = {
      // plain events of every kind
      R"({"event":"init","conversation_id":"c1","init":{"model":"gemini"}})",
      step(R"("step_index":1,"step_type":"agent_response","state":"active","text_delta":"Hel","conversation_id":"c2")"),
      step(R"("step_index":2,"step_type":"tool","state":"active","tool_name":"run_command","tool_info":{"name":"x","parameters":{"CommandLine":"ls","Cwd":"/w","n":-0,"big":18446744073709551615}})"),
      step(R"("step_index":2,"step_type":"tool","state":"done","tool_info":{"name":"run_command","output":"out\nput"})"),
      step(R"("step_index":3,"step_type":"tool","state":"DONE","tool_info":{"name":"view","output":{"b":[1,2.50,-0],"a":"é"},"error":{"type":"E","message":"bad"}})"),
      step(R"("step_index":4,"step_type":"tool","state":"done","tool_info":{"name":"v","error":"text","output":null})"),
      step(R"("step_index":5,"step_type":"tool","state":"done","tool_info":"not an object")"),
      step(R"("step_index":-1,"step_type":"tool","state":"active","tool_name":"t")"),
      step(R"("step_index":6,"step_type":"agent_response","state":"done","usage":{"input_tokens":10,"output_tokens":2,"cache_read_tokens":3,"cache_write_tokens":-4})"),
      step(R"("step_index":6,"step_type":"agent_response","state":"done","usage":"none")"),
      R"({"event":"result","result":{"status":"SUCCESS","response":"Done.","error":"","conversation_id":"c3","usage":{"input_tokens":7}}})",
      R"({"event":"result","result":"not an object"})",
      R"({"event":"step_update","step_update":[1]})",
      R"({"event":"something_new","x":1})",
      // text lines, and JSON that is no event
      "plain text line",
      R"({"no":"event"})",
      R"({"event":5})",
      "42",
      "[1,2]",
      R"({"event":"init",)",
      "",
      // escapes, unicode and letter case in names
      step(R"("step_index":7,"step_type":"agent_response","state":"active","text_delta":"a\"b\\c\u00e9\ud83d\ude00")"),
      R"({"Event":"init","conversation_id":"folded"})",
      R"({"event":"init","Conversation_Id":"folded","init":{"MODEL":"m"}})",
      R"({"event":"init","conversation_id":"exact","CONVERSATION_ID":"folded"})",
      R"({"ev\u0065nt":"init","conversation_id":"escaped"})",
      step(R"("step_index":8,"STEP_TYPE":"tool","state":"active","tool_name":"t")"),
      step(R"("step_index":9,"step_type":"tool","state":"active","tool_info":{"Name":"folded"})"),
      R"({"event":"init","conversation_\u212aey":"kelvin"})",
      "{\"event\":\"init\",\"conversation_id\":\"bad \xff byte\"}",
      "\xEF\xBB\xBF" R"({"event":"init","conversation_id":"bom"})",
      // repeated members and nulls
      R"({"event":"init","conversation_id":"first","conversation_id":"second"})",
      R"({"event":"init","conversation_id":"x","conversation_id":null})",
      step(R"("step_index":10,"step_type":"agent_response","state":"active","text_delta":"a","text_delta":5)"),
      // integers as the general reader holds them
      step(R"("step_index":-0,"step_type":"agent_response","state":"done","usage":{"input_tokens":1})"),
      step(R"("step_index":11.0,"step_type":"agent_response","state":"done","usage":{"input_tokens":1})"),
      step(R"("step_index":12,"step_type":"agent_response","state":"done","usage":{"input_tokens":1e2,"output_tokens":-0})"),
      step(R"("step_index":13,"step_type":"agent_response","state":"done","usage":{"input_tokens":18446744073709551615})"),
      step(R"("step_index":14,"step_type":"agent_response","state":"done","usage":{"input_tokens":99999999999999999999})"),
  };
  // Reads one line with the chosen reader and returns its outcome. The state is passed by
  // reference, so the caller decides whether it starts fresh or carries on from earlier lines.
  const auto run = [](antigravityEventState& s, const std::string& line, bool general) {
    std::vector<Message> ms;
    const std::function<void(Message)> offer = [&](Message m) { ms.push_back(std::move(m)); };
    // Both callbacks append to the same list, which keeps the relative order of text and tool
    // messages. Returning true means there is always room, so a run stopped by a refused delivery
    // is not exercised here.
    const std::function<bool(Message)> deliver = [&](Message m) {
      ms.push_back(std::move(m));
      return true;
    };
    bool more = general ? handleAntigravityLineGeneral(s, line, offer, deliver)
                        : handleAntigravityLine(s, line, offer, deliver);
    return agyOutcome(s, ms, more);
  };
  // These two states live through the whole loop, one for each reader, and must never be shared,
  // or the second reader would see the first one's steps as already reported.
  antigravityEventState fastRun, generalRun;
  for (const auto& line : lines) {
    // One line on a fresh state, then the same line in a run of all of them.
    antigravityEventState fast, general;
    // A fresh state shows a difference caused by the line alone.
    EXPECT_EQ(run(fast, line, false), run(general, line, true)) << line.substr(0, 300);
    // The running state catches what depends on earlier lines, such as the finished step 2 whose
    // tool use was already sent, or step 6 reporting unusable usage after a valid one.
    EXPECT_EQ(run(fastRun, line, false), run(generalRun, line, true)) << line.substr(0, 300);
  }
}

}  // namespace
}  // namespace antigravity_test
}  // namespace kelm::agent
