// Tests of the CLI harness in tests/support. The program it runs is this
// test executable itself, started again with KELM_HARNESS_CHILD naming what
// it should do, so the same cases run on POSIX and on Windows without a
// shell; one case runs the built kelm executable.

#include "support/cli_harness.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/path.h"
#include "platform/process.h"
#include "platform/terminal.h"
#include "support/fake_server.h"
#include "support/local_checks.h"
#include "support/test_paths.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kelm::test {
namespace cli_harness_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Child modes:
//   "io": copies standard input to standard output, writes "err" to standard
//         error and exits with HARNESS_EXIT (0 when unset);
//   "quiet": exits at once without reading its input;
//   "env": prints its environment, one entry a line, sorted;
//   "pwd": prints the working directory, then the file HARNESS_CAT;
//   "tree": starts a grandchild in "marker" mode, prints "started" and
//           sleeps 30 s;
//   "marker": sleeps 3 s, then creates the file HARNESS_MARKER;
//   "daemon-logs": writes "log 1" to "log 100" into the daemon.log of profile
//           "p" under HOME and "crash report" into the default profile's
//           daemon.err.log, prints "started" and sleeps 30 s (exits at once
//           when HARNESS_QUICK is set);
//   "not-started-once": the first time (no file HARNESS_MARKER yet) makes
//           that file and exits with STATUS_DLL_INIT_FAILED printing
//           nothing, as a program wine could not start; then prints
//           "started".
int childMain(const std::string& mode) {
  if (mode == "io") {
    std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    std::cout << in << std::flush;
    std::cerr << "err\n" << std::flush;
    const char* code = std::getenv("HARNESS_EXIT");
    return code ? std::atoi(code) : 0;
  }
  if (mode == "quiet") return 0;
  if (mode == "env") {
    auto env = platform::Environ();
    std::sort(env.begin(), env.end());
    for (const auto& e : env) std::cout << e << "\n";
    return 0;
  }
  if (mode == "pwd") {
    std::cout << fs::current_path().string() << "\n";
    if (const char* f = std::getenv("HARNESS_CAT")) std::cout << std::ifstream(f, std::ios::binary).rdbuf();
    return 0;
  }
  if (mode == "tree") {
    auto cmd = platform::Cmd::Command(TestProgramPath());
    auto env = platform::Environ();
    env.push_back("KELM_HARNESS_CHILD=marker");
    cmd->Env = env;
    if (!cmd->Start()) return 90;
    std::cout << "started\n" << std::flush;
    std::this_thread::sleep_for(30s);
    return 0;
  }
  if (mode == "marker") {
    std::this_thread::sleep_for(3s);
    std::ofstream(std::getenv("HARNESS_MARKER")) << "survived\n";
    return 0;
  }
  if (mode == "daemon-logs") {
    const fs::path state = fs::path(std::getenv("HOME")) / ".kelm";
    fs::create_directories(state / "profiles" / "p");
    // Binary, as the daemon writes its logs: "\n" ends a line on Windows too.
    std::ofstream log(state / "profiles" / "p" / "daemon.log", std::ios::binary);
    for (int i = 1; i <= 100; ++i) log << "log " << i << "\n";
    log.close();
    std::ofstream(state / "daemon.err.log", std::ios::binary) << "crash report\n";
    std::cout << "started\n" << std::flush;
    if (!std::getenv("HARNESS_QUICK")) std::this_thread::sleep_for(30s);
    return 0;
  }
  if (mode == "not-started-once") {
    const char* marker = std::getenv("HARNESS_MARKER");
    if (!fs::exists(marker)) {
      std::ofstream(marker) << "ran\n";
      return kDllInitFailedExit;
    }
    std::cout << "started\n";
    return 0;
  }
  return 99;
}

// Before main, in every start of this program: a child does its part and
// exits without running any test.
[[maybe_unused]] const int kChild = [] {
  const char* mode = std::getenv("KELM_HARNESS_CHILD");
  if (!mode) return 0;
  // Bytes as written: no line-end translation on the standard streams.
  platform::SetStdStreamsBinary();
  std::exit(childMain(mode));
}();

CliRunOptions childRun(std::string mode) {
  CliRunOptions o;
  o.env["KELM_HARNESS_CHILD"] = std::move(mode);
  return o;
}

