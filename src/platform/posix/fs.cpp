/*
 * Wraps the POSIX file calls in functions that return Result or Status. A failed system call is
 * turned into a PathError holding the operation, the path and the errno, and IsNotExist and
 * IsExist later test that code. Whole-file reads take a size limit, and the writers differ in how
 * they treat an existing file or a link at the path. Where cleanup follows a failure, errno is
 * saved or passed on first, because close and unlink may overwrite it. NewFile holds a descriptor
 * across several calls and closes it at the end of its life.
 */
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/hash.h"
#include "platform/log_file.h"
#include "platform/path.h"

namespace kelm::platform {

std::string ErrnoText(int err) {
  // The system's texts, with the lower-case start the rest of our messages use.
  std::string text = std::strerror(err);
  // "No such file or directory" becomes "no such file or directory", so a message reads "open /x:
  // no such file or directory".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return text;
}

std::string PathError::Message() const { return op_ + " " + path_ + ": " + ErrnoText(errno_); }

Error MakePathError(std::string op, std::string path, int err) {
  return Error::Make<PathError>(std::move(op), std::move(path), err);
}

// Only a PathError can match; errors built as plain text, such as the one for an oversized file,
// give false.
bool IsNotExist(const Error& err) {
  const PathError* pe = As<PathError>(err);
  return pe != nullptr && pe->code() == ENOENT;
}

// Follows links and accepts any kind of file that can be opened, so a FIFO may block here;
// ReadRegularFile is the stricter call.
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
    // Checked before appending, so out never grows past limit. A file of exactly limit bytes is
    // accepted.
    if (out.size() + size_t(n) > limit) {
      ::close(fd);
      return Fail(Errorf("read {}: file is larger than {} bytes", path, limit));
    }
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

// Readers of path see the old file or the finished new one, since the mode and data are in place
// before the rename. The last '*' in tempPattern marks where the random part goes; without one it
// goes at the end, and an empty pattern gives path + ".tmp-" and the random part.
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode, std::string_view tempPattern,
                       bool flush) {
  // mkstemp makes the file 0600; the name is in the target's directory so
  // the rename cannot cross file systems.
  std::string tmp = path + ".tmp-XXXXXX";
  int suffixLen = 0;
  if (!tempPattern.empty()) {
    size_t star = tempPattern.rfind('*');
    std::string_view before = star == std::string_view::npos ? tempPattern : tempPattern.substr(0, star);
    std::string_view after = star == std::string_view::npos ? std::string_view() : tempPattern.substr(star + 1);
    tmp = JoinPath({DirPath(path), std::string(before) + "XXXXXX" + std::string(after)});
    // mkostemps expects the six X's directly before a suffix of this length: ".rec-*.tmp" gives
    // ".rec-XXXXXX.tmp" and a suffixLen of 4.
    suffixLen = static_cast<int>(after.size());
  }
  int fd = ::mkostemps(tmp.data(), suffixLen, O_CLOEXEC);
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
  // Flushed before the rename, so that the name does not come to point at data that has not
  // reached the disk yet.
  if (flush && ::fsync(fd) != 0) return fail("fsync", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", path, errno);
  ::close(fd);
  return {};
}

namespace {

// Reads from the current offset to the end under the same inclusive limit as ReadFile. The caller
// keeps fd and closes it on success and failure alike.
Result<std::string> readAll(int fd, const std::string& path, size_t limit) {
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(MakePathError("read", path, errno));
    }
    if (n == 0) break;
    if (out.size() + size_t(n) > limit) return Fail(Errorf("read {}: file is larger than {} bytes", path, limit));
    out.append(buf, size_t(n));
  }
  return out;
}

Result<std::string> readRegular(const std::string& path, size_t limit, bool followLinks) {
  int fd;
  do {
    // O_NONBLOCK makes opening a FIFO return at once instead of waiting for a writer, and O_NOCTTY
    // keeps a terminal from becoming the controlling one. With O_NOFOLLOW a link as the last path
    // component makes open fail; links in earlier components are still followed.
    fd = ::open(path.c_str(), O_RDONLY | (followLinks ? 0 : O_NOFOLLOW) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(MakePathError("open", path, errno));
  // fstat asks about the open descriptor, so replacing the path in the meantime cannot make the
  // check and the read see different files.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(MakePathError("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Errorf("read {}: not a regular file", path));
  }
  auto out = readAll(fd, path, limit);
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, size_t limit) {
  return readRegular(path, limit, /*followLinks=*/false);
}

Result<std::string> ReadRegularFileFollowingLinks(const std::string& path, size_t limit) {
  return readRegular(path, limit, /*followLinks=*/true);
}

namespace {

// Truncates and rewrites the existing file, which keeps its identity and its mode; perm, reduced
// by the umask, counts only when the file is created. After a failed write the file holds whatever
// part was written, so callers that need the old contents to survive want WriteFileAtomic.
Status writeInPlace(const std::string& path, std::string_view data, std::uint32_t perm, int extraFlags) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | extraFlags, static_cast<mode_t>(perm));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(MakePathError("open", path, errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(MakePathError("write", path, err));
    }
    off += size_t(n);
  }
  if (::close(fd) != 0 && errno != EINTR) return Fail(MakePathError("close", path, errno));
  return {};
}

}  // namespace

