/*
 * Runs small shell scripts through the quiet collector and checks when it stops waiting, which
 * output and error it returns, and that no process of the script's group survives. The collector
 * takes its time from a FakeClock, which a ClockDriver thread pushes forward, while the sleeps
 * inside the scripts pass in real time. The fixture swaps the process-wide logger for a capturing
 * one and restores it, along with the replaceable reap step, after each test. The JSON predicate,
 * the output buffer and the overflow error are tested directly, without a process.
 */
#include "agent/collect_quiet.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/command.h"
#include "agent/process_tree.h"
#include "base/log.h"
#include "support/temp_dir.h"

namespace kelm::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A strict prefix of kDoc, so a script can print this, pause, and then complete the document with
// "[1,2]}". Neither constant holds a single quote, which would break the quoting in the scripts.
const std::string kHalf = "{\"items\":";
const std::string kDoc = "{\"items\":[1,2]}";

TEST(JSONOutputCompleteTest, AcceptsOnlyOneWholeValue) {
  // Blank text around a value is allowed, a second value or a trailing comma is not. The byte \xe9
  // is not valid UTF-8 there, yet the value counts as whole. The last row gives its length because
  // a plain literal would end at the NUL and leave a complete "{}"; the bytes after the NUL must
  // make it fail.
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
  // A max of 0 means no limit. Head mode keeps the first bytes and reports overflow once a byte is
  // dropped: "ab" and "cd" fill 4 exactly and do not overflow, one more byte does. Tail mode drops
  // from the front, so "abcdefgh" then "i" leaves "fghi", and this is not reported as overflow.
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
  // Before the first chunk there is no idle time to speak of, and the second value says so.
  EXPECT_EQ(b.idleFor(clock.Now()).second, false);
  b.append("a", clock.Now());
  clock.Advance(300ms);
  b.append("b", clock.Now());
  clock.Advance(120ms);
  auto [idle, wrote] = b.idleFor(clock.Now());
  EXPECT_TRUE(wrote);
  // Counted from "b"; counting from "a" would give 420 ms.
  EXPECT_EQ(idle, Duration(120ms));
}

TEST(CollectOverflowTest, WrappedErrorKeepsTheFixedValue) {
  Error err = collectStdoutOverflowErr();
  EXPECT_EQ(err.Message(), "collected stdout exceeded its limit (8388608 bytes)");
  EXPECT_TRUE(Is(err, ErrCollectStdoutOverflow()));
  // The match goes by the error value, not by its text: a new error with the same words is not the
  // overflow error.
  EXPECT_FALSE(Is(Error::New("collected stdout exceeded its limit"), ErrCollectStdoutOverflow()));
}

// Moves a fake clock forward in small steps while the code under test runs,
// so its second-long waits pass in a fraction of that in real time.
class ClockDriver {
 public:
  // Each round adds 10 ms of fake time and sleeps at least 1 ms, so fake time runs at most about
  // ten times faster than real time, and slower on a busy machine. The clock is held by reference,
  // so it must be declared before its driver.
  explicit ClockDriver(FakeClock& clock)
      : thread_([&clock](std::stop_token stop) {
          while (!stop.stop_requested()) {
            clock.Advance(10ms);
            std::this_thread::sleep_for(1ms);
          }
        }) {}

 private:
  // Its destructor requests a stop and joins, so the thread has ended before the clock, declared
  // earlier, is destroyed.
  std::jthread thread_;
};

// Live members of the process group a probe led.
int groupMembers(pid_t pgid) {
  // A failed count becomes -1, so a check for 0 members fails instead of passing for an empty
  // group.
  auto n = platform::ProcessGroupMembers(pgid);
  return n ? *n : -1;
}

class CollectQuietTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::kelm::test::MakeTempDir("kelm-collect-");
    ASSERT_FALSE(dir_.empty());
    // The default logger is process-wide; it is kept here so that TearDown can put it back for
    // later tests.
    saved_logger_ = DefaultLogger();
    SetDefaultLogger(Logger(capture_));
  }
  void TearDown() override {
    SetDefaultLogger(saved_logger_);
    // Reset here rather than in the test that replaces it, so it is restored even when an ASSERT
    // leaves that test early.
    collectReapStep = &reapProcessTree;
    fs::remove_all(dir_);
  }

  std::string script(const std::string& body) {
    fs::path p = dir_ / fmt::format("probe{}", ++scripts_);
    // The temporary stream closes at the end of this statement. That matters because Linux refuses
    // to execute a file that is still open for writing.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }

  // The process id a script wrote to the ready file, once it did.
  pid_t awaitReady() {
    fs::path ready = dir_ / "ready";
    // Polls for about ten seconds of real time, then gives up with 0. The shell creates the file
    // before it writes the id, so an empty file is simply read again.
    for (int i = 0; i < 1000; ++i) {
      std::ifstream in(ready);
      pid_t pid = 0;
      if (in >> pid && pid > 0) return pid;
      std::this_thread::sleep_for(10ms);
    }
    return 0;
  }
  std::string readyFile() const { return (dir_ / "ready").string(); }

  size_t warnings() const { return capture_->Count("agent: collect cleanup did not converge"); }

  fs::path dir_;
  int scripts_ = 0;
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
  Logger saved_logger_;
};

TEST_F(CollectQuietTest, CompleteOutputOfALingeringProbeEndsItAfterTheIdleThreshold) {
  // With exec the shell becomes the sleep, so the same process stays alive and holds stdout open
  // after the document is written.
  std::string path = script("printf '%s' '" + kDoc + "'; exec sleep 30");
  FakeClock clock;
  ClockDriver driver(clock);
  TimePoint fake_start = clock.Now();
  auto real_start = std::chrono::steady_clock::now();
  auto cmd = newRuntimeCmd(Background(), path, {});
  // An idle argument of 0s selects kCollectDefaultIdle, as the lower bound on the elapsed fake
  // time below confirms.
  auto res = RunCollectQuietCmd(Background(), *cmd, std::nullopt, 0s, JSONOutputComplete, clock);
  // Well under the script's 30 s sleep, so the return cannot come from the process ending by
  // itself.
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, 20s);
  EXPECT_EQ(res.Stdout, kDoc);
  EXPECT_TRUE(res.Stopped);
  EXPECT_FALSE(res.Err) << res.Err.Message();
  EXPECT_GE(clock.Now() - fake_start, kCollectDefaultIdle);
  // The command leads its own process group, so its pid is also the group id; 0 members means that
  // nothing was left behind.
  EXPECT_EQ(groupMembers(cmd->Pid()), 0);
  EXPECT_EQ(lookupProcessTree(*cmd), nullptr);
  EXPECT_EQ(warnings(), 0u);
}

TEST_F(CollectQuietTest, PredicateIsAskedOnlyAboutOutputIdlePastTheThreshold) {
  struct Case {
    std::string name;
    std::string pause;  // between the two halves, in real seconds
    Duration idle;      // fake time, ten times faster than real
    bool half_judged;
  } cases[] = {
      // 20 ms real is about 200 ms fake: well inside a 3 s threshold.
      {"short pause", "0.02", 3s, false},
      // 400 ms real is about 4 s fake: far past a 100 ms threshold.
      {"long pause", "0.4", 100ms, true},
  };
  for (const auto& c : cases) {
    std::string path = script("printf '%s' '" + kHalf + "'; sleep " + c.pause + "; printf '[1,2]}'; exec sleep 30");
    // Guards the list of outputs in case the predicate is called from a thread other than the
    // test's.
    std::mutex mu;
    std::vector<std::string> asked;
    OutputComplete recording = [&](std::string_view out) {
      std::lock_guard lock(mu);
      asked.emplace_back(out);
      return JSONOutputComplete(out);
    };
    FakeClock clock;
    ClockDriver driver(clock);
    auto res = RunCollectQuiet(Background(), std::nullopt, c.idle, recording, path, {}, clock);
    EXPECT_EQ(res.Stdout, kDoc) << c.name;
    EXPECT_TRUE(res.Stopped) << c.name;
    EXPECT_FALSE(res.Err) << c.name;
    std::lock_guard lock(mu);
    ASSERT_FALSE(asked.empty()) << c.name;
    // The run ends when the predicate accepts, so the whole document must be the last thing it was
    // asked about.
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
    // The shell exits at once, but the background sleep inherited its stdout, so the pipe does not
    // reach end of file. Waiting for that would take 30 s.
    std::string path = script("printf '%s' '" + c.out + "'; sleep 30 & exit 0");
    FakeClock clock;
    ClockDriver driver(clock);
    TimePoint fake_start = clock.Now();
    auto cmd = newRuntimeCmd(Background(), path, {});
    auto res = RunCollectQuietCmd(Background(), *cmd, std::nullopt, 0s, c.complete, clock);
    Duration fake_elapsed = clock.Now() - fake_start;
    EXPECT_EQ(res.Stdout, c.out) << c.name;
    // The command ended by itself, so this does not count as a stop, even though the leftover
    // child had to be killed.
    EXPECT_FALSE(res.Stopped) << c.name;
    EXPECT_FALSE(res.Err) << c.name << ": " << res.Err.Message();
    if (c.waits_full) {
      EXPECT_GE(fake_elapsed, kCollectAfterExitWait) << c.name;
    } else {
      EXPECT_LT(fake_elapsed, kCollectAfterExitWait) << c.name;
    }
    // The lingering child went with the tree.
    EXPECT_EQ(groupMembers(cmd->Pid()), 0) << c.name;
  }
  EXPECT_EQ(warnings(), 0u);
}

