/*
 * Fixes where a task's directory lives below the workspaces root and keeps that decision in a
 * small JSON record on disk. ResolveRootDir takes the recorded path if there is one, else a root
 * the task already owns, else the predicted path, then installs a record and reads it back. Stored
 * paths pass validateTaskRootRecord before use, and a new path passes the same check before it is
 * written. The file system is the shared state: a writer fills a pending directory and renames it
 * into place. RemoveRootDirRecord and PruneTaskRootIndex delete records, after which a task's root
 * is decided anew.
 */
#include "daemon/execenv/records/root_identity.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/gofmt.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/strings.h"
#include "daemon/execenv/prepare/env_root.h"
#include "daemon/execenv/records/naming.h"
#include "daemon/execenv/records/record_json.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path_rules.h"
#include "platform/remove_all.h"
#include "platform/rooted_dir.h"
#include "base/utf8.h"

namespace kelm::daemon::execenv {

namespace {

// Floor under the caller's ttl. With a ttl of zero a pass could otherwise delete a pending
// directory that installTaskRootRecord is still filling, or is holding through the rename's
// backoff.
constexpr auto kMinPruneAge = std::chrono::hours(1);

const platform::PathRules& rules() { return platform::HostPathRules(); }

std::string joinRooted(std::string_view a, std::string_view b) { return rules().Join(a, b); }

// The name must come in lower case, as the key does. Requiring the name to be longer than the key
// keeps the index of the dash in range: for "zqt-1-333344445555" and a 12-character key it is 18 -
// 12 - 1 = 5, the second dash.
bool endsWithDashKey(std::string_view lowerName, std::string_view key) {
  return !key.empty() && lowerName.size() > key.size() && lowerName.ends_with(key) &&
         lowerName[lowerName.size() - key.size() - 1] == '-';
}

// The segments of a cleaned relative path: exactly two, non-empty, neither
// "..". None otherwise.
std::optional<std::pair<std::string, std::string>> twoSegments(std::string_view cleaned) {
  // Splitting keeps empty pieces, so a leading separator yields an empty first part that the check
  // below refuses, and an empty input yields one empty part and fails the count.
  std::vector<std::string> parts;
  size_t start = 0;
  const char sep = rules().Separator();
  while (true) {
    size_t at = cleaned.find(sep, start);
    parts.emplace_back(cleaned.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  if (parts.size() != 2) return std::nullopt;
  for (const std::string& p : parts) {
    // The count alone would let "../x" through, which has two segments but leaves the workspaces
    // root.
    if (p.empty() || p == "..") return std::nullopt;
  }
  return std::make_pair(parts[0], parts[1]);
}

bool isDirEntry(const std::string& path) {
  // Lstat describes a link itself, so a link to a directory is no directory here. An entry that
  // cannot be inspected, for instance because it has just vanished, also counts as none and is
  // skipped by the callers.
  auto info = platform::Lstat(path);
  return info && info->IsDir();
}

}  // namespace

// Changing the hashed bytes or the length kept would give each task a new directory name, and the
// records already on disk would no longer be found.
std::string stableIdentityKey(std::string_view workspaceID, std::string_view taskID) {
  Sha256Hasher h;
  h.Update(workspaceID);
  // The explicit length is needed: a view built from the literal alone would end at the zero byte
  // and be empty, leaving no separator in the digest.
  h.Update(std::string_view("\0", 1));
  h.Update(taskID);
  Sha256Digest sum = h.Sum();
  return HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), 16));
}

std::string taskRootRecordDir(std::string_view workspacesRoot, std::string_view workspaceID,
                              std::string_view taskID) {
  return joinRooted(joinRooted(workspacesRoot, kTaskRootIndexDir), stableIdentityKey(workspaceID, taskID));
}

std::string encodeTaskRootRecord(const taskRootRecord& record) {
  // ordered_json keeps the order of insertion; the library's plain json type would sort the
  // members by name and put relative_path first.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["workspace_id"] = record.workspaceID;
  j["task_id"] = record.taskID;
  j["relative_path"] = record.relativePath;
  return ToJSON(j);
}

