/*
 * Carries the daemon's calls to the server's HTTP API: claiming and starting tasks, reporting on
 * them, and asking about runtimes, workspaces and garbage collection. Public methods build a path
 * and JSON body and hand them to a few request helpers, which add the identity headers, turn a bad
 * status into a requestError and pass the body to a decoder. Reports that must arrive go through
 * the retry helper, the rest make one attempt. Workspace listing and the issue check each remember
 * that a server lacks the newer route and then stay on the older one. Token and version sit behind
 * tokenMu; the remembered routes have mutexes of their own, held across the request.
 */
#include "daemon/api/client.h"

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/strings.h"
#include "daemon/api/claim_answer.h"
#include "cli/stall.h"
#include "cli/transport/client.h"
#include "net/http_client.h"

namespace kelm::daemon {

using namespace std::chrono_literals;

namespace {

// 1 MiB: a body of exactly 1048576 bytes is still read to its end, one byte more stops the
// reading.
constexpr size_t kDiscardLimit = 1u << 20;

// Escapes an ID for use as one path segment, so that a slash inside it cannot add a segment and
// reach another route.
std::string seg(std::string_view id) { return PathEscape(id); }

// Reads and drops at most kDiscardLimit bytes; a longer body is left unread
// (its connection is closed rather than drained).
void discardBody(net::Response& resp) {
  size_t seen = 0;
  (void)resp.ReadBody([&](std::string_view chunk) -> Status {
    seen += chunk.size();
    if (seen > kDiscardLimit) return Fail(Errorf("discard limit"));
    return {};
  });
}

// Builds the error from the status and a bounded start of the body. If the body cannot be read,
// the text is left empty and the status is still reported, which callers such as StartTask depend
// on for their 409 check. It consumes the body, so nothing may read resp before or after it.
Error errorAnswer(std::string method, const std::string& path, net::Response& resp) {
  auto prefix = resp.ReadPrefix(kRequestErrorBodyLimit);
  return newRequestError(std::move(method), path, resp.status, prefix ? std::string_view(*prefix) : std::string_view());
}

// The characters allowed in an HTTP header name. Setting bit 0x20 folds upper case to lower, so
// 'A' (0x41) is tested as 'a' (0x61); bytes above 0x7F stay above 'z' and are refused.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Go's textproto.CanonicalMIMEHeaderKey for a valid token.
std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  // True at the start and after each dash: "x-api-KEY" becomes "X-Api-Key". Only ASCII letters
  // change, whatever the locale.
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

}  // namespace

// The list is one string joined from adjacent literals, so each piece but the last must end in its
// comma. The static is built once and lives as long as the program, which makes the returned
// reference safe to keep.
const std::string& clientCapabilitiesHeader() {
  static const std::string header =
      "skill-bundles-v1,coalesced-comments-v1,execution-manifest-v1,agent-skill-v1,remote-mcp-v1,"
      "local-worktree-v1,source_context_quick_create_v1,rpc-v1,platform-skill-v1,checkout-keeps-work-v1,"
      "joined-wakeups-v1";
  return header;
}

// Collects the body in memory up to cap bytes. The check comes before the append: with a cap of 10
// and 8 bytes held, a chunk of 2 fits and a chunk of 3 ends the read with nothing of it kept. With
// stats, progress is recorded chunk by chunk, so a read that breaks off still shows how far it
// came.
Result<std::string> readAnswerBody(net::Response& resp, size_t cap, TransferStats* stats) {
  std::string body;
  int64_t attempt = 0;
  bool tooLarge = false;
  Status st = resp.ReadBody([&](std::string_view chunk) -> Status {
    if (body.size() + chunk.size() > cap) {
      tooLarge = true;
      return Fail(Errorf("too large"));
    }
    body.append(chunk);
    attempt += static_cast<int64_t>(chunk.size());
    // BytesRead keeps the best attempt, not the sum. The same stats object goes through all
    // retries: if the first attempt read 700 bytes and the second 300, it stays at 700.
    if (stats && attempt > stats->BytesRead) stats->BytesRead = attempt;
    return {};
  });
  // The flag is tested before the read status, because the callback's own "too large" error also
  // makes that status a failure and would hide the invalid-body error that callers can recognise.
  if (tooLarge) return Fail(WrapWithText(errInvalidResponseBody(), fmt::format("invalid response body: answer exceeds {} bytes", cap)));
  if (!st) return Fail(st.error());
  return body;
}

// Tells whether the server granted the task supplement capability. An empty body is a valid answer
// that means no, a body that does not decode is an error, and any other capability text counts as
// no.
Result<bool> decodeTaskStartAnswer(std::string_view body) {
  if (body.size() > kTaskStartAnswerLimit) {
    return Fail(WrapWithText(errInvalidResponseBody(),
                             fmt::format("invalid response body: task start exceeds {} bytes", kTaskStartAnswerLimit)));
  }
  if (body.empty()) return false;
  startTaskResponse resp;
  if (auto st = wire::Unmarshal(body, resp); !st) {
    // Joins the general invalid-body error with the decoder's own, so that a caller can match
    // either, while the text stays a single message.
    Error both = Join({errInvalidResponseBody(), st.error()});
    return Fail(WrapWithText(both, fmt::format("invalid response body: task start: {}", st.error().Message())));
  }
  return resp.SupplementCapability == "task-supplement-v1";
}

Client::Client(std::string base) : baseURL(std::move(base)) {
  net::ClientOptions mainOpts;
  // The main client's general limit. The claim passes its own ceiling with the request instead,
  // and bundle downloads use the second client, which is made with default options.
  mainOpts.timeout = 30s;
  client = std::make_unique<net::Client>(mainOpts);
  bundleClient = std::make_unique<net::Client>(net::ClientOptions{});
  os = cli::ClientOS();
}

// Defined here, where net::Client is a complete type, as the unique_ptr members need for deleting
// it.
Client::~Client() = default;

std::shared_ptr<Client> NewClient(std::string baseURL) { return std::make_shared<Client>(std::move(baseURL)); }

// May be called while other threads send: each request reads the token once through Token(), so it
// carries either the old or the new one, never a mix.
void Client::SetToken(std::string t) {
  std::lock_guard lock(tokenMu);
  token = std::move(t);
}

// Returns a copy, since a reference would be read after the lock is gone.
std::string Client::Token() const {
  std::lock_guard lock(tokenMu);
  return token;
}

void Client::SetVersion(std::string v) {
  std::lock_guard lock(tokenMu);
  version = std::move(v);
}

std::string Client::Version() const {
  std::lock_guard lock(tokenMu);
  return version;
}

void Client::CloseIdleConnections() {
  if (client) client->CloseIdleConnections();
}

// Shares workspaceMu with ListWorkspaces, which holds it during its request, so this call can wait
// as long as a listing takes.
bool Client::usesLegacyWorkspaceEndpoint() {
  std::lock_guard lock(workspaceMu);
  return legacyWorkspaceEndpointEnabled;
}

// The bearer is a parameter because some calls send a task's token in place of the daemon's. Empty
// values leave their header out; the capabilities header is sent on every request.
std::vector<std::pair<std::string, std::string>> Client::identityHeaders(const std::string& bearer) const {
  std::vector<std::pair<std::string, std::string>> h;
  if (!bearer.empty()) h.emplace_back("Authorization", "Bearer " + bearer);
  if (!platform.empty()) h.emplace_back("X-Client-Platform", platform);
  std::string v = Version();
  if (!v.empty()) h.emplace_back("X-Client-Version", v);
  if (!os.empty()) h.emplace_back("X-Client-OS", os);
  h.emplace_back("X-Client-Capabilities", clientCapabilitiesHeader());
  return h;
}

// ---- request forms ----

Result<net::Response> Client::sendDaemonPost(const Context& ctx, net::Client& http, const std::string& path,
                                             const std::string& body, std::optional<Duration> timeout) {
  net::Request req = net::Request::JSON("POST", baseURL + path, body);
  // The token is read here, per send, so a retry picks up one that SetToken has stored since the
  // attempt before.
  for (auto& [k, v] : identityHeaders(Token())) req.headers.Set(k, v);
  req.timeout = timeout;
  return http.Do(ctx, req);
}

// Makes one attempt. Anything outside 200 to 299 is an error, redirects included.
Status Client::postJSONViaObserved(const Context& ctx, net::Client& http, const std::string& path,
                                   const std::string& body, const responseDecoder& decoder, TransferStats* stats) {
  auto resp = sendDaemonPost(ctx, http, path, body);
  if (!resp) return Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) return Fail(errorAnswer("POST", path, *resp));
  // Set only after the status check, so an error answer does not count as a started transfer. It
  // is not cleared by a later failed attempt.
  if (stats) stats->ResponseStarted = true;
  // A decoder owns the body and does its own counting, as the one in ResolveSkillBundle does.
  // Without a decoder, a caller that wants stats still gets the body read and counted; otherwise
  // it is dropped.
  if (decoder) return decoder(*resp);
  if (stats) {
    auto all = readAnswerBody(*resp, kMaxBundleAnswerBytes, stats);
    if (!all) return Fail(all.error());
    return {};
  }
  discardBody(*resp);
  return {};
}

