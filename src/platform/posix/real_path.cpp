/*
 * Answers link and path queries straight from POSIX calls, behind one stateless object that
 * HostLinkFileSystem hands out. Lstat and Stat share fromMode and differ only in whether a final
 * symlink is followed. A failed call comes back as a path error holding the operation, a path and
 * errno.
 */
#include "platform/real_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/fs.h"

namespace kelm::platform {

namespace {

// Only a mode from lstat can give kSymlink; stat has already followed the link.
LinkStat fromMode(mode_t mode) {
  LinkStat st;
  st.kind = S_ISLNK(mode) ? LinkKind::kSymlink : LinkKind::kPlain;
  st.isDir = S_ISDIR(mode);
  return st;
}

class PosixLinkFileSystem final : public LinkFileSystem {
 public:
  Result<LinkStat> Lstat(const std::string& path) const override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return Fail(MakePathError("lstat", path, errno));
    return fromMode(st.st_mode);
  }

  Result<LinkStat> Stat(const std::string& path) const override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Fail(MakePathError("stat", path, errno));
    return fromMode(st.st_mode);
  }

  Result<std::string> Readlink(const std::string& path) const override {
    std::vector<char> buf(256);
    for (;;) {
      ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
      if (n < 0) return Fail(MakePathError("readlink", path, errno));
      // readlink adds no terminator and cuts silently, so a full buffer proves nothing: a 256-byte
      // target is read again with 512.
      if (size_t(n) < buf.size()) return std::string(buf.data(), size_t(n));
      buf.resize(buf.size() * 2);  // possibly cut: try again with more room
    }
  }

  Result<std::string> FinalPath(const std::string& path) const override {
    // With a null buffer realpath allocates the result, which has to be freed here after the copy.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return Fail(MakePathError("realpath", path, errno));
    std::string out(resolved);
    std::free(resolved);
    return out;
  }

  Result<std::string> Getwd() const override {
    std::vector<char> buf(PATH_MAX);
    for (;;) {
      if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
      if (errno != ERANGE) return Fail(MakePathError("getwd", ".", errno));
      buf.resize(buf.size() * 2);
    }
  }
};

}  // namespace

const LinkFileSystem& HostLinkFileSystem() {
  static const PosixLinkFileSystem fs;
  return fs;
}

}  // namespace kelm::platform
