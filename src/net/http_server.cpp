#include "net/http_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/thread_start.h"
#include "net/bounded_parser_internal.h"
#include "platform/socket_probe.h"

namespace kelm::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// ---- HeaderFields ----------------------------------------------------------

std::string CanonicalHeaderKey(std::string_view name) {
  static constexpr std::string_view kTokenPunct = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 kTokenPunct.find(c) != std::string_view::npos;
    if (!token) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void HeaderFields::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void HeaderFields::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void HeaderFields::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFoldASCII(f.first, name); });
}

std::string HeaderFields::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (EqualFoldASCII(f.first, name)) return f.second;
  }
  return {};
}

std::vector<std::string> HeaderFields::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field& f : fields_) {
    if (EqualFoldASCII(f.first, name)) out.push_back(f.second);
  }
  return out;
}

bool HeaderFields::Has(std::string_view name) const {
  for (const Field& f : fields_) {
    if (EqualFoldASCII(f.first, name)) return true;
  }
  return false;
}

void WriteTextError(ResponseWriter& w, int status, std::string_view msg) {
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(msg);
  body += '\n';
  (void)w.Write(body);
}

const Error& ErrAddressInUse() {
  static const Error e = Error::New("address already in use");
  return e;
}

// ---- internals -------------------------------------------------------------

namespace {

struct Route {
  std::string method;
  std::string path;
  bool prefix = false;
  bool body_failures = false;  // the handler sees bodies it cannot have
  Handler handler;
  bool inline_ok = false;  // may run on the io thread when no thread can be made
};

using SteadyTime = std::chrono::steady_clock::time_point;

// Reads stop growing a connection's buffer in steps larger than this (as
// Beast's own reads do), and a buffer larger than this is given back after
// its request.
constexpr size_t kReadChunkBytes = 64 * 1024;

struct ServerConn {
  explicit ServerConn(tcp::socket s) : sock(std::move(s)) {}
  tcp::socket sock;
  // Io-thread state.
  bool closed = false;
  bool idle = true;
  bool header_timed_out = false;
  // Waiting on the client (for its request or for it to take an answer)
  // since `since`, with `arrived` bytes received meanwhile: what MakeRoom
  // judges a connection's speed by. Not waiting while a handler works.
  bool waiting = true;
  SteadyTime since = std::chrono::steady_clock::now();
  uint64_t arrived = 0;
  CancelFunc cancel_request;

  void BeginWait() {
    waiting = true;
    since = std::chrono::steady_clock::now();
    arrived = 0;
  }
};

std::string Reason(int status) {
  std::string_view r = http::obsolete_reason(static_cast<http::status>(status));
  if (r == "<unknown-status>") return "status code " + std::to_string(status);
  return std::string(r);
}

bool BodyAllowed(int status) {
  return !(status / 100 == 1 || status == 204 || status == 304);
}

// A complete answer written by the server itself (limits, parse errors).
std::string CannedResponse(int status, std::string_view text) {
  std::string body = std::string(text) + "\n";
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, Reason(status), body.size(), body);
}

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

}  // namespace

struct HttpServer::Impl {
  explicit Impl(HttpServerOptions o) : opts(std::move(o)) {
    auto [ctx, cancel] = WithCancel(Background());
    base_ctx = ctx;
    cancel_all = cancel;
  }

  HttpServerOptions opts;
  std::vector<Route> routes;
  Handler not_found;

  // Shared with handler threads and Shutdown; guarded by mu.
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;            // connections between a request's header and its answer's end
  int handlers_running = 0;  // handler threads not yet finished

  std::atomic<bool> shutting_down{false};
  std::atomic<bool> closed{false};
  Context base_ctx;
  CancelFunc cancel_all;

  int port = 0;
  std::string address;
  bool listening = false;
  bool started = false;
  // Set by the destructor once the io thread has ended: the coroutine frames
  // the io_context destroys after that must not touch conns.
  bool torn_down = false;
  // Set by FailAcceptForTesting, which waits for acted_on; io thread only.
  struct InjectedAcceptError {
    error_code ec;
    std::shared_ptr<std::promise<void>> acted_on;
  };
  std::optional<InjectedAcceptError> injected_accept_error;

  // Declared after mu: coroutine frames destroyed with the io_context still
  // release their counters under it.
  asio::io_context io{1};
  std::optional<tcp::acceptor> acceptor;
  std::map<uint64_t, std::shared_ptr<ServerConn>> conns;  // io thread only
  uint64_t next_conn_id = 0;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread io_thread;

  // Runs fn on the io thread and waits for it; inline when nothing serves.
  template <class F>
  void RunOnIo(F&& fn) {
    if (!started || io.get_executor().running_in_this_thread()) {
      fn();
      return;
    }
    std::promise<void> p;
    auto f = p.get_future();
    asio::post(io, [&] {
      fn();
      p.set_value();
    });
    f.wait();
  }

