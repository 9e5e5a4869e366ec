// HTTP/1.1 client on Beast. Each connection owns its io_context and is driven
// from the calling thread, so a request needs no background thread; the pool
// hands idle connections from one request to the next.

#include "net/http_client.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <charconv>
#include <deque>
#include <map>

#include "base/gofmt.h"
#include "net/asio_client_internal.h"
#include "net/bounded_parser_internal.h"
#include "platform/socket_probe.h"
#include "base/utf8.h"

namespace kelm::net {
namespace http = boost::beast::http;
using namespace detail;

namespace {

// Socket reads and body pieces of up to 64 KiB. Beast sizes each read by the
// free room of the connection's buffer with a floor of 512 bytes, and that
// buffer never grows past what the headers needed: left alone, a 10 MB body
// costs some 20,000 reads, each with its own timer arming and poll wait.
constexpr size_t kReadBufferSize = 64 * 1024;
constexpr size_t kChunkSize = 64 * 1024;
// Bytes of a redirect's body read so its connection can be reused; larger
// bodies close the connection instead.
constexpr size_t kRedirectDrainLimit = 2048;

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

Status CheckHeader(std::string_view name, std::string_view value) { return ValidateHeaderField(name, value); }

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// One connection: its own io_context, the socket and, for https, the TLS
// stream that took the socket over.
struct Conn {
  asio::io_context io{1};
  // The limit of the request under way, kept across its operations.
  SharedDeadline deadline{io};
  tcp::socket sock{io};
  std::shared_ptr<ssl::context> tls_ctx;
  std::optional<ssl::stream<tcp::socket>> tls;
  boost::beast::flat_buffer buf;  // room for kReadBufferSize, see Conn()
  std::string key;
  bool absolute_form = false;  // plain http through a proxy
  bool reused = false;
  std::chrono::steady_clock::time_point idle_since;

  Conn() { buf.reserve(kReadBufferSize); }

  tcp::socket& Lowest() { return tls ? tls->next_layer() : sock; }
  void Close() {
    error_code ignore;
    Lowest().close(ignore);
  }
  template <class F>
  void With(F&& f) {
    if (tls) {
      f(*tls);
    } else {
      f(sock);
    }
  }
  // An idle connection with something to read has been closed by the server
  // (or is talking out of turn): either way it cannot carry a request.
  bool LooksDead() {
    if (!Lowest().is_open()) return true;
    return platform::ProbeSocket(static_cast<std::uintptr_t>(Lowest().native_handle())) !=
           platform::SocketProbe::kQuiet;
  }
};

struct Client::Shared {
  ClientOptions options;
  ProxyConfig env_proxy;
  std::mutex mu;
  std::shared_ptr<ssl::context> tls_ctx;
  std::map<std::string, std::deque<std::unique_ptr<Conn>>> idle;

  Result<std::shared_ptr<ssl::context>> TLSContext() {
    std::lock_guard lock(mu);
    if (!tls_ctx) {
      auto made = MakeTLSContext(options.tls);
      if (!made) return Fail(Wrap(made.error(), "tls configuration"));
      tls_ctx = *made;
    }
    return tls_ctx;
  }

  std::unique_ptr<Conn> Take(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto now = std::chrono::steady_clock::now();
    while (!it->second.empty()) {
      std::unique_ptr<Conn> c = std::move(it->second.back());
      it->second.pop_back();
      bool expired = options.idle_timeout > Duration::zero() && now - c->idle_since > options.idle_timeout;
      if (expired || c->LooksDead()) {
        c->Close();
        continue;
      }
      c->reused = true;
      return c;
    }
    return nullptr;
  }

