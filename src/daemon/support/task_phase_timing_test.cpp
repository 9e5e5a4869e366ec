/*
 * Checks the task phase recorder with a clock that moves only when a test advances it, so elapsed
 * times can be compared exactly. A capturing log handler keeps the records, and the tests compare
 * them with the samples Mark returns. The last test marks from several threads at once.
 */
#include "daemon/support/task_phase_timing.h"

#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"

namespace kelm::daemon::support {
namespace task_phase_timing_test {
namespace {

using namespace std::chrono_literals;

class TaskPhaseRecorderTest : public ::testing::Test {
 protected:
  // The recorder keeps a reference to clock_, so it must not outlive the fixture.
  std::shared_ptr<taskPhaseRecorder> NewRecorder(bool withLogger = true) {
    return newTaskPhaseRecorder(withLogger ? std::optional<Logger>(Logger(capture_)) : std::nullopt, clock_);
  }
  // The logged (phase, phase_elapsed_ms, total_elapsed_ms) of every record.
  std::vector<std::tuple<std::string, std::string, std::string>> Logged() const {
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    for (const auto& r : capture_->Records()) {
      EXPECT_EQ(r.message, "task phase recorded");
      EXPECT_EQ(r.level, LogLevel::kInfo);
      out.emplace_back(r.Find("task_phase")->Text(), r.Find("phase_elapsed_ms")->Text(),
                       r.Find("total_elapsed_ms")->Text());
    }
    return out;
  }

  FakeClock clock_;
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
};

TEST_F(TaskPhaseRecorderTest, LogsEachPhaseOnceWithTruncatedMilliseconds) {
  auto rec = NewRecorder();
  EXPECT_EQ(rec->Mark(taskPhaseClaimed), (taskPhaseSample{"claimed", 0ms, 0ms}));
  clock_.Advance(40ms);
  rec->Mark(taskPhasePrepareStarted);
  clock_.Advance(210ms);
  EXPECT_EQ(rec->Mark(taskPhaseSkillsReady), (taskPhaseSample{"skills_ready", 210ms, 250ms}));
  // A repeat records nothing and leaves the previous time where it was.
  clock_.Advance(100ms);
  EXPECT_EQ(rec->Mark(taskPhasePrepareStarted), taskPhaseSample{});
  clock_.Advance(1900us);
  // Measured from skills_ready, since the repeat did not count: 100 ms plus 1.9 ms is 101.9 ms,
  // and 250 ms before that makes 351.9 ms. The sample keeps the microseconds; the log shows 101
  // and 351.
  EXPECT_EQ(rec->Mark(taskPhaseEnvironmentReady), (taskPhaseSample{"environment_ready", 101900us, 351900us}));

  using T = std::tuple<std::string, std::string, std::string>;
  EXPECT_EQ(Logged(), (std::vector<T>{{"claimed", "0", "0"},
                                      {"prepare_started", "40", "40"},
                                      {"skills_ready", "210", "250"},
                                      {"environment_ready", "101", "351"}}));
}

TEST_F(TaskPhaseRecorderTest, SubMillisecondTruncates) {
  auto rec = NewRecorder();
  clock_.Advance(1900us);
  rec->Mark(taskPhaseClaimed);
  ASSERT_EQ(Logged().size(), 1u);
  // 1.9 ms is logged as 1, where rounding would give 2.
  EXPECT_EQ(std::get<1>(Logged()[0]), "1");
  EXPECT_EQ(std::get<2>(Logged()[0]), "1");
}

TEST_F(TaskPhaseRecorderTest, WithoutLoggerStillRecords) {
  auto rec = NewRecorder(false);
  clock_.Advance(5ms);
  EXPECT_EQ(rec->Mark(taskPhaseClaimed), (taskPhaseSample{"claimed", 5ms, 5ms}));
  EXPECT_EQ(rec->Mark(taskPhaseClaimed), taskPhaseSample{});
  EXPECT_TRUE(capture_->Records().empty());
}

TEST_F(TaskPhaseRecorderTest, ContextCarriesTheRecorder) {
  // No recorder: marking does nothing.
  EXPECT_EQ(markTaskPhase(Background(), taskPhaseClaimed), taskPhaseSample{});
  // The cast selects the overload that takes a recorder pointer.
  EXPECT_EQ(markTaskPhase(static_cast<taskPhaseRecorder*>(nullptr), taskPhaseClaimed), taskPhaseSample{});
  EXPECT_EQ(taskPhaseRecorderFromContext(Background()), nullptr);

  auto rec = NewRecorder();
  Context ctx = withTaskPhaseRecorder(Background(), rec);
  // A derived context must still find the recorder, since the code that marks may hold only a
  // child.
  auto [child, cancel] = WithCancel(ctx);
  EXPECT_EQ(taskPhaseRecorderFromContext(child), rec.get());
  clock_.Advance(7ms);
  EXPECT_EQ(markTaskPhase(child, taskPhaseRuntimeStarted), (taskPhaseSample{"runtime_started", 7ms, 7ms}));
  // Already marked through the context, so this shows that both ways reach the same recorder.
  EXPECT_EQ(rec->Mark(taskPhaseRuntimeStarted), taskPhaseSample{});
  cancel();
}

TEST_F(TaskPhaseRecorderTest, ConcurrentMarksOfOnePhaseLogOnce) {
  auto rec = NewRecorder();
  std::atomic<int> recorded{0};
  {
    // The threads join when this vector goes out of scope, so the checks after the block see the
    // final counts.
    std::vector<std::jthread> readers;
    for (int i = 0; i < 8; ++i) {
      readers.emplace_back([&] {
        for (int j = 0; j < 100; ++j) {
          // A mark that came too late gets the zero sample, whose phase is empty.
          if (!rec->Mark(taskPhaseFirstOutputReceived).Phase.empty()) ++recorded;
          rec->Mark(taskPhaseFirstToolUse);
        }
      });
    }
  }
  // One success out of 800 attempts.
  EXPECT_EQ(recorded.load(), 1);
  // One record for each of the two phases.
  EXPECT_EQ(capture_->Count("task phase recorded"), 2u);
}

}  // namespace
}  // namespace task_phase_timing_test
}  // namespace kelm::daemon::support
