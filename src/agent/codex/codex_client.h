#pragma once
// The conversation with one `codex app-server` child: JSON-RPC 2.0, one
// compact JSON object per line, over the child's standard input and output.
// One client serves one process, one thread and one turn; a new attempt
// builds a new client.
//
// The client numbers and sends requests (ids 1, 2, …) and waits for their
// answers, answers the server's own requests (every approval is granted),
// hands notifications to the notification dispatcher, and records the end of
// the process: from then on every request fails at once with the recorded
// cause and nothing more is written.
//
// Threads: the turn driver sends requests; mid-run input may send from
// another thread; the stdout reader runs handleLine and markProcessExited,
// so every callback runs on the reader thread. `mu` is never held while
// writing or waiting, and no lock is taken while another is held.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/backend.h"
#include "agent/codex/codex_notifications.h"
#include "agent/codex/codex_usage.h"
#include "agent/line_scanner.h"
#include "agent/raw_json.h"
#include "agent/rpc_pending.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "platform/io.h"

namespace kelm::agent {

inline constexpr Duration kCodexDefaultHandshakeTimeout = std::chrono::seconds(30);
inline constexpr Duration kCodexDefaultThreadHandshakeTimeout = std::chrono::seconds(60);

// The cause of an expired per-method deadline: "codex app-server handshake
// timeout: <method> did not respond after <timeout>". It unwraps to
// ErrDeadlineExceeded(), so a test for an expired deadline recognises it.
class codexHandshakeTimeoutError : public ErrorNode {
 public:
  codexHandshakeTimeoutError(std::string method, Duration timeout) : Method(std::move(method)), Timeout(timeout) {}
  std::string Message() const override;
  std::vector<Error> Unwrap() const override;

  std::string Method;
  Duration Timeout;
};

// "codex process exited": the child's output has ended.
const Error& errCodexProcessExited();

// The deadlines a client gets from the run's options: the handshake one
// (HandshakeTimeout, else 30 s) and the thread set-up one
// (ThreadHandshakeTimeout, else HandshakeTimeout, else 60 s).
struct codexTimeouts {
  Duration handshake;
  Duration threadHandshake;
};
codexTimeouts codexClientTimeouts(const ExecOptions& opts);

// What startOrResumeThread settled on.
struct codexThreadSetup {
  std::string threadID;
  bool resumed = false;
};

class codexClient {
 public:
  codexClient();
  codexClient(const codexClient&) = delete;
  codexClient& operator=(const codexClient&) = delete;

  // ---- filled before the reader starts; not replaced afterwards ----
  Config cfg;  // Logger, TaskID and RuntimeID go into the log records
  std::shared_ptr<platform::Writer> childStdin;
  Duration handshakeTimeout = kCodexDefaultHandshakeTimeout;
  Duration threadHandshakeTimeout = kCodexDefaultThreadHandshakeTimeout;
  int64_t pid = 0;
  int attempt = 1;
  int64_t activeLaunches = 0;
  Clock* clock = &RealClock();  // request deadlines and set-up latency

  // Callbacks; each may be empty and is then skipped. All run on the reader
  // thread and must not wait.
  std::function<void(const Message&)> onMessage;
  std::function<bool(const std::string& chunk)> onAgentMessageChunk;  // true: taken
  std::function<void(const std::string& text)> onAgentMessage;
  std::function<void(const std::string& activity)> onSemanticActivity;
  std::function<void(bool aborted)> onTurnDone;
  std::function<void(const std::string& text)> onFinalAnswer;
  // The params are the notification's "params" decoded (an empty object
  // when absent or not an object).
  std::function<bool(const std::string& method, const nlohmann::json& params)> acceptNotification;
  std::function<void(const std::string& method, const nlohmann::json& params)> onDiscardedNotification;

  // "unknown", "legacy" or "raw"; touched only by the reader thread.
  std::string notificationProtocol = "unknown";
  // The first "turn/completed" has been handled; reader thread only.
  bool turnCompleted = false;
  // Agent-message streams by item id, and the ids in first-seen order (never
  // shortened); reader thread only.
  std::map<std::string, codexAgentMessageStream, std::less<>> agentMessageStreams;
  std::vector<std::string> agentMessageOrder;

