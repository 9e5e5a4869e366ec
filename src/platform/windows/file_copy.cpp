// Windows half of the exclusive copy. The destination is created with
// CREATE_NEW, which fails on anything there (a link or junction included,
// which FILE_FLAG_OPEN_REPARSE_POINT keeps from being followed); the
// permission bits have no Windows counterpart and the file inherits the
// directory's access rules. Written against the Win32 documentation; not
// built or run by the Linux suite.
#include "platform/file_copy.h"

#include <windows.h>

#include <algorithm>

#include "platform/fs.h"
#include "platform/windows/wide.h"

namespace kelm::platform {

namespace {

// Opens src for reading. A directory opens too (backup semantics), so that
// it is refused below as what it is rather than failing the open with
// "access denied", which is all a plain open of a directory answers.
HANDLE openSourceForRead(const std::string& src) {
  return CreateFileW(Widen(src).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// A disk file that is no directory: a pipe, a device or a directory is not.
bool isRegularFile(HANDLE h) {
  if (GetFileType(h) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  return GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

std::expected<void, CopyFailure> CopyToNewFile(const std::string& src, const std::string& dst, std::uint32_t) {
  auto fail = [](CopyStep step, const char* op, const std::string& path) {
    return std::unexpected(CopyFailure{step, MakePathError(op, path, static_cast<int>(GetLastError()))});
  };
  OwnedHandle in(openSourceForRead(src));
  if (!in.valid()) return fail(CopyStep::kOpenSource, "open", src);
  if (!isRegularFile(in.get())) {
    return std::unexpected(CopyFailure{CopyStep::kOpenSource, Error::New("not a regular file")});
  }
  OwnedHandle out(CreateFileW(Widen(dst).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!out.valid()) return fail(CopyStep::kCreateDest, "open", dst);
  char buf[65536];
  while (true) {
    DWORD n = 0;
    if (!::ReadFile(in.get(), buf, sizeof buf, &n, nullptr)) return fail(CopyStep::kCopy, "read", src);
    if (n == 0) break;
    for (DWORD off = 0; off < n;) {
      DWORD w = 0;
      if (!::WriteFile(out.get(), buf + off, n - off, &w, nullptr)) return fail(CopyStep::kCopy, "write", dst);
      off += w;
    }
  }
  return {};
}

}  // namespace kelm::platform

namespace kelm::platform {

namespace {
HANDLE fdHandle(const Fd& fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd.get())); }
}  // namespace

Result<Fd> OpenRegularFileForRead(const std::string& src) {
  HANDLE h = openSourceForRead(src);
  if (h == INVALID_HANDLE_VALUE) return Fail(MakePathError("open", src, static_cast<int>(GetLastError())));
  Fd in(static_cast<int>(reinterpret_cast<intptr_t>(h)));
  if (!isRegularFile(h)) return Fail(Error::New("not a regular file"));
  return in;
}

Status CopyFdContent(const Fd& src, const std::string& srcName, const Fd& dst, const std::string& dstName) {
  char buf[65536];
  while (true) {
    DWORD n = 0;
    if (!::ReadFile(fdHandle(src), buf, sizeof buf, &n, nullptr)) {
      return Fail(MakePathError("read", srcName, static_cast<int>(GetLastError())));
    }
    if (n == 0) return {};
    if (auto st = WriteFdContent(dst, std::string_view(buf, n), dstName); !st) return st;
  }
}

Result<size_t> ReadFdContent(const Fd& fd, char* buf, size_t n, const std::string& name) {
  DWORD got = 0;
  DWORD chunk = static_cast<DWORD>(std::min<size_t>(n, size_t(1) << 30));
  if (!::ReadFile(fdHandle(fd), buf, chunk, &got, nullptr)) {
    const DWORD e = GetLastError();
    if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) return size_t{0};
    return Fail(MakePathError("read", name, static_cast<int>(e)));
  }
  return static_cast<size_t>(got);
}

Status WriteFdContent(const Fd& fd, std::string_view data, const std::string& name, size_t* written) {
  size_t done = 0;
  if (written != nullptr) *written = 0;
  while (!data.empty()) {
    DWORD w = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), size_t(1) << 30));
    if (!::WriteFile(fdHandle(fd), data.data(), chunk, &w, nullptr)) {
      return Fail(MakePathError("write", name, static_cast<int>(GetLastError())));
    }
    data.remove_prefix(w);
    done += w;
    if (written != nullptr) *written = done;
  }
  return {};
}

Status CloseFd(Fd& fd, const std::string& name) {
  int raw = fd.Release();
  if (raw < 0) return {};
  if (!CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(raw)))) {
    return Fail(MakePathError("close", name, static_cast<int>(GetLastError())));
  }
  return {};
}

}  // namespace kelm::platform
