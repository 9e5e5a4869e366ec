// Windows half of the rooted directory handle. Each component is opened
// relative to its parent's handle (NtCreateFile with a root directory
// handle, so a directory renamed or replaced above us after the open cannot
// redirect the walk), always on the entry itself (FILE_OPEN_REPARSE_POINT);
// a reparse point anywhere on the path, symbolic link or junction alike, is
// refused with ERROR_CANT_RESOLVE_FILENAME, the counterpart of ELOOP.
// Errors carry the Win32 error code in the PathError.
#include "platform/rooted_dir.h"

#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <vector>

#include "platform/fs.h"
#include "platform/win_path.h"
#include "platform/windows/file_info.h"
#include "platform/windows/wide.h"

namespace kelm::platform {

namespace {

// The refusal of a link on the way (the ELOOP of the POSIX half).
constexpr DWORD kLinkRefused = ERROR_CANT_RESOLVE_FILENAME;

// 100 ns ticks between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kFiletimeEpochDelta = 116444736000000000LL;

HANDLE rootedHandle(int fd) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)); }
int rootedFd(HANDLE h) { return static_cast<int>(reinterpret_cast<std::intptr_t>(h)); }

std::vector<std::wstring> splitComponents(std::string_view cleaned) {
  std::vector<std::wstring> out;
  size_t i = 0;
  while (i <= cleaned.size()) {
    size_t j = cleaned.find_first_of("\\/", i);
    if (j == std::string_view::npos) j = cleaned.size();
    std::string_view c = cleaned.substr(i, j - i);
    if (!c.empty() && c != ".") out.push_back(Widen(c));
    i = j + 1;
  }
  return out;
}

struct Opened {
  OwnedHandle h;
  DWORD err = ERROR_SUCCESS;
};

// One component below dir, on the entry itself. A reparse point is closed
// again and refused; with wantDir a non-directory fails with ERROR_DIRECTORY.
Opened openComponent(HANDLE dir, const std::wstring& name, ACCESS_MASK access, ULONG disposition, ULONG options,
                     ULONG attrs, bool wantDir) {
  Opened out;
  out.h = OpenEntryBelow(dir, name, access, disposition, options, attrs, &out.err);
  if (!out.h.valid()) return out;
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(out.h.get(), FileAttributeTagInfo, &info, sizeof info)) {
    out.err = GetLastError();
  } else if (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    out.err = kLinkRefused;
  } else if (wantDir && !(info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    out.err = ERROR_DIRECTORY;
  }
  if (out.err != ERROR_SUCCESS) out.h.Reset();
  return out;
}

// A handle of the directory that holds the last component.
Opened openParent(HANDLE root, const std::vector<std::wstring>& comps) {
  Opened cur;
  HANDLE at = root;
  for (size_t i = 0; i + 1 < comps.size(); ++i) {
    Opened next = openComponent(at, comps[i], FILE_TRAVERSE | FILE_LIST_DIRECTORY, FILE_OPEN, FILE_DIRECTORY_FILE, 0,
                                true);
    if (next.err != ERROR_SUCCESS) return next;
    cur = std::move(next);
    at = cur.h.get();
  }
  if (!cur.h.valid()) {
    // The root itself: a duplicate, so the caller owns what it gets.
    HANDLE dup = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), root, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      cur.err = GetLastError();
      return cur;
    }
    cur.h.Reset(dup);
  }
  return cur;
}

std::chrono::system_clock::time_point fromFiletime(const FILETIME& ft) {
  std::int64_t ticks = (static_cast<std::int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::nanoseconds((ticks - kFiletimeEpochDelta) * 100)));
}

// A checked relative path: its components and its name for messages.
struct RelPath {
  std::vector<std::wstring> comps;
  std::string display;
};

Result<RelPath> checkRel(const std::string& rootName, std::string_view op, std::string_view rel, bool allowDot) {
  std::string display = rootName.empty() ? std::string(rel) : WinPath::Join(rootName, rel);
  // Windows rules: no drive or stream colon, no reserved device name, no
  // leading separator, no climbing out.
  if (!WinPath::IsLocal(rel)) return Fail(Errorf("{} {}: path escapes from parent", op, display));
  RelPath out{splitComponents(WinPath::Clean(rel)), std::move(display)};
  if (out.comps.empty() && !allowDot) return Fail(MakePathError(std::string(op), out.display, ERROR_INVALID_PARAMETER));
  return out;
}

}  // namespace

OwnedHandle OpenEntryBelow(HANDLE dir, std::wstring_view name, ACCESS_MASK access, ULONG disposition, ULONG options,
                           ULONG attrs, DWORD* err) {
  UNICODE_STRING us;
  us.Buffer = const_cast<PWSTR>(name.data());
  us.Length = USHORT(name.size() * sizeof(wchar_t));
  us.MaximumLength = us.Length;
  OBJECT_ATTRIBUTES oa;
  // Names compare without case, as every other Win32 call does.
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  NTSTATUS st = NtCreateFile(&h, access | FILE_READ_ATTRIBUTES | SYNCHRONIZE, &oa, &io, nullptr, attrs, kShareAll,
                             disposition,
                             options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT,
                             nullptr, 0);
  if (st < 0) {
    *err = RtlNtStatusToDosError(st);
    return OwnedHandle();
  }
  *err = ERROR_SUCCESS;
  return OwnedHandle(h);
}

