#pragma once
// HTTP/1.1 client over TCP and TLS. Calls look synchronous: each blocks the
// calling thread until it is done, its time limit passes or its Context is
// cancelled. One Client may serve several threads at once; idle connections
// are kept per host for reuse.
//
// Time limits, each optional (zero = none):
//  - connect: name lookup, TCP connect, proxy tunnel and TLS handshake;
//  - TLS handshake on its own;
//  - response headers: from the end of sending until the status line and
//    headers are in;
//  - whole request: from the call until the body has been read, redirects
//    included.
// Failures to get an answer are TransportError values (net/transport_error.h).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/http_server.h"  // HeaderFields
#include "net/ip.h"
#include "net/proxy.h"
#include "net/tls.h"
#include "net/url.h"

namespace kelm::net {

using namespace std::chrono_literals;

// Sees every address that a connection is about to be opened to, after name
// lookup: the host and port as requested and the addresses found, in order.
// Returns the addresses to try, in the order to try them (it may filter,
// reorder or rewrite them, e.g. unmap IPv4-mapped IPv6), or an error that
// refuses the connection; that error reaches the caller wrapped in a
// TransportError with op "dial".
using DialHook = std::function<Result<std::vector<IPAddr>>(
    std::string_view host, std::string_view port, const std::vector<IPAddr>& resolved)>;

// Settings of the way to the server, shared by the HTTP and websocket clients.
struct TransportOptions {
  Duration connect_timeout = 30s;
  Duration tls_handshake_timeout = 10s;
  TLSOptions tls;
  DialHook dial_hook;
  // Connect straight to every server, whatever the environment says.
  bool no_proxy = false;
  // Proxy settings; unset means the process environment, read when the
  // client is made.
  std::optional<ProxyConfig> proxy;
};

struct ClientOptions : TransportOptions {
  Duration timeout = Duration::zero();                  // whole request
  Duration response_header_timeout = Duration::zero();
  bool follow_redirects = true;
  int max_redirects = 10;
  // Idle connections kept per host and for how long.
  size_t max_idle_per_host = 2;
  Duration idle_timeout = 90s;
  bool disable_keep_alives = false;
  size_t max_response_header_bytes = 1 << 20;
};

struct Request {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL
  HeaderFields headers;
  std::string body;
  // Replaces the client's whole-request limit for this request when set.
  std::optional<Duration> timeout;

  // A request carrying a JSON body with Content-Type "application/json".
  static Request JSON(std::string method, std::string url, std::string body);
};

// The longest header field value a request may carry. Real servers refuse far
// less; the cap turns an absurd value (a token or user name of many
// kilobytes) into a clear error before anything is sent.
inline constexpr size_t kMaxHeaderValueBytes = 32 * 1024;

// Checks one request header: a token-character name, a value without CR, LF
// or NUL and at most kMaxHeaderValueBytes long. Errors: "invalid header field
// name %q", "invalid header field value for %q", "header field value for %q
// is too long (N bytes, at most M)". Do runs it on every header; callers that
// build headers from user input may run it first to report the input itself.
Status ValidateHeaderField(std::string_view name, std::string_view value);

// An answer whose status line and headers have arrived; the body is read
// through it. Dropping it (or Close) before the end of the body closes the
// connection; a body read to its end returns the connection to the pool.
class Response {
 public:
  struct Impl;
  Response();
  explicit Response(std::unique_ptr<Impl> impl);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int status = 0;
  std::string status_text;  // reason phrase as sent
  HeaderFields headers;
  std::string url;  // the URL that answered (after redirects)

  // Streams the body: on_chunk is called for every piece as it arrives (so a
  // watchdog can see progress). A non-ok Status from on_chunk stops reading
  // and is returned. Ends with ok at the end of the body.
  Status ReadBody(const std::function<Status(std::string_view chunk)>& on_chunk);
  // The whole body; longer than limit fails with ErrBodyTooLarge (wrapped).
  Result<std::string> ReadAll(size_t limit);
  // At most n bytes of the body; the rest is left unread.
  Result<std::string> ReadPrefix(size_t n);
  // Bytes of the body delivered so far.
  int64_t BytesRead() const;
  void Close();

 private:
  friend class Client;
  std::unique_ptr<Impl> impl_;
};

// Bytes worth reserving for a whole body: its Content-Length when that is
// sound, at most limit and at most 64 MiB; 0 when unknown.
size_t BodySizeHint(const HeaderFields& headers, size_t limit);

// A complete answer, body included.
struct BufferedResponse {
  int status = 0;
  std::string status_text;
  HeaderFields headers;
  std::string url;
  std::string body;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& options() const;

  // Sends the request and returns once the headers of the final answer are
  // in (redirects followed unless switched off; Authorization is never sent
  // on to another host). Any status is an answer, not an error.
  Result<Response> Do(const Context& ctx, const Request& request);
  // Do, then the whole body with a size limit.
  Result<BufferedResponse> DoBuffered(const Context& ctx, const Request& request,
                                      size_t max_body_bytes);

  // Closes every idle connection.
  void CloseIdleConnections();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace kelm::net
