/*
 * Runs the preparation of an execution environment in a temporary directory and checks what ends
 * up on disk, in the returned Environment and in the log. Most tests call prepareWithSteps with
 * doubles for the provider steps and the worktree, which record their inputs and fail on request,
 * while layout, locking, context files and the manifest are real. The fixture supplies a valid set
 * of parameters whose root is marked as already claimed; a test changes what it needs and then
 * prepares. Two tests near the end call Prepare itself, with its real steps.
 */
#include "daemon/execenv/prepare/prepare.h"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/execenv/codex/codex_session_store.h"
#include "daemon/execenv/prepare/env_root.h"
#include "daemon/execenv/records/root_identity.h"
#include "daemon/execenv/worktree/dir_links_test_support.h"
#include "daemon/execenv/worktree/tree_listing_test_support.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "support/lock_holder.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::daemon::execenv {
namespace prepare_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::permOf;
using testing::readText;
using testing::tree;
using testing::writeText;

// Fixed ids, so that root() can work out the same directory the code under test will use.
constexpr const char* kWorkspace = "7c1e2a4b-0000-4000-8000-00000000a001";
constexpr const char* kTask = "5d9f0c3e-0000-4000-8000-00000000b002";

// Looks at the entry itself and does not follow links, so a dangling link still counts as present.
bool present(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

// Doubles for the steps whose work is not built here; each records its
// calls and succeeds unless told to fail.
struct StepDoubles {
  int worktreeCalls = 0;
  LocalWorktreeParams worktreeParams;
  std::vector<std::string> discarded;
  std::string worktreeWorkDir;  // the WorkDir the double's worktree reports
  // Left empty, the worktree step succeeds; once set, it is returned before any worktree is
  // reported.
  Error worktreeErr;

  std::vector<std::string> called;  // step names in call order
  // Keyed by the names passed to fail(), such as "cursor" or "openclaw". A step without an entry
  // succeeds.
  std::map<std::string, Error> failures;
  codexHomeOpts codexOpts;
  HermesHomeInputs hermesIn;
  HermesHomeResult hermesOut;
  // Serves both ways: it is what the cache directory lookup returns, and it is then overwritten
  // with the directory the config step is given. If the two differ, the test sees the second.
  std::string openclawCacheDir;
  bool manifestPresentAtOpenclaw = false;
  std::string root;

  // Called by each provider step, also when it is to succeed: it records the name first and
  // returns an error only if one was registered for it.
  Status fail(const std::string& step) {
    called.push_back(step);
    if (auto it = failures.find(step); it != failures.end()) return Fail(it->second);
    return {};
  }

  // The functions capture this object by pointer, so it must outlive the steps and stay where it
  // is while they are in use.
  preparationSteps steps() {
    preparationSteps s;
    s.PrepareLocalWorktree = [this](const Logger*, const LocalWorktreeParams& p) -> Result<LocalWorktree> {
      ++worktreeCalls;
      // Stored before the error check, so the parameters can be inspected after a failed call too.
      worktreeParams = p;
      if (worktreeErr) return Fail(worktreeErr);
      LocalWorktree wt;
      // Only reports paths and creates nothing, so a worktree directory found on disk later was
      // made by the code under test.
      wt.Path = platform::JoinPath({p.EnvRoot, "worktree"});
      wt.WorkDir = worktreeWorkDir.empty() ? platform::JoinPath({wt.Path, "sub"}) : worktreeWorkDir;
      wt.Branch = "kelm/branch";
      return wt;
    };
    s.DiscardLocalWorktree = [this](LocalWorktree& wt, const Logger*) { discarded.push_back(wt.Path); };
    s.prepareOmpMcpConfig = [this](const std::string&, std::string_view provider, std::string_view,
                                   sidecarManifest*) -> Status {
      // Returns before recording anything for other providers. Tests that expect no calls at all
      // rely on this.
      if (provider != "omp") return {};
      return fail("omp");
    };
    s.prepareCodexHomeWithOpts = [this](const std::string& home, const Logger&, const codexHomeOpts& o) -> Status {
      codexOpts = o;
      // Creates the home even when the step is told to fail.
      fs::create_directories(home);
      return fail("codex");
    };
    s.prepareHermesHome = [this](const HermesHomeInputs& in, const Logger&) -> Result<HermesHomeResult> {
      hermesIn = in;
      // The inputs are already stored at this point, and the prepared result is returned only when
      // no failure was registered.
      if (auto st = fail("hermes"); !st) return Fail(st.error());
      return hermesOut;
    };
    s.prepareQwenpawWorkspace = [this](const std::string&, const std::vector<SkillContextForEnv>&,
                                       const Logger&) -> Status { return fail("qwenpaw"); };
    s.writeReasonixProjectConfig = [this](const std::string&, const std::optional<StringMap>&, sidecarManifest*,
                                          const Logger&) -> Status { return fail("reasonix"); };
    s.prepareCursorMcpConfig = [this](const std::string& r, const std::string&, std::string_view, const std::string&,
                                      sidecarManifest*) -> Result<std::string> {
      if (auto st = fail("cursor"); !st) return Fail(st.error());
      return platform::JoinPath({r, "cursor-data"});
    };
    s.openclawProfileCacheDir = [this](std::string_view, const Logger&) { return openclawCacheDir; };
    s.prepareOpenclawConfig = [this](const std::string& r, const std::string&, const std::string&, const StringMap*,
                                     std::chrono::milliseconds, const std::string& cacheDir, std::string_view,
                                     const OpenclawGatewayPin&, const Logger&) -> Result<OpenclawConfigResult> {
      // Must be looked up during the call: afterwards the manifest would be there whichever of the
      // two came first.
      manifestPresentAtOpenclaw = present(fs::path(r) / std::string(kSidecarManifestFile));
      openclawCacheDir = cacheDir;
      if (auto st = fail("openclaw"); !st) return Fail(st.error());
      return OpenclawConfigResult{platform::JoinPath({r, "openclaw-config.json"}), "/home/u/.openclaw"};
    };
    return s;
  }
};

// Gives each test its own temporary directory, a fixed file mask, captured logs and a set of
// doubles.
class PrepareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    // Fixes the mask so that permission checks do not depend on the shell that started the tests.
    // With 022 a directory created with mode 0777 ends up as 0755, so a result of 0700 must come
    // from the code. The mask belongs to the whole process, hence the restore in TearDown.
    oldMask_ = ::umask(022);
  }
  void TearDown() override { ::umask(oldMask_); }

  std::string workspaces() const { return tmp_ / "workspaces"; }
  // Asks ResolveRootDir for the root instead of spelling out its naming. The arguments must stay
  // the same as those in params(), or the tests would look in a different directory.
  fs::path root() {
    auto r = ResolveRootDir(workspaces(), kWorkspace, "team", kTask, "ZQT-7");
    EXPECT_TRUE(r) << r.error().Message();
    return r ? fs::path(*r) : fs::path();
  }

  // A valid baseline: an already claimed root, the claude provider, one skill and two
  // repositories. Tests of clearing and locking turn the claim off.
  PrepareParams params() const {
    PrepareParams p;
    p.WorkspacesRoot = workspaces();
    p.WorkspaceID = kWorkspace;
    p.WorkspaceSlug = "team";
    p.TaskID = kTask;
    p.IssueIdentifier = "ZQT-7";
    p.AgentName = "Ada";
    p.EnvRootPreclaimed = true;
    p.Provider = "claude";
    p.Task.IssueID = "issue-7";
    p.Task.AgentID = "agent-1";
    p.Task.AgentSkills = {{"Review", "", "---\nname: review\n---\nCheck it.\n", {}}};
    p.Task.Repos = {{"https://example.com/a.git", "", ""}, {"https://example.com/b.git", "", ""}};
    return p;
  }

  Result<Environment> prepare(const PrepareParams& p) { return prepareWithSteps(logger_, p, doubles_.steps()); }

  // A user's own directory with a little content.
  fs::path userDir() {
    // Outside the workspaces directory, so changes to the user's files can be told apart from
    // changes to the root. It already has a .claude directory, the same one into which the skills
    // are written.
    fs::path dir = tmp_.path() / "user" / "project";
    writeText(dir / "README.md", "mine\n");
    writeText(dir / ".claude" / "settings.json", "{}");
    return dir;
  }

  // Must stay ahead of the next member, whose initialiser uses its path: members are built in the
  // order of declaration.
  test::TempDir tmp_;
  // The user's own Codex home is never read or written by these tests.
  test::ScopedEnv codexHome_{{"CODEX_HOME", (tmp_.path() / "user-codex").string()}};
  mode_t oldMask_ = 0;
  // The logger below is built from this handler, so the handler has to come first.
  std::shared_ptr<CaptureHandler> logs_ = std::make_shared<CaptureHandler>();
  Logger logger_{logs_};
  StepDoubles doubles_;
};

