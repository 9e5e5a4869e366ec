/*
 * Keeps finished-task reports on disk, one JSON file per task, until the server has accepted or
 * finally refused them. enqueue writes a record, list returns what is waiting and repairs
 * leftovers of interrupted writes, and acknowledge removes a delivered one.
 * recordPermanentRejection counts refusals inside the record itself and in the end moves it to the
 * quarantine directory. Records pass through one encode and decode pair, and what is read back is
 * validated by terminalReport before it is used. File names are derived from the task id, so each
 * operation can check that a file belongs to its report. The store's mutex keeps each read,
 * compare and write sequence whole.
 */
#include "daemon/support/terminal_report_queue.h"

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "base/gofmt.h"
#include "base/hash.h"
#include "base/strings.h"
#include "daemon/api/api_errors.h"
#include "daemon/api/wire_codec.h"
#include "daemon/support/kept_report_dir.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/rooted_dir.h"

namespace kelm::daemon::support {

namespace {

using wire::F;
using R = persistedTerminalTaskReport;

// One table drives both reading and writing, so a key cannot differ between the two directions.
// Its order is the order of keys in the file. The entries marked true are left out when empty; the
// first four are written even then.
constexpr auto kPersistedFields = std::make_tuple(
    F("version", &R::Version), F("created_at", &R::CreatedAt), F("kind", &R::Kind), F("task_id", &R::TaskID),
    F("output", &R::Output, true), F("branch_name", &R::BranchName, true), F("error", &R::ErrorMessage, true),
    F("session_id", &R::SessionID, true), F("work_dir", &R::WorkDir, true),
    F("durable_work_dir", &R::DurableWorkDir, true), F("failure_reason", &R::FailureReason, true),
    F("session_rollout_missing", &R::SessionRolloutMissing, true),
    F("retired_session_id", &R::RetiredSessionID, true),
    F("permanent_rejection_count", &R::PermanentRejectionCount, true),
    F("first_permanent_rejection_at", &R::FirstPermanentRejectionAt, true),
    F("last_permanent_rejection_at", &R::LastPermanentRejectionAt, true),
    F("last_permanent_status", &R::LastPermanentStatus, true), F("quarantined_at", &R::QuarantinedAt, true));

// These three names are part of the on-disk layout: after a change, reports already stored under
// the old names would no longer be found.
constexpr std::string_view kFailedDirName = "failed";
constexpr std::string_view kTerminalReportsDirName = ".pending-terminal-reports";
constexpr std::string_view kTerminalReportsVersionDirName = "v1";
constexpr std::string_view kQueueSubject = "terminal report queue";
// Both limits must be met before a report is quarantined: enough refusals, and enough time between
// the first and the latest.
constexpr auto kQuarantineSpan = std::chrono::seconds(600);
constexpr int64_t kQuarantineRefusals = 3;

std::string utcText(TimePoint t) { return FormatRFC3339Nano(t); }

// Turns a successful Status into an empty Error, the form wrapTerminalReportSyncError passes
// through as no error.
Error errorOf(const Status& st) { return st ? Error() : st.error(); }

// A directory entry and whether it is a directory (links are not).
struct dirEntry {
  std::string name;
  bool isDir = false;
};

// Fails only when the directory itself cannot be listed; trouble with a single entry never hides
// the others.
Result<std::vector<dirEntry>> readDirEntries(const std::string& dir) {
  auto names = platform::ReadDirNames(dir);
  if (!names) return Fail(names.error());
  std::vector<dirEntry> out;
  out.reserve(names->size());
  for (auto& n : *names) {
    // An entry that vanished since the listing counts as a file; reading
    // it then reports what happened.
    auto info = platform::Lstat(platform::JoinPath({dir, n}));
    // The name is moved out only after Lstat has used it. Lstat does not follow links, so a link
    // to a directory gets isDir false and is handled like a file.
    out.push_back({std::move(n), info && info->IsDir()});
  }
  return out;
}

Result<std::string> readReportFile(const std::string& path) {
  // Never through a link: a planted link must not make the daemon read (or
  // send) what it points at.
  return platform::ReadRegularFile(path, kMaxTerminalReportBytes);
}

// The record's report, when it decodes and validates.
Result<terminalTaskReport> decodeReport(std::string_view data) {
  // Decode and validation failures both come back as a plain error, which is enough for
  // currentState; callers that word the two differently run the steps themselves.
  auto rec = decodePersistedTerminalReport(data);
  if (!rec) return Fail(rec.error());
  return rec->terminalReport();
}

// Gives the part that a record's file name and its temporary files share: "ab12.json" becomes
// "ab12", and a name without the suffix is returned whole.
std::string stemOf(std::string_view fileName) {
  if (fileName.ends_with(".json")) fileName.remove_suffix(5);
  return std::string(fileName);
}

// Random decimal digits for a temporary file's name.
std::string randomDigits() {
  // The whole 64-bit range is used, so the text has between 1 and 20 digits, without padding.
  uint64_t v = 0;
  FillRandom(&v, sizeof v);
  return std::to_string(v);
}

}  // namespace

// ---- the record ----

Result<std::string> terminalReportKindName(task::terminalTaskReportKind kind) {
  // The words are stored in the file and must stay equal to those terminalReport compares against,
  // or records already queued would stop validating.
  switch (kind) {
    case task::kTerminalReportComplete:
      return std::string("complete");
    case task::kTerminalReportFail:
      return std::string("fail");
    default:
      return Fail(Errorf("unsupported terminal task report kind {}", int(kind)));
  }
}

Result<persistedTerminalTaskReport> persistedTerminalReport(TimePoint t, const terminalTaskReport& report) {
  // Trimming serves the check only. The id is stored with its blanks, because the file name is the
  // hash of its exact bytes.
  if (TrimSpace(report.taskID).empty()) return Fail(Errorf("terminal task report has no task id"));
  auto kind = terminalReportKindName(report.kind);
  if (!kind) return Fail(kind.error());
  // The refusal counters and times keep their zero values here, so a fresh record is written
  // without those keys.
  persistedTerminalTaskReport rec;
  rec.Version = 1;
  rec.CreatedAt = utcText(t);
  rec.Kind = *kind;
  rec.TaskID = report.taskID;
  rec.Output = report.output;
  rec.BranchName = report.branchName;
  rec.ErrorMessage = report.errorMessage;
  rec.SessionID = report.sessionID;
  rec.WorkDir = report.workDir;
  rec.DurableWorkDir = report.durableWorkDir;
  rec.FailureReason = report.failureReason;
  rec.SessionRolloutMissing = report.sessionRolloutMissing;
  rec.RetiredSessionID = report.retiredSessionID;
  return rec;
}

Result<terminalTaskReport> persistedTerminalTaskReport::terminalReport() const {
  // Validation lives here rather than in the decoder, so a record can decode well and still be
  // refused. A record with no version key has Version 0 and stops at this line.
  if (Version != 1) return Fail(Errorf("unsupported terminal report version {}", Version));
  if (TrimSpace(TaskID).empty()) return Fail(Errorf("terminal report has no task id"));
  terminalTaskReport r;
  if (Kind == "fail") {
    r.kind = task::kTerminalReportFail;
  } else if (Kind == "complete") {
    r.kind = task::kTerminalReportComplete;
  } else {
    return Fail(Errorf("unsupported terminal report kind {}", Quote(Kind)));
  }
  // CreatedAt and the refusal bookkeeping are not carried over. Two reports therefore compare
  // equal even when their files were written at different times or have counted different numbers
  // of refusals.
  r.taskID = TaskID;
  r.output = Output;
  r.branchName = BranchName;
  r.errorMessage = ErrorMessage;
  r.sessionID = SessionID;
  r.workDir = WorkDir;
  r.durableWorkDir = DurableWorkDir;
  r.failureReason = FailureReason;
  r.sessionRolloutMissing = SessionRolloutMissing;
  r.retiredSessionID = RetiredSessionID;
  return r;
}

Result<persistedTerminalTaskReport> decodePersistedTerminalReport(std::string_view data) {
  persistedTerminalTaskReport rec;
  JSONReader r(data);
  if (auto k = r.Peek(); !k) return Fail(k.error());
  if (r.TryNull()) {
    // A bare null decodes to the zero record, which then fails validation.
    if (auto st = r.Finish(); !st) return Fail(st.error());
    // Version is 0 in this record, so terminalReport answers "unsupported terminal report version
    // 0".
    return rec;
  }
  if (auto st = wire::ReadRecord(r, rec, kPersistedFields, "persistedTerminalTaskReport"); !st) {
    return Fail(st.error());
  }
  if (auto st = r.Finish(); !st) return Fail(st.error());
  // The times are only checked, never reformatted, so a later rewrite puts back the same text. An
  // empty one means unset and passes, which includes an absent created_at. Checking here lets
  // recordPermanentRejection rely on the first refusal's time being parseable.
  for (const std::string* t : {&rec.CreatedAt, &rec.FirstPermanentRejectionAt, &rec.LastPermanentRejectionAt,
                               &rec.QuarantinedAt}) {
    if (t->empty()) continue;
    if (auto parsed = ParseRFC3339(*t); !parsed) return Fail(parsed.error());
  }
  return rec;
}

std::string encodePersistedTerminalReport(const persistedTerminalTaskReport& rec) {
  std::string out;
  wire::AppendRecord(out, rec, kPersistedFields);
  out.push_back('\n');
  return out;
}

// A fixed name per task is what makes a second report for the same task meet the first one's file.
// Hashing also keeps characters such as "/" in an id out of the path.
std::string terminalReportFileName(std::string_view taskID) { return Sha256Hex(taskID) + ".json"; }

std::string terminalReportNamespace(std::string_view serverBaseURL, std::string_view profile,
                                    std::string_view daemonID) {
  while (!serverBaseURL.empty() && serverBaseURL.back() == '/') serverBaseURL.remove_suffix(1);
  std::string key;
  // The extra 2 bytes are for the two NUL separators.
  key.reserve(serverBaseURL.size() + profile.size() + daemonID.size() + 2);
  key.append(serverBaseURL).push_back('\0');
  key.append(profile).push_back('\0');
  key.append(daemonID);
  Sha256Digest sum = Sha256(key);
  // Half of the 32-byte digest is used, which gives a directory name of 32 hex digits.
  return HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), 16));
}

