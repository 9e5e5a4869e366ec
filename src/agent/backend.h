#pragma once
// The contract between the task pipeline and every agent backend: a Backend
// starts one run of an agent program and hands back a Session whose message
// queue streams the run's events and whose result queue receives exactly one
// Result.
//
// Queue rules every backend keeps: each Message is offered without waiting
// (trySend) and dropped when the queue is full, so a slow consumer never
// stalls the agent's output reader; exactly one Result is sent; then both
// queues are closed. Consumers read both queues until each is finished.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace kelm::agent {

inline constexpr std::size_t kMessageQueueCapacity = 256;

// One streamed event of a run.
using MessageType = std::string;
inline const MessageType MessageText = "text";
inline const MessageType MessageThinking = "thinking";
inline const MessageType MessageToolUse = "tool-use";
inline const MessageType MessageToolResult = "tool-result";
inline const MessageType MessageStatus = "status";
inline const MessageType MessageError = "error";
inline const MessageType MessageLog = "log";

struct Message {
  MessageType Type;
  std::string Content;
  std::string Tool;
  std::string CallID;
  std::map<std::string, nlohmann::json> Input;
  std::string Output;
  std::string Status;
  std::string Level;
  std::string SessionID;
};

// Token use of one model. One cost tick is 1e-10 US dollar.
struct TokenUsage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheReadTokens = 0;
  int64_t CacheWriteTokens = 0;
  int64_t CostUSDTicks = 0;
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};
// Dollars to ticks, rounded to the nearest tick.
int64_t CostUSDToTicks(double usd);

// Result statuses.
inline const std::string ResultCompleted = "completed";
inline const std::string ResultFailed = "failed";
inline const std::string ResultTimeout = "timeout";
inline const std::string ResultAborted = "aborted";
inline const std::string ResultCancelled = "cancelled";

// The single outcome of a run.
struct Result {
  std::string Status;
  std::string Output;
  std::string Error;
  int64_t DurationMs = 0;
  std::string SessionID;
  std::map<std::string, TokenUsage> Usage;  // "unknown" when the agent named no model
  bool ResumeRejected = false;
  bool ResumeRejectedTransient = false;
  // Written only by the Codex backend: its failed attempt may be repeated.
  bool codexInitializeRetrySafe = false;
  bool codexStartupRefreshRetrySafe = false;
};

// The handle of a started run. The optional operations are empty when the
// backend cannot offer them.
struct Session {
  std::function<kelm::Error(const Context&, const std::string&)> Supplement;
  std::function<bool()> SupplementReady;
  // Tool calls in flight and the time of the last tool activity.
  std::function<std::pair<uint32_t, TimePoint>()> ToolActivity;
  std::function<bool()> InterruptBackgroundTools;
  std::function<bool()> TerminalObserved;
  // Receive side for the pipeline; only the backend sends and closes.
  std::shared_ptr<Chan<Message>> Messages;
  std::shared_ptr<Chan<::kelm::agent::Result>> Result;
  // The run's own workers, where the backend keeps them here: the last copy
  // of the Session to go waits until they have ended, their teardown after
  // the Result included, so that nothing of the run runs on once its owner
  // is gone.
  std::shared_ptr<void> Workers;
};

// Options of one run. A zero duration means the backend's default (for
// Timeout: no deadline).
struct ExecOptions {
  bool EnableTaskSupplement = false;
  std::string Cwd;
  std::string Model;
  std::string SystemPrompt;
  std::string ThreadName;
  int MaxTurns = 0;
  Duration Timeout{0};
  Duration SemanticInactivityTimeout{0};
  Duration FirstTurnNoProgressTimeout{0};
  Duration IdleWatchdogTimeout{0};
  Duration HandshakeTimeout{0};
  Duration TurnInterruptTimeout{0};
  Duration ThreadHandshakeTimeout{0};
  std::string ResumeSessionID;
  bool ResumeExpected = false;
  std::string ResumeContinuityNotice;
  std::vector<std::string> ExtraArgs;
  std::vector<std::string> CustomArgs;
  std::string QwenpawWorkspace;
  std::string McpConfig;  // raw JSON; empty or "null" means none
  std::string ThinkingLevel;
  std::string ServiceTier;
  std::string OpenclawMode;
  std::string ClaudeSettingsPath;
};

// The whole state of a backend.
struct Config {
  std::string ExecutablePath;  // empty: the backend's default executable
  std::string CLIVersion;
  std::map<std::string, std::string> Env;
  std::optional<::kelm::Logger> Logger;  // New puts the default logger in place of none
  std::string TaskID;
  std::string RuntimeID;
  std::string DaemonVersion;
  std::string CodexVersion;
  bool BuiltinRuntime = false;  // the daemon's own agent program, not a custom profile command
  std::string provider;         // set by New and NewRuntime; logs name it
  std::vector<std::string> LaunchPrefix;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // A Session once the agent process runs, or why it could not start. Every
  // later failure arrives as the session's Result.
  virtual kelm::Result<Session> Execute(const Context& ctx, const std::string& prompt, ExecOptions opts) = 0;
};

// Fresh queues for a run.
Session newSession();

// Offers msg without waiting; false when it was dropped (queue full or
// closed). dropped, when given, counts the drops of the run.
bool trySend(Chan<Message>& ch, Message msg, std::atomic<int64_t>* dropped = nullptr);

// Ends a run the one permitted way: the Result, then both queues closed.
// A positive drop count is logged once so losses stay visible.
void finishSession(const Session& s, ::kelm::agent::Result r, int64_t dropped, const ::kelm::Logger* logger,
                   const std::string& provider);

// A session that failed before anything started: messages already closed,
// one failed Result waiting.
Session failedSession(::kelm::agent::Result r);

// The run context of every backend: a deadline timeout from now when
// timeout is positive, else merely cancellable.
std::pair<Context, CancelFunc> runContext(const Context& parent, Duration timeout, Clock& clock = RealClock());

// Whether the agent refused to resume the requested session.
bool resumeWasRejected(const std::string& requested, const std::string& reported, bool failed,
                       const std::vector<std::string>& texts);
// The session to report: the agent's, or none when it refused to resume.
std::string resolveSessionID(const std::string& requested, const std::string& reported, bool failed,
                             const std::vector<std::string>& texts);

}  // namespace kelm::agent
