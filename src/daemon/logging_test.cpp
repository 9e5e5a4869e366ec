/*
 * Exercises the loggers, the size-rotated log and the bounded error log against real files,
 * descriptors and, where the system allows, a pseudo-terminal and a forked child. The fixtures
 * supply a home directory and environment settings, while the rotation tests use a temporary
 * directory and a clock they advance by hand, so backup names and ages do not depend on real time.
 * What was written is then read back byte for byte. Tests that change process-wide state, such as
 * descriptor 2, the default logger or the file size limit, put it back or do so in a child.
 */
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "daemon/files.h"
#include "daemon/log_rotator.h"
#include "daemon/logger.h"
#include "daemon/test_env.h"
#include "platform/path.h"
#include "platform/pipe.h"
#include "platform/target_os.h"
#include "platform/terminal.h"
#include "support/local_checks.h"

namespace kelm::daemon {
namespace logging_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binary mode keeps line ends as they are on disk, so comparisons are exact. A file that cannot be
// opened reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Decompresses until gzread gives 0 at the end or a negative value on an error, so a damaged
// archive yields just the part decoded before the damage. The marker for a failed open differs
// from the log text the tests expect.
std::string gunzip(const std::string& path) {
  gzFile f = ::gzopen(path.c_str(), "rb");
  if (!f) return "<unreadable>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = ::gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::gzclose(f);
  return out;
}

#ifndef _WIN32
// Runs fn with descriptor 2 pointing at fd, then puts the old one back.
template <class F>
void withStderr(int fd, F&& fn) {
  // The duplicate keeps the old target open while dup2 replaces descriptor 2. fn has to return
  // normally, because the restore is plain code after the call.
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  fn();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
}
#endif

TEST(DaemonLoggerTest, ParseLevel) {
  const std::pair<const char*, LogLevel> cases[] = {
      {" WARNING ", LogLevel::kWarn}, {"warn", LogLevel::kWarn},   {"Info", LogLevel::kInfo},
      {"ERROR", LogLevel::kError},    {"trace", LogLevel::kDebug}, {"", LogLevel::kDebug},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parseLevel(in), want) << in;
}

class DaemonLoggerEnvTest : public testing::DaemonEnvTest {};

// Checks both forms of the console logger: a regular file must get no escape sequences, a terminal
// must get them.
TEST_F(DaemonLoggerEnvTest, ConsoleColourOnlyOnATerminal) {
#ifdef _WIN32
  GTEST_SKIP() << "points descriptor 2 at a file and at a pseudo-terminal; a Windows console cannot be made here";
#else
  kelm::test::TempDir dir;
  const std::string file = (dir / "stderr.txt");
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // The logger is made inside the redirection because NewLogger examines descriptor 2 once, at
  // construction, to choose colour.
  withStderr(fd, [] {
    Logger log = NewLogger("daemon");
    log.Debug("plain line", {{"k", "v"}});
  });
  ::close(fd);
  std::string text = readFile(file);
  EXPECT_NE(text.find("DBG plain line component=daemon k=v"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);

  // /dev/null is a character device without being a terminal, so a check on the file type alone
  // would fail here.
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  EXPECT_FALSE(platform::IsTerminal(devnull));
  ::close(devnull);

  // The slave side can be opened after grantpt and unlockpt have run on the master. O_NOCTTY keeps
  // the pseudo-terminal from becoming the test's controlling terminal.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  EXPECT_TRUE(platform::IsTerminal(slave));
  withStderr(slave, [this] {
    // Must come before NewLogger, which takes its level from the environment when it is called.
    SetEnv("LOG_LEVEL", "warn");
    Logger log = NewLogger("daemon");
    log.Info("dropped below warn");
    log.Warn("coloured line");
  });
  std::string tty;
  pollfd p{master, POLLIN, 0};
  // Output may arrive in pieces, so reading goes on until a line feed, with at most 200 ms of
  // waiting for each piece. The slave stays open meanwhile, as closing it first could make the
  // master report a hang-up instead of data.
  while (::poll(&p, 1, 200) > 0) {
    char buf[1024];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    tty.append(buf, static_cast<size_t>(n));
    if (tty.find('\n') != std::string::npos) break;
  }
  ::close(slave);
  ::close(master);
  EXPECT_NE(tty.find("\x1b["), std::string::npos) << tty;
  EXPECT_NE(tty.find("coloured line"), std::string::npos) << tty;
  // The loop stops after the first line feed, yet this still catches a leaked Info line: it was
  // logged before the warning and would have been read first.
  EXPECT_EQ(tty.find("dropped"), std::string::npos) << tty;
#endif
}

TEST_F(DaemonLoggerEnvTest, WriterLoggerBecomesTheDefault) {
  std::vector<std::string> lines;
  Logger saved = DefaultLogger();
  Logger log = NewWriterLoggerDefault("daemon", [&](std::string_view l) { lines.emplace_back(l); });
  log.Info("from the daemon");
  DefaultLogger().Info("from elsewhere");
  // Restored before the assertions, which may return early: the installed handler's writer refers
  // to the local vector and must not stay the default once that is gone.
  SetDefaultLogger(saved);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("INF from the daemon component=daemon\n"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("INF from elsewhere\n"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[1].find("component"), std::string::npos);
}

class DaemonFilesTest : public testing::DaemonEnvTest {};

TEST_F(DaemonFilesTest, ErrLogMovedAtFiveMiB) {
  const std::string path = Home() + "/daemon.err.log";
  struct Case {
    int64_t size;
    bool earlierMove;  // a ".1" of an earlier move is there already
  };
  // Sizes one byte below the limit and exactly at it, each with and without an earlier moved file,
  // show that the move starts at the limit itself.
  for (auto [size, earlierMove] : {Case{kErrLogMoveAt - 1, false}, Case{kErrLogMoveAt, false},
                                   Case{kErrLogMoveAt - 1, true}, Case{kErrLogMoveAt, true}}) {
    SCOPED_TRACE(fmt::format("size {}, earlier move {}", size, earlierMove));
    fs::remove(path);
    fs::remove(path + ".1");
    if (earlierMove) std::ofstream(path + ".1", std::ios::binary) << "earlier\n";
    // Writes size - 1 filler bytes and a line feed, exactly size bytes. Ending on a line feed
    // matters: a file left mid-line would get an extra byte on opening and upset the size check
    // below.
    std::ofstream(path, std::ios::binary) << std::string(static_cast<size_t>(size) - 1, 'x') << '\n';
    auto fd = openBoundedErrLog(path);
    ASSERT_TRUE(fd.has_value()) << fd.error().Message();
    platform::PipeWriter w(std::move(*fd));
    ASSERT_TRUE(w.Write("new\n"));
    w.Close();
    if (size >= kErrLogMoveAt) {
      EXPECT_EQ(readFile(path), "new\n");
      // The size also proves that an earlier ".1" was replaced, not kept or appended to.
      EXPECT_EQ(fs::file_size(path + ".1"), static_cast<uintmax_t>(size));
    } else {
      // Below the limit the file is appended to: its old size plus the 4 bytes of "new\n".
      EXPECT_EQ(fs::file_size(path), static_cast<uintmax_t>(size) + 4);
      if (earlierMove) {
        EXPECT_EQ(readFile(path + ".1"), "earlier\n");
      } else {
        EXPECT_FALSE(fs::exists(path + ".1"));
      }
    }
  }
  // Missing parent directories are reported as an error, not created.
  auto bad = openBoundedErrLog(Home() + "/missing/dir/daemon.err.log");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("open ")) << bad.error().Message();
}

// A line an earlier process left cut (its disk was full) is ended before
// this process writes, so its first line is not glued to the cut one.
TEST_F(DaemonFilesTest, ErrLogLeftMidLineGetsALineEndFirst) {
  const std::string path = Home() + "/daemon.err.log";
  // A null first member means no file at all, as distinct from an empty one. Neither may gain a
  // leading blank line; just the last case, which ends inside a line, gets a line feed added.
  const std::pair<const char*, const char*> cases[] = {
      {nullptr, "load CLI config: x\n"},
      {"", "load CLI config: x\n"},
      {"no agent CLI found\n", "no agent CLI found\nload CLI config: x\n"},
      {"no agent CLI found: ensure it is on PATH", "no agent CLI found: ensure it is on PATH\nload CLI config: x\n"},
  };
  for (const auto& [before, after] : cases) {
    SCOPED_TRACE(before ? before : "(no file)");
    fs::remove(path);
    if (before) std::ofstream(path, std::ios::binary) << before;
    auto fd = openBoundedErrLog(path);
    ASSERT_TRUE(fd.has_value()) << fd.error().Message();
    platform::PipeWriter w(std::move(*fd));
    ASSERT_TRUE(w.Write("load CLI config: x\n"));
    w.Close();
    EXPECT_EQ(readFile(path), after);
  }
}

TEST_F(DaemonFilesTest, RotationSettings) {
  // Zero, negative, non-numeric and blank values fall back to the default of 20, while the padded
  // 7 below is accepted after trimming.
  for (const char* v : {"0", "-5", "twenty", " "}) {
    SetEnv("KELM_DAEMON_LOG_MAX_SIZE_MB", v);
    EXPECT_EQ(envPositiveIntOrDefault("KELM_DAEMON_LOG_MAX_SIZE_MB", 20), 20) << v;
  }
  SetEnv("KELM_DAEMON_LOG_MAX_SIZE_MB", " 7 ");
  EXPECT_EQ(envPositiveIntOrDefault("KELM_DAEMON_LOG_MAX_SIZE_MB", 20), 7);
  EXPECT_EQ(daemonLogPathForProfile("dev"), platform::JoinPath({Home(), ".kelm", "profiles", "dev", "daemon.log"}));
  EXPECT_EQ(daemonPIDPathForProfile(""), platform::JoinPath({Home(), ".kelm", "daemon.pid"}));
}

TEST(RotatingFileTest, KeepsAtMostNCompressedBackups) {
  kelm::test::TempDir dir;
  auto t = std::chrono::system_clock::time_point(1800000000s);
  RotatingFileOptions opts;
  opts.path = (dir / "daemon.log");
  // Each line takes 39 bytes, so two make 78 and a third would reach 117, past the limit. Ten
  // lines thus form five pairs with four rotations, of which the two oldest backups are pruned.
  opts.maxBytes = 100;
  opts.maxBackups = 2;
  opts.now = [&] { return t; };
  auto f = RotatingFile::Open(opts);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  std::vector<std::string> written;
  for (int i = 0; i < 10; ++i) {
    std::string line = fmt::format("line {:02} {}\n", i, std::string(30, 'x'));  // 40 bytes
    written.push_back(line);
    ASSERT_TRUE((*f)->Write(line));
    // Moving the clock after each write gives every rotation its own time stamp, which fixes the
    // order of the backups.
    t += 1s;
  }
  auto backups = (*f)->Backups();
  ASSERT_EQ(backups.size(), 2u);
  // Two lines fit in 100 bytes: lines 8-9 are current, 6-7 and 4-5 the backups.
  EXPECT_EQ(readFile(opts.path), written[8] + written[9]);
  EXPECT_TRUE(backups[0].ends_with(".log.gz")) << backups[0];
  EXPECT_EQ(gunzip(backups[0]), written[4] + written[5]);
  EXPECT_EQ(gunzip(backups[1]), written[6] + written[7]);
  // Counts the current file and two backups. A leftover temporary file from compression would fail
  // both this count and the name check.
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    ++files;
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos);
  }
  EXPECT_EQ(files, 3);

