#pragma once
// Small file-system facilities with errors that keep the failing operation,
// the path and the system error code.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

#ifdef _WIN32
// The C runtime's open() knows no O_CLOEXEC; its "not inherited by
// children" flag means the same, and binary mode keeps bytes as written.
#include <fcntl.h>
#ifndef O_CLOEXEC
#define O_CLOEXEC (_O_NOINHERIT | _O_BINARY)
#endif
// No FIFOs or terminals are opened through the C runtime there, so these
// change nothing. O_NOFOLLOW has no C-runtime equivalent: the open follows a
// link or junction (O_CREAT | O_EXCL still refuses one). Code that must not
// follow links uses this layer's calls (ReadRegularFile, WriteFile,
// AppendFile).
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
#ifndef O_NOCTTY
#define O_NOCTTY 0
#endif
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif
#endif

namespace kelm::platform {

// "open /x: no such file or directory", as the system reports it.
class PathError : public ErrorNode {
 public:
  PathError(std::string op, std::string path, int err) : op_(std::move(op)), path_(std::move(path)), errno_(err) {}
  std::string Message() const override;
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  int code() const { return errno_; }

 private:
  std::string op_;
  std::string path_;
  int errno_;
};

// strerror's text starting in lower case ("no such file or directory").
std::string ErrnoText(int err);

Error MakePathError(std::string op, std::string path, int err);
// True when the chain holds a PathError for a missing file.
bool IsNotExist(const Error& err);
// True when the chain holds a PathError saying the name is taken: an
// existing entry, or (for a rename onto a directory) a directory that still
// holds entries (os.IsExist).
bool IsExist(const Error& err);

// Reads a whole file. limit caps how much is read; a larger file is an error
// rather than a silent cut.
Result<std::string> ReadFile(const std::string& path, size_t limit = size_t(64) << 20);

// Replaces the file at path with data so that a reader sees either the old
// bytes or the new ones, never a mix: the data goes to a temporary file in the
// same directory, is flushed to disk, and is renamed over path. A link at path
// is replaced, not followed. The file gets exactly mode (no umask).
// On failure the temporary file is removed and path is untouched; the error
// is a PathError naming the failing step ("open", "chmod", "write",
// "fsync", "rename").
// tempPattern names the temporary file in path's directory, its last "*"
// replaced by a random part (a directory's housekeeping can then recognise
// leftovers of a crash); empty: path's own name followed by ".tmp-" and the
// random part.
// flush false skips the flush to disk before the rename: for files that are
// rebuilt from their sources at every use, where a crash may lose the new
// bytes but never leaves a mix.
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0644,
                       std::string_view tempPattern = {}, bool flush = true);

// Wraps an error of WriteFileAtomic with the text of the step that failed,
// for files whose failures name each step: "create temp <subject>",
// "chmod temp <subject>", "write temp <subject>", "sync temp <subject>" or
// "close temp <subject>", and renameText as it stands when the final rename
// failed ("rename daemon id file"). An error that names no step is wrapped
// as a write.
Error WrapAtomicWriteError(Error err, std::string_view subject, std::string_view renameText);

// Reads a whole small file that other processes may have planted or edited:
// a link at path fails (ELOOP, the link is not followed), anything but a
// regular file fails ("read <path>: not a regular file") without blocking on
// it (a FIFO), and a file larger than limit fails as ReadFile does.
Result<std::string> ReadRegularFile(const std::string& path, size_t limit);
// As ReadRegularFile, but a link at path is followed to what it names, which
// must then be a regular file: for a person's own files (a configuration file
// kept in a dotfiles folder and linked into place).
Result<std::string> ReadRegularFileFollowingLinks(const std::string& path, size_t limit);

// Writes data to path in place (os.WriteFile): created with perm (before
// the umask) when missing, truncated otherwise. A link at path is refused
// (ELOOP) rather than written through. Not atomic: see WriteFileAtomic.
Status WriteFile(const std::string& path, std::string_view data, std::uint32_t perm);
// As WriteFile, but a final link is followed and the file it names is
// written, keeping that file's mode: for a person's own files, which may be
// links (CLAUDE.md pointing at AGENTS.md) that a rename would replace with a
// plain file. Never blocks on a FIFO (ENXIO without a reader on POSIX).
Status WriteFileFollowingLinks(const std::string& path, std::string_view data, std::uint32_t perm);

