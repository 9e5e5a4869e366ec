#pragma once
// Final states of server-requested updates ("completed" or "failed") that a
// stop kept the daemon from delivering. The update itself may have replaced
// the executable already, so the state is written down and delivered at the
// next start instead of being lost; without it the server would show the
// update running for good.
//
// Layout under the workspaces root:
//   .pending-update-reports/v1/<namespace>/   one daemon identity's reports, 0700
//     <sha256(runtime id NUL update id)>.json one kept state per request, 0600
// The namespace is the terminal report queue's (server, profile, daemon
// id), so a state only ever goes back to the server that asked for it.
//
// Each file is written whole to a temporary file (a dot name, never listed)
// that is flushed and renamed into place. The store logs nothing.
//
// Safe for concurrent use (every operation is one file-system step on its
// own file, or a listing).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "daemon/config.h"

namespace kelm::daemon::support {

// One kept state: the file it lives in (base name) and what goes to
// "/api/daemon/runtimes/<runtimeID>/update/<updateID>/result".
struct keptUpdateReport {
  std::string fileName;
  std::string runtimeID;
  std::string updateID;
  nlohmann::json result;  // an object with a "status" text
};

struct keptUpdateReportListing {
  std::vector<keptUpdateReport> entries;  // by file name, ascending
  // The joined failures of files that could not be read or were not a
  // kept state ("kept update report %s: %w"); such files are removed.
  Error err;
};

class updateReportStore {
 public:
  explicit updateReportStore(std::string dir) : dir_(std::move(dir)) {}

  const std::string& dir() const { return dir_; }

  // Writes the state of runtimeID's request updateID, replacing one kept
  // before for the same request. Errors: "create update report store: %w",
  // "encode update report: %w", "write update report: %w".
  Status keep(std::string_view runtimeID, std::string_view updateID, const nlohmann::json& result);
  // Every kept state. A missing directory lists nothing; another listing
  // failure is returned as "read update report store: %w".
  Result<keptUpdateReportListing> list();
  // Removes one kept state; a file already gone counts as removed. Error:
  // "remove update report: %w".
  Status remove(const keptUpdateReport& report);

 private:
  std::string dir_;
};

// The file name of a request's kept state.
std::string updateReportFileName(std::string_view runtimeID, std::string_view updateID);

// The store of cfg's daemon identity; null without a workspaces root.
std::shared_ptr<updateReportStore> newUpdateReportStore(const Config& cfg);

}  // namespace kelm::daemon::support
