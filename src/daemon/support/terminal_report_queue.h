#pragma once
// The durable queue of terminal task reports: a report is written here
// before it is sent and removed once the server accepted it, so a report
// that could not be delivered survives a restart and is replayed. Only the
// store's location is settled here; its reading and writing land with the
// queue and its replay worker.

#include <memory>
#include <string>
#include <string_view>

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

// The first 16 bytes, in lower-case hex, of the SHA-256 over the server base
// URL without trailing "/", a NUL, the profile name, a NUL and the daemon
// id. The NULs keep ("a", "bc") and ("ab", "c") apart.
std::string terminalReportNamespace(std::string_view serverBaseURL, std::string_view profile,
                                    std::string_view daemonID);

// No store (null) when cfg.WorkspacesRoot is blank after trimming; else
// the store for cfg's server, profile and daemon id. Touches no file.
std::shared_ptr<terminalReportStore> newTerminalReportStore(const Config& cfg);

}  // namespace kelm::daemon::support
