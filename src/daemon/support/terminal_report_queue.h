#pragma once
// The durable queue of terminal task reports: a report is written here
// before it is sent and removed once the server accepted it, so a report
// that could not be delivered survives a restart and is replayed. Only the
// store's location is settled here; its reading and writing land with the
// queue and its replay worker.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "daemon/config.h"

namespace kelm::daemon::support {

// Where one daemon identity keeps its reports. Immutable once built; safe
// to share between threads.
struct terminalReportStore {
  // "<workspaces root>/.pending-terminal-reports/v1".
  std::string root;
  // The namespace directory's name (terminalReportNamespace): keeps the
  // reports of different servers, profiles and daemon ids apart under one
  // workspaces root.
  std::string ns;

  // root joined with ns.
  std::string dir() const;
};

// How many report files wait in a store's queue directory and in its
// "failed" subdirectory, and their sizes in bytes.
struct terminalReportStoreStats {
  int64_t PendingCount = 0;
  int64_t PendingBytes = 0;
  int64_t FailedCount = 0;
  int64_t FailedBytes = 0;
};

// Counts every entry of dir that is not a directory (temporary files
// included) and sums their sizes. A missing directory is 0, 0 and no error;
// another listing failure is 0, 0 and that error; an entry whose attributes
// cannot be read adds "stat NAME: …" to the returned errors while the counts
// gathered so far remain. Reads only; creates nothing.
Result<std::pair<int64_t, int64_t>> terminalReportDirectoryStats(const std::string& dir,
                                                                  std::vector<Error>* errs);

// The statistics of store, which may be null (zeros, no error). A failed
// scan leaves that directory's pair at 0 and returns "scan pending terminal
// reports: …" and/or "scan failed terminal reports: …" joined, with the
// record as far as it was read. Reads only; safe for concurrent use.
struct terminalReportStatsResult {
  terminalReportStoreStats stats;
  Error err;  // empty when both directories were read
};
terminalReportStatsResult terminalReportStats(const terminalReportStore* store);

// The first 16 bytes, in lower-case hex, of the SHA-256 over the server base
// URL without trailing "/", a NUL, the profile name, a NUL and the daemon
// id. The NULs keep ("a", "bc") and ("ab", "c") apart.
std::string terminalReportNamespace(std::string_view serverBaseURL, std::string_view profile,
                                    std::string_view daemonID);

// No store (null) when cfg.WorkspacesRoot is blank after trimming; else
// the store for cfg's server, profile and daemon id. Touches no file.
std::shared_ptr<terminalReportStore> newTerminalReportStore(const Config& cfg);

}  // namespace kelm::daemon::support
