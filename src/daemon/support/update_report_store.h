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
// The store's directories are kept report directories (kept_report_dir.h):
// a link anywhere on the way from the workspaces root is refused, never
// followed. A file that can never be a kept state is moved aside to
// "unreadable" below the namespace's directory for a person to look at; one
// that could not be read this time only stays for the next start.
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
#include "daemon/support/kept_report_dir.h"

namespace kelm::daemon::support {

// One kept state: the file it lives in (base name) and what goes to
// "/api/daemon/runtimes/<runtimeID>/update/<updateID>/result".
struct keptUpdateReport {
  std::string fileName;
  std::string runtimeID;
  std::string updateID;
  nlohmann::json result;  // an object with a "status" text
};

// A file that list moved aside: its name in the store, why it can never
// be a kept state, and its path now.
struct setAsideUpdateReport {
  std::string fileName;
  Error reason;
  std::string movedTo;
};

struct keptUpdateReportListing {
  std::vector<keptUpdateReport> entries;  // by file name, ascending
  // The joined failures of files that stay where they are: those that could
  // not be read this time ("kept update report %s: read %s: %w"), and those
  // that could not be moved aside ("kept update report %s: %w" joined to
  // "set aside unreadable update report %s: %w").
  Error err;
  // The files moved aside in this call.
  std::vector<setAsideUpdateReport> setAside;
};

class updateReportStore {
 public:
  // The store of namespace ns under workspacesRoot (followed when it is a
  // link). Touches no file.
  updateReportStore(const std::string& workspacesRoot, std::string_view ns);

  // "<workspaces root>/.pending-update-reports/v1/<namespace>".
  const std::string& dir() const { return dir_; }
  // dir joined with "unreadable".
  std::string unreadableDir() const;

  // Ensures the directory and writes the state of runtimeID's request
  // updateID, replacing one kept before for the same request. Errors: the
  // directory's ("create update report store: %w", "inspect update report
  // store: %w", "update report store is not a real directory: %s", "secure
  // update report store: %w"), "encode update report: %w", "write update
  // report: %w".
  Status keep(std::string_view runtimeID, std::string_view updateID, const nlohmann::json& result);
  // Every kept state. A ".json" file that is not a regular file, is too
  // large, does not decode or validate, or is not named after its request
  // is set aside (see keptUpdateReportListing); directories and dot names
  // are skipped, and a file gone since the directory was read is left out.
  // A missing directory lists nothing and creates nothing; a directory
  // refused as above, or one that cannot be read, fails as "read update
  // report store: %w".
  Result<keptUpdateReportListing> list();
  // Removes one kept state; a file already gone counts as removed. Errors:
  // the directory's (as for list, a missing one being no error), "remove
  // update report: %w".
  Status remove(const keptUpdateReport& report);

  // How list reads a file; tests make it fail. Set before first use.
  keptReportReader readFile = defaultKeptReportReader();

 private:
  keptReportDir where_;
  std::string dir_;
};

// The file name of a request's kept state.
std::string updateReportFileName(std::string_view runtimeID, std::string_view updateID);

// The store of cfg's daemon identity; null without a workspaces root.
std::shared_ptr<updateReportStore> newUpdateReportStore(const Config& cfg);

}  // namespace kelm::daemon::support
