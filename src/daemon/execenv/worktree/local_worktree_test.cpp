/*
 * Exercises worktree preparation and delivery against real git repositories in a temporary
 * directory. Most tests call prepare, change files the way a user or an agent would, then end the
 * turn with Finalize or Discard and read the outcome back through git. Branches and state records
 * live in the repository and outlast a worktree, so several turns in one test build on each other.
 * The path, limit and fresh-conflict tests call the helper functions directly instead.
 */
#include "daemon/execenv/worktree/local_worktree.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/gofmt.h"
#include "daemon/execenv/worktree/local_worktree_snapshot.h"
#include "daemon/execenv/worktree/local_worktree_test_support.h"
#include "platform/test_util.h"

namespace kelm::daemon::execenv {
namespace local_worktree_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::readText;
using testing::writeText;

// Creates the env root up front, because the snapshot index is written into it before the worktree
// exists. Worktrees are expected at envRoot()/worktree, so a test ends one turn before it prepares
// the next.
class LocalWorktreeTest : public testing::LocalWorktreeBranchTest {
 protected:
  LocalWorktreeTest() { fs::create_directories(envRoot()); }
  // What the user has: HEAD, branch, index bytes and status.
  struct UserState {
    std::string head, branch, index, status;
    friend bool operator==(const UserState&, const UserState&) = default;
  };
  // Index bytes are compared raw, which catches a rewrite that leaves the status unchanged.
  // Listing all untracked files shows a file added inside an untracked directory, which the
  // default listing would fold into the directory's name.
  UserState userState() {
    return {run({"rev-parse", "HEAD"}), run({"symbolic-ref", "HEAD"}), readText(repo_ / ".git" / "index"),
            run({"status", "--porcelain", "--untracked-files=all"})};
  }
  Result<LocalWorktree> prepare(const std::string& key = "ZQT-42", const std::string& local = {}) {
    LocalWorktreeParams p = params(key);
    if (!local.empty()) p.LocalPath = local;
    return PrepareLocalWorktree(&logger_, p);
  }
  std::string subject(const std::string& rev, const std::string& dir) { return run({"log", "-1", "--format=%s", rev}, dir); }
  fs::path envRoot() const { return tmp_.path() / "root"; }
};

// Sets up one change of each kind: staged, unstaged, untracked, ignored, and sidecars at the top
// and in a subdirectory. The first three must arrive although only "sub" was asked for, since the
// worktree covers the whole repository.
TEST_F(LocalWorktreeTest, TheWorktreeMatchesTheDiskAndTheUserIsLeftAlone) {
  commitFile("sub/lib.txt", "lib v1\n");
  commitFile(".gitignore", "*.log\n");
  // The two commits above moved HEAD, and the baseline's parent is compared with this value below.
  head_ = run({"rev-parse", "HEAD"});
  writeText(repo_ / "README", "staged edit\n");
  run({"add", "README"});
  writeText(repo_ / "sub" / "lib.txt", "unstaged edit\n");
  writeText(repo_ / "sub" / "new.txt", "untracked\n");
  writeText(repo_ / "debug.log", "ignored\n");
  writeText(repo_ / ".kelm" / "marker", "sidecar\n");
  writeText(repo_ / "sub" / ".agent_context" / "skills" / "s.md", "sidecar\n");
  const UserState before = userState();

  auto wt = prepare("ZQT-42", (repo_ / "sub").string());
  ASSERT_TRUE(wt) << wt.error().Message();
  EXPECT_EQ(userState(), before);
  EXPECT_EQ(wt->WorkDir, (envRoot() / "worktree" / "sub").string());
  EXPECT_EQ(wt->Branch, "agent/ada/zqt-42");
  EXPECT_TRUE(wt->DirtyBaseCaptured);
  EXPECT_FALSE(wt->Continued);
  EXPECT_TRUE(wt->tracksState);
  const fs::path w = wt->Path;
  EXPECT_EQ(readText(w / "README"), "staged edit\n");
  EXPECT_EQ(readText(w / "sub" / "lib.txt"), "unstaged edit\n");
  EXPECT_EQ(readText(w / "sub" / "new.txt"), "untracked\n");
  EXPECT_FALSE(fs::exists(w / "debug.log"));
  EXPECT_FALSE(fs::exists(w / ".kelm"));
  EXPECT_FALSE(fs::exists(w / "sub" / ".agent_context"));
  // This message is the one for a fresh branch with edits. With head_ as its parent and a clean
  // status after it, the baseline alone holds everything replayed.
  EXPECT_EQ(subject(wt->BaseCommit, w.string()), "chore(agent): baseline \u2014 uncommitted work from the local directory");
  EXPECT_EQ(run({"rev-parse", "HEAD"}, w.string()), wt->BaseCommit);
  EXPECT_EQ(run({"rev-parse", wt->BaseCommit + "^"}, w.string()), head_);
  EXPECT_EQ(run({"status", "--porcelain"}, w.string()), "");
  EXPECT_FALSE(fs::exists(envRoot() / ".kelm-snapshot-index"));
  // The branch is recorded before the run.
  EXPECT_EQ(readUserStateRef(repo_.string(), wt->Branch).value_or("").empty(), false);
}

// With nothing to replay, replayUserState returns early, yet a fresh branch still gets a baseline,
// so BaseCommit is a new commit on top of head_ and not head_ itself. An empty key also means that
// no state is tracked.
TEST_F(LocalWorktreeTest, CleanRepositoryGetsAnEmptyBaseline) {
  auto wt = prepare("");
  ASSERT_TRUE(wt) << wt.error().Message();
  EXPECT_EQ(wt->Branch, "agent/ada/00000000b002");
  EXPECT_FALSE(wt->DirtyBaseCaptured);
  EXPECT_FALSE(wt->tracksState);
  EXPECT_EQ(subject(wt->BaseCommit, wt->Path), "chore(agent): baseline \u2014 the task worktree started here");
  EXPECT_EQ(run({"rev-parse", wt->BaseCommit + "^"}), head_);
}

// Covers refusals at three depths: no commit to branch from, a directory outside its root, and a
// file that cannot be carried. None may leave a task branch behind.
TEST_F(LocalWorktreeTest, Refusals) {
  // No commit to branch from: nothing is created.
  const fs::path empty = tmp_.path() / "empty";
  fs::create_directories(empty);
  run({"init", "-q"}, empty.string());
  auto wt = prepare("ZQT-42", empty.string());
  ASSERT_FALSE(wt);
  EXPECT_THAT(wt.error().Message(), StartsWith("execenv: repository \"" + empty.string() +
                                               "\" has no commit to branch from (worktree mode needs at least one "
                                               "commit; make an initial commit or switch the resource back to "
                                               "in_place): "));
  EXPECT_FALSE(fs::exists(envRoot() / "worktree"));
  EXPECT_EQ(run({"for-each-ref"}, empty.string()), "");

  // A directory that git reports inside a work tree it does not lie in.
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  {
    // With these variables set, git reports repo_ as the top level even when run from elsewhere,
    // which makes localDirWithinRoot refuse. The scope ends before any later git call.
    kelm::test::ScopedEnv outside({{"GIT_DIR", (repo_ / ".git").string()}, {"GIT_WORK_TREE", repo_.string()}});
    wt = prepare("ZQT-42", elsewhere.string());
  }
  ASSERT_FALSE(wt);
  EXPECT_EQ(wt.error().Message(), "execenv: \"" + elsewhere.string() + "\" is not inside its repository root \"" +
                                      repo_.string() + "\"");

  // An untracked symbolic link cannot be carried.
  if (!platform::testing::MakeLink("README", repo_ / "alias")) GTEST_SKIP() << platform::testing::kNoLinksReason;
  wt = prepare();
  ASSERT_FALSE(wt);
  EXPECT_THAT(wt.error().Message(), HasSubstr("(1 left over; the replay covers regular files up to 2000 files / 200 MiB"));
  EXPECT_TRUE(logs_->Find("execenv: untracked symlink cannot be replayed into a worktree"));
  EXPECT_EQ(run({"branch", "--list", "agent/*"}), "");
}

// The place of the local directory in its repository follows the host's
// path rules: a Windows relative path climbs out with "..\" too.
TEST(LocalDirWithinRootTest, ClimbingOutIsRefusedUnderEitherRules) {
  const platform::PathRules& posix = platform::PosixPathRules();
  const platform::PathRules& windows = platform::WindowsPathRules();
  struct Case {
    const platform::PathRules* rules;
    std::string root, local;
    std::string rel;  // empty: refused as outside
  };
  // "..hidden" shows that a name starting with two dots is still inside. The Windows rows also
  // expect letter case to be ignored (c:\R\Repo is C:\r\repo) and forward slashes to be accepted,
  // as in C:/r/elsewhere, which climbs out of C:\r\repo\sub.
  const Case cases[] = {
      {&posix, "/r/repo", "/r/repo", "."},
      {&posix, "/r/repo", "/r/repo/src/app", "src/app"},
      {&posix, "/r/repo", "/r/repo/..hidden", "..hidden"},
      {&posix, "/r/repo/sub", "/r/repo", ""},
      {&posix, "/r/repo/sub", "/r/repo/other", ""},
      {&windows, "C:\\r\\repo", "C:\\r\\repo", "."},
      {&windows, "C:\\r\\repo", "C:\\r\\repo\\src\\app", "src\\app"},
      {&windows, "C:\\r\\repo", "c:\\R\\Repo\\..hidden", "..hidden"},
      {&windows, "C:\\r\\repo\\sub", "C:\\r\\repo", ""},
      {&windows, "C:\\r\\repo\\sub", "C:\\r\\repo\\other", ""},
      {&windows, "C:\\r\\repo\\sub", "C:/r/elsewhere", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + " <- " + c.local);
    auto rel = localDirWithinRoot(*c.rules, c.root, c.local);
    if (c.rel.empty()) {
      ASSERT_FALSE(rel) << *rel;
      EXPECT_EQ(rel.error().Message(),
                "execenv: " + Quote(c.local) + " is not inside its repository root " + Quote(c.root));
    } else {
      ASSERT_TRUE(rel) << rel.error().Message();
      EXPECT_EQ(*rel, c.rel);
    }
  }
  // Another volume has no relative path at all.
  auto other = localDirWithinRoot(windows, "C:\\repo", "D:\\repo");
  // Here Rel itself fails, so the "locate" error appears instead of the "not inside" one. Quote
  // doubles the backslashes, hence four in the literal.
  ASSERT_FALSE(other);
  EXPECT_THAT(other.error().Message(), StartsWith("execenv: locate \"D:\\\\repo\" inside repo \"C:\\\\repo\": "));
}

TEST_F(LocalWorktreeTest, UntrackedLimits) {
  const fs::path dir = repo_ / "data";
  fs::create_directories(dir);
  // 209715200 / 2000 rounds down to 104857 bytes. The first 1999 files take 209609143, and the
  // last gets the remaining 106057, so both limits are met exactly: the count ends at 2000 and the
  // budget at 0.
  const std::int64_t each = kUntrackedReplayByteLimit / kUntrackedReplayFileLimit;
  for (int i = 0; i < kUntrackedReplayFileLimit; ++i) {
    const fs::path f = dir / ("f" + std::to_string(i));
    writeText(f, "");
    fs::resize_file(f, i + 1 < kUntrackedReplayFileLimit ? each : kUntrackedReplayByteLimit - each * (kUntrackedReplayFileLimit - 1));
  }
  // Sidecars and ignored files are not counted.
  writeText(repo_ / "deep" / ".kelm" / "big", "");
  // At the full limit by itself, this file would push the total over if it were counted.
  fs::resize_file(repo_ / "deep" / ".kelm" / "big", kUntrackedReplayByteLimit);
  EXPECT_TRUE(checkUntrackedReplayable(repo_.string(), &logger_));

  const fs::path last = dir / ("f" + std::to_string(kUntrackedReplayFileLimit - 1));
  // One byte over the total. No file here is empty, so the budget drops to -1 only at the final
  // file git lists, whichever that is, and one is left over.
  fs::resize_file(last, fs::file_size(last) + 1);
  auto st = checkUntrackedReplayable(repo_.string(), &logger_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("(1 left over;"));
  fs::resize_file(last, fs::file_size(last) - 1);
  // An empty file leaves the budget at 0, so only the count of 2001 can cause this refusal.
  writeText(dir / "one-more", "");
  st = checkUntrackedReplayable(repo_.string(), &logger_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("(1 left over;"));
}

TEST_F(LocalWorktreeTest, ConversationTurnsContinueTheBranch) {
  // Turn 1: the agent commits work; delivered and recorded.
  auto t1 = prepare();
  ASSERT_TRUE(t1) << t1.error().Message();
  // The agent leaves its edit uncommitted, so Finalize has to commit it, which AutoCommitted
  // reports.
  writeText(fs::path(t1->Path) / "README", "agent's readme\n");
  auto [out1, err1] = t1->Finalize(&logger_);
  ASSERT_FALSE(err1) << err1.Message();
  EXPECT_EQ(out1.Branch, "agent/ada/zqt-42");
  EXPECT_TRUE(out1.AutoCommitted);
  EXPECT_FALSE(fs::exists(t1->Path));
  const std::string tip1 = run({"rev-parse", "agent/ada/zqt-42"});
  EXPECT_EQ(subject(tip1, repo_.string()), "chore(agent): uncommitted changes from task");

  // Turn 2, no edits by the user: continued, no new commit, delivered unchanged.
  auto t2 = prepare();
  ASSERT_TRUE(t2) << t2.error().Message();
  EXPECT_TRUE(t2->Continued);
  EXPECT_FALSE(t2->createdBranch);
  // Continued and clean means no baseline commit, so the turn starts at the tip that turn 1
  // delivered.
  EXPECT_EQ(t2->BaseCommit, tip1);
  const std::string record1 = run({"rev-parse", std::string(kLocalStateRefPrefix) + "agent/ada/zqt-42"});
  auto [out2, err2] = t2->Finalize(&logger_);
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_EQ(out2.Branch, "agent/ada/zqt-42");
  EXPECT_EQ(run({"rev-parse", "agent/ada/zqt-42"}), tip1);

  // Turn 3: the user's edit conflicts with the branch's work.
  writeText(repo_ / "README", "user's readme\n");
  // The edit is measured from the recorded user state, but the branch has rewritten the same line,
  // so the pick conflicts and the file is handed back unmerged.
  auto t3 = prepare();
  ASSERT_TRUE(t3) << t3.error().Message();
  EXPECT_THAT(t3->ReplayConflicts, ElementsAre("README"));
  EXPECT_TRUE(t3->snapshotPending);
  auto [refused, why] = t3->Finalize(&logger_);
  ASSERT_TRUE(why);
  EXPECT_THAT(why.Message(), HasSubstr("your local edits to \"README\" are still unmerged"));
  EXPECT_EQ(refused.Branch, "");
  EXPECT_EQ(refused.PreservedPath, t3->Path);
  EXPECT_TRUE(fs::exists(t3->Path));
  EXPECT_EQ(run({"rev-parse", "agent/ada/zqt-42"}), tip1);  // refused before any commit

  // The agent keeps the branch's side: nothing to commit; the earlier user
  // state is recorded again so the edit is offered next turn.
  const std::string record2 = run({"rev-parse", std::string(kLocalStateRefPrefix) + "agent/ada/zqt-42"});
  // Checking the file out from HEAD also clears its unmerged index entries, which is what lets the
  // second Finalize through.
  run({"checkout", "HEAD", "--", "README"}, t3->Path);
  auto [out3, err3] = t3->Finalize(&logger_);
  ASSERT_FALSE(err3) << err3.Message();
  EXPECT_EQ(out3.Branch, "agent/ada/zqt-42");
  const std::string record3 = run({"rev-parse", std::string(kLocalStateRefPrefix) + "agent/ada/zqt-42"});
  // The new record has the old one as its first parent, so records form a chain.
  EXPECT_EQ(run({"rev-parse", record3 + "^1"}), record2);
  EXPECT_NE(record1, "");
}

TEST_F(LocalWorktreeTest, FinalizeOutcomes) {
  // A failing hook does not stop the commit of leftovers.
  writeText(repo_ / ".git" / "hooks" / "pre-commit", "#!/bin/sh\nexit 1\n");
  fs::permissions(repo_ / ".git" / "hooks" / "pre-commit", fs::perms::owner_all);

  // No work on a branch this turn created: branch and record dropped.
  auto idle = prepare();
  // The baseline alone does not count as work, so Finalize has nothing to deliver.
  ASSERT_TRUE(idle);
  auto [idleOut, idleErr] = idle->Finalize(&logger_);
  ASSERT_FALSE(idleErr) << idleErr.Message();
  EXPECT_EQ(idleOut.Branch, "");
  EXPECT_EQ(run({"for-each-ref", "refs/heads/agent/", std::string(kLocalStateRefPrefix)}), "");

  // Each act spoils the turn between prepare and Finalize, and want is a fragment of the refusal.
  // The reset drops the baseline commit, leaving HEAD below the turn's start. In the last case the
  // first abort reason must win over the second.
  struct Case {
    const char* name;
    std::function<void(LocalWorktree&)> act;
    std::string want;
  } cases[] = {
      {"another branch checked out",
       [&](LocalWorktree& wt) { run({"checkout", "-q", "-b", "elsewhere"}, wt.Path); commitFile("x", "x\n", wt.Path); },
       "so the run did not deliver onto its own branch"},
      {"reset below the base", [&](LocalWorktree& wt) { run({"reset", "-q", "--hard", "HEAD~1"}, wt.Path); },
       ", the commit this turn started from"},
      {"aborted twice",
       [](LocalWorktree& wt) {
         wt.AbortWithReason(Errorf("sidecars were not removed"));
         wt.AbortWithReason(Errorf("second reason"));
       },
       "refusing to deliver branch agent/ada/zqt-42: sidecars were not removed; the task worktree is preserved at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wt = prepare();
    ASSERT_TRUE(wt) << wt.error().Message();
    c.act(*wt);
    auto [out, err] = wt->Finalize(&logger_);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr(c.want));
    EXPECT_THAT(err.Message(), HasSubstr(wt->Path));
    EXPECT_EQ(out.Branch, "");
    EXPECT_EQ(out.PreservedPath, wt->Path);
    EXPECT_TRUE(fs::exists(wt->Path));
    // A refused Finalize keeps the worktree, so it is discarded here, which also drops the created
    // branch and gives the next case a fresh start. Only then can "elsewhere" be deleted, as git
    // keeps a branch that is checked out.
    wt->Discard(&logger_);
    (void)runGitTrimmed(Background(), repo_.string(), {"branch", "-q", "-D", "elsewhere"});
  }

  LocalWorktree absent;
  auto [none, noErr] = absent.Finalize(&logger_);
  EXPECT_FALSE(noErr);
  EXPECT_EQ(none.Branch + none.PreservedPath, "");
}

TEST_F(LocalWorktreeTest, DiscardDropsOnlyACreatedBranch) {
  auto first = prepare();
  ASSERT_TRUE(first);
  // Without some work, Finalize would drop the branch and the next prepare would have nothing to
  // continue.
  writeText(fs::path(first->Path) / "work.txt", "w\n");
  ASSERT_FALSE(first->Finalize(&logger_).second);

  auto continued = prepare();
  ASSERT_TRUE(continued);
  ASSERT_TRUE(continued->Continued);
  continued->Discard(&logger_);
  EXPECT_FALSE(fs::exists(continued->Path));
  EXPECT_NE(run({"branch", "--list", "agent/ada/zqt-42"}), "");

  auto fresh = prepare("OTHER-1");
  ASSERT_TRUE(fresh);
  // This turn created its branch, so both the branch and the state record made during prepare must
  // go.
  fresh->Discard(&logger_);
  EXPECT_FALSE(fs::exists(fresh->Path));
  EXPECT_EQ(run({"branch", "--list", "agent/ada/other-1"}), "");
  EXPECT_EQ(run({"for-each-ref", std::string(kLocalStateRefPrefix) + "agent/ada/other-1"}), "");
}

// Builds by hand a plan that is not continued although its branch has moved past the base. The
// user's edit, measured from head_, then clashes with "branch side", and the error path for fresh
// branches is taken.
TEST_F(LocalWorktreeTest, ReplayConflictOnAFreshBranchFailsAndRestores) {
  const fs::path w = tmp_.path() / "wt";
  run({"worktree", "add", "-q", "-b", "agent/ada/t", w.string(), head_});
  commitFile("README", "branch side\n", w.string());
  writeText(repo_ / "README", "user side\n");
  auto snapshot = captureUserSnapshot(repo_.string(), envRoot().string(), head_, &logger_);
  ASSERT_TRUE(snapshot) << snapshot.error().Message();
  taskBranchPlan plan;
  plan.name = "agent/ada/t";
  plan.base = head_;
  auto got = replayUserState(w.string(), *snapshot, &logger_, plan);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), StartsWith("execenv: could not replay your local edits onto a fresh task worktree: "));
  // The restore goes back to the branch's own commit, not to the plan's base, so "branch side"
  // survives.
  EXPECT_EQ(run({"status", "--porcelain"}, w.string()), "");
  EXPECT_EQ(readText(w / "README"), "branch side\n");
}

}  // namespace
}  // namespace local_worktree_test
}  // namespace kelm::daemon::execenv
