#pragma once
// FileInfo from an open Windows handle, shared by the Windows halves of the
// rooted directory, links and removal facilities.
#ifdef _WIN32

#include <windows.h>

#include <cstdint>
#include <string>

#include "base/error.h"
#include "platform/rooted_dir.h"
#include "platform/windows/wide.h"

namespace kelm::platform {

// The POSIX type bits (the S_IFMT part of a mode) of an entry with these
// attributes and reparse tag (the tag counts only with
// FILE_ATTRIBUTE_REPARSE_POINT). Described as itself (entryItself, a handle
// opened with FILE_OPEN_REPARSE_POINT): a symbolic link or junction (mount
// point) has the link bits; any other reparse point (cloud-file
// placeholders, app-execution aliases, sockets, ...) has none, an irregular
// entry that is neither a directory, nor a regular file, nor a link, so
// walks neither enter, count nor remove it. Reached through a followed
// open (entryItself false), only the link tags give link bits and the
// directory attribute decides the rest.
std::uint32_t EntryTypeBits(DWORD attributes, DWORD reparseTag, bool entryItself);

// Volume serial and file index as identity, POSIX type bits for the kind
// (EntryTypeBits; entryItself says the handle was opened on the entry itself,
// FILE_OPEN_REPARSE_POINT), 0444 or 0666 (0777 for directories) from the
// read-only attribute. The handle needs FILE_READ_ATTRIBUTES. Errors are
// PathError values with op and path as given.
Result<FileInfo> FileInfoOfHandle(HANDLE h, const std::string& path, const char* op, bool entryItself);

// Opens name, one path element, relative to the directory handle dir
// (NtCreateFile with a root directory), on the entry itself: a symbolic link
// or junction is opened as such, never followed. Synchronous I/O, every
// sharing mode granted; FILE_READ_ATTRIBUTES and SYNCHRONIZE are added to
// access. disposition, options and attrs are NtCreateFile's (FILE_OPEN,
// FILE_CREATE, FILE_OPEN_IF; FILE_DIRECTORY_FILE …). On failure the handle is
// invalid and *err holds the Win32 error code.
OwnedHandle OpenEntryBelow(HANDLE dir, std::wstring_view name, ACCESS_MASK access, ULONG disposition, ULONG options,
                           ULONG attrs, DWORD* err);

}  // namespace kelm::platform

#endif  // _WIN32
