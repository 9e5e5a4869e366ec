/*
 * Runs the whole life of a task's temporary directory on a real file system: it is claimed through
 * a lock file inside it, classified, removed, and collected in bulk by a prune over the base
 * directory. The locks conflict although everything happens in one process, because each attempt
 * opens the file anew. The fixture gives a test its own base directory and a logger whose records
 * can be read back. Removal failures are injected through replaceable operations, and age is
 * simulated by rewriting modification times just before the prune.
 */
#include "daemon/execenv/prepare/task_temp.h"

#include <filesystem>
#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/links.h"
#include "platform/remove_all.h"
#include "platform/test_util.h"
#include "support/temp_dir.h"

namespace kelm::daemon::execenv {
namespace task_temp_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Creates missing parents first, so a nested file takes one call. Binary mode keeps the size on
// disk equal to body.size(), which the byte totals of the prune tests depend on.
void put(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

// Names of one level only, hidden ones included, so comparing with a set of one name also proves
// that no claiming file was left behind.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Sets the modification time of everything below dir, dir included.
void ageTree(const fs::path& dir, std::chrono::hours by) {
  // The platform's call: std::filesystem cannot set a directory's times on
  // Windows.
  const auto when = std::chrono::system_clock::now() - by;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Links are skipped, so no time is set through one on something outside dir.
    if (!e.is_symlink()) {
      ASSERT_TRUE(platform::Chtimes(e.path().string(), when, when));
    }
  }
  // The iterator does not yield dir itself, so it gets its own call. Callers finish writing before
  // they age a tree, because a new entry would renew its directory's time. ASSERT_TRUE ends only
  // this helper, not the calling test.
  ASSERT_TRUE(platform::Chtimes(dir.string(), when, when));
}

// True when a fresh descriptor in this process can take the lock.
bool lockable(const fs::path& file) {
  // Opening creates a missing file, so a test that cares whether the lock file exists checks that
  // before it probes. The probe's own lock has to end with f, since one test prunes the same
  // directory right afterwards.
  auto f = openLockFile(file.string());
  if (!f) return false;
  auto locked = lockFileExclusiveNonBlocking(*f);
  return locked && *locked;
}

class TaskTempTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }
  fs::path base() const { return tmp_.path() / "tmp"; }
  fs::path mk(const std::string& name) {
    fs::create_directories(base() / name);
    return base() / name;
  }
  // Ages are measured against the clock at the call. With a legacyTTL of 0s, directories without a
  // lock file are only counted, not reclaimed.
  PruneTaskTempDirsResult prune(Duration legacyTTL) {
    return PruneTaskTempDirs(base().string(), legacyTTL, std::chrono::system_clock::now(), &logger_);
  }

  test::TempDir tmp_{"kelm-tasktemp-"};
  // Declared before logger_, which is built from it: members are initialized in declaration order.
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
  Logger logger_{capture_};
};

TEST_F(TaskTempTest, LockPublishesOneLockFileThatConflictsInThisProcess) {
  const fs::path dir = mk("kelm-task-a");
  auto lock = LockTaskTempDir(dir.string());
  ASSERT_TRUE(lock) << lock.error().Message();
  EXPECT_EQ(entries(dir), std::set<std::string>{".task_lock"});
  EXPECT_FALSE(lockable(dir / ".task_lock"));
  // The numbers are the classification: 0 is leave alone (held, or the lock could not be
  // examined), 1 is a lock file that nobody holds, 2 is no lock file at all.
  EXPECT_EQ(classifyTaskTempDir(dir.string(), nullptr), 0);

  // Releasing lets go of the lock but leaves the file, which is why the directory now counts as 1
  // and not as 2.
  ReleaseTaskTempLock(*lock);
  EXPECT_EQ(classifyTaskTempDir(dir.string(), nullptr), 1);
  ASSERT_TRUE(RemoveTaskTempDir(dir.string()));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(RemoveTaskTempDir(dir.string()));  // already gone
}

