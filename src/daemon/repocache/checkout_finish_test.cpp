// Excludes, per-worktree identity and the co-authored-by hook, with real git
// in temporary repositories. Global configuration is a temporary file and the
// system's is off, so the machine's own git settings never leak in.

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "daemon/repocache/cache.h"
#include "daemon/repocache/checkout_identity.h"
#include "daemon/repocache/co_authored_by.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/process.h"
#include "platform/test_util.h"
#include "support/local_checks.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::daemon::repocache {
namespace checkout_finish_test {
namespace {

namespace fs = std::filesystem;

// The result of one git call. stdout and stderr share one buffer in out, so a failure can be shown
// with git's own words, while ok says whether the run succeeded.
struct GitRun {
  std::string out;
  bool ok = false;
};

GitRun gitTry(const std::vector<std::string>& args, const std::string& dir = "") {
  auto cmd = platform::Cmd::Command("git", args);
  if (!dir.empty()) cmd->Dir = dir;
  auto out = std::make_shared<platform::BufferWriter>();
  cmd->Stdout = out;
  cmd->Stderr = out;
  auto st = cmd->Run();
  return {out->String(), bool(st)};
}

// Runs git for the test's own set-up; fails the test on error.
std::string git(const std::vector<std::string>& args) {
  auto r = gitTry(args);
  // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return void. The
  // test is marked failed but goes on, and the caller still gets whatever git printed.
  EXPECT_TRUE(r.ok) << "git " << fmt::format("{}", fmt::join(args, " ")) << ": " << r.out;
  return std::string(TrimSpace(r.out));
}

// A file that can't be read comes back as the text "<missing>", so comparisons can tell it from an
// empty file and the failure output shows which of the two it was.
std::string readAll(const std::string& path) {
  auto r = platform::ReadFile(path);
  return r ? *r : std::string("<missing>");
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Looks at the entry itself through symlink_status, so a dangling link still counts as existing.
// Checks that a lock or hook is gone would otherwise pass with such a link left behind.
bool exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// A failed stat marks the test as failed and yields a default FileInfo, so callers can read fields
// from the result without a check of their own.
platform::FileInfo statOf(const std::string& path) {
  auto info = platform::Stat(path);
  EXPECT_TRUE(info) << path;
  return info ? *info : platform::FileInfo{};
}

size_t count(std::string_view text, std::string_view what) {
  size_t n = 0;
  // The search resumes one character after the last hit, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  for (size_t pos = text.find(what); pos != std::string_view::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Collects log output in memory so that tests can assert on it. Every level is enabled and stored,
// so an empty All() means that nothing at all was logged, not merely that there were no warnings.
class WarnLog : public LogHandler {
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
  // Used only for its Format method. The sink given to it drops its input, and the formatted text
  // goes into lines_ instead, where mu_ guards it against logging from another thread.
  TextHandler text_{[](std::string_view) {}, TextHandlerOptions{LogLevel::kDebug}};
  std::string lines_;
};

// Builds a small real layout for the tests: a work repository with one commit, a bare mirror
// cloned from it under a workspace directory, and a checkout that is a linked worktree of that
// mirror on branch "task". The linked worktree shares the mirror's config and hooks but has a
// private git directory of its own, and the tests turn on which of these places a setting ends up
// in.
class CheckoutFinish : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = kelm::test::NoGitReason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(tmp_.ok());
    writeText(globalConfig_, "");
    git({"init", "-q", "-b", "main", work_});
    // The identity is passed on the command line because the global configuration is still empty
    // here and git would otherwise have no configured author for the commit.
    git({"-C", work_, "-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "--allow-empty", "-m",
         "first"});
    fs::create_directories(root_ + "/ws1");
    git({"clone", "-q", "--bare", work_, mirror_});
    // The mirror's own identity: what every linked worktree would inherit.
    git({"-C", mirror_, "config", "user.name", "Mirror Person"});
    git({"-C", mirror_, "config", "user.email", "mirror@example.com"});
    git({"-C", mirror_, "worktree", "add", "-q", "-b", "task", checkout_, "main"});
  }

  // Writes to the file that GIT_CONFIG_GLOBAL names, so git processes started afterwards, by the
  // test or by the code under test, see the value as global configuration.
  void setGlobal(const std::string& key, const std::string& value) {
    git({"config", "--file", globalConfig_, key, value});
  }

  // Asks git for the checkout's own git directory. For a linked worktree this lies under the
  // mirror's "worktrees" directory, not in the checkout, where .git is just a file pointing there.
  std::string privateDir() { return git({"-C", checkout_, "rev-parse", "--absolute-git-dir"}); }

  // A commit in dir with message; returns the full message git stored.
  std::string commit(const std::string& dir, const std::string& message) {
    git({"-C", dir, "commit", "-q", "--allow-empty", "-m", message});
    return git({"-C", dir, "log", "-1", "--format=%B"});
  }

  // Must stay the first member: the paths and environment below are built from it, and since
  // members are destroyed in reverse order, the directory outlives everything that refers to it.
  test::TempDir tmp_{"kelm-checkout-finish-"};
  std::string globalConfig_ = tmp_ / "gitconfig";
  // In git the author and committer variables take precedence over user.name and user.email, so
  // values inherited from the developer's shell would hide the configured identity that these
  // tests check.
  test::ScopedEnv env_{{"HOME", tmp_.str()},
                       {"GIT_CONFIG_GLOBAL", tmp_ / "gitconfig"},
                       {"GIT_CONFIG_NOSYSTEM", "1"},
                       {"GIT_AUTHOR_NAME", std::nullopt},
                       {"GIT_AUTHOR_EMAIL", std::nullopt},
                       {"GIT_COMMITTER_NAME", std::nullopt},
                       {"GIT_COMMITTER_EMAIL", std::nullopt}};
  std::string work_ = tmp_ / "work";
  std::string root_ = tmp_ / "workspaces/.repos";
  std::string mirror_ = tmp_ / "workspaces/.repos/ws1/mirror.git";
  std::string checkout_ = tmp_ / "tasks/t1/mirror";
  std::shared_ptr<WarnLog> log_ = std::make_shared<WarnLog>();
  Cache cache_{root_, Logger(log_)};
  Context ctx_ = Background();
};

// ---- identity ----

TEST_F(CheckoutFinish, LinkedWorktreeCommitsWithTheGlobalIdentityAndASecondRunChangesNothing) {
  setGlobal("user.name", "Global Name");
  setGlobal("user.email", "global@example.com");
  // Checks the starting point: a bare clone records core.bare in its shared config. Without this,
  // the later check that the key has left that file would prove nothing.
  ASSERT_EQ(git({"-C", mirror_, "config", "--file", mirror_ + "/config", "--get", "core.bare"}), "true");
  // Earlier worktree settings must survive behind the header.
  const std::string earlier = "[core]\n\tsparseCheckout = false\n";
  writeText(privateDir() + "/config.worktree", earlier);

  ASSERT_TRUE(isolateWorktreeIdentityContext(ctx_, mirror_, checkout_)) << "first run";

  commit(checkout_, "identity");
  // Author and committer are both compared, since git resolves them separately. The mirror's
  // "Mirror Person" sits in the shared config, which normally beats global values, so seeing
  // "Global Name" here shows that the worktree's own settings override the inherited ones.
  EXPECT_EQ(git({"-C", checkout_, "log", "-1", "--format=%an|%ae|%cn|%ce"}),
            "Global Name|global@example.com|Global Name|global@example.com");
  // The header goes in front and the old text follows byte for byte, so settings that were already
  // in the worktree's file are kept.
  EXPECT_EQ(readAll(privateDir() + "/config.worktree"), std::string(identityIncludeHeader) + earlier);

  // core.bare moved out of the shared config; the mirror stays bare.
  EXPECT_FALSE(gitTry({"config", "--file", mirror_ + "/config", "--get", "core.bare"}).ok);
  // With extensions.worktreeConfig on, the mirror reads its own config.worktree, and linked
  // worktrees don't. Keeping core.bare there leaves the mirror bare without making the checkout
  // look bare, which the two rev-parse calls below confirm from both sides.
  EXPECT_EQ(git({"config", "--file", mirror_ + "/config.worktree", "--get", "core.bare"}), "true");
  EXPECT_EQ(git({"config", "--file", mirror_ + "/config", "--bool", "--get", "extensions.worktreeConfig"}), "true");
  EXPECT_EQ(git({"-C", mirror_, "rev-parse", "--is-bare-repository"}), "true");
  EXPECT_EQ(git({"-C", checkout_, "rev-parse", "--is-bare-repository"}), "false");

  const std::vector<std::string> files = {mirror_ + "/config", mirror_ + "/config.worktree",
                                          privateDir() + "/config.worktree", privateDir() + "/kelm-identity.config"};
  std::vector<std::string> before;
  std::vector<std::uint64_t> inodes;
  for (const auto& f : files) {
    before.push_back(readAll(f));
    // Content alone can't show that a file was left untouched: writing a lock file and renaming it
    // over the original gives the same text under a new inode. Comparing both catches a needless
    // rewrite on the second run.
    inodes.push_back(statOf(f).ino);
  }
  ASSERT_TRUE(isolateWorktreeIdentityContext(ctx_, mirror_, checkout_)) << "second run";
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(readAll(files[i]), before[i]) << files[i];
    EXPECT_EQ(statOf(files[i]).ino, inodes[i]) << files[i] << " was replaced";
  }
  // A leftover .lock file would make later git config writes to the same file fail.
  for (const auto& f : files) EXPECT_FALSE(exists(f + ".lock")) << f;
}

TEST_F(CheckoutFinish, IdentityValuesAreQuotedAndMissingOnesAreEmpty) {
  // No identity anywhere outside the repository: all six keys empty.
  ASSERT_TRUE(isolateWorktreeIdentityContext(ctx_, mirror_, checkout_));
  // The mirror does have an identity at this point, yet the values are empty, so the repository's
  // own configuration isn't used as a source. The keys are written even when empty so that they
  // mask the inherited values.
  EXPECT_EQ(readAll(privateDir() + "/kelm-identity.config"),
            "[user]\n\tname = \"\"\n\temail = \"\"\n[author]\n\tname = \"\"\n\temail = \"\"\n"
            "[committer]\n\tname = \"\"\n\temail = \"\"\n");

  // A value git would misread unquoted; system-scope values lose to global
  // ones and other scopes (the mirror's, the command line's) never count.
  const std::string odd = "Odd \"Q\" back\\slash\ttab";
  // The value mixes quotes, a backslash and a tab, but has no white space at its ends, because
  // git() trims what it returns and the comparison would then fail.
  setGlobal("user.name", odd);
  setGlobal("author.email", "author@example.com");
  ASSERT_TRUE(isolateWorktreeIdentityContext(ctx_, mirror_, checkout_));
  EXPECT_EQ(git({"-C", checkout_, "config", "--get", "user.name"}), odd);
  EXPECT_EQ(git({"config", "--file", privateDir() + "/kelm-identity.config", "--get", "author.email"}),
            "author@example.com");
  // git() fails the test when the key is absent, so the empty string here means that user.email is
  // present with an empty value.
  EXPECT_EQ(git({"config", "--file", privateDir() + "/kelm-identity.config", "--get", "user.email"}), "");
  // A backspace and a newline become the two-character escapes \b and \n, so the value stays on
  // one line inside its quotes.
  EXPECT_EQ(quoteGitConfig("a\bb\nc"), "\"a\\bb\\nc\"");
}

TEST_F(CheckoutFinish, HeldConfigLockFailsAtOnceAndLeavesConfigUntouched) {
  const std::string config = mirror_ + "/config";
  const std::string before = readAll(config);
  // Simulates another git process holding the lock, or one that died with it. The file's mere
  // existence is what blocks the edit.
  writeText(config + ".lock", "crashed git\n");
  auto st = isolateWorktreeIdentityContext(ctx_, mirror_, checkout_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("lock Git config: ")) << st.error().Message();
  EXPECT_EQ(readAll(config), before);
  EXPECT_EQ(readAll(config + ".lock"), "crashed git\n") << "a stale lock is not ours to remove";
  // The identity file must not appear either: a failure to lock the shared config leaves no
  // half-finished set-up in the worktree's private directory.
  EXPECT_FALSE(exists(privateDir() + "/kelm-identity.config"));
}

TEST_F(CheckoutFinish, WorktreeOfAnotherRepositoryIsRefused) {
  const std::string other = tmp_ / "other.git";
  const std::string otherCheckout = tmp_ / "other-checkout";
  git({"clone", "-q", "--bare", work_, other});
  git({"-C", other, "worktree", "add", "-q", "-b", "x", otherCheckout, "main"});
  auto st = isolateWorktreeIdentityContext(ctx_, mirror_, otherCheckout);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            fmt::format("linked worktree common dir {} does not match cache {}", other, mirror_));
  // The key is absent from a fresh bare clone, so its absence now shows that the refusal came
  // before the mirror's config was changed.
  EXPECT_FALSE(gitTry({"config", "--file", mirror_ + "/config", "--get", "extensions.worktreeConfig"}).ok);

