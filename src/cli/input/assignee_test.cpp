/*
 * Checks how a typed assignee reference becomes one member, agent or squad, first on in-memory
 * values and then against a fake HTTP server. The server tests share a fixture that routes the
 * three lists, and they compare the requests that arrived as well as the result, since a skipped
 * or repeated fetch is part of the behaviour. The retry tests swap the global assigneeRetrySleep
 * for a recorder, so tests that use it must not run at the same time in one process.
 */
#include "cli/input/assignee.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "cli/command.h"
#include "cli/errors.h"
#include "support/fake_server.h"

namespace kelm::cli {
namespace assignee_test {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;
using test::FakeServer;
using test::RecordedRequest;

// The context is a function-local static, so its 20 s start at the first call and are one budget
// shared by the tests that use it, not a fresh limit for each.
Context testContext() {
  static auto ctx = WithTimeout(Background(), 20s).first;
  return ctx;
}

std::string errText(const Error& e) { return e ? e.Message() : "<no error>"; }

const assigneeKinds kAll{true, true, true};

// Records the retry waits instead of sleeping; restores the real wait.
class RecordedSleeps {
 public:
  // onWait decides what a recorded wait reports: true means cancellation cut it short, false that
  // it ran its full length. Without onWait the answer is false at once, so retries go on with no
  // real delay.
  explicit RecordedSleeps(std::function<bool(const Context&)> onWait = nullptr)
      : old_(assigneeRetrySleep) {
    // The replacement captures this, so the recorder must stay in scope while the code under test
    // may wait. The initialiser list has already saved the real function in old_ by the time this
    // line overwrites it.
    assigneeRetrySleep = [this, onWait](const Context& ctx, Duration d) {
      waits.push_back(d);
      return onWait ? onWait(ctx) : false;
    };
  }
  // Without this, later tests would call a lambda that points at a destroyed object.
  ~RecordedSleeps() { assigneeRetrySleep = old_; }
  std::vector<Duration> waits;