  void CloseConn(const std::shared_ptr<ServerConn>& c) {
    if (c->closed) return;
    c->closed = true;
    error_code ign;
    // Ends operations in flight first: closing alone leaves a write that
    // waits for the client to read pending under wine.
    c->sock.cancel(ign);
    c->sock.shutdown(tcp::socket::shutdown_both, ign);
    c->sock.close(ign);
    if (c->cancel_request) c->cancel_request();
  }

  struct Match {
    const Route* route = nullptr;
    bool method_mismatch = false;
  };

  Match Find(std::string_view method, std::string_view path) const {
    Match m;
    bool path_seen = false;
    for (const Route& r : routes) {
      if (r.prefix || r.path != path) continue;
      path_seen = true;
      if (r.method.empty() || r.method == method) {
        m.route = &r;
        return m;
      }
    }
    if (path_seen) {
      m.method_mismatch = true;
      return m;
    }
    const Route* best = nullptr;
    bool best_mismatch = false;
    for (const Route& r : routes) {
      if (!r.prefix || path.substr(0, r.path.size()) != r.path) continue;
      bool ok = r.method.empty() || r.method == method;
      if (!best || r.path.size() > best->path.size() ||
          (r.path.size() == best->path.size() && ok && best_mismatch)) {
        best = &r;
        best_mismatch = !ok;
      }
    }
    if (best && !best_mismatch) m.route = best;
    else if (best) m.method_mismatch = true;
    return m;
  }

  asio::awaitable<void> AcceptLoop();
  // Makes room for one more connection under max_connections: true when
  // there is room (perhaps after closing the slowest connection that waits
  // on its client).
  bool MakeRoom();
  // Feeds parser from buf and the socket until its header (whole: the whole
  // message) is in, counting what arrives in c->arrived. The errors are
  // those of Beast's reads: end_of_stream when nothing came, partial_message
  // for a message cut short, the parser's own, the socket's.
  asio::awaitable<error_code> ReadRequest(std::shared_ptr<ServerConn> c, beast::flat_buffer& buf,
                                          http::basic_parser<true>& parser, bool whole);
  // Writes bytes whole, closing the connection when the client does not
  // take them within write_timeout.
  asio::awaitable<error_code> WriteAll(std::shared_ptr<ServerConn> c, std::string bytes);
  void Serve(tcp::socket sock);
  asio::awaitable<void> Session(std::shared_ptr<ServerConn> c);
  asio::awaitable<void> DrainBeforeClose(std::shared_ptr<ServerConn> c);
  void WatchDisconnect(std::shared_ptr<ServerConn> c, CancelFunc cancel);
};

namespace {

// The writer a handler thread fills; every socket operation is posted to the
// io thread and awaited there.
class Writer final : public ResponseWriter {
 public:
  Writer(HttpServer::Impl* s, std::shared_ptr<ServerConn> c, bool head, bool http10, bool close_after)
      : s_(s), c_(std::move(c)), head_(head), http10_(http10), close_after_(close_after) {}

  HeaderFields& Header() override { return hdr_; }

  void WriteHeader(int status) override {
    if (status_ == 0 && !sent_header_) status_ = status;
  }

  Status Write(std::string_view data) override {
    if (failed_) return Fail(Errorf("write response: connection closed"));
    if (status_ == 0) status_ = 200;
    if (head_ || !BodyAllowed(status_)) {
      unsent_body_size_ += data.size();
      return {};
    }
    if (declared_ && sent_header_ && body_sent_ + buf_.size() + data.size() > *declared_) {
      return Fail(Errorf("write response: body longer than its Content-Length"));
    }
    buf_.append(data);
    if (buf_.size() >= 64 * 1024) return Flush();
    return {};
  }

  Status Flush() override {
    if (failed_) return Fail(Errorf("write response: connection closed"));
    if (status_ == 0) status_ = 200;
    std::string out;
    if (!sent_header_) {
      PrepareStreamHeader();
      out = HeaderBlock();
      sent_header_ = true;
    }
    out += TakeBody();
    if (out.empty()) return {};
    return Send(std::move(out));
  }

