#pragma once
// Whether a follow-up task may continue the agent's earlier conversation.
//
// The server sends the prior agent session id and the prior work directory
// with a follow-up task. Both are only hints: resuming a session the agent
// program can no longer find makes it fail or silently start from nothing
// while the prompt claims continuity. So the daemon keeps them only when it
// can prove them:
//  - a prior work directory is reused only when it is the daemon's own
//    managed work directory of the same workspace, agent and issue or chat
//    (shouldReusePriorWorkdir; the environment acquisition asks it);
//  - before the launch, a prior session is kept only when its store is
//    reachable from this run (gateResumeToReachableSession), and a Codex
//    session only when its rollout file is in the task's Codex home
//    (gateCodexResumeToRolloutPresence). Dropping a session sets the task's
//    PriorSessionResumeUnavailable, which puts the session continuity notice
//    into the prompt;
//  - after the run, a Codex session id is kept only when its rollout file
//    appears (codexSessionResumable);
//  - a resumed run that failed in a way a fresh session can mend is run once
//    more from a fresh session (shouldRetryWithFreshSession; the retry
//    itself is in fresh_session_retry.h).
//
// The prior work directory and session id come from the server, and for the
// pi family the session id is a file path: they are only resolved, stat'ed
// and read here, never written, executed or handed to a shell. Every check
// answers "no" on any file-system or decoding error; nothing here fails a
// task.
//
// Everything runs on the task runner's thread on its private copies of the
// task and the environment context; the functions keep no state and are
// safe for concurrent use on different tasks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "daemon/support/local_directory.h"
#include "daemon/api/task_record.h"
#include "platform/path_rules.h"

namespace kelm::agent {
struct Result;
}
namespace kelm::daemon::execenv {
struct TaskContextForEnv;
}