  // A line larger than the limit still lands, in a file of its own.
  std::string big(300, 'b');
  ASSERT_TRUE((*f)->Write(big));
  EXPECT_EQ(readFile(opts.path), big);
  (*f)->Close();
  EXPECT_FALSE((*f)->Write("after close"));
}

TEST(RotatingFileTest, OldBackupsExpire) {
  kelm::test::TempDir dir;
  auto t = std::chrono::system_clock::time_point(1800000000s);
  RotatingFileOptions opts;
  opts.path = (dir / "daemon.log");
  // Each line below is 11 bytes, over the limit of 10, so each ends up in a file of its own. With
  // room for 10 backups, age is the one reason left to delete any.
  opts.maxBytes = 10;
  opts.maxBackups = 10;
  opts.maxAge = 24h;
  opts.now = [&] { return t; };
  auto f = RotatingFile::Open(opts).value();
  ASSERT_TRUE(f->Write("first 1234\n"));
  ASSERT_TRUE(f->Write("second 123\n"));  // rotates "first"
  EXPECT_EQ(f->Backups().size(), 1u);
  t += 25h;
  ASSERT_TRUE(f->Write("third 1234\n"));  // rotates "second"; "first" is past the age
  auto backups = f->Backups();
  ASSERT_EQ(backups.size(), 1u);
  // The second line is as old as the first, but its file was rotated just now. It survives because
  // age counts from the rotation, not from the writing.
  EXPECT_EQ(gunzip(backups[0]), "second 123\n");
}

