/*
 * Exercises the building and refreshing of the Hermes overlay on a real directory tree, first
 * through prepareHermesHomeWith and then through prepareWithSteps and reuseWithSteps. The fixture
 * lays out a user's home that mixes shared and task-local names, and keeps the overlay in a
 * separate place. The store steps are doubles that record their calls, so a test can see which
 * step ran, in what order and with which store. Several tests prepare the same overlay twice,
 * because what a refresh keeps, replaces or removes only shows on the second run.
 */
#include "daemon/execenv/hermes/hermes_home.h"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/gofmt.h"
#include "daemon/execenv/worktree/dir_links_test_support.h"
#include "daemon/execenv/worktree/file_links.h"
#include "daemon/execenv/prepare/prepare.h"
#include "daemon/execenv/records/root_identity.h"
#include "daemon/execenv/worktree/tree_listing_test_support.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::daemon::execenv {
namespace hermes_home_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::permOf;
using testing::readText;
using testing::writeText;

// Does not follow links, so a dangling link still counts as present. A plain exists would report
// it as absent, and a leftover link would go unnoticed.
bool present(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }
// The entry's identity (volume and file id), a link not followed.
std::pair<std::uint64_t, std::uint64_t> lstatIno(const fs::path& p) {
  // A failed Lstat is recorded as a test failure and gives the pair (0, 0), so the caller carries
  // on without reading an empty result.
  auto info = platform::Lstat(p.string());
  EXPECT_TRUE(info) << p;
  return info ? std::pair(info->dev, info->ino) : std::pair<std::uint64_t, std::uint64_t>();
}
// Sorted because directory_iterator promises no order, which lets the tests compare the full list
// with ElementsAre. Dot files are listed too, so a leftover temporary file fails such a
// comparison.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The content repeats the name in its front matter and body: for "alpha" the lines are "---",
// "name: alpha", "---" and "Do alpha.".
SkillContextForEnv skill(const std::string& name) {
  return {name, "", "---\nname: " + name + "\n---\nDo " + name + ".\n", {}};
}

// Store doubles: each records its call; a memory mount leaves a link the
// way the real one does.
struct StoreDoubles {
  // Calls in the order made, for example "detach hermes-home". Only the last component of the
  // overlay path is kept, while a store is recorded with its full path.
  std::vector<std::string> calls;
  // What the session double answers when it does not fail. Both flags start as true, so a result
  // of false shows that the answer was not used.
  HermesHomeResult session{true, true};
  // A set error makes the matching double fail after it has recorded its call; a default Error
  // means success.
  Error sessionErr, memoryErr;

  // The lambdas capture this, so the operations must not outlive the doubles. It also means that a
  // change to session or to an error takes effect in operations already handed out.
  hermesStoreOps ops() {
    hermesStoreOps o;
    o.mountHermesSessionDB = [this](const std::string& overlay, const std::string& store,
                                    const Logger&) -> Result<HermesHomeResult> {
      calls.push_back("session " + fs::path(overlay).filename().string() + " " + store);
      if (sessionErr) return Fail(sessionErr);
      return session;
    };
    o.mountHermesMemories = [this](const std::string& overlay, const std::string& store, const Logger&) -> Status {
      calls.push_back("memories " + fs::path(overlay).filename().string() + " " + store);
      if (memoryErr) return Fail(memoryErr);
      // The store is made first so that the link has a target. The old "memories" entry has to go
      // before linking, or a second preparation of the same overlay would find the name taken.
      fs::create_directories(store);
      fs::remove_all(fs::path(overlay) / "memories");
      if (!platform::testing::MakeLink(store, fs::path(overlay) / "memories")) {
        return Fail(Errorf("link memories: {}", platform::testing::kNoLinksReason));
      }
      return {};
    };
    // Records the call and then runs the real step, so a test without a memory store gets a real
    // task-local "memories" directory to look at.
    o.detachHermesMemories = [this](const std::string& overlay) -> Status {
      calls.push_back("detach " + fs::path(overlay).filename().string());
      return defaultHermesStoreOps().detachHermesMemories(overlay);
    };
    return o;
  }
};

