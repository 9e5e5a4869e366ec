#include "platform/fs.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace kelm::platform {

std::string ErrnoText(int err) {
  // The system's texts, with the lower-case start the rest of our messages use.
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return text;
}

std::string PathError::Message() const { return op_ + " " + path_ + ": " + ErrnoText(errno_); }

Error MakePathError(std::string op, std::string path, int err) {
  return Error::Make<PathError>(std::move(op), std::move(path), err);
}

bool IsNotExist(const Error& err) {
  const PathError* pe = As<PathError>(err);
  return pe != nullptr && pe->code() == ENOENT;
}

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(MakePathError("open", path, errno));
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(MakePathError("read", path, err));
    }
    if (n == 0) break;
    if (out.size() + size_t(n) > limit) {
      ::close(fd);
      return Fail(Errorf("read {}: file is larger than {} bytes", path, limit));
    }
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  // mkstemp makes the file 0600; the name is in the target's directory so
  // the rename cannot cross file systems.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(MakePathError("open", tmp, errno));
  auto fail = [&](const char* op, const std::string& name, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(MakePathError(op, name, err));
  };
  // Set exactly: reading the umask would mean changing it, which races with
  // every other thread that creates files.
  if (::fchmod(fd, mode_t(mode)) != 0) return fail("chmod", tmp, errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", tmp, errno);
    }
    off += size_t(n);
  }
  if (::fsync(fd) != 0) return fail("fsync", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", path, errno);
  ::close(fd);
  return {};
}

}  // namespace kelm::platform