// Each of the first three cases clears one field fewer than the one before. With all three missing
// only the workspaces root is reported, which fixes the order of the checks.
TEST_F(PrepareTest, MissingRequiredFieldsFailInOrderBeforeAnythingIsMade) {
  struct Case {
    std::function<void(PrepareParams&)> change;
    const char* want;
  } cases[] = {
      {[](PrepareParams& p) { p.WorkspacesRoot.clear(); p.WorkspaceID.clear(); p.TaskID.clear(); },
       "execenv: workspaces root is required"},
      {[](PrepareParams& p) { p.WorkspaceID.clear(); p.TaskID.clear(); }, "execenv: workspace ID is required"},
      {[](PrepareParams& p) { p.TaskID.clear(); }, "execenv: task ID is required"},
      {[](PrepareParams& p) {
         p.LocalWorkDir = "/home/u/project";
         p.LocalWorktree = LocalWorktreeParams{"/home/u/project", "", "", "", "", "", "", ""};
       },
       "execenv: a local work directory and a local worktree cannot both be given"},
  };
  for (const Case& c : cases) {
    PrepareParams p = params();
    c.change(p);
    auto env = prepare(p);
    ASSERT_FALSE(env) << c.want;
    EXPECT_EQ(env.error().Message(), c.want);
    // The temporary directory must still be empty, so the checks run before the first directory is
    // created.
    EXPECT_TRUE(tree(tmp_.path()).empty()) << c.want;
  }
}

