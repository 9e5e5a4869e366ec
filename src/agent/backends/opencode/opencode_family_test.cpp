// The codearts and deveco backends against the fake stream agent.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/backends/codearts.h"
#include "agent/backends/deveco.h"
#include "agent/backends/opencode/opencode.h"
#include "agent/backends/opencode/opencode_stream.h"
#include "agent/registry.h"
#include "agent/process/script_shim.h"
#include "agent/version.h"
#include "platform/path.h"
#include "support/fake_agents.h"
#include "support/process_group.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::agent {
namespace opencode_family_test {
namespace {

using json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Scenario steps for the fake agent: out prints a JSON event and raw prints text as it stands. A
// scenario is an array of such steps, carried out in order.
json out(const json& event) { return {{"stdout", event}}; }
json raw(const std::string& text) { return {{"stdout_raw", text}}; }
const json kReadRaw = {{"read_raw", true}};
// Standard input is not connected: reading it ends at once.
const json kReadEof = {{"read_eof", true}};
json stepStart() { return out({{"type", "step_start"}, {"sessionID", "ses_1"}}); }
json text(const std::string& t) { return out({{"type", "text"}, {"part", {{"text", t}}}}); }
// Without tokens the key is left out altogether instead of being sent as null, so the default
// event carries no usage.
json stepFinish(const json& tokens = nullptr) {
  json part = {{"reason", "stop"}};
  if (!tokens.is_null()) part["tokens"] = tokens;
  return out({{"type", "step_finish"}, {"part", part}});
}
// An empty message gives an error object with neither name nor data, which drives a backend to its
// fallback text, such as "unknown codearts error".
json errorEvent(const std::string& message) {
  if (message.empty()) return out({{"type", "error"}, {"error", json::object()}});
  return out({{"type", "error"}, {"error", {{"name", "APIError"}, {"data", {{"message", message}}}}}});
}

// What one run left behind: the drained messages, the final result, and the arguments and
// environment the fake agent recorded for itself.
struct Outcome {
  std::vector<Message> messages;
  ::kelm::agent::Result result;
  std::vector<std::string> args;  // without argv[0]
  std::vector<std::string> env;
};

void writeScript(const std::string& path, const std::string& body) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream is closed at the end of this statement, so the script is fully written
  // before its mode is changed.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

// Runs a backend against a fake program that plays a scenario and records how it was started.
// Tests put extra settings into cfg_ before a run; runCodeArts and runDeveco install the program,
// execute and hand the session to finish, which drains it and checks that nothing is left running.
class OpenCodeFamilyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::kelm::test::MakeTempDir("kelm-ocfamily-");
    ASSERT_FALSE(dir_.empty());
    // The grace is process-wide, so TearDown has to put it back or later tests in this binary
    // would inherit the 2 s.
    setOpenCodeTerminateGrace(2s);
  }
  void TearDown() override {
    // Zero selects the built-in default again.
    setOpenCodeTerminateGrace(Duration::zero());
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }

  // A failed install is recorded without stopping the test, and the empty path then goes on to the
  // caller.
  std::string install(const std::string& name) {
    auto path = test::InstallFakeAgent(dir_ + "/bin", name, "stream");
    EXPECT_TRUE(path.has_value()) << path.error().Message();
    return path ? *path : "";
  }

  Config config(const std::string& exe, const json& scenario) {
    // Starts from cfg_, so variables a test has set there reach the child; the scenario and record
    // folder are written over them.
    Config cfg = cfg_;
    cfg.ExecutablePath = exe;
    cfg.Env[std::string(test::kFakeAgentScenarioVar)] = scenario.dump();
    cfg.Env[std::string(test::kFakeAgentRecordDirVar)] = dir_;
    cfg.Logger = Logger(capture_);
    return cfg;
  }

