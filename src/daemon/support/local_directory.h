#pragma once
// Local-directory assignments: a project resource of type "local_directory"
// binds a directory on one daemon's machine to the project's tasks. This
// module finds the assignment meant for this daemon among a task's project
// resources, normalises its path, refuses directories no task may take over
// (a volume root, the system's protected roots, the user's home directory,
// also when reached through a link), and probes that the daemon can read and
// write there. Serialising tasks on one directory is LocalPathLocker's job
// (local_path_lock.h), keyed by the assignment's RealPath.
//
// None of these calls log: callers log and report. All functions are safe
// for concurrent use; a LocalPathRules object is immutable once built.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_reader.h"
#include "daemon/api/task_record.h"
#include "platform/path_rules.h"
#include "platform/real_path.h"

namespace kelm::daemon::support {

// The decoded resource_ref of a "local_directory" resource.
struct localDirectoryRef {
  std::string LocalPath;      // "local_path"
  std::string DaemonID;       // "daemon_id", kept trimmed
  std::string Label;          // "label", omit
  std::string ExecutionMode;  // "execution_mode", omit: "in_place" (also empty) or "worktree"
};
Status ReadJSON(JSONReader& r, localDirectoryRef& v);
void AppendJSON(std::string& out, const localDirectoryRef& v);

struct localDirectoryAssignment {
  localDirectoryRef Ref;
  std::string AbsPath;   // trimmed, absolute, lexically cleaned
  std::string RealPath;  // AbsPath with its links resolved, or AbsPath when that fails

  // The trimmed label, else the last element of AbsPath.
  std::string DisplayName() const;
  // The trimmed execution mode is exactly "worktree".
  bool UsesWorktree() const;
  // Empty, "in_place" and "worktree" (trimmed, case-sensitive) pass; any
  // other mode fails with a text naming it, AbsPath and the two modes.
  Status ValidateExecutionMode() const;
};

// An absent assignment: empty name, mode passes.
std::string DisplayName(const std::optional<localDirectoryAssignment>& a);
Status ValidateExecutionMode(const std::optional<localDirectoryAssignment>& a);

// What the checks need from the platform, as one object so that the Windows
// rules (drive and share volumes, C:\Windows and its siblings, letter case
// ignored) run in tests on any host.
class localDirProbeFS {
 public:
  virtual ~localDirProbeFS() = default;
  // Lists dir (only success matters).
  virtual Status List(const std::string& dir) const = 0;
  // Creates dir/name, failing when anything is at that name (a link
  // included: it is never followed or replaced), and closes it.
  virtual Status CreateExclusive(const std::string& dir, const std::string& name) const = 0;
  // Removes dir/name; failures are the caller's to ignore.
  virtual Status Remove(const std::string& dir, const std::string& name) const = 0;
};
const localDirProbeFS& HostLocalDirProbeFS();

struct LocalPathRules {
  const platform::PathRules* path = nullptr;       // lexical rules
  const platform::LinkFileSystem* links = nullptr;  // status and link resolution
  const localDirProbeFS* probe = nullptr;           // the read-write probe
  // The protected roots, in the order they are checked and named.
  std::vector<std::string> protectedRoots;
  // The user's home directory; an error when it cannot be determined (the
  // home check is then skipped).
  std::function<Result<std::string>()> homeDir;
};

// The Windows roots: "C:\Users", "C:\ProgramData", "C:\Program Files",
// "C:\Program Files (x86)", "C:\Windows".
const std::vector<std::string>& WindowsProtectedRoots();
// Their POSIX counterparts: "/home", "/etc", "/usr", "/var", "/opt".
const std::vector<std::string>& PosixProtectedRoots();
// The rules of the system the program runs on, with the real file system
// and home directory. A process-wide object, built on first use.
const LocalPathRules& HostLocalPathRules();

// Finds the one local-directory assignment meant for daemonID. Every
// "local_directory" resource must decode and carry a daemon_id, also those
// for other daemons. Errors: "local_directory: parse resource_ref: …",
// "local_directory: resource_ref missing daemon_id", the two-resources text,
// and normalizeLocalPath's errors. None and no error when no resource names
// this daemon.
Result<std::optional<localDirectoryAssignment>> findLocalDirectoryAssignment(
    const std::vector<ProjectResourceData>& resources, std::string_view daemonID,
    const LocalPathRules& rules = HostLocalPathRules());

// Trimmed and lexically cleaned. Errors: "local_directory: local_path is
// empty", "local_directory: local_path must be absolute, got %q",
// "local_directory: local_path contains a NUL byte: %q".
Result<std::string> normalizeLocalPath(std::string_view raw, const LocalPathRules& rules = HostLocalPathRules());

// path with every link resolved; path itself when that fails. Never fails.
std::string resolveRealPath(const std::string& path, const LocalPathRules& rules = HostLocalPathRules());

// A volume alone ("C:", "\\srv\share"), or followed by one separator ("C:\",
// "C:/"); under POSIX rules "/".
bool isDriveRoot(std::string_view path, const LocalPathRules& rules = HostLocalPathRules());

// {reason, refused} for the lexically cleaned path: a drive root, exactly a
// protected root, or exactly the home directory (letter case ignored where
// the rules ignore it). A directory below a protected root is allowed.
std::pair<std::string, bool> isBlacklistedLocalPath(std::string_view path,
                                                    const LocalPathRules& rules = HostLocalPathRules());
// As isBlacklistedLocalPath for a resolved path, also comparing with each
// root and the home directory after their own links are resolved.
std::pair<std::string, bool> isBlacklistedRealPath(std::string_view realPath,
                                                   const LocalPathRules& rules = HostLocalPathRules());

// Probes that a file can be made in dir: lists it ("read %q: …"), creates a
// new ".kelm-rwcheck-<random>" file exclusively ("write %q: …"), closes and
// removes it. Never replaces an existing file and leaves no probe behind.
Status checkDirReadWrite(const std::string& dir, const LocalPathRules& rules = HostLocalPathRules());

// The full check of an assignment's AbsPath, first failure returned: empty,
// not absolute, NUL byte, refused by name, missing ("path does not exist"),
// status failure, not a directory, links unresolvable, refused once
// resolved ("canonical path" or "symlink target of" wording), probe failure.
Status validateLocalPath(const std::string& path, const LocalPathRules& rules = HostLocalPathRules());

}  // namespace kelm::daemon::support