// Covers the usual case, with neither a local directory nor a worktree: the agent works in a
// directory below the root.
TEST_F(PrepareTest, ManagedWorkDirGetsTheStandardLayout) {
  PrepareParams p = params();
  auto env = prepare(p);
  ASSERT_TRUE(env) << env.error().Message();
  fs::path r = root();
  EXPECT_EQ(env->RootDir, r.string());
  EXPECT_EQ(env->WorkDir, (r / "workdir").string());
  EXPECT_FALSE(env->LocalDirectory);
  EXPECT_EQ(env->KelmConfigRoot, (r / "kelm-config").string());
  for (const char* dir : {"output", "logs", "workdir", "kelm-config"}) EXPECT_TRUE(fs::is_directory(r / dir)) << dir;
  EXPECT_PERM(r / "kelm-config", 0700u);
  if (!platform::testing::UnderWine()) {
    // Wine reads back no access list it was given (kWineAccessListReason).
    EXPECT_TRUE(platform::testing::OwnerOnlyAccess((r / "kelm-config").string()));
  }
  EXPECT_TRUE(fs::exists(r / "workdir" / ".claude" / "skills" / "review" / "SKILL.md"));
  EXPECT_TRUE(fs::exists(r / ".managed_env.json"));
  EXPECT_TRUE(fs::exists(r / std::string(kSidecarManifestFile)));
  auto done = logs_->Find("execenv: prepared env");
  ASSERT_TRUE(done);
  // The baseline names two repositories, hence the count.
  EXPECT_EQ(done->Find("repos_available")->Text(), "2");
  EXPECT_EQ(done->Find("root")->Text(), r.string());
}

// A lock attempt would run into the holder and fail, so success shows that none was made. The
// leftover file shows the root was not reset, and the returned environment carries no open lock.
TEST_F(PrepareTest, PreclaimedRootIsNeitherClearedNorLocked) {
  fs::path r = root();
  writeText(r / "leftover.txt", "earlier run");
  // Another execution holding the lock does not matter: the caller's claim
  // is what excludes it.
  fs::create_directories(r);
  auto holder = test::LockHolder::Start((r / ".task_lock").string());
  ASSERT_TRUE(holder) << holder.error().Message();

  auto env = prepare(params());
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_EQ(readText(r / "leftover.txt"), "earlier run");
  EXPECT_FALSE(env->lockFile.IsOpen());
}

