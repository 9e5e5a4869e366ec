#pragma once
// Private to src/net's client files: the Asio glue shared by the HTTP and the
// websocket client (blocking waits on async operations with a deadline and a
// Context, dialing with the dial hook, proxy tunnels, TLS set-up). Nothing
// outside src/net includes this.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/error.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/http_client.h"
#include "net/transport_error.h"
#include "net/url.h"

namespace kelm::net::detail {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;
using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr SteadyTime kNoDeadline = SteadyTime::max();

inline SteadyTime DeadlineAfter(Duration d) {
  if (d <= Duration::zero()) return kNoDeadline;
  // A limit past the clock's range means no limit rather than a wrapped one.
  return SaturatingAddTime(std::chrono::steady_clock::now(), d);
}

struct OpOutcome {
  error_code ec;
  size_t bytes = 0;
  bool timed_out = false;
  bool canceled = false;
  bool failed() const { return ec || timed_out || canceled; }
};

// Bridges a Context's cancellation (fired on another thread) into the io
// loop: the posted handler only touches the waiter's frame while the waiter
// is still waiting.
struct CancelBridge {
  bool active = true;  // only read and written on the io thread
};

// The error an operation ends with when a completion handler threw out of
// the io loop instead of completing it. Beast throws std::length_error from
// inside a read for a field or a buffer it cannot hold: a message too large,
// reported as its header limit ("header limit exceeded").
inline error_code ThrownError(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    return x.code();
  } catch (const std::length_error&) {
    return boost::beast::http::error::header_limit;
  } catch (const std::bad_alloc&) {
    return asio::error::no_memory;
  } catch (...) {
    return boost::system::errc::make_error_code(boost::system::errc::protocol_error);
  }
}