// ---- free helpers ----

terminalReportDirStats terminalReportDirectoryStats(const std::string& dir) {
  terminalReportDirStats out;
  auto names = platform::ReadDirNames(dir);
  if (!names) {
    // A directory that was never created is the normal state before the first report, so it counts
    // as empty rather than as a failure.
    if (!platform::IsNotExist(names.error())) out.err = names.error();
    return out;
  }
  std::vector<Error> errs;
  for (const auto& name : *names) {
    auto info = platform::Lstat(platform::JoinPath({dir, name}));
    if (!info) {
      errs.push_back(Wrapf(info.error(), "stat {}", name));
      continue;
    }
    // The quarantine and unreadable directories lie inside the queue directory; skipping
    // directories keeps them out of the pending count.
    if (info->IsDir()) continue;
    ++out.count;
    out.bytes += info->size;
  }
  out.err = Join(std::move(errs));
  return out;
}

std::pair<int, bool> terminalReportPermanentRejection(const Error& err) {
  const requestError* re = As<requestError>(err);
  if (re == nullptr) return {0, false};
  const int status = re->StatusCode;
  // 404 is decided apart from the other 4xx codes: only a missing task makes it final. Without
  // that wording the status is still returned, but with false.
  if (status == 404) return {404, isTaskNotFoundError(err)};
  // Any other refusal of the request itself (400, 403, 409, 413, 414, 422
  // ...) comes back however often the report is sent: left queued, it would
  // be sent for as long as the daemon lives.
  if (status >= 400 && status <= 499 && !isPassingRefusal(status)) {
    return {status, true};
  }
  return {0, false};
}