  // Sends one request and waits for its answer: the raw "result" text, or
  // the failure. Fails at once, writing nothing, when ctx has ended (its
  // error) or the process has (the recorded cause). "initialize",
  // "turn/start" and "thread/name/set" wait at most handshakeTimeout,
  // "thread/start" and "thread/resume" threadHandshakeTimeout; when that
  // passes the error is a codexHandshakeTimeoutError. Other methods wait
  // under ctx alone. Other errors: "write <method>: <cause>"; the server's
  // "<method>: <message> (code=<code>)"; the recorded exit cause (or ctx's
  // error when ctx ended too) when the process ends meanwhile, unless the
  // answer had already arrived. Safe for concurrent use.
  kelm::Result<std::string> request(const Context& ctx, const std::string& method,
                                    const nlohmann::ordered_json& params);
  // {"jsonrpc":"2.0","method":method}; failures ignored.
  void notify(const std::string& method);
  // Answers a server request; failures ignored. rawID is the request's id
  // as the server wrote it.
  void respond(std::string_view rawID, const nlohmann::ordered_json& result);
  void respondError(std::string_view rawID, int64_t code, const std::string& message);

  // One trimmed, non-blank line of the child's output. Lines that are no JSON
  // object, answers to ids that are not pending and answers whose id is no
  // integer are dropped.
  void handleLine(std::string_view line);
  // Records that the process is gone (an empty err counts as
  // errCodexProcessExited()): the first call stores the cause and closes
  // processDone; every call fails what is pending with err.
  void markProcessExited(Error err);
  Error getProcessErr();
  // Closed by the first markProcessExited.
  const std::shared_ptr<Chan<std::monostate>>& processDone() const { return processDone_; }

  // Resumes opts.ResumeSessionID when set and falls back to a new thread when
  // the server refused (a JSON-RPC error or no thread id), never after a
  // transport error ("codex thread/resume failed: %w"). A new thread gets
  // its name from opts.ThreadName. Errors: "codex thread/start failed: %w",
  // "codex thread/start returned no thread ID".
  kelm::Result<codexThreadSetup> startOrResumeThread(const Context& ctx, const Logger& logger,
                                                     const ExecOptions& opts);
  // Sends "thread/name/set" with the trimmed name unless it is blank; a
  // failure is only logged.
  void trySetThreadName(const Context& ctx, const std::string& threadID, std::string_view name,
                        const Logger& logger);

  void setThreadID(const std::string& id);
  std::string getThreadID();
  // An empty id ends the active turn; the last non-empty one is kept for
  // usageTurnID.
  void setActiveTurnID(const std::string& id);
  std::string activeTurnID();
  std::string usageTurnID();
  // The first non-empty text wins.
  void setTurnError(const std::string& text);
  std::string getTurnError();

  // One message that has "method" and no "id": the thread filter, the gate,
  // the dialect, then events and items turned into callbacks. Never fails:
  // members of another type read as empty. Reader thread only.
  void handleNotification(const jsonFields& msg);
  // Offers every item's pending agent-message text, in first-seen order; a
  // stream whose text was all taken is removed. Called on "turn/completed"
  // and by the stdout reader when the output ends. Reader thread only.
  void flushAgentMessageDeltas();

  // Token usage gathered from notifications (see codex_usage.h). Both run on
  // the reader thread; getUsage may be called from any thread.
  // "thread/tokenUsage/updated": counts only for the last turn id seen; the
  // first update adds its "last" usage, later ones the growth of "total".
  void updateThreadTokenUsage(const nlohmann::json& params);
  // The "usage" (or "token_usage", "tokens") object of a finished turn or
  // event, under the aliases Codex versions used.
  void extractUsageFromMap(const nlohmann::json& obj);
  TokenUsage getUsage();

