/*
 * Runs an HTTP, TLS and WebSocket server on a loopback port, with one io thread that carries the
 * connections as coroutines. AcceptLoop hands each socket to HttpLoop, which looks up the scripted
 * answer and writes it, or passes the stream on to Tunnel or WebSocketSession. Handlers run on
 * worker threads and post their answers back; a test's FakeWebSocket calls are posted to the io
 * thread and waited for. Core's mu guards the routes and records that these threads share. Stop
 * ends the threads before it destroys the io context they use.
 */
#include "support/fake_server.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace kelm::test {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
// Makes a co_await yield its error code as a value in a tuple, so a lost connection is handled by
// a branch and not by an exception that leaves a detached coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Result<std::vector<FormPart>> RecordedRequest::Form() const {
  return ParseMultipartForm(headers.Get("Content-Type"), body);
}

FakeResponse FakeResponse::Text(int status, std::string body) {
  FakeResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = std::move(body);
  return r;
}

// The text goes out as given, with no check that it parses.
FakeResponse FakeResponse::Json(int status, std::string json) {
  FakeResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(json);
  return r;
}

// ---- websocket state shared with the test thread ---------------------------

namespace {
enum OpKind { kOpText, kOpBinary, kOpPing, kOpClose, kOpDrop };
// Travels from the test thread to the io thread, and done carries the outcome back. Whoever takes
// an operation off the queue must set done exactly once, because the test waits on it. code
// matters only for a close.
struct WsOp {
  int kind;
  std::string data;
  int code = 0;
  std::promise<error_code> done;
};
}  // namespace

// Shared by the session's coroutines and the test's handle. mu guards the received lists and the
// close fields, and cv is notified when they change. upgrade is filled in before the handle is
// published and only read afterwards, so it needs no lock. core is weak, so a handle that a test
// keeps does not keep the server's state alive.
struct FakeWebSocket::State {
  std::weak_ptr<FakeServer::Core> core;
  RecordedRequest upgrade;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> received, pongs, pings;
  bool closed = false;
  int remote_close_code = 0;
  // Io thread only: hands an operation to the session's writer.
  std::function<void(std::shared_ptr<WsOp>)> submit;
};

// ---- core ------------------------------------------------------------------

namespace {

// Holds either a handler or at least one response; Lookup relies on the list not being empty when
// handler is unset.
struct Script {
  std::vector<FakeResponse> responses;  // fixed answers (sequence when several)
  size_t next = 0;
  FakeHandler handler;
};

// An empty method stands for any method. prefix is part of the key, so an exact route and a prefix
// route on the same path can exist side by side.
struct RouteKey {
  std::string method, path;
  bool prefix;
  auto operator<=>(const RouteKey&) const = default;
};

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  if (host.rfind("127.", 0) != 0) return false;
  error_code ec;
  auto a = asio::ip::make_address_v4(std::string(host), ec);
  return !ec && a.is_loopback();
}

std::string EndpointText(const tcp::endpoint& ep) {
  return ep.address().is_v6() ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                              : fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// Beast returns "<unknown-status>" for codes it has no phrase for, such as 299; the status line
// then carries the plain word "Status".
std::string Reason(int status) {
  std::string_view r = http::obsolete_reason(static_cast<http::status>(status));
  return r == "<unknown-status>" ? std::string("Status") : std::string(r);
}

}  // namespace

// The test thread, the io thread and the workers meet here. mu guards the routes, records,
// counters and the stopped flag; work_mu guards the job queue and the idle count. The two are
// never held together, so there is no lock order to keep. Handlers run with neither held, so they
// may add routes or read the log themselves.
struct FakeServer::Core : std::enable_shared_from_this<FakeServer::Core> {
  FakeServerOptions opts;
  std::optional<ssl::context> tls_ctx;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<RouteKey, Script> routes;
  std::map<std::string, WebSocketRouteOptions> ws_routes;
  std::vector<RecordedRequest> log;
  std::uint64_t last_seq = 0;
  std::vector<RecordedRequest> connects;
  std::deque<std::shared_ptr<FakeWebSocket>> ws_pending;
  size_t ws_count = 0;
  size_t tls_failures = 0;
  bool stopped = false;
  bool close_every = false;

  // Handlers run on worker threads that outlive one request (under wine a
  // thread per request was slow to start at load). A worker is added only
  // when every worker is busy, since a handler may block until the test
  // releases it while other requests must still be answered.
  std::mutex work_mu;
  std::condition_variable work_cv;
  std::deque<std::function<void()>> jobs;
  std::vector<std::thread> workers;
  size_t idle_workers = 0;
  bool workers_quit = false;
  // Requests whose handler has not returned, for Stop's report.
  std::map<std::uint64_t, std::string> running;

  // Optional so Stop can destroy it, and with it every connection's
  // coroutine and socket.
  std::optional<asio::io_context> io{std::in_place, 1};
  std::optional<tcp::acceptor> acceptor{std::in_place, *io};
  // Keeps run() from returning while no operation is pending.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  int port = 0;

