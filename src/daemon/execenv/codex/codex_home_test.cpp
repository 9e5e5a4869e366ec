/*
 * Checks the preparation of a task's Codex home against real directories, and its path and sandbox
 * helpers against tables of cases. The fixture points the home variables into a temporary
 * directory and captures the log; its tests lay out a shared home, call prepare() once or more,
 * then compare the resulting tree, file contents and log records. The remaining tests call the
 * helpers directly. Where directory links cannot be made, a test either skips itself or expects a
 * smaller tree.
 */
#include "daemon/execenv/codex/codex_home.h"

#include <chrono>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/execenv/codex/codex_session_store.h"
#include "daemon/execenv/worktree/dir_links_test_support.h"
#include "daemon/execenv/worktree/file_links.h"
#include "daemon/execenv/worktree/tree_listing_test_support.h"
#include "platform/path.h"
#include "platform/rooted_dir.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::daemon::execenv {
namespace codex_home_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::readText;
using testing::tree;
using testing::writeText;

// symlink_status does not follow links, so a link with a missing target still counts as present.
bool present(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

// Non-blank lines of a config.toml that lie outside the daemon's managed
// blocks, and the number of blocks.
struct BlockCount {
  int outside = 0;
  int blocks = 0;
};
// Walks the text line by line and switches state at the markers, which are not counted as outside
// themselves. A BEGIN line, "a = 1", an END line and "b = 2" give one block and one outside line.
BlockCount managedBlocks(const std::string& text) {
  BlockCount c;
  bool inside = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // Without a further line feed the start jumps to the end of the text, so an unterminated last
    // line is still examined and the loop then stops.
    start = nl == std::string::npos ? text.size() : nl + 1;
    if (line.starts_with("# BEGIN kelm-managed")) {
      inside = true;
      ++c.blocks;
    } else if (line.starts_with("# END kelm-managed")) {
      inside = false;
    } else if (!inside && line.find_first_not_of(" \t\r") != std::string::npos) {
      ++c.outside;
    }
  }
  return c;
}

// A shared Codex home and a task root under a private directory; HOME and
// CODEX_HOME point into it for the test's life.
class CodexHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    // The mask is process-wide and cuts the modes of created files. Fixing it makes them
    // independent of the shell that runs the tests; TearDown puts the old one back.
    oldMask_ = ::umask(022);
    env_.Set(kelm::test::kHomeVar, (tmp_.path() / "home").string());
    env_.Set("CODEX_HOME", shared().string());
    // Clears both switches whatever the surrounding environment holds. With either one on, its
    // blocks would not be written and the block count below would be wrong.
    env_.Set("KELM_CODEX_MEMORY", std::nullopt);
    env_.Set("KELM_CODEX_MULTI_AGENT", std::nullopt);
  }
  void TearDown() override { ::umask(oldMask_); }

  fs::path shared() const { return tmp_.path() / "shared"; }
  // Neither this directory nor its parent is created by the fixture, so a test's first prepare()
  // normally sees a brand-new home.
  fs::path home() const { return tmp_.path() / "root" / "codex-home"; }
  // Default options leave Platform empty, so the Windows sandbox rules apply on every host.
  Status prepare(const codexHomeOpts& opts = {}) { return prepareCodexHomeWithOpts(home().string(), logger_, opts); }

  test::TempDir tmp_{"kelm-codexhome-"};
  test::ScopedEnv env_{};
  mode_t oldMask_ = 0;
  // Declared before logger_, which is built from it: members are initialised in declaration order.
  std::shared_ptr<CaptureHandler> logs_ = std::make_shared<CaptureHandler>();
  Logger logger_{logs_};
};