  // The same mirror reached through a link and a "." segment is accepted.
  if (!platform::testing::MakeLink(root_ + "/ws1", tmp_ / "wslink")) GTEST_SKIP() << platform::testing::kNoLinksReason;
  // The mirror is compared by the place it resolves to, not by its spelling. A plain text
  // comparison would refuse this path although it leads to the same directory.
  EXPECT_TRUE(isolateWorktreeIdentityContext(ctx_, tmp_ / "wslink/./mirror.git", checkout_));
}

TEST_F(CheckoutFinish, IsolatedCloneGetsExcludesButNoIdentityFiles) {
  const std::string clone = tmp_ / "clone";
  git({"clone", "-q", work_, clone});
  for (auto p : checkoutExcludePatterns) ASSERT_TRUE(excludeFromGitContext(ctx_, clone, p)) << p;
  // The clone doesn't belong to mirror_, yet the call succeeds, unlike the one for a foreign
  // linked worktree. A clone with its own .git directory inherits nothing from the mirror, so
  // there is nothing to isolate.
  ASSERT_TRUE(isolateWorktreeIdentityContext(ctx_, mirror_, clone));
  const std::string exclude = readAll(clone + "/.git/info/exclude");
  // The newlines on both sides require the pattern to be a whole line; a match within a comment or
  // a longer pattern wouldn't count.
  for (auto p : checkoutExcludePatterns) EXPECT_NE(exclude.find("\n" + std::string(p) + "\n"), std::string::npos) << p;
  EXPECT_FALSE(exists(clone + "/.git/kelm-identity.config"));
  EXPECT_FALSE(exists(clone + "/.git/config.worktree"));
  // The agents' files are ignored for real.
  writeText(clone + "/CLAUDE.md", "x");
  fs::create_directory(clone + "/.claude");
  writeText(clone + "/.claude/settings.json", "{}");
  // Without the excludes, porcelain status would list CLAUDE.md and .claude/ as untracked.
  EXPECT_EQ(git({"-C", clone, "status", "--porcelain"}), "");
}