  // Queues fn on the io thread unless the server has stopped.
  bool Post(std::function<void()> fn) {
    // Stop sets stopped under the same mutex, so nothing can be posted to an io context that has
    // already been reset.
    std::lock_guard l(mu);
    if (stopped) return false;
    asio::post(*io, std::move(fn));
    return true;
  }

  // Numbers r and logs it.
  void Record(RecordedRequest& r) {
    // The number is written into the caller's r as well, because CallHandler later uses it as the
    // key in running.
    std::lock_guard l(mu);
    r.seq = ++last_seq;
    log.push_back(r);
    cv.notify_all();
  }

  // The scripted answer for r: a fixed response, or a handler to call.
  std::variant<FakeResponse, FakeHandler> Lookup(const RecordedRequest& r) {
    std::lock_guard l(mu);
    // With two responses, next goes 0, 1, 2 and the answers are the first, the second and the
    // second again, as the index is capped at the last. A copy is returned, so a route can be
    // replaced while its earlier answer is still in use.
    auto pick = [&](Script& s) -> std::variant<FakeResponse, FakeHandler> {
      if (s.handler) return s.handler;
      FakeResponse out = s.responses[std::min(s.next, s.responses.size() - 1)];
      if (s.next < s.responses.size()) ++s.next;
      return out;
    };
    // An exact path beats any prefix, and within exact paths the request's own method beats the
    // entry for any method.
    for (const std::string& m : {r.method, std::string()}) {
      auto it = routes.find(RouteKey{m, r.path, false});
      if (it != routes.end()) return pick(it->second);
    }
    Script* best = nullptr;
    size_t best_len = 0;
    // The longest prefix wins: for "/a/b/c", "/a/b" beats "/a". The comparison is on plain text
    // and not on path segments, so the prefix "/ab" also takes "/abc".
    for (auto& [k, s] : routes) {
      if (!k.prefix || (!k.method.empty() && k.method != r.method)) continue;
      if (r.path.compare(0, k.path.size(), k.path) != 0) continue;
      if (!best || k.path.size() > best_len) {
        best = &s;
        best_len = k.path.size();
      }
    }
    if (best) return pick(*best);
    return FakeResponse::Text(404, "404 page not found\n");
  }

  // Holds work_mu except while a job runs, so the queue and the idle count change together.
  void WorkerLoop() {
    std::unique_lock l(work_mu);
    for (;;) {
      ++idle_workers;
      work_cv.wait(l, [&] { return !jobs.empty() || workers_quit; });
      --idle_workers;
      // Reached with an empty queue only when the workers are to quit. Jobs still queued at that
      // time are run first.
      if (jobs.empty()) return;
      auto job = std::move(jobs.front());
      jobs.pop_front();
      l.unlock();
      job();
      job = nullptr;  // drop captures before the next wait
      l.lock();
    }
  }

  // Queues job for a worker, adding one if none is free. False when no
  // worker exists and none could be started.
  bool Submit(std::function<void()> job) {
    std::lock_guard l(work_mu);
    jobs.push_back(std::move(job));
    // A worker that was notified still counts as idle until it wakes, so the queue length is
    // compared and not just whether somebody is idle. With one idle worker, the first job gives 1
    // <= 1 and wakes it; a second job arriving before it wakes gives 2 <= 1, which is false, and a
    // thread is added.
    if (jobs.size() <= idle_workers) {
      work_cv.notify_one();
      return true;
    }
    try {
      workers.emplace_back([this] { WorkerLoop(); });
    } catch (const std::system_error&) {
      // If other workers exist, the job stays queued for the next one that is free. Otherwise it
      // is taken back; it is still the last element because work_mu was held throughout.
      if (workers.empty()) {
        jobs.pop_back();
        return false;
      }
    }
    return true;
  }

  // Runs a handler on a worker. The answer comes back to the io thread as
  // a posted completion, so the handler never touches the io context and
  // the io thread never blocks on it.
  asio::awaitable<FakeResponse> CallHandler(FakeHandler h, RecordedRequest r) {
    struct Slot {
      // The timer is a wake-up signal and not a limit: it is set to never expire, and cancelling
      // it resumes the waiting coroutine.
      explicit Slot(asio::io_context& io) : timer(io, asio::steady_timer::time_point::max()) {}
      asio::steady_timer timer;
      std::optional<FakeResponse> answer;
    };
    auto slot = std::make_shared<Slot>(*io);
    {
      std::lock_guard l(mu);
      // Entered before the job is queued, because the job erases the entry when it ends and could
      // otherwise do so before it existed. Stop waits for this map to become empty.
      running.emplace(r.seq, r.method + " " + r.path);
    }
    bool queued = Submit([this, h = std::move(h), r, slot]() mutable {
      FakeResponse out;
      try {
        out = h(r);
      } catch (...) {
        out = FakeResponse::Text(500, "handler threw\n");
      }
      // Post under mu orders the completion before Stop's io reset, which
      // waits for running to empty.
      std::lock_guard l(mu);
      if (!stopped) {
        // The answer is set on the io thread, where the waiting coroutine also reads it, so Slot
        // needs no lock of its own.
        asio::post(*io, [slot, out = std::move(out)]() mutable {
          slot->answer = std::move(out);
          slot->timer.cancel();
        });
      }
      // The slot's timer belongs to io. Giving up this reference before the entry leaves running
      // keeps a worker from destroying the timer after Stop has reset io.
      slot.reset();
      running.erase(r.seq);
      cv.notify_all();
    });
    if (!queued) {
      std::lock_guard l(mu);
      running.erase(r.seq);
      co_return FakeResponse::Text(500, "fake server: no thread for the handler\n");
    }
    while (!slot->answer) co_await slot->timer.async_wait(kTuple);
    co_return std::move(*slot->answer);
  }

