/*
 * Runs WebsocketConn end to end against servers started inside the test program. The usual path is
 * to register a route on a FakeServer, dial it, then take the server's end of that connection with
 * NextWebSocket, so that what one side sends can be checked on the other. Failures are judged by
 * error type: KindOf reads the transport kind, while refused upgrades and close frames have types
 * of their own. Bytes cross between threads, so a test waits on the peer (WaitReceived, WaitPongs,
 * WaitClosed) before it looks at what the peer recorded.
 */
#include "net/websocket_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/thread_start.h"
#include "net/http_server.h"
#include "net/transport_error.h"
#include "support/tunnel_proxy.h"
#include "support/fake_server.h"
#include "support/local_checks.h"

namespace kelm::net {
namespace websocket_client_test {
namespace {

using test::FakeServer;
using test::FakeServerOptions;
using namespace std::chrono_literals;

// Gives nullopt when no TransportError is found in err. An optional without a value never equals a
// kind, so EXPECT_EQ against a kind then fails instead of crashing, and has_value() alone tells a
// transport failure from any other.
std::optional<TransportErrorKind> KindOf(const Error& err) {
  if (const auto* t = As<TransportError>(err)) return t->Kind();
  return std::nullopt;
}

// The base options of these tests. The proxy tests have to set no_proxy back to false, or their
// proxy settings would not be tried at all.
WebsocketOptions Fast() {
  WebsocketOptions o;
  o.no_proxy = true;
  o.handshake_timeout = test::kHangGuard;  // only guards against a hang
  return o;
}

TEST(WebsocketClientTest, ConnectsWithHeadersAndQuery) {
  FakeServer srv;
  // The route upgrades only requests that carry this header, which the second dial below leaves
  // out.
  srv.WebSocketRoute("/api/daemon/ws", {.required_headers = {{"Authorization", "Bearer tok"}}});
  WebsocketOptions o = Fast();
  o.headers.Set("Authorization", "Bearer tok");
  o.headers.Set("X-Client-Capabilities", "rpc-v1,claim-poll-hints-v1");
  auto conn = WebsocketConn::Dial(Background(), srv.WsURL() + "/api/daemon/ws?runtime_ids=a%2Cb", o);
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  auto peer = srv.NextWebSocket();
  ASSERT_NE(peer, nullptr);
  const auto& up = peer->UpgradeRequest();
  EXPECT_EQ(up.path, "/api/daemon/ws");
  // The query must arrive exactly as written in the URL: had the client decoded it, "%2C" would
  // show up here as a comma.
  EXPECT_EQ(up.raw_query, "runtime_ids=a%2Cb");
  EXPECT_EQ(up.Header("X-Client-Capabilities"), "rpc-v1,claim-poll-hints-v1");
  EXPECT_EQ(up.Header("Host"), srv.HostPort());

  // Without the header the server refuses the upgrade.
  auto refused = WebsocketConn::Dial(Background(), srv.WsURL() + "/api/daemon/ws", Fast());
  ASSERT_FALSE(refused.has_value());
  // A server that answers but refuses the upgrade gives a WebsocketHandshakeError, which keeps the
  // HTTP status for the caller.
  const auto* hs = As<WebsocketHandshakeError>(refused.error());
  ASSERT_NE(hs, nullptr) << refused.error().Message();
  EXPECT_EQ(hs->Status(), 401);
}

TEST(WebsocketClientTest, ExchangesFrames) {
  FakeServer srv;
  srv.WebSocketRoute("/ws");
  auto conn = WebsocketConn::Dial(Background(), srv.WsURL() + "/ws", Fast());
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  auto peer = srv.NextWebSocket();
  ASSERT_NE(peer, nullptr);

  ASSERT_TRUE((*conn)->WriteText(Background(), "{\"type\":\"daemon:heartbeat\"}").has_value());
  // The explicit length of 2 is needed: built from the literal alone, the string would end at the
  // leading NUL and be empty. The payload shows that binary data is not cut at a zero byte.
  ASSERT_TRUE((*conn)->Write(Background(), WebsocketMessageType::kBinary, std::string("\0\x01", 2)).has_value());
  // A write that has returned says nothing about what the server has read yet, so the check of
  // Received() has to wait for both messages.
  ASSERT_TRUE(peer->WaitReceived(2));
  EXPECT_EQ(peer->Received(), (std::vector<std::string>{"{\"type\":\"daemon:heartbeat\"}", std::string("\0\x01", 2)}));

  // Longer than 65535 bytes, so as a single frame it needs the protocol's 64-bit length form. It
  // must also fit the read limit that applies when the options set none.
  std::string big(200000, 'q');
  ASSERT_TRUE(peer->SendText("first").has_value());
  ASSERT_TRUE(peer->SendBinary(big).has_value());
  auto m1 = (*conn)->Read(Background());
  ASSERT_TRUE(m1.has_value()) << m1.error().Message();
  EXPECT_EQ(m1->type, WebsocketMessageType::kText);
  EXPECT_EQ(m1->data, "first");
  auto m2 = (*conn)->Read(Background());
  ASSERT_TRUE(m2.has_value()) << m2.error().Message();
  EXPECT_EQ(m2->type, WebsocketMessageType::kBinary);
  EXPECT_EQ(m2->data, big);
}

TEST(WebsocketClientTest, ReadsAndWritesFromDifferentThreads) {
  FakeServer srv;
  srv.WebSocketRoute("/ws");
  auto conn = WebsocketConn::Dial(Background(), srv.WsURL() + "/ws", Fast());
  ASSERT_TRUE(conn.has_value());
  auto peer = srv.NextWebSocket();
  ASSERT_NE(peer, nullptr);
  // Borrowed from conn, which has to outlive the threads that use it.
  WebsocketConn* c = conn->get();
  // The server sends "done" only after all the writes have come in, so this Read stays open while
  // the writers run.
  std::thread reader([&] {
    auto m = c->Read(Background());
    EXPECT_TRUE(m.has_value());
    if (m) {
      EXPECT_EQ(m->data, "done");
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([c, t] {
      for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(c->WriteText(Background(), fmt::format("w{}-{}", t, i)).has_value());
      }
    });
  }
  for (auto& w : writers) w.join();
  // Four writers with ten messages each make 40.
  ASSERT_TRUE(peer->WaitReceived(40));
  ASSERT_TRUE(peer->SendText("done").has_value());
  reader.join();
  // Each writer's frames arrive whole and in its own order.
  auto got = peer->Received();
  // Writers may interleave freely, so each one is followed on its own: w0-0, w2-0, w0-1 passes,
  // but w0-1 ahead of w0-0 fails because next is still 0.
  for (int t = 0; t < 4; ++t) {
    int next = 0;
    for (const auto& m : got) {
      if (m.starts_with(fmt::format("w{}-", t))) {
        EXPECT_EQ(m, fmt::format("w{}-{}", t, next++));
      }
    }
    // Catches messages missing at the end of a writer's run, which the comparison in the loop
    // would not notice.
    EXPECT_EQ(next, 10);
  }
}

TEST(WebsocketClientTest, AnswersPingWithSamePayloadAndCallsHandler) {
  FakeServer srv;
  srv.WebSocketRoute("/ws");
  auto conn = WebsocketConn::Dial(Background(), srv.WsURL() + "/ws", Fast());
  ASSERT_TRUE(conn.has_value());
  auto peer = srv.NextWebSocket();
  ASSERT_NE(peer, nullptr);
  std::mutex mu;
  std::vector<std::string> pings;
  WebsocketConn* c = conn->get();
  // The handler moves the read deadline forward, as a liveness rule would.
  c->SetPingHandler([&, c](std::string_view data) {
    // The lock spares the test from assuming which thread runs the handler.
    std::lock_guard lock(mu);
    pings.emplace_back(data);
    c->SetReadDeadline(std::chrono::system_clock::now() + 10s);
  });
  // The message comes only after the first deadline has passed, and the
  // ping well before it, so a busy machine still shows the renewal.
  const auto firstDeadline = std::chrono::system_clock::now() + 2s;
  c->SetReadDeadline(firstDeadline);
  std::thread server([&] {
    peer->Ping("beat-1");
    (void)peer->WaitPongs(1);
    // With the first deadline at 2 s, the ping sent near 0 s moves it to about 10 s and the
    // message leaves at 2.3 s. Without the renewal, Read would have timed out 300 ms earlier.
    std::this_thread::sleep_until(firstDeadline + 300ms);
    peer->SendText("after");
  });
  auto m = c->Read(Background());
  // Joined before the assertion, since a failed ASSERT returns at once and destroying a joinable
  // thread ends the whole program.
  server.join();
  ASSERT_TRUE(m.has_value()) << "the renewed deadline should hold: " << m.error().Message();
  EXPECT_EQ(m->data, "after");
  ASSERT_TRUE(peer->WaitPongs(1));
  EXPECT_EQ(peer->Pongs(), (std::vector<std::string>{"beat-1"}));
  std::lock_guard lock(mu);
  EXPECT_EQ(pings, (std::vector<std::string>{"beat-1"}));

  // Pings the client sends reach the server with their payload.
  ASSERT_TRUE(c->Ping(Background(), "client-ping").has_value());
  ASSERT_TRUE(peer->WaitPings(1));
  EXPECT_EQ(peer->Pings().back(), "client-ping");
  // A control frame carries at most 125 bytes of payload, so 126 is the first size that must be
  // refused.
  EXPECT_FALSE(c->Ping(Background(), std::string(126, 'x')).has_value());
}

TEST(WebsocketClientTest, SilentReadTimesOutAndCancels) {
  FakeServer srv;
  srv.WebSocketRoute("/ws");
  {
    auto conn = WebsocketConn::Dial(Background(), srv.WsURL() + "/ws", Fast());
    ASSERT_TRUE(conn.has_value());
    (*conn)->SetReadDeadline(std::chrono::system_clock::now() + 40ms);
    auto start = std::chrono::steady_clock::now();
    auto m = (*conn)->Read(Background());
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(KindOf(m.error()), TransportErrorKind::kTimeout) << m.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, test::kHangGuard);  // the server never sends
    // The connection is finished after a timed-out read.
    EXPECT_FALSE((*conn)->Read(Background()).has_value());
  }
  {
    auto conn = WebsocketConn::Dial(Background(), srv.WsURL() + "/ws", Fast());
    ASSERT_TRUE(conn.has_value());
    auto [ctx, cancel] = WithCancel(Background());
    // The pause lets Read block first, so that the cancel interrupts a read in progress. The init
    // capture gives the thread its own copy of cancel.
    std::thread t([cancel = cancel] {
      std::this_thread::sleep_for(30ms);
      cancel();
    });
    auto m = (*conn)->Read(ctx);
    t.join();
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(KindOf(m.error()), TransportErrorKind::kCanceled);
    // The transport error keeps its cause: callers can test for the kind or for ErrCanceled.
    EXPECT_TRUE(Is(m.error(), ErrCanceled()));
  }
}

TEST(WebsocketClientTest, NoThreadForTheConnectionFailsTheDialAndClosesIt) {
  FakeServer srv;
  srv.WebSocketRoute("/ws");
  {
    // The limit lasts for this block only. The dial after it needs a thread again and shows that
    // the refusal left nothing stuck.
    ScopedThreadLimit limit(0);
    auto conn = WebsocketConn::Dial(Background(), srv.WsURL() + "/ws", Fast());
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(KindOf(conn.error()), TransportErrorKind::kOffline) << conn.error().Message();
    EXPECT_EQ(conn.error().Message(), "dial " + srv.HostPort() + ": start thread: Resource temporarily unavailable");
    // Shows that the dial failed because of the refused thread and not for some network reason.
    EXPECT_GE(limit.Refused(), 1);
  }
  // The server had taken the connection: it sees it end.
  auto peer = srv.NextWebSocket();
  ASSERT_NE(peer, nullptr);
  EXPECT_TRUE(peer->WaitClosed());
  auto again = WebsocketConn::Dial(Background(), srv.WsURL() + "/ws", Fast());
  ASSERT_TRUE(again.has_value()) << again.error().Message();
}

TEST(WebsocketClientTest, ReconnectsAfterDrop) {
  FakeServer srv;
  srv.WebSocketRoute("/ws");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto conn = WebsocketConn::Dial(Background(), srv.WsURL() + "/ws", Fast());
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    auto peer = srv.NextWebSocket();
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(peer->SendText(fmt::format("hello {}", round)).has_value());
    auto m = (*conn)->Read(Background());
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->data, fmt::format("hello {}", round));
    // Ends the connection without a close handshake, so the client must report a transport
    // failure, kOffline, and not a WebsocketCloseError.
    peer->Drop();
    auto gone = (*conn)->Read(Background());
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(KindOf(gone.error()), TransportErrorKind::kOffline) << gone.error().Message();
  }
  EXPECT_EQ(srv.WebSocketCount(), 2u);
}

TEST(WebsocketClientTest, CloseHandshakeBothWays) {
  FakeServer srv;
  srv.WebSocketRoute("/ws");
  auto conn = WebsocketConn::Dial(Background(), srv.WsURL() + "/ws", Fast());
  ASSERT_TRUE(conn.has_value());
  auto peer = srv.NextWebSocket();
  ASSERT_NE(peer, nullptr);
  // The server's close handshake completes while the client reads.
  Result<WebsocketMessage> m = Fail(Error::New("not read"));
  // Close on the server side needs a client that is reading, hence the second thread. m is looked
  // at only after the join, so it needs no lock, and its starting value "not read" is not a close
  // error, so a read that stored nothing cannot pass.
  std::thread reader([&] { m = (*conn)->Read(Background()); });
  EXPECT_TRUE(peer->Close(4001, "runtime gone").has_value());
  reader.join();
  ASSERT_FALSE(m.has_value());
  const auto* closed = As<WebsocketCloseError>(m.error());
  ASSERT_NE(closed, nullptr) << m.error().Message();
  EXPECT_EQ(closed->Code(), 4001);
  EXPECT_EQ(closed->Reason(), "runtime gone");

  auto second = WebsocketConn::Dial(Background(), srv.WsURL() + "/ws", Fast());
  ASSERT_TRUE(second.has_value());
  auto peer2 = srv.NextWebSocket();
  ASSERT_NE(peer2, nullptr);
  (void)(*second)->Close(Background(), 1000, "bye");
  ASSERT_TRUE(peer2->WaitClosed());
  EXPECT_EQ(peer2->RemoteCloseCode(), 1000);
}

TEST(WebsocketClientTest, ReadLimit) {
  FakeServer srv;
  srv.WebSocketRoute("/ws");
  WebsocketOptions o = Fast();
  o.read_limit = 100;
  auto conn = WebsocketConn::Dial(Background(), srv.WsURL() + "/ws", o);
  ASSERT_TRUE(conn.has_value());
  auto peer = srv.NextWebSocket();
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(peer->SendText(std::string(100, 'a')).has_value());
  // The limit is inclusive: 100 bytes pass and 101 fail.
  ASSERT_TRUE(peer->SendText(std::string(101, 'b')).has_value());
  auto ok = (*conn)->Read(Background());
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->data.size(), 100u);
  EXPECT_FALSE((*conn)->Read(Background()).has_value());