// Members are initialised in the order declared: tmp_ has to come before env_, source_ and
// overlay_, which are built from its path, and logs_ before logger_. The constructor fills only
// the source; the overlay does not exist until a test or a preparation makes it.
class HermesHomeTest : public ::testing::Test {
 protected:
  HermesHomeTest() : env_({{kelm::test::kHomeVar, (tmp_.path() / "home").string()}, {"HERMES_HOME", std::nullopt}}) {
    // The user's Hermes home as a source.
    writeText(source_ / "state.db", "user sessions");
    // Of the entries written here only "plugins" and "auth.json" have shared names, one a
    // directory and one a file, so both kinds of link are covered. The others are task-local names
    // and must not be linked.
    writeText(source_ / "state.db-wal", "wal");
    writeText(source_ / "skills" / "mine" / "SKILL.md", "user skill");
    writeText(source_ / "config.yaml", "model: x\n");
    writeText(source_ / "plugins" / "p.py", "plugin");
    writeText(source_ / "auth.json", "{\"token\":\"t\"}");
    writeText(source_ / "active_profile", "default\n");
    fs::create_directories(source_ / "profiles" / "work");
  }

  HermesHomeInputs inputs() const {
    HermesHomeInputs in;
    in.OverlayHome = overlay_.string();
    // The spaces check that the source path is trimmed. Untrimmed, it would name a missing
    // directory and nothing would be mirrored.
    in.SourceHome = " " + source_.string() + " ";
    in.Skills = {skill("alpha")};
    return in;
  }
  Result<HermesHomeResult> prepare(const HermesHomeInputs& in) { return prepareHermesHomeWith(in, logger_, stores_.ops()); }

  std::string src(const std::string& name) const { return (source_ / name).string(); }

  kelm::test::TempDir tmp_{"kelm-hermes-home-"};
  kelm::test::ScopedEnv env_;
  fs::path source_ = tmp_.path() / "home" / ".hermes";
  fs::path overlay_ = tmp_.path() / "root" / "hermes-home";
  StoreDoubles stores_;
  std::shared_ptr<CaptureHandler> logs_ = std::make_shared<CaptureHandler>();
  Logger logger_{logs_};
};

// A first preparation with no store given: the shared entries become links and the remaining names
// are the task's own.
TEST_F(HermesHomeTest, OnlySharedEntriesAreLinked) {
  if (!::kelm::daemon::execenv::testing::DirLinksWork()) GTEST_SKIP() << platform::testing::kNoLinksReason;
  auto got = prepare(inputs());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(names(overlay_), ElementsAre(".env", ".kelm-task-local-state-v1", "auth.json", "config.yaml",
                                           "memories", "plugins", "skills"));
  EXPECT_EQ(fs::read_symlink(overlay_ / "auth.json"), src("auth.json"));
  EXPECT_EQ(fs::read_symlink(overlay_ / "plugins"), src("plugins"));
  for (const char* own : {"config.yaml", ".env", ".kelm-task-local-state-v1"}) {
    // The status is taken without following links, so a link to the user's file fails here.
    // Writing to the overlay through such a link would change the user's own configuration.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(overlay_ / own))) << own;
    EXPECT_PERM(overlay_ / own, 0600u);
  }
  EXPECT_EQ(readText(overlay_ / ".kelm-task-local-state-v1"), "task-local Hermes state\n");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(overlay_ / "memories")));
  EXPECT_THAT(names(overlay_ / "skills"), ElementsAre("alpha"));
  EXPECT_PERM(overlay_, 0700u);
  // The session double must not be called when SessionStore is empty. Its prepared answer is
  // {true, true}, so the false below comes from prepareHermesHomeWith itself.
  EXPECT_THAT(stores_.calls, ElementsAre("detach hermes-home"));
  EXPECT_FALSE(got->SessionStoreMounted);
  // The user's own home is untouched.
  EXPECT_EQ(readText(source_ / "state.db"), "user sessions");
  EXPECT_EQ(readText(source_ / "config.yaml"), "model: x\n");
}

