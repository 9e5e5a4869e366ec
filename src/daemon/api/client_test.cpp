/*
 * Drives the daemon's HTTP client against an in-process fake server and checks both sides of each
 * exchange: the requests the server recorded, and the value or error the caller got. The fixture
 * starts a server, points a client at it and swaps the retry sleep for one that only records the
 * waits, so a test can compare a whole backoff schedule. A test sets up a route, makes the call,
 * then reads the recorded requests; a later route for the same path takes the place of the earlier
 * one. Recorded requests and waits pile up through a test, and clearing the requests leaves the
 * waits alone.
 */
#include "daemon/api/client.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/transport/client.h"
#include "net/http_server.h"
#include "net/transport_error.h"
#include "support/fake_server.h"

namespace kelm::daemon {
namespace client_test {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;
using test::FakeServer;
using test::RecordedRequest;

// Every test runs its retry schedules through a recording sleep that does
// not wait, so schedules of seconds take milliseconds.
class ClientTest : public ::testing::Test {
 protected:
  // The sleep hook is shared state outside the fixture, so the old one is kept for TearDown. The
  // replacement notes each wait before it looks at the context, which means a wait cut off by
  // cancellation still shows up in the recorded schedule.
  void SetUp() override {
    previous = setRetrySleep([this](const Context& ctx, Duration d) -> Status {
      std::lock_guard lock(mu);
      slept.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      if (ctx.Err()) return Fail(ctx.Err());
      return {};
    });
    client = NewClient(server.URL());
  }
  // The hook installed in SetUp captures this fixture, so it must be gone before the fixture is
  // destroyed. Restoring the saved hook also undoes any other hook a test body installed in
  // between.
  void TearDown() override { setRetrySleep(previous); }

  // Returns a copy taken under the lock, holding every wait since SetUp. A test that runs several
  // calls has to account for the waits of all of them.
  std::vector<std::chrono::milliseconds> Slept() {
    std::lock_guard lock(mu);
    return slept;
  }

  // Declared before the client, so it is destroyed after the fixture's own reference to the client
  // is released.
  FakeServer server;
  std::shared_ptr<Client> client;
  RetrySleepFunc previous;
  // Guards slept, which the sleep hook writes and Slept reads.
  std::mutex mu;
  std::vector<std::chrono::milliseconds> slept;
};

// The same call is made once without a token and once with one, so the two recorded requests
// should differ only in the Authorization header.
TEST_F(ClientTest, IdentityHeadersAndTheBearerOnlyWithAToken) {
  server.Route("POST", "/api/daemon/runtimes/r1/recover-orphans", FakeResponse::Json(200, "{}"));
  client->SetVersion("1.2.3");
  ASSERT_TRUE(client->RecoverOrphans(Background(), "r1"));
  client->SetToken("tok");
  ASSERT_TRUE(client->RecoverOrphans(Background(), "r1"));
  auto reqs = server.RequestsTo("/api/daemon/runtimes/r1/recover-orphans");
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("X-Client-Platform"), "daemon");
    EXPECT_EQ(r.Header("X-Client-Version"), "1.2.3");
    EXPECT_EQ(r.Header("X-Client-OS"), cli::ClientOS());
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    // The list is compared as one exact string, so adding, removing or reordering a capability in
    // the client has to be matched here.
    EXPECT_EQ(r.Header("X-Client-Capabilities"),
              "skill-bundles-v1,coalesced-comments-v1,execution-manifest-v1,agent-skill-v1,remote-mcp-v1,"
              "local-worktree-v1,source_context_quick_create_v1,rpc-v1,platform-skill-v1,checkout-keeps-work-v1,"
              "joined-wakeups-v1");
    EXPECT_EQ(r.body, "{}");
  }
  // Without a token the header must be left out altogether, not sent with an empty bearer.
  EXPECT_FALSE(reqs[0].headers.Has("Authorization"));
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(client->Token(), "tok");
}

// An identifier holding path or query characters must not change which route is called. In
// \"../x?y\" the slash becomes %2F and the question mark %3F, while the dots stay as they are.
TEST_F(ClientTest, IdentifiersAreEscapedAsOnePathSegment) {
  // The catch-all route answers whatever path arrives, so a wrongly escaped request still gets
  // recorded and fails on the comparison below rather than on a 404.
  server.RoutePrefix("POST", "/", [](const RecordedRequest&) { return FakeResponse::Json(200, "{}"); });
  ASSERT_TRUE(client->RecoverOrphans(Background(), "../x?y"));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Compares the target, which still holds the percent escapes as they were sent.
  EXPECT_EQ(reqs[0].target, "/api/daemon/runtimes/..%2Fx%3Fy/recover-orphans");
}

