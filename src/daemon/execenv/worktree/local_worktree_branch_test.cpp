/*
 * Exercises branch planning, records and worktree operations against a real git repository
 * supplied by the LocalWorktreeBranchTest fixture, whose repo_, head_, logger_ and clock_ the
 * tests share. Most tests build a branch and its record by hand, call one operation, then read the
 * result back through git rather than trusting the return value alone. The conversation tests move
 * one branch through the states a plan depends on: missing, owned, merged, foreign and rewritten.
 * Steps inside a test build on each other, so a branch, ref or worktree left by one step is often
 * the input of the next.
 */
#include "daemon/execenv/worktree/local_worktree_branch.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "daemon/execenv/worktree/git_runner.h"
#include "daemon/execenv/worktree/local_worktree_test_support.h"
#include "platform/test_util.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::daemon::execenv {
namespace local_worktree_branch_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::writeText;

using testing::kTaskID;
using testing::LocalWorktreeBranchTest;

// Checks naming without touching any existing branch, so each plan starts from head_. The first
// two rows have no conversation key and fall back to the task key; the last two show the key being
// used, lower-cased, in its place.
TEST_F(LocalWorktreeBranchTest, BranchNames) {
  struct Case {
    const char* agent;
    const char* key;
    // The second row covers a name with no usable characters: "!!!" sanitizes to the word "agent",
    // so the path never gets an empty component.
    std::string want;
  } cases[] = {
      {"  My Agent!! ", "", "agent/my-agent/00000000b002"},
      {"!!!", "", "agent/agent/00000000b002"},
      {"Ada", "ZQT-42", "agent/ada/zqt-42"},
      {"Ada", "chat-00000000c003", "agent/ada/chat-00000000c003"},
  };
  for (const auto& c : cases) {
    LocalWorktreeParams p = params(c.key);
    p.AgentName = c.agent;
    taskBranchPlan plan = resolveTaskBranch(repo_.string(), head_, &logger_, p);
    EXPECT_EQ(plan.name, c.want) << c.agent << "|" << c.key;
    // A branch keeps a record exactly when a conversation key was given; the two rows with an
    // empty key must come back untracked.
    EXPECT_EQ(plan.tracksState, std::string(c.key) != "") << c.key;
    EXPECT_EQ(plan.base, head_);
  }
  // Without the agent id the owner is not valid: the task branch.
  LocalWorktreeParams noAgent = params();
  // A conversation key alone is not enough. Dropping one owner id must turn the plan into the
  // plain task branch, since a record could not name its owner fully.
  noAgent.AgentID = "";
  taskBranchPlan plan = resolveTaskBranch(repo_.string(), head_, &logger_, noAgent);
  EXPECT_EQ(plan.name, "agent/ada/00000000b002");
  EXPECT_FALSE(plan.tracksState);
  EXPECT_EQ(owner().fingerprint().size(), 12u);
  EXPECT_NE(owner().fingerprint(), (branchOwner{"ws-1", "agent-2", "issue-42"}).fingerprint());
  // A fixed expected value pins the fingerprint algorithm itself. The fingerprint is part of
  // branch names, so a changed algorithm would make later turns look for a different name than the
  // one already in the repository.
  EXPECT_EQ((branchOwner{"a", "b", "c"}).fingerprint(), "8badde10c760");
}