Status WriteFile(const std::string& path, std::string_view data, std::uint32_t perm) {
  return writeInPlace(path, data, perm, O_NOFOLLOW);
}

Status WriteFileFollowingLinks(const std::string& path, std::string_view data, std::uint32_t perm) {
  // With O_NONBLOCK, opening a FIFO that has no reader fails with ENXIO instead of blocking.
  return writeInPlace(path, data, perm, O_NONBLOCK);
}

namespace {

// Writes all of data to fd; the errno of a failed write, else 0.
int writeAllFd(int fd, std::string_view data) {
  // off counts the bytes already accepted, so a short write continues where it stopped.
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += size_t(n);
  }
  return 0;
}

}  // namespace

// Fails with EEXIST if anything is at path, even a dangling link. Since O_EXCL proves that this
// call made the file, a failed write or close removes it again rather than leaving a partial file
// behind.
Status WriteFileExclusive(const std::string& path, std::string_view data, std::uint32_t perm) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(perm));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(MakePathError("open", path, errno));
  if (int err = writeAllFd(fd, data); err != 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(MakePathError("write", path, err));
  }
  if (::close(fd) != 0 && errno != EINTR) {
    int err = errno;
    ::unlink(path.c_str());
    return Fail(MakePathError("close", path, err));
  }
  return {};
}

// O_APPEND moves to the current end for each write, so data added by another writer is not
// overwritten. Nothing is removed on failure, because the file may hold earlier contents.
Status AppendFile(const std::string& path, std::string_view data, std::uint32_t perm) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(perm));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(MakePathError("open", path, errno));
  if (int err = writeAllFd(fd, data); err != 0) {
    ::close(fd);
    return Fail(MakePathError("write", path, err));
  }
  if (::close(fd) != 0 && errno != EINTR) return Fail(MakePathError("close", path, errno));
  return {};
}

// Unlike AppendFile this follows a link at path. The returned Fd owns the descriptor.
Result<Fd> OpenAppend(const std::string& path, std::uint32_t perm) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, static_cast<mode_t>(perm));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(MakePathError("open", path, errno));
  return Fd(fd);
}

// fd itself stays open and with the caller; the two standard descriptors become further references
// to the same open file and so share its offset.
Status RedirectStdoutStderr(const Fd& fd) {
  // dup2 does not carry close-on-exec over, so children started without
  // explicit streams inherit the file too.
  for (auto [target, name] : {std::pair{STDOUT_FILENO, "stdout"}, std::pair{STDERR_FILENO, "stderr"}}) {
    int r;
    do {
      r = ::dup2(fd.get(), target);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return Fail(Wrap(MakePathError("dup2", name, errno), "redirect standard streams"));
  }
  return {};
}

Status Chmod(const std::string& path, std::uint32_t perm) {
  if (::chmod(path.c_str(), static_cast<mode_t>(perm)) != 0) return Fail(MakePathError("chmod", path, errno));
  return {};
}

// Creates the missing parents first, by recursion: for /a/b/c with only /a present, the call for
// /a/b returns before /a/b/c is made. stat follows links, so a link to a directory counts as
// existing, while any other existing object gives ENOTDIR.
Status MkdirAll(const std::string& path, std::uint32_t perm) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(MakePathError("mkdir", path, ENOTDIR));
  }
  std::string cleaned = CleanPath(path);
  std::string parent = DirPath(cleaned);
  // The recursion stops where DirPath no longer shortens the path, and at "." and "/", which need
  // no creating.
  if (parent != cleaned && parent != "." && parent != "/") {
    if (auto st2 = MkdirAll(parent, perm); !st2) return st2;
  }
  // Made by someone else meanwhile is success; made and removed again
  // meanwhile (a directory being replaced) is tried once more.
  int err = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (::mkdir(path.c_str(), static_cast<mode_t>(perm)) == 0) return {};
    err = errno;
    if (::lstat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      break;
    }
    // err comes from mkdir and errno from the lstat just above. Only EEXIST followed by ENOENT,
    // something that was there and is gone again, is worth another try.
    if (err != EEXIST || errno != ENOENT) break;
  }
  return Fail(MakePathError("mkdir", path, err));
}