// Covers what a failed request keeps for its caller: method, path, status and a bounded part of
// the body, each readable from the error as well as from its message.
TEST_F(ClientTest, RequestErrorsAndRedirectsOnPost) {
  server.Route("POST", "/api/daemon/heartbeat",
               FakeResponse{.status = 404, .body = "  runtime NOT found" + std::string(5000, 'x') + "  "});
  auto ack = client->SendHeartbeat(Background(), "r1");
  ASSERT_FALSE(ack);
  const auto* re = As<requestError>(ack.error());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Method, "POST");
  EXPECT_EQ(re->Path, "/api/daemon/heartbeat");
  EXPECT_EQ(re->StatusCode, 404);
  // The two leading spaces fall inside the first 4096 bytes and are trimmed, giving 4094. The two
  // trailing spaces lie beyond the cut and play no part.
  EXPECT_EQ(re->Body.size(), 4096u - 2);  // cut to 4096, then trimmed
  EXPECT_TRUE(ack.error().Message().starts_with("POST /api/daemon/heartbeat returned 404: runtime NOT found"));
  // The body spells NOT in capitals, so the match has to ignore case, and it must not be mistaken
  // for a missing task.
  EXPECT_TRUE(isRuntimeNotFoundError(ack.error()));
  EXPECT_FALSE(isTaskNotFoundError(ack.error()));
  EXPECT_EQ(server.RequestsTo("/api/daemon/heartbeat")[0].body, R"({"runtime_id":"r1","supports_batch_import":true})");

  // A 300 is reported as a request error with its body like any other failure; the client neither
  // follows it nor takes it as success.
  server.Route("POST", "/api/daemon/deregister", FakeResponse{.status = 300, .body = "choose"});
  auto st = client->Deregister(Background(), {"r1"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "POST /api/daemon/deregister returned 300: choose");
}

// Callers use this classification to tell failures worth another try from final ones, so both
// sides are pinned by status code, and then for errors that carry no status.
TEST_F(ClientTest, TransientClassification) {
  struct Case {
    int status;
    bool transient;
  };
  for (auto c : std::vector<Case>{{408, true}, {429, true}, {500, true}, {503, true},
                                  {400, false}, {401, false}, {404, false}, {409, false}}) {
    SCOPED_TRACE(c.status);
    // The request error is wrapped first, so the classifier has to look through the chain rather
    // than at the outermost error.
    Error e = Wrap(newRequestError("POST", "/p", c.status, "x"), "outer");
    EXPECT_EQ(isTransientError(e), c.transient);
  }
  // An empty error is no failure at all and so is not transient; nor is a response body that could
  // not be used.
  EXPECT_FALSE(isTransientError(Error()));
  EXPECT_FALSE(isTransientError(Wrap(errInvalidResponseBody(), "task start")));

  // A real transport timeout.
  server.Route("POST", "/api/daemon/deregister", FakeResponse{.status = 200, .delay = 2000ms});
  // The deadline of 100ms passes long before the server's 2000ms delay, so the call ends without
  // any response.
  auto [ctx, cancel] = WithTimeout(Background(), 100ms);
  auto st = client->Deregister(ctx, {"r1"});
  cancel();
  ASSERT_FALSE(st);
  // No status ever came, so there is no request error in the chain and the transient verdict must
  // come from the transport failure itself.
  EXPECT_EQ(As<requestError>(st.error()), nullptr);
  EXPECT_TRUE(isTransientError(st.error())) << st.error().Message();
}

// Follows the workspace list through its two kinds of remembered state: the cached list with its
// tag, and the switch to the older endpoint. The steps build on each other, since each one starts
// from what the previous left in the client.
TEST_F(ClientTest, WorkspaceListCacheAndLegacySwitch) {
  // 304 before any list.
  server.Route("GET", "/api/daemon/workspaces", FakeResponse{.status = 304});
  // With nothing cached, a 304 has no list to stand for, so it must be an error and not an empty
  // list.
  auto none = client->ListWorkspaces(Background());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "GET /api/daemon/workspaces returned 304 without a cached workspace set");

  // A list with a tag, then 304 from the cache with If-None-Match.
  server.RouteSequence("GET", "/api/daemon/workspaces",
                       {FakeResponse{.status = 200, .headers = {{"ETag", "\"v1\""}}, .body = R"([{"id":"w1","name":"One"}])"},
                        FakeResponse{.status = 304},
                        FakeResponse{.status = 200, .body = R"([{"id":"w2","name":"Two"}])"},
                        FakeResponse{.status = 200, .body = "[]"}});
  // Drops the request from the step above, so that the indexes below match the four answers of the
  // sequence.
  server.ClearRequests();
  auto first = client->ListWorkspaces(Background());
  ASSERT_TRUE(first);
  auto cached = client->ListWorkspaces(Background());
  ASSERT_TRUE(cached);
  // The 304 had no body, so this list can only have come from the cache.
  EXPECT_EQ(*cached, (std::vector<WorkspaceInfo>{{"w1", "One"}}));
  auto untagged = client->ListWorkspaces(Background());  // no ETag: the tag is dropped
  ASSERT_TRUE(untagged);
  ASSERT_TRUE(client->ListWorkspaces(Background()));
  auto reqs = server.RequestsTo("/api/daemon/workspaces");
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_FALSE(reqs[0].headers.Has("If-None-Match"));
  EXPECT_EQ(reqs[1].Header("If-None-Match"), "\"v1\"");
  // The 304 before this request left the tag in place, so it is sent again. The answer is a 200
  // without a tag, which is why the fourth request carries none.
  EXPECT_EQ(reqs[2].Header("If-None-Match"), "\"v1\"");
  EXPECT_FALSE(reqs[3].headers.Has("If-None-Match"));
  // A 304 or an untagged answer must not trigger the switch; only the 404 below does.
  EXPECT_FALSE(client->usesLegacyWorkspaceEndpoint());

  // 404 with any body switches within the call and for good.
  server.Route("GET", "/api/daemon/workspaces", FakeResponse::Json(404, R"({"error":"something else"})"));
  server.Route("GET", "/api/workspaces", FakeResponse::Json(200, R"([{"id":"w3","name":"Three"}])"));
  server.ClearRequests();
  // One call makes two requests here: the 404 from the newer endpoint, then the older endpoint,
  // whose list is returned. The caller never sees the 404.
  auto legacy = client->ListWorkspaces(Background());
  ASSERT_TRUE(legacy) << legacy.error().Message();
  EXPECT_EQ(*legacy, (std::vector<WorkspaceInfo>{{"w3", "Three"}}));
  ASSERT_TRUE(client->ListWorkspaces(Background()));
  EXPECT_TRUE(client->usesLegacyWorkspaceEndpoint());
  // Two calls give one request to the newer endpoint and two to the older one, which shows that
  // the second call skipped the probe.
  EXPECT_EQ(server.RequestsTo("/api/daemon/workspaces").size(), 1u);
  EXPECT_EQ(server.RequestsTo("/api/workspaces").size(), 2u);
}

