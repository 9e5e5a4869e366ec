/*
 * Drives HttpServer from the client side over loopback sockets, checking routing, body and header
 * limits, connection caps, timeouts, streaming, thread shortage and shutdown. A server test sets
 * its options and routes first, calls Start, then sends raw request bytes to the port the server
 * reports, so that malformed or unfinished requests can be sent as well. Handlers run on other
 * threads than the test body, so results come back through promises, atomics, mutex-guarded
 * vectors or a Gate that holds a handler at a known point. Long waits are there to end a hung
 * test, not to measure speed. The last tests check header name spelling and address lookup without
 * a server.
 */
#include "net/http_server.h"
#include "net/ip.h"
#include "platform/memory.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/thread_start.h"
#include "support/hostile_http.h"
#include "support/local_checks.h"
#include "support/raw_http.h"

namespace kelm::net {
namespace http_server_test {
namespace {

using namespace std::chrono_literals;
using test::kHangGuard;
using test::RawConn;
using test::RawRequest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A one-shot gate a test opens to let a blocked handler go on.
class Gate {
 public:
  // The flag changes under the mutex, so a waiter that has just found it false cannot miss the
  // notification. The gate stays open, and a later Wait returns at once.
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns false if the gate is still shut after d. The predicate covers spurious wakeups and a
  // gate opened before the wait began; the default limit keeps a handler from blocking forever
  // when a test fails before opening it.
  bool Wait(std::chrono::milliseconds d = 5s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, d, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_; goes from false to true once and never back.
  bool open_ = false;
};

// Makes a handler that answers with a fixed plain text. The body is captured by value, so the
// route does not depend on the caller's string.
Handler Text(std::string body) {
  return [body](ResponseWriter& w, const ServerRequest&) {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write(body);
  };
}

// Checks which route answers, and that the server tells a known path with the wrong method (405)
// from an unknown path (404).
TEST(HttpServer, RoutesByMethodAndPath) {
  HttpServer srv;
  srv.Handle("GET", "/health", Text("health"));
  // An empty method matches any method: DELETE and PUT both get 200 below.
  srv.Handle("", "/any", Text("any"));
  srv.Handle("POST", "/shutdown", Text("bye"));
  srv.HandlePrefix("", "/files/", Text("files"));
  // Both prefixes match /files/deep/b.txt; the longer one is expected to answer.
  srv.HandlePrefix("", "/files/deep/", Text("deep"));
  srv.HandlePrefix("GET", "/only-get/", Text("only-get"));
  ASSERT_TRUE(srv.Start());

  // The query is cut off before matching, while letter case and a trailing slash count:
  // /health?verbose=1 is found, /HEALTH and /health/ are not. A prefix needs its final slash, so
  // /files is a 404 although /files/ is registered.
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/health", 200, "health"},
      {"GET", "/health?verbose=1", 200, "health"},
      {"DELETE", "/any", 200, "any"},
      {"PUT", "/any", 200, "any"},
      {"POST", "/shutdown", 200, "bye"},
      {"GET", "/shutdown", 405, "method not allowed\n"},
      {"GET", "/health/", 404, "404 page not found\n"},
      {"GET", "/HEALTH", 404, "404 page not found\n"},
      {"GET", "/files/a.txt", 200, "files"},
      {"GET", "/files/deep/b.txt", 200, "deep"},
      {"GET", "/files", 404, "404 page not found\n"},
      {"POST", "/only-get/x", 405, "method not allowed\n"},
      {"GET", "/nowhere", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = RawRequest(srv.Port(), c.method, c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    // Answers of 400 and above come from the server here, not from a handler, so their headers are
    // the server's own.
    if (c.status >= 400) {
      EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff");
    }
  }
}

// Follows one request through the parser into ServerRequest and the handler's answer back to the
// client.
TEST(HttpServer, HandlerSeesRequestParts) {
  HttpServer srv;
  // Carries a copy of the request out of the handler thread, so it can be examined after the
  // handler has returned. A promise takes one value: a second request to this route would throw.
  std::promise<ServerRequest> seen;
  srv.Handle("POST", "/echo", [&](ResponseWriter& w, const ServerRequest& r) {
    seen.set_value(r);
    w.WriteHeader(201);
    // Set after WriteHeader(201) and still expected in the answer: naming the status does not yet
    // send or freeze the headers.
    w.Header().Set("X-Reply", "yes");
    (void)w.Write("ok");
  });
  ASSERT_TRUE(srv.Start());
  auto r = RawRequest(srv.Port(), "POST", "/echo?a=1&b=%20x", {{"X-Token", "abc"}, {"x-token", "def"}},
                      "payload-bytes");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->Header("X-Reply"), "yes");
  // The handler gives no length; the server counts the two bytes of "ok" itself.
  EXPECT_EQ(r->Header("Content-Length"), "2");
  ServerRequest req = seen.get_future().get();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/echo");
  // The query reaches the handler undecoded: %20 stays as it was sent.
  EXPECT_EQ(req.raw_query, "a=1&b=%20x");
  EXPECT_EQ(req.body, "payload-bytes");
  // Lookup ignores case, and fields of one name keep the order they were sent in, although the
  // client spelled them X-Token and x-token.
  EXPECT_THAT(req.headers.Values("X-TOKEN"), ::testing::ElementsAre("abc", "def"));
  EXPECT_THAT(req.remote_addr, StartsWith("127.0.0.1:"));
  EXPECT_EQ(req.local_addr, srv.Address());
  EXPECT_EQ(srv.Address(), "127.0.0.1:" + std::to_string(srv.Port()));
}

// Each answer carries a running count, so the bodies show the order in which the handler ran.
TEST(HttpServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  HttpServer srv;
  std::atomic<int> n{0};
  srv.Handle("GET", "/n", [&](ResponseWriter& w, const ServerRequest&) { (void)w.Write(std::to_string(++n)); });
  ASSERT_TRUE(srv.Start());
  RawConn c;
  ASSERT_TRUE(c.Connect(srv.Port()));
  // Two requests sent back to back: answered in order, one at a time.
  ASSERT_TRUE(c.Send("GET /n HTTP/1.1\r\nHost: x\r\n\r\nGET /n HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto a = c.ReadResponse();
  auto b = c.ReadResponse();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "1");
  EXPECT_EQ(b->body, "2");
  // Asking for close must end the connection, but only after this third request has been answered.
  ASSERT_TRUE(c.Send("GET /n HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto last = c.ReadResponse();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "3");
  EXPECT_EQ(last->Header("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed(kHangGuard));
}

// Holds one connection in the middle of its header and another inside its handler, then expects a
// third to be served.
TEST(HttpServer, SlowClientAndSlowHandlerDoNotBlockOthers) {
  HttpServer srv;
  Gate release;
  srv.Handle("GET", "/slow", [&](ResponseWriter& w, const ServerRequest&) {
    release.Wait();
    (void)w.Write("slow");
  });
  srv.Handle("GET", "/fast", Text("fast"));
  ASSERT_TRUE(srv.Start());

  RawConn stalled;  // sends half a header and then nothing
  ASSERT_TRUE(stalled.Connect(srv.Port()));
  ASSERT_TRUE(stalled.Send("GET /fast HTTP/1.1\r\nHost: x\r\nX-Partial: "));
  RawConn busy;  // its handler blocks until released
  ASSERT_TRUE(busy.Connect(srv.Port()));
  ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));

  // This would get no answer in time if the server read requests or ran handlers one connection at
  // a time.
  auto r = RawRequest(srv.Port(), "GET", "/fast");  // the slow one is held until released
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fast");

  release.Open();
  auto s = busy.ReadResponse();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->body, "slow");
}

// Compares an ordinary route, which the server shields from bodies over the limit, with one that
// asked to be told of them.
TEST(HttpServer, OversizedBodies) {
  HttpServerOptions o;
  // The limit is inclusive: 16 bytes pass and 17 are refused.
  o.max_body_bytes = 16;
  HttpServer srv(o);
  std::atomic<int> calls{0};
  srv.Handle("POST", "/upload", [&](ResponseWriter& w, const ServerRequest& r) {
    ++calls;
    (void)w.Write(r.body);
  });
  std::promise<bool> flagged;
  // Such a route is called even when the body is over the limit. It finds body_too_large set and
  // chooses the answer itself.
  srv.HandleBodyFailures("POST", "/flag", [&](ResponseWriter& w, const ServerRequest& r) {
    flagged.set_value(r.body_too_large);
    (void)w.Write("seen");
  });
  ASSERT_TRUE(srv.Start());

  // The first refusal can be decided from Content-Length alone. The chunked body declares no
  // total: its chunks are "a" in hex, 10 bytes each, so the second brings it to 20 and over the
  // limit during reading.
  struct Case {
    std::string name, request;
    int status;
  } cases[] = {
      {"exactly at limit",
       "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n0123456789abcdef", 200},
      {"declared length over limit",
       "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n0123456789abcdefg", 413},
      {"chunked body over limit",
       "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n",
       413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn;
    ASSERT_TRUE(conn.Connect(srv.Port()));
    ASSERT_TRUE(conn.Send(c.request));
    auto r = conn.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // The refused body may still be on its way, and its bytes could be taken for the next request,
    // so the connection cannot be used again.
    if (c.status == 413) {
      EXPECT_EQ(r->Header("Connection"), "close");
      EXPECT_TRUE(conn.WaitClosed(kHangGuard));
    }
  }
  // Just the 16-byte upload reached the handler; the two refused ones never did.
  EXPECT_EQ(calls.load(), 1);

  // 100 bytes against a limit of 16, yet the status is 200, because this route answers for itself.
  auto r = RawRequest(srv.Port(), "POST", "/flag", {}, std::string(100, 'x'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(flagged.get_future().get());
}

// A route that sees body failures answers them itself; other routes refuse
// malformed framing with 400 and close on a body cut short.
TEST(HttpServer, BodyFailuresReachTheirHandler) {
  HttpServer srv;
  // Guards seen, which handler threads fill and the test reads at the end.
  std::mutex mu;
  std::vector<std::string> seen;  // body_error texts, "" for none
  srv.HandleBodyFailures("POST", "/rpc", [&](ResponseWriter& w, const ServerRequest& r) {
    {
      // The inner block frees the lock before the answer is written, so no network write happens
      // while it is held.
      std::lock_guard l(mu);
      seen.push_back(r.body_error.Message());
    }
    (void)w.Write(r.body_error ? "unreadable" : "body=" + r.body);
  });
  srv.Handle("POST", "/plain", Text("never"));
  ASSERT_TRUE(srv.Start());

  // "zz" is not a hex chunk size, so the framing breaks before any data is read.
  const std::string badChunk = "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n";
  // Declares 10 bytes and sends 3; the body counts as cut short once the client ends its sending
  // side.
  const std::string shortBody = "Content-Length: 10\r\n\r\nabc";
  struct Case {
    std::string name, path, rest;
    // Ends only the client's sending direction: the server sees the body stop early while the
    // client can still read an answer.
    bool half_close;
    int status;  // 0: closed without an answer
    std::string body;
  } cases[] = {
      {"bad chunk size", "/rpc", badChunk, false, 200, "unreadable"},
      {"body cut short by the client", "/rpc", shortBody, true, 200, "unreadable"},
      {"whole body", "/rpc", "Content-Length: 3\r\n\r\nabc", false, 200, "body=abc"},
      {"bad chunk size, plain route", "/plain", badChunk, false, 400, "bad request\n"},
      {"body cut short, plain route", "/plain", shortBody, true, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn;
    ASSERT_TRUE(conn.Connect(srv.Port()));
    ASSERT_TRUE(conn.Send("POST " + c.path + " HTTP/1.1\r\nHost: x\r\n" + c.rest));
    if (c.half_close) {
      ASSERT_TRUE(conn.ShutdownSend());
    }
    auto r = conn.ReadResponse(10s);
    // On the plain route a body cut short gets no answer at all, so finding no response is the
    // expected result.
    if (c.status == 0) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    // After broken framing the server cannot tell where a next request would begin, so it closes
    // even though the handler answered with 200.
    if (c.body == "unreadable") {
      EXPECT_EQ(r->Header("Connection"), "close");
      EXPECT_TRUE(conn.WaitClosed(10s));
    }
  }
  std::lock_guard l(mu);
  // The three /rpc cases, in the order they were sent; the /plain route has another handler and
  // adds nothing here.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_THAT(seen[0], StartsWith("read request body: "));
  EXPECT_THAT(seen[1], StartsWith("read request body: "));
  // The whole body left body_error unset, and the message of an unset error is empty.
  EXPECT_EQ(seen[2], "");
}

// Turns a system text such as "Bad file descriptor" into "bad file descriptor", the form the
// server's reports use. Only an ASCII capital in first place changes; an empty string comes back
// as it is.
std::string LowerFirstLetter(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Counts and keeps what on_serve_error was given.
struct ServeErrors {
  // Guards got, since the server may call back on a thread other than the test's.
  std::mutex mu;
  std::vector<std::string> got;
  // The callback keeps a pointer to this object, so the object must outlive the server given these
  // options: declare it before the server.
  HttpServerOptions Options() {
    HttpServerOptions o;
    o.on_serve_error = [this](const Error& e) {
      std::lock_guard l(mu);
      got.push_back(e.Message());
    };
    return o;
  }
  // Returns a copy taken under the lock, so callers can compare it while further reports arrive.
  std::vector<std::string> Got() {
    std::lock_guard l(mu);
    return got;
  }
};

// A listener that no longer works ends serving with one report and releases
// its port; connections already accepted are still answered, and closing
// the server afterwards reports nothing more.
TEST(HttpServer, BrokenListenerStopsAndReportsOnce) {
  // Each error ends a listener for good, so each round starts a fresh server.
  for (std::errc e : {std::errc::bad_file_descriptor, std::errc::invalid_argument, std::errc::not_a_socket}) {
    const std::string reason = LowerFirstLetter(std::make_error_code(e).message());
    SCOPED_TRACE(reason);
    ServeErrors errors;
    HttpServer srv(errors.Options());
    srv.Handle("GET", "/health", Text("ok"));
    ASSERT_TRUE(srv.Start());
    // Reading an answer first proves that the server has really accepted this connection; one that
    // was merely connected might still be waiting in the listener's queue.
    RawConn open;
    ASSERT_TRUE(open.Connect(srv.Port()));
    ASSERT_TRUE(open.Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(open.ReadResponse());

    srv.FailAcceptForTesting(e);
    // The report must be there as soon as the call returns, since nothing waits for it here. It
    // names the operation, the address and the cause.
    EXPECT_EQ(errors.Got(), std::vector<std::string>{"accept tcp " + srv.Address() + ": " + reason});
    RawConn late;
    EXPECT_FALSE(late.Connect(srv.Port()));
    ASSERT_TRUE(open.Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = open.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
    srv.Close();
    // Still the one report from the failure: Close adds none.
    EXPECT_EQ(errors.Got().size(), 1u);
  }
}

// Shortages of descriptors, buffers or memory, and a connection that failed
// while being taken, pause accepting briefly; nothing is reported.
TEST(HttpServer, AcceptShortagesPauseAndGoOn) {
  ServeErrors errors;
  HttpServer srv(errors.Options());
  srv.Handle("GET", "/health", Text("ok"));
  ASSERT_TRUE(srv.Start());
  // One server goes through all five errors in turn, so a listener lost to any of them would fail
  // the rounds after it.
  for (std::errc e : {std::errc::too_many_files_open, std::errc::too_many_files_open_in_system,
                      std::errc::no_buffer_space, std::errc::not_enough_memory, std::errc::connection_aborted}) {
    SCOPED_TRACE(std::make_error_code(e).message());
    srv.FailAcceptForTesting(e);
    // The request may arrive during the pause, so it gets 10 seconds rather than the default wait.
    auto r = RawRequest(srv.Port(), "GET", "/health", {}, {}, 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
  }
  // Reports are looked at after the shutdown, so one made late, or by the shutdown itself, would
  // be found too.
  ASSERT_TRUE(srv.Shutdown(Background()));
  EXPECT_TRUE(errors.Got().empty());
}

// A client still sending a body the server refused must get the answer, not
// a reset: the server reads and drops the rest for a moment before closing.
TEST(HttpServer, RefusedBodyKeepsComingWithoutAReset) {
  HttpServerOptions o;
  o.max_body_bytes = 16;
  HttpServer srv(o);
  srv.Handle("POST", "/upload", [](ResponseWriter& w, const ServerRequest&) { (void)w.Write("never"); });
  ASSERT_TRUE(srv.Start());
  RawConn conn;
  ASSERT_TRUE(conn.Connect(srv.Port()));
  // 64 KiB. With the first piece, 17 of these are sent, about 1.1 MB of the 4 MiB declared, so the
  // body never becomes complete and the server must decide by itself to close.
  const std::string chunk(64 * 1024, 'x');
  ASSERT_TRUE(conn.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 4194304\r\n\r\n" + chunk));
  auto r = conn.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  // Had the server reset the connection right after its 413, one of these sends would fail.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(conn.Send(chunk)) << "chunk " << i;
  EXPECT_TRUE(conn.WaitClosed(kHangGuard));
}

// Covers three ways for a header to fail: too slow, too large, and not HTTP at all.
TEST(HttpServer, HeaderLimits) {
  HttpServerOptions o;
  o.read_header_timeout = 100ms;
  o.max_header_bytes = 1024;
  HttpServer srv(o);
  srv.Handle("GET", "/", Text("root"));
  ASSERT_TRUE(srv.Start());

  RawConn slow;
  ASSERT_TRUE(slow.Connect(srv.Port()));
  // The blank line that ends a header is missing, so the server goes on waiting for more until its
  // limit of 100 ms passes.
  ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\nHost: x\r\n"));
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.WaitClosed(kHangGuard));
  // Far short of the whole request's 60 s: only the header limit closed it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);

  // A single value of 2000 bytes is already over the 1024 allowed for the whole header.
  auto big = RawRequest(srv.Port(), "GET", "/", {{"X-Big", std::string(2000, 'a')}});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 431);

  auto garbage = RawConn();
  ASSERT_TRUE(garbage.Connect(srv.Port()));
  ASSERT_TRUE(garbage.Send("this is not http\r\n\r\n"));
  auto bad = garbage.ReadResponse();
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

// Beast's parser throws, from inside the read, on a field it cannot hold;
// the server refuses that with 431 like a header over its limit, and no
// refusal ends it.
TEST(HttpServer, RefusesWhatTheParserCannotTakeAndKeepsServing) {
  HttpServer srv;  // the default limits
  srv.Handle("GET", "/health", Text("ok"));
  ASSERT_TRUE(srv.Start());
  // All refusals go to the same server, and each is followed by an ordinary request, so the first
  // one to stop the server is named in the trace.
  for (const test::RefusedRequest& c : test::RefusedRequests()) {
    SCOPED_TRACE(c.name);
    RawConn conn;
    ASSERT_TRUE(conn.Connect(srv.Port()));
    (void)conn.Send(c.bytes);  // the answer may come before all of it was sent
    auto r = conn.ReadResponse(10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->Header("Connection"), "close");
    auto health = RawRequest(srv.Port(), "GET", "/health", {}, {}, 10s);
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
  }
  // The longest field value a field holds still reaches the handler.
  auto longest = RawRequest(srv.Port(), "GET", "/health", {{"X-Long", std::string(65533, 'a')}}, {}, 10s);
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->status, 200);
}

// Fields are bounded by their number as well as by their bytes: a flood of
// empty ones is refused with 431 on a closed connection, and the server goes
// on; up to the bound they reach the handler.
TEST(HttpServer, BoundsTheNumberOfHeaderFields) {
  HttpServerOptions o;
  o.max_header_fields = 50;
  HttpServer srv(o);
  // Written by the handler and read by the test after the answer has come back.
  std::atomic<size_t> seen{0};
  srv.Handle("", "/health", [&](ResponseWriter& w, const ServerRequest& r) {
    seen = r.headers.Fields().size();
    (void)w.Write("ok");
  });
  ASSERT_TRUE(srv.Start());
  // Joins n copies of a field; the field must bring its own line end.
  auto fields = [](int n, std::string_view field) {
    std::string out;
    for (int i = 0; i < n; ++i) out += field;
    return out;
  };
  const std::string head = "GET /health HTTP/1.1\r\nHost: x\r\n";
  // Host counts as well: 49 fields and Host make exactly 50 and pass, 50 and Host make 51 and do
  // not. In the last case the header has just two fields; the 60 trailer fields after the body
  // take it over the bound.
  struct Case {
    std::string name, bytes;
    int status;
  } cases[] = {
      {"49 fields and Host", head + fields(49, "X-A: 1\r\n") + "\r\n", 200},
      {"50 fields and Host", head + fields(50, "X-A: 1\r\n") + "\r\n", 431},
      {"200,000 empty fields", head + fields(200000, "X:\r\n") + "\r\n", 431},
      {"trailer fields over the bound",
       "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n" +
           fields(60, "X-T: 1\r\n") + "\r\n",
       431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn;
    ASSERT_TRUE(conn.Connect(srv.Port()));
    (void)conn.Send(c.bytes);  // the answer may come before all of it was sent
    auto r = conn.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 431) {
      EXPECT_EQ(r->Header("Connection"), "close");
      EXPECT_TRUE(conn.WaitClosed(kHangGuard));
    } else {
      // At the bound nothing is dropped: the handler sees all 50 fields.
      EXPECT_EQ(seen.load(), 50u);
    }
    auto health = RawRequest(srv.Port(), "GET", "/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
  }
}

// A large request leaves no large buffer behind on a connection that stays
// open: sixteen such connections hold no more than a few small buffers.
TEST(HttpServer, OpenConnectionsKeepNoMemoryOfLargeRequests) {
  // Without a figure from the allocator there is nothing to compare, so the test is skipped rather
  // than passed.
  if (!platform::AllocatedBytes()) GTEST_SKIP() << "the allocator cannot tell its bytes in use here";
  HttpServer srv;
  srv.Handle("GET", "/health", Text("ok"));
  ASSERT_TRUE(srv.Start());
  const std::string small = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<RawConn> conns(16);
  // Brings every connection to its normal state first, so that the ordinary cost of an open
  // connection is part of the starting figure.
  for (RawConn& c : conns) {
    ASSERT_TRUE(c.Connect(srv.Port()));
    ASSERT_TRUE(c.Send(small));
    ASSERT_TRUE(c.ReadResponse());
  }
  // Taken before the large request text is built. That text lives in the block below and is freed
  // at its end, so it does not count as growth.
  const size_t before = *platform::AllocatedBytes();
  {
    // 900 KB in 60 fields: within both header limits.
    std::string large = "GET /health HTTP/1.1\r\nHost: x\r\n";
    // 60 values of 15,000 bytes, about 900 KB, spread out so that neither the size nor the number
    // of fields is refused.
    for (int i = 0; i < 60; ++i) large += "X-Part-" + std::to_string(i) + ": " + std::string(15000, 'p') + "\r\n";
    large += "\r\n";
    for (RawConn& c : conns) {
      ASSERT_TRUE(c.Send(large));
      auto r = c.ReadResponse();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
    }
  }
  // 4 MiB. Keeping one large buffer for each of the 16 connections would take about 14.4 MB and
  // clearly exceed it.
  constexpr size_t kAllowed = size_t{4} << 20;  // against 16 x 900 KB kept
  size_t grown = 0;
  // Polled, because the server may free a buffer shortly after the client has read the answer.
  EXPECT_TRUE(test::Eventually([&] {
    const size_t now = *platform::AllocatedBytes();
    // The sizes are unsigned: if less memory is in use than before, a plain subtraction would wrap
    // to a huge number.
    grown = now > before ? now - before : 0;
    return grown < kAllowed;
  })) << grown << " bytes more in use";
  // The connections still serve.
  for (RawConn& c : conns) {
    ASSERT_TRUE(c.Send(small));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
  }
}

// Only the cap closes anything here: no header or request time limits.
HttpServerOptions CappedAt(std::size_t n) {
  HttpServerOptions o;
  o.max_connections = n;
  // Zero turns a time limit off, which lets the tests below leave connections silent as long as
  // they like.
  o.read_header_timeout = 0ms;
  o.read_request_timeout = 0ms;
  return o;
}

// A newcomer is let in at the cost of the connection that has waited longest without a request.
TEST(HttpServer, ConnectionsBeyondTheCapCloseTheOldestWaitingOne) {
  HttpServer srv(CappedAt(4));
  srv.Handle("GET", "/health", Text("ok"));
  ASSERT_TRUE(srv.Start());
  // Ten connections and the health request make 11 arrivals for 4 places, so 7 must go: numbers 0
  // to 6, in the order they came.
  std::vector<RawConn> idle(10);
  for (RawConn& c : idle) ASSERT_TRUE(c.Connect(srv.Port()));
  auto health = RawRequest(srv.Port(), "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // 4..9 and the request above each closed the oldest then waiting.
  for (size_t i = 0; i < 7; ++i) EXPECT_TRUE(idle[i].WaitClosed(kHangGuard)) << "connection " << i;
  // The three youngest kept their places and are still served.
  for (size_t i = 7; i < idle.size(); ++i) {
    ASSERT_TRUE(idle[i].Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n")) << "connection " << i;
    auto r = idle[i].ReadResponse();
    ASSERT_TRUE(r) << "connection " << i;
    EXPECT_EQ(r->body, "ok");
  }
}

// A connection whose handler is running is not closed to make room, so here it is the newcomer
// that has to go.
TEST(HttpServer, ConnectionBeyondACapOfBusyOnesIsClosedAtOnce) {
  HttpServer srv(CappedAt(4));
  Gate release;
  std::atomic<int> running{0};
  srv.Handle("GET", "/busy", [&](ResponseWriter& w, const ServerRequest&) {
    ++running;
    // Longer than the gate's default, so that the four handlers keep their places through the
    // checks below.
    release.Wait(20s);
    (void)w.Write("done");
  });
  ASSERT_TRUE(srv.Start());
  std::vector<RawConn> busy(4);
  for (RawConn& c : busy) {
    ASSERT_TRUE(c.Connect(srv.Port()));
    ASSERT_TRUE(c.Send("GET /busy HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // All four must be inside the handler first. A connection the server still reads from counts as
  // waiting, and the newcomer could take its place.
  ASSERT_TRUE(test::Eventually([&] { return running.load() == 4; }));

  RawConn extra;
  ASSERT_TRUE(extra.Connect(srv.Port()));
  (void)extra.Send("GET /busy HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(extra.WaitClosed(kHangGuard));
  // Closed without any answer, not even an error status.
  EXPECT_FALSE(extra.ReadResponse(100ms));
  release.Open();
  for (RawConn& c : busy) {
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "done");
  }
  // The extra request never reached the handler.
  EXPECT_EQ(running.load(), 4);
}

// Bodies sent a byte at a time fill every place; each new request still gets
// in, in place of the slowest connection, and is answered at once (no time
// limit is set here that could free a place instead). Of the connections
// waiting on their clients an idle one is the slowest.
TEST(HttpServer, SlowBodiesCannotLockTheServerOut) {
  HttpServer srv(CappedAt(64));
  std::atomic<int> uploads{0};
  srv.Handle("POST", "/upload", [&](ResponseWriter& w, const ServerRequest&) {
    ++uploads;
    (void)w.Write("stored");
  });
  srv.Handle("GET", "/health", Text("ok"));
  ASSERT_TRUE(srv.Start());
  // 63 uploads and the idle connection below fill the cap of 64 exactly.
  std::vector<RawConn> slow(63);
  for (size_t i = 0; i < slow.size(); ++i) {
    RawConn& c = slow[i];
    ASSERT_TRUE(c.Connect(srv.Port())) << "connection " << i;
    // The interim answer shows that the server is reading this body.
    ASSERT_TRUE(c.Send("POST /upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1000000\r\n\r\n"));
    ASSERT_THAT(c.ReadUntil("\r\n\r\n", kHangGuard), StartsWith("HTTP/1.1 100 Continue")) << "connection " << i;
    // One byte of the million declared: the body has begun but will not end.
    ASSERT_TRUE(c.Send("x"));
  }
  RawConn idle;
  ASSERT_TRUE(idle.Connect(srv.Port()));
  // Full: the idle connection makes room first.
  auto first = RawRequest(srv.Port(), "GET", "/health");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_TRUE(idle.WaitClosed(kHangGuard));
  // Then the slow bodies, one for each newcomer.
  for (int i = 0; i < 3; ++i) {
    auto r = RawRequest(srv.Port(), "GET", "/health");
    ASSERT_TRUE(r) << "request " << i;
    EXPECT_EQ(r->status, 200);
  }
  // No upload was ever complete, so its handler never ran, also not for the connections that were
  // closed.
  EXPECT_EQ(uploads.load(), 0);
}

// An answer the client does not take: the handler's writes fail once the
// write limit passes, or at once when a newcomer needs the place of that
// connection, and its connection closes either way.
TEST(HttpServer, AnAnswerTheClientDoesNotTakeIsBounded) {
  // The first case has room for others and relies on the write limit alone. The second turns that
  // limit off and has a single place, so only a newcomer can end the blocked write.
  struct Case {
    std::string name;
    std::chrono::milliseconds write_timeout;
    std::size_t max_connections;
  } cases[] = {
      {"write limit", 200ms, 64},
      {"a newcomer takes its place", 0ms, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServerOptions o = CappedAt(c.max_connections);
    o.write_timeout = c.write_timeout;
    HttpServer srv(o);
    std::promise<Status> outcome;
    // Tells the test that the handler has begun, so the newcomer cannot take the place before the
    // request was read.
    std::atomic<bool> writing{false};
    srv.Handle("GET", "/flood", [&](ResponseWriter& w, const ServerRequest&) {
      writing = true;
      // 1 MiB a piece and up to 1024 pieces make 1 GiB, so the writes must block on a client that
      // reads nothing.
      const std::string piece(1 << 20, 'x');
      // Far more than the socket buffers hold.
      for (int i = 0; i < 1024; ++i) {
        // The first failed write ends the handler. The return also keeps the promise from being
        // set a second time below.
        if (auto st = w.Write(piece); !st) {
          outcome.set_value(st);
          return;
        }
      }
      // Reached only if every write succeeded, which the check for a failed status then reports.
      outcome.set_value(Status());
    });
    srv.Handle("GET", "/health", Text("ok"));
    ASSERT_TRUE(srv.Start());
    RawConn reader;  // never reads
    ASSERT_TRUE(reader.Connect(srv.Port()));
    ASSERT_TRUE(reader.Send("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(test::Eventually([&] { return writing.load(); }));
    if (c.max_connections == 1) {
      // Refused while the handler is between writes; let in once it waits
      // on the client.
      ASSERT_TRUE(test::Eventually([&] {
        auto r = RawRequest(srv.Port(), "GET", "/health", {}, {}, 5s);
        return r && r->status == 200;
      }));
    }
    // The handler may have set its result already; the promise keeps it until the future asks for
    // it.
    auto f = outcome.get_future();
    ASSERT_EQ(f.wait_for(kHangGuard), std::future_status::ready) << "the handler still writes";
    EXPECT_FALSE(f.get());
    EXPECT_TRUE(reader.WaitClosed(kHangGuard));
  }
}

TEST(HttpServer, LimitsTheTimeToReadAWholeRequest) {
  HttpServerOptions o;
  // With the header limit off, the limit on the whole request must also catch a header that stops.
  o.read_header_timeout = 0ms;
  o.read_request_timeout = 300ms;
  HttpServer srv(o);
  std::atomic<int> calls{0};
  srv.Handle("POST", "/upload", [&](ResponseWriter& w, const ServerRequest& r) {
    ++calls;
    (void)w.Write(r.body);
  });
  // Takes three times the limit, 900 ms against 300, and must still be answered.
  srv.Handle("GET", "/slow", [&](ResponseWriter& w, const ServerRequest&) {
    // The limit is on reading the request, not on answering it.
    std::this_thread::sleep_for(3 * o.read_request_timeout);
    (void)w.Write("slow");
  });
  ASSERT_TRUE(srv.Start());

  // The client stops in the body, in the header and before the first byte; the last shows that a
  // connection which sends nothing is limited too.
  struct Case {
    std::string name, sent;
  } cases[] = {
      {"body that stops", "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\nx"},
      {"header that stops", "POST /upload HTTP/1.1\r\nHost: x\r\n"},
      {"nothing", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn;
    ASSERT_TRUE(conn.Connect(srv.Port()));
    if (!c.sent.empty()) {
      ASSERT_TRUE(conn.Send(c.sent));
    }
    EXPECT_TRUE(conn.WaitClosed(20s));
  }
  EXPECT_EQ(calls.load(), 0);
  // The limit leaves complete requests alone, and the server still serves after closing the three
  // above.
  auto upload = RawRequest(srv.Port(), "POST", "/upload", {}, "whole");
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->body, "whole");
  auto slow = RawRequest(srv.Port(), "GET", "/slow", {}, {}, 10s);
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->body, "slow");
}

// The gate keeps the handler from ending until the client holds the first part, so that part
// cannot have been sent along with the end of the answer.
TEST(HttpServer, StreamsBeforeTheHandlerEnds) {
  HttpServer srv;
  Gate second_part;
  srv.Handle("GET", "/stream", [&](ResponseWriter& w, const ServerRequest&) {
    w.Header().Set("Content-Type", "text/event-stream");
    (void)w.Write("data: one\n\n");
    // Without the flush the short first part could stay buffered until the handler returns. A
    // failed flush means there is nobody to write to, so the handler stops.
    if (!w.Flush()) return;
    second_part.Wait();
    (void)w.Write("data: two\n\n");
  });
  ASSERT_TRUE(srv.Start());
  RawConn c;
  ASSERT_TRUE(c.Connect(srv.Port()));
  ASSERT_TRUE(c.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string first = c.ReadUntil("data: one", kHangGuard);
  // The total length is unknown when the headers go out, so the body is sent in chunks.
  EXPECT_THAT(first, HasSubstr("Transfer-Encoding: chunked"));
  EXPECT_THAT(first, HasSubstr("data: one"));
  EXPECT_THAT(first, ::testing::Not(HasSubstr("data: two")));
  second_part.Open();
  // A chunk of size zero marks the end of the body.
  std::string rest = c.ReadUntil("0\r\n\r\n", kHangGuard);
  EXPECT_THAT(rest, HasSubstr("data: two"));
  EXPECT_THAT(rest, HasSubstr("0\r\n\r\n"));
}

TEST(HttpServer, HeadAnswersCarryNoBody) {
  HttpServer srv;
  srv.Handle("", "/doc", Text("twelve bytes"));
  ASSERT_TRUE(srv.Start());
  RawConn c;
  ASSERT_TRUE(c.Connect(srv.Port()));
  // Both requests go out together, so any body bytes after the HEAD answer would stand where the
  // GET answer should begin.
  ASSERT_TRUE(c.Send("HEAD /doc HTTP/1.1\r\nHost: x\r\n\r\nGET /doc HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The reader must be told: the answer declares 12 bytes that never follow, and it would
  // otherwise wait for them.
  auto head = c.ReadResponse(5s, /*head_request=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Length"), "12");
  EXPECT_EQ(head->body, "");
  auto get = c.ReadResponse();  // would be garbled had HEAD sent a body
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "twelve bytes");
}

TEST(HttpServer, HandlerThatThrowsGets500) {
  HttpServer srv;
  srv.Handle("GET", "/boom", [](ResponseWriter& w, const ServerRequest&) {
    (void)w.Write("partial");
    // "partial" is still in the buffer at this point, so the server can drop it and send a clean
    // 500 in its place.
    throw std::runtime_error("boom");
  });
  ASSERT_TRUE(srv.Start());
  auto r = RawRequest(srv.Port(), "GET", "/boom");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "internal server error\n");
}

TEST(HttpServer, RequestWithoutAHandlerThreadIsAnswered503AndServingGoesOn) {
  HttpServer srv;
  srv.Handle("GET", "/work", Text("done"));
  ASSERT_TRUE(srv.Start());
  // Set after Start, which needs a thread of its own; from here on each new thread is refused.
  ScopedThreadLimit limit(0);
  RawConn c;
  ASSERT_TRUE(c.Connect(srv.Port()));
  ASSERT_TRUE(c.Send("GET /work HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto busy = c.ReadResponse();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, "server busy: start thread: Resource temporarily unavailable\n");
  EXPECT_EQ(busy->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(busy->Header("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed(kHangGuard));
  // One request asked for a thread once; the server did not try again.
  EXPECT_EQ(limit.Refused(), 1);

  // Threads again: served as before (and the refused request left nothing
  // counted: the server's destructor would wait for it forever).
  limit.Allow(1);
  auto ok = RawRequest(srv.Port(), "GET", "/work");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "done");
}

// Inline routes still work when no thread can be had, where an ordinary route has to answer 503.
TEST(HttpServer, InlineRoutesAndTheServersOwnAnswersNeedNoThread) {
  HttpServer srv;
  srv.HandleInline("", "/inline", Text("inline"));
  srv.HandleInline("GET", "/stream", [](ResponseWriter& w, const ServerRequest&) {
    (void)w.Write("one,");
    (void)w.Flush();  // must not wait for the client on the server's thread
    (void)w.Write("two");
  });
  srv.HandleInline("GET", "/boom", [](ResponseWriter&, const ServerRequest&) { throw std::runtime_error("boom"); });
  srv.Handle("GET", "/threaded", Text("threaded"));
  ASSERT_TRUE(srv.Start());
  ScopedThreadLimit limit(0);

  // Five of these seven reach a route: both /inline requests, GET /stream, /boom and /threaded.
  // The 405 and the 404 are settled before a thread is asked for, which gives the count checked
  // below.
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/inline", 200, "inline"},
      {"POST", "/inline?x=1", 200, "inline"},
      {"GET", "/stream", 200, "one,two"},
      {"GET", "/boom", 500, "internal server error\n"},
      {"GET", "/threaded", 503, "server busy: start thread: Resource temporarily unavailable\n"},
      {"POST", "/stream", 405, "method not allowed\n"},
      {"GET", "/nowhere", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = RawRequest(srv.Port(), c.method, c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
  // Every routed request asked for a thread first; the server's own
  // answers never did.
  EXPECT_EQ(limit.Refused(), 5);

  // An inline answer keeps the connection open for the next request.
  RawConn c;
  ASSERT_TRUE(c.Connect(srv.Port()));
  ASSERT_TRUE(c.Send("GET /inline HTTP/1.1\r\nHost: x\r\n\r\nGET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = c.ReadResponse();
  auto second = c.ReadResponse();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "inline");
  EXPECT_EQ(second->body, "one,two");
  // The flush sent the first part before the length was known, so even an inline answer is
  // chunked.
  EXPECT_TRUE(second->chunked);
}

TEST(HttpServer, InlineAnswerLargerThanTheSocketTakesGoesOutAfterTheHandler) {
  // More than the socket buffers of both ends hold: the handler must finish
  // while the client reads nothing, and the rest follows once it has.
  std::string big;
  // Builds at least 16 MiB of numbered lines, so that a lost, repeated or misplaced piece changes
  // the text; a single repeated letter would hide a swap.
  for (int i = 0; big.size() < (size_t{16} << 20); ++i) big += fmt::format("line {}\n", i);
  HttpServer srv;
  std::promise<void> returned;
  srv.HandleInline("GET", "/big", [&](ResponseWriter& w, const ServerRequest&) {
    // Writes pieces of 10,000 bytes without copying them first; substr shortens the last one to
    // what is left.
    for (size_t at = 0; at < big.size(); at += 10000) (void)w.Write(std::string_view(big).substr(at, 10000));
    returned.set_value();
  });
  ASSERT_TRUE(srv.Start());
  ScopedThreadLimit limit(0);
  RawConn c;
  ASSERT_TRUE(c.Connect(srv.Port()));
  ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  // Waits before the client reads its first byte: a handler blocked on the full socket would never
  // get here and would hold up the server's own thread.
  ASSERT_EQ(returned.get_future().wait_for(kHangGuard), std::future_status::ready);
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Compared as a plain condition, so a failure prints the two sizes instead of 16 MiB of text.
  EXPECT_TRUE(r->body == big) << "got " << r->body.size() << " of " << big.size() << " bytes";
}

TEST(HttpServer, StartWithoutAThreadFailsAndMayBeRetried) {
  HttpServer srv;
  srv.Handle("GET", "/x", Text("x"));
  {
    // The limit ends with this block, so the second Start can have its thread.
    ScopedThreadLimit limit(0);
    auto st = srv.Start();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "start http server: start thread: Resource temporarily unavailable");
  }
  // The same object starts after the failure, with the route registered before it still in place.
  ASSERT_TRUE(srv.Start());
  auto r = RawRequest(srv.Port(), "GET", "/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "x");
}

// A handler can learn through its request's context that nobody is waiting for the answer any
// more.
TEST(HttpServer, RequestContextEndsWhenClientLeaves) {
  HttpServer srv;
  std::promise<bool> ended;
  srv.Handle("GET", "/wait", [&](ResponseWriter&, const ServerRequest& r) {
    // True if the context ended within 5 seconds, false if the time ran out first.
    ended.set_value(r.ctx.WaitFor(5s));
  });
  ASSERT_TRUE(srv.Start());
  RawConn c;
  ASSERT_TRUE(c.Connect(srv.Port()));
  ASSERT_TRUE(c.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Gives the request time to reach its handler before the client goes away.
  std::this_thread::sleep_for(50ms);
  c.Close();
  auto f = ended.get_future();
  // Shorter than the handler's own 5 seconds, so a context that never ends fails here rather than
  // by the handler's timeout.
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(HttpServer, BindFailureNamesTheAddress) {
  HttpServer first;
  ASSERT_TRUE(first.Start());
  HttpServerOptions o;
  // Asks for the port the first server already holds, so the bind has to fail.
  o.port = first.Port();
  HttpServer second(o);
  auto st = second.Start();
  ASSERT_FALSE(st);
  const std::string where = "listen tcp 127.0.0.1:" + std::to_string(first.Port()) + ": bind: ";
#ifdef _WIN32
  // The cause is the system's own text for WSAEADDRINUSE, which differs by
  // language (and wine has none); the classification is what callers use.
  EXPECT_TRUE(st.error().Message().starts_with(where)) << st.error().Message();
#else
  EXPECT_EQ(st.error().Message(), where + "address already in use");
#endif
  EXPECT_TRUE(Is(st.error(), ErrAddressInUse()));
  // The first server is undisturbed.
  auto r = RawRequest(first.Port(), "GET", "/nothing");
  ASSERT_TRUE(r);
  // The first server has no routes, so a 404 is its normal answer and shows that it still serves.
  EXPECT_EQ(r->status, 404);
}

// Shutdown closes idle connections and the listener, but waits for a request whose handler is
// running.
TEST(HttpServer, ShutdownLetsRequestsInProgressFinish) {
  HttpServer srv;
  // Used the other way round here: the handler opens it, and the test waits until the work has
  // really begun.
  Gate entered;
  srv.Handle("GET", "/work", [&](ResponseWriter& w, const ServerRequest&) {
    entered.Open();
    std::this_thread::sleep_for(150ms);
    (void)w.Write("done");
  });
  ASSERT_TRUE(srv.Start());
  RawConn idle;
  ASSERT_TRUE(idle.Connect(srv.Port()));
  RawConn c;
  ASSERT_TRUE(c.Connect(srv.Port()));
  ASSERT_TRUE(c.Send("GET /work HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(entered.Wait());
  // Far more than the 150 ms the handler needs, so running into this deadline means that Shutdown
  // missed its end.
  auto [ctx, cancel] = WithTimeout(Background(), 3s);
  auto st = srv.Shutdown(ctx);
  cancel();
  EXPECT_TRUE(st) << st.error().Message();
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  // The handler did not ask for this: the server adds it because it will take no further request.
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(idle.WaitClosed(kHangGuard));
  RawConn late;
  EXPECT_FALSE(late.Connect(srv.Port()));
}

// When handlers outlast the deadline, Shutdown returns an error either way; cut_off decides
// whether their connections are closed or may still deliver an answer.
TEST(HttpServer, ShutdownGivesUpAtItsDeadline) {
  for (bool cut_off : {true, false}) {
    SCOPED_TRACE(cut_off ? "cut off" : "left running");
    HttpServer srv;
    // entered shows that the handler is running before Shutdown is called; release keeps it there
    // past the deadline.
    Gate entered, release;
    srv.Handle("GET", "/stuck", [&](ResponseWriter& w, const ServerRequest&) {
      entered.Open();
      release.Wait();
      (void)w.Write("late answer");
    });
    ASSERT_TRUE(srv.Start());
    RawConn c;
    ASSERT_TRUE(c.Connect(srv.Port()));
    ASSERT_TRUE(c.Send("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(entered.Wait());
    auto started = std::chrono::steady_clock::now();
    auto [ctx, cancel] = WithTimeout(Background(), 100ms);
    auto st = srv.Shutdown(ctx, cut_off);
    auto took = std::chrono::steady_clock::now() - started;
    cancel();
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded()));
    EXPECT_LT(took, 15s);  // the handler never ends by itself: only the deadline ended the wait
    RawConn late;
    EXPECT_FALSE(late.Connect(srv.Port()));
    if (cut_off) {
      // The handler is let go only after the close has been seen, so its late answer cannot reach
      // the client first.
      EXPECT_TRUE(c.WaitClosed(kHangGuard));  // no answer
      release.Open();
    } else {
      // Shutdown has already returned with its error, yet the handler may finish and its answer
      // still goes out, followed by the close.
      release.Open();
      auto r = c.ReadResponse();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "late answer");
      EXPECT_EQ(r->Header("Connection"), "close");
      EXPECT_TRUE(c.WaitClosed(kHangGuard));
    }
  }
}

// The first letter and each letter after a dash become capitals, the others small: X-API-KEY gives
// X-Api-Key. In 1x-y the x stays small because the digit holds the first place. A name with a
// space or a colon is no valid field name and comes back unchanged.
TEST(HeaderFieldsTest, CanonicalHeaderKey) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"content-type", "Content-Type"}, {"X-API-KEY", "X-Api-Key"}, {"mcp-session-id", "Mcp-Session-Id"},
      {"a--b", "A--B"},                 {"1x-y", "1x-Y"},           {"bad name", "bad name"},
      {"x:y", "x:y"},                   {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

// Address literals yield exactly themselves, in both IPv4 and IPv6 form.
TEST(LookupIPTest, LiteralsResolveToThemselves) {
  auto v4 = LookupIP(Background(), "127.0.0.1");
  ASSERT_TRUE(v4);
  EXPECT_EQ(*v4, std::vector<IPAddr>{IPAddr::V4(127, 0, 0, 1)});
  auto v6 = LookupIP(Background(), "::1");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->size(), 1u);
  EXPECT_TRUE(v6->front().IsLoopback());
  // The context is cancelled before the lookup begins, so the lookup must give an error and no
  // addresses.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(LookupIP(ctx, "name.invalid"));
}

}  // namespace
}  // namespace http_server_test
}  // namespace kelm::net
