#include "daemon/control/daemon_logs.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "cli/command.h"
#include "cli/input/resolve.h"
#include "cli/task_context.h"
#include "daemon/files.h"
#include "daemon/control/profile_checks.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"

namespace kelm::daemon {

namespace {

// Where the last `lines` lines start: the byte after the line feed that,
// counted from the end, brings the count to lines + 1; 0 when there is no
// such line feed. Reads backwards one block at a time and stops as soon as
// it is found. A block that cannot be read is skipped.
int64_t tailStart(platform::SharedReadFile& f, int64_t size, int64_t lines) {
  const int64_t want = std::max<int64_t>(lines, 0) + 1;
  int64_t seen = 0;
  std::vector<char> buf(static_cast<std::size_t>(kTailBlockBytes));
  for (int64_t end = size; end > 0;) {
    const int64_t begin = std::max<int64_t>(0, end - kTailBlockBytes);
    const auto len = static_cast<std::size_t>(end - begin);
    std::size_t got = 0;
    bool failed = false;
    while (got < len) {
      auto n = f.ReadAt(buf.data() + got, len - got, begin + static_cast<int64_t>(got));
      if (!n || *n == 0) {
        failed = !n || got < len;
        break;
      }
      got += *n;
    }
    if (!failed) {
      for (std::size_t i = len; i-- > 0;) {
        if (buf[i] == '\n' && ++seen == want) return begin + static_cast<int64_t>(i) + 1;
      }
    }
    end = begin;
  }
  return 0;
}

// Writes what was read; a broken output stream is reset so that following
// goes on (the reader may come back, and nothing is lost on our side).
void writeIgnoringErrors(std::ostream& out, const char* data, std::size_t n) {
  out.write(data, static_cast<std::streamsize>(n));
  out.flush();
  if (!out) out.clear();
}

}  // namespace

std::string profileLabel(const std::string& profile) { return profile.empty() ? "default" : profile; }

Result<std::string> daemonLogSourcePath(const std::string& profile) {
  std::string path = daemonLogPathForProfile(profile);
  if (!platform::IsAbsPath(path)) {
    return Fail(Errorf("cannot resolve the state directory for profile {}", Quote(profileLabel(profile))));
  }
  return path;
}

Result<platform::SharedReadFile> openLogForTail(const std::string& path) { return platform::SharedReadFile::Open(path); }

Status tailLogFileTo(std::ostream& out, const std::string& path, int64_t lines, bool follow, const Context& ctx,
                     Clock& clock) {
  auto opened = openLogForTail(path);
  if (!opened) return Fail(opened.error());
  platform::SharedReadFile f = std::move(*opened);
  auto size = f.Size();
  if (!size) return Fail(size.error());
  const int64_t start = tailStart(f, *size, lines);
  if (auto st = f.Seek(start); !st) return st;

  int64_t pos = start;
  std::vector<char> buf(kFollowReadBytes * 8);
  for (;;) {
    auto n = f.Read(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.write(buf.data(), static_cast<std::streamsize>(*n));
    if (!out) return Fail(Errorf("write log to standard output: write error"));
    pos += static_cast<int64_t>(*n);
  }
  out.flush();
  if (!follow) return {};

  buf.resize(kFollowReadBytes);
  for (;;) {
    if (!Sleep(ctx, kFollowInterval, clock)) return {};
    // A file at the path that is smaller than what was read is a new one
    // (rotated) or a truncated one: start over from its beginning. A file
    // moved away or deleted is still read through the open handle until
    // then.
    if (auto st = platform::Stat(path); st && st->size < pos) {
      if (auto again = openLogForTail(path)) {
        f = std::move(*again);
        pos = 0;
      }
    }
    auto n = f.Read(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) continue;
    writeIgnoringErrors(out, buf.data(), *n);
    pos += static_cast<int64_t>(*n);
  }
}

TailLogFileFunc& tailLogFile() {
  static TailLogFileFunc fn = [](std::ostream& out, const std::string& path, int64_t lines, bool follow,
                                 const Context& ctx) { return tailLogFileTo(out, path, lines, follow, ctx, RealClock()); };
  return fn;
}

Status runDaemonLogs(cli::Command& cmd) {
  if (auto st = cli::requireHumanLocalCommand("daemon logs"); !st) return st;
  const std::string profile = cli::resolveProfile(cmd);
  if (auto st = requireKnownProfile(profile); !st) return st;
  auto path = daemonLogSourcePath(profile);
  if (!path) return Fail(path.error());
  if (auto st = platform::Stat(*path); !st && platform::IsNotExist(st.error())) {
    return Fail(Errorf("no log file found at {}\nThe daemon may not have been started in background mode", *path));
  }
  const bool follow = cmd.Flags().GetBool("follow").value_or(false);
  const int64_t lines = cmd.Flags().GetInt("lines").value_or(50);
  cmd.ErrOrStderr() << fmt::format("Reading {} (profile: {})\n", *path, profileLabel(profile)) << std::flush;
  return tailLogFile()(cmd.OutOrStdout(), *path, lines, follow, cmd.Ctx());
}

}  // namespace kelm::daemon