// A 404 can mean that the workspace is missing or that the server has no batch route, and only the
// body tells them apart. Mistaking the first for the second would leave the client on the slower
// walk, one request per issue.
TEST_F(ClientTest, IssueGCBatchSwitchesOnlyOnAMissingRoute) {
  const std::string batch = "/api/daemon/workspaces/ws/issues/gc-check";
  // A 404 from the route itself is a failure and switches nothing.
  server.Route("POST", batch, FakeResponse::Text(404, "workspace not found"));
  auto failed = client->GetIssueGCChecks(Background(), "ws", {"a"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(As<requestError>(failed.error())->StatusCode, 404);

  server.Route("POST", batch,
               FakeResponse::Json(200, R"({"issues":[{"id":"a","found":true,"status":"done"},{"id":"a","found":false}]})"));
  // This succeeds through the batch route, so the 404 above did not switch the client. Issue b is
  // absent from the answer and so absent from the result, which is why the size is 1.
  auto ok = client->GetIssueGCChecks(Background(), "ws", {"a", "b"});
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_FALSE(ok->at("a").Found);  // the later result wins
  EXPECT_EQ(server.RequestsTo(batch).back().body, R"({"issue_ids":["a","b"]})");

  // "404 page not found" (white space around it) switches to the walk.
  server.Route("POST", batch, FakeResponse::Text(404, "\n 404 page not found\n"));
  server.Route("GET", "/api/daemon/issues/a/gc-check",
               FakeResponse::Json(200, R"({"status":"done","category":"completed","updated_at":"2026-01-01T00:00:00Z"})"));
  server.Route("GET", "/api/daemon/issues/b/gc-check", FakeResponse::Text(404, "issue not found"));
  server.Route("GET", "/api/daemon/issues/c/gc-check", FakeResponse::Text(500, "boom"));
  server.ClearRequests();
  // The first round meets the missing batch route and falls back within the call; the second must
  // go straight to the walk. Both have to give the same result.
  for (int round = 0; round < 2; ++round) {
    auto walk = client->GetIssueGCChecks(Background(), "ws", {"a", "b", "c"});
    ASSERT_TRUE(walk);
    ASSERT_EQ(walk->size(), 3u);
    EXPECT_TRUE(walk->at("a").Found);
    EXPECT_EQ(walk->at("a").Category, "completed");
    EXPECT_FALSE(walk->at("b").Found);
    // A 404 for a single issue is an answer, not a failure: the issue is not found and Err stays
    // empty. The 500 for c is kept in c's own entry, so one bad issue does not fail the other two.
    EXPECT_FALSE(walk->at("b").Err);
    EXPECT_FALSE(walk->at("c").Found);
    ASSERT_TRUE(walk->at("c").Err);
    EXPECT_EQ(walk->at("c").Err.Message(), "GET /api/daemon/issues/c/gc-check returned 500: boom");
  }
  // Two rounds and one batch request: the switch outlives the call that made it.
  EXPECT_EQ(server.RequestsTo(batch).size(), 1u);
}

// Pins the retry schedule of the supplement acknowledgement: one first try and three retries,
// after which the last failure is returned.
TEST_F(ClientTest, SupplementAckRetriesFourTimesAtMost) {
  const std::string path = "/api/daemon/tasks/t1/supplements/s1/ack";
  server.Route("POST", path, FakeResponse::Text(503, "busy"));
  auto st = client->AckTaskSupplement(Background(), "t1", "s1", false, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(As<requestError>(st.error())->StatusCode, 503);
  EXPECT_EQ(server.RequestsTo(path).size(), 4u);
  // Three waits lie between four requests. The first is 0ms yet still goes through the sleep hook,
  // and there is none after the last attempt.
  EXPECT_EQ(Slept(), (std::vector<std::chrono::milliseconds>{0ms, 100ms, 300ms}));
  // An undelivered supplement sends its error member even when it is empty.
  EXPECT_EQ(server.RequestsTo(path)[0].body, R"({"delivered":false,"error":""})");

  // A final failure is not retried.
  server.Route("POST", path, FakeResponse::Text(400, "bad"));
  server.ClearRequests();
  EXPECT_FALSE(client->AckTaskSupplement(Background(), "t1", "s1", true, "x"));
  EXPECT_EQ(server.RequestsTo(path).size(), 1u);
}

// When the wait before a retry is cancelled, the caller should learn why the request failed, not
// merely that waiting stopped.
TEST_F(ClientTest, CancelledRetryWaitReturnsTheRequestFailure) {
  // Replaces the recording hook with one that refuses every wait, so the retry loop ends after the
  // first attempt. TearDown still restores the hook saved in SetUp.
  setRetrySleep([](const Context&, Duration) -> Status { return Fail(ErrCanceled()); });
  server.Route("POST", "/api/daemon/tasks/t1/cancel-ack", FakeResponse::Text(502, "gateway"));
  auto st = client->AckTaskCancelled(Background(), "t1", "b", "", "", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "POST /api/daemon/tasks/t1/cancel-ack returned 502: gateway");
  EXPECT_EQ(server.RequestsTo("/api/daemon/tasks/t1/cancel-ack").size(), 1u);
  // The three empty arguments are left out of the body instead of being sent as empty strings.
  EXPECT_EQ(server.RequestsTo("/api/daemon/tasks/t1/cancel-ack")[0].body, R"({"branch_name":"b"})");
}

// A task whose start is bound to its claim: the server is to check the runtime and the dispatch
// time, so both must be filled in.
Task claimBound() {
  Task t;
  t.ID = "t1";
  t.StartClaimSupported = true;
  t.RuntimeID = "r1";
  t.DispatchedAt = "2026-01-01T00:00:00Z";
  return t;
}

// A 409 means different things for the two kinds of start. For a claim-bound task it is the
// distinct claim rejection, while for a plain task it stays an ordinary request error.
TEST_F(ClientTest, StartTaskClaimBoundAndPlain) {
  const std::string path = "/api/daemon/tasks/t1/start";
  // The 503 is retried after 500ms and the 409 ends the loop, which accounts for the single
  // recorded wait below.
  server.RouteSequence("POST", path, {FakeResponse::Text(503, "later"), FakeResponse::Text(409, "claim gone")});
  auto rejected = client->StartTask(Background(), {"task-supplement-v1"}, claimBound());
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(Is(rejected.error(), errTaskStartClaimRejected()));
  // The rejection still carries the request error inside it, so callers can test for the rejection
  // and read the status from the same error.
  ASSERT_NE(As<requestError>(rejected.error()), nullptr);
  EXPECT_EQ(rejected.error().Message(),
            "task start claim rejected: POST /api/daemon/tasks/t1/start returned 409: claim gone");
  EXPECT_EQ(Slept(), (std::vector<std::chrono::milliseconds>{500ms}));
  EXPECT_EQ(server.RequestsTo(path)[0].body,
            R"({"runtime_id":"r1","capabilities":["task-supplement-v1"],"dispatched_at":"2026-01-01T00:00:00Z"})");

  Task plain;
  plain.ID = "t1";
  server.Route("POST", path, FakeResponse::Text(409, "conflict"));
  server.ClearRequests();
  auto bare = client->StartTask(Background(), {"a"}, plain);
  ASSERT_FALSE(bare);
  EXPECT_FALSE(Is(bare.error(), errTaskStartClaimRejected()));
  EXPECT_EQ(bare.error().Message(), "POST /api/daemon/tasks/t1/start returned 409: conflict");
  // A plain start sends no runtime_id or dispatched_at, not even as empty members.
  EXPECT_EQ(server.RequestsTo(path)[0].body, R"({"capabilities":["a"]})");

  Task missing = claimBound();
  missing.DispatchedAt.clear();
  server.ClearRequests();
  auto st = client->StartTask(Background(), {}, missing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "start task: claim is missing runtime_id or dispatched_at");
  // The missing field is found before anything is sent, so the server never sees a start it could
  // not bind to a claim.
  EXPECT_EQ(server.RequestCount(), 0u);
}

// Checks how the start answer is read: what counts as a granted supplement capability, where the
// size limit lies, and which answers are errors.
TEST_F(ClientTest, StartAnswerReader) {
  const std::string path = "/api/daemon/tasks/t1/start";
  // Builds a JSON object of exactly total bytes. With \"task-supplement-v1\" the head is 53 bytes
  // and the closing quote and brace are 2, so a total of 1048576 takes 1048521 filler bytes. The
  // total must be at least the head plus 2, or the unsigned subtraction wraps.
  auto padded = [](size_t total, std::string cap) {
    std::string head = R"({"supplement_capability":")" + cap + R"(","pad":")";
    return head + std::string(total - head.size() - 2, 'x') + "\"}";
  };
  struct Case {
    std::string body;
    bool ok;
    bool granted;
  };
  // A body of exactly the limit is accepted. An empty body, an unknown capability or one in
  // different case still counts as a successful start, only without the grant.
  std::vector<Case> cases = {
      {padded(1048576, "task-supplement-v1"), true, true},
      {"", true, false},
      {R"({"supplement_capability":"Task-Supplement-V1"})", true, false},
      {R"({"supplement_capability":"other"})", true, false},
      {R"({})", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    server.Route("POST", path, FakeResponse::Json(200, c.body));
    auto got = client->StartTask(Background(), {}, claimBound());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.granted);
  }
  // One byte more: errInvalidResponseBody, not retried.
  server.Route("POST", path, FakeResponse::Json(200, padded(1048577, "task-supplement-v1")));
  server.ClearRequests();
  auto big = client->StartTask(Background(), {}, claimBound());
  ASSERT_FALSE(big);
  EXPECT_TRUE(Is(big.error(), errInvalidResponseBody()));
  EXPECT_EQ(big.error().Message(), "invalid response body: task start exceeds 1048576 bytes");
  // A single request shows that an oversized answer is final, even though the server reported
  // success.
  EXPECT_EQ(server.RequestCount(), 1u);

  server.Route("POST", path, FakeResponse::Json(200, "{nope"));
  auto bad = client->StartTask(Background(), {}, claimBound());
  ASSERT_FALSE(bad);
  // Broken JSON gives the same error kind as an oversized body and is not transient, so a retry
  // rule built on that check will not repeat the start.
  EXPECT_TRUE(Is(bad.error(), errInvalidResponseBody()));
  EXPECT_FALSE(isTransientError(bad.error()));
  EXPECT_TRUE(bad.error().Message().starts_with("invalid response body: task start: invalid character 'n'"));
}

// Covers the claim that asks one runtime after another: it stops when it has enough tasks, and
// what an error does depends on whether a task is already in hand.
TEST_F(ClientTest, LegacyClaimWalk) {
  server.RoutePrefix("POST", "/api/daemon/runtimes/", [](const RecordedRequest& r) {
    // The prefix \"/api/daemon/runtimes/\" is 21 characters long, so the two characters after it
    // are the runtime id, and r1 is answered with task t-r1.
    return FakeResponse::Json(200, R"({"task":{"id":"t-)" + r.path.substr(21, 2) + R"("}})");
  });
  // Room for zero tasks must cost no request, because a claim made here would take a task nobody
  // can run.
  auto none = client->claimTasksLegacy(Background(), {"r1", "r2"}, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(server.RequestCount(), 0u);

  auto two = client->claimTasksLegacy(Background(), {"r1", "r2", "r3"}, 2);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].ID, "t-r1");
  EXPECT_EQ((*two)[1].ID, "t-r2");
  EXPECT_EQ(server.RequestCount(), 2u);
  // The limit of 2 was reached at r2, so r3 is never asked.
  EXPECT_EQ(server.RequestsTo("/api/daemon/runtimes/r3/tasks/claim").size(), 0u);

  // These exact routes take precedence over the prefix route, which goes on answering for r1.
  server.Route("POST", "/api/daemon/runtimes/r2/tasks/claim", FakeResponse::Text(500, "down"));
  server.Route("POST", "/api/daemon/runtimes/r3/tasks/claim", FakeResponse::Json(200, R"({"task":null})"));
  // The task from r1 is already claimed when r2 fails, so the call succeeds with that task;
  // returning the error would lose it.
  auto partial = client->claimTasksLegacy(Background(), {"r1", "r2", "r3"}, 3);
  ASSERT_TRUE(partial);
  ASSERT_EQ(partial->size(), 1u);

  // Here the failing runtime comes first and nothing has been claimed yet, so the error is
  // returned.
  auto first = client->claimTasksLegacy(Background(), {"r2", "r1"}, 3);
  ASSERT_FALSE(first);
  EXPECT_EQ(As<requestError>(first.error())->StatusCode, 500);

  // A null task only means that r3 has nothing to do, so the walk moves on to r1.
  auto skipped = client->claimTasksLegacy(Background(), {"r3", "r1"}, 3);
  ASSERT_TRUE(skipped);
  ASSERT_EQ(skipped->size(), 1u);
  EXPECT_EQ((*skipped)[0].ID, "t-r1");
}

// A claim answered over HTTP must not be marked as having come by WebSocket, and its polling hints
// must reach the caller together with the tasks.
TEST_F(ClientTest, BatchClaimClearsTheWebSocketMark) {
  server.Route("POST", "/api/daemon/tasks/claim",
               FakeResponse::Json(200, R"({"tasks":[{"id":"a"}],"claim_poll_hint_supported":true,"next_deferred_task_after_ms":1500})"));
  auto got = client->claimTasksWithHints(Background(), "d1", {"r1"}, 4);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Tasks.size(), 1u);
  EXPECT_TRUE(got->ClaimPollHintSupported);
  EXPECT_EQ(got->NextDeferredTaskAfterMs, 1500);
  EXPECT_FALSE(got->viaWebSocket);
  EXPECT_EQ(server.RequestsTo("/api/daemon/tasks/claim")[0].body,
            R"({"daemon_id":"d1","runtime_ids":["r1"],"max_tasks":4})");
}

