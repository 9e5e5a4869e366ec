/*
 * Filters a custom variable table and layers what remains over an environment the caller has
 * already composed. Both sanitizeAgentEnv and layerCustomEnvAndHermesHome put each entry through
 * isRejectedCustomEnvEntry, so they refuse the same entries; the first drops them silently, the
 * second logs their names. No state is kept between calls.
 */
#include "daemon/task/env/custom_env.h"

#include <array>

namespace kelm::daemon::task {

namespace {

// Entries must be written in upper case: isBlockedEnvKey folds only the name it is given, then
// compares exactly.
constexpr std::array<std::string_view, 14> kBlockedEnvNames = {
    "TMP",        "TEMP",          "USER",   "TERM",           "PATH",
    "HOME",       "SHELL",         "TMPDIR", "CODEX_HOME",     "CURSOR_DATA_DIR",
    "REASONIX_STATE_HOME", "OPENCLAW_CONFIG_PATH", "CURSOR_MCP_AUTH_SOURCE", "OPENCLAW_INCLUDE_ROOTS",
};

std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool asciiLetterOrUnderscore(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

}  // namespace

bool isValidEnvName(std::string_view name) {
  if (name.empty() || !asciiLetterOrUnderscore(name.front())) return false;
  for (char c : name) {
    if (!asciiLetterOrUnderscore(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool isBlockedEnvKey(std::string_view name) {
  std::string upper = upperASCII(name);
  if (upper.starts_with("KELM_")) return true;
  for (std::string_view blocked : kBlockedEnvNames) {
    if (upper == blocked) return true;
  }
  return false;
}

bool isRejectedCustomEnvEntry(std::string_view name, std::string_view value) {
  if (!isValidEnvName(name)) return true;
  if (value.find('\0') != std::string_view::npos) return true;
  return isBlockedEnvKey(name);
}

std::optional<envTable> sanitizeAgentEnv(const envTable* custom) {
  if (custom == nullptr || custom->empty()) return std::nullopt;
  envTable out;
  for (const auto& [name, value] : *custom) {
    if (!isRejectedCustomEnvEntry(name, value)) out.emplace(name, value);
  }
  // When every entry was rejected this is an empty table, not nullopt; nullopt means there was
  // nothing to filter.
  return out;
}

void layerCustomEnvAndHermesHome(envTable& env, const envTable* custom, const std::string& hermesHome,
                                 const Logger* logger) {
  if (custom != nullptr) {
    for (const auto& [name, value] : *custom) {
      if (isRejectedCustomEnvEntry(name, value)) {
        if (logger != nullptr) logger->Warn("custom_env: blocked key skipped", {{"key", name}});
        continue;
      }
      env[name] = value;
    }
  }
  // Set after the loop so that it replaces a custom HERMES_HOME, which is not a reserved name and
  // is therefore accepted above.
  if (!hermesHome.empty()) env["HERMES_HOME"] = hermesHome;
}

}  // namespace kelm::daemon::task
