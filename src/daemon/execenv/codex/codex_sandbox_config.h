#pragma once
// The sandbox block of a task's Codex config.toml: the sandbox mode the
// task's agent runs in. "workspace-write" with network access when the user
// configured Codex's native Windows sandbox (or when that cannot be decided,
// so an unreadable configuration never loosens isolation), and
// "danger-full-access" otherwise, with a warning in the log.
//
// All functions but ensureCodexSandboxConfig are pure; everything is safe for
// concurrent use on different files.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace kelm::daemon::execenv {

// Whether Codex's native Windows sandbox is configured (shared with the Codex
// home preparation).
enum class windowsSandboxState : int {
  kNotConfigured = 0,
  kConfiguredNatively = 1,  // windows.sandbox is "elevated" or "unelevated"
  kUndecidable = 2,         // the configuration cannot be read or understood
};

// The sandbox settings chosen for a task. Reason and Hint go only to the log.
struct codexSandboxPolicy {
  std::string Mode;  // "workspace-write" or "danger-full-access"
  bool NetworkAccess = false;
  std::string Reason;
  std::string Hint;
};

inline constexpr std::string_view kSandboxWorkspaceWrite = "workspace-write";
inline constexpr std::string_view kSandboxDangerFullAccess = "danger-full-access";

// The value trimmed of white space, then of every leading and trailing quote
// (either kind), then of white space: "" is not configured, exactly
// "elevated" or "unelevated" is configured natively, anything else is
// undecidable.
windowsSandboxState classifyWindowsSandboxValue(std::string_view value);

// windows.sandbox of a config.toml text. Undecidable when the text is not
// valid TOML, windows is not a table or windows.sandbox is not a string; an
// absent key is not configured.
windowsSandboxState windowsSandboxFromConfig(std::string_view configText);

// windows.sandbox overrides among extra Codex arguments ("-c k=v",
// "--config=k=v", "-c" then "k = v"); the last override decides, none means
// not configured. A trailing "-c" is ignored.
windowsSandboxState windowsSandboxFromCustomArgs(const std::vector<std::string>& args);

// The policy for a state. An empty platform means "windows"; only Windows
// rules exist, so they apply to every platform.
codexSandboxPolicy codexSandboxPolicyForConfig(std::string_view platform, std::string_view codexVersion,
                                               windowsSandboxState state);

// The sandbox block: sandbox_mode, and the network line only for
// "workspace-write". Reason and hint are not written.
std::string renderKelmManagedBlock(std::string_view mode, bool networkAccess, std::string_view reason,
                                   std::string_view hint);

// content with every sandbox block removed, leading line feeds dropped, and
// the new block in front (followed by one line feed when content remains).
std::string upsertKelmManagedBlock(std::string_view content, std::string_view mode, bool networkAccess,
                                   std::string_view reason, std::string_view hint);

// Drops the user's own sandbox settings, which would contradict or duplicate
// the block: every "sandbox_mode" line (root and every table) and the whole
// [sandbox_workspace_write] table, blank lines and comments included, up to
// the next header. At the root, dotted sandbox_workspace_write.… keys go too.
// Other lines stay byte for byte.
std::string stripLegacySandboxDirectives(std::string_view content);

// Rewrites the sandbox block of the config.toml at path (a missing file is
// empty). User settings are stripped only when the file holds no block yet.
// Writes (mode 0644) only when the bytes change; then warns "codex sandbox:
// running unsandboxed with danger-full-access" for that mode when logger is
// not null. Errors: "read config.toml: …", "write config.toml: …".
Status ensureCodexSandboxConfig(const std::string& path, std::string_view mode, bool networkAccess,
                                std::string_view reason, std::string_view hint, std::string_view codexVersion,
                                const Logger* logger);

}  // namespace kelm::daemon::execenv