TEST(CliHarness, CapturesOutputsExitCodeAndInput) {
  CliHarness h(TestProgramPath());
  struct Case {
    std::string name, mode, stdin_data, exit;
    int code;
    std::string out, err;
  } cases[] = {
      {"plain", "io", "out\n", "3", 3, "out\n", "err\n"},
      {"no input", "io", "", "", 0, "", "err\n"},
      {"large input and output", "io", std::string(300000, 'z'), "", 0, std::string(300000, 'z'), "err\n"},
      {"input not read", "quiet", std::string(1 << 20, 'q'), "", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliRunOptions o = childRun(c.mode);
    o.stdin_data = c.stdin_data;
    if (!c.exit.empty()) o.env["HARNESS_EXIT"] = c.exit;
    CliResult r = h.Run({}, o);
    EXPECT_EQ(r.spawn_error, "");
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.output_cut);
    EXPECT_EQ(r.Describe(), "exit " + std::to_string(c.code));
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(CliHarness, EnvironmentIsSealed) {
  ASSERT_TRUE(platform::SetEnv("KELM_HARNESS_LEAK_CHECK", "leaked"));
  CliHarness h(TestProgramPath());
  h.SetEnv("KELM_TOKEN", "from-harness");
  CliRunOptions o = childRun("env");
  o.env["EXTRA"] = "per-run";
  CliResult r = h.Run({}, o);
  ASSERT_TRUE(platform::UnsetEnv("KELM_HARNESS_LEAK_CHECK"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("HOME=" + h.Home() + "\n"));
  EXPECT_THAT(r.out, HasSubstr("KELM_TOKEN=from-harness\n"));
  EXPECT_THAT(r.out, HasSubstr("EXTRA=per-run\n"));
  EXPECT_THAT(r.out, HasSubstr("PATH="));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("KELM_HARNESS_LEAK_CHECK")));
  // Nothing but what was named.
  std::vector<std::string> named{"HOME", "KELM_TOKEN", "EXTRA", "PATH", "KELM_HARNESS_CHILD"};
#ifdef _WIN32
  // What every Windows program needs to start, and its own home variable.
  for (const char* n : {"USERPROFILE", "SystemRoot", "windir", "SystemDrive", "ComSpec", "PATHEXT", "TEMP", "TMP"}) {
    named.push_back(n);
  }
#endif
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::string name = line.substr(0, line.find('='));
#ifdef _WIN32
    // Wine's loader gives every process its own WINE* variables.
    if (name.starts_with("WINE")) continue;
#endif
    EXPECT_THAT(named, ::testing::Contains(name));
  }
}

TEST(CliHarness, WorkingDirectoryAndHome) {
  CliHarness h(TestProgramPath());
  const fs::path home(h.Home());
  EXPECT_EQ(h.ProfileDir(), (home / ".kelm").string());
  EXPECT_EQ(h.ProfileDir("work"), (home / ".kelm" / "profiles" / "work").string());
  EXPECT_TRUE(fs::is_directory(home / ".kelm" / "profiles" / "work"));
  h.WriteHomeFile(".kelm/config.json", "{\"server_url\":\"http://x\"}");

  CliRunOptions o = childRun("pwd");
  o.env["HARNESS_CAT"] = ".kelm/config.json";
  CliResult home_run = h.Run({}, o);
  EXPECT_TRUE(fs::equivalent(home_run.out.substr(0, home_run.out.find('\n')), home)) << home_run.out;
  EXPECT_THAT(home_run.out, ::testing::EndsWith("\n{\"server_url\":\"http://x\"}"));

  o.cwd = h.ProfileDir("work");
  o.env.erase("HARNESS_CAT");
  CliResult r = h.Run({}, o);
  EXPECT_TRUE(fs::equivalent(r.out.substr(0, r.out.find('\n')), o.cwd)) << r.out;

  std::string gone_home;
  { CliHarness gone(TestProgramPath()); gone_home = gone.Home(); }
  EXPECT_FALSE(fs::exists(gone_home));
}

TEST(CliHarness, TimeLimitKillsEverythingTheProgramStarted) {
  CliHarness h(TestProgramPath());
  std::string marker = (fs::path(h.Home()) / "child-survived").string();
  CliRunOptions o = childRun("tree");
  o.env["HARNESS_MARKER"] = marker;
  // The limit (the one Run applies) starts once the program has started
  // its grandchild and said so, however long its own start took.
  auto p = h.Start({}, o);
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(Eventually([&] { return p->Out() == "started\n"; })) << p->Out();
  auto started = std::chrono::steady_clock::now();
  // The grandchild would write the marker if it outlived the kill.
  CliResult r = p->Wait(100ms);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.Describe(), "timed out");