// Pins the record format in both directions: the exact text written, and how the trailers and
// parents are read back.
TEST_F(LocalWorktreeBranchTest, RecordMessageAndTrailers) {
  const std::string branch = "agent/ada/zqt-42";
  run({"branch", branch});
  auto record = writeBranchRecord(repo_.string(), branch, snapshot(), head_, owner());
  ASSERT_TRUE(record) << record.error().Message();
  const std::string raw = run({"cat-file", "commit", *record});
  // A raw commit object is header lines, a blank line, then the message, so the first double line
  // feed marks the end of the header and the 2 skips it.
  const std::string message = raw.substr(raw.find("\n\n") + 2) + "\n";  // the runner trims the last line feed
  EXPECT_EQ(message,
            "kelm: task branch record\n\nWritten by Tevalon for a local_directory task running in worktree mode. Its\n"
            "tree is the user's working directory as this branch last carried it, and its\nsecond parent is the "
            "branch tip at that moment \u2014 together they let the next\nturn replay only what changed since, and "
            "prove the branch is still the one\nrecorded here. Safe to delete along with the branch.\n\n"
            "Kelm-Workspace: ws-1\nKelm-Agent: agent-1\nKelm-Conversation: issue-42\n");
  EXPECT_EQ(readUserStateRef(repo_.string(), branch).value_or(""), *record);
  auto rec = readBranchRecord(repo_.string(), *record);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->owner, owner());
  EXPECT_EQ(rec->checkpoint, head_);

  // Later trailer lines win; a key with a blank before its colon is no key.
  const std::string odd = run({"-c", "user.name=t", "-c", "user.email=t@t", "commit-tree", head_ + "^{tree}", "-m",
                               "x\n\nKelm-Agent: first\nKelm-Agent: second\nKelm-Workspace : no\n"});
  rec = readBranchRecord(repo_.string(), odd);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->owner.AgentID, "second");
  EXPECT_EQ(rec->owner.WorkspaceID, "");
  // The commit was made without any parent argument, so the missing second parent reads as an
  // empty checkpoint, not as an error.
  EXPECT_EQ(rec->checkpoint, "");

  // Writing without a checkpoint is refused, because a record lacking its second parent could not
  // prove ownership later.
  auto none = writeBranchRecord(repo_.string(), branch, head_, "", owner());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no checkpoint to record for branch agent/ada/zqt-42");
}

// Walks one conversation branch through its life in order; each block relies on the refs and
// commits left by the one before it.
TEST_F(LocalWorktreeBranchTest, ConversationPlans) {
  const std::string conv = "agent/ada/zqt-42";
  // The second-choice name, tried when the plain conversation name belongs to someone else.
  const std::string fp = conv + "-" + owner().fingerprint();

  // No branch yet: a new tracked branch.
  taskBranchPlan plan = resolveTaskBranch(repo_.string(), head_, &logger_, params());
  EXPECT_EQ(plan.name, conv);
  EXPECT_FALSE(plan.continued || plan.resetBranch);
  EXPECT_TRUE(plan.tracksState && plan.altUsesTaskKey);

  // An owned branch holding work HEAD lacks: continued with its record.
  run({"branch", conv});
  // The agent's commit is made in a separate worktree so that the main repository's HEAD stays at
  // head_ and the branch really holds work HEAD lacks.
  run({"worktree", "add", "-q", (tmp_.path() / "other").string(), conv});
  const std::string tip = commitFile("work.txt", "agent work\n", (tmp_.path() / "other").string());
  // Frees the branch again. While a worktree has it checked out, git would refuse the later
  // "worktree add" for the same branch.
  run({"worktree", "remove", "--force", (tmp_.path() / "other").string()});
  // The checkpoint is the new tip and the user state is the old head_; ownership depends on the
  // former still being contained in the branch.
  auto record = writeBranchRecord(repo_.string(), conv, head_, tip, owner());
  ASSERT_TRUE(record);
  plan = resolveTaskBranch(repo_.string(), head_, &logger_, params());
  EXPECT_EQ(plan.name, conv);
  EXPECT_TRUE(plan.continued);
  EXPECT_EQ(plan.base, tip);
  EXPECT_EQ(plan.priorState, *record);
  EXPECT_TRUE(logs_->Find("execenv: continuing the conversation's existing branch"));

  // Merged into HEAD: reset with -B, counted as created.
  run({"merge", "-q", "--ff-only", conv});
  // After the fast-forward HEAD equals the branch tip, so the branch holds nothing HEAD lacks and
  // the plan switches from continued to reset.
  const std::string merged = run({"rev-parse", "HEAD"});
  plan = resolveTaskBranch(repo_.string(), merged, &logger_, params());
  EXPECT_TRUE(plan.resetBranch);
  EXPECT_FALSE(plan.continued);
  auto added = addLocalWorktree(repo_.string(), (tmp_.path() / "wt1").string(), kTaskID, plan, clock_);
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_EQ(added->branch, conv);
  EXPECT_TRUE(added->created);
  ASSERT_TRUE(removeLocalWorktreeDir(repo_.string(), (tmp_.path() / "wt1").string(), &logger_));

  // Another agent's record: the fingerprint name; that one foreign too: the task branch.
  ASSERT_TRUE(writeBranchRecord(repo_.string(), conv, head_, merged, {"ws-1", "agent-2", "issue-42"}));
  // The record just written differs from the expected owner only in the agent id, which is enough
  // to make the branch foreign.
  plan = resolveTaskBranch(repo_.string(), merged, &logger_, params());
  EXPECT_EQ(plan.name, fp);
  EXPECT_TRUE(plan.tracksState);
  // This branch gets no record at all, and an existing branch without one counts as foreign too.
  // Both conversation names are now taken, leaving only the untracked task branch.
  run({"branch", fp});
  plan = resolveTaskBranch(repo_.string(), merged, &logger_, params());
  EXPECT_EQ(plan.name, "agent/ada/00000000b002");
  EXPECT_FALSE(plan.tracksState);
  // The first foreign plan logs once, for the plain name; the second logs twice, for the plain and
  // the fingerprint name: 1 + 2 = 3. The earlier plans met a missing or an owned branch and logged
  // nothing here.
  EXPECT_EQ(logs_->Count("execenv: branch exists but is not this conversation's; not continuing it"), 3u);
}