Result<taskRootRecord> readTaskRootRecord(const std::string& recordDir) {
  const std::string file = joinRooted(recordDir, kTaskRootRecordFile);
  auto data = platform::ReadRegularFile(file, kTaskRootRecordReadLimit);
  // Passed on without a wrapper because ResolveRootDir, RemoveRootDirRecord and PruneTaskRootIndex
  // each branch on IsNotExist to tell a missing record from an unreadable one.
  if (!data) return Fail(data.error());
  constexpr std::string_view kType = "execenv.taskRootRecord";
  auto decodeFail = [&](Error e) { return Fail(Wrapf(std::move(e), "execenv: decode task root record {}", file)); };
  auto doc = decodeRecordObject(*data, kType);
  if (!doc) return decodeFail(doc.error());
  taskRootRecord record;
  auto ws = recordString(*doc, "workspace_id", kType, "workspace_id");
  if (!ws) return decodeFail(ws.error());
  auto task = recordString(*doc, "task_id", kType, "task_id");
  if (!task) return decodeFail(task.error());
  auto rel = recordString(*doc, "relative_path", kType, "relative_path");
  if (!rel) return decodeFail(rel.error());
  record.workspaceID = std::move(*ws);
  record.taskID = std::move(*task);
  record.relativePath = std::move(*rel);
  return record;
}

bool isRetryableWindowsRenameCode(std::uint32_t code) { return code == 5 || code == 32 || code == 33; }

// On Windows an error that carries no PathError falls through to false and is not retried.
// Elsewhere err goes unused, hence the attribute.
bool isRetryableTaskRootRenameError([[maybe_unused]] const Error& err) {
#ifdef _WIN32
  // The Windows half of the platform layer keeps the system error code in
  // its PathError values.
  if (const auto* pe = As<platform::PathError>(err)) return isRetryableWindowsRenameCode(std::uint32_t(pe->code()));
#endif
  return false;
}

// Success means that some readable record stands at recordPath, not that it is this caller's or
// that its path is valid. ResolveRootDir therefore reads and validates the record afterwards.
Status renameTaskRootRecordWithRetry(const std::string& pendingPath, const std::string& recordPath,
                                     const taskRootRenameOps& ops) {
  Clock& clock = ops.clock != nullptr ? *ops.clock : RealClock();
  // One attempt more than there are waits: six backoffs lie between seven renames.
  const size_t attempts = std::size(kTaskRootRenameBackoff) + 1;
  for (size_t attempt = 1;; ++attempt) {
    Status st = ops.rename ? ops.rename(pendingPath, recordPath) : platform::RenameNoReplace(pendingPath, recordPath);
    if (st) return {};
    // Another resolver may have installed the same task's record first;
    // whatever record is there now is the one every resolver will use.
    if (readTaskRootRecord(recordPath)) return {};
    // Asked after the look for a winner's record, so losing the race counts as success even when
    // the error itself is not worth a retry.
    bool retryable = ops.retryable ? ops.retryable(st.error()) : isRetryableTaskRootRenameError(st.error());
    if (attempt == attempts || !retryable) return st;
    // Attempt 1 waits entry 0, 25 ms, and attempt 6 waits entry 5, 800 ms. Attempt 7 has already
    // returned above, so the index stays inside the table.
    Duration wait = kTaskRootRenameBackoff[attempt - 1];
    if (ops.sleep) {
      ops.sleep(wait);
    } else {
      (void)Sleep(Background(), wait, clock);
    }
  }
}

