/*
 * Measures how much disk the daemon's workspace roots take and prints it as a table or JSON.
 * runDaemonDiskUsage reads the flags, refuses bad combinations, picks one root or hands all of
 * them to the aggregate run, and passes them to the scan in the cleanup code. Each scanned report
 * then goes through the same steps: issue statuses are filled in where the output can show them,
 * the list of the chosen view is cut to --top, and the result is printed. Totals come from the
 * scan and are not touched by the cut, which is how the printers notice that rows were dropped. A
 * failed status lookup costs only a warning, while a failed scan ends the command.
 */
#include "daemon/control/disk_usage_command.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/strings.h"
#include "cli/transport/client.h"
#include "cli/command.h"
#include "cli/config.h"
#include "cli/output.h"
#include "cli/input/resolve.h"
#include "cli/transport/server_url.h"
#include "cli/task_context.h"
#include "cli/text_helpers.h"
#include "daemon/api/client.h"
#include "daemon/config.h"
#include "daemon/control/profile_checks.h"
#include "daemon/settings.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/rooted_dir.h"

namespace kelm::daemon {

using cli::formatBytes;
using cleanup::AggregateDiskUsageReport;
using cleanup::DiskUsageReport;

const char* const kDiskUsageLong =
    "Walk the daemon's workspaces root and report disk usage per run or per workspace.\n\n"
    "The default view is per run, largest first; --by-workspace switches to a per-workspace summary and --top N "
    "keeps the largest N entries. --output json prints the whole report.\n\n"
    "By default only the current profile's root is scanned (--workspaces-root scans another one). --all-profiles "
    "aggregates every workspace root (the default root and each root under the profiles directory, including the "
    "desktop application's dedicated root named \"desktop-\" followed by the host name) with a per-root breakdown "
    "and a grand total; --top then applies within each root, and --workspaces-root is refused.\n\n"
    "Bytes are split into the total and the artifact-cleanable subset (node_modules, .next and .turbo by default, "
    "overridable through KELM_GC_ARTIFACT_PATTERNS, plus the Codex sandbox binaries the daemon installs), matching "
    "what garbage collection reclaims. A .git directory counts toward the total but never toward the artifact "
    "subset, since garbage collection frees it only together with the whole run directory. Symbolic links are never "
    "followed. The repository cache (.repos) is reported on its own line.\n\n"
    "The STATUS column shows the status of each directory's issue and needs the server: it is left blank when the "
    "machine is offline, logged out or the request fails, while the rest still prints. --by-workspace has no STATUS "
    "column and makes no request unless --output json is also given.\n\n"
    "The command reads the workspaces root directly, so the daemon need not be running.";

namespace {

constexpr const char* kTaskWorkspacesRootEnv = "KELM_TASK_WORKSPACES_ROOT";
// Applied after sorting, so the limit drops the roots with the fewest runs.
constexpr size_t kMaxSuggestions = 5;

// 100 times a ratio with one decimal; a negative or undefined ratio is 0.
std::string percent(double ratio) {
  // NaN compares false with everything, so the test for a negative ratio alone would let it
  // through to the formatter. A ratio of 0.25 prints as "25.0%".
  if (std::isnan(ratio) || ratio < 0) return "0.0%";
  return fmt::format("{:.1f}%", ratio * 100);
}

// Directory order is unspecified, so the names are sorted to keep the output stable between runs.
// A directory that can't be read gives an empty list, which callers treat like an empty directory.
std::vector<std::string> listSortedNames(const std::string& dir) {
  auto names = platform::ReadDirNames(dir);
  if (!names) return {};
  std::sort(names->begin(), names->end());
  return std::move(*names);
}

// Lstat looks at the entry itself, so a symbolic link to a directory is not a directory here. The
// walks built on this therefore never descend through a link.
bool isDir(const std::string& path) {
  auto st = platform::Lstat(path);
  return st && st->IsDir();
}

// A variable holding only white space comes back empty and so counts as unset.
std::string diskUsageEnv(const char* name) {
  return std::string(TrimSpace(platform::Getenv(name)));
}

// Keeps the first rows and drops the tail, so the rows must already be sorted largest first. A top
// of 0 keeps everything. The sign is tested before the cast, since a negative value would turn
// into a huge unsigned one.
template <class T>
void cutTo(std::vector<T>& rows, int64_t top) {
  if (top > 0 && rows.size() > static_cast<size_t>(top)) rows.resize(static_cast<size_t>(top));
}

// Cuts only the list of the view being shown; the other list and the totals stay as scanned. The
// table printers compare the list's length with the total count to choose between the "Showing
// top" footer and the plain one, so the totals must not be adjusted here.
void cutReport(DiskUsageReport& r, bool byWorkspace, int64_t top) {
  if (byWorkspace) {
    cutTo(r.Workspaces, top);
  } else {
    cutTo(r.Tasks, top);
  }
}

Status printJSON(std::ostream& w, const nlohmann::ordered_json& j) { return cli::PrintJSON(w, j); }

// The offset belongs to the time passed in, not to the present moment, because a zone's offset can
// change over the year.
std::chrono::seconds localOffset(SysTime t) { return LocalUTCOffset(t); }

}  // namespace

void addDaemonDiskUsageFlags(cli::Command& cmd) {
  auto& f = cmd.Flags();
  f.Bool("by-workspace", "", false, "Aggregate output by workspace instead of by run");
  // The default is false although this is the default view. That lets runDaemonDiskUsage tell an
  // explicit --by-task from none and refuse it together with --by-workspace.
  f.Bool("by-task", "", false, "Per-run view (default; mutually exclusive with --by-workspace)");
  f.Int("top", "", 0, "Keep only the largest N entries (per root in --all-profiles mode)");
  f.String("output", "", "table", "Output format: table or json");
  f.String("workspaces-root", "", "", "Override the workspaces root path (default: same as the daemon)");
  f.Bool("all-profiles", "", false,
         "Scan every workspace root (default root + all ~/.kelm/profiles/* roots, incl. the Desktop app's) and report "
         "a combined total");
}

// ---- scope and roots ----------------------------------------------------------

Status checkTaskDiskUsageScope(const std::string& profile, const std::string& workspacesRoot, bool allProfiles) {
  if (allProfiles) return Fail(Errorf("daemon disk-usage --all-profiles is not available inside a daemon-managed task"));
  if (!workspacesRoot.empty()) {
    return Fail(Errorf("daemon disk-usage --workspaces-root is not available inside a daemon-managed task"));
  }
  // The check is on the resolved profile, so any non-empty name is refused, whatever
  // resolveProfile took it from.
  if (!profile.empty()) return Fail(Errorf("daemon disk-usage --profile is not available inside a daemon-managed task"));
  return {};
}

Result<std::string> resolveDiskUsageRoot(bool inTask, const std::string& profile, const std::string& flagValue) {
  if (!inTask) return resolveWorkspacesRootForProfile(profile, flagValue);
  // Inside a task neither profile nor flagValue is looked at. The command has already refused
  // non-empty ones through checkTaskDiskUsageScope, so nothing the user passed is dropped
  // silently.
  const std::string root = diskUsageEnv(kTaskWorkspacesRootEnv);
  if (root.empty()) {
    return Fail(Errorf("daemon-managed task requires the daemon-injected workspaces root in {}", kTaskWorkspacesRootEnv));
  }
  if (!platform::IsAbsPath(root)) return Fail(Errorf("{} must be an absolute path", kTaskWorkspacesRootEnv));
  return platform::CleanPath(root);
}

bool samePath(const std::string& a, const std::string& b) {
  // Two empty paths are not the same, so a root that is unknown never matches another unknown one.
  if (a.empty() || b.empty()) return false;
  auto absA = platform::AbsPath(a);
  auto absB = platform::AbsPath(b);
  // If either side can't be made absolute, both are compared as written; mixing one absolute and
  // one raw form would make equal relative paths differ.
  if (!absA || !absB) return a == b;
  return *absA == *absB;
}

std::vector<cleanup::DiskUsageRoot> enumerateDiskUsageRoots() {
  std::vector<cleanup::DiskUsageRoot> roots;
  // A default root that can't be resolved is left out and the profiles are still listed. The empty
  // profile name marks this entry, and the printer shows it as "default".
  if (auto def = resolveWorkspacesRootForProfile("", "")) roots.push_back({"", *def});
  auto profiles = profilesRootDir();
  if (!profiles) return roots;
  for (const auto& name : listSortedNames(*profiles)) {
    // Stray files in the profiles directory are passed over, and so are symbolic links, because
    // isDir does not follow them.
    if (!isDir(platform::JoinPath({*profiles, name}))) continue;
    auto root = resolveWorkspacesRootForProfile(name, "");
    if (!root) continue;
    // Two profiles can resolve to the same root. Listing it once keeps its bytes from being
    // counted twice in the grand total; the entry listed first keeps the root, so the default
    // profile wins over a named one.
    bool listed = std::any_of(roots.begin(), roots.end(), [&](const auto& r) { return samePath(r.Root, *root); });
    // A root may be a link to a directory (the person's own setting); the
    // scan below it still never follows links.
    if (listed || !platform::RootedDir::Open(*root)) continue;
    roots.push_back({name, *root});
  }
  return roots;
}

// ---- statuses -------------------------------------------------------------------

cleanup::ParentStatusLookup newParentStatusFetcher(cli::Command& cmd, const std::string& profile) {
  // Each early return below gives an empty function, which fillDiskUsageParentStatuses takes as
  // "no lookup possible" and skips without a warning. Being logged out is a normal state for this
  // command, not an error.
  auto cfg = cli::LoadCLIConfigForProfile(profile);
  if (!cfg) return {};
  const std::string token(TrimSpace(cfg->Token));
  if (token.empty()) return {};
  std::string server = resolveDaemonServerURL(cmd, profile);
  if (server.empty()) server = kDefaultServerURL;
  auto base = cli::NormalizeServerBaseURL(server);
  if (!base) return {};
  auto client = NewClient(*base);
  client->SetToken(token);
  // The lookup is called after this function has returned, so client is captured by value; a
  // reference would dangle.
  return [client](const Context& ctx, const std::string& workspaceID,
                  const std::vector<std::string>& ids) -> Result<std::map<std::string, std::string>> {
    auto checks = client->GetIssueGCChecks(ctx, workspaceID, ids);
    // Only a failure of the request as a whole fails the lookup. Trouble with a single issue is
    // handled in the loop below.
    if (!checks) return Fail(checks.error());
    std::map<std::string, std::string> out;
    for (const auto& [id, check] : *checks) {
      // An issue whose check failed or that was not found is left out of the map, so one bad id
      // does not cost the others their status.
      if (!check.Err && check.Found) out[id] = check.Status;
    }
    return out;
  };
}

void fillDiskUsageParentStatuses(cli::Command& cmd, const std::string& profile, DiskUsageReport* report,
                                 std::ostream& err) {
  auto lookup = newParentStatusFetcher(cmd, profile);
  if (!lookup) return;
  // The context has to stay live until ResolveParentStatuses returns, so cancel is called right
  // after it and before the error is reported.
  auto [ctx, cancel] = cli::APIContext();
  Error e = cleanup::ResolveParentStatuses(ctx, report, lookup);
  cancel();
  if (e) err << "warning: could not resolve issue statuses, STATUS column may be blank: " << e.Message() << "\n";
}

// ---- the command ----------------------------------------------------------------

namespace {

// The parsed flags, filled once by runDaemonDiskUsage and read-only afterwards.
struct diskUsageOptions {
  bool inTask = false;
  std::string profile;
  bool byWorkspace = false;
  // Used only to refuse the combination with byWorkspace; the per-run view is chosen by
  // byWorkspace being false.
  bool byTask = false;
  int64_t top = 0;
  // True only for the exact value "json"; any other --output value gives the table.
  bool json = false;
  std::string workspacesRoot;
  bool allProfiles = false;
};

// The --all-profiles run: one scan over all roots, then statuses and the cut for each root by
// itself, so --top 3 with two roots can leave up to six rows. The profile in the options is not
// read here; each root brings its own.
Status runDaemonDiskUsageAggregate(cli::Command& cmd, const diskUsageOptions& o) {
  const auto patterns = patternsFromEnv("KELM_GC_ARTIFACT_PATTERNS", cleanup::DefaultArtifactPatterns());
  auto agg = cleanup::ScanDiskUsageRoots(enumerateDiskUsageRoots(), patterns);
  if (!agg) return Fail(agg.error());
  for (auto& root : agg->Roots) {
    // The workspace table has no STATUS column, so the requests are saved unless JSON is printed.
    // Each root is looked up with its own profile, since the saved token belongs to a profile.
    if (!o.byWorkspace || o.json) fillDiskUsageParentStatuses(cmd, root.Profile, &root.Report, cmd.ErrOrStderr());
    // Comes after the statuses are filled, so rows that are about to be dropped are looked up as
    // well.
    cutReport(root.Report, o.byWorkspace, o.top);
  }
  if (o.json) return printJSON(cmd.OutOrStdout(), AggregateDiskUsageReportJSON(*agg, localOffset(agg->GeneratedAt)));
  printAggregateDiskUsage(cmd.OutOrStdout(), o.byWorkspace, *agg);
  return {};
}

}  // namespace

Status runDaemonDiskUsage(cli::Command& cmd) {
  diskUsageOptions o;
  // Whether this runs inside a task is settled first, because it decides which flags are allowed,
  // where the root comes from and whether the server is asked at all.
  o.inTask = cli::inDaemonManagedExecutionContext();
  o.profile = cli::resolveProfile(cmd);
  auto& f = cmd.Flags();
  o.byWorkspace = f.GetBool("by-workspace").value_or(false);
  o.byTask = f.GetBool("by-task").value_or(false);
  o.top = f.GetInt("top").value_or(0);
  o.json = f.GetString("output").value_or("") == "json";
  o.workspacesRoot = f.GetString("workspaces-root").value_or("");
  o.allProfiles = f.GetBool("all-profiles").value_or(false);

  if (o.inTask) {
    if (auto st = checkTaskDiskUsageScope(o.profile, o.workspacesRoot, o.allProfiles); !st) return st;
  }
  if (o.byWorkspace && o.byTask) return Fail(Errorf("--by-workspace and --by-task are mutually exclusive"));
  // Refused here because cutTo would take a negative value as "keep everything".
  if (o.top < 0) return Fail(Errorf("--top must be a non-negative integer"));
  if (o.allProfiles) {
    if (!o.workspacesRoot.empty()) return Fail(Errorf("--all-profiles and --workspaces-root are mutually exclusive"));
    return runDaemonDiskUsageAggregate(cmd, o);
  }

  auto root = resolveDiskUsageRoot(o.inTask, o.profile, o.workspacesRoot);
  if (!root) return Fail(Wrap(root.error(), "resolve workspaces root"));
  const auto patterns = patternsFromEnv("KELM_GC_ARTIFACT_PATTERNS", cleanup::DefaultArtifactPatterns());
  auto report = cleanup::ScanDiskUsage(*root, patterns);
  if (!report) return Fail(report.error());
  // Inside a task no status is requested, whatever the view or output, so the STATUS column shows
  // "-" for runs without one.
  if (!o.inTask && (!o.byWorkspace || o.json)) {
    fillDiskUsageParentStatuses(cmd, o.profile, &*report, cmd.ErrOrStderr());
  }
  cutReport(*report, o.byWorkspace, o.top);
  // JSON returns before the hint about other roots is printed, so standard output holds a single
  // JSON document.
  if (o.json) return printJSON(cmd.OutOrStdout(), DiskUsageReportJSON(*report, localOffset(report->GeneratedAt)));
  std::ostream& out = cmd.OutOrStdout();
  if (o.byWorkspace) {
    printDiskUsageWorkspaceTable(out, *report);
  } else {
    printDiskUsageTaskTable(out, *report);
  }
  printDiskUsageOtherRootsHint(out, o.profile, o.workspacesRoot, o.inTask, *report);
  return {};
}

// ---- the text report -------------------------------------------------------------

std::string formatAge(int64_t s) {
  // Without this a negative age would fall through to the last line and print as, for example,
  // "-5s".
  if (s <= 0) return "0s";
  // Shows the two largest units and drops the rest without rounding. 90061 seconds are 1 day with
  // 3661 left over, and 3661 / 3600 is 1, so the result is "1d 1h" and the remaining 61 seconds
  // are not shown.
  if (s >= 86400) return fmt::format("{}d {}h", s / 86400, (s % 86400) / 3600);
  if (s >= 3600) return fmt::format("{}h {}m", s / 3600, (s % 3600) / 60);
  if (s >= 60) return fmt::format("{}m {}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

// Looks at exactly two levels and reads no sizes, which makes it far cheaper than a scan and fit
// for a mere hint. Plain files and links at either level are not counted.
int64_t countDiskUsageTaskDirs(const std::string& root) {
  int64_t n = 0;
  for (const auto& ws : listSortedNames(root)) {
    // The repository cache is itself a directory with directories inside, so ".repos/ws" would
    // otherwise count as a run.
    if (ws == ".repos") continue;
    const std::string wsDir = platform::JoinPath({root, ws});
    if (!isDir(wsDir)) continue;
    for (const auto& task : listSortedNames(wsDir)) {
      if (isDir(platform::JoinPath({wsDir, task}))) ++n;
    }
  }
  return n;
}

void printRepoCacheLine(std::ostream& w, const DiskUsageReport& r) {
  // The line is left out only when both numbers are 0, so a cached repository of 0 bytes is still
  // reported.
  if (r.RepoCacheCount == 0 && r.RepoCacheSizeBytes == 0) return;
  w << fmt::format(
      "Repo cache (.repos): {} across {} repo(s), not included above. Evicted once a repo is unused for "
      "KELM_GC_REPO_TTL and no longer attached to a workspace.\n",
      formatBytes(r.RepoCacheSizeBytes), r.RepoCacheCount);
}

void printDiskUsageTaskTable(std::ostream& w, const DiskUsageReport& r) {
  w << "Workspaces root: " << r.WorkspacesRoot << "\n";
  // The scan's total decides, not the length of the row list. The cache line is printed here too,
  // since a root without runs can still hold mirrors.
  if (r.TotalTaskCount == 0) {
    w << "(no run directories)\n";
    printRepoCacheLine(w, r);
    return;
  }
  std::vector<std::vector<std::string>> rows;
  // These sums cover only the rows printed, and are needed when --top cut the list. With rows of
  // 2048 and 1024 bytes out of 4096 scanned, the footer says "Displayed: 3.0 KiB" beside "Scan
  // total: 4.0 KiB".
  int64_t shownSize = 0;
  int64_t shownArtifacts = 0;
  for (const auto& t : r.Tasks) {
    rows.push_back({t.WorkspaceShort + "/" + t.TaskShort, t.Kind, t.ParentStatus.empty() ? "-" : t.ParentStatus,
                    formatAge(t.AgeSeconds), formatBytes(t.SizeBytes), formatBytes(t.ArtifactSizeBytes)});
    shownSize += t.SizeBytes;
    shownArtifacts += t.ArtifactSizeBytes;
  }
  cli::PrintTable(w, {"PATH", "KIND", "STATUS", "AGE", "SIZE", "ARTIFACTS"}, rows);
  // Fewer rows than the scan counted means the list was cut. The size is cast so that the
  // comparison stays between signed numbers.
  if (static_cast<int64_t>(r.Tasks.size()) < r.TotalTaskCount) {
    w << fmt::format(
        "\nShowing top {} of {} run(s). Displayed: {} ({} artifacts). Scan total: {} ({} artifacts, {} "
        "reclaimable).\n",
        r.Tasks.size(), r.TotalTaskCount, formatBytes(shownSize), formatBytes(shownArtifacts),
        formatBytes(r.TotalSizeBytes), formatBytes(r.TotalArtifactSizeBytes), percent(r.TotalArtifactRatio));
  } else {
    w << fmt::format("\nTotal: {} across {} run(s); {} reclaimable as artifacts ({}).\n", formatBytes(r.TotalSizeBytes),
                     r.TotalTaskCount, formatBytes(r.TotalArtifactSizeBytes), percent(r.TotalArtifactRatio));
  }
  printRepoCacheLine(w, r);
}

void printDiskUsageWorkspaceTable(std::ostream& w, const DiskUsageReport& r) {
  w << "Workspaces root: " << r.WorkspacesRoot << "\n";
  if (r.TotalWorkspaceCount == 0) {
    w << "(no workspaces)\n";
    printRepoCacheLine(w, r);
    return;
  }
  std::vector<std::vector<std::string>> rows;
  int64_t shownSize = 0;
  int64_t shownArtifacts = 0;
  for (const auto& ws : r.Workspaces) {
    // The ratio in a row is the workspace's own, while the footer uses the one for the whole root.
    // An undefined row ratio prints as "0.0%".
    rows.push_back({ws.WorkspaceShort, fmt::format("{}", ws.TaskCount), formatBytes(ws.SizeBytes),
                    formatBytes(ws.ArtifactSizeBytes), percent(ws.ArtifactRatio), formatAge(ws.OldestAgeSeconds)});
    shownSize += ws.SizeBytes;
    shownArtifacts += ws.ArtifactSizeBytes;
  }
  cli::PrintTable(w, {"WORKSPACE", "TASKS", "SIZE", "ARTIFACTS", "ARTIFACT %", "OLDEST"}, rows);
  // The same test as in the run table, here against the workspace count, so the footer follows the
  // list this view actually shows.
  if (static_cast<int64_t>(r.Workspaces.size()) < r.TotalWorkspaceCount) {
    w << fmt::format(
        "\nShowing top {} of {} workspace(s). Displayed: {} ({} artifacts). Scan total: {} ({} artifacts, {} "
        "reclaimable).\n",
        r.Workspaces.size(), r.TotalWorkspaceCount, formatBytes(shownSize), formatBytes(shownArtifacts),
        formatBytes(r.TotalSizeBytes), formatBytes(r.TotalArtifactSizeBytes), percent(r.TotalArtifactRatio));
  } else {
    w << fmt::format("\nTotal: {} across {} workspace(s); {} reclaimable as artifacts ({}).\n",
                     formatBytes(r.TotalSizeBytes), r.TotalWorkspaceCount, formatBytes(r.TotalArtifactSizeBytes),
                     percent(r.TotalArtifactRatio));
  }
  printRepoCacheLine(w, r);
}

void printAggregateDiskUsage(std::ostream& w, bool byWorkspace, const AggregateDiskUsageReport& r) {
  w << fmt::format("Scanned {} workspace root(s).\n", r.Roots.size());
  // Each root goes through the single-root printers, so it carries its own footer and cache line
  // under its heading.
  for (const auto& root : r.Roots) {
    w << "\n[" << (root.Profile.empty() ? std::string("default") : root.Profile) << "]\n";
    if (byWorkspace) {
      printDiskUsageWorkspaceTable(w, root.Report);
    } else {
      printDiskUsageTaskTable(w, root.Report);
    }
  }
  // Built from the aggregate's own totals, so it covers everything scanned even when --top
  // shortened the tables above.
  w << fmt::format("\nGrand total: {} across {} run(s) in {} root(s); {} reclaimable as artifacts ({}).\n",
                   formatBytes(r.TotalSizeBytes), r.TotalTaskCount, r.Roots.size(),
                   formatBytes(r.TotalArtifactSizeBytes), percent(r.TotalArtifactRatio));
  if (r.TotalRepoCacheCount > 0 || r.TotalRepoCacheSizeBytes > 0) {
    w << fmt::format("Repo cache (.repos): {} across {} repo(s) in all roots, not included above.\n",
                     formatBytes(r.TotalRepoCacheSizeBytes), r.TotalRepoCacheCount);
  }
}

std::vector<diskUsageProfileSuggestion> diskUsageProfileSuggestions(const std::string& profile,
                                                                    const std::string& scannedRoot) {
  std::vector<diskUsageProfileSuggestion> out;
  // When the default profile is shown, its root is the one scanned, so it is considered only for a
  // named profile.
  if (!profile.empty()) {
    if (auto def = resolveWorkspacesRootForProfile("", ""); def && !samePath(*def, scannedRoot)) {
      if (int64_t n = countDiskUsageTaskDirs(*def); n > 0) out.push_back({"", "kelm daemon disk-usage", *def, n});
    }
  }
  auto profiles = profilesRootDir();
  if (!profiles) return out;
  // Order does not matter here, because the sort at the end compares run counts and then profile
  // names, and no two directories share a name.
  auto names = platform::ReadDirNames(*profiles);
  if (!names) return out;
  for (const auto& name : *names) {
    if (name == profile || !isDir(platform::JoinPath({*profiles, name}))) continue;
    auto root = resolveWorkspacesRootForProfile(name, "");
    // A profile that shares the scanned root is skipped, since its runs are already in the report.
    if (!root || samePath(*root, scannedRoot)) continue;
    if (int64_t n = countDiskUsageTaskDirs(*root); n > 0) {
      // Quoting lets the command be pasted into a shell even when the profile name holds a space
      // or an apostrophe.
      out.push_back({name, "kelm --profile " + shellQuoteArg(name) + " daemon disk-usage", *root, n});
    }
  }
  // On equal counts the default profile comes first, because its empty name sorts before all
  // others.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.TaskCount != b.TaskCount) return a.TaskCount > b.TaskCount;
    return a.Profile < b.Profile;
  });
  // Must follow the sort. Stopping the loop at five entries would keep whichever profiles were
  // read first rather than the busiest.
  if (out.size() > kMaxSuggestions) out.resize(kMaxSuggestions);
  return out;
}

void printDiskUsageOtherRootsHint(std::ostream& w, const std::string& profile, const std::string& workspacesRootFlag,
                                  bool inTask, const DiskUsageReport& r) {
  // Returning early also saves the walk through the other roots. A caller who named a root, or who
  // is confined to a task's root, has no use for the others.
  if (!workspacesRootFlag.empty() || inTask) return;
  auto suggestions = diskUsageProfileSuggestions(profile, r.WorkspacesRoot);
  if (suggestions.empty()) return;
  w << "\nOther workspace roots contain run directories:\n";
  for (const auto& s : suggestions) {
    // The "#" starts a shell comment, so the whole line can be pasted and the root and run count
    // after it are ignored.
    w << fmt::format("  {}  # {} ({} run{})\n", s.Command, s.Root, s.TaskCount, s.TaskCount == 1 ? "" : "s");
  }
  w << "Run 'kelm daemon disk-usage --all-profiles' for a combined total across all roots.\n";
}

}  // namespace kelm::daemon
