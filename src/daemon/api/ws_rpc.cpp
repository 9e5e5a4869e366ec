/*
 * Turns frames queued on a connection into calls that wait for an answer. call registers a
 * one-slot channel under a fresh request id, sends the frame and sleeps until deliver fills the
 * channel, attach closes it, the timer fires or ctx ends. When it gives up, the frame's record
 * settles whether the writer got to it first, and that picks the error and whether the id moves
 * from pending to late.
 */
#include "daemon/api/ws_rpc.h"

#include <algorithm>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/uuid.h"

namespace kelm::daemon {

bool wsOutbound::beginWrite() {
  std::lock_guard l(mu);
  if (canceled) return false;
  sent = true;
  return true;
}

bool wsOutbound::cancel() {
  std::lock_guard l(mu);
  if (sent) return false;
  canceled = true;
  return true;
}

const Error& errWSRPCNoActiveConnection() {
  static const Error e = Error::New("ws rpc: no active connection");
  return e;
}
const Error& errWSRPCSentButOutcomeUnknown() {
  static const Error e = Error::New("ws rpc: sent but outcome unknown (connection lost)");
  return e;
}
const Error& errWSRPCWriteBufferFull() {
  static const Error e = Error::New("ws rpc: write buffer full");
  return e;
}

wsRPCClient::wsRPCClient(Duration g, Clock& c) : grace(g), clock(c) {}

uint64_t wsRPCClient::attach(wsSendFunc send) {
  std::lock_guard l(mu);
  ++generation;
  rpcV1Supported = false;
  sendFrame = std::move(send);
  // Closing wakes callers blocked in Select, which see an empty receive. late is left alone, so an
  // answer to an older frame can still be matched.
  for (auto& [id, ch] : pending) ch->close();
  pending.clear();
  return generation;
}

void wsRPCClient::markRPCV1Supported(uint64_t gen) {
  std::lock_guard l(mu);
  if (sendFrame && gen == generation) rpcV1Supported = true;
}

bool wsRPCClient::supportsRPCV1() {
  std::lock_guard l(mu);
  return sendFrame && rpcV1Supported;
}

void wsRPCClient::deliver(const std::string& requestID, wsRPCResponse resp) {
  wsLateAnswerFunc lateAnswer;
  {
    std::lock_guard l(mu);
    if (auto it = pending.find(requestID); it != pending.end()) {
      // The channel has one slot, so a repeat that arrives before the caller removes its entry
      // finds it full and the first answer stands.
      it->second->try_send(std::move(resp));
      return;
    }
    auto it = std::find_if(late.begin(), late.end(), [&](const auto& e) { return e.first == requestID; });
    if (it == late.end()) return;
    // Taken out and erased under mu, then run after it is released: a repeat finds nothing, and
    // the operation may call back into this client without deadlock.
    lateAnswer = std::move(it->second);
    late.erase(it);
  }
  lateAnswer(std::move(resp));
}

Result<wsRPCResponse> wsRPCClient::call(const Context& ctx, const std::string& method, Duration limit,
                                        const std::string& bodyJSON, bool requireRPCV1,
                                        wsLateAnswerFunc lateAnswer) {
  const std::string requestID = UUID::NewV4().String();
  std::string frame = R"({"type":"daemon:rpc_request","payload":{"request_id":)";
  AppendJSONString(frame, requestID);
  frame += R"(,"method":)";
  AppendJSONString(frame, method);
  if (!bodyJSON.empty()) frame += R"(,"body":)" + bodyJSON;
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  // A limit under one millisecond truncates to 0 and sends no timeout_ms.
  if (ms != 0) frame += R"(,"timeout_ms":)" + std::to_string(ms);
  frame += "}}";

  auto answer = std::make_shared<Chan<wsRPCResponse>>(1);
  wsSendFunc send;
  {
    std::lock_guard l(mu);
    if (!sendFrame || (requireRPCV1 && !rpcV1Supported)) return Fail(errWSRPCNoActiveConnection());
    send = sendFrame;
    // Registered before sending, since the answer can arrive before send returns.
    pending[requestID] = answer;
  }
  struct forget {
    wsRPCClient* c;
    const std::string& id;
    ~forget() {
      std::lock_guard l(c->mu);
      c->pending.erase(id);
    }
  } forgetOnExit{this, requestID};

  auto out = send(std::move(frame));
  if (!out) return Fail(Wrap(out.error(), "ws rpc: send"));
  std::shared_ptr<wsOutbound> record = *out;

  Duration wait = limit + grace;
  // A limit of 5 s with 2 s grace waits 7 s; a limit of -3 s sums to -1 s and waits 5 s.
  if (wait <= Duration(0)) wait = std::chrono::seconds(5);
  auto timer = clock.NewTimer(wait);
  std::optional<wsRPCResponse> got;
  bool closed = false;
  bool timedOut = false;
  auto r = Select(ctx, {RecvCase(*answer,
                                 [&](std::optional<wsRPCResponse> v) {
                                   if (v) got = std::move(*v);
                                   else closed = true;
                                 }),
                        TimerCase(*timer, [&] { timedOut = true; })});
  timer->Stop();
  if (!r || timedOut || closed) {
    // Giving up. A frame that was written may still be answered: the
    // answer goes to lateAnswer, and one that came meanwhile is not lost.
    const bool written = !record->cancel();
    std::optional<wsRPCResponse> raced;
    {
      std::lock_guard l(mu);
      // One lock covers these steps, so deliver finds the id in pending or in late, with no gap
      // between them in which an answer would be dropped.
      pending.erase(requestID);
      raced = answer->try_recv();
      if (!raced && written && lateAnswer) {
        if (late.size() >= kWSRPCLateCallsKept) late.pop_front();
        late.emplace_back(requestID, std::move(lateAnswer));
      }
    }
    if (!r) {
      // ctx's error wins over an answer that raced it. That answer goes to lateAnswer, which is
      // still intact because only the branch without a raced answer moves it into late.
      if (raced && written && lateAnswer) lateAnswer(std::move(*raced));
      return Fail(ctx.Err());
    }
    if (raced) {
      got = std::move(raced);
    } else if (!written) {
      if (closed) return Fail(errWSRPCNoActiveConnection());
      return Fail(WrapWithText(errWSRPCNoActiveConnection(),
                               "ws rpc: timeout after " + FormatDuration(wait) + ": " +
                                   errWSRPCNoActiveConnection().Message()));
    } else {
      return Fail(errWSRPCSentButOutcomeUnknown());
    }
  }
  if (got->status >= 200 && got->status <= 299) return std::move(*got);
  if (!got->error.empty()) return Fail(Errorf("{}", got->error));
  return Fail(Errorf("ws rpc status {}", got->status));
}

}  // namespace kelm::daemon
