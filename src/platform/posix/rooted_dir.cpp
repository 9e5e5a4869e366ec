/*
 * Opens, creates, inspects and removes entries below a directory held as an open descriptor,
 * refusing paths that leave it or pass through a link. Operations on a relative path first run
 * checkRel, which rejects non-local paths and splits the rest into components. openParent then
 * gives a handle of the directory that holds the last component, and the final call acts on that
 * one name relative to the handle. The parent is resolved by openat2 where it works and by a walk
 * of single components otherwise; two process-wide flags decide which.
 */
#include "platform/rooted_dir.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "platform/fs.h"
#include "platform/path.h"

namespace kelm::platform {

namespace {

FileInfo fromStat(const struct stat& st) {
  FileInfo fi;
  fi.dev = static_cast<std::uint64_t>(st.st_dev);
  fi.ino = static_cast<std::uint64_t>(st.st_ino);
  fi.mode = st.st_mode;
  fi.size = static_cast<std::int64_t>(st.st_size);
  // Seconds and nanoseconds are joined before the cast to the system clock's own tick, which cuts
  // off what it cannot hold.
  fi.mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return fi;
}

// Repeats f while a signal interrupts it. f must return a negative value and set errno on failure;
// errno is still that of the last call on return.
template <class F>
int retryEintr(F&& f) {
  int r;
  do {
    r = f();
  } while (r < 0 && errno == EINTR);
  return r;
}

// Set once openat2 turned out to be unavailable (old kernel, or a seccomp
// filter answering ENOSYS or EPERM), so later calls go straight to the walk.
std::atomic<bool> g_noOpenat2{false};
// Forces the walk from outside. Nothing resets g_noOpenat2, so clearing this flag brings openat2
// back only if that one was never set.
std::atomic<bool> g_forceWalk{false};

// openat2 below dirfd with no link and no escape; -1 with errno set. ENOSYS
// comes back when the walk must be used instead.
int openBeneath2(int dirfd, const std::string& rel, int flags) {
  // Relaxed order is enough: the flags guard no other data, and a thread that misses a fresh
  // g_noOpenat2 just makes one more failing call.
  if (g_forceWalk.load(std::memory_order_relaxed) || g_noOpenat2.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  // The fields not set below must be zero: openat2 rejects a mode when no file is to be created.
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = retryEintr([&] { return static_cast<int>(::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how)); });
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
    g_noOpenat2.store(true, std::memory_order_relaxed);
    // openParent tests for ENOSYS alone; an EPERM left as it is would be returned as the path's
    // own error.
    errno = ENOSYS;
  }
  return fd;
}

// Splits at slashes, dropping empty parts and ".". For "a/b" the slices start at 0 and 2, and i =
// 4 ends the loop; "." gives an empty list, which stands for the root itself. A ".." would be
// kept, so the path must be checked and cleaned first.
std::vector<std::string> splitComponents(std::string_view cleaned) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= cleaned.size()) {
    size_t j = cleaned.find('/', i);
    if (j == std::string_view::npos) j = cleaned.size();
    std::string_view c = cleaned.substr(i, j - i);
    if (!c.empty() && c != ".") out.emplace_back(c);
    i = j + 1;
  }
  return out;
}

