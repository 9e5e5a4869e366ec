#pragma once
// The durable queue of terminal task reports. A report is written here
// before it is sent and removed only once the server accepted it, so a
// crash, a restart or a long outage loses nothing: the replay worker
// (terminal_report_replay.h) delivers what is left. Reports the server keeps
// refusing are counted in their file and, once the refusals have gone on
// long enough, moved to a quarantine directory ("failed"), which the daemon
// never replays or deletes. A queue file that can never be delivered (it
// does not decode, is empty, too large, not a regular file, or not named
// after its task) is moved once to "unreadable", kept there for a person to
// look at, and no longer listed or counted.
//
// Layout under the workspaces root:
//   .pending-terminal-reports/v1/            the store's root
//     <namespace>/                           one daemon identity's queue, 0700
//       <sha256(task id)>.json               one pending report per task, 0600
//       .<sha256(task id)>-<digits>.tmp      a record being written
//       failed/                              quarantine, 0700, same names
//       unreadable/                          files set aside, 0700
// Daemon identities sharing one workspaces root each get their namespace;
// a daemon only counts the others' reports, for a warning.
//
// Every write goes to a new temporary file (created exclusively, 0600,
// written, flushed, closed) that is then renamed over its target, and the
// directory is flushed after the rename, so a reader sees the old record or
// the new one, never a mix. A temporary file left by a crash is adopted or
// discarded by the next list, or set aside when it holds no usable record.
//
// The store logs nothing: every failure is returned with its text below.
// No failure removes or rewrites a file that holds a valid report.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "daemon/config.h"
#include "daemon/support/kept_report_dir.h"
#include "daemon/task/run/terminal_report.h"

namespace kelm::daemon::support {

using task::terminalTaskReport;

// The persisted report, format version 1: one compact JSON object and one
// "\n". Keys in member order; the texts and the refusal bookkeeping are left
// out when empty (zero, unset), the flag unless true. Times are RFC 3339 in
// UTC with the nanoseconds' trailing zeros dropped, kept as the text read
// so that a rewrite leaves them byte for byte. The last five members exist
// only in the file and never take part in a report's equality.
struct persistedTerminalTaskReport {
  int64_t Version = 0;     // "version", always 1
  std::string CreatedAt;   // "created_at"
  std::string Kind;        // "kind": "complete" or "fail"
  std::string TaskID;      // "task_id"
  std::string Output;      // "output"
  std::string BranchName;  // "branch_name"
  std::string ErrorMessage;  // "error"
  std::string SessionID;     // "session_id"
  std::string WorkDir;       // "work_dir"
  std::string DurableWorkDir;  // "durable_work_dir"
  std::string FailureReason;   // "failure_reason"
  bool SessionRolloutMissing = false;  // "session_rollout_missing"
  std::string RetiredSessionID;        // "retired_session_id"
  int64_t PermanentRejectionCount = 0;     // "permanent_rejection_count"
  std::string FirstPermanentRejectionAt;   // "first_permanent_rejection_at"
  std::string LastPermanentRejectionAt;    // "last_permanent_rejection_at"
  int64_t LastPermanentStatus = 0;         // "last_permanent_status"
  std::string QuarantinedAt;               // "quarantined_at"

