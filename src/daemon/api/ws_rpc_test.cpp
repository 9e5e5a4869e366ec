/*
 * Drives the websocket calls from both ends without a socket: a call runs on its own thread while
 * the test plays writer, server and connection. FakeLink captures each frame and its record, the
 * test marks the record written or not, then delivers an answer, replaces the connection or
 * advances the fake clock. The same link later sits under a daemon whose HTTP routes are faked, to
 * check which transport a claim takes. Waiting for the frame's request id comes before every such
 * step, because only then is the call known to be pending.
 */
#include "daemon/api/ws_rpc.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/lifecycle/daemon.h"
#include "daemon/test_env.h"
#include "support/fake_server.h"
#include "support/local_checks.h"

namespace kelm::daemon {
namespace ws_rpc_test {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;

// A connection stand-in: keeps every frame sent and its record.
struct FakeLink {
  std::mutex mu;
  std::vector<std::string> frames;
  std::vector<std::shared_ptr<wsOutbound>> records;
  std::condition_variable cv;

  wsSendFunc Send() {
    // The returned operation keeps a pointer to this link, so it may be called only while the link
    // lives. It never marks the record as sent; a test does that through beginWrite to act as the
    // writer.
    return [this](std::string frame) -> Result<std::shared_ptr<wsOutbound>> {
      auto r = std::make_shared<wsOutbound>();
      r->data = frame;
      std::lock_guard l(mu);
      frames.push_back(std::move(frame));
      records.push_back(r);
      // Wakes RequestID, which waits on the test thread while the call sends from another.
      cv.notify_all();
      return r;
    };
  }
  // The request id of the n-th frame, waiting for it.
  std::string RequestID(size_t n) {
    std::unique_lock l(mu);
    cv.wait_for(l, kelm::test::kHangGuard, [&] { return frames.size() > n; });
    // On a timed-out wait the empty id lets the test fail on an assertion instead of indexing past
    // the end.
    if (frames.size() <= n) return "";
    return nlohmann::json::parse(frames[n])["payload"]["request_id"];
  }
  std::shared_ptr<wsOutbound> Record(size_t n) {
    std::lock_guard l(mu);
    return records.at(n);
  }
};

class WSRPCTest : public ::testing::Test {
 protected:
  // Declared before rpc, which keeps a reference to it.
  FakeClock fake;
  wsRPCClient rpc{2s, fake};
  FakeLink link;
};

TEST_F(WSRPCTest, RPCV1IsConfirmedPerGeneration) {
  EXPECT_FALSE(rpc.supportsRPCV1());
  auto r = rpc.call(Background(), "tasks.claim", 5s, "{}", false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), errWSRPCNoActiveConnection()));

  const uint64_t first = rpc.attach(link.Send());
  rpc.markRPCV1Supported(first);
  EXPECT_TRUE(rpc.supportsRPCV1());
  const uint64_t second = rpc.attach(link.Send());
  EXPECT_FALSE(rpc.supportsRPCV1());  // a new connection starts unconfirmed
  // Carries the first generation's number while the second is current, so it must change nothing.
  rpc.markRPCV1Supported(first);      // a late acknowledgement of the old one
  EXPECT_FALSE(rpc.supportsRPCV1());
  auto required = rpc.call(Background(), "tasks.claim", 5s, "{}", true);
  ASSERT_FALSE(required);
  // Being attached is not enough when the call requires confirmation: it fails before a frame is
  // queued, with the same error as having no connection.
  EXPECT_TRUE(Is(required.error(), errWSRPCNoActiveConnection()));
  rpc.markRPCV1Supported(second);
  EXPECT_TRUE(rpc.supportsRPCV1());
  rpc.attach(nullptr);
  EXPECT_FALSE(rpc.supportsRPCV1());
}

