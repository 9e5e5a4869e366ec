#pragma once
// Links and the status calls around them: symbolic links, Windows
// junctions, hard links, one "is a link" test for both link kinds, status
// that follows links, single-entry removal and file times.
//
// A link here is a symbolic link or (Windows only) a directory junction.
// Nothing in this header follows a link when it acts on the entry itself:
// Remove removes a link, never what it points at, and Readlink reads the
// link's own text.
//
// Every call is a single system call sequence on the paths given; all are
// safe for concurrent use. Failures are PathError values (fs.h) naming the
// operation and the path; IsNotExist holds for a missing entry.

#include <chrono>
#include <string>

#include "base/error.h"
#include "platform/rooted_dir.h"

namespace kelm::platform {

// True where CreateJunction can work (Windows). Elsewhere there is no
// junction to fall back to when a symbolic link cannot be made.
#ifdef _WIN32
inline constexpr bool kJunctionsAvailable = true;
#else
inline constexpr bool kJunctionsAvailable = false;
#endif

// Makes link a symbolic link whose text is target, exactly as given (no
// cleaning, no resolution). On Windows a target that is an existing
// directory gives a directory link, and the unprivileged-creation flag is
// used so that developer-mode users need no privilege. EEXIST when anything,
// a dangling link included, is at link already. Success means a link is
// there: a Windows system that answers success without making one (wine)
// gives ERROR_NOT_SUPPORTED.
Status Symlink(const std::string& target, const std::string& link);

// Makes link a directory junction (a mount-point reparse point) to target,
// which is made absolute first. Created through the file-system API, never
// through a command interpreter, so names with "&", "|", "^" or "%" are
// taken literally. An extended-length target ("\\?\C:\x") is taken in its
// drive-letter form; a target on no local drive (a UNC share, a device
// path) is refused with "junction <link>: target <target> is not on a local
// drive" and nothing is made. Not available outside Windows: fails with
// ENOTSUP.
Status CreateJunction(const std::string& target, const std::string& link);

// The stored target of a symbolic link or junction at path. EINVAL when the
// entry is not a link.
Result<std::string> Readlink(const std::string& path);

// Whether an entry described by Lstat is a link: a symbolic link, or on
// Windows a junction (Lstat reports both with the link type bits).
bool IsLink(const FileInfo& info);

// Makes newPath a hard link to the existing file oldPath. EEXIST when
// newPath is taken; EXDEV across volumes; EPERM where the file system has no
// hard links.
Status HardLink(const std::string& oldPath, const std::string& newPath);

// Status of what path leads to, links followed (a dangling link is
// missing: IsNotExist holds). Lstat (rooted_dir.h) is the counterpart that
// does not follow.
Result<FileInfo> Stat(const std::string& path);

// Removes one entry: a file, a link (never its target) or an empty
// directory. A directory that still holds entries fails (ENOTEMPTY); a
// missing entry fails with IsNotExist.
Status Remove(const std::string& path);

// Sets path's access and modification times, following a final link.
Status Chtimes(const std::string& path, std::chrono::system_clock::time_point atime,
               std::chrono::system_clock::time_point mtime);

}  // namespace kelm::platform