TEST_F(HermesHomeTest, RefreshKeepsGoodLinksAndRemovesEverythingElse) {
  if (!::kelm::daemon::execenv::testing::DirLinksWork()) GTEST_SKIP() << platform::testing::kNoLinksReason;
  writeText(source_ / "notes.txt", "n");
  ASSERT_TRUE(prepare(inputs()));
  // The file id is compared after the second run to show that a correct link was left in place and
  // not removed and made again.
  const auto authLink = lstatIno(overlay_ / "auth.json");
  ASSERT_TRUE(fs::is_symlink(overlay_ / "notes.txt"));

  // Between turns: a file leaves the source; the agent and an interrupted
  // write leave things in the overlay; a link points somewhere else.
  fs::path outside = tmp_.path() / "outside";
  writeText(outside / "precious", "keep me");
  // The overlay's link to this file now leads nowhere, and its name is no longer mirrored, so the
  // refresh has to remove it.
  fs::remove(source_ / "notes.txt");
  writeText(overlay_ / ".hermes-tmp-123", "half");
  writeText(overlay_ / "agent-made.txt", "x");
  fs::create_directories(overlay_ / "agent-dir");
  // This link sits inside a directory that is removed as a whole, so the recursive removal has to
  // stop at it and not descend into outside.
  if (!platform::testing::MakeLink(outside, overlay_ / "agent-dir" / "inner-link")) {
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }
  if (!platform::testing::MakeLink(outside, overlay_ / "stale-link")) GTEST_SKIP() << platform::testing::kNoLinksReason;
  // Removes the link, not the source's directory. The name is still mirrored, so the refresh has
  // to replace the wrong link made next, not just delete it.
  fs::remove(overlay_ / "plugins");
  if (!platform::testing::MakeLink(outside, overlay_ / "plugins")) GTEST_SKIP() << platform::testing::kNoLinksReason;

  ASSERT_TRUE(prepare(inputs()));
  EXPECT_THAT(names(overlay_), ElementsAre(".env", ".kelm-task-local-state-v1", "auth.json", "config.yaml",
                                           "memories", "plugins", "skills"));
  EXPECT_EQ(lstatIno(overlay_ / "auth.json"), authLink);
  EXPECT_EQ(fs::read_symlink(overlay_ / "plugins"), src("plugins"));
  // Three links in the overlay led here, and all were removed or replaced. The full tree is
  // compared, so a lost file or an added one fails.
  EXPECT_EQ(testing::tree(outside), (std::map<std::string, std::string>{{"precious", "keep me"}}));
}

TEST_F(HermesHomeTest, AgentDirectoryInPlaceOfAMirroredNameIsReplacedWithoutFollowingItsLinks) {
  fs::path outside = tmp_.path() / "outside";
  writeText(outside / "precious", "keep me");
  // A real directory stands under a name that the source also has, before the overlay was ever
  // prepared. It cannot be kept as a link, so it must be removed and a link put in its place.
  fs::create_directories(overlay_ / "plugins");
  if (!platform::testing::MakeLink(outside, overlay_ / "plugins" / "inner")) {
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }
  // A source link that leads nowhere is not mirrored.
  if (!platform::testing::MakeLink(tmp_.path() / "nowhere", source_ / "dangling")) {
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }

  ASSERT_TRUE(prepare(inputs()));
  EXPECT_EQ(fs::read_symlink(overlay_ / "plugins"), src("plugins"));
  EXPECT_FALSE(present(overlay_ / "dangling"));
  EXPECT_EQ(readText(outside / "precious"), "keep me");
}

TEST_F(HermesHomeTest, LegacySessionStateIsRemovedOncePerOverlay) {
  if (!::kelm::daemon::execenv::testing::DirLinksWork()) GTEST_SKIP() << platform::testing::kNoLinksReason;
  writeText(overlay_ / "state.db", "old");
  writeText(overlay_ / "state.db-shm", "old");
  // The rule is by name and not by kind: a directory whose name begins with "state.db-" goes as
  // well.
  fs::create_directories(overlay_ / "state.db-journal-dir");
  // Begins with "state.db" but has no hyphen after it, so the legacy removal does not match it.
  writeText(overlay_ / "state.dbx", "not ours to judge");
  ASSERT_TRUE(prepare(inputs()));
  EXPECT_FALSE(present(overlay_ / "state.db"));
  EXPECT_FALSE(present(overlay_ / "state.db-shm"));
  EXPECT_FALSE(present(overlay_ / "state.db-journal-dir"));
  // Not a task-local name and not in the source: reconciled away.
  EXPECT_FALSE(present(overlay_ / "state.dbx"));

  // The task's own database of this overlay survives later preparations.
  writeText(overlay_ / "state.db", "this task's sessions");
  writeText(overlay_ / "state.db-wal", "wal");
  // The marker written by the first run now stops the legacy removal, and reconciliation spares
  // these names because they are task-local.
  ASSERT_TRUE(prepare(inputs()));
  EXPECT_EQ(readText(overlay_ / "state.db"), "this task's sessions");
  EXPECT_EQ(readText(overlay_ / "state.db-wal"), "wal");
}

TEST_F(HermesHomeTest, MarkerThatIsNotAFileFails) {
  const std::string marker = (overlay_ / ".kelm-task-local-state-v1").string();
  // The first round puts a directory at the marker's path and the second a link to a regular file.
  // The link must fail too, which shows that the marker is examined without being followed.
  for (bool asLink : {false, true}) {
    // Clears the directory of the first round, which would otherwise stand where the link is to be
    // made.
    fs::remove_all(overlay_);
    fs::create_directories(overlay_);
    if (asLink) {
      writeText(tmp_.path() / "elsewhere", "x");
      if (!platform::testing::MakeLink(tmp_.path() / "elsewhere", marker)) {
        GTEST_SKIP() << platform::testing::kNoLinksReason;
      }
    } else {
      fs::create_directories(marker);
    }
    auto got = prepare(inputs());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "prepare task-local state: state marker is not a regular file: " + marker);
  }
}

