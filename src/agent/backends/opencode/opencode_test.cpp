#include "agent/backends/opencode/opencode.h"

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/backends/opencode/opencode_mcp.h"
#include "agent/registry.h"
#include "support/fake_agents.h"
#include "support/process_group.h"
#include "support/temp_dir.h"

namespace kelm::agent {
namespace opencode_test {
namespace {

using json = nlohmann::ordered_json;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

json out(const json& event) { return {{"stdout", event}}; }
const json kReadRaw = {{"read_raw", true}};
json stepStart(const std::string& sid = "ses_1") {
  json e = {{"type", "step_start"}};
  if (!sid.empty()) e["sessionID"] = sid;
  return out(e);
}
json text(const std::string& t) { return out({{"type", "text"}, {"part", {{"text", t}}}}); }
json stepFinish(const json& tokens = nullptr) {
  json part = {{"reason", "stop"}};
  if (!tokens.is_null()) part["tokens"] = tokens;
  return out({{"type", "step_finish"}, {"part", part}});
}

struct Outcome {
  std::vector<Message> messages;
  ::kelm::agent::Result result;
  std::vector<std::string> args;  // without argv[0]
  std::vector<std::string> env;
  std::string stdinRaw;
};

class OpenCodeBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::kelm::test::MakeTempDir("kelm-opencode-");
    ASSERT_FALSE(dir_.empty());
    auto path = test::InstallFakeAgent(dir_ + "/bin", "opencode", "stream");
    ASSERT_TRUE(path.has_value()) << path.error().Message();
    exe_ = *path;
    setOpenCodeTerminateGrace(2s);
  }
  void TearDown() override {
    setOpenCodeTerminateGrace(Duration::zero());
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  kelm::Result<Session> Start(const json& scenario, ExecOptions opts = {}, const Context& ctx = Background(),
                              const std::string& prompt = "fix the bug") {
    Config cfg = cfg_;
    cfg.ExecutablePath = exe_;
    cfg.Env[std::string(test::kFakeAgentScenarioVar)] = scenario.dump();
    cfg.Env[std::string(test::kFakeAgentRecordDirVar)] = dir_;
    cfg.Logger = Logger(capture_);
    opencodeBackend b(cfg);
    if (clock_) b.clock = clock_;
    return b.Execute(ctx, prompt, std::move(opts));
  }

  Outcome Finish(Session s) {
    Outcome o;
    EXPECT_FALSE(s.ToolActivity || s.InterruptBackgroundTools || s.TerminalObserved || s.Supplement);
    while (auto m = s.Messages->recv(Background())) o.messages.push_back(*m);
    int results = 0;
    while (auto r = s.Result->recv(Background())) {
      o.result = *r;
      ++results;
    }
    EXPECT_EQ(results, 1);
    EXPECT_TRUE(s.Messages->closed());
    EXPECT_TRUE(s.Result->closed());
    pid_t pid = -1;
    if (auto started = capture_->Find("opencode started")) {
      if (const auto* p = started->Find("pid")) pid = static_cast<pid_t>(std::stol(p->Text()));
    }
    EXPECT_GT(pid, 0);
    EXPECT_FALSE(test::ProcessGroupAlive(pid)) << "processes of the run are still alive";
    auto rec = test::ReadFakeAgentRecord(dir_);
    EXPECT_TRUE(rec.has_value());
    if (rec && !rec->argv.empty()) {
      o.args.assign(rec->argv.begin() + 1, rec->argv.end());
      o.env = rec->env;
    }
    std::ifstream in(dir_ + "/stdin.raw", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    o.stdinRaw = ss.str();
    return o;
  }

  Outcome Run(const json& scenario, ExecOptions opts = {}) {
    auto s = Start(scenario, std::move(opts));
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    if (!s) return {};
    return Finish(*s);
  }

  std::string file(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Entries of env named name ("NAME=value").
  static std::vector<std::string> entries(const std::vector<std::string>& env, const std::string& name) {
    std::vector<std::string> v;
    for (const auto& e : env) {
      if (e.rfind(name + "=", 0) == 0) v.push_back(e);
    }
    return v;
  }

  Config cfg_;
  std::string dir_;
  std::string exe_;
  Clock* clock_ = nullptr;
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
};

TEST_F(OpenCodeBackendTest, OneXRunWithArgumentsEnvironmentAndUsage) {
  cfg_.Env["OPENCODE_CONFIG_CONTENT"] = R"({"mine":true})";
  ExecOptions opts;
  opts.Cwd = dir_;
  opts.Model = "anthropic/sonnet";
  opts.ThinkingLevel = "high";
  opts.ResumeSessionID = "ses_old";
  opts.MaxTurns = 3;
  opts.McpConfig = R"({"mcpServers":{"fs":{"command":"fs-server","args":["--ro"]}}})";
  opts.CustomArgs = {"--format", "text", "--dir=/elsewhere", "--dangerously-skip-permissions", "--print-logs"};
  Outcome o = Run({kReadRaw, stepStart("ses_1"), text("fixed"),
                   stepFinish({{"input", 100}, {"output", 20}, {"reasoning", 7}, {"cache", {{"read", 5}}}})},
                  opts);
  EXPECT_EQ(o.result.Status, ResultCompleted) << o.result.Error;
  EXPECT_EQ(o.result.Output, "fixed");
  EXPECT_EQ(o.result.SessionID, "ses_1");
  EXPECT_EQ(o.result.Usage, (std::map<std::string, TokenUsage>{
                                {"anthropic/sonnet", TokenUsage{.InputTokens = 100, .OutputTokens = 20, .CacheReadTokens = 5}}}))
      << "a profile's own command never counts reasoning tokens";
  EXPECT_EQ(o.args, (std::vector<std::string>{"run", "--format", "json", "--dangerously-skip-permissions", "--dir", dir_,
                                              "--model", "anthropic/sonnet", "--variant", "high", "--session",
                                              "ses_old", "--print-logs"}));
  EXPECT_EQ(o.stdinRaw, "fix the bug");
  EXPECT_EQ(entries(o.env, "PWD"), std::vector<std::string>{"PWD=" + dir_});
  EXPECT_EQ(entries(o.env, "OPENCODE_CONFIG_CONTENT"),
            std::vector<std::string>{R"(OPENCODE_CONFIG_CONTENT={"mcp":{"fs":{"command":["fs-server","--ro"],"type":"local"}}})"});
  EXPECT_TRUE(capture_->Find("agent.custom_env sets OPENCODE_CONFIG_CONTENT but agent.mcp_config takes precedence and overrides it"));
  auto maxTurns = capture_->Find("opencode does not support --max-turns; ignoring");
  ASSERT_TRUE(maxTurns.has_value());
  EXPECT_EQ(maxTurns->Find("maxTurns")->Text(), "3");
  ASSERT_FALSE(o.messages.empty());
  EXPECT_EQ(o.messages.front().Status, "running");

  // Without an MCP configuration the user's own value reaches the program.
  capture_->Clear();
  o = Run({kReadRaw, stepStart(), text("ok"), stepFinish()});
  EXPECT_EQ(entries(o.env, "OPENCODE_CONFIG_CONTENT"),
            std::vector<std::string>{R"(OPENCODE_CONFIG_CONTENT={"mine":true})"});
  EXPECT_TRUE(o.result.Usage.empty()) << "no usage when all sums are zero";
}

TEST_F(OpenCodeBackendTest, ReasoningTokensFollowTheBuiltInVersion) {
  struct Case {
    std::string version;
    bool builtin;
    int64_t output;
  } cases[] = {{"1.3.16", true, 27}, {"v1.3.16", true, 27}, {"1.4.0", true, 27},     {"1.3.15", true, 20},
               {"1.3.16-beta", true, 20}, {"2.0.0", true, 20}, {"1.3.16", false, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + (c.builtin ? " built-in" : " profile"));
    capture_->Clear();
    cfg_.CLIVersion = c.version;
    cfg_.BuiltinRuntime = c.builtin;
    Outcome o = Run({kReadRaw, stepStart(), text("t"), stepFinish({{"input", 1}, {"output", 20}, {"reasoning", 7}})});
    EXPECT_EQ(o.result.Status, ResultCompleted) << o.result.Error;
    EXPECT_EQ(o.result.Usage, (std::map<std::string, TokenUsage>{{"unknown", TokenUsage{.InputTokens = 1, .OutputTokens = c.output}}}));
  }
}

TEST_F(OpenCodeBackendTest, TwoXContract) {
  cfg_.BuiltinRuntime = true;
  cfg_.CLIVersion = "opencode 2.0.1";
  ExecOptions opts;
  opts.Cwd = dir_;
  opts.Model = "openai/gpt-5";
  opts.ThinkingLevel = "high";
  Outcome o = Run({kReadRaw, stepStart(), text("ok"), stepFinish()}, opts);
  EXPECT_EQ(o.result.Status, ResultCompleted) << o.result.Error;
  EXPECT_EQ(o.args, (std::vector<std::string>{"run", "--format", "json", "--dangerously-skip-permissions", "--model",
                                              "openai/gpt-5#high"}));
  EXPECT_EQ(entries(o.env, "PWD"), std::vector<std::string>{"PWD=" + dir_});

  opts.Model.clear();
  o = Run({kReadRaw, stepStart(), text("ok"), stepFinish()}, opts);
  EXPECT_EQ(o.args, (std::vector<std::string>{"run", "--format", "json", "--dangerously-skip-permissions"}));
  EXPECT_TRUE(capture_->Find("opencode: thinking level needs an explicit model on OpenCode 2.x; ignoring"));

  // MCP servers cannot be delivered: nothing starts.
  fs::remove(dir_ + "/argv.json");
  opts.McpConfig = R"({"mcp":{"mine":{"enabled":false}}})";
  auto refused = Start({kReadRaw}, opts);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), kOpenCodeV2MCPRefusal);
  EXPECT_FALSE(fs::exists(dir_ + "/argv.json"));
}

TEST_F(OpenCodeBackendTest, MalformedMcpRefusesBeforeAnythingStarts) {
  ExecOptions opts;
  opts.McpConfig = R"({"mcp":{"l":{"type":"local","command":["c"],"cwd":"/x"}}})";
  auto s = Start({kReadRaw}, opts);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), R"(opencode mcp_config: server "l": json: unknown field "cwd")");
  EXPECT_FALSE(fs::exists(dir_ + "/argv.json"));
  EXPECT_FALSE(capture_->Find("opencode started"));
}