// Shows that a matching owner in the trailers is not sufficient: the checkpoint must exist and the
// branch must still contain it.
TEST_F(LocalWorktreeBranchTest, RewrittenBranchOrOneParentRecordProvesNothing) {
  const std::string conv = "agent/ada/zqt-42";
  run({"branch", conv});
  branchRecord rec;

  // A record commit with one parent: no checkpoint.
  const std::string single = run({"-c", "user.name=t", "-c", "user.email=t@t", "commit-tree", head_ + "^{tree}", "-p",
                                  head_, "-m", branchRecordMessage(owner())});
  // The ref is set directly because writeBranchRecord would add the second parent this case needs
  // to be absent.
  run({"update-ref", std::string(kLocalStateRefPrefix) + conv, single});
  EXPECT_FALSE(branchOwnedBy(repo_.string(), conv, &logger_, owner(), rec));

  // The branch rewritten below its checkpoint.
  const std::string later = commitFile("later.txt", "x\n");
  ASSERT_TRUE(writeBranchRecord(repo_.string(), conv, head_, later, owner()));
  // Moves the branch back to head_, the parent side of its checkpoint, as a hard reset would. The
  // record still names the right owner, so only the ancestry check can reject it.
  run({"update-ref", "refs/heads/" + conv, head_});
  EXPECT_FALSE(branchOwnedBy(repo_.string(), conv, &logger_, owner(), rec));
  EXPECT_TRUE(logs_->Find("execenv: branch no longer contains the commit it was recorded at; not continuing it"));
  run({"update-ref", "refs/heads/" + conv, later});
  // Restoring the tip restores ownership with the same record. Tip and checkpoint are now equal,
  // which passes because git counts a commit as its own ancestor.
  EXPECT_TRUE(branchOwnedBy(repo_.string(), conv, &logger_, owner(), rec));
  EXPECT_EQ(rec.checkpoint, later);
}

