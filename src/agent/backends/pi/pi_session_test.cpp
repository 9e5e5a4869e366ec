/*
 * Checks session names, the resume path rule, file creation, locking, the finished sessions, the
 * standard-error tail and the turn-error guard without starting a program. File tests work in
 * temporary directories, with the home variable redirected where the session directory is looked
 * up. Guard tests move a FakeClock by hand, so expiries are exact to the second and need no real
 * waiting.
 */
#include "agent/backends/pi/pi_session.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::agent {
namespace pi_session_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(PiSessionFilesTest, NamesFromUTCTimeWithNineFractionDigits) {
  const TimePoint t = std::chrono::sys_days{std::chrono::year{2025} / 3 / 14} + 9h + 30min + 5s + 120ms;
  EXPECT_EQ(piSessionFileName(t), "20250314T093005.120000000.jsonl");
  // Taking the 120 ms off again leaves 7 ns, which checks that leading zeros are kept.
  EXPECT_EQ(piSessionFileName(t + 7ns - 120ms), "20250314T093005.000000007.jsonl");

  test::TempDir home;
  test::ScopedEnv env({{test::kHomeVar, home.str()}});
  FakeClock clock(t);
  auto a = newPiSessionPath(clock);
  clock.Advance(1ms);
  auto b = newPiSessionPath(clock);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(fs::path(*a), home.path() / ".kelm/pi-sessions/20250314T093005.120000000.jsonl");
  EXPECT_NE(*a, *b);
  // With the home variable unset there is no directory to name, and the error must pass through
  // newPiSessionPath instead of yielding some other path.
  env.Set(test::kHomeVar, std::nullopt);
  EXPECT_FALSE(newPiSessionPath(clock).has_value());
}

TEST(PiSessionFilesTest, ResumeIdsOnlyInsideTheSessionDirectory) {
#ifdef _WIN32
  const std::string dir = "C:/Users/u/.kelm/pi-sessions";
#else
  const std::string dir = "/home/u/.kelm/pi-sessions";
#endif
  struct Case {
    std::string id;
    bool allowed;
  };
  // The second id cleans to x.jsonl inside dir and passes. dir itself fails on the missing suffix,
  // and the sibling with -other shows that sharing a text prefix is not enough.
  const std::vector<Case> cases = {
      {dir + "/20250314T093005.120000000.jsonl", true},
      {dir + "/./sub/../x.jsonl", true},
      {dir + "/../escape.jsonl", false},
      {"/etc/x.jsonl", false},
      {"relative.jsonl", false},
      {dir + "/x.json", false},
      {dir, false},
      {dir + "-other/x.jsonl", false},
  };
  for (const auto& c : cases) EXPECT_EQ(piResumeSessionPathAllowed(c.id, dir), c.allowed) << c.id;
}

TEST(PiSessionFilesTest, EnsureKeepsContentAndLocksExclude) {
  test::TempDir tmp;
  const std::string path = tmp / "a/b/s.jsonl";
  ASSERT_TRUE(ensurePiSessionFile(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  // Ten characters and a newline make the 11 bytes expected below. The temporary stream closes at
  // the end of the statement, so the size is final when stat runs.
  std::ofstream(path, std::ios::binary) << "{\"turn\":1}\n";
  ASSERT_TRUE(ensurePiSessionFile(path));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 11) << "an existing conversation is never truncated";

  auto first = tryLockPiSessionFile(path);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_TRUE(first->has_value());
  auto second = tryLockPiSessionFile(path);
  // Busy is no error: the outer result holds a value and the inner optional is empty.
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value()) << "a second handle in the same process must conflict";
  releasePiSessionFileLock(**first);
  auto third = tryLockPiSessionFile(path);
  ASSERT_TRUE(third.has_value() && third->has_value());
  releasePiSessionFileLock(**third);
  EXPECT_TRUE(fs::exists(path + ".lock"));
}

