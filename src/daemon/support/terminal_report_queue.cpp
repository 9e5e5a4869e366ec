#include "daemon/support/terminal_report_queue.h"

#include "base/hash.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/rooted_dir.h"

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

Result<std::pair<int64_t, int64_t>> terminalReportDirectoryStats(const std::string& dir, std::vector<Error>* errs) {
  auto names = platform::ReadDirNames(dir);
  if (!names) {
    if (platform::IsNotExist(names.error())) return std::pair<int64_t, int64_t>{0, 0};
    return Fail(names.error());
  }
  int64_t count = 0;
  int64_t bytes = 0;
  for (const auto& name : *names) {
    auto info = platform::Lstat(platform::JoinPath({dir, name}));
    if (!info) {
      errs->push_back(Wrapf(info.error(), "stat {}", name));
      continue;
    }
    if (info->IsDir()) continue;
    ++count;
    bytes += info->size;
  }
  return std::pair<int64_t, int64_t>{count, bytes};
}

terminalReportStatsResult terminalReportStats(const terminalReportStore* store) {
  terminalReportStatsResult out;
  if (store == nullptr) return out;
  std::vector<Error> failures;
  auto scan = [&](const std::string& dir, int64_t& count, int64_t& bytes, const char* what) {
    std::vector<Error> errs;
    auto r = terminalReportDirectoryStats(dir, &errs);
    if (!r) errs.insert(errs.begin(), r.error());
    if (!errs.empty()) {
      failures.push_back(Wrap(Join(std::move(errs)), what));
      return;
    }
    count = r->first;
    bytes = r->second;
  };
  scan(store->dir(), out.stats.PendingCount, out.stats.PendingBytes, "scan pending terminal reports");
  scan(platform::JoinPath({store->dir(), "failed"}), out.stats.FailedCount, out.stats.FailedBytes,
       "scan failed terminal reports");
  if (!failures.empty()) out.err = Join(std::move(failures));
  return out;
}

}  // namespace kelm::daemon::support
