// Tests of the CLI harness in tests/support, run against /bin/sh fixtures
// (whose behaviour is known exactly) and the built kelm executable.

#include "support/cli_harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <sstream>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelm::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(CliHarness, CapturesOutputsExitCodeAndInput) {
  CliHarness h("/bin/sh");
  struct Case {
    std::string name, script, stdin_data;
    int code;
    std::string out, err;
  } cases[] = {
      {"plain", "echo out; echo err >&2; exit 3", "", 3, "out\n", "err\n"},
      {"stdin echoed", "cat", "line one\nline two\n", 0, "line one\nline two\n", ""},
      {"large stdin and output", "cat; cat >&2 </dev/null", std::string(300000, 'z'), 0, std::string(300000, 'z'), ""},
      {"stdin not read", "exit 0", std::string(1 << 20, 'q'), 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliRunOptions o;
    o.stdin_data = c.stdin_data;
    CliResult r = h.Run({"-c", c.script}, o);
    EXPECT_EQ(r.spawn_error, "");
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(CliHarness, EnvironmentIsSealed) {
  ::setenv("KELM_HARNESS_LEAK_CHECK", "leaked", 1);
  CliHarness h("/bin/sh");
  h.SetEnv("KELM_TOKEN", "from-harness");
  CliRunOptions o;
  o.env["EXTRA"] = "per-run";
  CliResult r = h.Run({"-c", "env | sort"}, o);
  ::unsetenv("KELM_HARNESS_LEAK_CHECK");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("HOME=" + h.Home() + "\n"));
  EXPECT_THAT(r.out, HasSubstr("KELM_TOKEN=from-harness\n"));
  EXPECT_THAT(r.out, HasSubstr("EXTRA=per-run\n"));
  EXPECT_THAT(r.out, HasSubstr("PATH="));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("KELM_HARNESS_LEAK_CHECK")));
  // Nothing but what was named (sh itself adds PWD and may add SHLVL and _).
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::string name = line.substr(0, line.find('='));
    EXPECT_THAT((std::vector<std::string>{"HOME", "KELM_TOKEN", "EXTRA", "PATH", "PWD", "SHLVL", "_"}),
                ::testing::Contains(name));
  }
}

TEST(CliHarness, WorkingDirectoryAndHome) {
  CliHarness h("/bin/sh");
  std::string profile = h.ProfileDir();
  EXPECT_EQ(profile, h.Home() + "/.kelm");
  EXPECT_EQ(h.ProfileDir("work"), h.Home() + "/.kelm/profiles/work");
  EXPECT_TRUE(std::filesystem::is_directory(h.Home() + "/.kelm/profiles/work"));
  h.WriteHomeFile(".kelm/config.json", "{\"server_url\":\"http://x\"}");

  CliResult home_run = h.Run({"-c", "pwd; cat .kelm/config.json"});
  EXPECT_EQ(home_run.out, h.Home() + "\n{\"server_url\":\"http://x\"}");

  CliRunOptions o;
  o.cwd = h.ProfileDir("work");
  CliResult r = h.Run({"-c", "pwd"}, o);
  EXPECT_EQ(r.out, o.cwd + "\n");

  std::string home = h.Home();
  { CliHarness gone("/bin/sh"); home = gone.Home(); }
  EXPECT_FALSE(std::filesystem::exists(home));
}

TEST(CliHarness, TimeLimitKillsTheProcessGroup) {
  CliHarness h("/bin/sh");
  std::string marker = h.Home() + "/child-survived";
  CliRunOptions o;
  o.timeout = 200ms;
  auto started = std::chrono::steady_clock::now();
  // A grandchild that would write the marker if it outlived the kill.
  CliResult r = h.Run({"-c", "(sleep 1; touch " + marker + ") & echo started; sleep 30"}, o);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_LT(took, 5s);
  ::usleep(1200 * 1000);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(CliHarness, MissingProgramIsReported) {
  CliHarness h("/nonexistent/kelm-nowhere");
  CliResult r = h.Run({"version"});
  EXPECT_THAT(r.spawn_error, HasSubstr("/nonexistent/kelm-nowhere"));
  EXPECT_EQ(r.exit_code, -1);
}

TEST(CliHarness, RunsTheBuiltKelm) {
  // Only the cmd tests make the build produce kelm first.
  if (::access(KELM_BINARY, X_OK) != 0) GTEST_SKIP() << KELM_BINARY << " not built";
  CliHarness h;
  CliResult r = h.Run({"--definitely-not-a-flag-xyz"});
  EXPECT_EQ(r.spawn_error, "");
  EXPECT_FALSE(r.timed_out);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err, "");  // it says why
}

}  // namespace
}  // namespace kelm::test
