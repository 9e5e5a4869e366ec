// Task checkouts with real git: an origin with main, develop, release, the
// tag v1 and a tag named like a branch, synced into a mirror of the cache.
// Global git configuration is a temporary file and the system's is off. The
// Unix seconds of collision suffixes come from a fake clock.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "daemon/repocache/repo_cache_backend.h"
#include "daemon/repocache/cache.h"
#include "daemon/repocache/naming.h"
#include "daemon/repocache/worktree.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"
#include "support/fake_server.h"
#include "support/local_checks.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::daemon::repocache {
namespace worktree_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct GitRun {
  std::string out;
  bool ok = false;
};

// Every git command and file write of these tests stays below this
// directory: a failed checkout leaves an empty path behind, and "git -C ''"
// would act on whatever repository the test runs in.
std::string gSandbox;

bool inSandbox(const std::string& path) {
  return !gSandbox.empty() && path.starts_with(gSandbox + "/");
}

GitRun gitTry(const std::vector<std::string>& args) {
  if (args.size() >= 2 && args[0] == "-C" && !inSandbox(args[1])) {
    ADD_FAILURE() << "git -C outside the test's directory: " << Quote(args[1]);
    return {};
  }
  auto cmd = platform::Cmd::Command("git", args);
  cmd->Dir = gSandbox.empty() ? "/" : gSandbox;
  auto out = std::make_shared<platform::BufferWriter>();
  cmd->Stdout = out;
  cmd->Stderr = out;
  auto st = cmd->Run();
  return {out->String(), bool(st)};
}

// Runs git for the test's own set-up; fails the test on error.
std::string git(const std::vector<std::string>& args) {
  auto r = gitTry(args);
  EXPECT_TRUE(r.ok) << "git " << fmt::format("{}", fmt::join(args, " ")) << ": " << r.out;
  return std::string(TrimSpace(r.out));
}