#ifdef _WIN32
  EXPECT_EQ(r.signal, 0);  // no signals: the job is terminated with code 1
  EXPECT_EQ(r.exit_code, 1);
#else
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.exit_code, -1);
#endif
  EXPECT_EQ(r.out, "started\n");
  // Far short of the program's own 30 s: only the limit ended it.
  EXPECT_LT(took, 15s);
  std::this_thread::sleep_for(3500ms);
  EXPECT_FALSE(fs::exists(marker));
}

TEST(CliHarness, BackgroundProgramRunsUntilWaitedFor) {
  CliHarness h(TestProgramPath());
  CliRunOptions o = childRun("tree");
  o.env["HARNESS_MARKER"] = (fs::path(h.Home()) / "marker").string();
  auto p = h.Start({}, o);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(Eventually([&] { return p->Out() == "started\n"; }));
  EXPECT_TRUE(p->Running());
  CliResult r = p->Wait(100ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(p->Running());
  EXPECT_EQ(r.out, "started\n");
}

// A daemon the program ran leaves its log in the harness's home, which
// goes with the harness: when the time limit ends the program, the end of
// each daemon log there is in the test's output.
TEST(CliHarness, TimeLimitShowsTheDaemonLogsOfTheHome) {
  struct Case {
    const char* name;
    bool quick;  // the program exits by itself
    bool shown;
  } cases[] = {{"time limit", false, true}, {"own exit", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliHarness h(TestProgramPath());
    CliRunOptions o = childRun("daemon-logs");
    if (c.quick) o.env["HARNESS_QUICK"] = "1";
    auto p = h.Start({}, o);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(Eventually([&] { return p->Out() == "started\n"; })) << p->Out();
    ::testing::internal::CaptureStderr();
    CliResult r = p->Wait(c.quick ? kHangGuard : 100ms);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.timed_out, !c.quick);
    if (!c.shown) {
      EXPECT_THAT(err, ::testing::Not(HasSubstr("daemon.log"))) << err;
      continue;
    }
    const std::string log = platform::JoinPath({h.ProfileDir("p"), "daemon.log"});
    const std::string errLog = platform::JoinPath({h.ProfileDir(), "daemon.err.log"});
    EXPECT_THAT(err, HasSubstr("daemon logs of the harness's home"));
    // The last 60 lines of each, the default profile's first.
    std::string want = "--- last 60 lines of " + errLog + "\ncrash report\n--- last 60 lines of " + log + "\n";
    for (int i = 41; i <= 100; ++i) want += "log " + std::to_string(i) + "\n";
    EXPECT_THAT(err, HasSubstr(want));
    EXPECT_THAT(err, ::testing::Not(HasSubstr("log 40\n")));
  }
}

CliResult exited(int code, std::string out = "", std::string err = "") {
  CliResult r;
  r.exit_code = code;
  r.out = std::move(out);
  r.err = std::move(err);
  return r;
}

// A program that ended with STATUS_DLL_INIT_FAILED and printed nothing is
// a start that wine failed: that run, and only that one, is run once more,
// once, and the test's log says so. Stand-ins of the runs.
TEST(CliHarness, AStartThatWineFailedIsRunOnceMore) {
  const CliResult notStarted = exited(kDllInitFailedExit);
  EXPECT_TRUE(NotStartedUnderWine(notStarted));
  auto runCase = [](std::vector<CliResult> results, int* calls, std::string* err) {
    *calls = 0;
    ::testing::internal::CaptureStderr();
    CliResult r = RunOnceMoreIfNotStarted("kelm.exe daemon status", [&] { return results.at((*calls)++); });
    *err = ::testing::internal::GetCapturedStderr();
    return r;
  };
  int calls = 0;
  std::string err;
  for (const CliResult& second : {exited(0, "running\n"), exited(1, "", "failed\n"), notStarted}) {
    SCOPED_TRACE(second.Describe());
    CliResult r = runCase({notStarted, second}, &calls, &err);
    EXPECT_EQ(calls, 2) << "one more run, not a loop";
    EXPECT_EQ(r.exit_code, second.exit_code);
    EXPECT_EQ(r.out, second.out);
    EXPECT_EQ(r.err, second.err);
    EXPECT_EQ(err,
              "cli harness: kelm.exe daemon status: exit -1073741502 (0xC0000142) and printed nothing: wine could "
              "not start the program (STATUS_DLL_INIT_FAILED); running it once more\n");
  }

  CliResult timedOut = notStarted;
  timedOut.timed_out = true;
  CliResult cut = notStarted;
  cut.output_cut = true;
  CliResult killed = notStarted;
  killed.signal = 9;
  CliResult spawnFailed = notStarted;
  spawnFailed.spawn_error = "spawn kelm.exe: not found";
  const struct {
    const char* name;
    CliResult first;
  } others[] = {
      {"printed on standard output", exited(kDllInitFailedExit, "x")},
      {"printed on standard error", exited(kDllInitFailedExit, "", "x")},
      {"another crash status", exited(static_cast<int>(0xC0000005u))},
      {"a neighbouring status", exited(kDllInitFailedExit + 1)},
      {"an exit of its own", exited(1)},
      {"success", exited(0)},
      {"timed out", timedOut},
      {"output cut", cut},
      {"a signal", killed},
      {"spawn failed", spawnFailed},
  };
  for (const auto& c : others) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(NotStartedUnderWine(c.first));
    CliResult r = runCase({c.first, exited(0, "second\n")}, &calls, &err);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(r.exit_code, c.first.exit_code);
    EXPECT_EQ(r.out, c.first.out);
    EXPECT_EQ(err, "");
  }
}

