/*
 * Checks the git runner helpers and the repository lock against real git repositories in temporary
 * directories; the tests that run git are skipped when NoGitReason gives a reason. Overlap is
 * tested with real threads and real time. The waiting tests instead have a LockHolder keep the
 * lock file locked while lockGitRoot runs on a second thread against a fake clock, so the retry
 * interval and the 180 s limit are stepped through without real waiting. Path conversion is
 * covered by a plain table that needs no git.
 */
#include "daemon/execenv/worktree/git_root_lock.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/execenv/worktree/git_runner.h"
#include "platform/process.h"
#include "support/local_checks.h"
#include "support/lock_holder.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::daemon::execenv {
namespace git_root_lock_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A repository with one commit, so that worktrees can be added to it.
std::string makeRepo(const test::TempDir& dir) {
  std::string repo = dir / "repo";
  fs::create_directories(repo);
  Context ctx;
  EXPECT_TRUE(runGitTrimmed(ctx, repo, {"init", "-q"}).has_value());
  // The identity is given on the command line, so the commit does not depend on the machine's git
  // configuration.
  auto commit = runGitTrimmed(
      ctx, repo, {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "--allow-empty", "-m", "c"});
  EXPECT_TRUE(commit.has_value()) << commit.error().Message();
  return repo;
}

// Counts the common-directory lookups while it lives.
class CountingRunner {
 public:
  // The saved runner still does the real lookup, so only the count is added. The lambda captures
  // this, which is why the destructor must put the old runner back before the object goes away.
  CountingRunner() : saved_(gitCommonDirRunner()) {
    gitCommonDirRunner() = [this](const Context& ctx, const std::string& dir, const std::vector<std::string>& args) {
      ++calls;
      return saved_(ctx, dir, args);
    };
  }
  ~CountingRunner() { gitCommonDirRunner() = saved_; }
  std::atomic<int> calls{0};

 private:
  GitTrimmedRunner saved_;
};

