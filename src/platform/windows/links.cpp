// Windows half of the link facility. Symbolic links are made with the
// unprivileged-creation flag (developer mode) and as directory links for
// directory targets; junctions are mount-point reparse points set through
// DeviceIoControl on a new empty directory, never through "cmd /c mklink",
// whose interpreter would act on "&", "|", "^" and "%" in names. Errors
// carry the Win32 error code in the PathError.
//
// Written against the Win32 documentation; not built or run by the Linux
// suite.
#include "platform/links.h"

#include <windows.h>
#include <winioctl.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/fs.h"
#include "platform/real_path.h"
#include "platform/win_path.h"
#include "platform/windows/file_info.h"
#include "platform/windows/wide.h"

#ifndef SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
#define SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE 0x2
#endif

namespace kelm::platform {

namespace {

Error lastError(const char* op, const std::string& path) {
  return MakePathError(op, path, static_cast<int>(GetLastError()));
}

// 100 ns ticks between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kEpochDelta = 116444736000000000LL;

FILETIME toFiletime(std::chrono::system_clock::time_point t) {
  std::int64_t ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100 +
                       kEpochDelta;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xffffffff);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
  return ft;
}

// Mount-point reparse data: header, then the four name fields, then the
// substitute and print names, each followed by a NUL.
struct MountPointHeader {
  ULONG ReparseTag;
  USHORT ReparseDataLength;
  USHORT Reserved;
  USHORT SubstituteNameOffset;
  USHORT SubstituteNameLength;
  USHORT PrintNameOffset;
  USHORT PrintNameLength;
};

// A success answer is trusted only with a reparse point at link: a system
// without symbolic links may answer success and make nothing (wine's
// CreateSymbolicLinkW does), and a caller told "made" would not take its
// fallback (a junction, a copy) and would meet a missing entry later.
Status linkMade(const std::wstring& wlink, const std::string& link) {
  DWORD attrs = GetFileAttributesW(wlink.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return {};
  return Fail(MakePathError("symlink", link, ERROR_NOT_SUPPORTED));
}

}  // namespace

Status Symlink(const std::string& target, const std::string& link) {
  std::string winTarget = WinPath::FromSlash(target);
  // A relative target is relative to the link's directory, as the system
  // will resolve it.
  std::string probe = WinPath::IsAbs(winTarget) ? winTarget : WinPath::Join(WinPath::Dir(link), winTarget);
  DWORD attrs = GetFileAttributesW(Widen(probe).c_str());
  DWORD flags = (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0)
                    ? SYMBOLIC_LINK_FLAG_DIRECTORY
                    : 0;
  std::wstring wlink = Widen(link);
  std::wstring wtarget = Widen(winTarget);
  if (CreateSymbolicLinkW(wlink.c_str(), wtarget.c_str(), flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    return linkMade(wlink, link);
  }
  // Systems older than the flag refuse it as an invalid parameter.
  if (GetLastError() == ERROR_INVALID_PARAMETER && CreateSymbolicLinkW(wlink.c_str(), wtarget.c_str(), flags)) {
    return linkMade(wlink, link);
  }
  return Fail(lastError("symlink", link));
}

Status CreateJunction(const std::string& target, const std::string& link) {
  // A mount point names a directory of a local volume in drive-letter form;
  // "\??\" before an extended-length path or a share would name nothing.
  auto notLocal = [&] {
    return Fail(Errorf("junction {}: target {} is not on a local drive", link, target));
  };
  auto plain = WinPath::JunctionTarget(target);
  if (!plain) return notLocal();
  std::wstring wtarget = Widen(*plain);
  DWORD need = GetFullPathNameW(wtarget.c_str(), 0, nullptr, nullptr);
  if (need == 0) return Fail(lastError("junction", link));
  std::vector<wchar_t> full(need);
  DWORD got = GetFullPathNameW(wtarget.c_str(), need, full.data(), nullptr);
  if (got == 0 || got >= need) return Fail(lastError("junction", link));
  std::wstring printName(full.data(), got);
  // A relative target below a working directory on a share.
  if (!WinPath::JunctionTarget(Narrow(printName))) return notLocal();
  std::wstring substitute = L"\\??\\" + printName;

  size_t subBytes = substitute.size() * sizeof(wchar_t);
  size_t printBytes = printName.size() * sizeof(wchar_t);
  size_t pathBytes = subBytes + sizeof(wchar_t) + printBytes + sizeof(wchar_t);
  size_t dataLen = sizeof(MountPointHeader) - 8 + pathBytes;  // the data follows the 8-byte header
  if (8 + dataLen > MAXIMUM_REPARSE_DATA_BUFFER_SIZE) return Fail(MakePathError("junction", link, ERROR_FILENAME_EXCED_RANGE));

  std::vector<unsigned char> buf(8 + dataLen, 0);
  MountPointHeader hdr{};
  hdr.ReparseTag = IO_REPARSE_TAG_MOUNT_POINT;
  hdr.ReparseDataLength = static_cast<USHORT>(dataLen);
  hdr.SubstituteNameOffset = 0;
  hdr.SubstituteNameLength = static_cast<USHORT>(subBytes);
  hdr.PrintNameOffset = static_cast<USHORT>(subBytes + sizeof(wchar_t));
  hdr.PrintNameLength = static_cast<USHORT>(printBytes);
  std::memcpy(buf.data(), &hdr, sizeof hdr);
  unsigned char* names = buf.data() + sizeof hdr;
  std::memcpy(names, substitute.data(), subBytes);
  std::memcpy(names + subBytes + sizeof(wchar_t), printName.data(), printBytes);

  std::wstring wlink = Widen(link);
  if (!CreateDirectoryW(wlink.c_str(), nullptr)) return Fail(lastError("junction", link));
  Status result;
  {
    OwnedHandle h(CreateFileW(wlink.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    DWORD ret = 0;
    if (!h.valid() || !DeviceIoControl(h.get(), FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()),
                                    nullptr, 0, &ret, nullptr)) {
      result = Fail(lastError("junction", link));
    }
  }
  // An empty directory left by a failed junction would pass for a directory
  // of the task's own.
  if (!result) RemoveDirectoryW(wlink.c_str());
  return result;
}

Result<std::string> Readlink(const std::string& path) {
  auto text = HostLinkFileSystem().Readlink(path);
  if (!text) return text;
  // Junctions store their target in the native namespace ("\??\C:\x");
  // callers compare targets with the paths they were made from.
  if (WinPath::HasNativePrefix(*text)) {
    std::string rest = text->substr(WinPath::IsPathSeparator((*text)[1]) ? 5 : 4);
    if (rest.size() >= 4 && WinPath::EqualFold(rest.substr(0, 3), "UNC") && WinPath::IsPathSeparator(rest[3])) {
      return "\\\\" + rest.substr(4);
    }
    if (rest.size() >= 3 && rest[1] == ':' && WinPath::IsPathSeparator(rest[2])) return rest;
  }
  return text;
}

bool IsLink(const FileInfo& info) { return info.IsSymlink(); }

Status HardLink(const std::string& oldPath, const std::string& newPath) {
  if (!CreateHardLinkW(Widen(newPath).c_str(), Widen(oldPath).c_str(), nullptr)) {
    return Fail(lastError("link", newPath));
  }
  return {};
}

Result<FileInfo> Stat(const std::string& path) {
  OwnedHandle h(CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return Fail(lastError("stat", path));
  return FileInfoOfHandle(h.get(), path, "stat", false);
}

Status Remove(const std::string& path) {
  std::wstring w = Widen(path);
  if (DeleteFileW(w.c_str())) return {};
  DWORD fileErr = GetLastError();
  // Directories, and directory links and junctions (removed as links), go
  // through RemoveDirectoryW.
  if (RemoveDirectoryW(w.c_str())) return {};
  DWORD dirErr = GetLastError();
  DWORD attrs = GetFileAttributesW(w.c_str());
  bool isDir = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return Fail(MakePathError("remove", path, static_cast<int>(isDir ? dirErr : fileErr)));
}

Status Chtimes(const std::string& path, std::chrono::system_clock::time_point atime,
               std::chrono::system_clock::time_point mtime) {
  OwnedHandle h(CreateFileW(Widen(path).c_str(), FILE_WRITE_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return Fail(lastError("chtimes", path));
  FILETIME a = toFiletime(atime);
  FILETIME m = toFiletime(mtime);
  if (!SetFileTime(h.get(), nullptr, &a, &m)) return Fail(lastError("chtimes", path));
  return {};
}

}  // namespace kelm::platform