// The harness's runs take that rule: a real program ending so the first
// time. Only a Windows program can end with that status.
TEST(CliHarness, RunOfAProgramWineCouldNotStartRunsOnceMore) {
#ifndef _WIN32
  GTEST_SKIP() << "an exit status of 0xC0000142 exists only on Windows";
#endif
  CliHarness h(TestProgramPath());
  CliRunOptions o = childRun("not-started-once");
  o.env["HARNESS_MARKER"] = (fs::path(h.Home()) / "ran").string();
  ::testing::internal::CaptureStderr();
  CliResult r = h.Run({}, o);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.out, "started\n");
  EXPECT_THAT(err, HasSubstr("(STATUS_DLL_INIT_FAILED); running it once more\n")) << err;
}

TEST(CliHarness, MissingProgramIsReported) {
  CliHarness h((fs::temp_directory_path().root_path() / "nonexistent" / "kelm-nowhere").string());
  CliResult r = h.Run({"version"});
  EXPECT_THAT(r.spawn_error, HasSubstr("kelm-nowhere"));
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.Describe(), "spawn failed: " + r.spawn_error);
}

TEST(CliHarness, RunsTheBuiltKelm) {
  // Only the cmd tests make the build produce kelm first.
  if (!fs::exists(KELM_BINARY)) GTEST_SKIP() << KELM_BINARY << " not built";
  CliHarness h;
  CliResult r = h.Run({"--definitely-not-a-flag-xyz"});
  EXPECT_EQ(r.spawn_error, "");
  EXPECT_FALSE(r.timed_out);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err, "");  // it says why
}

// What kelm reads and prints are the same bytes on every system: Windows'
// C runtime would turn each "\n" printed into "\r\n", each "\r\n" read into
// "\n", and end the input at the Ctrl+Z byte.
TEST(CliHarness, BuiltKelmPassesBytesUnchanged) {
  if (!fs::exists(KELM_BINARY)) GTEST_SKIP() << KELM_BINARY << " not built";
  FakeServer server;
  server.Route("PUT", "/api/comments/c-1", FakeResponse::Json(200, R"({"id":"c-1","revision":4})"));
  CliHarness h;
  h.SetEnv("KELM_SERVER_URL", server.URL());
  h.SetEnv("KELM_WORKSPACE_ID", "ws-1");
  CliRunOptions o;
  o.stdin_data = "one\r\ntwo\x1a three\n";
  CliResult r = h.Run({"issue", "comment", "update", "c-1", "--content-stdin", "--expected-revision", "3"}, o);
  EXPECT_EQ(r.spawn_error, "");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"id\": \"c-1\",\n  \"revision\": 4\n}\n");
  EXPECT_EQ(r.err, "Comment c-1 updated.\n");
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // One final line end is dropped from text read on standard input.
  EXPECT_EQ(requests[0].body, R"({"content":"one\r\ntwo\u001a three","expected_revision":3})");

  // A failure's message on standard error too.
  r = h.Run({"issue", "comment", "update", "c-1", "--content-stdin"}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("--expected-revision is required"));
  EXPECT_TRUE(r.err.ends_with("--output json`\n")) << r.err;
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
}

}  // namespace
}  // namespace cli_harness_test
}  // namespace kelm::test