Error wrapTerminalReportSyncError(std::string_view label, const Error& err) {
  // Wrapping must be skipped on success, or a flush that worked would come back as an error
  // consisting of its label.
  if (!err) return Error();
  return Wrap(err, label);
}

// ---- the store ----

terminalReportStore::terminalReportStore(const std::string& workspacesRoot, std::string ns_)
    : root(platform::JoinPath({workspacesRoot, kTerminalReportsDirName, kTerminalReportsVersionDirName})),
      ns(std::move(ns_)),
      where_{workspacesRoot, {std::string(kTerminalReportsDirName), std::string(kTerminalReportsVersionDirName), ns}},
      dir_(where_.path()) {
  // Members are initialised in the order the class declares them: ns takes over the argument,
  // where_ is built from ns, and dir_ from where_. Moving one of the declarations would make
  // another read a member that is not yet set.
  now = [] { return RealClock().Now(); };
}

std::string terminalReportStore::failedDir() const { return platform::JoinPath({dir_, kFailedDirName}); }

std::string terminalReportStore::unreadableDir() const {
  return platform::JoinPath({dir_, kUnreadableKeptReportDir});
}

Status terminalReportStore::ensureDir() const { return ensureKeptReportDir(where_, kQueueSubject); }

namespace {

// Why the queue file name can never become a report, or no error when it
// may (it holds a report, or it could not be read this time only). A read
// failure that is not about the file itself is left in readErr.
Error unusableReason(const std::string& dir, const std::string& name, Error& readErr,
                     std::optional<terminalTaskReport>& report) {
  // There are three outcomes. A returned error means the file can never be used, readErr means it
  // could not be read this time and must stay, and a filled report means it is good. The caller
  // has to look at all three.
  keptReportFile file = readKeptReportFile(dir, name, kMaxTerminalReportBytes);
  if (file.unusable) return file.unusable;
  if (!file.data) {
    readErr = file.passing;
    return Error();
  }
  auto rec = decodePersistedTerminalReport(*file.data);
  if (!rec) return Wrapf(rec.error(), "decode {}", name);
  auto decoded = rec->terminalReport();
  if (!decoded) return Wrapf(decoded.error(), "validate {}", name);
  // A valid record under a wrong name would be missed by enqueue and refused by acknowledge, since
  // both work out the name from the task id.
  if (name != terminalReportFileName(decoded->taskID)) return Errorf("terminal report {} does not match task id", name);
  report = std::move(*decoded);
  return Error();
}

}  // namespace