TEST_F(CheckoutFinish, ExcludesAreAddedOnceEvenWhenAPatternIsInsideALongerLine) {
  const std::string infoDir = privateDir() + "/info";
  fs::create_directories(infoDir);
  writeText(infoDir + "/exclude", "docs/.claude/keep\n");
  for (auto p : checkoutExcludePatterns) ASSERT_TRUE(excludeFromGitContext(ctx_, checkout_, p)) << p;
  const std::string first = readAll(infoDir + "/exclude");
  // The one hit is the seeded line "docs/.claude/keep". A pattern found anywhere in the file
  // counts as present, so no separate .claude line is added; a comparison by whole lines would
  // give two hits.
  EXPECT_EQ(count(first, ".claude"), 1u) << first;
  EXPECT_NE(first.find("\n\nCLAUDE.md\n"), std::string::npos) << first;
  for (auto p : checkoutExcludePatterns) ASSERT_TRUE(excludeFromGitContext(ctx_, checkout_, p)) << p;
  EXPECT_EQ(readAll(infoDir + "/exclude"), first);

  // A file where "info" should be: the step fails with its words.
  const std::string clone = tmp_ / "clone";
  git({"clone", "-q", work_, clone});
  fs::remove_all(clone + "/.git/info");
  writeText(clone + "/.git/info", "not a dir");
  auto st = excludeFromGitContext(ctx_, clone, ".pi");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("create info dir: ")) << st.error().Message();
}