TEST(GitRunner, ReportsGitsOwnWordsAndPassesExtraEnvironment) {
  if (const std::string why = kelm::test::NoGitReason(); !why.empty()) GTEST_SKIP() << why;
  test::TempDir dir("kelm-git-");
  std::string repo = makeRepo(dir);
  Context ctx;

  // Git exits with 128 for an unknown object name. The message has to carry both git's own text
  // and that status, and As must still find the ExitError beneath the added text.
  auto missing = runGitStdout(ctx, repo, {"cat-file", "-p", "no-such-object"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Message(), HasSubstr("fatal: "));
  EXPECT_THAT(missing.error().Message(), HasSubstr(": exit status 128"));
  EXPECT_NE(As<platform::ExitError>(missing.error()), nullptr);

  // "git var GIT_AUTHOR_IDENT" prints the author identity git would use, so the extra variables
  // show up directly in the output.
  auto ident = runGitTrimmedEnv(ctx, repo, {"GIT_AUTHOR_NAME=Extra Person", "GIT_AUTHOR_EMAIL=e@example.invalid"},
                                {"var", "GIT_AUTHOR_IDENT"});
  ASSERT_TRUE(ident.has_value()) << ident.error().Message();
  EXPECT_TRUE(ident->starts_with("Extra Person <e@example.invalid>")) << *ident;

  // Standard error joins the combined output, also on failure.
  GitEnvOutput both = runGitEnv(ctx, repo, {}, {"cat-file", "-p", "no-such-object"});
  EXPECT_TRUE(both.err);
  EXPECT_THAT(both.output, HasSubstr("fatal: "));
  // Here the combined output is put in front of the error, so the message begins with git's words
  // rather than merely containing them.
  auto trimmedFail = runGitTrimmedEnv(ctx, repo, {}, {"cat-file", "-p", "no-such-object"});
  ASSERT_FALSE(trimmedFail.has_value());
  EXPECT_TRUE(trimmedFail.error().Message().starts_with("fatal: ")) << trimmedFail.error().Message();
}

TEST(GitRootLock, LockFileLivesInTheCommonGitDirAndIsLookedUpOnce) {
  if (const std::string why = kelm::test::NoGitReason(); !why.empty()) GTEST_SKIP() << why;
  test::TempDir dir("kelm-git-");
  std::string repo = makeRepo(dir);
  CountingRunner counter;
  Context ctx;

  auto path = gitRootLockPath(ctx, repo);
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  EXPECT_EQ(*path, repo + "/.git/kelm-worktree.lock");
  // The second call has the same key and is answered from the cache, so the counter stays at 1.
  EXPECT_EQ(*gitRootLockPath(ctx, repo), *path);
  EXPECT_EQ(counter.calls.load(), 1);

  // A subdirectory and a linked worktree name the same lock file.
  fs::create_directories(fs::path(repo) / "sub");
  // A different spelling is a new cache key, so git is asked again and its answer has to reduce to
  // the same path.
  EXPECT_EQ(*gitRootLockPath(ctx, repo + "/sub"), *path);
  std::string wt = dir / "wt";
  ASSERT_TRUE(runGitTrimmed(ctx, repo, {"worktree", "add", "-q", "--detach", wt}).has_value());
  // A linked worktree has a git directory of its own; using that instead of the common one would
  // give each worktree a separate lock.
  EXPECT_EQ(*gitRootLockPath(ctx, wt), *path);

  auto release = lockGitRoot(ctx, repo, nullptr);
  ASSERT_TRUE(release.has_value()) << release.error().Message();
  EXPECT_TRUE(fs::exists(*path));
  // A second handle in the same process must be refused too, which shows that the lock belongs to
  // the open file and not to the process.
  auto other = openLockFile(*path);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(lockFileExclusiveNonBlocking(*other), Result<bool>(false));
  (*release)();
  // The same handle succeeds once the section is released, so the refusal above came from the
  // section's lock.
  EXPECT_EQ(lockFileExclusiveNonBlocking(*other), Result<bool>(true));
  EXPECT_TRUE(fs::exists(*path));  // never deleted
}

TEST(GitRootLock, CommonDirAnswersBecomePathsUnderEachRuleSet) {
  struct Case {
    const platform::PathRules& rules;
    const char* root;
    const char* answer;
    const char* want;
  };
  // Both rule sets run on any host because they are passed in. For example, "/r/sub" with
  // "../.git" joins to "/r/sub/../.git" and cleans to "/r/.git", while the absolute "C:/r/.git"
  // ignores its root and only has its slashes turned.
  const Case cases[] = {
      {platform::PosixPathRules(), "/r", ".git", "/r/.git"},
      {platform::PosixPathRules(), "/r/sub", "../.git", "/r/.git"},
      {platform::PosixPathRules(), "/w", "/r/.git/worktrees/..", "/r/.git"},
      {platform::WindowsPathRules(), "C:\\r", ".git", "C:\\r\\.git"},
      {platform::WindowsPathRules(), "C:\\w", "C:/r/.git", "C:\\r\\.git"},
      {platform::WindowsPathRules(), "C:\\r\\sub", "../.git", "C:\\r\\.git"},
  };
  for (const Case& c : cases) EXPECT_EQ(commonDirFromAnswer(c.rules, c.root, c.answer), c.want) << c.answer;
}

TEST(GitRootLock, ConcurrentSectionsOnOneRepositoryNeverOverlap) {
  if (const std::string why = kelm::test::NoGitReason(); !why.empty()) GTEST_SKIP() << why;
  test::TempDir dir("kelm-git-");
  std::string repo = makeRepo(dir);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> sections{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // Half name the repository by a different path, so only the file lock
    // (each section's own handle) keeps those apart; a contended try
    // retries after 25 ms of real time.
    std::string path = t % 2 ? repo : repo + "/.";
    threads.emplace_back([&, path] {
      for (int i = 0; i < 15; ++i) {
        auto release = lockGitRoot(Context(), path, nullptr);
        // A failed lock is not reported here but leaves the section count short, which the last
        // check catches.
        if (!release) continue;
        // fetch_add returns the value before the addition, so anything but 0 means another thread
        // is inside its section.
        if (inside.fetch_add(1) != 0) ++overlaps;
        std::this_thread::yield();
        // Must come before the release; otherwise the next section could enter, still see 1 and
        // count a false overlap.
        inside.fetch_sub(1);
        ++sections;
        (*release)();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);
  // Six threads with 15 rounds each make 90 sections, so none may have timed out or failed.
  EXPECT_EQ(sections.load(), 6 * 15);
}

// Each test starts with the lock file already held by holder_, so the first try of lockGitRoot on
// waiter_ is refused. The waiter writes result_ without a lock, so a test may read it only after
// joining waiter_.
class GitRootLockWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = kelm::test::NoGitReason(); !why.empty()) GTEST_SKIP() << why;
    repo_ = makeRepo(dir_);
    // This also caches the common directory for repo_, so the waiter goes to the lock file without
    // running git first.
    auto path = gitRootLockPath(Context(), repo_);
    ASSERT_TRUE(path.has_value());
    lockPath_ = *path;
    auto holder = test::LockHolder::Start(lockPath_);
    ASSERT_TRUE(holder.has_value()) << holder.error().Message();
    holder_ = std::move(*holder);
    logger_ = Logger(capture_);
  }
  void TearDown() override {
    if (waiter_.joinable()) waiter_.join();
  }
  void startWaiting() {
    waiter_ = std::thread([this] { result_ = lockGitRoot(Context(), repo_, &logger_, clock_); });
  }
  size_t waitingLines() const {
    return capture_->Count("execenv: waiting for another task's git section on this repository");
  }

  test::TempDir dir_{"kelm-git-"};
  std::string repo_;
  std::string lockPath_;
  std::unique_ptr<test::LockHolder> holder_;
  FakeClock clock_;
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
  Logger logger_;
  std::thread waiter_;
  // Starts as an error, so a wait that never ran cannot pass for a success.
  Result<GitRootRelease> result_ = Fail(Error::New("not run"));
};

TEST_F(GitRootLockWaitTest, RetriesEvery25msWithOneWaitingLineAndGetsInOnRelease) {
  startWaiting();
  for (int i = 0; i < 8; ++i) {
    // The waiter has to be asleep on clock_ before time is moved; otherwise the step could happen
    // before there is a sleep to end.
    ASSERT_TRUE(clock_.BlockUntil(1));
    // Each retry sleeps exactly the interval.
    EXPECT_EQ(clock_.AdvanceToNext(), Duration(25ms));
  }
  // After eight steps the waiter is in its ninth sleep: nine tries were refused, yet only the
  // first wrote the waiting line.
  ASSERT_TRUE(clock_.BlockUntil(1));
  EXPECT_EQ(waitingLines(), 1u);
  auto line = capture_->Find("execenv: waiting for another task's git section on this repository");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->level, LogLevel::kInfo);
  EXPECT_EQ(line->Find("git_root")->Text(), repo_);
  EXPECT_EQ(line->Find("lock")->Text(), lockPath_);

  ASSERT_TRUE(holder_->Release().has_value());
  // The holder let go during the ninth sleep, so the tenth try, at 225 ms on the fake clock, gets
  // the lock.
  clock_.Advance(25ms);
  waiter_.join();
  ASSERT_TRUE(result_.has_value()) << result_.error().Message();
  EXPECT_EQ(waitingLines(), 1u);
  (*result_)();
}

