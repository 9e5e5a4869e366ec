/*
 * Runs the log tail against real files at three levels. The plain cases call tailLogFileTo without
 * following and compare the whole output. The follow cases run it on a second thread with a fake
 * clock, so a check of the file happens when the test advances the time, without real pauses of
 * 500 ms. The command cases run runDaemonLogs through a small command tree, first with the default
 * tail and then with a recording function in the tailLogFile slot, which the fixture puts back.
 * The last test makes the log path unresolvable.
 */
#include "daemon/control/daemon_logs.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/command.h"
#include "daemon/files.h"
#include "daemon/test_env.h"
#include "platform/fs.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::daemon {
namespace daemon_logs_test {
namespace {

using namespace std::chrono_literals;

// Opening without the append flag empties an existing file in place, which is how a followed log
// gets truncated. The temporary stream closes the file before the next statement runs.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
void appendFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

std::string numbered(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += fmt::format("line {}\n", i);
  return s;
}

TEST(TailLogFileTest, LastLines) {
  kelm::test::TempDir dir;
  const std::string path = dir / "daemon.log";
  // Lines long enough that the wanted line feeds lie several blocks back.
  std::string longLines;
  // Each line takes 5003 bytes, 30018 in all. For 2 lines the scan needs the third line feed from
  // the end, at offset 20011; the last block starts at 21826, so it is found one block further
  // back.
  for (int i = 1; i <= 6; ++i) longLines += fmt::format("{} {}\n", i, std::string(5000, 'x'));
  // The scan looks for line feed number lines + 1 from the end, and text after the last feed is
  // not counted as a line: "a\nb\npartial" with 1 has feeds at 3 and 1, so output starts at offset
  // 2 with "b". With 10 of 10 lines there is no eleventh feed and the whole file is printed.
  struct Case {
    std::string text;
    int64_t lines;
    std::string want;
  } cases[] = {
      {numbered(1, 10), 3, numbered(8, 10)},
      {numbered(1, 10), 50, numbered(1, 10)},
      {numbered(1, 10), 10, numbered(1, 10)},
      {numbered(1, 10), 9, numbered(2, 10)},
      {"no line feed at all", 3, "no line feed at all"},
      {numbered(1, 10), 0, ""},
      {"a\nb\npartial", 0, "partial"},
      {"a\nb\npartial", -4, "partial"},
      {"a\nb\npartial", 1, "b\npartial"},
      {"", 5, ""},
      {"\n\n\n", 2, "\n\n"},
      {longLines, 2, longLines.substr(longLines.find("5 x"))},
  };
  for (const auto& c : cases) {
    writeFile(path, c.text);
    std::ostringstream out;
    ASSERT_TRUE(tailLogFileTo(out, path, c.lines, false, Background(), RealClock())) << c.text.substr(0, 40);
    EXPECT_EQ(out.str(), c.want) << c.text.substr(0, 40) << " -n " << c.lines;
  }
  std::ostringstream out;
  auto missing = tailLogFileTo(out, dir / "missing.log", 3, false, Background(), RealClock());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::IsNotExist(missing.error()));
}

// An output stream other threads may read while the follow loop writes.
class LockedBuf : public std::stringbuf {
 public:
  std::string Text() {
    // Without the lock, str() could copy the buffer while the follow thread is growing it.
    std::lock_guard<std::recursive_mutex> l(mu_);
    return str();
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::recursive_mutex> l(mu_);
    return std::stringbuf::xsputn(s, n);
  }
  int_type overflow(int_type c) override {
    std::lock_guard<std::recursive_mutex> l(mu_);
    return std::stringbuf::overflow(c);
  }

