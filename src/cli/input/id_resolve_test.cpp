/*
 * Checks how typed references become canonical ids, and how the name lookup falls back to ids, by
 * comparing exact results, error texts and the requests that reached a fake HTTP server. The pure
 * parsing functions run first from tables of input and expected outcome. The rest share a fixture
 * whose client points at its own server: a test registers routes, calls a resolver, then reads
 * back the request log, so that avoiding a request is tested as strictly as making the right one.
 * Tables that count requests per row must clear the log before each call.
 */
#include "cli/input/id_resolve.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "cli/errors.h"
#include "support/fake_server.h"

namespace kelm::cli {
namespace id_resolve_test {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;
using test::FakeServer;
using test::RecordedRequest;

// The static is initialised once, so the 20 seconds run from the first call and are shared by all
// tests in the process that use this context. A slow test therefore shortens the time left to
// later ones.
Context testContext() {
  static auto ctx = WithTimeout(Background(), 20s).first;
  return ctx;
}

// An Error converts to true when it holds a failure, so the message is read only then. Some tests
// compare this text directly, which makes an absent error show up as a readable mismatch.
std::string errText(const Error& e) { return e ? e.Message() : "<no error>"; }

// ---- pure helpers ----

TEST(NormalizeUUIDPrefix, Table) {
  // An empty wantErr is what marks a row as a success; want is read only for those rows.
  struct Case {
    std::string in;
    std::string want;     // compact prefix when ok
    std::string wantErr;  // exact message otherwise
  };
  // Length is counted after trimming and removing dashes: "3-f-2" has five characters as typed but
  // only "3f2" remains, one short of the minimum of 4. The message still quotes the typed spelling
  // with its dashes. A prefix may run past a dash, so "3F2A1111-0000-4000" becomes 16 hex digits.
  const std::vector<Case> cases = {
      {" 3F2A ", "3f2a", ""},
      {"3f-2a", "3f2a", ""},
      {"3F2A1111-0000-4000", "3f2a111100004000", ""},
      {"", "", "id is required"},
      {"  ", "", "id is required"},
      {"3f2", "", "expected a full UUID or at least 4 hex characters, got \"3f2\""},
      // Length is tested before the alphabet.
      {"xyz", "", "expected a full UUID or at least 4 hex characters, got \"xyz\""},
      {"3-f-2", "", "expected a full UUID or at least 4 hex characters, got \"3-f-2\""},
      {"wxyz", "", "expected a UUID prefix containing only hex characters, got \"wxyz\""},
      {"abcg", "", "expected a UUID prefix containing only hex characters, got \"abcg\""},
  };
  // The ASSERT lines leave the test at the first row with the wrong kind of outcome, because
  // dereferencing the result or reading its error would make no sense there. A wrong value only
  // marks the row as failed and the loop goes on.
  for (const Case& c : cases) {
    auto got = normalizeUUIDPrefix(c.in);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << errText(got.error());
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), c.wantErr) << c.in;
    }
  }
}

