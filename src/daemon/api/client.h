#pragma once
// The daemon's typed client of the server's daemon API. Every HTTP call the
// daemon makes to the server goes through one Client (the websocket is a
// separate channel). It sends JSON bodies, carries the bearer token and the
// identity headers, applies each call's time limit and retry schedule,
// classifies failures (daemon/api/api_errors.h) and remembers for the rest of
// the process when the server lacks a newer route (workspace list, batch
// issue check).
//
// Thread-safety: one Client serves every worker at once. SetToken and
// SetVersion are called once while the daemon starts, before any worker
// runs. ListWorkspaces and GetIssueGCChecks hold their own locks across the
// exchange, so two concurrent calls of either run one after the other.
//
// Errors: a transport failure (no connection, timeout, cancellation) comes
// back unchanged (net/transport_error.h); an answer outside a call's success
// range is a requestError; a success body larger than its cap (below) fails
// with errInvalidResponseBody; an undecodable JSON body gives the decoder's
// error. Every identifier is escaped as one path segment.
//
// Success bodies are read to at most 32 MiB (skill bundles: 256 MiB; claim
// answers: kMaxClaimAnswerBytes, the websocket's message limit), error
// bodies to 4096 bytes, start answers to 1 MiB + 1 byte.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "daemon/api/api_errors.h"
#include "daemon/api/api_records.h"
#include "daemon/api/claim_answer.h"
#include "daemon/api/task_record.h"

namespace kelm::net {
class Client;
class Response;
}  // namespace kelm::net

namespace kelm::daemon {

// The cap on a success body of the main client, and of a skill bundle.
inline constexpr size_t kMaxAnswerBytes = 32u << 20;
inline constexpr size_t kMaxBundleAnswerBytes = 256u << 20;
// A start answer's limit; one byte more shows it is too long.
inline constexpr size_t kTaskStartAnswerLimit = 1048576;

// The eleven capabilities every request names in X-Client-Capabilities,
// joined by "," in this order (built once).
const std::string& clientCapabilitiesHeader();

// Filled while a skill bundle downloads: ResponseStarted once any attempt
// got a 2xx answer; BytesRead the largest body count of a single attempt.
struct TransferStats {
  bool ResponseStarted = false;
  int64_t BytesRead = 0;
};

// Consumes the success body of one attempt; see decodeTaskStartAnswer.
using responseDecoder = std::function<Status(net::Response& body)>;
// Told of one failed attempt of a retried call: its number (from 1) and
// its error (a requestError for an answer outside 2xx).
using FailedAttemptObserver = std::function<void(int attempt, const Error& err)>;

// The start-answer reader: reads at most 1,048,577 bytes; a read failure is
// returned unchanged; more than 1,048,576 bytes fails with "invalid response
// body: task start exceeds 1048576 bytes"; an empty body gives false; a body
// that does not decode as {"supplement_capability": text} fails with
// "invalid response body: task start: <cause>"; otherwise true exactly when
// the capability is "task-supplement-v1". Both failures wrap
// errInvalidResponseBody.
Result<bool> decodeTaskStartAnswer(std::string_view body);

struct ResolvedSkillBundle {
  Result<SkillData> bundle;
  TransferStats stats;  // on every path
};

class Client {
 public:
  // NewClient: platform "daemon", X-Client-OS of this host (as the CLI
  // sends it), empty version and token, both route switches off.
  explicit Client(std::string baseURL);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& BaseURL() const { return baseURL; }
  void SetToken(std::string token);
  std::string Token() const;
  void SetVersion(std::string version);
  std::string Version() const;
  // The identity headers every request carries (Authorization with the
  // current token when there is one, platform, version, OS, capabilities).
  std::vector<std::pair<std::string, std::string>> IdentityHeaders() const { return identityHeaders(Token()); }
  // Closes the idle connections of the main HTTP client only.
  void CloseIdleConnections();
  // Whether ListWorkspaces switched to "/api/workspaces"; waits for a list
  // call in progress.
  bool usesLegacyWorkspaceEndpoint();

