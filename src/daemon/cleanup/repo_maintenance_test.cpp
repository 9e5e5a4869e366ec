/*
 * Exercises how the daemon looks after its bare git mirrors: dropping stale agent branches,
 * running or postponing the heavy git commands, yielding to foreground work and evicting idle
 * mirrors. The fixture builds a small real repository, clones it as the mirror and puts a logging
 * shim ahead of git on PATH. Tests arrange state through the real git, which bypasses the shim,
 * then call the daemon's maintenance methods and check the mirror on disk, the shim's log and the
 * captured log records. Settings are read when a daemon is built, so a test that changes them has
 * to call Make() before the call under test.
 */
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/gofmt.h"
#include "base/strings.h"
#include "daemon/cleanup/gc.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/repocache/cache.h"
#include "daemon/test_env.h"
#include "platform/fs.h"
#include "platform/io.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/remove_all.h"
#include "platform/rooted_dir.h"
#include "support/local_checks.h"
#include "support/temp_dir.h"

namespace kelm::daemon {
namespace repo_maintenance_test {
namespace {

using namespace std::chrono_literals;

// Lstat looks at the entry itself, so a symbolic link counts as present even when its target is
// gone.
bool exists(const std::string& p) { return platform::Lstat(p).has_value(); }

// Polls every 10 ms and gives up with false after the limit. The steady clock keeps a change of
// the system time from stretching or cutting the wait.
bool waitFor(const std::string& path, Duration limit = 10s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (exists(path)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Every git command of the daemon goes through a shim on PATH that logs
// its arguments and then runs the real git, except when told to hang:
// "gc" (leaving a new packed-refs.lock, as a git killed mid-way does) or
// "worktree list" (until a file appears).
constexpr const char* kShim = R"(#!/bin/sh
printf '%s\n' "$*" >> "$GC_SHIM_LOG"
if [ "$3" = "gc" ] && [ -n "$GC_SHIM_SLEEP" ]; then
  : > "$2/packed-refs.lock"
  : > "$GC_SHIM_SLEEP"
  exec sleep 30
fi
if [ "$3" = "worktree" ] && [ "$4" = "list" ] && [ -n "$GC_SHIM_HOLD" ]; then
  : > "$GC_SHIM_HOLD.started"
  i=0
  while [ ! -e "$GC_SHIM_HOLD" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done
fi
exec "$REAL_GIT" "$@"
)";

// Each test gets its own temporary tree holding the shim, its log, the source repository, the
// workspaces root and the mirror below it. The fake clock is shared with the daemon, so ages
// written by Stamp() are exact to the daemon as well.
class RepoMaintenanceTest : public testing::DaemonEnvTest {
 protected:
  void SetUp() override {
    if (const std::string why = kelm::test::NoGitReason(); !why.empty()) GTEST_SKIP() << why;
    // Looked up before PATH is changed. Afterwards the lookup would find the shim, and REAL_GIT
    // would make the shim run itself without end.
    auto real = platform::LookPath("git");
    ASSERT_TRUE(real) << "git is needed";
    realGit_ = *real;
    ASSERT_TRUE(platform::MkdirAll(dir_ / "bin", 0755));
    std::ofstream(dir_ / "bin/git") << kShim;
    ASSERT_EQ(::chmod((dir_ / "bin/git").c_str(), 0755), 0);
    const char* path = std::getenv("PATH");
    // The shim's directory comes first so that a plain "git" resolves to it, while the rest of
    // PATH stays for the tools the shim script calls, such as sleep.
    SetEnv("PATH", (dir_ / "bin") + ":" + (path ? path : "/usr/bin:/bin"));
    SetEnv("REAL_GIT", realGit_);
    SetEnv("GC_SHIM_LOG", log_);
    cfg_.WorkspacesRoot = dir_ / "root";
    cfg_.GCRepoTTL = 720h;
    cfg_.GCRepoMaintenanceEnabled = true;
    Make();
    // The path comes from the cache itself, so the mirror made by hand below sits exactly where
    // the daemon looks for this workspace and URL.
    mirror_ = d_->repoCache->BarePath("ws-1", kURL);
    ASSERT_FALSE(mirror_.empty());
    git({"init", "-q", "-b", "main", dir_ / "work"});
    std::ofstream(dir_ / "work/a.txt") << "a\n";
    git({"-C", dir_ / "work", "add", "a.txt"});
    git({"-C", dir_ / "work", "-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m", "a"});
    MakeMirror();
  }
  // Replaces the daemon with one built from the present cfg_. In-memory state such as live
  // workspaces and the task count is lost, while files in the mirror remain. Records logged during
  // construction are cleared so that later counts start from zero.
  void Make() {
    d_ = New(cfg_, Logger(capture_), clock_);
    capture_->Clear();
  }
  // Starts the mirror afresh. Removing it first is needed because git refuses to clone into a
  // directory that is not empty, and it also takes away any marker, stamp or branch of an earlier
  // case.
  void MakeMirror() {
    ASSERT_TRUE(platform::RemoveAll(mirror_));
    ASSERT_TRUE(platform::MkdirAll(platform::DirPath(mirror_), 0755));
    git({"clone", "-q", "--bare", dir_ / "work", mirror_});
  }
  // Runs the real git by its full path, so these commands do not show up in Ran(). Both output
  // streams go to one buffer, which gives a failed command its message; the result is trimmed, so
  // the last line has no newline.
  std::string git(const std::vector<std::string>& args) {
    auto cmd = platform::Cmd::Command(realGit_, args);
    cmd->Dir = dir_.str();
    auto out = std::make_shared<platform::BufferWriter>();
    cmd->Stdout = out;
    cmd->Stderr = out;
    auto st = cmd->Run();
    EXPECT_TRUE(st) << out->String();
    return std::string(TrimSpace(out->String()));
  }
  // git lists refs sorted by name, which lets tests compare against a fixed order such as
  // "agent/a/3", "main".
  std::vector<std::string> Branches() {
    std::vector<std::string> out;
    std::string text = git({"-C", mirror_, "for-each-ref", "--format=%(refname:short)", "refs/heads/"});
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      // The trimmed output ends without a newline, so the last branch runs to the end of the text.
      if (nl == std::string::npos) nl = text.size();
      out.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }
  // The shim's log of the commands run so far, one per line.
  std::string Ran() {
    // The log does not exist until the shim first runs, so a failed read counts as no commands.
    auto text = platform::ReadFile(log_);
    return text ? *text : "";
  }
  // The marker lives inside the mirror, which is how postponed work outlasts the daemon that
  // postponed it.
  std::string Marker() { return platform::JoinPath({mirror_, ".kelm-maintenance-pending"}); }
  // Writes the last-used stamp as a time the given duration before the fake clock's now;
  // Stamp(720h) gives an idle time of exactly 30 days.
  void Stamp(Duration ago) {
    ASSERT_TRUE(platform::WriteFile(platform::JoinPath({mirror_, ".kelm_last_used"}),
                                    FormatRFC3339Nano(clock_.Now() - ago), 0644));
  }
  // Makes the mirror live by registering a workspace that allows its URL. The daemon's mutex is
  // taken because one test calls this while another thread is inside the eviction.
  void Live() {
    auto ws = std::make_shared<workspaceState>();
    ws->workspaceID = "ws-1";
    ws->allowedRepoURLs.insert(kURL);
    std::lock_guard l(d_->mu);
    d_->workspaces["ws-1"] = ws;
  }

  // Serves as the key for the mirror's path and the workspace's allowed URLs; the mirror's content
  // is cloned from the local work repository.
  static constexpr const char* kURL = "https://git.example/acme/app.git";
  // Must be declared before log_, whose initializer uses it, since members are initialized in the
  // order of declaration.
  test::TempDir dir_{"kelm-gc-repo-"};
  std::string log_ = dir_ / "shim.log";
  std::string realGit_;
  std::string mirror_;
  FakeClock clock_{std::chrono::system_clock::now()};
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
  Config cfg_;
  std::shared_ptr<Daemon> d_;
};

// Branch deletion happens in all three cases, while the heavy commands run at once only when they
// are enabled and no task is active.
TEST_F(RepoMaintenanceTest, StaleAgentBranchesGoAndHeavyWorkWaitsForItsMoment) {
  struct Case {
    const char* name;
    bool enabled;
    int activeTasks;
    const char* debug;  // the record that says why the heavy work waits
  };
  for (const Case& c : {Case{"disabled", false, 0, "gc: heavy repo maintenance disabled"},
                        Case{"task active", true, 1, "gc: heavy repo maintenance deferred while tasks are active"},
                        Case{"idle", true, 0, nullptr}}) {
    SCOPED_TRACE(c.name);
    cfg_.GCRepoMaintenanceEnabled = c.enabled;
    Make();
    MakeMirror();
    // Emptied for each case, so that the checks on Ran() cannot match commands of the case before.
    ASSERT_TRUE(platform::WriteFile(log_, "", 0644));
    for (const char* b : {"agent/a/1", "agent/a/2", "agent/a/3"}) git({"-C", mirror_, "branch", b, "main"});
    // A branch checked out in a worktree must survive. Of the three agent branches only 1 and 2
    // are stale, hence the count of 2 below, and main is left alone.
    git({"-C", mirror_, "worktree", "add", "-q", dir_ / "wt3", "agent/a/3"});
    d_->activeTasks = c.activeTasks;

    d_->pruneWorktreeLocked(Background(), mirror_);

    EXPECT_EQ(Branches(), (std::vector<std::string>{"agent/a/3", "main"}));
    auto deleted = capture_->Find("gc: deleted stale agent branches");
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->Find("count")->Text(), "2");
    if (c.debug) {
      EXPECT_EQ(capture_->Count(c.debug), 1u);
      // The postponed work must show in the marker and not in the shim's log.
      EXPECT_EQ(Ran().find("gc --prune"), std::string::npos);
      ASSERT_TRUE(exists(Marker()));
      auto text = platform::ReadFile(Marker());
      ASSERT_TRUE(text);
      // The marker holds one RFC 3339 time and a newline, readable by its owner only.
      ASSERT_TRUE(text->ends_with("\n"));
      EXPECT_TRUE(ParseRFC3339(TrimSpace(*text)));
      EXPECT_EQ(platform::Lstat(Marker())->Perm(), 0600u);
      // The marker carries the work to a later cycle: once the moment
      // comes, both heavy commands run without new deletions.
      d_->activeTasks = 0;
      cfg_.GCRepoMaintenanceEnabled = true;
      // A new daemon has no memory of the deletions, so the marker alone must make the heavy
      // commands due.
      Make();
      d_->pruneWorktreeLocked(Background(), mirror_);
      EXPECT_EQ(capture_->Count("gc: deleted stale agent branches"), 0u);
    }
    const std::string ran = Ran();
    EXPECT_NE(ran.find("reflog expire --expire=30.days --all"), std::string::npos) << ran;
    EXPECT_NE(ran.find("gc --prune=30.days"), std::string::npos) << ran;
    // The marker goes once both commands have succeeded; otherwise each later cycle would repeat
    // them.
    EXPECT_FALSE(exists(Marker()));
    // Nothing deleted and no marker: no heavy command at all.
    ASSERT_TRUE(platform::WriteFile(log_, "", 0644));
    d_->pruneWorktreeLocked(Background(), mirror_);
    EXPECT_EQ(Ran().find("reflog"), std::string::npos);
    // The blanks around the word matter: the temporary directory's own name contains "gc" and
    // appears in the logged -C argument.
    EXPECT_EQ(Ran().find(" gc "), std::string::npos);
    // Frees the path for the next case, which adds its worktree in the same place.
    ASSERT_TRUE(platform::RemoveAll(dir_ / "wt3"));
  }
}

TEST_F(RepoMaintenanceTest, ForegroundWorkPreemptsGitGC) {
  auto cache = std::dynamic_pointer_cast<repocache::Cache>(d_->repoCache);
  ASSERT_TRUE(cache);
  // With a marker present the heavy commands are due even though there is no stale branch to
  // delete.
  ASSERT_TRUE(platform::WriteFile(Marker(), "2024-01-01T00:00:00Z\n", 0600));
  // This lock exists before maintenance starts, so it may belong to someone else and has to
  // survive the cleanup.
  const std::string older = platform::JoinPath({mirror_, "refs", "heads", "old.lock"});
  ASSERT_TRUE(platform::WriteFile(older, "", 0644));
  const std::string started = dir_ / "gc-started";
  SetEnv("GC_SHIM_SLEEP", started);

  cleanup::gcStats stats;
  std::thread gc([&] { d_->maintainRepoCache(Background(), mirror_, stats); });
  // The shim creates packed-refs.lock before this file, so the leftover lock is sure to exist once
  // the wait succeeds.
  ASSERT_TRUE(waitFor(started));
  // A checkout wants the mirror: it waits for the lock, which maintenance
  // gives back only after cleaning up behind the killed git.
  auto lock = cache->lockForRepo(mirror_);
  ASSERT_TRUE(lock->LockContext(Background()));
  // Checked while the lock is still held: the leftover must already be gone when foreground work
  // gets the mirror, not some time later.
  EXPECT_FALSE(exists(platform::JoinPath({mirror_, "packed-refs.lock"})));
  EXPECT_TRUE(exists(older));
  ASSERT_TRUE(lock->Unlock());
  gc.join();

  auto preempted = capture_->Find("gc: git maintenance preempted for foreground work");
  ASSERT_TRUE(preempted);
  EXPECT_EQ(preempted->Find("command")->Text(), "gc --prune=30.days");
  auto removed = capture_->Find("gc: removed lock left by interrupted maintenance");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->Find("lock")->Text(), "packed-refs.lock");
  EXPECT_EQ(capture_->Count("gc: removed lock left by interrupted maintenance"), 1u);
  // Being preempted is an expected outcome and is logged apart from failures; the marker stays so
  // that a later cycle tries again.
  EXPECT_EQ(capture_->Count("gc: git maintenance failed"), 0u);
  EXPECT_TRUE(exists(Marker()));
}

// Maintenance never waits for a busy mirror; without a cache it runs
// unlocked.
TEST_F(RepoMaintenanceTest, BusyMirrorIsSkippedAndNoCacheRunsDirectly) {
  git({"-C", mirror_, "branch", "agent/a/1", "main"});
  auto cache = std::dynamic_pointer_cast<repocache::Cache>(d_->repoCache);
  ASSERT_TRUE(cache);
  auto lock = cache->lockForRepo(mirror_);
  // Held by this same thread, so a maintenance call that waited for the lock would never return.
  lock->Lock();
  cleanup::gcStats stats;
  d_->maintainRepoCache(Background(), mirror_, stats);
  ASSERT_TRUE(lock->Unlock());
  EXPECT_EQ(capture_->Count("gc: repo maintenance skipped for foreground work"), 1u);
  // Not one git command may run on a busy mirror, which covers the cheap branch deletion too.
  EXPECT_EQ(Ran(), "");
  EXPECT_EQ(Branches(), (std::vector<std::string>{"agent/a/1", "main"}));

  // Without a cache there is no lock to take, and the same call now deletes the stale branch.
  d_->repoCache = nullptr;
  d_->maintainRepoCache(Background(), mirror_, stats);
  EXPECT_EQ(Branches(), std::vector<std::string>{"main"});
}

TEST_F(RepoMaintenanceTest, GitGCPastItsLimitFailsAndCleansUp) {
  // Far shorter than the shim's sleep of 30 seconds, so the gc command is sure to run into the
  // limit.
  d_->repoGitGCLimit = 300ms;
  ASSERT_TRUE(platform::WriteFile(Marker(), "2024-01-01T00:00:00Z\n", 0600));
  SetEnv("GC_SHIM_SLEEP", dir_ / "gc-started");
  d_->pruneWorktreeLocked(Background(), mirror_);
  auto failed = capture_->Find("gc: git maintenance failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Find("command")->Text(), "gc --prune=30.days");
  EXPECT_NE(failed->Find("error")->Text().find("timed out after 300ms"), std::string::npos);
  // A timeout gets the same cleanup as a preemption, and the marker likewise stays for another
  // try.
  EXPECT_FALSE(exists(platform::JoinPath({mirror_, "packed-refs.lock"})));
  EXPECT_TRUE(exists(Marker()));
}

TEST_F(RepoMaintenanceTest, LockCleanupTouchesOnlyNewLocksInsideTheMirror) {
  const std::string older = platform::JoinPath({mirror_, "refs", "heads", "a.lock"});
  ASSERT_TRUE(platform::WriteFile(older, "", 0644));
  // The snapshot is what tells old locks from new: a.lock is in it and stays, commit-graph.lock
  // comes later and is removed.
  auto snapshot = cleanup::snapshotRepoMaintenanceLocks(mirror_);
  const std::string fresh = platform::JoinPath({mirror_, "objects", "info", "commit-graph.lock"});
  ASSERT_TRUE(platform::WriteFile(fresh, "", 0644));
  // A link into somewhere else is neither followed nor collected.
  ASSERT_TRUE(platform::MkdirAll(dir_ / "outside", 0755));
  ASSERT_TRUE(platform::WriteFile(dir_ / "outside/x.lock", "", 0644));
  // Placed under refs, so a walk that followed links would reach x.lock and take it for a new
  // lock.
  ASSERT_TRUE(platform::Symlink(dir_ / "outside", platform::JoinPath({mirror_, "refs", "tags", "out"})));
  cleanup::cleanupNewRepoMaintenanceLocks(mirror_, snapshot, Logger(capture_));
  EXPECT_TRUE(exists(older));
  EXPECT_FALSE(exists(fresh));
  EXPECT_TRUE(exists(dir_ / "outside/x.lock"));
  // The record names the lock by its path relative to the mirror.
  EXPECT_EQ(capture_->Find("gc: removed lock left by interrupted maintenance")->Find("lock")->Text(),
            "objects/info/commit-graph.lock");
}

// First evicts a mirror idle for 31 days against a TTL of 30, then goes through the conditions
// that each keep a mirror on their own.
TEST_F(RepoMaintenanceTest, EvictionOfIdleMirrors) {
  // Stale, unused, not live: evicted by the visit, and the workspace cache
  // directory it leaves empty goes too.
  Stamp(31 * 24h);
  cleanup::gcStats stats;
  d_->pruneRepoWorktreesContext(Background(), cfg_.WorkspacesRoot, stats);
  EXPECT_FALSE(exists(mirror_));
  EXPECT_FALSE(exists(platform::DirPath(mirror_)));
  EXPECT_EQ(stats.repoCachesReclaimed, 1);
  EXPECT_GT(stats.bytesReclaimed, 0);
  auto evicted = capture_->Find("gc: repo cache evicted");
  ASSERT_TRUE(evicted);
  std::vector<std::string> keys;
  for (const auto& f : evicted->fields) keys.push_back(f.key);
  // The order of the fields is part of the check, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"repo", "workspace", "last_used", "idle", "bytes_reclaimed"}));
  EXPECT_EQ(evicted->Find("repo")->Text(), platform::BaseName(platform::HostPathRules(), mirror_));
  EXPECT_EQ(evicted->Find("workspace")->Text(), "ws-1");
  EXPECT_EQ(evicted->Find("last_used")->Text(), FormatRFC3339(clock_.Now() - 31 * 24h));
  // 31 days of 24 hours make 744 hours.
  EXPECT_EQ(evicted->Find("idle")->Text(), "744h0m0s");
  EXPECT_EQ(evicted->Find("bytes_reclaimed")->Text(), std::to_string(stats.bytesReclaimed));

  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  // Each case starts from a mirror idle for 400 days, which would be evicted, and changes one
  // thing that must prevent it.
  const Case kept[] = {
      {"linked worktree", [&] { git({"-C", mirror_, "worktree", "add", "-q", dir_ / "wt", "-b", "agent/x/1"}); }},
      {"live", [&] { Live(); }},
      {"no stamp", [&] { ASSERT_TRUE(platform::Remove(platform::JoinPath({mirror_, ".kelm_last_used"}))); }},
      {"TTL of 0",
       [&] {
         cfg_.GCRepoTTL = 0s;
         Make();
       }},
      {"idle exactly the TTL", [&] { Stamp(720h); }},
  };
  for (const Case& c : kept) {
    SCOPED_TRACE(c.name);
    // Undoes the change of the "TTL of 0" case; the new daemon also forgets the workspace
    // registered by "live".
    cfg_.GCRepoTTL = 720h;
    Make();
    MakeMirror();
    Stamp(400 * 24h);
    c.arrange();
    cleanup::gcStats s;
    d_->evictRepoCacheLocked(Background(), mirror_, s);
    EXPECT_TRUE(exists(mirror_));
    EXPECT_EQ(s.repoCachesReclaimed, 0);
    if (std::string(c.name) == "no stamp") {
      // A mirror without a stamp has no known age, so the visit writes one instead of evicting.
      auto [stamp, ok] = repocache::Cache::LastUsed(mirror_);
      EXPECT_TRUE(ok) << "the idle time starts now";
    }
    (void)platform::RemoveAll(dir_ / "wt");
  }
}

TEST_F(RepoMaintenanceTest, LivenessIsTestedAgainRightBeforeRemoval) {
  Stamp(31 * 24h);
  // While this file is missing the shim holds "worktree list" back, for at most 400 rounds of 0.05
  // seconds, or about 20 seconds.
  const std::string hold = dir_ / "hold";
  SetEnv("GC_SHIM_HOLD", hold);
  cleanup::gcStats stats;
  std::thread gc([&] { d_->evictRepoCacheLocked(Background(), mirror_, stats); });
  // The first test has passed once the worktree count runs; a sync makes
  // the mirror live before the removal.
  ASSERT_TRUE(waitFor(hold + ".started"));
  Live();
  // Creating the file lets the held git command go on, now that the workspace is registered.
  ASSERT_TRUE(platform::WriteFile(hold, "", 0644));
  gc.join();
  EXPECT_TRUE(exists(mirror_));
  EXPECT_EQ(stats.repoCachesReclaimed, 0);
}

}  // namespace
}  // namespace repo_maintenance_test
}  // namespace kelm::daemon
