/*
 * Builds a task's Codex home from the user's shared one and works out which Windows sandbox state
 * applies to it. prepareCodexHomeWithOpts drives the work in one pass: config.toml is copied,
 * sanitized, followed to the files it names, and only then given the daemon's own blocks. An error
 * from copying config.toml is carried in a local variable to the sandbox decision, so a lost copy
 * is not mistaken for a setting the user never made. Nothing is kept in memory between calls; a
 * later call works from what it finds on disk.
 */
#include "daemon/execenv/codex/codex_home.h"

#include <cstdlib>
#include <system_error>

#include "base/gofmt.h"
#include "daemon/execenv/codex/codex_features_config.h"
#include "daemon/execenv/codex/codex_managed_block.h"
#include "daemon/execenv/codex/codex_models_cache.h"
#include "daemon/execenv/codex/codex_referenced_files.h"
#include "daemon/execenv/codex/codex_session_store.h"
#include "daemon/execenv/codex/codex_user_skills.h"
#include "daemon/execenv/worktree/file_links.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/remove_all.h"

namespace kelm::daemon::execenv {

std::string resolveSharedCodexHome() {
  if (std::string env = platform::Getenv("CODEX_HOME"); !env.empty()) {
    // A value that cannot be made absolute is no error here; control falls through to the home
    // directory below.
    if (auto abs = platform::AbsPath(env)) return *abs;
  }
  // An empty home directory counts as none, so the path is not built without a base.
  if (auto home = platform::UserHomeDir(); home && !home->empty()) return platform::JoinPath({*home, ".codex"});
  return platform::JoinPath({platform::TempDir(), ".codex"});
}

sharedCodexConfigState statSharedCodexConfig(const std::string& sharedCodexHome) {
  if (sharedCodexHome.empty()) return sharedCodexConfigState::kAbsent;
  auto info = platform::Stat(platform::JoinPath({sharedCodexHome, "config.toml"}));
  if (info) return sharedCodexConfigState::kPresent;
  // Only a not-exist error proves absence. Any other failure stays unknown, which keeps
  // classifyPerTaskWindowsSandbox from reading it as "nothing configured".
  if (platform::IsNotExist(info.error())) return sharedCodexConfigState::kAbsent;
  return sharedCodexConfigState::kUnknown;
}

windowsSandboxState classifyPerTaskWindowsSandbox(const std::string& configPath, const Error& copyErr,
                                                  sharedCodexConfigState shared) {
  // Tested before the file is read: after a failed copy, whatever lies at configPath need not
  // match the user's current setting.
  if (copyErr) return windowsSandboxState::kUndecidable;
  auto text = platform::ReadFile(configPath, kCodexConfigReadLimit);
  if (text) return windowsSandboxFromConfig(*text);
  // A missing copy is only "not configured" when there was nothing to copy;
  // otherwise the user's setting may be exactly what went missing.
  if (platform::IsNotExist(text.error()) && shared == sharedCodexConfigState::kAbsent) {
    return windowsSandboxState::kNotConfigured;
  }
  return windowsSandboxState::kUndecidable;
}

windowsSandboxState resolveWindowsSandboxState(const std::string& configPath, const Error& copyErr,
                                               sharedCodexConfigState shared,
                                               const std::vector<std::string>& customArgs, const Logger* logger) {
  const windowsSandboxState fromFile = classifyPerTaskWindowsSandbox(configPath, copyErr, shared);
  const windowsSandboxState fromArgs = windowsSandboxFromCustomArgs(customArgs);
  windowsSandboxState state = windowsSandboxState::kNotConfigured;
  // Doubt in one source outranks a clear answer from the other: a file with a native sandbox and
  // an argument that cannot be interpreted give undecidable, not configured natively.
  if (fromFile == windowsSandboxState::kUndecidable || fromArgs == windowsSandboxState::kUndecidable) {
    state = windowsSandboxState::kUndecidable;
  } else if (fromFile == windowsSandboxState::kConfiguredNatively ||
             fromArgs == windowsSandboxState::kConfiguredNatively) {
    state = windowsSandboxState::kConfiguredNatively;
  }
  if (state == windowsSandboxState::kUndecidable && logger != nullptr) {
    logger->Error(
        "codex sandbox: cannot determine Windows native sandbox config; keeping workspace-write and refusing to "
        "loosen to danger-full-access",
        {{"config_file", configPath}});
  }
  return state;
}

void logCodexAuthState(const std::string& authPath, const Logger& logger) {
  // Lstat looks at the entry itself, so a link whose target is gone is still reported as a link
  // and not as absent.
  auto info = platform::Lstat(authPath);
  if (!info) {
    logger.Info("execenv: codex auth.json absent", {{"path", authPath}, {"error", info.error()}});
    return;
  }
  if (platform::IsLink(*info)) {
    auto target = platform::Readlink(authPath);
    logger.Info("execenv: codex auth.json is symlink", {{"path", authPath}, {"target", target.value_or("")}});
    return;
  }
  logger.Info("execenv: codex auth.json is regular file",
              {{"path", authPath}, {"size", info->size}, {"mtime", FormatRFC3339Nano(info->mtime)}});
}

Result<std::string> resolveCodexConfigPath(std::string_view value, const std::string& baseDir, std::string_view key) {
  if (platform::IsAbsPath(value)) return platform::CleanPath(value);
  if (value.starts_with("~/") || value.starts_with("~\\")) {
    auto home = platform::UserHomeDir();
    // The error names both the key and the quoted value, so the user can find the setting.
    if (!home) return Fail(Wrapf(home.error(), "resolve {} {}: user home", key, Quote(value)));
    // Dropping two characters removes the tilde and the separator: "~/models/c.json" leaves
    // "models/c.json" to join to the home directory.
    return platform::JoinPath({*home, value.substr(2)});
  }
  // A bare "~" ends up here too, because the test above needs a separator after it.
  if (value.starts_with('~')) return Fail(Errorf("{} {} uses unsupported ~user expansion", key, Quote(value)));
  return platform::JoinPath({baseDir, platform::CleanPath(value)});
}

Status prepareCodexHomeWithOpts(const std::string& codexHome, const Logger& logger, const codexHomeOpts& opts) {
  const std::string shared = resolveSharedCodexHome();

  // Has to come before MkdirAll, after which the directory would always exist. A status error
  // other than not-exist counts as an existing home, so no shared models cache is seeded on a
  // guess.
  auto before = platform::Lstat(codexHome);
  const bool homeIsNew = !before && platform::IsNotExist(before.error());
  if (auto st = platform::MkdirAll(codexHome, 0755); !st) return Fail(Wrap(st.error(), "create codex-home dir"));

  if (auto st = prepareCodexSessionsDir(codexHome, shared, logger, opts); !st) {
    logger.Warn("execenv: codex-home sessions dir prepare failed", {{"error", st.error()}});
  }

  const std::string auth = platform::JoinPath({codexHome, "auth.json"});
  if (auto st = ensureSymlink(platform::JoinPath({shared, "auth.json"}), auth); !st) {
    logger.Warn("execenv: codex-home symlink failed", {{"file", "auth.json"}, {"error", st.error()}});
  }
  // Runs even when the link step failed, so the log shows what Codex will really find.
  logCodexAuthState(auth, logger);

  // Stays empty unless the copy of config.toml itself fails; failures of the other two files only
  // produce the warning.
  Error configCopyErr;
  for (std::string_view name : {"config.json", "config.toml", "instructions.md"}) {
    auto st = syncCopiedFile(platform::JoinPath({shared, name}), platform::JoinPath({codexHome, name}));
    if (st) continue;
    logger.Warn("execenv: codex-home sync failed", {{"file", name}, {"error", st.error()}});
    if (name == "config.toml") configCopyErr = st.error();
  }

  const std::string config = platform::JoinPath({codexHome, "config.toml"});
  if (auto st = sanitizeCopiedCodexConfig(config); !st) {
    logger.Warn("execenv: codex-home sanitize config failed", {{"error", st.error()}});
  }

  // Ends the preparation when config.toml names a missing file or is not valid TOML. This happens
  // before the sandbox block is written, so such a home is left half prepared.
  if (auto st = syncCodexReferencedFiles(codexHome, shared); !st) {
    return Fail(Wrap(st.error(), "sync codex config file references"));
  }

  if (auto st = syncCodexModelsCache(codexHome, shared, homeIsNew); !st) {
    logger.Warn("execenv: codex-home models cache sync failed; discarding cache", {{"error", st.error()}});
    // A cache that failed its check may belong to another configuration;
    // Codex must not start on it.
    if (auto removed = platform::RemoveAll(platform::JoinPath({codexHome, kCodexModelsCacheFile})); !removed) {
      // Carries both messages: the sync failure in the text and the removal failure as the wrapped
      // error.
      return Fail(Wrapf(removed.error(), "sync codex models cache: {}; discard unsafe cache", st.error().Message()));
    }
  }

  if (auto st = exposeSharedCodexPluginCache(codexHome, shared); !st) {
    logger.Warn("execenv: codex-home plugin cache exposure failed", {{"error", st.error()}});
  }

  // For other platforms the state keeps this value and the file is not examined, so no undecidable
  // record is logged there.
  windowsSandboxState state = windowsSandboxState::kNotConfigured;
  if (opts.Platform.empty() || opts.Platform == "windows") {
    // Reads config.toml before the next step writes the daemon's sandbox block into the same file.
    state = resolveWindowsSandboxState(config, configCopyErr, statSharedCodexConfig(shared), opts.CustomArgs, &logger);
  }
  const codexSandboxPolicy policy = codexSandboxPolicyForConfig(opts.Platform, opts.CodexVersion, state);
  if (auto st = ensureCodexSandboxConfig(config, policy.Mode, policy.NetworkAccess, policy.Reason, policy.Hint,
                                         opts.CodexVersion, &logger);
      !st) {
    return Fail(Wrap(st.error(), "ensure codex sandbox config"));
  }
  // This and the memory step edit the file the sandbox step has just finished, so the calls must
  // stay sequential. Their failure only warns, while a failed sandbox step has already returned.
  if (auto st = ensureCodexMultiAgentConfig(config, &logger); !st) {
    logger.Warn("execenv: codex-home ensure multi-agent config failed", {{"error", st.error()}});
  }
  if (auto st = ensureCodexMemoryConfig(config, &logger); !st) {
    logger.Warn("execenv: codex-home ensure memory config failed", {{"error", st.error()}});
  }
  return {};
}

}  // namespace kelm::daemon::execenv