Status installTaskRootRecord(const std::string& recordDir, std::string_view workspaceID, std::string_view taskID,
                             std::string_view relativePath, const taskRootRenameOps& ops) {
  // The pending directory is made beside its destination, in the same parent, so that installing
  // it is a plain rename within one directory.
  const std::string index = rules().Dir(recordDir);
  if (auto st = platform::MkdirAll(index, 0755); !st) return Fail(Wrap(st.error(), "execenv: create task root index"));
  auto dir = platform::RootedDir::Open(index);
  if (!dir) return Fail(Wrap(dir.error(), "execenv: create task root index"));
  // Eight random bytes give 16 hex characters, so concurrent installers, even for the same task,
  // work in different directories. The prefix lets PruneTaskRootIndex recognise what a crashed
  // process left behind.
  const std::string name = std::string(kTaskRootPendingPrefix) + HexEncode(RandomBytes(8));
  if (auto st = dir->Mkdir(name, 0700); !st) return Fail(Wrap(st.error(), "execenv: create task root record"));
  const std::string pending = joinRooted(index, name);
  // A pending directory is private to this call: nobody else may ever see
  // it half written, and it must not outlive the call.
  struct Cleanup {
    // Refers to the local string declared just above, which is destroyed after this object and so
    // is still valid in the destructor.
    const std::string& path;
    // After a successful rename nothing is left at this path. When another resolver won, the
    // rename step reports success with the pending directory still in place, and this removes it.
    ~Cleanup() { (void)platform::RemoveAll(path); }
  } cleanup{pending};
  std::string data = encodeTaskRootRecord({std::string(workspaceID), std::string(taskID), std::string(relativePath)});
  if (auto st = platform::WriteFile(joinRooted(pending, kTaskRootRecordFile), data, 0644); !st) {
    return Fail(Wrap(st.error(), "execenv: write task root record"));
  }
  // Comes after the file is completely written; renaming earlier would let readers find a record
  // directory with missing or partial content.
  if (auto st = renameTaskRootRecordWithRetry(pending, recordDir, ops); !st) {
    return Fail(Wrap(st.error(), "execenv: install task root record"));
  }
  return {};
}

bool validTaskRootSegment(std::string_view segment, std::string_view id, bool isWorkspace) {
  const std::string seg = AsciiToLower(segment);
  const std::string key = pathSegmentKey(id);
  // The two kinds differ in the short form: a workspace may be its full id but not its bare key,
  // while a task may be its bare key.
  if (isWorkspace) {
    if (!id.empty() && seg == AsciiToLower(id)) return true;
  } else if (!key.empty() && seg == key) {
    return true;
  }
  // An id that yields an empty key matches nothing here, so "x-" is not taken for a name ending in
  // a dash and a key. A full task id passes by this route, since it too ends in a dash and its
  // key.
  return endsWithDashKey(seg, key);
}

Result<std::string> validateTaskRootRecord(const std::string& recordDir, const taskRootRecord& record,
                                           std::string_view workspacesRoot, std::string_view workspaceID,
                                           std::string_view taskID) {
  // Compared exactly, without folding case. PruneTaskRootIndex passes the record's own ids, so for
  // it just the path checks below can fail.
  if (record.workspaceID != workspaceID || record.taskID != taskID) {
    return Fail(Errorf("execenv: task root record {} belongs to workspace {} task {}, not workspace {} task {}",
                       recordDir, record.workspaceID, record.taskID, workspaceID, taskID));
  }
  auto invalid = [&] {
    return Fail(Errorf("execenv: task root record {} holds invalid relative path {}", recordDir,
                       Quote(record.relativePath)));
  };
  // Cleaning comes before the count, so "a/b/.." becomes "a" and is refused for having one
  // segment, while "a/./b" counts as "a/b".
  const std::string cleaned = rules().Clean(record.relativePath);
  // The volume test catches Windows paths such as "C:a\b", which name a drive without being
  // absolute.
  if (cleaned == "." || rules().IsAbs(cleaned) || !rules().VolumeName(cleaned).empty()) return invalid();
  auto segs = twoSegments(cleaned);
  if (!segs) return invalid();
  // Shape alone would accept the root of another task; matching both segments to the ids ties the
  // path to this one.
  if (!validTaskRootSegment(segs->first, workspaceID, true) || !validTaskRootSegment(segs->second, taskID, false)) {
    return Fail(Errorf("execenv: task root record {} points at {}, which does not match its stable identity",
                       recordDir, Quote(cleaned)));
  }
  return joinRooted(workspacesRoot, cleaned);
}

