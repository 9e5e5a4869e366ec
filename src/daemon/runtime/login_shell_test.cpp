// The login-shell lookup with a real bash and a temporary HOME whose
// start-up file sets PATH and an alias, and the cache on the fake clock.
#include "daemon/runtime/login_shell.h"

#include <sys/stat.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/fixed_tables.h"
#include "daemon/operations.h"
#include "support/local_checks.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::daemon {
namespace login_shell_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void writeFile(const std::string& path, const std::string& text, unsigned mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

class LoginShell : public ::testing::Test {
 protected:
  LoginShell() : env_({{"HOME", home_.str()}, {"SHELL", "/bin/bash"}, {"PATH", "/usr/bin:/bin"}}) {
    tools_ = home_ / "tools";
    writeFile(tools_ + "/claude", "#!/bin/sh\nexit 0\n", 0755);
  }
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "no /bin/bash under wine: these cases run a real POSIX login shell and its start-up files";
#endif
  }
  void Profile(const std::string& text) { writeFile(home_ / ".bash_profile", text, 0644); }

  kelm::test::TempDir home_{"kelm-loginshell-"};
  kelm::test::ScopedEnv env_;
  std::string tools_;
};

TEST_F(LoginShell, StartupFilesPathAndAliasesGiveTheProgramsAbsolutePath) {
  Profile("export PATH=\"" + tools_ + ":$PATH\"\nalias claude='echo not-this'\nclaude() { echo nor-this; }\n");
  auto got = resolveCommandsViaLoginShell({"claude", "codex"});
  EXPECT_EQ(got, (shellResolvedTable{{"claude", tools_ + "/claude"}}));
}

TEST_F(LoginShell, UntrustedShellsAndUnsafeNamesRunNothing) {
  std::string marker = home_ / "ran";
  Profile("touch " + marker + "\nexport PATH=\"" + tools_ + ":$PATH\"\n");
  env_.Set("SHELL", "/usr/bin/fish");
  EXPECT_TRUE(resolveCommandsViaLoginShell({"claude"}).empty());
  env_.Set("SHELL", "  ");
  EXPECT_TRUE(resolveCommandsViaLoginShell({"claude"}).empty());
  env_.Set("SHELL", "/bin/bash");
  EXPECT_TRUE(resolveCommandsViaLoginShell({}).empty());
  EXPECT_TRUE(resolveCommandsViaLoginShell({"bad name", "x'y", "a;touch " + marker, ""}).empty());
  EXPECT_FALSE(fs::exists(marker)) << "no shell may run for these";

  // A blank in one name leaves the others asked about.
  auto got = resolveCommandsViaLoginShell({"clau de", "claude"});
  EXPECT_EQ(got, (shellResolvedTable{{"claude", tools_ + "/claude"}}));
}

TEST_F(LoginShell, AHangingForkingStartupIsKilledWholeAtTheLimit) {
  std::string pidFile = home_ / "pid";
  Profile("sleep 60 &\necho $! > " + pidFile + "\nsleep 60\n");
  // The limit passes once the start-up file has forked its child (a loaded
  // machine may take seconds to get there); the run must then end at once,
  // far before the start-up file's own 60 s.
  const auto limit = 300ms;
  FakeClock clock;
  auto run = std::async(std::launch::async,
                        [&] { return resolveCommandsViaLoginShellWith("/bin/bash", {"claude"}, limit, clock); });
  pid_t pid = 0;
  const bool forked = test::Eventually([&] {
    std::ifstream in(pidFile);
    std::string line;
    // Whole once the line has its end.
    if (!std::getline(in, line) || in.eof()) return false;
    pid = static_cast<pid_t>(std::atol(line.c_str()));
    return pid > 0;
  });
  clock.Advance(limit);
  ASSERT_EQ(run.wait_for(test::kHangGuard), std::future_status::ready) << "the run outlived its limit";
  EXPECT_TRUE(run.get().empty());
  ASSERT_TRUE(forked) << "the start-up file never ran";
  // The forked child went with the tree. It may linger as a zombie until
  // whoever adopted it reaps it: that counts as gone.
  auto alive = [pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
  };
  EXPECT_TRUE(test::Eventually([&] { return !alive(); })) << "pid " << pid << " survived";
}