 private:
  // Recursive because the base xsputn may call the virtual overflow when the buffer is full, which
  // locks again on the same thread.
  std::recursive_mutex mu_;
};

class FollowTest : public ::testing::Test {
 protected:
  // The log must exist before this call: the tail opens it once at the start and returns an error
  // if that fails.
  void Begin(int64_t lines) {
    run_ = std::async(std::launch::async, [this, lines] {
      return tailLogFileTo(out_, path_, lines, true, ctx_, clock_);
    });
  }
  // One pause of the loop: waits until it sleeps, then lets it read once.
  void Tick() {
    // Advancing before the loop sleeps could miss the wake-up. On the first Tick this wait also
    // covers the initial tail, which is written and flushed before the first sleep.
    ASSERT_TRUE(clock_.BlockUntil(1, 5s));
    clock_.Advance(kFollowInterval);
    // The read follows the wake-up; wait until the loop sleeps again.
    ASSERT_TRUE(clock_.BlockUntil(1, 5s));
  }
  // Cancelling makes the loop's Sleep return false, which ends the tail without an error; get()
  // then joins the thread and checks that status.
  void TearDown() override {
    cancel_();
    if (run_.valid()) {
      EXPECT_TRUE(run_.get());
    }
  }

  kelm::test::TempDir dir_;
  const std::string path_ = dir_ / "daemon.log";
  FakeClock clock_;
  // Declared before the two references below, which bind to its halves during construction.
  std::pair<Context, CancelFunc> cc_ = WithCancel(Background());
  Context& ctx_ = cc_.first;
  CancelFunc& cancel_ = cc_.second;
  LockedBuf buf_;
  std::ostream out_{&buf_};
  // Declared last, so it is destroyed first: the future of std::async waits for its thread while
  // the members the tail uses still exist.
  std::future<Status> run_;
};

TEST_F(FollowTest, ShowsAppendedTextAcrossRotationAndRemoval) {
  writeFile(path_, numbered(1, 10));
  Begin(5);
  Tick();
  EXPECT_EQ(buf_.Text(), numbered(6, 10));

  appendFile(path_, "appended\n");
  Tick();
  EXPECT_EQ(buf_.Text(), numbered(6, 10) + "appended\n");

  // Rotation: the old file moves aside (and still gains a line the daemon
  // wrote before it switched), then a new, smaller file appears.
  std::filesystem::rename(path_, path_ + ".1");
  appendFile(path_ + ".1", "last old line\n");
  // Nothing is at the path now, so Stat fails and the open handle goes on reading the renamed
  // file. This check has to come before the new file appears, because the loop then switches
  // handles.
  Tick();
  EXPECT_EQ(buf_.Text(), numbered(6, 10) + "appended\nlast old line\n");
  writeFile(path_, "new 1\n");
  // The loop has counted 94 bytes by now (71 + 9 + 14). The new file has 6, so it is reopened and
  // the count restarts at 0.
  Tick();
  EXPECT_EQ(buf_.Text(), numbered(6, 10) + "appended\nlast old line\nnew 1\n");
  appendFile(path_, "new 2\n");
  // At 12 bytes the file is larger than the 6 already read, so the same handle continues and "new
  // 1" is not repeated.
  Tick();
  EXPECT_EQ(buf_.Text(), numbered(6, 10) + "appended\nlast old line\nnew 1\nnew 2\n");

  // Truncated in place: read again from the start.
  writeFile(path_, "t\n");
  Tick();
  EXPECT_EQ(buf_.Text(), numbered(6, 10) + "appended\nlast old line\nnew 1\nnew 2\nt\n");
}

TEST_F(FollowTest, ReadsAtMost4KiBPerPause) {
  writeFile(path_, "start\n");
  Begin(50);
  Tick();
  // Appended only once the loop is following, as the initial tail reads to the end of the file
  // without this limit. The 10000 bytes then take three checks: 4096, 4096 and 1808.
  const std::string big(10000, 'z');
  appendFile(path_, big);
  Tick();
  EXPECT_EQ(buf_.Text(), "start\n" + big.substr(0, kFollowReadBytes));
  Tick();
  Tick();
  EXPECT_EQ(buf_.Text(), "start\n" + big);
}

// ---- the command ----

class DaemonLogsTest : public testing::DaemonEnvTest {
 protected:
  DaemonLogsTest() : saved_(tailLogFile()) {}
  // The slot is a function-local static shared by the whole process, so a replacement left in it
  // would reach later tests.
  ~DaemonLogsTest() override { tailLogFile() = saved_; }

