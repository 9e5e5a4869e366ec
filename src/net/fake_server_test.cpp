// Tests of the test doubles in tests/support: FakeServer, the multipart
// reader and the throwaway certificates. Clients here are deliberately
// independent of the project's own HTTP client (raw sockets, OpenSSL's C API,
// Beast's synchronous websocket) so a fault in one cannot hide one in the
// other.

#include "support/fake_server.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/multipart_form.h"
#include "support/raw_http.h"
#include "support/test_latch.h"
#include "support/test_tls.h"

namespace kelm::test {
namespace fake_server_test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Drives FakeServer over loopback sockets and checks both what the client receives and what the
// server recorded. Most tests script routes first, send requests through RawRequest, RawConn,
// TlsGet or WsClient, then compare the answers with the server's log. RawRequest returns the
// complete answer; tests that must act while an answer is pending hold a RawConn and send the text
// built by Get, whose extra argument is whole header lines, each ending in CRLF. The multipart
// tests call the parser directly, and one feeds it a recorded upload.
std::string Get(std::string_view target, std::string_view extra = {}) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: t\r\n{}\r\n", target, extra);
}

TEST(FakeServer, ScriptedRoutes) {
  FakeServer srv;
  srv.Route("GET", "/static", FakeResponse::Json(200, R"({"ok":true})"));
  // An empty method matches every method, which the DELETE row below relies on.
  srv.Route("", "/any", FakeResponse::Text(202, "any"));
  srv.RouteSequence("POST", "/flaky", {FakeResponse::Text(503, "busy"), FakeResponse::Text(200, "fine")});
  srv.RouteFunc("GET", "/echo", [](const RecordedRequest& r) {
    return FakeResponse::Text(200, r.raw_query + "|" + r.Header("X-Who"));
  });
  srv.RoutePrefix("", "/files/", [](const RecordedRequest& r) { return FakeResponse::Text(200, "file " + r.path); });
  srv.Route("GET", "/static2", FakeResponse::Text(200, "old"));
  srv.Route("GET", "/static2", FakeResponse::Text(200, "new"));  // replaces

  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/static", {}, 200, R"({"ok":true})"},
      {"DELETE", "/any", {}, 202, "any"},
      {"POST", "/flaky", {}, 503, "busy"},
      {"POST", "/flaky", {}, 200, "fine"},
      {"POST", "/flaky", {}, 200, "fine"},  // the last answer repeats
      {"GET", "/echo?a=1&b=2", {{"X-Who", "me"}}, 200, "a=1&b=2|me"},
      {"PUT", "/files/x/y.txt", {}, 200, "file /files/x/y.txt"},
      {"GET", "/static2", {}, 200, "new"},
      {"POST", "/static", {}, 404, "404 page not found\n"},
      {"GET", "/nothing", {}, 404, "404 page not found\n"},
  };
  // The rows must run in this order: each POST to /flaky uses up one step of its sequence, giving
  // 503, 200 and then 200 again. A known path with the wrong method, POST /static, is a 404 and
  // not a 405.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = RawRequest(srv.Port(), c.method, c.target, c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
  auto r = RawRequest(srv.Port(), "GET", "/static");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Content-Type"), "application/json");
}

TEST(FakeServer, RecordsRequests) {
  FakeServer srv;
  srv.Route("POST", "/v1/items", FakeResponse::Text(201, "made"));
  // The requests come from a second thread so that WaitForRequests can be seen waiting for them.
  // One thread sends both in turn, so the POST is the first entry in the log.
  std::thread client([&] {
    (void)RawRequest(srv.Port(), "POST", "/v1/items?x=%2F&y=", {{"Authorization", "Bearer t0k"}}, "{\"a\":1}");
    (void)RawRequest(srv.Port(), "GET", "/elsewhere");
  });
  ASSERT_TRUE(srv.WaitForRequests(2));
  client.join();
  auto all = srv.Requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].method, "POST");
  EXPECT_EQ(all[0].path, "/v1/items");
  // The query is recorded undecoded: %2F stays as sent and the empty y keeps its equals sign.
  EXPECT_EQ(all[0].raw_query, "x=%2F&y=");
  EXPECT_EQ(all[0].target, "/v1/items?x=%2F&y=");
  // Sent as "Authorization" and asked for in lower case: header names match without regard to
  // case.
  EXPECT_EQ(all[0].Header("authorization"), "Bearer t0k");
  EXPECT_EQ(all[0].body, "{\"a\":1}");
  EXPECT_FALSE(all[0].tls);
  EXPECT_FALSE(all[0].absolute_form);
  EXPECT_EQ(srv.RequestsTo("/elsewhere").size(), 1u);
  srv.ClearRequests();
  EXPECT_EQ(srv.RequestCount(), 0u);
  // Clearing also resets what WaitForRequests counts, so the two earlier requests no longer
  // satisfy it. This wait runs its full time, hence the short limit.
  EXPECT_FALSE(srv.WaitForRequests(1, 20ms));
}