  // The limit can be changed on an open connection.
  auto raised = WebsocketConn::Dial(Background(), srv.WsURL() + "/ws", o);
  ASSERT_TRUE(raised.has_value());
  auto peer2 = srv.NextWebSocket();
  ASSERT_NE(peer2, nullptr);
  (*raised)->SetReadLimit(1000);
  // o still sets a limit of 100, so this message gets through only because SetReadLimit raised it,
  // and its size equals the new limit exactly.
  ASSERT_TRUE(peer2->SendText(std::string(1000, 'c')).has_value());
  auto big = (*raised)->Read(Background());
  ASSERT_TRUE(big.has_value()) << big.error().Message();
  EXPECT_EQ(big->data.size(), 1000u);
}

TEST(WebsocketClientTest, SecureWithTestCA) {
  auto pki = test::MakeTestPki({"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(pki.has_value());
  FakeServer srv(FakeServerOptions{.tls = pki->server});
  srv.WebSocketRoute("/ws");
  WebsocketOptions o = Fast();
  o.tls.extra_root_pem = pki->ca_cert_pem;
  // Dialled by name, which must be among the names the test certificate was made for.
  auto conn = WebsocketConn::Dial(Background(), srv.WsURL("localhost") + "/ws", o);
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  auto peer = srv.NextWebSocket();
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(peer->SendText("tls ok").has_value());
  auto m = (*conn)->Read(Background());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->data, "tls ok");

  // The same server without the extra root: its certificate now leads to no known authority, so
  // the dial must fail in TLS. This shows that the success above came from extra_root_pem.
  auto refused = WebsocketConn::Dial(Background(), srv.WsURL("localhost") + "/ws", Fast());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(KindOf(refused.error()), TransportErrorKind::kTLS) << refused.error().Message();
}

TEST(WebsocketClientTest, TunnelsThroughProxy) {
  FakeServer proxy(FakeServerOptions{.proxy = true});
  WebsocketOptions o = Fast();
  o.no_proxy = false;
  ProxyConfig cfg;
  cfg.http_proxy = proxy.URL();
  o.proxy = cfg;
  // Even plain ws goes through a CONNECT tunnel.
  auto conn = WebsocketConn::Dial(Background(), "ws://api.kelm.test:8080/api/daemon/ws", o);
  auto connects = proxy.ConnectRequests();
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].target, "api.kelm.test:8080");
  // The outcome of the dial is left open, as the test is about the CONNECT request. If it does
  // fail, the error must still be a transport error.
  if (!conn) {
    EXPECT_TRUE(KindOf(conn.error()).has_value()) << conn.error().Message();
  }

  // Loopback targets never use the proxy.
  FakeServer direct;
  direct.WebSocketRoute("/ws");
  auto local = WebsocketConn::Dial(Background(), direct.WsURL() + "/ws", o);
  ASSERT_TRUE(local.has_value()) << local.error().Message();
  // Still the one request from the first dial, although o carries the same proxy settings.
  EXPECT_EQ(proxy.ConnectRequests().size(), 1u);
}

