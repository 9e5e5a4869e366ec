#pragma once
// FakeServer: an in-process HTTP and websocket server on 127.0.0.1 (a port
// the system picks) for tests. Routes are scripted (status, headers, body,
// delays, trickled bodies, dropped connections) or answered by a callback;
// every request is logged for the test to read. It can serve TLS with a
// throwaway certificate, and act as a forward proxy (CONNECT tunnels to
// loopback addresses, absolute-form requests) so proxy selection can be
// checked. All of it runs on one thread of its own; the methods below may be
// called from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/http_server.h"
#include "support/local_checks.h"
#include "support/multipart_form.h"
#include "support/test_tls.h"

namespace kelm::test {

struct RecordedRequest {
  std::string method;
  std::string target;     // as sent
  std::string path;       // without the query (and without scheme and host in absolute form)
  std::string raw_query;  // after "?", without it
  net::HeaderFields headers;
  std::string body;
  std::string remote_addr;
  bool tls = false;
  // Sent in the form a client uses with a proxy: "GET http://host/path".
  bool absolute_form = false;
  // The order in which the server read its requests: 1 for the first, never
  // reused (ClearRequests does not reset it). A handler runs on a worker
  // thread, maybe long after its request was read; seq tells what came
  // before the request and what after (see LastRequestSeq).
  std::uint64_t seq = 0;

  std::string Header(std::string_view name) const { return headers.Get(name); }
  // The body read as multipart/form-data by its own Content-Type.
  Result<std::vector<FormPart>> Form() const;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

struct FakeResponse {
  int status = 200;
  // Sent as given, in order. A Content-Length given here is sent instead of
  // the real one (to script a lying server).
  Fields headers;
  std::string body;
  // Pause before the status line.
  std::chrono::milliseconds delay{0};
  // When > 0, the body goes out in pieces of this many bytes, each after
  // trickle_delay.
  std::size_t trickle_bytes = 0;
  std::chrono::milliseconds trickle_delay{0};
  // Transfer-Encoding: chunked instead of Content-Length.
  bool chunked = false;
  // Close the connection once the headers and this many body bytes are out
  // (no end of body: a chunked answer lacks its last chunk).
  std::optional<std::size_t> drop_after;
  // Close the connection without answering.
  bool drop = false;
  // Connection: close after this answer.
  bool close = false;

  static FakeResponse Text(int status, std::string body);
  static FakeResponse Json(int status, std::string json);
};

// Computes an answer. Runs on a worker thread, never the server's own, so it
// may block (the server keeps serving others meanwhile).
using FakeHandler = std::function<FakeResponse(const RecordedRequest&)>;

struct FakeServerOptions {
  std::optional<TlsIdentity> tls;  // serve https/wss with this identity
  bool proxy = false;              // accept CONNECT and absolute-form requests
  std::size_t max_body_bytes = 64u << 20;
  // How long Stop waits for running handlers before it names them and
  // aborts the program (a stuck test fails at once instead of at the
  // runner's limit).
  std::chrono::milliseconds handler_stop_limit = 2 * kHangGuard;
};

struct WebSocketRouteOptions {
  // Each must be present with exactly this value, else the upgrade is
  // refused with check_failed_status.
  Fields required_headers;
  int check_failed_status = 401;
  // Non-zero: refuse every upgrade with this status (to test reconnects).
  int reject_status = 0;
};

// One accepted websocket connection.
class FakeWebSocket {
 public:
  struct State;
  explicit FakeWebSocket(std::shared_ptr<State> st) : st_(std::move(st)) {}

  const RecordedRequest& UpgradeRequest() const;
  Status SendText(std::string_view text);
  Status SendBinary(std::string_view data);
  Status Ping(std::string_view payload);
  // A close handshake with this code and reason.
  Status Close(int code = 1000, std::string_view reason = {});
  // Drops the TCP connection without a close frame.
  void Drop();

  // Message payloads received (text and binary), in order.
  std::vector<std::string> Received() const;
  bool WaitReceived(std::size_t n, std::chrono::milliseconds timeout = kHangGuard) const;
  // Payloads of pongs and pings the client sent.
  std::vector<std::string> Pongs() const;
  bool WaitPongs(std::size_t n, std::chrono::milliseconds timeout = kHangGuard) const;
  std::vector<std::string> Pings() const;
  bool WaitPings(std::size_t n, std::chrono::milliseconds timeout = kHangGuard) const;
  bool Closed() const;
  bool WaitClosed(std::chrono::milliseconds timeout = kHangGuard) const;
  // The code of the client's close frame; 0 when it sent none.
  int RemoteCloseCode() const;

 private:
  Status Submit(int kind, std::string data, int code);
  std::shared_ptr<State> st_;
};

class FakeServer {
 public:
  explicit FakeServer(FakeServerOptions options = {});
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int Port() const;
  // "http://127.0.0.1:PORT" (https with TLS); host may be "localhost".
  std::string URL(std::string_view host = "127.0.0.1") const;
  std::string WsURL(std::string_view host = "127.0.0.1") const;
  std::string HostPort() const;  // "127.0.0.1:PORT"

  // Routes; later routes for the same method and path replace earlier ones.
  // method "" matches any. Unrouted requests get 404 "404 page not found".
  void Route(std::string method, std::string path, FakeResponse response);
  // Answers in turn; the last one repeats.
  void RouteSequence(std::string method, std::string path, std::vector<FakeResponse> responses);
  void RouteFunc(std::string method, std::string path, FakeHandler handler);
  // Matches every path that starts with prefix (exact routes first).
  void RoutePrefix(std::string method, std::string prefix, FakeHandler handler);
  void WebSocketRoute(std::string path, WebSocketRouteOptions options = {});
  // From now on every answer ends its connection (Connection: close), so a
  // client keeps no idle connections between requests.
  void CloseEveryConnection(bool on = true);

  // Every request with a header seen so far (websocket upgrades included,
  // CONNECT not), in arrival order.
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(std::string_view path) const;
  std::size_t RequestCount() const;
  // The seq of the last request read so far (0 before the first).
  std::uint64_t LastRequestSeq() const;
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout = kHangGuard) const;
  void ClearRequests();

  // CONNECT requests received as a proxy (target is "host:port").
  std::vector<RecordedRequest> ConnectRequests() const;
  // TLS handshakes that failed (a client refusing the certificate).
  std::size_t TlsHandshakeFailures() const;

  // The websocket connections accepted so far, each handed out once, in
  // order; waits up to timeout for the next. Null on timeout.
  std::shared_ptr<FakeWebSocket> NextWebSocket(std::chrono::milliseconds timeout = kHangGuard);
  std::size_t WebSocketCount() const;

  // Closes the listener and every connection, after every handler has
  // returned (one still running after handler_stop_limit aborts the
  // program, naming its request); idempotent.
  void Stop();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace kelm::test
