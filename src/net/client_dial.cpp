// Opening client connections: name lookup, the dial hook, TCP connect, proxy
// tunnels and the TLS handshake, shared by the HTTP and websocket clients.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "net/asio_client_internal.h"
#include "platform/env.h"

namespace kelm::net::detail {
namespace http = boost::beast::http;

namespace {

// Turns a target and an optional proxy into a connected socket and, for TLS, a handshaken stream.
// OpenPath picks the route and calls DialTCP, which looks the name up, lets the hook judge the
// addresses and tries them in order; ProxyTunnel then speaks CONNECT on the same socket if a
// tunnel is wanted. TLSHandshake needs that socket already connected, and MakeTLSContext prepares
// the trust and version settings. The network waits go through RunOp with a deadline and a stop
// action, and their outcome is read in one order: canceled, timed out, error code.
std::string ToText(const error_code& ec) { return ec.message(); }

// The named codes are not the whole set: any other code from the two lookup categories also
// counts, so SocketError reports it as kDNS.
bool IsResolveFailure(const error_code& ec) {
  return ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
         ec == asio::error::no_data || ec == asio::error::no_recovery ||
         ec.category() == asio::error::get_netdb_category() ||
         ec.category() == asio::error::get_addrinfo_category();
}

IPAddr FromAsio(const asio::ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return IPAddr::V4(b[0], b[1], b[2], b[3]);
  }
  auto b = a.to_v6().to_bytes();
  std::array<uint8_t, 16> bytes;
  std::copy(b.begin(), b.end(), bytes.begin());
  return IPAddr::V6(bytes);
}

// Reverse of FromAsio. Both sides hold the bytes in network order, so they are copied as they are,
// 4 for IPv4 and 16 for IPv6, with no swapping.
asio::ip::address ToAsio(const IPAddr& ip) {
  if (ip.Is4()) {
    asio::ip::address_v4::bytes_type b;
    std::copy(ip.data(), ip.data() + 4, b.begin());
    return asio::ip::address_v4(b);
  }
  asio::ip::address_v6::bytes_type b;
  std::copy(ip.data(), ip.data() + 16, b.begin());
  return asio::ip::address_v6(b);
}

}  // namespace

Error ContextError(const Context& ctx, std::string op) {
  Error cause = ctx.Err();
  // Falls back to plain cancellation, so the returned error has a cause even if the context
  // reports none.
  if (!cause) cause = ErrCanceled();
  TransportErrorKind kind =
      Is(cause, ErrDeadlineExceeded()) ? TransportErrorKind::kTimeout : TransportErrorKind::kCanceled;
  return MakeTransportError(kind, std::move(op), "", cause);
}

// Maps an error code to a kind, with kOffline as the answer for whatever no branch claims. The
// text is chosen apart from the kind: a plain eof stays kOffline while stream_truncated is kTLS,
// yet both read "unexpected EOF".
Error SocketError(const error_code& ec, std::string op) {
  TransportErrorKind kind = TransportErrorKind::kOffline;
  if (ec == asio::error::connection_refused) {
    kind = TransportErrorKind::kRefused;
  } else if (ec == asio::error::timed_out) {
    kind = TransportErrorKind::kTimeout;
  } else if (IsResolveFailure(ec)) {
    kind = TransportErrorKind::kDNS;
  } else if (ec.category() == asio::error::get_ssl_category() ||
             ec.category() == asio::ssl::error::get_stream_category()) {
    kind = TransportErrorKind::kTLS;
  }
  std::string text = ToText(ec);
  if (ec == asio::error::eof || ec == http::error::end_of_stream ||
      ec == asio::ssl::error::stream_truncated || ec == http::error::partial_message) {
    text = "unexpected EOF";
  }
  return MakeTransportError(kind, std::move(op), std::move(text));
}

// Null, empty and "0" mean off; everything else means on, so "1" turns it on and so does "false".
bool ClassicKeyShareFromEnvValue(const char* v) {
  return v != nullptr && v[0] != '\0' && std::string_view(v) != "0";
}