// Opens one component below dirfd as an O_PATH handle without following a
// link; a link gives ELOOP, and with wantDir a non-directory gives ENOTDIR.
int openComponent(int dirfd, const std::string& name, bool wantDir) {
  // With O_PATH, O_NOFOLLOW does not fail on a link but opens the link itself, so the type is
  // checked afterwards. fstat asks the handle and not the name, and so describes the very object
  // that was opened.
  int fd = retryEintr([&] { return ::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the fstat error is put back after it.
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  if (S_ISLNK(st.st_mode) || (wantDir && !S_ISDIR(st.st_mode))) {
    ::close(fd);
    errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
    return -1;
  }
  return fd;
}

// An O_PATH handle of the directory components (all but the last) of a
// cleaned local path; -1 with errno set.
int openParent(int rootfd, const std::vector<std::string>& comps) {
  // The parent is the root itself. It is duplicated because callers own the returned descriptor
  // and close it.
  if (comps.size() <= 1) return retryEintr([&] { return ::fcntl(rootfd, F_DUPFD_CLOEXEC, 0); });
  // For the components a, b and c this builds "a/b", which openat2 resolves in one call.
  std::string parent;
  for (size_t i = 0; i + 1 < comps.size(); ++i) {
    if (i) parent += '/';
    parent += comps[i];
  }
  int fd = openBeneath2(rootfd, parent, O_PATH | O_DIRECTORY | O_CLOEXEC);
  // Other errors, such as ENOENT or ELOOP, are the real answer for this path; only ENOSYS leads on
  // to the walk.
  if (fd >= 0 || errno != ENOSYS) return fd;
  int cur = -1;
  for (size_t i = 0; i + 1 < comps.size(); ++i) {
    // The first step starts at rootfd, later ones at the handle opened just before. That handle is
    // closed once it has been used, while rootfd belongs to the caller and stays open.
    int next = openComponent(cur < 0 ? rootfd : cur, comps[i], true);
    int err = errno;
    if (cur >= 0) ::close(cur);
    if (next < 0) {
      errno = err;
      return -1;
    }
    cur = next;
  }
  return cur;
}

}  // namespace

void RootedDirUseComponentWalkForTesting(bool on) { g_forceWalk.store(on, std::memory_order_relaxed); }

bool FileInfo::IsDir() const { return S_ISDIR(mode); }
bool FileInfo::IsSymlink() const { return S_ISLNK(mode); }
bool FileInfo::IsRegular() const { return S_ISREG(mode); }
// The nine dashes are fixed, so permission bits do not show: a directory reads "d---------"
// whatever its rights. A character device has two letters and comes out one longer.
std::string FileInfo::TypeText() const {
  std::string letters;
  if (S_ISDIR(mode)) {
    letters = "d";
  } else if (S_ISLNK(mode)) {
    letters = "L";
  } else if (S_ISBLK(mode)) {
    letters = "D";
  } else if (S_ISCHR(mode)) {
    letters = "Dc";
  } else if (S_ISFIFO(mode)) {
    letters = "p";
  } else if (S_ISSOCK(mode)) {
    letters = "S";
  } else if (!S_ISREG(mode)) {
    letters = "?";
  } else {
    letters = "-";
  }
  return letters + "---------";
}

// Inode numbers are unique only within one device, and may be reused once a file is gone.
bool SameFile(const FileInfo& a, const FileInfo& b) { return a.dev == b.dev && a.ino == b.ino; }

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(MakePathError("lstat", path, errno));
  return fromStat(st);
}

namespace {

// A checked relative path: its components and its name for messages.
struct RelPath {
  std::vector<std::string> comps;
  std::string display;
};

// display keeps rel as the caller wrote it, not the cleaned form: "a/./b" below "/r" is reported
// as "/r/a/./b".
Result<RelPath> checkRel(const std::string& rootName, std::string_view op, std::string_view rel, bool allowDot) {
  std::string display = rootName.empty() ? std::string(rel) : rootName + "/" + std::string(rel);
  if (!IsLocalPath(rel)) return Fail(Errorf("{} {}: path escapes from parent", op, display));
  RelPath out{splitComponents(CleanPath(rel)), std::move(display)};
  // Callers that pass false for allowDot go on to use comps.back(), which needs at least one
  // component.
  if (out.comps.empty() && !allowDot) return Fail(MakePathError(std::string(op), out.display, EINVAL));
  return out;
}

}  // namespace

