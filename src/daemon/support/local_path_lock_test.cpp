/*
 * Checks a lock that lets one task at a time hold a given path, using real threads. Uncontended
 * cases call Acquire directly. A contended case starts a Waiter, blocks on its waiting latch until
 * the wait callback has run, then releases the lock, cancels the context or moves a fake clock,
 * and blocks on the done latch before reading the outcome. That order matters because the Waiter's
 * plain fields are written by its own thread.
 */
#include "daemon/support/local_path_lock.h"

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "daemon/support/local_directory.h"
#include "platform/real_path.h"
#include "platform/test_util.h"
#include "support/temp_dir.h"
#include "support/test_latch.h"

namespace kelm::daemon::support {
namespace local_path_lock_test {
namespace {

// Runs Acquire on its own thread and reports, through latches, when the wait
// callback ran and when Acquire returned.
struct Waiter {
  // The thread keeps this and a reference to the locker, so the locker must outlive the Waiter.
  // The tests declare the locker first, and reverse destruction then joins the thread before the
  // locker goes.
  Waiter(LocalPathLocker& locker, Context ctx, std::string path, std::string task)
      : thread([this, &locker, ctx = std::move(ctx), path = std::move(path), task = std::move(task)] {
          auto r = locker.Acquire(ctx, path, task, [this](const std::string& holder) {
            holderSeen = holder;
            callbackThread = std::this_thread::get_id();
            ++callbacks;
            // Counted down after both plain fields are written, so whoever returns from
            // waiting.wait() can read them.
            waiting.count_down();
          });
          if (r) release = *r;
          else err = r.error();
          // Atomic because tests read it while Acquire may still be blocked; release and err are
          // plain and may be read only after done.
          returned = true;
          done.count_down();
        }) {}
  ~Waiter() {
    // Destroying a joinable std::thread terminates the process, so the join is needed even after
    // done, which is counted down just before the thread's function ends.
    if (thread.joinable()) thread.join();
  }
  std::string holderSeen;
  std::thread::id callbackThread;
  std::atomic<int> callbacks{0};
  std::atomic<bool> returned{false};
  test::Latch waiting{1};
  test::Latch done{1};
  PathLockRelease release;
  Error err;
  std::thread thread;  // last: starts after the members it uses exist
};

TEST(LocalPathLocker, RequiresPathAndTask) {
  LocalPathLocker locker;
  auto noPath = locker.Acquire(Background(), "", "t1");
  ASSERT_FALSE(noPath);
  EXPECT_EQ(noPath.error().Message(), "local_directory: realpath required for lock");
  auto noTask = locker.Acquire(Background(), "/p", "");
  ASSERT_FALSE(noTask);
  EXPECT_EQ(noTask.error().Message(), "local_directory: taskID required for lock");
}

TEST(LocalPathLocker, SecondTaskWaitsForTheFirstAndSeesItsID) {
  LocalPathLocker locker;
  bool called = false;
  auto first = locker.Acquire(Background(), "/repo", "task-1", [&](const std::string&) { called = true; });
  ASSERT_TRUE(first);
  EXPECT_FALSE(called);  // a free lock is taken without waiting
  EXPECT_EQ(locker.HolderOf("/repo"), "task-1");
  // Another path is independent.
  auto other = locker.Acquire(Background(), "/repo2", "task-9");
  ASSERT_TRUE(other);
  (*other)();

  Waiter second(locker, Background(), "/repo", "task-2");
  // Without this wait the later check of returned could pass merely because the thread had not
  // reached Acquire yet.
  second.waiting.wait();
  EXPECT_EQ(second.holderSeen, "task-1");
  EXPECT_NE(second.callbackThread, std::this_thread::get_id());
  EXPECT_EQ(second.callbackThread, second.thread.get_id());  // the caller's own thread
  EXPECT_FALSE(second.returned);

  (*first)();
  second.done.wait();
  ASSERT_TRUE(second.release) << second.err.Message();
  EXPECT_EQ(second.callbacks.load(), 1);
  EXPECT_EQ(locker.HolderOf("/repo"), "task-2");

  // A second call of the first release must not free the second's lock.
  (*first)();
  EXPECT_EQ(locker.HolderOf("/repo"), "task-2");
  // The context is already cancelled when Acquire meets the lock task-2 holds, so the call fails
  // here instead of blocking the test's thread.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto third = locker.Acquire(ctx, "/repo", "task-3");
  ASSERT_FALSE(third);
  EXPECT_TRUE(Is(third.error(), ErrCanceled()));

  second.release();
  second.release();
  EXPECT_EQ(locker.HolderOf("/repo"), "");
}

TEST(LocalPathLocker, CancelledWaiterLeavesAtOnceAndNeverHolds) {
  LocalPathLocker locker;
  auto first = locker.Acquire(Background(), "/repo", "task-1");
  ASSERT_TRUE(first);

  auto [ctx, cancel] = WithCancel(Background());
  Waiter second(locker, ctx, "/repo", "task-2");
  second.waiting.wait();
  cancel();
  second.done.wait();  // returns while task-1 still holds the lock
  EXPECT_FALSE(second.release);
  EXPECT_TRUE(Is(second.err, ErrCanceled())) << second.err.Message();
  EXPECT_EQ(locker.HolderOf("/repo"), "task-1");

  (*first)();
  // Had the cancelled task-2 stayed queued, the release could have passed it the lock and task-3
  // would have had to wait.
  bool thirdWaited = false;
  auto third = locker.Acquire(Background(), "/repo", "task-3", [&](const std::string&) { thirdWaited = true; });
  ASSERT_TRUE(third);
  EXPECT_FALSE(thirdWaited);
  EXPECT_EQ(locker.HolderOf("/repo"), "task-3");
  (*third)();
}

TEST(LocalPathLocker, DeadlineEndsTheWait) {
  LocalPathLocker locker;
  auto first = locker.Acquire(Background(), "/repo", "task-1");
  ASSERT_TRUE(first);
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(50), clock);
  Waiter second(locker, ctx, "/repo", "task-2");
  second.waiting.wait();
  // The deadline runs on the fake clock: 49 ms leaves it one short and the next 1 ms reaches 50,
  // so the edge is tested without sleeping.
  clock.Advance(std::chrono::milliseconds(49));
  EXPECT_FALSE(second.returned);
  clock.Advance(std::chrono::milliseconds(1));
  second.done.wait();
  EXPECT_FALSE(second.release);
  EXPECT_TRUE(Is(second.err, ErrDeadlineExceeded())) << second.err.Message();
  cancel();
  (*first)();
}

TEST(LocalPathLocker, TwoSpellingsOfOneDirectoryShareTheLock) {
  kelm::test::TempDir tmp("kelm-pathlock-");
  ASSERT_TRUE(tmp.ok());
  std::filesystem::create_directory(tmp / "repo");
  if (!platform::testing::MakeLink(tmp / "repo", tmp / "alias")) GTEST_SKIP() << platform::testing::kNoLinksReason;
  const std::string viaDir = resolveRealPath(tmp / "repo");
  // Whether ".." is taken from the link or from its target, the parent is the temp directory, so
  // this path ends at repo again.
  const std::string viaLink = resolveRealPath(tmp / "alias/../alias");
  ASSERT_EQ(viaDir, viaLink);

  LocalPathLocker locker;
  auto first = locker.Acquire(Background(), viaDir, "task-1");
  ASSERT_TRUE(first);
  Waiter second(locker, Background(), viaLink, "task-2");
  second.waiting.wait();
  EXPECT_EQ(second.holderSeen, "task-1");
  (*first)();
  second.done.wait();
  ASSERT_TRUE(second.release);
  second.release();
}

TEST(LocalPathLocker, ManyTasksNeverOverlap) {
  LocalPathLocker locker;
  constexpr int kTasks = 50;
  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};
  std::atomic<int> completed{0};
  std::atomic<int> failures{0};
  test::Latch start(kTasks);
  std::vector<std::thread> threads;
  for (int i = 0; i < kTasks; ++i) {
    threads.emplace_back([&, i] {
      // Holds the threads back until all 50 have started, so that they contend for the lock.
      start.arrive_and_wait();
      auto r = locker.Acquire(Background(), "/shared", "task-" + std::to_string(i));
      if (!r) {
        ++failures;
        return;
      }
      int now = ++inside;
      int seen = maxInside.load();
      // A failed exchange reloads seen. With now 2 and seen 1, if another thread has stored 3,
      // seen becomes 3 and the loop ends without lowering the maximum.
      while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
      }
      if (locker.HolderOf("/shared") != "task-" + std::to_string(i)) ++failures;
      std::this_thread::yield();
      // Must come before the release: otherwise the next holder could raise inside to 2 while this
      // thread is still counted, a false overlap.
      --inside;
      ++completed;
      (*r)();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(completed.load(), kTasks);
  EXPECT_EQ(maxInside.load(), 1);
  EXPECT_EQ(locker.HolderOf("/shared"), "");
}

}  // namespace
}  // namespace local_path_lock_test
}  // namespace kelm::daemon::support