// Covers both forms of alternative name, and a failure that must not lead to one.
TEST_F(LocalWorktreeBranchTest, UnavailableNamesGetAnAlternative) {
  // The conversation branch checked out elsewhere: name-<task key> from its tip.
  const std::string conv = "agent/ada/zqt-42";
  run({"branch", conv});
  // Git refuses to check out a branch already in use by another worktree, which provokes the
  // retry.
  run({"worktree", "add", "-q", (tmp_.path() / "busy").string(), conv});
  taskBranchPlan plan;
  plan.name = conv;
  plan.base = head_;
  plan.continued = true;
  plan.altUsesTaskKey = true;
  plan.tracksState = true;
  auto added = addLocalWorktree(repo_.string(), (tmp_.path() / "wt").string(), kTaskID, plan, clock_);
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_EQ(added->branch, conv + "-00000000b002");
  // Although the plan was a continuation, the retry made a new branch, so the caller has to be
  // told it was created by this call.
  EXPECT_TRUE(added->created);
  EXPECT_EQ(run({"rev-parse", "HEAD"}, (tmp_.path() / "wt").string()), head_);

  // A rerun whose task branch exists: name-<epoch seconds>.
  taskBranchPlan task;
  task.name = "agent/ada/00000000b002";
  task.base = head_;
  run({"branch", task.name});
  added = addLocalWorktree(repo_.string(), (tmp_.path() / "wt2").string(), kTaskID, task, clock_);
  ASSERT_TRUE(added) << added.error().Message();
  // altUsesTaskKey is left false here, so the suffix comes from the fixture's clock, which makes
  // the seconds predictable.
  EXPECT_EQ(added->branch, "agent/ada/00000000b002-1700000000");

  // The base cannot be resolved, which is no name conflict, so git's error comes back with its
  // prefix.
  auto bad = addLocalWorktree(repo_.string(), (tmp_.path() / "wt3").string(), kTaskID,
                              taskBranchPlan{"agent/ada/x", "not-a-commit"}, clock_);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("execenv: git worktree add: "));
}

// Follows one worktree from clean to committed, with no configured address until the last step.
TEST_F(LocalWorktreeBranchTest, CommitEverything) {
  const std::string wt = (tmp_.path() / "wt").string();
  run({"worktree", "add", "-q", "-b", "agent/ada/t", wt, head_});
  // The default given to value_or is the opposite of the expected value, so a git error fails the
  // check instead of passing as the answer.
  EXPECT_EQ(worktreeIsDirty(wt).value_or(true), false);
  EXPECT_EQ(commitEverything(wt, "nothing", false).value_or(true), false);
  EXPECT_EQ(commitEverything(wt, "empty", true).value_or(false), true);
  EXPECT_EQ(run({"log", "-1", "--format=%s|%an|%ae"}, wt), "empty|Tevalon Agent|agent@tevalon.invalid");

  // The user's hook does not stop the agent's commit.
  const std::string hooks = run({"rev-parse", "--git-path", "hooks"}, wt);
  // Joining paths with an absolute right-hand side yields that side alone, so this works whether
  // git reports the hooks directory as relative or absolute.
  writeText(fs::path(wt) / hooks / "pre-commit", "#!/bin/sh\nexit 1\n");
  // Without the execute bit git skips the hook on POSIX systems, and the test would pass without
  // showing that hooks are bypassed.
  fs::permissions(fs::path(wt) / hooks / "pre-commit", fs::perms::owner_all);
  writeText(fs::path(wt) / "new.txt", "x");
  EXPECT_EQ(worktreeIsDirty(wt).value_or(false), true);
  auto committed = commitEverything(wt, "work", false);
  ASSERT_TRUE(committed) << committed.error().Message();
  EXPECT_TRUE(*committed);
  EXPECT_EQ(worktreeIsDirty(wt).value_or(true), false);

  // A configured address means no identity arguments.
  EXPECT_EQ(commitIdentityArgs(wt).size(), 4u);
  // The setting goes into the repository's configuration, which its linked worktrees share, so the
  // lookup in wt finds it.
  run({"config", "user.email", "me@example.com"});
  EXPECT_TRUE(commitIdentityArgs(wt).empty());
}