  asio::awaitable<void> AcceptLoop();
  template <class Stream>
  asio::awaitable<void> HttpLoop(Stream stream, std::string remote, bool tls);
  template <class Stream>
  asio::awaitable<bool> Respond(Stream& s, const FakeResponse& r, bool head);
  template <class Stream>
  asio::awaitable<void> Tunnel(Stream& s, beast::flat_buffer& buf, RecordedRequest rec);
  template <class Stream>
  asio::awaitable<void> WebSocketSession(Stream stream, http::request<http::string_body> req,
                                         RecordedRequest rec);
};

namespace {

// Closes the TCP socket beneath any TLS or WebSocket layer, with no farewell at those layers.
// Errors are ignored because the peer may already be gone.
template <class Stream>
void CloseLowest(Stream& s) {
  error_code ign;
  beast::get_lowest_layer(s).shutdown(tcp::socket::shutdown_both, ign);
  beast::get_lowest_layer(s).close(ign);
}

// Takes data by value, so the bytes live in this coroutine's frame until the write has completed.
// Returns false when the write failed.
template <class Stream>
asio::awaitable<bool> WriteAll(Stream& s, std::string data) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(data), kTuple);
  (void)n;
  co_return !ec;
}

// Builds the answers that do not come from a route, such as refusals. It announces a close, so a
// caller must end the connection after sending it.
std::string CannedText(int status, std::string_view text) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
                     "Connection: close\r\n\r\n{}",
                     status, Reason(status), text.size(), text);
}

}  // namespace

asio::awaitable<void> FakeServer::Core::AcceptLoop() {
  for (;;) {
    auto [ec, sock] = co_await acceptor->async_accept(kTuple);
    if (ec) {
      // A closed acceptor ends the loop. After any other error it pauses briefly, so that a
      // lasting failure does not keep the io thread spinning.
      if (!acceptor->is_open()) co_return;
      asio::steady_timer t(*io, 5ms);
      co_await t.async_wait(kTuple);
      continue;
    }
    error_code rec;
    // Header and body go out in separate writes; keep Nagle from holding the
    // second one for the client's delayed ACK.
    sock.set_option(asio::ip::tcp::no_delay(true), rec);
    // With the error code passed in, a client that has already gone gives a default endpoint here
    // instead of an exception.
    std::string remote = EndpointText(sock.remote_endpoint(rec));
    if (!tls_ctx) {
      asio::co_spawn(*io, HttpLoop(std::move(sock), remote, false), asio::detached);
      continue;
    }
    // The handshake gets a coroutine of its own, so a client that is slow to complete it does not
    // hold up the accepting of others.
    asio::co_spawn(*io, [this, sock = std::move(sock), remote]() mutable -> asio::awaitable<void> {
      ssl::stream<tcp::socket> s(std::move(sock), *tls_ctx);
      auto [hec] = co_await s.async_handshake(ssl::stream_base::server, kTuple);
      if (hec) {
        {
          std::lock_guard l(mu);
          ++tls_failures;
          cv.notify_all();
        }
        CloseLowest(s);
        co_return;
      }
      co_await HttpLoop(std::move(s), remote, true);
    }, asio::detached);
  }
}