TEST_F(WSRPCTest, AnswersAndTheirStatuses) {
  rpc.attach(link.Send());
  struct Case {
    wsRPCResponse resp;
    std::string wantErr;  // empty: success
  };
  const std::vector<Case> cases = {
      {{200, R"({"tasks":[]})", ""}, ""},
      {{409, "", "conflict"}, "conflict"},
      {{409, "", ""}, "ws rpc status 409"},
      {{500, "", ""}, "ws rpc status 500"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto fut = std::async(std::launch::async, [&] { return rpc.call(Background(), "tasks.claim", 5s, R"({"a":1})", false); });
    const std::string id = link.RequestID(i);
    // Neither pending nor late holds this id, so the waiting call must not wake.
    rpc.deliver("not-pending", {200, "", ""});  // dropped
    rpc.deliver(id, cases[i].resp);
    // Dropped whichever way the threads run: if the call still has its entry, the slot is full; if
    // it has returned, its id is gone.
    rpc.deliver(id, {500, "", "second answer"});  // dropped
    auto got = fut.get();
    if (cases[i].wantErr.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->body, cases[i].resp.body);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), cases[i].wantErr);
    }
  }
  // Safe to read without the link's lock here, since every call has finished.
  auto frame = nlohmann::json::parse(link.frames[0]);
  EXPECT_EQ(frame["type"], "daemon:rpc_request");
  EXPECT_EQ(frame["payload"]["method"], "tasks.claim");
  EXPECT_EQ(frame["payload"]["timeout_ms"], 5000);
  EXPECT_EQ(frame["payload"]["body"], nlohmann::json::parse(R"({"a":1})"));
}

TEST_F(WSRPCTest, LostConnectionAndTimeoutTellWhetherTheFrameWasWritten) {
  struct Case {
    bool written;
    bool drop;  // the connection drops; else the wait runs out
    std::string want;
  };
  const std::vector<Case> cases = {
      {false, true, "ws rpc: no active connection"},
      {true, true, "ws rpc: sent but outcome unknown (connection lost)"},
      {false, false, "ws rpc: timeout after 7s: ws rpc: no active connection"},
      {true, false, "ws rpc: sent but outcome unknown (connection lost)"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // Each row needs its own connection because a drop leaves none attached. The link's frames
    // carry over from row to row, so row i reads frame i.
    rpc.attach(link.Send());
    auto fut = std::async(std::launch::async, [&] { return rpc.call(Background(), "tasks.claim", 5s, "", false); });
    ASSERT_FALSE(link.RequestID(i).empty());
    if (cases[i].written) {
      // Claiming the record makes the call's later cancel fail, and that alone turns the error
      // into "outcome unknown".
      EXPECT_TRUE(link.Record(i)->beginWrite());
    }
    if (cases[i].drop) {
      rpc.attach(nullptr);
    } else {
      // The clock may move only once the call's timer is waiting on it; advancing earlier would
      // leave the call asleep for good.
      ASSERT_TRUE(fake.BlockUntil(1));
      EXPECT_EQ(fake.AdvanceToNext(), 7s);  // 5 s limit and 2 s grace
    }
    auto got = fut.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), cases[i].want);
    // The writer can no longer send a frame its caller gave up on.
    if (!cases[i].written) {
      EXPECT_FALSE(link.Record(i)->beginWrite());
    }
  }
}

TEST_F(WSRPCTest, AnAnswerAfterTheCallGaveUpGoesToItsLateOperationOnce) {
  struct Case {
    const char* name;
    bool written;
    bool drop;  // the connection is replaced; else the wait runs out
    bool handedOver;
  } cases[] = {
      {"timed out after the write", true, false, true},
      {"connection lost after the write", true, true, true},
      {"timed out before the write", false, false, false},
      {"connection lost before the write", false, true, false},
  };
  // Rows differ in whether the record was claimed before the call gave up. Only a claimed frame
  // can be answered, so only those rows expect a hand-over; how the wait ended makes no
  // difference.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    rpc.attach(link.Send());
    std::mutex mu;
    std::vector<std::string> late;
    auto fut = std::async(std::launch::async, [&] {
      return rpc.call(Background(), "tasks.claim", 5s, "", false, [&](wsRPCResponse r) {
        std::lock_guard l(mu);
        late.push_back(std::to_string(r.status) + " " + r.body);
      });
    });
    const std::string id = link.RequestID(i);
    ASSERT_FALSE(id.empty());
    if (c.written) {
      ASSERT_TRUE(link.Record(i)->beginWrite());
    }
    if (c.drop) {
      // Replacing the connection, not just detaching it, shows that a late answer is matched by id
      // even under a newer generation.
      rpc.attach(link.Send());
    } else {
      ASSERT_TRUE(fake.BlockUntil(1));
      fake.AdvanceToNext();
    }
    // Waiting for the call to return first guarantees that its late entry is in place before the
    // answer is delivered.
    ASSERT_FALSE(fut.get());
    rpc.deliver(id, {200, R"({"tasks":[]})", ""});
    rpc.deliver(id, {200, "again", ""});  // a repeat is dropped
    std::lock_guard l(mu);
    EXPECT_EQ(late, c.handedOver ? std::vector<std::string>{R"(200 {"tasks":[]})"} : std::vector<std::string>{});
  }
}

