#pragma once
// The environment root of a task: the directory below the daemon's
// workspaces root in which one task runs, its owner record, and the two ways
// an execution takes hold of it (a claim of its own root before preparation,
// a lock of a prior root that a follow-up turn reuses). Both rest on the
// byte-0 lock of the root's ".task_lock" (lock_file.h), never waited for here:
// waiting, where wanted, is the caller's loop.
//
// Fixed entries of a root: ".task_lock" (empty lock file, never deleted),
// ".task_owner" (owner record), ".task_owner-<random>.tmp" (temporary file of
// an owner write, removed before every claim).

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "daemon/execenv/records/lock_file.h"
#include "platform/rooted_dir.h"

namespace kelm::daemon::execenv {

inline constexpr std::string_view kTaskLockFile = ".task_lock";
inline constexpr std::string_view kTaskOwnerFile = ".task_owner";
inline constexpr std::string_view kTaskOwnerTempPrefix = ".task_owner-";
inline constexpr std::string_view kTaskOwnerTempSuffix = ".tmp";
// An owner record is a few dozen bytes; anything larger is not ours.
inline constexpr size_t kEnvRootOwnerReadLimit = 4096;

// "env root is held by a running execution": wrapped by LockEnvRootForReuse
// when another execution holds the root. Test with Is, through any wrapping.
const Error& ErrEnvRootHeld();

// The owner record ".task_owner": one compact JSON object without a trailing
// newline, {"workspace_id" (left out when empty), "task_id"}. The older plain
// form is the task id alone as text.
struct EnvRootOwner {
  std::string WorkspaceID;
  std::string TaskID;
};

// Reads the owner of a root. A missing file is the empty owner. Content that,
// trimmed, begins with "{" is decoded as JSON (a decoding error is returned);
// any other content is the older plain form (the whole trimmed text is the
// task id). Both fields come back trimmed. The file is read without following
// a link and with a small bound (kEnvRootOwnerReadLimit): a link, a
// non-regular file or a larger file is an error.
Result<EnvRootOwner> ReadEnvRootOwner(const std::string& root);

// Writes the owner record atomically: a temporary ".task_owner-*.tmp" in the
// root, written, mode 0644, flushed to disk, closed and renamed over
// ".task_owner". The temporary file is removed on every way out. Errors:
// "create temp|write temp|chmod temp|sync temp env root owner for <root>: …",
// "replace env root owner for <root>: …".
Status writeEnvRootOwner(const std::string& root, std::string_view workspaceID, std::string_view taskID);

// Housekeeping of a root's entries; none of them follows a link planted in
// the root (a link is removed as a link).
//
// Removes every entry named ".task_owner-*.tmp"; the first error is returned.
Status removeStaleEnvRootOwnerTemps(const std::string& root);
// Removes every entry except ".task_lock", ".task_owner" and owner
// temporaries; the first error is returned and the remaining entries stay.
Status resetEnvRootContents(const std::string& root);
// True when the root holds any entry other than those three kinds.
Result<bool> envRootHoldsWork(const std::string& root);

// A held claim of an environment root: its path and the locked ".task_lock".
// A default-constructed claim is the absent claim. Move-only; one owner, the
// task worker that made it (Release is not safe from two threads at once).
class EnvRootClaim {
 public:
  EnvRootClaim() = default;
  EnvRootClaim(std::string root, LockFile lock) : root_(std::move(root)), lock_(std::move(lock)) {}
  EnvRootClaim(EnvRootClaim&&) noexcept = default;
  EnvRootClaim& operator=(EnvRootClaim&& other) noexcept {
    if (this != &other) {
      Release();
      root_ = std::move(other.root_);
      lock_ = std::move(other.lock_);
    }
    return *this;
  }
  // Releases a lock still held.
  ~EnvRootClaim() { Release(); }

  // Releases the lock once; later calls, and calls on an absent claim, do
  // nothing. The path stays readable.
  void Release() { releaseLockFile(lock_); }
  // The root's path; empty for an absent claim.
  const std::string& RootDir() const { return root_; }
  bool Held() const { return lock_.IsOpen(); }

 private:
  std::string root_;
  LockFile lock_;
};

// The outcome of claimEnvRoot: the locked ".task_lock" and whether the
// root's earlier contents are to be cleared.
struct ClaimedEnvRoot {
  LockFile lock;
  bool reset = false;
};

// Claims a known root path for a task:
//  - creates the root and its parents (0755) and refuses a root that is a
//    symbolic link ("create env root <root>: the root is a symbolic link");
//  - opens and locks ".task_lock"
//    without waiting ("create env root …", "open env root lock for …",
//    "lock env root …"; a lock held elsewhere: "env root <root> is held by a
//    running execution; refusing to reset it for task <task>");
//  - removes stale owner temporaries and reads the owner ("read env root
//    owner for <root>: …");
//  - the same task (same workspace, or an owner without one, which is then
//    rewritten with it): claimed with reset = true;
//  - another task, or the same task in another workspace: refused ("env root
//    <root> belongs to task … in workspace …; refusing to reset it for task
//    … in workspace …"), nothing touched;
//  - no owner: a root holding work is refused ("env root <root> already holds
//    files but names no owning task; refusing to delete it"); an empty one
//    gets an owner record, reset = false.
// Every failure after the lock was taken releases it; a failed claim holds
// no lock and keeps no open file, and leaves the root's contents in place.
Result<ClaimedEnvRoot> claimEnvRoot(const std::string& root, std::string_view workspaceID, std::string_view taskID);

// Claims a task's own root before preparation: resolves it (ResolveRootDir:
// "execenv: resolve env root: …"; an empty path: "execenv: claim env root:
// workspaces root, workspace ID and task ID are all required"), claims it
// ("execenv: " + claimEnvRoot's error) and, when asked, clears it
// ("execenv: reset existing env: …", the lock released). The claim is held
// until the caller releases it.
Result<EnvRootClaim> ClaimEnvRoot(std::string_view workspacesRoot, std::string_view workspaceID,
                                  std::string_view workspaceSlug, std::string_view taskID,
                                  std::string_view issueIdentifier);

// A prior root locked for reuse, with the root's own file information (for
// comparison with the prior work directory's parent).
struct ReusedEnvRoot {
  EnvRootClaim claim;
  platform::FileInfo info;
};

// Locks a prior task's root, named by rel below the workspaces-root handle,
// for a follow-up turn; display is the same root as the caller names it
// (used in messages, kept as the claim's path).
//  - A closed handle, an empty rel or a non-local rel (absolute, climbing with
//    "..", a reserved device name) fails with "execenv: env root <display> is
//    not inside the workspaces root" before anything is opened.
//  - A missing root, or one that is not a directory, gives nothing (no claim,
//    no error): there is nothing to reuse. A root reached through a link fails
//    to open ("execenv: open env root <display>: …").
//  - ".task_lock" is opened through the rooted handle (created 0644 when
//    missing) and locked without waiting; a root held elsewhere fails with
//    "execenv: reuse <display>: " wrapping ErrEnvRootHeld.
Result<std::optional<ReusedEnvRoot>> LockEnvRootForReuse(const platform::RootedDir& workspacesRoot,
                                                         std::string_view rel, std::string_view display);

}  // namespace kelm::daemon::execenv