  // Messages is drained before Result, and both loops end when their channel closes, so a run that
  // left either one open would hang here. The loop over Result counts what arrives, because a run
  // must deliver exactly one.
  Outcome finish(const char* agent, kelm::Result<Session> s) {
    Outcome o;
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    if (!s) return o;
    while (auto m = s->Messages->recv(Background())) o.messages.push_back(*m);
    int results = 0;
    while (auto r = s->Result->recv(Background())) {
      o.result = *r;
      ++results;
    }
    EXPECT_EQ(results, 1);
    EXPECT_TRUE(s->Messages->closed());
    EXPECT_TRUE(s->Result->closed());
    // The process ID comes from the backend's own "started" log record. It stays at -1 if that
    // record is missing, which the check below reports.
    pid_t pid = -1;
    if (auto started = capture_->Find(std::string(agent) + " started")) {
      if (const auto* p = started->Find("pid")) pid = static_cast<pid_t>(std::stol(p->Text()));
    }
    EXPECT_GT(pid, 0);
    // The ID is used as a process group, so children the program left behind are noticed too.
    EXPECT_FALSE(test::ProcessGroupAlive(pid)) << "processes of the run are still alive";
    auto rec = test::ReadFakeAgentRecord(dir_);
    EXPECT_TRUE(rec.has_value());
    // The first entry is the program itself; it is dropped so that tests can compare the arguments
    // alone.
    if (rec && !rec->argv.empty()) {
      o.args.assign(rec->argv.begin() + 1, rec->argv.end());
      o.env = rec->env;
    }
    return o;
  }

  Outcome runCodeArts(const json& scenario, ExecOptions opts = {}) {
    // Clearing the log first matters when a test runs twice: finish looks up the "started" record
    // and must not pick up the process ID of the earlier run.
    capture_->Clear();
    codeartsBackend b(config(install("codearts"), scenario));
    // finish drains the session before it returns, so b is still alive while the run is going on.
    return finish("codearts", b.Execute(Background(), "fix the bug", std::move(opts)));
  }
  Outcome runDeveco(const json& scenario, ExecOptions opts = {}) {
    capture_->Clear();
    devecoBackend b(config(install("deveco"), scenario));
    return finish("deveco", b.Execute(Background(), "fix the bug", std::move(opts)));
  }

  // Returns all matches rather than the first, so comparing with a one-element vector also proves
  // that a variable was not set twice. The "=" in the prefix keeps PWD from matching a longer name
  // such as PWDX.
  static std::vector<std::string> entries(const std::vector<std::string>& env, const std::string& name) {
    std::vector<std::string> v;
    for (const auto& e : env) {
      if (e.rfind(name + "=", 0) == 0) v.push_back(e);
    }
    return v;
  }

  Config cfg_;
  std::string dir_;
  // Shared with the logger that config makes, which lets the tests look at log records after a
  // run.
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
};

TEST_F(OpenCodeFamilyTest, RegisteredUnderTheirTypes) {
  for (const char* type : {"codearts", "deveco"}) {
    auto b = New(type, Config{});
    ASSERT_TRUE(b.has_value()) << type;
    EXPECT_NE(*b, nullptr);
  }
}

