#include "daemon/support/terminal_report_queue.h"

#include "base/hash.h"
#include "base/strings.h"
#include "platform/path.h"

namespace kelm::daemon::support {

std::string terminalReportStore::dir() const { return platform::JoinPath({root, ns}); }

std::string terminalReportNamespace(std::string_view serverBaseURL, std::string_view profile,
                                    std::string_view daemonID) {
  while (!serverBaseURL.empty() && serverBaseURL.back() == '/') serverBaseURL.remove_suffix(1);
  std::string key;
  key.reserve(serverBaseURL.size() + profile.size() + daemonID.size() + 2);
  key.append(serverBaseURL).push_back('\0');
  key.append(profile).push_back('\0');
  key.append(daemonID);
  Sha256Digest sum = Sha256(key);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), 16));
}

std::shared_ptr<terminalReportStore> newTerminalReportStore(const Config& cfg) {
  std::string root = std::string(TrimSpace(cfg.WorkspacesRoot));
  if (root.empty()) return nullptr;
  auto s = std::make_shared<terminalReportStore>();
  // The configured root, not the trimmed one: a root with blanks at its
  // ends is still the directory the rest of the daemon uses.
  s->root = platform::JoinPath({cfg.WorkspacesRoot, ".pending-terminal-reports", "v1"});
  s->ns = terminalReportNamespace(cfg.ServerBaseURL, cfg.Profile, cfg.DaemonID);
  return s;
}

}  // namespace kelm::daemon::support
