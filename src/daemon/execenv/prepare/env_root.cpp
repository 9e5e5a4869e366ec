/*
 * Decides who may use a task's environment root and hands it out under a lock file. A claim takes
 * the lock first, then reads the owner record, and from that either resets the root, takes an
 * empty one or refuses. Reuse takes the same lock but leaves the owner record and the contents
 * alone. Both end in an EnvRootClaim that holds the lock, so a second execution is turned away
 * while the first holds it.
 */
#include "daemon/execenv/prepare/env_root.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "daemon/execenv/records/record_json.h"
#include "daemon/execenv/records/root_identity.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/path_rules.h"
#include "platform/remove_all.h"
#include "platform/rooted_dir.h"

namespace kelm::daemon::execenv {

namespace {

std::string inRoot(const std::string& root, std::string_view name) { return platform::JoinPath({root, name}); }

// The length test keeps prefix and suffix from overlapping: with prefix "a." and suffix ".b", the
// name "a.b" would otherwise pass both checks.
bool isOwnerTemp(std::string_view name) {
  return name.size() >= kTaskOwnerTempPrefix.size() + kTaskOwnerTempSuffix.size() &&
         name.starts_with(kTaskOwnerTempPrefix) && name.ends_with(kTaskOwnerTempSuffix);
}

// The entries a claim keeps: the lock, the owner record and owner
// temporaries (removed separately, before every claim).
bool isClaimEntry(std::string_view name) {
  return name == kTaskLockFile || name == kTaskOwnerFile || isOwnerTemp(name);
}

std::string encodeOwner(std::string_view workspaceID, std::string_view taskID) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!workspaceID.empty()) j["workspace_id"] = workspaceID;
  j["task_id"] = taskID;
  return ToJSON(j);
}

}  // namespace

const Error& ErrEnvRootHeld() {
  static const Error e = Error::New("env root is held by a running execution");
  return e;
}

// A missing file gives an empty owner rather than an error. Text that does not open with "{" is
// taken whole as the task ID with no workspace, so "t1" and a newline yields TaskID "t1". A blank
// file leaves TaskID empty, which claimEnvRoot treats as unowned.
Result<EnvRootOwner> ReadEnvRootOwner(const std::string& root) {
  auto data = platform::ReadRegularFile(inRoot(root, kTaskOwnerFile), kEnvRootOwnerReadLimit);
  if (!data) {
    if (platform::IsNotExist(data.error())) return EnvRootOwner{};
    return Fail(data.error());
  }
  std::string_view text = TrimSpace(*data);
  EnvRootOwner owner;
  if (!text.starts_with("{")) {
    owner.TaskID = std::string(text);
    return owner;
  }
  auto doc = decodeRecordObject(text, "execenv.EnvRootOwner");
  if (!doc) return Fail(doc.error());
  auto ws = recordString(*doc, "workspace_id", "EnvRootOwner", "workspace_id");
  if (!ws) return Fail(ws.error());
  auto task = recordString(*doc, "task_id", "EnvRootOwner", "task_id");
  if (!task) return Fail(task.error());
  owner.WorkspaceID = std::string(TrimSpace(*ws));
  owner.TaskID = std::string(TrimSpace(*task));
  return owner;
}

Status writeEnvRootOwner(const std::string& root, std::string_view workspaceID, std::string_view taskID) {
  std::string data = encodeOwner(workspaceID, taskID);
  // The name must satisfy isOwnerTemp, so that a temporary left by a crash is swept up by the next
  // claim.
  const std::string pattern = std::string(kTaskOwnerTempPrefix) + "*" + std::string(kTaskOwnerTempSuffix);
  // The owner must survive a crash whole: temporary file, flushed, renamed.
  auto st = platform::WriteFileAtomic(inRoot(root, kTaskOwnerFile), data, 0644, pattern);
  if (st) return {};
  return Fail(platform::WrapAtomicWriteError(st.error(), fmt::format("env root owner for {}", root),
                                             fmt::format("replace env root owner for {}", root)));
}