// Makes at most one attempt more than there are delays: with {500ms, 2s} it tries, waits 500 ms,
// tries, waits 2 s and tries a last time. An empty list means a single attempt. Because decoder
// runs again for each attempt, it must not rely on state left by a failed one.
Status Client::postJSONViaWithRetry(const Context& ctx, net::Client& http, const std::string& path,
                                    const std::string& body, const std::vector<Duration>& delays,
                                    const responseDecoder& decoder, TransferStats* stats,
                                    const FailedAttemptObserver& onFailedAttempt) {
  size_t index = 0;
  Error remembered;
  while (!ctx.Err()) {
    Status st = postJSONViaObserved(ctx, http, path, body, decoder, stats);
    if (st) return {};
    // Called for every failed attempt, counted from 1, before the decision to retry, so the
    // observer also sees the final failure.
    if (onFailedAttempt) onFailedAttempt(static_cast<int>(index) + 1, st.error());
    if (!isTransientError(st.error()) || index == delays.size()) return st;
    // A wait cut short returns the server's error rather than the cancellation, since it says more
    // about why the call failed.
    if (auto w = retrySleep(ctx, delays[index]); !w) return st;
    ++index;
    remembered = st.error();
  }
  // Reached only when ctx has ended. The last attempt's error is preferred; the context's own
  // error is returned only if no attempt was made at all.
  if (remembered) return Fail(remembered);
  return Fail(ctx.Err());
}