Result<std::string> terminalReportStore::setAside(const std::string& name) {
  return setAsideKeptReport(where_, name, kQueueSubject);
}

Status terminalReportStore::writeTerminalReportRecord(const std::string& directory, const std::string& fileName,
                                                      const persistedTerminalTaskReport& rec) {
  const std::string data = encodePersistedTerminalReport(rec);
  // The leading dot and the ".tmp" ending are what list searches for after a crash, and
  // recoverTempFiles checks the stem between them. A change of this pattern must be made in all
  // three places.
  const std::string prefix = "." + stemOf(fileName) + "-";
  auto observe = [&](terminalReportWriteStep step) {
    if (writeObserver) writeObserver(step);
  };

  // Starts as a failure only because the variable needs a value; the first pass of the loop
  // replaces it.
  Result<platform::NewFile> created = Fail(Error());
  std::string tmp;
  // A name drawn twice is refused by the exclusive create; draw again a
  // few times before giving up.
  for (int attempt = 0; attempt < 16; ++attempt) {
    // The temporary file lies in the target's own directory, so the final rename stays within one
    // file system and can replace the target in a single step.
    tmp = platform::JoinPath({directory, prefix + randomDigits() + ".tmp"});
    created = platform::NewFile::CreateExclusive(tmp, 0600);
    if (created) break;
    const auto* pe = As<platform::PathError>(created.error());
    // Another name helps only against a collision. Other errors, such as a full disk or missing
    // permission, would come back for each name, so the loop ends at once.
    if (pe == nullptr || pe->code() != EEXIST) break;
  }
  if (!created) return Fail(Wrap(created.error(), "create terminal report temp file"));
  platform::NewFile& f = *created;
  observe(terminalReportWriteStep::kTempCreated);

  // Used for each failure after the create. Errors from the cleanup are ignored so that the caller
  // sees the one that stopped the write.
  auto abandon = [&](const Error& err, std::string_view what) -> Status {
    (void)f.Close();
    (void)platform::Remove(tmp);
    return Fail(Wrap(err, what));
  };
  // The mode given at creation is subject to the process umask; setting it again makes it exactly
  // 0600.
  if (auto st = f.Chmod(0600); !st) return abandon(st.error(), "secure terminal report temp file");
  // Two writes, so a test can stop the writer with half a record on disk.
  const size_t half = data.size() / 2;
  if (auto st = f.Write(std::string_view(data).substr(0, half)); !st) {
    return abandon(st.error(), "write terminal report temp file");
  }
  observe(terminalReportWriteStep::kHalfWritten);
  if (auto st = f.Write(std::string_view(data).substr(half)); !st) {
    return abandon(st.error(), "write terminal report temp file");
  }
  // The contents must reach the disk before the rename. Otherwise a crash could leave the final
  // name on a file whose data was never written.
  if (auto st = f.Sync(); !st) return abandon(st.error(), "sync terminal report temp file");
  observe(terminalReportWriteStep::kSynced);
  if (auto st = f.Close(); !st) return abandon(st.error(), "close terminal report temp file");
  if (auto st = platform::Rename(tmp, platform::JoinPath({directory, fileName})); !st) {
    return abandon(st.error(), "publish terminal report");
  }
  // Best effort, see the header: the record is in place either way.
  (void)platform::SyncDir(directory);
  observe(terminalReportWriteStep::kPublished);
  return {};
}

