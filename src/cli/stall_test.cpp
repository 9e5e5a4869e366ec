/*
 * Checks the no-progress limits at three levels: the values taken from the environment, the
 * watchdog alone on a fake clock, and whole transfers from a loopback server. In the transfers the
 * server sends just what the test queues. Where a Reader is used, it reports the size of each
 * chunk back through a channel, and the test moves the fake clock only after Await has seen the
 * bytes.
 */
#include "cli/stall.h"

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

#include "base/chan.h"
#include "base/clock.h"
#include "cli/errors.h"
#include "cli/transport/http_transport.h"
#include "net/http_server.h"

namespace kelm::cli {
namespace stall_test {
namespace {

using namespace std::chrono_literals;

using test::ScopedEnv;

TEST(StallLimitsTest, FromEnvironment) {
  struct Case {
    std::optional<std::string> stall, general;
    Duration limit, ceiling;
  };
  // An unusable stall value falls through to the general variable and then to 15 s, as "abc" with
  // "200" gives 200 s. The ceiling is four times the limit but at least 600 s: 45 s would give 180
  // s and is raised, while 200 s gives 800 s.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 15s, 600s},
      {"45", std::nullopt, 45s, 600s},
      {" 2m ", std::nullopt, 120s, 600s},
      {"1m30s", std::nullopt, 90s, 600s},
      {"1.5s", std::nullopt, 1500ms, 600s},
      {"0", std::nullopt, 15s, 600s},
      {"-5s", std::nullopt, 15s, 600s},
      {"1d", std::nullopt, 15s, 600s},
      {"1.5", std::nullopt, 15s, 600s},
      {"", std::nullopt, 15s, 600s},
      {std::nullopt, "60", 60s, 600s},
      {std::nullopt, "200s", 200s, 800s},
      {"abc", "200", 200s, 800s},
      {"20", "200", 20s, 600s},
      {std::nullopt, "0", 15s, 600s},
      {"300", std::nullopt, 300s, 1200s},
  };
  for (const Case& c : cases) {
    ScopedEnv env{{"KELM_HTTP_STALL_TIMEOUT", c.stall}, {"KELM_HTTP_TIMEOUT", c.general}};
    std::string label = c.stall.value_or("-") + "/" + c.general.value_or("-");
    EXPECT_EQ(StallTimeout(), c.limit) << label;
    EXPECT_EQ(TransferCeiling(), c.ceiling) << label;

    FakeClock clock;
    auto [ctx, cancel] = StallAwareContext(Background(), clock);
    ASSERT_TRUE(ctx.Deadline().has_value());
    // Exact equality works because the fake clock does not move between the two calls; a limit of
    // 200 s gives 805 s here.
    EXPECT_EQ(*ctx.Deadline() - clock.Now(), c.ceiling + 5s) << label;
    cancel();
  }
}

// ---- the watchdog alone, on a fake clock ----

struct Watched {
  // The order of the members matters: body is destroyed first, and its destructor stops the timer
  // while the clock it refers to still exists. The cancel callback captures this, so the object
  // must stay where it was built.
  FakeClock clock;
  std::atomic<int> cancels{0};
  std::shared_ptr<stallGuardBody> body;