 private:
  assigneeSleepFunc old_;
};

TEST(AssigneeKinds, Describe) {
  const std::vector<std::pair<assigneeKinds, std::string>> cases = {
      {{false, false, false}, "<none>"},
      {{true, false, false}, "member"},
      {{false, false, true}, "squad"},
      {{true, true, false}, "member or agent"},
      {{false, true, true}, "agent or squad"},
      {{true, true, true}, "member, agent, or squad"},
  };
  for (const auto& [k, want] : cases) EXPECT_EQ(k.describe(), want);
}

// Normalisation trims spaces, strips leading at signs, including the full-width one (U+FF20, bytes
// EF BC A0), and reduces a text that is wholly one member, agent or squad mention to the id in its
// link.
TEST(AssigneeInput, Normalize) {
  // The literal before "Alex" is split in two because a hex escape takes as many hex digits as
  // follow, so the A would be read as part of \xA0.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  alex ", "alex"},
      {"@alex", "alex"},
      {"@@\xEF\xBC\xA0 alex", "alex"},
      {"\xEF\xBC\xA0" "Alex", "Alex"},
      {" [@Alice](mention://member/ABCD-12ef) ", "ABCD-12ef"},
      {"[Bot](mention://agent/1234)", "1234"},
      {"[@Core](mention://squad/beef)", "beef"},
      // Issue mentions and texts that merely hold a link stay as text.
      {"[@ZQT-1](mention://issue/abcd)", "[@ZQT-1](mention://issue/abcd)"},
      {"see [@Alice](mention://member/abcd)", "see [@Alice](mention://member/abcd)"},
      {"[@A](mention://member/aa) [@B](mention://agent/bb)",
       "[@A](mention://member/aa) [@B](mention://agent/bb)"},
      {"a@b", "a@b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeAssigneeLookupInput(in), want) << in;
}

TEST(TruncateID, Lengths) {
  EXPECT_EQ(truncateID("1234567890"), "12345678");
  EXPECT_EQ(truncateID("12345678"), "12345678");
  EXPECT_EQ(truncateID("abc"), "abc");
}

assigneeCandidate cand(std::string type, std::string id, std::string name,
                       std::vector<std::string> aliases = {}) {
  assigneeCandidate c;
  c.Type = std::move(type);
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.aliases = std::move(aliases);
  return c;
}

// An id or its first eight characters beats a name, an exact name or alias beats a part of a name,
// and several hits in the winning tier are an error. "alex" equals two names and lists just those;
// "ale" equals none and falls to the partial tier, where three names contain it.
TEST(MatchAssignee, Tiers) {
  // The empty alias of Alexandra must not match the reference "@", which normalises to an empty
  // text. An empty text is also a part of every name, so it has to be ruled out before partial
  // matching.
  const std::vector<assigneeCandidate> cs = {
      cand("member", "11111111-aaaa-4000-8000-000000000001", "Alex", {"Alex@Example.com"}),
      cand("member", "33333333-aaaa-4000-8000-000000000003", "Alexandra", {""}),
      cand("agent", "22222222-bbbb-4000-8000-000000000002", "Alex"),
      cand("squad", "44444444-cccc-4000-8000-000000000004", "Émile's crew"),
      // A name that equals another actor's short id loses to the id.
      cand("agent", "55555555-dddd-4000-8000-000000000005", "11111111"),
  };
  struct Case {
    std::string ref;
    std::string wantType, wantID, wantErr;
  };
  // The rows with É and é need case folding beyond ASCII.
  const std::vector<Case> cases = {
      {"alex", "", "",
       "ambiguous assignee \"alex\"; matches:\n"
       "  member \"Alex\" (11111111)\n"
       "  agent \"Alex\" (22222222)"},
      {"ale", "", "",
       "ambiguous assignee \"ale\"; matches:\n"
       "  member \"Alex\" (11111111)\n"
       "  member \"Alexandra\" (33333333)\n"
       "  agent \"Alex\" (22222222)"},
      {"ALEXANDRA", "member", "33333333-aaaa-4000-8000-000000000003", ""},
      {"xand", "member", "33333333-aaaa-4000-8000-000000000003", ""},
      {"11111111", "member", "11111111-aaaa-4000-8000-000000000001", ""},
      {"22222222-BBBB-4000-8000-000000000002", "agent", "22222222-bbbb-4000-8000-000000000002", ""},
      {"alex@EXAMPLE.com", "member", "11111111-aaaa-4000-8000-000000000001", ""},
      {"@@ émile's CREW", "squad", "44444444-cccc-4000-8000-000000000004", ""},
      {"ÉMILE", "squad", "44444444-cccc-4000-8000-000000000004", ""},
      {"[@x](mention://agent/22222222)", "agent", "22222222-bbbb-4000-8000-000000000002", ""},
      {"zed", "", "", "no member, agent, or squad found matching \"zed\""},
      {"@", "", "", "no member, agent, or squad found matching \"\""},
  };
  for (const Case& c : cases) {
    auto got = matchAssignee(c.ref, kAll, cs);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << c.ref << ": " << errText(got.error());
      EXPECT_EQ(got->Type, c.wantType) << c.ref;
      EXPECT_EQ(got->ID, c.wantID) << c.ref;
    } else {
      ASSERT_FALSE(got) << c.ref;
      EXPECT_EQ(got.error().Message(), c.wantErr) << c.ref;
    }
  }
}

// ---- against a server ----

constexpr const char* kAlice = "a11ce000-0000-4000-8000-000000000001";
constexpr const char* kBot = "b0700000-0000-4000-8000-000000000002";
constexpr const char* kCore = "c0de0000-0000-4000-8000-000000000003";
constexpr const char* kOld = "01d00000-0000-4000-8000-000000000004";

// Gives each test its own server, a client for workspace ws-1 and three lists. A test can route a
// path again to replace the answer set up here.
class Assignees : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = NewAPIClient(server_.URL(), "ws-1", "tok");
    // Members carry their id in user_id, agents and squads in id. Doubled braces are how fmt
    // writes literal ones; the single {} takes the id.
    server_.Route("GET", "/api/workspaces/ws-1/members",
                  FakeResponse::Json(200, fmt::format(R"([{{"user_id":"{}","name":"Alice",
                                                          "email":"alice@example.com"}}])",
                                                      kAlice)));
    server_.Route("GET", "/api/agents",
                  FakeResponse::Json(200, fmt::format(R"([{{"id":"{}","name":"Builder"}}])", kBot)));
    server_.Route("GET", "/api/squads",
                  FakeResponse::Json(200, fmt::format(R"([{{"id":"{}","name":"Core","archived_at":null}},
                                                         {{"id":"{}","name":"Legacy",
                                                           "archived_at":"2026-01-02T03:04:05Z"}}])",
                                                      kCore, kOld)));
  }

  // Paths come without their query strings, which the server records apart in raw_query, so a
  // comparison checks which lists were fetched and in what order.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.path);
    return out;
  }

  FakeServer server_;
  APIClient client_;
};