// A claim answer of a large task and a small one, as the server sends it.
std::string bigAndSmallClaim(size_t bigBytes) {
  return R"({"tasks":[{"id":"big","runtime_id":"r1","chat_message":")" + std::string(bigBytes, 'm') +
         R"("},{"id":"small","runtime_id":"r1"}],"claim_poll_hint_supported":true})";
}

// The limit on a claim answer covers the wait for its beginning, not the whole transfer, so a
// large answer on a slow link is still taken.
TEST_F(ClientTest, AClaimAnswerThatComesSlowlyIsReadWhileItMakesProgress) {
  // The answer must begin within the wait; its body then takes twice as
  // long to come, steadily.
  client->claimAnswerWait = 1s;
  // The message alone is 1310720 bytes. Sent 65536 at a time with 100ms between pieces, it needs
  // 20 pieces and about 2s, against a wait of 1s.
  const std::string answer = bigAndSmallClaim(1280u << 10);
  FakeResponse slow = FakeResponse::Json(200, answer);
  slow.trickle_bytes = 64u << 10;
  slow.trickle_delay = 100ms;
  server.Route("POST", "/api/daemon/tasks/claim", slow);
  auto got = client->claimTasksWithHints(Background(), "d1", {"r1"}, 2);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->Tasks.size(), 2u);
  EXPECT_EQ(got->Tasks[0].ID, "big");
  EXPECT_EQ(got->Tasks[1].ID, "small");
  EXPECT_TRUE(got->Untaken.empty());
  EXPECT_TRUE(got->ClaimPollHintSupported);
  // An answer that ended properly leaves answerCut empty and has no untaken tasks, however long it
  // took.
  EXPECT_FALSE(got->answerCut);

  // An answer that does not begin within the wait fails, with no task.
  client->claimAnswerWait = 200ms;
  // The server holds its answer back for 5s, far longer than the 200ms allowed for it to begin.
  server.Route("POST", "/api/daemon/tasks/claim", FakeResponse{.status = 200, .body = answer, .delay = 5s});
  auto late = client->claimTasksWithHints(Background(), "d1", {"r1"}, 2);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "claim answer did not begin within 200ms: context deadline exceeded");
  EXPECT_TRUE(Is(late.error(), ErrDeadlineExceeded()));
}