TEST(IsFullUUID, Table) {
  // The row ending in a dash has 36 characters, 32 hex digits and four dashes, just as a valid
  // UUID does, but the dashes are in the wrong places, so counting alone is not enough. The
  // undashed and braced spellings are refused too, although some UUID parsers accept them.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"3f2a1111-0000-4000-8000-000000000001", true},
      {"  3F2A1111-0000-4000-8000-00000000000A\t", true},
      {"3f2a1111-0000-4000-8000-00000000000g", false},
      {"3f2a1111-0000-4000-8000-0000000000011", false},
      {"3f2a11110000-4000-8000-000000000001-", false},
      {"3f2a1111000040008000000000000001", false},
      {"{3f2a1111-0000-4000-8000-000000000001}", false},
      {"", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(isFullUUID(in), want) << in;
}

TEST(IssueIdentifier, FormAndNumber) {
  // The split is at the last dash and what precedes it may hold only letters and digits. That is
  // why "A-B-3" fails, and why a full UUID ending in 000000000001 is not taken for a key with
  // number 1.
  const std::vector<std::pair<std::string, bool>> keys = {
      {"ZQT-123", true},
      {"ab1-7", true},
      {"ZQT- 12", true},  // blanks around the number are allowed
      {"ZQT-0", false},
      {"ZQT--1", false},  // the last dash leaves "ZQT-" before it
      {"ZQT-", false},
      {"-12", false},
      {"Z_Q-1", false},
      {"ZQT-12a", false},
      {"A-B-3", false},
      {"3f2a1111-0000-4000-8000-000000000001", false},
      {"ZQT123", false},
      {"", false},
  };
  for (const auto& [in, want] : keys) EXPECT_EQ(looksLikeIssueIdentifier(in), want) << in;

  struct IntCase {
    std::string in;
    std::optional<int64_t> want;
  };
  // Leading zeros do not switch to octal: "0042" is 42, not 34. The largest int64 is accepted and
  // the next integer gives no value instead of wrapping or being clamped. "12 " is refused here,
  // so the blanks allowed in an issue key have to be dealt with by the key check.
  const std::vector<IntCase> ints = {
      {"1", 1},           {"+5", 5},          {"0042", 42},
      {"0", std::nullopt}, {"-3", std::nullopt}, {"", std::nullopt},
      {"+", std::nullopt}, {"12 ", std::nullopt}, {"1.5", std::nullopt},
      {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", std::nullopt},
  };
  for (const IntCase& c : ints) EXPECT_EQ(parsePositiveInt(c.in), c.want) << c.in;
}

TEST(SummarizeResourceRef, Forms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"url":"https://git.example/r.git","ref":" main "})", "https://git.example/r.git @ main"},
      {R"({"url":"https://git.example/r.git","ref":"  "})", "https://git.example/r.git"},
      {R"({"url":"https://git.example/r.git","ref":7})", "https://git.example/r.git"},
      {R"({"url":"","local_path":"/srv/repo"})", "/srv/repo"},
      {R"({"url":5,"local_path":"C:\\work"})", "C:\\work"},
      {R"({"z":1,"a":"<b>"})", R"({"a":"\u003cb\u003e","z":1})"},
      {R"("https://git.example/r.git")", ""},
      {"null", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(summarizeResourceRef(nlohmann::json::parse(in)), want) << in;
  }
}

// ---- against a server ----

constexpr const char* kP1 = "3f2a1111-0000-4000-8000-000000000001";
// Shares the prefix 3f2a with kP1 but is spelled in upper case. This shows that matching ignores
// case while the returned id keeps the server's spelling.
constexpr const char* kP2 = "3F2A2222-0000-4000-8000-000000000002";
constexpr const char* kP3 = "9c000000-0000-4000-8000-000000000003";

// GoogleTest builds a new fixture object for each test, so routes, recorded requests and changes
// to client_ do not carry over from one test to the next.
class Resolver : public ::testing::Test {
 protected:
  // The workspace given here is the one expected later as workspace_id=ws-1 in query strings.
  // Tests that need another workspace, or none, change client_.WorkspaceID before they resolve
  // anything.
  void SetUp() override { client_ = NewAPIClient(server_.URL(), "ws-1", "tok"); }

  std::vector<RecordedRequest> GETs() const { return server_.Requests(); }

  // Declared before client_, so it is destroyed after it and the server outlives the client that
  // points at it.
  FakeServer server_;
  APIClient client_;
};

TEST_F(Resolver, ProjectPrefixes) {
  // The doubled braces are fmt escapes for single JSON braces. The last two entries, a bare string
  // and an object with an empty id, are there to show that odd entries in the list do not make the
  // lookup fail.
  server_.Route("GET", "/api/projects",
                FakeResponse::Json(200, fmt::format(R"({{"projects":[
                  {{"id":"{}","title":"Alpha","status":"active"}},
                  {{"id":"{}","title":"Beta"}},
                  {{"id":"{}","title":""}},
                  "not an object",
                  {{"id":"","title":"Ghost"}}]}})",
                                                    kP1, kP2, kP3)));
  struct Case {
    std::string ref;
    std::string wantID, wantDisplay, wantErr;
    size_t wantRequests;
  };
  // "3f-2a-2" compacts to 3f2a2, which only kP2 starts with once both are lower-cased, while 3f2a
  // fits two ids and must be refused. Rows with 0 requests are settled from the text alone: blank,
  // too short, or already a full UUID. A too-short prefix is reported behind "resolve project: ",
  // whereas a blank one gives the plain "project id is required".
  const std::vector<Case> cases = {
      {" 3F2A1 ", kP1, "Alpha", "", 1},
      {"3f-2a-2", kP2, "Beta", "", 1},
      {"9c00", kP3, kP3, "", 1},  // no title: the id is shown
      {"3f2a", "", "",
       fmt::format("ambiguous project id prefix \"3f2a\"; matches:\n  {}\n  {}\n"
                   "Use more characters or run the list command with --full-id",
                   kP2, kP1),  // byte order puts the upper-case spelling first
       1},
      {"abcd", "", "",
       "no project found matching id prefix \"abcd\"; run the list command with --full-id to "
       "copy the full UUID",
       1},
      {"3f2", "", "",
       "resolve project: expected a full UUID or at least 4 hex characters, got \"3f2\"", 0},
      {"  ", "", "", "project id is required", 0},
      // A full UUID goes back as typed, without asking the server.
      {"9C000000-0000-4000-8000-0000000000FF", "9C000000-0000-4000-8000-0000000000FF",
       "9C000000-0000-4000-8000-0000000000FF", "", 0},
  };
  for (const Case& c : cases) {
    // Cleared for each row, since wantRequests counts the requests of one resolution and not a
    // running total.
    server_.ClearRequests();
    auto got = resolveIDByPrefix(testContext(), client_, "project", c.ref, fetchProjectCandidates);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << c.ref << ": " << errText(got.error());
      EXPECT_EQ(got->ID, c.wantID) << c.ref;
      EXPECT_EQ(got->Display, c.wantDisplay) << c.ref;
    } else {
      ASSERT_FALSE(got) << c.ref;
      EXPECT_EQ(got.error().Message(), c.wantErr) << c.ref;
    }
    auto reqs = GETs();
    ASSERT_EQ(reqs.size(), c.wantRequests) << c.ref;
    // Does nothing for rows that expect no request; the size check above covers those.
    for (const auto& r : reqs) EXPECT_EQ(r.raw_query, "workspace_id=ws-1");
  }
}