TEST_F(OpenCodeBackendTest, HowRunsEnd) {
  struct Case {
    std::string name;
    json scenario;
    std::string status, error, output;
  };
  const std::vector<Case> cases = {
      {"no events at all, exit 0", {kReadRaw}, ResultCompleted, "", ""},
      {"completed stream, failing exit", {kReadRaw, stepStart(), text("a"), stepFinish(), {{"exit", 2}}},
       ResultFailed, "opencode exited with error: exit status 2", "a"},
      {"open step, failing exit", {kReadRaw, stepStart(), text("a"), {{"exit", 1}}}, ResultFailed,
       "opencode stream ended without a terminal signal (step still open at EOF); opencode exited with error: exit "
       "status 1",
       "a"},
      {"error event, then steps",
       {kReadRaw, out({{"type", "error"}, {"error", {{"name", "ProviderAuthError"}, {"data", {{"message", "bad key"}}}}}}),
        stepStart(), text("x"), stepFinish()},
       ResultFailed, "bad key", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->Clear();
    Outcome o = Run(c.scenario);
    EXPECT_EQ(o.result.Status, c.status);
    EXPECT_EQ(o.result.Error, c.error);
    EXPECT_EQ(o.result.Output, c.output);
  }
}

TEST_F(OpenCodeBackendTest, PromptWriteFailureUnlessTheStreamFinishedCleanly) {
  // The program closes its input unread: a prompt larger than the pipe's
  // buffer cannot be written.
  const std::string prompt(1 << 20, 'p');
  const json closeEarly = {{"close_stdin", true}};
  struct Case {
    std::string name;
    json scenario;
    std::string status, error;
  };
  const std::vector<Case> cases = {
      {"no events", {closeEarly, {{"sleep_ms", 100}}}, ResultFailed, "opencode prompt write failed: "},
      {"after an error event", {closeEarly, out({{"type", "error"}, {"error", {{"name", "E"}}}}), {{"sleep_ms", 100}}},
       ResultFailed, "E; opencode prompt write failed: "},
      {"a cleanly finished stream", {closeEarly, stepStart(), text("done"), stepFinish(), {{"sleep_ms", 100}}},
       ResultCompleted, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->Clear();
    auto s = Start(c.scenario, {}, Background(), prompt);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    Outcome o = Finish(*s);
    EXPECT_EQ(o.result.Status, c.status);
    if (c.error.empty()) {
      EXPECT_EQ(o.result.Error, "");
    } else {
      EXPECT_THAT(o.result.Error, ::testing::StartsWith(c.error));
    }
  }
}

TEST_F(OpenCodeBackendTest, ToolCallMessages) {
  Outcome o = Run({kReadRaw, stepStart(),
                   out({{"type", "tool_use"},
                        {"part", {{"tool", "bash"}, {"callID", "c1"},
                                  {"state", {{"status", "error"}, {"input", {{"cmd", "rm"}}}, {"output", "o"}, {"error", "denied"}}}}}}),
                   stepFinish()});
  std::vector<std::string> got;
  for (const auto& m : o.messages) got.push_back(m.Type + ":" + m.Tool + ":" + m.CallID + ":" + m.Output);
  EXPECT_EQ(got, (std::vector<std::string>{"status:::", "tool-use:bash:c1:", "tool-result:bash:c1:denied"}));
  EXPECT_EQ(o.result.Status, ResultFailed) << "a reason after a local tool wants another step";
}

TEST_F(OpenCodeBackendTest, CancelInterruptsTheServerSessionFirstUnderTwoX) {
  cfg_.BuiltinRuntime = true;
  cfg_.CLIVersion = "2.0.1";
  const std::string started = dir_ + "/interrupt-started";
  const std::string saw = dir_ + "/main-saw-interrupt";
  // The interrupt call holds on for a moment: the main run, still alive,
  // notices it before the terminate signal arrives.
  auto scenario = [&](const json& first) {
    return json{{"steps", {kReadRaw, first, {{"wait_file", started}}, {{"write_file", saw}, {"text", "x"}}, {{"hang", true}}}},
                {"when", {{{"args", {"api"}}, {"record_as", "interrupt"},
                           {"steps", {{{"write_file", started}, {"text", "x"}}, {{"sleep_ms", 300}}}}}}}};
  };
  struct Case {
    std::string name;
    json first;
    std::vector<std::string> custom;
    std::vector<std::string> interrupt;  // empty: none made
  } cases[] = {
      {"session id and a server", stepStart("ses/1 x"), {"--server", "http://op:pw-1@127.0.0.1:4096"},
       {"api", "POST", "/api/session/ses%2F1%20x/interrupt", "--server", "http://op:pw-1@127.0.0.1:4096"}},
      {"standalone", stepStart("ses_1"), {"--standalone"}, {}},
      {"no session id yet", stepStart(""), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->Clear();
    for (const char* f : {"interrupt-argv.json", "interrupt-started", "main-saw-interrupt"}) fs::remove(dir_ + "/" + f);
    auto [ctx, cancel] = WithCancel(Background());
    ExecOptions opts;
    opts.CustomArgs = c.custom;
    auto s = Start(scenario(c.first), opts, ctx);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    auto status = s->Messages->recv(Background());
    ASSERT_TRUE(status.has_value());
    cancel();
    Outcome o = Finish(*s);
    EXPECT_EQ(o.result.Status, ResultAborted);
    EXPECT_EQ(o.result.Error, "execution cancelled");
    if (c.interrupt.empty()) {
      EXPECT_FALSE(fs::exists(dir_ + "/interrupt-argv.json"));
      continue;
    }
    auto argv = json::parse(file("interrupt-argv.json"), nullptr, false);
    ASSERT_TRUE(argv.is_array());
    std::vector<std::string> got;
    for (size_t i = 1; i < argv.size(); ++i) got.push_back(argv[i].get<std::string>());
    EXPECT_EQ(got, c.interrupt);
    EXPECT_TRUE(fs::exists(saw)) << "the run was terminated before the interrupt";
    auto interrupted = capture_->Find("opencode: session interrupted");
    ASSERT_TRUE(interrupted);
    // The server's address goes to opencode as given, to the log masked.
    EXPECT_EQ(interrupted->Find("server")->Text(), "http://***@127.0.0.1:4096");
    for (const auto& r : capture_->Records()) {
      for (const auto& f : r.fields) EXPECT_EQ(f.value.Text().find("pw-1"), std::string::npos) << r.message;
    }
  }
}

TEST_F(OpenCodeBackendTest, TimeoutOnTheRunClock) {
  FakeClock clock;
  clock_ = &clock;
  ExecOptions opts;
  opts.Timeout = 10min;
  auto s = Start({kReadRaw, stepStart(), {{"hang", true}}}, opts);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  ASSERT_TRUE(s->Messages->recv(Background()).has_value());
  clock.Advance(10min);
  // The watcher waits for the tree on the same clock: keep it moving.
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    while (!done) {
      clock.Advance(100ms);
      std::this_thread::sleep_for(5ms);
    }
  });
  Outcome o = Finish(*s);
  done = true;
  ticker.join();
  EXPECT_EQ(o.result.Status, ResultTimeout);
  EXPECT_EQ(o.result.Error, "opencode timed out after 10m0s");
}

TEST(OpenCodeArgsTest, ShimResolutionAndConnection) {
  const std::string shim = R"(C:\Users\u\AppData\Roaming\npm\opencode.CMD)";
  const std::string base = R"(C:\Users\u\AppData\Roaming\npm\node_modules\opencode-ai\node_modules\)";
  std::vector<std::string> asked;
  auto only = [&](std::string present) {
    return [&asked, present](const std::string& p) {
      asked.push_back(p);
      return p == present;
    };
  };
  auto got = resolveOpenCodeNativeFromShim(shim, only(base + R"(opencode-windows-x64-baseline\bin\opencode.exe)"),
                                           platform::TargetOS::Windows);
  EXPECT_EQ(got, base + R"(opencode-windows-x64-baseline\bin\opencode.exe)");
  EXPECT_EQ(asked.size(), 2u) << "candidates in order, stopping at the first";
  EXPECT_EQ(resolveOpenCodeNativeFromShim(shim, only(""), platform::TargetOS::Windows), std::nullopt);
  asked.clear();
  EXPECT_EQ(resolveOpenCodeNativeFromShim(R"(C:\tools.cmd\opencode)", only(""), platform::TargetOS::Windows),
            std::nullopt);
  EXPECT_EQ(resolveOpenCodeNativeFromShim(R"(C:\npm\opencode.exe)", only(""), platform::TargetOS::Windows),
            std::nullopt);
  EXPECT_TRUE(asked.empty()) << "only a .cmd shim is looked under";

  struct Case {
    std::vector<std::string> args;
    std::string server;
    bool standalone;
  } cases[] = {
      {{"run", "--server", "http://a", "--server=http://b"}, "http://b", false},
      {{"--server=http://b", "--server", "--standalone"}, "--standalone", true},
      {{"--server"}, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(opencodeConnectionFromArgs(c.args), std::make_pair(c.server, c.standalone));
  }
}

TEST(OpenCodeArgsTest, RegisteredUnderOpencode) {
  auto b = New("opencode", Config{});
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_NE(dynamic_cast<opencodeBackend*>(b->get()), nullptr);
}

}  // namespace
}  // namespace opencode_test
}  // namespace kelm::agent