// By the time an answer breaks off, the server may already have handed out its tasks. Complete
// records are therefore kept, a record cut in the middle is reported as untaken if its id came,
// and the claim fails only when no task arrived.
TEST_F(ClientTest, AClaimAnswerCutShortOrBrokenHandsOverTheTasksThatCame) {
  // Shortens the allowed silence between pieces of the body, so the stalled row ends quickly.
  client->claimAnswerIdle = 200ms;
  const std::string answer = R"({"tasks":[{"id":"a","runtime_id":"r1"},{"id":"b","runtime_id":"r1","chat_message":"xxxxxxxx"}]})";
  // The cut falls within b's message, after both its id and its runtime_id, which is what allows b
  // to be named among the untaken tasks.
  const size_t inB = answer.find("xxxx");  // b's id came, its record did not end
  // Declares the length of the full answer for a body that stops at inB, so the client goes on
  // waiting for bytes that do not come.
  const std::string lie = std::to_string(answer.size());
  // Each row pairs one way of breaking the answer with its outcome. In the error column \"failed\"
  // means the claim itself fails, an empty text means only that some cut must be reported, and
  // other text must begin the cut's message.
  struct Case {
    std::string name;
    FakeResponse response;
    std::vector<std::string> tasks;  // taken
    std::vector<std::string> untaken;
    std::string error;  // what cut the answer (answerCut), or the claim's failure
  } cases[] = {
      {"dropped inside the second task", {.status = 200, .body = answer, .drop_after = inB}, {"a"}, {"b"}, ""},
      // The server says more is coming and then sends nothing.
      {"stalled inside the second task",
       {.status = 200, .headers = {{"Content-Length", lie}}, .body = answer.substr(0, inB)},
       {"a"},
       {"b"},
       "POST /api/daemon/tasks/claim: transfer stalled: no data received for 200ms after " + std::to_string(inB) +
           " bytes"},
      {"dropped between the tasks",
       {.status = 200, .body = answer, .drop_after = answer.find(",{\"id\":\"b\"")},
       {"a"},
       {},
       ""},
      {"dropped before any task", {.status = 200, .body = answer, .drop_after = answer.find('[')}, {}, {}, "failed"},
      {"a broken task list after a task",
       FakeResponse::Json(200, R"({"tasks":[{"id":"a","runtime_id":"r1"} {"id":"b","runtime_id":"r1"}]})"),
       {"a"},
       {},
       "invalid character \"{\" in the task list"},
      {"a bad member after the tasks",
       FakeResponse::Json(200, R"({"tasks":[{"id":"a","runtime_id":"r1"}],"claim_poll_hint_supported":"yes"})"),
       {"a"},
       {},
       "json: cannot unmarshal"},
      {"broken before any task", FakeResponse::Json(200, R"({"tasks":[,{"id":"a","runtime_id":"r1"}]})"), {}, {},
       "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Route("POST", "/api/daemon/tasks/claim", c.response);
    auto got = client->claimTasksWithHints(Background(), "d1", {"r1"}, 2);
    if (c.error == "failed") {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    std::vector<std::string> tasks, untaken;
    for (const auto& t : got->Tasks) tasks.push_back(t.ID);
    // An untaken task needs its runtime and a reason as well as its id, and the reason repeats
    // what cut the answer.
    for (const auto& u : got->Untaken) {
      untaken.push_back(u.ID);
      EXPECT_EQ(u.RuntimeID, "r1");
      EXPECT_EQ(u.Reason, "claim answer cut short: " + got->answerCut.Message());
    }
    EXPECT_EQ(tasks, c.tasks);
    EXPECT_EQ(untaken, c.untaken);
    // A claim that succeeded with a broken answer must still say so, or the caller would take the
    // list as complete.
    ASSERT_TRUE(got->answerCut);
    if (!c.error.empty()) {
      EXPECT_EQ(got->answerCut.Message().substr(0, c.error.size()), c.error);
    }
  }
}

// Checks that a bundle answer must hold exactly one bundle, and that transfer statistics are
// reported on failure as well as on success.
TEST_F(ClientTest, SkillBundleCountAndStats) {
  const std::string path = "/api/daemon/runtimes/r1/tasks/t1/skill-bundles/resolve";
  std::string two = R"({"bundles":[{"id":"a","name":"A","content":"x"},{"id":"b","name":"B","content":"y"}]})";
  server.Route("POST", path, FakeResponse::Json(200, two));
  SkillRefData ref;
  ref.ID = "a";
  auto got = client->ResolveSkillBundle(Background(), "r1", "t1", ref);
  ASSERT_FALSE(got.bundle);
  EXPECT_EQ(got.bundle.error().Message(), "resolve skill bundle: expected 1 bundle, got 2");
  EXPECT_TRUE(got.stats.ResponseStarted);
  // The whole answer was read before the count was found wrong, so the statistics cover all its
  // bytes although no bundle is returned.
  EXPECT_EQ(got.stats.BytesRead, static_cast<int64_t>(two.size()));

  // Largest single attempt, not a sum: a cut answer, then a short good one.
  std::string one = R"({"bundles":[{"id":"a","name":"A","content":"x"}]})";
  server.RouteSequence("POST", path,
                       {FakeResponse{.status = 200, .body = std::string(300, ' ') + one, .drop_after = 200},
                        FakeResponse::Json(200, one)});
  auto retried = client->ResolveSkillBundle(Background(), "r1", "t1", ref);
  ASSERT_TRUE(retried.bundle) << retried.bundle.error().Message();
  EXPECT_EQ(retried.bundle->ID, "a");
  // The first attempt delivers 200 bytes before the drop and the second all 49 of its own. The
  // largest attempt is reported, so 200 and not 249.
  EXPECT_EQ(retried.stats.BytesRead, 200);
  // One wait for the whole test: the cut answer was retried, and the wrong bundle count earlier
  // was not.
  EXPECT_EQ(Slept(), (std::vector<std::chrono::milliseconds>{500ms}));
}

// The credential call has to pick the route from the connection name and turn the answer into a
// header that can really be sent; the hook call has to tell success from refusal.
TEST_F(ClientTest, RemoteMCPCredentialAndPluginHook) {
  server.RoutePrefix("GET", "/api/daemon/tasks/", [](const RecordedRequest& r) {
    // The fake picks its answer by the connection name in the path. A space is not allowed in a
    // header name, and line breaks or a NUL are not allowed in a value, so these three must be
    // refused.
    if (r.path.find("bad-name") != std::string::npos) return FakeResponse::Json(200, R"({"credential_header":"X Bad","credential":"v"})");
    if (r.path.find("bad-value") != std::string::npos)
      return FakeResponse::Json(200, R"({"credential_header":"x-api-key","credential":"v\r\nInjected: 1"})");
    if (r.path.find("bad-nul") != std::string::npos)
      return FakeResponse::Json(200, R"({"credential_header":"x-api-key","credential":"a\u0000b"})");
    return FakeResponse::Json(200, R"({"credential_header":"x-API-key","credential":"sec"})");
  });
  struct Case {
    std::string conn;
    std::string wantPath;
  };
  // Only the prefix \"plugin:\" with its colon selects the plugin route, so \"plugins\" goes the
  // ordinary way. The slash in the task id is escaped and the colon is not.
  for (const auto& c : std::vector<Case>{{"plugin:x", "/api/daemon/tasks/t%2F1/plugin-mcp/plugin:x/credential"},
                                         {"plugins", "/api/daemon/tasks/t%2F1/remote-mcp/plugins/credential"},
                                         {"conn", "/api/daemon/tasks/t%2F1/remote-mcp/conn/credential"}}) {
    SCOPED_TRACE(c.conn);
    server.ClearRequests();
    auto h = client->ResolveRemoteMCPCredential(Background(), "task-token", "t/1", c.conn);
    ASSERT_TRUE(h) << h.error().Message();
    // The server wrote \"x-API-key\"; the name comes back in canonical form, X-Api-Key.
    EXPECT_EQ(*h, (std::map<std::string, std::string>{{"X-Api-Key", "sec"}}));
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, c.wantPath);
    // The bearer is the token passed to this call; the client itself was never given one.
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer task-token");
  }
  EXPECT_FALSE(client->ResolveRemoteMCPCredential(Background(), "t", "t1", "bad-name"));
  auto badValue = client->ResolveRemoteMCPCredential(Background(), "t", "t1", "bad-value");
  ASSERT_FALSE(badValue);
  EXPECT_EQ(badValue.error().Message(), "resolve remote MCP credential: invalid value for header X-Api-Key");
  EXPECT_FALSE(client->ResolveRemoteMCPCredential(Background(), "t", "t1", "bad-nul"));

  const std::string hook = "/api/daemon/tasks/t1/plugin-hooks";
  server.Route("POST", hook, FakeResponse::Json(200, R"({"status":"ok","output":{"a": 1}})"));
  auto out = client->InvokeAgentPluginHook(Background(), "tt", "t1", "inst", "key", RawJSON{R"({"q":true})"});
  ASSERT_TRUE(out);
  // The output is handed back as the server wrote it, with the space after the colon kept.
  EXPECT_EQ(out->text, R"({"a": 1})");
  EXPECT_EQ(server.RequestsTo(hook).back().body, R"({"installation_id":"inst","hook_key":"key","input":{"q":true}})");
  server.Route("POST", hook, FakeResponse::Json(200, R"({"status":"OK","error":"denied"})"));
  auto denied = client->InvokeAgentPluginHook(Background(), "tt", "t1", "inst", "key", {});
  ASSERT_FALSE(denied);
  // The server's own error text becomes the message. The next case has none, so the client
  // supplies a general one.
  EXPECT_EQ(denied.error().Message(), "denied");
  server.Route("POST", hook, FakeResponse::Json(200, R"({"status":"failed"})"));
  auto silent = client->InvokeAgentPluginHook(Background(), "tt", "t1", "inst", "key", {});
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().Message(), "the plugin hook did not succeed");
}

