/*
 * Tests how a later turn of a task takes over the work directory that an earlier turn left behind.
 * The fixture first runs a real prepare to build that directory, changes or damages something in
 * it, then calls reuseWithSteps and checks the returned environment, the files on disk and the
 * captured log. Three outcomes are told apart: an environment, an environment plus a logged
 * failure, and no environment, which sends the caller to a fresh prepare. Provider steps go
 * through doubles that can be told to fail by name, apart from one test at the end that uses the
 * default steps.
 */
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/execenv/codex/codex_session_store.h"
#include "daemon/execenv/prepare/prepare.h"
#include "daemon/execenv/records/root_identity.h"
#include "daemon/execenv/worktree/tree_listing_test_support.h"
#include "platform/path.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::daemon::execenv {
namespace reuse_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::readText;
using testing::tree;
using testing::writeText;

// The endings of these two ids, a001 and b002, come back in the path that
// ForeignTaskMarkerIsLoggedAndReuseGoesOn builds by hand, so changing an id means looking at that
// path too.
constexpr const char* kWorkspace = "7c1e2a4b-0000-4000-8000-00000000a001";
constexpr const char* kTask = "5d9f0c3e-0000-4000-8000-00000000b002";

// symlink_status does not follow links, so a dangling symlink still counts as present. A plain
// fs::exists would report it gone and let a leftover link pass unnoticed.
bool present(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

SkillContextForEnv skill(const std::string& name) {
  return {name, "", "---\nname: " + name + "\n---\nDo " + name + ".\n", {}};
}

// Doubles for the steps not built here: each succeeds unless its name is
// in failing, and notes that it ran.
struct ReuseDoubles {
  std::set<std::string> failing;
  std::vector<std::string> called;
  // The options from the latest call of the Codex double, kept so that a test can check what reuse
  // passed down.
  codexHomeOpts codexOpts;

  // The name is noted before the failure check, so a failing step appears in called as well. With
  // "cursor" in failing the error reads "cursor broke", the text the tests look for in the log.
  Status step(const std::string& name) {
    called.push_back(name);
    if (failing.count(name) != 0) return Fail(Errorf("{} broke", name));
    return {};
  }
  // Starts from the default steps and replaces some of them, so whatever is not assigned here runs
  // for real. The lambdas hold this, so the ReuseDoubles object must outlive every use of the
  // returned steps.
  preparationSteps steps() {
    preparationSteps s = defaultPreparationSteps();
    // Counts only when the provider is omp. For another provider it succeeds without a note, which
    // keeps called empty for tests that expect no step to have run.
    s.prepareOmpMcpConfig = [this](const std::string&, std::string_view provider, std::string_view,
                                   sidecarManifest*) -> Status { return provider == "omp" ? step("omp") : Status{}; };
    s.prepareCodexHomeWithOpts = [this](const std::string& home, const Logger&, const codexHomeOpts& o) -> Status {
      // Options and directory are dealt with before step can fail, so a failing Codex step still
      // leaves both behind.
      codexOpts = o;
      fs::create_directories(home);
      return step("codex");
    };
    s.prepareHermesHome = [this](const HermesHomeInputs& in, const Logger&) -> Result<HermesHomeResult> {
      // Fails before the overlay is created. On success the directory exists, which gives
      // HermesWithoutSkillsLosesItsOverlay something to see removed.
      if (auto st = step("hermes"); !st) return Fail(st.error());
      fs::create_directories(in.OverlayHome);
      return HermesHomeResult{true, false};
    };
    s.prepareQwenpawWorkspace = [this](const std::string&, const std::vector<SkillContextForEnv>&,
                                       const Logger&) -> Status { return step("qwenpaw"); };
    s.writeReasonixProjectConfig = [this](const std::string&, const std::optional<StringMap>&, sidecarManifest*,
                                          const Logger&) -> Status { return step("reasonix"); };
    s.prepareCursorMcpConfig = [this](const std::string& r, const std::string&, std::string_view, const std::string&,
                                      sidecarManifest*) -> Result<std::string> {
      if (auto st = step("cursor"); !st) return Fail(st.error());
      return r + "/cursor-data";
    };
    // Neither noted in called nor able to fail, so the openclaw case rests on
    // prepareOpenclawConfig alone.
    s.openclawProfileCacheDir = [](std::string_view, const Logger&) { return std::string(); };
    s.prepareOpenclawConfig = [this](const std::string& r, const std::string&, const std::string&, const StringMap*,
                                     std::chrono::milliseconds, const std::string&, std::string_view,
                                     const OpenclawGatewayPin&, const Logger&) -> Result<OpenclawConfigResult> {
      if (auto st = step("openclaw"); !st) return Fail(st.error());
      return OpenclawConfigResult{r + "/openclaw-config.json", ""};
    };
    return s;
  }
};

class ReuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    // The umask belongs to the whole process. Fixing it makes file modes independent of the shell
    // that started the tests, and TearDown puts the old value back for whatever runs next.
    oldMask_ = ::umask(022);
  }
  void TearDown() override { ::umask(oldMask_); }

  std::string workspaces() const { return tmp_ / "workspaces"; }

  // A finished earlier turn of the task, prepared for real (its provider
  // steps through the doubles).
  fs::path priorWorkDir(const std::string& provider, std::vector<SkillContextForEnv> skills) {
    PrepareParams p;
    p.WorkspacesRoot = workspaces();
    p.WorkspaceID = kWorkspace;
    p.TaskID = kTask;
    p.IssueIdentifier = "ZQT-7";
    p.EnvRootPreclaimed = true;
    p.Provider = provider;
    p.Task.IssueID = "issue-7";
    p.Task.AgentID = "agent-1";
    p.Task.AgentSkills = std::move(skills);
    // A separate set of doubles, so that doubles_ records only the reuse under test and a failure
    // set there cannot break this preparation.
    ReuseDoubles d;
    auto env = prepareWithSteps(logger_, p, d.steps());
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a path. After a failure the caller gets an empty path.
    EXPECT_TRUE(env) << env.error().Message();
    // Drops what the preparation logged, so records found later come from the reuse.
    // DeletedWorkDirGivesNothingAndLogsNothing depends on this.
    logs_->Clear();
    return env ? fs::path(env->WorkDir) : fs::path();
  }

  // Uses the same issue and agent as priorWorkDir, so the request looks like the next turn of the
  // same task. The earlier environment is pointed to by its work directory, not by task or
  // workspace id.
  ReuseParams params(const fs::path& workDir, const std::string& provider,
                     std::vector<SkillContextForEnv> skills) const {
    ReuseParams p;
    p.WorkspacesRoot = workspaces();
    p.WorkDir = workDir.string();
    p.Provider = provider;
    p.Task.IssueID = "issue-7";
    p.Task.AgentID = "agent-1";
    p.Task.AgentSkills = std::move(skills);
    return p;
  }

  // The steps are built afresh on each call but bound to doubles_, so set failing before the call
  // and read called or codexOpts after it.
  std::optional<Environment> reuse(const ReuseParams& p) { return reuseWithSteps(logger_, p, doubles_.steps()); }

  // A failed ASSERT leaves only this helper, not the calling test, so later checks of the test
  // still run.
  void expectWarning(const std::string& message, const std::string& error) {
    auto rec = logs_->Find(message);
    ASSERT_TRUE(rec) << message;
    EXPECT_EQ(rec->level, LogLevel::kWarn);
    ASSERT_NE(rec->Find("error"), nullptr);
    EXPECT_THAT(rec->Find("error")->Text(), HasSubstr(error));
  }

  // Must stay declared before codexHome_, whose initializer reads its path. Members are built in
  // declaration order and destroyed in reverse, so the directory also outlasts the environment
  // variable that names a place inside it.
  test::TempDir tmp_;
  // The user's own Codex home is never read or written by these tests.
  test::ScopedEnv codexHome_{{"CODEX_HOME", (tmp_.path() / "user-codex").string()}};
  mode_t oldMask_ = 0;
  std::shared_ptr<CaptureHandler> logs_ = std::make_shared<CaptureHandler>();
  Logger logger_{logs_};
  ReuseDoubles doubles_;
};

