/*
 * Starts the daemon as a detached child process and watches it until it reports running, dies or
 * runs out of time. Everything that can refuse the start is checked first: a daemon that answers,
 * one that is recorded but silent, one still on its way out, a missing login. The sizes of the log
 * and the capture file are noted just before the launch, so that if the child dies its own output
 * alone is read back and turned into an error with advice.
 */
#include "daemon/lifecycle/background_start.h"

#include <algorithm>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "base/chan.h"
#include "base/gofmt.h"
#include "base/strings.h"
#include "cli/command.h"
#include "cli/config.h"
#include "cli/input/resolve.h"
#include "cli/task_context.h"
#include "cli/update/version.h"
#include "daemon/control/daemon_home.h"
#include "daemon/control/daemon_instance_lock.h"
#include "daemon/control/daemon_status.h"
#include "daemon/files.h"
#include "daemon/lifecycle/foreground.h"
#include "daemon/operations.h"
#include "daemon/control/profile_checks.h"
#include "daemon/settings.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/process.h"
#include "platform/shared_read_file.h"

namespace kelm::daemon {

namespace {

// The size of a file now; 0 when it is missing or cannot be inspected.
int64_t fileSize(const std::string& path) {
  auto st = platform::Stat(path);
  return st ? st->size : 0;
}

// With the profile "work" this gives "daemon [work]"; the default profile has an empty name and
// gets the bare word.
std::string daemonLabel(const std::string& profile, bool capital) {
  const char* word = capital ? "Daemon" : "daemon";
  return profile.empty() ? std::string(word) : fmt::format("{} [{}]", word, profile);
}

bool mentionsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return text.find(n) != text.npos; });
}

// The size test also keeps the iterator arithmetic below from stepping in front of the first
// element.
std::vector<std::string> lastN(const std::vector<std::string>& lines, std::size_t n) {
  if (lines.size() <= n) return lines;
  return std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(n), lines.end());
}

}  // namespace

std::string daemonLoginCommand(const std::string& profile) {
  return profile.empty() ? "kelm login" : "kelm login --profile " + profile;
}

// Checks only that a token is stored. Whether the server accepts it shows up after the launch,
// when daemonStartupFailureError finds the rejection in the child's log.
Status requireDaemonAuth(const std::string& profile) {
  auto cfg = cli::LoadCLIConfigForProfile(profile);
  if (!cfg) return Fail(Wrap(cfg.error(), "load CLI config"));
  if (cfg->Token.empty()) {
    return Fail(Errorf("you are not logged in. Run '{}' first, then start the daemon", daemonLoginCommand(profile)));
  }
  return {};
}

// The check on who runs the command applies to both modes. A foreground flag that cannot be read
// counts as not set, so the start goes to the background.
Error runDaemonStart(cli::Command& cmd, Clock& clock) {
  if (auto st = cli::requireHumanLocalCommand("daemon start"); !st) return st.error();
  auto fg = cmd.Flags().GetBool("foreground");
  if (fg && *fg) return runDaemonForeground(cmd);
  return runDaemonBackground(cmd, clock);
}

