#pragma once
// Fresh preparation and reuse of a task's execution environment.
//
// Prepare builds a new Environment for a claimed task: it settles the
// task's environment root, makes the standard directories, optionally a git
// worktree of the user's directory, writes the context files and skills into
// the work directory, and builds the per-agent home the task's agent program
// needs. What goes wrong before the environment is complete is undone where
// it touched the user's own directory or a worktree; what was made inside
// the task's own root stays for the next attempt or for garbage collection.
//
// Reuse turns a prior work directory back into an Environment for a
// follow-up turn: it rolls back what the previous turn put around the work,
// rewrites the context files and refreshes the agent's home, and keeps the
// work itself. It reports no error: a failure that would leave the agent
// without a usable configuration gives no environment, and the caller then
// prepares afresh.
//
// Both run on the task's worker thread or alone in the preparation helper
// process and share no memory with other tasks. Exclusion from other
// executions on the same root is the root lock (env_root.h): the caller's
// claim, or for Prepare without EnvRootPreclaimed the lock it takes itself.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "daemon/execenv/codex/codex_home.h"
#include "daemon/execenv/prepare/environment.h"
#include "daemon/execenv/hermes/hermes_home.h"
#include "daemon/execenv/worktree/local_worktree.h"
#include "daemon/execenv/openclaw/openclaw_config.h"
#include "daemon/execenv/prepare/prepare_params.h"
#include "daemon/execenv/records/sidecar_manifest.h"

