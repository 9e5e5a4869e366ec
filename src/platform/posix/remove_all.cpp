#include "platform/remove_all.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/fs.h"
#include "platform/path.h"

namespace kelm::platform {

namespace {

// Removes the entry name in dirfd; display names it in errors. The first
// error is kept in *first.
void removeAt(int dirfd, const std::string& name, const std::string& display, Error* first) {
  auto keep = [&](Error e) {
    if (!*first) *first = std::move(e);
  };
  // Files and links go at once; a directory answers EISDIR (or EPERM on
  // some systems) and is emptied first. A few rounds cover an entry that is
  // replaced while we look at it.
  for (int round = 0; round < 4; ++round) {
    if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return;
    int uerr = errno;
    if (uerr != EISDIR && uerr != EPERM) {
      keep(MakePathError("unlinkat", display, uerr));
      return;
    }
    int fd;
    do {
      fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      int oerr = errno;
      if (oerr == ENOENT) return;
      if (oerr == ENOTDIR || oerr == ELOOP) {
        // A file the system refused to unlink stays refused.
        if (uerr == EPERM) {
          keep(MakePathError("unlinkat", display, uerr));
          return;
        }
        // Swapped for a file or a link since: unlink it on the next round.
        continue;
      }
      keep(MakePathError("openat", display, oerr));
      return;
    }
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      keep(MakePathError("fdopendir", display, errno));
      ::close(fd);
      return;
    }
    std::vector<std::string> names;
    while (true) {
      errno = 0;
      struct dirent* ent = ::readdir(d);
      if (ent == nullptr) {
        if (errno != 0) keep(MakePathError("readdirent", display, errno));
        break;
      }
      if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
      names.emplace_back(ent->d_name);
    }
    for (const std::string& child : names) removeAt(::dirfd(d), child, display + "/" + child, first);
    ::closedir(d);
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return;
    keep(MakePathError("unlinkat", display, errno));
    return;
  }
  keep(MakePathError("unlinkat", display, EBUSY));
}

}  // namespace

Status RemoveAll(const std::string& path) {
  if (path.empty()) return {};
  std::string cleaned = CleanPath(path);
  // Go's rule: a path that ends in "." or ".." names a directory by a
  // relative step, which must not be removed this way.
  std::string_view raw = path;
  while (raw.size() > 1 && raw.back() == '/') raw.remove_suffix(1);
  if (raw == "." || raw == ".." || raw.ends_with("/.") || raw.ends_with("/..")) {
    return Fail(MakePathError("RemoveAll", path, EINVAL));
  }
  if (cleaned == "/") return Fail(MakePathError("RemoveAll", path, EINVAL));
  std::string parent = DirPath(cleaned);
  std::string base = cleaned.substr(cleaned.rfind('/') == std::string::npos ? 0 : cleaned.rfind('/') + 1);
  int pfd;
  do {
    pfd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (pfd < 0 && errno == EINTR);
  if (pfd < 0) {
    if (errno == ENOENT) return {};
    return Fail(MakePathError("open", parent, errno));
  }
  Error first;
  removeAt(pfd, base, path, &first);
  ::close(pfd);
  if (first) return Fail(first);
  return {};
}

}  // namespace kelm::platform