  // Called on the handler thread once the handler has returned.
  void Finish() {
    if (failed_) return;
    if (status_ == 0) status_ = 200;
    std::string out;
    if (!sent_header_) {
      hdr_.Del("Transfer-Encoding");
      if (BodyAllowed(status_)) {
        if (auto cl = DeclaredLength()) {
          declared_ = cl;
        } else {
          uint64_t n = head_ ? unsent_body_size_ : buf_.size();
          if (!head_ || n > 0) hdr_.Set("Content-Length", std::to_string(n));
        }
      } else {
        hdr_.Del("Content-Length");
      }
      out = HeaderBlock();
      sent_header_ = true;
    }
    out += TakeBody();
    if (chunked_) out += "0\r\n\r\n";
    if (!out.empty()) (void)Send(std::move(out));
    if (declared_ && !head_ && body_sent_ != *declared_) close_ = true;
  }

  // Fails the answer when the handler threw: a 500 if nothing went out yet.
  void Abort() {
    if (!sent_header_) {
      hdr_ = HeaderFields();
      buf_.clear();
      unsent_body_size_ = 0;
      status_ = 0;
      WriteTextError(*this, 500, "internal server error");
    } else {
      close_ = true;
      failed_ = true;
    }
  }

  bool MustClose() const { return close_ || failed_; }

  // From here on the handler runs on the io thread itself, which must not
  // wait for the client: what the socket does not take at once is kept
  // for TakeUnsent.
  void RunOnIoThread() { on_io_ = true; }
  // What is still to go out once the handler has returned (io thread).
  std::string TakeUnsent() { return std::exchange(unsent_, {}); }

 private:
  std::optional<uint64_t> DeclaredLength() const {
    std::string v = hdr_.Get("Content-Length");
    if (v.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char ch : v) {
      if (ch < '0' || ch > '9') return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(ch - '0');
    }
    return n;
  }

  void PrepareStreamHeader() {
    if (!BodyAllowed(status_) || head_) return;
    if (auto cl = DeclaredLength()) {
      declared_ = cl;
      hdr_.Del("Transfer-Encoding");
      return;
    }
    if (http10_) {
      // No chunked coding for HTTP/1.0: the end of the body is the close.
      close_ = true;
      return;
    }
    hdr_.Set("Transfer-Encoding", "chunked");
    chunked_ = true;
  }

  std::string HeaderBlock() {
    if (close_after_ || s_->shutting_down.load() || close_) {
      hdr_.Set("Connection", "close");
      close_ = true;
    }
    for (const std::string& v : hdr_.Values("Connection")) {
      if (EqualFoldASCII(v, "close")) close_ = true;
    }
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status_, Reason(status_));
    for (const auto& [k, v] : hdr_.Fields()) {
      // Line breaks in a field would split the answer.
      if (k.find_first_of("\r\n:") != std::string::npos ||
          v.find_first_of("\r\n") != std::string::npos) {
        continue;
      }
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }

  std::string TakeBody() {
    if (buf_.empty() || head_) {
      buf_.clear();
      return {};
    }
    std::string out;
    body_sent_ += buf_.size();
    if (chunked_) {
      out = fmt::format("{:x}\r\n", buf_.size());
      out += buf_;
      out += "\r\n";
    } else {
      out = std::move(buf_);
    }
    buf_.clear();
    return out;
  }

  Status Send(std::string bytes) {
    if (on_io_) return SendWithoutWaiting(std::move(bytes));
    auto p = std::make_shared<std::promise<error_code>>();
    auto f = p->get_future();
    HttpServer::Impl* s = s_;
    asio::co_spawn(
        s->io,
        [s, c = c_, bytes = std::move(bytes)]() mutable -> asio::awaitable<error_code> {
          if (c->closed) co_return asio::error::not_connected;
          // Until the client has taken it, the connection waits on the
          // client and may be evicted for a faster one.
          c->BeginWait();
          error_code ec = co_await s->WriteAll(c, std::move(bytes));
          c->waiting = false;
          co_return ec;
        },
        [p](std::exception_ptr e, error_code ec) { p->set_value(e ? asio::error::not_connected : ec); });
    error_code ec = f.get();
    if (ec) {
      failed_ = true;
      return Fail(Errorf("write response: {}", LowerFirst(ec.message())));
    }
    return {};
  }

  // Io thread, nothing else in flight on the socket: writes what the socket
  // takes now (an answer is "sent" before a handler goes on, as Flush
  // promises, unless the client is not reading) and keeps the rest.
  Status SendWithoutWaiting(std::string bytes) {
    if (!unsent_.empty()) {
      unsent_ += bytes;
      return {};
    }
    error_code ec;
    size_t n = 0;
    if (c_->closed) {
      ec = asio::error::not_connected;
    } else {
      c_->sock.non_blocking(true, ec);
      if (!ec) n = c_->sock.write_some(asio::buffer(bytes), ec);
      error_code ign;
      c_->sock.non_blocking(false, ign);
      if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    }
    if (ec) {
      failed_ = true;
      return Fail(Errorf("write response: {}", LowerFirst(ec.message())));
    }
    unsent_ = bytes.substr(n);
    return {};
  }