// A line that a full disk cut short is not joined to the next line written
// once space is back, in this process or in the next one that opens the
// file; lines written whole are left as they are.
TEST(RotatingFileTest, ALineCutByAFullDiskIsFollowedByALineOfItsOwn) {
  kelm::test::TempDir dir;
  RotatingFileOptions opts;
  opts.path = (dir / "daemon.log");
  auto f = RotatingFile::Open(opts).value();
  ASSERT_TRUE(f->Write("11:00:00.000 INF first\n"));
  const std::string cut = "11:00:01.000 INF task claimed task=11111111-0000";
  {
    // The first line takes 23 bytes, so the limit is 43 and the next write gets 20 bytes in,
    // ending at "INF tas". The inner scope lifts the limit before the later writes.
    kelm::test::ScopedFileSizeLimit full(fs::file_size(opts.path) + 20);
    if (!full.ok()) GTEST_SKIP() << "no file size limit here";
    // In part, then not at all.
    EXPECT_FALSE(f->Write(cut + "\n"));
    // This write adds nothing, and the file still ends inside the cut line. The line feed owed
    // must survive this second failure.
    EXPECT_FALSE(f->Write("11:00:02.000 INF lost\n"));
  }
  ASSERT_TRUE(f->Write("11:00:03.000 INF task received\n"));
  ASSERT_TRUE(f->Write("11:00:04.000 INF next\n"));
  // One line feed ends the cut line, and the write after it adds none, so no blank line appears.
  EXPECT_EQ(readFile(opts.path), "11:00:00.000 INF first\n" + cut.substr(0, 20) +
                                     "\n11:00:03.000 INF task received\n11:00:04.000 INF next\n");
  f->Close();

  // Opened again (the next daemon) on a file that ends inside a line.
  std::ofstream(opts.path, std::ios::binary | std::ios::app) << "cut by a crash";
  // This instance never saw the cut happen, so it has to learn from the file's last byte that a
  // line feed is due.
  auto again = RotatingFile::Open(opts).value();
  ASSERT_TRUE(again->Write("after\n"));
  EXPECT_TRUE(readFile(opts.path).ends_with("11:00:04.000 INF next\ncut by a crash\nafter\n"))
      << readFile(opts.path);
}

