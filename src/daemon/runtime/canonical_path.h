#pragma once
// The form in which the daemon launches an agent program, and the hidden
// console of the daemon process.
//
// The launch form is absolute with every link resolved to the final file,
// so that two spellings of one program give the same launch path and a link
// whose target changes gives a new one; the pinning of launch paths
// compares these. Discovered paths, in contrast, are only made absolute.
//
// All calls are safe for concurrent use and keep no state.

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelm::daemon {

// The classic Windows path limit in UTF-16 units, terminating NUL included.
inline constexpr std::size_t kClassicPathLimit = 260;

// The launch path of an executable: path made absolute (its error is
// returned), then canonicalPath of that. The operation always handles the
// path; there is no "not handled" answer. Default of the launch-path slot.
Result<std::string> executablePathForLaunchWindows(const std::string& path);

// The final path of an existing regular file, every link resolved (the
// real path here; the handle's final path name on Windows, with
// trimExtendedLengthPrefix applied). Errors: a PathError for a missing
// entry (IsNotExist holds) or a dangling link; a PathError with EISDIR for
// a directory; "invalid argument" for a path holding a NUL.
Result<std::string> canonicalPath(const std::string& path);

// Drops the extended-length prefix: "\\?\C:\x" gives "C:\x", "\\?\UNC\h\s"
// gives "\\h\s". A path without a prefix, a prefixed path that is not a
// drive path (a volume GUID path), and a path whose plain form would not
// fit the classic limit are returned unchanged. Pure text.
std::string trimExtendedLengthPrefix(std::string_view path);

// Whether path, in UTF-16 with its terminating NUL, has fewer than 261
// units. A path holding a NUL cannot be converted and does not fit. Invalid
// UTF-8 counts one unit per bad byte, as the conversion replaces it.
bool fitsWithoutExtendedLengthPrefix(std::string_view path);

// path made absolute, or path itself when that cannot be done. Used for
// paths the executable search found.
std::string discoveredExecutablePath(const std::string& path);

// Gives the process a console whose window is never shown when it has none
// (Windows). Nothing to do on POSIX. Ignores every failure.
void EnsureHiddenConsole();

}  // namespace kelm::daemon
