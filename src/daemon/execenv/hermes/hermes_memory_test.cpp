/*
 * Runs the memory store against a real file system: mapping a Hermes home to a store path, turning
 * an overlay's "memories" entry into a link to the store or back into a local directory, migrating
 * local memories, and pruning idle stores. The store's activity times come from the fixture's
 * clock_ and its log records land in logs_, so both can be compared exactly. Tests that plant or
 * follow directory links skip where the system can't make them. The race test forks children, so
 * the copy function each one replaces stays replaced in that child alone.
 */
#include "daemon/execenv/hermes/hermes_memory.h"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/execenv/worktree/dir_links_test_support.h"
#include "daemon/execenv/worktree/file_links.h"
#include "daemon/execenv/hermes/hermes_store_test_support.h"
#include "platform/path.h"
#include "platform/remove_all.h"
#include "platform/test_util.h"

namespace kelm::daemon::execenv {
namespace hermes_memory_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::permOf;
using testing::readText;
using testing::tree;
using testing::writeText;

using Files = std::map<std::string, std::string>;

class HermesMemoryTest : public testing::HermesStoreTest {
 protected:
  // Members are initialized before this body runs, so overlay_ is already set here although it is
  // declared below. The store is not created: mounting has to cope with a missing one.
  HermesMemoryTest() { fs::create_directories(overlay_); }
  fs::path overlay_ = tmp_.path() / "root" / "hermes-home";
  // The store gets an agent directory of its own, because several tests count the entries of its
  // parent to show that no staging directory stayed behind.
  fs::path store_ = tmp_.path() / "home" / ".kelm" / "hermes-state" / "agent-1" / "default";
  fs::path memories() const { return overlay_ / "memories"; }
};

TEST_F(HermesMemoryTest, ProfileSegments) {
  const std::string def = defaultHermesHome().string();
  const std::string other = (tmp_.path() / "other").string();
  // A home relative to the current directory must be made absolute before it is compared, or it
  // would not be recognised as the default home.
  const std::string relativeDefault = fs::relative(defaultHermesHome(), fs::current_path()).string();
  // The suffix hashes the root, not the profile directory: "w.o r!k" below other cleans to "work"
  // and gives "work_" plus the hash of other. "@@" cleans to nothing, so that home falls back to
  // "h_" plus the hash of its whole path.
  struct Case {
    std::string home;
    std::string want;
  } cases[] = {
      {"", "default"},
      {"  " + def + "/ ", "default"},
      {relativeDefault, "default"},
      {def + "/profiles/work", "work"},
      {other + "/profiles/work", "work_" + hashHermesHomePath(other)},
      {other + "/profiles/w.o r!k", "work_" + hashHermesHomePath(other)},
      {other, "h_" + hashHermesHomePath(other)},
      {other + "/profiles/@@", "h_" + hashHermesHomePath(platform::CleanPath(other + "/profiles/@@"))},
  };
  for (const auto& c : cases) EXPECT_EQ(hermesMemoryProfileSegment(c.home), c.want) << c.home;
  // Pins the digest to a fixed value. Segments name directories that outlive a run, so a changed
  // hash would leave existing stores unfound under their old names.
  EXPECT_EQ(hashHermesHomePath("/srv/hermes"), "fbdca6927c27ab8c");

  // The id is cleaned as text, not resolved as a path: "a/../b!" loses its slashes, dots and "!"
  // and becomes the single segment "ab". An id with nothing left, or a profile without a
  // directory, gives "".
  EXPECT_EQ(HermesMemoryStorePath("", "a/../b!", def), (profileDir() / "hermes-state" / "ab" / "default").string());
  EXPECT_EQ(HermesMemoryStorePath("", "!!/..", def), "");
  EXPECT_EQ(HermesMemoryStorePath("../bad", "agent", def), "");
}

TEST_F(HermesMemoryTest, MountLinksTheStoreAndASecondMountOnlyTouchesIt) {
  if (!::kelm::daemon::execenv::testing::DirLinksWork()) GTEST_SKIP() << platform::testing::kNoLinksReason;
  ASSERT_TRUE(mountHermesMemories(overlay_.string(), store_.string(), logger_));
  EXPECT_EQ(fs::read_symlink(memories()), store_);
  EXPECT_PERM(store_, 0700u);
  EXPECT_EQ(mtimeOf(store_), clock_.Now());

  writeText(store_ / "MEMORY.md", "remembered");
  // This is the link's own time. A link removed and made again would carry a new one, so an equal
  // time after the second mount shows that the link was kept.
  const auto linkTime = mtimeOf(memories());
  // Creating MEMORY.md moved the store directory's time to the real clock. After the advance, only
  // a touch by the second mount can make it equal clock_ again.
  clock_.Advance(1h);
  ASSERT_TRUE(mountHermesMemories(overlay_.string(), store_.string(), logger_));
  EXPECT_EQ(mtimeOf(memories()), linkTime);
  EXPECT_EQ(mtimeOf(store_), clock_.Now());
  EXPECT_EQ(tree(store_), (Files{{"MEMORY.md", "remembered"}}));
}

TEST_F(HermesMemoryTest, ForeignLinksAndFilesAreReplacedWithoutTouchingTheirTargets) {
  fs::path foreign = tmp_.path() / "foreign";
  writeText(foreign / "theirs.md", "theirs");
  fs::create_directories(overlay_);
  if (!platform::testing::MakeLink(foreign, memories())) GTEST_SKIP() << platform::testing::kNoLinksReason;
  ASSERT_TRUE(mountHermesMemories(overlay_.string(), store_.string(), logger_));
  EXPECT_EQ(fs::read_symlink(memories()), store_);
  // An intact target shows that the link was removed as a link, and the empty store below that
  // foreign content is not migrated either.
  EXPECT_EQ(tree(foreign), (Files{{"theirs.md", "theirs"}}));
  EXPECT_TRUE(fs::is_empty(store_));

  // Removes the link alone; the store stays and is linked again after the plain file is replaced.
  fs::remove(memories());
  writeText(memories(), "a file");
  ASSERT_TRUE(mountHermesMemories(overlay_.string(), store_.string(), logger_));
  EXPECT_EQ(fs::read_symlink(memories()), store_);
}

TEST_F(HermesMemoryTest, LocalMemoriesMigrateOnlyIntoAnEmptyStore) {
  if (!::kelm::daemon::execenv::testing::DirLinksWork()) GTEST_SKIP() << platform::testing::kNoLinksReason;
  writeText(memories() / "MEMORY.md", "local");
  writeText(memories() / "topics" / "a.md", "a");
  ASSERT_TRUE(mountHermesMemories(overlay_.string(), store_.string(), logger_));
  EXPECT_EQ(tree(store_), (Files{{"MEMORY.md", "local"}, {"topics/", ""}, {"topics/a.md", "a"}}));
  auto rec = logs_->Find("execenv: migrated task-local hermes memories into agent store");
  ASSERT_TRUE(rec);
  // Counts top-level entries: MEMORY.md and topics make 2, with topics/a.md not counted by itself.
  EXPECT_EQ(rec->Find("entries")->Text(), "2");
  // The one entry left is the store, since the staging directory was renamed into place.
  EXPECT_EQ(std::distance(fs::directory_iterator(store_.parent_path()), fs::directory_iterator()), 1);

  // A populated store wins: a second overlay's local memories are dropped.
  fs::path second = tmp_.path() / "root2" / "hermes-home";
  writeText(second / "memories" / "MEMORY.md", "other task");
  ASSERT_TRUE(mountHermesMemories(second.string(), store_.string(), logger_));
  EXPECT_EQ(readText(store_ / "MEMORY.md"), "local");
  EXPECT_EQ(fs::read_symlink(second / "memories"), store_);
}

TEST_F(HermesMemoryTest, UnsupportedEntriesRefuseTheMigrationAndLeaveTheStoreAlone) {
  fs::path outside = tmp_.path() / "outside";
  writeText(outside / "secret", "s");
  // The cases plant links: see first that this system makes them.
  if (!platform::testing::MakeLink(outside, tmp_.path() / "link-probe")) GTEST_SKIP() << platform::testing::kNoLinksReason;
  fs::remove(tmp_.path() / "link-probe");
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> plant;
    std::string badPath;
    const char* mode;
  } cases[] = {
      {"a link deep inside", [&](const fs::path& d) { fs::create_directory_symlink(outside, d / "topics" / "link"); },
       "topics/link", "L---------"},
#ifndef _WIN32  // no named pipes in a Windows file system
      {"a named pipe", [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0); }, "pipe",
       "p---------"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused migration keeps the local memories, so each case has to clear the overlay of the
    // one before.
    platform::RemoveAll(overlay_.string());
    platform::RemoveAll(store_.string());
    writeText(memories() / "topics" / "a.md", "a");
    c.plant(memories());
    auto st = mountHermesMemories(overlay_.string(), store_.string(), logger_);
    ASSERT_FALSE(st);
    // The message names two paths: the top-level entry being copied and the entry that was
    // refused. For "topics/link" these are memories/topics and memories/topics/link; for "pipe"
    // they are the same.
    const std::string top = (memories() / fs::path(c.badPath).begin()->string()).string();
    EXPECT_EQ(st.error().Message(), "migrate task-local hermes memory " + top + " into " + store_.string() +
                                        ": refusing to migrate " + (memories() / c.badPath).string() +
                                        ": unsupported entry type " + c.mode);
    // The migration fails before the mount creates the store, so not even an empty one exists. Its
    // parent does, made for the staging directory, which is why it can be listed next.
    EXPECT_FALSE(fs::exists(store_));
    // Neither the staging copy nor the local memories are lost or left over.
    EXPECT_EQ(std::distance(fs::directory_iterator(store_.parent_path()), fs::directory_iterator()), 0);
    EXPECT_EQ(readText(memories() / "topics" / "a.md"), "a");
  }
  EXPECT_EQ(tree(outside), (Files{{"secret", "s"}}));
}