// Slug and issue identifier are left unnamed because matching goes by ids alone; that is how a
// root made under an earlier slug is still found.
Result<std::string> findOwnedTaskRoot(std::string_view workspacesRoot, std::string_view workspaceID,
                                      std::string_view, std::string_view taskID, std::string_view) {
  const std::string root(workspacesRoot);
  auto names = platform::ReadDirNames(root);
  if (!names) {
    // No workspaces root yet means that nothing can be owned, so the caller goes on with the
    // predicted path.
    if (platform::IsNotExist(names.error())) return std::string();
    return Fail(Wrap(names.error(), "execenv: scan existing task roots"));
  }
  const std::string wsKey = pathSegmentKey(workspaceID);
  const std::string taskKeyLower = pathSegmentKey(taskID);
  std::string found;
  for (const std::string& wsName : *names) {
    // Dot entries are no workspaces; the record index itself is one of them.
    if (wsName.starts_with(".")) continue;
    if (wsName != workspaceID && !endsWithDashKey(AsciiToLower(wsName), wsKey)) continue;
    const std::string wsDir = joinRooted(root, wsName);
    if (!isDirEntry(wsDir)) continue;
    auto tasks = platform::ReadDirNames(wsDir);
    if (!tasks) return Fail(Wrapf(tasks.error(), "execenv: read candidate workspace root {}", wsDir));
    for (const std::string& taskName : *tasks) {
      const std::string lower = AsciiToLower(taskName);
      if (taskKeyLower.empty() || (lower != taskKeyLower && !endsWithDashKey(lower, taskKeyLower))) continue;
      const std::string candidate = joinRooted(wsDir, taskName);
      if (!isDirEntry(candidate)) continue;
      // The name only makes a directory a candidate. Ownership is settled by the owner record,
      // since another task's directory may have a fitting name.
      auto owner = ReadEnvRootOwner(candidate);
      if (!owner) return Fail(Wrapf(owner.error(), "execenv: read candidate env root owner for {}", candidate));
      if (owner->TaskID.empty()) {
        auto holds = envRootHoldsWork(candidate);
        if (!holds) return Fail(Wrapf(holds.error(), "execenv: inspect candidate env root {}", candidate));
        // Files without an owner cannot be attributed, so the whole resolution fails here, before
        // any record is written, instead of adopting or passing over them.
        if (*holds) return Fail(Errorf("execenv: candidate env root {} holds files but has no owner", candidate));
      } else if (owner->TaskID != taskID || (!owner->WorkspaceID.empty() && owner->WorkspaceID != workspaceID)) {
        // Belongs to someone else. An owner record that names no workspace is judged by its task
        // id alone.
        continue;
      }
      // Picking one would let directory order decide, and the record would then make that choice
      // permanent.
      if (!found.empty() && found != candidate) return Fail(Errorf("execenv: task {} owns multiple env roots", taskID));
      // The walk goes on after a match so that a second owned root is noticed.
      found = candidate;
    }
  }
  return found;
}