TEST_F(LocalWorktreeBranchTest, RemovalAndRefPruning) {
  const std::string wt = (tmp_.path() / "wt").string();
  run({"worktree", "add", "-q", "-b", "agent/ada/gone", wt, head_});
  // Deleting the directory behind git's back leaves its registration, which the removal must still
  // clear.
  fs::remove_all(wt);
  ASSERT_TRUE(removeLocalWorktreeDir(repo_.string(), wt, &logger_));
  EXPECT_THAT(run({"worktree", "list", "--porcelain"}), ::testing::Not(HasSubstr(wt)));

  // A directory git does not know is removed by the fallback, links inside
  // removed as links.
  const fs::path stray = tmp_.path() / "stray";
  writeText(tmp_.path() / "outside" / "keep", "k");
  writeText(stray / "f", "x");
  if (!platform::testing::MakeLink(tmp_.path() / "outside", stray / "link")) {
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }
  ASSERT_TRUE(removeLocalWorktreeDir(repo_.string(), stray.string(), &logger_));
  EXPECT_TRUE(logs_->Find("execenv: git worktree remove failed; pruning registration"));
  EXPECT_FALSE(fs::exists(stray));
  // Proves the fallback removed the link itself and did not descend into its target.
  EXPECT_TRUE(fs::exists(tmp_.path() / "outside" / "keep"));

  run({"branch", "agent/ada/live"});
  ASSERT_TRUE(writeBranchRecord(repo_.string(), "agent/ada/live", snapshot(), head_, owner()));
  ASSERT_TRUE(writeBranchRecord(repo_.string(), "agent/ada/gone", snapshot(), head_, owner()));
  // deleteBranch leaves the state ref behind, which creates the orphan that pruning should find;
  // the live branch's ref must survive.
  deleteBranch(repo_.string(), "agent/ada/gone", &logger_);
  pruneOrphanedStateRefs(repo_.string(), &logger_);
  EXPECT_EQ(run({"for-each-ref", "--format=%(refname)", std::string(kLocalStateRefPrefix)}),
            "refs/kelm/local-state/agent/ada/live");

  dropBranch(repo_.string(), "agent/ada/live", &logger_);
  // Both prefixes are listed because dropBranch has to delete the branch and its state ref
  // together.
  EXPECT_EQ(run({"for-each-ref", "--format=%(refname)", "refs/kelm/", "refs/heads/agent/"}), "");
}

// Uses a hand-filled LocalWorktree to show that tracksState decides whether anything is written.
TEST_F(LocalWorktreeBranchTest, RecordStateOnlyForATrackedBranch) {
  LocalWorktree wt;
  wt.GitRoot = repo_.string();
  wt.Branch = "agent/ada/zqt-42";
  wt.userState = snapshot();
  wt.owner = owner();
  run({"branch", wt.Branch});
  ASSERT_TRUE(recordState(wt, head_, &logger_));
  // An untracked worktree reports success but leaves no ref, so callers can call recordState
  // without checking the flag first.
  EXPECT_FALSE(readUserStateRef(repo_.string(), wt.Branch));
  wt.tracksState = true;
  ASSERT_TRUE(recordState(wt, head_, &logger_));
  auto ref = readUserStateRef(repo_.string(), wt.Branch);
  ASSERT_TRUE(ref);
  branchRecord rec;
  // The record written through recordState has to satisfy the same ownership check a later turn
  // applies.
  EXPECT_TRUE(branchOwnedBy(repo_.string(), wt.Branch, &logger_, owner(), rec));
}

}  // namespace
}  // namespace local_worktree_branch_test
}  // namespace kelm::daemon::execenv