TEST_F(HermesMemoryTest, RemovingTheOverlayLeavesTheStore) {
  if (!::kelm::daemon::execenv::testing::DirLinksWork()) GTEST_SKIP() << platform::testing::kNoLinksReason;
  ASSERT_TRUE(mountHermesMemories(overlay_.string(), store_.string(), logger_));
  writeText(store_ / "MEMORY.md", "keep");
  // Removes the whole task root, with the "memories" link still in it; the removal must not
  // descend through that link.
  ASSERT_TRUE(platform::RemoveAll(overlay_.parent_path().string()));
  EXPECT_EQ(tree(store_), (Files{{"MEMORY.md", "keep"}}));
}

TEST_F(HermesMemoryTest, DetachLeavesATaskLocalDirectory) {
  fs::create_directories(store_);
  writeText(store_ / "MEMORY.md", "keep");
  fs::create_directories(overlay_);
  if (!platform::testing::MakeLink(store_, memories())) GTEST_SKIP() << platform::testing::kNoLinksReason;
  ASSERT_TRUE(detachHermesMemories(overlay_.string()));
  // symlink_status looks at the entry itself, so a link to a directory would not pass.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(memories())));
  EXPECT_TRUE(fs::is_empty(memories()));
  EXPECT_EQ(tree(store_), (Files{{"MEMORY.md", "keep"}}));

  // A second detach finds a real directory and must keep what the task wrote there.
  writeText(memories() / "note", "n");
  ASSERT_TRUE(detachHermesMemories(overlay_.string()));
  EXPECT_EQ(readText(memories() / "note"), "n");
}

