/*
 * Builds the environment in which a task runs, or refreshes an earlier one for a follow-up turn.
 * Both paths make the task-local directories, write context files into the work directory, run the
 * provider's own step and store a manifest of what was added. Preparation returns errors and
 * undoes what it took through guards that run on the way out; reuse logs a warning and returns
 * nothing, which tells the caller to prepare afresh. The larger provider steps come in through a
 * table, so the order of work here does not depend on their implementation.
 */
#include "daemon/execenv/prepare/prepare.h"

#include <cerrno>
#include <cstdint>
#include <utility>

#include "daemon/execenv/codex/codex_session_store.h"
#include "daemon/execenv/brief/context_files.h"
#include "daemon/execenv/agentconfig/cursor_mcp_config.h"
#include "daemon/execenv/prepare/env_root.h"
#include "daemon/execenv/records/naming.h"
#include "daemon/execenv/agentconfig/omp_mcp_config.h"
#include "daemon/execenv/agentconfig/qwenpaw_workspace.h"
#include "daemon/execenv/agentconfig/reasonix_config.h"
#include "daemon/execenv/records/root_identity.h"
#include "daemon/execenv/records/root_records.h"
#include "daemon/execenv/skills/runtime_skill_policy.h"
#include "daemon/execenv/skills/skill_files.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/remove_all.h"

namespace kelm::daemon::execenv {

namespace {

// Runs its action on the way out unless disarmed.
class undoOnFailure {
 public:
  explicit undoOnFailure(std::function<void()> undo) : undo_(std::move(undo)) {}
  // Not copyable, since a copy would run the same undo action a second time.
  undoOnFailure(const undoOnFailure&) = delete;
  undoOnFailure& operator=(const undoOnFailure&) = delete;
  ~undoOnFailure() {
    if (undo_) undo_();
  }
  // An empty function is the disarmed state that the destructor tests for; there is no separate
  // flag.
  void disarm() { undo_ = nullptr; }