// Pins the exact set of entries in a new home when the user has no Codex configuration at all. A
// preparation step that leaves another file behind has to be added to these lists.
TEST_F(CodexHomeTest, UserWithoutCodexHomeGetsOnlyTheManagedLayout) {
  env_.Set("CODEX_HOME", std::nullopt);
  const fs::path userShared = tmp_.path() / "home" / ".codex";
  ASSERT_TRUE(prepare()) << "prepare";

  auto t = tree(home());
  std::vector<std::string> names;
  // The tree is a map, so the names arrive sorted, as ElementsAre needs them.
  for (const auto& [name, _] : t) names.push_back(name);
  // The plugin cache is shared through a directory link, which not every
  // system can make (wine none): without one the home goes on without it.
  if (::kelm::daemon::execenv::testing::DirLinksWork()) {
    // Directories carry a trailing slash in the listing, while the plugin cache has none because
    // it is a link. auth.json is missing since there is no shared login to link to.
    EXPECT_THAT(names, ElementsAre(".models_cache_config.sha256", "config.toml", "plugins/", "plugins/cache",
                                   "sessions/"));
    EXPECT_EQ(t["plugins/cache"], "-> " + (userShared / "plugins" / "cache").string());
  } else {
    EXPECT_THAT(names, ElementsAre(".models_cache_config.sha256", "config.toml", "plugins/", "sessions/"));
  }
  // The shared home did not exist before; the preparation may create the plugin cache directories
  // in it and nothing else.
  EXPECT_EQ(tree(userShared), (std::map<std::string, std::string>{{"plugins/", ""}, {"plugins/cache/", ""}}));

  const std::string config = t["config.toml"];
  EXPECT_THAT(config, HasSubstr("sandbox_mode = \"danger-full-access\""));  // not configured
  BlockCount c = managedBlocks(config);
  // With no user config to copy, each non-blank line must come from a managed block.
  EXPECT_EQ(c.outside, 0) << config;
  EXPECT_EQ(c.blocks, 4) << config;  // sandbox, multi-agent, memory feature and memory config
  EXPECT_EQ(logs_->Count("codex sandbox: cannot determine Windows native sandbox config; keeping workspace-write "
                         "and refusing to loosen to danger-full-access"),
            0u);
  EXPECT_EQ(logs_->Count("execenv: codex auth.json absent"), 1u);
}

// A failed copy of config.toml must not end the preparation, yet must keep the sandbox strict,
// because the user's setting may be what was lost.
TEST_F(CodexHomeTest, ConfigThatCannotBeCopiedKeepsTheStricterSandbox) {
  writeText(shared() / "config.toml", "model = \"m\"\n");
  // The copy function is a replaceable global, so the real one is kept both for the other files
  // and for restoring it.
  CopyFileFunc saved = copyFileFunc();
  copyFileFunc() = [saved](const std::string& src, const std::string& dst, std::uint32_t perm) -> Status {
    // Fails config.toml alone; the remaining copies still go through the real function.
    if (fs::path(dst).filename() == "config.toml") return Fail(Errorf("open {}: permission denied", src));
    return saved(src, dst, perm);
  };
  Status st = prepare();
  // Restored before the first assertion that follows, since a failed ASSERT returns at once and
  // would leave the failing copy in place for later tests.
  copyFileFunc() = saved;
  ASSERT_TRUE(st) << st.error().Message();

  auto rec = logs_->Find(
      "codex sandbox: cannot determine Windows native sandbox config; keeping workspace-write and refusing to "
      "loosen to danger-full-access");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, LogLevel::kError);
  ASSERT_NE(rec->Find("config_file"), nullptr);
  EXPECT_EQ(rec->Find("config_file")->Text(), (home() / "config.toml").string());
  auto warn = logs_->Find("execenv: codex-home sync failed");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->Find("file")->Text(), "config.toml");
  std::string config = readText(home() / "config.toml");
  EXPECT_THAT(config, HasSubstr("sandbox_mode = \"workspace-write\""));
  // Shows that the user's line really did not arrive, so the file holds only what the daemon
  // wrote.
  EXPECT_THAT(config, ::testing::Not(HasSubstr("model = ")));
}