TEST_F(ReuseTest, RefreshesAManagedWorkDirAndHoldsNoLock) {
  fs::path work = priorWorkDir("claude", {skill("alpha")});
  fs::path root = work.parent_path();
  writeText(work / "src" / "main.c", "agent's work\n");
  // Widens the directory to mode 0744. The 0700 expected below can then only come from the reuse,
  // not from the mode left by the preparation.
  fs::permissions(root / "kelm-config", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);

  auto env = reuse(params(work, "claude", {skill("alpha")}));
  ASSERT_TRUE(env);
  EXPECT_EQ(env->RootDir, root.string());
  EXPECT_EQ(env->WorkDir, work.string());
  EXPECT_FALSE(env->LocalDirectory);
  EXPECT_EQ(env->KelmConfigRoot, (root / "kelm-config").string());
  EXPECT_FALSE(env->lockFile.IsOpen());
  if (platform::testing::kModeBits) {
    EXPECT_EQ(fs::status(root / "kelm-config").permissions() & fs::perms::all, fs::perms::owner_all);
  }
  if (!platform::testing::UnderWine()) {
    // Wine reads back no access list it was given (kWineAccessListReason).
    EXPECT_TRUE(platform::testing::OwnerOnlyAccess((root / "kelm-config").string()));
  }
  EXPECT_EQ(readText(work / "src" / "main.c"), "agent's work\n");
  EXPECT_TRUE(fs::exists(work / ".kelm" / "daemon_task_context.json"));
  auto done = logs_->Find("execenv: reusing env");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Find("workdir")->Text(), work.string());
}