// Backup names come from the log's own name under the host's rules; a
// Windows path split at "/" only gave the whole path as the stem, and the
// log never rotated there.
TEST(RotatingFileTest, BackupNamePartsFollowThePathRules) {
  using platform::PathRulesFor;
  using platform::TargetOS;
  struct Case {
    TargetOS os;
    std::string path, stem, ext;
  };
  // Covers dots in directory names, which are not extensions, names with two dots, which split at
  // the last, and a backslash, an ordinary character under Posix but a separator under Windows.
  // "C:daemon.log" has no separator, so the drive prefix must be cut off too.
  const Case cases[] = {
      {TargetOS::Posix, "/home/u/.kelm/daemon.log", "daemon", ".log"},
      {TargetOS::Posix, "daemon.log", "daemon", ".log"},
      {TargetOS::Posix, "/var/log.d/daemon", "daemon", ""},
      {TargetOS::Posix, "/home/u/.kelm/.hidden", ".hidden", ""},
      {TargetOS::Posix, "/x/a\\b.log", "a\\b", ".log"},
      {TargetOS::Windows, "C:\\Users\\u\\.kelm\\daemon.log", "daemon", ".log"},
      {TargetOS::Windows, "C:/Users/u/.kelm/daemon.err.log", "daemon.err", ".log"},
      {TargetOS::Windows, "C:\\logs.d\\daemon", "daemon", ""},
      {TargetOS::Windows, "\\\\host\\share\\kelm\\daemon.log", "daemon", ".log"},
      {TargetOS::Windows, "C:daemon.log", "daemon", ".log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto [stem, ext] = logFileNameParts(PathRulesFor(c.os), c.path);
    EXPECT_EQ(stem, c.stem);
    EXPECT_EQ(ext, c.ext);
  }
}

TEST_F(DaemonFilesTest, StdioRepointedIntoTheCaptureFile) {
#ifdef _WIN32
  GTEST_SKIP() << "the capture is checked in a forked child; Windows has no fork";
#else
  const std::string path = Home() + "/daemon.err.log";
  std::ofstream(path) << "earlier\n";
  // Repointing changes the whole process's output, so a child does it and the test runner keeps
  // its own.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    repointStdioToErrLog(path);
    std::printf("to stdout\n");
    // Standard output to a file is buffered and _exit does not flush it. Without this the line
    // would be lost, and flushing here also puts it ahead of the one on standard error.
    std::fflush(stdout);
    std::fprintf(stderr, "to stderr\n");
    ::_exit(0);
  }
  int status = 0;
  // Waiting for the child ensures its writes are done before the file is read.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(readFile(path), "earlier\nto stdout\nto stderr\n");
#endif
}

}  // namespace
}  // namespace logging_test
}  // namespace kelm::daemon
