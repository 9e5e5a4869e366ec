// Windows half of the small file-system facilities. PathError codes here are
// Win32 error codes (GetLastError), so messages and IsNotExist follow the
// system's own table; ErrnoText stays the C runtime's text for errno values.
#include "platform/fs.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <tuple>
#include <utility>

#include "base/hash.h"
#include "platform/log_file.h"
#include "platform/path.h"
#include "platform/win_path.h"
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

namespace {

Result<std::string> readAll(HANDLE h, const std::string& path, size_t limit) {
  std::string out;
  char buf[16384];
  while (true) {
    DWORD n = 0;
    // A directory opened for reading fails here, as read() does on POSIX.
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) return Fail(MakePathError("read", path, int(GetLastError())));
    if (n == 0) break;
    if (out.size() + size_t(n) > limit) return Fail(Errorf("read {}: file is larger than {} bytes", path, limit));
    out.append(buf, size_t(n));
  }
  return out;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  OwnedHandle h(CreateFileW(Widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return Fail(MakePathError("open", path, int(GetLastError())));
  return readAll(h.get(), path, limit);
}

Result<std::string> ReadRegularFile(const std::string& path, size_t limit) {
  // The entry itself, not what a link or junction at path points to.
  OwnedHandle h(CreateFileW(Widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return Fail(MakePathError("open", path, int(GetLastError())));
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &info, sizeof info)) {
    return Fail(MakePathError("stat", path, int(GetLastError())));
  }
  if (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return Fail(MakePathError("open", path, ERROR_CANT_ACCESS_FILE));
  if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(h.get()) != FILE_TYPE_DISK) {
    return Fail(Errorf("read {}: not a regular file", path));
  }
  return readAll(h.get(), path, limit);
}

Result<std::string> ReadRegularFileFollowingLinks(const std::string& path, size_t limit) {
  // What a link or junction at path points to, which must be a plain file.
  OwnedHandle h(CreateFileW(Widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return Fail(MakePathError("open", path, int(GetLastError())));
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &info, sizeof info)) {
    return Fail(MakePathError("stat", path, int(GetLastError())));
  }
  if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(h.get()) != FILE_TYPE_DISK) {
    return Fail(Errorf("read {}: not a regular file", path));
  }
  return readAll(h.get(), path, limit);
}

Status WriteFile(const std::string& path, std::string_view data, std::uint32_t perm) {
  DWORD attrs = GetFileAttributesW(Widen(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return Fail(MakePathError("open", path, ERROR_CANT_ACCESS_FILE));  // never written through
  }
  DWORD create_attrs = (perm & 0200) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  OwnedHandle h(CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            create_attrs | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return Fail(MakePathError("open", path, int(GetLastError())));
  size_t off = 0;
  while (off < data.size()) {
    DWORD n = 0;
    DWORD chunk = DWORD(std::min<size_t>(data.size() - off, 1 << 30));
    if (!::WriteFile(h.get(), data.data() + off, chunk, &n, nullptr)) {
      return Fail(MakePathError("write", path, int(GetLastError())));
    }
    off += n;
  }
  return {};
}

Status WriteFileFollowingLinks(const std::string& path, std::string_view data, std::uint32_t perm) {
  // Without FILE_FLAG_OPEN_REPARSE_POINT the open follows a symbolic link
  // to the file it names, which is then truncated and written in place.
  DWORD create_attrs = (perm & 0200) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  OwnedHandle h(CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, create_attrs,
                            nullptr));
  if (!h.valid()) return Fail(MakePathError("open", path, int(GetLastError())));
  if (!SetEndOfFile(h.get())) return Fail(MakePathError("truncate", path, int(GetLastError())));
  size_t off = 0;
  while (off < data.size()) {
    DWORD n = 0;
    DWORD chunk = DWORD(std::min<size_t>(data.size() - off, 1 << 30));
    if (!::WriteFile(h.get(), data.data() + off, chunk, &n, nullptr)) {
      return Fail(MakePathError("write", path, int(GetLastError())));
    }
    off += n;
  }
  return {};
}

namespace {

Status writeAllHandle(HANDLE h, const std::string& path, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    DWORD n = 0;
    DWORD chunk = DWORD(std::min<size_t>(data.size() - off, 1 << 30));
    if (!::WriteFile(h, data.data() + off, chunk, &n, nullptr)) {
      return Fail(MakePathError("write", path, int(GetLastError())));
    }
    off += n;
  }
  return {};
}

}  // namespace

Status WriteFileExclusive(const std::string& path, std::string_view data, std::uint32_t perm) {
  DWORD create_attrs = (perm & 0200) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  Status st;
  {
    // CREATE_NEW fails on any existing entry, a dangling link included.
    OwnedHandle h(CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                              create_attrs | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return Fail(MakePathError("open", path, int(GetLastError())));
    st = writeAllHandle(h.get(), path, data);
  }
  if (!st) DeleteFileW(Widen(path).c_str());
  return st;
}

Status AppendFile(const std::string& path, std::string_view data, std::uint32_t perm) {
  // The entry itself is opened (a link or junction is not followed) and
  // refused once its handle shows a reparse point, so a link planted between
  // a check and the open cannot redirect the write.
  DWORD create_attrs = (perm & 0200) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  OwnedHandle h(CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                            OPEN_ALWAYS, create_attrs | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return Fail(MakePathError("open", path, int(GetLastError())));
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    return Fail(MakePathError("open", path, int(GetLastError())));
  }
  if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return Fail(MakePathError("open", path, ERROR_CANT_ACCESS_FILE));  // never written through
  }
  return writeAllHandle(h.get(), path, data);
}

Result<Fd> OpenAppend(const std::string& path, std::uint32_t perm) {
  DWORD create_attrs = (perm & 0200) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  // Not inheritable (close-on-exec); appends land at the end whatever other
  // writers do, and the file may be renamed aside while it is open.
  HANDLE h = CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS, create_attrs,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(MakePathError("open", path, int(GetLastError())));
  return Fd(static_cast<int>(reinterpret_cast<intptr_t>(h)));
}

Status RedirectStdoutStderr(const Fd& fd) {
  HANDLE src = reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd.get()));
  for (auto [std_handle, crt_fd, name] :
       {std::tuple{STD_OUTPUT_HANDLE, 1, "stdout"}, std::tuple{STD_ERROR_HANDLE, 2, "stderr"}}) {
    // A copy of its own for each stream, inheritable like a console's, so
    // that children started without streams of their own write there too.
    HANDLE dup = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), src, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      return Fail(Wrap(MakePathError("duplicate handle", name, int(GetLastError())), "redirect standard streams"));
    }
    // The C runtime's descriptor takes the copy over; _dup2 onto 1 or 2 also
    // sets the process's standard handle, which is set here once more in
    // case this runtime does not.
    int crt = _open_osfhandle(reinterpret_cast<intptr_t>(dup), _O_WRONLY | _O_APPEND | _O_BINARY);
    if (crt < 0) {
      CloseHandle(dup);
      return Fail(Wrap(MakePathError("open_osfhandle", name, EBADF), "redirect standard streams"));
    }
    if (_dup2(crt, crt_fd) != 0) {
      int err = errno;
      _close(crt);
      return Fail(Wrap(MakePathError("dup2", name, err), "redirect standard streams"));
    }
    _close(crt);
    SetStdHandle(std_handle, reinterpret_cast<HANDLE>(_get_osfhandle(crt_fd)));
  }
  return {};
}