Status Client::getJSONWithToken(const Context& ctx, const std::string& path, const std::string& bearer,
                                const responseDecoder& decoder) {
  net::Request req;
  req.method = "GET";
  req.url = baseURL + path;
  for (auto& [k, v] : identityHeaders(bearer)) req.headers.Set(k, v);
  auto resp = client->Do(ctx, req);
  if (!resp) return Fail(resp.error());
  // Only 400 and above is an error here, a wider range of accepted answers than
  // postJSONViaObserved has.
  if (resp->status >= 400) return Fail(errorAnswer("GET", path, *resp));
  if (decoder) return decoder(*resp);
  discardBody(*resp);
  return {};
}

// Counterpart of getJSONWithToken for a bearer chosen by the caller. It makes one attempt and
// applies the same status rule.
Status Client::postJSONWithToken(const Context& ctx, const std::string& path, const std::string& bearer,
                                 const std::string& body, const responseDecoder& decoder) {
  net::Request req = net::Request::JSON("POST", baseURL + path, body);
  for (auto& [k, v] : identityHeaders(bearer)) req.headers.Set(k, v);
  auto resp = client->Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->status >= 400) return Fail(errorAnswer("POST", path, *resp));
  if (decoder) return decoder(*resp);
  discardBody(*resp);
  return {};
}

Status Client::postDaemon(const Context& ctx, const std::string& path, const std::string& body,
                          const responseDecoder& decoder) {
  return postJSONViaObserved(ctx, *client, path, body, decoder, nullptr);
}

// ---- claiming and starting ----

Result<claimTasksResult> Client::claimTasksWithHints(const Context& ctx, const std::string& daemonID,
                                                     const std::vector<std::string>& runtimeIDs, int64_t limit) {
  static const std::string kPath = "/api/daemon/tasks/claim";
  claimTasksRequest req{daemonID, runtimeIDs, limit};
  // The request's own context: cancelled by the wait for the answer to
  // begin, then by the body's watchdog.
  auto [rctx, cancelRequest] = WithCancel(ctx);
  const CancelFunc cancel = cancelRequest;
  // Cancels the request's context on every return path. It holds a reference, so cancel has to be
  // declared before it and thus outlive it.
  struct CancelOnExit {
    const CancelFunc& fn;
    ~CancelOnExit() { fn(); }
  } cancelOnExit{cancel};

  // 0 waiting for the answer, 1 it began, 2 the wait ran out; the first
  // change wins.
  auto phase = std::make_shared<std::atomic<int>>(0);
  // The callback owns copies of phase and cancel, so it may still run after this method has
  // returned. It cancels only if it moves phase from 0 to 2; once the answer has begun, it does
  // nothing.
  auto waitTimer = clock->AfterFunc(claimAnswerWait, [phase, cancel] {
    int waiting = 0;
    if (phase->compare_exchange_strong(waiting, 2)) cancel();
  });
  auto resp = sendDaemonPost(rctx, *client, kPath, wire::Marshal(req), claimAnswerCeiling);
  waitTimer->Stop();
  int waiting = 0;
  // The exchange fails only if the timer came first, and then the request is already cancelled, so
  // the call fails even if a response arrived at the last moment. If the caller's ctx has ended,
  // the failure is not reported as a late answer but falls through to the request's own error.
  if (!phase->compare_exchange_strong(waiting, 1) && !ctx.Done()) {
    return Fail(Wrapf(ErrDeadlineExceeded(), "claim answer did not begin within {}", FormatDuration(claimAnswerWait)));
  }
  if (!resp) return Fail(resp.error());

  // From here the answer is read while it makes progress: the server has
  // dispatched its tasks to this daemon, and a large one may take a while
  // to come.
  auto watchdog = cli::stallGuardBody::Watch(claimAnswerIdle, cancel, "POST " + kPath, *clock);
  // The watchdog already runs here, so an error body that stalls is cut off too.
  if (resp->status < 200 || resp->status > 299) {
    Error answer = errorAnswer("POST", kPath, *resp);
    watchdog->Close();
    return Fail(answer);
  }
  // Read as it arrives, task by task: see claim_answer.h.
  claimAnswerReader reader(claimAnswerLimit);
  Error fault;
  Status st = resp->ReadBody([&](std::string_view piece) -> Status {
    watchdog->Progress(piece.size());
    if (auto fed = reader.Feed(piece); !fed) {
      // Keeps the reader's own error, so that it is not mistaken below for a failure of the
      // connection.
      fault = fed.error();
      return fed;
    }
    return {};
  });
  watchdog->Close();
  // Only a pure read failure goes through the watchdog, which knows whether it was the one that
  // cancelled the request. A fault set by the reader stands as it is.
  if (!fault && !st) fault = watchdog->ReadFailed(st.error());
  // A cut or a broken answer still hands over the tasks that came whole,
  // a stop (ctx) included: the server dispatched them, and the caller
  // fails back what it will not run.
  auto out = reader.End(fault);
  // An error is returned only when End itself gives none of the tasks back; otherwise the result
  // is marked as having come over HTTP.
  if (!out) return out;
  out->viaWebSocket = false;
  return out;
}