TEST(FakeServer, DelayBeforeHeaders) {
  FakeServer srv;
  FakeResponse slow = FakeResponse::Text(200, "late");
  // Long enough that the steps below end before it on a loaded machine.
  slow.delay = 3s;
  srv.Route("GET", "/slow", slow);
  srv.Route("GET", "/fast", FakeResponse::Text(200, "fast"));
  // The slow request needs a raw connection: RawRequest would block until the answer, leaving no
  // time to look at the silence before it.
  RawConn c;
  ASSERT_TRUE(c.Connect(srv.Port()));
  ASSERT_TRUE(c.Send(Get("/slow")));
  EXPECT_EQ(c.ReadSome(50ms), "");  // nothing yet, not even the status line
  // Other connections are answered meanwhile: the fast answer comes while
  // the slow one is still held back.
  auto fast = RawRequest(srv.Port(), "GET", "/fast");
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body, "fast");
  EXPECT_EQ(c.ReadSome(1ms), "");
  // Waits out what is left of the 3 s delay, then reads the whole answer on the same connection.
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "late");
}

TEST(FakeServer, TrickledAndChunkedBodies) {
  FakeServer srv;
  FakeResponse trickle = FakeResponse::Text(200, "aaaabbbbcc");
  // The 10 bytes go out in pieces of 4, 4 and 2, each as one chunk, with a pause between them long
  // enough to look at the first piece alone.
  trickle.trickle_bytes = 4;
  trickle.trickle_delay = 100ms;
  trickle.chunked = true;
  srv.Route("GET", "/trickle", trickle);
  RawConn c;
  ASSERT_TRUE(c.Connect(srv.Port()));
  ASSERT_TRUE(c.Send(Get("/trickle")));
  std::string first = c.ReadUntil("aaaa", kHangGuard);
  EXPECT_THAT(first, HasSubstr("Transfer-Encoding: chunked"));
  // In chunked coding the size is in hex, on a line before the data, and a CRLF follows the data.
  // The check expects that CRLF to have arrived with the marker.
  EXPECT_THAT(first, HasSubstr("4\r\naaaa\r\n"));
  EXPECT_THAT(first, ::testing::Not(HasSubstr("bbbb")));
  std::string rest = c.ReadUntil("0\r\n\r\n", kHangGuard);
  // ReadUntil goes on where the last call stopped. The chunk of size 0 with an empty line ends the
  // body.
  EXPECT_THAT(rest, HasSubstr("4\r\nbbbb\r\n2\r\ncc\r\n0\r\n\r\n"));
}