 private:
  std::function<void()> undo_;
};

Status chmodPath(const std::string& path, std::uint32_t mode) {
  return platform::Chmod(path, mode);
}

}  // namespace

// Chooses the conversation a worktree belongs to. An issue wins over a chat when both are set, and
// the full id goes along with the shorter key. An issue with identifier "ZQT-1" gets the key
// "ZQT-1"; without an identifier the key is derived from the issue id. With neither issue nor
// chat, both fields stay empty.
LocalWorktreeConversation localWorktreeConversation(const PrepareParams& params) {
  const TaskContextForEnv& task = params.Task;
  if (!task.IssueID.empty()) {
    std::string key = params.IssueIdentifier.empty() ? taskKey(task.IssueID) : params.IssueIdentifier;
    return {std::move(key), task.IssueID};
  }
  // The prefix keeps a chat's key apart from one derived in the same way from an issue id.
  if (!task.ChatSessionID.empty()) return {"chat-" + taskKey(task.ChatSessionID), task.ChatSessionID};
  return {};
}

const preparationSteps& defaultPreparationSteps() {
  // Filled once, on the first call, which C++ makes safe across threads; the returned reference
  // stays valid until the program ends.
  static const preparationSteps steps = [] {
    preparationSteps s;
    s.PrepareLocalWorktree = PrepareLocalWorktree;
    // Wraps a member function so that it fits a table of plain callables.
    s.DiscardLocalWorktree = [](LocalWorktree& wt, const Logger* logger) { wt.Discard(logger); };
    s.prepareOmpMcpConfig = prepareOmpMcpConfig;
    s.prepareCodexHomeWithOpts = prepareCodexHomeWithOpts;
    s.prepareHermesHome = prepareHermesHome;
    s.prepareQwenpawWorkspace = [](const std::string& dir, const std::vector<SkillContextForEnv>& skills,
                                   const Logger& logger) { return prepareQwenpawWorkspace(dir, skills, logger); };
    s.writeReasonixProjectConfig = writeReasonixProjectConfig;
    s.prepareCursorMcpConfig = prepareCursorMcpConfig;
    s.openclawProfileCacheDir = openclawProfileCacheDir;
    s.prepareOpenclawConfig = prepareOpenclawConfig;
    return s;
  }();
  return steps;
}

// Supplies the default steps; the sequence itself is in prepareWithSteps.
Result<Environment> Prepare(const Logger& logger, const PrepareParams& params) {
  return prepareWithSteps(logger, params, defaultPreparationSteps());
}

// An empty result is no failure of the task; it means that the old directory cannot be used and
// Prepare should run instead.
std::optional<Environment> Reuse(const Logger& logger, const ReuseParams& params) {
  return reuseWithSteps(logger, params, defaultPreparationSteps());
}

// Runs the numbered steps in order and returns at the first fatal error. An early return needs no
// clean-up of its own, because the guards give back the lock, the worktree and the files put into
// a user's directory. Directories already made in the root stay; a later claim by the same task
// clears them.
Result<Environment> prepareWithSteps(const Logger& logger, const PrepareParams& p, const preparationSteps& steps) {
  // 1. Required fields, before anything is made.
  if (p.WorkspacesRoot.empty()) return Fail(Errorf("execenv: workspaces root is required"));
  if (p.WorkspaceID.empty()) return Fail(Errorf("execenv: workspace ID is required"));
  if (p.TaskID.empty()) return Fail(Errorf("execenv: task ID is required"));
  // The task works either in the user's directory or in a worktree of it;
  // with both, neither the work directory nor what to undo would be clear.
  if (!p.LocalWorkDir.empty() && p.LocalWorktree.has_value()) {
    return Fail(Errorf("execenv: a local work directory and a local worktree cannot both be given"));
  }

  // 2. The task's stable root.
  auto resolved = ResolveRootDir(p.WorkspacesRoot, p.WorkspaceID, p.WorkspaceSlug, p.TaskID, p.IssueIdentifier);
  if (!resolved) return Fail(resolved.error());
  const std::string root = *resolved;

  // 3. The marker only widens a guard; preparation goes on without it.
  if (auto st = EnsureWorkspacesRootMarker(p.WorkspacesRoot); !st) {
    logger.Warn("execenv: workspaces root marker not written; fail-closed guard limited to the task workdir",
                {{"error", st.error()}});
  }

  // 4. Take the root. The undo guards are declared in the order their
  // resources are taken, so they run in reverse: sidecars, worktree, lock.
  LockFile lock;
  // Holds the lock by reference, so it also covers a lock stored after this line. As long as none
  // is stored, the release does nothing.
  undoOnFailure releaseLock([&lock] { releaseLockFile(lock); });
  // A preclaimed root is already locked by the caller, and a second claim would be refused even
  // within this process. Here the directory is only made sure of, and the environment ends up
  // without a lock of its own.
  if (p.EnvRootPreclaimed) {
    if (auto st = platform::MkdirAll(root, 0755); !st) {
      return Fail(Wrapf(st.error(), "execenv: create env root {}", root));
    }
  } else {
    auto claimed = claimEnvRoot(root, p.WorkspaceID, p.TaskID);
    if (!claimed) return Fail(Wrap(claimed.error(), "execenv"));
    // Moved out before the reset, so that a failing reset gives the lock back through the guard.
    lock = std::move(claimed->lock);
    if (claimed->reset) {
      if (auto st = resetEnvRootContents(root); !st) return Fail(Wrap(st.error(), "execenv: reset existing env"));
    }
  }

  // 5. Standard directories.
  const bool localDir = !p.LocalWorkDir.empty();
  const bool worktreeTask = p.LocalWorktree.has_value();
  std::vector<std::string> dirs = {platform::JoinPath({root, "output"}), platform::JoinPath({root, "logs"})};
  // Has to be the last entry, because the work directory is taken from dirs.back() below.
  if (!localDir && !worktreeTask) dirs.push_back(platform::JoinPath({root, kWorkDirName}));
  for (const std::string& dir : dirs) {
    if (auto st = platform::MkdirAll(dir, 0755); !st) return Fail(Wrapf(st.error(), "execenv: create directory {}", dir));
  }
  // A worktree task has no work directory yet; the empty path is replaced in step 7, before
  // anything uses it.
  std::string workDir = localDir ? p.LocalWorkDir : (worktreeTask ? std::string() : dirs.back());

  // 6. Task-local configuration directory.
  const std::string kelmConfig = platform::JoinPath({root, kKelmConfigDir});
  if (auto st = platform::MkdirAll(kelmConfig, 0700); !st) {
    return Fail(Wrap(st.error(), "execenv: create task-local Tevalon config directory"));
  }
  // The mode given to a mkdir call applies to new directories only and is narrowed by the umask. A
  // directory that was there before would keep its wider mode without this call.
  if (auto st = chmodPath(kelmConfig, 0700); !st) {
    return Fail(Wrap(st.error(), "execenv: restrict task-local Tevalon config directory"));
  }

  // 7. Worktree of the user's repository.
  std::shared_ptr<LocalWorktree> worktree;
  // Looks at the pointer when it runs, not now: a failure before the worktree exists finds null
  // and discards nothing. It is declared after the pointer, so the pointer is still alive when the
  // guard runs.
  undoOnFailure discardWorktree([&] {
    if (worktree) steps.DiscardLocalWorktree(*worktree, &logger);
  });
  if (worktreeTask) {
    LocalWorktreeParams wp;
    wp.LocalPath = p.LocalWorktree->LocalPath;
    wp.EnvRoot = root;
    wp.AgentName = p.AgentName;
    wp.TaskID = p.TaskID;
    wp.WorkspaceID = p.WorkspaceID;
    wp.AgentID = p.Task.AgentID;
    LocalWorktreeConversation conv = localWorktreeConversation(p);
    wp.ConversationKey = std::move(conv.Key);
    wp.ConversationID = std::move(conv.ID);
    auto made = steps.PrepareLocalWorktree(&logger, wp);
    if (!made) return Fail(made.error());
    // From this assignment on the guard has something to discard, so a failure in creating the
    // work directory just below already removes the worktree.
    worktree = std::make_shared<LocalWorktree>(std::move(*made));
    if (auto st = platform::MkdirAll(worktree->WorkDir, 0755); !st) {
      return Fail(Wrapf(st.error(), "execenv: create worktree workdir {}", worktree->WorkDir));
    }
    workDir = worktree->WorkDir;
  }

  // 8. The environment and the manifest of what goes into the work
  // directory; in the user's own directory it is rolled back on failure.
  Environment env;
  env.RootDir = root;
  env.WorkDir = workDir;
  // Stays false for a worktree task: its work directory was made for the task, so Cleanup may
  // remove it.
  env.LocalDirectory = localDir;
  env.KelmConfigRoot = kelmConfig;
  env.LocalWorktree = worktree;
  env.logger = logger;
  sidecarManifest manifest;
  std::optional<SidecarRollbackOnFailure> rollback;
  // Keeps a pointer to the manifest, which is still empty here and grows with the steps below. The
  // manifest is declared first so that it outlives the rollback.
  if (localDir) rollback.emplace(&manifest, workDir, &logger);

  // 9. Context files.
  if (auto st = writeContextFiles(workDir, p.Provider, &manifest, p.Task); !st) {
    return Fail(Wrap(st.error(), "execenv: write context files"));
  }
  // 10. OMP MCP file (the step acts only for "omp").
  if (auto st = steps.prepareOmpMcpConfig(workDir, p.Provider, p.McpConfig.text, &manifest); !st) {
    return Fail(Wrap(st.error(), "execenv: prepare omp mcp config"));
  }
  // 11. Provenance: lets a follow-up turn of the same issue or chat reuse
  // this managed work directory.
  if (!localDir && (!p.Task.IssueID.empty() || !p.Task.ChatSessionID.empty())) {
    ManagedEnvProvenance prov;
    prov.WorkspaceID = p.WorkspaceID;
    prov.IssueID = p.Task.IssueID;
    prov.ChatSessionID = p.Task.ChatSessionID;
    prov.AgentID = p.Task.AgentID;
    if (auto st = WriteManagedEnvProvenance(root, std::move(prov)); !st) {
      logger.Warn("execenv: write managed env provenance failed (non-fatal); a follow-up may start a fresh session",
                  {{"error", st.error()}});
    }
  }

  // 12. The provider's step.
  const std::string& provider = p.Provider;
  // Each branch belongs to one provider, and a name that matches none simply gets no extra step.
  // The provider "openclaw" is absent here because step 14 handles it.
  if (provider == "codex") {
    const std::string home = platform::JoinPath({root, kCodexHomeDir});
    codexHomeOpts opts;
    opts.CodexVersion = p.CodexVersion;
    // Wider than env.LocalDirectory: a worktree of the user's repository also counts as local for
    // this step.
    opts.LocalDirectory = localDir || worktreeTask;
    opts.SessionStoreKey = codexSessionStoreKey(p.Profile, p.Task);
    // Arguments that were not given are treated like an empty list.
    opts.CustomArgs = p.CodexCustomArgs.value_or(std::vector<std::string>{});
    if (auto st = steps.prepareCodexHomeWithOpts(home, logger, opts); !st) {
      return Fail(Wrap(st.error(), "execenv: prepare codex-home"));
    }
    env.CodexHome = home;
    // Fatal here, whereas the same failure during reuse is only logged.
    if (auto st = hydrateCodexSkills(home, p.Task.AgentSkills, p.Task.DisabledRuntimeSkills, logger); !st) {
      return Fail(Wrap(st.error(), "execenv: hydrate codex skills"));
    }
  } else if (provider == "claude") {
    auto path = prepareClaudeSkillSettings(root, p.Task.DisabledRuntimeSkills, p.Task.AgentSkills);
    if (!path) return Fail(Wrap(path.error(), "execenv: prepare claude skill settings"));
    env.ClaudeSettingsPath = *path;
  } else if (provider == "hermes") {
    // An overlay home is built only when there are skills to put into it. Otherwise HermesHome
    // stays empty and the agent runs on the user's own home.
    if (!p.Task.AgentSkills.empty()) {
      HermesHomeInputs in;
      in.OverlayHome = platform::JoinPath({root, kHermesHomeDir});
      in.SourceHome = p.HermesSourceHome;
      in.SourceMustExist = p.HermesSourceMustExist;
      in.Skills = p.Task.AgentSkills;
      in.Env = p.HermesEnv;
      in.MemoryStore = p.HermesMemoryStore;
      in.SessionStore = p.HermesSessionStore;
      auto made = steps.prepareHermesHome(in, logger);
      if (!made) return Fail(Wrap(made.error(), "execenv: prepare hermes-home"));
      env.HermesHome = in.OverlayHome;
      // The store is passed on only if it was really mounted; otherwise its path stays empty and
      // the history flag false, even when the caller asked for a store.
      if (made->SessionStoreMounted) {
        env.HermesSessionStore = p.HermesSessionStore;
        env.HermesSessionHistoryPresent = made->SessionHistoryPresent;
      }
    }
  } else if (provider == "qwenpaw") {
    const std::string dir = platform::JoinPath({root, kQwenpawWorkspaceDir});
    if (auto st = steps.prepareQwenpawWorkspace(dir, p.Task.AgentSkills, logger); !st) {
      return Fail(Wrap(st.error(), "execenv: prepare qwenpaw workspace"));
    }
    env.QwenpawWorkspace = dir;
  } else if (provider == "reasonix") {
    if (auto st = steps.writeReasonixProjectConfig(workDir, p.ReasonixEnv, &manifest, logger); !st) {
      // The one provider step in this chain whose failure does not stop preparation.
      logger.Warn("execenv: write reasonix project config failed", {{"error", st.error()}});
    }
  } else if (provider == "cursor") {
    auto dataDir = steps.prepareCursorMcpConfig(root, workDir, p.McpConfig.text, p.CursorMcpAuthSource, &manifest);
    if (!dataDir) return Fail(Wrap(dataDir.error(), "execenv: prepare cursor mcp config"));
    env.CursorDataDir = *dataDir;
  }

  // 13. The manifest: without it a user's directory could not be given
  // back as it was, so there it is fatal.
  if (auto st = writeSidecarManifest(root, &manifest); !st) {
    // The rollback is still armed at this point, so this return also takes the files already
    // written back out of the user's directory.
    if (localDir) return Fail(Wrap(st.error(), "execenv: write sidecar manifest"));
    logger.Warn("execenv: write sidecar manifest failed (non-fatal)", {{"error", st.error()}});
  }

  // 14. OpenClaw, last: its command-line calls may take long.
  if (provider == "openclaw") {
    std::string cacheDir = steps.openclawProfileCacheDir(p.Profile, logger);
    auto made = steps.prepareOpenclawConfig(root, workDir, p.OpenclawBin, nullptr, std::chrono::milliseconds(0),
                                            cacheDir, p.McpConfig.text, p.OpenclawGateway, logger);
    // Still fatal although the manifest is already on disk; in a user's directory the rollback
    // undoes the files it lists.
    if (!made) return Fail(Wrap(made.error(), "execenv: prepare openclaw config"));
    env.OpenclawConfigPath = made->ConfigPath;
    env.OpenclawIncludeRoot = made->IncludeRoot;
  }

  // 15. Done: the lock, the worktree and the sidecars now belong to the
  // environment.
  logger.Info("execenv: prepared env", {{"root", root}, {"repos_available", p.Task.Repos.size()}});
  // The lock moves into the environment, which then holds it until ReleaseLock, Cleanup or its own
  // destruction. After a preclaimed root there is nothing to move and the field stays closed.
  env.lockFile = std::move(lock);
  // The guards' destructors run on success as well. Without these calls the returned environment
  // would lose its context files and its worktree at the moment of return.
  if (rollback) rollback->MarkSucceeded();
  discardWorktree.disarm();
  releaseLock.disarm();
  return env;
}

// Rebuilds the environment around an existing work directory. It takes no lock, so lockFile stays
// closed; the hold on a prior root comes from LockEnvRootForReuse. There are no undo guards
// either: after giving up, whatever was refreshed so far stays in place.
std::optional<Environment> reuseWithSteps(const Logger& logger, const ReuseParams& p, const preparationSteps& steps) {
  // 1. Nothing to reuse when the work directory is gone; not worth a log
  // line, the caller prepares afresh and says so.
  auto info = platform::Stat(p.WorkDir);
  // The empty path is tested first, so the outcome of Stat on it does not matter.
  if (p.WorkDir.empty() || !info || !info->IsDir()) return std::nullopt;

  // Logs the reason and yields the empty result, so that each fatal step can leave with a single
  // return.
  auto giveUp = [&logger](std::string_view msg, const Error& err) -> std::optional<Environment> {
    logger.Warn(msg, {{"error", err}});
    return std::nullopt;
  };

  // Refused before anything is written, because the root is derived below as the parent of the
  // work directory. For a user's directory such as /home/me/project that would be /home/me, which
  // is no environment root.
  if (p.LocalDirectory) {
    return giveUp("execenv: local-directory environments are not reused; forcing fresh prepare",
                  Errorf("a local-directory environment has no root for its sidecar manifest"));
  }

  // 2. Marker.
  if (!p.WorkspacesRoot.empty()) {
    if (auto st = EnsureWorkspacesRootMarker(p.WorkspacesRoot); !st) {
      logger.Warn("execenv: workspaces root marker not written on reuse; fail-closed guard limited to the task workdir",
                  {{"error", st.error()}});
    }
  }

  // 3. The environment: the root is the work directory's parent.
  const std::string workDir = p.WorkDir;
  // For example, /ws/team/task/work/ is cleaned to /ws/team/task/work, whose parent /ws/team/task
  // is the root. The environment itself keeps the work directory as the caller wrote it.
  const std::string root = platform::DirPath(platform::CleanPath(workDir));
  Environment env;
  env.RootDir = root;
  env.WorkDir = workDir;
  env.LocalDirectory = false;
  env.KelmConfigRoot = platform::JoinPath({root, kKelmConfigDir});
  env.logger = logger;

  // 4. Task-local configuration directory.
  if (auto st = platform::MkdirAll(env.KelmConfigRoot, 0700); !st) {
    return giveUp("execenv: restore task-local Tevalon config directory failed; forcing fresh prepare", st.error());
  }
  if (auto st = chmodPath(env.KelmConfigRoot, 0700); !st) {
    return giveUp("execenv: restrict task-local Tevalon config directory failed; forcing fresh prepare", st.error());
  }

  // 5. Take out what the previous turn put around the work: its skill
  // directories whole (the agent may have added files to them), then the
  // rest of its sidecars.
  if (auto st = removeReusedManagedSkillDirs(root, skillsDirPath(workDir, p.Provider)); !st) {
    logger.Warn("execenv: reclaim managed skill dirs on reuse failed", {{"error", st.error()}});
  }
  if (auto st = CleanupSidecars(root); !st) {
    logger.Warn("execenv: roll back prior sidecars on reuse failed", {{"error", st.error()}});
  }

  // 6. This turn's context files, recorded afresh.
  sidecarManifest manifest;
  // Only a warning, unlike in preparation: the turn continues with whatever context files could be
  // written.
  if (auto st = writeContextFiles(workDir, p.Provider, &manifest, p.Task); !st) {
    logger.Warn("execenv: refresh context files failed", {{"error", st.error()}});
  }

  // 7. OMP MCP file.
  if (auto st = steps.prepareOmpMcpConfig(workDir, p.Provider, p.McpConfig.text, &manifest); !st) {
    // Gives up rather than warns, so the agent does not start with the MCP settings of an earlier
    // turn.
    return giveUp("execenv: refresh omp mcp config failed; forcing fresh prepare", st.error());
  }

  // 8. The provider's step.
  const std::string& provider = p.Provider;
  if (provider == "codex") {
    const std::string home = platform::JoinPath({root, kCodexHomeDir});
    codexHomeOpts opts;
    opts.CodexVersion = p.CodexVersion;
    // Set only in reuse; a fresh preparation passes no session to resume.
    opts.ResumeSessionID = p.ResumeSessionID;
    // Always false at this point, since local-directory environments were turned away above.
    opts.LocalDirectory = p.LocalDirectory;
    opts.SessionStoreKey = codexSessionStoreKey(p.Profile, p.Task);
    opts.CustomArgs = p.CodexCustomArgs.value_or(std::vector<std::string>{});
    if (auto st = steps.prepareCodexHomeWithOpts(home, logger, opts); !st) {
      return giveUp("execenv: refresh codex-home failed; forcing fresh prepare", st.error());
    }
    env.CodexHome = home;
    // When this fails, the refreshed home is still used, as it was recorded just before.
    if (auto st = hydrateCodexSkills(home, p.Task.AgentSkills, p.Task.DisabledRuntimeSkills, logger); !st) {
      logger.Warn("execenv: refresh codex skills failed", {{"error", st.error()}});
    }
  } else if (provider == "claude") {
    auto path = prepareClaudeSkillSettings(root, p.Task.DisabledRuntimeSkills, p.Task.AgentSkills);
    // After a failure ClaudeSettingsPath stays empty, so the environment does not point to a
    // settings file that was not refreshed.
    if (!path) {
      logger.Warn("execenv: refresh claude skill settings failed", {{"error", path.error()}});
    } else {
      env.ClaudeSettingsPath = *path;
    }
  } else if (provider == "reasonix") {
    if (auto st = steps.writeReasonixProjectConfig(workDir, p.ReasonixEnv, &manifest, logger); !st) {
      logger.Warn("execenv: refresh reasonix project config failed", {{"error", st.error()}});
    }
  } else if (provider == "qwenpaw") {
    const std::string dir = platform::JoinPath({root, kQwenpawWorkspaceDir});
    if (auto st = steps.prepareQwenpawWorkspace(dir, p.Task.AgentSkills, logger); !st) {
      return giveUp("execenv: refresh qwenpaw workspace failed; forcing fresh prepare", st.error());
    }
    env.QwenpawWorkspace = dir;
  } else if (provider == "hermes") {
    const std::string overlay = platform::JoinPath({root, kHermesHomeDir});
    // Whether there are skills is decided anew each turn. If the last turn had some and this one
    // has none, the overlay left in the root is deleted and HermesHome stays empty.
    if (!p.Task.AgentSkills.empty()) {
      HermesHomeInputs in;
      in.OverlayHome = overlay;
      in.SourceHome = p.HermesSourceHome;
      in.SourceMustExist = p.HermesSourceMustExist;
      in.Skills = p.Task.AgentSkills;
      in.Env = p.HermesEnv;
      in.MemoryStore = p.HermesMemoryStore;
      in.SessionStore = p.HermesSessionStore;
      auto made = steps.prepareHermesHome(in, logger);
      // Left before HermesHome is set; the fresh preparation that follows builds its overlay from
      // the start.
      if (!made) return giveUp("execenv: refresh hermes-home failed; forcing fresh prepare", made.error());
      env.HermesHome = overlay;
      if (made->SessionStoreMounted) {
        env.HermesSessionStore = p.HermesSessionStore;
        env.HermesSessionHistoryPresent = made->SessionHistoryPresent;
      }
    } else if (auto st = platform::RemoveAll(overlay); !st) {
      // Without skills the agent runs on the user's own home; a stale
      // overlay would only mislead.
      logger.Warn("execenv: remove stale hermes-home failed", {{"error", st.error()}});
    }
  } else if (provider == "cursor") {
    auto dataDir = steps.prepareCursorMcpConfig(root, workDir, p.McpConfig.text, p.CursorMcpAuthSource, &manifest);
    if (!dataDir) return giveUp("execenv: refresh cursor mcp config failed", dataDir.error());
    env.CursorDataDir = *dataDir;
  }

  // 9. This turn's manifest.
  if (auto st = writeSidecarManifest(root, &manifest); !st) {
    logger.Warn("execenv: refresh sidecar manifest failed", {{"error", st.error()}});
  }

  // 10. OpenClaw; a command-line timeout is no different here.
  if (provider == "openclaw") {
    std::string cacheDir = steps.openclawProfileCacheDir(p.Profile, logger);
    auto made = steps.prepareOpenclawConfig(root, workDir, p.OpenclawBin, nullptr, std::chrono::milliseconds(0),
                                            cacheDir, p.McpConfig.text, p.OpenclawGateway, logger);
    // This late failure also discards the whole reuse, although the context files and the manifest
    // have already been renewed.
    if (!made) return giveUp("execenv: refresh openclaw config failed", made.error());
    env.OpenclawConfigPath = made->ConfigPath;
    env.OpenclawIncludeRoot = made->IncludeRoot;
  }

  logger.Info("execenv: reusing env", {{"workdir", workDir}});
  // Returned with no worktree record and no lock; the provenance record from the first preparation
  // is not rewritten on this path.
  return env;
}

}  // namespace kelm::daemon::execenv