// Serves requests one after another until either side ends the connection, or until a tunnel or
// WebSocket session takes the stream over. buf lives longer than each parser because one read can
// also bring in the start of the next request, or the first bytes that follow a CONNECT.
template <class Stream>
asio::awaitable<void> FakeServer::Core::HttpLoop(Stream stream, std::string remote, bool tls) {
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(1 << 20);
    parser.body_limit(opts.max_body_bytes);
    // CONNECT has no body; the parser would otherwise wait for one.
    auto [hec, hn] = co_await http::async_read_header(stream, buf, parser, kTuple);
    (void)hn;
    if (hec) break;
    bool is_connect = parser.get().method() == http::verb::connect;
    if (!is_connect && !parser.is_done()) {
      auto [bec, bn] = co_await http::async_read(stream, buf, parser, kTuple);
      (void)bn;
      if (bec) {
        // Going over the body limit is the one failure of this read that gets an answer; the
        // others just end the connection.
        if (bec == http::error::body_limit) co_await WriteAll(stream, CannedText(413, "request body too large\n"));
        break;
      }
    }
    auto& msg = parser.get();
    RecordedRequest rec;
    rec.method = std::string(msg.method_string());
    rec.target = std::string(msg.target());
    rec.remote_addr = remote;
    rec.tls = tls;
    for (const auto& f : msg) rec.headers.Add(std::string(f.name_string()), std::string(f.value()));
    rec.body = msg.body();
    std::string t = rec.target;
    if (t.rfind("http://", 0) == 0 || t.rfind("https://", 0) == 0) {
      rec.absolute_form = true;
      size_t host_start = t.find("://") + 3;
      size_t slash = t.find('/', host_start);
      t = slash == std::string::npos ? "/" : t.substr(slash);
    }
    size_t q = t.find('?');
    rec.path = t.substr(0, q);
    if (q != std::string::npos) rec.raw_query = t.substr(q + 1);

    // Handled before Record, so CONNECT requests do not appear in the request log or its count.
    if (is_connect) {
      if (!opts.proxy) {
        co_await WriteAll(stream, CannedText(405, "not a proxy\n"));
        break;
      }
      co_await Tunnel(stream, buf, std::move(rec));
      co_return;
    }
    // Logged before an answer is chosen, so a test can see a request whose handler is still
    // running, and refused upgrades are in the log too.
    Record(rec);

    if (websocket::is_upgrade(msg)) {
      std::optional<WebSocketRouteOptions> wo;
      {
        // The options are copied out, because mu must not stay locked across the co_awaits that
        // follow.
        std::lock_guard l(mu);
        if (auto it = ws_routes.find(rec.path); it != ws_routes.end()) wo = it->second;
      }
      int refuse = 0;
      if (!wo) {
        refuse = 404;
      } else if (wo->reject_status != 0) {
        refuse = wo->reject_status;
      } else {
        // Every listed header must be present with exactly the given value; one mismatch is enough
        // to refuse the upgrade.
        for (const auto& [k, v] : wo->required_headers) {
          if (!rec.headers.Has(k) || rec.headers.Get(k) != v) refuse = wo->check_failed_status;
        }
      }
      if (refuse != 0) {
        co_await WriteAll(stream, CannedText(refuse, "websocket upgrade refused\n"));
        break;
      }
      // The stream and the request are moved away here, so this loop cannot go on; the session
      // closes the socket itself.
      co_await WebSocketSession(std::move(stream), parser.release(), std::move(rec));
      co_return;
    }

    auto answer = Lookup(rec);
    FakeResponse resp;
    if (auto* h = std::get_if<FakeHandler>(&answer)) {
      // Only this connection waits for the handler; the io thread keeps serving the others.
      resp = co_await CallHandler(*h, rec);
    } else {
      resp = std::get<FakeResponse>(std::move(answer));
    }
    {
      std::lock_guard l(mu);
      // Read after the handler has returned, so switching it on also reaches answers that were
      // still being made.
      if (close_every) resp.close = true;
    }
    bool keep = co_await Respond(stream, resp, rec.method == "HEAD");
    if (!keep || !msg.keep_alive()) break;
  }
  CloseLowest(stream);
}

// Sends one answer and returns whether the connection can carry another request. The status line
// and headers go out first, then the body in pieces, with the scripted delays and cuts applied on
// the way.
template <class Stream>
asio::awaitable<bool> FakeServer::Core::Respond(Stream& s, const FakeResponse& r, bool head) {
  asio::steady_timer timer(*io);
  if (r.delay.count() > 0) {
    timer.expires_after(r.delay);
    co_await timer.async_wait(kTuple);
  }
  // Checked after the delay, so a drop can come late; the client gets no byte of an answer.
  if (r.drop) {
    CloseLowest(s);
    co_return false;
  }
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status, Reason(r.status));
  bool has_length = false;
  for (const auto& [k, v] : r.headers) {
    // A length given in the script replaces the computed one, so a script can announce a size
    // other than the body's.
    if (net::EqualFoldASCII(k, "Content-Length")) has_length = true;
    out += k + ": " + v + "\r\n";
  }
  // HTTP allows no body in these answers. HEAD still gets the length of the body it leaves out,
  // while 1xx, 204 and 304 get no computed length.
  bool no_body = head || r.status / 100 == 1 || r.status == 204 || r.status == 304;
  if (r.chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (!has_length && !(r.status / 100 == 1 || r.status == 204 || r.status == 304)) {
    out += fmt::format("Content-Length: {}\r\n", r.body.size());
  }
  if (r.close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!co_await WriteAll(s, std::move(out))) co_return false;
  if (no_body) co_return !r.close;

  // Without trickling the whole body is one piece. With trickle_bytes at 4, a body of 10 bytes
  // goes out as 4, 4 and 2.
  size_t piece = r.trickle_bytes > 0 ? r.trickle_bytes : std::max<size_t>(r.body.size(), 1);
  size_t sent = 0;
  while (sent < r.body.size()) {
    if (r.trickle_bytes > 0 && r.trickle_delay.count() > 0) {
      timer.expires_after(r.trickle_delay);
      co_await timer.async_wait(kTuple);
    }
    size_t n = std::min(piece, r.body.size() - sent);
    bool dropping = false;
    // With pieces of 4 and drop_after at 6, the second piece would reach 8, so n is cut to 2 and
    // the connection closes after exactly 6 body bytes.
    if (r.drop_after && sent + n >= *r.drop_after) {
      n = *r.drop_after - sent;
      dropping = true;
    }
    std::string data = r.body.substr(sent, n);
    // n is 0 when drop_after is 0. A chunk of size zero would then tell the client that the body
    // is complete, so none is written.
    if (r.chunked && n > 0) data = fmt::format("{:x}\r\n", n) + data + "\r\n";
    if (!data.empty() && !co_await WriteAll(s, std::move(data))) co_return false;
    sent += n;
    if (dropping) {
      CloseLowest(s);
      co_return false;
    }
  }
  // Reached when the body is empty or shorter than drop_after. It closes before the final chunk is
  // written, so a chunked answer still looks cut off.
  if (r.drop_after) {
    CloseLowest(s);
    co_return false;
  }
  if (r.chunked && !co_await WriteAll(s, std::string("0\r\n\r\n"))) co_return false;
  co_return !r.close;
}