TEST_F(Assignees, ByName) {
  struct Case {
    std::string ref;
    assigneeKinds kinds;
    std::string wantType, wantID, wantErr;
    std::vector<std::string> wantPaths;
  };
  // The lists are expected in this order, and all three are fetched even when the first already
  // holds a match.
  const std::vector<std::string> all = {"/api/workspaces/ws-1/members", "/api/agents",
                                        "/api/squads"};
  // The last row quotes " @ " as typed, although emptiness is judged on the normalised text.
  const std::vector<Case> cases = {
      {"alice", kAll, "member", kAlice, "", all},
      {"ALICE@example.COM", kAll, "member", kAlice, "", all},
      {fmt::format("[@Alice](mention://member/{})", kAlice), kAll, "member", kAlice, "", all},
      {"@build", kAll, "agent", kBot, "", all},
      {"core", kAll, "squad", kCore, "", all},
      // Archived squads are left out of name resolution, even by exact id.
      {"Legacy", kAll, "", "", "no member, agent, or squad found matching \"Legacy\"", all},
      {kOld, kAll, "", "", fmt::format("no member, agent, or squad found matching \"{}\"", kOld),
       all},
      // Only the kinds asked for are fetched.
      {"alice", {false, true, false}, "", "", "no agent found matching \"alice\"", {"/api/agents"}},
      {"core", {false, false, true}, "squad", kCore, "", {"/api/squads"}},
      // Nothing to match: no request.
      {" @ ", kAll, "", "", "no member, agent, or squad found matching \" @ \"", {}},
  };
  for (const Case& c : cases) {
    // The server lives through the whole loop; without the reset, paths() would also return the
    // requests of earlier cases.
    server_.ClearRequests();
    auto got = resolveAssignee(testContext(), client_, c.ref, c.kinds);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << c.ref << ": " << errText(got.error());
      EXPECT_EQ(got->Type, c.wantType) << c.ref;
      EXPECT_EQ(got->ID, c.wantID) << c.ref;
    } else {
      ASSERT_FALSE(got) << c.ref;
      EXPECT_EQ(got.error().Message(), c.wantErr) << c.ref;
    }
    EXPECT_EQ(paths(), c.wantPaths) << c.ref;
  }
}

// The workspace id goes into a path segment and into a query value, which escape a space
// differently: "ws 1/x" becomes ws%201%2Fx in the path and ws+1%2Fx in the query. An unescaped
// slash would split the path segment.
TEST_F(Assignees, AgentQueryAndEscapedWorkspace) {
  client_.WorkspaceID = "ws 1/x";
  server_.Route("GET", "/api/workspaces/ws%201%2Fx/members",
                FakeResponse::Json(200, fmt::format(R"([{{"user_id":"{}","name":"Alice"}}])", kAlice)));
  auto got = resolveAssignee(testContext(), client_, "alice", {true, true, false});
  ASSERT_TRUE(got) << errText(got.error());
  EXPECT_EQ(got->ID, kAlice);
  auto agents = server_.RequestsTo("/api/agents");
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].raw_query, "workspace_id=ws+1%2Fx");
}

