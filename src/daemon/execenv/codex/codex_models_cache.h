#pragma once
// Codex's models cache in a task's Codex home. "models_cache.json" is only
// valid for the configuration it was made under, so the home keeps a
// binding file recording a fingerprint of the shared configuration: the
// cache lives from turn to turn while the fingerprint holds, is discarded at
// the first preparation after the shared config.json, config.toml or the
// model catalog it names changed, and a brand-new home is seeded with the
// shared home's cache.
//
// The caller holds the environment root's lock; the shared home is only
// read. Safe for concurrent use on different homes.

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelm::daemon::execenv {

inline constexpr std::string_view kCodexModelsCacheFile = "models_cache.json";
inline constexpr std::string_view kCodexModelsCacheBindingFile = ".models_cache_config.sha256";

// Lower-case hex SHA-256 of, from sharedCodexHome: for "config.json" then
// "config.toml", the name, a zero byte, then "missing" and a zero byte for
// a missing file, else its length in decimal digits, a zero byte and its
// bytes; then, when config.toml is present and not empty and names a
// model_catalog_json (trimmed, non-empty), "model_catalog_json", a zero
// byte, the catalog's length, a zero byte and its bytes (the path resolved
// with resolveCodexConfigPath against the shared home).
// Errors: "read codex model cache config <path>: …"; "parse codex model
// cache config <path>: …" (invalid TOML, or a catalog value that is not
// text); the resolver's error; "read model_catalog_json <path>: …" (a
// missing catalog included).
Result<std::string> codexModelsCacheConfigFingerprint(const std::string& sharedCodexHome);

struct CodexModelsCacheBinding {
  std::string fingerprint;  // the file's content, trimmed
  bool present = false;
};

// Reads the binding at path. Missing: not present. Anything that is not a
// regular file (a directory, a link) is removed with everything below it,
// links as links, and counts as not present. Errors: "stat codex models
// cache binding <path>: …", "remove non-regular codex models cache binding
// <path>: …", "read codex models cache binding <path>: …".
Result<CodexModelsCacheBinding> readCodexModelsCacheBinding(const std::string& path);

// Replaces whatever is at path with a new file (0644) holding fingerprint
// and one line feed. Errors: "remove prior codex models cache binding
// <path>: …", "create …", "write …", "close codex models cache binding
// <path>: …".
Status writeCodexModelsCacheBinding(const std::string& path, std::string_view fingerprint);

// Keeps <codexHome>/models_cache.json while the binding equals the shared
// fingerprint (a cache that is not a regular file is removed even then);
// otherwise removes the cache, seeds it from the shared home's cache only
// when the home is new and had neither binding nor cache, and records the
// new fingerprint. Errors: the fingerprint's and the binding's, "stat codex
// models cache <path>: …", "remove non-regular codex models cache <path>:
// …", "remove unbound codex models cache <path>: …", "seed codex models
// cache: …". The caller discards the cache on any error.
Status syncCodexModelsCache(const std::string& codexHome, const std::string& sharedCodexHome, bool homeIsNew);

}  // namespace kelm::daemon::execenv
