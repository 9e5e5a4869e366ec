#include "daemon/task/prep/task_temp_dir.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/execenv/prepare/task_temp.h"
#include "support/temp_dir.h"

namespace kelm::daemon::task {
namespace task_temp_dir_test {
namespace {

namespace fs = std::filesystem;

TEST(EnsureTaskTempDir, PresenceChecksInOrder) {
  test::TempDir base;
  struct Case {
    std::string root, ws, task, want;
  };
  const Case cases[] = {
      {" ", "", "", "env root is empty"},
      {"/r", "\t", "", "workspace id is empty"},
      {"/r", "w", " ", "task id is empty"},
  };
  for (const Case& c : cases) {
    auto got = ensureTaskTempDirWith(c.root, c.ws, c.task, base.str(), execenv::LockTaskTempDir);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
  }
  EXPECT_TRUE(fs::is_empty(base.path()));
}

TEST(EnsureTaskTempDir, PrivateLockedDirectory) {
  test::TempDir base;
  auto got = ensureTaskTempDirWith("/env/root", "ws", "task", base.str(), execenv::LockTaskTempDir);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const fs::path dir = got->path;
  EXPECT_EQ(dir.parent_path(), base.path());
  EXPECT_THAT(dir.filename().string(), ::testing::StartsWith("kelm-task-"));
  EXPECT_GT(dir.filename().string().size(), std::string("kelm-task-").size());
  // None of the identifiers becomes part of the path.
  EXPECT_THAT(dir.string(), ::testing::Not(::testing::HasSubstr("task-task")));
#ifndef _WIN32  // Windows keeps no POSIX mode bits
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  EXPECT_TRUE(fs::exists(dir / ".task_lock"));

  // The lock is held by this run: a second lock on it, even from this
  // process (the collector runs in the daemon too), fails.
  auto second = execenv::openLockFile((dir / ".task_lock").string());
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  auto locked = execenv::lockFileExclusiveNonBlocking(*second);
  ASSERT_TRUE(locked.has_value()) << locked.error().Message();
  EXPECT_FALSE(*locked);
  EXPECT_EQ(execenv::classifyTaskTempDir(dir.string(), nullptr), 0);  // in use
  execenv::releaseLockFile(*second);

  // Two runs never share a directory.
  auto other = ensureTaskTempDirWith("/env/root", "ws", "task", base.str(), execenv::LockTaskTempDir);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->path, got->path);

  execenv::ReleaseTaskTempLock(got->lockFile);
  execenv::ReleaseTaskTempLock(other->lockFile);
  EXPECT_EQ(execenv::classifyTaskTempDir(dir.string(), nullptr), 1);  // stale once released
}

TEST(EnsureTaskTempDir, RemovedWhenLockingFails) {
  test::TempDir base;
  std::string seen;
  auto failingLock = [&](const std::string& dir) -> Result<execenv::LockFile> {
    seen = dir;
    // Something already written into the directory goes with it.
    fs::create_directory(fs::path(dir) / "sub");
    return Fail(Errorf("lock task temp dir {}: boom", dir));
  };
  auto got = ensureTaskTempDirWith("/env/root", "ws", "task", base.str(), failingLock);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "lock task temp dir " + seen + ": boom");
  EXPECT_FALSE(seen.empty());
  EXPECT_FALSE(fs::exists(seen));
  EXPECT_TRUE(fs::is_empty(base.path()));
}

}  // namespace
}  // namespace task_temp_dir_test
}  // namespace kelm::daemon::task