namespace kelm::daemon::execenv {

inline constexpr std::string_view kKelmConfigDir = "kelm-config";
inline constexpr std::string_view kWorkDirName = "workdir";

// Prepares a fresh environment; every error text begins "execenv: ".
//  1. WorkspacesRoot, WorkspaceID and TaskID are checked in that order
//     ("execenv: workspaces root is required", "execenv: workspace ID is
//     required", "execenv: task ID is required") before anything is made;
//     so is the refusal of both LocalWorkDir and LocalWorktree ("execenv: a
//     local work directory and a local worktree cannot both be given").
//  2. The root comes from ResolveRootDir (its error unchanged).
//  3. The workspaces-root marker is ensured; a failure is only the warning
//     "execenv: workspaces root marker not written; fail-closed guard
//     limited to the task workdir" {error}.
//  4. With EnvRootPreclaimed the root is only created (0755; "execenv:
//     create env root <root>: …"): no lock, no reset. Otherwise it is
//     claimed (claimEnvRoot: "execenv: …", a root held elsewhere fails at
//     once) and, when it is the task's own, cleared ("execenv: reset
//     existing env: …").
//  5. "output", "logs" and, unless a local directory or worktree is given,
//     "workdir" are made in the root (0755; "execenv: create directory
//     <dir>: …").
//  6. "kelm-config" is made 0700 and set to 0700 even when it existed
//     ("execenv: create|restrict task-local Tevalon config directory: …").
//  7. With LocalWorktree: the parameters are completed (root, agent name,
//     task, workspace, the task's agent, localWorktreeConversation) and
//     PrepareLocalWorktree runs (its error unchanged); its WorkDir is made
//     0755 ("execenv: create worktree workdir <dir>: …").
//  8-15. Context files ("execenv: write context files: …"), the OMP MCP
//     file ("execenv: prepare omp mcp config: …"), the provenance record of
//     a managed work directory of an issue or chat task (failure only
//     logged), the provider step, the sidecar manifest (fatal only for a
//     local directory), the OpenClaw step, and "execenv: prepared env"
//     {root, repos_available} at info level.
// Provider steps: "codex" (Codex home and skills), "claude" (skill
// settings), "hermes" with skills (overlay home), "qwenpaw" (workspace),
// "reasonix" (project configuration, failure only logged), "cursor" (MCP
// configuration), "openclaw" (after the manifest); any other provider gets
// the common steps only.
// On failure, in this order: a local directory's sidecars are rolled back
// (a rollback failure is the warning "execenv: roll back sidecars after
// failed prepare" {work_dir, error}), a worktree made in step 7 is
// discarded, and a lock taken in step 4 is released. On success the
// Environment keeps the lock taken in step 4 (ReleaseLock frees it), the
// worktree and the sidecar files, and the logger.
Result<Environment> Prepare(const Logger& logger, const PrepareParams& params);

// Reuses a prior work directory; never an error, only an environment or
// none. Each refresh step either gives up (a warning with "error", and
// none) or logs a warning and goes on:
//  - a work directory that is missing, unreadable or not a directory: none,
//    without a log line;
//  - a local-directory request (LocalDirectory set) is refused with the
//    warning "execenv: local-directory environments are not reused; forcing
//    fresh prepare": with no root to keep a sidecar manifest in, what the
//    turn wrote into the user's directory could never be taken out again,
//    and a fresh preparation records it properly;
//  - the workspaces-root marker (logged), "kelm-config" restored and
//    narrowed to 0700 (gives up), the previous turn's skill directories and
//    sidecars rolled back (logged), the context files written with a new
//    manifest (logged), the OMP MCP file (gives up), the provider step, the
//    new manifest written (logged), the OpenClaw step (gives up), then
//    "execenv: reusing env" {workdir} at info level.
// Provider steps: "codex" home (gives up) and skills (logged); "claude"
// settings (logged, the path stays empty); "reasonix" (logged); "qwenpaw"
// (gives up); "hermes" with skills (gives up), without skills an existing
// "hermes-home" is removed (logged) and no Hermes field is set; "cursor"
// (gives up).
// RootDir is the work directory's parent; the environment holds no lock.
std::optional<Environment> Reuse(const Logger& logger, const ReuseParams& params);

// The conversation a worktree works for: an issue task gives (the issue
// identifier, or taskKey of the issue id when that is empty; the issue id),
// a chat task ("chat-" and taskKey of the chat session id; the chat session
// id); any other task ("", "").
struct LocalWorktreeConversation {
  std::string Key;
  std::string ID;
};
LocalWorktreeConversation localWorktreeConversation(const PrepareParams& params);

// ---- the steps whose work lives in other files, replaceable in tests ----

// Each member defaults to the free function of the same name.
struct preparationSteps {
  std::function<Result<LocalWorktree>(const Logger*, const LocalWorktreeParams&)> PrepareLocalWorktree;
  std::function<void(LocalWorktree&, const Logger*)> DiscardLocalWorktree;
  std::function<Status(const std::string& workDir, std::string_view provider, std::string_view mcpConfig,
                       sidecarManifest*)>
      prepareOmpMcpConfig;
  std::function<Status(const std::string& codexHome, const Logger&, const codexHomeOpts&)> prepareCodexHomeWithOpts;
  std::function<Result<HermesHomeResult>(const HermesHomeInputs&, const Logger&)> prepareHermesHome;
  std::function<Status(const std::string& dir, const std::vector<SkillContextForEnv>&, const Logger&)>
      prepareQwenpawWorkspace;
  std::function<Status(const std::string& workDir, const std::optional<StringMap>& env, sidecarManifest*,
                       const Logger&)>
      writeReasonixProjectConfig;
  std::function<Result<std::string>(const std::string& root, const std::string& workDir, std::string_view mcpConfig,
                                    const std::string& authSource, sidecarManifest*)>
      prepareCursorMcpConfig;
  std::function<std::string(std::string_view profile, const Logger&)> openclawProfileCacheDir;
  std::function<Result<OpenclawConfigResult>(const std::string& root, const std::string& workDir,
                                             const std::string& bin, const StringMap* envOverrides,
                                             std::chrono::milliseconds cliTimeout, const std::string& cacheDir,
                                             std::string_view mcpConfig, const OpenclawGatewayPin& pin,
                                             const Logger&)>
      prepareOpenclawConfig;
};

// The table Prepare and Reuse use (built on first use).
const preparationSteps& defaultPreparationSteps();

// Prepare and Reuse over a given table.
Result<Environment> prepareWithSteps(const Logger& logger, const PrepareParams& params,
                                     const preparationSteps& steps);
std::optional<Environment> reuseWithSteps(const Logger& logger, const ReuseParams& params,
                                          const preparationSteps& steps);

}  // namespace kelm::daemon::execenv