namespace kelm::daemon::task {

// The last part of a managed work directory below the workspaces root:
// <root>/<workspace>/<task>/workdir.
inline constexpr std::string_view kManagedWorkdirName = "workdir";

// pi session files are read at most this far looking for the "session"
// record: it is the file's first record, and a session path the server sent
// must not make the daemon read a whole large file.
inline constexpr int kPiSessionScanLines = 64;
inline constexpr std::size_t kPiSessionLineLimit = std::size_t(1) << 20;  // 1 MiB; a longer line ends the scan

// True when both paths are non-empty, both exist (links followed) and name
// the same file-system object: same volume and file id, never text
// equality, so two spellings or a link and its target compare equal.
bool sameExistingDir(const std::string& a, const std::string& b);

// The answer of shouldReusePriorWorkdir: the resolved prior work directory
// when it may be reused, else empty with reuse false.
struct priorWorkdirReuse {
  std::string workDir;
  bool reuse = false;
};

// Whether the task's PriorWorkDir is provably the daemon's own managed work
// directory of this task's workspace, agent and issue or chat:
//  - never for a task without PriorWorkDir or with a local-directory
//    assignment (such a task works in the user's own directory);
//  - every link in workspacesRoot and in PriorWorkDir is resolved (failure:
//    no), the result must be an existing directory, and its path relative
//    to the resolved root must stay inside the root and be exactly
//    <workspace>/<task>/workdir (managedWorkdirLayout);
//  - the task needs an AgentID and an IssueID or ChatSessionID;
//  - the environment root's ".managed_env.json" (the work directory's
//    parent) must say "kelm-daemon-managed-env" and name the task's
//    workspace and agent; the marker ".kelm/daemon_task_context.json" in the
//    work directory must say "kelm-daemon-task" and name the task's agent;
//  - an issue task: both records name its issue; a chat task: both name its
//    chat session.
// Every comparison is exact. Unreadable or malformed records mean no.
priorWorkdirReuse shouldReusePriorWorkdir(const std::optional<support::localDirectoryAssignment>& assignment,
                                          const std::string& workspacesRoot, const Task& task);

// The layout check of a resolved work directory against the resolved
// workspaces root under rules: the relative path is local (it does not
// leave the root) and splits at rules' separator into exactly three parts,
// the first two non-empty and the last exactly "workdir". Pure.
bool managedWorkdirLayout(const platform::PathRules& rules, std::string_view resolvedRoot,
                          std::string_view resolvedDir);

// Whether the provider keeps its conversation in one pi session file (the
// prior session id is then that file's path): "pi" itself, or a built-in
// runtime whose protocol family is "pi".
bool providerUsesPiSessionFile(std::string_view provider);

// The path is non-empty, exists and is, after following links, a regular
// file larger than 0 bytes. A directory, device, FIFO or socket is refused
// by its type without being opened, so it cannot block the run.
bool piSessionFilePresent(const std::string& path);

// The working directory recorded in a pi session file: the "cwd" of the
// first line whose "type" is exactly "session", among the first 64 lines.
// A line longer than 1 MiB ends the scan; lines that do not decode as a
// JSON object with text "type" and "cwd" are skipped. found is false when
// no such line was met or the file cannot be opened. Only a regular file is
// opened (checked first, as piSessionFilePresent does).
struct piRecordedCwd {
  std::string cwd;
  bool found = false;
};
piRecordedCwd piSessionRecordedCwd(const std::string& path);

// Yes when the file records no working directory (or an empty one), or
// when the recorded directory exists.
bool piSessionCwdPresent(const std::string& path);

// piSessionFilePresent, and when checkCwd is set piSessionCwdPresent too.
bool piSessionResumable(const std::string& path, bool checkCwd);

// Whether the task's prior session may be resumed by this run, before the
// runtime brief and the prompt are made:
//  - pi family: piSessionResumable of the task's PriorSessionID (a file
//    path) with checkPiCwd;
//  - any other provider: sessionHomeReachable, but only when the task has a
//    PriorWorkDir that is the same existing directory as workDir (the
//    agent's session store lives with its work directory); else no.
// When the answer is no and the task has a PriorSessionID, logs at info
// level "dropping prior session: session store not reachable from this run"
// (provider, session_id, prior_workdir, workdir, session_home_reachable)
// and drops the prior session (dropPriorSession).
bool gateResumeToReachableSession(Task& task, execenv::TaskContextForEnv& envCtx, std::string_view provider,
                                  const std::string& workDir, bool sessionHomeReachable, bool checkPiCwd,
                                  const Logger& logger);

// For provider "codex" only: a task whose PriorSessionID has no rollout
// file in codexHome gets the warn line "dropping prior codex session:
// rollout not present in task CODEX_HOME; starting a fresh thread"
// (session_id, codex_home) and its prior session dropped. Nothing happens
// without a prior session or without a Codex home. The task runner calls it
// only when gateResumeToReachableSession answered yes.
void gateCodexResumeToRolloutPresence(Task& task, execenv::TaskContextForEnv& envCtx, std::string_view provider,
                                      const std::string& codexHome, const Logger& logger);

// The four effects of dropping a prior session, always together: the
// task's PriorSessionID cleared and its PriorSessionResumeUnavailable set,
// the context's PriorSessionResumed cleared and its
// PriorSessionResumeUnavailable set.
void dropPriorSession(Task& task, execenv::TaskContextForEnv& envCtx);

// Whether a Codex session's rollout file is present in codexHome: yes at
// once when codexHome or sessionID is empty (nothing to check); otherwise
// checks now and then every kCodexRolloutPollInterval (50 ms, backend_run.h)
// on clock until maxWait has passed since the call (no). Blocks its caller
// for at most maxWait; a ctx that ends stops the wait early with the answer
// of one last check, so a cancelled wait never reports a rollout missing
// that is there.
bool codexSessionResumable(const Context& ctx, const std::string& codexHome, std::string_view sessionID,
                           Duration maxWait, Clock& clock = RealClock());

// Whether a failed resumed run should be run once more from a fresh
// session, in this order:
//  1. no unless result.Status is "failed", priorSessionID is non-empty (as
//     the gates left it) and the run made no tool call (toolCalls <= 0);
//  2. yes when the result has ResumeRejected or ResumeRejectedTransient, or
//     its Error is an unresumable history or an unresolved authentication
//     method;
//  3. no when the provider's rejection is detectable from its output (not
//     agent::ResumeRejectionUndetectable) or the failed run established a
//     session (SessionID set);
//  4. otherwise freshSessionMayHelp(result.Error).
bool shouldRetryWithFreshSession(std::string_view priorSessionID, std::int64_t toolCalls, std::string_view provider,
                                 const agent::Result& result);

// False when the failure's class (agent::Classify) is one a fresh session
// cannot mend: agent timeout, missing configuration, provider network,
// quota, server error, authentication or access, missing executable,
// unsupported runtime version, model not found, capacity or rate limit.
// True for every other class.
bool freshSessionMayHelp(std::string_view failureText);

}  // namespace kelm::daemon::task
