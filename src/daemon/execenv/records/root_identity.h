#pragma once
// The stable environment root of a task and the task-root index.
//
// A task's root is decided once and written into the index, the directory
// ".task_roots" below the workspaces root: one record directory per task,
// named by stableIdentityKey, holding exactly one "root.json" with the
// root's path relative to the workspaces root. Every later resolution reads
// that record back, so a renamed workspace slug or issue identifier never
// moves a task to a second root.
//
// There is no lock: the index is shared by the daemon's tasks, its garbage
// collector and preparation helper processes. A record appears only when a
// complete pending directory (".pending-<random>") is renamed into place
// without replacing anything, a resolver that loses that race takes the
// record that won, and a record is never rewritten. Every call here is safe
// for concurrent use, across threads and processes.
//
// root.json is a file anyone may edit: it is read without following a link,
// with a small bound, and every record is validated before its path is used.
// A record that fails validation is never repaired: the task cannot resolve
// its root until the record is removed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace kelm::daemon::execenv {

inline constexpr std::string_view kTaskRootIndexDir = ".task_roots";
inline constexpr std::string_view kTaskRootRecordFile = "root.json";
inline constexpr std::string_view kTaskRootPendingPrefix = ".pending-";
// A record is about a hundred bytes; anything larger is not ours.
inline constexpr size_t kTaskRootRecordReadLimit = 4096;

// The environment root of a task below the workspaces root.
//  1. The predicted path (PredictRootDir); empty inputs give an empty path,
//     no error, and nothing is read or written.
//  2. The task's record, when it can be read, is validated and its path
//     returned; a read error other than "does not exist" is returned.
//  3. Otherwise a root the task already owns is adopted (findOwnedTaskRoot,
//     its errors returned), else the predicted path is taken, and its record
//     is installed ("execenv: make task root relative: …", the
//     installTaskRootRecord errors). A path that could not pass validation
//     is refused before anything is written.
//  4. The record now installed, whoever installed it, is read back and
//     validated (validateTaskRootRecord's errors).
// Slug and issue identifier matter only while no record exists.
Result<std::string> ResolveRootDir(std::string_view workspacesRoot, std::string_view workspaceID,
                                   std::string_view workspaceSlug, std::string_view taskID,
                                   std::string_view issueIdentifier);

// The garbage collector's proof that envRoot is the root of the task named
// by its owner record: exactly two levels below workspacesRoot, the segments
// matching the owner's ids (validTaskRootSegment). Errors:
// "execenv: workspaces root and env root are required",
// "execenv: env root owner must name both workspace and task",
// "execenv: make env root relative: …",
// "execenv: env root <root> is not a task directory below <workspaces root>",
// "execenv: env root <root> is not exactly two levels below <workspaces root>",
// "execenv: workspace directory \"<segment>\" does not match owner <id>",
// "execenv: task directory \"<segment>\" does not match owner <id>".
// Lexical only; touches no file.
Status ValidateEnvRootOwnerPath(std::string_view workspacesRoot, std::string_view envRoot,
                                std::string_view ownerWorkspaceID, std::string_view ownerTaskID);

// Removes the task's record after its root (reclaimedRoot) was deleted. Any
// empty argument, or no record: nothing to do. A record that fails
// validation, or that points at another root ("execenv: task root record
// points to <resolved>, not reclaimed root <reclaimed>"), stays and is an
// error; a failed removal is "execenv: remove task root record: …".
Status RemoveRootDirRecord(std::string_view workspacesRoot, std::string_view reclaimedRoot,
                           std::string_view workspaceID, std::string_view taskID);

// Answers whether the service lets a task be forgotten (workspace id, task
// id).
using TaskForgettable = std::function<bool(const std::string& workspaceID, const std::string& taskID)>;

// One garbage-collection pass over the index. Only directory entries (a link
// is never one) older than max(ttl, 1 h) are considered; age is taken from
// root.json's modification time, else the directory's. Pending entries are
// removed; record directories without root.json are removed; records whose
// root no longer exists are removed only when forgettable is given and says
// so. Every other entry stays. Returns the number of removed entries; an
// entry already gone counts. Failures ("read stale task root record …",
// "validate stale task root record …", "inspect env root for record …",
// "remove stale task root pending entry|empty task root record|task root
// record …") never stop the walk and come back joined in one error beside
// the count. A missing index is 0 and no error; an unreadable one
// "execenv: read task root index: …".
struct PruneTaskRootIndexResult {
  int removed = 0;
  Error err;
};
PruneTaskRootIndexResult PruneTaskRootIndex(std::string_view workspacesRoot, Duration ttl, TimePoint now,
                                            const TaskForgettable& forgettable);

// ---- package-private pieces, exposed for the package and its tests ----

// The fields of root.json. relativePath uses the platform's separator.
struct taskRootRecord {
  std::string workspaceID;
  std::string taskID;
  std::string relativePath;
};

// The first 16 bytes of SHA-256(workspace id, 0x00, task id) as 32
// lower-case hex characters; the ids exactly as given.
std::string stableIdentityKey(std::string_view workspaceID, std::string_view taskID);

