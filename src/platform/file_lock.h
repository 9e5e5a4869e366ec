#pragma once
// Exclusive locks on byte 0 of a lock file, asked for without waiting.
//
// The lock belongs to the open file description, not to the process: two
// handles opened on the same file inside one process conflict, exactly as two
// processes do (Windows LockFileEx semantics; OFD locks on Linux, never the
// per-process F_SETLK locks, which a second handle of the same process would
// silently share and a close of any handle would drop). The lock ends when the
// file is unlocked or closed, or when the process ends, so a crash never
// leaves a stale lock behind; the file itself is never deleted by these calls.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/pipe.h"

namespace kelm::platform {

// An open lock file: the descriptor and the path it was opened under (for
// messages). Move-only; closing it (or destroying it) ends any lock it holds.
// Requires external synchronisation.
class LockFile {
 public:
  LockFile() = default;
  // Takes ownership of an already open descriptor (for instance one opened
  // through a RootedDir) that was opened for reading and writing.
  LockFile(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  LockFile(LockFile&&) noexcept = default;
  LockFile& operator=(LockFile&&) noexcept = default;

  bool IsOpen() const { return fd_.valid(); }
  const std::string& Path() const { return path_; }
  int Native() const { return fd_.get(); }
  // Closes the descriptor, which also ends its lock. Nothing when closed.
  void Close() { fd_.Reset(); }

 private:
  Fd fd_;
  std::string path_;
};

// Opens path for reading and writing, creating it (mode 0644 before the
// umask) when missing; an existing file is neither truncated nor replaced.
// A link at path is refused (ELOOP): a lock file lives in a directory the
// daemon owns, and a planted link must not make it create or lock a file
// elsewhere. The descriptor is close-on-exec. Errors are PathError values ("open <path>:
// <cause>").
Result<LockFile> OpenLockFile(const std::string& path);

// Tries to take the exclusive lock of byte 0 without waiting. true: taken.
// false without error: another handle (in this process or another) holds it.
// A closed file or any other system failure is an error (PathError with op
// "lock").
Result<bool> LockFileExclusiveNonBlocking(LockFile& file);

// Takes the exclusive lock of byte 0, waiting for as long as another handle
// holds it (no timeout, no cancellation): only for locks held for a few file
// operations. Errors as LockFileExclusiveNonBlocking.
Status LockFileExclusiveWait(LockFile& file);

// Releases the byte-0 lock; the system error, if any (PathError, op
// "unlock").
Status UnlockFile(LockFile& file);

// Unlocks (ignoring errors) and closes. Nothing for a closed file.
void ReleaseLockFile(LockFile& file);

// ---- the holder's record -------------------------------------------------------
//
// A holder may leave a short record of itself in its lock file (a daemon
// its pid) for others to read while it holds the lock. The record follows
// byte 0: Windows refuses every other handle the bytes of a locked range,
// so byte 0 itself (a line feed) is never read.

// Replaces the file's content with a line feed and text, through the open
// file (meant for the handle that holds the lock). Errors: PathError with
// op "write".
Status WriteLockFileRecord(LockFile& file, std::string_view text);

// The record in the lock file at path (what follows byte 0), at most
// maxBytes of it, read without taking or waiting for the lock; empty when
// there is none. The file is never created. Errors: a PathError "open
// PATH: …" (IsNotExist for a missing file) or "read PATH: …".
Result<std::string> ReadLockFileRecord(const std::string& path, std::size_t maxBytes);

}  // namespace kelm::platform