  HttpServer::Impl* s_;
  std::shared_ptr<ServerConn> c_;
  bool on_io_ = false;
  std::string unsent_;
  bool head_;
  bool http10_;
  bool close_after_;
  HeaderFields hdr_;
  int status_ = 0;
  bool sent_header_ = false;
  bool chunked_ = false;
  bool close_ = false;
  bool failed_ = false;
  std::optional<uint64_t> declared_;
  uint64_t body_sent_ = 0;
  uint64_t unsent_body_size_ = 0;
  std::string buf_;
};

// An accept failure that passes: a shortage of descriptors, buffers or
// memory, or an error of the one connection being taken (Linux hands such
// network errors to accept, to be treated like "try again"). Anything else
// means the listener itself no longer works.
bool AcceptErrorIsPassing(const error_code& ec) {
  namespace errc = boost::system::errc;
  static constexpr errc::errc_t kPassing[] = {
      errc::too_many_files_open,  errc::too_many_files_open_in_system,
      errc::no_buffer_space,      errc::not_enough_memory,
      errc::connection_aborted,   errc::connection_reset,
      errc::interrupted,          errc::resource_unavailable_try_again,
      errc::operation_would_block, errc::protocol_error,
      errc::operation_not_permitted, errc::timed_out,
      errc::network_down,         errc::network_unreachable,
      errc::host_unreachable,     errc::no_protocol_option,
      errc::operation_not_supported,
  };
  for (errc::errc_t e : kPassing) {
    if (ec == errc::make_error_condition(e)) return true;
  }
  return false;
}

bool IsParseError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

void HttpServer::Impl::WatchDisconnect(std::shared_ptr<ServerConn> c, CancelFunc cancel) {
  c->sock.async_wait(tcp::socket::wait_read, [this, c, cancel](const error_code& ec) {
    if (ec || c->closed) return;
    // Under wine the zero-byte receive behind a completed wait_read
    // completes even when the socket is empty (the next pipelined request
    // already sits in our read buffer), so "nothing yet" re-arms the watch.
    switch (platform::ProbeSocket(static_cast<std::uintptr_t>(c->sock.native_handle()))) {
      case platform::SocketProbe::kQuiet:
        WatchDisconnect(c, cancel);
        return;
      case platform::SocketProbe::kClosed:
        cancel();
        return;
      case platform::SocketProbe::kReadable:
        return;  // the next pipelined request: stop watching
    }
  });
}

bool HttpServer::Impl::MakeRoom() {
  if (opts.max_connections == 0) return true;
  const SteadyTime now = std::chrono::steady_clock::now();
  // Bytes a second since the wait began; nothing arrived is 0 however
  // short the wait.
  auto rate = [&](const ServerConn& c) {
    if (c.arrived == 0) return 0.0;
    const double secs = std::chrono::duration<double>(now - c.since).count();
    return secs > 0 ? static_cast<double>(c.arrived) / secs : std::numeric_limits<double>::infinity();
  };
  size_t open = 0;
  std::shared_ptr<ServerConn> slowest;
  double slowest_rate = 0;
  for (auto& [id, c] : conns) {
    if (c->closed) continue;
    ++open;
    if (!c->waiting) continue;
    const double r = rate(*c);
    if (!slowest || r < slowest_rate || (r == slowest_rate && c->since < slowest->since)) {
      slowest = c;
      slowest_rate = r;
    }
  }
  if (open < opts.max_connections) return true;
  if (!slowest) return false;
  CloseConn(slowest);
  return true;
}

asio::awaitable<error_code> HttpServer::Impl::ReadRequest(std::shared_ptr<ServerConn> c, beast::flat_buffer& buf,
                                                          http::basic_parser<true>& parser, bool whole) {
  // Beast's read loop, with every byte that arrives counted.
  auto done = [&] { return whole ? parser.is_done() : parser.is_header_done(); };
  for (;;) {
    if (done()) co_return error_code{};
    if (buf.size() > 0) {
      error_code ec;
      const size_t used = parser.put(buf.data(), ec);
      buf.consume(used);
      if (ec && ec != http::error::need_more) co_return ec;
      if (!ec && used > 0) continue;
    }
    const size_t room = std::clamp<size_t>(buf.capacity() - buf.size(), 512, kReadChunkBytes);
    auto [ec, n] = co_await c->sock.async_read_some(buf.prepare(room), asio::as_tuple(asio::use_awaitable));
    buf.commit(n);
    c->arrived += n;
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      error_code eof;
      parser.put_eof(eof);
      co_return eof;
    }
    if (ec) co_return ec;
  }
}

