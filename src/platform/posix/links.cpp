/*
 * Wraps the POSIX calls for links, metadata, removal and file times, turning errno into a
 * PathError that names the operation and path. Each function stands alone and keeps no state
 * between calls. Whether a final link is followed depends on the function: Stat and Chtimes follow
 * it, while Readlink, HardLink and Remove act on the link itself.
 */
#include "platform/links.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/fs.h"

namespace kelm::platform {

namespace {

timespec toTimespec(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, but tv_nsec must lie in 0 to 999999999. For 1.5 s before the
  // epoch, -1 s and -500000000 ns become -2 s and 500000000 ns.
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000;
    ts.tv_sec -= 1;
  }
  return ts;
}

}  // namespace

Status Symlink(const std::string& target, const std::string& link) {
  // The error names the link, the entry being created; the target need not exist.
  if (::symlink(target.c_str(), link.c_str()) != 0) return Fail(MakePathError("symlink", link, errno));
  return {};
}

Status CreateJunction(const std::string&, const std::string& link) {
  return Fail(MakePathError("junction", link, ENOTSUP));
}

Result<std::string> Readlink(const std::string& path) {
  // Grow until the text fits: readlink does not say how long it was.
  std::vector<char> buf(256);
  while (true) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(MakePathError("readlink", path, errno));
    // readlink cuts long text silently and adds no terminator, so a completely full buffer is
    // ambiguous: a text of exactly 256 bytes takes a second round with 512.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    if (buf.size() >= 65536) return Fail(MakePathError("readlink", path, ENAMETOOLONG));
    buf.resize(buf.size() * 2);
  }
}

bool IsLink(const FileInfo& info) { return info.IsSymlink(); }

Status HardLink(const std::string& oldPath, const std::string& newPath) {
  // linkat without AT_SYMLINK_FOLLOW links a final link itself, as link(2)
  // does on Linux; callers pass regular files.
  if (::linkat(AT_FDCWD, oldPath.c_str(), AT_FDCWD, newPath.c_str(), 0) != 0) {
    return Fail(MakePathError("link", newPath, errno));
  }
  return {};
}

Result<FileInfo> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(MakePathError("stat", path, errno));
  FileInfo fi;
  fi.dev = static_cast<std::uint64_t>(st.st_dev);
  fi.ino = static_cast<std::uint64_t>(st.st_ino);
  fi.mode = st.st_mode;
  fi.size = static_cast<std::int64_t>(st.st_size);
  // The clock's tick may be coarser than a nanosecond, hence the explicit cast.
  fi.mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return fi;
}

Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  // Saved now because rmdir may overwrite errno.
  int uerr = errno;
  // These two codes can mean that the path is a directory; any other failure is final.
  if (uerr != EISDIR && uerr != EPERM) return Fail(MakePathError("remove", path, uerr));
  if (::rmdir(path.c_str()) == 0) return {};
  int rerr = errno;
  // rmdir of a file says ENOTDIR: the unlink's answer was the true one.
  return Fail(MakePathError("remove", path, rerr == ENOTDIR ? uerr : rerr));
}

Status Chtimes(const std::string& path, std::chrono::system_clock::time_point atime,
               std::chrono::system_clock::time_point mtime) {
  // utimensat expects the access time first.
  timespec ts[2] = {toTimespec(atime), toTimespec(mtime)};
  if (::utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0) return Fail(MakePathError("chtimes", path, errno));
  return {};
}

}  // namespace kelm::platform