TEST_F(LoginShell, NoisyStartupOutputIsIgnored) {
  Profile("echo 'welcome!'\nprintf 'claude\\trelative/path\\n'\nexport PATH=\"" + tools_ + ":$PATH\"\n");
  auto got = resolveCommandsViaLoginShell({"claude"});
  EXPECT_EQ(got, (shellResolvedTable{{"claude", tools_ + "/claude"}}));
}

// Run by the next test inside a pseudo-terminal that is its controlling
// terminal; skipped otherwise.
TEST_F(LoginShell, InsideATerminal) {
  if (std::getenv("LOGIN_SHELL_TEST_IN_PTY") == nullptr) GTEST_SKIP() << "run by UnderAControllingTerminal";
  Profile("export PATH=\"" + tools_ + ":$PATH\"\n");
  auto got = resolveCommandsViaLoginShellWith("/bin/bash", {"claude"}, 3s);
  EXPECT_EQ(got, (shellResolvedTable{{"claude", tools_ + "/claude"}}));
}

// A daemon started from a terminal: an interactive shell in a process
// group of its own would stop itself as a background job and the lookup
// would end empty at the limit.
TEST(LoginShellTerminal, UnderAControllingTerminal) {
#ifdef _WIN32
  GTEST_SKIP() << "no controlling terminal to give a login shell here (wine has no real console)";
#endif
  if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "no script(1) to make a terminal";
  std::string self = fs::read_symlink("/proc/self/exe").string();
  kelm::test::TempDir dir{"kelm-pty-"};
  std::string log = dir / "log";
  // The inner run picks its one test by name: a shard of a sharded run
  // would leave it out.
  kelm::test::ScopedEnv env(
      {{"LOGIN_SHELL_TEST_IN_PTY", "1"}, {"GTEST_TOTAL_SHARDS", std::nullopt}, {"GTEST_SHARD_INDEX", std::nullopt}});
  std::string command = "/usr/bin/script -qec '" + self +
                        " --gtest_color=no --gtest_filter=LoginShell.InsideATerminal' /dev/null > " + log + " 2>&1 < /dev/null";
  int rc = std::system(command.c_str());
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rc, 0) << text;
  EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
}

TEST(LoginShellOutput, OnlyNameTabExecutablePathLinesCount) {
  kelm::test::TempDir dir{"kelm-shellout-"};
#ifdef _WIN32  // a program there is known by its extension
  std::string exe = dir / "codex.exe";
#else
  std::string exe = dir / "codex";
#endif
  std::string plain = dir / "plain";
  writeFile(exe, "#!/bin/sh\n", 0755);
  writeFile(plain, "", 0644);
  std::string out = "\n  noise without a tab\n"
                    "claude\trelative/claude\n"
                    "plain\t" + plain + "\n"
                    "missing\t" + dir.str() + "/missing\n"
                    "dir\t" + dir.str() + "\n"
                    "codex\t/first/not/there\n"
                    "codex\t  " + exe + "  \r\n"
                    "a\tb\t" + exe + "\n";
  EXPECT_EQ(parseLoginShellOutput(out), (shellResolvedTable{{"codex", exe}}));
}

TEST(ExecutableCandidate, ExistingExecutableFilesOnly) {
  kelm::test::TempDir dir{"kelm-candidate-"};
  writeFile(dir / "daz.exe", "", 0755);
  writeFile(dir / "plain", "", 0644);
  EXPECT_TRUE(executableCandidate(dir / "daz.exe"));
  EXPECT_FALSE(executableCandidate(dir / "plain"));
  EXPECT_FALSE(executableCandidate(dir.str()));
  EXPECT_FALSE(executableCandidate(dir / "missing"));
}

class ShellResolveCacheTest : public ::testing::Test {
 protected:
  ShellResolveCacheTest() : env_({{"PATH", "/usr/bin"}, {"SHELL", "/bin/bash"}, {"HOME", "/home/u"}}) {
    saved_ = ops();
    ops().loginShellResolve = [this](const std::vector<std::string>& names) {
      ++calls_;
      asked_ = names;
      return answer_;
    };
  }
  ~ShellResolveCacheTest() override { ops() = saved_; }