// The failure gains the text "resolve project: " in front, yet the HTTPError must stay reachable
// through the wrapping, so that callers can still act on the status code.
TEST_F(Resolver, FetchFailuresKeepTheClientError) {
  server_.Route("GET", "/api/projects", FakeResponse::Text(500, "boom"));
  auto got = resolveIDByPrefix(testContext(), client_, "project", "3f2a", fetchProjectCandidates);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("resolve project: ")) << errText(got.error());
  const HTTPError* h = As<HTTPError>(got.error());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->StatusCode, 500);
}

// The same prefix rules under every kind's name, list and display member.
TEST_F(Resolver, EveryKind) {
  // a1 and a2 share abcd000 and part at the eighth digit, so abcd is ambiguous and abcd0001 is
  // unique. b1 starts differently and must stay out of the list of matches.
  const std::string a1 = "abcd0001-0000-4000-8000-000000000001";
  const std::string a2 = "abcd0002-0000-4000-8000-000000000002";
  const std::string b1 = "bbbb0001-0000-4000-8000-000000000003";
  struct Case {
    std::string kind;
    std::string path;
    std::string body;  // answer holding a1, a2, b1 in that order
    std::function<Result<resolvedID>(std::string_view)> resolve;
    std::string wantDisplayA1;  // what unique resolution of a1 shows
    std::string wantQuery;
  };
  const Context ctx = testContext();
  // The third object carries no name at all. The key is a parameter because the kinds keep their
  // display text under different members.
  auto objs = [&](const char* nameKey) {
    return fmt::format(R"([{{"id":"{}","{}":"one"}},{{"id":"{}","{}":"two"}},{{"id":"{}"}}])", a1,
                       nameKey, a2, nameKey, b1);
  };
  // For task runs and triggers the expected display is the id itself even though the answer
  // carries "one" under title or label, so those members must not be shown for these two kinds.
  // Kinds nested under a parent in the path send no query, while the workspace-wide lists send
  // workspace_id, with the parameters in alphabetical order.
  const std::vector<Case> cases = {
      {"project", "/api/projects", R"({"projects":)" + objs("title") + "}",
       [&](std::string_view r) {
         return resolveIDByPrefix(ctx, client_, "project", r, fetchProjectCandidates);
       },
       "one", "workspace_id=ws-1"},
      {"autopilot", "/api/autopilots",
       R"({"autopilots":)" + objs("title") + R"(,"total":3,"has_more":false})",
       [&](std::string_view r) {
         return resolveIDByPrefix(ctx, client_, "autopilot", r, fetchAutopilotCandidates);
       },
       "one", "limit=50&workspace_id=ws-1"},
      {"label", "/api/labels", R"({"labels":)" + objs("name") + "}",
       [&](std::string_view r) { return resolveLabelID(ctx, client_, r, "issue"); }, "one",
       "resource_type=issue&workspace_id=ws-1"},
      {"task run", "/api/issues/iss-1/task-runs", objs("title"),
       [&](std::string_view r) { return resolveTaskRunID(ctx, client_, "iss-1", r); }, a1, ""},
      {"autopilot trigger", "/api/autopilots/ap-1",
       R"({"id":"ap-1","triggers":)" + objs("label") + "}",
       [&](std::string_view r) { return resolveAutopilotTriggerID(ctx, client_, "ap-1", r); },
       a1, ""},
      {"project resource", "/api/projects/pr-1/resources",
       R"({"resources":)" + objs("label") + "}",
       [&](std::string_view r) { return resolveProjectResourceID(ctx, client_, "pr-1", r); },
       "one", ""},
  };
  for (const Case& c : cases) {
    server_.Route("GET", c.path, FakeResponse::Json(200, c.body));
    server_.ClearRequests();

    // Upper case and a dash in an unusual place are both removed before matching, giving abcd0001.
    auto one = c.resolve("ABCD-0001");
    ASSERT_TRUE(one) << c.kind << ": " << errText(one.error());
    EXPECT_EQ(one->ID, a1) << c.kind;
    EXPECT_EQ(one->Display, c.wantDisplayA1) << c.kind;

    auto amb = c.resolve("abcd");
    ASSERT_FALSE(amb) << c.kind;
    EXPECT_EQ(amb.error().Message(),
              fmt::format("ambiguous {} id prefix \"abcd\"; matches:\n  {}\n  {}\nUse more "
                          "characters or run the list command with --full-id",
                          c.kind, a1, a2));

    auto none = c.resolve("cccc");
    ASSERT_FALSE(none) << c.kind;
    EXPECT_EQ(none.error().Message(),
              fmt::format("no {} found matching id prefix \"cccc\"; run the list command with "
                          "--full-id to copy the full UUID",
                          c.kind));

    auto reqs = server_.Requests();
    // One request for each of the three resolutions: the candidates are fetched anew every time,
    // not cached. For autopilots this also relies on total 3 with has_more false ending the paging
    // after the first page.
    ASSERT_EQ(reqs.size(), 3u) << c.kind;
    EXPECT_EQ(reqs[0].path, c.path) << c.kind;
    EXPECT_EQ(reqs[0].raw_query, c.wantQuery) << c.kind;
  }
}