TEST(FakeServer, DroppedConnections) {
  FakeServer srv;
  FakeResponse mid = FakeResponse::Text(200, std::string(100, 'x'));
  // The header promises 100 bytes and the connection closes after 40, the way a broken download
  // looks to a client.
  mid.drop_after = 40;
  srv.Route("GET", "/mid", mid);
  FakeResponse none;
  none.drop = true;
  srv.Route("GET", "/none", none);
  FakeResponse lying = FakeResponse::Text(200, "short");
  // A scripted Content-Length is sent in place of the real length. The body has 5 bytes and all of
  // them go out, yet a client that believes the header waits for 45 more.
  lying.headers.push_back({"Content-Length", "50"});
  lying.drop_after = 5;
  srv.Route("GET", "/lying", lying);

  struct Case {
    std::string target;
    bool has_headers;
    size_t body_bytes;
  } cases[] = {{"/mid", true, 40}, {"/none", false, 0}, {"/lying", true, 5}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.target);
    RawConn c;
    ASSERT_TRUE(c.Connect(srv.Port()));
    ASSERT_TRUE(c.Send(Get(tc.target)));
    std::string got = c.ReadSome(2s);
    // The server must have closed its side; a connection that is merely quiet would fail here.
    EXPECT_TRUE(c.WaitClosed(100ms));
    size_t head_end = got.find("\r\n\r\n");
    if (!tc.has_headers) {
      EXPECT_EQ(got, "");
      continue;
    }
    // Without this stop, a missing header end would leave npos in the subtraction below and give a
    // meaningless count.
    ASSERT_NE(head_end, std::string::npos) << got;
    // What follows the header is the body: the total, less the header's length, less the 4 bytes
    // of the empty line that ends it.
    EXPECT_EQ(got.size() - head_end - 4, tc.body_bytes);
  }
  // The scripted Content-Length is what went out.
  RawConn c;
  ASSERT_TRUE(c.Connect(srv.Port()));
  ASSERT_TRUE(c.Send(Get("/lying")));
  EXPECT_THAT(c.ReadSome(2s), HasSubstr("Content-Length: 50\r\n"));
}

TEST(FakeServer, HandlersMayBlockWithoutStallingTheServer) {
  FakeServer srv;
  std::promise<void> go;
  // A shared future can be copied, so the handler holds its own copy by value.
  auto go_f = go.get_future().share();
  srv.RouteFunc("GET", "/wait", [go_f](const RecordedRequest&) {
    // The limit lets the handler end by itself if the test stops before go is set.
    go_f.wait_for(5s);
    return FakeResponse::Text(200, "waited");
  });
  srv.Route("GET", "/now", FakeResponse::Text(200, "now"));
  RawConn c;
  ASSERT_TRUE(c.Connect(srv.Port()));
  ASSERT_TRUE(c.Send(Get("/wait")));
  // The 1 s limit is shorter than the handler's 5 s, so a server that runs one handler at a time
  // fails here instead of passing late.
  auto now = RawRequest(srv.Port(), "GET", "/now", {}, {}, 1s);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->body, "now");
  go.set_value();
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "waited");
}

// Handlers that each wait for the others are all running at once: the
// server adds a worker whenever every worker is busy.
TEST(FakeServer, HandlersThatWaitForEachOtherAllRun) {
  constexpr int kCount = 6;
  FakeServer srv;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  // Each arrival wakes the others, and the sixth makes the condition true for all of them. If only
  // five could run at once, they would wait out their 10 s and answer "alone".
  srv.RoutePrefix("GET", "/meet/", [&](const RecordedRequest&) {
    std::unique_lock l(mu);
    ++arrived;
    cv.notify_all();
    bool met = cv.wait_for(l, 10s, [&] { return arrived == kCount; });
    return FakeResponse::Text(200, met ? "met" : "alone");
  });
  std::vector<std::future<std::optional<RawResponse>>> answers;
  for (int i = 0; i < kCount; ++i) {
    // std::launch::async matters: a deferred call would start only in get(), one after another,
    // and no handler would ever meet the others.
    answers.push_back(std::async(std::launch::async, [&, i] {
      return RawRequest(srv.Port(), "GET", fmt::format("/meet/{}", i), {}, {}, kHangGuard);
    }));
  }
  for (auto& a : answers) {
    auto r = a.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "met");
  }
}

// A handler that never returns would hold Stop, and with it the test
// program, until the runner's limit: Stop names it and ends the program.
void StopWithAStuckHandler() {
  FakeServer srv(FakeServerOptions{.handler_stop_limit = 100ms});
  // started tells the test that the handler is running; never is not counted down anywhere, which
  // is what keeps the handler stuck.
  Latch started(1);
  Latch never(1);
  srv.RouteFunc("POST", "/stuck", [&](const RecordedRequest&) {
    started.count_down();
    never.wait();
    return FakeResponse::Text(200, "");
  });
  RawConn c;
  if (!c.Connect(srv.Port()) || !c.Send("POST /stuck HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n")) {
    // Exit code 3 without the expected message also fails the death test, so a broken setup cannot
    // pass for the behaviour under test.
    std::_Exit(3);
  }
  // Stop must find the handler already running. Called earlier, it could find nothing to wait for
  // and return normally.
  started.wait();
  srv.Stop();
}

