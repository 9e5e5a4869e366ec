// Websocket client on Beast. The opening runs on the caller's thread; after
// it, the connection's io_context runs on a thread of its own so that a
// reader and writers on different threads can share the stream, with every
// stream operation started on that thread.

#include "net/websocket_client.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/system_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "base/thread_start.h"
#include "net/asio_client_internal.h"

namespace kelm::net {
namespace websocket = boost::beast::websocket;
using namespace detail;

std::string WebsocketHandshakeError::Message() const {
  std::string m = fmt::format("websocket: bad handshake (status {})", status_);
  return m;
}

std::string WebsocketCloseError::Message() const {
  if (reason_.empty()) return fmt::format("websocket: close {}", code_);
  return fmt::format("websocket: close {}: {}", code_, reason_);
}

namespace {

// Completion state of one operation handed to the io thread.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  error_code ec;
  size_t bytes = 0;
  bool timed_out = false;
  bool canceled = false;

  void Finish(error_code e, size_t n) {
    std::lock_guard lock(mu);
    if (done) return;
    ec = e;
    bytes = n;
    done = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }
};

int64_t ToNanos(std::optional<TimePoint> t) {
  if (!t) return 0;
  int64_t n = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
  return n == 0 ? 1 : n;
}

TimePoint FromNanos(int64_t n) { return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(n))); }

}  // namespace

struct WebsocketConn::Impl {
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::shared_ptr<ssl::context> tls_ctx;
  std::optional<websocket::stream<tcp::socket>> plain;
  std::optional<websocket::stream<ssl::stream<tcp::socket>>> secure;
  HeaderFields handshake_headers;

  std::mutex write_mu;  // one write (data, ping, pong, close) at a time
  std::atomic<int64_t> read_deadline{0};
  std::atomic<int64_t> write_deadline{0};
  std::atomic<size_t> read_limit{0};

  std::mutex handler_mu;
  std::function<void(std::string_view)> on_ping;
  std::function<void(std::string_view)> on_pong;

  // Only touched on the io thread.
  boost::beast::flat_buffer read_buf;
  std::shared_ptr<Waiter> current_read;
  std::optional<asio::system_timer> read_timer;
  std::shared_ptr<Waiter> current_write;
  std::optional<asio::system_timer> write_timer;

  template <class F>
  void With(F&& f) {
    if (secure) {
      f(*secure);
    } else {
      f(*plain);
    }
  }

  tcp::socket& Lowest() {
    if (secure) return secure->next_layer().next_layer();
    return plain->next_layer();
  }

  void CloseSocket() {
    error_code ignore;
    Lowest().shutdown(tcp::socket::shutdown_both, ignore);
    Lowest().close(ignore);
  }

  // io thread: (re)arms a deadline timer for the operation in flight.
  void ArmTimer(std::optional<asio::system_timer>& timer, std::shared_ptr<Waiter>& current,
                std::atomic<int64_t>& deadline) {
    if (!timer) timer.emplace(io);
    if (!current) {
      timer->cancel();
      return;
    }
    int64_t dl = deadline.load();
    if (dl == 0) {
      timer->cancel();
      return;
    }
    timer->expires_at(FromNanos(dl));
    timer->async_wait([this, &timer, &current, &deadline](error_code ec) {
      if (ec) return;
      if (!current) return;
      int64_t now_dl = deadline.load();
      if (now_dl == 0) return;
      if (std::chrono::system_clock::now() >= FromNanos(now_dl)) {
        current->timed_out = true;
        CloseSocket();
      } else {
        ArmTimer(timer, current, deadline);
      }
    });
  }

  // Runs an operation on the io thread and waits for it; ctx cancellation
  // closes the connection (an interrupted websocket cannot be resumed).
  template <class Start>
  std::shared_ptr<Waiter> Run(const Context& ctx, Start&& start) {
    auto w = std::make_shared<Waiter>();
    if (ctx.Done()) {
      w->canceled = true;
      w->done = true;
      return w;
    }
    asio::post(io, [w, &start] { start(w); });
    DoneRegistration reg = ctx.OnDone([this, w] {
      asio::post(io, [this, w] {
        std::lock_guard lock(w->mu);
        if (w->done) return;
        w->canceled = true;
        CloseSocket();
      });
    });
    w->Wait();
    reg.Stop();
    return w;
  }