Status terminalReportStore::enqueue(const terminalTaskReport& report) {
  // Validation comes before the lock and before any directory is made, so a bad report leaves no
  // trace on disk.
  auto rec = persistedTerminalReport(now(), report);
  if (!rec) return Fail(rec.error());
  std::lock_guard lock(mu);
  if (auto st = ensureDir(); !st) return st;
  const std::string name = terminalReportFileName(report.taskID);
  auto existing = readReportFile(platform::JoinPath({dir_, name}));
  if (!existing) {
    // Only a file that is certainly absent leads to a write. After another read error the file may
    // still hold an undelivered report, which a write would replace.
    if (platform::IsNotExist(existing.error())) return writeTerminalReportRecord(dir_, name, *rec);
    return Fail(Wrapf(existing.error(), "read existing terminal report {}", name));
  }
  auto old = decodePersistedTerminalReport(*existing);
  // An unusable file blocks new reports for its task until list has moved it aside; after that the
  // same enqueue can succeed.
  if (!old) return Fail(Wrapf(old.error(), "existing terminal report {} is unreadable", name));
  auto oldReport = old->terminalReport();
  if (!oldReport) return Fail(Wrapf(oldReport.error(), "existing terminal report {} is invalid", name));
  // The decoded reports are compared, not the bytes, because the new record's created_at would
  // nearly always differ from the stored one.
  if (*oldReport == report) return {};
  return Fail(Errorf("terminal report for task {} conflicts with the original pending payload", report.taskID));
}

Status terminalReportStore::recoverTempFiles(const std::vector<std::string>& names,
                                             std::vector<setAsideTerminalReport>& setAsideOut) {
  std::vector<Error> errs;
  bool changed = false;
  // A record that can never become a pending report (cut short, not valid,
  // or under another task's name) would be reported at every listing: it
  // goes to unreadableDir once, as an unusable queue file does.
  auto putAside = [&](const std::string& name, Error reason) {
    // When the move fails, the file stays where it is and the original reason is reported together
    // with the move's error, so neither gets lost.
    auto moved = setAside(name);
    if (!moved) {
      errs.push_back(Join({reason, Wrapf(moved.error(), "set aside unreadable terminal report {}", name)}));
      return;
    }
    setAsideOut.push_back({name, std::move(reason), std::move(*moved)});
  };
  for (const std::string& name : names) {
    const std::string tmp = platform::JoinPath({dir_, name});
    auto data = readReportFile(tmp);
    // A read failure says nothing about the contents, so the file is left for the next list to try
    // again.
    if (!data) {
      errs.push_back(Wrapf(data.error(), "read interrupted terminal report {}", name));
      continue;
    }
    auto rec = decodePersistedTerminalReport(*data);
    if (!rec) {
      putAside(name, Wrapf(rec.error(), "decode interrupted terminal report {}", name));
      continue;
    }
    auto report = rec->terminalReport();
    if (!report) {
      putAside(name, Wrapf(report.error(), "validate interrupted terminal report {}", name));
      continue;
    }
    const std::string targetName = terminalReportFileName(report->taskID);
    // For a task whose file is "ab12.json" the name must begin with ".ab12-", so ".ab12-77.tmp"
    // passes. The dash keeps a longer stem with the same beginning from matching.
    if (!name.starts_with("." + stemOf(targetName) + "-")) {
      putAside(name, Errorf("interrupted terminal report {} does not match task id", name));
      continue;
    }
    const std::string target = platform::JoinPath({dir_, targetName});
    auto existing = readReportFile(target);
    if (!existing) {
      if (!platform::IsNotExist(existing.error())) {
        errs.push_back(Wrapf(existing.error(), "inspect terminal report while recovering {}", targetName));
        continue;
      }
      // The mode is corrected before the rename, so the record never appears under its final name
      // with wider permissions.
      if (auto st = platform::Chmod(tmp, 0600); !st) {
        errs.push_back(Wrapf(st.error(), "secure interrupted terminal report {}", name));
        continue;
      }
      // The target was found missing while mu is held, so this rename does not replace a report
      // queued through this store.
      if (auto st = platform::Rename(tmp, target); !st) {
        errs.push_back(Wrapf(st.error(), "recover interrupted terminal report {}", name));
        continue;
      }
      changed = true;
      continue;
    }
    auto old = decodePersistedTerminalReport(*existing);
    if (!old) {
      errs.push_back(Wrapf(old.error(), "decode terminal report while recovering {}", targetName));
      continue;
    }
    auto oldReport = old->terminalReport();
    // Two different reports for one task cannot be settled here. Both files stay, and the conflict
    // is reported at each list until one of them is gone.
    if (!oldReport || *oldReport != *report) {
      errs.push_back(Errorf("interrupted terminal report {} conflicts with existing payload", name));
      continue;
    }
    // Equality covers the report only. If the write that was cut off was updating refusal
    // counters, the temporary file goes as a duplicate and that refusal is not counted.
    if (auto st = platform::Remove(tmp); !st) {
      errs.push_back(Wrapf(st.error(), "remove duplicate interrupted terminal report {}", name));
      continue;
    }
    changed = true;
  }
  // One flush covers all the renames and removals of the loop; files that were set aside do not
  // set the flag.
  if (changed) {
    if (auto st = platform::SyncDir(dir_); !st) {
      errs.push_back(Wrap(st.error(), "sync terminal report queue after recovery"));
    }
  }
  return errs.empty() ? Status() : Fail(Join(std::move(errs)));
}