// Asks for one task of one runtime. An empty optional is a success and means that there was
// nothing to claim.
Result<std::optional<Task>> Client::ClaimTask(const Context& ctx, const std::string& runtimeID) {
  legacyClaimResponse out;
  Status st = postDaemon(ctx, "/api/daemon/runtimes/" + seg(runtimeID) + "/tasks/claim", "{}",
                         decodeInto(out, claimAnswerLimit));
  if (!st) return Fail(st.error());
  return std::move(out.Task_);
}

// Asks each runtime in turn for a single task, so three runtimes give at most three tasks even
// with a limit of 5. A limit of zero or less sends nothing.
Result<std::vector<Task>> Client::claimTasksLegacy(const Context& ctx, const std::vector<std::string>& runtimeIDs,
                                                   int64_t limit) {
  std::vector<Task> tasks;
  if (limit <= 0) return tasks;
  for (const auto& rid : runtimeIDs) {
    if (static_cast<int64_t>(tasks.size()) >= limit) break;
    auto t = ClaimTask(ctx, rid);
    if (!t) {
      // An error is passed on only while nothing has been claimed. After that the claimed tasks
      // are returned and the error is dropped, because the server has already handed them out and
      // they would be lost to the caller.
      if (tasks.empty()) return Fail(t.error());
      break;
    }
    if (*t) tasks.push_back(std::move(**t));
  }
  return tasks;
}

// Starts a task and returns whether supplements were granted. A claim that supports it is
// confirmed with its runtime and dispatch time, and with retries; other tasks send only the
// capabilities, in one attempt.
Result<bool> Client::StartTask(const Context& ctx, const std::vector<std::string>& capabilities, const Task& task) {
  std::string path = "/api/daemon/tasks/" + seg(task.ID) + "/start";
  bool granted = false;
  responseDecoder decoder = [&granted](net::Response& resp) -> Status {
    // Reads one byte past the limit, so that decodeTaskStartAnswer can tell a body that is too
    // long from one that just fits.
    auto body = resp.ReadPrefix(kTaskStartAnswerLimit + 1);
    if (!body) return Fail(body.error());
    auto flag = decodeTaskStartAnswer(*body);
    if (!flag) return Fail(flag.error());
    granted = *flag;
    return {};
  };
  if (task.StartClaimSupported) {
    // Both values identify the claim to the server, so a task without them fails before any
    // request is sent.
    if (task.RuntimeID.empty() || task.DispatchedAt.empty()) {
      return Fail(Errorf("start task: claim is missing runtime_id or dispatched_at"));
    }
    // One limit of 30 s for all attempts and the waits between them, not for each attempt.
    auto [sctx, cancel] = WithTimeout(ctx, 30s);
    startTaskClaimRequest req{task.RuntimeID, capabilities, task.DispatchedAt};
    Status st = postJSONViaWithRetry(sctx, *client, path, wire::Marshal(req), {500ms, 2s}, decoder, nullptr);
    cancel();
    if (!st) {
      const auto* re = As<requestError>(st.error());
      // A 409 means that the server refused this claim. It gets its own error for callers to
      // match, joined with the requestError so that the status stays available.
      if (re && re->StatusCode == 409) {
        Error both = Join({errTaskStartClaimRejected(), st.error()});
        return Fail(WrapWithText(both, fmt::format("{}: {}", errTaskStartClaimRejected().Message(), st.error().Message())));
      }
      return Fail(st.error());
    }
    return granted;
  }
  startTaskRequest req{capabilities};
  Status st = postDaemon(ctx, path, wire::Marshal(req), decoder);
  if (!st) return Fail(st.error());
  return granted;
}

Status Client::ExtendTaskPrepareLease(const Context& ctx, const std::string& runtimeID, const std::string& taskID) {
  return postDaemon(ctx, "/api/daemon/runtimes/" + seg(runtimeID) + "/tasks/" + seg(taskID) + "/prepare-lease", "{}");
}