namespace {

// Copies one direction until reading ends or either side fails. It reports nothing, since Tunnel
// closes both sockets afterwards either way.
template <class From, class To>
asio::awaitable<void> Pump(From& from, To& to) {
  char data[16384];
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(data), kTuple);
    if (ec || n == 0) co_return;
    auto [wec, wn] = co_await asio::async_write(to, asio::buffer(data, n), kTuple);
    (void)wn;
    if (wec) co_return;
  }
}

}  // namespace

template <class Stream>
asio::awaitable<void> FakeServer::Core::Tunnel(Stream& s, beast::flat_buffer& buf, RecordedRequest rec) {
  {
    std::lock_guard l(mu);
    connects.push_back(rec);
    cv.notify_all();
  }
  std::string target = rec.target;
  // Searches from the end, so "[::1]:8080" splits at the port's colon and not inside the address.
  // Without a colon the port is 443.
  size_t colon = target.rfind(':');
  std::string host = colon == std::string::npos ? target : target.substr(0, colon);
  std::string port = colon == std::string::npos ? "443" : target.substr(colon + 1);
  // Tunnels lead only to this machine: tests never reach out.
  if (!IsLoopbackHost(host)) {
    co_await WriteAll(s, CannedText(403, "tunnel target not allowed\n"));
    CloseLowest(s);
    co_return;
  }
  // make_address reads numeric addresses only, so the name is replaced here and the brackets of an
  // IPv6 host are removed below.
  if (host == "localhost") host = "127.0.0.1";
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  tcp::socket up(*io);
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  int port_num = std::atoi(port.c_str());
  if (!ec) {
    auto [cec] = co_await up.async_connect(tcp::endpoint(addr, static_cast<unsigned short>(port_num)), kTuple);
    ec = cec;
  }
  if (ec) {
    co_await WriteAll(s, CannedText(502, "tunnel connect failed\n"));
    CloseLowest(s);
    co_return;
  }
  if (!co_await WriteAll(s, std::string("HTTP/1.1 200 Connection established\r\n\r\n"))) co_return;
  // The header read may already have taken in bytes meant for the target, such as the start of a
  // TLS handshake. Pump reads from the socket alone, so these must be passed on first.
  if (buf.size() > 0) {
    std::string early(static_cast<const char*>(buf.data().data()), buf.size());
    buf.consume(buf.size());
    if (!co_await WriteAll(up, std::move(early))) co_return;
  }
  using namespace asio::experimental::awaitable_operators;
  // Finishes as soon as one direction ends and cancels the other, so when either side stops
  // sending, both connections are closed.
  co_await (Pump(s, up) || Pump(up, s));
  error_code ign;
  up.close(ign);
  CloseLowest(s);
}