TEST_F(PrepareTest, OwnRootIsClearedAndLockedWithoutPreclaim) {
  PrepareParams p = params();
  p.EnvRootPreclaimed = false;
  {
    // The inner block ends the first environment before the second preparation. Were it still
    // alive, its lock would make the next call fail.
    auto first = prepare(p);
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_TRUE(first->lockFile.IsOpen());
  }  // the environment's lock goes with it
  fs::path r = root();
  writeText(r / "leftover.txt", "earlier run");

  auto env = prepare(p);
  ASSERT_TRUE(env) << env.error().Message();
  // The file was written between the two runs, so its absence shows that the second one reset the
  // root.
  EXPECT_FALSE(present(r / "leftover.txt"));
  EXPECT_TRUE(present(r / ".task_owner"));
  ASSERT_TRUE(env->lockFile.IsOpen());

  // Held: a second claim of the same root fails at once.
  auto again = prepare(p);
  // The first environment is still in scope and holds the lock, and that excludes a second claim
  // even within the same process.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "execenv: env root " + r.string() +
                                         " is held by a running execution; refusing to reset it for task " + kTask);
}

TEST_F(PrepareTest, RootHeldByAnotherProcessFailsAtOnce) {
  fs::path r = root();
  fs::create_directories(r);
  auto holder = test::LockHolder::Start((r / ".task_lock").string());
  ASSERT_TRUE(holder) << holder.error().Message();
  PrepareParams p = params();
  p.EnvRootPreclaimed = false;
  auto env = prepare(p);
  ASSERT_FALSE(env);
  EXPECT_THAT(env.error().Message(), StartsWith("execenv: env root " + r.string() + " is held by a running execution; "));
  // The refusal comes before the layout is made, so no work directory appears in a root that
  // somebody else holds.
  EXPECT_FALSE(present(r / "workdir"));
}

TEST_F(PrepareTest, FailureReleasesTheLockItTookAndKeepsTheDirectories) {
  PrepareParams p = params();
  p.EnvRootPreclaimed = false;
  p.Provider = "qwenpaw";
  // This step runs after the lock is taken and the directories are made, so its failure exercises
  // the release on the error path.
  doubles_.failures["qwenpaw"] = Errorf("boom");
  auto env = prepare(p);
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().Message(), "execenv: prepare qwenpaw workspace: boom");
  fs::path r = root();
  EXPECT_TRUE(fs::is_directory(r / "workdir"));
  EXPECT_TRUE(fs::is_directory(r / "kelm-config"));
  auto lock = openLockFile((r / ".task_lock").string());
  ASSERT_TRUE(lock);
  // The result has two levels: whether the attempt could be made, and whether the lock was
  // obtained. Both must hold; an attempt that runs but finds the lock taken would mean the failed
  // preparation still had it.
  auto locked = lockFileExclusiveNonBlocking(*lock);
  ASSERT_TRUE(locked);
  EXPECT_TRUE(*locked);
}

TEST_F(PrepareTest, ExistingWideConfigDirIsNarrowed) {
  fs::path r = root();
  fs::create_directories(r / "kelm-config");
  // Creating a directory that already exists does not change its mode, so going from 0755 to 0700
  // needs an explicit step.
  ASSERT_TRUE(platform::Chmod((r / "kelm-config").string(), 0755));
  auto env = prepare(params());
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_PERM(r / "kelm-config", 0700u);
  if (!platform::testing::UnderWine()) {
    // Wine reads back no access list it was given (kWineAccessListReason).
    EXPECT_TRUE(platform::testing::OwnerOnlyAccess((r / "kelm-config").string()));
  }
}

