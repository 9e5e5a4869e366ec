#pragma once
// Lexical path helpers for the host's own paths: POSIX rules on POSIX, the
// WinPath rules (drive letters, UNC roots, both separators, "\" in results)
// on Windows. Windows paths handled as text on any host live in win_path.h;
// PosixPathRules (path_rules.h) gives the POSIX forms on any host.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelm::platform {

// Go's filepath.Clean: collapses separators, "." and ".." lexically.
std::string CleanPath(std::string_view path);
bool IsAbsPath(std::string_view path);
// Joins elements with the separator and cleans the result; empty elements are
// skipped.
std::string JoinPath(std::initializer_list<std::string_view> parts);
// The directory part of a path, cleaned ("." when there is none).
std::string DirPath(std::string_view path);
// The walk shared by the Rel functions of both path flavours: base and targ
// are cleaned, volume-free and agree on being rooted (base empty for ".").
// Returns the relative path from base to targ using sep, or none when base
// climbs out with "..". foldCase compares elements ignoring letter case.
std::optional<std::string> RelativeSegments(std::string_view base, std::string_view targ, char sep, bool foldCase);
// Go's filepath.IsLocal with POSIX rules: not empty, not absolute, and
// not climbing out with ".." once cleaned ("a/../b" is local, "a/../../b" is
// not). "." is local: it names the base itself.
bool IsLocalPath(std::string_view path);
// filepath.Abs: the path joined to the working directory when relative,
// cleaned. Fails only when the working directory cannot be read.
Result<std::string> AbsPath(std::string_view path);
// The user's home directory: $HOME (Windows: %USERPROFILE%), or an error when
// it is not set.
Result<std::string> UserHomeDir();
// The system's directory for temporary files (os.TempDir): $TMPDIR when
// set and not empty, else "/tmp"; on Windows the system's temporary
// directory without its trailing separator. Never fails; the directory may
// not exist.
std::string TempDir();
// The root of the volume that holds TempDir(), a working directory that
// always exists for commands that name every path they use: on Windows the
// volume name followed by a backslash ("C:\" for a temporary directory on
// drive C:, "\\server\share\" for one on a share); on POSIX "/". Never fails.
std::string TempDirVolumeRoot();

// The separator the helpers above produce.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

}  // namespace kelm::platform