// Creates path with data only when nothing is there yet, a dangling link
// included (EEXIST otherwise; the entry is left alone). perm applies before
// the umask. A failed write removes the new file again. Used for lock files
// whose existence is the lock.
Status WriteFileExclusive(const std::string& path, std::string_view data, std::uint32_t perm);

// Appends data to path, created with perm (before the umask) when missing.
// A link at path (Windows: a symbolic link or junction) is refused rather
// than written through: ELOOP on POSIX, ERROR_CANT_ACCESS_FILE on Windows,
// where the entry's own handle is checked, so no link planted in between
// is followed. Errors are PathError values ("open", "write", "close").
Status AppendFile(const std::string& path, std::string_view data, std::uint32_t perm);

// Sets the permission bits of path exactly (no umask), following a final
// link. Windows keeps no such bits: only the read-only attribute follows the
// owner-write bit.
Status Chmod(const std::string& path, std::uint32_t perm);

// Creates path and any missing parents with perm (before the umask); an
// existing directory is success, an existing non-directory fails (ENOTDIR,
// or EEXIST for the last element).
Status MkdirAll(const std::string& path, std::uint32_t perm);

// Creates a new directory in dir, mode 0700 (before the umask), named by
// pattern with its last "*" replaced by a random part (appended when there is
// no "*"), and returns its path (dir joined with the name). A name already
// taken is retried with a new random part. Errors are PathError values
// ("mkdir <path>: …"), for a missing dir too (IsNotExist holds then). Safe for
// concurrent use.
Result<std::string> MkdirTemp(const std::string& dir, std::string_view pattern);

// Renames from to to, replacing a file at to (os.Rename). A link at from is
// moved as the link. Errors are PathError values ("rename <from> <to>: …").
Status Rename(const std::string& from, const std::string& to);

// Renames from to to without ever replacing what is at to: a taken name,
// even an empty directory (which plain POSIX rename would replace) or a
// dangling link, fails with EEXIST and both entries stay as they were.
// Windows' MoveFileExW without the replace flag behaves so natively; Linux
// uses renameat2(RENAME_NOREPLACE). On a file system that lacks that flag the
// name is checked first and then renamed: a directory that another process
// makes at to in between is replaced only while it is still empty (rename
// fails with ENOTEMPTY otherwise). Errors are PathError values ("rename
// <from> <to>: <cause>").
Status RenameNoReplace(const std::string& from, const std::string& to);

// A file made by this process and written step by step, for callers that
// must report each step of a durable write on its own (create, secure,
// write, flush, close) and act between the steps. Move-only; one thread at a
// time. Destroying an open file closes it (errors ignored); the file itself
// is never removed here.
class NewFile {
 public:
  NewFile() = default;
  NewFile(NewFile&& o) noexcept;
  NewFile& operator=(NewFile&& o) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  // Creates path for writing only when no entry has that name, a dangling
  // link included (EEXIST otherwise; the entry is left alone). perm applies
  // before the umask. Errors are PathError values ("open").
  static Result<NewFile> CreateExclusive(const std::string& path, std::uint32_t perm);

  // Sets the permission bits exactly (no umask); Windows keeps only the
  // owner-write bit as the read-only attribute ("chmod").
  Status Chmod(std::uint32_t perm);
  // Writes all of data at the current end ("write").
  Status Write(std::string_view data);
  // Flushes the file's data and attributes to stable storage ("fsync").
  Status Sync();
  // Closes the file; closing a closed file is a no-op ("close").
  Status Close();

  bool IsOpen() const { return h_ != -1; }
  const std::string& Path() const { return path_; }

 private:
  std::intptr_t h_ = -1;  // a descriptor, or a HANDLE value on Windows
  std::string path_;
};

// Flushes a directory's entries (files created, renamed or removed in it)
// to stable storage, so a rename or removal survives a crash of the
// machine. POSIX: fsync of the directory ("open", "fsync" PathError
// values). Windows has no such step: it does nothing and never fails.
Status SyncDir(const std::string& path);

// The names of a directory's entries, without "." and "..", in the order
// the system lists them.
Result<std::vector<std::string>> ReadDirNames(const std::string& path);

}  // namespace kelm::platform
