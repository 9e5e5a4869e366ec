#include "platform/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

}  // namespace kelm::platform