TEST_F(Resolver, ResourceDisplayFallsBackToType) {
  // The resource has no label, so its type is shown. The URL in resource_ref does not take part in
  // the display.
  server_.Route("GET", "/api/projects/pr-1/resources",
                FakeResponse::Json(200, R"({"resources":[
                  {"id":"abcd0001-0000-4000-8000-000000000001","resource_type":"git_repo",
                   "resource_ref":{"url":"https://git.example/r.git"}}]})"));
  auto got = resolveProjectResourceID(testContext(), client_, "pr-1", "abcd");
  ASSERT_TRUE(got) << errText(got.error());
  EXPECT_EQ(got->Display, "git_repo");
}

TEST_F(Resolver, WorkspaceBoundFetchersNeedAWorkspace) {
  // The prefix abcd used below is valid, so each call gets past the prefix check and it is the
  // missing workspace that stops it. The final count of zero shows the check comes before any
  // request.
  client_.WorkspaceID.clear();
  const Context ctx = testContext();
  EXPECT_EQ(errText(resolveIDByPrefix(ctx, client_, "project", "abcd", fetchProjectCandidates).error()),
            "resolve project: workspace_id is required to resolve project id prefixes");
  EXPECT_EQ(
      errText(resolveIDByPrefix(ctx, client_, "autopilot", "abcd", fetchAutopilotCandidates).error()),
      "resolve autopilot: workspace_id is required to resolve autopilot id prefixes");
  EXPECT_EQ(errText(resolveLabelID(ctx, client_, "abcd", "").error()),
            "resolve label: workspace_id is required to resolve label id prefixes");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(Resolver, TaskRuns) {
  const Context ctx = testContext();
  const std::string full = "ABCD0001-0000-4000-8000-000000000001";
  // A blank issue id counts as no issue. Without one there is no list to search, so the message
  // tells the user how to obtain a full id instead.
  auto noIssue = resolveTaskRunID(ctx, client_, " ", "abcd");
  ASSERT_FALSE(noIssue);
  EXPECT_EQ(noIssue.error().Message(),
            "short task run prefixes require --issue <issue-id>; pass a full task UUID or run "
            "`kelm issue runs <issue-id> --full-id`");
  // A full UUID needs no search, so it resolves with or without an issue. Its blanks are trimmed
  // and its upper case is kept.
  for (const char* issue : {"", "iss-1"}) {
    auto got = resolveTaskRunID(ctx, client_, issue, " " + full + " ");
    ASSERT_TRUE(got) << errText(got.error());
    EXPECT_EQ(got->ID, full);
  }
  EXPECT_EQ(server_.RequestCount(), 0u);

  // Issue ids are escaped as one path segment; an answer that is not a list
  // is a failed fetch.
  server_.Route("GET", "/api/issues/a%2Fb%20c/task-runs",
                FakeResponse::Json(200, R"({"runs":[]})"));
  // The slash becomes %2F and the blank %20, so the id stays one path segment and reaches the
  // route. The answer is an object where a list is required, and that must be reported as a
  // decoding failure instead of as no match.
  auto bad = resolveTaskRunID(ctx, client_, "a/b c", "abcd");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("resolve task run: decode task runs: "))
      << errText(bad.error());
  // The count was 0 before this call, so this is the one fetch whose answer could not be decoded;
  // it is not retried.
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(Resolver, LabelsOfBothResourceTypes) {
  // The handler answers by query string and rejects all but the two expected spellings with a 400,
  // so a wrong or missing resource_type fails the lookup instead of passing with the wrong labels.
  server_.RouteFunc("GET", "/api/labels", [](const RecordedRequest& r) {
    if (r.raw_query == "resource_type=issue&workspace_id=ws-1") {
      return FakeResponse::Json(
          200, R"({"labels":[{"id":"abcd0001-0000-4000-8000-000000000001","name":"bug"}]})");
    }
    if (r.raw_query == "resource_type=skill&workspace_id=ws-1") {
      return FakeResponse::Json(
          200, R"({"labels":[{"id":"abcd0002-0000-4000-8000-000000000002","name":"python"}]})");
    }
    return FakeResponse::Text(400, "unexpected query " + r.raw_query);
  });
  const Context ctx = testContext();

  // An empty type searches both lists and pools the candidates before matching, so abcd fits one
  // label from each and is ambiguous. Stopping at the first list with a match would hide the
  // second label.
  auto both = resolveLabelID(ctx, client_, "abcd", "");
  ASSERT_FALSE(both);
  EXPECT_TRUE(both.error().Message().starts_with("ambiguous label id prefix \"abcd\"; matches:\n"
                                                 "  abcd0001-0000-4000-8000-000000000001\n"
                                                 "  abcd0002-0000-4000-8000-000000000002\n"))
      << errText(both.error());
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].raw_query, "resource_type=issue&workspace_id=ws-1");
  EXPECT_EQ(reqs[1].raw_query, "resource_type=skill&workspace_id=ws-1");

  server_.ClearRequests();
  // The same prefix is unique once the search is limited to skills, and only that list is fetched.
  auto skill = resolveLabelID(ctx, client_, "abcd", "skill");
  ASSERT_TRUE(skill) << errText(skill.error());
  EXPECT_EQ(skill->ID, "abcd0002-0000-4000-8000-000000000002");
  EXPECT_EQ(skill->Display, "python");
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(Resolver, EscapesEveryIdInAPath) {
  server_.Route("GET", "/api/autopilots/ap%2F1%3Fx",
                FakeResponse::Json(200, R"({"triggers":[{"id":"abcd0001-0000-4000-8000-000000000001","kind":"cron"}]})"));
  server_.Route("GET", "/api/projects/p%2F..%2Fq/resources",
                FakeResponse::Json(200, R"({"resources":[{"id":"abcd0001-0000-4000-8000-000000000001","label":"repo"}]})"));
  const Context ctx = testContext();
  // Unescaped, the question mark would begin the query string and the slash would split the id,
  // sending the request to a different resource.
  auto trig = resolveAutopilotTriggerID(ctx, client_, "ap/1?x", "abcd");
  ASSERT_TRUE(trig) << errText(trig.error());
  EXPECT_EQ(trig->ID, "abcd0001-0000-4000-8000-000000000001");
  // The dots need no escaping once the slashes are: "p%2F..%2Fq" is a single segment, so no path
  // normalisation can climb a level.
  auto res = resolveProjectResourceID(ctx, client_, "p/../q", "abcd");
  ASSERT_TRUE(res) << errText(res.error());
  EXPECT_EQ(res->Display, "repo");
}