// The agent works in the user's own directory. The root then gets no work directory and no managed
// marker, but it does hold the manifest, which lists the files that were added to the user's
// directory.
TEST_F(PrepareTest, LocalDirectoryTaskWorksInPlaceWithRecordedSidecars) {
  fs::path user = userDir();
  PrepareParams p = params();
  p.LocalWorkDir = user.string();
  auto env = prepare(p);
  ASSERT_TRUE(env) << env.error().Message();
  fs::path r = root();
  EXPECT_TRUE(env->LocalDirectory);
  EXPECT_EQ(env->WorkDir, user.string());
  EXPECT_FALSE(present(r / "workdir"));
  EXPECT_FALSE(present(r / ".managed_env.json"));
  EXPECT_TRUE(fs::exists(user / ".claude" / "skills" / "review" / "SKILL.md"));
  // The manifest is JSON: a Windows path's "\\" is doubled there.
  const std::string jsonSep = platform::kPathSeparator == '/' ? "/" : R"(\\)";
  EXPECT_THAT(readText(r / std::string(kSidecarManifestFile)), HasSubstr("review" + jsonSep + "SKILL.md"));
  // The skills go into the same .claude directory, and the settings already there must be left
  // alone.
  EXPECT_EQ(readText(user / ".claude" / "settings.json"), "{}");
}

// Each case lets the context files be written to the user's directory and then fails at a later
// point. The error must name that point, and the directory must look as it did before.
TEST_F(PrepareTest, LocalDirectoryIsGivenBackUntouchedOnLaterFailures) {
  struct Case {
    const char* name;
    std::function<void(PrepareParams&, StepDoubles&, const fs::path& root)> setup;
    const char* want;
  } cases[] = {
      {"manifest write",
       [](PrepareParams&, StepDoubles&, const fs::path& r) {
         // Puts a non-empty directory where the manifest file belongs, so writing the manifest
         // fails without a double.
         writeText(r / std::string(kSidecarManifestFile) / "blocker", "x");
       },
       "execenv: write sidecar manifest: "},
      {"provider step",
       [](PrepareParams& p, StepDoubles& d, const fs::path&) {
         p.Provider = "cursor";
         d.failures["cursor"] = Errorf("cursor broke");
       },
       "execenv: prepare cursor mcp config: cursor broke"},
      {"openclaw step",
       [](PrepareParams& p, StepDoubles& d, const fs::path&) {
         p.Provider = "openclaw";
         d.failures["openclaw"] = Errorf("gateway down");
       },
       "execenv: prepare openclaw config: gateway down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case left in both places, so each case starts with a new user
    // directory and an empty root.
    fs::remove_all(tmp_.path() / "user");
    fs::remove_all(workspaces());
    fs::path user = userDir();
    auto before = tree(user);
    PrepareParams p = params();
    p.LocalWorkDir = user.string();
    StepDoubles d;
    c.setup(p, d, root());
    auto env = prepareWithSteps(logger_, p, d.steps());
    ASSERT_FALSE(env);
    EXPECT_THAT(env.error().Message(), StartsWith(c.want));
    // Compares listing and contents with the copy taken before the run, so an added file and a
    // changed one would both be noticed.
    EXPECT_EQ(tree(user), before);
  }
}

// A path to a file cannot take the context files below it. The error comes from that step, and the
// user's file keeps its text.
TEST_F(PrepareTest, LocalWorkDirThatIsAFileFailsAtTheContextFiles) {
  fs::path file = tmp_.path() / "user" / "notes.txt";
  writeText(file, "just a file");
  PrepareParams p = params();
  p.LocalWorkDir = file.string();
  auto env = prepare(p);
  ASSERT_FALSE(env);
  EXPECT_THAT(env.error().Message(), StartsWith("execenv: write context files: "));
  EXPECT_EQ(tree(tmp_.path() / "user"), (std::map<std::string, std::string>{{"notes.txt", "just a file"}}));
}

TEST_F(PrepareTest, WorktreeTaskUsesTheWorktreeAndDiscardsItOnFailure) {
  fs::path user = userDir();
  PrepareParams p = params();
  // Only the path to the user's repository is used from here. The "ignored" root and the empty
  // members are replaced from the other parameters, as the comparison further down shows.
  p.LocalWorktree = LocalWorktreeParams{user.string(), "ignored", "", "", "", "", "", ""};
  auto env = prepare(p);
  ASSERT_TRUE(env) << env.error().Message();
  fs::path r = root();
  EXPECT_FALSE(env->LocalDirectory);
  EXPECT_EQ(env->WorkDir, (r / "worktree" / "sub").string());
  // The double created nothing, so this directory was made while the environment was being
  // prepared.
  EXPECT_TRUE(fs::is_directory(r / "worktree" / "sub"));
  EXPECT_FALSE(present(r / "workdir"));
  ASSERT_NE(env->LocalWorktree, nullptr);
  EXPECT_EQ(env->LocalWorktree->Branch, "kelm/branch");
  EXPECT_TRUE(fs::exists(r / ".managed_env.json"));
  EXPECT_TRUE(doubles_.discarded.empty());
  // The caller's path comes first, followed by the resolved root, the agent name, the task, the
  // issue identifier, the workspace, the agent id and the issue id.
  EXPECT_EQ(doubles_.worktreeParams, (LocalWorktreeParams{user.string(), r.string(), "Ada", kTask, "ZQT-7", kWorkspace,
                                                          "agent-1", "issue-7"}));

  // Here the worktree step succeeds and the cursor step fails after it, so the worktree must be
  // discarded, and exactly once.
  StepDoubles failing;
  failing.failures["cursor"] = Errorf("cursor broke");
  p.Provider = "cursor";
  auto bad = prepareWithSteps(logger_, p, failing.steps());
  ASSERT_FALSE(bad);
  EXPECT_THAT(failing.discarded, ElementsAre((r / "worktree").string()));

  // A worktree that was never made is not discarded; its error is returned
  // unchanged.
  StepDoubles noWorktree;
  noWorktree.worktreeErr = Errorf("not a git repository");
  auto none = prepareWithSteps(logger_, p, noWorktree.steps());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "not a git repository");
  EXPECT_TRUE(noWorktree.discarded.empty());
}