TEST_F(CheckoutFinish, EditGitConfigFileKeepsTheFileOnEveryFailureAndRemovesTheLock) {
  const std::string path = tmp_ / "some.config";
  const std::string lock = path + ".lock";
  writeText(path, "[a]\n\tb = 1\n");
  // 0640 differs from the 0600 that a lock gets when there is no file to copy from, so the checks
  // below can tell a copied mode from the default.
  ASSERT_TRUE(platform::Chmod(path, 0640));
  const std::uint64_t inode = statOf(path).ino;
  auto failingRename = [](const std::string&, const std::string&) -> Status { return Fail(Errorf("rename refused")); };
  // For edits that must end before the rename step. Reaching it fails the test even though it
  // reports success to its caller.
  auto noRename = [](const std::string&, const std::string&) -> Status {
    ADD_FAILURE() << "nothing to rename";
    return {};
  };
  std::string seenLockContent;
  mode_t seenLockMode = 0;
  // The lock exists only while the edit runs, so its content and mode have to be captured from
  // inside the callback. By then it already holds a copy of the original file.
  auto appendLine = [&](const std::string& content, const std::string& lockPath) -> Result<std::string> {
    seenLockContent = readAll(lockPath);
    seenLockMode = statOf(lockPath).Perm() & 0777;
    return content + "\tc = 2\n";
  };

  auto st = editGitConfigFileWithRename(path, appendLine, failingRename);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "rename refused");
  EXPECT_EQ(seenLockContent, "[a]\n\tb = 1\n");
  EXPECT_EQ(seenLockMode, 0640u) << "the lock takes the file's mode";

  // This call also tests the one before it: a held lock makes an edit fail at once, so getting as
  // far as "edit broke" shows that the failed rename removed its lock.
  st = editGitConfigFileWithRename(
      path, [](const std::string&, const std::string&) -> Result<std::string> { return Fail(Errorf("edit broke")); },
      noRename);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "edit broke");

  // An edit that returns its input unchanged is a success without a rename, which is why the inode
  // below is still the original one.
  st = editGitConfigFileWithRename(
      path, [](const std::string& c, const std::string&) -> Result<std::string> { return c; }, noRename);
  EXPECT_TRUE(st);
  EXPECT_EQ(readAll(path), "[a]\n\tb = 1\n");
  EXPECT_EQ(statOf(path).ino, inode);
  EXPECT_FALSE(exists(lock));

  ASSERT_TRUE(editGitConfigFileWithRename(path, appendLine, platform::Rename));
  EXPECT_EQ(readAll(path), "[a]\n\tb = 1\n\tc = 2\n");
  EXPECT_EQ(statOf(path).Perm() & 0777, 0640u);
  EXPECT_FALSE(exists(lock));

  // A missing file is empty content; the new file gets the lock's 0600.
  const std::string fresh = tmp_ / "fresh.config";
  ASSERT_TRUE(editGitConfigFileWithRename(
      fresh, [](const std::string& c, const std::string&) -> Result<std::string> { return c + "[x]\n"; },
      platform::Rename));
  EXPECT_EQ(readAll(fresh), "[x]\n");
  EXPECT_EQ(statOf(fresh).Perm() & 0777, 0600u);
}