TEST_F(ReuseTest, DeletedWorkDirGivesNothingAndLogsNothing) {
  fs::path work = priorWorkDir("claude", {});
  fs::remove_all(work);
  EXPECT_FALSE(reuse(params(work, "claude", {})));
  EXPECT_TRUE(logs_->Records().empty());
}

TEST_F(ReuseTest, FileAtKelmConfigGivesNothing) {
  fs::path work = priorWorkDir("claude", {});
  // The directory has to go first, since a file cannot be created under a name a directory holds.
  fs::remove_all(work.parent_path() / "kelm-config");
  writeText(work.parent_path() / "kelm-config", "in the way");
  EXPECT_FALSE(reuse(params(work, "claude", {})));
  expectWarning("execenv: restore task-local Tevalon config directory failed; forcing fresh prepare", "kelm-config");
}

TEST_F(ReuseTest, FailingClaudeSettingsStillGivesTheEnvironment) {
  fs::path work = priorWorkDir("claude", {});
  // The settings file is replaced by rename, which a non-empty directory
  // standing at its name refuses.
  writeText(work.parent_path() / "claude-runtime-skill-settings.json" / "blocker", "x");
  ReuseParams p = params(work, "claude", {});
  p.Task.DisabledRuntimeSkills = {{"provider", "pdf", "pdf", ""}};
  auto env = reuse(p);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->ClaudeSettingsPath, "");
  ASSERT_TRUE(logs_->Find("execenv: refresh claude skill settings failed"));
}

TEST_F(ReuseTest, HermesWithoutSkillsLosesItsOverlay) {
  fs::path work = priorWorkDir("hermes", {skill("alpha")});
  fs::path overlay = work.parent_path() / "hermes-home";
  ASSERT_TRUE(fs::is_directory(overlay));
  // Makes the overlay non-empty, so its removal has to be recursive.
  writeText(overlay / "config.yaml", "x: 1\n");

  auto env = reuse(params(work, "hermes", {}));
  ASSERT_TRUE(env);
  EXPECT_FALSE(present(overlay));
  EXPECT_EQ(env->HermesHome, "");
  EXPECT_EQ(env->HermesSessionStore, "");
  EXPECT_FALSE(env->HermesSessionHistoryPresent);
  // With no skills to offer, reuse does not reach the Hermes step at all; the overlay is removed
  // without it.
  EXPECT_TRUE(doubles_.called.empty());
}