Result<std::shared_ptr<ssl::context>> MakeTLSContext(const TLSOptions& options) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  // With only_extra_roots set, the system store is left out and trust rests on extra_root_pem
  // alone. If that is empty too, the store stays empty and no server certificate can verify.
  if (!options.only_extra_roots) {
    ctx->set_default_verify_paths(ec);
    if (ec) return Fail(Errorf("load system certificates: {}", ec.message()));
  }
  if (!options.extra_root_pem.empty()) {
    ctx->add_certificate_authority(asio::buffer(options.extra_root_pem), ec);
    if (ec) return Fail(Errorf("load extra root certificates: {}", ec.message()));
    // OpenSSL works out a certificate's extensions (key identifiers,
    // constraints) on its first use and keeps them in the certificate. The
    // context is shared by every connection of a client, so the roots held
    // here are finished now, before two first handshakes could do it at
    // once on two threads.
    STACK_OF(X509_OBJECT)* held = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx->native_handle()));
    // The list belongs to the store (a get0 call), so it is only walked here and never freed.
    for (int i = 0; i < sk_X509_OBJECT_num(held); ++i) {
      // A store can also hold revocation lists, for which X509_OBJECT_get0_X509 gives null.
      // Purpose -1 asks for no particular check: the call is made for its side effect of filling
      // in the extensions, so its result is dropped.
      if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(held, i))) (void)X509_check_purpose(cert, -1, 0);
    }
  }
  ctx->set_verify_mode(ssl::verify_peer);
  SSL_CTX* native = ctx->native_handle();
  // A min_version of 0 means unset and gives TLS 1.2.
  int min = options.min_version ? options.min_version : kTLSVersion12;
  if (SSL_CTX_set_min_proto_version(native, min) != 1) {
    return Fail(Errorf("set minimum TLS version {:#x}", min));
  }
  // Either the option or the environment is enough. The list then replaces the library's default
  // groups, in order of preference, so only these three elliptic-curve groups are offered.
  if (options.classic_key_share || ClassicKeyShareFromEnv()) {
    if (SSL_CTX_set1_groups_list(native, "X25519:P-256:P-384") != 1) {
      return Fail(Errorf("set TLS key-exchange groups"));
    }
  }
  return ctx;
}

namespace {

// Name lookup of host (an IP literal resolves to itself), addresses in the
// resolver's order without repeats.
Result<std::vector<IPAddr>> LookupAddrs(asio::io_context& io, const Context& ctx, const std::string& host,
                                        const std::string& port, SteadyTime deadline) {
  std::vector<IPAddr> addrs;
  // A literal returns before the resolver, the context or the deadline is looked at, so it
  // succeeds even when the time is already up.
  if (auto literal = IPAddr::Parse(host)) {
    addrs.push_back(*literal);
    return addrs;
  }
  tcp::resolver resolver(io);
  tcp::resolver::results_type results;
  // The handler writes into results, a local, so RunOp must not return while the handler can still
  // run.
  OpOutcome r = RunOp(
      io, ctx, deadline,
      [&](auto done) {
        resolver.async_resolve(host, port, [&results, done](error_code ec, tcp::resolver::results_type res) {
          results = std::move(res);
          done(ec, 0);
        });
      },
      [&] { resolver.cancel(); });
  std::string op = fmt::format("{} {}", kOpLookup, host);
  // Cancellation and timeout are judged before the error code, so they keep their own kinds
  // whatever code the stopped lookup ends with.
  if (r.canceled) return Fail(ContextError(ctx, op));
  if (r.timed_out) return Fail(MakeTransportError(TransportErrorKind::kTimeout, op, "i/o timeout"));
  if (r.ec) {
    if (IsResolveFailure(r.ec)) {
      return Fail(MakeTransportError(TransportErrorKind::kDNS, op, "no such host"));
    }
    return Fail(SocketError(r.ec, op));
  }
  for (const auto& entry : results) {
    IPAddr ip = FromAsio(entry.endpoint().address());
    // The linear search drops repeats but keeps the order, which is the order DialTCP tries: A, B,
    // A becomes A, B.
    if (std::find(addrs.begin(), addrs.end(), ip) == addrs.end()) addrs.push_back(ip);
  }
  // A lookup that succeeds with no entries is a failure too, so callers may count on at least one
  // address.
  if (addrs.empty()) {
    return Fail(MakeTransportError(TransportErrorKind::kDNS, op, "no such host"));
  }
  return addrs;
}

}  // namespace

