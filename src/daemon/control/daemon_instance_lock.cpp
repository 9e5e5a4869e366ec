/*
 * Takes, probes and keeps the exclusive file lock that marks a profile's running daemon; the
 * attempts all go through tryLock. The daemon process calls lockDaemonInstance and hands the
 * returned handle to holdDaemonInstanceUntilExit, while requireNoDaemonInstance and
 * heldDaemonInstance only probe and release at once what they took. The one shared state is the
 * list of kept handles, guarded by its mutex.
 */
#include "daemon/control/daemon_instance_lock.h"

#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "daemon/control/daemon_home.h"
#include "daemon/files.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/process.h"

namespace kelm::daemon {

namespace {

Error instanceHeldError(const std::string& profile, int64_t port, const std::string& label) {
  if (auto e = recordedDaemonNotAnswering(profile, port, label)) {
    return Error::Make<daemonNotAnsweringError>(std::move(*e));
  }
  return Errorf(
      "{} cannot start: an earlier daemon process of this profile is still running (it holds {}); it may be "
      "finishing an in-progress run. Nothing was changed; try again once it has ended",
      label, daemonLockPathForProfile(profile));
}

// Opens the lock file and tries its lock, kLockAttempts times while
// another holds it (then false).
Result<bool> tryLock(const std::string& path, platform::LockFile& file, Clock& clock) {
  auto opened = platform::OpenLockFile(path);
  if (!opened) return Fail(Wrap(opened.error(), "lock daemon instance"));
  file = std::move(*opened);
  // With three attempts there are two pauses: tries fall at about 0, 20 and 40 ms, and the last
  // returns false without sleeping. On true the caller's file owns the lock and must release or
  // keep it.
  for (int attempt = 1;; ++attempt) {
    auto taken = platform::LockFileExclusiveNonBlocking(file);
    if (!taken) return Fail(Wrap(taken.error(), "lock daemon instance"));
    if (*taken || attempt == kLockAttempts) return *taken;
    (void)Sleep(Background(), kLockRetryPause, clock);
  }
}

}  // namespace

Result<platform::LockFile> lockDaemonInstance(const std::string& profile, int64_t port, const std::string& label,
                                              Clock& clock) {
  const std::string dir = daemonDirForProfile(profile);
  if (dir.empty()) return platform::LockFile();
  if (auto st = platform::MkdirAll(dir, 0755); !st) return Fail(Wrap(st.error(), "lock daemon instance"));
  platform::LockFile file;
  auto taken = tryLock(daemonLockPathForProfile(profile), file, clock);
  if (!taken) return Fail(taken.error());
  // Returning before the write below matters: a process that lost the lock must not replace the
  // pid its holder recorded.
  if (!*taken) return Fail(instanceHeldError(profile, port, label));
  // Without it the daemon still runs; it can then be told by daemon.pid only.
  (void)platform::WriteLockFileRecord(file, std::to_string(platform::CurrentProcessID()));
  return file;
}

Status requireNoDaemonInstance(const std::string& profile, int64_t port, const std::string& label) {
  if (daemonDirForProfile(profile).empty()) return {};
  const std::string path = daemonLockPathForProfile(profile);
  // No file, no daemon that ever ran here to hold it.
  if (auto st = platform::Stat(path); !st && platform::IsNotExist(st.error())) return {};
  platform::LockFile file;
  auto taken = tryLock(path, file, RealClock());
  if (!taken) return Fail(taken.error());
  if (!*taken) return Fail(instanceHeldError(profile, port, label));
  // Once released, the lock can be taken by anyone, so success here reserves nothing; the launched
  // daemon still has to win it through lockDaemonInstance.
  platform::ReleaseLockFile(file);
  return {};
}

std::optional<daemonInstanceHolder> heldDaemonInstance(const std::string& profile) {
  if (daemonDirForProfile(profile).empty()) return std::nullopt;
  const std::string path = daemonLockPathForProfile(profile);
  // Checked before tryLock so that a mere question does not create the file. Failures here and in
  // tryLock read as "no holder", unlike in requireNoDaemonInstance, which reports them.
  if (auto st = platform::Stat(path); !st) return std::nullopt;
  platform::LockFile file;
  auto taken = tryLock(path, file, RealClock());
  if (!taken) return std::nullopt;
  if (*taken) {
    platform::ReleaseLockFile(file);
    return std::nullopt;
  }
  daemonInstanceHolder holder;
  // The holder locks first and writes its pid afterwards, so a read between the two does not see
  // that pid yet.
  if (auto record = platform::ReadLockFileRecord(path, 64)) holder.Pid = parseDaemonPID(*record);
  return holder;
}

void holdDaemonInstanceUntilExit(platform::LockFile lock) {
  if (!lock.IsOpen()) return;
  // Reachable to the end, so leak checkers see no loss; closed, if at all,
  // as static objects go at exit.
  static std::mutex mu;
  static std::vector<platform::LockFile> held;
  // Adding a handle can reallocate the vector, so concurrent calls take turns. Entries are never
  // removed, which is what keeps the locks held.
  std::lock_guard<std::mutex> g(mu);
  held.push_back(std::move(lock));
}

}  // namespace kelm::daemon