// ---- autopilot paging ----

std::string autopilotPage(int from, int count, int total, bool hasMore) {
  // The index is written as eight hex digits at the start of the id, for example 50 gives
  // 00000032. Equal indexes thus give equal ids on different pages, which the overlap case depends
  // on. The total and the has_more flag are passed through unchecked, so a case can make them
  // contradict the items.
  std::string items;
  for (int i = from; i < from + count; ++i) {
    if (!items.empty()) items += ",";
    items += fmt::format(R"({{"id":"{:08x}-0000-4000-8000-000000000000","title":"ap {}"}})", i, i);
  }
  return fmt::format(R"({{"autopilots":[{}],"total":{},"has_more":{}}})", items, total,
                     hasMore ? "true" : "false");
}

int offsetOf(const RecordedRequest& r) {
  // The first request carries no offset, which counts as 0. The 7 skips "offset=", and stoi stops
  // at the following "&", so "limit=50&offset=50&workspace_id=ws-1" gives 50.
  auto pos = r.raw_query.find("offset=");
  if (pos == std::string::npos) return 0;
  return std::stoi(r.raw_query.substr(pos + 7));
}

TEST_F(Resolver, AutopilotPaging) {
  struct Case {
    std::string name;
    // Builds the page for an offset.
    std::function<std::string(int offset)> page;
    size_t wantRequests;
    size_t wantCandidates;
  };
  // Each row isolates one reason to stop or go on. A page that brings no new id ends the loop even
  // with more promised. A known total outranks has_more: 50 of 70 goes on, 50 of 50 stops. With
  // total 0, a full page leads to another request whatever has_more says, so offsets 0, 50 and 100
  // are asked for and the empty third page ends it. A page of fewer than 50 items also ends it.
  const std::vector<Case> cases = {
      {"server ignores offset", [](int) { return autopilotPage(0, 50, 500, true); }, 2, 50},
      {"total known, has_more false",
       [](int off) { return autopilotPage(off, off == 0 ? 50 : 20, 70, false); }, 2, 70},
      {"total reached", [](int off) { return autopilotPage(off, 50, 50, false); }, 1, 50},
      {"total unknown runs to an empty page",
       [](int off) { return autopilotPage(off, off < 100 ? 50 : 0, 0, false); }, 3, 100},
      {"short page ends it", [](int off) { return autopilotPage(off, off == 0 ? 50 : 10, 0, true); },
       2, 60},
      {"overlapping pages keep each id once",
       [](int off) { return autopilotPage(off == 0 ? 0 : 25, off == 0 ? 50 : 30, 0, true); }, 2,
       55},
  };
  for (const Case& c : cases) {
    // Registering the route again replaces the handler of the previous row. Capturing the row by
    // reference works because cases lives until the end of the test.
    server_.RouteFunc("GET", "/api/autopilots", [&c](const RecordedRequest& r) {
      return FakeResponse::Json(200, c.page(offsetOf(r)));
    });
    server_.ClearRequests();
    auto got = fetchAutopilotCandidates(testContext(), client_);
    ASSERT_TRUE(got) << c.name << ": " << errText(got.error());
    // In the overlap row the second page holds indexes 25 to 54: 25 to 49 are already known and 50
    // to 54 are new, so 50 + 5 = 55 candidates remain.
    EXPECT_EQ(got->size(), c.wantCandidates) << c.name;
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), c.wantRequests) << c.name;
    EXPECT_EQ(reqs[0].raw_query, "limit=50&workspace_id=ws-1") << c.name;
    if (reqs.size() > 1) {
      EXPECT_EQ(reqs[1].raw_query, "limit=50&offset=50&workspace_id=ws-1") << c.name;
    }
  }

  // A total that is fractional or too large for a signed 64-bit integer is a decoding failure, not
  // an unknown total. So are a list member of the wrong type and an answer that is not an object.
  for (const char* body : {R"({"autopilots":"none"})", R"({"autopilots":[],"total":1.5})",
                           R"({"autopilots":[],"total":18446744073709551615})", R"([])"}) {
    server_.Route("GET", "/api/autopilots", FakeResponse::Json(200, body));
    auto bad =
        resolveIDByPrefix(testContext(), client_, "autopilot", "abcd", fetchAutopilotCandidates);
    ASSERT_FALSE(bad) << body;
    EXPECT_TRUE(bad.error().Message().starts_with("resolve autopilot: decode autopilots: "))
        << errText(bad.error());
  }
}

