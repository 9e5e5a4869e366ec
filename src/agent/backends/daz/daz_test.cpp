/*
 * Runs the daz backend against a fake agent executable that plays a JSON script of steps, and
 * checks the session's messages and result, the arguments and standard input the child received,
 * and the log records. A run goes through Start, which puts the script and the record directory in
 * the environment and calls Execute, and then through Finish, which drains the messages, takes the
 * single result and checks that the process group is gone. The model listing is tested with the
 * same kind of script but without a session. The log capture is shared by the runs of a test and
 * is also where the child's pid comes from.
 */
#include "agent/backends/daz/daz.h"

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/models/list_models.h"
#include "support/fake_agents.h"
#include "support/process_group.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::agent {
namespace daz_test {
namespace {

using json = nlohmann::ordered_json;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Placed ahead of the first output in the session scripts, so that the fake answers only once the
// execute frame has reached it.
const json kReadExecute = {{"read_until", {{"type", "execute"}}}};
// Turns the fields into one stdout step with protocol version 1 in front: type ready becomes
// {"stdout":{"v":1,"type":"ready"}}. Steps with another version are written out by hand in the
// cases.
json frame(json f) {
  json out = {{"v", 1}};
  for (auto& [k, v] : f.items()) out[k] = v;
  return {{"stdout", out}};
}
// The runtime name matters: a ready frame that names another runtime does not count as ready, as a
// case below shows.
const json kReady = frame({{"type", "ready"}, {"runtime", "daz"}});

class DazBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is new for each test and holds both the installed fake and the records it
    // writes, so TearDown removes everything in one go.
    dir_ = ::kelm::test::MakeTempDir("kelm-daz-");
    ASSERT_FALSE(dir_.empty());
    auto path = test::InstallFakeAgent(dir_ + "/bin", "daz", "stream");
    ASSERT_TRUE(path.has_value()) << path.error().Message();
    exe_ = *path;
  }
  void TearDown() override {
    // With an error_code a failed removal is ignored instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Executes one run of the script. No environment is set in the Config, so the fake learns its
  // script from this process's environment, which has to be set before Execute. The default task
  // id goes out as the request id, which the cancel test checks.
  kelm::Result<Session> Start(const json& steps, ExecOptions opts = {}, const Context& ctx = Background(),
                              std::string taskID = "task-1") {
    env_.Set(std::string(test::kFakeAgentScenarioVar), steps.dump());
    env_.Set(std::string(test::kFakeAgentRecordDirVar), dir_);
    Config cfg;
    cfg.ExecutablePath = exe_;
    cfg.Logger = Logger(capture_);
    cfg.TaskID = std::move(taskID);
    // The backend is a local and is gone when Start returns, so the session has to work without
    // it.
    dazBackend b(cfg);
    if (clock_) b.clock = clock_;
    return b.Execute(ctx, "do it", opts);
  }
  struct Outcome {
    ::kelm::agent::Result result;
    std::vector<Message> messages;
  };
  // Reads both channels until they close, so it returns only when the run is over. Counting up to
  // the close of Result shows that exactly one result was sent, neither none nor a second one.
  Outcome Finish(Session s) {
    Outcome o;
    while (auto m = s.Messages->recv(Background())) o.messages.push_back(*m);
    int results = 0;
    while (auto r = s.Result->recv(Background())) {
      o.result = *r;
      ++results;
    }
    EXPECT_EQ(results, 1);
    EXPECT_FALSE(test::ProcessGroupAlive(pid()));
    return o;
  }
  // Gives -1 when no start was logged.
  pid_t pid() {
    auto started = capture_->Find("daz started");
    return started ? static_cast<pid_t>(std::stol(started->Find("pid")->Text())) : -1;
  }
  std::string dir_, exe_;
  // Borrowed, not owned. Null leaves the backend on its own clock.
  Clock* clock_ = nullptr;
  test::ScopedEnv env_{};
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
};

// One full turn with disturbances: text for another request is dropped, frames without a request
// id are accepted, usage that arrives after the result still counts, and the unparsable line is
// only counted.
TEST_F(DazBackendTest, ExecuteFrameAndResultFrame) {
  ExecOptions opts;
  // The first plain slash separates provider and id, and %2F is a slash inside the id. So
  // openai/gpt%2F5 is sent as provider openai with id gpt/5.
  opts.Model = "openai/gpt%2F5";
  opts.Cwd = dir_;
  // The empty task id makes the backend choose a request id of its own, recognised below by its
  // prefix.
  auto s = Start(
      {kReadExecute, kReady, frame({{"type", "session"}, {"session_id", "s1"}}),
       frame({{"type", "text"}, {"content", "mine"}}),
       frame({{"type", "text"}, {"content", "foreign"}, {"request_id", "someone-else"}}),
       frame({{"type", "usage"}, {"provider", "openai"}, {"model", "gpt/5"}, {"input_tokens", 2}}),
       frame({{"type", "result"}, {"status", "completed"}, {"output", "done"}}),
       frame({{"type", "usage"}, {"model", "local"}, {"output_tokens", 7}}), {{"stdout_raw", "garbage"}},
       {{"exit", 1}}},
      opts, Background(), /*taskID=*/"");
  ASSERT_TRUE(s) << s.error().Message();
  Outcome o = Finish(*s);
  EXPECT_EQ(o.result.Status, ResultCompleted) << o.result.Error;  // the exit status does not undo the result
  EXPECT_EQ(o.result.Output, "done");
  EXPECT_EQ(o.result.SessionID, "s1");
  // The key is provider/model, or the model alone when the frame names no provider: openai with
  // gpt/5 gives openai/gpt/5, while local stays local.
  EXPECT_EQ(o.result.Usage, (std::map<std::string, TokenUsage>{{"openai/gpt/5", TokenUsage{.InputTokens = 2}},
                                                               {"local", TokenUsage{.OutputTokens = 7}}}));
  // The foreign text would have made this three.
  ASSERT_EQ(o.messages.size(), 2u);
  EXPECT_EQ(o.messages[1].Content, "mine");

  auto rec = test::ReadFakeAgentRecord(dir_);
  ASSERT_TRUE(rec) << rec.error().Message();
  EXPECT_EQ(std::vector<std::string>(rec->argv.begin() + 1, rec->argv.end()),
            (std::vector<std::string>{"--profile", "kelm", "--stdio"}));
  ASSERT_EQ(rec->stdin_lines.size(), 1u);
  const auto& exec = rec->stdin_lines[0];
  EXPECT_THAT(exec["request_id"].get<std::string>(), StartsWith("kelm-"));
  EXPECT_EQ(exec["model"], (nlohmann::json{{"provider", "openai"}, {"id", "gpt/5"}}));
  // With no MCP configuration the field is still sent, as an empty array.
  EXPECT_EQ(exec["mcp_servers"], nlohmann::json::array());
  EXPECT_EQ(exec["cwd"], dir_);
  auto fin = capture_->Find("daz finished");
  ASSERT_TRUE(fin);
  // The seven are ready, session, two texts, two usages and the result. The foreign text is
  // counted although it is dropped, and the garbage line counts only as invalid.
  EXPECT_EQ(fin->Find("frames")->Text(), "7");
  EXPECT_EQ(fin->Find("invalid_frames")->Text(), "1");
}

// Each case ends as failed, and the error text tells which cause was chosen. A version 2 frame is
// passed over while the stream goes on, and becomes the error only when no usable result follows
// it, as the first two cases show together.
TEST_F(DazBackendTest, EndsWithoutAResult) {
  struct Case {
    const char* name;
    json steps;
    std::string status, error;
  };
  // A nonzero exit is reported with its status and the stderr text, a zero exit as a missing
  // terminal result. Code and message are joined in the same way for a result and for a protocol
  // error: E1 and broke give "E1: broke".
  const std::vector<Case> cases = {
      {"other version then result",
       {kReadExecute, {{"stdout", {{"v", 2}, {"type", "ready"}}}}, kReady,
        frame({{"type", "result"}, {"status", "failed"}, {"error", {{"code", "E1"}, {"message", "broke"}}}})},
       "failed", "E1: broke"},
      {"other version only", {kReadExecute, kReady, {{"stdout", {{"v", 2}, {"type", "result"}}}}}, "failed",
       "daz returned unsupported protocol version 2"},
      {"ready for another runtime", {kReadExecute, frame({{"type", "ready"}, {"runtime", "other"}})}, "failed",
       "daz exited before the runtime protocol became ready"},
      {"exit error", {kReadExecute, kReady, {{"stderr", "boom"}}, {{"exit", 3}}}, "failed",
       "daz exited with error: exit status 3; daz stderr: boom"},
      {"clean exit", {kReadExecute, kReady}, "failed", "daz exited without a terminal result"},
      {"protocol error", {kReadExecute, kReady, frame({{"type", "protocol_error"}, {"code", "c"}, {"message", "m"}})},
       "failed", "c: m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Otherwise pid() in Finish could find the start record of an earlier case.
    capture_->Clear();
    auto s = Start(c.steps);
    ASSERT_TRUE(s) << s.error().Message();
    Outcome o = Finish(*s);
    EXPECT_EQ(o.result.Status, c.status);
    EXPECT_EQ(o.result.Error, c.error);
  }
}

// Bad options make Execute itself fail, so there is no session and no result to read.
TEST_F(DazBackendTest, StartRefusals) {
  struct Case {
    const char* model;
    const char* mcp;
    std::string error;
  };
  // The first case leaves the model empty, which is accepted, so the MCP error is the one reached.
  // In the second, gpt has no slash and therefore no provider.
  const std::vector<Case> cases = {
      {"", R"({"mcpServers":{"ev":{"type":"sse","url":"https://h/sse"}}})",
       "daz: invalid mcp_config: daz MCP server \"ev\" uses SSE, but the DAZ runtime supports stdio and streamable "
       "HTTP only"},
      {"gpt", "", "daz model must use the provider/model ID advertised by DAZ"},
  };
  for (const auto& c : cases) {
    ExecOptions opts;
    opts.Model = c.model;
    opts.McpConfig = c.mcp;
    auto s = Start({kReadExecute}, opts);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.error);
    // The directory is new for this test, so the file could only come from a run started here.
    EXPECT_FALSE(fs::exists(dir_ + "/argv.json"));  // nothing was started
  }
}

// Cancelling sends a cancel frame and then waits kDazCancelGrace before ending the process by
// force. With a fake clock the test can stop just short of that moment and look.
TEST_F(DazBackendTest, CancelAsksFirstThenEndsTheTreeOnTheClock) {
  FakeClock clock;
  clock_ = &clock;
  auto [ctx, cancel] = WithCancel(Background());
  // The runtime ignores both the cancel frame and the terminate signal, and
  // keeps reading (so every line sent is recorded) until it is killed.
  auto s = Start({{{"ignore_term", true}}, kReadExecute, kReady, frame({{"type", "session"}, {"session_id", "s"}}),
                  {{"read_eof", true}}},
                 {}, ctx);
  ASSERT_TRUE(s) << s.error().Message();
  // A message can arrive only after the fake has read the execute frame and answered, so the
  // cancel comes second on standard input.
  ASSERT_TRUE(s->Messages->recv(Background()));
  cancel();
  // Time advanced before the timer exists would not count towards the grace, so wait until the
  // backend is blocked on the clock.
  ASSERT_TRUE(clock.BlockUntil(1));  // the cancel grace
  // One millisecond before the grace ends nothing may have been killed. The real sleep gives a
  // kill that comes too early time to show.
  clock.Advance(kDazCancelGrace - 1ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(s->Result->try_recv().has_value());
  EXPECT_TRUE(test::ProcessGroupAlive(pid()));
  // More waits on the clock follow once the grace is over, and one large step could pass before a
  // later timer is set. The thread therefore keeps moving the clock in 10 ms steps while Finish
  // blocks.
  std::atomic<bool> done{false};
  std::thread pump([&] {
    while (!done.load()) {
      clock.Advance(10ms);
      std::this_thread::sleep_for(1ms);
    }
  });
  Outcome o = Finish(*s);
  // Must come before the join, or the pump would loop for ever.
  done = true;
  pump.join();
  EXPECT_EQ(o.result.Status, ResultCancelled);
  EXPECT_EQ(o.result.Error, "daz execution cancelled");
  EXPECT_EQ(o.result.SessionID, "s");
  auto rec = test::ReadFakeAgentRecord(dir_);
  ASSERT_TRUE(rec) << rec.error().Message();
  // The execute frame comes first, then the cancel frame with the same request id.
  ASSERT_EQ(rec->stdin_lines.size(), 2u);
  EXPECT_EQ(rec->stdin_lines[1], (nlohmann::json{{"v", 1}, {"type", "cancel"}, {"request_id", "task-1"}}));
}

// Runs on the backend's own clock: the fake answers the cancel frame with a result and its script
// ends, so the grace need not run out.
TEST_F(DazBackendTest, RuntimeThatHonoursCancelReportsItsOwnResult) {
  auto [ctx, cancel] = WithCancel(Background());
  auto s = Start({kReadExecute, kReady, frame({{"type", "session"}, {"session_id", "s"}}),
                  {{"read_until", {{"type", "cancel"}}}}, frame({{"type", "result"}, {"status", "cancelled"}})},
                 {}, ctx);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE(s->Messages->recv(Background()));
  cancel();
  Outcome o = Finish(*s);
  EXPECT_EQ(o.result.Status, ResultCancelled);
  EXPECT_EQ(o.result.SessionID, "s");
}

}  // namespace
}  // namespace daz_test
}  // namespace kelm::agent

