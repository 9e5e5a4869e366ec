#pragma once
// Lexical path rules of one platform, as an object so that code walking
// paths (link resolution, working-directory checks) runs with the Windows
// rules in tests on any host. HostPathRules() is the one the program uses.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/win_path.h"

namespace kelm::platform {

class PathRules {
 public:
  virtual ~PathRules() = default;

  virtual char Separator() const = 0;
  virtual bool IsPathSeparator(char c) const = 0;
  virtual bool IsAbs(std::string_view path) const = 0;
  virtual std::string VolumeName(std::string_view path) const = 0;
  virtual std::string Clean(std::string_view path) const = 0;
  // Joins two paths and cleans the result; an empty side is skipped.
  virtual std::string Join(std::string_view a, std::string_view b) const = 0;
  virtual std::string Dir(std::string_view path) const = 0;
  virtual Result<std::string> Rel(std::string_view base, std::string_view target) const = 0;
  // The path stays below whatever it is joined to (Go's filepath.IsLocal):
  // not empty, not absolute, no ".." escape, and on Windows no volume, no
  // ":" and no reserved device name.
  virtual bool IsLocal(std::string_view path) const = 0;
  // Same path text under the platform's comparison (letter case ignored on
  // Windows).
  virtual bool SamePathText(std::string_view a, std::string_view b) const = 0;

  // Link resolution helpers; see win_path.h for the Windows forms.
  virtual std::string AbsNoClean(std::string_view path, const std::optional<std::string>& cwd) const = 0;
  virtual WinPath::SplitPath SplitNoClean(std::string_view path) const = 0;
  virtual WinPath::ClassifiedTarget ClassifyTarget(std::string_view target, std::string_view linkDir,
                                                   const std::optional<std::string>& cwd) const = 0;
  // Paths that are taken as already resolved (extended-length and device
  // paths on Windows).
  virtual bool IsVerbatim(std::string_view path) const = 0;
  // A final path reported for a link names the link itself.
  virtual bool SameFinalPath(std::string_view finalPath, std::string_view candidate) const = 0;
};

const PathRules& PosixPathRules();
const PathRules& WindowsPathRules();
const PathRules& HostPathRules();

// The last element of path under rules (Go's filepath.Base): trailing
// separators dropped, a Windows volume name dropped, "." for an empty path
// and the separator alone for a path of separators only. Under the POSIX
// rules a backslash is an ordinary character of a name.
std::string BaseName(const PathRules& rules, std::string_view path);

}  // namespace kelm::platform