TEST_F(HermesHomeTest, SourceThatMustExist) {
  HermesHomeInputs in = inputs();
  in.SourceMustExist = true;
  // Nothing exists at the path in the first round and a regular file does in the second. Both
  // count as not found and give the same message.
  for (bool asFile : {false, true}) {
    fs::path profile = source_ / "profiles" / "ghost";
    in.SourceHome = profile.string();
    if (asFile) writeText(profile, "not a directory");
    auto got = prepare(in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(),
              "hermes profile home " + Quote(profile.string()) + " not found (create it with `hermes profile create`)");
    // The source is checked before the overlay is created, so this failure leaves nothing behind.
    EXPECT_FALSE(present(overlay_));
  }

  // Without the demand a missing home gives an overlay of task-local entries.
  in.SourceMustExist = false;
  in.SourceHome = (tmp_.path() / "missing").string();
  ASSERT_TRUE(prepare(in));
  EXPECT_THAT(names(overlay_),
              ElementsAre(".env", ".kelm-task-local-state-v1", "config.yaml", "memories", "skills"));
  // A source that may be missing is reported only in the log, and the preparation still succeeds.
  EXPECT_TRUE(logs_->Find("execenv: hermes source home does not exist; this task runs without file-backed provider "
                          "config or credentials, though the environment may still supply them"));
}

TEST_F(HermesHomeTest, StoresAreMountedWhenGiven) {
  if (!::kelm::daemon::execenv::testing::DirLinksWork()) GTEST_SKIP() << platform::testing::kNoLinksReason;
  HermesHomeInputs in = inputs();
  in.SessionStore = (tmp_.path() / "sessions" / "s1").string();
  in.MemoryStore = (tmp_.path() / "memory" / "m1").string();
  auto got = prepare(in);
  ASSERT_TRUE(got) << got.error().Message();
  // The session store comes before the memory store, and no detach is recorded once a memory store
  // is given.
  EXPECT_THAT(stores_.calls, ElementsAre("session hermes-home " + in.SessionStore, "memories hermes-home " + in.MemoryStore));
  EXPECT_TRUE(got->SessionStoreMounted);
  EXPECT_TRUE(got->SessionHistoryPresent);
  // Mirroring left the store's link alone.
  EXPECT_EQ(fs::read_symlink(overlay_ / "memories"), in.MemoryStore);

  stores_.sessionErr = Errorf("session boom");
  auto failed = prepare(in);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "mount conversation sessions: session boom");
  // The session step runs first, so its error has to be cleared or the memory step would never be
  // reached.
  stores_.sessionErr = Error();
  stores_.memoryErr = Errorf("memory boom");
  failed = prepare(in);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "mount agent memories: memory boom");
}