// Returns the last non-blank lines written after offset. Any failure to open, size or seek the
// file gives an empty list, because the caller is already reporting an error and the log is only
// an addition to it.
std::vector<std::string> readLogTailSince(const std::string& path, int64_t offset, std::size_t maxLines) {
  auto f = platform::SharedReadFile::Open(path);
  if (!f) return {};
  auto size = f->Size();
  if (!size) return {};
  int64_t start = offset;
  // A file shorter than where it ended before was truncated or replaced:
  // all of it is new.
  if (start > *size || start < 0) start = 0;
  // Bounds the memory used when a child has written a lot. The start may then fall inside a line,
  // so the first line returned can be cut at the front.
  if (*size - start > kStartupLogTailBytes) start = *size - kStartupLogTailBytes;
  if (!f->Seek(start)) return {};
  std::string buf(static_cast<std::size_t>(kStartupLogTailBytes), '\0');
  std::size_t got = 0;
  // A read may return less than was asked for, so it repeats until the buffer is full or the file
  // ends. An error after some bytes keeps what has been read.
  while (got < buf.size()) {
    auto n = f->Read(buf.data() + got, buf.size() - got);
    if (!n) {
      if (got == 0) return {};
      break;
    }
    if (*n == 0) break;
    got += *n;
  }
  buf.resize(got);
  while (!buf.empty() && buf.back() == '\n') buf.pop_back();
  if (buf.empty()) return {};
  std::vector<std::string> lines;
  std::string_view rest = buf;
  while (true) {
    // For the last line nl is npos and substr takes the whole rest, so that line is added before
    // the loop ends.
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    // Blank lines are dropped here, so they do not use up places in maxLines.
    if (!TrimSpace(line).empty()) lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return lastN(lines, maxLines);
}

// Drops debug and info records by their level mark and keeps everything else, including lines
// without a level, such as the continuation of a message. It filters before it cuts, so count
// applies to the lines that are kept.
std::vector<std::string> filterDaemonLogNoise(const std::vector<std::string>& lines, std::size_t count) {
  std::vector<std::string> kept;
  for (const auto& l : lines) {
    if (l.find(" DBG ") != std::string::npos || l.find(" INF ") != std::string::npos) continue;
    kept.push_back(l);
  }
  return lastN(kept, count);
}

// Turns the child's output since the launch into one error: a known cause gets advice on what to
// do, anything else gets the exit result and the last lines of output.
Error daemonStartupFailureError(const std::string& logPath, int64_t logOffset, const std::string& capturePath,
                                int64_t captureOffset, const Error& exitResult, const std::string& profile,
                                const std::string& serverURL) {
  const auto logLines = readLogTailSince(logPath, logOffset, kStartupLogTailLines);
  const auto captureLines = readLogTailSince(capturePath, captureOffset, kStartupLogTailLines);
  std::vector<std::string> all = logLines;
  all.insert(all.end(), captureLines.begin(), captureLines.end());
  // The search covers the unfiltered lines of both files, so a telling phrase in an info record or
  // in the crash output counts too.
  const std::string joined = fmt::format("{}", fmt::join(all, "\n"));

  // Tested before the network causes: a log that holds both "returned 401" and "connection
  // refused" leads to the advice to sign in again.
  if (mentionsAny(joined, {"auth token rejected", "returned 401", "not authenticated"})) {
    return Errorf(
        "daemon failed to start: the server rejected your login token (it may have expired or been revoked).\n"
        "Run '{}' to sign in again, then rerun 'kelm daemon start'.\nFull log: {}",
        daemonLoginCommand(profile), logPath);
  }
  if (mentionsAny(joined, {"connection refused", "no such host", "i/o timeout", "network is unreachable"})) {
    std::string target = "the Tevalon server";
    if (!serverURL.empty()) target += " at " + serverURL;
    return Errorf(
        "daemon failed to start: cannot reach {}.\n"
        "Make sure the server is running and reachable, then rerun 'kelm daemon start'.\nFull log: {}",
        target, logPath);
  }

  std::string msg;
  if (const auto* exit = As<platform::ExitError>(exitResult)) {
    msg = fmt::format("daemon exited during startup ({}).", exit->Message());
  } else {
    msg = "daemon exited during startup.";
  }
  // Noise is filtered from the log but not from the crash output, which is shown as it was
  // written. With five lines from each, ten are shown at most.
  std::vector<std::string> shown = filterDaemonLogNoise(logLines, 5);
  for (auto& l : lastN(captureLines, 5)) shown.push_back(std::move(l));
  if (!shown.empty()) {
    msg += "\nLog output:";
    for (const auto& l : shown) msg += "\n  " + l;
  }
  msg += "\nFull log: " + logPath;
  if (!captureLines.empty()) msg += "\nCrash output: " + capturePath;
  return Errorf(std::move(msg));
}

// Succeeds when no live daemon answers. Otherwise the order decides the message: a different
// identity is reported first, then a different home, and only a daemon that passes both is called
// already running.
Status requireNoAnsweringDaemon(const std::string& profile, int64_t port, const nlohmann::json& health) {
  if (!daemonAlive(health)) return {};
  if (auto mismatch = daemonIdentityMismatch(health, profile, port)) {
    return Fail(Error::Make<daemonProfileMismatchError>(std::move(*mismatch)));
  }
  if (auto foreign = daemonHomeMismatch(health, profile, port)) {
    return Fail(Error::Make<foreignDaemonError>(std::move(*foreign)));
  }
  return Fail(Errorf("{} is already running (pid {}). Use 'daemon restart' to restart it",
                     daemonLabel(profile, false), healthPIDText(health)));
}

// A given launch function takes the place of the platform's detached start; the rest of the
// sequence is the same. Errors are returned up to the launch and when the child dies while being
// watched.
Error runDaemonBackground(cli::Command& cmd, Clock& clock, const platform::DetachedLauncher& launch) {
  // 1-2. Is the profile's daemon already there? One that does not answer
  // (busy or hung) still is when this home's daemon.pid records it alive.
  const std::string profile = cli::resolveProfile(cmd);
  const int64_t port = healthPortForProfile(profile);
  nlohmann::json health = checkDaemonHealthOnPort(Background(), port);
  if (auto st = requireNoAnsweringDaemon(profile, port, health); !st) return st.error();
  if (auto silent = silentRecordedDaemon(health, profile, port, daemonLabel(profile, false))) {
    return Error::Make<daemonNotAnsweringError>(std::move(*silent));
  }
  // Nor while an earlier daemon process of this home and profile is still
  // on its way out, whatever daemon.pid says.
  if (auto st = requireNoDaemonInstance(profile, port, daemonLabel(profile, false)); !st) return st.error();

  // 3-5.
  if (auto st = requireDaemonAuth(profile); !st) return st.error();
  auto exe = ops().selfExecutable();
  if (!exe) return Wrap(exe.error(), "resolve executable path");
  std::vector<std::string> args = buildDaemonStartArgs(cmd);

  // 6-8. The capture file is opened here for its size rule (it may be moved
  // aside) and so that an unwritable one fails before anything starts; the
  // child appends to it by path.
  const std::string dir = daemonDirForProfile(profile);
  if (dir.empty()) {
    // Without it the files below would land in the working directory.
    auto pd = cli::ProfileDir(profile);
    return Wrap(pd ? Errorf("cannot resolve the profile directory") : pd.error(), "create daemon directory");
  }
  if (auto st = platform::MkdirAll(dir, 0755); !st) return Wrap(st.error(), "create daemon directory");
  const std::string logPath = daemonLogPathForProfile(profile);
  const std::string errLogPath = daemonStderrLogPathForProfile(profile);
  auto errLog = openBoundedErrLog(errLogPath);
  if (!errLog) return WrapWithText(errLog.error(), fmt::format("open log file {}: {}", errLogPath, errLog.error()));
  // Measured after the capture file was opened, since that may have moved the old one aside, and
  // before the launch. If the log holds 5000 bytes now and the child adds 300, only those 300 are
  // read back on failure.
  const int64_t logOffset = fileSize(logPath);
  const int64_t errLogOffset = fileSize(errLogPath);

  // 9-10. The waiter hands the child's end over through a one-slot queue:
  // it never blocks, even once nobody listens any more.
  auto exited = std::make_shared<Chan<Error>>(1);
  platform::DetachedSpec spec;
  spec.path = *exe;
  // The first argument is the program's own path, as a new process expects; the real arguments
  // follow it.
  spec.args.push_back(*exe);
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.output_file = errLogPath;
  spec.on_exit = [exited](Error result) { (void)exited->try_send(std::move(result)); };
  // POSIX has no job to break away from, so the breakaway fall-back of the
  // Windows launch lives inside StartDetached; its error says which launch
  // failed.
  auto pid = launch ? launch(spec) : platform::StartDetached(spec);
  errLog->Reset();
  if (!pid) {
    if (As<platform::NoBreakawayLaunchError>(pid.error())) return Wrap(pid.error(), "start daemon (no breakaway)");
    return Wrap(pid.error(), "start daemon");
  }

  // 11. The child writes its own record as well; a live daemon's record is
  // never written over (a start that raced this one and won).
  std::ostream& err = cmd.ErrOrStderr();
  // Writes when no live daemon is recorded or when the record already names this child. A failed
  // write is only a warning, since the child is running by then.
  if (auto live = liveRecordedDaemonPID(profile); !live || *live == *pid) {
    if (auto st = platform::WriteFile(daemonPIDPathForProfile(profile), std::to_string(*pid), 0644); !st) {
      err << fmt::format("Warning: could not write PID file: {}\n", st.error());
    }
  }

  // 12. Poll until the child reports running, dies, or 45 s have passed.
  const TimePoint deadline = clock.Now() + kStartupTimeout;
  std::string lastStatus;
  while (clock.Now() < deadline) {
    auto timer = clock.NewTimer(kStartupPollInterval);
    // Set when the child has ended; an end without a result becomes an empty Error. The wait stops
    // at once on that event, otherwise after one poll interval, so a crash is reported without
    // waiting for the deadline.
    std::optional<Error> ended;
    (void)Select(Background(), {
                                   RecvCase(*exited, [&](std::optional<Error> e) { ended = e.value_or(Error()); }),
                                   TimerCase(*timer),
                               });
    // Looked at before the health check, so that another daemon answering on the same port is not
    // taken for the child that just died.
    if (ended) {
      return daemonStartupFailureError(logPath, logOffset, errLogPath, errLogOffset, *ended, profile,
                                       resolveDaemonServerURL(cmd, profile));
    }
    health = checkDaemonHealthOnPort(Background(), port);
    auto it = health.find("status");
    // An answer without a textual status, or no answer, resets this to empty. What is reported
    // after a timeout is therefore the last poll, not the best state seen.
    lastStatus = it != health.end() && it->is_string() ? it->get<std::string>() : "";
    // "starting" does not end the loop; the child has until the deadline to get from there to
    // "running".
    if (lastStatus == "running") break;
  }

  // 13.
  if (lastStatus == "running") {
    if (profile.empty()) {
      err << fmt::format("Daemon started (pid {}, version {})\n", *pid, cli::BuildVersion());
    } else {
      err << fmt::format("Daemon [{}] started (pid {}, version {})\n", profile, *pid, cli::BuildVersion());
    }
    err << fmt::format("Logs: {}\n", logPath);
  } else if (lastStatus == "starting") {
    err << fmt::format(
        "Daemon is still starting after {} (agent detection / workspace sync is taking longer than expected). "
        "Check logs:\n  {}\n",
        FormatDuration(kStartupTimeout), logPath);
  } else {
    err << fmt::format("Daemon may not have started successfully. Check logs:\n  {}\n  {} (crash output)\n", logPath,
                       errLogPath);
  }
  // A child that is still alive at the deadline is left running and the command succeeds, with the
  // messages above telling the user where to look.
  return {};
}

}  // namespace kelm::daemon