// Fetches the bundle of a single skill. The stats are returned beside the result, so a caller can
// see how far a failed download came.
ResolvedSkillBundle Client::ResolveSkillBundle(const Context& ctx, const std::string& runtimeID,
                                               const std::string& taskID, const SkillRefData& ref) {
  ResolvedSkillBundle out;
  skillBundleResponse answer;
  skillBundleRequest req{{ref}};
  std::string path = "/api/daemon/runtimes/" + seg(runtimeID) + "/tasks/" + seg(taskID) + "/skill-bundles/resolve";
  responseDecoder decoder = [&](net::Response& resp) -> Status {
    // Clears what an earlier attempt may have decoded in part, so that it cannot mix with this
    // answer.
    answer = {};
    auto body = readAnswerBody(resp, kMaxBundleAnswerBytes, &out.stats);
    if (!body) return Fail(body.error());
    return wire::Unmarshal(*body, answer);
  };
  Status st = postJSONViaWithRetry(ctx, *bundleClient, path, wire::Marshal(req), {500ms, 2s}, decoder, &out.stats);
  if (!st) {
    out.bundle = Fail(st.error());
  } else if (answer.Bundles.size() != 1) {
    // One reference was sent, so exactly one bundle must come back; an empty list is an error, not
    // a missing skill.
    out.bundle = Fail(Errorf("resolve skill bundle: expected 1 bundle, got {}", answer.Bundles.size()));
  } else {
    out.bundle = std::move(answer.Bundles.front());
  }
  return out;
}

// ---- a task's life ----

Result<std::optional<TaskSupplement>> Client::ClaimTaskSupplement(const Context& ctx, const std::string& taskID) {
  TaskSupplement out;
  Status st = postDaemon(ctx, "/api/daemon/tasks/" + seg(taskID) + "/supplements/claim", "{}", decodeInto(out));
  if (!st) return Fail(st.error());
  // An empty comment ID is how the server says that no supplement is waiting, which is a success
  // with an empty optional.
  if (out.CommentID.empty()) return std::optional<TaskSupplement>();
  return std::optional<TaskSupplement>(std::move(out));
}

Status Client::AckTaskSupplement(const Context& ctx, const std::string& taskID, const std::string& supplementID,
                                 bool delivered, const std::string& errorText) {
  supplementAckRequest req{delivered, errorText};
  // Up to four attempts, the first retry with no delay: 0, 100 and 300 ms.
  return postJSONViaWithRetry(ctx, *client, "/api/daemon/tasks/" + seg(taskID) + "/supplements/" + seg(supplementID) + "/ack",
                              wire::Marshal(req), {0ms, 100ms, 300ms}, {}, nullptr);
}

Status Client::MarkTaskWaitingLocalDirectory(const Context& ctx, const std::string& taskID, const std::string& reason) {
  return postDaemon(ctx, "/api/daemon/tasks/" + seg(taskID) + "/wait-local-directory",
                    wire::Marshal(waitLocalDirectoryRequest{reason}));
}

Status Client::AckTaskCancelled(const Context& ctx, const std::string& taskID, const std::string& branchName,
                                const std::string& durableWorkDir, const std::string& errorMessage,
                                const std::string& failureReason) {
  cancelAckRequest req{branchName, durableWorkDir, errorMessage, failureReason};
  // Up to six attempts with 124 s of delays in all (4 + 8 + 16 + 32 + 64), so ctx must allow for
  // that if the last ones are to happen.
  return postJSONViaWithRetry(ctx, *client, "/api/daemon/tasks/" + seg(taskID) + "/cancel-ack", wire::Marshal(req),
                              {4s, 8s, 16s, 32s, 64s}, {}, nullptr);
}

// Progress is best effort: the outcome is dropped, and a failed report is neither retried nor seen
// by the caller.
void Client::ReportProgress(const Context& ctx, const std::string& taskID, const std::string& summary, int64_t step,
                            int64_t total) {
  (void)postDaemon(ctx, "/api/daemon/tasks/" + seg(taskID) + "/progress",
                   wire::Marshal(progressRequest{summary, step, total}));
}

Status Client::ReportTaskMessages(const Context& ctx, const std::string& taskID,
                                  const std::vector<TaskMessageData>& messages) {
  return postDaemon(ctx, "/api/daemon/tasks/" + seg(taskID) + "/messages", wire::Marshal(taskMessagesRequest{messages}));
}

Status Client::ReportTaskUsage(const Context& ctx, const std::string& taskID, const std::vector<TaskUsageEntry>& usage) {
  // Nothing to report counts as success and saves the request.
  if (usage.empty()) return {};
  return postDaemon(ctx, "/api/daemon/tasks/" + seg(taskID) + "/usage", wire::Marshal(taskUsageRequest{usage}));
}

Status Client::PinTaskSession(const Context& ctx, const std::string& taskID, const std::string& sessionID,
                              const std::string& workDir) {
  // Skipped only if both are empty; either one alone is worth sending.
  if (sessionID.empty() && workDir.empty()) return {};
  return postDaemon(ctx, "/api/daemon/tasks/" + seg(taskID) + "/session",
                    wire::Marshal(pinSessionRequest{sessionID, workDir}));
}