Result<std::string> ResolveRootDir(std::string_view workspacesRoot, std::string_view workspaceID,
                                   std::string_view workspaceSlug, std::string_view taskID,
                                   std::string_view issueIdentifier) {
  const std::string predicted = PredictRootDir(workspacesRoot, workspaceID, workspaceSlug, taskID, issueIdentifier);
  if (predicted.empty()) return std::string();
  const std::string recordDir = taskRootRecordDir(workspacesRoot, workspaceID, taskID);
  auto record = readTaskRootRecord(recordDir);
  if (record) return validateTaskRootRecord(recordDir, *record, workspacesRoot, workspaceID, taskID);
  // A record that exists but cannot be read or decoded ends the call here; going on is reserved
  // for a missing file.
  if (!platform::IsNotExist(record.error())) return Fail(record.error());

  auto owned = findOwnedTaskRoot(workspacesRoot, workspaceID, workspaceSlug, taskID, issueIdentifier);
  if (!owned) return Fail(owned.error());
  const std::string chosen = owned->empty() ? predicted : *owned;
  // The record holds no absolute path, so it is joined to whatever workspaces root the later
  // caller passes.
  auto rel = rules().Rel(workspacesRoot, chosen);
  if (!rel) return Fail(Wrap(rel.error(), "execenv: make task root relative"));
  // A record is never rewritten, so one that could not pass validation would
  // block the task for good: refuse such a path before writing anything.
  taskRootRecord mine{std::string(workspaceID), std::string(taskID), *rel};
  if (auto ok = validateTaskRootRecord(recordDir, mine, workspacesRoot, workspaceID, taskID); !ok) {
    return Fail(ok.error());
  }
  if (auto st = installTaskRootRecord(recordDir, workspaceID, taskID, *rel); !st) return Fail(st.error());

  // Installing also succeeds when another resolver's record won, and that one may name a different
  // root, for example if it was called with another slug. Returning the path chosen above could
  // then give one task two roots.
  record = readTaskRootRecord(recordDir);
  if (!record) return Fail(record.error());
  return validateTaskRootRecord(recordDir, *record, workspacesRoot, workspaceID, taskID);
}

Status ValidateEnvRootOwnerPath(std::string_view workspacesRoot, std::string_view envRoot,
                                std::string_view ownerWorkspaceID, std::string_view ownerTaskID) {
  if (TrimSpace(workspacesRoot).empty() || TrimSpace(envRoot).empty()) {
    return Fail(Errorf("execenv: workspaces root and env root are required"));
  }
  if (ownerWorkspaceID.empty() || ownerTaskID.empty()) {
    return Fail(Errorf("execenv: env root owner must name both workspace and task"));
  }
  // A path outside the workspaces root shows up as leading ".." segments: "/srv/other/a/b" against
  // "/srv/ws" becomes "../other/a/b", four segments. A sibling such as "../x" has two and is
  // refused by twoSegments for its "..".
  auto rel = rules().Rel(workspacesRoot, envRoot);
  if (!rel) return Fail(Wrap(rel.error(), "execenv: make env root relative"));
  const std::string cleaned = rules().Clean(*rel);
  if (cleaned == "." || rules().IsAbs(cleaned)) {
    return Fail(Errorf("execenv: env root {} is not a task directory below {}", envRoot, workspacesRoot));
  }
  auto segs = twoSegments(cleaned);
  if (!segs) return Fail(Errorf("execenv: env root {} is not exactly two levels below {}", envRoot, workspacesRoot));
  if (!validTaskRootSegment(segs->first, ownerWorkspaceID, true)) {
    return Fail(Errorf("execenv: workspace directory {} does not match owner {}", Quote(segs->first),
                       ownerWorkspaceID));
  }
  if (!validTaskRootSegment(segs->second, ownerTaskID, false)) {
    return Fail(Errorf("execenv: task directory {} does not match owner {}", Quote(segs->second), ownerTaskID));
  }
  return {};
}

Status RemoveRootDirRecord(std::string_view workspacesRoot, std::string_view reclaimedRoot,
                           std::string_view workspaceID, std::string_view taskID) {
  if (workspacesRoot.empty() || reclaimedRoot.empty() || workspaceID.empty() || taskID.empty()) return {};
  const std::string recordDir = taskRootRecordDir(workspacesRoot, workspaceID, taskID);
  auto record = readTaskRootRecord(recordDir);
  if (!record) {
    if (platform::IsNotExist(record.error())) return {};
    return Fail(record.error());
  }
  auto resolved = validateTaskRootRecord(recordDir, *record, workspacesRoot, workspaceID, taskID);
  if (!resolved) return Fail(resolved.error());
  // Both sides are cleaned before they are compared, so a trailing separator on the reclaimed root
  // makes no difference.
  const std::string want = rules().Clean(reclaimedRoot);
  if (rules().Clean(*resolved) != want) {
    return Fail(Errorf("execenv: task root record points to {}, not reclaimed root {}", *resolved, want));
  }
  if (auto st = platform::RemoveAll(recordDir); !st) return Fail(Wrap(st.error(), "execenv: remove task root record"));
  return {};
}