namespace kelm::agent {
namespace daz_test {
namespace {

// The unparsable line and the version 2 frame are skipped, and the models of the remaining frames
// are joined in the order they arrive.
TEST_F(DazBackendTest, ModelListing) {
  const json listing = {
      {{"stdout_raw", "not a frame"}},
      {{"stdout",
        {{"v", 1},
         {"type", "models"},
         {"models",
          {{{"id", "gpt/5"}, {"label", "GPT 5"}, {"provider", "openai"}, {"default", true},
            {"thinking", {{"supported_levels", {{{"value", "high"}, {"label", "High"}}}}, {"default_level", "high"}}}},
           {{"id", "m2"}, {"thinking", {{"supported_levels", json::array()}, {"default_level", "x"}}}}}}}}},
      {{"stdout", {{"v", 2}, {"type", "models"}, {"models", {{{"id", "ignored"}}}}}}},
      {{"stdout", {{"v", 1}, {"type", "models"}, {"models", {{{"id", "m3"}}}}}}},
  };
  struct Case {
    const char* name;
    json steps;
    std::vector<std::string> ids;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"frames add up", listing, {"gpt/5", "m2", "m3"}, ""},
      {"no models frame", {{{"stdout", {{"v", 1}, {"type", "ready"}}}}}, {}, "daz returned an empty model catalog"},
      {"exit error", {{{"exit", 2}}}, {}, "exit status 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.Set(std::string(test::kFakeAgentScenarioVar), c.steps.dump());
    env_.Set(std::string(test::kFakeAgentRecordDirVar), dir_);
    // Listing is asked for by arguments alone, so these scripts have no step that reads standard
    // input.
    Command cmd;
    cmd.Path = exe_;
    auto got = discoverDazModels(Background(), cmd);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    std::vector<std::string> ids;
    for (const auto& m : *got) ids.push_back(m.ID);
    EXPECT_EQ(ids, c.ids);
    // Only the first case gets this far, so the entries are gpt/5, m2 and m3 in that order.
    const Model& first = (*got)[0];
    EXPECT_EQ(first.Label, "GPT 5");
    EXPECT_EQ(first.Provider, "openai");
    EXPECT_TRUE(first.Default);
    ASSERT_TRUE(first.Thinking);
    EXPECT_EQ(first.Thinking->SupportedLevels, (std::vector<ThinkingLevel>{{"high", "High", ""}}));
    EXPECT_EQ(first.Thinking->DefaultLevel, "high");
    // m2 has a default level but an empty list of levels, and the whole thinking entry is dropped.
    EXPECT_FALSE((*got)[1].Thinking);  // no level named
    auto rec = test::ReadFakeAgentRecord(dir_);
    ASSERT_TRUE(rec);
    EXPECT_EQ(std::vector<std::string>(rec->argv.begin() + 1, rec->argv.end()),
              (std::vector<std::string>{"--profile", "kelm", "--list-models"}));
  }

  // The model catalogs reach the same listing through their dispatch table.
  env_.Set(std::string(test::kFakeAgentScenarioVar), listing.dump());
  auto catalog = ListModels(Background(), "daz", exe_, {}, nullptr);
  ASSERT_TRUE(catalog) << catalog.error().Message();
  ASSERT_NE(catalog->Models, nullptr);
  std::vector<std::string> ids;
  for (const auto& m : *catalog->Models) ids.push_back(m.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"gpt/5", "m2", "m3"}));
}

}  // namespace
}  // namespace daz_test
}  // namespace kelm::agent