Status DialTCP(asio::io_context& io, const Context& ctx, tcp::socket& sock, const std::string& host,
               const std::string& port, const OpenDeadlines& deadlines, const DialHook& hook) {
  std::string addr_text = JoinHostPort(host, port);
  auto looked_up = LookupAddrs(io, ctx, host, port, deadlines.Connect());
  if (!looked_up) return Fail(looked_up.error());
  std::vector<IPAddr> addrs = std::move(*looked_up);
  std::string dial_op = fmt::format("{} tcp {}", kOpDial, addr_text);
  // The hook runs after the lookup and before any socket is opened. It sees IP literals too, since
  // LookupAddrs returns them like any other address.
  if (hook) {
    auto judged = hook(host, port, addrs);
    if (!judged) return Fail(MakeTransportError(TransportErrorKind::kOffline, dial_op, "", judged.error()));
    // The hook's list replaces the resolved one, and the loop below connects to these addresses
    // without asking the resolver again, so what was judged is what gets dialed. The hook may drop
    // or reorder entries.
    addrs = std::move(*judged);
    if (addrs.empty()) {
      return Fail(MakeTransportError(TransportErrorKind::kOffline, dial_op, "no address to connect to"));
    }
  }
  // The port has to be decimal digits here: strtoul gives 0 for text such as "http".
  unsigned short port_num = static_cast<unsigned short>(std::strtoul(port.c_str(), nullptr, 10));
  // Keeps the first failure for the final report. The address list is not empty at this point and
  // each failed attempt fills this when it is unset, so the return after the loop has an error to
  // give.
  Error first;
  for (const IPAddr& ip : addrs) {
    tcp::endpoint ep(ToAsio(ip), port_num);
    error_code ec;
    // Each attempt needs a fresh socket: the last one may have failed on this descriptor, and the
    // next address may be of the other family, which ep.protocol() selects.
    if (sock.is_open()) sock.close(ec);
    sock.open(ep.protocol(), ec);
    if (ec) {
      if (!first) first = SocketError(ec, dial_op);
      continue;
    }
    OpOutcome c = RunOp(
        io, ctx, deadlines.Connect(),
        [&](auto done) { sock.async_connect(ep, [done](error_code e) { done(e, 0); }); },
        [&] {
          error_code ignore;
          sock.close(ignore);
        });
    if (c.canceled) return Fail(ContextError(ctx, dial_op));
    // Running out of our own time ends the whole dial, without trying the remaining addresses. A
    // timeout reported by the system arrives in c.ec instead and moves on to the next address.
    if (c.timed_out) return Fail(MakeTransportError(TransportErrorKind::kTimeout, dial_op, "i/o timeout"));
    if (!c.ec) {
      // Both options are best effort: their error code is not looked at, and the connection counts
      // as made either way. no_delay sends small writes at once instead of gathering them.
      sock.set_option(tcp::no_delay(true), ec);
      sock.set_option(asio::socket_base::keep_alive(true), ec);
      return {};
    }
    // Later failures are not reported. If the first address refuses and the second is unreachable,
    // the caller sees kRefused.
    if (!first) {
      std::string text = c.ec == asio::error::connection_refused ? "connect: connection refused"
                                                                  : "connect: " + c.ec.message();
      TransportErrorKind kind = c.ec == asio::error::connection_refused ? TransportErrorKind::kRefused
                                : c.ec == asio::error::timed_out         ? TransportErrorKind::kTimeout
                                                                         : TransportErrorKind::kOffline;
      first = MakeTransportError(kind, dial_op, text);
    }
  }
  error_code ignore;
  sock.close(ignore);
  return Fail(first);
}

