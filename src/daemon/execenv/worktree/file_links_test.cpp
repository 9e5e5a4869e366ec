/*
 * Runs the link and copy operations on real files in a temporary directory and checks both what
 * they produce and what they must leave alone. Files behind links carry known content that is read
 * back after each replacement or removal, which would reveal a write or delete that went through
 * the link. One test swaps the package's symbolic-link call for a failing one to reach the
 * fallbacks; tests that need real links skip where the system cannot make them. The fixture fixes
 * the umask so that permission checks have exact values.
 */
#include "daemon/execenv/worktree/file_links.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/execenv/worktree/dir_links_test_support.h"
#include "daemon/execenv/worktree/tree_listing_test_support.h"
#include "platform/remove_all.h"
#include "support/temp_dir.h"

namespace kelm::daemon::execenv {
namespace file_links_test {
namespace {

namespace fs = std::filesystem;
using testing::permOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Follows links, and yields an empty string for a file that cannot be opened, so comparing with ""
// does not by itself prove that the file exists.
std::string readText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Truncates an existing file and follows links. A missing parent directory goes unreported, so
// tests create it first.
void writeText(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
bool isLink(const fs::path& p) { return fs::is_symlink(fs::symlink_status(p)); }
// Looks at the entry itself, so a dangling link counts as present. Checks that nothing was created
// rely on this.
bool present(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

// Makes every symbolic link of the package fail, as it does for a Windows
// user without the privilege, while it lives.
class FailingSymlinks {
 public:
  // Copies the current function before replacing it. The destructor puts it back even when a
  // failed ASSERT leaves the test early, so later tests get working links again.
  FailingSymlinks() : saved_(symlinkFunc()) {
    symlinkFunc() = [](const std::string&, const std::string& link) -> Status {
      return Fail(Errorf("symlink {}: a required privilege is not held by the client", link));
    };
  }
  ~FailingSymlinks() { symlinkFunc() = saved_; }

 private:
  SymlinkFunc saved_;
};

class FileLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    // With 022 a requested mode of 0644 stays 0644; under a stricter mask such as 077 it would
    // become 0600 and the checks would fail. The mask belongs to the whole process, so TearDown
    // restores it.
    oldMask_ = ::umask(022);
  }
  void TearDown() override { ::umask(oldMask_); }
  std::string p(const std::string& rel) const { return dir_ / rel; }
  test::TempDir dir_{"kelm-links-"};
  mode_t oldMask_ = 0;
};

TEST_F(FileLinksTest, WithoutLinksFileLinksBecomePrivateCopiesAndDirLinksFail) {
  FailingSymlinks noLinks;
  writeText(p("auth.json"), "{\"token\":\"one\"}");

  ASSERT_TRUE(createFileLink(p("auth.json"), p("task-auth.json")).has_value());
  EXPECT_FALSE(isLink(p("task-auth.json")));
  EXPECT_EQ(readText(p("task-auth.json")), "{\"token\":\"one\"}");
  // The source was written with the default mode, 0644 under this umask, so 0600 shows that the
  // mode comes from the fallback and not from the source.
  EXPECT_PERM(p("task-auth.json"), 0600u);

  // A later run replaces the copy with a fresh one, still private.
  writeText(p("auth.json"), "{\"token\":\"two\"}");
  // The destination is a regular file now, not a link, so ensureSymlink removes it and reaches the
  // copy again.
  ASSERT_TRUE(ensureSymlink(p("auth.json"), p("task-auth.json")).has_value());
  EXPECT_EQ(readText(p("task-auth.json")), "{\"token\":\"two\"}");
  EXPECT_PERM(p("task-auth.json"), 0600u);

  fs::create_directory(p("shared"));
  auto dirLink = createDirLink(p("shared"), p("task-dir"));
  if constexpr (platform::kJunctionsAvailable) {
    // Windows falls back to a junction, which needs no privilege; where
    // none can be made either, the junction's error comes back.
    if (!dirLink) {
      EXPECT_THAT(dirLink.error().Message(), StartsWith("create junction " + p("task-dir") + " " + p("shared") + ": "));
      EXPECT_FALSE(present(p("task-dir")));
      GTEST_SKIP() << platform::testing::kNoLinksReason;
    }
    // Written on the shared side and read through the junction, which proves that the junction
    // leads there.
    writeText(p("shared") + "/seen", "x");
    EXPECT_EQ(readText(p("task-dir") + "/seen"), "x");
  } else {
    // POSIX has no junction to fall back to: the link's own error comes back.
    ASSERT_FALSE(dirLink.has_value());
    EXPECT_THAT(dirLink.error().Message(), HasSubstr("a required privilege is not held"));
    EXPECT_FALSE(present(p("task-dir")));

    // Both plugin directories can be created here, so the call gets as far as the link; the
    // message shows the outer step followed by the symbolic link's own error.
    auto cache = exposeSharedCodexPluginCache(p("home"), p("shared-home"));
    ASSERT_FALSE(cache.has_value());
    EXPECT_THAT(cache.error().Message(), StartsWith("expose shared plugin cache: symlink "));
  }
}

TEST_F(FileLinksTest, EnsureSymlinkKeepsGoodLinksAndLeavesDestinationsOfMissingSources) {
  if (!::kelm::daemon::execenv::testing::DirLinksWork()) GTEST_SKIP() << platform::testing::kNoLinksReason;
  writeText(p("src"), "content");
  ASSERT_TRUE(ensureSymlink(p("src"), p("dst")).has_value());
  ASSERT_TRUE(isLink(p("dst")));
  EXPECT_EQ(fs::read_symlink(p("dst")).string(), p("src"));
  // The text of a remade link would be the same, so the identity of the link entry is compared
  // before and after the second call.
  auto st1 = platform::Lstat(p("dst"));
  ASSERT_TRUE(ensureSymlink(p("src"), p("dst")).has_value());
  auto st2 = platform::Lstat(p("dst"));
  ASSERT_TRUE(st1 && st2);
  EXPECT_TRUE(platform::SameFile(*st1, *st2)) << "a link that points at the source is left as it is";

  // A link somewhere else is replaced; what it pointed at stays.
  writeText(p("other"), "other");
  // Removes only the link, freeing the name for one that points at the wrong file.
  fs::remove(p("dst"));
  if (!platform::testing::MakeLink(p("other"), p("dst"))) GTEST_SKIP() << platform::testing::kNoLinksReason;
  ASSERT_TRUE(ensureSymlink(p("src"), p("dst")).has_value());
  EXPECT_EQ(fs::read_symlink(p("dst")).string(), p("src"));
  EXPECT_EQ(readText(p("other")), "other");

  // Source gone: the destination from an earlier run stays untouched.
  writeText(p("kept"), "from an earlier run");
  ASSERT_TRUE(ensureSymlink(p("missing"), p("kept")).has_value());
  EXPECT_EQ(readText(p("kept")), "from an earlier run");

  // A directory with content is removed as a single entry only, so it fails.
  fs::create_directories(p("full/sub"));
  // The directory holds "sub", so removing it as a single entry fails and the call returns before
  // making a link.
  auto full = ensureSymlink(p("src"), p("full"));
  ASSERT_FALSE(full.has_value());
  EXPECT_THAT(full.error().Message(), StartsWith("remove stale dst " + p("full") + ": "));
  EXPECT_TRUE(fs::is_directory(p("full/sub")));
}

TEST_F(FileLinksTest, SyncCopiedFileFollowsItsSourceAndNeverWritesThroughALink) {
  writeText(p("victim"), "must not change");
  // The destination starts as a link to victim. Opening it for writing would change victim, so the
  // link has to be removed before the copy is made.
  if (!platform::testing::MakeLink(p("victim"), p("dst"))) GTEST_SKIP() << platform::testing::kNoLinksReason;
  writeText(p("src"), "fresh");
  ASSERT_TRUE(syncCopiedFile(p("src"), p("dst")).has_value());
  EXPECT_FALSE(isLink(p("dst")));
  EXPECT_EQ(readText(p("dst")), "fresh");
  EXPECT_PERM(p("dst"), 0644u);
  EXPECT_EQ(readText(p("victim")), "must not change");

  fs::remove(p("src"));
  // With the source gone, the copy of the previous run must go too, in contrast to ensureSymlink,
  // which keeps it.
  ASSERT_TRUE(syncCopiedFile(p("src"), p("dst")).has_value());
  EXPECT_FALSE(present(p("dst")));
  ASSERT_TRUE(syncCopiedFile(p("src"), p("dst")).has_value()) << "nothing on either side is fine";
}

TEST_F(FileLinksTest, SeedCopiedFileKeepsRegularFilesAndReplacesEverythingElse) {
  writeText(p("src"), "seed");

  writeText(p("empty"), "");
  ASSERT_TRUE(seedCopiedFile(p("src"), p("empty")).has_value());
  EXPECT_EQ(readText(p("empty")), "") << "an existing regular file, even empty, is never replaced";

  fs::create_directories(p("dir/inner"));
  writeText(p("dir/inner/f"), "x");
  // A directory with content is cleared as a whole here, where ensureSymlink and syncCopiedFile
  // would refuse.
  ASSERT_TRUE(seedCopiedFile(p("src"), p("dir")).has_value());
  EXPECT_EQ(readText(p("dir")), "seed");

  // A link to a directory elsewhere goes as a link; its target stays whole.
  fs::create_directories(p("outside"));
  writeText(p("outside/keep"), "keep");
  if (!platform::testing::MakeLink(p("outside"), p("linked"))) GTEST_SKIP() << platform::testing::kNoLinksReason;
  // Treating the link as a directory and emptying it would delete outside/keep.
  ASSERT_TRUE(seedCopiedFile(p("src"), p("linked")).has_value());
  EXPECT_FALSE(isLink(p("linked")));
  EXPECT_EQ(readText(p("linked")), "seed");
  EXPECT_EQ(readText(p("outside/keep")), "keep");

  ASSERT_TRUE(seedCopiedFile(p("missing"), p("none")).has_value());
  EXPECT_FALSE(present(p("none")));
}

TEST_F(FileLinksTest, CopyFileNeverTouchesAnExistingDestination) {
  writeText(p("src"), "new content");
  writeText(p("victim"), "victim");
  writeText(p("existing"), "old");
  if (!platform::testing::MakeLink(p("victim"), p("link"))) GTEST_SKIP() << platform::testing::kNoLinksReason;
  // The target of this link does not exist. A create that followed the link would make it, which
  // the check on would-be-created below would catch.
  if (!platform::testing::MakeLink(p("would-be-created"), p("dangling"))) {
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }

  // Three kinds of occupied destination: a regular file, a link to a file and a link to nothing.
  // Each must fail at the create step.
  for (const char* name : {"existing", "link", "dangling"}) {
    SCOPED_TRACE(name);
    auto r = copyFile(p("src"), p(name));
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(), StartsWith("create " + p(name) + ": "));
  }
  EXPECT_EQ(readText(p("existing")), "old");
  EXPECT_EQ(readText(p("victim")), "victim");
  EXPECT_FALSE(present(p("would-be-created")));