// ---- co-authored-by hook ----

class CoAuthoredBy : public CheckoutFinish {
 protected:
  void SetUp() override {
    CheckoutFinish::SetUp();
    // GTEST_SKIP and ASSERT return only from the function they stand in, so after the base SetUp
    // has skipped or failed, control still comes back here and must be stopped by hand.
    if (IsSkipped() || HasFatalFailure()) return;
    setGlobal("user.name", "Dev");
    setGlobal("user.email", "dev@example.com");
  }
  // Hooks belong to the common directory, so the one hook in the mirror runs for commits in its
  // linked worktrees.
  std::string hookPath() { return mirror_ + "/hooks/prepare-commit-msg"; }
  std::string statePath() { return root_ + "/ws1/.kelm_co_authored_by"; }
};

TEST_F(CoAuthoredBy, HookAddsOneTrailerExceptForMergesSquashesAndAStateOfZero) {
  const std::string trailer = kCoAuthoredByTrailer;
  ASSERT_TRUE(cache_.WriteCoAuthoredByState("ws1", true));
  EXPECT_EQ(readAll(statePath()), "1\n");
  // The stored value wins over the request's.
  cache_.applyCoAuthoredBySettingContext(ctx_, checkout_, "ws1", false);
  ASSERT_EQ(readAll(hookPath()), prepareCommitMsgHook(statePath()));
  // git ignores a hook that isn't executable, so the mode matters as much as the text.
  EXPECT_EQ(statOf(hookPath()).Perm() & 0777, 0755u);

  std::string msg = commit(checkout_, "plain change");
  EXPECT_EQ(count(msg, trailer), 1u) << msg;
  // The message already ends with the trailer; the count must stay at one, not rise to two.
  msg = commit(checkout_, "already credited\n\n" + trailer);
  EXPECT_EQ(count(msg, trailer), 1u) << msg;

  git({"-C", checkout_, "checkout", "-q", "-b", "side"});
  git({"-C", checkout_, "commit", "-q", "--allow-empty", "-m", "side work"});
  git({"-C", checkout_, "checkout", "-q", "task"});
  // "task" has no commits that "side" lacks, so git would simply fast-forward. --no-ff forces a
  // real merge commit, the case that the hook has to recognise.
  git({"-C", checkout_, "merge", "-q", "--no-ff", "--no-edit", "side"});
  msg = git({"-C", checkout_, "log", "-1", "--format=%B"});
  EXPECT_EQ(git({"-C", checkout_, "rev-list", "--count", "--merges", "-1", "HEAD"}), "1");
  EXPECT_EQ(count(msg, trailer), 0u) << "merge: " << msg;

  git({"-C", checkout_, "checkout", "-q", "-b", "side2"});
  // Unlike the other commits, this one needs a real change: the squash commit below is made
  // without --allow-empty and would be refused if nothing were staged.
  writeText(checkout_ + "/f.txt", "f\n");
  git({"-C", checkout_, "add", "f.txt"});
  // Without the hook, so the trailer cannot reach the squash message
  // through the quoted log of the squashed commits.
  git({"-C", checkout_, "-c", "core.hooksPath=" + tmp_.str() + "/no-hooks", "commit", "-q", "-m", "to squash"});
  git({"-C", checkout_, "checkout", "-q", "task"});
  git({"-C", checkout_, "merge", "-q", "--squash", "side2"});
  git({"-C", checkout_, "commit", "-q", "--no-edit"});
  msg = git({"-C", checkout_, "log", "-1", "--format=%B"});
  EXPECT_EQ(count(msg, trailer), 0u) << "squash: " << msg;

  // Switched off on the service, hook not yet reconciled: the state rules.
  ASSERT_TRUE(cache_.WriteCoAuthoredByState("ws1", false));
  ASSERT_TRUE(exists(hookPath()));
  msg = commit(checkout_, "while off");
  EXPECT_EQ(count(msg, trailer), 0u) << msg;
  EXPECT_EQ(log_->All(), "");
}