TEST_F(OpenCodeFamilyTest, CodeArtsHowRunsEnd) {
  // Two such lines exceed the 4096-byte limit on quoted output: 3000 bytes, 1 for the newline and
  // 1095 of the second line make 4096, so the rest of that line and "more" are cut.
  const std::string line3000(3000, 'y');
  struct Case {
    std::string name;
    json scenario;
    std::string status, error, output;
  };
  // When no event can be parsed, the plain output becomes the error text, with colours, the window
  // title and carriage returns removed, and a failing exit is added after "; ". One event without
  // a step is enough to complete, while a step left open is a failure. An error event decides the
  // result even if a step finishes after it.
  const std::vector<Case> cases = {
      {"coloured plain error with CRLF, exit 1",
       {kReadRaw, raw("\x1b[31mError:\x1b[0m not\r logged in\r"), raw("\x1b]0;codearts\x07please log in\r"),
        {{"exit", 1}}},
       ResultFailed,
       "codearts returned no parseable JSON events: Error: not logged in\nplease log in; codearts exited with error: "
       "exit status 1",
       ""},
      {"one long line cut to 4096 bytes",
       {kReadRaw, {{"stdout_fill", 5000}}},
       ResultFailed,
       "codearts returned no parseable JSON events: " + std::string(4096, 'x'),
       ""},
      {"two lines of 3000 bytes",
       {kReadRaw, raw(line3000), raw(line3000), raw("more")},
       ResultFailed,
       "codearts returned no parseable JSON events: " + line3000 + "\n" + std::string(1095, 'y'),
       ""},
      {"nothing printed, exit 0", {kReadRaw}, ResultFailed, "codearts returned no parseable JSON events", ""},
      {"one event, no step", {kReadRaw, text("hi")}, ResultCompleted, "", "hi"},
      {"step left open",
       {kReadRaw, stepStart(), text("a")},
       ResultFailed,
       "codearts stream ended without a terminal signal (step still open at EOF)",
       "a"},
      {"error event", {kReadRaw, errorEvent(""), stepStart(), stepFinish()}, ResultFailed, "unknown codearts error", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = runCodeArts(c.scenario);
    EXPECT_EQ(o.result.Status, c.status);
    EXPECT_EQ(o.result.Error, c.error);
    EXPECT_EQ(o.result.Output, c.output);
  }
}

TEST_F(OpenCodeFamilyTest, CodeArtsArgumentsEnvironmentAndUsage) {
  // The home folder is pointed at the temporary one, because the KERNEL_ and OPENCODE_CONFIG paths
  // checked below are built from it.
  test::ScopedEnv home({{test::kHomeVar, dir_}});
  // Set by the user, so it has to reach the child unchanged next to the variables the backend
  // adds.
  cfg_.Env["OPENCODE_MODE"] = "plan";
  ExecOptions opts;
  opts.Cwd = dir_;
  opts.Model = "huawei/pangu";
  opts.ThinkingLevel = "high";
  opts.MaxTurns = 4;
  opts.ResumeSessionID = "ses_old";
  // Of these only "--print-logs" may come through. "--dir" has to take its value "/x" with it, or
  // that would be left as a stray argument; the "--auto" in the expected list stands before the
  // model and is the backend's own.
  opts.CustomArgs = {"--auto", "--dir", "/x", "--variant=low", "--print-logs"};
  Outcome o = runCodeArts({kReadRaw, stepStart(), text("done"),
                           stepFinish({{"input", 10}, {"output", 4}, {"reasoning", 50}, {"cache", {{"write", 2}}}})},
                          opts);
  EXPECT_EQ(o.result.Status, ResultCompleted) << o.result.Error;
  // The ID reported by the stream wins over the "ses_old" that was asked for.
  EXPECT_EQ(o.result.SessionID, "ses_1");
  // The prompt is absent because codearts gets it on standard input, and there is no "--variant"
  // although a level was set; the warning below covers that.
  EXPECT_EQ(o.args, (std::vector<std::string>{"run", "--format", "json", "--auto", "--model", "huawei/pangu",
                                              "--session", "ses_old", "--print-logs"}));
  EXPECT_EQ(o.result.Usage, (std::map<std::string, TokenUsage>{
                                {"huawei/pangu", TokenUsage{.InputTokens = 10, .OutputTokens = 4, .CacheWriteTokens = 2}}}))
      << "reasoning tokens never count";
  EXPECT_TRUE(capture_->Find("codearts does not support thinking-level overrides; ignoring"));
  EXPECT_TRUE(capture_->Find("codearts does not support --max-turns; ignoring"));
  // Joined by the host's rules ("\\" on Windows).
  const std::string cfgDir = platform::JoinPath({dir_, ".codeartsdoer"});
  for (const std::string& want :
       {std::string("package_tag=undefined"), std::string("SCENARIO=codeartsdoer"), std::string("OPENCODE_MODE=plan"),
        std::string("OPENCODE_DISABLE_MODELS_FETCH=1"), "KERNEL_DATA_DIR=" + platform::JoinPath({cfgDir, "cli-data"}),
        "KERNEL_CONFIG_DIR=" + cfgDir, "OPENCODE_CONFIG=" + platform::JoinPath({cfgDir, "codearts_cli.json"}),
        "PWD=" + dir_}) {
    // The name is the part before the first "=", so the whole entry can be written once in the
    // list above.
    const std::string name = want.substr(0, want.find('='));
    EXPECT_EQ(entries(o.env, name), std::vector<std::string>{want});
  }

  // Without a home folder the three path variables must be left out, not built from an empty base.
  // The variable from cfg_ is still passed on.
  home.Set(test::kHomeVar, std::nullopt);
  o = runCodeArts({kReadRaw, text("x")});
  for (const char* name : {"KERNEL_DATA_DIR", "KERNEL_CONFIG_DIR", "OPENCODE_CONFIG"}) {
    EXPECT_TRUE(entries(o.env, name).empty()) << name;
  }
  EXPECT_EQ(entries(o.env, "OPENCODE_MODE"), std::vector<std::string>{"OPENCODE_MODE=plan"});
  // This scenario has no step_finish event, so no tokens were reported and no entry may appear.
  EXPECT_TRUE(o.result.Usage.empty());
}

TEST(CodeArtsShimTest, OnlyTheCodeArtsShimResolves) {
  using platform::TargetOS;
  struct Case {
    std::string path;
    TargetOS os;
    std::string present;
    std::optional<std::string> want;
  };
  // The shim's name and extension are matched without regard to case, while the result uses the
  // fixed name bin/codearts.exe beside it. Another program's shim is turned down even with that
  // file present, and so is a name that merely contains ".cmd". The last case shows that the same
  // lookup works with forward slashes.
  const std::vector<Case> cases = {
      {R"(C:\npm\CodeArts.CMD)", TargetOS::Windows, R"(C:\npm\bin\codearts.exe)", R"(C:\npm\bin\codearts.exe)"},
      {R"(C:\npm\codearts.cmd)", TargetOS::Windows, "", std::nullopt},
      {R"(C:\npm\opencode.cmd)", TargetOS::Windows, R"(C:\npm\bin\codearts.exe)", std::nullopt},
      {R"(C:\npm\codearts.cmd.bak)", TargetOS::Windows, R"(C:\npm\bin\codearts.exe)", std::nullopt},
      {"/opt/npm/CODEARTS.cmd", TargetOS::Posix, "/opt/npm/bin/codearts.exe", "/opt/npm/bin/codearts.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Only the path named in the case exists, so a match also proves that the resolver asked for
    // exactly that path.
    auto got = resolveCodeArtsNativeFromShim(c.path, [&](const std::string& p) { return p == c.present; }, c.os);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(OpenCodeFamilyTest, VersionProbeAsksTheNativeCodeArts) {
  // The shim would answer for itself; the native program (the file-driven
  // stand-in of tests/fixtures/fake_cli) answers "--version" from its file.
#ifdef _WIN32
  std::ofstream(dir_ + "/npm/codearts.cmd") << "@echo shim 0.0.1\r\n";
  auto native = test::InstallFakeAgent(dir_ + "/npm/bin", "codearts", "cli");
#else
  writeScript(dir_ + "/npm/codearts.cmd", "echo shim 0.0.1");
  auto native = test::InstallFakeAgent(dir_ + "/npm/bin", "codearts.exe", "cli");
#endif
  ASSERT_TRUE(native.has_value()) << native.error().Message();
  // Written after the install, since std::ofstream creates no folders and bin has to exist by
  // then.
  std::ofstream(dir_ + "/npm/bin/codearts_--version.out") << "codearts 2.3.4\n";
  // The probe is given the shim's path. An answer of "shim 0.0.1" would mean the native program
  // had not been found.
  auto v = detectCLIVersion(Background(), NewCommand(dir_ + "/npm/codearts.cmd", {}));
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(*v, "codearts 2.3.4");
}

// Collects the IDs and checks on the way that no model carries thinking levels, which holds for
// both families' listings.
std::vector<std::string> ids(const std::vector<Model>& models) {
  std::vector<std::string> v;
  for (const auto& m : models) {
    EXPECT_FALSE(m.Thinking.has_value()) << m.ID;
    v.push_back(m.ID);
  }
  return v;
}

TEST_F(OpenCodeFamilyTest, CodeArtsListing) {
  const std::string exe = install("codearts");
  // Discovery gets a command and no Config, so the fake agent's settings have to come from the
  // environment of the test process.
  test::ScopedEnv env({{std::string(test::kFakeAgentRecordDirVar).c_str(), dir_}});
  // Advertises a "high" variant on purpose: the listing must drop it, which ids checks.
  const json verboseBlock = {{"reasoning", true}, {"variants", {{"high", json::object()}}}};
  struct Case {
    std::string name;
    json scenario;
    std::vector<std::string> want;
    // Whether the listing is expected to fall back to a second call without "--verbose".
    bool plainRuns;
  };
  // record_as gives this call a record of its own, plain-argv.json, whose presence shows that the
  // fallback ran.
  const json plain = {{"args", {"models"}}, {"record_as", "plain"}, {"steps", {raw("a/plain"), raw("b/plain")}}};
  // The "when" entries choose the steps by the arguments received, so the two listing calls can
  // answer differently. A rejected or useless verbose answer leads to the plain call, a good one
  // makes it unnecessary, and junk from both gives an empty list instead of an error.
  const std::vector<Case> cases = {
      {"verbose rejected, plain listed",
       {{"steps", json::array()},
        {"when", {{{"args", {"models", "--verbose"}}, {"steps", {raw("Error: unknown flag --verbose"), {{"exit", 1}}}}},
                  plain}}},
       {"a/plain", "b/plain"},
       true},
      {"verbose listed, thinking cleared",
       {{"steps", json::array()},
        {"when", {{{"args", {"models", "--verbose"}}, {"steps", {raw("v/one"), raw(verboseBlock.dump(2))}}}, plain}}},
       {"v/one"},
       false},
      {"both junk",
       {{"steps", json::array()},
        {"when", {{{"args", {"models", "--verbose"}}, {"steps", {raw("{}"), {{"exit", 2}}}}},
                  {{"args", {"models"}}, {"record_as", "plain"}, {"steps", {raw("N/A")}}}}}},
       {},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A record left by the previous case would make the fallback seem to have run.
    fs::remove(dir_ + "/plain-argv.json");
    env.Set(std::string(test::kFakeAgentScenarioVar), c.scenario.dump());
    EXPECT_EQ(ids(discoverCodeArtsModels(Background(), NewCommand(exe, {}))), c.want);
    EXPECT_EQ(fs::exists(dir_ + "/plain-argv.json"), c.plainRuns);
  }
  // A program that cannot be started gives an empty list as well.
  EXPECT_TRUE(discoverCodeArtsModels(Background(), NewCommand(dir_ + "/missing/codearts", {})).empty());
}

TEST_F(OpenCodeFamilyTest, DevecoArgumentsAndLog) {
  ExecOptions opts;
  opts.Cwd = dir_;
  opts.Model = "Vendor/Model-X";
  // Not a usual level name: it must be passed on as written under "--variant".
  opts.ThinkingLevel = "turbo-mode";
  // The first three are dropped, "text" along with its flag, since the backend sets the format and
  // the permission flag itself. "--agent build" is kept.
  opts.CustomArgs = {"--format", "text", "--dangerously-skip-permissions", "--agent", "build"};
  Outcome o = runDeveco({kReadEof, stepStart(), text("hi"), stepFinish()}, opts);
  EXPECT_EQ(o.result.Status, ResultCompleted) << o.result.Error;
  EXPECT_EQ(o.result.Output, "hi");
  // Unlike codearts, deveco takes the prompt as its last argument, after the custom ones, which is
  // why this scenario finds standard input at its end.
  EXPECT_EQ(o.args, (std::vector<std::string>{"run", "--format", "json", "--dangerously-skip-permissions", "--dir", dir_,
                                              "--model", "Vendor/Model-X", "--variant", "turbo-mode", "--agent",
                                              "build", "fix the bug"}));
  EXPECT_EQ(entries(o.env, "PWD"), std::vector<std::string>{"PWD=" + dir_});
  EXPECT_TRUE(entries(o.env, "OPENCODE_CONFIG_CONTENT").empty());
  auto logged = capture_->Find("agent command");
  ASSERT_TRUE(logged.has_value());
  // As the prompt is one of the arguments here, the logged command has to leave it out, and its
  // size is not logged either.
  const std::string args = logged->Find("args")->Text();
  EXPECT_THAT(args, HasSubstr("run"));
  EXPECT_THAT(args, Not(HasSubstr("fix the bug")));
  EXPECT_EQ(logged->Find("prompt_bytes"), nullptr);
}

TEST_F(OpenCodeFamilyTest, DevecoHowRunsEnd) {
  struct Case {
    std::string name;
    json scenario;
    std::string status, error, output;
    std::map<std::string, TokenUsage> usage;
  };
  // More lenient than codearts: an open step or a stream without events still completes. An error
  // event keeps its own text when the program also exits with 1, but a failing exit turns a
  // completed stream into a failure. In the last case "cost" and "reasoning" hold text where
  // numbers would be expected, and the other counts must still be read; with no model set they go
  // under "unknown".
  const std::vector<Case> cases = {
      {"stream ends inside a step", {stepStart(), text("partial")}, ResultCompleted, "", "partial", {}},
      {"no events at all", {raw("hello")}, ResultCompleted, "", "", {}},
      {"error event then exit 1",
       {stepStart(), errorEvent("quota exceeded"), {{"exit", 1}}},
       ResultFailed,
       "quota exceeded",
       "",
       {}},
      {"completed stream, failing exit",
       {text("a"), {{"exit", 3}}},
       ResultFailed,
       "deveco exited with error: exit status 3",
       "a",
       {}},
      {"usage, with fields deveco does not print ignored",
       {stepStart(),
        out({{"type", "step_finish"},
             {"part",
              {{"cost", "n/a"},
               {"tokens", {{"input", 7}, {"output", 3}, {"reasoning", "?"}, {"cache", {{"read", 1}, {"write", 2}}}}}}}})},
       ResultCompleted,
       "",
       "",
       {{"unknown", TokenUsage{.InputTokens = 7, .OutputTokens = 3, .CacheReadTokens = 1, .CacheWriteTokens = 2}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = runDeveco(c.scenario);
    EXPECT_EQ(o.result.Status, c.status);
    EXPECT_EQ(o.result.Error, c.error);
    EXPECT_EQ(o.result.Output, c.output);
    EXPECT_EQ(o.result.Usage, c.usage);
  }
}

TEST_F(OpenCodeFamilyTest, DevecoRefusesACommandScriptUnderWindowsRules) {
  // The script would create a file when run, so the missing file at the end proves that nothing
  // was started.
  writeScript(dir_ + "/npm/deveco.cmd", "echo started > " + dir_ + "/started");
  devecoBackend b(config(dir_ + "/npm/deveco.cmd", json::array()));
  // Selects the Windows rules on any host, so the refusal can be tested everywhere.
  b.os = platform::TargetOS::Windows;
  // The prompt is an argument for deveco, and the Windows command interpreter that runs a .cmd
  // script would take "&" as the start of another command.
  auto s = b.Execute(Background(), "& calc", ExecOptions{});
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().Message(), HasSubstr("refusing to start command script"));
  EXPECT_THAT(s.error().Message(), HasSubstr("deveco.cmd"));
  EXPECT_FALSE(capture_->Find("deveco started"));
  EXPECT_FALSE(fs::exists(dir_ + "/started"));
}

TEST(DevecoShimTest, NativeBuildCandidatesInOrder) {
  const std::string shim = R"(C:\npm\deveco.CMD)";
  const std::string root = R"(C:\npm\node_modules\@deveco\)";
  struct Case {
    std::string name;
    std::vector<std::string> present;
    std::optional<std::string> want;
  };
  // Candidates that are missing are passed over until one exists. With both deveco-code and the
  // x64 package present, deveco-code wins although it is listed second here, so the order is the
  // resolver's own.
  const std::vector<Case> cases = {
      {"only the baseline build",
       {root + R"(deveco-code-windows-x64-baseline\bin\deveco.exe)"},
       root + R"(deveco-code-windows-x64-baseline\bin\deveco.exe)"},
      {"the generic package first",
       {root + R"(deveco-code-windows-x64\bin\deveco.exe)", root + R"(deveco-code\bin\deveco.exe)"},
       root + R"(deveco-code\bin\deveco.exe)"},
      {"nothing installed", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto exists = [&](const std::string& p) { return std::find(c.present.begin(), c.present.end(), p) != c.present.end(); };
    EXPECT_EQ(resolveDevecoNativeFromShim(shim, exists, platform::TargetOS::Windows), c.want);
  }
  // Every file exists for this check, so the two nullopt results can come only from the path
  // itself: one has another extension, the other has ".cmd" in a folder name.
  auto all = [](const std::string&) { return true; };
  EXPECT_EQ(resolveDevecoNativeFromShim(R"(C:\npm\deveco.exe)", all, platform::TargetOS::Windows), std::nullopt);
  EXPECT_EQ(resolveDevecoNativeFromShim(R"(C:\npm.cmd\deveco)", all, platform::TargetOS::Windows), std::nullopt);
}

TEST(DevecoModelsTest, ListingRules) {
  // Line by line: the heading has no slash and is dropped; the first word of "openai/gpt-5
  // default" is kept; the lines starting with a brace, a bracket or a quote are dropped, as is the
  // all-capitals name; the repeated model appears once. "/bare" is trimmed and kept with an empty
  // provider, as nothing stands before its slash.
  auto models = parseDevecoModels(
      "Models\nopenai/gpt-5 default\n{\"id\": \"x/y\"}\n[a/b]\n\"q/r\"\nHUAWEI/PANGU\nopenai/gpt-5\n  /bare  \n");
  std::vector<std::tuple<std::string, std::string, std::string>> got;
  for (const auto& m : models) got.emplace_back(m.ID, m.Label, m.Provider);
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, std::string>>{
                     {"openai/gpt-5", "openai/gpt-5", "openai"}, {"/bare", "/bare", ""}}));
}

TEST_F(OpenCodeFamilyTest, DevecoListing) {
  const std::string exe = install("deveco");
  test::ScopedEnv env({{std::string(test::kFakeAgentScenarioVar).c_str(),
                        json{{"steps", json::array()},
                             {"when", {{{"args", {"models"}}, {"steps", {raw("Available:"), raw("a/one"), {{"exit", 1}}}}}}}}
                            .dump()}});
  // The program exits with 1 after printing, yet the model it listed is still returned; the
  // heading is not.
  EXPECT_EQ(ids(discoverDevecoModels(Background(), NewCommand(exe, {}))), std::vector<std::string>{"a/one"});
  EXPECT_TRUE(discoverDevecoModels(Background(), NewCommand(dir_ + "/none/deveco", {})).empty());
}

TEST(CommandScriptRefusalTest, OnlyCommandScriptsUnderWindowsRules) {
  using platform::TargetOS;
  struct Case {
    std::string path;
    TargetOS os;
    bool refused;
  };
  // The extension of the last path element decides, in either case of letters. A folder called
  // x.cmd does not count, and under Posix rules a .cmd file is an ordinary program.
  const std::vector<Case> cases = {
      {R"(C:\npm\tool.cmd)", TargetOS::Windows, true},  {R"(C:\npm\tool.BAT)", TargetOS::Windows, true},
      {R"(C:\npm\tool.exe)", TargetOS::Windows, false}, {R"(C:\x.cmd\tool)", TargetOS::Windows, false},
      {"/usr/bin/tool.cmd", TargetOS::Posix, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(static_cast<bool>(refuseCommandScriptPrompt("tool", c.path, c.os)), c.refused);
  }
}

TEST(SanitizeCLIOutputTest, EscapesCarriageReturnsAndBlanks) {
  // The colour codes, the title sequence, the line-clearing code and the carriage returns go, the
  // newline between the words stays, and blanks at both ends are trimmed.
  EXPECT_EQ(sanitizeCLIOutput("  \x1b[1;31mred\x1b[0m\r\n\x1b]0;title\x07ok\x1b[2K\r  "), "red\nok");
  // A hyperlink is two commands around its text; the text stays.
  EXPECT_EQ(sanitizeCLIOutput("see \x1b]8;;https://x.test\x1b\\the docs\x1b]8;;\x1b\\ now"), "see the docs now");
  // A title may end with ESC and a backslash instead of the BEL character used above; both forms
  // have to be recognised, or the text after it would be lost.
  EXPECT_EQ(sanitizeCLIOutput("\x1b]0;title\x1b\\text"), "text");
}

}  // namespace
}  // namespace opencode_family_test
}  // namespace kelm::agent