TEST(FakeServerDeathTest, StopNamesAHandlerThatNeverReturns) {
  // The threadsafe style runs the test binary anew for the child instead of continuing from a bare
  // fork, which matters because the statement starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(StopWithAStuckHandler(), "handlers still running at stop: POST /stuck;");
}

TEST(FakeServer, StopClosesEverything) {
  FakeServer srv;
  srv.Route("GET", "/", FakeResponse::Text(200, "x"));
  // Connected but silent: Stop has to close connections that never sent a request as well.
  RawConn idle;
  ASSERT_TRUE(idle.Connect(srv.Port()));
  // Read before Stop, so the late connection goes to the port that was really in use.
  int port = srv.Port();
  srv.Stop();
  EXPECT_TRUE(idle.WaitClosed(kHangGuard));
  RawConn late;
  EXPECT_FALSE(late.Connect(port));
  srv.Stop();  // again: harmless
}

// ---- proxy -----------------------------------------------------------------

TEST(FakeServer, ProxyTunnelsConnectToLoopbackOnly) {
  FakeServer origin;
  origin.Route("GET", "/through", FakeResponse::Text(200, "origin says hi"));
  FakeServerOptions po;
  po.proxy = true;
  FakeServer proxy(po);

  RawConn c;
  ASSERT_TRUE(c.Connect(proxy.Port()));
  ASSERT_TRUE(c.Send(fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nProxy-Authorization: Basic eDp5\r\n\r\n",
                                 origin.HostPort())));
  // Reads the proxy's answer up to its empty line, so that the next ReadResponse starts at the
  // origin's answer.
  std::string established = c.ReadUntil("\r\n\r\n", kHangGuard);
  EXPECT_THAT(established, ::testing::StartsWith("HTTP/1.1 200"));
  // Same connection, but the bytes now pass through the proxy to the origin, in the ordinary form
  // with a path only.
  ASSERT_TRUE(c.Send("GET /through HTTP/1.1\r\nHost: o\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "origin says hi");
  auto connects = proxy.ConnectRequests();
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].target, origin.HostPort());
  EXPECT_EQ(connects[0].Header("Proxy-Authorization"), "Basic eDp5");
  EXPECT_EQ(proxy.RequestCount(), 0u);  // tunnelled traffic is not the proxy's
  EXPECT_EQ(origin.RequestCount(), 1u);

  RawConn distant;
  ASSERT_TRUE(distant.Connect(proxy.Port()));
  // A target that is not loopback gets 403. Names under .invalid are reserved and never resolve,
  // so the test reaches no real host even if the check were gone.
  ASSERT_TRUE(distant.Send("CONNECT api.example.invalid:443 HTTP/1.1\r\nHost: api.example.invalid:443\r\n\r\n"));
  auto refused = distant.ReadResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
}

TEST(FakeServer, ProxyRecordsAbsoluteFormRequests) {
  FakeServerOptions po;
  po.proxy = true;
  FakeServer proxy(po);
  proxy.Route("GET", "/api/me", FakeResponse::Text(200, "via proxy"));
  // A plain request through a proxy carries the whole URL as its target. The route still matches
  // on the path alone, and the proxy answers from its own script without contacting the named
  // host.
  auto r = RawRequest(proxy.Port(), "GET", "http://service.example.invalid:8080/api/me?full=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "via proxy");
  auto reqs = proxy.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].absolute_form);
  // The target is kept as sent, while path and raw_query are the parts cut out of it.
  EXPECT_EQ(reqs[0].target, "http://service.example.invalid:8080/api/me?full=1");
  EXPECT_EQ(reqs[0].path, "/api/me");
  EXPECT_EQ(reqs[0].raw_query, "full=1");
}