// Carries on past a failed removal and returns the first error, so one stubborn entry does not
// keep the others in place. claimEnvRoot calls it with the lock held, when no other claim should
// be writing a temporary.
Status removeStaleEnvRootOwnerTemps(const std::string& root) {
  auto names = platform::ReadDirNames(root);
  if (!names) return Fail(names.error());
  Error first;
  for (const std::string& name : *names) {
    if (!isOwnerTemp(name)) continue;
    if (auto st = platform::RemoveAll(inRoot(root, name)); !st && !first) first = st.error();
  }
  if (first) return Fail(first);
  return {};
}

// Stops at the first failure. The owner record stays, so the same task can claim the root again
// and repeat the reset.
Status resetEnvRootContents(const std::string& root) {
  auto names = platform::ReadDirNames(root);
  if (!names) return Fail(names.error());
  for (const std::string& name : *names) {
    // Removing the held lock file would let another process create a new one and lock that,
    // leaving two holders of one root.
    if (isClaimEntry(name)) continue;
    if (auto st = platform::RemoveAll(inRoot(root, name)); !st) return st;
  }
  return {};
}

// A root with nothing but claim entries counts as empty.
Result<bool> envRootHoldsWork(const std::string& root) {
  auto names = platform::ReadDirNames(root);
  if (!names) return Fail(names.error());
  for (const std::string& name : *names) {
    if (!isClaimEntry(name)) return true;
  }
  return false;
}

// Reports in reset whether the root already belonged to this task; clearing it is left to the
// caller. The lock is held on success and given back on failure.
Result<ClaimedEnvRoot> claimEnvRoot(const std::string& root, std::string_view workspaceID, std::string_view taskID) {
  if (auto st = platform::MkdirAll(root, 0755); !st) return Fail(Wrapf(st.error(), "create env root {}", root));
  // The daemon never makes a root a link; one planted there would aim the
  // reset at whatever it points to.
  auto self = platform::Lstat(root);
  if (!self) return Fail(Wrapf(self.error(), "create env root {}", root));
  if (self->IsSymlink()) return Fail(Errorf("create env root {}: the root is a symbolic link", root));
  // The lock comes before the owner is read, so that two claims cannot both find the root unowned
  // and both write their names.
  auto opened = openLockFile(inRoot(root, kTaskLockFile));
  if (!opened) return Fail(Wrapf(opened.error(), "open env root lock for {}", root));
  LockFile lock = std::move(*opened);
  auto locked = lockFileExclusiveNonBlocking(lock);
  if (!locked) {
    lock.Close();
    return Fail(Wrapf(locked.error(), "lock env root {}", root));
  }
  // An error above means the attempt itself failed; false here means another holder has the lock.
  // In both cases there is no lock to release, just a file to close.
  if (!*locked) {
    lock.Close();
    return Fail(Errorf("env root {} is held by a running execution; refusing to reset it for task {}", root, taskID));
  }
  // From here on every failure gives the lock back before returning.
  auto fail = [&](Error err) -> Result<ClaimedEnvRoot> {
    releaseLockFile(lock);
    return Fail(std::move(err));
  };
  if (auto st = removeStaleEnvRootOwnerTemps(root); !st) {
    return fail(Wrapf(st.error(), "remove stale env root owner temp files for {}", root));
  }
  auto owner = ReadEnvRootOwner(root);
  if (!owner) return fail(Wrapf(owner.error(), "read env root owner for {}", root));
  // A record without a workspace matches on the task alone and gets the workspace filled in below.
  // A record of task t1 in workspace w1 does not match a claim for t1 in w2 and is refused further
  // down.
  if (owner->TaskID == taskID && (owner->WorkspaceID.empty() || owner->WorkspaceID == workspaceID)) {
    if (owner->WorkspaceID.empty()) {
      if (auto st = writeEnvRootOwner(root, workspaceID, taskID); !st) return fail(st.error());
    }
    return ClaimedEnvRoot{std::move(lock), true};
  }
  if (!owner->TaskID.empty()) {
    return fail(Errorf("env root {} belongs to task {} in workspace {}; refusing to reset it for task {} in workspace {}",
                       root, owner->TaskID, owner->WorkspaceID, taskID, workspaceID));
  }
  // With no owner named, the root is taken if it is new or holds just claim entries, as when an
  // earlier claim stopped between creating the lock and writing the owner.
  auto holds = envRootHoldsWork(root);
  if (!holds) return fail(Wrapf(holds.error(), "inspect env root {}", root));
  if (*holds) return fail(Errorf("env root {} already holds files but names no owning task; refusing to delete it", root));
  // The owner is recorded before the root is handed out, so files added later sit in a root that
  // names its task.
  if (auto st = writeEnvRootOwner(root, workspaceID, taskID); !st) return fail(st.error());
  return ClaimedEnvRoot{std::move(lock), false};
}