TEST_F(CoAuthoredBy, EmptyWorkspaceHookHasNoStateBlockAndAlwaysAddsTheTrailer) {
  ASSERT_TRUE(installCoAuthoredByHookContext(ctx_, checkout_, ""));
  const std::string hook = readAll(hookPath());
  EXPECT_EQ(hook.find("STATE_FILE"), std::string::npos);
  EXPECT_EQ(hook, prepareCommitMsgHook(""));
  EXPECT_EQ(count(commit(checkout_, "no workspace"), kCoAuthoredByTrailer), 1u);
  // Nothing is published for an empty workspace id.
  EXPECT_EQ(cache_.CoAuthoredByStatePath(""), "");
  EXPECT_TRUE(cache_.WriteCoAuthoredByState("", true));
  // With a real workspace id, false would remove the daemon's hook. The hook still being there
  // afterwards shows that an empty id is accepted as nothing to do.
  EXPECT_TRUE(cache_.ReconcileCoAuthoredByHooks("", false));
  EXPECT_TRUE(exists(hookPath()));
}

TEST_F(CoAuthoredBy, StatePathStaysOneLiteralShellWord) {
  // The name holds a single quote, which could end a quoted shell word early, and two forms of
  // command substitution, which would run if the path were ever expanded.
  const std::string dir = tmp_ / "it's a $(touch pwned) `touch pwned2` dir";
  fs::create_directories(dir);
  const std::string state = dir + "/state";
  const std::string hook = prepareCommitMsgHook(state);
  const std::string hookFile = tmp_ / "hook.sh";
  writeText(hookFile, hook);
  auto sh = [&](const std::vector<std::string>& args) {
    auto cmd = platform::Cmd::Command("sh", args);
    // Commands started from the path would run here, so the files they create would land exactly
    // where the checks below look for them.
    cmd->Dir = tmp_.str();
    auto out = std::make_shared<platform::BufferWriter>();
    cmd->Stdout = out;
    cmd->Stderr = out;
    auto st = cmd->Run();
    EXPECT_TRUE(st) << out->String();
  };
  // With -n the shell parses the script without running it, so a quoting mistake shows up as a
  // syntax error first.
  sh({"-n", hookFile});

  const std::string msgFile = tmp_ / "MSG";
  writeText(state, "0\n");
  writeText(msgFile, "subject\n");
  // Calls the hook with the arguments git passes for "commit -m": the message file, then the
  // source "message".
  sh({hookFile, msgFile, "message"});
  EXPECT_EQ(readAll(msgFile), "subject\n") << "a \"0\" in the quoted path turns the trailer off";
  writeText(state, "1\n");
  sh({hookFile, msgFile, "message"});
  EXPECT_EQ(count(readAll(msgFile), kCoAuthoredByTrailer), 1u);
  EXPECT_FALSE(exists(tmp_ / "pwned"));
  EXPECT_FALSE(exists(tmp_ / "pwned2"));

  // Backslashes in the state path become forward slashes, and the space needs no escape inside the
  // single quotes.
  EXPECT_NE(prepareCommitMsgHook("C:\\Users\\a b\\state").find("STATE_FILE='C:/Users/a b/state'\n"),
            std::string::npos);
  EXPECT_EQ(prepareCommitMsgHook(state), hook) << "byte-stable";
}