asio::awaitable<error_code> HttpServer::Impl::WriteAll(std::shared_ptr<ServerConn> c, std::string bytes) {
  asio::steady_timer limit(io);
  if (opts.write_timeout.count() > 0) {
    limit.expires_after(opts.write_timeout);
    limit.async_wait([this, c](const error_code& ec) {
      if (!ec) CloseConn(c);
    });
  }
  auto [ec, n] = co_await asio::async_write(c->sock, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  (void)n;
  limit.cancel();
  co_return ec;
}

void HttpServer::Impl::Serve(tcp::socket sock) {
  error_code ign;
  if (closed.load() || shutting_down.load() || !MakeRoom()) {
    sock.close(ign);
    return;
  }
  // Answers go out as header and body writes; without this, Nagle holds
  // the second one for the peer's delayed ACK (~40 ms per request).
  sock.set_option(asio::ip::tcp::no_delay(true), ign);
  auto c = std::make_shared<ServerConn>(std::move(sock));
  uint64_t id = next_conn_id++;
  conns[id] = c;
  // The connection leaves conns however its frame ends: returned, thrown
  // out of, or destroyed unfinished after a handler threw out of the io
  // loop (see Start).
  struct Release {
    Impl* s;
    std::shared_ptr<ServerConn> c;
    uint64_t id;
    ~Release() {
      if (s->torn_down) return;
      s->CloseConn(c);
      s->conns.erase(id);
    }
  };
  asio::co_spawn(io, [this, c, id]() -> asio::awaitable<void> {
    Release release{this, c, id};
    try {
      co_await Session(c);
    } catch (...) {
      // Only this connection ends (closed by release).
    }
  }, asio::detached);
}

asio::awaitable<void> HttpServer::Impl::AcceptLoop() {
  asio::steady_timer backoff(io);
  std::chrono::milliseconds delay{0};
  for (;;) {
    auto [ec, sock] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    // Tells FailAcceptForTesting that its error was acted on: reported, or
    // the pause before the next accept begun.
    struct ActedOn {
      std::shared_ptr<std::promise<void>> p;
      void Signal() {
        if (p) std::exchange(p, nullptr)->set_value();
      }
      ~ActedOn() { Signal(); }
    } acted_on;
    if (injected_accept_error) {
      error_code ign;
      if (!ec) sock.close(ign);
      ec = injected_accept_error->ec;
      acted_on.p = std::move(injected_accept_error->acted_on);
      injected_accept_error.reset();
    }
    if (ec && (closed.load() || shutting_down.load() || !acceptor->is_open())) co_return;
    if (ec && !AcceptErrorIsPassing(ec)) {
      // The listener itself is broken: retrying would fail the same way
      // forever while the owner waits for connections that never come.
      Error err = Errorf("accept tcp {}: {}", address, LowerFirst(ec.message()));
      error_code ign;
      acceptor->close(ign);
      if (opts.on_serve_error) {
        try {
          opts.on_serve_error(err);
        } catch (...) {
          // The owner's report failed; the server has stopped either way.
        }
      }
      co_return;
    }
    bool failed = static_cast<bool>(ec);
    if (!failed) {
      try {
        Serve(std::move(sock));
      } catch (...) {
        // Out of memory or threads: the socket is gone with the exception.
        failed = true;
      }
    }
    if (!failed) {
      delay = std::chrono::milliseconds(0);
      continue;
    }
    // Out of descriptors and the like, or a connection that failed before
    // it was taken: wait a little (the listener stays ready, so retrying at
    // once would spin) and go on.
    delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(250));
    acted_on.Signal();
    backoff.expires_after(delay);
    co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> HttpServer::Impl::Session(std::shared_ptr<ServerConn> c) {
  struct ActiveMark {
    Impl* s;
    bool on = false;
    void Set(bool v) {
      if (v == on) return;
      on = v;
      std::lock_guard l(s->mu);
      s->active += v ? 1 : -1;
      if (!v) s->cv.notify_all();
    }
    ~ActiveMark() { Set(false); }
  } mark{this};

  beast::flat_buffer buf;
  asio::steady_timer header_timer(io);
  asio::steady_timer request_timer(io);
  // Set once an answer went out before the request was read whole.
  bool unread_body = false;
  std::string remote, local;
  {
    error_code ec;
    auto ep = c->sock.remote_endpoint(ec);
    if (!ec) remote = EndpointText(ep);
    auto lp = c->sock.local_endpoint(ec);
    if (!ec) local = EndpointText(lp);
  }

  for (;;) {
    if (shutting_down.load() || c->closed) break;
    c->idle = true;
    c->BeginWait();
    detail::BoundedParser<true, http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(opts.max_header_bytes, UINT32_MAX)));
    parser.field_limit(opts.max_header_fields);
    parser.body_limit(boost::none);

    if (opts.read_request_timeout.count() > 0) {
      request_timer.expires_after(opts.read_request_timeout);
      request_timer.async_wait([this, c](const error_code& ec) {
        if (ec || c->closed) return;
        CloseConn(c);
      });
    }
    if (opts.read_header_timeout.count() > 0) {
      header_timer.expires_after(opts.read_header_timeout);
      header_timer.async_wait([this, c](const error_code& ec) {
        if (ec || c->closed) return;
        c->header_timed_out = true;
        CloseConn(c);
      });
    }
    error_code ec = co_await ReadRequest(c, buf, parser, false);
    header_timer.cancel();
    if (ec) {
      if (c->closed) break;
      std::string canned;
      if (ec == http::error::header_limit) {
        canned = CannedResponse(431, "request header fields too large");
      } else if (IsParseError(ec)) {
        canned = CannedResponse(400, "bad request");
      }
      if (!canned.empty()) {
        co_await WriteAll(c, std::move(canned));
        // The rest of a refused header may still be on its way.
        unread_body = true;
      }
      break;
    }
    if (c->closed) break;
    c->idle = false;
    mark.Set(true);

    auto& msg = parser.get();
    std::string method(msg.method_string());
    std::string target(msg.target());
    std::string path = target, query;
    if (auto q = target.find('?'); q != std::string::npos) {
      path = target.substr(0, q);
      query = target.substr(q + 1);
    }
    Match m = Find(method, path);

    bool oversized = false;
    Error body_error;
    if (auto cl = parser.content_length(); cl && *cl > opts.max_body_bytes) {
      oversized = true;
    } else if (!parser.is_done()) {
      if (EqualFoldASCII(std::string_view(msg[http::field::expect]), "100-continue")) {
        if (co_await WriteAll(c, "HTTP/1.1 100 Continue\r\n\r\n")) break;
      }
      parser.body_limit(opts.max_body_bytes);
      error_code bec = co_await ReadRequest(c, buf, parser, true);
      if (bec == http::error::body_limit) {
        oversized = true;
      } else if (bec && !c->closed && m.route && m.route->body_failures &&
                 (IsParseError(bec) || bec == http::error::partial_message)) {
        // Malformed framing, or the client ended its sending side early:
        // it may still read, so its handler answers.
        body_error = Errorf("read request body: {}", LowerFirst(bec.message()));
        unread_body = bec != http::error::partial_message;
      } else if (bec) {
        if (!c->closed && IsParseError(bec)) {
          // A trailer field over the limits, or a malformed body.
          std::string canned = bec == http::error::header_limit
                                   ? CannedResponse(431, "request header fields too large")
                                   : CannedResponse(400, "bad request");
          co_await WriteAll(c, std::move(canned));
          unread_body = true;
        }
        break;
      }
    }
    request_timer.cancel();
    if (c->closed) break;
    if (oversized) unread_body = true;
    if (oversized && !(m.route && m.route->body_failures)) {
      co_await WriteAll(c, CannedResponse(413, "request body too large"));
      break;
    }
    // The request is in: the handler's time is the server's, not the
    // client's, until its answer goes out.
    c->waiting = false;

    auto req = std::make_shared<ServerRequest>();
    req->method = method;
    req->target = target;
    req->path = path;
    req->raw_query = query;
    for (const auto& f : msg) req->headers.Add(std::string(f.name_string()), std::string(f.value()));
    if (!oversized && !body_error) req->body = std::move(msg.body());
    req->body_too_large = oversized;
    req->body_error = body_error;
    req->remote_addr = remote;
    req->local_addr = local;
    auto [rctx, rcancel] = WithCancel(base_ctx);
    req->ctx = rctx;
    c->cancel_request = rcancel;

    Handler handler;
    if (m.route) {
      handler = m.route->handler;
    } else if (m.method_mismatch) {
      handler = [](ResponseWriter& w, const ServerRequest&) { WriteTextError(w, 405, "method not allowed"); };
    } else if (not_found) {
      handler = not_found;
    } else {
      handler = [](ResponseWriter& w, const ServerRequest&) { WriteTextError(w, 404, "404 page not found"); };
    }

    bool close_after = !msg.keep_alive() || oversized || body_error;
    auto writer = std::make_shared<Writer>(this, c, method == "HEAD", msg.version() < 11, close_after);
    // The server's own answers never wait: they need no thread.
    bool run_here = !m.route && (m.method_mismatch || !not_found);
    if (!run_here) {
      auto done = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
      {
        std::lock_guard l(mu);
        ++handlers_running;
      }
      auto worker = StartThread([this, handler, req, writer, done]() mutable {
        try {
          handler(*writer, *req);
        } catch (...) {
          writer->Abort();
        }
        writer->Finish();
        asio::post(io, [done] { done->cancel(); });
        // Let go of the socket and timer now: once the count below drops,
        // the server (and its io context) may be destroyed at any moment.
        handler = nullptr;
        req.reset();
        writer.reset();
        done.reset();
        std::lock_guard l(mu);
        --handlers_running;
        cv.notify_all();
      });
      if (worker) {
        worker->detach();
        WatchDisconnect(c, rcancel);
        co_await done->async_wait(asio::as_tuple(asio::use_awaitable));
        if (!c->closed) {
          error_code ign;
          c->sock.cancel(ign);  // ends the disconnect watch
        }
      } else {
        {
          std::lock_guard l(mu);
          --handlers_running;
          cv.notify_all();
        }
        if (!(m.route && m.route->inline_ok)) {
          // Out of threads: the client learns why instead of seeing its
          // connection closed without an answer.
          rcancel();
          c->cancel_request = nullptr;
          co_await WriteAll(c, CannedResponse(503, "server busy: " + worker.error().Message()));
          break;
        }
        run_here = true;
      }
    }
    if (run_here) {
      writer->RunOnIoThread();
      try {
        handler(*writer, *req);
      } catch (...) {
        writer->Abort();
      }
      writer->Finish();
      if (std::string rest = writer->TakeUnsent(); !rest.empty()) {
        c->BeginWait();
        error_code ec = co_await WriteAll(c, std::move(rest));
        c->waiting = false;
        if (ec) break;
      }
    }
    rcancel();
    c->cancel_request = nullptr;
    mark.Set(false);
    if (close_after || writer->MustClose()) break;
    // A large request leaves no large buffer behind on a connection that
    // stays open (bytes of a pipelined request move to a fitting one).
    if (buf.capacity() > kReadChunkBytes) buf.shrink_to_fit();
  }
  if (unread_body) co_await DrainBeforeClose(c);
  CloseConn(c);
}