// ---- issues ----

class CapturedLog {
 public:
  // The current default logger is saved before it is replaced; the two steps cannot be swapped.
  // The handler is shared with the installed logger, so both see the same records.
  CapturedLog() : old_(DefaultLogger()), handler_(std::make_shared<CaptureHandler>()) {
    SetDefaultLogger(Logger(handler_));
  }
  // Restoring in the destructor also covers an ASSERT that returns early, so later tests do not
  // log into this handler.
  ~CapturedLog() { SetDefaultLogger(old_); }
  CaptureHandler& handler() { return *handler_; }

 private:
  Logger old_;
  std::shared_ptr<CaptureHandler> handler_;
};

TEST_F(Resolver, IssueRefs) {
  const std::string id = "5e1f0000-0000-4000-8000-000000000001";
  server_.Route("GET", "/api/issues/ZQT-123",
                FakeResponse::Json(200, fmt::format(R"({{"id":"{}","identifier":"ZQT-123"}})", id)));
  server_.Route("GET", "/api/issues/ab1-7",
                FakeResponse::Json(200, fmt::format(R"({{"id":"{}","identifier":null}})", id)));
  // An answer without an id cannot yield a canonical id, so it has to be an error even though the
  // identifier is present.
  server_.Route("GET", "/api/issues/ZQT-5", FakeResponse::Json(200, R"({"identifier":"ZQT-5"})"));
  struct Case {
    std::string ref;
    std::string wantID, wantDisplay, wantErr;
    size_t wantRequests;
  };
  // A full UUID comes back in lower case here, whereas resolveIDByPrefix returns it as typed. The
  // two refusals differ by form: "abcd1234" is a plausible hex prefix and gets the explanation
  // about prefixes, while " abc " is hex but has only 3 characters and gets the general message,
  // quoted with its blanks.
  const std::vector<Case> cases = {
      {" ZQT-123 ", id, "ZQT-123", "", 1},
      {"ZQT-5", "", "", "issue \"ZQT-5\" response has no id", 1},
      {"ab1-7", id, id, "", 1},  // no identifier: the id is shown
      {"5E1F0000-0000-4000-8000-00000000000A", "5e1f0000-0000-4000-8000-00000000000a",
       "5e1f0000-0000-4000-8000-00000000000a", "", 0},
      {"", "", "", "issue id is required", 0},
      {"abcd1234", "", "",
       "issue ref \"abcd1234\" looks like a short UUID prefix; short prefixes are no longer "
       "supported for issues. Use the issue key (e.g. ZQT-123) shown by `kelm issue list`, or "
       "pass the full UUID (run a list command with --full-id to copy it)",
       0},
      {"ZQT-0", "", "",
       "issue ref \"ZQT-0\" is not a recognized issue reference; use the issue key (e.g. ZQT-123) "
       "shown by `kelm issue list`, or pass the full UUID",
       0},
      {" abc ", "", "",
       "issue ref \" abc \" is not a recognized issue reference; use the issue key (e.g. ZQT-123) "
       "shown by `kelm issue list`, or pass the full UUID",
       0},
  };
  for (const Case& c : cases) {
    server_.ClearRequests();
    // A new capture for each row keeps the warning of one row from being found by the next.
    CapturedLog log;
    auto got = resolveIssueRef(testContext(), client_, c.ref);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << c.ref << ": " << errText(got.error());
      EXPECT_EQ(got->ID, c.wantID) << c.ref;
      EXPECT_EQ(got->Display, c.wantDisplay) << c.ref;
    } else {
      ASSERT_FALSE(got) << c.ref;
      EXPECT_EQ(got.error().Message(), c.wantErr) << c.ref;
    }
    EXPECT_EQ(server_.RequestCount(), c.wantRequests) << c.ref;
    // Only the answer without an identifier is worth a warning.
    auto warn = log.handler().Find("issue response missing identifier");
    EXPECT_EQ(warn.has_value(), c.ref == "ab1-7") << c.ref;
    // The warning must name the issue by its id, since the answer has no key to identify it with.
    if (warn) {
      const LogValue* v = warn->Find("issue_id");
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(v->Text(), id);
    }
  }
}

