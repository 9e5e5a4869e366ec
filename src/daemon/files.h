#pragma once
// The daemon's own files in the profile directory: the pid file, the
// rotating structured log and the capture of its standard output and error.

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "daemon/log_rotator.h"
#include "platform/pipe.h"

namespace kelm::daemon {

inline constexpr int64_t kErrLogMoveAt = 5 * 1024 * 1024;  // 5 MiB

// The profile directory, or "" when it cannot be resolved.
std::string daemonDirForProfile(const std::string& profile);
// "daemon.pid", "daemon.log", "daemon.err.log" in that directory (bare
// names when it is unknown; callers then never write or remove the pid
// file). Never fail.
std::string daemonPIDPathForProfile(const std::string& profile);
std::string daemonLogPathForProfile(const std::string& profile);
std::string daemonStderrLogPathForProfile(const std::string& profile);
// "daemon.lock" in that directory: locked by the profile's daemon for as
// long as its process lives (daemon_instance_lock.h).
std::string daemonLockPathForProfile(const std::string& profile);

// The trimmed variable as a decimal integer when that reads and is above 0,
// else def.
int64_t envPositiveIntOrDefault(const char* name, int64_t def);

// daemon.log rotated at KELM_DAEMON_LOG_MAX_SIZE_MB (20) megabytes, keeping
// KELM_DAEMON_LOG_MAX_BACKUPS (5) gzip-compressed backups for at most
// KELM_DAEMON_LOG_MAX_AGE_DAYS (30) days; settings read once, now. Must be
// closed on the way out.
Result<std::shared_ptr<RotatingFile>> newDaemonLogRotator(const std::string& path);

// Opens path for appending (created 0644, write only, close-on-exec). A file
// of 5 MiB or more is first moved to path + ".1", replacing an older one
// (best effort). A file that ends inside a line (logFileEndsMidLine) gets a
// "\n" first (best effort), so what this process writes starts on a line
// of its own. Only the open's failure is reported.
Result<platform::Fd> openBoundedErrLog(const std::string& path);

// Points descriptors 1 and 2 at the capture file (openBoundedErrLog), so
// anything written to standard output or error, a crash report included,
// lands there. When the file cannot be opened nothing changes.
void repointStdioToErrLog(const std::string& path);

}  // namespace kelm::daemon
