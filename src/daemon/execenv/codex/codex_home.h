#pragma once
// The Codex home of a task and the user's own (shared) Codex home it is
// derived from. The session stores below the shared home live in
// codex_session_store.h; the links and copies in file_links.h.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "daemon/execenv/codex/codex_sandbox_config.h"

namespace kelm::daemon::execenv {

// The options of one preparation of a task's Codex home, passed by value.
struct codexHomeOpts {
  // The version of the codex program, for the sandbox steps.
  std::string CodexVersion;
  // The platform whose sandbox rules apply; empty means "windows".
  std::string Platform;
  // The Codex session a follow-up turn resumes (Reuse only).
  std::string ResumeSessionID;
  // The task works in a user's own directory (or a worktree of it).
  bool LocalDirectory = false;
  // codexSessionStoreKey of the profile and the task; empty without one.
  std::string SessionStoreKey;
  // The task's extra Codex arguments.
  std::vector<std::string> CustomArgs;
};

// The user's own Codex home: the daemon's CODEX_HOME when it is set and can
// be made absolute (a relative one against the working directory), else
// ".codex" in the user's home directory, else ".codex" in the system
// temporary directory. Reads the environment; touches no file. Safe for
// concurrent use while nothing changes the environment.
std::string resolveSharedCodexHome();

inline constexpr std::string_view kCodexHomeDir = "codex-home";

// Builds or refreshes the task's Codex home at codexHome (created 0755 with
// its parents) from the user's shared home, in this order:
//  1. the sessions directory (prepareCodexSessionsDir);
//  2. auth.json kept a link to the shared login (ensureSymlink; a missing
//     shared file leaves an earlier link or copy), then logCodexAuthState;
//  3. config.json, config.toml and instructions.md copied afresh
//     (syncCopiedFile: a file gone from the shared home goes here too);
//  4. config.toml stripped of the user's skills switches
//     (sanitizeCopiedCodexConfig);
//  5. the files config.toml names copied in (syncCodexReferencedFiles);
//  6. the models cache kept, discarded or seeded (syncCodexModelsCache); on
//     failure the task's models_cache.json is removed whatever it is;
//  7. plugins/cache linked to the shared plugin cache;
//  8. the sandbox block (for Platform "windows" or empty from
//     resolveWindowsSandboxState, else "not configured"), then the
//     multi-agent and memory blocks.
// Only four failures end it: "create codex-home dir: …", "sync codex config
// file references: …", "sync codex models cache: <sync error>; discard
// unsafe cache: …" (a failed cache that cannot be removed either) and
// "ensure codex sandbox config: …". Every other step logs a warning
// ("execenv: codex-home sessions dir prepare failed", "… symlink failed"
// {file}, "… sync failed" {file}, "… sanitize config failed", "… models
// cache sync failed; discarding cache", "… plugin cache exposure failed",
// "… ensure multi-agent config failed", "… ensure memory config failed",
// all with error) and goes on. Each step brings its part to the wanted
// state again, so the call also refreshes an existing home.
// The caller holds the environment root's lock. The shared home is read,
// and its plugin cache directory created when missing.
Status prepareCodexHomeWithOpts(const std::string& codexHome, const Logger& logger, const codexHomeOpts& opts);

// What statSharedCodexConfig finds.
enum class sharedCodexConfigState : int {
  kAbsent = 0,   // no shared home, or no config.toml in it
  kPresent = 1,  // config.toml exists
  kUnknown = 2,  // its status cannot be queried
};
sharedCodexConfigState statSharedCodexConfig(const std::string& sharedCodexHome);

// The Windows sandbox state of the task's copied config.toml: undecidable
// when the copy failed (copyErr set); else windowsSandboxFromConfig of its
// content; when it cannot be read, "not configured" only if it is missing
// and the shared file is absent too (there is nothing to have missed),
// undecidable otherwise.
windowsSandboxState classifyPerTaskWindowsSandbox(const std::string& configPath, const Error& copyErr,
                                                  sharedCodexConfigState shared);

// The file's state combined with windowsSandboxFromCustomArgs of customArgs:
// undecidable when either is, else configured natively when either is, else
// not configured. An undecidable result is logged at error level, when
// logger is given: "codex sandbox: cannot determine Windows native sandbox
// config; keeping workspace-write and refusing to loosen to
// danger-full-access" {config_file}.
windowsSandboxState resolveWindowsSandboxState(const std::string& configPath, const Error& copyErr,
                                               sharedCodexConfigState shared,
                                               const std::vector<std::string>& customArgs, const Logger* logger);

// One info record about the task's auth.json, changing nothing: "execenv:
// codex auth.json absent" {path, error}, "… is symlink" {path, target (""
// when unreadable)} or "… is regular file" {path, size, mtime (UTC)}.
void logCodexAuthState(const std::string& authPath, const Logger& logger);

// A path written in Codex's configuration under key: an absolute value
// cleaned; "~/…" (or "~" and a backslash) below the user's home directory
// ("resolve <key> \"<value>\": user home: …" without one); any other "~…"
// refused ("<key> \"<value>\" uses unsupported ~user expansion"); anything
// else joined to baseDir. Reads only the environment.
Result<std::string> resolveCodexConfigPath(std::string_view value, const std::string& baseDir, std::string_view key);

}  // namespace kelm::daemon::execenv