// A connection closed while the client is still sending makes the kernel
// answer its next segments with a reset, and the client then sees "broken
// pipe" instead of the answer it was sent. So the sending side is shut first
// and what still arrives is read and dropped, for a second and a few MiB at
// most, before the socket is closed.
asio::awaitable<void> HttpServer::Impl::DrainBeforeClose(std::shared_ptr<ServerConn> c) {
  if (c->closed) co_return;
  constexpr size_t kMaxDrained = size_t{8} << 20;
  error_code ign;
  c->sock.shutdown(tcp::socket::shutdown_send, ign);
  asio::steady_timer limit(io);
  limit.expires_after(std::chrono::seconds(1));
  limit.async_wait([this, c](const error_code& ec) {
    if (!ec) CloseConn(c);
  });
  std::array<char, 16 * 1024> scratch;
  size_t drained = 0;
  while (!c->closed && drained <= kMaxDrained) {
    auto [ec, n] = co_await c->sock.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    drained += n;
  }
  limit.cancel();
}

// ---- HttpServer ------------------------------------------------------------

HttpServer::HttpServer(HttpServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

HttpServer::~HttpServer() {
  Close();
  Impl* s = impl_.get();
  {
    std::unique_lock l(s->mu);
    s->cv.wait(l, [&] { return s->handlers_running == 0; });
  }
  if (s->started) {
    s->work.reset();
    s->io.stop();
    if (s->io_thread.joinable()) s->io_thread.join();
  }
  s->torn_down = true;
  s->conns.clear();
  s->acceptor.reset();
}

void HttpServer::Handle(std::string method, std::string path, Handler handler) {
  impl_->routes.push_back(Route{std::move(method), std::move(path), false, false, std::move(handler)});
}

void HttpServer::HandlePrefix(std::string method, std::string prefix, Handler handler) {
  impl_->routes.push_back(Route{std::move(method), std::move(prefix), true, false, std::move(handler)});
}

void HttpServer::HandleInline(std::string method, std::string path, Handler handler) {
  impl_->routes.push_back(Route{std::move(method), std::move(path), false, false, std::move(handler), true});
}

void HttpServer::HandleBodyFailures(std::string method, std::string path, Handler handler) {
  impl_->routes.push_back(Route{std::move(method), std::move(path), false, true, std::move(handler)});
}

void HttpServer::SetNotFound(Handler handler) { impl_->not_found = std::move(handler); }

Status HttpServer::Listen() {
  Impl* s = impl_.get();
  if (s->listening) return {};
  std::string where = fmt::format("{}:{}", s->opts.host, s->opts.port);
  error_code ec;
  auto addr = asio::ip::make_address(s->opts.host, ec);
  if (ec) return Fail(Errorf("listen tcp {}: invalid address", where));
  tcp::endpoint ep(addr, static_cast<unsigned short>(s->opts.port));
  try {
    // The io_context's reactor comes with its first socket and needs
    // descriptors of its own; out of them, Asio throws.
    s->acceptor.emplace(s->io);
  } catch (const boost::system::system_error& e) {
    s->acceptor.reset();
    return Fail(Errorf("listen tcp {}: socket: {}", where, LowerFirst(e.code().message())));
  }
  auto fail = [&](std::string_view op) -> Status {
    std::string text = fmt::format("listen tcp {}: {}: {}", where, op, LowerFirst(ec.message()));
    s->acceptor.reset();
    if (ec == asio::error::address_in_use) return Fail(WrapWithText(ErrAddressInUse(), text));
    return Fail(Errorf(text));
  };
  if (s->acceptor->open(ep.protocol(), ec)) return fail("socket");
#ifndef _WIN32
  // Lets a restarted server take its port back while old connections linger
  // in TIME_WAIT; a port in active use still refuses. Not on Windows: there
  // SO_REUSEADDR lets another process bind a port that is in active use, and
  // TIME_WAIT does not block a new listener anyway.
  s->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
#endif
  if (s->acceptor->bind(ep, ec)) return fail("bind");
  if (s->acceptor->listen(asio::socket_base::max_listen_connections, ec)) return fail("listen");
  auto bound = s->acceptor->local_endpoint(ec);
  if (ec) return fail("getsockname");
  s->port = bound.port();
  s->address = EndpointText(bound);
  s->listening = true;
  return {};
}

Status HttpServer::Start() {
  Impl* s = impl_.get();
  if (s->started) return {};
  if (s->closed.load()) return Fail(Errorf("http server closed"));
  if (auto st = Listen(); !st) return st;
  s->work.emplace(s->io.get_executor());
  auto io_thread = StartThread([s] {
    for (;;) {
      try {
        s->io.run();
        return;
      } catch (...) {
        // A completion handler threw (Beast throws from inside a read on
        // what it cannot hold). The operation and the connection frame it
        // carried are gone (see Serve); every other connection goes on.
      }
    }
  });
  if (!io_thread) {
    // No server rather than an exception; the listener stays bound, and a
    // later Start may try again (dropping the last work stops the io
    // context, hence the restart).
    s->work.reset();
    s->io.restart();
    return Fail(Wrap(io_thread.error(), "start http server"));
  }
  s->io_thread = std::move(*io_thread);
  s->started = true;
  asio::co_spawn(s->io, s->AcceptLoop(), asio::detached);
  return {};
}

int HttpServer::Port() const { return impl_->port; }
std::string HttpServer::Address() const { return impl_->address; }

Status HttpServer::Shutdown(const Context& ctx, bool cut_off) {
  Impl* s = impl_.get();
  s->shutting_down.store(true);
  s->RunOnIo([s] {
    error_code ign;
    if (s->acceptor) s->acceptor->close(ign);
    for (auto& [id, c] : s->conns) {
      if (c->idle) s->CloseConn(c);
    }
  });
  bool drained;
  {
    DoneRegistration reg = ctx.OnDone([s] {
      std::lock_guard l(s->mu);
      s->cv.notify_all();
    });
    std::unique_lock l(s->mu);
    s->cv.wait(l, [&] { return s->active == 0 || ctx.Done(); });
    drained = s->active == 0;
  }
  if (drained || cut_off) Close();
  if (drained) return {};
  return Fail(Wrap(ctx.Err(), "shut down http server"));
}

void HttpServer::FailAcceptForTesting(std::errc error) {
  Impl* s = impl_.get();
  auto acted_on = std::make_shared<std::promise<void>>();
  auto done = acted_on->get_future();
  s->RunOnIo([s, error, acted_on] {
    s->injected_accept_error = Impl::InjectedAcceptError{
        boost::system::errc::make_error_code(static_cast<boost::system::errc::errc_t>(static_cast<int>(error))),
        acted_on};
    // The accept in progress ends now and takes the error on its way out.
    error_code ign;
    if (s->acceptor) s->acceptor->cancel(ign);
  });
  // Until the loop has reported the error or begun to wait before the next
  // accept; a server closed meanwhile never gets there.
  (void)done.wait_for(std::chrono::seconds(30));
}

void HttpServer::Close() {
  Impl* s = impl_.get();
  if (s->closed.exchange(true)) return;
  s->shutting_down.store(true);
  s->RunOnIo([s] {
    error_code ign;
    if (s->acceptor) s->acceptor->close(ign);
    for (auto& [id, c] : s->conns) s->CloseConn(c);
  });
  s->cancel_all();
}

}  // namespace kelm::net