  Error OpError(const Waiter& w, const Context& ctx, std::string_view op, bool reading) {
    std::string name(op);
    if (w.canceled) return ContextError(ctx, name);
    if (w.timed_out) return MakeTransportError(TransportErrorKind::kTimeout, name, "i/o timeout");
    if (reading && w.ec == websocket::error::closed) {
      int code = 0;
      std::string reason;
      With([&](auto& ws) {
        code = ws.reason().code;
        reason = std::string(ws.reason().reason.data(), ws.reason().reason.size());
      });
      return Error::Make<WebsocketCloseError>(code, reason);
    }
    return SocketError(w.ec, name);
  }

  void Stop() {
    if (!thread.joinable()) return;
    asio::post(io, [this] {
      CloseSocket();
      if (read_timer) read_timer->cancel();
      if (write_timer) write_timer->cancel();
    });
    work.reset();
    thread.join();
  }
};

WebsocketConn::WebsocketConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebsocketConn::~WebsocketConn() {
  if (impl_) impl_->Stop();
}

Result<std::unique_ptr<WebsocketConn>> WebsocketConn::Dial(const Context& ctx, std::string_view url_text,
                                                           const WebsocketOptions& options) {
  auto parsed = ParseURL(url_text);
  if (!parsed) return Fail(parsed.error());
  URL url = *parsed;
  if (url.scheme == "http") url.scheme = "ws";
  if (url.scheme == "https") url.scheme = "wss";
  if (url.scheme != "ws" && url.scheme != "wss") {
    return Fail(Errorf("websocket: unsupported URL scheme \"{}\"", url.scheme));
  }
  if (url.host.empty()) return Fail(Errorf("websocket: no host in URL"));
  for (const auto& [name, value] : options.headers.Fields()) {
    for (char c : name + value) {
      if (c == '\r' || c == '\n' || c == '\0') return Fail(Errorf("websocket: invalid header field \"{}\"", name));
    }
  }
  ProxyConfig env;
  if (!options.no_proxy && !options.proxy) env = ProxyConfig::FromEnvironment();
  auto proxy = ChooseProxy(options, env, url);
  if (!proxy) return Fail(MakeTransportError(TransportErrorKind::kOffline, "proxy", "", proxy.error()));

  std::unique_ptr<Impl> impl;
  std::optional<tcp::socket> sock;
  try {
    impl = std::make_unique<Impl>();
    // The io_context's reactor comes with its first socket.
    sock.emplace(impl->io);
  } catch (const std::exception& e) {
    // Its io_context needs descriptors of its own (EMFILE and the like).
    return Fail(MakeTransportError(TransportErrorKind::kOffline, fmt::format("{} {}", kOpDial, url.HostPort()),
                                   e.what()));
  }
  impl->read_limit.store(options.read_limit);
  OpenDeadlines dl;
  dl.connect = DeadlineAfter(options.connect_timeout);
  dl.tls_handshake = options.tls_handshake_timeout;
  dl.overall = DeadlineAfter(options.handshake_timeout);
  if (auto st = OpenPath(impl->io, ctx, *sock, url, *proxy, true, dl, options.dial_hook); !st) {
    return Fail(st.error());
  }
  bool secure = url.scheme == "wss";
  if (secure) {
    auto tls_ctx = MakeTLSContext(options.tls);
    if (!tls_ctx) return Fail(Wrap(tls_ctx.error(), "tls configuration"));
    impl->tls_ctx = *tls_ctx;
    impl->secure.emplace(std::move(*sock), *impl->tls_ctx);
    if (auto st = TLSHandshake(impl->io, ctx, impl->secure->next_layer(), url.Hostname(), dl); !st) {
      impl->CloseSocket();
      return Fail(st.error());
    }
  } else {
    impl->plain.emplace(std::move(*sock));
  }

  HeaderFields extra = options.headers;
  websocket::response_type res;
  std::string host = url.host;
  std::string target = url.RequestURI();
  impl->With([&](auto& ws) {
    ws.set_option(websocket::stream_base::decorator([extra](websocket::request_type& req) {
      std::vector<std::string> seen;
      for (const auto& [name, value] : extra.Fields()) {
        bool again = false;
        for (const auto& s : seen) again = again || EqualFoldASCII(s, name);
        if (again) {
          req.insert(name, value);
        } else {
          req.set(name, value);
          seen.push_back(name);
        }
      }
    }));
    ws.auto_fragment(false);
  });
  OpOutcome h = RunOp(
      impl->io, ctx, dl.overall,
      [&](auto done) {
        impl->With([&](auto& ws) { ws.async_handshake(res, host, target, [done](error_code e) { done(e, 0); }); });
      },
      [&] { impl->CloseSocket(); });
  std::string op = fmt::format("{} {}", kOpWebsocketHandshake, url.HostPort());
  if (h.canceled) return Fail(ContextError(ctx, op));
  if (h.timed_out) return Fail(MakeTransportError(TransportErrorKind::kTimeout, op, "i/o timeout"));
  if (h.ec) {
    impl->CloseSocket();
    // A header over the parser's limit is no answer to judge by its status
    // (res still holds its default one).
    if (h.ec == boost::beast::http::error::header_limit) return Fail(SocketError(h.ec, op));
    if (h.ec == websocket::error::upgrade_declined || res.result_int() != 0) {
      return Fail(Error::Make<WebsocketHandshakeError>(res.result_int(), res.body()));
    }
    return Fail(SocketError(h.ec, op));
  }
  for (const auto& field : res) {
    impl->handshake_headers.Add(std::string(field.name_string()), std::string(field.value()));
  }

  Impl* raw = impl.get();
  impl->With([raw](auto& ws) {
    ws.control_callback([raw](websocket::frame_type kind, boost::beast::string_view payload) {
      std::function<void(std::string_view)> fn;
      {
        std::lock_guard lock(raw->handler_mu);
        if (kind == websocket::frame_type::ping) fn = raw->on_ping;
        if (kind == websocket::frame_type::pong) fn = raw->on_pong;
      }
      if (fn) fn(std::string_view(payload.data(), payload.size()));
    });
  });
  impl->work.emplace(impl->io.get_executor());
  impl->io.restart();
  auto io_thread = StartThread([raw] { raw->io.run(); });
  if (!io_thread) {
    // Out of threads: no connection rather than an exception, and nothing
    // left open (the peer sees the close).
    impl->work.reset();
    impl->CloseSocket();
    return Fail(MakeTransportError(TransportErrorKind::kOffline, fmt::format("{} {}", kOpDial, url.HostPort()), "",
                                   io_thread.error()));
  }
  impl->thread = std::move(*io_thread);
  return std::unique_ptr<WebsocketConn>(new WebsocketConn(std::move(impl)));
}