// An issue wins over a chat, and its readable identifier is the key. Without an identifier the key
// is the last group of the issue id: 0a1b2c3d-0000-4000-8000-123456789abc gives 123456789abc. With
// only a chat, the last group of the chat id follows "chat-", even though an identifier is set.
// The ID is the full id in either case, and both are empty when there is neither.
TEST(LocalWorktreeConversationTest, FollowsTheTaskKind) {
  struct Case {
    std::string identifier, issue, chat;
    LocalWorktreeConversation want;
  } cases[] = {
      {"ZQT-7", "issue-uuid", "chat-x", {"ZQT-7", "issue-uuid"}},
      {"", "0a1b2c3d-0000-4000-8000-123456789abc", "", {"123456789abc", "0a1b2c3d-0000-4000-8000-123456789abc"}},
      {"ZQT-7", "", "9f8e7d6c-0000-4000-8000-cba987654321", {"chat-cba987654321", "9f8e7d6c-0000-4000-8000-cba987654321"}},
      {"ZQT-7", "", "", {"", ""}},
  };
  for (const Case& c : cases) {
    PrepareParams p;
    p.IssueIdentifier = c.identifier;
    p.Task.IssueID = c.issue;
    p.Task.ChatSessionID = c.chat;
    LocalWorktreeConversation got = localWorktreeConversation(p);
    EXPECT_EQ(got.Key, c.want.Key) << c.issue << c.chat;
    EXPECT_EQ(got.ID, c.want.ID) << c.issue << c.chat;
  }
}

// Without skills the Hermes step is not called, and the environment names neither a home nor a
// session store, although a store was requested.
TEST_F(PrepareTest, HermesOverlayOnlyForAgentsWithSkills) {
  PrepareParams p = params();
  p.Provider = "hermes";
  p.HermesSessionStore = "/stores/s";
  p.Task.AgentSkills.clear();
  auto env = prepare(p);
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_TRUE(doubles_.called.empty());
  EXPECT_EQ(env->HermesHome, "");
  EXPECT_EQ(env->HermesSessionStore, "");

  p.Task.AgentSkills = params().Task.AgentSkills;
  for (bool mounted : {true, false}) {
    StepDoubles d;
    // The second value reports existing history in both rounds. The environment must repeat it
    // only when the store was mounted, and must name the store only then.
    d.hermesOut = {mounted, true};
    auto withSkills = prepareWithSteps(logger_, p, d.steps());
    ASSERT_TRUE(withSkills) << withSkills.error().Message();
    EXPECT_EQ(withSkills->HermesHome, (root() / "hermes-home").string());
    EXPECT_EQ(d.hermesIn.SessionStore, "/stores/s");
    EXPECT_EQ(withSkills->HermesSessionStore, mounted ? "/stores/s" : "");
    EXPECT_EQ(withSkills->HermesSessionHistoryPresent, mounted);
  }
}