TEST_F(GitRootLockWaitTest, GivesUpAfter180sWithTheHeldError) {
  startWaiting();
  ASSERT_TRUE(clock_.BlockUntil(1));
  clock_.Advance(180s);  // exactly at the limit: one more try
  ASSERT_TRUE(clock_.BlockUntil(1));
  // At 180 s the clock equalled the deadline, which is not yet past it; the try at 180.025 s is
  // the first one that may give up.
  clock_.Advance(25ms);
  waiter_.join();
  ASSERT_FALSE(result_.has_value());
  EXPECT_TRUE(Is(result_.error(), errGitRootLockHeld()));
  EXPECT_EQ(result_.error().Message(),
            "execenv: git repository lock is held by another task: \"" + repo_ +
                "\" was still locked after 3m0s by another Tevalon task (" + lockPath_ +
                ") — wait for that task to finish or stop it, then retry; the lock is released automatically when "
                "the holding process exits, so the file itself is never stale and deleting it would let two tasks "
                "into this section at once");
  // A held lock must end in the error and not fall back to the in-process gate, which cannot see
  // the holder's file lock.
  EXPECT_EQ(capture_->Count("execenv: cross-process git lock unavailable; falling back to the in-process lock"), 0u);
}

TEST_F(GitRootLockWaitTest, AnEndedContextStopsTheWaitAndRunsNothing) {
  auto [ctx, cancel] = WithCancel(Context());
  // The init-capture gives the thread its own copy of the context, as a structured binding cannot
  // be captured by name in every C++ version.
  waiter_ = std::thread([this, c = ctx] { result_ = lockGitRoot(c, repo_, &logger_, clock_); });
  ASSERT_TRUE(clock_.BlockUntil(1));
  // The fake clock is not moved here, so only the cancellation can end the sleep.
  cancel();
  waiter_.join();
  ASSERT_FALSE(result_.has_value());
  EXPECT_TRUE(Is(result_.error(), ErrCanceled()));
  EXPECT_EQ(capture_->Count("execenv: cross-process git lock unavailable; falling back to the in-process lock"), 0u);
}