TEST(FakeServer, ConnectRefusedWhenNotAProxy) {
  FakeServer srv;
  RawConn c;
  ASSERT_TRUE(c.Connect(srv.Port()));
  // Names the server's own address, a loopback target that a proxy would accept, so the 405 comes
  // from the missing proxy option.
  ASSERT_TRUE(c.Send(fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", srv.HostPort())));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  // The refused attempt does not show up among the CONNECT requests.
  EXPECT_TRUE(srv.ConnectRequests().empty());
}

// ---- multipart -------------------------------------------------------------

TEST(MultipartForm, ParsesFieldsAndFiles) {
  // The second part holds the hard cases: escaped quotes in the file name, a byte outside ASCII,
  // and a line that begins like the boundary but goes on with other text and is therefore data.
  std::string body =
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"title\"\r\n\r\n"
      "hello world\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".png\"\r\n"
      "Content-Type: image/png\r\n\r\n"
      "\x89PNG\r\n--XyZnot-a-boundary\r\n"
      "--XyZ--\r\n";
  auto parts = ParseMultipartForm("multipart/form-data; boundary=XyZ", body);
  ASSERT_TRUE(parts) << parts.error().Message();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "title");
  EXPECT_EQ((*parts)[0].filename, "");
  EXPECT_EQ((*parts)[0].data, "hello world");
  EXPECT_EQ((*parts)[1].name, "file");
  EXPECT_EQ((*parts)[1].filename, "a \"b\".png");
  EXPECT_EQ((*parts)[1].content_type, "image/png");
  // The CRLF before the closing boundary belongs to the boundary, not to the data, while the CRLF
  // inside the data is kept.
  EXPECT_EQ((*parts)[1].data, "\x89PNG\r\n--XyZnot-a-boundary");

  // Covers the looser forms: other letter case in the type, a quoted boundary with a space in it,
  // an unquoted name, and no CRLF after the closing boundary.
  auto quoted = ParseMultipartForm("Multipart/Form-Data; boundary=\"a b\"",
                                   "--a b\r\nContent-Disposition: form-data; name=x\r\n\r\n1\r\n--a b--");
  ASSERT_TRUE(quoted) << quoted.error().Message();
  ASSERT_EQ(quoted->size(), 1u);
  EXPECT_EQ((*quoted)[0].name, "x");
  EXPECT_EQ((*quoted)[0].data, "1");
}

TEST(MultipartForm, RejectsMalformedBodies) {
  // A well-formed part that ends in CRLF, so a boundary can follow it directly. The rows that use
  // it then fail for the one thing they break, not for the part itself.
  const std::string ok_part = "Content-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n";
  struct Case {
    std::string name, content_type, body, error;
  } cases[] = {
      {"not multipart", "application/json", "{}", "not a multipart"},
      {"no boundary", "multipart/form-data", "--x\r\n", "without boundary"},
      {"missing closing boundary", "multipart/form-data; boundary=x", "--x\r\n" + ok_part, "missing closing"},
      {"wrong start", "multipart/form-data; boundary=x", "junk\r\n--x\r\n" + ok_part + "--x--", "does not start"},
      {"not form-data", "multipart/form-data; boundary=x",
       "--x\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nv\r\n--x--", "not form-data"},
      {"bare LF after boundary", "multipart/form-data; boundary=x", "--x\n" + ok_part + "--x--", "CRLF"},
      {"data after close", "multipart/form-data; boundary=x", "--x\r\n" + ok_part + "--x--trailing", "after the closing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseMultipartForm(c.content_type, c.body);
    // Stops here on success, because error() below is only meaningful for a failed result.
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
  }
}

TEST(FakeServer, RecordedMultipartUpload) {
  FakeServer srv;
  srv.Route("POST", "/upload", FakeResponse::Text(200, "ok"));
  std::string body = "--b0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"log.txt\"\r\n"
                     "Content-Type: text/plain\r\n\r\nline1\nline2\r\n--b0--\r\n";
  auto r = RawRequest(srv.Port(), "POST", "/upload", {{"Content-Type", "multipart/form-data; boundary=b0"}}, body);
  ASSERT_TRUE(r);
  auto reqs = srv.RequestsTo("/upload");
  ASSERT_EQ(reqs.size(), 1u);
  // Form parses the recorded body using the recorded Content-Type, so this ties the server's log
  // to the parser tested above.
  auto form = reqs[0].Form();
  ASSERT_TRUE(form) << form.error().Message();
  ASSERT_EQ(form->size(), 1u);
  EXPECT_EQ((*form)[0].filename, "log.txt");
  // The bare LF inside the file survives: only a CRLF in front of a boundary is taken off.
  EXPECT_EQ((*form)[0].data, "line1\nline2");
}

// ---- TLS -------------------------------------------------------------------

// Connects with OpenSSL, trusting ca_pem (when not empty) and checking host.
// Returns the answer to one GET, or the handshake error text prefixed "ERR".
std::string TlsGet(int port, const std::string& ca_pem, const std::string& host, const std::string& path,
                   const std::string& extra_headers = "") {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // The new context starts with an empty trust store, so with peer checking on and no ca_pem every
  // server certificate is refused.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (!ca_pem.empty()) {
    BIO* bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    // The store takes its own reference to the certificate, so this function still has to free the
    // one it read.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
    X509_free(ca);
    BIO_free(bio);
  }
  RawConn c;
  std::string out;
  if (!c.Connect(port)) return "ERR connect";
  SSL* ssl = SSL_new(ctx);
  // SSL_set_fd does not take the descriptor over: SSL_free leaves it open, and c closes it when
  // the function returns.
  SSL_set_fd(ssl, c.fd());
  // Two separate settings: the first only tells the server which name is wanted, and the second is
  // the one the certificate is checked against.
  SSL_set_tlsext_host_name(ssl, host.c_str());
  SSL_set1_host(ssl, host.c_str());
  if (SSL_connect(ssl) != 1) {
    out = "ERR " + std::string(X509_verify_cert_error_string(SSL_get_verify_result(ssl)));
  } else {
    // By default the server is asked to close, which is what ends the read loop. extra_headers
    // takes the place of that line, as an upgrade needs its own Connection header.
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" +
                      (extra_headers.empty() ? "Connection: close\r\n" : extra_headers) + "\r\n";
    SSL_write(ssl, req.data(), static_cast<int>(req.size()));
    char buf[4096];
    int n;
    // An upgraded connection stays open: stop at the end of its header.
    while (out.find("101 Switching") == std::string::npos && (n = SSL_read(ssl, buf, sizeof buf)) > 0) {
      out.append(buf, static_cast<size_t>(n));
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  // OpenSSL keeps an error queue per thread. Entries left by a refused handshake could be taken
  // for errors of the next TLS call on this thread.
  ERR_clear_error();
  return out;
}

TEST(FakeServer, ServesTlsWithThrowawayCertificates) {
  auto pki = MakeTestPki({"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(pki) << pki.error().Message();
  EXPECT_THAT(pki->ca_cert_pem, HasSubstr("BEGIN CERTIFICATE"));
  EXPECT_THAT(pki->server.key_pem, HasSubstr("PRIVATE KEY"));
  FakeServerOptions o;
  o.tls = pki->server;
  FakeServer srv(o);
  srv.Route("GET", "/secure", FakeResponse::Text(200, "secret"));
  EXPECT_EQ(srv.URL("localhost"), "https://localhost:" + std::to_string(srv.Port()));

  struct Case {
    std::string name;
    bool trust_ca;
    std::string host;
    bool ok;
  } cases[] = {
      {"trusted CA, DNS name", true, "localhost", true},
      {"trusted CA, IP name", true, "127.0.0.1", true},
      {"untrusted CA", false, "localhost", false},
      {"name not in certificate", true, "other.test", false},
  };
  // Counted as a difference from this value, so the check does not depend on the counter starting
  // at 0.
  size_t failures_before = srv.TlsHandshakeFailures();
  size_t expected_failures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = TlsGet(srv.Port(), c.trust_ca ? pki->ca_cert_pem : "", c.host, "/secure");
    if (c.ok) {
      EXPECT_THAT(got, HasSubstr("secret"));
    } else {
      EXPECT_THAT(got, ::testing::StartsWith("ERR"));
      ++expected_failures;
    }
  }
  // The refused handshakes show up on the server's side too.
  for (int i = 0; i < 100 && srv.TlsHandshakeFailures() < failures_before + expected_failures; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(srv.TlsHandshakeFailures(), failures_before + expected_failures);
  auto reqs = srv.RequestsTo("/secure");
  // Two of the four cases complete the handshake. The refused ones never get as far as sending
  // their GET, so they leave no entry in the log.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].tls);

  // Websocket upgrades work over TLS too.
  srv.WebSocketRoute("/wss");
  std::string up = TlsGet(srv.Port(), pki->ca_cert_pem, "localhost", "/wss",
                          "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n");
  EXPECT_THAT(up, HasSubstr("101 Switching Protocols"));
  // RFC 6455 fixes how this value is computed from the key in the request, so a constant key gives
  // a constant answer.
  EXPECT_THAT(up, HasSubstr("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
  // The server's end of the upgrade is queued even though TlsGet has returned and closed its
  // connection by now.
  auto ws = srv.NextWebSocket();
  ASSERT_TRUE(ws);
  EXPECT_TRUE(ws->UpgradeRequest().tls);
}

// ---- websocket -------------------------------------------------------------

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// A websocket client whose reads run on a thread of its own once StartReading is called. mu guards
// pings, messages and read_error while that thread runs; after joining it, a test may read them
// directly. io is declared before ws because ws is built from it.
struct WsClient {
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws{io};
  std::mutex mu;
  std::vector<std::string> pings;
  std::vector<std::string> messages;
  boost::system::error_code read_error;
  std::thread reader;

  boost::system::error_code Connect(int port, const std::string& path, const std::string& token) {
    boost::system::error_code ec;
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (ec) return ec;
    // Must be set before the handshake, as the decorator edits the upgrade request. An empty token
    // sends no Authorization header at all.
    ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
      if (!token.empty()) req.set("Authorization", "Bearer " + token);
    }));
    // Beast calls this from inside a read, so on the reader thread once it runs, and the callback
    // takes mu itself.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      std::lock_guard l(mu);
      if (kind == websocket::frame_type::ping) pings.emplace_back(payload);
    });
    ws.handshake("127.0.0.1", path, ec);
    return ec;
  }
  // Reads on a thread of its own: pings are answered while reading.
  void StartReading() {
    reader = std::thread([this] {
      for (;;) {
        beast::flat_buffer b;
        boost::system::error_code ec;
        ws.read(b, ec);
        // Locked only after the read returns. Holding mu across the read would deadlock with the
        // control callback, which locks it during the read, and would block Messages while the
        // line is quiet.
        std::lock_guard l(mu);
        if (ec) {
          read_error = ec;
          return;
        }
        messages.push_back(beast::buffers_to_string(b.data()));
      }
    });
  }
  std::vector<std::string> Messages() {
    // Returns a copy made under the lock, so the caller can look through it while the reader goes
    // on adding.
    std::lock_guard l(mu);
    return messages;
  }
  // A std::thread must be joined before it is destroyed. Shutting the socket down makes the
  // blocked read fail, which ends the loop; a test that has already joined the reader skips all
  // this.
  ~WsClient() {
    if (reader.joinable()) {
      boost::system::error_code ign;
      ws.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ign);
      reader.join();
    }
  }
};

// Polls f every 2 ms until it holds or the limit passes. The last call after the loop counts a
// condition that came true during the final sleep.
template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = kHangGuard) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return f();
}

