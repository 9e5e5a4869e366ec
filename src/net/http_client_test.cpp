/*
 * Exercises the HTTP client end to end against scripted servers on the loopback interface. A test
 * registers routes on a fake server, builds a Client from the Fast() options with the one setting
 * under test changed, sends a request, then checks both the answer and what the server recorded.
 * The server's record is what proves that a request was never sent, or that two requests shared a
 * connection, since neither shows in the answer. Failures are judged through KindOf, which
 * separates transport failures from errors the client raises for other reasons. Limits under test
 * are short while the server's delays are long, so results do not hang on machine speed.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <atomic>
#include <mutex>
#include <cstdlib>
#include <thread>

#include "net/multipart.h"
#include "net/transport_error.h"
#include "support/tunnel_proxy.h"
#include "support/fake_server.h"
#include "support/local_checks.h"
#include "support/scoped_env.h"

namespace kelm::net {
namespace http_client_test {
namespace {

using test::FakeResponse;
using test::FakeServer;
using test::FakeServerOptions;
using namespace std::chrono_literals;

// An empty result means that err holds no TransportError. Tests rely on that to tell a refusal by
// the client itself, such as a malformed URL or a body over its limit, from a network failure.
std::optional<TransportErrorKind> KindOf(const Error& err) {
  if (const auto* t = As<TransportError>(err)) return t->Kind();
  return std::nullopt;
}

// Options whose limits only guard against a hang: a TLS handshake on a
// loaded machine, or under wine, can take seconds. A test of a limit sets
// that one limit itself.
ClientOptions Fast() {
  ClientOptions o;
  // Keeps proxy settings in the machine's environment from diverting test traffic. A test that
  // wants a proxy has to set this back to false, or its own proxy option is ignored too.
  o.no_proxy = true;
  o.connect_timeout = test::kHangGuard;
  o.tls_handshake_timeout = test::kHangGuard;
  // response_header_timeout stays at zero, meaning no limit, so waiting for headers is bounded
  // only by this whole-request limit.
  o.timeout = test::kHangGuard;
  return o;
}

TEST(HttpClientTest, SendsAndReceivesHeaders) {
  FakeServer srv;
  // X-Reply is sent twice to check that repeated fields stay separate and in order instead of
  // being joined or overwritten.
  srv.Route("GET", "/hdr", {.status = 203, .headers = {{"X-Reply", "one"}, {"X-Reply", "two"}, {"X-Trace", "t-1"}},
                            .body = "ok"});
  Client client(Fast());
  Request req;
  // The escaped comma must reach the server as it is written here: raw_query is compared with the
  // same %2C, so decoding and encoding again on the way would show.
  req.url = srv.URL() + "/hdr?a=1&b=%2C";
  req.headers.Set("Authorization", "Bearer tok");
  req.headers.Set("X-Workspace-ID", "ws-1");
  req.headers.Add("X-Multi", "a");
  req.headers.Add("X-Multi", "b");
  auto resp = client.DoBuffered(Background(), req, 1 << 20);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status, 203);
  EXPECT_EQ(resp->body, "ok");
  EXPECT_EQ(resp->headers.Values("X-Reply"), (std::vector<std::string>{"one", "two"}));
  // The name was sent as X-Trace, so this lookup also shows that Get ignores case.
  EXPECT_EQ(resp->headers.Get("x-trace"), "t-1");

  auto reqs = srv.RequestsTo("/hdr");
  ASSERT_EQ(reqs.size(), 1u);
  const auto& got = reqs[0];
  EXPECT_EQ(got.raw_query, "a=1&b=%2C");
  EXPECT_EQ(got.Header("Authorization"), "Bearer tok");
  EXPECT_EQ(got.Header("X-Workspace-ID"), "ws-1");
  EXPECT_EQ(got.headers.Values("X-Multi"), (std::vector<std::string>{"a", "b"}));
  // The server listens on a port of its own, and Host must carry it along with the address.
  EXPECT_EQ(got.Header("Host"), srv.HostPort());
  EXPECT_FALSE(got.headers.Has("Content-Length"));  // no body on a GET

  // User information in the URL becomes Basic credentials, never part of Host.
  std::string with_user = srv.URL();
  with_user.insert(with_user.find("//") + 2, "svc:p%40ss@");
  auto basic = client.DoBuffered(Background(), {.url = with_user + "/hdr"}, 1 << 20);
  ASSERT_TRUE(basic.has_value()) << basic.error().Message();
  auto again = srv.RequestsTo("/hdr");
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1].Header("Authorization"), "Basic c3ZjOnBAc3M=");  // svc:p@ss
  EXPECT_EQ(again[1].Header("Host"), srv.HostPort());
}

TEST(HttpClientTest, MethodsAndBodies) {
  FakeServer srv;
  // The empty method matches every method, and the handler echoes the one it received, so the
  // answer body shows what arrived on the wire.
  srv.RoutePrefix("", "/m", [](const test::RecordedRequest& r) {
    return FakeResponse::Json(200, "{\"method\":\"" + r.method + "\"}");
  });
  Client client(Fast());
  struct Case {
    std::string method, body, content_length;
  };
  // content_length is the header value expected at the server, for example 7 for {"a":1}. With an
  // empty body the outcome depends on the method: POST still announces 0, while GET and DELETE are
  // expected to yield an empty string.
  const Case cases[] = {
      {"GET", "", ""},          {"POST", "{\"a\":1}", "7"}, {"PUT", "{}", "2"},
      {"PATCH", "[1,2]", "5"},  {"DELETE", "", ""},        {"DELETE", "{\"id\":\"x\"}", "10"},
      {"POST", "", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    // Each pass expects exactly one recorded request, so those of the pass before have to go
    // first.
    srv.ClearRequests();
    Request req = Request::JSON(c.method, srv.URL() + "/m/x", c.body);
    auto resp = client.DoBuffered(Background(), req, 1024);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->body, "{\"method\":\"" + c.method + "\"}");
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].body, c.body);
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].Header("Content-Length"), c.content_length);
  }
}

TEST(HttpClientTest, ErrorBodyPrefixAndLimits) {
  FakeServer srv;
  std::string body;
  // A repeating alphabet makes lost or shifted bytes visible, which a body of one repeated letter
  // would hide.
  for (int i = 0; i < 5000; ++i) body += static_cast<char>('a' + i % 26);
  srv.Route("GET", "/err", FakeResponse::Text(500, body));
  Client client(Fast());
  Request req;
  req.url = srv.URL() + "/err";

  auto resp = client.Do(Background(), req);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 500);
  // This leaves 904 of the 5000 bytes unread, and resp lives until the end of the test. Its
  // connection therefore does not go back to the pool, and the requests below need another one.
  auto prefix = resp->ReadPrefix(4096);
  ASSERT_TRUE(prefix.has_value());
  EXPECT_EQ(*prefix, body.substr(0, 4096));

  // A limit equal to the body's length is enough; the error starts at one byte less, as the 4999
  // below shows.
  auto whole = client.DoBuffered(Background(), req, 5000);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->body, body);

  auto too_big = client.DoBuffered(Background(), req, 4999);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_TRUE(Is(too_big.error(), ErrBodyTooLarge()));
  EXPECT_FALSE(KindOf(too_big.error()).has_value());  // not a transport failure
}

TEST(HttpClientTest, StreamsChunksAsTheyArrive) {
  FakeServer srv;
  std::string body(64, 'x');
  // 64 bytes in steps of 16 make four pieces, 20 ms apart. That pause is what lets the client see
  // them as separate reads, and it is where the bound of at least 4 pieces comes from.
  srv.Route("GET", "/trickle", {.body = body, .trickle_bytes = 16, .trickle_delay = 20ms, .chunked = true});
  Client client(Fast());
  auto resp = client.Do(Background(), {.url = srv.URL() + "/trickle"});
  ASSERT_TRUE(resp.has_value());
  std::vector<size_t> sizes;
  std::string got;
  auto st = resp->ReadBody([&](std::string_view chunk) -> Status {
    sizes.push_back(chunk.size());
    got.append(chunk);
    return {};
  });
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(got, body);
  // Pieces are handed on as they come, not gathered into one buffer.
  EXPECT_GE(sizes.size(), 4u);
  // Counts body bytes only: the size lines of the chunked encoding are not part of the 64.
  EXPECT_EQ(resp->BytesRead(), 64);
}

TEST(HttpClientTest, LargeBodiesArriveInLargePieces) {
  // Every piece is a socket read with its own wait and deadline timer: a
  // connection buffer stuck at a few hundred bytes made a 4 MiB body cost
  // thousands of them. Pieces may be smaller than the buffer when the
  // sender lags, so the bound is loose; the fault it guards against is an
  // order of magnitude above it.
  FakeServer srv;
  std::string body;
  body.reserve(4 << 20);
  // Counting numbers make each stretch of the body different, so a piece that is dropped, doubled
  // or out of order breaks the comparison. The size is tested before each append, so the body may
  // end a few bytes past 4 MiB.
  for (size_t i = 0; body.size() < (4u << 20); ++i) body += std::to_string(i) + ",";
  srv.Route("GET", "/big", FakeResponse::Text(200, body));
  Client client(Fast());
  auto resp = client.Do(Background(), {.url = srv.URL() + "/big"});
  ASSERT_TRUE(resp.has_value());
  size_t pieces = 0;
  std::string got;
  auto st = resp->ReadBody([&](std::string_view chunk) -> Status {
    ++pieces;
    got.append(chunk);
    return {};
  });
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(got, body);
  // 4 MiB in 512 pieces is an average of 8 KiB each. Pieces of 512 bytes would come to 8192,
  // sixteen times the bound.
  EXPECT_LE(pieces, 512u);
}

TEST(HttpClientTest, MultipartUploadParsesOnServer) {
  FakeServer srv;
  srv.Route("POST", "/api/upload-file", FakeResponse::Json(200, "{\"id\":\"att-1\"}"));
  MultipartWriter form;
  // The explicit length of 5 is needed because the data starts with a NUL byte, at which a string
  // built from the bare literal would end. It also checks that binary content survives the upload.
  ASSERT_TRUE(form.CreateFormFile("file", "notes.bin", std::string("\0\x01\x02zz", 5)).has_value());
  ASSERT_TRUE(form.WriteField("issue_id", "ISS-7").has_value());
  auto body = form.Close();
  ASSERT_TRUE(body.has_value());
  Request req;
  req.method = "POST";
  req.url = srv.URL() + "/api/upload-file";
  // The value carries the boundary that this form put between its parts; the server cannot split
  // the body with any other.
  req.headers.Set("Content-Type", form.FormDataContentType());
  req.body = *body;
  Client client(Fast());
  auto resp = client.DoBuffered(Background(), req, 1024);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  auto reqs = srv.RequestsTo("/api/upload-file");
  ASSERT_EQ(reqs.size(), 1u);
  auto parts = reqs[0].Form();
  ASSERT_TRUE(parts.has_value()) << parts.error().Message();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].filename, "notes.bin");
  EXPECT_EQ((*parts)[0].data, std::string("\0\x01\x02zz", 5));
  EXPECT_EQ((*parts)[1].name, "issue_id");
  EXPECT_EQ((*parts)[1].data, "ISS-7");
}

TEST(HttpClientTest, KeepAliveReusesConnection) {
  FakeServer srv;
  srv.Route("GET", "/k", FakeResponse::Text(200, "k"));
  Client client(Fast());
  // DoBuffered reads each body to its end, which is what hands the connection back for the next
  // pass.
  for (int i = 0; i < 3; ++i) {
    auto r = client.DoBuffered(Background(), {.url = srv.URL() + "/k"}, 16);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // remote_addr includes the client's port, which differs between connections open at the same
  // time, so equal values stand for one connection.
  EXPECT_EQ(reqs[0].remote_addr, reqs[2].remote_addr);

  // An unread body closes its connection instead of returning it.
  {
    // Only the headers are taken here. The Response is destroyed at the closing brace with its
    // one-byte body unread, and that closes the connection.
    auto r = client.Do(Background(), {.url = srv.URL() + "/k"});
    ASSERT_TRUE(r.has_value());
  }
  auto again = client.DoBuffered(Background(), {.url = srv.URL() + "/k"}, 16);
  ASSERT_TRUE(again.has_value());
  reqs = srv.Requests();
  // Requests 0 to 2 came from the loop, 3 is the one left unread and 4 the one after it, which
  // must have come over a new connection.
  EXPECT_NE(reqs[4].remote_addr, reqs[3].remote_addr);
}

TEST(HttpClientTest, RetriesOnceWhenIdleConnectionWasClosed) {
  FakeServer srv;
  // The first answer closes its connection after it is sent; the pooled
  // connection looks reusable to the client only until it notices.
  srv.RouteSequence("GET", "/c", {{.body = "1", .close = true}, FakeResponse::Text(200, "2")});
  Client client(Fast());
  auto first = client.DoBuffered(Background(), {.url = srv.URL() + "/c"}, 16);
  ASSERT_TRUE(first.has_value());
  // The connection left by the first answer is closed at the server's end. The caller must not
  // notice: whether the client finds out before sending or only when the exchange fails, the
  // request has to succeed over a new connection.
  auto second = client.DoBuffered(Background(), {.url = srv.URL() + "/c"}, 16);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(second->body, "2");
}

TEST(HttpClientTest, Redirects) {
  FakeServer srv, other;
  other.Route("", "/landing", FakeResponse::Text(200, "other"));
  srv.Route("", "/final", FakeResponse::Text(200, "final"));
  srv.Route("", "/r301", {.status = 301, .headers = {{"Location", "/final"}}});
  // A relative reference without a leading slash is resolved against the URL that redirected, so
  // "final" replaces the last segment of /r307 and gives /final. The routes around it cover an
  // absolute path and a full URL.
  srv.Route("", "/r307", {.status = 307, .headers = {{"Location", "final"}}});
  srv.Route("", "/r303", {.status = 303, .headers = {{"Location", srv.URL() + "/final"}}});
  srv.Route("", "/away", {.status = 302, .headers = {{"Location", other.URL() + "/landing"}}});
  srv.Route("", "/loop", {.status = 302, .headers = {{"Location", "/loop"}}});

  Client client(Fast());
  struct Case {
    std::string method, path, want_method, want_body_at_final;
  };
  // The last two columns are what /final must receive. A 307 repeats the request as it was, method
  // and payload included; a 303 turns even a PUT into a GET without a body; a 301 does the same to
  // a POST.
  const Case cases[] = {
      {"POST", "/r301", "GET", ""},
      {"PUT", "/r301", "PUT", ""},
      {"POST", "/r307", "POST", "payload"},
      {"PUT", "/r303", "GET", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    srv.ClearRequests();
    Request req = Request::JSON(c.method, srv.URL() + c.path, "payload");
    auto r = client.DoBuffered(Background(), req, 64);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->body, "final");
    // url names the address that answered in the end, in absolute form even where Location was
    // relative.
    EXPECT_EQ(r->url, srv.URL() + "/final");
    auto finals = srv.RequestsTo("/final");
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0].method, c.want_method);
    EXPECT_EQ(finals[0].body, c.want_body_at_final);
  }

  // Credentials stay with the host that was asked.
  Request auth;
  auth.url = srv.URL() + "/away";
  auth.headers.Set("Authorization", "Bearer secret");
  auth.headers.Set("X-Other", "kept");
  auto away = client.DoBuffered(Background(), auth, 64);
  ASSERT_TRUE(away.has_value());
  EXPECT_EQ(away->body, "other");
  auto landed = other.RequestsTo("/landing");
  ASSERT_EQ(landed.size(), 1u);
  // Both servers run on this machine and differ in their port, so a different port is already
  // enough for Authorization to be dropped. Other headers, such as X-Other, travel on.
  EXPECT_FALSE(landed[0].headers.Has("Authorization"));
  EXPECT_EQ(landed[0].Header("X-Other"), "kept");

  // /loop points at itself, so only the redirect limit ends this. Fast() leaves max_redirects at
  // its default of 10, the number in the message.
  auto loop = client.DoBuffered(Background(), {.url = srv.URL() + "/loop"}, 64);
  ASSERT_FALSE(loop.has_value());
  EXPECT_NE(loop.error().Message().find("stopped after 10 redirects"), std::string::npos);

  ClientOptions no_follow = Fast();
  no_follow.follow_redirects = false;
  Client manual(no_follow);
  auto raw = manual.DoBuffered(Background(), {.url = srv.URL() + "/away"}, 64);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->status, 302);
  EXPECT_EQ(raw->headers.Get("Location"), other.URL() + "/landing");
  // The single request is the one from the followed redirect earlier in this test.
  EXPECT_EQ(other.RequestsTo("/landing").size(), 1u);  // not contacted again
}

TEST(HttpClientTest, HTTPSVerifiesAgainstGivenCA) {
  auto pki = test::MakeTestPki({"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(pki.has_value()) << pki.error().Message();
  FakeServer srv(FakeServerOptions{.tls = pki->server});
  srv.Route("GET", "/s", FakeResponse::Text(200, "secure"));

  ClientOptions trusting = Fast();
  trusting.tls.extra_root_pem = pki->ca_cert_pem;
  for (std::string host : {"localhost", "127.0.0.1"}) {
    // A new client for each host starts with an empty pool, so every pass goes through its own
    // handshake and name check.
    Client client(trusting);
    auto r = client.DoBuffered(Background(), {.url = srv.URL(host) + "/s"}, 64);
    ASSERT_TRUE(r.has_value()) << host << ": " << r.error().Message();
    EXPECT_EQ(r->body, "secure");
  }
  // Starts from the trusting options and so keeps the test CA. The request then succeeds only if
  // that CA is enough without the system store and the server can speak TLS 1.3.
  ClientOptions only = trusting;
  only.tls.only_extra_roots = true;
  only.tls.min_version = kTLSVersion13;
  {
    Client client(only);
    auto r = client.DoBuffered(Background(), {.url = srv.URL("localhost") + "/s"}, 64);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }

  // Without the CA the system store does not know the certificate.
  Client stranger(Fast());
  auto refused = stranger.DoBuffered(Background(), {.url = srv.URL("localhost") + "/s"}, 64);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(KindOf(refused.error()), TransportErrorKind::kTLS) << refused.error().Message();
  EXPECT_NE(refused.error().Message().find("certificate verify failed"), std::string::npos);
  // Two requests came from the loop over host names and one from the client that trusts only the
  // extra root.
  EXPECT_EQ(srv.RequestsTo("/s").size(), 3u);  // the refused one never sent its request
}

TEST(HttpClientTest, HTTPSRefusesWrongHostName) {
  auto pki = test::MakeTestPki({"other.example"}, {});
  ASSERT_TRUE(pki.has_value());
  FakeServer srv(FakeServerOptions{.tls = pki->server});
  srv.Route("GET", "/s", FakeResponse::Text(200, "secure"));
  ClientOptions o = Fast();
  o.tls.extra_root_pem = pki->ca_cert_pem;
  Client client(o);
  for (std::string host : {"localhost", "127.0.0.1"}) {
    auto r = client.DoBuffered(Background(), {.url = srv.URL(host) + "/s"}, 64);
    ASSERT_FALSE(r.has_value()) << host;
    EXPECT_EQ(KindOf(r.error()), TransportErrorKind::kTLS) << r.error().Message();
  }
}

TEST(HttpClientTest, HTTPSKeepsConnectionsAliveAndHonoursClassicKeyShare) {
  auto pki = test::MakeTestPki({"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(pki.has_value());
  FakeServer srv(FakeServerOptions{.tls = pki->server});
  srv.Route("GET", "/s", FakeResponse::Text(200, "secure"));
  ClientOptions o = Fast();
  o.tls.extra_root_pem = pki->ca_cert_pem;
  o.tls.classic_key_share = true;
  Client client(o);
  for (int i = 0; i < 3; ++i) {
    auto r = client.DoBuffered(Background(), {.url = srv.URL("localhost") + "/s"}, 64);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  auto reqs = srv.RequestsTo("/s");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_TRUE(reqs[0].tls);
  EXPECT_EQ(reqs[0].remote_addr, reqs[2].remote_addr);  // one TLS connection for all three

  struct Case {
    const char* value;
    bool on;
  };
  const std::string var(kClassicKeyShareEnv);
  // Starts with the variable unset, whatever the machine has. var is declared first and so
  // outlives this object, which keeps the c_str() pointer valid throughout.
  test::ScopedEnv restore({{var.c_str(), std::nullopt}});
  // Being set is not enough to switch the option on: an empty value and "0" both count as off.
  for (const Case& c : {Case{"", false}, Case{"0", false}, Case{"1", true}, Case{"yes", true}}) {
    restore.Set(var, c.value);
    EXPECT_EQ(ClassicKeyShareFromEnv(), c.on) << c.value;
  }
  restore.Set(var, std::nullopt);
  EXPECT_FALSE(ClassicKeyShareFromEnv());
}

TEST(HttpClientTest, ServesManyThreadsAtOnce) {
  FakeServer srv;
  // The answer repeats the path, and each thread asks for paths of its own, so an answer handed to
  // the wrong caller is not counted as a success.
  srv.RoutePrefix("GET", "/n/", [](const test::RecordedRequest& r) { return FakeResponse::Text(200, r.path); });
  Client client(Fast());
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  // Up to eight connections are in use at once while the default keeps two idle per host, so the
  // threads also contend for the pool and its limit.
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads are running; the rest
    // is captured by reference and stays alive until the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string path = fmt::format("/n/{}-{}", t, i);
        auto r = client.DoBuffered(Background(), {.url = srv.URL() + path}, 64);
        if (r && r->body == path) ok++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 40);
}

TEST(HttpClientTest, HTTPSThroughConnectTunnel) {
  auto pki = test::MakeTestPki({"api.kelm.test"}, {});
  ASSERT_TRUE(pki.has_value());
  FakeServer srv(FakeServerOptions{.tls = pki->server});
  srv.Route("GET", "/tunnelled", FakeResponse::Text(200, "through"));
  test::LoopbackTunnelProxy proxy;
  ClientOptions o = Fast();
  // Fast() turns proxies off, which would make the client ignore the one set on the next line.
  o.no_proxy = false;
  o.proxy = ProxyConfig{.https_proxy = proxy.URL()};
  o.tls.extra_root_pem = pki->ca_cert_pem;
  {
    Client client(o);
    // The client never has to resolve this name: it passes it to the proxy in the CONNECT line.
    // The certificate is still checked against api.kelm.test, because TLS runs through the tunnel
    // to the server itself.
    std::string url = "https://api.kelm.test:" + std::to_string(srv.Port()) + "/tunnelled";
    for (int i = 0; i < 2; ++i) {
      auto r = client.DoBuffered(Background(), {.url = url}, 64);
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(r->body, "through");
    }
  }
  auto heads = proxy.Heads();
  ASSERT_EQ(heads.size(), 1u);  // the tunnel is kept alive for the second request
  EXPECT_TRUE(heads[0].starts_with("CONNECT api.kelm.test:" + std::to_string(srv.Port()) + " HTTP/1.1\r\n"))
      << heads[0];
  auto reqs = srv.RequestsTo("/tunnelled");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].tls);
  EXPECT_EQ(reqs[0].Header("Host"), "api.kelm.test:" + std::to_string(srv.Port()));
}

TEST(HttpClientTest, ClassifiesConnectFailures) {
  Client client(Fast());
  struct Case {
    std::string url;
    TransportErrorKind kind;
    std::string text;
  };
  // The top-level name .invalid is reserved and never resolves, so these lookups fail on any
  // network. The https row shows that a failed lookup is reported as DNS and not as a TLS failure.
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(test::DeadLoopbackPort()) + "/x", TransportErrorKind::kRefused, "connection refused"},
      {"http://no-such-host.invalid/x", TransportErrorKind::kDNS, "no such host"},
      {"https://no-such-host.invalid/x", TransportErrorKind::kDNS, "no such host"},
  };
  for (const auto& c : cases) {
    auto r = client.Do(Background(), {.url = c.url});
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(KindOf(r.error()), c.kind) << r.error().Message();
    EXPECT_NE(r.error().Message().find(c.text), std::string::npos) << r.error().Message();
  }
  // Malformed or unsupported addresses fail before any connection.
  for (std::string bad : {"ftp://h/x", "/relative/path", "http:///nohost", "http://h/a b"}) {
    // In turn: an unsupported scheme, no scheme at all, an empty host and a raw space in the path.
    auto r = client.Do(Background(), {.url = bad});
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_FALSE(KindOf(r.error()).has_value()) << bad << ": " << r.error().Message();
  }
}

TEST(HttpClientTest, PhaseLimits) {
  FakeServer srv;
  // The server would answer only after 30 s, so an answer that ends sooner
  // with a timeout was ended by the limit, however slow this machine is.
  srv.Route("GET", "/slow-headers", {.body = "late", .delay = 30s});
  // 40 bytes at one per 750 ms take about 30 s, so the headers arrive early while the 150 ms limit
  // runs out in the middle of the body.
  srv.Route("GET", "/slow-body", {.body = std::string(40, 'b'), .trickle_bytes = 1, .trickle_delay = 750ms});
  // Connections to this port are made but no TLS answer follows, so an https request hangs in the
  // handshake until a limit ends it.
  test::SilentLoopbackListener silent;

  struct Case {
    std::string name, url;
    ClientOptions opts;
    TransportErrorKind kind;
    bool read_body;
  };
  // Each of these sets one short limit and leaves the others at the hang guard, so the kind of the
  // error tells which limit fired. The handshake's own limit gives kTLSHandshakeTimeout, while the
  // connect limit gives kTimeout even when it runs out during the handshake.
  ClientOptions header_limit = Fast();
  header_limit.response_header_timeout = 50ms;
  ClientOptions whole_limit = Fast();
  whole_limit.timeout = 150ms;
  ClientOptions tls_limit = Fast();
  tls_limit.tls_handshake_timeout = 50ms;
  ClientOptions connect_limit = Fast();
  connect_limit.connect_timeout = 50ms;  // covers the TLS handshake too
  std::vector<Case> cases = {
      {"response headers", srv.URL() + "/slow-headers", header_limit, TransportErrorKind::kTimeout, false},
      {"whole request before headers", srv.URL() + "/slow-headers", whole_limit, TransportErrorKind::kTimeout,
       false},
      {"whole request during body", srv.URL() + "/slow-body", whole_limit, TransportErrorKind::kTimeout, true},
      {"tls handshake", "https://127.0.0.1:" + std::to_string(silent.port()) + "/", tls_limit,
       TransportErrorKind::kTLSHandshakeTimeout, false},
      {"connect covering tls", "https://127.0.0.1:" + std::to_string(silent.port()) + "/", connect_limit,
       TransportErrorKind::kTimeout, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(c.opts);
    auto start = std::chrono::steady_clock::now();
    Error err;
    auto r = client.Do(Background(), {.url = c.url});
    if (!r) {
      err = r.error();
    } else {
      // read_body allows an answer here but does not demand one. On a slow machine the 150 ms may
      // pass before the headers are in; the error then comes from Do and must be of the same kind.
      ASSERT_TRUE(c.read_body) << "answer arrived despite the limit";
      auto body = r->ReadAll(1024);
      ASSERT_FALSE(body.has_value());
      err = body.error();
    }
    EXPECT_EQ(KindOf(err), c.kind) << err.Message();
    EXPECT_TRUE(As<TransportError>(err)->Timeout());
    // Half of the server's 30 s, so passing means that the limit ended the wait and not the
    // server.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  }
}

// Beast throws, from inside the read, on a field its container cannot hold
// (over 65,533 bytes); the client reports that as it reports a header over
// its limit, and goes on working.
TEST(HttpClientTest, AnswerHeadersOverTheLimitsAreNetworkErrors) {
  FakeServer srv;
  // 65,533 bytes is the longest value that still fits, and this route has to succeed; /value goes
  // two bytes over it.
  srv.Route("GET", "/longest", {.headers = {{"X-Long", std::string(65533, 'a')}}, .body = "ok"});
  srv.Route("GET", "/value", {.headers = {{"X-Long", std::string(65535, 'a')}}, .body = "ok"});
  srv.Route("GET", "/name", {.headers = {{std::string(70000, 'N'), "v"}}, .body = "ok"});
  test::Fields many;
  // Each value fits on its own, but 20 of 60,000 bytes make 1,200,000, which is over the default
  // total of 1 << 20 = 1,048,576. This route therefore meets the client's own limit and not that
  // of a single field.
  for (int i = 0; i < 20; ++i) many.push_back({"X-Part-" + std::to_string(i), std::string(60000, 'p')});
  srv.Route("GET", "/header", {.headers = many, .body = "ok"});
  Client client(Fast());
  for (const char* path : {"/value", "/name", "/header"}) {
    SCOPED_TRACE(path);
    auto r = client.DoBuffered(Background(), {.url = srv.URL() + path}, 1024);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(KindOf(r.error()), TransportErrorKind::kOffline) << r.error().Message();
    // All three causes must give the same text, whether the field container or the total limit was
    // exceeded.
    EXPECT_EQ(r.error().Message(), "read response headers: header limit exceeded");
    // Run after each failure on the same client, to show that the failed read left it usable.
    auto longest = client.DoBuffered(Background(), {.url = srv.URL() + "/longest"}, 1024);
    ASSERT_TRUE(longest.has_value()) << longest.error().Message();
    EXPECT_EQ(longest->headers.Get("X-Long").size(), 65533u);
    EXPECT_EQ(longest->body, "ok");
  }
}

#ifndef _WIN32
// Each connection's io_context needs descriptors of its own; without them
// its construction throws, which must come back as an error.
TEST(HttpClientDeathTest, OutOfDescriptorsIsAnError) {
  if (test::kSanitizerNeedsDescriptors) {
    GTEST_SKIP() << "the sanitizer runtime needs free descriptors for its own checks";
  }
  // In this style the child starts the test program afresh and runs this test up to the statement
  // below, instead of carrying on from a fork of a process that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeServer srv;
  srv.Route("GET", "/", {.body = "ok"});
  const std::string url = srv.URL() + "/";
  // The statement runs in a child process, so the lowered limit and the used-up descriptors do not
  // touch other tests. A soft limit of 256 keeps the dup loop short; once dup fails, none is left
  // for the client. The child exits with 0 only for an error of kind kOffline and with 3
  // otherwise, and _Exit skips the exit handlers and static destructors.
  EXPECT_EXIT(
      {
        rlimit lim{};
        getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = 256;
        setrlimit(RLIMIT_NOFILE, &lim);
        while (dup(0) >= 0) {
        }
        Client client(Fast());
        auto r = client.DoBuffered(Background(), {.url = url}, 1024);
        std::_Exit(!r.has_value() && KindOf(r.error()) == TransportErrorKind::kOffline ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

TEST(HttpClientTest, PerRequestTimeoutOverridesClient) {
  FakeServer srv;
  srv.Route("GET", "/slow", {.body = "late", .delay = 200ms});
  ClientOptions o = Fast();
  o.timeout = 50ms;
  Client client(o);
  Request req{.url = srv.URL() + "/slow"};
  // The request sets no limit of its own, so the client's 50 ms applies and runs out before the
  // 200 ms answer. The same request passes below once it carries a longer one.
  EXPECT_FALSE(client.DoBuffered(Background(), req, 64).has_value());
  req.timeout = test::kHangGuard;
  auto r = client.DoBuffered(Background(), req, 64);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->body, "late");
}

TEST(HttpClientTest, AReusedConnectionKeepsEachRequestsOwnLimit) {
  // Requests in turn on one pooled connection, each with its own limit: a
  // limit of an earlier request neither cuts a later one short nor stands
  // in for a shorter one of its own.
  // The first limit is met, so it must leave a loaded machine time to
  // answer; the second request is answered only once that limit has passed.
  constexpr Duration kFirstLimit = 3s;
  // Written by the test thread and read by the server's handler, hence atomic. It is declared
  // before srv because the handler holds a reference to it and must not outlive it.
  std::atomic<std::chrono::steady_clock::rep> firstLimitEnds{0};
  FakeServer srv;
  srv.Route("GET", "/now", FakeResponse::Text(200, "now"));
  srv.RouteFunc("GET", "/late", [&](const test::RecordedRequest&) {
    // The event this answer waits for is the first limit's time passing.
    const std::chrono::steady_clock::time_point ends{std::chrono::steady_clock::duration(firstLimitEnds.load())};
    // The extra 300 ms lets a timer left over from the first request fire while this one is still
    // waiting, which would cut it short and fail the step.
    std::this_thread::sleep_until(ends + 300ms);
    return FakeResponse::Text(200, "late");
  });
  srv.Route("GET", "/never", {.body = "never", .delay = 30s});
  struct Step {
    std::string path;
    Duration limit;
    bool ok;
  };
  const std::vector<Step> steps = {
      {"/now", kFirstLimit, true},          // a short limit, met
      {"/late", test::kHangGuard, true},    // answered after the first limit passed
      {"/now", test::kHangGuard, true},     // a long limit, met
      {"/never", 100ms, false},             // a shorter limit than the one before
  };
  Client client(Fast());
  for (const Step& s : steps) {
    SCOPED_TRACE(s.path);
    const auto start = std::chrono::steady_clock::now();
    // Set before the first request goes out, since the handler of /late reads it during the second
    // step. Only the first step, recognised by its address, may set it.
    if (&s == &steps.front()) firstLimitEnds = (start + kFirstLimit).time_since_epoch().count();
    auto r = client.DoBuffered(Background(), {.url = srv.URL() + s.path, .timeout = s.limit}, 64);
    ASSERT_EQ(r.has_value(), s.ok) << (r ? r->body : r.error().Message());
    if (!r) {
      EXPECT_TRUE(As<TransportError>(r.error())->Timeout()) << r.error().Message();
      EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    }
  }
  const auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), steps.size());
  // The limits are tested on a reused connection only if all four requests came over the same one;
  // with a new connection each, no earlier timer could interfere.
  for (const auto& q : reqs) EXPECT_EQ(q.remote_addr, reqs[0].remote_addr);
}

TEST(HttpClientTest, CancellationAndContextDeadline) {
  FakeServer srv;
  // 100 bytes in steps of 10 every 40 ms take close to 400 ms, which leaves time to cancel, or to
  // reach a 60 ms deadline, in the middle of the body.
  srv.Route("GET", "/trickle", {.body = std::string(100, 'c'), .trickle_bytes = 10, .trickle_delay = 40ms});
  Client client(Fast());

  // Cancelled from another thread while the body is being read.
  auto [ctx, cancel] = WithCancel(Background());
  auto resp = client.Do(ctx, {.url = srv.URL() + "/trickle"});
  ASSERT_TRUE(resp.has_value());
  std::atomic<int> chunks{0};
  // Waits for the first chunk, so the cancellation falls while the body is being read and not
  // before. The thread gets its own copy of cancel.
  std::thread canceller([&, cancel = cancel] {
    while (chunks.load() < 1) std::this_thread::sleep_for(1ms);
    cancel();
  });
  std::string got;
  auto st = resp->ReadBody([&](std::string_view c) -> Status {
    got.append(c);
    chunks++;
    return {};
  });
  // Must come before the assertions: a failed ASSERT returns from the test, and destroying a
  // thread that was not joined ends the whole program.
  canceller.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(KindOf(st.error()), TransportErrorKind::kCanceled) << st.error().Message();
  EXPECT_TRUE(Is(st.error(), ErrCanceled()));
  EXPECT_LT(got.size(), 100u);

  // A context deadline counts as a timeout and keeps its sentinel.
  auto [short_ctx, short_cancel] = WithTimeout(Background(), 60ms);
  auto r = client.DoBuffered(short_ctx, {.url = srv.URL() + "/trickle"}, 1024);
  short_cancel();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(KindOf(r.error()), TransportErrorKind::kTimeout);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded()));

  // An already cancelled context fails before connecting.
  auto [done_ctx, done_cancel] = WithCancel(Background());
  done_cancel();
  srv.ClearRequests();
  auto never = client.Do(done_ctx, {.url = srv.URL() + "/trickle"});
  ASSERT_FALSE(never.has_value());
  EXPECT_TRUE(Is(never.error(), ErrCanceled()));
  EXPECT_EQ(srv.RequestCount(), 0u);
}

TEST(HttpClientTest, BodyCutShortIsATransportError) {
  FakeServer srv;
  srv.Route("GET", "/cut", {.body = std::string(1000, 'z'), .drop_after = 100});
  Client client(Fast());
  auto r = client.Do(Background(), {.url = srv.URL() + "/cut"});
  ASSERT_TRUE(r.has_value());
  // The limit is well above the 1000 bytes of the full body, so the error can only come from the
  // connection ending after 100.
  auto body = r->ReadAll(4096);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(KindOf(body.error()), TransportErrorKind::kOffline) << body.error().Message();
  // The count remains readable after a failed read and covers the bytes that did arrive.
  EXPECT_EQ(r->BytesRead(), 100);
}

TEST(HttpClientTest, DialHookSeesAndMayRefuseAddresses) {
  FakeServer srv;
  srv.Route("GET", "/h", FakeResponse::Text(200, "hooked"));
  std::vector<std::string> seen;
  ClientOptions o = Fast();
  o.dial_hook = [&](std::string_view host, std::string_view port,
                    const std::vector<IPAddr>& addrs) -> Result<std::vector<IPAddr>> {
    seen.push_back(std::string(host) + " " + std::string(port));
    for (const auto& a : addrs) seen.push_back(a.String());
    return addrs;
  };
  Client client(o);
  auto ok = client.DoBuffered(Background(), {.url = srv.URL("localhost") + "/h"}, 64);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], "localhost " + std::to_string(srv.Port()));
  EXPECT_NE(std::find(seen.begin(), seen.end(), "127.0.0.1"), seen.end());

  // Static because the hook below captures nothing and can still name it. Is() must find this very
  // error inside the TransportError that Do returns.
  static const Error refusal = Error::New("endpoint resolved to a non-public address");
  ClientOptions strict = Fast();
  strict.dial_hook = [](std::string_view, std::string_view, const std::vector<IPAddr>&) -> Result<std::vector<IPAddr>> {
    return Fail(refusal);
  };
  Client refusing(strict);
  srv.ClearRequests();
  auto no = refusing.Do(Background(), {.url = srv.URL() + "/h"});
  ASSERT_FALSE(no.has_value());
  EXPECT_TRUE(Is(no.error(), refusal));
  EXPECT_TRUE(As<TransportError>(no.error())->Op().starts_with("dial"));
  EXPECT_EQ(srv.RequestCount(), 0u);

  // The hook decides which addresses are tried and in what order; one that
  // refuses the connection is skipped for the next. (The fake server listens
  // on 127.0.0.1 only, so 127.0.0.2 refuses.)
  struct Case {
    std::vector<std::string> order;
    bool ok;
  };
  const Case cases[] = {
      {{"127.0.0.2", "127.0.0.1"}, true},
      {{"127.0.0.1", "127.0.0.2"}, true},
      {{"127.0.0.2"}, false},
  };
  for (const auto& c : cases) {
    ClientOptions o2 = Fast();
    // Ignores the addresses found for localhost and returns those of the current row. Each string
    // is parsed without a check, so the table may hold only valid addresses.
    o2.dial_hook = [&](std::string_view, std::string_view, const std::vector<IPAddr>&) -> Result<std::vector<IPAddr>> {
      std::vector<IPAddr> out;
      for (const auto& a : c.order) out.push_back(*IPAddr::Parse(a));
      return out;
    };
    // A new client for each row has no idle connection, so the hook has to be asked every time.
    Client rewritten(o2);
    auto via = rewritten.DoBuffered(Background(), {.url = srv.URL("localhost") + "/h"}, 64);
    EXPECT_EQ(via.has_value(), c.ok) << c.order.front();
    if (!c.ok) {
      EXPECT_EQ(KindOf(via.error()), TransportErrorKind::kRefused) << via.error().Message();
    }
  }
}

TEST(HttpClientTest, RefusesHeaderInjection) {
  FakeServer srv;
  Client client(Fast());
  Request req{.url = srv.URL() + "/x"};
  // Written out unchecked, the CR LF would end this field and make X-Injected a header of its own.
  // Set takes the value; it is Do that refuses it, before anything is sent.
  req.headers.Set("X-Evil", "a\r\nX-Injected: 1");
  EXPECT_FALSE(client.Do(Background(), req).has_value());
  Request bad_name{.url = srv.URL() + "/x"};
  bad_name.headers.Set("Bad Name", "v");
  EXPECT_FALSE(client.Do(Background(), bad_name).has_value());
  EXPECT_EQ(srv.RequestCount(), 0u);
}

TEST(HttpClientTest, ProxyChosenOrSkipped) {
  FakeServer proxy(FakeServerOptions{.proxy = true});
  proxy.Route("GET", "/via", FakeResponse::Text(200, "from proxy"));
  FakeServer direct;
  // The same path as on the proxy but with a different body, so the answer tells which way the
  // request went.
  direct.Route("GET", "/via", FakeResponse::Text(200, "direct"));

  ProxyConfig cfg;
  cfg.http_proxy = proxy.URL();
  cfg.https_proxy = "http://user:p%40ss@" + proxy.HostPort();
  ClientOptions o = Fast();
  o.no_proxy = false;
  o.proxy = cfg;
  Client client(o);

  // Plain http through a proxy: absolute-form request to the proxy.
  auto r = client.DoBuffered(Background(), {.url = "http://api.kelm.test:8080/via?q=1"}, 64);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->body, "from proxy");
  auto at_proxy = proxy.RequestsTo("/via");
  ASSERT_EQ(at_proxy.size(), 1u);
  EXPECT_TRUE(at_proxy[0].absolute_form);
  // A proxy needs the full URL to know where to go, so the request line carries scheme, host and
  // port as well as path and query. Host still names the target, not the proxy.
  EXPECT_EQ(at_proxy[0].target, "http://api.kelm.test:8080/via?q=1");
  EXPECT_EQ(at_proxy[0].Header("Host"), "api.kelm.test:8080");

  // https through a proxy: a CONNECT for host:port, with the proxy's
  // credentials.
  auto s = client.Do(Background(), {.url = "https://api.kelm.test/secure"});
  auto connects = proxy.ConnectRequests();
  ASSERT_EQ(connects.size(), 1u);
  // The URL names no port, but CONNECT needs one, so the https default is filled in.
  EXPECT_EQ(connects[0].target, "api.kelm.test:443");
  EXPECT_EQ(connects[0].Header("Proxy-Authorization"), "Basic dXNlcjpwQHNz");  // user:p@ss
  if (!s) {
    // The proxy refuses tunnels off this machine; that refusal is a transport failure.
    EXPECT_TRUE(KindOf(s.error()).has_value()) << s.error().Message();
  }

  // Loopback targets and NO_PROXY matches go direct.
  cfg.no_proxy = "skip.kelm.test";
  // o holds its own copy of the settings, so the changed cfg has to be assigned again before the
  // next client is built.
  o.proxy = cfg;
  Client skipping(o);
  proxy.ClearRequests();
  auto d = skipping.DoBuffered(Background(), {.url = direct.URL() + "/via"}, 64);
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->body, "direct");
  auto skipped = skipping.Do(Background(), {.url = "http://skip.kelm.test:1/via"});
  ASSERT_FALSE(skipped.has_value());
  // A proxied request would leave the lookup to the proxy, so a DNS failure here shows that the
  // client tried to reach the host directly.
  EXPECT_EQ(KindOf(skipped.error()), TransportErrorKind::kDNS);  // tried to resolve it itself
  EXPECT_EQ(proxy.RequestCount(), 0u);

  // no_proxy ignores every proxy setting.
  ClientOptions none = o;
  // none still carries the explicit proxy settings copied from o, so this checks that the switch
  // overrides those and not just the environment.
  none.no_proxy = true;
  Client unproxied(none);
  auto n = unproxied.Do(Background(), {.url = "http://api.kelm.test:8080/via"});
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(KindOf(n.error()), TransportErrorKind::kDNS);
  EXPECT_EQ(proxy.RequestCount(), 0u);
}

}  // namespace
}  // namespace http_client_test
}  // namespace kelm::net