// Goes through three states of auth.json: a working link, a link whose target is gone, and a
// regular file in its place.
TEST_F(CodexHomeTest, LoginLinkOutlivesTheSharedLoginAndTheLogSaysWhatItIs) {
  if (!::kelm::daemon::execenv::testing::DirLinksWork()) GTEST_SKIP() << platform::testing::kNoLinksReason;
  writeText(shared() / "auth.json", "{}");
  ASSERT_TRUE(prepare());
  ASSERT_TRUE(fs::is_symlink(home() / "auth.json"));
  // Leaves the task's link dangling. The next preparation has no shared login to link to and must
  // keep the old link.
  fs::remove(shared() / "auth.json");
  // Drops the first run's records, so the lookup below can only find those of the second.
  logs_->Clear();

  ASSERT_TRUE(prepare());
  EXPECT_TRUE(fs::is_symlink(home() / "auth.json"));
  auto rec = logs_->Find("execenv: codex auth.json is symlink");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Find("target")->Text(), (shared() / "auth.json").string());

  // A copy (made where no link could be) is reported as a regular file.
  fs::remove(home() / "auth.json");
  // The shared login is still missing, so the preparation leaves this file alone and reports it as
  // it is.
  writeText(home() / "auth.json", "{\"old\":1}");
  logs_->Clear();
  ASSERT_TRUE(prepare());
  auto file = logs_->Find("execenv: codex auth.json is regular file");
  ASSERT_TRUE(file);
  // The text written above is nine bytes long.
  EXPECT_EQ(file->Find("size")->Text(), "9");
}

// A second run must copy changed files again and drop removed ones, but leave links that are
// already right untouched.
TEST_F(CodexHomeTest, SecondPreparationRecopiesKeepsLinksAndTouchesTheStore) {
  if (!::kelm::daemon::execenv::testing::DirLinksWork()) GTEST_SKIP() << platform::testing::kNoLinksReason;
  writeText(shared() / "auth.json", "{}");
  writeText(shared() / "config.json", "{\"v\":1}");
  writeText(shared() / "instructions.md", "be brief\n");
  // The skills entry must be stripped from the task's copy while the model line survives, which
  // shows that only part of the file is removed.
  writeText(shared() / "config.toml", "model = \"a\"\n[[skills.config]]\npath = \"x\"\nenabled = false\n");
  codexHomeOpts opts;
  opts.LocalDirectory = true;
  opts.SessionStoreKey = "default/agent/issue-1";
  ASSERT_TRUE(prepare(opts));
  // Each slash in the key becomes a directory level below kelm-sessions.
  const fs::path store = shared() / "kelm-sessions" / "default" / "agent" / "issue-1";
  ASSERT_TRUE(fs::is_symlink(home() / "sessions"));
  EXPECT_EQ(fs::read_symlink(home() / "sessions"), store);
  EXPECT_THAT(readText(home() / "config.toml"), ::testing::Not(HasSubstr("skills.config")));
  EXPECT_THAT(readText(home() / "config.toml"), HasSubstr("model = \"a\""));

  // The identity of the links themselves is recorded, not their targets: a link removed and made
  // again with the same target would fail the SameFile checks.
  auto authBefore = platform::Lstat((home() / "auth.json").string());
  auto cacheBefore = platform::Lstat((home() / "plugins" / "cache").string());
  ASSERT_TRUE(authBefore && cacheBefore);
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
  // Ages the store by 48 hours, so that a refreshed time stands out clearly.
  fs::last_write_time(store, old);
  writeText(shared() / "config.json", "{\"v\":2}");
  fs::remove(shared() / "instructions.md");

  ASSERT_TRUE(prepare(opts));
  EXPECT_EQ(readText(home() / "config.json"), "{\"v\":2}");
  EXPECT_FALSE(present(home() / "instructions.md"));
  auto authAfter = platform::Lstat((home() / "auth.json").string());
  auto cacheAfter = platform::Lstat((home() / "plugins" / "cache").string());
  ASSERT_TRUE(authAfter && cacheAfter);
  EXPECT_TRUE(platform::SameFile(*authAfter, *authBefore));
  EXPECT_TRUE(platform::SameFile(*cacheAfter, *cacheBefore));
  // The bound is one hour before the clock reading above (48 hours back, 47 forward), so only a
  // store touched by the second run passes, with room for coarse file times.
  EXPECT_GT(fs::last_write_time(store), old + std::chrono::hours(47));
}