TEST_F(WSRPCTest, OnlyTheNewestCallsThatGaveUpAreWaitedOn) {
  rpc.attach(link.Send());
  std::atomic<int> handed{0};
  std::vector<std::string> ids;
  // Runs one call more than is kept: with 32 kept, calls 0 to 32 give up and the last one pushes
  // out call 0, while call 1 becomes the oldest left.
  for (size_t i = 0; i <= kWSRPCLateCallsKept; ++i) {
    auto fut = std::async(std::launch::async, [&] {
      return rpc.call(Background(), "tasks.claim", 5s, "", false, [&](wsRPCResponse) { ++handed; });
    });
    ids.push_back(link.RequestID(i));
    ASSERT_TRUE(link.Record(i)->beginWrite());
    ASSERT_TRUE(fake.BlockUntil(1));
    fake.AdvanceToNext();
    ASSERT_FALSE(fut.get());
  }
  rpc.deliver(ids.front(), {200, "", ""});  // forgotten
  EXPECT_EQ(handed.load(), 0);
  rpc.deliver(ids.back(), {200, "", ""});
  // The oldest survivor is still matched, so exactly one entry was pushed out, and taking the
  // newest first shows that order does not matter.
  rpc.deliver(ids[1], {200, "", ""});
  EXPECT_EQ(handed.load(), 2);
}

// The claim cycle against FakeServer's HTTP routes and a stand-in link.
class WSClaimTest : public testing::DaemonEnvTest {
 protected:
  void SetUp() override {
    Config cfg;
    cfg.ServerBaseURL = server.URL();
    d = New(cfg, Logger(capture), fake);
    d->client->SetToken("t");
    server.Route("POST", "/api/daemon/tasks/claim", FakeResponse::Json(200, R"({"tasks":[]})"));
  }
  // Counts requests to the batch route only; the per-runtime route is counted separately where it
  // matters.
  size_t HTTPClaims() { return server.RequestsTo("/api/daemon/tasks/claim").size(); }
  Result<claimTasksResult> Claim() { return d->claimTasksWSFirst(Background(), "d-1", {"rt-1"}, 2); }

  test::FakeServer server;
  FakeClock fake;
  std::shared_ptr<CaptureHandler> capture = std::make_shared<CaptureHandler>();
  std::shared_ptr<Daemon> d;
  FakeLink link;
};