terminalReportListing terminalReportStore::list() {
  terminalReportListing out;
  // While mu is held no write through this store is under way, so a temporary file found below is
  // not a record that another of its threads is still writing.
  std::lock_guard lock(mu);
  if (auto st = ensureDir(); !st) {
    out.err = st.error();
    return out;
  }
  auto first = readDirEntries(dir_);
  if (!first) {
    out.err = Wrap(first.error(), "read terminal report queue");
    return out;
  }
  std::vector<std::string> temps;
  for (const auto& e : *first) {
    if (!e.isDir && e.name.starts_with(".") && e.name.ends_with(".tmp")) temps.push_back(e.name);
  }
  Error recoverErr;
  if (!temps.empty()) {
    if (auto st = recoverTempFiles(temps, out.setAside); !st) recoverErr = st.error();
  }
  // Recovery may have added ".json" files, so a second listing is needed; with the first one,
  // adopted reports would be missing until the next call.
  auto entries = readDirEntries(dir_);
  if (!entries) {
    out.err = Join({recoverErr, Wrap(entries.error(), "reread terminal report queue")});
    return out;
  }
  std::vector<Error> errs{recoverErr};
  for (const auto& e : *entries) {
    if (e.isDir || !e.name.ends_with(".json")) continue;
    Error readErr;
    std::optional<terminalTaskReport> report;
    Error reason = unusableReason(dir_, e.name, readErr, report);
    if (report) {
      out.entries.push_back({e.name, std::move(*report)});
      continue;
    }
    // No report and no reason means that the read failed for now: the file stays queued and only
    // the error is passed on.
    if (!reason) {
      errs.push_back(readErr);
      continue;
    }
    auto moved = setAside(e.name);
    if (!moved) {
      errs.push_back(Join({reason, Wrapf(moved.error(), "set aside unreadable terminal report {}", e.name)}));
      continue;
    }
    out.setAside.push_back({e.name, std::move(reason), std::move(*moved)});
  }
  // Names are hashes, so this order is stable from call to call but says nothing about the age of
  // the reports.
  std::sort(out.entries.begin(), out.entries.end(),
            [](const auto& a, const auto& b) { return a.fileName < b.fileName; });
  out.err = Join(std::move(errs));
  return out;
}

Status terminalReportStore::acknowledge(const pendingTerminalTaskReport& entry) {
  std::lock_guard lock(mu);
  // Checked before the removal, so an entry put together wrongly cannot delete another task's
  // report.
  if (entry.fileName != terminalReportFileName(entry.report.taskID)) {
    return Fail(Errorf("terminal report acknowledgement does not match task id"));
  }
  if (auto st = platform::Remove(platform::JoinPath({dir_, entry.fileName})); !st) {
    // Acknowledging twice, or after the file has left the queue, therefore succeeds.
    if (platform::IsNotExist(st.error())) return {};
    return Fail(Wrap(st.error(), "remove acknowledged terminal report"));
  }
  // Best effort: a removal the machine forgets in a crash only means the
  // accepted report is sent once more after the restart.
  (void)platform::SyncDir(dir_);
  return {};
}