// Both entry points have to refuse an empty workspace id before any request goes out, hence the
// final count of zero.
TEST_F(Assignees, NoWorkspace) {
  client_.WorkspaceID.clear();
  const std::string want =
      "workspace ID is required to resolve assignees; use --workspace-id or set KELM_WORKSPACE_ID";
  EXPECT_EQ(errText(resolveAssignee(testContext(), client_, "alice", kAll).error()), want);
  EXPECT_EQ(errText(resolveAssigneeByID(testContext(), client_, kAlice, kAll).error()), want);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// One failed list is set aside as long as another arrives. First members fail and agents arrive,
// so the outcome is a plain miss; then both fail, and the message joins the two failures with ";
// ".
TEST_F(Assignees, FailedListsAreSetAside) {
  RecordedSleeps sleeps;
  server_.Route("GET", "/api/workspaces/ws-1/members", FakeResponse::Text(500, "members down"));
  // A member's name is simply not found when only the agents arrived.
  auto got = resolveAssignee(testContext(), client_, "Alice", {true, true, false});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "no member or agent found matching \"Alice\"");

  // A 200 answer of the wrong shape, an object where an array is expected, counts as a failed list
  // as well.
  server_.Route("GET", "/api/agents", FakeResponse::Json(200, R"({"agents":[]})"));
  auto all = resolveAssignee(testContext(), client_, "Alice", {true, true, false});
  ASSERT_FALSE(all);
  const std::string msg = all.error().Message();
  EXPECT_TRUE(msg.starts_with("failed to resolve assignee: fetch members: ")) << msg;
  EXPECT_NE(msg.find("; fetch agents: decode agents: "), std::string::npos) << msg;
  // The server's answer is still there for the exit code.
  const HTTPError* h = As<HTTPError>(all.error());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->StatusCode, 500);

  auto byID = resolveAssigneeByID(testContext(), client_, kAlice, {true, true, false});
  ASSERT_FALSE(byID);
  EXPECT_TRUE(byID.error().Message().starts_with("failed to resolve assignee: "))
      << errText(byID.error());
  EXPECT_EQ(byID.error().Message().find("fetch members"), std::string::npos)
      << "lookup by id does not wrap list failures";
  EXPECT_TRUE(sleeps.waits.empty()) << "HTTP answers are not retried";
}

// Lookup by id wants a full UUID: spaces around it are trimmed and case is ignored, but the short
// form "a11ce000" is refused. Error texts quote the reference as typed, so " Alice " keeps its
// spaces.
TEST_F(Assignees, ByID) {
  struct Case {
    std::string ref;
    assigneeKinds kinds;
    std::string wantType, wantID, wantErr;
  };
  const std::string upperOld = "01D00000-0000-4000-8000-000000000004";
  const std::vector<Case> cases = {
      {fmt::format(" {} ", kAlice), kAll, "member", kAlice, ""},
      {kBot, kAll, "agent", kBot, ""},
      // Archived squads are found by id, in the server's spelling.
      {upperOld, kAll, "squad", kOld, ""},
      {kBot, {true, false, true}, "", "",
       fmt::format("no member or squad found with ID \"{}\"", kBot)},
      {"a11ce000", kAll, "", "", "expected a canonical UUID, got \"a11ce000\""},
      {" Alice ", kAll, "", "", "expected a canonical UUID, got \" Alice \""},
  };
  for (const Case& c : cases) {
    auto got = resolveAssigneeByID(testContext(), client_, c.ref, c.kinds);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << c.ref << ": " << errText(got.error());
      EXPECT_EQ(got->Type, c.wantType) << c.ref;
      EXPECT_EQ(got->ID, c.wantID) << c.ref;
    } else {
      ASSERT_FALSE(got) << c.ref;
      EXPECT_EQ(got.error().Message(), c.wantErr) << c.ref;
    }
  }
}