// The caller picks the schedule, and with it how long the report may take; an empty one gives a
// single attempt. The observer is told of each failure as it happens.
Status Client::completeTaskWithRetrySchedule(const Context& ctx, const std::string& taskID, const std::string& output,
                                             const std::string& branchName, const TaskReportDetails& d,
                                             const std::vector<Duration>& schedule,
                                             const FailedAttemptObserver& onFailedAttempt) {
  completeTaskRequest req{output, branchName, d.SessionID, d.WorkDir, d.DurableWorkDir, d.SessionRolloutMissing,
                          d.RetiredSessionID};
  return postJSONViaWithRetry(ctx, *client, "/api/daemon/tasks/" + seg(taskID) + "/complete", wire::Marshal(req),
                              schedule, {}, nullptr, onFailedAttempt);
}

// Same retry rules as completeTaskWithRetrySchedule, with the error text and failure reason added
// to the session details.
Status Client::failTaskWithRetrySchedule(const Context& ctx, const std::string& taskID, const std::string& errorText,
                                         const std::string& branchName, const TaskReportDetails& d,
                                         const std::vector<Duration>& schedule,
                                         const FailedAttemptObserver& onFailedAttempt) {
  failTaskRequest req{errorText, d.SessionID, d.WorkDir, d.DurableWorkDir, branchName, d.FailureReason,
                      d.SessionRolloutMissing, d.RetiredSessionID};
  return postJSONViaWithRetry(ctx, *client, "/api/daemon/tasks/" + seg(taskID) + "/fail", wire::Marshal(req),
                              schedule, {}, nullptr, onFailedAttempt);
}

Result<std::string> Client::GetTaskStatus(const Context& ctx, const std::string& taskID) {
  taskStatusResponse out;
  if (auto st = getJSONWithToken(ctx, "/api/daemon/tasks/" + seg(taskID) + "/status", Token(), decodeInto(out)); !st) {
    return Fail(st.error());
  }
  return out.Status;
}

// ---- runtimes ----

Result<DaemonHeartbeatAckPayload> Client::SendHeartbeat(const Context& ctx, const std::string& runtimeID) {
  DaemonHeartbeatAckPayload out;
  Status st = postDaemon(ctx, "/api/daemon/heartbeat", wire::Marshal(heartbeatRequest{runtimeID, true}), decodeInto(out));
  if (!st) return Fail(st.error());
  return out;
}

Status Client::RecoverOrphans(const Context& ctx, const std::string& runtimeID) {
  return postDaemon(ctx, "/api/daemon/runtimes/" + seg(runtimeID) + "/recover-orphans", "{}");
}

Result<RegisterResponse> Client::Register(const Context& ctx, const RegisterRequest& body) {
  RegisterResponse out;
  if (auto st = postDaemon(ctx, "/api/daemon/register", wire::Marshal(body), decodeInto(out)); !st) {
    return Fail(st.error());
  }
  return out;
}

Status Client::Deregister(const Context& ctx, const std::vector<std::string>& runtimeIDs,
                          const std::map<std::string, RuntimeOfflineReason>& offlineReasons) {
  return postDaemon(ctx, "/api/daemon/deregister", wire::Marshal(deregisterRequest{runtimeIDs, offlineReasons}));
}

namespace {
// Both IDs are escaped but kind is not, since it may span two segments: "local-skills/import" for
// runtime r1 and request q7 gives /api/daemon/runtimes/r1/local-skills/import/q7/result. Pass only
// fixed text as kind.
std::string resultPath(const std::string& runtimeID, std::string_view kind, const std::string& requestID) {
  return fmt::format("/api/daemon/runtimes/{}/{}/{}/result", seg(runtimeID), kind, seg(requestID));
}
}  // namespace

Status Client::ReportUpdateResult(const Context& ctx, const std::string& runtimeID, const std::string& requestID,
                                  const nlohmann::json& result) {
  return postDaemon(ctx, resultPath(runtimeID, "update", requestID), ToJSON(result));
}
Status Client::ReportModelListResult(const Context& ctx, const std::string& runtimeID, const std::string& requestID,
                                     const nlohmann::ordered_json& result) {
  return postDaemon(ctx, resultPath(runtimeID, "models", requestID), ToJSON(result));
}
Status Client::ReportLocalSkillListResult(const Context& ctx, const std::string& runtimeID,
                                          const std::string& requestID, const nlohmann::ordered_json& result) {
  return postDaemon(ctx, resultPath(runtimeID, "local-skills", requestID), ToJSON(result));
}
Status Client::ReportLocalSkillImportResult(const Context& ctx, const std::string& runtimeID,
                                            const std::string& requestID, const nlohmann::ordered_json& result) {
  return postDaemon(ctx, resultPath(runtimeID, "local-skills/import", requestID), ToJSON(result));
}