std::uint32_t EntryTypeBits(DWORD attributes, DWORD reparseTag, bool entryItself) {
  constexpr std::uint32_t kLink = 0120000u, kDir = 0040000u, kRegular = 0100000u, kIrregular = 0;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    if (reparseTag == IO_REPARSE_TAG_SYMLINK || reparseTag == IO_REPARSE_TAG_MOUNT_POINT) return kLink;
    if (entryItself) return kIrregular;
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? kDir : kRegular;
}

Result<FileInfo> FileInfoOfHandle(HANDLE h, const std::string& path, const char* op, bool entryItself) {
  BY_HANDLE_FILE_INFORMATION bhi{};
  if (!GetFileInformationByHandle(h, &bhi)) return Fail(MakePathError(op, path, int(GetLastError())));
  FileInfo fi;
  fi.dev = bhi.dwVolumeSerialNumber;
  fi.ino = (static_cast<std::uint64_t>(bhi.nFileIndexHigh) << 32) | bhi.nFileIndexLow;
  const bool readOnly = (bhi.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  DWORD reparseTag = 0;
  if (bhi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
      return Fail(MakePathError(op, path, int(GetLastError())));
    }
    reparseTag = tag.ReparseTag;
  }
  const std::uint32_t type = EntryTypeBits(bhi.dwFileAttributes, reparseTag, entryItself);
  if (type == 0120000u || type == 0040000u) {
    fi.mode = type | 0777u;
  } else {
    fi.mode = type | (readOnly ? 0444u : 0666u);
  }
  const bool dir = type == 0040000u;
  fi.size = dir ? 0 : static_cast<std::int64_t>((static_cast<std::uint64_t>(bhi.nFileSizeHigh) << 32) | bhi.nFileSizeLow);
  fi.mtime = fromFiletime(bhi.ftLastWriteTime);
  return fi;
}

bool FileInfo::IsDir() const { return (mode & 0170000) == 0040000; }
bool FileInfo::IsSymlink() const { return (mode & 0170000) == 0120000; }
bool FileInfo::IsRegular() const { return (mode & 0170000) == 0100000; }
std::string FileInfo::TypeText() const {
  // The POSIX type bits this half reports (no devices, pipes or sockets).
  const char* letters = IsDir() ? "d" : IsSymlink() ? "L" : IsRegular() ? "-" : "?";
  return std::string(letters) + "---------";
}
bool SameFile(const FileInfo& a, const FileInfo& b) { return a.dev == b.dev && a.ino == b.ino; }