TEST(PiSessionFilesTest, BusyAndRefusedSessionsAreFinished) {
  Session s = piSessionBusyResult("omp", "/x/s.jsonl");
  EXPECT_TRUE(s.Messages->closed());
  auto r = s.Result->recv(Background());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Status, ResultFailed);
  EXPECT_EQ(r->Error, "omp session file \"/x/s.jsonl\" is already in use by another execution");
  EXPECT_TRUE(r->ResumeRejectedTransient);
  EXPECT_FALSE(s.Result->recv(Background()).has_value());

  s = piSessionRefusedResult("pi", "/etc/passwd");
  r = s.Result->recv(Background());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->ResumeRejected);
  EXPECT_NE(r->Error.find("\"/etc/passwd\""), std::string::npos);
}

TEST(PiStderrWatcherTest, ForwardsAndKeepsTheLastBytes) {
  auto log = std::make_shared<platform::BufferWriter>();
  auto w = newPiStderrWatcher(log);
  const std::string refusal = "Error: Stored session working directory does not exist: /gone\n";
  ASSERT_TRUE(w->Write(refusal));
  EXPECT_TRUE(w->resumeRefused());
  // Exactly as many bytes as the tail keeps, so nothing of the refusal stays.
  ASSERT_TRUE(w->Write(std::string(8192, 'z')));
  EXPECT_FALSE(w->resumeRefused()) << "the refusal has left the 8192-byte tail";
  EXPECT_EQ(log->String().size(), 8192u + refusal.size());
}

// The guard refers to clock and its action to expired, so both are declared before it and outlive
// it.
class PiTurnErrorGuardTest : public ::testing::Test {
 protected:
  FakeClock clock;
  std::atomic<int> expired{0};
  piTurnErrorGuard guard{clock, 10s, [this] { ++expired; }};
};

TEST_F(PiTurnErrorGuardTest, EveryEventRestartsTheFullGrace) {
  guard.record("rate limited");
  clock.Advance(9s);
  guard.observeEvent("message_update");
  clock.Advance(9s);
  // 18 s have passed since the error but only 9 since the event; the next second completes the 10
  // s grace.
  EXPECT_EQ(expired, 0);
  clock.Advance(1s);
  EXPECT_EQ(expired, 1);
  guard.observeEvent("message_update");
  clock.Advance(20s);
  EXPECT_EQ(expired, 1) << "an expired guard changes no more";
  EXPECT_EQ(guard.finish(), (std::pair<std::string, bool>{"rate limited", true}));
}

TEST_F(PiTurnErrorGuardTest, ClearingEventsAndNoErrorNeverExpire) {
  for (const char* kind : {"turn_start", "auto_retry_start"}) {
    guard.record("boom");
    guard.observeEvent(kind);
    clock.Advance(30s);
  }
  // With no error pending, this event must start no timer.
  guard.observeEvent("agent_start");
  clock.Advance(30s);
  guard.record("again");
  guard.clear();
  clock.Advance(30s);
  EXPECT_EQ(expired, 0);
  EXPECT_EQ(guard.finish(), (std::pair<std::string, bool>{"", false}));
}

TEST_F(PiTurnErrorGuardTest, ToolInFlightHoldsTheExpiry) {
  guard.observeEvent("tool_execution_start");
  guard.record("turn failed");
  // The expiry at 10 s finds one tool in flight and returns without stopping the guard; the end
  // event then starts a new 10 s.
  clock.Advance(60s);
  EXPECT_EQ(expired, 0) << "a running tool holds the expiry";
  guard.observeEvent("tool_execution_end");
  clock.Advance(9s);
  EXPECT_EQ(expired, 0);
  clock.Advance(1s);
  EXPECT_EQ(expired, 1);
}

TEST_F(PiTurnErrorGuardTest, FinishStopsTheTimerAndTerminalIsKept) {
  guard.record("x");
  auto [err, grace] = guard.finish();
  EXPECT_EQ(err, "x");
  EXPECT_FALSE(grace);
  clock.Advance(1min);
  EXPECT_EQ(expired, 0);
  EXPECT_FALSE(guard.terminalObserved());
  // Marking works after finish(), because the terminal flag does not depend on the stopped one.
  guard.markTerminal();
  EXPECT_TRUE(guard.terminalObserved());
}

}  // namespace
}  // namespace pi_session_test
}  // namespace kelm::agent