TEST_F(CollectQuietTest, ExitWithDrainedPipesReturnsAtOnceWithItsStatus) {
  std::string path = script("echo out; echo oops >&2; exit 3");
  FakeClock clock;
  ClockDriver driver(clock);
  TimePoint fake_start = clock.Now();
  auto res = RunCollectQuiet(Background(), std::nullopt, 0s, nullptr, path, {}, clock);
  // No child holds the pipes here, so both reach end of file and the wait after exit is cut short.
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
  // Each line is 9 bytes, and the reserve leaves room for the last one to overshoot. For 1000
  // bytes the loop builds 112 lines, 1008 bytes, and the resize cuts the last line short.
  std::string s;
  s.reserve(bytes + 9);
  for (int i = 0; s.size() < bytes; ++i) s += fmt::format("{:08d}\n", i);
  s.resize(bytes);
  return s;
}

TEST_F(CollectQuietTest, BoundsStdoutToItsHeadAndStderrToItsTail) {
  // The second row hits both limits exactly and must not overflow; the third writes 9437184 bytes
  // to stdout against a limit of 8388608. Too much stderr loses its head without causing an error.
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
    // Produces the same bytes as numberedLines: awk prints size / 9 + 1 lines and head cuts them
    // to the exact size. The doubled braces come out as single ones after formatting. Since each
    // line differs, a head cannot be mistaken for a tail.
    std::string gen = "awk 'BEGIN{{for(i=0;i<{};i++) printf \"%08d\\n\", i}}' | head -c {}";
    std::string path =
        script(fmt::format(fmt::runtime(gen), c.out_bytes / 9 + 1, c.out_bytes) + "; " +
               fmt::format(fmt::runtime(gen), c.err_bytes / 9 + 1, c.err_bytes) + " >&2");
    FakeClock clock;
    ClockDriver driver(clock);
    // A predicate that never accepts must not cut the run short.
    auto res = RunCollectQuiet(Background(), std::nullopt, 0s, JSONOutputComplete, path, {}, clock);
    std::string all_out = numberedLines(c.out_bytes), all_err = numberedLines(c.err_bytes);
    EXPECT_EQ(res.Stdout.size(), std::min(c.out_bytes, kCollectStdoutLimit)) << c.out_bytes;
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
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
    // Without this the second case would read the process id left by the first.
    fs::remove(readyFile());
    // The ready file is written after both sleeps are started, so once it can be read the group
    // holds three members: the shell and its two children. The wait keeps the shell alive until it
    // is killed.
    std::string path = script("echo started; sleep 30 & sleep 30 & echo $$ > " + readyFile() + "; wait");
    FakeClock clock;
    ClockDriver driver(clock);
    auto [ctx, cancel] = WithCancel(Background());
    // The unbound command knows nothing of the context, so there the collector itself must notice
    // the cancellation and end the tree.
    std::unique_ptr<platform::Cmd> cmd =
        c.bound_command ? newRuntimeCmd(ctx, path, {}) : platform::Cmd::Command(path, {});
    CollectResult res;
    // The call blocks until the cancellation, so it runs on its own thread; res is read only after
    // the join. "started" is not a JSON value, so the predicate cannot end the run first.
    std::thread run([&] { res = RunCollectQuietCmd(ctx, *cmd, std::nullopt, 0s, JSONOutputComplete, clock); });
    pid_t pgid = awaitReady();
    ASSERT_GT(pgid, 0) << c.name;
    EXPECT_EQ(groupMembers(pgid), 3) << c.name;
    cancel();
    run.join();
    EXPECT_TRUE(res.Stopped) << c.name;
    EXPECT_TRUE(Is(res.Err, ErrCanceled())) << c.name << ": " << res.Err.Message();
    EXPECT_EQ(res.Stdout, "started\n") << c.name;
    EXPECT_EQ(groupMembers(pgid), 0) << c.name;
    EXPECT_EQ(lookupProcessTree(*cmd), nullptr) << c.name;
  }
  EXPECT_EQ(warnings(), 0u);
}