TEST(GitRootLock, ADirectoryOutsideAnyRepositoryRunsUnderTheMutexAfterOneWarning) {
  if (const std::string why = kelm::test::NoGitReason(); !why.empty()) GTEST_SKIP() << why;
  test::TempDir dir("kelm-git-");
  // Stops git's upward search at the temporary directory's parent, so a repository that happens to
  // enclose it is not found.
  test::ScopedEnv env({{"GIT_CEILING_DIRECTORIES", dir.path().parent_path().string()}});
  std::string plain = dir / "plain";
  fs::create_directories(plain);
  auto capture = std::make_shared<CaptureHandler>();
  Logger log(capture);

  auto first = lockGitRoot(Context(), plain, &log);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  const char* warning = "execenv: cross-process git lock unavailable; falling back to the in-process lock";
  // Counted before the second section starts: failed lookups are not cached, so that call logs the
  // warning again.
  EXPECT_EQ(capture->Count(warning), 1u);
  auto rec = capture->Find(warning);
  EXPECT_EQ(rec->level, LogLevel::kWarn);
  EXPECT_THAT(rec->Find("error")->Text(), HasSubstr("execenv: resolve common git dir for \"" + plain + "\""));

  // A second section on the same path waits for the first.
  std::atomic<bool> secondIn{false};
  std::thread second([&] {
    auto r = lockGitRoot(Context(), plain, &log);
    secondIn = true;
    if (r) (*r)();
  });
  // Gives the second thread real time to reach the gate. A slow thread only weakens the check
  // below; it cannot make it fail wrongly.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(secondIn.load());
  (*first)();
  second.join();
  EXPECT_TRUE(secondIn.load());
  // No common directory was found, so no path was built and no lock file created.
  EXPECT_FALSE(fs::exists(fs::path(plain) / "kelm-worktree.lock"));
}

}  // namespace
}  // namespace git_root_lock_test
}  // namespace kelm::daemon::execenv
