/*
 * Decides whether the state a follow-up task names, its prior work directory and its prior
 * session, can be carried into this run. The directory check resolves links first, then tests the
 * layout, then compares two ownership records with the task. The session gates work on the
 * caller's task and environment context: an unreachable session is removed from both through one
 * shared helper, so later steps see an empty session id. After a run, other functions look for the
 * Codex rollout and judge whether a failed resume deserves a fresh attempt. Apart from those two
 * objects and the log, results travel only as return values.
 */
#include "daemon/task/run/resume_gates.h"

#include <array>

#include "agent/backend.h"
#include "agent/line_scanner.h"
#include "agent/registry.h"
#include "agent/task_failure.h"
#include "agent/unresumable_history.h"
#include "base/json_reader.h"
#include "cli/input/path_resolve.h"
#include "cli/task_context.h"
#include "daemon/execenv/codex/codex_session_store.h"
#include "daemon/execenv/brief/context_files.h"
#include "daemon/execenv/records/root_records.h"
#include "daemon/execenv/prepare/task_context.h"
#include "daemon/task/run/backend_run.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/real_path.h"
#include "platform/shared_read_file.h"

namespace kelm::daemon::task {

namespace {

// Consumes one value of any type and discards it, so a member callback can pass over a name it
// does not want and leave the reader ready for the next member.
Status skipValue(JSONReader& r) {
  if (auto raw = r.Raw(); !raw) return Fail(raw.error());
  return {};
}

bool existingDir(const platform::LinkFileSystem& links, const std::string& path) {
  auto st = links.Stat(path);
  return st && st->isDir;
}

// The members of the task marker that decide reuse. Member names match in
// any letter case and null leaves a member empty, as the marker's other
// readers decode it; a member of another type makes the record unreadable.
struct taskMarker {
  std::string managedBy;
  std::string agentID;
  std::string issueID;
  std::string chatSessionID;
};

// The read is bounded by kTaskContextMarkerReadLimit, and one bad member fails the whole record:
// the caller never sees a half-filled marker. An absent member is not an error and stays empty, so
// callers must not compare it with an empty id.
Result<taskMarker> readTaskMarker(const std::string& workDir) {
  auto data = platform::ReadRegularFile(platform::JoinPath({workDir, cli::kTaskMarkerRelPath}),
                                        execenv::kTaskContextMarkerReadLimit);
  if (!data) return Fail(data.error());
  taskMarker m;
  JSONReader r(*data);
  auto st = ReadObjectMembers(r, "task marker", [&](std::string_view key) -> Status {
    std::string* dst = nullptr;
    if (JSONNameEqualFold(key, "managed_by")) dst = &m.managedBy;
    else if (JSONNameEqualFold(key, "agent_id")) dst = &m.agentID;
    else if (JSONNameEqualFold(key, "issue_id")) dst = &m.issueID;
    else if (JSONNameEqualFold(key, "chat_session_id")) dst = &m.chatSessionID;
    if (dst == nullptr) return skipValue(r);
    // Null returns without touching the field, so after an earlier duplicate of the same name that
    // earlier text stays.
    if (r.TryNull()) return {};
    return r.String(*dst);
  });
  if (!st) return Fail(st.error());
  if (auto fin = r.Finish(); !fin) return Fail(fin.error());
  return m;
}

// A regular file after following links, larger than size 0: the only kind
// of entry a pi session check ever opens.
bool regularNonEmptyFile(const std::string& path) {
  if (path.empty()) return false;
  auto st = platform::Stat(path);
  return st && st->IsRegular() && st->size > 0;
}

}  // namespace

// Compares identity, not type: two names of one regular file also give true. A failed stat on
// either side gives false.
bool sameExistingDir(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  auto sa = platform::Stat(a);
  if (!sa) return false;
  auto sb = platform::Stat(b);
  if (!sb) return false;
  return platform::SameFile(*sa, *sb);
}

// With root /w, /w/a/b/workdir gives the relative path a/b/workdir and passes. /w/a/b yields two
// parts and fails the final count, and the root itself yields a single part.
bool managedWorkdirLayout(const platform::PathRules& rules, std::string_view resolvedRoot,
                          std::string_view resolvedDir) {
  auto rel = rules.Rel(resolvedRoot, resolvedDir);
  if (!rel || !rules.IsLocal(*rel)) return false;
  // Rel cleans, so separators are single and there is none at either end;
  // an empty part can still come from a path that was not absolute.
  std::array<std::string_view, 3> parts;
  std::string_view rest = *rel;
  size_t n = 0;
  for (;;) {
    size_t cut = rest.find(rules.Separator());
    // Tested before the store, so a fourth part, as in a/b/workdir/x, is refused instead of being
    // written past the array.
    if (n == parts.size()) return false;
    parts[n++] = rest.substr(0, cut);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return n == 3 && !parts[0].empty() && !parts[1].empty() && parts[2] == kManagedWorkdirName;
}

// Each failed step returns the empty answer. The layout test works on text, so both paths have to
// be resolved before it; otherwise a link below the root could pass as a managed directory while
// leading elsewhere.
priorWorkdirReuse shouldReusePriorWorkdir(const std::optional<support::localDirectoryAssignment>& assignment,
                                          const std::string& workspacesRoot, const Task& task) {
  const platform::PathRules& rules = platform::HostPathRules();
  const platform::LinkFileSystem& links = platform::HostLinkFileSystem();
  if (task.PriorWorkDir.empty() || assignment.has_value()) return {};
  auto root = cli::evalPath(rules, links, workspacesRoot);
  if (!root) return {};
  auto dir = cli::evalPath(rules, links, task.PriorWorkDir);
  if (!dir) return {};
  if (!existingDir(links, *dir)) return {};
  if (!managedWorkdirLayout(rules, *root, *dir)) return {};
  // Missing record members decode as empty, so an empty agent id here would match a marker that
  // names no agent. The same holds for a task with neither issue nor chat.
  if (task.AgentID.empty() || (task.IssueID.empty() && task.ChatSessionID.empty())) return {};

  // The layout check has already passed, so the parent is <root>/<workspace>/<task>, strictly
  // inside the workspaces root.
  auto prov = execenv::ReadManagedEnvProvenance(rules.Dir(*dir));
  if (!prov || prov->ManagedBy != execenv::kManagedEnvManagedBy || prov->WorkspaceID != task.WorkspaceID ||
      prov->AgentID != task.AgentID) {
    return {};
  }
  auto marker = readTaskMarker(*dir);
  if (!marker || marker->managedBy != cli::kTaskMarkerManagedBy || marker->agentID != task.AgentID) return {};

  // The issue decides when the task carries both ids, and the chat session is then ignored. In the
  // chat branch the id is known to be non-empty from the check above.
  bool same = !task.IssueID.empty()
                  ? prov->IssueID == task.IssueID && marker->issueID == task.IssueID
                  : prov->ChatSessionID == task.ChatSessionID && marker->chatSessionID == task.ChatSessionID;
  if (!same) return {};
  // Hands back the resolved path, not the spelling in the task.
  return {*dir, true};
}

bool providerUsesPiSessionFile(std::string_view provider) {
  if (provider == "pi") return true;
  auto [rt, found] = agent::BuiltinRuntimeByID(provider);
  return found && rt.ProtocolFamily == "pi";
}

bool piSessionFilePresent(const std::string& path) { return regularNonEmptyFile(path); }

piRecordedCwd piSessionRecordedCwd(const std::string& path) {
  // Checked by type before opening: opening a FIFO for reading would wait
  // for a writer, and a device could be read forever.
  if (path.empty()) return {};
  if (auto st = platform::Stat(path); !st || !st->IsRegular()) return {};
  auto file = platform::SharedReadFile::Open(path);
  if (!file) return {};
  // One byte over the line limit leaves room for the line feed of a line
  // that is exactly at the limit.
  agent::lineScanner lines([&](char* buf, size_t n) { return file->Read(buf, n); },
                           std::size_t(64) << 10, kPiSessionLineLimit + 1);
  for (int i = 0; i < kPiSessionScanLines; ++i) {
    auto line = lines.Next();
    if (!line) break;  // the end, a read error or an overlong line
    // Declared per line so nothing carries over: {"cwd":"/a"} followed by {"type":"session"} gives
    // a found record with an empty cwd, not /a.
    std::string type, cwd;
    JSONReader r(*line);
    auto st = ReadObjectMembers(r, "pi session record", [&](std::string_view key) -> Status {
      std::string* dst = nullptr;
      if (JSONNameEqualFold(key, "type")) dst = &type;
      else if (JSONNameEqualFold(key, "cwd")) dst = &cwd;
      if (dst == nullptr) return skipValue(r);
      if (r.TryNull()) return {};
      return r.String(*dst);
    });
    if (!st || !r.Finish()) continue;
    if (type == "session") return {cwd, true};
  }
  return {};
}

// A file that cannot be opened also gives yes, because its record is simply not found. This answer
// therefore says nothing about whether the file exists.
bool piSessionCwdPresent(const std::string& path) {
  auto rec = piSessionRecordedCwd(path);
  if (!rec.found || rec.cwd.empty()) return true;
  return existingDir(platform::HostLinkFileSystem(), rec.cwd);
}

// Presence has to be tested first, since the directory check alone would accept a missing file.
bool piSessionResumable(const std::string& path, bool checkCwd) {
  if (!piSessionFilePresent(path)) return false;
  return !checkCwd || piSessionCwdPresent(path);
}

// The prior work directory is left alone. Clearing the id also makes shouldRetryWithFreshSession
// answer no when it is given the cleared id.
void dropPriorSession(Task& task, execenv::TaskContextForEnv& envCtx) {
  task.PriorSessionID.clear();
  task.PriorSessionResumeUnavailable = true;
  envCtx.PriorSessionResumed = false;
  envCtx.PriorSessionResumeUnavailable = true;
}

// For a provider outside the pi family, yes means only that the store is reachable; it can be
// returned for a task without a prior session. With no session id, a no changes neither object and
// logs nothing.
bool gateResumeToReachableSession(Task& task, execenv::TaskContextForEnv& envCtx, std::string_view provider,
                                  const std::string& workDir, bool sessionHomeReachable, bool checkPiCwd,
                                  const Logger& logger) {
  bool ok = false;
  if (providerUsesPiSessionFile(provider)) {
    ok = piSessionResumable(task.PriorSessionID, checkPiCwd);
  } else {
    ok = !task.PriorWorkDir.empty() && sameExistingDir(workDir, task.PriorWorkDir) && sessionHomeReachable;
  }
  if (!ok && !task.PriorSessionID.empty()) {
    logger.Info("dropping prior session: session store not reachable from this run",
                {{"provider", provider},
                 {"session_id", task.PriorSessionID},
                 {"prior_workdir", task.PriorWorkDir},
                 {"workdir", workDir},
                 {"session_home_reachable", sessionHomeReachable}});
    // Comes after the log call because it clears the session id being logged.
    dropPriorSession(task, envCtx);
  }
  return ok;
}

// Looks once and does not wait, unlike codexSessionResumable.
void gateCodexResumeToRolloutPresence(Task& task, execenv::TaskContextForEnv& envCtx, std::string_view provider,
                                      const std::string& codexHome, const Logger& logger) {
  if (provider != "codex") return;
  if (task.PriorSessionID.empty() || codexHome.empty()) return;
  if (execenv::CodexResumeRolloutPresent(codexHome, task.PriorSessionID)) return;
  logger.Warn("dropping prior codex session: rollout not present in task CODEX_HOME; starting a fresh thread",
              {{"session_id", task.PriorSessionID}, {"codex_home", codexHome}});
  dropPriorSession(task, envCtx);
}

// With maxWait at 100 ms and instant checks, it looks at 0, 50 and 100 ms, and the third miss
// answers no. The file is checked before the deadline, so a maxWait of zero still gets one look.
bool codexSessionResumable(const Context& ctx, const std::string& codexHome, std::string_view sessionID,
                           Duration maxWait, Clock& clock) {
  if (codexHome.empty() || sessionID.empty()) return true;
  const TimePoint deadline = clock.Now() + maxWait;
  for (;;) {
    if (execenv::CodexResumeRolloutPresent(codexHome, sessionID)) return true;
    if (clock.Now() >= deadline) return false;
    if (!Sleep(ctx, kCodexRolloutPollInterval, clock)) {
      return execenv::CodexResumeRolloutPresent(codexHome, sessionID);
    }
  }
}

bool freshSessionMayHelp(std::string_view failureText) {
  // Matched as whole strings against what Classify returns. A class missing from this list counts
  // as mendable, so a new class leads to a retry until it is added here.
  static constexpr std::string_view kUnmendable[] = {
      "agent_error.agent_timeout",
      "agent_error.missing_config",
      "agent_error.provider_network",
      "agent_error.provider_quota_limit",
      "agent_error.provider_server_error",
      "agent_error.provider_auth_or_access",
      "agent_error.runtime_missing_executable",
      "agent_error.runtime_version_unsupported",
      "agent_error.model_not_found_or_unavailable",
      "agent_error.provider_capacity_or_rate_limit",
  };
  const std::string cls = agent::Classify(failureText);
  for (std::string_view c : kUnmendable) {
    if (cls == c) return false;
  }
  return true;
}

bool shouldRetryWithFreshSession(std::string_view priorSessionID, std::int64_t toolCalls, std::string_view provider,
                                 const agent::Result& result) {
  // Stands ahead of the rejection signals: a run with even one tool call is not repeated, although
  // ResumeRejected may be set.
  if (result.Status != "failed" || priorSessionID.empty() || toolCalls > 0) return false;
  // These signals bypass the class list, so a rejected resume is retried even when its error text
  // classifies as, say, a provider network failure.
  if (result.ResumeRejected || result.ResumeRejectedTransient || agent::UnresumableHistory(result.Error) ||
      agent::AuthMethodUnresolved(result.Error)) {
    return true;
  }
  // Without a rejection signal only providers whose rejection cannot be
  // read from their output get the benefit of the doubt, and only when the
  // failed run never got a session of its own.
  if (!agent::ResumeRejectionUndetectable(provider) || !result.SessionID.empty()) return false;
  return freshSessionMayHelp(result.Error);
}

}  // namespace kelm::daemon::task