const HeaderFields& WebsocketConn::HandshakeHeaders() const { return impl_->handshake_headers; }

Result<WebsocketMessage> WebsocketConn::Read(const Context& ctx) {
  Impl* im = impl_.get();
  WebsocketMessage msg;
  auto w = im->Run(ctx, [im, &msg](std::shared_ptr<Waiter> w) {
    im->current_read = w;
    im->ArmTimer(im->read_timer, im->current_read, im->read_deadline);
    im->With([&](auto& ws) {
      ws.read_message_max(im->read_limit.load());
      ws.async_read(im->read_buf, [im, w, &ws, &msg](error_code ec, size_t n) {
        if (!ec) {
          msg.type = ws.got_text() ? WebsocketMessageType::kText : WebsocketMessageType::kBinary;
          msg.data = boost::beast::buffers_to_string(im->read_buf.data());
        }
        im->read_buf.consume(im->read_buf.size());
        im->current_read.reset();
        if (im->read_timer) im->read_timer->cancel();
        w->Finish(ec, n);
      });
    });
  });
  if (w->canceled || w->timed_out || w->ec) {
    return Fail(im->OpError(*w, ctx, kOpWebsocketRead, true));
  }
  return msg;
}

namespace {

enum class WriteKind { kData, kPing, kPong, kClose };

}  // namespace