  // The report it carries. Errors, in this order: "unsupported terminal
  // report version %d", "terminal report has no task id" (blank after
  // trimming), "unsupported terminal report kind %q".
  Result<terminalTaskReport> terminalReport() const;
};

// A queued report: the base name of its file in the queue directory and
// the report it holds.
struct pendingTerminalTaskReport {
  std::string fileName;
  terminalTaskReport report;
};

struct terminalReportStoreStats {
  int64_t PendingCount = 0;
  int64_t PendingBytes = 0;
  int64_t FailedCount = 0;
  int64_t FailedBytes = 0;
};

struct terminalReportNamespaceStats {
  std::string name;  // the namespace directory's name
  terminalReportStoreStats stats;
};

// "complete" for 1, "fail" for 2, else "unsupported terminal task report
// kind %d".
Result<std::string> terminalReportKindName(task::terminalTaskReportKind kind);

// The record of report as persisted at t (converted to UTC), with every
// member copied verbatim (the task id untrimmed) and no refusal
// bookkeeping. Errors: "terminal task report has no task id" (blank after
// trimming), then the kind's error.
Result<persistedTerminalTaskReport> persistedTerminalReport(TimePoint t, const terminalTaskReport& report);

// Decodes one record; the decoder's error unchanged. Unknown keys are
// ignored, missing keys stay zero; a time that is not RFC 3339 fails.
Result<persistedTerminalTaskReport> decodePersistedTerminalReport(std::string_view data);

// The record's bytes: compact JSON and one "\n".
std::string encodePersistedTerminalReport(const persistedTerminalTaskReport& rec);

// The 64 lower-case hex digits of the SHA-256 of taskID's bytes exactly as
// given, and ".json". The same for every store.
std::string terminalReportFileName(std::string_view taskID);

// The first 16 bytes, in lower-case hex, of the SHA-256 over the server base
// URL without trailing "/", a NUL, the profile name, a NUL and the daemon
// id. The NULs keep ("a", "bc") and ("ab", "c") apart.
std::string terminalReportNamespace(std::string_view serverBaseURL, std::string_view profile,
                                    std::string_view daemonID);

// Counts every entry of dir that is not a directory (temporary files
// included) and sums their sizes. A missing directory gives zeros and no
// error; another listing failure zeros and that error; an entry whose
// attributes cannot be read is collected as "stat %s: %w" while the counts
// gathered so far remain. Reads only.
struct terminalReportDirStats {
  int64_t count = 0;
  int64_t bytes = 0;
  Error err;
};
terminalReportDirStats terminalReportDirectoryStats(const std::string& dir);

// Whether a delivery error is a refusal the server will repeat: a
// requestError (anywhere in the chain) with a 4xx status other than 401,
// 407, 408, 429 and 404, or a 404 whose body says "task not found" in any
// letter case. Gives the status and true; 404 without those words gives 404
// and false; anything else 0 and false.
std::pair<int, bool> terminalReportPermanentRejection(const Error& err);

// "%s: %w" with label, or no error when err is none.
Error wrapTerminalReportSyncError(std::string_view label, const Error& err);

// A queue file that list moved to the "unreadable" directory: its name in
// the queue, why it could not be used, and its path now.
struct setAsideTerminalReport {
  std::string fileName;
  Error reason;
  std::string movedTo;
};

// What a successful list returns, with the failures of the files it could
// not use and did not set aside (joined; none when every file was good),
// and the files it set aside in this call.
struct terminalReportListing {
  std::vector<pendingTerminalTaskReport> entries;  // by file name, ascending
  Error err;
  std::vector<setAsideTerminalReport> setAside;
};

// What recordPermanentRejection did. quarantined is true once the report
// left the queue for "failed" (or, see droppedForQuarantinedCompletion,
// left it for good); err may still hold a failure that came after that.
struct terminalReportRejection {
  bool quarantined = false;
  // A failure report reached the quarantine threshold while "failed"
  // already holds the task's completion (the failure was the server-side
  // settlement of that completion): the failure was removed instead of
  // conflicting there on every later refusal.
  bool droppedForQuarantinedCompletion = false;
  Error err;
};

// The steps of a record's write, in order, for tests that stop a writer
// between them.
enum class terminalReportWriteStep { kTempCreated, kHalfWritten, kSynced, kPublished };

// One daemon identity's queue. root, ns and dir are fixed at creation. The
// queue's directories are ensured as kept report directories
// (kept_report_dir.h) below the workspaces root: a link on the way from
// that root is refused ("terminal report queue is not a real directory:
// %s"), and the queue's errors of its directories read "create terminal
// report queue: %w", "inspect terminal report queue: %w" and "secure
// terminal report queue: %w".
// Safe for concurrent use: every operation on the files of dir holds mu
// (otherNamespaceStats reads only other namespaces and takes no lock).
class terminalReportStore {
 public:
  // The queue of namespace ns under workspacesRoot (followed when it is a
  // link). Touches no file.
  terminalReportStore(const std::string& workspacesRoot, std::string ns);
  terminalReportStore(const terminalReportStore&) = delete;
  terminalReportStore& operator=(const terminalReportStore&) = delete;

  // "<workspaces root>/.pending-terminal-reports/v1".
  const std::string root;
  // The namespace directory's name.
  const std::string ns;
  // root joined with ns: the queue directory.
  const std::string& dir() const { return dir_; }
  // dir joined with "failed".
  std::string failedDir() const;
  // dir joined with "unreadable".
  std::string unreadableDir() const;

  // Validates report (persistedTerminalReport with the store's time), then
  // under mu ensures the queue directory and writes the report's file. An
  // identical report already queued is success and leaves the file (its
  // created_at and refusal counters) as it is. Errors: the validation's
  // (nothing touched), the directory's, "read existing terminal report %s:
  // %w", "existing terminal report %s is unreadable: %w", "existing
  // terminal report %s is invalid: %w", "terminal report for task %s
  // conflicts with the original pending payload" (file unchanged), or the
  // write's.
  Status enqueue(const terminalTaskReport& report);

  // Under mu: ensures the queue directory, adopts, discards or sets aside
  // interrupted writes (recoverTempFiles) and returns every readable report. A ".json"
  // file that can never become a report is moved to unreadableDir (created
  // 0700 when missing) under its own name, or its name, "-" and random
  // digits when that is taken, and listed in setAside with its reason: one
  // that is not a regular file ("not a regular file"), is larger than
  // kMaxTerminalReportBytes ("larger than %d bytes"), does not decode
  // ("decode %s: %w") or validate ("validate %s: %w"), or whose name is not
  // the hash of its task id ("terminal report %s does not match task id").
  // A file that could not be read for another reason ("read %s: %w"), or
  // whose move failed ("set aside unreadable terminal report %s: %w" joined
  // to its reason), stays and is reported in err. Temporary files are left
  // to recoverTempFiles. The good entries are always returned; a failure of
  // the directory itself returns no entries.
  terminalReportListing list();