  kelm::test::ScopedEnv env_;
  Operations saved_;
  int calls_ = 0;
  std::vector<std::string> asked_;
  shellResolvedTable answer_{{"claude", "/opt/claude"}};
};

TEST_F(ShellResolveCacheTest, KeptForTheTTLAndRenewedWhenTheEnvironmentChanges) {
  FakeClock clock;
  shellResolveCache cache(clock);
  EXPECT_EQ(cache.get(), answer_);
  EXPECT_EQ(asked_, agentCommandNames());
  answer_ = {{"claude", "/opt/other"}};
  clock.Advance(1799s);
  EXPECT_EQ(cache.get().at("claude"), "/opt/claude");
  EXPECT_EQ(calls_, 1);
  clock.Advance(1s);
  EXPECT_EQ(cache.get().at("claude"), "/opt/other");
  EXPECT_EQ(calls_, 2);

  for (const char* var : {"PATH", "SHELL", "HOME"}) {
    env_.Set(var, std::string("/changed/") + var);
    cache.get();
  }
  EXPECT_EQ(calls_, 5) << "each variable is part of the key";
  env_.Set("HOME", std::nullopt);
  cache.get();
  EXPECT_EQ(calls_, 6) << "unset differs from a set value";
}

TEST_F(ShellResolveCacheTest, AnEmptyAnswerIsKeptToo) {
  FakeClock clock;
  shellResolveCache cache(clock);
  answer_.clear();
  EXPECT_TRUE(cache.get().empty());
  clock.Advance(10min);
  EXPECT_TRUE(cache.get().empty());
  EXPECT_EQ(calls_, 1);
}

TEST_F(ShellResolveCacheTest, InTheBackgroundNothingWaitsForTheShell) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ops().loginShellResolve = [&](const std::vector<std::string>&) {
    ++calls_;
    released.wait();  // a shell whose start-up files take their time
    return answer_;
  };
  FakeClock clock;
  shellResolveCache cache(clock);
  std::atomic<int> done{0};
  cache.setBackground([&] { ++done; });

  EXPECT_TRUE(cache.get().empty()) << "answers at once while the shell runs";
  EXPECT_TRUE(cache.pending());
  EXPECT_TRUE(cache.get().empty());
  {
    // A stop while someone waits for the shell ends that wait.
    auto [ctx, cancel] = WithCancel(Background());
    std::thread stopper([cancel = cancel] { cancel(); });
    EXPECT_FALSE(cache.await(ctx));
    stopper.join();
    EXPECT_TRUE(cache.pending());
  }
  release.set_value();
  EXPECT_TRUE(cache.await(Background()));
  EXPECT_FALSE(cache.pending());
  EXPECT_EQ(done.load(), 1) << "told once that the answer is in";
  EXPECT_EQ(cache.get(), answer_);
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(done.load(), 1);
}

TEST_F(ShellResolveCacheTest, ABackgroundRunThatEndedBeforeAnyoneListenedIsToldAtOnce) {
  FakeClock clock;
  shellResolveCache cache(clock);
  cache.setBackground({});
  EXPECT_TRUE(cache.get().empty());
  cache.await();
  int done = 0;
  cache.setBackground([&] { ++done; });
  EXPECT_EQ(done, 1);
  EXPECT_EQ(cache.get(), answer_);
  cache.setBackground([&] { ++done; });
  EXPECT_EQ(done, 1) << "nobody went without the answer since";
}

TEST(ShellResolveEnvKey, JoinsPathShellAndHomeWithNul) {
  kelm::test::ScopedEnv env({{"PATH", "/a:/b"}, {"SHELL", std::nullopt}, {"HOME", "/h"}});
  EXPECT_EQ(shellResolveEnvKey(), std::string("/a:/b\0\0/h", 9));
}

}  // namespace
}  // namespace login_shell_test
}  // namespace kelm::daemon
