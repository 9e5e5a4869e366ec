/*
 * Checks that ListenForStopSignals puts the earlier SIGINT and SIGTERM handling back, both when
 * its watcher thread cannot start and when a working listener is ended. The test installs its own
 * handler first, compares what sigaction reports after each step, and finally restores the
 * handlers it found, since they belong to the whole process.
 */
#include "platform/stop_signals.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "base/thread_start.h"

namespace kelm::platform {
namespace {

void markingHandler(int) {}

TEST(StopSignals, NoListeningThreadLeavesTheEarlierHandlingInPlace) {
  // A handler of our own, so "restored" is told apart from "never changed".
  struct sigaction mine {}, oldInt {}, oldTerm {};
  mine.sa_handler = markingHandler;
  sigemptyset(&mine.sa_mask);
  ASSERT_EQ(::sigaction(SIGINT, &mine, &oldInt), 0);
  ASSERT_EQ(::sigaction(SIGTERM, &mine, &oldTerm), 0);

  bool called = false;
  {
    // Lasts for this block only, so that the second listener below can start its thread.
    ScopedThreadLimit limit(0);
    auto unlisten = ListenForStopSignals([&] { called = true; });
    ASSERT_FALSE(unlisten.has_value());
    EXPECT_EQ(unlisten.error().Message(), "start thread: Resource temporarily unavailable");
  }
  struct sigaction nowInt {}, nowTerm {};
  ::sigaction(SIGINT, nullptr, &nowInt);
  ::sigaction(SIGTERM, nullptr, &nowTerm);
  EXPECT_EQ(nowInt.sa_handler, &markingHandler);
  EXPECT_EQ(nowTerm.sa_handler, &markingHandler);

  // And a later listener works as ever.
  auto unlisten = ListenForStopSignals([&] { called = true; });
  ASSERT_TRUE(unlisten.has_value()) << unlisten.error().Message();
  ::sigaction(SIGTERM, nullptr, &nowTerm);
  EXPECT_NE(nowTerm.sa_handler, &markingHandler) << "listening";
  (*unlisten)();
  ::sigaction(SIGTERM, nullptr, &nowTerm);
  EXPECT_EQ(nowTerm.sa_handler, &markingHandler);
  // Ending the listener wakes the watcher through the same pipe a signal uses; that byte must not
  // count as a stop.
  EXPECT_FALSE(called);
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
}

}  // namespace
}  // namespace kelm::platform