TEST_F(ReuseTest, PreviousSkillDirectoriesAreReplacedNotMerged) {
  fs::path work = priorWorkDir("claude", {skill("alpha")});
  fs::path skills = work / ".claude" / "skills";
  ASSERT_TRUE(fs::exists(skills / "alpha" / "SKILL.md"));
  writeText(skills / "alpha" / "notes.md", "the agent wrote this");  // not in the manifest
  writeText(skills / "users-own" / "SKILL.md", "not ours");          // never recorded

  auto env = reuse(params(work, "claude", {skill("beta")}));
  ASSERT_TRUE(env);
  // The whole alpha directory goes, including notes.md, which the manifest never listed. Removal
  // therefore works by recorded skill directory, not file by file, while users-own, which was
  // never recorded, survives.
  EXPECT_FALSE(present(skills / "alpha"));
  EXPECT_TRUE(fs::exists(skills / "beta" / "SKILL.md"));
  EXPECT_EQ(readText(skills / "users-own" / "SKILL.md"), "not ours");
  std::string manifest = readText(work.parent_path() / std::string(kSidecarManifestFile));
  // The manifest is JSON: a Windows path's "\\" is doubled there.
  const std::string jsonSep = platform::kPathSeparator == '/' ? "/" : R"(\\)";
  EXPECT_THAT(manifest, HasSubstr("beta" + jsonSep + "SKILL.md"));
  // The manifest describes the present turn only. Entries of the earlier turn do not pile up in
  // it.
  EXPECT_THAT(manifest, Not(HasSubstr("alpha")));
}

TEST_F(ReuseTest, ForeignTaskMarkerIsLoggedAndReuseGoesOn) {
  // A work directory whose marker the daemon did not write.
  fs::path work = fs::path(workspaces()) / "team-a001" / "zqt-7-b002" / "workdir";
  // No earlier preparation runs here; the tree consists of this one file. Its managed_by value is
  // not the daemon's, so the write is refused, the warning is logged and the file keeps its exact
  // text.
  writeText(work / ".kelm" / "daemon_task_context.json", "{\"managed_by\":\"someone-else\"}");
  auto env = reuse(params(work, "claude", {}));
  ASSERT_TRUE(env);
  expectWarning("execenv: refresh context files failed", "refuse to overwrite");
  EXPECT_EQ(readText(work / ".kelm" / "daemon_task_context.json"), "{\"managed_by\":\"someone-else\"}");
}