Status Chmod(const std::string& path, std::uint32_t perm) {
  std::wstring wpath = Widen(path);
  DWORD attrs = GetFileAttributesW(wpath.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return Fail(MakePathError("chmod", path, int(GetLastError())));
  DWORD want = (perm & 0200) == 0 ? (attrs | FILE_ATTRIBUTE_READONLY) : (attrs & ~DWORD(FILE_ATTRIBUTE_READONLY));
  if (want != attrs && !SetFileAttributesW(wpath.c_str(), want)) {
    return Fail(MakePathError("chmod", path, int(GetLastError())));
  }
  return {};
}

Status MkdirAll(const std::string& path, std::uint32_t perm) {
  DWORD attrs = GetFileAttributesW(Widen(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return Fail(MakePathError("mkdir", path, ERROR_DIRECTORY));
  }
  // Parents by either separator; a drive root ("C:\") or UNC share needs
  // no creating.
  size_t cut = path.find_last_of("/\\");
  if (cut != std::string::npos && cut > 0) {
    std::string parent = path.substr(0, cut);
    bool root = parent.size() == 2 && parent[1] == ':';
    if (!root && !parent.empty()) {
      if (auto st = MkdirAll(parent, perm); !st) return st;
    }
  }
  // Made by someone else meanwhile is success; made and removed again
  // meanwhile (a directory being replaced) is tried once more.
  const std::wstring wide = Widen(path);
  DWORD err = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (CreateDirectoryW(wide.c_str(), nullptr)) return {};
    err = GetLastError();
    DWORD now = GetFileAttributesW(wide.c_str());
    if (now != INVALID_FILE_ATTRIBUTES) {
      if (now & FILE_ATTRIBUTE_DIRECTORY) return {};
      break;
    }
    DWORD gone = GetLastError();
    if (err != ERROR_ALREADY_EXISTS || (gone != ERROR_FILE_NOT_FOUND && gone != ERROR_PATH_NOT_FOUND)) break;
  }
  return Fail(MakePathError("mkdir", path, int(err)));
}

Result<std::vector<std::string>> ReadDirNames(const std::string& path) {
  WIN32_FIND_DATAW fd{};
  std::wstring pattern = Widen(path);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return Fail(MakePathError("open", path, int(GetLastError())));
  std::vector<std::string> names;
  do {
    std::wstring_view n(fd.cFileName);
    if (n == L"." || n == L"..") continue;
    bool ok = true;
    std::string name = Narrow(n, &ok);
    if (!ok) {
      FindClose(h);
      return Fail(MakePathError("readdirent", path, ERROR_NO_UNICODE_TRANSLATION));
    }
    names.push_back(std::move(name));
  } while (FindNextFileW(h, &fd));
  DWORD err = GetLastError();
  FindClose(h);
  if (err != ERROR_NO_MORE_FILES) return Fail(MakePathError("readdirent", path, int(err)));
  return names;
}

namespace {

// MoveFileExW with MOVEFILE_REPLACE_EXISTING, retried for a moment while
// the replacement is refused only because of another holder: a reader that
// has the target open, or another replacement of the same name still under
// way (its old file is delete-pending), makes Windows answer with a sharing
// violation or "access denied". A directory at the target, or a refusal
// that outlasts the bound, fails with the last error.
bool replaceFile(const std::wstring& from, const std::wstring& to, DWORD flags) {
  constexpr int kAttempts = 60;  // about a second in all
  for (int attempt = 1;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), flags | MOVEFILE_REPLACE_EXISTING)) return true;
    DWORD err = GetLastError();
    bool held = err == ERROR_SHARING_VIOLATION;
    if (err == ERROR_ACCESS_DENIED) {
      DWORD attrs = GetFileAttributesW(to.c_str());
      held = attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
    }
    if (!held || attempt >= kAttempts) {
      SetLastError(err);
      return false;
    }
    ::Sleep(DWORD(std::min(attempt, 20)));
  }
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode, std::string_view tempPattern,
                       bool flush) {
  // A fresh name in the target's directory, created exclusively; the rename
  // then replaces the target in one step (MoveFileEx, not the C runtime's
  // rename, which refuses an existing target).
  std::random_device rd;
  std::string tmp;
  OwnedHandle h;
  std::string before = path + ".tmp-", after;
  if (!tempPattern.empty()) {
    size_t star = tempPattern.rfind('*');
    std::string_view b = star == std::string_view::npos ? tempPattern : tempPattern.substr(0, star);
    std::string_view a = star == std::string_view::npos ? std::string_view() : tempPattern.substr(star + 1);
    before = JoinPath({DirPath(path), std::string(b)});
    after = std::string(a);
  }
  for (int attempt = 0; attempt < 100 && !h.valid(); ++attempt) {
    tmp = before + std::to_string(rd()) + after;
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
  if (flush && !FlushFileBuffers(h.get())) return fail("fsync", tmp, GetLastError());
  h.Reset();
  // Windows knows only the read-only bit of a mode.
  if ((mode & 0200) == 0 && !SetFileAttributesW(Widen(tmp).c_str(), FILE_ATTRIBUTE_READONLY)) {
    return fail("chmod", tmp, GetLastError());
  }
  if (!replaceFile(Widen(tmp), Widen(path), MOVEFILE_WRITE_THROUGH)) {
    return fail("rename", path, GetLastError());
  }
  return {};
}

bool IsExist(const Error& err) {
  const PathError* pe = As<PathError>(err);
  return pe != nullptr && (pe->code() == ERROR_ALREADY_EXISTS || pe->code() == ERROR_FILE_EXISTS ||
                           pe->code() == ERROR_DIR_NOT_EMPTY);
}

Result<std::string> MkdirTemp(const std::string& dir, std::string_view pattern) {
  size_t star = pattern.rfind('*');
  std::string_view before = star == std::string_view::npos ? pattern : pattern.substr(0, star);
  std::string_view after = star == std::string_view::npos ? std::string_view() : pattern.substr(star + 1);
  std::string path;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Windows joining: the POSIX JoinPath would leave "Temp\\/name".
    path = WinPath::Join(dir, std::string(before) + HexEncode(RandomBytes(5)) + std::string(after));
    if (CreateDirectoryW(Widen(path).c_str(), nullptr)) return path;
    DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS) return Fail(MakePathError("mkdir", path, int(err)));
  }
  return Fail(MakePathError("mkdir", path, ERROR_ALREADY_EXISTS));
}