terminalReportStore::entryState terminalReportStore::currentState(const pendingTerminalTaskReport& entry) {
  std::lock_guard lock(mu);
  // An entry whose name and task id disagree is answered without reading the disk.
  if (entry.fileName != terminalReportFileName(entry.report.taskID)) return entryState::kChanged;
  auto data = readReportFile(platform::JoinPath({dir_, entry.fileName}));
  if (!data) return platform::IsNotExist(data.error()) ? entryState::kGone : entryState::kChanged;
  auto report = decodeReport(*data);
  // Refusal counters do not take part in the comparison, so a report that has been refused once or
  // twice is still kPending.
  return report && *report == entry.report ? entryState::kPending : entryState::kChanged;
}

terminalReportRejection terminalReportStore::recordPermanentRejection(int status, TimePoint t,
                                                                      const pendingTerminalTaskReport& entry) {
  terminalReportRejection out;
  // Every use comes before quarantined is set, so a result made here tells the caller that the
  // report was not taken out of the queue.
  auto fail = [&](Error err) {
    out.err = std::move(err);
    return out;
  };
  std::lock_guard lock(mu);
  if (auto st = ensureDir(); !st) return fail(st.error());
  const std::string pending = platform::JoinPath({dir_, entry.fileName});
  auto data = readReportFile(pending);
  if (!data) return fail(Wrap(data.error(), "read rejected terminal report"));
  auto rec = decodePersistedTerminalReport(*data);
  if (!rec) return fail(Wrap(rec.error(), "decode rejected terminal report"));
  auto stored = rec->terminalReport();
  if (!stored) return fail(Wrap(stored.error(), "validate rejected terminal report"));
  // The refusal applies to the report that was sent. If the file now holds another one, nothing is
  // counted against it.
  if (entry.fileName != terminalReportFileName(stored->taskID) || *stored != entry.report) {
    return fail(Errorf("rejected terminal report no longer matches queued payload"));
  }

  const std::string at = utcText(t);
  // Set once and then kept, since the quarantine span is measured from this first refusal.
  if (rec->FirstPermanentRejectionAt.empty()) rec->FirstPermanentRejectionAt = at;
  rec->LastPermanentRejectionAt = at;
  rec->LastPermanentStatus = status;
  rec->PermanentRejectionCount++;
  bool quarantine = false;
  // Refusals at 0, 10 and 20 s bring the count to 3, but the span is only 20 s, so the report
  // stays queued. A fourth at 600 s gives a span of 600 s, which is enough.
  if (rec->PermanentRejectionCount >= kQuarantineRefusals) {
    // Parsed successfully when the record was decoded.
    auto first = ParseRFC3339(rec->FirstPermanentRejectionAt);
    quarantine = first && t - *first >= kQuarantineSpan;
  }
  if (quarantine) rec->QuarantinedAt = at;
  // The counters are saved before the move. If a later step fails, the record is still in the
  // queue with its full count, and the next refusal tries the quarantine again.
  if (auto st = writeTerminalReportRecord(dir_, entry.fileName, *rec); !st) {
    return fail(Wrap(st.error(), "persist terminal report rejection"));
  }
  if (!quarantine) return out;

  const std::string failed = failedDir();
  if (auto st = ensureKeptReportDir(where_.sub(kFailedDirName), kQueueSubject); !st) return fail(Wrap(st.error(), "create failed terminal report queue"));
  const std::string target = platform::JoinPath({failed, entry.fileName});
  auto existing = readReportFile(target);
  if (!existing) {
    if (!platform::IsNotExist(existing.error())) return fail(Wrap(existing.error(), "inspect failed terminal report"));
    if (auto st = platform::Rename(pending, target); !st) return fail(Wrap(st.error(), "quarantine terminal report"));
  } else {
    auto old = decodePersistedTerminalReport(*existing);
    if (!old) return fail(Wrap(old.error(), "existing failed terminal report is unreadable"));
    auto oldReport = old->terminalReport();
    // The check of oldReport comes first, so an invalid quarantined record is never dereferenced.
    // The exception works one way only: a completion refused while a failure sits in quarantine is
    // a conflict.
    bool dropFailure = oldReport && *oldReport != *stored && oldReport->kind == task::kTerminalReportComplete &&
                       stored->kind == task::kTerminalReportFail;
    if (!oldReport || (*oldReport != *stored && !dropFailure)) {
      return fail(Errorf("failed terminal report conflicts with queued payload"));
    }
    // Identical: the quarantined copy is already there. A failure refused
    // for good while the task's completion sits in quarantine cannot be
    // kept beside it (one file per task) and would conflict at every later
    // refusal: it is dropped, and the caller says so in its log.
    if (auto st = platform::Remove(pending); !st && !platform::IsNotExist(st.error())) {
      return fail(Wrap(st.error(), "remove duplicate quarantined terminal report"));
    }
    // Stays false when the two reports were identical, as nothing was lost in that case.
    out.droppedForQuarantinedCompletion = dropFailure;
  }
  // Set before the flushes: the report has left the queue by now, and a flush error below does not
  // change that.
  out.quarantined = true;
  // The move touches two directories, so both are flushed. The second flush runs even when the
  // first fails, and both errors are returned.
  Error syncFailed = wrapTerminalReportSyncError("sync failed terminal report queue",
                                                 errorOf(platform::SyncDir(failed)));
  Error syncPending = wrapTerminalReportSyncError("sync pending terminal report queue after quarantine",
                                                  errorOf(platform::SyncDir(dir_)));
  out.err = Join({syncFailed, syncPending});
  return out;
}