  auto missing = copyFile(p("nope"), p("out"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Message(), StartsWith("open " + p("nope") + ": "));
  // The source is opened before the destination is created, so a failure there leaves no empty
  // file behind.
  EXPECT_FALSE(present(p("out")));
}

TEST_F(FileLinksTest, CopyFileRefusesSourcesThatAreNotRegularFiles) {
  fs::create_directory(p("dir"));
  std::vector<const char*> names = {"dir"};
#ifndef _WIN32
  // A FIFO would block a plain open for reading until a writer came.
  ASSERT_EQ(::mkfifo(p("fifo").c_str(), 0600), 0);
  // Only added where mkfifo exists; on Windows the directory is the only case.
  names.push_back("fifo");
#endif
  for (const char* name : names) {
    SCOPED_TRACE(name);
    auto r = copyFile(p(name), p("out"));
    ASSERT_FALSE(r.has_value());
    // Compared in full, since this message comes from the file-type check and not from the system,
    // and must be the same for both kinds of source.
    EXPECT_EQ(r.error().Message(), "open " + p(name) + ": not a regular file");
    EXPECT_FALSE(present(p("out")));
  }
}

TEST_F(FileLinksTest, PluginCacheIsLinkedToTheSharedOne) {
  if (!::kelm::daemon::execenv::testing::DirLinksWork()) GTEST_SKIP() << platform::testing::kNoLinksReason;
  std::string home = p("task/codex-home");
  std::string shared = p("shared-home");
  std::string sharedCache = shared + "/plugins/cache";
  std::string taskCache = home + "/plugins/cache";

  // A real directory with files is replaced by the link.
  fs::create_directories(taskCache + "/old-plugin");
  // Content makes the directory impossible to remove as a single entry, so the recursive removal
  // is what gets tested.
  writeText(taskCache + "/old-plugin/f", "x");
  ASSERT_TRUE(exposeSharedCodexPluginCache(home, shared).has_value());
  ASSERT_TRUE(isLink(taskCache));
  EXPECT_EQ(fs::read_symlink(taskCache).string(), sharedCache);
  EXPECT_TRUE(fs::is_directory(sharedCache)) << "the shared home and its cache are created when missing";

  writeText(sharedCache + "/plugin.bin", "shared");
  // As with file links, identity tells a link that was kept from one that was removed and made
  // again with the same text.
  auto st1 = platform::Lstat(taskCache);
  ASSERT_TRUE(exposeSharedCodexPluginCache(home, shared).has_value());
  auto st2 = platform::Lstat(taskCache);
  ASSERT_TRUE(st1 && st2);
  EXPECT_TRUE(platform::SameFile(*st1, *st2)) << "a correct link is left as it is";

  // A stale link is replaced as a link.
  fs::create_directories(p("elsewhere"));
  writeText(p("elsewhere/keep"), "keep");
  // Takes away the correct link only; the shared cache behind it keeps plugin.bin, which is read
  // at the end.
  fs::remove(taskCache);
  if (!platform::testing::MakeLink(p("elsewhere"), taskCache)) GTEST_SKIP() << platform::testing::kNoLinksReason;
  ASSERT_TRUE(exposeSharedCodexPluginCache(home, shared).has_value());
  EXPECT_EQ(fs::read_symlink(taskCache).string(), sharedCache);
  EXPECT_EQ(readText(p("elsewhere/keep")), "keep");

  // Removing the task's home removes the link, never the shared cache.
  ASSERT_TRUE(platform::RemoveAll(p("task")).has_value());
  EXPECT_EQ(readText(sharedCache + "/plugin.bin"), "shared");
}

TEST_F(FileLinksTest, RemovingFileLinksLeavesTheirTargets) {
  if (!::kelm::daemon::execenv::testing::DirLinksWork()) GTEST_SKIP() << platform::testing::kNoLinksReason;
  writeText(p("src"), "keep me");
  // The home directory does not exist yet, so the link fails and the fallback copy fails as well.
  EXPECT_FALSE(createFileLink(p("src"), p("home/auth.json")).has_value())
      << "the link's parent must exist: nothing is created on the way";
  fs::create_directory(p("home"));
  ASSERT_TRUE(createFileLink(p("src"), p("home/auth.json")).has_value());
  fs::create_directory(p("target-dir"));
  writeText(p("target-dir/f"), "f");
  ASSERT_TRUE(createDirLink(p("target-dir"), p("home/dirlink")).has_value());
  // The home holds one file link and one directory link. A removal that descended through the
  // latter would delete target-dir/f.
  ASSERT_TRUE(platform::RemoveAll(p("home")).has_value());
  EXPECT_EQ(readText(p("src")), "keep me");
  EXPECT_EQ(readText(p("target-dir/f")), "f");
}

}  // namespace
}  // namespace file_links_test
}  // namespace kelm::daemon::execenv