std::optional<Duration> taskRootRecordAge(const std::string& entry, TimePoint now) {
  auto info = platform::Lstat(joinRooted(entry, kTaskRootRecordFile));
  // Falls back to the entry itself, which covers a pending directory whose file was not yet
  // written and a record directory that lost its file.
  if (!info) info = platform::Lstat(entry);
  if (!info) return std::nullopt;
  // Negative when the modification time lies after now; PruneTaskRootIndex then treats the entry
  // as young and keeps it.
  return std::chrono::duration_cast<Duration>(now - info->mtime);
}

PruneTaskRootIndexResult PruneTaskRootIndex(std::string_view workspacesRoot, Duration ttl, TimePoint now,
                                            const TaskForgettable& forgettable) {
  PruneTaskRootIndexResult out;
  const std::string index = joinRooted(workspacesRoot, kTaskRootIndexDir);
  auto names = platform::ReadDirNames(index);
  if (!names) {
    if (!platform::IsNotExist(names.error())) out.err = Wrap(names.error(), "execenv: read task root index");
    return out;
  }
  const Duration limit = std::max<Duration>(ttl, kMinPruneAge);
  std::vector<Error> errs;
  // Collects failures instead of returning them, so one stubborn entry does not end the pass.
  auto remove = [&](const std::string& path, std::string_view kind) {
    auto st = platform::RemoveAll(path);
    if (st || platform::IsNotExist(st.error())) {
      ++out.removed;
      return;
    }
    errs.push_back(Wrapf(st.error(), "remove stale {} {}", kind, path));
  };
  for (const std::string& name : *names) {
    const std::string entry = joinRooted(index, name);
    if (!isDirEntry(entry)) continue;
    auto age = taskRootRecordAge(entry, now);
    // An entry of exactly the limit's age stays, as does one whose age cannot be told.
    if (!age || *age <= limit) continue;
    // Tested before any read, because the content of an abandoned pending directory may be
    // incomplete and would be reported as a bad record.
    if (name.starts_with(kTaskRootPendingPrefix)) {
      remove(entry, "task root pending entry");
      continue;
    }
    auto record = readTaskRootRecord(entry);
    if (!record) {
      if (platform::IsNotExist(record.error())) {
        // Such a directory holds no path, yet it blocks its task, since the install rename does
        // not replace it. Removing it lets the next resolution write a new record.
        remove(entry, "empty task root record");
      } else {
        errs.push_back(Wrapf(record.error(), "read stale task root record {}", entry));
      }
      continue;
    }
    auto resolved = validateTaskRootRecord(entry, *record, workspacesRoot, record->workspaceID, record->taskID);
    if (!resolved) {
      errs.push_back(Wrapf(resolved.error(), "validate stale task root record {}", entry));
      continue;
    }
    auto rootInfo = platform::Lstat(*resolved);
    // Anything at the path keeps the record, even a link, because Lstat does not follow it.
    if (rootInfo) continue;
    // Failing to inspect the root does not prove that it is gone, so the record stays.
    if (!platform::IsNotExist(rootInfo.error())) {
      errs.push_back(Wrapf(rootInfo.error(), "inspect env root for record {}", entry));
      continue;
    }
    // Asked last, and just for old records whose root is missing. Without a callback they are
    // kept.
    if (forgettable && forgettable(record->workspaceID, record->taskID)) remove(entry, "task root record");
  }
  out.err = Join(std::move(errs));
  return out;
}

}  // namespace kelm::daemon::execenv