// Takes three of the fatal errors in turn on one home, each identified by its message prefix.
TEST_F(CodexHomeTest, OnlyTheNamedFailuresEndThePreparation) {
  // A referenced file that is missing ends it.
  writeText(shared() / "config.toml", "model_instructions_file = \"gone.md\"\n");
  Status st = prepare();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), StartsWith("sync codex config file references: model_instructions_file "
                                               "\"gone.md\" resolved to missing file "));
  // So does a copied config.toml that is not TOML.
  writeText(shared() / "config.toml", "model = \n");
  st = prepare();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(),
              StartsWith("sync codex config file references: parse " + (home() / "config.toml").string() + ": "));
  // A home that cannot be made.
  fs::remove_all(home());
  // A regular file where the directory should be makes its creation fail. The shared config.toml
  // is still broken, but that step is never reached.
  writeText(home(), "a file");
  st = prepare();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), StartsWith("create codex-home dir: "));
}

TEST_F(CodexHomeTest, ModelsCacheThatCannotBeCheckedIsDiscarded) {
  // A shared config.json that cannot be read makes the fingerprint fail: the
  // task's cache may belong to another configuration and must go, while the
  // preparation itself goes on.
  fs::create_directories(shared() / "config.json");
  fs::create_directories(home());
  writeText(home() / "models_cache.json", "{\"models\":[]}");
  Status st = prepare();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(present(home() / "models_cache.json"));
  auto rec = logs_->Find("execenv: codex-home models cache sync failed; discarding cache");
  ASSERT_TRUE(rec);
  // The prefix comes from the fingerprint step, which shows that the cache was dropped for that
  // reason and not for a mismatch.
  EXPECT_THAT(rec->Find("error")->Text(), StartsWith("read codex model cache config "));
}

TEST(CodexHomePathsTest, SharedHomeFollowsCodexHomeRelativeToTheWorkingDirectory) {
  test::TempDir tmp("kelm-codexhome-");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  {
    // A relative value is joined to the working directory, not to the user's home.
    test::ScopedEnv env{{"CODEX_HOME", "rel/codex"}, {kelm::test::kHomeVar, tmp.str()}};
    EXPECT_EQ(resolveSharedCodexHome(), platform::JoinPath({cwd, "rel", "codex"}));
  }
  {
    // A variable that is set but empty counts as unset, so the home directory decides.
    test::ScopedEnv env{{"CODEX_HOME", ""}, {kelm::test::kHomeVar, tmp.str()}};
    EXPECT_EQ(resolveSharedCodexHome(), tmp / ".codex");
  }
}

TEST(CodexHomePathsTest, ConfigPathsResolveAgainstTheBaseOrTheUserHome) {
  test::ScopedEnv env{{kelm::test::kHomeVar, "/home/ann"}};
  // An absolute path of the host ("/x" is only rooted on Windows, and is
  // joined to the base there).
#ifdef _WIN32
  const std::string root = "C:";
#else
  // Empty here, because a leading slash already makes a path absolute on these hosts.
  const std::string root;
#endif
  struct Case {
    std::string value;
    std::string want;  // "!" prefix: an error beginning with the rest
  } cases[] = {
      {root + "/etc/../opt/catalog.json", root + "/opt/catalog.json"},
      {"~/models/c.json", "/home/ann/models/c.json"},
      {"~\\c.json", "/home/ann/c.json"},
      {"sub/./c.json", "/base/sub/c.json"},
      {"../c.json", "/c.json"},
      {"~bob/c.json", "!model_catalog_json \"~bob/c.json\" uses unsupported ~user expansion"},
      {"~", "!model_catalog_json \"~\" uses unsupported ~user expansion"},
  };
  for (const Case& c : cases) {
    auto got = resolveCodexConfigPath(c.value, "/base", "model_catalog_json");
    if (c.want[0] == '!') {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error().Message(), c.want.substr(1));
    } else {
      ASSERT_TRUE(got) << c.value << ": " << got.error().Message();
      // The expected path is cleaned as well, so the table can use forward slashes on each
      // platform.
      EXPECT_EQ(*got, platform::CleanPath(c.want)) << c.value;
    }
  }
  // Hides the home directory set at the top of the test; a tilde path must then fail and not
  // resolve to something else.
  test::ScopedEnv noHome{{kelm::test::kHomeVar, std::nullopt}};
  auto got = resolveCodexConfigPath("~/c.json", "/base", "model_catalog_json");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), StartsWith("resolve model_catalog_json \"~/c.json\": user home: "));
}