Result<EnvRootClaim> ClaimEnvRoot(std::string_view workspacesRoot, std::string_view workspaceID,
                                  std::string_view workspaceSlug, std::string_view taskID,
                                  std::string_view issueIdentifier) {
  auto root = ResolveRootDir(workspacesRoot, workspaceID, workspaceSlug, taskID, issueIdentifier);
  if (!root) return Fail(Wrap(root.error(), "execenv: resolve env root"));
  if (root->empty()) {
    return Fail(Errorf("execenv: claim env root: workspaces root, workspace ID and task ID are all required"));
  }
  auto claimed = claimEnvRoot(*root, workspaceID, taskID);
  if (!claimed) return Fail(Wrap(claimed.error(), "execenv"));
  if (claimed->reset) {
    if (auto st = resetEnvRootContents(*root); !st) {
      // The lock was moved out of claimEnvRoot with the result, so giving it back on failure falls
      // to this function.
      releaseLockFile(claimed->lock);
      return Fail(Wrap(st.error(), "execenv: reset existing env"));
    }
  }
  return EnvRootClaim(std::move(*root), std::move(claimed->lock));
}

// An empty optional means there is nothing to reuse: the root is missing or is not a directory.
// The owner record is not consulted here. display serves the messages and the paths kept in the
// result, while opening goes by rel.
Result<std::optional<ReusedEnvRoot>> LockEnvRootForReuse(const platform::RootedDir& workspacesRoot,
                                                         std::string_view rel, std::string_view display) {
  if (!workspacesRoot.IsOpen() || rel.empty() || !platform::HostPathRules().IsLocal(rel)) {
    return Fail(Errorf("execenv: env root {} is not inside the workspaces root", display));
  }
  auto root = workspacesRoot.OpenRoot(rel);
  if (!root) {
    if (platform::IsNotExist(root.error())) return std::optional<ReusedEnvRoot>();
    return Fail(Wrapf(root.error(), "execenv: open env root {}", display));
  }
  auto info = root->Stat();
  if (!info) return Fail(Wrapf(info.error(), "execenv: inspect env root {}", display));
  if (!info->IsDir()) return std::optional<ReusedEnvRoot>();
  // Opened through the root handle rather than by the display path, so the lock belongs to the
  // very directory inspected above.
  auto fd = root->OpenFile(kTaskLockFile, platform::OpenMode::kReadWriteCreate, 0644);
  if (!fd) return Fail(Wrapf(fd.error(), "execenv: open env root lock for {}", display));
  LockFile lock(std::move(*fd), platform::JoinPath({display, kTaskLockFile}));
  auto locked = lockFileExclusiveNonBlocking(lock);
  if (!locked) {
    lock.Close();
    return Fail(Wrapf(locked.error(), "execenv: lock env root {}", display));
  }
  if (!*locked) {
    lock.Close();
    // Wraps the shared error so that callers can tell a busy root from other failures.
    return Fail(Wrapf(ErrEnvRootHeld(), "execenv: reuse {}", display));
  }
  return std::optional<ReusedEnvRoot>(ReusedEnvRoot{EnvRootClaim(std::string(display), std::move(lock)), *info});
}

}  // namespace kelm::daemon::execenv