// Owns the connection from the upgrade on. This frame reads, while a separate coroutine, drain,
// writes, so a test can send although no message is arriving. Both run on the io thread and share
// queue, writing and closing without a lock; st->mu protects only what the test thread reads.
template <class Stream>
asio::awaitable<void> FakeServer::Core::WebSocketSession(Stream stream, http::request<http::string_body> req,
                                                         RecordedRequest rec) {
  auto ws = std::make_shared<websocket::stream<Stream>>(std::move(stream));
  auto st = std::make_shared<FakeWebSocket::State>();
  st->core = weak_from_this();
  st->upgrade = rec;
  // Beast calls this from within a read, so control frames are noticed because the loop below
  // keeps reading.
  ws->control_callback([wst = std::weak_ptr<FakeWebSocket::State>(st)](websocket::frame_type kind,
                                                                         beast::string_view payload) {
    auto st = wst.lock();
    if (!st) return;
    std::lock_guard l(st->mu);
    if (kind == websocket::frame_type::pong) st->pongs.emplace_back(payload);
    if (kind == websocket::frame_type::ping) st->pings.emplace_back(payload);
    st->cv.notify_all();
  });
  // Bounds the opening and closing handshakes, so a client that never
  // answers a close cannot hang the test that closed it.
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = std::chrono::seconds(5);
  // A quiet connection is never cut off, and with automatic pings disabled the client sees only
  // the pings that a test sends.
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws->set_option(limits);
  // HttpLoop has already parsed the upgrade request; passing it in keeps the accept from waiting
  // for another one.
  auto [aec] = co_await ws->async_accept(req, kTuple);
  if (aec) {
    CloseLowest(beast::get_lowest_layer(*ws));
    co_return;
  }

  // Writes (messages, pings, closes) go out one at a time, in order.
  auto queue = std::make_shared<std::deque<std::shared_ptr<WsOp>>>();
  // True while a drain coroutine is running, since a stream allows only one write at a time. The
  // flags and the queue are shared pointers because drain can outlive this frame.
  auto writing = std::make_shared<bool>(false);
  auto closing = std::make_shared<bool>(false);  // a close we started is under way
  // Weak references: the session's frame owns the stream, so destroying the
  // frame (at Stop) closes the socket even while a test holds the handle.
  std::weak_ptr<websocket::stream<Stream>> wws = ws;
  std::weak_ptr<FakeWebSocket::State> wst = st;
  // Runs until the queue is empty, which includes operations added while it was waiting for a
  // write.
  auto drain = [wws, wst, queue, writing, closing]() -> asio::awaitable<void> {
    while (!queue->empty()) {
      auto op = queue->front();
      queue->pop_front();
      auto ws = wws.lock();
      auto st = wst.lock();
      if (!ws || !st) {
        // The session has ended, but a test may be waiting on this operation, so it still gets an
        // outcome.
        op->done.set_value(asio::error::not_connected);
        continue;
      }
      error_code ec;
      switch (op->kind) {
        case kOpText:
        case kOpBinary: {
          ws->text(op->kind == kOpText);
          auto [wec, n] = co_await ws->async_write(asio::buffer(op->data), kTuple);
          (void)n;
          ec = wec;
          break;
        }
        case kOpPing: {
          auto [pec] = co_await ws->async_ping(websocket::ping_data(op->data.data(), op->data.size()), kTuple);
          ec = pec;
          break;
        }
        case kOpClose: {
          websocket::close_reason cr(static_cast<websocket::close_code>(op->code), op->data);
          *closing = true;
          auto [cec] = co_await ws->async_close(cr, kTuple);
          ec = cec;
          // The close handshake is over (or failed): now it counts as closed,
          // with the code the client answered.
          std::lock_guard l(st->mu);
          // Zero means that the client sent no code, in which case the recorded value is left
          // alone.
          if (ws->reason().code != 0) st->remote_close_code = ws->reason().code;
          st->closed = true;
          st->cv.notify_all();
          break;
        }
        case kOpDrop:
          CloseLowest(beast::get_lowest_layer(*ws));
          break;
      }
      op->done.set_value(ec);
    }
    *writing = false;
  };
  // Starts a drain only when none is running; one that is running finds the new operation by
  // itself.
  st->submit = [this, queue, writing, drain](std::shared_ptr<WsOp> op) {
    queue->push_back(std::move(op));
    if (!*writing) {
      *writing = true;
      asio::co_spawn(*io, drain, asio::detached);
    }
  };

  // Published only after submit is set, so the first call a test makes on the handle finds a
  // writer.
  auto handle = std::make_shared<FakeWebSocket>(st);
  {
    std::lock_guard l(mu);
    ws_pending.push_back(handle);
    ++ws_count;
    cv.notify_all();
  }

  beast::flat_buffer b;
  for (;;) {
    auto [ec, n] = co_await ws->async_read(b, kTuple);
    (void)n;
    if (ec) {
      std::lock_guard l(st->mu);
      if (ws->reason().code != 0) st->remote_close_code = ws->reason().code;
      // When this side started the close, drain sets closed once the handshake is over; setting it
      // here could report the end too early.
      if (!*closing) st->closed = true;
      st->cv.notify_all();
      break;
    }
    std::string msg = beast::buffers_to_string(b.data());
    b.consume(b.size());
    std::lock_guard l(st->mu);
    st->received.push_back(std::move(msg));
    st->cv.notify_all();
  }
  // Fail what is still queued; the connection is gone.
  st->submit = nullptr;
  // A drain that is still running fails the remaining operations itself; leaving the queue to it
  // keeps a promise from being set twice.
  if (!*writing) {
    for (auto& op : *queue) op->done.set_value(asio::error::not_connected);
    queue->clear();
  }
  CloseLowest(beast::get_lowest_layer(*ws));
}

// ---- FakeWebSocket ---------------------------------------------------------

const RecordedRequest& FakeWebSocket::UpgradeRequest() const { return st_->upgrade; }

// Carries out one operation on the io thread and blocks the caller until it is done. It must not
// be called from the io thread, which would then wait for itself.
Status FakeWebSocket::Submit(int kind, std::string data, int code) {
  auto op = std::make_shared<WsOp>();
  op->kind = kind;
  op->data = std::move(data);
  op->code = code;
  auto f = op->done.get_future();
  auto st = st_;
  auto core = st->core.lock();
  if (!core) return Fail(Errorf("fake websocket: server gone"));
  // submit is read only on the io thread, where the session also clears it, so a session that has
  // ended shows up as null here without a lock.
  bool posted = core->Post([st, op] {
    if (st->submit) {
      st->submit(op);
    } else {
      op->done.set_value(asio::error::not_connected);
    }
  });
  if (!posted) return Fail(Errorf("fake websocket: server stopped"));
  // The server may stop with the operation queued: look again now and then.
  for (;;) {
    if (f.wait_for(20ms) == std::future_status::ready) break;
    std::lock_guard l(core->mu);
    if (core->stopped) return Fail(Errorf("fake websocket: server stopped"));
  }
  // This function holds op too, so the promise outlives the queue and get() cannot meet a broken
  // one.
  error_code ec = f.get();
  if (ec) return Fail(Errorf("fake websocket: {}", ec.message()));
  return {};
}