// Only returns the server's answer; the token held by this client is not changed here.
Result<RenewTokenResponse> Client::RenewToken(const Context& ctx) {
  RenewTokenResponse out;
  if (auto st = postDaemon(ctx, "/api/tokens/current/renew", "{}", decodeInto(out)); !st) return Fail(st.error());
  return out;
}

// ---- workspaces ----

Result<std::vector<WorkspaceInfo>> Client::listLegacyWorkspaces(const Context& ctx) {
  std::vector<WorkspaceInfo> out;
  if (auto st = getJSONWithToken(ctx, "/api/workspaces", Token(), decodeInto(out)); !st) return Fail(st.error());
  return out;
}

// Lists the workspaces, using the ETag of the last good answer so that an unchanged set need not
// be sent again. The lock covers the whole request, which keeps tag, cache and route flag in step
// but makes concurrent listings wait for each other.
Result<std::vector<WorkspaceInfo>> Client::ListWorkspaces(const Context& ctx) {
  static constexpr std::string_view kPath = "/api/daemon/workspaces";
  std::lock_guard lock(workspaceMu);
  if (legacyWorkspaceEndpointEnabled) return listLegacyWorkspaces(ctx);
  net::Request req;
  req.method = "GET";
  req.url = baseURL + std::string(kPath);
  for (auto& [k, v] : identityHeaders(Token())) req.headers.Set(k, v);
  if (!workspaceETag.empty()) req.headers.Set("If-None-Match", workspaceETag);
  auto resp = client->Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->status == 404) {
    discardBody(*resp);
    // A 404 means that the server lacks this route. The flag sends later calls straight to the old
    // one, and tag and cache are dropped because that route uses neither.
    legacyWorkspaceEndpointEnabled = true;
    workspaceETag.clear();
    workspaceCache.clear();
    workspaceCacheValid = false;
    return listLegacyWorkspaces(ctx);
  }
  if (resp->status == 304) {
    discardBody(*resp);
    // A 304 has no list in it, so without a cached one there is nothing to return. The flag, not
    // an empty cache, decides this, since an empty set of workspaces is a valid answer.
    if (workspaceCacheValid) return workspaceCache;
    return Fail(Errorf("GET {} returned 304 without a cached workspace set", kPath));
  }
  if (resp->status >= 400) return Fail(errorAnswer("GET", std::string(kPath), *resp));
  std::vector<WorkspaceInfo> list;
  if (auto st = decodeInto(list)(*resp); !st) return Fail(st.error());
  // Stored only after the body has decoded. Otherwise a broken answer would leave a new tag beside
  // the old list, and the next 304 would confirm the wrong one.
  workspaceETag = resp->headers.Get("ETag");
  workspaceCache = list;
  workspaceCacheValid = true;
  return list;
}

Result<WorkspaceReposResponse> Client::GetWorkspaceRepos(const Context& ctx, const std::string& workspaceID) {
  WorkspaceReposResponse out;
  if (auto st = getJSONWithToken(ctx, "/api/daemon/workspaces/" + seg(workspaceID) + "/repos", Token(), decodeInto(out));
      !st) {
    return Fail(st.error());
  }
  return out;
}

Result<RuntimeProfilesResponse> Client::GetRuntimeProfiles(const Context& ctx, const std::string& workspaceID) {
  RuntimeProfilesResponse out;
  if (auto st = getJSONWithToken(ctx, "/api/daemon/workspaces/" + seg(workspaceID) + "/runtime-profiles", Token(),
                                 decodeInto(out));
      !st) {
    return Fail(st.error());
  }
  return out;
}

// ---- garbage-collection checks ----

std::map<std::string, IssueGCCheckResult> Client::issueGCWalk(const Context& ctx, const std::vector<std::string>& ids) {
  std::map<std::string, IssueGCCheckResult> out;
  for (const auto& id : ids) {
    IssueGCCheckResult r;
    r.ID = id;
    auto got = GetIssueGCCheck(ctx, id);
    if (got) {
      r.Found = true;
      r.Status = got->Status;
      r.Category = got->Category;
      r.UpdatedAt = got->UpdatedAt;
    } else {
      const auto* re = As<requestError>(got.error());
      // A 404 is an answer: the issue is gone, so Found stays false and Err stays empty. Any other
      // failure sets Err, which keeps "could not ask" apart from "does not exist".
      if (!re || re->StatusCode != 404) r.Err = got.error();
    }
    out[id] = std::move(r);
  }
  return out;
}