// Two tasks migrate into one empty store at the same moment: both are past
// the emptiness check when they copy, so the rename decides.
TEST_F(HermesMemoryTest, TwoProcessesRaceToPublishAndOneWins) {
#ifdef _WIN32
  GTEST_SKIP() << "the racing processes are forked copies of the test program; Windows has no fork";
#else
  // Which child renames first varies between runs, so the race is repeated with fresh directories.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    platform::RemoveAll(store_.parent_path().string());
    fs::path ready = tmp_.path() / "ready";
    platform::RemoveAll(ready.string());
    fs::create_directories(ready);
    std::vector<std::function<int()>> work;
    for (int i = 0; i < 2; ++i) {
      fs::path local = tmp_.path() / ("task" + std::to_string(i)) / "memories";
      platform::RemoveAll(local.parent_path().string());
      writeText(local / "MEMORY.md", "task " + std::to_string(i));
      // local, ready and i are captured by copy because they are gone by the time runInChildren
      // runs the work.
      work.push_back([=, this] {
        // Copying waits until both tasks are copying.
        copyFileFunc() = [&, first = true](const std::string& s, const std::string& d, std::uint32_t perm) mutable {
          // Only a child's first copy waits: it drops a marker file named after its index, then
          // polls until both markers exist.
          if (first) {
            first = false;
            writeText(ready / std::to_string(i), "");
            while (std::distance(fs::directory_iterator(ready), fs::directory_iterator()) < 2) ::usleep(1000);
          }
          return copyFile(s, d, perm);
        };
        // The exit code is all a child hands back, as its captured log is lost to the parent: 10
        // for published, 11 for kept the other's store, 3 for an error, 4 for neither message.
        auto capture = std::make_shared<CaptureHandler>();
        if (!migrateHermesTaskMemories(local.string(), store_.string(), Logger(capture))) return 3;
        if (capture->Find("execenv: migrated task-local hermes memories into agent store")) return 10;
        if (capture->Find("execenv: another task populated the hermes memory store first; keeping it")) return 11;
        return 4;
      });
    }
    auto codes = runInChildren(work);
    // Either child may win, so the codes are sorted before they are compared.
    std::sort(codes.begin(), codes.end());
    EXPECT_THAT(codes, ElementsAre(10, 11));
    const std::string content = readText(store_ / "MEMORY.md");
    EXPECT_TRUE(content == "task 0" || content == "task 1") << content;
    // The loser's staging directory must be gone too, leaving just the store.
    EXPECT_EQ(std::distance(fs::directory_iterator(store_.parent_path()), fs::directory_iterator()), 1);
  }