// Unlike the other provider steps tested here, a failure in this one does not fail the
// preparation: the environment is returned and the error appears as a warning.
TEST_F(PrepareTest, ReasonixFailureIsOnlyLogged) {
  PrepareParams p = params();
  p.Provider = "reasonix";
  doubles_.failures["reasonix"] = Errorf("unreadable user config");
  auto env = prepare(p);
  ASSERT_TRUE(env) << env.error().Message();
  auto warn = logs_->Find("execenv: write reasonix project config failed");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->level, LogLevel::kWarn);
  EXPECT_EQ(warn->Find("error")->Text(), "unreadable user config");
}

// The manifest must be on disk before the OpenClaw step starts, and a timeout from that step must
// still be recognisable to the caller.
TEST_F(PrepareTest, OpenclawRunsAfterTheManifestAndKeepsTheTimeoutIdentity) {
  PrepareParams p = params();
  p.Provider = "openclaw";
  doubles_.openclawCacheDir = "/profiles/dev";
  auto env = prepare(p);
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_TRUE(doubles_.manifestPresentAtOpenclaw);
  EXPECT_EQ(doubles_.openclawCacheDir, "/profiles/dev");
  EXPECT_EQ(env->OpenclawConfigPath, (root() / "openclaw-config.json").string());
  EXPECT_EQ(env->OpenclawIncludeRoot, "/home/u/.openclaw");

  // The root is preclaimed and so is not cleared. Without this removal the first run's manifest
  // would still be there, and the check below would pass even if the order were wrong.
  fs::remove_all(workspaces());
  StepDoubles d;
  d.failures["openclaw"] = Wrap(ErrOpenclawCLITimeout(), "agents list");
  auto bad = prepareWithSteps(logger_, p, d.steps());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(d.manifestPresentAtOpenclaw);
  // The error has been wrapped twice by now, once here and once by the code under test. Is() still
  // has to find the original, as a caller cannot rely on the message text.
  EXPECT_TRUE(Is(bad.error(), ErrOpenclawCLITimeout()));
  EXPECT_EQ(bad.error().Message(), "execenv: prepare openclaw config: agents list: openclaw cli timeout");
}

// Checks that version, profile, task and extra arguments reach the options of the Codex step, and
// that a fresh preparation has no session to resume.
TEST_F(PrepareTest, CodexHomeGetsTheTaskOptionsAndTheSkills) {
  PrepareParams p = params();
  p.Provider = "codex";
  p.Profile = "dev";
  p.CodexVersion = "0.50.0";
  p.CodexCustomArgs = std::vector<std::string>{"--search"};
  auto env = prepare(p);
  ASSERT_TRUE(env) << env.error().Message();
  fs::path home = root() / "codex-home";
  EXPECT_EQ(env->CodexHome, home.string());
  EXPECT_EQ(doubles_.codexOpts.CodexVersion, "0.50.0");
  EXPECT_EQ(doubles_.codexOpts.ResumeSessionID, "");
  EXPECT_FALSE(doubles_.codexOpts.LocalDirectory);
  EXPECT_EQ(doubles_.codexOpts.SessionStoreKey, codexSessionStoreKey("dev", p.Task));
  EXPECT_THAT(doubles_.codexOpts.CustomArgs, ElementsAre("--search"));
  // Codex reads its skills from its home, not from the work directory.
  EXPECT_TRUE(fs::exists(home / "skills" / "review" / "SKILL.md"));
  EXPECT_FALSE(present(root() / "workdir" / ".agent_context" / "skills" / "review"));
}