TEST(WebsocketClientTest, SecureThroughConnectTunnel) {
  // The certificate names only the target host and no address, so verification has to use the host
  // from the URL and not the proxy's.
  auto pki = test::MakeTestPki({"ws.kelm.test"}, {});
  ASSERT_TRUE(pki.has_value());
  FakeServer srv(FakeServerOptions{.tls = pki->server});
  srv.WebSocketRoute("/ws");
  test::LoopbackTunnelProxy proxy;
  WebsocketOptions o = Fast();
  o.no_proxy = false;
  // A wss target takes its proxy from https_proxy, while the plain ws dial in the test before used
  // http_proxy.
  o.proxy = ProxyConfig{.https_proxy = proxy.URL()};
  o.tls.extra_root_pem = pki->ca_cert_pem;
  std::string hostport = "ws.kelm.test:" + std::to_string(srv.Port());
  auto conn = WebsocketConn::Dial(Background(), "wss://" + hostport + "/ws", o);
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  auto peer = srv.NextWebSocket();
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->UpgradeRequest().Header("Host"), hostport);
  ASSERT_TRUE((*conn)->WriteText(Background(), "via tunnel").has_value());
  ASSERT_TRUE(peer->WaitReceived(1));
  EXPECT_EQ(peer->Received(), (std::vector<std::string>{"via tunnel"}));
  (*conn)->Drop();
  conn->reset();
  auto heads = proxy.Heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with("CONNECT " + hostport + " HTTP/1.1\r\n")) << heads[0];
}