// A deadline timer that stays armed across the operations of a connection
// that share one limit (the write, header and body reads of a request), so
// that each of them neither arms a timer of its own nor cancels it after:
// each costs a timer system call and a turn of the loop. It belongs to the
// io_context's owner and is destroyed before the io_context. Only RunOp
// touches it, on the thread that runs the io_context.
struct SharedDeadline {
  explicit SharedDeadline(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  SteadyTime at = kNoDeadline;  // the time the timer waits for (min: unknown)
  uint64_t arming = 0;          // counts armings: a late handler of an earlier one finds itself stale
  // Set while an operation waits: ends it once the time has passed.
  void (*on_pass)(void*) = nullptr;
  void* on_pass_arg = nullptr;

  // Points the timer at t unless it already waits for it. May throw (the
  // first timer of an io_context sets up its reactor); the timer is then
  // known to wait for nothing useful, and the next call arms it afresh.
  void Arm(SteadyTime t) {
    if (t == at) return;
    at = SteadyTime::min();
    const uint64_t mine = ++arming;
    if (t == kNoDeadline) {
      timer.cancel();
    } else {
      timer.expires_at(t);  // a wait still pending ends as cancelled
      timer.async_wait([this, mine](error_code ec) {
        if (ec || mine != arming || !on_pass) return;
        on_pass(on_pass_arg);
      });
    }
    at = t;
  }
};

// Starts one async operation and runs `io` on the calling thread until it
// completes. When the deadline passes or ctx is cancelled first, `abort` is
// called (it must make the operation complete soon, e.g. close the socket)
// and the outcome says why. A handler that throws out of the io loop ends
// the operation with ThrownError (after `abort`) instead of leaving it. The
// io_context must not be run by anyone else. With `shared`, the deadline
// is kept by that timer (armed for it unless it already is, and left armed
// for the next operation) instead of one of the operation's own.
template <class Initiate, class Abort>
OpOutcome RunOp(asio::io_context& io, const Context& ctx, SteadyTime deadline, Initiate&& initiate,
                Abort&& abort, SharedDeadline* shared = nullptr) {
  OpOutcome out;
  if (ctx.Done()) {
    out.canceled = true;
    return out;
  }
  if (deadline != kNoDeadline && std::chrono::steady_clock::now() >= deadline) {
    out.timed_out = true;
    return out;
  }
  io.restart();
  // Shared with the completion: after a throw the operation may outlive
  // this call (its handler then runs on a later one and finds no frame).
  struct Completion {
    error_code ec;
    size_t bytes = 0;
    bool done = false;
  };
  auto completion = std::make_shared<Completion>();
  bool done = false;
  // Runs one handler; false when the loop ran out of work or a handler threw.
  auto run_one = [&]() -> bool {
    try {
      return io.run_one() != 0;
    } catch (...) {
      if (!done) {
        out.ec = ThrownError(std::current_exception());
        done = true;
        abort();
      }
      return true;
    }
  };
  // The first timer or socket of a fresh io_context sets up its reactor,
  // which needs descriptors of its own: out of them (EMFILE), Asio throws.
  // That fails this operation, not the thread.
  std::optional<asio::steady_timer> timer;
  try {
    if (shared) {
      shared->Arm(deadline);
    } else {
      timer.emplace(io);
    }
    initiate([completion](error_code ec, size_t n) {
      completion->ec = ec;
      completion->bytes = n;
      completion->done = true;
    });
  } catch (...) {
    out.ec = ThrownError(std::current_exception());
    return out;
  }
  bool timer_pending = false;
  auto passed = [&] {
    if (!done && !completion->done) {
      out.timed_out = true;
      abort();
    }
  };
  if (shared) {
    shared->on_pass_arg = &passed;
    shared->on_pass = [](void* p) { (*static_cast<decltype(passed)*>(p))(); };
  } else if (deadline != kNoDeadline) {
    timer_pending = true;
    timer->expires_at(deadline);
    timer->async_wait([&](error_code ec) {
      timer_pending = false;
      if (!ec) passed();
    });
  }
  auto bridge = std::make_shared<CancelBridge>();
  DoneRegistration reg = ctx.OnDone([bridge, &io, &out, &done, &abort, completion] {
    asio::post(io, [bridge, &out, &done, &abort, completion] {
      if (!bridge->active || done || completion->done) return;
      out.canceled = true;
      abort();
    });
  });
  while (!done) {
    if (completion->done) {
      out.ec = completion->ec;
      out.bytes = completion->bytes;
      done = true;
      break;
    }
    if (!run_one()) {
      // The loop ran out of work without our handler: treat as aborted.
      if (!done && !completion->done) {
        out.ec = asio::error::operation_aborted;
        done = true;
      }
    }
  }
  reg.Stop();
  bridge->active = false;
  if (shared) {
    shared->on_pass = nullptr;
    shared->on_pass_arg = nullptr;
  }
  if (timer_pending) {
    timer->cancel();
    while (timer_pending) {
      if (!run_one()) break;
    }
  }
  if (out.timed_out || out.canceled) {
    // Whatever the operation reported, the cause is ours.
    if (!out.ec) out.ec = asio::error::operation_aborted;
  }
  return out;
}

// The error for an operation stopped by the caller's Context: a timeout when
// its deadline passed, a cancellation otherwise; the context's error is the
// cause either way.
Error ContextError(const Context& ctx, std::string op);

// Maps a socket-level failure onto a TransportError.
Error SocketError(const error_code& ec, std::string op);

// TLS client context for the options; verifies peers against the system
// store (and/or the extra roots).
Result<std::shared_ptr<ssl::context>> MakeTLSContext(const TLSOptions& options);

// Deadlines of the opening of a connection.
struct OpenDeadlines {
  SteadyTime connect = kNoDeadline;  // lookup, connect, tunnel, TLS
  Duration tls_handshake = Duration::zero();
  SteadyTime overall = kNoDeadline;  // the caller's own limit (whole request)
  SteadyTime Connect() const { return std::min(connect, overall); }
};

// Resolves host, lets the hook judge the addresses and connects to the first
// that accepts. The socket ends up open and connected on success.
Status DialTCP(asio::io_context& io, const Context& ctx, tcp::socket& sock, const std::string& host,
               const std::string& port, const OpenDeadlines& deadlines, const DialHook& hook);

// Asks an HTTP proxy (already connected on sock) for a tunnel to
// target_hostport with CONNECT.
Status ProxyTunnel(asio::io_context& io, const Context& ctx, tcp::socket& sock, const URL& proxy,
                   const std::string& target_hostport, const OpenDeadlines& deadlines);

// Opens the TCP path to target: directly, or through the proxy (with a
// CONNECT tunnel when `tunnel`, else a plain connection to the proxy).
Status OpenPath(asio::io_context& io, const Context& ctx, tcp::socket& sock, const URL& target,
                const std::optional<URL>& proxy, bool tunnel, const OpenDeadlines& deadlines,
                const DialHook& hook);

// TLS client handshake with SNI and host-name verification.
Status TLSHandshake(asio::io_context& io, const Context& ctx, ssl::stream<tcp::socket>& stream,
                    const std::string& host, const OpenDeadlines& deadlines);

// Proxy selection for a client: nullopt when direct.
Result<std::optional<URL>> ChooseProxy(const TransportOptions& options, const ProxyConfig& env,
                                       const URL& target);

// "Basic <base64(user:password)>" for a URL's user information.
std::string BasicAuthFromUserInfo(const std::string& userinfo);

}  // namespace kelm::net::detail