  // The thread set-up request last sent ("thread/resume" or "thread/start";
  // empty before) and when. Written by startOrResumeThread; read them only on
  // the thread that calls it (the turn driver).
  std::string threadSetupMethod;
  TimePoint threadSetupStarted{};
  // "task_id", "runtime_id", "pid", "attempt", "active_launches" and
  // "method" (threadSetupMethod), in that order, for "codex lifecycle"
  // records. Same thread rule as above.
  LogFields threadSetupFields();

 private:
  Logger logger() const;
  Duration requestDeadline(const std::string& method) const;
  bool writeLine(std::string line);
  void forget(int64_t id);
  void handleResponse(const rawMembers& msg);
  void handleServerRequest(const rawMembers& msg);

  bool isNotificationFromOtherThread(const nlohmann::json& params);
  void handleEvent(const nlohmann::json& msg);
  void handleRawNotification(const std::string& method, const nlohmann::json& params);
  void handleTurnCompleted(const nlohmann::json& params);
  void handleItemNotification(const std::string& method, const nlohmann::json& params);
  bool emitAgentMessageChunk(const std::string& text);
  codexAgentMessageStream& agentMessageStream(const std::string& itemID);
  void handleAgentMessageDelta(const std::string& itemID, const std::string& delta);
  bool flushAgentMessageStream(codexAgentMessageStream* stream);
  void completeAgentMessage(const std::string& itemID, const std::string& text);

  std::mutex writeMu_;  // one whole line per write, whatever the writer does
  std::mutex mu;        // nextID, pending, processDone_, processErr
  int64_t nextID = 0;   // the id of the last request sent
  std::map<int64_t, pendingRPC> pending;
  std::shared_ptr<Chan<std::monostate>> processDone_;
  Error processErr;

  std::shared_mutex threadIDMu;
  std::string threadID;
  std::shared_mutex turnIDMu;
  std::string lastTurnID;
  std::string turnID;
  std::mutex turnErrorMu;
  std::string turnError;
  std::mutex usageMu;  // usage, usageTotal, usageTotalSet
  TokenUsage usage;
  codexRawTokenUsage usageTotal;
  bool usageTotalSet = false;
};

// {"thread": {"id": …}}'s id; empty when the result does not have one.
std::string extractThreadID(std::string_view rawResult);

// The process ended (errCodexProcessExited in the chain), a per-method
// deadline passed (a codexHandshakeTimeoutError in the chain), or the
// request could not be written (text begins with "write "). No error is no
// transport error.
bool isCodexTransportError(const Error& err);

// The codexHandshakeTimeoutError that ended ctx, when one did, else ctx's own
// error.
Error codexRequestContextError(const Context& ctx);

// The answer to "item/permissions/requestApproval": the requested
// "network" and "fileSystem" entries that are not null, for this turn.
// Other entries are dropped and named (sorted) in a warning.
nlohmann::ordered_json codexPermissionsApprovalResponse(std::string_view rawParams, const Logger* logger);

// Wire params of the methods the backend sends.
nlohmann::ordered_json codexInitializeParams();
nlohmann::ordered_json codexThreadResumeParams(const ExecOptions& opts);
nlohmann::ordered_json codexThreadStartParams(const ExecOptions& opts);
// The prompt goes after ResumeContinuityNotice when a resume was expected
// but a new thread was started.
nlohmann::ordered_json codexTurnStartParams(const std::string& threadID, const std::string& prompt,
                                            const ExecOptions& opts, bool resumed);
// The one thinking-level rule: a turn (params with "input") gets "effort";
// a thread gets "model_reasoning_effort" inside "config" (a new object
// unless "config" already is one). Nothing for an empty level.
void applyCodexThinkingLevel(nlohmann::ordered_json& params, const std::string& level);

// Reads the child's output to its end, one line at a time: each line trimmed,
// blank lines skipped, the rest to handleLine. Then flushAgentMessageDeltas
// and markProcessExited with
// errCodexProcessExited, or "codex process exited: <read error>" wrapping
// both when reading failed (a line above maxLine: "token too long").
void readCodexStdout(codexClient& client, lineScanner::ReadFunc read, std::size_t maxLine = kLineBufferMax);

}  // namespace kelm::agent
