// Windows half of the real-path facility: entries are examined through file
// handles, link targets read from the reparse data as stored (junctions give
// their native "\??\" form), and final paths come from the handle's
// normalised name with a drive-letter volume. Errors carry the Win32 error
// code in the PathError.
#include "platform/real_path.h"

#include <windows.h>
#include <winioctl.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/fs.h"
#include "platform/windows/wide.h"

namespace kelm::platform {

namespace {

Error realPathError(const char* op, const std::string& path) {
  return MakePathError(op, path, static_cast<int>(GetLastError()));
}

// A path the system gave us that is not valid UTF-16 cannot be named in
// UTF-8 without guessing: fail rather than hand back a different path.
Result<std::string> systemPath(std::wstring_view w, const char* op, const std::string& path) {
  bool ok = true;
  std::string s = Narrow(w, &ok);
  if (!ok) return Fail(MakePathError(op, path, ERROR_NO_UNICODE_TRANSLATION));
  return s;
}

// The reparse data layout of symbolic links and mount points (junctions).
struct ReparseHeader {
  ULONG ReparseTag;
  USHORT ReparseDataLength;
  USHORT Reserved;
};
struct SymlinkBuffer {
  USHORT SubstituteNameOffset;
  USHORT SubstituteNameLength;
  USHORT PrintNameOffset;
  USHORT PrintNameLength;
  ULONG Flags;
  // WCHAR PathBuffer[] follows
};
struct MountPointBuffer {
  USHORT SubstituteNameOffset;
  USHORT SubstituteNameLength;
  USHORT PrintNameOffset;
  USHORT PrintNameLength;
  // WCHAR PathBuffer[] follows
};

Result<LinkStat> statHandle(const std::string& path, bool followLinks, const char* op) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  OwnedHandle h(CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
  if (!h.valid()) return Fail(realPathError(op, path));
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &info, sizeof info)) {
    return Fail(realPathError(op, path));
  }
  LinkStat st;
  st.isDir = (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (!followLinks && (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    st.kind = info.ReparseTag == IO_REPARSE_TAG_SYMLINK ? LinkKind::kSymlink : LinkKind::kIrregular;
  }
  return st;
}

class WindowsLinkFileSystem final : public LinkFileSystem {
 public:
  Result<LinkStat> Lstat(const std::string& path) const override { return statHandle(path, false, "lstat"); }
  Result<LinkStat> Stat(const std::string& path) const override { return statHandle(path, true, "stat"); }

  Result<std::string> Readlink(const std::string& path) const override {
    OwnedHandle h(CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return Fail(realPathError("readlink", path));
    std::vector<unsigned char> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD got = 0;
    if (!DeviceIoControl(h.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(), static_cast<DWORD>(buf.size()),
                         &got, nullptr)) {
      return Fail(realPathError("readlink", path));
    }
    if (got < sizeof(ReparseHeader)) return Fail(MakePathError("readlink", path, ERROR_INVALID_REPARSE_DATA));
    ReparseHeader hdr;
    std::memcpy(&hdr, buf.data(), sizeof hdr);
    const unsigned char* body = buf.data() + sizeof hdr;
    size_t bodyLen = got - sizeof hdr;
    USHORT off = 0, len = 0;
    size_t pathStart = 0;
    if (hdr.ReparseTag == IO_REPARSE_TAG_SYMLINK && bodyLen >= sizeof(SymlinkBuffer)) {
      SymlinkBuffer sb;
      std::memcpy(&sb, body, sizeof sb);
      off = sb.SubstituteNameOffset;
      len = sb.SubstituteNameLength;
      pathStart = sizeof(SymlinkBuffer);
    } else if (hdr.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT && bodyLen >= sizeof(MountPointBuffer)) {
      MountPointBuffer mb;
      std::memcpy(&mb, body, sizeof mb);
      off = mb.SubstituteNameOffset;
      len = mb.SubstituteNameLength;
      pathStart = sizeof(MountPointBuffer);
    } else {
      // Other reparse points store no path we can read; the caller asks for
      // the final path instead.
      return Fail(MakePathError("readlink", path, ERROR_NOT_A_REPARSE_POINT));
    }
    if (pathStart + off + len > bodyLen || len % 2 != 0) {
      return Fail(MakePathError("readlink", path, ERROR_INVALID_REPARSE_DATA));
    }
    std::wstring name(len / 2, L'\0');
    std::memcpy(name.data(), body + pathStart + off, len);
    return systemPath(name, "readlink", path);
  }

  Result<std::string> FinalPath(const std::string& path) const override {
    OwnedHandle h(CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return Fail(realPathError("open", path));
    std::vector<wchar_t> buf(MAX_PATH);
    DWORD n = GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n >= buf.size()) {
      // Too small: n is the size needed.
      buf.resize(static_cast<size_t>(n) + 1);
      n = GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    }
    if (n == 0 || n >= buf.size()) return Fail(realPathError("GetFinalPathNameByHandle", path));
    return systemPath(std::wstring_view(buf.data(), n), "GetFinalPathNameByHandle", path);
  }

  Result<std::string> Getwd() const override {
    DWORD n = GetCurrentDirectoryW(0, nullptr);
    if (n == 0) return Fail(realPathError("getwd", "."));
    std::vector<wchar_t> buf(n);
    DWORD got = GetCurrentDirectoryW(n, buf.data());
    if (got == 0 || got >= n) return Fail(realPathError("getwd", "."));
    return systemPath(std::wstring_view(buf.data(), got), "getwd", ".");
  }
};

}  // namespace

const LinkFileSystem& HostLinkFileSystem() {
  static const WindowsLinkFileSystem fs;
  return fs;
}

}  // namespace kelm::platform