// The handshake answer is read by Beast's own parser, whose 8 KiB header
// limit ends the read before any field is taken in: a field longer than a
// field can hold is refused like any long header, as a network error.
TEST(WebsocketClientTest, OversizedHandshakeHeadersAreNetworkErrors) {
  HttpServer srv;
  // Atomic because the handler reads it on the server's side while the loop below stores the next
  // size.
  std::atomic<size_t> size{0};
  srv.Handle("GET", "/big", [&](ResponseWriter& w, const ServerRequest&) {
    w.Header().Set("Upgrade", "websocket");
    w.Header().Set("Connection", "Upgrade");
    w.Header().Set("X-Long", std::string(size.load(), 'a'));
    w.WriteHeader(101);
  });
  ASSERT_TRUE(srv.Start());
  // 9000 is just over the 8192-byte limit, 65535 is the largest 16-bit length, and 200000 lies
  // well beyond both.
  for (size_t n : {size_t(9000), size_t(65535), size_t(200000)}) {
    SCOPED_TRACE(n);
    size = n;
    auto c = WebsocketConn::Dial(Background(), "ws://" + srv.Address() + "/big", Fast());
    ASSERT_FALSE(c);
    EXPECT_EQ(KindOf(c.error()), TransportErrorKind::kOffline) << c.error().Message();
    EXPECT_NE(c.error().Message().find("header limit exceeded"), std::string::npos) << c.error().Message();
  }
}

TEST(WebsocketClientTest, RefusesBadURLsAndUnreachableHosts) {
  // A wrong scheme, no scheme and an empty host. These are mistakes in the URL, not network
  // failures, so the error must carry no transport kind.
  for (std::string bad : {"ftp://h/ws", "/relative", "ws:///nohost"}) {
    auto c = WebsocketConn::Dial(Background(), bad, Fast());
    ASSERT_FALSE(c.has_value()) << bad;
    EXPECT_FALSE(KindOf(c.error()).has_value()) << bad;
  }
  // The .invalid domain is reserved and never resolves, so the lookup is the step that fails.
  auto dns = WebsocketConn::Dial(Background(), "wss://nowhere.invalid/ws", Fast());
  ASSERT_FALSE(dns.has_value());
  EXPECT_EQ(KindOf(dns.error()), TransportErrorKind::kDNS);
}

}  // namespace
}  // namespace websocket_client_test
}  // namespace kelm::net
