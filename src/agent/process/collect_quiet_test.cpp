#include "agent/process/collect_quiet.h"

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/process/command.h"
#include "agent/process/process_tree.h"
#include "base/log.h"
#include "support/fake_agents.h"
#include "support/local_checks.h"
#include "support/process_group.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::agent {
namespace collect_quiet_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kHalf = "{\"items\":";
const std::string kDoc = "{\"items\":[1,2]}";

TEST(JSONOutputCompleteTest, AcceptsOnlyOneWholeValue) {
  struct Case {
    std::string out;
    bool want;
  } cases[] = {
      {"", false},
      {" \n\t ", false},
      {kDoc, true},
      {"\n  " + kDoc + "\r\n", true},
      {kHalf, false},
      {"[1, 2", false},
      {"[]", true},
      {"42", true},
      {"\"text\"", true},
      {"{} {}", false},
      {"{\"a\":1},", false},
      {"nul", false},
      {"not json", false},
      {"{\"a\":\"caf\xe9\"}", true},
      {std::string("{}\0{\"more\":", 10), false},
  };
  for (const auto& c : cases) EXPECT_EQ(JSONOutputComplete(c.out), c.want) << c.out;
}

TEST(OutputBufferTest, KeepsHeadOrTailWithinItsLimit) {
  struct Case {
    std::size_t max;
    bool tail;
    std::vector<std::string> chunks;
    std::string want;
    bool overflow;
  } cases[] = {
      {0, false, {"abc", "defgh"}, "abcdefgh", false},
      {4, false, {"ab", "cd"}, "abcd", false},
      {4, false, {"abc", "def"}, "abcd", true},
      {4, false, {"abcd", "e"}, "abcd", true},  // already full
      {4, false, {"abcdefgh"}, "abcd", true},
      {4, true, {"ab", "cd"}, "abcd", false},
      {4, true, {"abc", "def"}, "cdef", false},
      {4, true, {"abcdefgh", "i"}, "fghi", false},
  };
  FakeClock clock;
  for (const auto& c : cases) {
    outputBuffer b(c.max, c.tail);
    for (const auto& ch : c.chunks) b.append(ch, clock.Now());
    EXPECT_EQ(b.snapshot(), c.want) << c.max << " tail=" << c.tail;
    EXPECT_EQ(b.overflowed(), c.overflow) << c.want;
  }
}

TEST(OutputBufferTest, IdleCountsFromTheLastChunk) {
  FakeClock clock;
  outputBuffer b(0, false);
  EXPECT_EQ(b.idleFor(clock.Now()).second, false);
  b.append("a", clock.Now());
  clock.Advance(300ms);
  b.append("b", clock.Now());
  clock.Advance(120ms);
  auto [idle, wrote] = b.idleFor(clock.Now());
  EXPECT_TRUE(wrote);
  EXPECT_EQ(idle, Duration(120ms));
}

TEST(CollectOverflowTest, WrappedErrorKeepsTheFixedValue) {
  Error err = collectStdoutOverflowErr();
  EXPECT_EQ(err.Message(), "collected stdout exceeded its limit (8388608 bytes)");
  EXPECT_TRUE(Is(err, ErrCollectStdoutOverflow()));
  EXPECT_FALSE(Is(Error::New("collected stdout exceeded its limit"), ErrCollectStdoutOverflow()));
}

// Moves a fake clock forward in small steps while the code under test runs,
// so its second-long waits pass in a fraction of that in real time. The
// clean-up's bounds are waits for real processes to end and pipes to drain:
// a test that checks the clean-up converged (no warning) runs the clock no
// faster than real time (step 1ms), or a slow host would read as a fault.
class ClockDriver {
 public:
  // step: fake time per real millisecond or more (a sleep may last longer).
  explicit ClockDriver(FakeClock& clock, Duration step = 10ms)
      : thread_([&clock, step](std::stop_token stop) {
          while (!stop.stop_requested()) {
            clock.Advance(step);
            std::this_thread::sleep_for(1ms);
          }
        }) {}

 private:
  std::jthread thread_;
};

