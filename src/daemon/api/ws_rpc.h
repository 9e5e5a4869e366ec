#pragma once
// Request/response calls over the task wakeup websocket. wsRPCClient matches
// answers to requests by request id, knows whether the current connection's
// server confirmed "rpc-v1", and fails every pending call when the
// connection changes. Safe for concurrent use: every member is under mu, and
// the send operation runs outside it.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "daemon/waits.h"

namespace kelm::daemon {

// One outbound frame of a connection. Exactly one of beginWrite (the
// writer, about to write it) and cancel (its sender, giving up) succeeds,
// which tells a caller whether its frame may have reached the wire.
struct wsOutbound {
  std::string data;
  std::mutex mu;
  bool sent = false;
  bool canceled = false;
  bool beginWrite();
  bool cancel();
};

// "ws rpc: no active connection", "ws rpc: sent but outcome unknown
// (connection lost)", "ws rpc: write buffer full"; compared with Is.
const Error& errWSRPCNoActiveConnection();
const Error& errWSRPCSentButOutcomeUnknown();
const Error& errWSRPCWriteBufferFull();

// A connection's send operation: queues the encoded frame and returns its
// record, or fails (errWSRPCNoActiveConnection, errWSRPCWriteBufferFull).
using wsSendFunc = std::function<Result<std::shared_ptr<wsOutbound>>(std::string frame)>;

struct wsRPCResponse {
  int status = 0;
  std::string body;   // raw JSON; empty when none
  std::string error;  // the server's error text
};

// Takes an answer that came after its call gave up (see wsRPCClient::call).
// Runs on the thread that delivered it, outside the client's lock: it must
// not block.
using wsLateAnswerFunc = std::function<void(wsRPCResponse)>;

// How many calls that gave up after their frame was written are still
// waited on for a late answer; the oldest is forgotten first.
inline constexpr size_t kWSRPCLateCallsKept = 32;

class wsRPCClient {
 public:
  explicit wsRPCClient(Duration grace = std::chrono::seconds(2), Clock& clock = RealClock());

  // Starts a new generation with send (empty detaches): "rpc-v1" cleared,
  // every pending call failed. Returns the new generation.
  uint64_t attach(wsSendFunc send);
  // Confirms "rpc-v1" for generation, only while it is the current one and
  // a send operation is attached.
  void markRPCV1Supported(uint64_t generation);
  bool supportsRPCV1();
  // Hands an answer to its pending call, or to the late-answer operation of
  // a call that gave up (once); any other answer (unknown or repeated) is
  // dropped.
  void deliver(const std::string& requestID, wsRPCResponse resp);
  // One call: a "daemon:rpc_request" frame with a fresh request id and
  // timeout_ms, then a wait of limit + grace (5 s when that is not
  // positive). Returns the answer's status and body for 200-299. Errors:
  // errWSRPCNoActiveConnection (no connection, "rpc-v1" required but not
  // confirmed, or the frame never reached the wire), "ws rpc: send: …",
  // "ws rpc: timeout after D: …", errWSRPCSentButOutcomeUnknown (written,
  // then the connection or the answer was lost), ctx's error, the server's
  // error text or "ws rpc status N" for any other status.
  //
  // lateAnswer (may be empty): when the call ends without an answer after
  // its frame was written (errWSRPCSentButOutcomeUnknown, or ctx's error),
  // the server may still have acted on it, so the first answer that comes
  // for it afterwards, whatever its status, goes to lateAnswer instead of
  // being dropped. An answer that raced the end of a timed-out wait is the
  // call's own answer.
  Result<wsRPCResponse> call(const Context& ctx, const std::string& method, Duration limit,
                             const std::string& bodyJSON, bool requireRPCV1, wsLateAnswerFunc lateAnswer = {});

 private:
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Chan<wsRPCResponse>>> pending;  // under mu
  wsSendFunc sendFrame;                                                 // under mu
  bool rpcV1Supported = false;                                          // under mu
  uint64_t generation = 0;                                              // under mu
  // Calls that gave up after their frame was written, oldest first: kept
  // across connections (the id is what an answer is matched by).
  std::deque<std::pair<std::string, wsLateAnswerFunc>> late;  // under mu
  const Duration grace;
  Clock& clock;
};

}  // namespace kelm::daemon