  // ---- claiming and starting ----
  // One POST, no retry. The answer must begin (status line and headers)
  // within claimAnswerWait, else "claim answer did not begin within 5s:
  // context deadline exceeded"; its body is then read for as long as it
  // makes progress (a StallError once no byte came for claimAnswerIdle), up
  // to claimAnswerLimit. A failure before the body gives no tasks. The
  // answer is read task by task (claimAnswerReader): a task that cannot be
  // taken is listed in Untaken rather than failing the claim. A body cut
  // short after tasks began to arrive (a stall, a dropped connection) is not
  // a failure: the server has dispatched them, so the result holds the
  // tasks read whole, lists the one the cut fell in as Untaken, and carries
  // the cause in answerCut; a cut before any task fails as before. A stop
  // (the end of ctx) that cuts the body is such a cut too: what came whole
  // is handed over, for the caller to fail back. An answer that turns out
  // broken after whole tasks (a broken task list, a bad member after it)
  // hands them over in the same way, with the fault in answerCut. The
  // result's websocket mark is cleared.
  Result<claimTasksResult> claimTasksWithHints(const Context& ctx, const std::string& daemonID,
                                               const std::vector<std::string>& runtimeIDs, int64_t limit);
  // One ClaimTask per runtime, in order, while fewer than limit tasks are
  // held. A failure before the first task is returned; after one it ends
  // the walk without error. limit <= 0 sends nothing.
  Result<std::vector<Task>> claimTasksLegacy(const Context& ctx, const std::vector<std::string>& runtimeIDs,
                                             int64_t limit);
  // No task when the answer's task is null.
  Result<std::optional<Task>> ClaimTask(const Context& ctx, const std::string& runtimeID);
  // Whether the server delivers mid-run guidance. Claim-bound
  // (task.StartClaimSupported): 30 s for all attempts, retries after 0.5 s
  // and 2 s, a final 409 wraps both errTaskStartClaimRejected and the
  // requestError ("task start claim rejected: POST … returned 409: …");
  // missing runtime_id or dispatched_at fails with "start task: claim is
  // missing runtime_id or dispatched_at" and sends nothing. Otherwise one
  // attempt under the caller's context.
  Result<bool> StartTask(const Context& ctx, const std::vector<std::string>& capabilities, const Task& task);
  Status ExtendTaskPrepareLease(const Context& ctx, const std::string& runtimeID, const std::string& taskID);
  // On the bundle client (no overall limit), retries after 0.5 s and 2 s;
  // exactly one bundle expected, else "resolve skill bundle: expected 1
  // bundle, got N".
  ResolvedSkillBundle ResolveSkillBundle(const Context& ctx, const std::string& runtimeID,
                                         const std::string& taskID, const SkillRefData& ref);

  // ---- a task's life ----
  // No supplement when the answer's comment_id is empty.
  Result<std::optional<TaskSupplement>> ClaimTaskSupplement(const Context& ctx, const std::string& taskID);
  // Retries after 0, 0.1 s and 0.3 s.
  Status AckTaskSupplement(const Context& ctx, const std::string& taskID, const std::string& supplementID,
                           bool delivered, const std::string& errorText);
  Status MarkTaskWaitingLocalDirectory(const Context& ctx, const std::string& taskID, const std::string& reason);
  // Retries after 4, 8, 16, 32 and 64 s.
  Status AckTaskCancelled(const Context& ctx, const std::string& taskID, const std::string& branchName,
                          const std::string& durableWorkDir, const std::string& errorMessage,
                          const std::string& failureReason);
  // Best effort: every failure is ignored.
  void ReportProgress(const Context& ctx, const std::string& taskID, const std::string& summary, int64_t step,
                      int64_t total);
  Status ReportTaskMessages(const Context& ctx, const std::string& taskID,
                            const std::vector<TaskMessageData>& messages);
  // An empty list sends nothing.
  Status ReportTaskUsage(const Context& ctx, const std::string& taskID, const std::vector<TaskUsageEntry>& usage);
  // Both empty: nothing is sent.
  Status PinTaskSession(const Context& ctx, const std::string& taskID, const std::string& sessionID,
                        const std::string& workDir);
  // Terminal reports, retried after the caller's delays (details.FailureReason
  // is ignored here). onFailedAttempt, when set, is told of every attempt
  // that failed (counted from 1) with its error, the last one included.
  Status completeTaskWithRetrySchedule(const Context& ctx, const std::string& taskID, const std::string& output,
                                       const std::string& branchName, const TaskReportDetails& details,
                                       const std::vector<Duration>& schedule,
                                       const FailedAttemptObserver& onFailedAttempt = {});
  Status failTaskWithRetrySchedule(const Context& ctx, const std::string& taskID, const std::string& errorText,
                                   const std::string& branchName, const TaskReportDetails& details,
                                   const std::vector<Duration>& schedule,
                                   const FailedAttemptObserver& onFailedAttempt = {});
  Result<std::string> GetTaskStatus(const Context& ctx, const std::string& taskID);