Status FakeWebSocket::SendText(std::string_view text) { return Submit(kOpText, std::string(text), 0); }
Status FakeWebSocket::SendBinary(std::string_view data) { return Submit(kOpBinary, std::string(data), 0); }
Status FakeWebSocket::Ping(std::string_view payload) {
  // The WebSocket protocol limits the payload of a control frame to 125 bytes.
  if (payload.size() > 125) return Fail(Errorf("fake websocket: ping payload over 125 bytes"));
  return Submit(kOpPing, std::string(payload), 0);
}
Status FakeWebSocket::Close(int code, std::string_view reason) { return Submit(kOpClose, std::string(reason), code); }
void FakeWebSocket::Drop() { (void)Submit(kOpDrop, {}, 0); }

namespace {
// pred runs with mu held, so it may read the guarded fields directly. Its last value is returned,
// which makes false mean that the time ran out.
template <class Pred>
bool WaitOn(std::mutex& mu, std::condition_variable& cv, std::chrono::milliseconds timeout, Pred pred) {
  std::unique_lock l(mu);
  return cv.wait_for(l, timeout, pred);
}
}  // namespace

std::vector<std::string> FakeWebSocket::Received() const {
  std::lock_guard l(st_->mu);
  return st_->received;
}
// n counts all messages since the connection opened and not just new ones, so waiting for a second
// message takes n = 2.
bool FakeWebSocket::WaitReceived(size_t n, std::chrono::milliseconds timeout) const {
  return WaitOn(st_->mu, st_->cv, timeout, [&] { return st_->received.size() >= n; });
}
std::vector<std::string> FakeWebSocket::Pongs() const {
  std::lock_guard l(st_->mu);
  return st_->pongs;
}
bool FakeWebSocket::WaitPongs(size_t n, std::chrono::milliseconds timeout) const {
  return WaitOn(st_->mu, st_->cv, timeout, [&] { return st_->pongs.size() >= n; });
}
std::vector<std::string> FakeWebSocket::Pings() const {
  std::lock_guard l(st_->mu);
  return st_->pings;
}
bool FakeWebSocket::WaitPings(size_t n, std::chrono::milliseconds timeout) const {
  return WaitOn(st_->mu, st_->cv, timeout, [&] { return st_->pings.size() >= n; });
}
bool FakeWebSocket::Closed() const {
  std::lock_guard l(st_->mu);
  return st_->closed;
}
bool FakeWebSocket::WaitClosed(std::chrono::milliseconds timeout) const {
  return WaitOn(st_->mu, st_->cv, timeout, [&] { return st_->closed; });
}
// Stays 0 until a close code from the client has been seen.
int FakeWebSocket::RemoteCloseCode() const {
  std::lock_guard l(st_->mu);
  return st_->remote_close_code;
}

// ---- FakeServer ------------------------------------------------------------

FakeServer::FakeServer(FakeServerOptions options) : core_(std::make_shared<Core>()) {
  Core& c = *core_;
  c.opts = std::move(options);
  if (c.opts.tls) {
    c.tls_ctx.emplace(ssl::context::tls_server);
    error_code ec;
    c.tls_ctx->use_certificate_chain(asio::buffer(c.opts.tls->cert_pem), ec);
    if (!ec) c.tls_ctx->use_private_key(asio::buffer(c.opts.tls->key_pem), ssl::context::pem, ec);
    // Thrown before the io thread exists, so there is nothing to join.
    if (ec) throw std::runtime_error("fake server: bad TLS identity: " + ec.message());
  }
  // Port 0 lets the system pick a free port, which is read back after the bind. Listening begins
  // before the io thread does, so a client can connect as soon as the constructor returns.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  c.acceptor->open(ep.protocol());
  c.acceptor->bind(ep);
  c.acceptor->listen();
  c.port = c.acceptor->local_endpoint().port();
  c.work.emplace(c.io->get_executor());
  asio::co_spawn(*c.io, c.AcceptLoop(), asio::detached);
  c.thread = std::thread([&c] { c.io->run(); });
}

FakeServer::~FakeServer() { Stop(); }