TEST_F(TaskTempTest, ASecondLockOfAHeldDirectoryFailsAndAStaleLockIsReplaced) {
  const fs::path dir = mk("kelm-task-held");
  auto first = LockTaskTempDir(dir.string());
  ASSERT_TRUE(first) << first.error().Message();
  // The failed claim must leave the first holder's file in place; a replaced file would look free
  // to others while the first task still runs.
  auto second = LockTaskTempDir(dir.string());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "task temp dir " + dir.string() + " is already locked");
  EXPECT_EQ(entries(dir), std::set<std::string>{".task_lock"});
  EXPECT_FALSE(lockable(dir / ".task_lock"));  // still the first holder's

  ReleaseTaskTempLock(*first);
  // This claim meets the unheld .task_lock of the first holder, not an empty directory.
  auto third = LockTaskTempDir(dir.string());
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_FALSE(lockable(dir / ".task_lock"));
  ReleaseTaskTempLock(*third);
}

TEST_F(TaskTempTest, AClaimingFileHeldElsewhereFailsAndLeavesNoClaimingFile) {
  const fs::path dir = mk("kelm-task-b");
  // Holding the claiming file by hand plays a second claimer caught halfway, before any .task_lock
  // exists.
  auto other = openLockFile((dir / ".task_lock.claiming").string());
  ASSERT_TRUE(other);
  ASSERT_TRUE(lockFileExclusiveNonBlocking(*other).value());
  auto lock = LockTaskTempDir(dir.string());
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().Message(), "task temp dir " + dir.string() + " is already locked");
#ifdef _WIN32
  // A file removed while another handle holds it open keeps its name there
  // until that handle closes.
  other->Close();
#endif
  EXPECT_TRUE(entries(dir).empty());

  // The directory is not created on demand, and the message differs from the one for a lock held
  // by another.
  auto missing = LockTaskTempDir((base() / "kelm-task-missing").string());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("open task temp dir lock for "));
}

TEST_F(TaskTempTest, RemovalNeverFollowsAPlantedLink) {
  // A sibling of base(), so only a removal that goes through the link could reach precious.txt.
  const fs::path outside = tmp_.path() / "outside";
  put(outside / "precious.txt", "keep me");
  const fs::path dir = mk("kelm-task-c");
  if (!platform::testing::MakeLink(outside, dir / "link")) GTEST_SKIP() << platform::testing::kNoLinksReason;
  put(dir / "sub" / "f.txt", "x");
  put(dir / ".task_lock", "");
  ASSERT_TRUE(RemoveTaskTempDir(dir.string()));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(outside / "precious.txt"));
}

