#pragma once
// A small HTTP/1.1 server for loopback services (the daemon's control server,
// per-task MCP endpoints). It listens on one address, routes by method and
// path, reads each request whole (within limits) and runs every handler on a
// thread of its own, so a slow handler or a slow client never holds up other
// connections. Handlers may block; they see a context that ends when the
// client goes away or the server closes. A request whose handler thread
// cannot be made is answered 503 "server busy: start thread: …" (unless its
// route is an inline one, see HandleInline). What goes wrong inside one
// connection (a request the parser refuses or cannot hold, a handler that
// throws) ends that connection at most, never the server or the process.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kelm::net {

// Header fields in arrival order; names compare without regard to case.
class HeaderFields {
 public:
  using Field = std::pair<std::string, std::string>;

  void Add(std::string name, std::string value);
  // Replaces every field of that name with one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value, or "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

bool EqualFoldASCII(std::string_view a, std::string_view b);

// A header name in its canonical form: the first letter and every letter
// after "-" upper case, the rest lower case ("content-type" ->
// "Content-Type"). A name holding a space or any other character that is not
// a token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

struct ServerRequest {
  std::string method;     // as sent ("GET", "POST" …)
  std::string target;     // the request target as sent
  std::string path;       // the target up to "?" (not decoded)
  std::string raw_query;  // after "?", without it
  HeaderFields headers;
  std::string body;
  // Set instead of refusing when the route asked to see body failures
  // (HandleBodyFailures); body then holds nothing and the connection closes
  // after the answer. body_too_large: the body is over max_body_bytes.
  // body_error: the body could not be read whole (malformed chunked framing,
  // the client ended its sending side early …); the client may still read.
  bool body_too_large = false;
  Error body_error;
  std::string remote_addr;  // "127.0.0.1:54321"
  std::string local_addr;
  // Ends when the client disconnects or the server is closed.
  Context ctx;
};

// What a handler writes its answer to. Writes are buffered; the status line
// and headers go out at the first Flush (as a chunked stream unless the
// handler set Content-Length) or when the handler returns (with
// Content-Length computed from the buffered body).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual HeaderFields& Header() = 0;
  // Status for the answer; only the first call counts. Default 200.
  virtual void WriteHeader(int status) = 0;
  virtual Status Write(std::string_view data) = 0;
  // Sends what is buffered now; fails once the client has gone.
  virtual Status Flush() = 0;
};

// A plain-text error answer: msg and a line feed, Content-Type
// "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff".
void WriteTextError(ResponseWriter& w, int status, std::string_view msg);

using Handler = std::function<void(ResponseWriter&, const ServerRequest&)>;

struct HttpServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: the system picks one
  // Longest wait for a request's header, counted from the end of the
  // previous answer (or the accept); it also bounds idle keep-alive
  // connections. Zero: no limit.
  std::chrono::milliseconds read_header_timeout{0};
  // Longest time to read a whole request, header and body, counted from the
  // same point; a connection that takes longer is closed without an answer.
  // Zero: no limit.
  std::chrono::milliseconds read_request_timeout{60000};
  // Bytes of a request's line and header fields together; more is answered
  // 431. A single field's name or value holds at most 65,533 bytes whatever
  // this says (also 431).
  std::size_t max_header_bytes = 1 << 20;
  // Header fields of a request and trailer fields of its chunked body
  // together, however short; more is answered 431 and the connection is
  // closed.
  std::size_t max_header_fields = 100;
  // Longest wait for the client to take each piece of an answer (what a
  // Flush sends, and the rest when the handler returns), and each answer
  // the server writes itself. A client that does not read loses its
  // connection: the handler's writes fail and its context ends. Zero: no
  // limit.
  std::chrono::milliseconds write_timeout{30000};
  // Connections open at once. One accepted beyond this closes the slowest
  // connection that waits on its client (idle, sending its request, or not
  // taking its answer): the one whose bytes arrived at the lowest rate since
  // that wait began, so idle ones go first, and of equals the one waiting
  // longest. When every connection has a handler at work, the new one is
  // closed itself at once. Zero: no limit.
  std::size_t max_connections = 64;
  // Bodies above this are answered 413 and the connection is closed.
  std::size_t max_body_bytes = 32u << 20;
  // Called once, on the server's own thread, when the listener breaks and
  // the server stops accepting ("accept tcp 127.0.0.1:N: <reason>"); the
  // listener is closed by then, connections already accepted go on. A
  // shortage (out of descriptors, buffers or memory) is no break: accepting
  // pauses briefly and goes on. Closing or shutting the server down never
  // calls it. It must not block or destroy the server.
  std::function<void(const Error&)> on_serve_error;
};

// The sentinel inside a listen failure whose port is already taken.
const Error& ErrAddressInUse();

class HttpServer {
 public:
  explicit HttpServer(HttpServerOptions options = {});
  // Closes at once, then waits for handlers still running to return.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Routes; register before Start. method "" matches any method. Exact routes
  // win over prefix routes, longer prefixes over shorter ones. A path with
  // routes but none for the method is answered 405 "method not allowed".
  void Handle(std::string method, std::string path, Handler handler);
  void HandlePrefix(std::string method, std::string prefix, Handler handler);
  // Same as Handle, but a body over the limit reaches the handler with
  // body_too_large set instead of being refused with 413, and a body that
  // cannot be read reaches it with body_error set instead of a 400 or a
  // silent close, so the handler answers in its own protocol.
  void HandleBodyFailures(std::string method, std::string path, Handler handler);
  // Same as Handle, for a short handler that never blocks (no waits, no
  // network, no lock held for long): it runs on a thread of its own like
  // any other, but when none can be made it runs on the server's own thread
  // instead of being refused with 503. There a Flush sends what the socket
  // takes at once without waiting for the client, and the rest once the
  // handler has returned.
  void HandleInline(std::string method, std::string path, Handler handler);
  // The answer when no route matches; default 404 "404 page not found".
  void SetNotFound(Handler handler);

  // Binds the listener. Fails with "listen tcp 127.0.0.1:N: bind: <reason>"
  // (ErrAddressInUse inside when the port is taken).
  Status Listen();
  // Listens if not yet done, then serves on a thread of its own. Fails with
  // "start http server: start thread: …" when that thread cannot be made
  // (the listener stays bound; Start may be called again).
  Status Start();
  // The bound port and "host:port"; valid after Listen.
  int Port() const;
  std::string Address() const;

  // Stops accepting, closes idle connections and waits, until ctx ends, for
  // the requests in progress to be answered; the error is ctx's when some
  // were not. Then, with cut_off, closes what is left: handlers still
  // running are not interrupted, but their context ends and their writes
  // fail. Without cut_off they go on and answer, and each connection closes
  // after its answer.
  Status Shutdown(const Context& ctx, bool cut_off = true);
  // Closes the listener and every connection at once.
  void Close();

  // For tests: the accept in progress (or the next one) fails with error
  // as the system would report it, e.g. std::errc::bad_file_descriptor for
  // a listener closed under the server, std::errc::too_many_files_open for
  // a shortage. Call after Start; returns once the server has acted on it
  // (reported it, or begun its pause before the next accept).
  void FailAcceptForTesting(std::errc error);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelm::net
