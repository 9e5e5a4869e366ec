#include "daemon/files.h"

#include <cstdio>

#include "base/gofmt.h"
#include "cli/config.h"
#include "daemon/env_settings.h"
#include "platform/file_copy.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/log_file.h"
#include "platform/path.h"

namespace kelm::daemon {

std::string daemonDirForProfile(const std::string& profile) {
  auto dir = cli::ProfileDir(profile);
  return dir ? *dir : std::string();
}

namespace {

std::string inProfileDir(const std::string& profile, const char* name) {
  std::string dir = daemonDirForProfile(profile);
  return dir.empty() ? std::string(name) : platform::JoinPath({dir, name});
}

}  // namespace

std::string daemonPIDPathForProfile(const std::string& profile) { return inProfileDir(profile, "daemon.pid"); }
std::string daemonLogPathForProfile(const std::string& profile) { return inProfileDir(profile, "daemon.log"); }
std::string daemonStderrLogPathForProfile(const std::string& profile) {
  return inProfileDir(profile, "daemon.err.log");
}
std::string daemonLockPathForProfile(const std::string& profile) { return inProfileDir(profile, "daemon.lock"); }

int64_t envPositiveIntOrDefault(const char* name, int64_t def) {
  auto v = Atoi(envOrDefault(name, ""));
  return v && *v > 0 ? *v : def;
}

Result<std::shared_ptr<RotatingFile>> newDaemonLogRotator(const std::string& path) {
  RotatingFileOptions opts;
  opts.path = path;
  int64_t mb = envPositiveIntOrDefault("KELM_DAEMON_LOG_MAX_SIZE_MB", 20);
  // A size so large it would overflow is as good as no rotation.
  opts.maxBytes = mb > (INT64_MAX >> 20) ? INT64_MAX : mb << 20;
  int64_t backups = envPositiveIntOrDefault("KELM_DAEMON_LOG_MAX_BACKUPS", 5);
  opts.maxBackups = static_cast<int>(std::min<int64_t>(backups, 1 << 20));
  int64_t days = envPositiveIntOrDefault("KELM_DAEMON_LOG_MAX_AGE_DAYS", 30);
  opts.maxAge = std::chrono::hours(24) * std::min<int64_t>(days, 100000);
  opts.compress = true;
  return RotatingFile::Open(std::move(opts));
}

Result<platform::Fd> openBoundedErrLog(const std::string& path) {
  auto info = platform::Stat(path);
  if (info && info->size >= kErrLogMoveAt) {
    // Replaces the .1 of an earlier move.
    (void)platform::Rename(path, path + ".1");
  }
  auto fd = platform::OpenAppend(path, 0644);
  if (!fd) return fd;
  // A line an earlier process left cut (a full disk, a crash) is ended
  // first, so that this process's first line is one of its own.
  if (logFileEndsMidLine(path)) (void)platform::WriteFdContent(*fd, "\n", path);
  return fd;
}

void repointStdioToErrLog(const std::string& path) {
  auto f = openBoundedErrLog(path);
  if (!f) return;
  // Whatever the C streams hold goes to the old destination first.
  std::fflush(stdout);
  std::fflush(stderr);
  (void)platform::RedirectStdoutStderr(*f);
}

}  // namespace kelm::daemon