// Removal failures are injected (tests may run as root, where permissions
// cannot make a removal fail).
TEST_F(TaskTempTest, AFailedRemovalKeepsTheDirectoryReclaimable) {
  // The lock file has to go last. Were it gone while "stuck" remained, the directory would
  // classify as 2, which a prune with 0s merely counts, and nothing would reclaim it.
  const fs::path dir = mk("kelm-task-d");
  put(dir / ".task_lock", "");
  put(dir / "stuck", "x");
  put(dir / "other", "y");
  const Error denied = platform::MakePathError("unlinkat", (dir / "stuck").string(), EACCES);
  taskTempRemoveOps ops;
  ops.removeAll = [&](const std::string& p) -> Status {
    if (p == (dir / "stuck").string()) return Fail(denied);
    return platform::RemoveAll(p);
  };
  auto st = removeTaskTempDirWith(dir.string(), ops);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), denied);
  EXPECT_TRUE(fs::exists(dir / ".task_lock"));

  // The directory itself cannot go: the lock file comes back.
  taskTempRemoveOps dirStuck;
  // A directory must be empty before it can be removed, so by the time this fails the lock file is
  // already gone and has to be put back.
  dirStuck.remove = [&](const std::string& p) -> Status {
    if (p == dir.string()) return Fail(platform::MakePathError("remove", p, EBUSY));
    return platform::Remove(p);
  };
  st = removeTaskTempDirWith(dir.string(), dirStuck);
  ASSERT_FALSE(st);
  EXPECT_EQ(entries(dir), std::set<std::string>{".task_lock"});
  EXPECT_TRUE(lockable(dir / ".task_lock"));

  // The next collection finds it stale and finishes the job.
  auto r = prune(0s);
  EXPECT_EQ(r.removed, 1);
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(TaskTempTest, ClassifyTellsTheThreeStates) {
  const fs::path preLock = mk("kelm-task-pre");
  const fs::path stale = mk("kelm-task-stale");
  put(stale / ".task_lock", "");
  const fs::path busy = mk("kelm-task-busy");
  auto held = LockTaskTempDir(busy.string());
  ASSERT_TRUE(held);
  const fs::path notDir = base() / "kelm-task-file";
  put(notDir, "");
  EXPECT_EQ(classifyTaskTempDir(preLock.string(), &logger_), 2);
  EXPECT_EQ(classifyTaskTempDir(stale.string(), &logger_), 1);
  EXPECT_TRUE(lockable(stale / ".task_lock"));  // classification let go at once
  EXPECT_EQ(classifyTaskTempDir(busy.string(), &logger_), 0);
  // The three ordinary states are silent, so a record found below can only come from the lock that
  // could not be examined.
  EXPECT_TRUE(capture_->Records().empty());
#ifdef _WIN32
  // Windows answers "path not found" for a name below a file, which is the
  // platform's "missing": the lock is absent, like a pre-lock directory's.
  EXPECT_EQ(classifyTaskTempDir(notDir.string(), &logger_), 2);
  EXPECT_TRUE(capture_->Records().empty());
#else
  // POSIX answers "not a directory", which is no proof the lock is absent.
  EXPECT_EQ(classifyTaskTempDir(notDir.string(), &logger_), 0);
  auto rec = capture_->Find("execenv: task temp dir lock unreadable; leaving it alone");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, LogLevel::kDebug);
  ASSERT_NE(rec->Find("dir"), nullptr);
  EXPECT_EQ(rec->Find("dir")->Text(), notDir.string());
#endif

  EXPECT_FALSE(taskTempDirHoldsContent(preLock.string()));
  // A claiming file is not content: a directory holding nothing else may belong to a task that is
  // just claiming it.
  put(preLock / ".task_lock.claiming", "");
  EXPECT_FALSE(taskTempDirHoldsContent(preLock.string()));
  put(preLock / "x", "");
  EXPECT_TRUE(taskTempDirHoldsContent(preLock.string()));
  // A directory that cannot be listed counts as having no content, which keeps it from being
  // reclaimed on age.
  EXPECT_FALSE(taskTempDirHoldsContent((base() / "kelm-task-missing").string()));
}