#endif
}

TEST_F(HermesMemoryTest, PruneByAgeWithReservations) {
  const auto now = clock_.Now();
  const Duration ttl = 24h;
  const fs::path root = profileDir() / "hermes-state";
  // Each store holds one file of 5 bytes, which the byte total below relies on. The tree is aged
  // after the write, since writing would refresh its times.
  auto store = [&](const std::string& rel, std::chrono::system_clock::time_point t) {
    writeText(root / rel / "MEMORY.md", "12345");
    ageTree(root / rel, t);
  };
  // An age equal to ttl is not idle yet; one millisecond more is.
  store("a/exact", now - ttl);
  store("a/older", now - ttl - 1ms);
  store("a/reserved", now - 48h);
  store("a/.default.migrating-7", now - 48h);
  store("b/old", now - 48h);
  // The stray file keeps agent directory b from being empty, so b must survive the loss of its
  // only store, while c goes with its own.
  writeText(root / "b" / "stray-file", "x");
  store("c/old", now - 48h);

  std::vector<std::string> asked;
  int released = 0;
  ReserveStoreFunc reserve = [&](const std::string& path) {
    asked.push_back(fs::path(path).lexically_relative(root).generic_string());
    // A default-constructed reservation means refused.
    if (path.ends_with("reserved")) return StoreReservation{};
    return StoreReservation{[&] { ++released; }, true};
  };
  // A ttl of zero turns pruning off before a reservation is asked for.
  EXPECT_EQ(PruneHermesMemoryStores("", 0s, now, reserve, logger_).removed, 0);
  EXPECT_TRUE(asked.empty());

  PruneResult got = PruneHermesMemoryStores("", ttl, now, reserve, logger_);
  // Removed are the staging directory, a/older, b/old and c/old: 4 times 5 bytes is 20. The stray
  // file is not counted.
  EXPECT_EQ(got.removed, 4);
  EXPECT_EQ(got.bytes, 20);
  EXPECT_EQ(released, 4);
  // a/exact is missing because age is checked before the reservation is asked for; a/reserved was
  // asked for and refused. The order is by name.
  EXPECT_THAT(asked, ElementsAre("a/.default.migrating-7", "a/older", "a/reserved", "b/old", "c/old"));
  EXPECT_TRUE(fs::exists(root / "a" / "exact"));
  EXPECT_TRUE(fs::exists(root / "a" / "reserved"));
  EXPECT_FALSE(fs::exists(root / "a" / "older"));
  EXPECT_TRUE(fs::exists(root / "b" / "stray-file"));
  EXPECT_FALSE(fs::exists(root / "b" / "old"));
  EXPECT_FALSE(fs::exists(root / "c"));
}

}  // namespace
}  // namespace hermes_memory_test
}  // namespace kelm::daemon::execenv