terminalReportStoreStats terminalReportStore::stats(Error* err) {
  terminalReportStoreStats out;
  std::vector<Error> errs;
  // One lock spans both scans, so a report on its way to quarantine is not counted twice or
  // missed.
  std::lock_guard lock(mu);
  auto pending = terminalReportDirectoryStats(dir_);
  // A scan with even one unreadable entry gives up its partial counts here, whereas
  // otherNamespaceStats keeps them.
  if (pending.err) {
    errs.push_back(Wrap(pending.err, "scan pending terminal reports"));
  } else {
    out.PendingCount = pending.count;
    out.PendingBytes = pending.bytes;
  }
  auto failed = terminalReportDirectoryStats(failedDir());
  if (failed.err) {
    errs.push_back(Wrap(failed.err, "scan failed terminal reports"));
  } else {
    out.FailedCount = failed.count;
    out.FailedBytes = failed.bytes;
  }
  if (err) *err = Join(std::move(errs));
  return out;
}

std::vector<terminalReportNamespaceStats> terminalReportStore::otherNamespaceStats(Error* err) const {
  std::vector<terminalReportNamespaceStats> out;
  // Cleared first, so a missing root leaves no stale error in the caller's variable.
  if (err) *err = Error();
  auto entries = readDirEntries(root);
  if (!entries) {
    if (!platform::IsNotExist(entries.error()) && err) {
      *err = Wrap(entries.error(), "scan terminal report namespaces");
    }
    return out;
  }
  std::vector<Error> errs;
  for (const auto& e : *entries) {
    // Plain files and links under the root are skipped too, since isDir is false for them.
    if (!e.isDir || e.name == ns) continue;
    const std::string nsDir = platform::JoinPath({root, e.name});
    auto pending = terminalReportDirectoryStats(nsDir);
    auto failed = terminalReportDirectoryStats(platform::JoinPath({nsDir, kFailedDirName}));
    if (pending.err || failed.err) {
      errs.push_back(Wrapf(Join({pending.err, failed.err}), "scan terminal report namespace {}", e.name));
    }
    terminalReportStoreStats s{pending.count, pending.bytes, failed.count, failed.bytes};
    // Namespaces without reports are left out; one whose scan failed appears here only if
    // something was counted, but its error is collected either way.
    if (s.PendingCount + s.FailedCount > 0) out.push_back({e.name, s});
  }
  if (err) *err = Join(std::move(errs));
  return out;
}

std::shared_ptr<terminalReportStore> newTerminalReportStore(const Config& cfg) {
  if (TrimSpace(cfg.WorkspacesRoot).empty()) return nullptr;
  // The configured root, not the trimmed one: a root with blanks at its
  // ends is still the directory the rest of the daemon uses.
  return std::make_shared<terminalReportStore>(
      cfg.WorkspacesRoot, terminalReportNamespace(cfg.ServerBaseURL, cfg.Profile, cfg.DaemonID));
}

terminalReportStoreStats terminalReportStats(terminalReportStore* store, Error* err) {
  if (err) *err = Error();
  // Lets callers pass on the null that newTerminalReportStore returns when no root is configured.
  if (store == nullptr) return {};
  return store->stats(err);
}

}  // namespace kelm::daemon::support