TEST(FakeServer, WebSocketExchange) {
  FakeServer srv;
  WebSocketRouteOptions wo;
  wo.required_headers = {{"Authorization", "Bearer good"}};
  srv.WebSocketRoute("/ws", wo);

  {
    WsClient bad;
    // Connect returns an error code, which is true when something failed; here the header has the
    // wrong token, and below the path has no route.
    EXPECT_TRUE(bad.Connect(srv.Port(), "/ws", "wrong"));  // refused: error set
  }
  {
    WsClient nowhere;
    EXPECT_TRUE(nowhere.Connect(srv.Port(), "/other", "good"));
  }
  // Refused upgrades are not counted as websockets.
  EXPECT_EQ(srv.WebSocketCount(), 0u);

  WsClient c;
  ASSERT_FALSE(c.Connect(srv.Port(), "/ws", "good"));
  auto s = srv.NextWebSocket();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->UpgradeRequest().Header("Authorization"), "Bearer good");
  // From here on the reader handles incoming frames; without it the ping sent below would get no
  // pong.
  c.StartReading();

  ASSERT_TRUE(s->SendText("{\"type\":\"hello\"}"));
  ASSERT_TRUE(s->SendText("second"));
  // SendText can return before the client has read the message, so the count is polled rather than
  // checked once.
  EXPECT_TRUE(Eventually([&] { return c.Messages().size() == 2; }));
  EXPECT_THAT(c.Messages(), ElementsAre("{\"type\":\"hello\"}", "second"));

  c.ws.write(asio::buffer(std::string("from client")));
  ASSERT_TRUE(s->WaitReceived(1));
  EXPECT_THAT(s->Received(), ElementsAre("from client"));

  // The client's reader answers a ping with a pong carrying the same data.
  ASSERT_TRUE(s->Ping("p-123"));
  ASSERT_TRUE(s->WaitPongs(1));
  EXPECT_THAT(s->Pongs(), ElementsAre("p-123"));

  c.ws.ping(websocket::ping_data("cp"));
  // The other direction: the server records a ping that the client sent, with its data.
  ASSERT_TRUE(s->WaitPings(1));
  EXPECT_THAT(s->Pings(), ElementsAre("cp"));

  // Codes from 4000 to 4999 are left to applications by the websocket standard, so 4001 cannot be
  // mistaken for one the protocol produces itself.
  ASSERT_TRUE(s->Close(4001, "go away"));
  EXPECT_TRUE(s->WaitClosed());
  // Joined before read_error and the close reason are read, since the reader thread may write them
  // until it ends.
  c.reader.join();
  EXPECT_EQ(c.read_error, websocket::error::closed);
  EXPECT_EQ(c.ws.reason().code, 4001);
  EXPECT_EQ(s->RemoteCloseCode(), 4001);  // the client echoed the close
}

