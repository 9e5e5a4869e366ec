// Windows half of link-safe recursive removal. Every entry is opened relative
// to its parent directory's handle and on the entry itself, so a symbolic
// link or junction is deleted as a link and never entered, and a directory
// swapped for a link after its parent was opened is not followed either.
// The read-only attribute is cleared before a delete (POSIX removes
// read-only files too). Errors carry the Win32 error code in the PathError.
#include "platform/remove_all.h"

#include <windows.h>
#include <winternl.h>

#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/win_path.h"
#include "platform/windows/file_info.h"
#include "platform/windows/wide.h"

#ifndef FILE_DISPOSITION_FLAG_DELETE
#define FILE_DISPOSITION_FLAG_DELETE 0x00000001
#define FILE_DISPOSITION_FLAG_POSIX_SEMANTICS 0x00000002
#define FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE 0x00000010
#endif

namespace kelm::platform {

namespace {

// Marks the open entry for deletion. POSIX semantics (the name goes at once,
// even while other handles stay open) where the system has them, so the
// parent can be removed right after; the classic disposition otherwise.
DWORD deleteOpen(HANDLE h) {
  struct {
    DWORD Flags;
  } ex{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
       FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE};
  if (SetFileInformationByHandle(h, FILE_INFO_BY_HANDLE_CLASS(21) /* FileDispositionInfoEx */, &ex, sizeof ex)) {
    return ERROR_SUCCESS;
  }
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
    basic.FileAttributes &= ~DWORD(FILE_ATTRIBUTE_READONLY);
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
  }
  FILE_DISPOSITION_INFO del{};
  del.DeleteFile = TRUE;
  if (SetFileInformationByHandle(h, FileDispositionInfo, &del, sizeof del)) return ERROR_SUCCESS;
  return GetLastError();
}

// The names in an open directory, read through its handle.
DWORD listNames(HANDLE dir, std::vector<std::wstring>* names) {
  std::vector<unsigned char> buf(64 * 1024);
  FILE_INFO_BY_HANDLE_CLASS cls = FileFullDirectoryRestartInfo;
  while (true) {
    if (!GetFileInformationByHandleEx(dir, cls, buf.data(), DWORD(buf.size()))) {
      DWORD err = GetLastError();
      return err == ERROR_NO_MORE_FILES ? ERROR_SUCCESS : err;
    }
    cls = FileFullDirectoryInfo;
    size_t off = 0;
    while (true) {
      auto* e = reinterpret_cast<FILE_FULL_DIR_INFO*>(buf.data() + off);
      std::wstring name(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") names->push_back(std::move(name));
      if (e->NextEntryOffset == 0) break;
      off += e->NextEntryOffset;
    }
  }
}

// Removes the entry name below dir; display names it in errors. The first
// error is kept in *first.
void removeAt(HANDLE dir, const std::wstring& name, const std::string& display, Error* first) {
  auto keep = [&](Error e) {
    if (!*first) *first = std::move(e);
  };
  DWORD err = ERROR_SUCCESS;
  OwnedHandle h = OpenEntryBelow(dir, name, DELETE | FILE_LIST_DIRECTORY | FILE_WRITE_ATTRIBUTES, FILE_OPEN, 0, 0, &err);
  if (!h.valid()) {
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return;
    keep(MakePathError("open", display, int(err)));
    return;
  }
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &info, sizeof info)) {
    keep(MakePathError("stat", display, int(GetLastError())));
    return;
  }
  bool link = (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !link) {
    std::vector<std::wstring> names;
    if (DWORD lerr = listNames(h.get(), &names); lerr != ERROR_SUCCESS) {
      keep(MakePathError("readdirent", display, int(lerr)));
    }
    for (const std::wstring& child : names) {
      bool ok = true;
      std::string childName = Narrow(child, &ok);
      removeAt(h.get(), child, WinPath::Join(display, childName), first);
    }
  }
  if (DWORD derr = deleteOpen(h.get()); derr != ERROR_SUCCESS) keep(MakePathError("remove", display, int(derr)));
}

bool endsInDots(std::string_view raw) {
  while (raw.size() > 1 && (raw.back() == '/' || raw.back() == '\\')) raw.remove_suffix(1);
  size_t cut = raw.find_last_of("/\\:");
  std::string_view last = cut == std::string_view::npos ? raw : raw.substr(cut + 1);
  return last == "." || last == "..";
}

}  // namespace

Status RemoveAll(const std::string& path) {
  if (path.empty()) return {};
  // Go's rule: a path that ends in "." or ".." names a directory by a
  // relative step, which must not be removed this way.
  if (endsInDots(path)) return Fail(MakePathError("RemoveAll", path, ERROR_INVALID_PARAMETER));
  std::string cleaned = WinPath::Clean(WinPath::FromSlash(path));
  std::string parent = WinPath::Dir(cleaned);
  size_t cut = cleaned.find_last_of("\\:");
  std::string base = cut == std::string::npos ? cleaned : cleaned.substr(cut + 1);
  // A volume root ("C:\", "\\host\share\") has no name of its own to remove.
  if (base.empty() || parent == cleaned) return Fail(MakePathError("RemoveAll", path, ERROR_INVALID_PARAMETER));
  // Links in the directories that lead to path are followed: the caller
  // names them.
  OwnedHandle dir(CreateFileW(Widen(parent).c_str(), FILE_TRAVERSE | FILE_LIST_DIRECTORY | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!dir.valid()) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
    return Fail(MakePathError("open", parent, int(err)));
  }
  Error first;
  removeAt(dir.get(), Widen(base), path, &first);
  if (first) return Fail(first);
  return {};
}

}  // namespace kelm::platform