  // ---- runtimes ----
  Result<DaemonHeartbeatAckPayload> SendHeartbeat(const Context& ctx, const std::string& runtimeID);
  Status RecoverOrphans(const Context& ctx, const std::string& runtimeID);
  Result<RegisterResponse> Register(const Context& ctx, const RegisterRequest& body);
  // offline_reasons is sent only when it has entries.
  Status Deregister(const Context& ctx, const std::vector<std::string>& runtimeIDs,
                    const std::map<std::string, RuntimeOfflineReason>& offlineReasons = {});
  Status ReportUpdateResult(const Context& ctx, const std::string& runtimeID, const std::string& requestID,
                            const nlohmann::json& result);
  // The runtime action results go out with their members in the order
  // given.
  Status ReportModelListResult(const Context& ctx, const std::string& runtimeID, const std::string& requestID,
                               const nlohmann::ordered_json& result);
  Status ReportLocalSkillListResult(const Context& ctx, const std::string& runtimeID, const std::string& requestID,
                                    const nlohmann::ordered_json& result);
  Status ReportLocalSkillImportResult(const Context& ctx, const std::string& runtimeID,
                                      const std::string& requestID, const nlohmann::ordered_json& result);
  Result<RenewTokenResponse> RenewToken(const Context& ctx);

  // ---- workspaces ----
  // GET "/api/daemon/workspaces" with If-None-Match once an ETag came; 304
  // answers from the cache ("GET /api/daemon/workspaces returned 304 without
  // a cached workspace set" when none); 404 switches to "/api/workspaces"
  // for good within the same call. Returns a copy.
  Result<std::vector<WorkspaceInfo>> ListWorkspaces(const Context& ctx);
  Result<WorkspaceReposResponse> GetWorkspaceRepos(const Context& ctx, const std::string& workspaceID);
  Result<RuntimeProfilesResponse> GetRuntimeProfiles(const Context& ctx, const std::string& workspaceID);

  // ---- garbage-collection checks ----
  // Batch POST; a server without the route (isIssueGCBatchUnsupported)
  // switches to per-issue GETs for good. The per-issue walk never fails as a
  // whole: 404 gives {id, found false}; another failure the same with Err.
  Result<std::map<std::string, IssueGCCheckResult>> GetIssueGCChecks(const Context& ctx,
                                                                     const std::string& workspaceID,
                                                                     const std::vector<std::string>& issueIDs);
  Result<IssueGCStatus> GetIssueGCCheck(const Context& ctx, const std::string& issueID);
  Result<ChatSessionGCStatus> GetChatSessionGCCheck(const Context& ctx, const std::string& chatSessionID);
  Result<AutopilotRunGCStatus> GetAutopilotRunGCCheck(const Context& ctx, const std::string& runID);
  Result<TaskGCStatus> GetTaskGCCheck(const Context& ctx, const std::string& taskID);

  // ---- task-token calls ----
  // The header to send to a Remote MCP endpoint, name in canonical form;
  // empty when the server names none. A name that is not an HTTP token, or
  // a value holding CR, LF or NUL, is an error.
  Result<std::map<std::string, std::string>> ResolveRemoteMCPCredential(const Context& ctx, const std::string& token,
                                                                        const std::string& taskID,
                                                                        const std::string& connectionID);
  // The hook's raw output when its status is exactly "ok"; otherwise its
  // error text, or "the plugin hook did not succeed".
  Result<RawJSON> InvokeAgentPluginHook(const Context& ctx, const std::string& token, const std::string& taskID,
                                        const std::string& installationID, const std::string& hookKey,
                                        const RawJSON& input);

