#include "daemon/repocache/git_runner.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "base/gofmt.h"
#include "daemon/cleanup/gc.h"
#include "platform/path.h"
#include "support/fake_agents.h"
#include "support/local_checks.h"
#include "support/process_group.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::daemon::repocache {
namespace repocache_git_runner_test {
namespace {

using namespace std::chrono_literals;

TEST(RepoCacheGitEnv, AppendsSafeDirectoryAfterInheritedConfig) {
  struct Case {
    std::vector<std::string> entries;
    int n;
  };
  const Case cases[] = {
      {{"HOME=/h"}, 0},
      {{"GIT_CONFIG_COUNT=2", "GIT_CONFIG_KEY_0=a.b", "GIT_CONFIG_VALUE_0=1"}, 2},
      {{"GIT_CONFIG_COUNT=x"}, 0},
      {{"GIT_CONFIG_COUNT=-1"}, 0},
      {{"GIT_CONFIG_COUNT=99999999999999999999"}, 0},
      {{"GIT_CONFIG_COUNT=4294967296"}, 0},
      {{"GIT_CONFIG_COUNT=2", "GIT_CONFIG_COUNT=junk"}, 2},
      {{"git_config_count=5"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entries.front());
    auto env = gitEnv(c.entries);
    ASSERT_EQ(env.size(), c.entries.size() + 4);
    EXPECT_TRUE(std::equal(c.entries.begin(), c.entries.end(), env.begin()));
    const std::string n = std::to_string(c.n);
    EXPECT_EQ(env[c.entries.size()], "GIT_TERMINAL_PROMPT=0");
    EXPECT_EQ(env[c.entries.size() + 1], "GIT_CONFIG_COUNT=" + std::to_string(c.n + 1));
    EXPECT_EQ(env[c.entries.size() + 2], "GIT_CONFIG_KEY_" + n + "=safe.directory");
    EXPECT_EQ(env[c.entries.size() + 3], "GIT_CONFIG_VALUE_" + n + "=*");
  }
}

std::vector<pid_t> readPids(const std::string& path) {
  std::ifstream in(path);
  std::vector<pid_t> pids;
  long p = 0;
  while (in >> p) pids.push_back(static_cast<pid_t>(p));
  return pids;
}

// A git on PATH that never finishes, with a child of its own: the native
// stream-family fake agent (tests/fixtures/agents) installed as git, which
// records the pid of the child it starts.
class RepoCacheGitShim : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    auto shim = test::InstallFakeAgent(dir_ / "bin", "git", "stream");
    ASSERT_TRUE(shim) << shim.error().Message();
    const char* path = std::getenv("PATH");
    env_.Set("PATH", test::PathListWith(dir_ / "bin", path ? path : ""));
    env_.Set(std::string(test::kFakeAgentScenarioVar), R"([{"spawn": {"sleep_ms": 30000}}, {"hang": true}])");
    env_.Set(std::string(test::kFakeAgentRecordDirVar), records_);
  }

  test::TempDir dir_{"kelm-repocache-shim-"};
  std::string records_ = dir_.str();
  std::string pids_ = dir_ / "grandchildren.txt";
  test::ScopedEnv env_{};
};

class ScopedGitCommandClock {
 public:
  explicit ScopedGitCommandClock(Clock& clock) { setGitCommandClockForTesting(&clock); }
  ~ScopedGitCommandClock() { setGitCommandClockForTesting(nullptr); }
  ScopedGitCommandClock(const ScopedGitCommandClock&) = delete;
  ScopedGitCommandClock& operator=(const ScopedGitCommandClock&) = delete;
};

TEST_F(RepoCacheGitShim, CommandOverItsLimitTimesOutAndLeavesNoProcess) {
  struct Case {
    const char* name;
    Duration limit;
    Duration callerDeadline;  // 0: none
  };
  const Case cases[] = {
      {"own limit", 300ms, Duration::zero()},
      {"caller's deadline", std::chrono::minutes(10), 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(pids_.c_str());
    // The limit passes only once the shim has started its child: cutting
    // the shim short while it starts one says nothing about the tree, and
    // may leave that child half made.
    FakeClock clock;
    ScopedGitCommandClock useClock(clock);
    Context ctx = Background();
    CancelFunc cancel = [] {};
    if (c.callerDeadline > Duration::zero()) std::tie(ctx, cancel) = WithTimeout(Background(), c.callerDeadline, clock);
    auto run = std::async(std::launch::async,
                          [&] { return runGitCombinedOutputWithTimeoutContext(ctx, c.limit, {"fetch", "origin"}); });
    const bool started = test::Eventually([&] { return !readPids(pids_).empty(); });
    clock.Advance(c.callerDeadline > Duration::zero() ? c.callerDeadline : c.limit);
    ASSERT_EQ(run.wait_for(test::kHangGuard), std::future_status::ready) << "the run outlived its limit";
    auto r = run.get();
    cancel();
    ASSERT_TRUE(started) << "the shim never started its child";
    EXPECT_EQ(r.err.Message(),
              "git command timed out after " + FormatDuration(c.limit) + ": context deadline exceeded");
    EXPECT_TRUE(Is(r.err, ErrDeadlineExceeded()));
    // The shim itself has been waited for; its child must be gone too.
    auto pids = readPids(pids_);
    ASSERT_EQ(pids.size(), 1u);
    for (pid_t p : pids) EXPECT_FALSE(test::ProcessAlive(p)) << p;
  }
}

// Every git command runs in the root of the temporary directory's volume,
// the cache's and maintenance's alike: a directory that exists, not "/"
// (on Windows the root of the working directory's drive, which may be
// another volume or gone).
TEST(RepoCacheGitRunner, GitCommandsRunInTheRootOfTheTempDirsVolume) {
#ifdef _WIN32
  const char* var = "TMP";
  const std::string temp = "Z:\\kelm-tmp\\x";
  const std::string want = "Z:\\";
#else
  const char* var = "TMPDIR";
  const std::string temp = "/kelm-tmp/x";
  const std::string want = "/";
#endif
  test::ScopedEnv env({{var, temp}});
  EXPECT_EQ(newGitCommand({"version"})->Dir, want);
  EXPECT_EQ(cleanup::newRepoGitCommand("mirror.git", {"gc"})->Dir, want);
}

TEST(RepoCacheGitRunner, RunsInTheRootWithItsEnvironment) {
  if (const std::string why = kelm::test::NoGitReason(); !why.empty()) GTEST_SKIP() << why;
  auto cmd = newGitCommand({"version"});
  EXPECT_EQ(cmd->Dir, platform::TempDirVolumeRoot());
  ASSERT_TRUE(cmd->Env.has_value());
  EXPECT_EQ(cmd->Env->back().substr(0, 18), "GIT_CONFIG_VALUE_0");
  auto r = runGitOutputWithTimeoutContext(Background(), 10s, {"version"});
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.output.rfind("git version", 0), 0u) << r.output;
}

}  // namespace
}  // namespace repocache_git_runner_test
}  // namespace kelm::daemon::repocache
