#pragma once
// The OpenClaw discovery cache: where a preparation found the user's active
// OpenClaw configuration and what agent list OpenClaw reported, kept for up
// to 60 s in "openclaw-discovery-cache.json" in the profile's directory so
// that a burst of tasks starts OpenClaw once rather than up to five times
// per task. An entry is bound to a fingerprint of the program file, the
// variables that steer OpenClaw's search and the configuration file itself;
// any change there makes it miss at once.
//
// There is no lock: a store writes a private temporary file and renames it
// over the cache file, so readers see one whole file and the last store
// wins. Safe for concurrent use, across processes too.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/log.h"

namespace kelm::daemon::execenv {

inline constexpr std::string_view kOpenclawDiscoveryCacheFile = "openclaw-discovery-cache.json";
inline constexpr std::int64_t kOpenclawDiscoveryCacheVersion = 2;
inline constexpr std::chrono::seconds kOpenclawDiscoveryCacheTTL{60};
// How far in the future a stored time may lie (clocks of two processes).
inline constexpr std::chrono::seconds kOpenclawDiscoveryCacheFutureSkew{1};

// The profile's state directory (cli::ProfileDir), which holds the cache.
// When it cannot be resolved the cache is disabled: "" with the warning
// "execenv: openclaw discovery cache disabled; could not resolve profile
// dir" {profile, error}.
std::string openclawProfileCacheDir(std::string_view profile, const Logger& logger);

// dir joined with "openclaw-discovery-cache.json"; "" when dir is blank.
std::string openclawDiscoveryCachePath(std::string_view dir);

// Where program ("" means "openclaw") is: a name without a path separator
// (POSIX: "/"; Windows: "\") is looked up on PATH; otherwise, or when the
// lookup fails, the text itself.
std::string resolveOpenclawBinPath(std::string_view program);

// NAME=value for OPENCLAW_CONFIG_PATH, OPENCLAW_HOME, OPENCLAW_STATE_DIR,
// CLAWDBOT_CONFIG_PATH, CLAWDBOT_STATE_DIR, HOME and USERPROFILE in that
// order, values untrimmed ("" when unset), joined with NUL characters.
std::string openclawDiscoveryEnvFingerprint();

struct OpenclawDiscoveryFingerprint {
  std::int64_t Version = 0;
  std::string BinPath;
  std::int64_t BinSize = 0;
  std::int64_t BinModTimeNano = 0;
  std::string Env;
  std::string ConfigPath;
  std::int64_t ConfigSize = 0;
  std::int64_t ConfigModTimeNano = 0;
  friend bool operator==(const OpenclawDiscoveryFingerprint&, const OpenclawDiscoveryFingerprint&) = default;
};

// The fingerprint as of now. Errors: "stat openclaw binary: …", "stat
// openclaw active config: …".
Result<OpenclawDiscoveryFingerprint> buildOpenclawDiscoveryFingerprint(std::string_view program,
                                                                        const std::string& activeConfigPath);

struct OpenclawDiscoveryCacheEntry {
  OpenclawDiscoveryFingerprint Fingerprint;
  std::int64_t CachedAtNano = 0;
  std::string ActiveConfigPath;
  // The agent list as stored, raw JSON ("null" included); absent when the
  // member was missing.
  std::optional<std::string> AgentsList;
  std::string AgentsSource;
};

// The entry at cachePath when it is usable for program at now: version 2, a
// configuration path, an agent list, a stored time of 1 s in the future to
// 60 s in the past (bounds included), and a fingerprint equal to one built
// now. Every other case is a silent miss (nullopt): nothing is logged, the
// file stays.
std::optional<OpenclawDiscoveryCacheEntry> loadOpenclawDiscoveryCache(const std::string& cachePath,
                                                                      std::string_view program,
                                                                      std::chrono::system_clock::time_point now);

// Replaces the cache file with an entry for program, activeConfigPath,
// agents (absent: null) and source stamped with now. Does nothing for an
// empty cachePath or activeConfigPath. The directory is created 0700; the
// file is written 0600 under a temporary name
// "openclaw-discovery-cache.json.*" beside it and renamed over; the
// temporary name never outlives the call. Errors: the fingerprint's, and
// "marshal openclaw agents list: …", "marshal openclaw discovery cache: …",
// "create openclaw discovery cache dir: …", "create openclaw discovery
// cache temp: …", "chmod …", "write …", "close openclaw discovery cache
// temp: …", "commit openclaw discovery cache: …".
Status storeOpenclawDiscoveryCache(const std::string& cachePath, std::string_view program,
                                   const std::string& activeConfigPath,
                                   const std::optional<std::vector<nlohmann::json>>& agents,
                                   std::string_view agentsSource, std::chrono::system_clock::time_point now);

// The stored agent list: "" fails with "empty cached agents list"; null is
// an empty list; anything but an array fails with the decoder's error.
Result<std::vector<nlohmann::json>> decodeOpenclawCachedAgentsList(std::string_view raw);

}  // namespace kelm::daemon::execenv
