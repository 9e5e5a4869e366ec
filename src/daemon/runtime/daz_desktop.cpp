/*
 * Lists places where the daz program may be, ordered from most to least preferred. The system name
 * and environment give an application-data folder; payload roots are found below it, then bin
 * folders below each root, which are sorted and joined with the program names. Folders are checked
 * on disk, but the final program paths are not, so a caller must expect candidates that do not
 * exist. An empty string or list stands for "nothing here" at each stage, which lets the stages
 * chain without error handling.
 */
#include "daemon/runtime/daz_desktop.h"

#include <algorithm>
#include <cstdlib>

#include "base/strings.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/rooted_dir.h"

namespace kelm::daemon {

namespace {

// A folder that cannot be listed looks the same as an empty one. Sorting makes the result
// independent of the order in which the file system returns entries, which matters where a later
// stable sort finds ties.
std::vector<std::string> desktopSortedNames(const std::string& folder) {
  auto names = platform::ReadDirNames(folder);
  if (!names) return {};
  std::sort(names->begin(), names->end());
  return *names;
}

}  // namespace

void sortDazBinDirs(std::vector<dazBinDir>& dirs) {
  std::stable_sort(dirs.begin(), dirs.end(), [](const dazBinDir& a, const dazBinDir& b) {
    if (a.modTime != b.modTime) return a.modTime > b.modTime;
    return a.name > b.name;
  });
}

std::optional<std::string> processEnvLookup(const std::string& name) {
  return platform::LookupEnv(name);
}

// Follows links, unlike the Lstat checks on listed entries: a payload folder must be a real
// folder, while the "bin" or "generations" folder inside it may be a link.
bool isExistingDir(const std::string& path) {
  auto info = platform::Stat(path);
  return info && info->IsDir();
}

std::string dazDesktopAppDataDir(std::string_view system, const envLookupFunc& lookup, const std::string& home) {
  if (system == "darwin") {
    if (home.empty()) return {};
    return platform::JoinPath({home, "Library", "Application Support", "DAZ Desktop"});
  }
  if (system == "windows") {
    // An empty lookup counts as an unset variable; calling an empty std::function would throw.
    std::optional<std::string> appData = lookup ? lookup("APPDATA") : std::nullopt;
    std::string trimmed = appData ? std::string(TrimSpace(*appData)) : std::string();
    if (!trimmed.empty()) return platform::JoinPath({trimmed, "DAZ Desktop"});
    if (home.empty()) return {};
    return platform::JoinPath({home, "AppData", "Roaming", "DAZ Desktop"});
  }
  return {};
}

std::vector<dazBinDir> dazDesktopBinDirsIn(const std::string& folder) {
  std::vector<dazBinDir> out;
  if (folder.empty()) return out;
  for (const auto& name : desktopSortedNames(folder)) {
    // The root's own "bin" is added after the loop; treated as a payload here, a nested bin/bin
    // would be listed as a version named "bin".
    if (name == "bin") continue;
    std::string entry = platform::JoinPath({folder, name});
    // The entry itself, as listed: a link to a folder is not a payload.
    auto info = platform::Lstat(entry);
    if (!info || !info->IsDir()) continue;
    std::string bin = platform::JoinPath({entry, "bin"});
    if (!isExistingDir(bin)) continue;
    // The time is that of the payload folder, not of the "bin" folder inside it.
    out.push_back({bin, name, info->mtime});
  }
  std::string direct = platform::JoinPath({folder, "bin"});
  if (isExistingDir(direct)) out.push_back({direct, "", {}});
  return out;
}

std::vector<std::string> dazDesktopBinDirs(const std::string& folder) {
  auto dirs = dazDesktopBinDirsIn(folder);
  sortDazBinDirs(dirs);
  std::vector<std::string> out;
  for (auto& d : dirs) out.push_back(std::move(d.path));
  return out;
}

std::vector<std::string> dazDesktopPayloadRoots(const std::string& folder, bool versioned) {
  // Returned without looking at the disk; a missing folder simply yields no bin folders in the
  // next stage.
  if (!versioned) return {folder};
  std::vector<std::string> out;
  for (const auto& name : desktopSortedNames(folder)) {
    std::string entry = platform::JoinPath({folder, name});
    auto info = platform::Lstat(entry);
    if (!info || !info->IsDir()) continue;
    std::string generations = platform::JoinPath({entry, "generations"});
    if (isExistingDir(generations)) out.push_back(generations);
  }
  return out;
}

std::vector<std::string> dazDesktopShimCandidates(const std::string& appDataDir,
                                                  const std::vector<std::string>& names) {
  std::vector<std::string> out;
  if (appDataDir.empty() || names.empty()) return out;
  struct layoutRow {
    const char* sub;
    bool versioned;
  };
  // Row order outranks age, as each row is sorted by itself: an old host-commands payload still
  // comes before a newer cli one.
  static constexpr layoutRow kLayouts[] = {{"host-commands", true}, {"cli", false}};
  for (const auto& row : kLayouts) {
    std::vector<dazBinDir> dirs;
    for (const auto& root : dazDesktopPayloadRoots(platform::JoinPath({appDataDir, row.sub}), row.versioned)) {
      auto found = dazDesktopBinDirsIn(root);
      dirs.insert(dirs.end(), found.begin(), found.end());
    }
    // Sorted only after all roots are merged, so the newest payload wins whichever root holds it.
    sortDazBinDirs(dirs);
    for (const auto& d : dirs) {
      // All names for one folder come before the next folder, so a newer "daz.bat" is preferred to
      // an older "daz.exe".
      for (const auto& n : names) out.push_back(platform::JoinPath({d.path, n}));
    }
  }
  return out;
}

std::vector<std::string> dazDesktopBundlePathsFor(std::string_view system, const envLookupFunc& lookup,
                                                  const std::string& home) {
  std::vector<std::string> names;
  if (system == "windows") {
    names = {"daz.exe", "daz.cmd", "daz.bat"};
  } else {
    names = {"daz"};
  }
  auto out = dazDesktopShimCandidates(dazDesktopAppDataDir(system, lookup, home), names);
  if (system == "darwin") {
    constexpr std::string_view kScript =
        "DAZ Desktop.app/Contents/Resources/app.asar.unpacked/node_modules/@deepseek-ai/daz/lib/bin.js";
    out.push_back(platform::JoinPath({"/Applications", kScript}));
    if (!home.empty()) out.push_back(platform::JoinPath({home, "Applications", kScript}));
  }
  return out;
}

std::vector<std::string> defaultDazDesktopCandidates() {
  auto home = platform::UserHomeDir();
  // An unknown home becomes an empty string, which leaves APPDATA as the only source.
  return dazDesktopBundlePathsFor("windows", processEnvLookup, home ? *home : std::string());
}

}  // namespace kelm::daemon