TEST_F(WSClaimTest, HTTPUntilConfirmedThenWebsocketAndAHoldOffAfterALostClaim) {
  // Attached but not yet confirmed, so the claim must go over HTTP.
  auto gen = d->wsRPC->attach(link.Send());
  auto r = Claim();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->viaWebSocket);
  EXPECT_EQ(HTTPClaims(), 1u);

  d->wsRPC->markRPCV1Supported(gen);
  auto fut = std::async(std::launch::async, [&] { return Claim(); });
  const std::string id = link.RequestID(0);
  EXPECT_EQ(nlohmann::json::parse(link.frames[0])["payload"]["body"],
            nlohmann::json::parse(R"({"daemon_id":"d-1","runtime_ids":["rt-1"],"max_tasks":2})"));
  d->wsRPC->deliver(id, {200, R"({"tasks":[],"claim_poll_hint_supported":true})", ""});
  r = fut.get();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->viaWebSocket);
  EXPECT_TRUE(r->ClaimPollHintSupported);
  EXPECT_EQ(HTTPClaims(), 1u);

  // Written, then the connection is lost: 7 s of empty cycles, then
  // exactly one HTTP cycle, then the websocket again.
  gen = d->wsRPC->attach(link.Send());
  d->wsRPC->markRPCV1Supported(gen);
  fut = std::async(std::launch::async, [&] { return Claim(); });
  ASSERT_FALSE(link.RequestID(1).empty());
  ASSERT_TRUE(link.Record(1)->beginWrite());
  // The record is already claimed, so closing the pending call yields "outcome unknown". The
  // server may have handed out tasks, and the claim reports an empty success instead of asking
  // again.
  gen = d->wsRPC->attach(link.Send());
  d->wsRPC->markRPCV1Supported(gen);
  r = fut.get();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Tasks.empty());
  // At 6 s the hold-off still runs: HTTP stays at 1 request and the link at 2 frames. One second
  // more reaches 7 s, and the next claim goes over HTTP.
  fake.Advance(6s);
  r = Claim();
  ASSERT_TRUE(r);
  EXPECT_EQ(HTTPClaims(), 1u);
  EXPECT_EQ(link.frames.size(), 2u);  // no claim of either kind
  fake.Advance(1s);
  r = Claim();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->viaWebSocket);
  EXPECT_EQ(HTTPClaims(), 2u);
  fut = std::async(std::launch::async, [&] { return Claim(); });
  d->wsRPC->deliver(link.RequestID(2), {200, R"({"tasks":[]})", ""});
  r = fut.get();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->viaWebSocket);

  // A frame still queued when the connection drops: HTTP at once.
  fut = std::async(std::launch::async, [&] { return Claim(); });
  // This record is never claimed, so cancel succeeds and the server cannot have seen the request.
  // That makes an immediate HTTP claim free of double dispatch.
  ASSERT_FALSE(link.RequestID(3).empty());
  d->wsRPC->attach(nullptr);
  r = fut.get();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->viaWebSocket);
  EXPECT_EQ(HTTPClaims(), 3u);
}

TEST_F(WSClaimTest, ABrokenWebsocketAnswerStillHandsOverItsWholeTasks) {
  d->wsRPC->markRPCV1Supported(d->wsRPC->attach(link.Send()));
  auto fut = std::async(std::launch::async, [&] { return Claim(); });
  // The hint is a string where a bool belongs, so decoding breaks after the task has been read in
  // full.
  d->wsRPC->deliver(link.RequestID(0),
                    {200, R"({"tasks":[{"id":"a","runtime_id":"rt-1"}],"claim_poll_hint_supported":"yes"})", ""});
  auto r = fut.get();
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->Tasks.size(), 1u);
  EXPECT_EQ(r->Tasks[0].ID, "a");
  EXPECT_TRUE(r->viaWebSocket);
  // The decode error travels beside the tasks in a successful result, so the caller gets both.
  ASSERT_TRUE(r->answerCut);
  EXPECT_TRUE(r->answerCut.Message().starts_with("json: cannot unmarshal")) << r->answerCut.Message();
  EXPECT_EQ(HTTPClaims(), 0u) << "the server dispatched them: no claim over HTTP on top";
}

TEST_F(WSClaimTest, BatchRouteNotFoundMovesToThePerRuntimeRoute) {
  server.Route("POST", "/api/daemon/tasks/claim", FakeResponse::Text(404, "page not found"));
  server.Route("POST", "/api/daemon/runtimes/rt-1/tasks/claim", FakeResponse::Json(200, R"({"task":null})"));
  // The first claim gets 404 from the batch route, sets the flag and asks the per-runtime route.
  // The second goes straight there, hence 1 batch request and 2 per-runtime ones.
  ASSERT_TRUE(Claim());
  EXPECT_TRUE(d->batchClaimUnsupported.load());
  ASSERT_TRUE(Claim());
  EXPECT_EQ(HTTPClaims(), 1u);
  EXPECT_EQ(server.RequestsTo("/api/daemon/runtimes/rt-1/tasks/claim").size(), 2u);
}

}  // namespace
}  // namespace ws_rpc_test
}  // namespace kelm::daemon