  Watched() {
    body = stallGuardBody::Watch(15s, [this] { ++cancels; }, "GET /api/skills/x", clock);
  }
};

TEST(StallGuardTest, TrickleNeverTrips) {
  Watched w;
  // Whenever the timer fires, the last byte is at most 10 s old, so check re-arms it instead of
  // tripping.
  for (int i = 0; i < 60; ++i) {  // ten minutes of one byte every 10 s
    w.clock.Advance(10s);
    w.body->Progress(1);
  }
  EXPECT_FALSE(w.body->Tripped());
  EXPECT_EQ(w.cancels, 0);
  EXPECT_EQ(w.body->BytesRead(), 60);
  Error err = Error::New("read failed");
  EXPECT_EQ(w.body->ReadFailed(err), err);
}

TEST(StallGuardTest, FiresExactlyIdleAfterLastProgress) {
  Watched w;
  w.clock.Advance(5s);
  w.body->Progress(1000);
  w.clock.Advance(7s);
  w.body->Progress(24);
  // 15 s after the first arming is only 3 s after the last byte.
  w.clock.Advance(3s);
  EXPECT_FALSE(w.body->Tripped());
  // The last byte came at 12 s, so the watchdog is due at 27 s. At 15 s its first firing found 3 s
  // of silence and re-armed for 12 s; this step ends at 26.999 s.
  w.clock.Advance(15s - 3s - 1ms);
  EXPECT_FALSE(w.body->Tripped());
  EXPECT_EQ(w.cancels, 0);
  w.clock.Advance(1ms);
  EXPECT_TRUE(w.body->Tripped());
  EXPECT_EQ(w.cancels, 1);

  // Empty reads are no progress.
  w.body->Progress(0);
  Error cause = Error::New("context canceled");
  Error got = w.body->ReadFailed(cause);
  const StallError* se = As<StallError>(got);
  ASSERT_NE(se, nullptr);
  // 1000 + 24; the empty report above changed neither the count nor the time of last progress.
  EXPECT_EQ(se->BytesRead, 1024);
  EXPECT_EQ(got.Message(),
            "GET /api/skills/x: transfer stalled: no data received for 15s after 1024 bytes");
  EXPECT_TRUE(Is(got, cause));
  EXPECT_FALSE(w.body->ReadFailed(Error()));  // end of data is never a stall

  // Once tripped, check never re-arms the timer, so cancel runs a single time.
  w.clock.Advance(1h);
  EXPECT_EQ(w.cancels, 1);
}

TEST(StallGuardTest, ClosedBodyNeverTrips) {
  Watched w;
  // One second short of the limit, so the timer is still armed when Close stops it.
  w.clock.Advance(14s);
  w.body->Close();
  EXPECT_EQ(w.clock.PendingTimers(), 0u);
  w.clock.Advance(1h);
  EXPECT_FALSE(w.body->Tripped());
  EXPECT_EQ(w.cancels, 0);
}

// ---- whole transfers over a loopback server ----

// A server whose /blob answer sends what the test hands it, chunk by chunk,
// and ends the body when the channel closes.
class ScriptedBody {
 public:
  ScriptedBody() {
    server_.Handle("GET", "/blob", [this](net::ResponseWriter& w, const net::ServerRequest& req) {
      w.Header().Set("Content-Type", "application/octet-stream");
      // Flushing here sends the headers by themselves, so Do can return before the test has queued
      // a chunk.
      w.WriteHeader(200);
      (void)w.Flush();
      // Ends when the channel is closed or the request's context is done, which lets the handler
      // go after a cancelled transfer.
      while (auto chunk = chunks_.recv(req.ctx)) {
        if (!w.Write(*chunk) || !w.Flush()) return;
      }
    });
    EXPECT_TRUE(server_.Start());
  }
  ~ScriptedBody() {
    // Closed before the server so that a handler waiting in recv can leave. End may have closed
    // the channel already, so it has to accept a second close.
    chunks_.close();
    server_.Close();
  }

  std::string URL() const { return "http://" + server_.Address() + "/blob?x=1"; }
  void Send(std::string chunk) { ASSERT_TRUE(chunks_.send(Background(), std::move(chunk))); }
  void End() { chunks_.close(); }

 private:
  // Declared before server_ and so destroyed after it, because the handler uses the channel.
  Chan<std::string> chunks_{16};
  net::HttpServer server_;
};

// Reads the whole body on a thread of its own, reporting every chunk's size.
struct Reader {
  // The thread is declared last so that its destructor joins before got and result go away. Read
  // result only after a join, as the thread writes it without a lock.
  Chan<size_t> got{64};
  Status result;
  std::jthread thread;