  struct Run {
    Status status;
    std::string out, err;
  };
  Run Logs(std::vector<std::string> args) {
    cli::Command root("kelm", "");
    root.silence_errors = true;
    root.silence_usage = true;
    std::ostringstream out, err;
    root.SetOut(out);
    root.SetErr(err);
    root.PersistentFlags().String("profile", "", "", "");
    cli::Command& logs = root.Add("logs", "");
    logs.Flags().Bool("follow", "f", false, "");
    logs.Flags().Int("lines", "n", 50, "");
    Status st;
    logs.run = [&](cli::Command& cmd, const std::vector<std::string>&) -> Error {
      // The status is kept aside and an empty error returned, so the Execute check below fails
      // only for trouble in the command tree, such as a flag that does not parse.
      st = runDaemonLogs(cmd);
      return {};
    };
    args.insert(args.begin(), "logs");
    EXPECT_FALSE(root.Execute(args).err);
    return {st, out.str(), err.str()};
  }
  TailLogFileFunc saved_;
};

TEST_F(DaemonLogsTest, HeadingThenTheTail) {
  const std::string path = daemonLogPathForProfile("");
  std::filesystem::create_directories(daemonDirForProfile(""));
  writeFile(path, numbered(1, 60));
  auto r = Logs({});
  ASSERT_TRUE(r.status) << r.status.error().Message();
  EXPECT_EQ(r.err, "Reading " + path + " (profile: default)\n");
  // Without -n the flag's default of 50 applies: 60 lines less the first 10.
  EXPECT_EQ(r.out, numbered(11, 60));

  // The flags reach the tail operation as given.
  std::string seenPath;
  int64_t seenLines = 0;
  bool seenFollow = false;
  tailLogFile() = [&](std::ostream&, const std::string& p, int64_t n, bool f, const Context&) -> Status {
    seenPath = p;
    seenLines = n;
    seenFollow = f;
    return {};
  };
  std::filesystem::create_directories(daemonDirForProfile("dev"));
  // The replaced tail never opens this file, but runDaemonLogs checks that it exists before
  // calling the tail.
  writeFile(daemonLogPathForProfile("dev"), "x\n");
  r = Logs({"-f", "-n", "5", "--profile", "dev"});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.err, "Reading " + daemonLogPathForProfile("dev") + " (profile: dev)\n");
  EXPECT_EQ(seenPath, daemonLogPathForProfile("dev"));
  EXPECT_EQ(seenLines, 5);
  EXPECT_TRUE(seenFollow);
}

TEST_F(DaemonLogsTest, Refusals) {
  auto missing = Logs({});
  ASSERT_FALSE(missing.status);
  EXPECT_EQ(missing.status.error().Message(), "no log file found at " + daemonLogPathForProfile("") +
                                                  "\nThe daemon may not have been started in background mode");
  // The heading is printed only after the file check, so a refusal leaves the error stream empty.
  EXPECT_EQ(missing.err, "");

  // There is no log here either; the profile check runs first and decides the message.
  auto unknown = Logs({"--profile", "nobody"});
  ASSERT_FALSE(unknown.status);
  EXPECT_TRUE(unknown.status.error().Message().starts_with("unknown profile \"nobody\"")) << unknown.status.error().Message();

  // Comes last because the task check precedes the others and would refuse every later run.
  SetEnv("KELM_TASK_ID", "t1");
  auto inTask = Logs({});
  ASSERT_FALSE(inTask.status);
  EXPECT_EQ(inTask.status.error().Message(), "daemon logs is not available inside a daemon-managed task");
}

TEST(DaemonLogSourceTest, UnresolvableStateDirectory) {
  kelm::test::ScopedEnv env({{kelm::test::kHomeVar, std::nullopt}});
  auto p = daemonLogSourcePath("");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "cannot resolve the state directory for profile \"default\"");
  // The message quotes profileLabel's answer, so a named profile appears under its own name.
  EXPECT_EQ(daemonLogSourcePath("dev").error().Message(), "cannot resolve the state directory for profile \"dev\"");
  EXPECT_EQ(profileLabel(""), "default");
  EXPECT_EQ(profileLabel("team/dev"), "team/dev");
}

}  // namespace
}  // namespace daemon_logs_test
}  // namespace kelm::daemon
