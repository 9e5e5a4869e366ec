#pragma once
// The Reasonix agent program's project configuration ("reasonix.toml" in
// the work directory), which denies the agent's "ask" tool for a task.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "daemon/execenv/records/sidecar_manifest.h"

namespace kelm::daemon::execenv {

// The system whose conventions locate the user's Reasonix configuration.
enum class ReasonixOS { Windows, MacOS, Other };

// The environment the task gives the Reasonix process (its variables first,
// then the daemon's own), and the rules that locate Reasonix's user
// configuration through it. Every path is empty when it cannot be
// determined. Reads the process environment and the file system; safe for
// concurrent use.
class reasonixEnv {
 public:
  explicit reasonixEnv(std::optional<std::map<std::string, std::string>> vars, ReasonixOS os = HostOS());
  static ReasonixOS HostOS();

  // The task's value (exact name; under Windows rules also ignoring case),
  // else the daemon's own, else empty.
  std::string lookup(std::string_view name) const;
  // ${NAME} and ${NAME:-default} replaced; other text unchanged.
  std::string expandVars(std::string_view text) const;
  // A directory from a variable: trimmed, expanded, "~" resolved against the
  // user's home, made absolute and cleaned; empty when unset.
  std::string cleanDir(std::string_view name) const;
  std::string userHomeDir() const;
  std::string userConfigDir() const;
  std::string homeDir() const;
  std::string userConfigPath() const;
  std::string legacyOSSupportDir() const;
  std::string legacyUserConfigPath() const;
  std::vector<std::string> legacyXDGConfigPaths() const;
  // The user configuration file to read: the first existing candidate,
  // else userConfigPath (even when missing).
  std::string userConfigLoadPath() const;

 private:
  std::optional<std::map<std::string, std::string>> vars_;
  ReasonixOS os_;
};

// Whether a and b, made absolute and cleaned, are the same text (false when
// either is empty).
bool reasonixSamePath(const std::string& a, const std::string& b);

// The content of reasonix.toml: the managed header, then the permissions
// document restated from the user's configuration at userConfigPath (empty
// or missing: deny = ["ask"] alone). Errors: "read reasonix user config %s:
// %w" and those of reasonixPermissionsDocument (toml_decode.h).
Result<std::string> reasonixProjectConfig(const std::string& userConfigPath);

// Writes workDir/reasonix.toml (0644, recordWriteFile, listed in manifest)
// with reasonixProjectConfig of the user configuration that env locates.
// An empty workDir does nothing. A user configuration that cannot be
// restated, or an existing reasonix.toml, is only a warning on logger and
// writes nothing. Error: "write reasonix.toml: %w" for other write failures.
Status writeReasonixProjectConfig(const std::string& workDir,
                                  const std::optional<std::map<std::string, std::string>>& env,
                                  sidecarManifest* manifest, const Logger& logger);

}  // namespace kelm::daemon::execenv