TEST_F(Resolver, UnknownIssueKeyKeepsTheHTTPError) {
  server_.Route("GET", "/api/issues/ZQT-9", FakeResponse::Json(404, R"({"error":"not found"})"));
  auto got = resolveIssueRef(testContext(), client_, "ZQT-9");
  ASSERT_FALSE(got);
  const HTTPError* h = As<HTTPError>(got.error());
  ASSERT_NE(h, nullptr);
  // Returned as the client gave it, not wrapped.
  EXPECT_EQ(got.error().node(), static_cast<const ErrorNode*>(h));
  // Exit code 4 is derived from the error the resolver returned, so replacing that error with a
  // plain text one would lose the status the code depends on.
  EXPECT_EQ(ExitCodeFor(got.error()), 4);
}

// ---- actor names ----

TEST_F(Resolver, ActorDisplayFetchesEachListOnce) {
  // The slash makes escaping visible in both places the workspace is used: a path segment for
  // members and a query value for agents.
  client_.WorkspaceID = "ws/1";
  // The user with an empty name must be shown by id, and the entry with an empty user_id must not
  // turn up for an empty id.
  server_.Route("GET", "/api/workspaces/ws%2F1/members",
                FakeResponse::Json(200, R"([{"user_id":"u1","name":"Alice"},{"user_id":"u2","name":""},
                                            {"user_id":"","name":"Nobody"}])"));
  server_.Route("GET", "/api/agents", FakeResponse::Json(200, R"([{"id":"a1","name":"Reviewer"}])"));
  // A failing list checks that the failure is remembered: the two squad rows below fall back to
  // the id and together cause a single request.
  server_.Route("GET", "/api/squads", FakeResponse::Text(500, "down"));

  actorDisplayLookupState state;
  actorDisplayLookup lookup{testContext(), &client_, &state};
  struct Case {
    std::string type, id, want;
  };
  // Types are compared exactly, so "Member" does not find Alice although u1 is loaded by then, and
  // the text keeps the type as given. Types without a list, such as "bot", still print as type and
  // id. If either part is empty the result is empty, with no lone colon.
  const std::vector<Case> rows = {
      {"member", "u1", "member:Alice"}, {"member", "u2", "member:u2"},
      {"member", "u9", "member:u9"},    {"agent", "a1", "agent:Reviewer"},
      {"squad", "s1", "squad:s1"},      {"squad", "s1", "squad:s1"},
      {"Member", "u1", "Member:u1"},    {"bot", "x", "bot:x"},
      {"", "u1", ""},                   {"member", "", ""},
  };
  for (const Case& c : rows) {
    // Copies share the state.
    actorDisplayLookup copy = lookup;
    EXPECT_EQ(copy.actor(c.type, c.id), c.want) << c.type << " " << c.id;
  }
  EXPECT_EQ(lookup.agent("a1"), "Reviewer");
  EXPECT_EQ(lookup.agent("a9"), "a9");
  EXPECT_EQ(lookup.agent(""), "");

  EXPECT_EQ(server_.RequestsTo("/api/workspaces/ws%2F1/members").size(), 1u);
  auto agents = server_.RequestsTo("/api/agents");
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].raw_query, "workspace_id=ws%2F1");
  EXPECT_EQ(server_.RequestsTo("/api/squads").size(), 1u);
  // Three requests for all the lookups above also shows that unknown types and unknown ids do not
  // trigger a fetch of their own.
  EXPECT_EQ(server_.RequestCount(), 3u);
}

