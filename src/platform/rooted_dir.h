#pragma once
// A rooted directory handle: every path given to it is resolved below the
// directory it was opened on, and no path escapes it, neither lexically (an
// absolute path, "..") nor through a symbolic link planted inside the tree.
// It is the safe way to act on paths that come from records and listings
// other processes may have edited.
//
// Linux resolves with openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS); where
// the kernel or a sandbox refuses openat2, each component is opened in turn
// with O_NOFOLLOW and checked. Either way a link anywhere on the path, the
// last component included, fails the call (ELOOP) rather than being followed;
// Lstat and Remove act on a final link itself.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/pipe.h"

namespace kelm::platform {

// What the system reports about one entry, links not followed unless said.
struct FileInfo {
  std::uint64_t dev = 0;  // volume (Windows: volume serial number)
  std::uint64_t ino = 0;  // file id on that volume (Windows: file index)
  std::uint32_t mode = 0; // type and permission bits (POSIX st_mode)
  std::int64_t size = 0;
  std::chrono::system_clock::time_point mtime;

  bool IsDir() const;
  bool IsSymlink() const;
  bool IsRegular() const;
  std::uint32_t Perm() const { return mode & 07777; }
  // The entry's type as a file-mode text without permissions: one letter per
  // type (d directory, L link, D device, p named pipe, S socket, c character
  // device, ? irregular) followed by nine "-"; a regular file is ten "-".
  std::string TypeText() const;
};

// True when both describe the same file (same volume and file id).
bool SameFile(const FileInfo& a, const FileInfo& b);

// Status of path itself, a final link not followed. Missing: a PathError for
// which IsNotExist holds.
Result<FileInfo> Lstat(const std::string& path);

// How RootedDir::OpenFile opens a file. Every mode refuses a final link.
enum class OpenMode {
  kRead,              // read only, must exist
  kReadWrite,         // read and write, must exist
  kReadWriteCreate,   // read and write, created when missing, never truncated
  kCreateExclusive,   // write only, must not exist yet
};

// An open directory under which paths are resolved. Move-only; closing it
// does not affect handles opened through it. Several threads may use one
// handle at once (every call is a single system call sequence on its own
// descriptors).
//
// Relative paths ("rel") must be local: not empty, not absolute, and not
// climbing out with ".."; "." names the directory itself where noted. A
// non-local path fails before anything is opened. Failures are PathError
// values whose path is the handle's name joined with rel; a link on the way
// gives ELOOP, a missing entry ENOENT (IsNotExist holds).
class RootedDir {
 public:
  RootedDir() = default;
  RootedDir(RootedDir&&) noexcept = default;
  RootedDir& operator=(RootedDir&&) noexcept = default;

  // Opens dir (links in dir itself are followed: the caller names it) as a
  // root. It must be a directory.
  static Result<RootedDir> Open(const std::string& dir);

  // Opens rel below this root as a root of its own. The entry is opened
  // whatever its type, so that a caller can tell a missing entry (IsNotExist)
  // from one that is not a directory (Stat of the result); operations on a
  // non-directory fail with ENOTDIR.
  Result<RootedDir> OpenRoot(std::string_view rel) const;

  // Opens a file below the root, close-on-exec; mode gives the permission
  // bits of a file that is created (before the umask).
  Result<Fd> OpenFile(std::string_view rel, OpenMode how, std::uint32_t perm = 0644) const;
  // OpenFile with kCreateExclusive: EEXIST when anything (a link included)
  // is there.
  Result<Fd> CreateExclusive(std::string_view rel, std::uint32_t perm = 0644) const;
  // Creates one directory (parents must exist); EEXIST when the name is taken.
  Status Mkdir(std::string_view rel, std::uint32_t perm = 0755) const;
  // Status of the entry at rel, a final link not followed; "." is the root.
  Result<FileInfo> Lstat(std::string_view rel) const;
  // Status of the root itself.
  Result<FileInfo> Stat() const;
  // Removes one entry: a file, a link (never what it points at) or an empty
  // directory.
  Status Remove(std::string_view rel) const;

  bool IsOpen() const { return fd_.valid(); }
  // The path the handle was opened under, for messages.
  const std::string& Name() const { return name_; }
  int Native() const { return fd_.get(); }

 private:
  RootedDir(Fd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}
  Fd fd_;
  std::string name_;
};

// Makes every RootedDir resolve with the per-component walk (true) or with
// openat2 where the system has it (false, the default), so tests cover both
// resolvers on any kernel. Not for use outside tests.
void RootedDirUseComponentWalkForTesting(bool on);

}  // namespace kelm::platform