Result<RootedDir> RootedDir::Open(const std::string& dir) {
  // O_PATH needs no read permission on the directory and is enough for the later calls relative to
  // it. Links in dir are followed here; the limits apply to what lies below.
  int fd = retryEintr([&] { return ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return Fail(MakePathError("open", dir, errno));
  return RootedDir(Fd(fd), dir);
}

Result<RootedDir> RootedDir::OpenRoot(std::string_view rel) const {
  auto r = checkRel(name_, "openat", rel, true);
  if (!r) return Fail(r.error());
  // The path names the root itself; the new object gets its own duplicate, so either can be closed
  // first.
  if (r->comps.empty()) {
    int fd = retryEintr([&] { return ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0); });
    if (fd < 0) return Fail(MakePathError("openat", r->display, errno));
    return RootedDir(Fd(fd), r->display);
  }
  Fd parent(openParent(fd_.get(), r->comps));
  if (!parent.valid()) return Fail(MakePathError("openat", r->display, errno));
  int fd = openComponent(parent.get(), r->comps.back(), false);
  if (fd < 0) return Fail(MakePathError("openat", r->display, errno));
  return RootedDir(Fd(fd), r->display);
}

Result<Fd> RootedDir::OpenFile(std::string_view rel, OpenMode how, std::uint32_t perm) const {
  auto r = checkRel(name_, "openat", rel, false);
  if (!r) return Fail(r.error());
  int flags = O_CLOEXEC | O_NOFOLLOW;
  switch (how) {
    case OpenMode::kRead: flags |= O_RDONLY; break;
    case OpenMode::kReadWrite: flags |= O_RDWR; break;
    case OpenMode::kReadWriteCreate: flags |= O_RDWR | O_CREAT; break;
    // O_EXCL fails with EEXIST on an existing name, even a link, so this mode opens no FIFO and
    // needs no O_NONBLOCK below.
    case OpenMode::kCreateExclusive: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
  }
  // A FIFO planted at the name must not block the caller.
  if (how == OpenMode::kRead || how == OpenMode::kReadWrite || how == OpenMode::kReadWriteCreate) flags |= O_NONBLOCK;
  Fd parent(openParent(fd_.get(), r->comps));
  if (!parent.valid()) return Fail(MakePathError("openat", r->display, errno));
  int fd = retryEintr([&] { return ::openat(parent.get(), r->comps.back().c_str(), flags, static_cast<mode_t>(perm)); });
  if (fd < 0) return Fail(MakePathError("openat", r->display, errno));
  // Only the open had to be non-blocking; the flag is cleared so that later reads and writes wait
  // as usual.
  if (flags & O_NONBLOCK) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  }
  return Fd(fd);
}

Result<Fd> RootedDir::CreateExclusive(std::string_view rel, std::uint32_t perm) const {
  return OpenFile(rel, OpenMode::kCreateExclusive, perm);
}

Status RootedDir::Mkdir(std::string_view rel, std::uint32_t perm) const {
  auto r = checkRel(name_, "mkdirat", rel, false);
  if (!r) return Fail(r.error());
  Fd parent(openParent(fd_.get(), r->comps));
  if (!parent.valid()) return Fail(MakePathError("mkdirat", r->display, errno));
  if (retryEintr([&] { return ::mkdirat(parent.get(), r->comps.back().c_str(), static_cast<mode_t>(perm)); }) != 0) {
    return Fail(MakePathError("mkdirat", r->display, errno));
  }
  return {};
}

Result<FileInfo> RootedDir::Lstat(std::string_view rel) const {
  auto r = checkRel(name_, "fstatat", rel, true);
  if (!r) return Fail(r.error());
  if (r->comps.empty()) return Stat();
  Fd parent(openParent(fd_.get(), r->comps));
  if (!parent.valid()) return Fail(MakePathError("fstatat", r->display, errno));
  struct stat st {};
  if (::fstatat(parent.get(), r->comps.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(MakePathError("fstatat", r->display, errno));
  }
  return fromStat(st);
}

Result<FileInfo> RootedDir::Stat() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return Fail(MakePathError("fstat", name_, errno));
  return fromStat(st);
}

Status RootedDir::Remove(std::string_view rel) const {
  auto r = checkRel(name_, "unlinkat", rel, false);
  if (!r) return Fail(r.error());
  Fd parent(openParent(fd_.get(), r->comps));
  if (!parent.valid()) return Fail(MakePathError("unlinkat", r->display, errno));
  const char* name = r->comps.back().c_str();
  if (::unlinkat(parent.get(), name, 0) == 0) return {};
  int err = errno;
  // The name may be a directory, so it is tried as one. If a file gave EPERM, this second call
  // gives ENOTDIR and EPERM is still reported; a full directory reports ENOTEMPTY or EEXIST
  // instead.
  if (err == EISDIR || err == EPERM) {
    if (::unlinkat(parent.get(), name, AT_REMOVEDIR) == 0) return {};
    // A directory that is not empty reports that; anything else keeps the
    // first answer, which names the real trouble for a file.
    if (err == EISDIR || errno == ENOTEMPTY || errno == EEXIST) err = errno;
  }
  return Fail(MakePathError("unlinkat", r->display, err));
}

}  // namespace kelm::platform