TEST_F(Resolver, ActorDisplayWithoutWorkspaceOrState) {
  client_.WorkspaceID.clear();
  actorDisplayLookupState state;
  actorDisplayLookup lookup{testContext(), &client_, &state};
  EXPECT_EQ(lookup.actor("agent", "a1"), "agent:a1");
  // The attempt counts as loaded even though no request could be made, so setting a workspace
  // later does not fetch agents into this state. The members flag stays false because a lookup
  // loads only the list its type needs.
  EXPECT_TRUE(state.agentsLoaded);
  EXPECT_FALSE(state.membersLoaded);

  // With the workspace back in place, the null state and the null client are what prevent a fetch
  // in the calls below.
  client_.WorkspaceID = "ws-1";
  // Without a state there is nowhere to keep names, so the lookup goes straight to the id instead
  // of fetching a list on every call.
  actorDisplayLookup stateless{testContext(), &client_, nullptr};
  EXPECT_EQ(stateless.actor("member", "u1"), "member:u1");
  EXPECT_EQ(stateless.agent("a1"), "a1");
  actorDisplayLookup clientless{testContext(), nullptr, &state};
  EXPECT_EQ(clientless.actor("squad", "s1"), "squad:s1");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

}  // namespace
}  // namespace id_resolve_test
}  // namespace kelm::cli