std::string BasicAuthFromUserInfo(const std::string& userinfo) {
  // User information is percent-encoded in a URL; decode before encoding.
  std::string plain;
  for (size_t i = 0; i < userinfo.size(); ++i) {
    char c = userinfo[i];
    // A % counts as an escape only with two hex digits after it, which also keeps std::stoi from
    // throwing. "%3A" becomes ":", while "%zz", or a "%4" at the end, is copied as it stands.
    if (c == '%' && i + 2 < userinfo.size() && std::isxdigit(static_cast<unsigned char>(userinfo[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(userinfo[i + 2]))) {
      plain += static_cast<char>(std::stoi(userinfo.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      plain += c;
    }
  }
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a NUL.
  // For "x:y" that is 4 * ((3 + 2) / 3) + 1 = 5 bytes; the call returns 4, and the resize drops
  // the NUL.
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  out.resize(n);
  return "Basic " + out;
}

Status ProxyTunnel(asio::io_context& io, const Context& ctx, tcp::socket& sock, const URL& proxy,
                   const std::string& target_hostport, const OpenDeadlines& deadlines) {
  std::string op = fmt::format("{} {}", kOpProxyConnect, proxy.HostPort());
  http::request<http::empty_body> req{http::verb::connect, target_hostport, 11};
  req.set(http::field::host, target_hostport);
  if (proxy.has_user) req.set(http::field::proxy_authorization, BasicAuthFromUserInfo(proxy.user));
  // Closing the socket is what ends a pending read or write. The same action serves both RunOp
  // calls and the two refusals of an answer further down.
  auto abort = [&] {
    error_code ignore;
    sock.close(ignore);
  };
  OpOutcome w = RunOp(
      io, ctx, deadlines.Connect(),
      [&](auto done) { http::async_write(sock, req, [done](error_code e, size_t n) { done(e, n); }); }, abort);
  if (w.canceled) return Fail(ContextError(ctx, op));
  if (w.timed_out) return Fail(MakeTransportError(TransportErrorKind::kTimeout, op, "i/o timeout"));
  if (w.ec) return Fail(SocketError(w.ec, op));

  boost::beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body; the tunnel follows
  OpOutcome r = RunOp(
      io, ctx, deadlines.Connect(),
      [&](auto done) {
        http::async_read_header(sock, buf, parser, [done](error_code e, size_t n) { done(e, n); });
      },
      abort);
  if (r.canceled) return Fail(ContextError(ctx, op));
  if (r.timed_out) return Fail(MakeTransportError(TransportErrorKind::kTimeout, op, "i/o timeout"));
  if (r.ec) return Fail(SocketError(r.ec, op));
  auto& res = parser.get();
  // Only 200 opens the tunnel; another 2xx status is refused as well. The proxy's status and
  // reason go into the error, such as "407 Proxy Authentication Required".
  if (res.result_int() != 200) {
    abort();
    return Fail(MakeTransportError(TransportErrorKind::kOffline, op,
                                   fmt::format("{} {}", res.result_int(), std::string(res.reason()))));
  }
  // The header read may have taken more than the header from the socket. Those bytes sit in this
  // local buffer, where whoever uses sock next would never see them.
  if (buf.size() != 0) {
    // The proxy sent bytes before we spoke through the tunnel; nothing sane
    // can follow.
    abort();
    return Fail(MakeTransportError(TransportErrorKind::kOffline, op, "unexpected data after CONNECT answer"));
  }
  return {};
}

Status OpenPath(asio::io_context& io, const Context& ctx, tcp::socket& sock, const URL& target,
                const std::optional<URL>& proxy, bool tunnel, const OpenDeadlines& deadlines,
                const DialHook& hook) {
  if (!proxy) return DialTCP(io, ctx, sock, target.Hostname(), target.PortOrDefault(), deadlines, hook);
  // Checked before dialing, so an unsupported scheme opens no connection.
  if (proxy->scheme != "http") {
    return Fail(MakeTransportError(TransportErrorKind::kOffline,
                                   fmt::format("{} {}", kOpProxyConnect, proxy->HostPort()),
                                   fmt::format("unsupported proxy scheme \"{}\"", proxy->scheme)));
  }
  // With a proxy, the name looked up and the addresses shown to the hook are the proxy's, not the
  // target's. The target's name is passed on as text in the CONNECT request.
  if (auto st = DialTCP(io, ctx, sock, proxy->Hostname(), proxy->PortOrDefault(), deadlines, hook); !st) {
    return st;
  }
  // Without a tunnel the socket is left connected to the proxy with nothing sent, ready for the
  // caller's own request.
  if (!tunnel) return {};
  return ProxyTunnel(io, ctx, sock, *proxy, target.HostPort(), deadlines);
}

// Sets the expected name or address, then runs the handshake. The settings must come first, as the
// server name goes out in the client's first message and the certificate is checked during the
// handshake.
Status TLSHandshake(asio::io_context& io, const Context& ctx, ssl::stream<tcp::socket>& stream,
                    const std::string& host, const OpenDeadlines& deadlines) {
  SSL* ssl_handle = stream.native_handle();
  auto ip = IPAddr::Parse(host);
  if (!ip) {
    // Server name indication for names only, never for IP literals.
    SSL_set_tlsext_host_name(ssl_handle, host.c_str());
    // Refuses wildcards that cover part of a label, such as "w*.example.com"; a whole label,
    // "*.example.com", still matches.
    SSL_set_hostflags(ssl_handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl_handle, host.c_str()) != 1) {
      return Fail(MakeTransportError(TransportErrorKind::kTLS, std::string(kOpTLSHandshake),
                                     "cannot set host name for verification"));
    }
  } else {
    // An IP literal is matched against the certificate's IP address entries rather than its DNS
    // names. The parameter object belongs to the SSL handle and is not freed here.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      return Fail(MakeTransportError(TransportErrorKind::kTLS, std::string(kOpTLSHandshake),
                                     "cannot set IP address for verification"));
    }
  }
  SteadyTime connect = deadlines.Connect();
  SteadyTime own = DeadlineAfter(deadlines.tls_handshake);
  // The earlier limit wins, and both are kept to tell afterwards which one it was. With 30 s left
  // to connect and 10 s for the handshake, the wait is 10 s and ends as kTLSHandshakeTimeout; with
  // 3 s left to connect it ends as kTimeout. A tie counts as the handshake's.
  SteadyTime deadline = std::min(connect, own);
  std::string op = fmt::format("{} {}", kOpTLSHandshake, host);
  OpOutcome h = RunOp(
      io, ctx, deadline,
      [&](auto done) {
        stream.async_handshake(ssl::stream_base::client, [done](error_code e) { done(e, 0); });
      },
      [&] {
        error_code ignore;
        stream.next_layer().close(ignore);
      });
  if (h.canceled) return Fail(ContextError(ctx, op));
  if (h.timed_out) {
    if (own <= connect) {
      return Fail(MakeTransportError(TransportErrorKind::kTLSHandshakeTimeout, op, "TLS handshake timeout"));
    }
    return Fail(MakeTransportError(TransportErrorKind::kTimeout, op, "i/o timeout"));
  }
  if (h.ec) {
    // The verify result says why a certificate was refused, which the handshake's own code does
    // not. It is X509_V_OK when the failure had another cause, and the code then decides.
    long verify = SSL_get_verify_result(ssl_handle);
    if (verify != X509_V_OK) {
      return Fail(MakeTransportError(TransportErrorKind::kTLS, op,
                                     fmt::format("certificate verify failed: {}",
                                                 X509_verify_cert_error_string(verify))));
    }
    if (h.ec.category() == asio::error::get_ssl_category() ||
        h.ec.category() == asio::ssl::error::get_stream_category()) {
      return Fail(MakeTransportError(TransportErrorKind::kTLS, op, "tls: " + h.ec.message()));
    }
    return Fail(SocketError(h.ec, op));
  }
  return {};
}

Result<std::optional<URL>> ChooseProxy(const TransportOptions& options, const ProxyConfig& env,
                                       const URL& target) {
  // no_proxy wins over everything. Otherwise an explicit proxy setting replaces the environment's
  // as a whole; the two are not merged.
  if (options.no_proxy) return std::optional<URL>();
  return ProxyFor(options.proxy ? *options.proxy : env, target);
}

}  // namespace kelm::net::detail

namespace kelm::net {

bool ClassicKeyShareFromEnv() {
  // The pointer is used within this one expression, so it does not outlive the value Getenv
  // returned.
  return detail::ClassicKeyShareFromEnvValue(platform::Getenv(kClassicKeyShareEnv).c_str());
}

Result<std::vector<IPAddr>> LookupIP(const Context& ctx, std::string_view host, Duration timeout) {
  // Each call has its own io_context, so it shares no event loop with other calls. The "0" only
  // fills the resolver's port argument, since just the addresses are kept.
  boost::asio::io_context io;
  return detail::LookupAddrs(io, ctx, std::string(host), "0", detail::DeadlineAfter(timeout));
}

}  // namespace kelm::net
