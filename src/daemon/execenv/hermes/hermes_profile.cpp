/*
 * Works out which Hermes home directory applies. ResolveHermesProfile settles on a home, derives
 * its root and, unless the home already decides the matter, turns a profile name into a directory
 * through hermesProfileDir. The name comes from the caller or from the root's "active_profile"
 * file. The environment and that file are read again on every call; only the compiled name pattern
 * is kept. The resulting directory is not checked for existence.
 */
#include "daemon/execenv/hermes/hermes_profile.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>

#include "base/gofmt.h"
#include "base/strings.h"
#include "cli/input/path_resolve.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "base/utf8.h"

namespace kelm::daemon::execenv {

namespace {

// Allows 1 to 64 characters without dots or separators, so a matching name stays a single path
// segment below "profiles".
const RE2& profileNamePattern() {
  static const RE2 re("^[a-z0-9][a-z0-9_-]{0,63}$");
  return re;
}

std::string profileEnv(const char* name) {
  return std::string(TrimSpace(platform::Getenv(name)));
}

// The last element of the parent directory of a cleaned host path.
std::string parentName(const std::string& path) {
  return platform::BaseName(platform::HostPathRules(), platform::DirPath(path));
}

// Falls back to the path as given when links can't be resolved, so comparisons still work on
// unresolved paths.
std::string resolvedOrSame(const std::string& path) {
  auto resolved = cli::ResolveSymlinksBestEffort(path);
  return resolved && !resolved->empty() ? *resolved : path;
}

// An "active_profile" file holds one short name.
constexpr size_t kActiveProfileLimit = 4096;

}  // namespace

// Takes the system and its directories as arguments, so the rules of one platform can be evaluated
// on another. On Windows an empty localAppData is replaced by home\AppData\Local; without a usable
// base the temporary directory serves.
std::string platformDefaultHermesHomeFor(platform::TargetOS os, std::string_view localAppData,
                                         std::string_view home) {
  const platform::PathRules& rules = platform::PathRulesFor(os);
  if (os == platform::TargetOS::Windows) {
    std::string base(TrimSpace(localAppData));
    if (base.empty() && !home.empty()) base = rules.Join(rules.Join(home, "AppData"), "Local");
    if (!base.empty()) return rules.Join(base, "hermes");
  } else if (!home.empty()) {
    return rules.Join(home, ".hermes");
  }
  return rules.Join(platform::TempDir(), ".hermes");
}

std::string platformDefaultHermesHome() {
  std::string lad = platform::Getenv("LOCALAPPDATA");
  auto home = platform::UserHomeDir();
  return platformDefaultHermesHomeFor(platform::HostTargetOS(), lad,
                                      home ? std::string_view(*home) : std::string_view());
}

// Decided on the relative path, not on a string prefix: from /a/b to /a/bc it is ../bc, which is
// not local.
bool isPathUnder(const std::string& base, const std::string& target) {
  // Rel answers with the host's separator: "..\x" on Windows.
  const platform::PathRules& rules = platform::HostPathRules();
  auto rel = rules.Rel(base, target);
  return rel && rules.IsLocal(*rel);
}

// Links are resolved for the comparison only; the returned root keeps the caller's spelling.
// Outside the default home, /srv/h/profiles/work gives /srv/h, and a home not directly below
// "profiles" is its own root.
std::string hermesRootFromHomeFor(const std::string& home, const std::string& defaultHome) {
  if (home.empty()) return defaultHome;
  const std::string realHome = resolvedOrSame(home);
  const std::string realDefault = resolvedOrSame(defaultHome);
  if (realHome == realDefault || isPathUnder(realDefault, realHome)) return defaultHome;
  const std::string cleaned = platform::CleanPath(home);
  if (parentName(cleaned) == "profiles") return platform::DirPath(platform::DirPath(cleaned));
  return home;
}

std::string hermesRootFromHome(const std::string& home) {
  return hermesRootFromHomeFor(home, platformDefaultHermesHome());
}

// An unreadable file, a blank one and the name "default" all give "", meaning no active profile.
std::string readHermesActiveProfile(const std::string& root) {
  auto data =
      platform::ReadRegularFileFollowingLinks(platform::JoinPath({root, "active_profile"}), kActiveProfileLimit);
  if (!data) return {};
  std::string name(TrimSpace(*data));
  if (name == "default") return {};
  return name;
}

Result<HermesProfileDir> hermesProfileDir(const std::string& root, std::string_view name) {
  std::string trimmed(TrimSpace(name));
  if (trimmed.empty()) return Fail(Errorf("hermes profile name cannot be empty"));
  std::string lower = AsciiToLower(trimmed);
  // Must come before the pattern, which "default" also matches: it stands for the root itself, not
  // for profiles/default.
  if (lower == "default") return HermesProfileDir{root, false};
  if (!RE2::FullMatch(lower, profileNamePattern())) {
    return Fail(Errorf("invalid hermes profile name {}", Quote(lower)));
  }
  static constexpr std::string_view kReserved[] = {"hermes", "test", "tmp", "root", "sudo"};
  if (std::find(std::begin(kReserved), std::end(kReserved), lower) != std::end(kReserved)) {
    return Fail(Errorf("hermes profile name {} is reserved", Quote(lower)));
  }
  return HermesProfileDir{platform::JoinPath({root, "profiles", lower}), true};
}

Result<HermesProfileResolution> ResolveHermesProfile(std::string_view home, std::string_view profileName,
                                                     bool profileNamed) {
  std::string h(TrimSpace(home));
  if (h.empty()) h = profileEnv("HERMES_HOME");
  if (h.empty()) h = platformDefaultHermesHome();
  // Made absolute before the root is derived, since the root is compared with the default home by
  // path. On failure the home stays as it was.
  if (auto abs = platform::AbsPath(h)) h = *abs;
  const std::string root = hermesRootFromHome(h);

  std::string name;
  // An empty name that was given explicitly is passed on and fails in hermesProfileDir instead of
  // falling back to the active profile.
  if (profileNamed) {
    name = std::string(profileName);
  } else {
    // A home that is itself a profile directory wins over "active_profile", which is then not
    // read.
    if (parentName(platform::CleanPath(h)) == "profiles") return HermesProfileResolution{h, true};
    name = readHermesActiveProfile(root);
    if (name.empty()) return HermesProfileResolution{h, false};
  }
  auto dir = hermesProfileDir(root, name);
  if (!dir) return Fail(dir.error());
  return HermesProfileResolution{dir->Path, dir->Named};
}

}  // namespace kelm::daemon::execenv