// A provider name with no step of its own is not an error: the context files are still written,
// and no provider step is called.
TEST_F(PrepareTest, UnknownProviderGetsTheCommonStepsOnly) {
  PrepareParams p = params();
  p.Provider = "mystery-agent";
  auto env = prepare(p);
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_TRUE(doubles_.called.empty());
  EXPECT_TRUE(fs::exists(root() / "workdir" / ".kelm" / "daemon_task_context.json"));
  // The joined text is empty only if each of the six paths is empty.
  EXPECT_EQ(env->CodexHome + env->ClaudeSettingsPath + env->HermesHome + env->QwenpawWorkspace + env->CursorDataDir +
                env->OpenclawConfigPath,
            "");
}

}  // namespace
}  // namespace prepare_test
}  // namespace kelm::daemon::execenv

namespace kelm::daemon::execenv {
namespace prepare_test {
namespace {

// Uses the real steps, and is skipped where directory links do not work. The session store must
// lie below the CODEX_HOME set by the fixture, in a directory named by the key for the profile and
// task, with the task's own home linking to it.
TEST_F(PrepareTest, CodexLocalDirectoryTaskGetsItsHomeWithTheSessionStoreLinked) {
  if (!::kelm::daemon::execenv::testing::DirLinksWork()) GTEST_SKIP() << platform::testing::kNoLinksReason;
  fs::path user = userDir();
  PrepareParams p = params();
  p.Provider = "codex";
  p.LocalWorkDir = user.string();
  auto env = Prepare(logger_, p);
  ASSERT_TRUE(env) << env.error().Message();
  fs::path home = root() / "codex-home";
  EXPECT_EQ(env->CodexHome, home.string());
  ASSERT_TRUE(fs::is_symlink(home / "sessions"));
  EXPECT_EQ(fs::read_symlink(home / "sessions").string(),
            platform::JoinPath({(tmp_.path() / "user-codex").string(), "kelm-sessions",
                                codexSessionStoreKey(p.Profile, p.Task)}));
  EXPECT_TRUE(fs::exists(home / "skills" / "review" / "SKILL.md"));
  env->ReleaseLock();
}

// The task works in pkg, a subdirectory, yet the MCP file appears at the top of the repository, so
// the rollback has to reach beyond the work directory.
TEST_F(PrepareTest, CursorLocalDirectoryRunIsGivenBackExactlyByTheRollback) {
  fs::path repo = tmp_.path() / "user" / "repo";
  // A hand-written .git directory marks the top of the repository; the test runs no git command
  // itself.
  writeText(repo / ".git" / "HEAD", "ref: refs/heads/main\n");
  writeText(repo / "pkg" / "main.go", "package main\n");
  const auto before = tree(repo);
  PrepareParams p = params();
  p.Provider = "cursor";
  p.LocalWorkDir = (repo / "pkg").string();
  p.McpConfig.text = R"({"mcpServers": {"a": {"command": "x"}}})";
  auto env = Prepare(logger_, p);
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_EQ(env->CursorDataDir, (root() / "cursor-data").string());
  EXPECT_TRUE(fs::exists(repo / ".cursor" / "mcp.json"));
  env->ReleaseLock();

  // The cleanup is given the environment's root, not the repository: the manifest kept there says
  // which files were added.
  ASSERT_TRUE(CleanupSidecars(root().string()));
  EXPECT_EQ(tree(repo), before);
}

// A token that is set prints as ***, and an empty one prints as nothing, so the text still tells
// whether there was a token. The pin is zero only with no member set; turning on TLS alone is
// enough to make it count as given.
TEST(OpenclawGatewayPinTest, TextMasksTheToken) {
  EXPECT_EQ((OpenclawGatewayPin{"gw", 443, "s3cret", true}).String(),
            "OpenclawGatewayPin{Host:\"gw\" Port:443 Token:*** TLS:true}");
  EXPECT_EQ(OpenclawGatewayPin{}.String(), "OpenclawGatewayPin{Host:\"\" Port:0 Token: TLS:false}");
  EXPECT_TRUE(OpenclawGatewayPin{}.IsZero());
  EXPECT_FALSE((OpenclawGatewayPin{"", 0, "", true}).IsZero());
}

}  // namespace
}  // namespace prepare_test
}  // namespace kelm::daemon::execenv
