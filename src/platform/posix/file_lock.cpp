#include "platform/file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.h"

namespace kelm::platform {

namespace {

// One byte at offset 0, on the open file description (F_OFD_*): locks taken
// through two descriptors of one process conflict.
int ofdLock(int fd, short type, int cmd = F_OFD_SETLK) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  fl.l_pid = 0;  // required to be 0 for OFD locks
  while (true) {
    if (::fcntl(fd, cmd, &fl) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

Result<LockFile> OpenLockFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(MakePathError("open", path, errno));
  return LockFile(Fd(fd), path);
}

Result<bool> LockFileExclusiveNonBlocking(LockFile& file) {
  if (!file.IsOpen()) return Fail(MakePathError("lock", file.Path(), EBADF));
  int err = ofdLock(file.Native(), F_WRLCK);
  if (err == 0) return true;
  if (err == EAGAIN || err == EACCES) return false;
  return Fail(MakePathError("lock", file.Path(), err));
}

Status LockFileExclusiveWait(LockFile& file) {
  if (!file.IsOpen()) return Fail(MakePathError("lock", file.Path(), EBADF));
  if (int err = ofdLock(file.Native(), F_WRLCK, F_OFD_SETLKW); err != 0) {
    return Fail(MakePathError("lock", file.Path(), err));
  }
  return {};
}

Status UnlockFile(LockFile& file) {
  if (!file.IsOpen()) return Fail(MakePathError("unlock", file.Path(), EBADF));
  int err = ofdLock(file.Native(), F_UNLCK);
  if (err != 0) return Fail(MakePathError("unlock", file.Path(), err));
  return {};
}

void ReleaseLockFile(LockFile& file) {
  if (!file.IsOpen()) return;
  (void)UnlockFile(file);
  file.Close();
}


Status WriteLockFileRecord(LockFile& file, std::string_view text) {
  if (!file.IsOpen()) return Fail(MakePathError("write", file.Path(), EBADF));
  // Cut first: a reader meanwhile finds no record rather than the new one
  // run into the tail of a longer old one.
  if (::ftruncate(file.Native(), 1) != 0) return Fail(MakePathError("write", file.Path(), errno));
  std::string content = "\n";
  content += text;
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::pwrite(file.Native(), content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(MakePathError("write", file.Path(), errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace kelm::platform