// Given tells whether a flag choice was made, apart from whether the lookup worked: it is true
// even with an unknown name, but false when both flags are set.
TEST_F(Assignees, PickFromFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string wantType, wantID, wantErr;
    bool wantGiven;
    size_t wantRequests;
  };
  // "--assignee=" passes an empty value and still counts as given, so presence is judged by the
  // flag having been set and not by its text.
  const std::vector<Case> cases = {
      {{}, "", "", "", false, 0},
      {{"--assignee", "alice", "--assignee-id", kAlice}, "", "",
       "--assignee and --assignee-id are mutually exclusive", false, 0},
      {{"--assignee-id", kOld}, "squad", kOld, "", true, 3},
      {{"--assignee", "@Builder"}, "agent", kBot, "", true, 3},
      {{"--assignee", "nobody"}, "", "", "no member, agent, or squad found matching \"nobody\"",
       true, 3},
      {{"--assignee="}, "", "", "no member, agent, or squad found matching \"\"", true, 0},
      {{"--assignee-id", "a11ce000"}, "", "", "expected a canonical UUID, got \"a11ce000\"", true,
       0},
  };
  for (const Case& c : cases) {
    Command cmd("assign", "");
    cmd.Flags().String("assignee", "", "", "");
    cmd.Flags().String("assignee-id", "", "", "");
    ASSERT_FALSE(cmd.Flags().Parse(c.args));
    server_.ClearRequests();
    assigneeFlagChoice got =
        pickAssigneeFromFlags(testContext(), client_, cmd, "assignee", "assignee-id", kAll);
    std::string label = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(errText(got.Err), c.wantErr.empty() ? "<no error>" : c.wantErr) << label;
    EXPECT_EQ(got.Type, c.wantType) << label;
    EXPECT_EQ(got.ID, c.wantID) << label;
    EXPECT_EQ(got.Given, c.wantGiven) << label;
    EXPECT_EQ(server_.RequestCount(), c.wantRequests) << label;
  }
}

// The four calls share one lookup state and cause two requests in total. The two that print an
// actor need a list each, so an empty id or a missing type has to return before any fetch.
TEST_F(Assignees, FormatAssignee) {
  actorDisplayLookupState state;
  const Context ctx = testContext();
  auto issue = [](const char* type, const char* id) {
    return nlohmann::json{{"assignee_type", type}, {"assignee_id", id}};
  };
  EXPECT_EQ(formatAssignee(issue("member", kAlice), ctx, client_, &state), "member:Alice");
  EXPECT_EQ(formatAssignee(issue("agent", kBot), ctx, client_, &state), "agent:Builder");
  EXPECT_EQ(formatAssignee(issue("agent", ""), ctx, client_, &state), "");
  EXPECT_EQ(formatAssignee(nlohmann::json{{"assignee_id", kBot}}, ctx, client_, &state), "");
  EXPECT_EQ(server_.RequestCount(), 2u);
}

// ---- retries ----