  // ---- request forms (shared by the operations; tests use them too) ----
  // Form 1: daemon-token POST; 2xx is success. decoder (may be empty: the
  // body is discarded) consumes the body; stats, when given, count it.
  Status postJSONViaObserved(const Context& ctx, net::Client& http, const std::string& path,
                             const std::string& body, const responseDecoder& decoder, TransferStats* stats);
  // Form 1 with retries after each delay: n delays, n + 1 attempts; only
  // transient failures are retried; a wait cut short by the context returns
  // the request's failure. onFailedAttempt, when set, hears of each failed
  // attempt.
  Status postJSONViaWithRetry(const Context& ctx, net::Client& http, const std::string& path,
                              const std::string& body, const std::vector<Duration>& delays,
                              const responseDecoder& decoder, TransferStats* stats,
                              const FailedAttemptObserver& onFailedAttempt = {});
  // Form 2: GET with the given token on the main client; below 400 is
  // success.
  Status getJSONWithToken(const Context& ctx, const std::string& path, const std::string& token,
                          const responseDecoder& decoder);
  // Form 3: POST with the given token on the main client; below 400 is
  // success.
  Status postJSONWithToken(const Context& ctx, const std::string& path, const std::string& token,
                           const std::string& body, const responseDecoder& decoder);

  // What a claim answer may keep (claim_answer.h); tests lower it. Set
  // before first use.
  size_t claimAnswerLimit = kMaxClaimAnswerBytes;
  // The claim answer's time limits (see claimTasksWithHints), on clock;
  // tests lower them. Set before first use. claimAnswerCeiling bounds the
  // whole exchange, however steadily the body comes.
  Duration claimAnswerWait = std::chrono::seconds(5);
  Duration claimAnswerIdle = std::chrono::seconds(5);
  Duration claimAnswerCeiling = std::chrono::minutes(10);
  Clock* clock = &RealClock();

  net::Client& mainHTTP() { return *client; }
  net::Client& bundleHTTP() { return *bundleClient; }

 private:
  std::vector<std::pair<std::string, std::string>> identityHeaders(const std::string& token) const;
  Status postDaemon(const Context& ctx, const std::string& path, const std::string& body,
                    const responseDecoder& decoder = {});
  // Sends a daemon-token POST and returns the answer once its headers are
  // in, whatever its status; timeout replaces the HTTP client's own limit
  // on the whole exchange when given.
  Result<net::Response> sendDaemonPost(const Context& ctx, net::Client& http, const std::string& path,
                                       const std::string& body, std::optional<Duration> timeout = std::nullopt);
  Result<std::vector<WorkspaceInfo>> listLegacyWorkspaces(const Context& ctx);
  std::map<std::string, IssueGCCheckResult> issueGCWalk(const Context& ctx, const std::vector<std::string>& ids);

  // Fields in the order the daemon's other parts know them.
  std::string baseURL;
  mutable std::mutex tokenMu;
  std::string token;  // under tokenMu
  std::unique_ptr<net::Client> client;        // main: 30 s per request
  std::unique_ptr<net::Client> bundleClient;  // skill bundles: no overall limit
  std::string platform = "daemon";
  std::string version;  // under tokenMu
  std::string os;

  std::mutex workspaceMu;
  std::string workspaceETag;
  std::vector<WorkspaceInfo> workspaceCache;
  bool workspaceCacheValid = false;
  bool legacyWorkspaceEndpointEnabled = false;

  std::mutex issueGCBatchMu;
  bool legacyIssueGCBatchEnabled = false;
};

// NewClient (base URL without a trailing "/").
std::shared_ptr<Client> NewClient(std::string baseURL);

// A decoder that reads the whole body (at most cap bytes; more fails with
// errInvalidResponseBody) and decodes it as JSON into out, counting into
// stats when given.
template <class T>
responseDecoder decodeInto(T& out, size_t cap = kMaxAnswerBytes, TransferStats* stats = nullptr);

// Reads a whole success body under cap, counting into stats when given.
Result<std::string> readAnswerBody(net::Response& resp, size_t cap, TransferStats* stats);

}  // namespace kelm::daemon

#include "daemon/api/wire_codec.h"

namespace kelm::daemon {

template <class T>
responseDecoder decodeInto(T& out, size_t cap, TransferStats* stats) {
  return [&out, cap, stats](net::Response& resp) -> Status {
    auto body = readAnswerBody(resp, cap, stats);
    if (!body) return Fail(body.error());
    return wire::Unmarshal(*body, out);
  };
}

}  // namespace kelm::daemon