TEST(FakeServer, WebSocketDropAndReconnect) {
  FakeServer srv;
  srv.WebSocketRoute("/ws");
  WsClient first;
  ASSERT_FALSE(first.Connect(srv.Port(), "/ws", ""));
  auto s1 = srv.NextWebSocket();
  ASSERT_TRUE(s1);
  first.StartReading();
  // Ends the connection without a close frame, so the client's read fails with something other
  // than websocket::error::closed.
  s1->Drop();
  first.reader.join();
  EXPECT_TRUE(first.read_error);
  EXPECT_NE(first.read_error, websocket::error::closed);  // no close frame
  EXPECT_TRUE(s1->WaitClosed());
  // Sending on a dropped session reports failure to the caller.
  EXPECT_FALSE(s1->SendText("after drop"));

  // Upgrades refused for a while, then accepted again.
  WebSocketRouteOptions refuse;
  refuse.reject_status = 503;
  // Registering the path again replaces its options for later upgrades; the plain registration
  // further down lifts the refusal the same way.
  srv.WebSocketRoute("/ws", refuse);
  {
    WsClient again;
    EXPECT_TRUE(again.Connect(srv.Port(), "/ws", ""));
  }
  srv.WebSocketRoute("/ws");
  WsClient second;
  ASSERT_FALSE(second.Connect(srv.Port(), "/ws", ""));
  auto s2 = srv.NextWebSocket();
  ASSERT_TRUE(s2);
  EXPECT_NE(s1, s2);
  // Two of the three attempts were accepted, the first and the last; the one answered with 503
  // appears only in the request log.
  EXPECT_EQ(srv.WebSocketCount(), 2u);
  EXPECT_EQ(srv.RequestsTo("/ws").size(), 3u);  // every upgrade attempt is logged

  // A client that closes is seen closed, with its code.
  second.ws.close(websocket::close_code::normal);
  // This client has no reader thread: its close call sends the close frame and itself reads until
  // the server's answer. The normal close code is 1000.
  EXPECT_TRUE(s2->WaitClosed());
  EXPECT_EQ(s2->RemoteCloseCode(), 1000);
}

}  // namespace
}  // namespace fake_server_test
}  // namespace kelm::test
