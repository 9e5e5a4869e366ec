/*
 * Replaces a file by building its new contents in a temporary beside it and renaming that over the
 * target. The temporary is in the target's own directory because rename cannot cross file systems.
 * Data, mode and the optional flush are settled before the rename, so a reader opening the path
 * finds either the old file or the complete new one. A failure comes back as an AtomicWriteError
 * naming the step that failed.
 */
#include "platform/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/hash.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace kelm::platform {

namespace {

Error stepError(AtomicWriteStep step, Error cause) { return Error::Make<AtomicWriteError>(step, std::move(cause)); }

// Puts twelve random hex digits at the last '*', or at the end if there is none: ".rec-*.tmp"
// becomes ".rec-" + digits + ".tmp".
std::string tempName(const std::string& pattern) {
  std::string random = HexEncode(RandomBytes(6));
  size_t star = pattern.rfind('*');
  if (star == std::string::npos) return pattern + random;
  return pattern.substr(0, star) + random + pattern.substr(star + 1);
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& opts) {
  const std::string dir = DirPath(path);
  std::string tmp;
  int fd = -1;
  // O_EXCL never opens an existing file, so a taken name gives EEXIST and the next round draws a
  // new one; other errors except EINTR end the loop at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = JoinPath({dir, tempName(opts.temp_pattern)});
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST && errno != EINTR) break;
  }
  if (fd < 0) return Fail(stepError(AtomicWriteStep::kCreate, MakePathError("open", tmp, errno)));

  // For failures while fd is still open. Callers pass errno as an argument, so it is read before
  // close and unlink can change it.
  auto failClosed = [&](AtomicWriteStep step, const char* op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(stepError(step, MakePathError(op, tmp, err)));
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failClosed(AtomicWriteStep::kWrite, "write", errno);
    }
    off += static_cast<size_t>(n);
  }
  // The mode given to open is cut by the umask, while fchmod sets exactly opts.perm.
  if (::fchmod(fd, static_cast<mode_t>(opts.perm)) != 0) return failClosed(AtomicWriteStep::kChmod, "chmod", errno);
  if (opts.sync && ::fsync(fd) != 0) return failClosed(AtomicWriteStep::kSync, "sync", errno);
  if (::close(fd) != 0 && errno != EINTR) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(stepError(AtomicWriteStep::kClose, MakePathError("close", tmp, err)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(stepError(AtomicWriteStep::kRename, MakePathError("rename", tmp + " " + path, err)));
  }
  return {};
}

}  // namespace kelm::platform