void writeText(const std::string& path, const std::string& text) {
  if (!inSandbox(path)) {
    ADD_FAILURE() << "write outside the test's directory: " << Quote(path);
    return;
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

class TextLog : public LogHandler {
 public:
  bool Enabled(LogLevel) const override { return true; }
  void Handle(const LogRecord& record) override {
    std::lock_guard l(mu_);
    lines_ += text_.Format(record);
  }
  std::string All() {
    std::lock_guard l(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  TextHandler text_{[](std::string_view) {}, TextHandlerOptions{LogLevel::kDebug}};
  std::string lines_;
};

constexpr const char* kTaskID = "3f2a9c1e-7b4d-4e8a-9c2f-1a2b3c4d5e6f";
constexpr const char* kTaskBranch = "agent/review-bot/1a2b3c4d5e6f";
// FakeClock's start, 2024-01-01T00:00:00Z.
constexpr const char* kNowSeconds = "1704067200";

class TaskCheckout : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = kelm::test::NoGitReason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(tmp_.ok());
    gSandbox = tmp_.str();
    writeText(tmp_ / "gitconfig", "[user]\n\tname = Machine User\n\temail = user@example.com\n");
    git({"init", "-q", "--bare", "-b", "main", origin_});
    git({"init", "-q", "-b", "main", work_});
    git({"-C", work_, "remote", "add", "origin", origin_});
    mainCommit_ = commit(work_, "first");
    git({"-C", work_, "tag", "v1"});
    git({"-C", work_, "checkout", "-q", "-b", "develop"});
    developCommit_ = commit(work_, "on develop");
    git({"-C", work_, "checkout", "-q", "-b", "release", "main"});
    releaseCommit_ = commit(work_, "on release");
    // A tag named like a branch, on another commit.
    git({"-C", work_, "tag", "release", "develop"});
    git({"-C", work_, "checkout", "-q", "main"});
    git({"-C", work_, "push", "-q", "origin", "refs/heads/main", "refs/heads/develop", "refs/heads/release", "--tags"});
    fs::create_directories(workDir_);
    ASSERT_TRUE(cache_.Sync("ws1", {{origin_}}));
    mirror_ = cache_.Lookup("ws1", origin_);
    ASSERT_FALSE(mirror_.empty());
  }

  std::string commit(const std::string& dir, const std::string& message) {
    git({"-C", dir, "commit", "-q", "--allow-empty", "-m", message});
    return git({"-C", dir, "rev-parse", "HEAD"});
  }

  WorktreeParams params(const std::string& workDir) {
    WorktreeParams p;
    p.WorkspaceID = "ws1";
    p.RepoURL = origin_;
    p.WorkDir = workDir;
    p.AgentName = "Review Bot";
    p.TaskID = kTaskID;
    return p;
  }

  void TearDown() override { gSandbox.clear(); }

  // The checkout made; on failure a path below the test's directory where
  // nothing is, so the rest of the test fails without touching anything.
  WorktreeResult checkout(const WorktreeParams& p) {
    auto r = cache_.CreateWorktree(p);
    EXPECT_TRUE(r) << r.error().Message();
    if (r) return *r;
    WorktreeResult none;
    none.Path = tmp_ / "no-checkout";
    return none;
  }

  // Whether a checkout waits for the mirror's lock (polled, bounded).
  bool waitingForLock() {
    for (int i = 0; i < 2000; ++i) {
      if (cache_.Activity()->ForegroundWaiters == 1) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  std::string headOf(const std::string& dir) { return git({"-C", dir, "rev-parse", "HEAD"}); }
  std::string branchOf(const std::string& dir) { return git({"-C", dir, "branch", "--show-current"}); }

  // A directory on PATH holding a "git" that runs the real one, except that
  // an argument matching $GIT_SHIM_FAIL_ON fails and one matching
  // $GIT_SHIM_PRINT_ON prints $GIT_SHIM_PRINT instead.
  std::string installGitShim() {
    const std::string realGit = platform::LookPath("git").value_or(std::string("/usr/bin/git"));
    const std::string dir = tmp_ / "shim";
    fs::create_directories(dir);
    writeText(dir + "/git",
              "#!/bin/sh\n"
              "for a in \"$@\"; do\n"
              "  if [ -n \"$GIT_SHIM_FAIL_ON\" ]; then case \"$a\" in $GIT_SHIM_FAIL_ON) echo \"shim: refused $a\" >&2; "
              "exit 1;; esac; fi\n"
              "  if [ -n \"$GIT_SHIM_PRINT_ON\" ]; then case \"$a\" in $GIT_SHIM_PRINT_ON) echo \"$GIT_SHIM_PRINT\"; "
              "exit 0;; esac; fi\n"
              "done\n"
              "exec '" + realGit + "' \"$@\"\n");
    fs::permissions(dir + "/git", fs::perms::owner_all);
    return dir;
  }

  test::TempDir tmp_{"kelm-worktree-"};
  test::ScopedEnv env_{{"HOME", tmp_.str()},
                       {"GIT_CONFIG_GLOBAL", tmp_ / "gitconfig"},
                       {"GIT_CONFIG_NOSYSTEM", "1"},
                       {"GIT_AUTHOR_NAME", std::nullopt},
                       {"GIT_AUTHOR_EMAIL", std::nullopt},
                       {"GIT_COMMITTER_NAME", std::nullopt},
                       {"GIT_COMMITTER_EMAIL", std::nullopt}};
  std::string origin_ = tmp_ / "origin.git";
  std::string work_ = tmp_ / "work";
  std::string workDir_ = tmp_ / "tasks/t1/workdir";
  std::string mirror_;
  std::string mainCommit_, developCommit_, releaseCommit_;
  FakeClock clock_;
  std::shared_ptr<TextLog> log_ = std::make_shared<TextLog>();
  Cache cache_{tmp_ / "workspaces/.repos", Logger(log_), clock_};
};

// ---- new checkouts and repeats ----

TEST_F(TaskCheckout, NewCheckoutIsALinkedWorktreeOnTheTaskBranchFromOriginsDefault) {
  auto r = checkout(params(workDir_));
  const std::string path = workDir_ + "/origin";
  EXPECT_EQ(r.Path, path);
  EXPECT_EQ(r.BranchName, kTaskBranch);
  EXPECT_EQ(WorktreeResultJSON(r), fmt::format(R"({{"path":{},"branch_name":"{}"}})", QuoteJSON(path), kTaskBranch));
  EXPECT_TRUE(isGitWorktree(path));
  EXPECT_EQ(branchOf(path), kTaskBranch);
  EXPECT_EQ(headOf(path), mainCommit_);
  EXPECT_TRUE(sameResolvedPath(git({"-C", path, "rev-parse", "--git-common-dir"}), mirror_));
  // The finishing steps ran: agent files excluded, identity pinned.
  const std::string gitDir = git({"-C", path, "rev-parse", "--absolute-git-dir"});
  EXPECT_NE(platform::ReadFile(gitDir + "/info/exclude").value_or("").find("CLAUDE.md"), std::string::npos);
  EXPECT_TRUE(exists(gitDir + "/kelm-identity.config"));
  const std::string log = log_->All();
  EXPECT_NE(log.find("repo checkout: worktree created"), std::string::npos) << log;
  EXPECT_NE(log.find("base=refs/remotes/origin/main"), std::string::npos) << log;
  // The mirror was stamped used.
  EXPECT_TRUE(Cache::LastUsed(mirror_).second);
}

TEST_F(TaskCheckout, WorktreeResultJSONKeepsMemberOrderAndLeavesOutEmptyMembers) {
  WorktreeResult kept{"/w/repo", "feature", "local_work", 2, 3};
  EXPECT_EQ(WorktreeResultJSON(kept),
            R"({"path":"/w/repo","branch_name":"feature","kept":"local_work","uncommitted_files":2,"unpushed_commits":3})");
  WorktreeResult detached{"/w/repo", "", "task_branch", 0, 1};
  EXPECT_EQ(WorktreeResultJSON(detached), R"({"path":"/w/repo","branch_name":"","kept":"task_branch","unpushed_commits":1})");
  WorktreeResult stale{"/w/repo", "b", "", 0, 0, "git fetch: exit status 128"};
  EXPECT_EQ(WorktreeResultJSON(stale), R"({"path":"/w/repo","branch_name":"b","fetch_error":"git fetch: exit status 128"})");
}

// A second request for a task's checkout, after the first left it in some
// state. One test per state: each makes several real git checkouts, which
// take long on a loaded machine.
enum class RepeatBranch { kTask, kSuffixed, kFeature };
struct RepeatCase {
  const char* name;
  int n;  // the case's own task and work directory
  bool fresh;
  // Prepares the existing checkout at path (made by a first request).
  std::function<void(const std::string& path)> prepare;
  RepeatBranch branch;
  const char* kept;
  int uncommitted;
  bool markerKept;
};

void PrintTo(const RepeatCase& c, std::ostream* os) { *os << c.name; }

class TaskCheckoutRepeat : public TaskCheckout, public ::testing::WithParamInterface<RepeatCase> {};

TEST_P(TaskCheckoutRepeat, KeepsOrResetsTheExistingWorktree) {
  const RepeatCase& c = GetParam();
  const std::string workDir = tmp_ / ("tasks/repeat" + std::to_string(c.n));
  fs::create_directories(workDir);
  WorktreeParams p = params(workDir);
  // Each case its own task: the mirror's branches are shared.
  p.TaskID = fmt::format("3f2a9c1e-7b4d-4e8a-9c2f-{:012}", c.n);
  const std::string task = fmt::format("agent/review-bot/{:012}", c.n);
  auto first = checkout(p);
  ASSERT_EQ(first.BranchName, task);
  const std::string path = first.Path;
  writeText(path + "/marker", "work in progress");
  c.prepare(path);
  p.Fresh = c.fresh;
  auto again = checkout(p);
  const std::string wantBranch = c.branch == RepeatBranch::kTask       ? task
                                 : c.branch == RepeatBranch::kSuffixed ? task + "-" + kNowSeconds
                                                                       : "feature";
  EXPECT_EQ(again, (WorktreeResult{path, wantBranch, c.kept, c.uncommitted, 0})) << WorktreeResultJSON(again);
  EXPECT_EQ(exists(path + "/marker"), c.markerKept);
  EXPECT_EQ(branchOf(path), wantBranch);
  if (again.Kept.empty()) {
    EXPECT_EQ(headOf(path), mainCommit_);
  }
}

INSTANTIATE_TEST_SUITE_P(
    States, TaskCheckoutRepeat,
    ::testing::Values(
        RepeatCase{"RepeatOnTheTaskBranch", 1, false, [](const std::string&) {}, RepeatBranch::kTask, "task_branch",
                   1, true},
        RepeatCase{"FreshOnTheTaskBranch", 2, true, [](const std::string&) {}, RepeatBranch::kSuffixed, "", 0,
                   false},
        RepeatCase{"TwoDirtyFilesOnAnotherBranch", 3, false,
                   [](const std::string& path) {
                     git({"-C", path, "checkout", "-q", "-b", "feature"});
                     writeText(path + "/second", "x");
                   },
                   RepeatBranch::kFeature, "local_work", 2, true},
        RepeatCase{"CleanOnAnotherBranch", 4, false,
                   [](const std::string& path) {
                     git({"-C", path, "checkout", "-q", "-b", "feature2"});
                     fs::remove(path + "/marker");
                   },
                   RepeatBranch::kSuffixed, "", 0, false}),
    [](const ::testing::TestParamInfo<RepeatCase>& info) { return std::string(info.param.name); });

TEST_F(TaskCheckout, AForeignDirectoryAtThePathIsRefusedAndLeftAlone) {
  fs::create_directories(workDir_ + "/origin");
  writeText(workDir_ + "/origin/notes.txt", "mine");
  auto r = cache_.CreateWorktree(params(workDir_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "create worktree: worktree path already exists and is not a valid git worktree: " + workDir_ + "/origin");
  EXPECT_EQ(platform::ReadFile(workDir_ + "/origin/notes.txt").value_or(""), "mine");

  // The isolated kind refuses it as well.
  WorktreeParams p = params(workDir_);
  p.IsolatedGitMetadata = true;
  r = cache_.CreateWorktree(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "create isolated checkout: checkout path already exists and is not a Tevalon "
                                 "isolated checkout: " + workDir_ + "/origin");
  EXPECT_EQ(platform::ReadFile(workDir_ + "/origin/notes.txt").value_or(""), "mine");
}

TEST_F(TaskCheckout, AFailedFetchIsLoggedAndTheCheckoutUsesTheMirrorAsItIs) {
  fs::rename(origin_, tmp_ / "origin-gone.git");
  auto r = checkout(params(workDir_));
  EXPECT_EQ(headOf(r.Path), mainCommit_);
  EXPECT_NE(log_->All().find("repo checkout: fetch failed, agent will see possibly stale code"), std::string::npos);
}

// A checkout that reaches the mirror with almost none of its bound left
// fetches for that moment only. Its failure stands for a later checkout,
// asked for before it ended, that would have had no more time, and not for
// one with time to spare: that one fetches, from a server that answers by
// then.
TEST_F(TaskCheckout, AFetchCutAtAShortBoundStandsOnlyForCheckoutsWithNoMoreTime) {
  test::FakeServer hang;
  test::FakeResponse never = test::FakeResponse::Text(500, "never sent");
  never.delay = std::chrono::hours(1);
  hang.Route("GET", "/acme/x.git/info/refs", never);
  const std::string newer = commit(work_, "after the mirror");
  git({"-C", work_, "push", "-q", "origin", "main"});
  git({"-C", mirror_, "config", "remote.origin.url", "http://" + hang.HostPort() + "/acme/x.git"});

  auto request = [&](const std::string& name, Duration bound) {
    const std::string dir = tmp_ / ("tasks/" + name);
    fs::create_directories(dir);
    WorktreeParams p = params(dir);
    p.TaskID = "task-" + name;  // a branch of its own
    p.AskedAt = clock_.Now();  // all asked for before the first fetch ends
    p.FetchTimeout = bound;
    return p;
  };
  const WorktreeParams late = request("late", 1ms), alsoLate = request("also-late", 1ms),
                       early = request("early", 1min);
  auto first = std::async(std::launch::async, [&] { return cache_.CreateWorktree(late); });
  ASSERT_TRUE(hang.WaitForRequests(1));
  // The server answers from now on; the fetch under way still waits for it.
  git({"-C", mirror_, "config", "remote.origin.url", origin_});
  clock_.Advance(1ms);
  ASSERT_EQ(first.wait_for(kelm::test::kHangGuard), std::future_status::ready);
  auto cut = first.get();
  ASSERT_TRUE(cut) << cut.error().Message();
  EXPECT_EQ(cut->FetchError, "git fetch did not finish within 1ms");
  EXPECT_EQ(headOf(cut->Path), mainCommit_);

  struct Case {
    const char* name;
    const WorktreeParams& p;
    std::string fetchError;
    std::string head;
  } cases[] = {
      {"no more time: the cut stands", alsoLate,
       "not fetched again: the fetch that ended while this checkout waited failed: git fetch did not finish within "
       "1ms",
       mainCommit_},
      {"a minute: fetches itself", early, "", newer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = checkout(c.p);
    EXPECT_EQ(r.FetchError, c.fetchError);
    EXPECT_EQ(headOf(r.Path), c.head);
  }
  EXPECT_EQ(hang.RequestCount(), 1u);
}

// ---- values from outside ----

TEST_F(TaskCheckout, CredentialsInTheURLNeverReachLogsOrErrors) {
  const std::string url = "https://agent:s3cret@git.example.com/team/origin.git";
  // A mirror for that URL whose own origin is the local test origin.
  const std::string mirror = cache_.BarePath("ws1", url);
  git({"clone", "-q", "--bare", origin_, mirror});
  git({"-C", mirror, "config", "remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*"});
  git({"-C", mirror, "fetch", "-q", "origin"});
  WorktreeParams p = params(workDir_);
  p.RepoURL = url;
  auto r = checkout(p);
  EXPECT_EQ(r.Path, workDir_ + "/origin");
  EXPECT_EQ(headOf(r.Path), mainCommit_);
  p.WorkspaceID = "ws2";
  auto missing = cache_.CreateWorktree(p);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "repo not found in cache: https://***@git.example.com/team/origin.git (workspace: ws2)");
  const std::string log = log_->All();
  EXPECT_NE(log.find("https://***@git.example.com/team/origin.git"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
}


TEST_F(TaskCheckout, URLsAndWorkDirsThatLeaveTheWorkDirAreRefusedBeforeAnything) {
  struct Case {
    const char* name;
    std::string url;
    std::string workDir;
    std::string want;
  };
  const Case cases[] = {
      {"dot-dot name", "https://example.com/a/..", workDir_, R"(invalid repository URL "https://example.com/a/..")"},
      {"backslashes", R"(a\..\..\b)", workDir_, R"(invalid repository URL "a\\..\\..\\b")"},
      {"option-like", "-uexploit", workDir_, R"(invalid repository URL "-uexploit")"},
      {"relative work dir", origin_, "tasks/t1", R"(work directory must be an absolute path: "tasks/t1")"},
      {"credentials masked", "https://user:secret@example.com/x/..", workDir_,
       R"(invalid repository URL "https://***@example.com/x/..")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorktreeParams p = params(c.workDir);
    p.RepoURL = c.url;
    auto r = cache_.CreateWorktree(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // Nothing was made next to or above the work directory.
  EXPECT_TRUE(fs::is_empty(workDir_));
  std::vector<std::string> above;
  for (const auto& e : fs::directory_iterator(tmp_ / "tasks/t1")) above.push_back(e.path().filename().string());
  EXPECT_EQ(above, std::vector<std::string>{"workdir"});
  EXPECT_FALSE(exists(tmp_ / "b"));
}

// ---- bases ----

TEST_F(TaskCheckout, BaseResolutionPrefersOriginBranchesThenTagsThenRevisions) {
  const Context ctx = Background();
  struct Case {
    std::string ref;
    std::string want;
  };
  const Case cases[] = {
      {"", "refs/remotes/origin/main"},
      {"release", "refs/remotes/origin/release"},  // beats the tag "release"
      {" develop ", "refs/remotes/origin/develop"},
      {"v1", "refs/tags/v1"},
      {releaseCommit_, releaseCommit_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto base = cache_.resolveBaseRefContext(ctx, mirror_, c.ref);
    ASSERT_TRUE(base) << base.error().Message();
    EXPECT_EQ(*base, c.want);
  }
  for (const std::string ref : {"nope", "-h", "--all"}) {
    SCOPED_TRACE(ref);
    auto base = cache_.resolveBaseRefContext(ctx, mirror_, ref);
    ASSERT_FALSE(base);
    EXPECT_EQ(base.error().Message(), fmt::format("cannot resolve requested ref \"{}\" in repo cache at {}", ref, mirror_));
  }
  // Through the whole request: the checkout starts at the resolved base.
  WorktreeParams p = params(workDir_);
  p.Ref = "release";
  EXPECT_EQ(headOf(checkout(p).Path), releaseCommit_);
}

TEST_F(TaskCheckout, DefaultBranchOfADevelopOnlyOriginWithoutOriginHead) {
  const std::string other = tmp_ / "develop-only.git";
  git({"init", "-q", "--bare", "-b", "main", other});
  git({"-C", work_, "push", "-q", other, "refs/heads/develop"});
  ASSERT_TRUE(cache_.Sync("ws1", {{other}}));
  const std::string mirror = cache_.Lookup("ws1", other);
  (void)gitTry({"-C", mirror, "symbolic-ref", "--delete", "refs/remotes/origin/HEAD"});
  EXPECT_EQ(cache_.getRemoteDefaultBranchContext(Background(), mirror), "refs/remotes/origin/develop");

  // Two origin branches and no match: no default, and the request says why.
  git({"-C", work_, "push", "-q", other, "refs/heads/release"});
  ASSERT_TRUE(cache_.Sync("ws1", {{other}}));
  (void)gitTry({"-C", mirror, "symbolic-ref", "--delete", "refs/remotes/origin/HEAD"});
  git({"-C", mirror, "symbolic-ref", "HEAD", "refs/heads/missing"});
  // The checkout fetches again, which may set origin's HEAD; keep it unset.
  git({"-C", mirror, "config", "remote.origin.url", tmp_ / "nowhere.git"});
  WorktreeParams p = params(workDir_);
  p.RepoURL = other;
  auto r = cache_.CreateWorktree(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            fmt::format("cannot resolve default branch for {}: bare cache at {} has no usable refs (origin/* is empty "
                        "or ambiguous and bare HEAD has no match). The cache may be corrupted; delete it and retry",
                        other, mirror));
  EXPECT_FALSE(exists(workDir_ + "/develop-only"));
}

// ---- the lock ----

TEST_F(TaskCheckout, ABoundedLockWaitEndsBusyUnlessTheCallersContextEndsFirst) {
  auto lock = cache_.lockForRepo(mirror_);
  lock->Lock();
  // Busy: the wait runs out on the clock while the caller is alive.
  {
    WorktreeParams p = params(workDir_);
    p.LockWaitTimeout = 10s;
    Result<WorktreeResult> r;
    std::jthread waiter([&] { r = cache_.CreateWorktreeContext(Background(), p); });
    ASSERT_TRUE(clock_.BlockUntil(1));
    ASSERT_TRUE(waitingForLock());
    clock_.Advance(9999ms);
    EXPECT_TRUE(waitingForLock());
    clock_.Advance(1ms);
    waiter.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrRepoBusy()));
    EXPECT_EQ(r.error().Message(), "repository is busy: " + origin_);
  }
  // The caller's own cancellation wins over the bounded wait.
  {
    WorktreeParams p = params(workDir_);
    p.LockWaitTimeout = 10s;
    auto [ctx, cancel] = WithCancel(Background());
    Result<WorktreeResult> r;
    std::jthread waiter([&, ctx = ctx] { r = cache_.CreateWorktreeContext(ctx, p); });
    ASSERT_TRUE(clock_.BlockUntil(1));
    ASSERT_TRUE(waitingForLock());
    cancel();
    waiter.join();
    ASSERT_FALSE(r);
    EXPECT_FALSE(Is(r.error(), ErrRepoBusy()));
    EXPECT_EQ(r.error(), ErrCanceled());
  }
  ASSERT_TRUE(lock->Unlock());
  EXPECT_FALSE(exists(workDir_ + "/origin"));
}

// ---- branches ----

TEST_F(TaskCheckout, StaleAgentBranchesGoButTheCurrentAndUnpushedOnesStay) {
  auto r = checkout(params(workDir_));
  const std::string path = r.Path;
  git({"-C", path, "branch", "agent/old/pushed", "main"});
  git({"-C", path, "branch", "agent/old/unpushed", "main"});
  git({"-C", path, "checkout", "-q", "agent/old/unpushed"});
  commit(path, "not pushed");
  git({"-C", path, "checkout", "-q", kTaskBranch});
  git({"-C", path, "branch", "feature", "main"});
  ASSERT_TRUE(cache_.deleteStaleAgentBranchesContext(Background(), path, kTaskBranch));
  EXPECT_EQ(lines(git({"-C", path, "for-each-ref", "--format=%(refname)", "refs/heads/agent/"})),
            (std::vector<std::string>{"refs/heads/agent/old/unpushed", "refs/heads/agent/review-bot/1a2b3c4d5e6f"}));
  EXPECT_TRUE(gitTry({"-C", path, "rev-parse", "--verify", "--quiet", "refs/heads/feature"}).ok);
}

TEST_F(TaskCheckout, BranchRulesAndUnreadableCounts) {
  struct Case {
    const char* current;
    bool want;
  };
  const Case cases[] = {{"agent/a/b", true},       {"agent/a/b-1704067200", true}, {"agent/a/b-", false},
                        {"agent/a/b-12x", false},  {"agent/a/bc", false},          {"agent/a/b-1-2", false},
                        {"agent/a", false},        {"", false}};
  for (const auto& c : cases) EXPECT_EQ(isTaskBranch(c.current, "agent/a/b"), c.want) << c.current;
  EXPECT_EQ(keepReason({"/p", "agent/a/b-5", "", 3, 0}, "agent/a/b"), "task_branch");
  EXPECT_EQ(keepReason({"/p", "other", "", 0, 1}, "agent/a/b"), "local_work");
  EXPECT_EQ(keepReason({"/p", "", "", 0, 0}, "agent/a/b"), "");

  auto r = checkout(params(workDir_));
  test::ScopedEnv shim{{"PATH", installGitShim() + ":" + std::string(std::getenv("PATH"))},
                       {"GIT_SHIM_PRINT_ON", "--count"},
                       {"GIT_SHIM_PRINT", "twelve"}};
  auto n = cache_.countUnpushedCommitsContext(Background(), r.Path, "HEAD");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), R"(count unpushed commits on HEAD: strconv.Atoi: parsing "twelve": invalid syntax)");
}

// ---- isolated checkouts ----

class IsolatedCheckout : public TaskCheckout {
 protected:
  WorktreeParams isolated(const std::string& workDir) {
    WorktreeParams p = params(workDir);
    p.IsolatedGitMetadata = true;
    return p;
  }
  // The refs under prefix, without the copied origin HEAD.
  std::string refs(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& ref : lines(git({"-C", dir, "for-each-ref", "--format=%(refname)", prefix}))) {
      if (ref != "refs/remotes/origin/HEAD") out.push_back(ref);
    }
    return fmt::format("{}", fmt::join(out, " "));
  }
};

TEST_F(IsolatedCheckout, FirstCheckoutIsAMarkedCloneWithOriginsRefsAndOnlyTheTaskBranch) {
  auto r = checkout(isolated(workDir_));
  const std::string path = workDir_ + "/origin";
  EXPECT_EQ(r, (WorktreeResult{path, kTaskBranch, "", 0, 0}));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(path + "/.git")));
  EXPECT_EQ(git({"-C", path, "remote"}), "origin");
  EXPECT_EQ(git({"-C", path, "remote", "get-url", "origin"}), origin_);
  EXPECT_EQ(refs(path, "refs/remotes/origin/"),
            "refs/remotes/origin/develop refs/remotes/origin/main refs/remotes/origin/release");
  EXPECT_EQ(refs(path, "refs/tags/"), "refs/tags/release refs/tags/v1");
  EXPECT_EQ(refs(path, "refs/heads/"), std::string("refs/heads/") + kTaskBranch);
  EXPECT_EQ(headOf(path), mainCommit_);
  EXPECT_EQ(git({"-C", path, "config", "--get", "kelm.checkout-mode"}), "isolated");
  EXPECT_EQ(gitTry({"-C", path, "config", "--get", "remote.origin.promisor"}).ok, false);
  // Its objects are its own: no alternates into the mirror.
  EXPECT_FALSE(exists(path + "/.git/objects/info/alternates"));
  EXPECT_NE(log_->All().find("repo checkout: isolated checkout ready"), std::string::npos);
  // A later request without isolation still finds the isolated checkout.
  auto again = checkout(params(workDir_));
  EXPECT_EQ(again.Kept, "task_branch");
}

TEST_F(IsolatedCheckout, AKeptCheckoutStillGetsItsOriginAndRefsRefreshed) {
  auto first = checkout(isolated(workDir_));
  git({"-C", first.Path, "remote", "set-url", "origin", "https://elsewhere.example/x.git"});
  const std::string newMain = commit(work_, "later");
  git({"-C", work_, "push", "-q", "origin", "main"});
  auto r = checkout(isolated(workDir_));
  EXPECT_EQ(r.Kept, "task_branch");
  EXPECT_EQ(git({"-C", first.Path, "remote", "get-url", "origin"}), origin_);
  EXPECT_EQ(git({"-C", first.Path, "rev-parse", "refs/remotes/origin/main"}), newMain);
  EXPECT_EQ(headOf(first.Path), mainCommit_);  // the checkout itself untouched
}

TEST_F(IsolatedCheckout, FreshWithoutWorkResetsAndPrunesOtherAgentBranches) {
  auto first = checkout(isolated(workDir_));
  const std::string path = first.Path;
  git({"-C", path, "branch", "agent/someone/else", "refs/remotes/origin/main"});
  writeText(path + "/scratch", "x");
  git({"-C", path, "checkout", "-q", "--detach"});
  WorktreeParams p = isolated(workDir_);
  p.Fresh = true;
  auto r = checkout(p);
  const std::string suffixed = std::string(kTaskBranch) + "-" + kNowSeconds;
  EXPECT_EQ(r, (WorktreeResult{path, suffixed, "", 0, 0}));
  EXPECT_FALSE(exists(path + "/scratch"));
  EXPECT_EQ(branchOf(path), suffixed);
  // The old task branch has no unpushed commit either: only the current one stays.
  EXPECT_EQ(refs(path, "refs/heads/"), "refs/heads/" + suffixed);
}

TEST_F(IsolatedCheckout, ALinkedWorktreeWithUnpushedWorkIsConvertedOnlyWhenFresh) {
  auto linked = checkout(params(workDir_));
  const std::string path = linked.Path;
  const std::string unpushed = commit(path, "agent work");

  // Without fresh: kept as it is.
  auto kept = checkout(isolated(workDir_));
  EXPECT_EQ(kept, (WorktreeResult{path, kTaskBranch, "task_branch", 0, 1}));
  EXPECT_TRUE(isGitWorktree(path));

  WorktreeParams p = isolated(workDir_);
  p.Fresh = true;
  auto r = checkout(p);
  const std::string suffixed = std::string(kTaskBranch) + "-" + kNowSeconds;
  EXPECT_EQ(r, (WorktreeResult{path, suffixed, "", 0, 0}));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(path + "/.git")));
  EXPECT_EQ(git({"-C", path, "config", "--get", "kelm.checkout-mode"}), "isolated");
  // The unpushed branch came along under its own name; the new task branch
  // starts at the base.
  EXPECT_EQ(git({"-C", path, "rev-parse", std::string("refs/heads/") + kTaskBranch}), unpushed);
  EXPECT_EQ(headOf(path), mainCommit_);
  // The mirror no longer lists the worktree.
  EXPECT_EQ(git({"-C", mirror_, "worktree", "list", "--porcelain"}).find(path), std::string::npos);
}

TEST_F(IsolatedCheckout, ALinkedWorktreeWithLocalWorkAndNoFreshIsKept) {
  auto linked = checkout(params(workDir_));
  git({"-C", linked.Path, "checkout", "-q", "-b", "feature"});
  writeText(linked.Path + "/dirty", "x");
  auto r = checkout(isolated(workDir_));
  EXPECT_EQ(r, (WorktreeResult{linked.Path, "feature", "local_work", 1, 0}));
  EXPECT_TRUE(isGitWorktree(linked.Path));
  EXPECT_TRUE(exists(linked.Path + "/dirty"));
}

TEST_F(IsolatedCheckout, AFailureAfterTheCloneLeavesNoDirectory) {
  struct Case {
    const char* name;
    const char* failOn;
    bool linkedFirst;  // a linked worktree with an unpushed branch to carry
    const char* want;
  };
  const Case cases[] = {
      {"carry branch", "refs/heads/*:refs/heads/*", true, "carry branch agent/review-bot/1a2b3c4d5e6f: shim: refused"},
      {"mark", "kelm.checkout-mode", false, "mark isolated checkout: shim: refused"},
  };
  const std::string shimDir = installGitShim();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string workDir = tmp_ / ("tasks/fail" + std::to_string(++n));
    fs::create_directories(workDir);
    WorktreeParams p = isolated(workDir);
    p.Fresh = true;
    if (c.linkedFirst) {
      auto linked = checkout(params(workDir));
      commit(linked.Path, "agent work");
    }
    test::ScopedEnv shim{{"PATH", shimDir + ":" + std::string(std::getenv("PATH"))}, {"GIT_SHIM_FAIL_ON", c.failOn}};
    auto r = cache_.CreateWorktree(p);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
    EXPECT_TRUE(r.error().Message().starts_with("create isolated checkout: ")) << r.error().Message();
    EXPECT_FALSE(exists(workDir + "/origin"));
  }
}

TEST_F(IsolatedCheckout, APartialCloneMirrorGivesThePromisorSettings) {
  git({"-C", mirror_, "config", "remote.origin.promisor", "true"});
  auto r = checkout(isolated(workDir_));
  EXPECT_EQ(git({"-C", r.Path, "config", "--get", "remote.origin.promisor"}), "true");
  EXPECT_EQ(git({"-C", r.Path, "config", "--get", "remote.origin.partialclonefilter"}), "blob:none");
}

// ---- the daemon's view ----

TEST(RepoCacheBackend, TheDaemonsCacheOffersCheckoutsAndTheCoAuthoredByFace) {
  auto backend = daemon::newRepoCache("/nonexistent/.repos", DiscardLogger());
  EXPECT_EQ(backend->Root(), "/nonexistent/.repos");
  EXPECT_NE(dynamic_cast<coAuthoredByPublisher*>(backend.get()), nullptr);
  ASSERT_TRUE(backend->Activity().has_value());
  WorktreeParams p;
  p.WorkspaceID = "ws";
  p.RepoURL = "https://example.com/r.git";
  p.WorkDir = platform::AbsPath("/nonexistent/work").value_or("");
  auto r = backend->CreateWorktree(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "repo not found in cache: https://example.com/r.git (workspace: ws)");
}

}  // namespace
}  // namespace worktree_test
}  // namespace kelm::daemon::repocache