  // Under mu: removes the entry's file; a missing file is success. Errors:
  // "terminal report acknowledgement does not match task id" (the file name
  // is not the report's; nothing removed), "remove acknowledged terminal
  // report: %w". Neither creates nor inspects the directory.
  Status acknowledge(const pendingTerminalTaskReport& entry);

  // Under mu: what the entry's file holds now. A replay worker asks this
  // once it holds the task's in-flight mark, because a live delivery may
  // have sent and acknowledged the report since the worker's listing.
  enum class entryState {
    kPending,  // exactly the entry's report
    kGone,     // no file: acknowledged or quarantined meanwhile
    kChanged,  // another report, or a file that cannot be read
  };
  entryState currentState(const pendingTerminalTaskReport& entry);

  // Under mu: counts one refusal with HTTP status at time t in the entry's
  // file, and quarantines the report once 3 refusals span at least 600 s
  // from the first. See terminalReportRejection; texts of the failures:
  // "read/decode/validate rejected terminal report: %w", "rejected terminal
  // report no longer matches queued payload", "persist terminal report
  // rejection: %w", "create failed terminal report queue: %w", "inspect
  // failed terminal report: %w", "quarantine terminal report: %w",
  // "existing failed terminal report is unreadable: %w", "failed terminal
  // report conflicts with queued payload", "remove duplicate quarantined
  // terminal report: %w", and after the move the directory flushes ("sync
  // failed terminal report queue: %w", "sync pending terminal report queue
  // after quarantine: %w").
  terminalReportRejection recordPermanentRejection(int status, TimePoint t, const pendingTerminalTaskReport& entry);

  // Under mu: the counts and sizes of the queue and quarantine directories.
  // A failed scan leaves its pair at 0 and is collected as "scan pending
  // terminal reports: %w" or "scan failed terminal reports: %w".
  terminalReportStoreStats stats(Error* err);

  // The other namespaces under root that hold reports, in directory order.
  // A missing root gives none; "scan terminal report namespaces: %w" when
  // root cannot be read; a namespace that cannot be scanned is collected as
  // "scan terminal report namespace %s: %w" (and still listed when it
  // counted anything).
  std::vector<terminalReportNamespaceStats> otherNamespaceStats(Error* err) const;

  // ---- for the caller that holds mu ----
  // Ensures the queue directory (see the class comment).
  Status ensureDir() const;
  // Writes rec as dir/fileName through a temporary file (see the file
  // comment). On a failure after the create the temporary file is removed
  // and the target untouched. Errors: "encode terminal report: %w", "create
  // terminal report temp file: %w", "secure terminal report temp file: %w",
  // "write terminal report temp file: %w", "sync terminal report temp file:
  // %w", "close terminal report temp file: %w", "publish terminal report:
  // %w". A failed flush of the directory after the rename is ignored: the
  // record is in place, and failing here would keep a delivered report's
  // caller from acknowledging it.
  Status writeTerminalReportRecord(const std::string& directory, const std::string& fileName,
                                   const persistedTerminalTaskReport& rec);
  // Moves the queue file name to unreadableDir (see list) and returns its
  // new path; the directory's or the rename's error otherwise, the file
  // then unmoved.
  Result<std::string> setAside(const std::string& name);
  // Adopts temporary files (".<stem>-<digits>.tmp") whose target is missing
  // and removes those identical to their target. One that does not decode
  // ("decode interrupted terminal report %s: %w") or validate ("validate
  // interrupted terminal report %s: %w"), or whose name is not its task's
  // ("interrupted terminal report %s does not match task id"), is set aside
  // as list does and added to setAsideOut. The others (unreadable this
  // time, or conflicting with their target) stay and are reported. The
  // queue directory is flushed when anything moved.
  Status recoverTempFiles(const std::vector<std::string>& names, std::vector<setAsideTerminalReport>& setAsideOut);

  // The lock of every operation on dir's files.
  std::mutex mu;

  // The time enqueue stamps as created_at (the wall clock unless a test
  // replaced it). Set before first use.
  std::function<TimePoint()> now;
  // Called at each step of every record write; empty in the daemon. Set
  // before first use (tests stop a writer process here).
  std::function<void(terminalReportWriteStep)> writeObserver;

 private:
  const keptReportDir where_;
  const std::string dir_;
};

// No store (null) when cfg.WorkspacesRoot is blank after trimming; else the
// store for cfg's server, profile and daemon id under the configured root
// (untrimmed). Touches no file.
std::shared_ptr<terminalReportStore> newTerminalReportStore(const Config& cfg);

// stats of a store that may be absent (zeros, no error).
terminalReportStoreStats terminalReportStats(terminalReportStore* store, Error* err);

// The most a report file may hold; a larger file is reported, not read.
inline constexpr size_t kMaxTerminalReportBytes = 64u << 20;

}  // namespace kelm::daemon::support
