#pragma once
// Which Hermes home a task's Hermes reads: the home named by HERMES_HOME (the
// agent's custom environment first, then the daemon's), else the platform's
// default home, narrowed to a named profile's directory when one is
// selected (by the agent's launch arguments or by the root's
// "active_profile" file). Named profiles live below the root's "profiles"
// directory; the root is the home that holds "profiles" and
// "active_profile".
//
// Everything here reads at most the "active_profile" file and resolves
// links; nothing is created. All functions are safe for concurrent use
// (they read the process environment, which must not change meanwhile).

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/target_os.h"

namespace kelm::daemon::execenv {

// The default home on os: on Windows localAppData trimmed, or when that is
// empty and home is known, home joined with "AppData" and "Local", then
// joined with "hermes"; on other systems home joined with ".hermes". With
// neither, the system temporary directory joined with ".hermes". Joined
// with os's separator.
std::string platformDefaultHermesHomeFor(platform::TargetOS os, std::string_view localAppData,
                                         std::string_view home);

// platformDefaultHermesHomeFor of this system, LOCALAPPDATA and the user's
// home directory (empty when unknown).
std::string platformDefaultHermesHome();

// The source home of a task.
struct HermesProfileResolution {
  std::string SourceHome;
  // The home is a named profile's directory: preparation then refuses to
  // run on a home that does not exist.
  bool MustExist = false;
};

// home: HERMES_HOME of the agent's custom environment (may be empty);
// profileName/profileNamed: the profile selected by the launch arguments.
// 1. home trimmed, else the daemon's HERMES_HOME trimmed, else the default
//    home; made absolute when possible. Its root is hermesRootFromHome.
// 2. A named profile is looked up with hermesProfileDir below the root.
// 3. Otherwise a home whose parent directory is named "profiles" is itself a
//    profile: (home, true). Else the root's active profile, when it names
//    one, is looked up; without one: (home, false).
// Errors are hermesProfileDir's.
Result<HermesProfileResolution> ResolveHermesProfile(std::string_view home, std::string_view profileName,
                                                     bool profileNamed);

// The root of home: defaultHome when home is empty or, links resolved
// (unresolvable paths kept as given), equal to or below defaultHome; the
// grandparent when home's parent is named "profiles"; else home itself.
std::string hermesRootFromHomeFor(const std::string& home, const std::string& defaultHome);
// hermesRootFromHomeFor with platformDefaultHermesHome.
std::string hermesRootFromHome(const std::string& home);

// Whether target is base or lies below it, lexically: false when no
// relative path exists or it climbs out ("..", "../…").
bool isPathUnder(const std::string& base, const std::string& target);

// The root's "active_profile" content trimmed; empty when it cannot be read
// or says exactly "default".
std::string readHermesActiveProfile(const std::string& root);

// A profile's directory.
struct HermesProfileDir {
  std::string Path;
  bool Named = false;  // false: the root itself ("default")
};
// name trimmed: empty fails with "hermes profile name cannot be empty";
// "default" in any letter case gives (root, false); otherwise the name is
// lower-cased and must match ^[a-z0-9][a-z0-9_-]{0,63}$ ("invalid hermes
// profile name %q") and not be "hermes", "test", "tmp", "root" or "sudo"
// ("hermes profile name %q is reserved"); the result is root/profiles/name.
// The pattern keeps every server- or user-given name one plain path segment.
Result<HermesProfileDir> hermesProfileDir(const std::string& root, std::string_view name);

}  // namespace kelm::daemon::execenv
