#include "platform/file_lock.h"

#include <atomic>
#include <filesystem>
#include <thread>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/test_util.h"

namespace kelm::platform {
namespace file_lock_test {
namespace {

namespace fs = std::filesystem;

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch_.ok()); }
  testing::ScratchDir scratch_{"kelm-lock-"};
  const fs::path& dir_ = scratch_.path();
};

TEST_F(FileLockTest, SecondHandleInOneProcessIsRefusedUntilTheFirstLetsGo) {
  std::string path = (dir_ / "x.lock").string();
  auto a = OpenLockFile(path);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  auto b = OpenLockFile(path);
  ASSERT_TRUE(b.has_value());

  ASSERT_EQ(LockFileExclusiveNonBlocking(*a), Result<bool>(true));
  // Per-process locks would let this one through; the lock must belong to
  // the open file.
  EXPECT_EQ(LockFileExclusiveNonBlocking(*b), Result<bool>(false));

  ASSERT_TRUE(UnlockFile(*a).has_value());
  EXPECT_EQ(LockFileExclusiveNonBlocking(*b), Result<bool>(true));
  EXPECT_EQ(LockFileExclusiveNonBlocking(*a), Result<bool>(false));

  // Closing ends the lock too.
  ReleaseLockFile(*b);
  EXPECT_FALSE(b->IsOpen());
  EXPECT_EQ(LockFileExclusiveNonBlocking(*a), Result<bool>(true));
  ReleaseLockFile(*b);  // a second release does nothing
}

TEST_F(FileLockTest, OpeningKeepsContentsAndRefusesALink) {
  std::string path = (dir_ / "x.lock").string();
  std::ofstream(path) << "keep";
  auto f = OpenLockFile(path);
  ASSERT_TRUE(f.has_value());
  f->Close();
  EXPECT_EQ(*ReadFile(path), "keep");

  if (!testing::MakeLink(dir_ / "elsewhere", dir_ / "link.lock")) GTEST_SKIP() << testing::kNoLinksReason;
  auto viaLink = OpenLockFile((dir_ / "link.lock").string());
  ASSERT_FALSE(viaLink.has_value());
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

TEST_F(FileLockTest, AClosedFileIsAnErrorNotHeldElsewhere) {
  LockFile closed;
  auto r = LockFileExclusiveNonBlocking(closed);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(UnlockFile(closed).has_value());
}

TEST_F(FileLockTest, WaitingLockIsTakenOnceTheHolderLetsGo) {
  std::string path = (dir_ / "w.lock").string();
  auto a = OpenLockFile(path);
  auto b = OpenLockFile(path);
  auto c = OpenLockFile(path);
  ASSERT_TRUE(a && b && c);
  ASSERT_EQ(LockFileExclusiveNonBlocking(*a), Result<bool>(true));

  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    ASSERT_TRUE(LockFileExclusiveWait(*b).has_value());
    taken = true;
  });
  // The waiter cannot have the lock while a holds it.
  EXPECT_FALSE(taken.load());
  ReleaseLockFile(*a);
  waiter.join();
  EXPECT_TRUE(taken.load());
  EXPECT_EQ(LockFileExclusiveNonBlocking(*c), Result<bool>(false));
  ReleaseLockFile(*b);
  EXPECT_EQ(LockFileExclusiveNonBlocking(*c), Result<bool>(true));

  LockFile closed;
  EXPECT_FALSE(LockFileExclusiveWait(closed).has_value());
}

// The holder's record is readable through other handles while the lock is
// held (Windows refuses them the locked byte itself), a new record replaces
// a longer old one whole, and reading never creates the file.
TEST_F(FileLockTest, TheHoldersRecordIsReadWhileItHoldsTheLock) {
  std::string path = (dir_ / "r.lock").string();
  auto holder = OpenLockFile(path);
  auto other = OpenLockFile(path);
  ASSERT_TRUE(holder && other);
  ASSERT_EQ(LockFileExclusiveNonBlocking(*holder), Result<bool>(true));
  EXPECT_EQ(ReadLockFileRecord(path, 64), Result<std::string>(""));

  ASSERT_TRUE(WriteLockFileRecord(*holder, "1234567").has_value());
  EXPECT_EQ(ReadLockFileRecord(path, 64), Result<std::string>("1234567"));
  ASSERT_TRUE(WriteLockFileRecord(*holder, "89").has_value());
  EXPECT_EQ(ReadLockFileRecord(path, 64), Result<std::string>("89"));
  EXPECT_EQ(ReadLockFileRecord(path, 1), Result<std::string>("8"));
  // Writing the record leaves the lock as it was.
  EXPECT_EQ(LockFileExclusiveNonBlocking(*other), Result<bool>(false));
  ReleaseLockFile(*holder);
  EXPECT_EQ(ReadLockFileRecord(path, 64), Result<std::string>("89"));

  LockFile closed;
  EXPECT_FALSE(WriteLockFileRecord(closed, "1").has_value());
  auto missing = ReadLockFileRecord((dir_ / "none.lock").string(), 64);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().Message();
  EXPECT_FALSE(fs::exists(dir_ / "none.lock"));
}

}  // namespace
}  // namespace file_lock_test
}  // namespace kelm::platform