TEST_F(CoAuthoredBy, ReconciliationSparesForeignHooksButCheckoutInstallReplacesThem) {
  const std::string foreign = "#!/bin/sh\n# the user's own hook\nexit 0\n";
  fs::create_directories(mirror_ + "/hooks");
  writeText(hookPath(), foreign);
  // Switching on doesn't take over a hook that the daemon didn't write, and neither switching off
  // nor the explicit removal deletes it. Of the calls tried here, only the install at checkout
  // replaces it.
  ASSERT_TRUE(cache_.ReconcileCoAuthoredByHooks("ws1", true));
  EXPECT_EQ(readAll(hookPath()), foreign);
  ASSERT_TRUE(cache_.ReconcileCoAuthoredByHooks("ws1", false));
  EXPECT_EQ(readAll(hookPath()), foreign);
  ASSERT_TRUE(removeCoAuthoredByHookContext(ctx_, checkout_));
  EXPECT_EQ(readAll(hookPath()), foreign);
  ASSERT_TRUE(installCoAuthoredByHookContext(ctx_, checkout_, statePath()));
  EXPECT_EQ(readAll(hookPath()), prepareCommitMsgHook(statePath()));

  // A daemon hook of an older text is rewritten; off removes it.
  writeText(hookPath(), "#!/bin/sh\n# Installed by the Tevalon daemon. old template\n");
  ASSERT_TRUE(cache_.ReconcileCoAuthoredByHooks("ws1", true));
  EXPECT_EQ(readAll(hookPath()), prepareCommitMsgHook(statePath()));
  ASSERT_TRUE(cache_.ReconcileCoAuthoredByHooks("ws1", false));
  EXPECT_FALSE(exists(hookPath()));
  for (const auto& e : fs::directory_iterator(mirror_ + "/hooks")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".kelm-hook-")) << "temporary file left";
  }

  // A missing workspace directory is nothing to do.
  EXPECT_TRUE(cache_.ReconcileCoAuthoredByHooks("ws-none", true));
  EXPECT_FALSE(exists(root_ + "/ws-none"));
}