TEST_F(Assignees, RetriesOnlyDroppedConnections) {
  // With drop set the server ends the connection without an answer, which the client reports as a
  // NetworkError rather than an HTTPError.
  FakeResponse drop;
  drop.drop = true;
  const std::string path = "/api/workspaces/ws-1/members";
  const Context ctx = testContext();

  // Each block starts with a fresh client: a drop on a pooled keep-alive
  // connection is re-sent once by the transport itself, which would blur
  // the count of attempts made here.
  auto fresh = [&] { client_ = NewAPIClient(server_.URL(), "ws-1", "tok"); };
  {  // Dropped every time: three attempts, 100 ms and 250 ms apart.
    fresh();
    RecordedSleeps sleeps;
    server_.Route("GET", path, drop);
    server_.ClearRequests();
    nlohmann::json out;
    auto st = getAssigneeJSON(ctx, client_, path, &out);
    ASSERT_FALSE(st);
    EXPECT_NE(As<NetworkError>(st.error()), nullptr) << errText(st.error());
    // Three attempts have two gaps; there is no wait after the last failure.
    EXPECT_EQ(sleeps.waits, (std::vector<Duration>{100ms, 250ms}));
    EXPECT_EQ(server_.RequestCount(), 3u);
  }
  {  // Dropped once, then answered.
    fresh();
    RecordedSleeps sleeps;
    server_.RouteSequence("GET", path,
                          {drop, FakeResponse::Json(200, R"([{"user_id":"u1","name":"Al"}])")});
    server_.ClearRequests();
    nlohmann::json out;
    auto st = getAssigneeJSON(ctx, client_, path, &out);
    ASSERT_TRUE(st) << errText(st.error());
    EXPECT_EQ(out.at(0).at("name"), "Al");
    EXPECT_EQ(sleeps.waits, (std::vector<Duration>{100ms}));
    EXPECT_EQ(server_.RequestCount(), 2u);
  }
  {  // An HTTP error answer is final.
    fresh();
    RecordedSleeps sleeps;
    // Even a 503 counts as an answer here and is not tried again.
    server_.Route("GET", path, FakeResponse::Text(503, "busy"));
    server_.ClearRequests();
    auto st = getAssigneeJSON(ctx, client_, path, nullptr);
    ASSERT_FALSE(st);
    EXPECT_NE(As<HTTPError>(st.error()), nullptr);
    EXPECT_TRUE(sleeps.waits.empty());
    EXPECT_EQ(server_.RequestCount(), 1u);
  }
  {  // Through resolution: the members list recovers on the third attempt.
    fresh();
    RecordedSleeps sleeps;
    server_.RouteSequence("GET", path,
                          {drop, drop,
                           FakeResponse::Json(200, fmt::format(R"([{{"user_id":"{}","name":"Alice"}}])",
                                                               kAlice))});
    server_.ClearRequests();
    // Members alone are asked for, so the three requests are the attempts at that one list.
    auto got = resolveAssignee(ctx, client_, "alice", {true, false, false});
    ASSERT_TRUE(got) << errText(got.error());
    EXPECT_EQ(got->ID, kAlice);
    EXPECT_EQ(sleeps.waits, (std::vector<Duration>{100ms, 250ms}));
    EXPECT_EQ(server_.RequestCount(), 3u);
  }
}

// Cancellation during the first wait must end the loop at once: one request, one recorded wait,
// and the cancellation as the error instead of the dropped connection.
TEST_F(Assignees, CancelledDuringRetryWait) {
  FakeResponse drop;
  drop.drop = true;
  server_.Route("GET", "/api/squads", drop);
  auto [ctx, cancelFn] = WithCancel(testContext());
  // A plain copy for the lambda below; before C++20 a structured binding cannot be captured.
  CancelFunc cancel = cancelFn;
  RecordedSleeps sleeps([cancel](const Context&) {
    cancel();
    return true;
  });
  auto st = getAssigneeJSON(ctx, client_, "/api/squads", nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled())) << errText(st.error());
  EXPECT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(sleeps.waits, (std::vector<Duration>{100ms}));
}

// Exercises the real wait, without a recorder: false after the full 1 ms, true once the context is
// cancelled. The cancel comes before the one-hour wait starts, so a wait that ignored the context
// would hang the test.
TEST(AssigneeRetrySleep, EndsEarlyOnCancellation) {
  auto [ctx, cancel] = WithCancel(Background());
  EXPECT_FALSE(assigneeRetrySleep(ctx, 1ms));
  cancel();
  EXPECT_TRUE(assigneeRetrySleep(ctx, 1h));
}

}  // namespace
}  // namespace assignee_test
}  // namespace kelm::cli