static Status DoWrite(WebsocketConn::Impl* im, const Context& ctx, WriteKind kind, WebsocketMessageType type,
                      std::string_view data, int close_code) {
  std::lock_guard lock(im->write_mu);
  std::string payload(data);
  auto w = im->Run(ctx, [im, kind, type, &payload, close_code](std::shared_ptr<Waiter> w) {
    im->current_write = w;
    im->ArmTimer(im->write_timer, im->current_write, im->write_deadline);
    auto done = [im, w](error_code ec, size_t n = 0) {
      im->current_write.reset();
      if (im->write_timer) im->write_timer->cancel();
      w->Finish(ec, n);
    };
    im->With([&](auto& ws) {
      switch (kind) {
        case WriteKind::kData:
          ws.text(type == WebsocketMessageType::kText);
          ws.async_write(asio::buffer(payload), [done](error_code ec, size_t n) { done(ec, n); });
          break;
        case WriteKind::kPing:
          ws.async_ping(websocket::ping_data(payload.data(), payload.size()),
                        [done](error_code ec) { done(ec); });
          break;
        case WriteKind::kPong:
          ws.async_pong(websocket::ping_data(payload.data(), payload.size()),
                        [done](error_code ec) { done(ec); });
          break;
        case WriteKind::kClose:
          ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(close_code),
                                                 boost::beast::string_view(payload.data(), payload.size())),
                         [done](error_code ec) { done(ec); });
          break;
      }
    });
  });
  if (w->canceled || w->timed_out || w->ec) return Fail(im->OpError(*w, ctx, kOpWebsocketWrite, false));
  return {};
}

Status WebsocketConn::Write(const Context& ctx, WebsocketMessageType type, std::string_view data) {
  return DoWrite(impl_.get(), ctx, WriteKind::kData, type, data, 0);
}

Status WebsocketConn::Ping(const Context& ctx, std::string_view data) {
  if (data.size() > 125) return Fail(Errorf("websocket: control frame payload longer than 125 bytes"));
  return DoWrite(impl_.get(), ctx, WriteKind::kPing, WebsocketMessageType::kBinary, data, 0);
}

Status WebsocketConn::Pong(const Context& ctx, std::string_view data) {
  if (data.size() > 125) return Fail(Errorf("websocket: control frame payload longer than 125 bytes"));
  return DoWrite(impl_.get(), ctx, WriteKind::kPong, WebsocketMessageType::kBinary, data, 0);
}

Status WebsocketConn::Close(const Context& ctx, int code, std::string_view reason) {
  if (reason.size() > 123) reason = reason.substr(0, 123);
  Status st;
  if (impl_->write_deadline.load() == 0) {
    auto [bounded, cancel] = WithTimeout(ctx, std::chrono::seconds(5));
    st = DoWrite(impl_.get(), bounded, WriteKind::kClose, WebsocketMessageType::kText, reason, code);
    cancel();
  } else {
    st = DoWrite(impl_.get(), ctx, WriteKind::kClose, WebsocketMessageType::kText, reason, code);
  }
  Drop();
  return st;
}

void WebsocketConn::Drop() {
  Impl* im = impl_.get();
  asio::post(im->io, [im] { im->CloseSocket(); });
}

void WebsocketConn::SetReadDeadline(std::optional<TimePoint> deadline) {
  Impl* im = impl_.get();
  im->read_deadline.store(ToNanos(deadline));
  asio::post(im->io, [im] { im->ArmTimer(im->read_timer, im->current_read, im->read_deadline); });
}

void WebsocketConn::SetWriteDeadline(std::optional<TimePoint> deadline) {
  Impl* im = impl_.get();
  im->write_deadline.store(ToNanos(deadline));
  asio::post(im->io, [im] { im->ArmTimer(im->write_timer, im->current_write, im->write_deadline); });
}

void WebsocketConn::SetReadLimit(size_t bytes) {
  // Applied when the next read starts; never blocks, so handlers may call it.
  impl_->read_limit.store(bytes);
}

void WebsocketConn::SetPingHandler(std::function<void(std::string_view data)> handler) {
  std::lock_guard lock(impl_->handler_mu);
  impl_->on_ping = std::move(handler);
}

void WebsocketConn::SetPongHandler(std::function<void(std::string_view data)> handler) {
  std::lock_guard lock(impl_->handler_mu);
  impl_->on_pong = std::move(handler);
}

}  // namespace kelm::net