// <workspaces root>/.task_roots/<stableIdentityKey>.
std::string taskRootRecordDir(std::string_view workspacesRoot, std::string_view workspaceID,
                              std::string_view taskID);

// The compact JSON form: {"workspace_id","task_id","relative_path"}, all
// three always, in that order, no trailing newline.
std::string encodeTaskRootRecord(const taskRootRecord& record);

// Reads <recordDir>/root.json. The read error unchanged (IsNotExist holds
// for a missing file; a link or a non-regular or oversized file fails);
// "execenv: decode task root record <file>: …" for content that does not
// decode. Unknown members are ignored; a missing one is empty.
Result<taskRootRecord> readTaskRootRecord(const std::string& recordDir);

// The replaceable steps of renameTaskRootRecordWithRetry. Empty members take
// the defaults: platform::RenameNoReplace, isRetryableTaskRootRenameError,
// and a sleep on clock (RealClock when null).
struct taskRootRenameOps {
  std::function<Status(const std::string& from, const std::string& to)> rename;
  std::function<bool(const Error&)> retryable;
  std::function<void(Duration)> sleep;
  Clock* clock = nullptr;
};

// The sleeps before attempts 2 to 7.
inline constexpr std::chrono::milliseconds kTaskRootRenameBackoff[] = {
    std::chrono::milliseconds(25),  std::chrono::milliseconds(50),  std::chrono::milliseconds(100),
    std::chrono::milliseconds(200), std::chrono::milliseconds(400), std::chrono::milliseconds(800)};

// Moves the pending directory to the record directory, at most 7 attempts.
// After every failed rename a record that reads at the destination (another
// resolver won) is success. Otherwise the rename's error is returned after
// the 7th attempt or when it is not retryable; else the next backoff is
// slept. Blocks for at most 1,575 ms of the clock's time.
Status renameTaskRootRecordWithRetry(const std::string& pendingPath, const std::string& recordPath,
                                     const taskRootRenameOps& ops = {});

// The rename errors worth waiting out: on Windows the system errors 5
// (access denied), 32 (sharing violation) and 33 (lock violation), which a
// scanner or indexer briefly holding a handle causes. On POSIX no rename
// error is transient (EEXIST, ENOTEMPTY, EACCES … stay until someone acts),
// so nothing is retryable there.
bool isRetryableWindowsRenameCode(std::uint32_t code);
bool isRetryableTaskRootRenameError(const Error& err);

// Writes a record: ".task_roots" made 0755 ("execenv: create task root
// index: …"), a fresh pending directory 0700 in it ("execenv: create task
// root record: …"), root.json 0644 in that ("execenv: encode|write task root
// record: …"), then the rename ("execenv: install task root record: …").
// The pending directory is removed on every way out.
Status installTaskRootRecord(const std::string& recordDir, std::string_view workspaceID, std::string_view taskID,
                             std::string_view relativePath, const taskRootRenameOps& ops = {});

// Checks a record against the expected ids and returns the root it names
// (workspaces root joined with the cleaned relative path; whether it exists
// does not matter). Errors:
// "execenv: task root record <dir> belongs to workspace <ws> task <task>,
//  not workspace <ws> task <task>",
// "execenv: task root record <dir> holds invalid relative path \"<path>\""
//  (".", absolute, not exactly two non-empty segments, a ".." segment),
// "execenv: task root record <dir> points at \"<path>\", which does not
//  match its stable identity".
Result<std::string> validateTaskRootRecord(const std::string& recordDir, const taskRootRecord& record,
                                           std::string_view workspacesRoot, std::string_view workspaceID,
                                           std::string_view taskID);

// Whether a directory name belongs to the id. Letter case is ignored. A
// workspace segment is the whole id or ends with "-" and the id's key; a
// task segment is the key alone or ends with "-" and the key. The key is
// pathSegmentKey (the lower-cased taskKey, kept to a-z and 0-9, as the
// names of new roots are built); an id without such a key has no valid
// keyed segment.
bool validTaskRootSegment(std::string_view segment, std::string_view id, bool isWorkspace);

// A root the task already owns, for adoption when it has no record: a
// directory (never a link) two levels below the workspaces root whose names
// fit the ids and whose ".task_owner" names the task (an empty, ownerless
// directory fits too). Nothing found: empty. Errors:
// "execenv: scan existing task roots: …",
// "execenv: read candidate workspace root <dir>: …",
// "execenv: read candidate env root owner for <dir>: …",
// "execenv: inspect candidate env root <dir>: …",
// "execenv: candidate env root <dir> holds files but has no owner",
// "execenv: task <task> owns multiple env roots". Writes nothing.
Result<std::string> findOwnedTaskRoot(std::string_view workspacesRoot, std::string_view workspaceID,
                                      std::string_view workspaceSlug, std::string_view taskID,
                                      std::string_view issueIdentifier);

// now minus the modification time of <entry>/root.json, else of entry
// itself (links not followed); none when neither can be read.
std::optional<Duration> taskRootRecordAge(const std::string& entry, TimePoint now);

}  // namespace kelm::daemon::execenv