Result<FileInfo> Lstat(const std::string& path) {
  OwnedHandle h(CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return Fail(MakePathError("lstat", path, int(GetLastError())));
  return FileInfoOfHandle(h.get(), path, "lstat", true);
}

// One resolver only: relative opens are the system's own way, there is no
// second one to force.
void RootedDirUseComponentWalkForTesting(bool) {}

Result<RootedDir> RootedDir::Open(const std::string& dir) {
  // Links in dir itself are followed: the caller names it.
  HANDLE h = CreateFileW(Widen(dir).c_str(), FILE_TRAVERSE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(MakePathError("open", dir, int(GetLastError())));
  OwnedHandle owned(h);
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) {
    return Fail(MakePathError("open", dir, int(GetLastError())));
  }
  if (!(info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return Fail(MakePathError("open", dir, ERROR_DIRECTORY));
  return RootedDir(Fd(rootedFd(owned.Release())), dir);
}

Result<RootedDir> RootedDir::OpenRoot(std::string_view rel) const {
  auto r = checkRel(name_, "openat", rel, true);
  if (!r) return Fail(r.error());
  if (r->comps.empty()) {
    std::vector<std::wstring> none;
    Opened self = openParent(rootedHandle(fd_.get()), none);
    if (self.err != ERROR_SUCCESS) return Fail(MakePathError("openat", r->display, int(self.err)));
    return RootedDir(Fd(rootedFd(self.h.Release())), r->display);
  }
  Opened parent = openParent(rootedHandle(fd_.get()), r->comps);
  if (parent.err != ERROR_SUCCESS) return Fail(MakePathError("openat", r->display, int(parent.err)));
  // Whatever its type, so the caller can tell missing from not a directory.
  Opened o = openComponent(parent.h.get(), r->comps.back(), FILE_TRAVERSE | FILE_LIST_DIRECTORY | FILE_READ_DATA,
                           FILE_OPEN, 0, 0, false);
  if (o.err == ERROR_ACCESS_DENIED) {
    // A file opened only for what a file allows.
    o = openComponent(parent.h.get(), r->comps.back(), FILE_READ_DATA, FILE_OPEN, 0, 0, false);
  }
  if (o.err != ERROR_SUCCESS) return Fail(MakePathError("openat", r->display, int(o.err)));
  return RootedDir(Fd(rootedFd(o.h.Release())), r->display);
}

Result<Fd> RootedDir::OpenFile(std::string_view rel, OpenMode how, std::uint32_t perm) const {
  auto r = checkRel(name_, "openat", rel, false);
  if (!r) return Fail(r.error());
  ACCESS_MASK access = 0;
  ULONG disposition = FILE_OPEN;
  switch (how) {
    case OpenMode::kRead: access = GENERIC_READ; break;
    case OpenMode::kReadWrite: access = GENERIC_READ | GENERIC_WRITE; break;
    case OpenMode::kReadWriteCreate:
      access = GENERIC_READ | GENERIC_WRITE;
      disposition = FILE_OPEN_IF;
      break;
    case OpenMode::kCreateExclusive:
      access = GENERIC_WRITE;
      disposition = FILE_CREATE;
      break;
  }
  // Windows knows only the read-only bit of a mode.
  ULONG attrs = (perm & 0200) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  Opened parent = openParent(rootedHandle(fd_.get()), r->comps);
  if (parent.err != ERROR_SUCCESS) return Fail(MakePathError("openat", r->display, int(parent.err)));
  // A link at the name is opened as itself and refused, so FILE_OPEN_IF never
  // creates what a dangling link names.
  Opened o = openComponent(parent.h.get(), r->comps.back(), access, disposition, 0, attrs, false);
  if (o.err != ERROR_SUCCESS) return Fail(MakePathError("openat", r->display, int(o.err)));
  return Fd(rootedFd(o.h.Release()));
}

Result<Fd> RootedDir::CreateExclusive(std::string_view rel, std::uint32_t perm) const {
  return OpenFile(rel, OpenMode::kCreateExclusive, perm);
}

Status RootedDir::Mkdir(std::string_view rel, std::uint32_t) const {
  auto r = checkRel(name_, "mkdirat", rel, false);
  if (!r) return Fail(r.error());
  Opened parent = openParent(rootedHandle(fd_.get()), r->comps);
  if (parent.err != ERROR_SUCCESS) return Fail(MakePathError("mkdirat", r->display, int(parent.err)));
  Opened o = openComponent(parent.h.get(), r->comps.back(), FILE_LIST_DIRECTORY, FILE_CREATE, FILE_DIRECTORY_FILE,
                           FILE_ATTRIBUTE_NORMAL, true);
  if (o.err != ERROR_SUCCESS) return Fail(MakePathError("mkdirat", r->display, int(o.err)));
  return {};
}

Result<FileInfo> RootedDir::Lstat(std::string_view rel) const {
  auto r = checkRel(name_, "fstatat", rel, true);
  if (!r) return Fail(r.error());
  if (r->comps.empty()) return Stat();
  Opened parent = openParent(rootedHandle(fd_.get()), r->comps);
  if (parent.err != ERROR_SUCCESS) return Fail(MakePathError("fstatat", r->display, int(parent.err)));
  // Opened directly (not through openComponent), so a final link is
  // described rather than refused.
  DWORD err = ERROR_SUCCESS;
  OwnedHandle h = OpenEntryBelow(parent.h.get(), r->comps.back(), 0, FILE_OPEN, 0, 0, &err);
  if (!h.valid()) return Fail(MakePathError("fstatat", r->display, int(err)));
  return FileInfoOfHandle(h.get(), r->display, "fstatat", true);
}

// The handle was opened through links (Open) or refuses them (OpenRoot).
Result<FileInfo> RootedDir::Stat() const {
  return FileInfoOfHandle(rootedHandle(fd_.get()), name_, "fstat", false);
}

Status RootedDir::Remove(std::string_view rel) const {
  auto r = checkRel(name_, "unlinkat", rel, false);
  if (!r) return Fail(r.error());
  Opened parent = openParent(rootedHandle(fd_.get()), r->comps);
  if (parent.err != ERROR_SUCCESS) return Fail(MakePathError("unlinkat", r->display, int(parent.err)));
  // The entry itself: a link or junction goes, never what it points at.
  DWORD err = ERROR_SUCCESS;
  OwnedHandle h = OpenEntryBelow(parent.h.get(), r->comps.back(), DELETE, FILE_OPEN, 0, 0, &err);
  if (!h.valid()) return Fail(MakePathError("unlinkat", r->display, int(err)));
  FILE_DISPOSITION_INFO del{};
  del.DeleteFile = TRUE;
  if (!SetFileInformationByHandle(h.get(), FileDispositionInfo, &del, sizeof del)) {
    return Fail(MakePathError("unlinkat", r->display, int(GetLastError())));
  }
  return {};
}

}  // namespace kelm::platform