// A fake clock that tells the test who read the time. Time moves only on
// the test's own thread here (its readings are timers firing), so the run's
// thread reads it to judge output idle on a tick, and every other reading
// is a reader stamping a chunk of output it has just taken in.
class StampWatchClock : public Clock {
 public:
  TimePoint Now() override {
    const auto id = std::this_thread::get_id();
    {
      std::lock_guard lock(mu_);
      if (id == loop_) {
        ++loop_readings_;
      } else if (id != test_) {
        ++stamps_;
      }
    }
    read_.notify_all();
    return fake.Now();
  }
  std::uint64_t ScheduleAfter(Duration d, std::function<void()> fn) override {
    return fake.ScheduleAfter(d, std::move(fn));
  }
  bool Unschedule(std::uint64_t id) override { return fake.Unschedule(id); }

  // The thread the collector's loop runs on; set before time first moves.
  void SetLoop(std::thread::id id) {
    std::lock_guard lock(mu_);
    loop_ = id;
  }
  // Wait until more than n chunks were stamped, or the loop read the time
  // more than n times; false only at the hang guard.
  bool WaitStampsPast(std::uint64_t n) { return waitFor([&] { return stamps_ > n; }); }
  bool WaitLoopReadingsPast(std::uint64_t n) { return waitFor([&] { return loop_readings_ > n; }); }

  FakeClock fake;

 private:
  template <class F>
  bool waitFor(F cond) {
    std::unique_lock lock(mu_);
    return read_.wait_for(lock, test::kHangGuard, cond);
  }

  std::mutex mu_;
  std::condition_variable read_;
  std::thread::id test_ = std::this_thread::get_id();
  std::thread::id loop_;
  std::uint64_t stamps_ = 0;
  std::uint64_t loop_readings_ = 0;
};


class CollectQuietTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::kelm::test::MakeTempDir("kelm-collect-");
    ASSERT_FALSE(dir_.empty());
    saved_logger_ = DefaultLogger();
    SetDefaultLogger(Logger(capture_));
  }
  void TearDown() override {
    SetDefaultLogger(saved_logger_);
    collectReapStep = &reapProcessTree;
    fs::remove_all(dir_);
  }

  // The probe: the fake stream agent playing steps, which it finds in the
  // environment it inherits (set here; no thread reads it meanwhile). It
  // records into the test's folder (grandchildren.txt: the pids it started).
  std::string probe(const nlohmann::json& steps) {
    env_.Set(std::string(test::kFakeAgentScenarioVar), steps.dump());
    env_.Set(std::string(test::kFakeAgentRecordDirVar), dir_.string());
    return test::FakeAgentBinary("stream");
  }
  std::vector<pid_t> grandchildren() const {
    std::vector<pid_t> pids;
    std::ifstream in(dir_ / "grandchildren.txt");
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
  }

  // True once the probe wrote the ready file.
  bool awaitReady() {
    for (int i = 0; i < 1000; ++i) {
      if (fs::exists(readyFile())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string readyFile() const { return (dir_ / "ready").string(); }

  size_t warnings() const { return capture_->Count("agent: collect cleanup did not converge"); }

  fs::path dir_;
  test::ScopedEnv env_{};
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
  Logger saved_logger_;
};

TEST_F(CollectQuietTest, CompleteOutputOfALingeringProbeEndsItAfterTheIdleThreshold) {
  std::string path = probe(nlohmann::json::array({{{"write", kDoc}}, {{"hang", true}}}));
  FakeClock clock;
  ClockDriver driver(clock, 1ms);
  TimePoint fake_start = clock.Now();
  auto real_start = std::chrono::steady_clock::now();
  auto cmd = newRuntimeCmd(Background(), path, {});
  auto res = RunCollectQuietCmd(Background(), *cmd, std::nullopt, 0s, JSONOutputComplete, clock);
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, 20s);
  EXPECT_EQ(res.Stdout, kDoc);
  EXPECT_TRUE(res.Stopped);
  EXPECT_FALSE(res.Err) << res.Err.Message();
  EXPECT_GE(clock.Now() - fake_start, kCollectDefaultIdle);
  EXPECT_FALSE(test::ProcessGroupAlive(cmd->Pid()));
  EXPECT_EQ(lookupProcessTree(*cmd), nullptr);
  EXPECT_EQ(warnings(), 0u);
}

TEST_F(CollectQuietTest, PredicateIsAskedOnlyAboutOutputIdlePastTheThreshold) {
  struct Case {
    std::string name;
    Duration idle;
    bool half_judged;
  } cases[] = {
      // A second passes between the two halves: the first is never idle
      // for long enough.
      {"short pause", 3s, false},
      // The second half waits until the first was judged incomplete.
      {"long pause", 100ms, true},
  };
  for (const auto& c : cases) {
    const std::string release = (dir_ / "release").string();
    fs::remove(release);
    std::string path = probe(nlohmann::json::array(
        {{{"write", kHalf}}, {{"wait_file", release}}, {{"write", "[1,2]}"}}, {{"hang", true}}}));
    std::mutex mu;
    std::vector<std::string> asked;
    OutputComplete recording = [&](std::string_view out) {
      std::lock_guard lock(mu);
      asked.emplace_back(out);
      return JSONOutputComplete(out);
    };
    auto askedAbout = [&](const std::string& out) {
      std::lock_guard lock(mu);
      return std::find(asked.begin(), asked.end(), out) != asked.end();
    };
    StampWatchClock clock;
    std::optional<ClockDriver> driver;
    CollectResult res;
    std::thread run([&] { res = RunCollectQuiet(Background(), std::nullopt, c.idle, recording, path, {}, clock); });
    clock.SetLoop(run.get_id());
    // Time stands still until the first half is stamped.
    const bool half_read = clock.WaitStampsPast(0);
    bool half_looked_at = true, rest_read = true;
    if (c.half_judged) {
      driver.emplace(clock.fake);
      EXPECT_TRUE(test::Eventually([&] { return askedAbout(kHalf); })) << c.name << ": the half was never judged";
      std::ofstream(release) << "go";
    } else {
      // A second of ticks, a third of the threshold, and the loop looks at
      // the half alone at least once before the second half comes.
      // Only once the loop's ticker is armed, or the ticks would be lost.
      EXPECT_TRUE(clock.fake.BlockUntil(1)) << c.name << ": the collector's ticker was never armed";
      for (int i = 0; i < 20; ++i) clock.fake.Advance(kCollectTick);
      half_looked_at = clock.WaitLoopReadingsPast(0);
      std::ofstream(release) << "go";
      // Time stands still again until the second half is stamped too. The
      // stamp is read just before the chunk is stored: time then runs no
      // faster than real time, so the store has seconds before the first
      // half alone could pass the threshold.
      rest_read = clock.WaitStampsPast(1);
      driver.emplace(clock.fake, 1ms);
    }
    run.join();
    driver.reset();
    EXPECT_TRUE(half_read) << c.name << ": the first half was never read";
    EXPECT_TRUE(half_looked_at) << c.name << ": the collector never looked at the first half";
    EXPECT_TRUE(rest_read) << c.name << ": the second half was never read";
    EXPECT_EQ(res.Stdout, kDoc) << c.name;
    EXPECT_TRUE(res.Stopped) << c.name;
    EXPECT_FALSE(res.Err) << c.name;
    std::lock_guard lock(mu);
    ASSERT_FALSE(asked.empty()) << c.name;
    EXPECT_EQ(asked.back(), kDoc) << c.name;
    bool half_seen = std::find(asked.begin(), asked.end(), kHalf) != asked.end();
    EXPECT_EQ(half_seen, c.half_judged) << c.name;
  }
}

TEST_F(CollectQuietTest, ExitedParentWhoseChildHoldsThePipeReturnsAfterTheExitWait) {
  struct Case {
    std::string name;
    std::string out;
    OutputComplete complete;
    bool waits_full;
  } cases[] = {
      {"no predicate", "partial", nullptr, true},
      {"incomplete output", kHalf, JSONOutputComplete, true},
      {"complete output", kDoc, JSONOutputComplete, false},
  };
  for (const auto& c : cases) {
    // The grandchild keeps standard output open after the probe exits.
    // Its sleep outlasts any run: only the wait's own end may end the wait.
    std::string path = probe(nlohmann::json::array(
        {{{"write", c.out}}, {{"spawn", {{"sleep_ms", 600000}, {"hold_stdout", true}}}}, {{"exit", 0}}}));
    FakeClock clock;
    TimePoint fake_start = clock.Now();
    Duration fake_elapsed{};
    std::optional<ClockDriver> driver;
    // Where the check is that the wait was skipped, fake time runs at a
    // tenth of real time at most: starting and ending the probe and its
    // child (seconds under wine on a busy machine) must not read as the
    // after-exit wait.
    if (!c.waits_full) driver.emplace(clock, Duration(100us));
    auto cmd = newRuntimeCmd(Background(), path, {});
    CollectResult res;
    std::thread run([&] {
      res = RunCollectQuietCmd(Background(), *cmd, std::nullopt, 0s, c.complete, clock);
      fake_elapsed = clock.Now() - fake_start;
    });
    if (c.waits_full) {
      // Time stands still until the after-exit wait is armed (its deadline
      // and ticker beside the run's own ticker), so however long the probe
      // takes to start and end, the elapsed time is the wait's. Then no
      // faster than real time: the clean-up waits for real processes.
      EXPECT_TRUE(clock.BlockUntil(3)) << c.name << ": the after-exit wait was never armed";
      driver.emplace(clock, Duration(1ms));
    }
    run.join();
    driver.reset();
    EXPECT_EQ(res.Stdout, c.out) << c.name;
    EXPECT_FALSE(res.Stopped) << c.name;
    EXPECT_FALSE(res.Err) << c.name << ": " << res.Err.Message();
    if (c.waits_full) {
      EXPECT_GE(fake_elapsed, kCollectAfterExitWait) << c.name;
    } else {
      EXPECT_LT(fake_elapsed, kCollectAfterExitWait) << c.name;
    }
    // The lingering child went with the tree.
    EXPECT_FALSE(test::ProcessGroupAlive(cmd->Pid())) << c.name;
  }
  EXPECT_EQ(warnings(), 0u);
}

TEST_F(CollectQuietTest, ExitWithDrainedPipesReturnsAtOnceWithItsStatus) {
  std::string path =
      probe(nlohmann::json::array({{{"stdout_raw", "out"}}, {{"stderr", "oops"}}, {{"exit", 3}}}));
  FakeClock clock;
  // Fake time at a tenth of real time at most: starting and ending the
  // probe takes real time (seconds under wine on a busy machine), which must
  // not read as the after-exit wait.
  ClockDriver driver(clock, 100us);
  TimePoint fake_start = clock.Now();
  auto res = RunCollectQuiet(Background(), std::nullopt, 0s, nullptr, path, {}, clock);
  EXPECT_LT(clock.Now() - fake_start, kCollectAfterExitWait);
  EXPECT_EQ(res.Stdout, "out\n");
  EXPECT_EQ(res.Stderr, "oops\n");
  EXPECT_FALSE(res.Stopped);
  auto* exit_err = As<platform::ExitError>(res.Err);
  ASSERT_NE(exit_err, nullptr) << res.Err.Message();
  EXPECT_EQ(exit_err->ExitCode(), 3);
}

// Lines "00000000\n", "00000001\n" … up to bytes in total.
std::string numberedLines(std::size_t bytes) {
  std::string s;
  s.reserve(bytes + 9);
  for (int i = 0; s.size() < bytes; ++i) s += fmt::format("{:08d}\n", i);
  s.resize(bytes);
  return s;
}

TEST_F(CollectQuietTest, BoundsStdoutToItsHeadAndStderrToItsTail) {
  struct Case {
    std::size_t out_bytes;
    std::size_t err_bytes;
    bool overflow;
  } cases[] = {
      {1000, 1000, false},
      {kCollectStdoutLimit, kCollectStderrTail, false},
      {9 * 1024 * 1024, 40 * 1024, true},
  };
  for (const auto& c : cases) {
    std::string path = probe(nlohmann::json::array(
        {{{"numbered", c.out_bytes}}, {{"numbered", c.err_bytes}, {"fd", 2}}}));
    FakeClock clock;
    ClockDriver driver(clock);
    // A predicate that never accepts must not cut the run short.
    auto res = RunCollectQuiet(Background(), std::nullopt, 0s, JSONOutputComplete, path, {}, clock);
    std::string all_out = numberedLines(c.out_bytes), all_err = numberedLines(c.err_bytes);
    EXPECT_EQ(res.Stdout.size(), std::min(c.out_bytes, kCollectStdoutLimit)) << c.out_bytes;
    EXPECT_TRUE(res.Stdout == all_out.substr(0, kCollectStdoutLimit)) << c.out_bytes;
    EXPECT_EQ(res.Stderr.size(), std::min(c.err_bytes, kCollectStderrTail)) << c.err_bytes;
    EXPECT_TRUE(res.Stderr == all_err.substr(all_err.size() - res.Stderr.size())) << c.err_bytes;
    EXPECT_FALSE(res.Stopped);
    if (c.overflow) {
      EXPECT_TRUE(Is(res.Err, ErrCollectStdoutOverflow())) << res.Err.Message();
      EXPECT_EQ(res.Err.Message(), "collected stdout exceeded its limit (8388608 bytes)");
    } else {
      EXPECT_FALSE(res.Err) << res.Err.Message();
    }
  }
}

TEST_F(CollectQuietTest, CancellationKillsTheTreeAndLeavesNothing) {
  struct Case {
    std::string name;
    bool bound_command;  // the command's own context hook also ends the tree
  } cases[] = {
      {"bound command", true},
      {"unbound command", false},
  };
  for (const auto& c : cases) {
    fs::remove(readyFile());
    fs::remove(dir_ / "grandchildren.txt");
    std::string path = probe(nlohmann::json::array({{{"stdout_raw", "started"}},
                                                    {{"spawn", {{"sleep_ms", 30000}}}},
                                                    {{"spawn", {{"sleep_ms", 30000}}}},
                                                    {{"write_file", readyFile()}, {"text", "ready"}},
                                                    {{"hang", true}}}));
    FakeClock clock;
    ClockDriver driver(clock, 1ms);
    auto [ctx, cancel] = WithCancel(Background());
    std::unique_ptr<platform::Cmd> cmd =
        c.bound_command ? newRuntimeCmd(ctx, path, {}) : platform::Cmd::Command(path, {});
    CollectResult res;
    std::thread run([&] { res = RunCollectQuietCmd(ctx, *cmd, std::nullopt, 0s, JSONOutputComplete, clock); });
    if (!awaitReady()) {
      // Ended and joined first: leaving with the thread still joinable
      // would end the whole test program.
      cancel();
      run.join();
      FAIL() << c.name << ": the probe never wrote " << readyFile();
    }
    // The command's pid is written on the collector's thread: it is read
    // here only through the tree table (which orders it) or after the join.
    // On POSIX the probe runs from its start, so it may be ready before the
    // collector's thread, held back on a busy machine, has taken its tree.
    std::shared_ptr<ownedProcessTree> tree;
    (void)test::Eventually([&] { return (tree = lookupProcessTree(*cmd)) != nullptr; });
    if (tree) {
      auto n = tree->activeProcesses();
#ifdef _WIN32
      // Under wine the job holds one more member, started by the system
      // for the probe before its grandchildren (its console's host).
      EXPECT_GE(n.value_or(-1), 3) << c.name;
#else
      EXPECT_EQ(n.value_or(-1), 3) << c.name;
#endif
    } else {
      ADD_FAILURE() << c.name << ": the probe runs outside an owned tree";
    }
    cancel();
    run.join();
    EXPECT_TRUE(res.Stopped) << c.name;
    EXPECT_TRUE(Is(res.Err, ErrCanceled())) << c.name << ": " << res.Err.Message();
    EXPECT_EQ(res.Stdout, "started\n") << c.name;
    EXPECT_FALSE(test::ProcessGroupAlive(cmd->Pid())) << c.name;
    const auto spawned = grandchildren();
    EXPECT_EQ(spawned.size(), 2u) << c.name;
    for (pid_t pid : spawned) EXPECT_FALSE(test::ProcessAlive(pid)) << c.name << ": " << pid;
    EXPECT_EQ(lookupProcessTree(*cmd), nullptr) << c.name;
  }
  EXPECT_EQ(warnings(), 0u);
}

TEST_F(CollectQuietTest, EnvironmentListReplacesTheInheritedOne) {
  const nlohmann::json steps = nlohmann::json::array(
      {{{"write", std::string("{env?:PROBE_VALUE}|{env?:") + test::kHomeVar + "}"}, {"expand", true}}});
  std::string path = probe(steps);
  const char* inherited = ::getenv(test::kHomeVar);
  ASSERT_NE(inherited, nullptr);
  struct Case {
    std::optional<std::vector<std::string>> env;
    std::string want;
  } cases[] = {
      {std::nullopt, std::string("|") + inherited},
      // The list also hands the probe its scenario, and nothing else.
      {std::vector<std::string>{"PROBE_VALUE=x y", std::string(test::kFakeAgentScenarioVar) + "=" + steps.dump()},
       "x y|"},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    ClockDriver driver(clock);
    auto res = RunCollectQuiet(Background(), c.env, 0s, nullptr, path, {}, clock);
    EXPECT_FALSE(res.Err) << res.Err.Message();
    EXPECT_EQ(res.Stdout, c.want);
  }
}

TEST_F(CollectQuietTest, StartFailuresReturnAtOnceWithNothingRunning) {
  std::string ok = probe(nlohmann::json::array({{{"stdout_raw", "never"}}}));
  auto [done_ctx, cancel] = WithCancel(Background());
  cancel();
  struct Case {
    std::string name;
    Context ctx;
    std::string path;
    bool preset_stdout;
    std::string want_prefix;
  } cases[] = {
#ifdef _WIN32
      {"missing program", Background(), (dir_ / "missing").string(), false, "exec: "},
#else
      {"missing program", Background(), (dir_ / "missing").string(), false, "fork/exec "},
#endif
      {"cancelled before start", done_ctx, ok, false, "context canceled"},
      {"stdout already taken", Background(), ok, true, "collect stdout pipe: exec: Stdout already set"},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    auto cmd = newRuntimeCmd(c.ctx, c.path, {});
    if (c.preset_stdout) cmd->Stdout = std::make_shared<platform::BufferWriter>();
    auto res = RunCollectQuietCmd(c.ctx, *cmd, std::nullopt, 0s, nullptr, clock);
    ASSERT_TRUE(res.Err) << c.name;
    EXPECT_EQ(res.Err.Message().rfind(c.want_prefix, 0), 0u) << c.name << ": " << res.Err.Message();
    EXPECT_FALSE(res.Stopped) << c.name;
    EXPECT_EQ(res.Stdout, "") << c.name;
    EXPECT_FALSE(cmd->started()) << c.name;
    EXPECT_EQ(clock.PendingTimers(), 0u) << c.name;
  }
}

void leaveTreeAlone(platform::Cmd&) {}

TEST_F(CollectQuietTest, CleanupThatCannotEndTheTreeWarnsAndStillReturns) {
  collectReapStep = &leaveTreeAlone;
  std::string path = probe(nlohmann::json::array({{{"write", kDoc}}, {{"hang", true}}}));
  FakeClock clock;
  ClockDriver driver(clock);
  auto cmd = newRuntimeCmd(Background(), path, {});
  auto res = RunCollectQuietCmd(Background(), *cmd, std::nullopt, 50ms, JSONOutputComplete, clock);
  EXPECT_EQ(res.Stdout, kDoc);
  EXPECT_TRUE(res.Stopped);
  auto rec = capture_->Find("agent: collect cleanup did not converge");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, LogLevel::kWarn);
  struct Field {
    std::string key, want;
  } fields[] = {
      {"command", path},          {"tree_gone", "false"}, {"wait_returned", "false"},
      {"output_drained", "false"}, {"window", "100ms"},    {"settle_grace", "400ms"},
  };
  for (const auto& f : fields) {
    ASSERT_NE(rec->Find(f.key), nullptr) << f.key;
    EXPECT_EQ(rec->Find(f.key)->Text(), f.want) << f.key;
  }
  // Releasing the tree still ended it.
  EXPECT_FALSE(test::ProcessGroupAlive(cmd->Pid()));
}

}  // namespace
}  // namespace collect_quiet_test
}  // namespace kelm::agent
