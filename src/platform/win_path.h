#pragma once
// Windows path rules as pure text functions. They run on every host so that
// the Windows forms (drive letters, UNC shares, extended-length and device
// prefixes, native object-namespace link targets) are tested on Linux too.
// The lexical functions follow the usual Windows rules: both '\' and '/'
// separate elements, results are written with '\', drive letters and other
// names compare without regard to letter case.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kelm::platform::WinPath {

inline constexpr char Separator = '\\';

bool IsPathSeparator(char c);

// Length of the leading volume name: "C:", "\\server\share", "\\?\C:",
// "\\.\pipe", "\\.\UNC\server\share", "\??\C:".
size_t VolumeNameLen(std::string_view path);
// The volume name with its slashes turned into backslashes.
std::string VolumeName(std::string_view path);
bool IsAbs(std::string_view path);
std::string FromSlash(std::string_view path);
// Lexical cleaning: repeated separators and "." dropped, ".." resolved where
// it can be, backslashes written; an empty result is ".".
std::string Clean(std::string_view path);
// Joins the non-empty elements with '\' and cleans the result.
std::string Join(const std::vector<std::string_view>& elems);
std::string Join(std::string_view a, std::string_view b);
// Everything but the last element, cleaned; the volume root stays.
std::string Dir(std::string_view path);
// The path of target relative to base; an error when there is none (another
// volume, one rooted and one not).
Result<std::string> Rel(std::string_view base, std::string_view target);
// Go's filepath.IsLocal with Windows rules: not empty, not rooted on the
// current drive (a leading separator), no ":" anywhere (drive letters, streams), no element
// that names a reserved device (NUL, CON, COM1, LPT1, CONIN$ … in any case,
// with or without an extension or trailing blanks), and not climbing out
// with ".." once cleaned.
bool IsLocal(std::string_view path);
// True when one path element names a reserved device as above.
bool IsReservedName(std::string_view element);
// Equality with letter case ignored (simple Unicode folding), as Windows
// compares drive letters and names.
bool EqualFold(std::string_view a, std::string_view b);

// --- helpers of link resolution ---

// True when the path starts with the extended-length prefix "\\?\" or the
// device prefix "\\.\".
bool HasExtendedPrefix(std::string_view path);
// True when the path starts with the native prefix "\??\" (or "\\??\").
bool HasNativePrefix(std::string_view path);

// Makes a path absolute against the working directory without removing "."
// or ".." elements. cwd is empty when the working directory cannot be read;
// a drive-relative path on another drive stays relative.
std::string absNoClean(std::string_view path, const std::optional<std::string>& cwd);

struct SplitPath {
  std::string root;                   // volume name plus the separators after it, as written
  std::vector<std::string> elements;  // texts between separator runs, "." and ".." kept
  friend bool operator==(const SplitPath&, const SplitPath&) = default;
};
SplitPath splitNoClean(std::string_view path);

// The plain form of an extended-length or device path ("\\?\C:\x" -> "C:\x",
// "\\?\UNC\srv\share" -> "\\srv\share"); second is false when it has none
// (for instance a volume-identifier path).
std::pair<std::string, bool> win32FromExtendedLength(std::string_view path);

// The text a junction to target holds before it is made absolute: the
// extended-length prefix of "\\?\C:\x" dropped, any other path as it is
// (slashes written as backslashes). nullopt for a target no junction can
// reach, which lies on no local drive: a UNC share ("\\srv\share",
// "\\?\UNC\srv\share"), a device or volume path, a native "\??\" path.
std::optional<std::string> JunctionTarget(std::string_view target);

// True when a names the same path as b: the plain form of a (or a itself)
// equals b, letter case ignored.
bool sameWin32Path(std::string_view a, std::string_view b);

struct ClassifiedTarget {
  std::string root;
  std::vector<std::string> elements;
  bool final = false;  // nothing further resolves through this root
  bool ok = false;     // false: the target cannot be placed on a volume we can see
};
// Turns a link target into the root and elements to continue from. linkDir is
// the resolved directory that holds the link.
ClassifiedTarget classifyTarget(std::string_view target, std::string_view linkDir,
                                const std::optional<std::string>& cwd);

// The lexical parent (Dir) and join (Join) used while resolving; both clean.
std::string dropLastSegment(std::string_view path);
std::string joinSegment(std::string_view a, std::string_view b);

}  // namespace kelm::platform::WinPath