TEST_F(TaskTempTest, PruneRemovesStaleKeepsHeldAndCountsPreLockByDefault) {
  const fs::path stale = mk("kelm-task-stale");
  put(stale / ".task_lock", "");
  // 1000 bytes here and 234 below make the expected 1234; the lock files are empty and directories
  // add nothing.
  put(stale / "data.bin", std::string(1000, 'x'));
  put(stale / "sub" / "more.bin", std::string(234, 'y'));
  const fs::path fresh = mk("kelm-task-fresh-stale");
  put(fresh / ".task_lock", "");
  ageTree(stale, 1h);  // age does not matter for stale directories

  const fs::path busy = mk("kelm-task-busy");
  auto held = LockTaskTempDir(busy.string());
  ASSERT_TRUE(held);
  put(busy / "work.txt", "w");
  // 24 * 30h is 720 hours, or 30 days: the held lock must protect the directory however old it
  // looks.
  ageTree(busy, 24 * 30h);

  const fs::path preEmpty = mk("kelm-task-pre-empty");
  const fs::path preFull = mk("kelm-task-pre-full");
  put(preFull / "old.txt", "old");
  ageTree(preFull, 24 * 30h);

  // Never touched: a file with the prefix, a directory named otherwise, a
  // link with the prefix to a stale-looking directory.
  put(base() / "kelm-task-file", "");
  const fs::path otherName = mk("other-dir");
  put(otherName / ".task_lock", "");
  const fs::path target = tmp_.path() / "target";
  // Unheld, so a prune that followed the link would take this directory for a stale one.
  put(target / ".task_lock", "");
  if (!platform::testing::MakeLink(target, base() / "kelm-task-link")) {
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }

  auto r = prune(0s);
  // The two are stale and fresh, one an hour old and one just written.
  EXPECT_EQ(r.removed, 2);
  EXPECT_EQ(r.bytes, 1234);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(busy / "work.txt"));
  EXPECT_TRUE(fs::exists(preEmpty));
  EXPECT_TRUE(fs::exists(preFull / "old.txt"));
  EXPECT_TRUE(fs::exists(base() / "kelm-task-file"));
  EXPECT_TRUE(fs::exists(otherName / ".task_lock"));
  EXPECT_TRUE(fs::exists(target / ".task_lock"));

  auto records = capture_->Records();
  // One summary record for the whole run; held directories and skipped names are not logged.
  ASSERT_EQ(records.size(), 1u);
  const LogRecord& rec = records[0];
  EXPECT_EQ(rec.message, "gc: pre-lock task temp dirs left in place");
  EXPECT_EQ(rec.level, LogLevel::kInfo);
  EXPECT_EQ(rec.Find("base")->Text(), base().string());
  // preEmpty and preFull: the count takes in directories without content too.
  EXPECT_EQ(rec.Find("count")->Text(), "2");
  EXPECT_EQ(rec.Find("hint")->Text(), "set KELM_GC_TASK_TEMP_LEGACY_TTL to reclaim them on age");
}

TEST_F(TaskTempTest, LegacyTTLReclaimsOnlyOldPreLockDirectoriesWithContent) {
  const fs::path old = mk("kelm-task-old");
  // 40 bytes here and 2 in the nested file give the expected 42, and at 48 hours the whole tree is
  // past the 24-hour limit.
  put(old / "a.txt", std::string(40, 'a'));
  put(old / "nested" / "b.txt", std::string(2, 'b'));
  ageTree(old, 48h);
  const fs::path recent = mk("kelm-task-recent");
  put(recent / "a.txt", "a");
  ageTree(recent, 1h);
  // Old enough but empty, which looks the same as a directory just made whose lock is still to
  // come, so age alone does not condemn it.
  const fs::path empty = mk("kelm-task-empty");
  ageTree(empty, 48h);
  // Only a claiming file: a claim under way, never reclaimed as pre-lock.
  const fs::path claiming = mk("kelm-task-claiming");
  put(claiming / ".task_lock.claiming", "");
  ageTree(claiming, 48h);

  auto r = prune(24h);
  EXPECT_EQ(r.removed, 1);
  EXPECT_EQ(r.bytes, 42);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(recent / "a.txt"));
  EXPECT_TRUE(fs::exists(empty));
  EXPECT_TRUE(fs::exists(claiming / ".task_lock.claiming"));
  // With a TTL set the hint would be pointless, so it is not logged although three directories
  // stay.
  EXPECT_FALSE(capture_->Find("gc: pre-lock task temp dirs left in place"));
}

TEST_F(TaskTempTest, AnUnreadableBaseReclaimsNothing) {
  auto r = PruneTaskTempDirs((base() / "missing").string(), 0s, std::chrono::system_clock::now(), nullptr);
  EXPECT_EQ(r.removed, 0);
  EXPECT_EQ(r.bytes, 0);
}

}  // namespace
}  // namespace task_temp_test
}  // namespace kelm::daemon::execenv