Status Rename(const std::string& from, const std::string& to) {
  if (!replaceFile(Widen(from), Widen(to), 0)) {
    return Fail(MakePathError("rename", from + " " + to, int(GetLastError())));
  }
  return {};
}

Status RenameNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target is refused.
  if (!MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), 0)) {
    return Fail(MakePathError("rename", from + " " + to, int(GetLastError())));
  }
  return {};
}

NewFile::NewFile(NewFile&& o) noexcept : h_(std::exchange(o.h_, -1)), path_(std::move(o.path_)) {}

NewFile& NewFile::operator=(NewFile&& o) noexcept {
  if (this != &o) {
    (void)Close();
    h_ = std::exchange(o.h_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

NewFile::~NewFile() { (void)Close(); }

Result<NewFile> NewFile::CreateExclusive(const std::string& path, std::uint32_t perm) {
  // CREATE_NEW fails on any existing entry, a dangling link included.
  DWORD attrs = (perm & 0200) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  // Reading the attributes back (Chmod) needs FILE_READ_ATTRIBUTES too.
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                         CREATE_NEW, attrs | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(MakePathError("open", path, int(GetLastError())));
  NewFile f;
  f.h_ = reinterpret_cast<std::intptr_t>(h);
  f.path_ = path;
  return f;
}

Status NewFile::Chmod(std::uint32_t perm) {
  FILE_BASIC_INFO info{};
  HANDLE h = reinterpret_cast<HANDLE>(h_);
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info)) {
    return Fail(MakePathError("chmod", path_, int(GetLastError())));
  }
  DWORD want = (perm & 0200) == 0 ? (info.FileAttributes | FILE_ATTRIBUTE_READONLY)
                                  : (info.FileAttributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
  if (want == info.FileAttributes) return {};
  info.FileAttributes = want;
  if (!SetFileInformationByHandle(h, FileBasicInfo, &info, sizeof info)) {
    return Fail(MakePathError("chmod", path_, int(GetLastError())));
  }
  return {};
}

Status NewFile::Write(std::string_view data) { return writeAllHandle(reinterpret_cast<HANDLE>(h_), path_, data); }

Status NewFile::Sync() {
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(h_))) return Fail(MakePathError("fsync", path_, int(GetLastError())));
  return {};
}

Status NewFile::Close() {
  if (h_ == -1) return {};
  HANDLE h = reinterpret_cast<HANDLE>(std::exchange(h_, -1));
  if (!CloseHandle(h)) return Fail(MakePathError("close", path_, int(GetLastError())));
  return {};
}

// Windows flushes a directory's entries with the files themselves.
Status SyncDir(const std::string&) { return {}; }

}  // namespace kelm::platform