  void Put(std::unique_ptr<Conn> c) {
    if (options.disable_keep_alives || options.max_idle_per_host == 0) {
      c->Close();
      return;
    }
    c->idle_since = std::chrono::steady_clock::now();
    std::lock_guard lock(mu);
    auto& list = idle[c->key];
    if (list.size() >= options.max_idle_per_host) {
      list.front()->Close();
      list.pop_front();
    }
    list.push_back(std::move(c));
  }
};

struct Response::Impl {
  std::shared_ptr<Client::Shared> shared;
  std::unique_ptr<Conn> conn;
  std::optional<BoundedParser<false, http::buffer_body>> parser;
  Context ctx;
  SteadyTime deadline = kNoDeadline;
  bool keep_alive = false;
  bool finished = false;  // body read to its end
  int64_t read = 0;
  int status = 0;
  std::string reason;
  HeaderFields headers;
  // Made at the first read, to the size of the body when a known length
  // says it is smaller than a piece: a small answer costs a small block
  // rather than 64 KiB of fresh pages per request. Not zeroed: every read
  // overwrites what it hands out.
  std::unique_ptr<char[]> chunk;
  size_t chunk_size = 0;

  ~Impl() { Discard(); }

  void Discard() {
    if (conn) {
      conn->Close();
      conn.reset();
    }
  }

  // The body is complete: the connection goes back to the pool when both
  // sides allow it.
  void Finish() {
    finished = true;
    if (!conn) return;
    if (keep_alive && conn->buf.size() == 0 && shared) {
      parser.reset();
      shared->Put(std::move(conn));
    } else {
      Discard();
    }
  }