bool IsExist(const Error& err) {
  const PathError* pe = As<PathError>(err);
  // Renaming onto a directory that is not empty may report either code, so both count as existing.
  return pe != nullptr && (pe->code() == EEXIST || pe->code() == ENOTEMPTY);
}

// Places ten random hex digits at the last '*' or at the end, so "x-" gives "x-" and the digits.
// Only a taken name is tried again; a missing dir fails on the first attempt. Mode 0700 keeps
// other users out.
Result<std::string> MkdirTemp(const std::string& dir, std::string_view pattern) {
  size_t star = pattern.rfind('*');
  std::string_view before = star == std::string_view::npos ? pattern : pattern.substr(0, star);
  std::string_view after = star == std::string_view::npos ? std::string_view() : pattern.substr(star + 1);
  std::string path;
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = JoinPath({dir, std::string(before) + HexEncode(RandomBytes(5)) + std::string(after)});
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return Fail(MakePathError("mkdir", path, errno));
  }
  return Fail(MakePathError("mkdir", path, EEXIST));
}

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(MakePathError("rename", from + " " + to, errno));
  return {};
}

// Fails with EEXIST when to is present, and the kernel makes that check and the rename as one
// step. The code below is for systems where the flag or the call is not supported.
Status RenameNoReplace(const std::string& from, const std::string& to) {
  auto fail = [&](int err) { return Fail(MakePathError("rename", from + " " + to, err)); };
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return fail(err);
  // EINVAL also reports an impossible rename (a directory into itself);
  // the fallback's own rename reports that again.
  struct stat st {};
  // lstat does not follow links, so a dangling link at the target also counts as present.
  if (::lstat(to.c_str(), &st) == 0) return fail(EEXIST);
  if (errno != ENOENT) return fail(errno);
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(errno);
  return {};
}

// Returns bare names without "." and "..", in the order the directory yields them; a caller that
// needs a fixed order must sort.
Result<std::vector<std::string>> ReadDirNames(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(MakePathError("open", path, errno));
  // On success the stream takes over fd, and closedir closes it; only when fdopendir fails must fd
  // be closed here.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return Fail(MakePathError("fdopendir", path, err));
  }
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Clearing it before each call is what tells the two apart.
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return Fail(MakePathError("readdirent", path, err));
      return names;
    }
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    names.emplace_back(ent->d_name);
  }
}

// The source is left with -1, the closed state, so its destructor does not close the descriptor
// that now belongs here.
NewFile::NewFile(NewFile&& o) noexcept : h_(std::exchange(o.h_, -1)), path_(std::move(o.path_)) {}

// The file held so far is closed before the new one is taken over; without the self check,
// assigning an object to itself would close its own file.
NewFile& NewFile::operator=(NewFile&& o) noexcept {
  if (this != &o) {
    (void)Close();
    h_ = std::exchange(o.h_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

// A close error is lost here, so a caller that must know about it calls Close itself first.
NewFile::~NewFile() { (void)Close(); }

// perm is reduced by the umask; Chmod on the result sets the exact mode.
Result<NewFile> NewFile::CreateExclusive(const std::string& path, std::uint32_t perm) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(perm));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(MakePathError("open", path, errno));
  NewFile f;
  f.h_ = fd;
  f.path_ = path;
  return f;
}

Status NewFile::Chmod(std::uint32_t perm) {
  if (::fchmod(int(h_), static_cast<mode_t>(perm)) != 0) return Fail(MakePathError("chmod", path_, errno));
  return {};
}

Status NewFile::Write(std::string_view data) {
  if (int err = writeAllFd(int(h_), data); err != 0) return Fail(MakePathError("write", path_, err));
  return {};
}

// Flushes the file itself. Making its new directory entry durable as well takes a SyncDir on the
// parent directory.
Status NewFile::Sync() {
  if (::fsync(int(h_)) != 0) return Fail(MakePathError("fsync", path_, errno));
  return {};
}

Status NewFile::Close() {
  if (h_ == -1) return {};
  // h_ is cleared before close, so a second Close or the destructor finds -1 and does nothing,
  // even if this close reports an error.
  int fd = int(std::exchange(h_, -1));
  // The descriptor is gone whatever close reports; EINTR is not a failure
  // of the data (Linux has released the descriptor already).
  if (::close(fd) != 0 && errno != EINTR) return Fail(MakePathError("close", path_, errno));
  return {};
}

// Flushes the directory's entries, which is what makes a finished create or rename in it last
// through a crash.
Status SyncDir(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(MakePathError("open", path, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // Some file systems cannot flush a directory and say so with EINVAL:
  // there is nothing more to make durable on them.
  if (rc != 0 && err != EINVAL) return Fail(MakePathError("fsync", path, err));
  return {};
}

}  // namespace kelm::platform