// Runs the combinations of file state, copy error and arguments through one table. Doubt from any
// source must win, even beside a clear native setting.
TEST(CodexHomeSandboxTest, FileAndArgumentsDecideTheState) {
  test::TempDir tmp("kelm-codexhome-");
  const std::string native = tmp / "native.toml";
  const std::string plain = tmp / "plain.toml";
  // Never created: the same missing path gives a different result depending on whether the shared
  // file was absent.
  const std::string missing = tmp / "missing.toml";
  writeText(native, "[windows]\nsandbox = \"elevated\"\n");
  writeText(plain, "model = \"m\"\n");
  using S = windowsSandboxState;
  using Shared = sharedCodexConfigState;
  const Error copyFailed = Errorf("copy failed");
  const std::vector<std::string> noArgs;
  const std::vector<std::string> nativeArgs = {"-c", "windows.sandbox=\"unelevated\""};
  const std::vector<std::string> oddArgs = {"-c", "windows.sandbox=\"sometimes\""};
  struct Case {
    std::string path;
    Error copyErr;
    Shared shared;
    const std::vector<std::string>* args;
    S want;
  } cases[] = {
      {plain, {}, Shared::kPresent, &noArgs, S::kNotConfigured},
      {native, {}, Shared::kPresent, &noArgs, S::kConfiguredNatively},
      {plain, {}, Shared::kPresent, &nativeArgs, S::kConfiguredNatively},
      {native, {}, Shared::kPresent, &oddArgs, S::kUndecidable},
      {plain, copyFailed, Shared::kPresent, &nativeArgs, S::kUndecidable},
      {missing, {}, Shared::kAbsent, &noArgs, S::kNotConfigured},
      {missing, {}, Shared::kPresent, &noArgs, S::kUndecidable},
      {missing, {}, Shared::kUnknown, &noArgs, S::kUndecidable},
  };
  for (const Case& c : cases) {
    auto capture = std::make_shared<CaptureHandler>();
    Logger logger(capture);
    S got = resolveWindowsSandboxState(c.path, c.copyErr, c.shared, *c.args, &logger);
    EXPECT_EQ(got, c.want) << c.path << " shared=" << int(c.shared);
    // An undecidable result logs exactly one record and the others log none.
    EXPECT_EQ(capture->Records().size(), got == S::kUndecidable ? 1u : 0u);
  }
  EXPECT_EQ(statSharedCodexConfig(""), Shared::kAbsent);
  EXPECT_EQ(statSharedCodexConfig(tmp.str()), Shared::kAbsent);
  // An empty file is enough, since presence is judged by status and not by content.
  writeText(tmp.path() / "config.toml", "");
  EXPECT_EQ(statSharedCodexConfig(tmp.str()), Shared::kPresent);
  // Used as a shared home below, so the path to config.toml runs through a regular file.
  writeText(tmp.path() / "file", "");
#ifdef _WIN32
  // Windows answers a path through a file with "path not found": nothing is
  // there.
  EXPECT_EQ(statSharedCodexConfig(tmp / "file"), Shared::kAbsent);
#else
  EXPECT_EQ(statSharedCodexConfig(tmp / "file"), Shared::kUnknown);  // not a directory
#endif
}

}  // namespace
}  // namespace codex_home_test
}  // namespace kelm::daemon::execenv