  void Start(HTTPResponse& resp) {
    // resp is captured by reference and must outlive the thread; the tests declare it before the
    // Reader.
    thread = std::jthread([this, &resp] {
      result = resp.Read([this](std::string_view chunk) -> Status {
        (void)got.try_send(chunk.size());
        return {};
      });
      got.close();
    });
  }
  // Waits until n more bytes have arrived.
  void Await(size_t n) {
    // Counts bytes rather than chunks, since one Send may arrive in several pieces.
    size_t seen = 0;
    while (seen < n) {
      // Each receive gets its own 10 s, so missing bytes fail the test instead of hanging it.
      auto [ctx, cancel] = WithTimeout(Background(), 10s);
      auto c = got.recv(ctx);
      ASSERT_TRUE(c.has_value()) << "body bytes did not arrive";
      seen += *c;
    }
  }
};

TEST(StallTransferTest, SilentBodyEndsWithStallError) {
  ScopedEnv env{{"KELM_HTTP_STALL_TIMEOUT", std::nullopt}, {"KELM_HTTP_TIMEOUT", std::nullopt}};
  FakeClock clock;
  ScriptedBody server;
  auto client = NewStallAwareHTTPClient(clock);
  ASSERT_EQ(client->StallIdle(), 15s);
  auto resp = client->Do(Background(), net::Request{.method = "GET", .url = server.URL()});
  ASSERT_TRUE(resp) << resp.error().Message();
  ASSERT_EQ(resp->status(), 200);

  Reader reader;
  reader.Start(*resp);
  server.Send(std::string(1024, 'x'));
  reader.Await(1024);
  ASSERT_TRUE(clock.BlockUntil(1));
  // The clock has not moved since the request began, so the last byte counts as time zero and the
  // limit falls exactly at the end of the second step.
  clock.Advance(15s - 1ms);
  clock.Advance(1ms);
  // The server neither sends more nor ends the body, so this join returns only because the
  // watchdog cancels the read.
  reader.thread.join();

  ASSERT_FALSE(reader.result);
  Error err = reader.result.error();
  EXPECT_EQ(err.Message(),
            "GET /blob: transfer stalled: no data received for 15s after 1024 bytes");
  // The stall must still be recognised after another layer has wrapped the error.
  Error classified = wrapBodyRead("GET /blob", err);
  EXPECT_EQ(classifyNetworkError(classified), ErrorKind::NetworkStalled);
  EXPECT_EQ(ExitCodeFor(classified), 2);
}

TEST(StallTransferTest, SlowTrickleCompletes) {
  ScopedEnv env{{"KELM_HTTP_STALL_TIMEOUT", "15s"}};
  FakeClock clock;
  ScriptedBody server;
  auto client = NewStallAwareHTTPClient(clock);
  auto resp = client->Do(Background(), net::Request{.method = "GET", .url = server.URL()});
  ASSERT_TRUE(resp) << resp.error().Message();

  Reader reader;
  reader.Start(*resp);
  // Twenty bytes ten (fake) seconds apart: 200 s in all, far past the limit,
  // yet never 15 s without progress.
  for (int i = 0; i < 20; ++i) {
    server.Send("y");
    reader.Await(1);
    clock.Advance(10s);
  }
  // Without this the handler would keep waiting for chunks and the reader would never see the end
  // of the body.
  server.End();
  reader.thread.join();
  EXPECT_TRUE(reader.result) << reader.result.error().Message();
}

TEST(StallTransferTest, CompleteBodyIsNeverAStall) {
  FakeClock clock;
  ScriptedBody server;
  // The limit is passed in directly, so this test does not depend on the environment.
  HTTPClient client(net::ClientOptions{}, 15s, clock);
  auto resp = client.Do(Background(), net::Request{.method = "GET", .url = server.URL()});
  ASSERT_TRUE(resp) << resp.error().Message();
  server.Send("hello ");
  server.Send("world");
  server.End();
  auto body = resp->ReadAll(1 << 20);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, "hello world");
  resp->Close();
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

}  // namespace
}  // namespace stall_test
}  // namespace kelm::cli
