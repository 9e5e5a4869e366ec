#pragma once
// Finding the `daz` program inside the DAZ desktop application, which
// unpacks versioned payloads into its application-data folder:
//
//   <app data>/host-commands/<anything>/generations/<version>/bin/daz
//   <app data>/host-commands/<anything>/generations/bin/daz
//   <app data>/cli/<version>/bin/daz   and   <app data>/cli/bin/daz
//
// Newer payloads come first. The system name is a parameter ("darwin",
// "windows", anything else) so every system's rules run on any host; the
// file system is always the host's. Unreadable folders and entries are
// passed over: these calls never fail, they give fewer candidates. No
// state; safe for concurrent use.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::daemon {

// Reads one environment variable; nullopt when it is not set.
using envLookupFunc = std::function<std::optional<std::string>(const std::string&)>;

// The process environment as an envLookupFunc.
std::optional<std::string> processEnvLookup(const std::string& name);

// One candidate bin folder.
struct dazBinDir {
  std::string path;  // the bin folder
  std::string name;  // the versioned folder holding it; empty for a direct bin folder
  std::chrono::system_clock::time_point modTime;  // of that versioned folder; zero for a direct one
};

// The application-data folder of the DAZ desktop application, or "":
// darwin: <home>/Library/Application Support/DAZ Desktop (home required);
// windows: $APPDATA/DAZ Desktop when APPDATA is set and not blank, else
// <home>/AppData/Roaming/DAZ Desktop (home required); others: "".
std::string dazDesktopAppDataDir(std::string_view system, const envLookupFunc& lookup, const std::string& home);

// Candidate paths of the daz program, best first: the shim candidates of
// the application-data folder with the system's program names ("daz.exe",
// "daz.cmd", "daz.bat" for windows; "daz" otherwise), then on darwin the
// application bundle's script in /Applications and in <home>/Applications.
std::vector<std::string> dazDesktopBundlePathsFor(std::string_view system, const envLookupFunc& lookup,
                                                  const std::string& home);

// For the "host-commands" layout (versioned) and then the "cli" layout
// (direct): the bin folders of all payload roots, sorted together by
// sortDazBinDirs, each joined with every
// program name in order. Empty for an empty folder or no names.
std::vector<std::string> dazDesktopShimCandidates(const std::string& appDataDir,
                                                  const std::vector<std::string>& names);

// Not versioned: {folder}. Versioned: the "generations" folder of every
// sub-folder that has one, in ascending name order; none when the folder
// cannot be listed.
std::vector<std::string> dazDesktopPayloadRoots(const std::string& folder, bool versioned);

// The bin folders under one payload root, unsorted: every sub-folder other
// than "bin" that holds a "bin" folder (with its name and modification
// time), then the root's own "bin" folder last (empty name, zero time).
std::vector<dazBinDir> dazDesktopBinDirsIn(const std::string& folder);

// The one order of DAZ bin folders, newest installation first: later
// modTime first; equal times by name, greater byte order first (1.2.0
// before 1.10.0); full ties keep their listing order (stable). A direct bin
// folder, with the zero time, comes after every dated one.
void sortDazBinDirs(std::vector<dazBinDir>& dirs);

// dazDesktopBinDirsIn sorted by sortDazBinDirs, as paths.
std::vector<std::string> dazDesktopBinDirs(const std::string& folder);

// The path exists (links followed) and is a directory.
bool isExistingDir(const std::string& path);

// The default of the DAZ-bundle slot: the "windows" rules with the process
// environment and the user's home directory (empty when unknown).
std::vector<std::string> defaultDazDesktopCandidates();

}  // namespace kelm::daemon