  // Reads the next piece of the body into chunk; 0 bytes with ok means end.
  std::pair<size_t, Error> ReadChunk() {
    if (finished) return {0, Error()};
    if (!conn) return {0, Errorf("http: read on closed response body")};
    if (!chunk) {
      chunk_size = kChunkSize;
      if (auto left = parser->content_length_remaining(); left && *left < kChunkSize) {
        chunk_size = std::max<size_t>(static_cast<size_t>(*left), 1);
      }
      chunk = std::make_unique_for_overwrite<char[]>(chunk_size);
    }
    auto& body = parser->get().body();
    body.data = chunk.get();
    body.size = chunk_size;
    body.more = true;
    OpOutcome r = RunOp(
        conn->io, ctx, deadline,
        [&](auto done) {
          conn->With([&](auto& stream) {
            http::async_read_some(stream, conn->buf, *parser, [done](error_code e, size_t n) { done(e, n); });
          });
        },
        [&] { conn->Close(); }, &conn->deadline);
    size_t got = chunk_size - body.size;
    read += static_cast<int64_t>(got);
    std::string err_op(kOpReadBody);
    if (r.canceled) {
      Discard();
      return {got, ContextError(ctx, err_op)};
    }
    if (r.timed_out) {
      Discard();
      return {got, MakeTransportError(TransportErrorKind::kTimeout, err_op, "request timeout exceeded while reading body")};
    }
    if (r.ec && r.ec != http::error::need_buffer) {
      Discard();
      return {got, SocketError(r.ec, err_op)};
    }
    if (parser->is_done()) Finish();
    return {got, Error()};
  }
};

Response::Response() = default;
Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

Status Response::ReadBody(const std::function<Status(std::string_view chunk)>& on_chunk) {
  if (!impl_) return {};
  while (!impl_->finished) {
    auto [got, err] = impl_->ReadChunk();
    if (got > 0) {
      if (auto st = on_chunk(std::string_view(impl_->chunk.get(), got)); !st) {
        impl_->Discard();
        return st;
      }
    }
    if (err) return Fail(err);
    if (got == 0 && !impl_->finished && !impl_->conn) return Fail(Errorf("http: read on closed response body"));
  }
  return {};
}

Result<std::string> Response::ReadAll(size_t limit) {
  std::string out;
  out.reserve(BodySizeHint(headers, limit));
  auto st = ReadBody([&](std::string_view chunk) -> Status {
    if (out.size() + chunk.size() > limit) {
      return Fail(Wrapf(ErrBodyTooLarge(), "response body exceeds {} bytes", limit));
    }
    out.append(chunk);
    return {};
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<std::string> Response::ReadPrefix(size_t n) {
  std::string out;
  if (!impl_) return out;
  // A private sentinel marks "enough", which is not a failure.
  static const Error enough = Error::New("enough");
  auto st = ReadBody([&](std::string_view chunk) -> Status {
    size_t take = std::min(chunk.size(), n - out.size());
    out.append(chunk.substr(0, take));
    if (out.size() >= n) return Fail(enough);
    return {};
  });
  if (!st && !(st.error() == enough)) return Fail(st.error());
  return out;
}

int64_t Response::BytesRead() const { return impl_ ? impl_->read : 0; }

void Response::Close() {
  if (impl_) impl_->Discard();
}

size_t BodySizeHint(const HeaderFields& headers, size_t limit) {
  // Room is reserved, not filled: a server that announces more than it sends
  // costs address space up to this cap, not memory.
  constexpr size_t kMaxHint = 64u << 20;
  std::string length = headers.Get("Content-Length");
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
  if (length.empty() || ec != std::errc() || end != length.data() + length.size()) return 0;
  return static_cast<size_t>(std::min<uint64_t>({n, limit, kMaxHint}));
}

Status ValidateHeaderField(std::string_view name, std::string_view value) {
  if (name.empty()) return Fail(Errorf("invalid header field name \"\""));
  for (char c : name) {
    if (!IsTokenChar(c)) return Fail(Errorf("invalid header field name {}", Quote(name)));
  }
  for (char c : value) {
    // A line break would smuggle a header or a second request.
    if (c == '\r' || c == '\n' || c == '\0') {
      return Fail(Errorf("invalid header field value for {}", Quote(name)));
    }
  }
  if (value.size() > kMaxHeaderValueBytes) {
    return Fail(Errorf("header field value for {} is too long ({} bytes, at most {})", Quote(name), value.size(),
                       kMaxHeaderValueBytes));
  }
  return {};
}

Request Request::JSON(std::string method, std::string url, std::string body) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers.Set("Content-Type", "application/json");
  return r;
}

Client::Client(ClientOptions options) : shared_(std::make_shared<Shared>()) {
  shared_->options = std::move(options);
  if (!shared_->options.no_proxy && !shared_->options.proxy) {
    shared_->env_proxy = ProxyConfig::FromEnvironment();
  }
}

Client::~Client() { CloseIdleConnections(); }

const ClientOptions& Client::options() const { return shared_->options; }

void Client::CloseIdleConnections() {
  std::lock_guard lock(shared_->mu);
  for (auto& [key, list] : shared_->idle) {
    for (auto& c : list) c->Close();
  }
  shared_->idle.clear();
}

namespace {

// One request on one connection (opened here or taken from the pool),
// returning once the answer's headers are in.
Result<std::unique_ptr<Response::Impl>> Exchange(const std::shared_ptr<Client::Shared>& shared,
                                                  const Context& ctx, const Request& req, const URL& url,
                                                  SteadyTime overall) {
  const ClientOptions& opts = shared->options;
  if (url.scheme != "http" && url.scheme != "https") {
    return Fail(Errorf("unsupported protocol scheme \"{}\"", url.scheme));
  }
  if (url.host.empty()) return Fail(Errorf("http: no host in request URL"));
  for (const auto& [name, value] : req.headers.Fields()) {
    if (auto st = CheckHeader(name, value); !st) return Fail(st.error());
  }
  std::string url_auth;
  if (url.has_user && !req.headers.Has("Authorization")) {
    url_auth = BasicAuthFromUserInfo(url.user);
    if (auto st = CheckHeader("Authorization", url_auth); !st) return Fail(Wrap(st.error(), "URL user"));
  }
  auto proxy = ChooseProxy(opts, shared->env_proxy, url);
  if (!proxy) {
    return Fail(MakeTransportError(TransportErrorKind::kOffline, "proxy", "", proxy.error()));
  }
  bool https = url.scheme == "https";
  std::string key = url.scheme + "|" + url.HostPort() + "|" + (*proxy ? (*proxy)->String() : "");

  std::unique_ptr<Conn> conn = shared->Take(key);
  for (int attempt = 0;; ++attempt) {
    if (!conn) {
      try {
        conn = std::make_unique<Conn>();
      } catch (const std::exception& e) {
        // Its io_context needs descriptors of its own (EMFILE and the like).
        return Fail(MakeTransportError(TransportErrorKind::kOffline, fmt::format("{} {}", kOpDial, url.HostPort()),
                                       e.what()));
      }
      conn->key = key;
      OpenDeadlines dl;
      dl.connect = DeadlineAfter(opts.connect_timeout);
      dl.tls_handshake = opts.tls_handshake_timeout;
      dl.overall = overall;
      if (auto st = OpenPath(conn->io, ctx, conn->sock, url, *proxy, https, dl, opts.dial_hook); !st) {
        return Fail(st.error());
      }
      if (https) {
        auto tls_ctx = shared->TLSContext();
        if (!tls_ctx) return Fail(tls_ctx.error());
        conn->tls_ctx = *tls_ctx;
        conn->tls.emplace(std::move(conn->sock), *conn->tls_ctx);
        if (auto st = TLSHandshake(conn->io, ctx, *conn->tls, url.Hostname(), dl); !st) {
          conn->Close();
          return Fail(st.error());
        }
      }
      conn->absolute_form = !https && proxy->has_value();
    }

    // The request.
    URL target_url = url;
    target_url.fragment.clear();
    target_url.has_fragment = false;
    std::string target = conn->absolute_form ? target_url.String() : url.RequestURI();
    http::request<http::string_body> hreq;
    // Beast throws on a field it cannot hold; every value was checked above,
    // the credentials taken from URLs are checked here, and the catch keeps
    // any other refusal an error value.
    std::string proxy_auth;
    if (conn->absolute_form && (*proxy)->has_user && !req.headers.Has("Proxy-Authorization")) {
      proxy_auth = BasicAuthFromUserInfo((*proxy)->user);
      if (auto st = CheckHeader("Proxy-Authorization", proxy_auth); !st) return Fail(Wrap(st.error(), "proxy user"));
    }
    try {
      hreq.version(11);
      hreq.method_string(req.method);
      hreq.target(target);
      hreq.set(http::field::host, url.host);
      for (const auto& [name, value] : req.headers.Fields()) {
        std::string lname = AsciiToLower(name);
        if (lname == "content-length" || lname == "transfer-encoding") continue;
        if (lname == "host") {
          hreq.set(http::field::host, value);
          continue;
        }
        hreq.insert(name, value);
      }
      if (!url_auth.empty()) hreq.set(http::field::authorization, url_auth);
      if (!proxy_auth.empty()) hreq.set(http::field::proxy_authorization, proxy_auth);
      if (opts.disable_keep_alives) hreq.set(http::field::connection, "close");
      hreq.body() = req.body;
      if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
        hreq.content_length(req.body.size());
      }
    } catch (const std::exception& e) {
      return Fail(Errorf("build request: {}", e.what()));
    }

    auto impl = std::make_unique<Response::Impl>();
    impl->shared = shared;
    impl->ctx = ctx;
    impl->deadline = overall;
    bool reused = conn->reused;
    auto abort = [&] { conn->Close(); };
    std::string write_op(kOpWriteRequest);
    OpOutcome w = RunOp(
        conn->io, ctx, overall,
        [&](auto done) {
          conn->With([&](auto& stream) {
            http::async_write(stream, hreq, [done](error_code e, size_t n) { done(e, n); });
          });
        },
        abort, &conn->deadline);
    if (w.canceled) return Fail(ContextError(ctx, write_op));
    if (w.timed_out) {
      return Fail(MakeTransportError(TransportErrorKind::kTimeout, write_op, "request timeout exceeded"));
    }
    if (w.ec) {
      conn->Close();
      conn.reset();
      if (reused && attempt == 0) continue;  // the server dropped an idle connection
      return Fail(SocketError(w.ec, write_op));
    }

    // Status line and headers; 1xx interim answers are skipped.
    SteadyTime header_deadline = std::min(overall, DeadlineAfter(opts.response_header_timeout));
    std::string read_op(kOpReadHeaders);
    bool retry = false;
    for (int interim = 0;; ++interim) {
      impl->parser.emplace();
      impl->parser->header_limit(static_cast<uint32_t>(opts.max_response_header_bytes));
      impl->parser->body_limit(boost::none);  // the reader applies its own limit
      if (req.method == "HEAD") impl->parser->skip(true);
      OpOutcome r = RunOp(
          conn->io, ctx, header_deadline,
          [&](auto done) {
            conn->With([&](auto& stream) {
              http::async_read_header(stream, conn->buf, *impl->parser,
                                      [done](error_code e, size_t n) { done(e, n); });
            });
          },
          abort, &conn->deadline);
      if (r.canceled) return Fail(ContextError(ctx, read_op));
      if (r.timed_out) {
        bool whole = overall <= header_deadline;
        return Fail(MakeTransportError(TransportErrorKind::kTimeout, read_op,
                                       whole ? "request timeout exceeded while awaiting headers"
                                             : "timeout awaiting response headers"));
      }
      if (r.ec) {
        bool nothing = !impl->parser->got_some();
        conn->Close();
        conn.reset();
        if (reused && attempt == 0 && nothing) {
          retry = true;
          break;
        }
        return Fail(SocketError(r.ec, read_op));
      }
      int status = impl->parser->get().result_int();
      if (status >= 100 && status < 200 && status != 101 && interim < 8) {
        continue;
      }
      break;
    }
    if (retry) continue;

    auto& head = impl->parser->get();
    impl->status = head.result_int();
    impl->reason = std::string(head.reason());
    for (const auto& field : head) {
      impl->headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    impl->conn = std::move(conn);
    impl->keep_alive = impl->parser->keep_alive() && !opts.disable_keep_alives;
    if (impl->parser->is_done()) impl->Finish();
    return impl;
  }
}

}  // namespace

Result<Response> Client::Do(const Context& ctx, const Request& request) {
  auto parsed = ParseURL(request.url);
  if (!parsed) return Fail(parsed.error());
  URL url = *parsed;
  Duration limit = request.timeout ? *request.timeout : shared_->options.timeout;
  SteadyTime overall = DeadlineAfter(limit);
  Request req = request;
  std::string first_host = AsciiToLower(url.Hostname());
  std::string first_port = url.PortOrDefault();
  bool first_https = url.scheme == "https";
  for (int redirects = 0;; ++redirects) {
    auto impl = Exchange(shared_, ctx, req, url, overall);
    if (!impl) return Fail(impl.error());
    Response resp(std::move(*impl));
    resp.status = resp.impl_->status;
    resp.status_text = resp.impl_->reason;
    resp.headers = resp.impl_->headers;
    resp.url = url.String();
    std::string location = resp.headers.Get("Location");
    if (!shared_->options.follow_redirects || !IsRedirect(resp.status) || location.empty()) {
      return resp;
    }
    if (redirects >= shared_->options.max_redirects) {
      return Fail(Errorf("{} {}: stopped after {} redirects", req.method, url.String(),
                         shared_->options.max_redirects));
    }
    auto loc = ParseURL(location);
    if (!loc) return Fail(Wrap(loc.error(), "failed to parse Location header"));
    URL next = ResolveReference(url, *loc);
    // Let the connection be reused when the redirect body is small.
    auto drained = resp.ReadPrefix(kRedirectDrainLimit + 1);
    if (!drained || drained->size() > kRedirectDrainLimit) resp.Close();
    resp.Close();

    if ((resp.status == 301 || resp.status == 302 || resp.status == 303)) {
      if ((resp.status == 303 && req.method != "GET" && req.method != "HEAD") ||
          ((resp.status == 301 || resp.status == 302) && req.method == "POST")) {
        req.method = "GET";
      }
      req.body.clear();
      req.headers.Del("Content-Type");
    }
    // Credentials stay with the host they were given for.
    bool same_host = AsciiToLower(next.Hostname()) == first_host && next.PortOrDefault() == first_port &&
                     !(first_https && next.scheme != "https");
    if (!same_host) {
      req.headers.Del("Authorization");
      req.headers.Del("Proxy-Authorization");
      req.headers.Del("Cookie");
      req.headers.Del("WWW-Authenticate");
    }
    url = next;
  }
}

Result<BufferedResponse> Client::DoBuffered(const Context& ctx, const Request& request,
                                            size_t max_body_bytes) {
  auto resp = Do(ctx, request);
  if (!resp) return Fail(resp.error());
  BufferedResponse out;
  out.status = resp->status;
  out.status_text = resp->status_text;
  out.headers = resp->headers;
  out.url = resp->url;
  auto body = resp->ReadAll(max_body_bytes);
  if (!body) return Fail(body.error());
  out.body = std::move(*body);
  return out;
}

}  // namespace kelm::net