TEST_F(CollectQuietTest, EnvironmentListReplacesTheInheritedOne) {
  std::string path = script("printf '%s|%s' \"$PROBE_VALUE\" \"$HOME\"");
  const char* inherited = ::getenv("HOME");
  ASSERT_NE(inherited, nullptr);
  // Without a list HOME is inherited, and PROBE_VALUE must be unset in the test's own environment.
  // With a list nothing is merged in, so HOME comes out empty.
  struct Case {
    std::optional<std::vector<std::string>> env;
    std::string want;
  } cases[] = {
      {std::nullopt, std::string("|") + inherited},
      {std::vector<std::string>{"PROBE_VALUE=x y"}, "x y|"},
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
  std::string ok = script("echo never");
  auto [done_ctx, cancel] = WithCancel(Background());
  cancel();
  struct Case {
    std::string name;
    Context ctx;
    std::string path;
    bool preset_stdout;
    std::string want_prefix;
  } cases[] = {
      {"missing program", Background(), (dir_ / "missing").string(), false, "fork/exec "},
      {"cancelled before start", done_ctx, ok, false, "context canceled"},
      {"stdout already taken", Background(), ok, true, "collect stdout pipe: exec: Stdout already set"},
  };
  for (const auto& c : cases) {
    // No ClockDriver here: the clock stands still, so a start failure that waited on a timer would
    // hang instead of returning.
    FakeClock clock;
    auto cmd = newRuntimeCmd(c.ctx, c.path, {});
    if (c.preset_stdout) cmd->Stdout = std::make_shared<platform::BufferWriter>();
    auto res = RunCollectQuietCmd(c.ctx, *cmd, std::nullopt, 0s, nullptr, clock);
    ASSERT_TRUE(res.Err) << c.name;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check.
    EXPECT_EQ(res.Err.Message().rfind(c.want_prefix, 0), 0u) << c.name << ": " << res.Err.Message();
    EXPECT_FALSE(res.Stopped) << c.name;
    EXPECT_EQ(res.Stdout, "") << c.name;
    EXPECT_FALSE(cmd->started()) << c.name;
    EXPECT_EQ(clock.PendingTimers(), 0u) << c.name;
  }
}

// Takes the place of reapProcessTree and ends nothing, so the cleanup cannot converge.
void leaveTreeAlone(platform::Cmd&) {}

TEST_F(CollectQuietTest, CleanupThatCannotEndTheTreeWarnsAndStillReturns) {
  collectReapStep = &leaveTreeAlone;
  std::string path = script("printf '%s' '" + kDoc + "'; exec sleep 30");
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
    // With the sleep still running, none of the three conditions is met: the tree is alive, the
    // wait has not returned and the pipe is open. The limits are checked as logged text.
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
  EXPECT_EQ(groupMembers(cmd->Pid()), 0);
}

}  // namespace
}  // namespace kelm::agent
