// Windows half of the lock-file facility. LockFileEx locks belong to the
// handle's file object, so two handles of one process conflict as the header
// promises. Errors carry the Win32 error code in the PathError.
#include "platform/file_lock.h"

#include <windows.h>

#include <cstdint>

#include "platform/fs.h"
#include "platform/windows/wide.h"

namespace kelm::platform {

namespace {

HANDLE handleOf(const LockFile& file) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(file.Native())); }

// One byte at offset 0; the handle is synchronous, so without
// LOCKFILE_FAIL_IMMEDIATELY the call waits until the byte is free.
DWORD lockByte0(HANDLE h, DWORD flags) {
  OVERLAPPED ov{};
  if (LockFileEx(h, flags, 0, 1, 0, &ov)) return ERROR_SUCCESS;
  return GetLastError();
}

}  // namespace

Result<LockFile> OpenLockFile(const std::string& path) {
  // The entry itself: a link or junction at path is opened as such and then
  // refused, never followed to create or lock a file elsewhere. Every sharing
  // mode is granted so that other handles can open, lock and delete as POSIX
  // allows.
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(MakePathError("open", path, int(GetLastError())));
  OwnedHandle owned(h);
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) {
    return Fail(MakePathError("open", path, int(GetLastError())));
  }
  if (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return Fail(MakePathError("open", path, ERROR_CANT_RESOLVE_FILENAME));
  }
  if (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) return Fail(MakePathError("open", path, ERROR_DIRECTORY));
  return LockFile(Fd(int(reinterpret_cast<std::intptr_t>(owned.Release()))), path);
}

Result<bool> LockFileExclusiveNonBlocking(LockFile& file) {
  if (!file.IsOpen()) return Fail(MakePathError("lock", file.Path(), ERROR_INVALID_HANDLE));
  DWORD err = lockByte0(handleOf(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY);
  if (err == ERROR_SUCCESS) return true;
  // 33 (lock violation) is the usual answer for a byte held by another
  // handle; 32 (sharing violation) and 997 (I/O pending) are what some file
  // systems and redirectors give for the same state.
  if (err == ERROR_LOCK_VIOLATION || err == ERROR_SHARING_VIOLATION || err == ERROR_IO_PENDING) return false;
  return Fail(MakePathError("lock", file.Path(), int(err)));
}

Status LockFileExclusiveWait(LockFile& file) {
  if (!file.IsOpen()) return Fail(MakePathError("lock", file.Path(), ERROR_INVALID_HANDLE));
  if (DWORD err = lockByte0(handleOf(file), LOCKFILE_EXCLUSIVE_LOCK); err != ERROR_SUCCESS) {
    return Fail(MakePathError("lock", file.Path(), int(err)));
  }
  return {};
}

Status UnlockFile(LockFile& file) {
  if (!file.IsOpen()) return Fail(MakePathError("unlock", file.Path(), ERROR_INVALID_HANDLE));
  OVERLAPPED ov{};
  if (!UnlockFileEx(handleOf(file), 0, 1, 0, &ov)) {
    DWORD err = GetLastError();
    // Releasing a byte this handle does not hold is no failure on POSIX
    // either (F_UNLCK of an unlocked range succeeds).
    if (err == ERROR_NOT_LOCKED) return {};
    return Fail(MakePathError("unlock", file.Path(), int(err)));
  }
  return {};
}

void ReleaseLockFile(LockFile& file) {
  if (!file.IsOpen()) return;
  (void)UnlockFile(file);
  file.Close();
}


Status WriteLockFileRecord(LockFile& file, std::string_view text) {
  if (!file.IsOpen()) return Fail(MakePathError("write", file.Path(), ERROR_INVALID_HANDLE));
  HANDLE h = handleOf(file);
  // Cut after byte 0 first (the locked byte stays in the file): a reader
  // meanwhile finds no record rather than the new one run into the tail of
  // a longer old one.
  LARGE_INTEGER one{};
  one.QuadPart = 1;
  if (!SetFilePointerEx(h, one, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) {
    return Fail(MakePathError("write", file.Path(), int(GetLastError())));
  }
  std::string content = "\n";
  content += text;
  std::size_t done = 0;
  while (done < content.size()) {
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(done);
    DWORD n = 0;
    if (!WriteFile(h, content.data() + done, static_cast<DWORD>(content.size() - done), &n, &ov)) {
      return Fail(MakePathError("write", file.Path(), int(GetLastError())));
    }
    done += n;
  }
  return {};
}

}  // namespace kelm::platform