// Each provider doubles as the name of its failing step, so one loop serves the table. Hermes
// needs a skill, because without one its step is not called and nothing could fail.
TEST_F(ReuseTest, StepsThatLeaveNoUsableConfigurationGiveNothing) {
  struct Case {
    std::string provider;
    std::vector<SkillContextForEnv> skills;
    std::string message;
  } cases[] = {
      {"cursor", {}, "execenv: refresh cursor mcp config failed"},
      {"openclaw", {}, "execenv: refresh openclaw config failed"},
      {"codex", {}, "execenv: refresh codex-home failed; forcing fresh prepare"},
      {"qwenpaw", {}, "execenv: refresh qwenpaw workspace failed; forcing fresh prepare"},
      {"hermes", {skill("alpha")}, "execenv: refresh hermes-home failed; forcing fresh prepare"},
      {"omp", {}, "execenv: refresh omp mcp config failed; forcing fresh prepare"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    // The cases share one workspace and task id, so without this the next provider would be
    // prepared on top of the last one's environment.
    fs::remove_all(workspaces());
    fs::path work = priorWorkDir(c.provider, c.skills);
    doubles_ = ReuseDoubles{};
    doubles_.failing = {c.provider};
    EXPECT_FALSE(reuse(params(work, c.provider, c.skills)));
    expectWarning(c.message, c.provider + " broke");
    EXPECT_FALSE(logs_->Find("execenv: reusing env"));
  }
}

TEST_F(ReuseTest, DegradingFailuresAreOnlyLogged) {
  fs::path work = priorWorkDir("reasonix", {});
  doubles_.failing = {"reasonix"};
  auto env = reuse(params(work, "reasonix", {}));
  ASSERT_TRUE(env);
  expectWarning("execenv: refresh reasonix project config failed", "reasonix broke");

  // A manifest that cannot be written is logged too.
  fs::path manifest = work.parent_path() / std::string(kSidecarManifestFile);
  // The manifest file is swapped for a directory with something in it, which makes the write fail.
  // The doubles are reset below so that reasonix succeeds and the manifest is the only failure
  // left.
  fs::remove(manifest);
  writeText(manifest / "blocker", "x");
  logs_->Clear();
  doubles_ = ReuseDoubles{};
  ASSERT_TRUE(reuse(params(work, "reasonix", {})));
  ASSERT_TRUE(logs_->Find("execenv: refresh sidecar manifest failed"));
}

TEST_F(ReuseTest, CodexHomeIsRefreshedForTheResumedSession) {
  fs::path work = priorWorkDir("codex", {skill("alpha")});
  ReuseParams p = params(work, "codex", {skill("beta")});
  p.ResumeSessionID = "sess-1";
  p.Profile = "dev";
  p.CodexVersion = "0.50.0";
  auto env = reuse(p);
  ASSERT_TRUE(env);
  fs::path home = work.parent_path() / "codex-home";
  EXPECT_EQ(env->CodexHome, home.string());
  EXPECT_EQ(doubles_.codexOpts.ResumeSessionID, "sess-1");
  EXPECT_EQ(doubles_.codexOpts.CodexVersion, "0.50.0");
  // The key is computed here from the same profile and task, which shows that reuse passes on the
  // values of this request.
  EXPECT_EQ(doubles_.codexOpts.SessionStoreKey, codexSessionStoreKey("dev", p.Task));
  EXPECT_FALSE(doubles_.codexOpts.LocalDirectory);
  EXPECT_FALSE(present(home / "skills" / "alpha"));
  EXPECT_TRUE(fs::exists(home / "skills" / "beta" / "SKILL.md"));
}

TEST_F(ReuseTest, LocalDirectoryRequestIsRefused) {
  fs::path user = tmp_.path() / "user";
  writeText(user / "README.md", "mine");
  // Listed before the call and compared after it, so the refusal has to come before anything is
  // written to the user's directory.
  auto before = tree(user);
  ReuseParams p = params(user, "claude", {skill("alpha")});
  p.LocalDirectory = true;
  EXPECT_FALSE(reuse(p));
  ASSERT_TRUE(logs_->Find("execenv: local-directory environments are not reused; forcing fresh prepare"));
  EXPECT_EQ(tree(user), before);
}

// The real Codex and Cursor steps over a managed work directory.
TEST_F(ReuseTest, RealCodexAndCursorStepsRefreshTheirHomesTurnAfterTurn) {
  // Prepared through the doubles, which only create the bare codex-home. The sessions directory
  // and config.toml checked below thus come from the real step.
  fs::path work = priorWorkDir("codex", {});
  ReuseParams p = params(work, "codex", {});
  auto env = reuseWithSteps(logger_, p, defaultPreparationSteps());
  ASSERT_TRUE(env);
  EXPECT_EQ(env->CodexHome, (work.parent_path() / "codex-home").string());
  EXPECT_TRUE(fs::is_directory(work.parent_path() / "codex-home" / "sessions"));
  EXPECT_TRUE(fs::exists(work.parent_path() / "codex-home" / "config.toml"));

  // A home that cannot be made gives no environment.
  fs::remove_all(work.parent_path() / "codex-home");
  writeText(work.parent_path() / "codex-home", "not a directory");
  EXPECT_FALSE(reuseWithSteps(logger_, p, defaultPreparationSteps()));
  expectWarning("execenv: refresh codex-home failed; forcing fresh prepare", "create codex-home dir: ");

  // Cursor: each turn's mcp.json is taken out by the next turn's rollback,
  // so the next turn can write it again.
  ReuseParams c = params(work, "cursor", {});
  c.McpConfig.text = R"({"mcpServers": {"a": {"command": "x"}}})";
  // Two turns are needed: the first finds no mcp.json from an earlier turn, and only the second
  // has to remove one and write it again.
  for (int turn = 0; turn < 2; ++turn) {
    auto cursor = reuseWithSteps(logger_, c, defaultPreparationSteps());
    ASSERT_TRUE(cursor) << "turn " << turn;
    EXPECT_EQ(cursor->CursorDataDir, (work.parent_path() / "cursor-data").string());
    EXPECT_TRUE(fs::exists(work / ".cursor" / "mcp.json"));
  }
}

}  // namespace
}  // namespace reuse_test
}  // namespace kelm::daemon::execenv