// Calls with nothing to report succeed without a request, and a progress report must never disturb
// the task it describes.
TEST_F(ClientTest, CallsThatSendNothingAndBestEffortProgress) {
  EXPECT_TRUE(client->PinTaskSession(Background(), "t1", "", ""));
  EXPECT_TRUE(client->ReportTaskUsage(Background(), "t1", {}));
  EXPECT_EQ(server.RequestCount(), 0u);

  server.Route("POST", "/api/daemon/tasks/t1/session", FakeResponse::Json(200, "{}"));
  EXPECT_TRUE(client->PinTaskSession(Background(), "t1", "s", ""));
  // Only the session id was given, so it is the only member in the body.
  EXPECT_EQ(server.RequestsTo("/api/daemon/tasks/t1/session")[0].body, R"({"session_id":"s"})");

  auto dead = NewClient("http://127.0.0.1:1");
  dead->ReportProgress(Background(), "t1", "running", 1, 2);  // returns, whatever happened
}

// A successful status does not exempt an answer from the size limit.
TEST_F(ClientTest, OversizedSuccessBodyFails) {
  server.Route("GET", "/api/daemon/tasks/t1/status",
               FakeResponse::Json(200, R"({"status":")" + std::string(kMaxAnswerBytes, 'x') + "\"}"));
  auto st = client->GetTaskStatus(Background(), "t1");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), errInvalidResponseBody()));
  // The member is spelled \"Status\" here and must still be found, so names are matched without
  // regard to case.
  server.Route("GET", "/api/daemon/tasks/t1/status", FakeResponse::Json(200, R"({"Status":"running"})"));
  auto ok = client->GetTaskStatus(Background(), "t1");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "running");
}

}  // namespace
}  // namespace client_test
}  // namespace kelm::daemon
