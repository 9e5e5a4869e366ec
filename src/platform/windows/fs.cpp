// Windows half of the small file-system facilities. PathError codes here are
// Win32 error codes (GetLastError), so messages and IsNotExist follow the
// system's own table; ErrnoText stays the C runtime's text for errno values.
#include "platform/fs.h"

#include <windows.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "platform/windows/wide.h"

namespace kelm::platform {

std::wstring Widen(std::string_view s) {
  if (s.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view s, bool* ok) {
  if (ok) *ok = true;
  if (s.empty()) return std::string();
  // Strict first: an unpaired surrogate fails the conversion.
  int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0,
                              nullptr, nullptr);
  DWORD flags = WC_ERR_INVALID_CHARS;
  if (n == 0) {
    if (ok) *ok = false;
    flags = 0;
    n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  }
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, flags, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string Win32ErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n != 0 && buf != nullptr) text = Narrow(std::wstring_view(buf, n));
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) return "system error " + std::to_string(code);
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return text;
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return text;
}

std::string PathError::Message() const { return op_ + " " + path_ + ": " + Win32ErrorText(DWORD(errno_)); }

Error MakePathError(std::string op, std::string path, int err) {
  return Error::Make<PathError>(std::move(op), std::move(path), err);
}

bool IsNotExist(const Error& err) {
  const PathError* pe = As<PathError>(err);
  return pe != nullptr && (pe->code() == ERROR_FILE_NOT_FOUND || pe->code() == ERROR_PATH_NOT_FOUND);
}

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  OwnedHandle h(CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return Fail(MakePathError("open", path, int(GetLastError())));
  std::string out;
  char buf[16384];
  while (true) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
      DWORD e = GetLastError();
      // A directory opened for reading fails here, as read() does on POSIX.
      return Fail(MakePathError("read", path, int(e)));
    }
    if (n == 0) break;
    if (out.size() + size_t(n) > limit) return Fail(Errorf("read {}: file is larger than {} bytes", path, limit));
    out.append(buf, size_t(n));
  }
  return out;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  // A fresh name in the target's directory, created exclusively; the rename
  // then replaces the target in one step (MoveFileEx, not the C runtime's
  // rename, which refuses an existing target).
  std::random_device rd;
  std::string tmp;
  OwnedHandle h;
  for (int attempt = 0; attempt < 100 && !h.valid(); ++attempt) {
    tmp = path + ".tmp-" + std::to_string(rd());
    h.Reset(CreateFileW(Widen(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid() && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (!h.valid()) return Fail(MakePathError("open", tmp, int(GetLastError())));
  auto fail = [&](const char* op, const std::string& name, DWORD err) {
    h.Reset();
    DeleteFileW(Widen(tmp).c_str());
    return Fail(MakePathError(op, name, int(err)));
  };
  size_t off = 0;
  while (off < data.size()) {
    DWORD chunk = DWORD(std::min<size_t>(data.size() - off, 1 << 30));
    DWORD n = 0;
    if (!::WriteFile(h.get(), data.data() + off, chunk, &n, nullptr)) return fail("write", tmp, GetLastError());
    off += n;
  }
  if (!FlushFileBuffers(h.get())) return fail("fsync", tmp, GetLastError());
  h.Reset();
  // Windows knows only the read-only bit of a mode.
  if ((mode & 0200) == 0 && !SetFileAttributesW(Widen(tmp).c_str(), FILE_ATTRIBUTE_READONLY)) {
    return fail("chmod", tmp, GetLastError());
  }
  if (!MoveFileExW(Widen(tmp).c_str(), Widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail("rename", path, GetLastError());
  }
  return {};
}

}  // namespace kelm::platform