Result<std::map<std::string, IssueGCCheckResult>> Client::GetIssueGCChecks(const Context& ctx,
                                                                           const std::string& workspaceID,
                                                                           const std::vector<std::string>& issueIDs) {
  // Held through the batch request and the walk, so concurrent checks run one after another and
  // the switch to the old route is made once.
  std::lock_guard lock(issueGCBatchMu);
  if (legacyIssueGCBatchEnabled) return issueGCWalk(ctx, issueIDs);
  issueGCBatchResponse answer;
  Status st = postDaemon(ctx, "/api/daemon/workspaces/" + seg(workspaceID) + "/issues/gc-check",
                         wire::Marshal(issueGCBatchRequest{issueIDs}), decodeInto(answer));
  if (!st) {
    // Only an error that shows the batch route to be unsupported switches to the walk for good.
    // Other failures are returned, and the next call tries the batch again.
    if (isIssueGCBatchUnsupported(st.error())) {
      legacyIssueGCBatchEnabled = true;
      return issueGCWalk(ctx, issueIDs);
    }
    return Fail(st.error());
  }
  std::map<std::string, IssueGCCheckResult> out;
  // Keyed by the ID in the answer. An issue that the server leaves out has no entry here, unlike
  // in the walk.
  for (auto& r : answer.Issues) out[r.ID] = std::move(r);
  return out;
}

Result<IssueGCStatus> Client::GetIssueGCCheck(const Context& ctx, const std::string& issueID) {
  IssueGCStatus out;
  if (auto st = getJSONWithToken(ctx, "/api/daemon/issues/" + seg(issueID) + "/gc-check", Token(), decodeInto(out)); !st) {
    return Fail(st.error());
  }
  return out;
}

Result<ChatSessionGCStatus> Client::GetChatSessionGCCheck(const Context& ctx, const std::string& id) {
  ChatSessionGCStatus out;
  if (auto st = getJSONWithToken(ctx, "/api/daemon/chat-sessions/" + seg(id) + "/gc-check", Token(), decodeInto(out));
      !st) {
    return Fail(st.error());
  }
  return out;
}

Result<AutopilotRunGCStatus> Client::GetAutopilotRunGCCheck(const Context& ctx, const std::string& id) {
  AutopilotRunGCStatus out;
  if (auto st = getJSONWithToken(ctx, "/api/daemon/autopilot-runs/" + seg(id) + "/gc-check", Token(), decodeInto(out));
      !st) {
    return Fail(st.error());
  }
  return out;
}

Result<TaskGCStatus> Client::GetTaskGCCheck(const Context& ctx, const std::string& id) {
  TaskGCStatus out;
  if (auto st = getJSONWithToken(ctx, "/api/daemon/tasks/" + seg(id) + "/gc-check", Token(), decodeInto(out)); !st) {
    return Fail(st.error());
  }
  return out;
}

// ---- task-token calls ----

Result<std::map<std::string, std::string>> Client::ResolveRemoteMCPCredential(const Context& ctx,
                                                                              const std::string& bearer,
                                                                              const std::string& taskID,
                                                                              const std::string& connectionID) {
  // The prefix only chooses the route; the connection ID is sent whole, "plugin:" included.
  std::string_view kind = connectionID.starts_with("plugin:") ? "plugin-mcp" : "remote-mcp";
  remoteMCPCredentialResponse answer;
  std::string path = fmt::format("/api/daemon/tasks/{}/{}/{}/credential", seg(taskID), kind, seg(connectionID));
  if (auto st = getJSONWithToken(ctx, path, bearer, decodeInto(answer)); !st) return Fail(st.error());
  std::map<std::string, std::string> headers;
  // No header name means that the connection needs no credential: an empty map and a success.
  if (answer.CredentialHeader.empty()) return headers;
  for (unsigned char c : answer.CredentialHeader) {
    if (!isTokenChar(c)) return Fail(Errorf("resolve remote MCP credential: invalid header name {}", Quote(answer.CredentialHeader)));
  }
  // The explicit length of 3 is needed because the view would otherwise end at the NUL. Any of
  // these characters could break the header apart, and the error names the header but not the
  // value, which is a secret.
  if (answer.Credential.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return Fail(Errorf("resolve remote MCP credential: invalid value for header {}", canonicalHeaderName(answer.CredentialHeader)));
  }
  headers[canonicalHeaderName(answer.CredentialHeader)] = answer.Credential;
  return headers;
}

// Runs a plugin hook under the bearer passed in and returns its raw output. A hook that fails
// inside a successful HTTP answer is also an error, with the server's text if there is one.
Result<RawJSON> Client::InvokeAgentPluginHook(const Context& ctx, const std::string& bearer, const std::string& taskID,
                                              const std::string& installationID, const std::string& hookKey,
                                              const RawJSON& input) {
  pluginHookResponse answer;
  pluginHookRequest req{installationID, hookKey, input};
  if (auto st = postJSONWithToken(ctx, "/api/daemon/tasks/" + seg(taskID) + "/plugin-hooks", bearer, wire::Marshal(req),
                                  decodeInto(answer));
      !st) {
    return Fail(st.error());
  }
  if (answer.Status == "ok") return answer.Output;
  // The server's text goes in as an argument, not as the format, so braces in it are printed as
  // they are.
  if (!answer.Error_.empty()) return Fail(Errorf("{}", answer.Error_));
  return Fail(Errorf("the plugin hook did not succeed"));
}

}  // namespace kelm::daemon