TEST_F(CoAuthoredBy, OneBrokenMirrorDoesNotStopTheOthers) {
  // Mirrors are found by their HEAD; "a" has a file where "hooks" belongs.
  for (const char* name : {"a.git", "z.git"}) {
    fs::create_directories(root_ + "/ws2/" + name);
    writeText(root_ + "/ws2/" + name + "/HEAD", "ref: refs/heads/main\n");
  }
  writeText(root_ + "/ws2/a.git/hooks", "in the way");
  fs::create_directories(root_ + "/ws2/not-a-mirror");
  // An error is returned for "a.git", but only after the other mirrors had their turn: "z.git"
  // gets its hook all the same. The directory without a HEAD file is passed over.
  auto st = cache_.ReconcileCoAuthoredByHooks("ws2", true);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("prepare-commit-msg hook"), std::string::npos) << st.error().Message();
  EXPECT_EQ(readAll(root_ + "/ws2/z.git/hooks/prepare-commit-msg"), prepareCommitMsgHook(root_ + "/ws2/.kelm_co_authored_by"));
  EXPECT_FALSE(exists(root_ + "/ws2/not-a-mirror/hooks"));
}

TEST_F(CoAuthoredBy, CheckoutReconciliationActsOnIsolatedClonesOnly) {
  const std::string clone = tmp_ / "clone";
  git({"clone", "-q", work_, clone});
  // The call succeeds without writing anything. Neither the mirror nor the worktree's private
  // directory gets a hook from it.
  ASSERT_TRUE(cache_.ReconcileCoAuthoredByHookInCheckout(checkout_, "ws1", true));
  EXPECT_FALSE(exists(hookPath())) << "a linked worktree is served through its mirror";
  EXPECT_FALSE(exists(privateDir() + "/hooks/prepare-commit-msg"));
  ASSERT_TRUE(cache_.ReconcileCoAuthoredByHookInCheckout(clone, "ws1", true));
  EXPECT_EQ(readAll(clone + "/.git/hooks/prepare-commit-msg"), prepareCommitMsgHook(statePath()));
  ASSERT_TRUE(cache_.ReconcileCoAuthoredByHookInCheckout(clone, "ws1", false));
  EXPECT_FALSE(exists(clone + "/.git/hooks/prepare-commit-msg"));
}

TEST_F(CoAuthoredBy, PublishingTheStoredValueWritesNothingAndOddStatesAreUnset) {
  fs::create_directories(root_ + "/ws1");
  // The spaces around the 1 are deliberate: trimmed, the value already equals the one being
  // published, so the file must not be rewritten into the usual "1\n" form.
  writeText(statePath(), " 1 \n");
  const platform::FileInfo before = statOf(statePath());
  ASSERT_TRUE(cache_.WriteCoAuthoredByState("ws1", true));
  const platform::FileInfo after = statOf(statePath());
  // The two checks cover both ways of writing: replacing the file would change its identity, and
  // writing in place would normally move its modification time.
  EXPECT_TRUE(platform::SameFile(after, before));
  EXPECT_EQ(after.mtime, before.mtime);
  EXPECT_EQ(readAll(statePath()), " 1 \n");

  // After trimming, only "1" and "0" are valid states. "10" and a long run of zeros show that the
  // whole content is compared, not just its first character.
  for (const std::string& odd : std::vector<std::string>{"yes\n", "10\n", "", std::string(100, '0')}) {
    writeText(statePath(), odd);
    EXPECT_EQ(cache_.readCoAuthoredByState("ws1"), std::make_pair(false, false)) << odd;
  }
  // Unset: the request decides; "0" stored decides against the request.
  cache_.applyCoAuthoredBySettingContext(ctx_, checkout_, "ws1", true);
  EXPECT_TRUE(exists(hookPath()));
  ASSERT_TRUE(cache_.WriteCoAuthoredByState("ws1", false));
  EXPECT_EQ(readAll(statePath()), "0\n");
  cache_.applyCoAuthoredBySettingContext(ctx_, checkout_, "ws1", true);
  EXPECT_FALSE(exists(hookPath()));
  for (const auto& e : fs::directory_iterator(root_ + "/ws1")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".kelm_co_authored_by.")) << "temporary file left";
  }

  // A failure at checkout time is only a warning.
  cache_.applyCoAuthoredBySettingContext(ctx_, tmp_ / "no-such-checkout", "ws1", true);
  EXPECT_NE(log_->All().find("repo checkout: remove co-authored-by hook failed (non-fatal)"), std::string::npos)
      << log_->All();
  EXPECT_NE(log_->All().find("resolve git common dir"), std::string::npos) << log_->All();
}

}  // namespace
}  // namespace checkout_finish_test
}  // namespace kelm::daemon::repocache
