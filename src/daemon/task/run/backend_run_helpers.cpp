// The pure helpers of one agent run (task/backend_run.h).

#include <algorithm>

#include "agent/codex/codex_args.h"
#include "base/gofmt.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "daemon/execenv/codex/codex_session_store.h"
#include "daemon/task/run/backend_run.h"

namespace kelm::daemon::task {

std::map<std::string, agent::TokenUsage> mergeUsage(const std::map<std::string, agent::TokenUsage>& a,
                                                    const std::map<std::string, agent::TokenUsage>& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  std::map<std::string, agent::TokenUsage> out = a;
  // A model found only in b gets a new entry with zeroed counters from out[model], so the same
  // five additions serve to copy and to merge. With m1 at 10 input tokens in a and 5 in b, the
  // entry ends at 15.
  for (const auto& [model, u] : b) {
    agent::TokenUsage& t = out[model];
    t.InputTokens += u.InputTokens;
    t.OutputTokens += u.OutputTokens;
    t.CacheReadTokens += u.CacheReadTokens;
    t.CacheWriteTokens += u.CacheWriteTokens;
    t.CostUSDTicks += u.CostUSDTicks;
  }
  return out;
}

std::string idleWatchdogReason(Duration limit) {
  return "agent produced no new messages for " + FormatDuration(limit) +
         " and message queue was empty; force-stopped by idle watchdog";
}

std::string truncateLog(std::string_view text, std::size_t n) {
  std::string flat(text);
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  // Trimming comes before the length check, so outer blanks do not use up any of the n bytes. The
  // mark is added after the cut and takes three bytes in UTF-8, so a cut text is n + 3 bytes long.
  std::string out(TrimSpace(flat));
  if (out.size() > n) {
    out.resize(n);
    out += "…";
  }
  return out;
}

namespace {
constexpr std::string_view kRetiredCompactionNote =
    " [kelm] codex could not compact this conversation: it called a compaction endpoint OpenAI has retired. "
    "That route is selected by turning `remote_compaction_v2` off, so look in both places it can be off: "
    "`[features]` in the codex config this agent uses (~/.codex/config.toml by default), and the codex launch "
    "arguments on the agent, the daemon, or a custom runtime profile (`--disable remote_compaction_v2`, "
    "`-c features.remote_compaction_v2=false`). Remove it wherever it appears — or set it to true — and run "
    "this task again; both sources are re-read on the next run. The one place not to edit is the per-task "
    "codex config this run used: it is regenerated from your shared one every run, so a change there is lost. "
    "A thread stuck this way continues where it left off once compaction works.";
}  // namespace

std::string annotateCodexRetiredCompaction(std::string_view text, std::string_view provider) {
  // The provider is tested first, so the failure text of another agent is not searched for the
  // codex message at all.
  if (ToLower(TrimSpace(provider)) != "codex" || !agent::CodexRetiredCompactionError(text)) return std::string(text);
  std::string out(text);
  out += kRetiredCompactionNote;
  return out;
}

bool waitCodexRolloutPresent(const Context& ctx, const std::string& codexHome, const std::string& sessionID,
                             Clock& clock) {
  if (codexHome.empty() || sessionID.empty()) return true;
  if (execenv::CodexResumeRolloutPresent(codexHome, sessionID)) return true;
  auto ticker = clock.NewTicker(kCodexRolloutPollInterval);
  while (true) {
    // Select gives false once ctx has ended. The look after that catches a rollout written since
    // the last tick. Both exits stop the ticker, so it does not stay armed on the clock.
    if (!Select(ctx, {TimerCase(*ticker)})) {
      ticker->Stop();
      return execenv::CodexResumeRolloutPresent(codexHome, sessionID);
    }
    if (execenv::CodexResumeRolloutPresent(codexHome, sessionID)) {
      ticker->Stop();
      return true;
    }
  }
}

Duration idleWatchdogTickInterval(Duration idle, Duration tool) {
  // A tool limit of zero counts as no limit. Idle 2h with tool 3min gives a base of 3min and a
  // check every 90 s; idle 4min with tool 2h gives 120 s.
  Duration base = (tool > Duration::zero() && tool < idle) ? tool : idle;
  Duration interval = base / 2;
  if (interval > kIdleWatchdogMaxTick) interval = kIdleWatchdogMaxTick;
  // Integer division makes half of 1ns zero, which is no usable ticker period, so the base stands
  // in.
  if (interval <= Duration::zero()) interval = base;
  return interval;
}

}  // namespace kelm::daemon::task