TEST_F(HermesHomeTest, WriteFileAtomicLeavesNoTemporaryFile) {
  fs::create_directories(overlay_);
  const std::string path = (overlay_ / "f").string();
  ASSERT_TRUE(writeFileAtomic(path, "one", 0640));
  // Writes over an existing file with narrower permissions, so both the contents and the bits have
  // to come from the second call.
  ASSERT_TRUE(writeFileAtomic(path, "two", 0600));
  EXPECT_EQ(readText(path), "two");
  EXPECT_PERM(path, 0600u);
  EXPECT_THAT(names(overlay_), ElementsAre("f"));

  // The parent directory is missing, so the temporary file already cannot be created. The error
  // still names the final path.
  const std::string missing = (overlay_ / "no" / "f").string();
  auto st = writeFileAtomic(missing, "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("create temp for " + missing + ": "));
}

// Prepare and Reuse over the real overlay, with the stores as doubles.
class HermesPrepareTest : public HermesHomeTest {
 protected:
  // Replaces one step of the default preparation. The lambda calls stores_.ops() when it runs, so
  // it uses the doubles as they are at that time.
  preparationSteps steps() {
    preparationSteps s = defaultPreparationSteps();
    s.prepareHermesHome = [this](const HermesHomeInputs& in, const Logger& l) {
      return prepareHermesHomeWith(in, l, stores_.ops());
    };
    return s;
  }
  PrepareParams params() const {
    PrepareParams p;
    p.WorkspacesRoot = (tmp_.path() / "workspaces").string();
    p.WorkspaceID = "7c1e2a4b-0000-4000-8000-00000000a001";
    p.TaskID = "5d9f0c3e-0000-4000-8000-00000000b002";
    p.EnvRootPreclaimed = true;
    p.Provider = "hermes";
    p.Task.IssueID = "issue-7";
    p.Task.AgentID = "agent-1";
    p.Task.AgentSkills = {skill("alpha")};
    p.HermesSourceHome = source_.string();
    p.HermesSessionStore = (tmp_.path() / "sessions" / "s1").string();
    return p;
  }
  // The same roots, issue, agent, source home and session store as params(), for a later turn in
  // the work directory a preparation returned. The skills are left to the caller because they
  // decide whether the overlay is refreshed or removed.
  ReuseParams reuseParams(const std::string& workDir, std::vector<SkillContextForEnv> skills) const {
    ReuseParams r;
    r.WorkspacesRoot = (tmp_.path() / "workspaces").string();
    r.WorkDir = workDir;
    r.Provider = "hermes";
    r.Task.IssueID = "issue-7";
    r.Task.AgentID = "agent-1";
    r.Task.AgentSkills = std::move(skills);
    r.HermesSourceHome = source_.string();
    r.HermesSessionStore = (tmp_.path() / "sessions" / "s1").string();
    return r;
  }
};

TEST_F(HermesPrepareTest, SessionFieldsOnlyWhenTheStoreWasMounted) {
  if (!::kelm::daemon::execenv::testing::DirLinksWork()) GTEST_SKIP() << platform::testing::kNoLinksReason;
  for (bool mounted : {true, false}) {
    stores_.session = {mounted, mounted};
    auto env = prepareWithSteps(logger_, params(), steps());
    ASSERT_TRUE(env) << env.error().Message();
    const fs::path overlay = fs::path(env->RootDir) / "hermes-home";
    EXPECT_EQ(env->HermesHome, overlay.string());
    EXPECT_EQ(readText(overlay / ".env"), "HERMES_HOME='" + overlay.string() + "'\n");
    // params() names a session store in both rounds. A store that was not mounted must still come
    // back as an empty path, so the caller does not count on it.
    EXPECT_EQ(env->HermesSessionStore, mounted ? params().HermesSessionStore : "");
    EXPECT_EQ(env->HermesSessionHistoryPresent, mounted);
    // The skills live in the overlay, not in the work directory.
    EXPECT_TRUE(fs::exists(overlay / "skills" / "alpha" / "SKILL.md"));
  }
}

TEST_F(HermesPrepareTest, ReuseRefreshesOrRemovesTheOverlay) {
  if (!::kelm::daemon::execenv::testing::DirLinksWork()) GTEST_SKIP() << platform::testing::kNoLinksReason;
  auto env = prepareWithSteps(logger_, params(), steps());
  ASSERT_TRUE(env) << env.error().Message();
  const fs::path overlay = fs::path(env->RootDir) / "hermes-home";
  fs::path outside = tmp_.path() / "outside";
  writeText(outside / "precious", "keep me");
  if (!platform::testing::MakeLink(outside, overlay / "agent-link")) GTEST_SKIP() << platform::testing::kNoLinksReason;

  // The first preparation reported history and this one does not, so the reuse has to pass on the
  // new answer.
  stores_.session = {true, false};
  auto again = reuseWithSteps(logger_, reuseParams(env->WorkDir, {skill("beta")}), steps());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->HermesHome, overlay.string());
  EXPECT_EQ(again->HermesSessionStore, params().HermesSessionStore);
  EXPECT_FALSE(again->HermesSessionHistoryPresent);
  // The skills are rebuilt for each turn: "alpha" from the first preparation is gone.
  EXPECT_THAT(names(overlay / "skills"), ElementsAre("beta"));
  EXPECT_FALSE(present(overlay / "agent-link"));

  // Made again because the refresh removed it. This time the whole overlay is removed, and that
  // must not follow the link either.
  if (!platform::testing::MakeLink(outside, overlay / "agent-link")) GTEST_SKIP() << platform::testing::kNoLinksReason;
  // Without skills the overlay is removed as a whole, and both Hermes paths come back empty
  // although a session store is named.
  auto bare = reuseWithSteps(logger_, reuseParams(env->WorkDir, {}), steps());
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->HermesHome, "");
  EXPECT_EQ(bare->HermesSessionStore, "");
  EXPECT_FALSE(present(overlay));
  EXPECT_EQ(readText(outside / "precious"), "keep me");
  EXPECT_EQ(readText(source_ / "auth.json"), "{\"token\":\"t\"}");
}

}  // namespace
}  // namespace hermes_home_test
}  // namespace kelm::daemon::execenv