// Takes the server down in a fixed order: refuse new work, end the io thread, let the handlers
// finish, end the workers, then destroy the io context. A second call returns at once.
void FakeServer::Stop() {
  Core& c = *core_;
  {
    std::lock_guard l(c.mu);
    if (c.stopped) return;
    c.stopped = true;
    c.cv.notify_all();
  }
  c.work.reset();
  // stop() leaves queued work unrun, and after the join no coroutine can run while the rest is
  // taken apart.
  c.io->stop();
  if (c.thread.joinable()) c.thread.join();
  // Handlers never touch the io context, but their captures may reference
  // test state: let them finish before the test goes on. One still running
  // after the limit is a stuck test; say which request and end the program
  // rather than hang it until the runner's limit.
  {
    std::unique_lock l(c.mu);
    if (!c.cv.wait_for(l, c.opts.handler_stop_limit, [&] { return c.running.empty(); })) {
      std::string stuck;
      for (const auto& [seq, what] : c.running) stuck += " " + what + ";";
      std::fprintf(stderr, "fake server: handlers still running at stop:%s\n", stuck.c_str());
      std::fflush(stderr);
      std::abort();
    }
  }
  {
    std::lock_guard l(c.work_mu);
    c.workers_quit = true;
    c.work_cv.notify_all();
  }
  // Only the io thread adds workers, and it has been joined, so the list cannot change during this
  // loop.
  for (auto& w : c.workers) w.join();
  // Destroying the io context destroys the suspended coroutines, which
  // close their sockets: clients see every connection end.
  c.work.reset();
  // The acceptor refers to the io context and so has to go first.
  c.acceptor.reset();
  c.io.reset();
}

int FakeServer::Port() const { return core_->port; }

// host changes only the text of the URL. A test can pick the name that a client sends or checks
// against the certificate while the port stays the same.
std::string FakeServer::URL(std::string_view host) const {
  return fmt::format("{}://{}:{}", core_->opts.tls ? "https" : "http", host, core_->port);
}

std::string FakeServer::WsURL(std::string_view host) const {
  return fmt::format("{}://{}:{}", core_->opts.tls ? "wss" : "ws", host, core_->port);
}

std::string FakeServer::HostPort() const { return fmt::format("127.0.0.1:{}", core_->port); }

void FakeServer::Route(std::string method, std::string path, FakeResponse response) {
  RouteSequence(std::move(method), std::move(path), {std::move(response)});
}

void FakeServer::RouteSequence(std::string method, std::string path, std::vector<FakeResponse> responses) {
  // Lookup takes the last response when a sequence runs out, so there must be at least one.
  if (responses.empty()) responses.push_back(FakeResponse::Text(404, "404 page not found\n"));
  std::lock_guard l(core_->mu);
  // Setting a route again replaces its script, and the sequence starts from the first response.
  core_->routes[RouteKey{std::move(method), std::move(path), false}] = Script{std::move(responses), 0, nullptr};
}

void FakeServer::RouteFunc(std::string method, std::string path, FakeHandler handler) {
  std::lock_guard l(core_->mu);
  core_->routes[RouteKey{std::move(method), std::move(path), false}] = Script{{}, 0, std::move(handler)};
}

// The longest matching prefix is used, so an empty one matches every path and serves as a
// fallback.
void FakeServer::RoutePrefix(std::string method, std::string prefix, FakeHandler handler) {
  std::lock_guard l(core_->mu);
  core_->routes[RouteKey{std::move(method), std::move(prefix), true}] = Script{{}, 0, std::move(handler)};
}

void FakeServer::WebSocketRoute(std::string path, WebSocketRouteOptions options) {
  std::lock_guard l(core_->mu);
  core_->ws_routes[std::move(path)] = std::move(options);
}

void FakeServer::CloseEveryConnection(bool on) {
  std::lock_guard l(core_->mu);
  core_->close_every = on;
}

std::vector<RecordedRequest> FakeServer::Requests() const {
  std::lock_guard l(core_->mu);
  return core_->log;
}

// Compares the path without its query, so a request for "/a?b=1" is found under "/a".
std::vector<RecordedRequest> FakeServer::RequestsTo(std::string_view path) const {
  std::lock_guard l(core_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : core_->log) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

size_t FakeServer::RequestCount() const {
  std::lock_guard l(core_->mu);
  return core_->log.size();
}

std::uint64_t FakeServer::LastRequestSeq() const {
  std::lock_guard l(core_->mu);
  return core_->last_seq;
}

// Looks at the present size of the log, so the count starts over after ClearRequests.
bool FakeServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  return WaitOn(core_->mu, core_->cv, timeout, [&] { return core_->log.size() >= n; });
}

// The sequence counter is left alone, so a number taken before the clear still compares correctly
// with later requests.
void FakeServer::ClearRequests() {
  std::lock_guard l(core_->mu);
  core_->log.clear();
}

std::vector<RecordedRequest> FakeServer::ConnectRequests() const {
  std::lock_guard l(core_->mu);
  return core_->connects;
}

size_t FakeServer::TlsHandshakeFailures() const {
  std::lock_guard l(core_->mu);
  return core_->tls_failures;
}

// Hands out each connection once, in the order of the upgrades. After Stop, connections still
// waiting are handed out first, and then nullptr comes back without a wait.
std::shared_ptr<FakeWebSocket> FakeServer::NextWebSocket(std::chrono::milliseconds timeout) {
  std::unique_lock l(core_->mu);
  if (!core_->cv.wait_for(l, timeout, [&] { return !core_->ws_pending.empty() || core_->stopped; })) return nullptr;
  if (core_->ws_pending.empty()) return nullptr;
  auto ws = core_->ws_pending.front();
  core_->ws_pending.pop_front();
  return ws;
}

// Counts every accepted upgrade, including those that NextWebSocket has already handed out.
size_t FakeServer::WebSocketCount() const {
  std::lock_guard l(core_->mu);
  return core_->ws_count;
}

}  // namespace kelm::test
