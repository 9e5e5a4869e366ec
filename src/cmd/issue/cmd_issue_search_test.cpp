/*
 * Tests one pure text function directly, then runs whole `issue search` and `issue subscriber`
 * command lines against a fake HTTP server. The fixture points the program at that server through
 * environment variables and registers the lookup routes; a test adds the routes of its own
 * command, runs it, and compares exit code, stdout and stderr. Recorded requests are shared by the
 * runs within a test, so loops that inspect them clear them before each run.
 */
#include "cmd/issue/cmd_issue_search.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cli_harness.h"
#include "support/fake_server.h"

namespace kelm::cmd {
namespace cmd_issue_search_test {
namespace {

using nlohmann::json;

// The lookup of ZQT-1 returns this id, and the POST routes are built from it, so a command that
// sent the key instead would miss them.
constexpr const char* kIssueID = "0b6a3c2e-7d41-4f5a-9b1e-2c3d4e5f6a7b";
constexpr const char* kMember = "5e1f0000-0000-4000-8000-00000000000a";
constexpr const char* kAgent = "a9e70000-0000-4000-8000-0000000000b1";

TEST(SearchMatchCellTest, SnippetCutInCodePoints) {
  std::string e50, e47;
  for (int i = 0; i < 50; ++i) e50 += "\u00e9";
  for (int i = 0; i < 47; ++i) e47 += "\u00e9";
  EXPECT_EQ(searchMatchCell("title", ""), "title");
  EXPECT_EQ(searchMatchCell("comment", e50), "comment: " + e50);
  EXPECT_EQ(searchMatchCell("comment", e50 + "x"), "comment: " + e47 + "...");
  // Only an empty snippet drops the separator; an empty source keeps it.
  EXPECT_EQ(searchMatchCell("", "s"), ": s");
}

class SearchSubscriberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.SetEnv("KELM_SERVER_URL", server_.URL());
    h_.SetEnv("KELM_WORKSPACE_ID", "ws-1");
    json issue = {{"id", kIssueID}, {"identifier", "ZQT-1"}};
    server_.Route("GET", "/api/issues/ZQT-1", test::FakeResponse::Json(200, issue.dump()));
    server_.Route("GET", "/api/workspaces/ws-1/members",
                  test::FakeResponse::Json(200, json::array({{{"user_id", kMember}, {"name", "Alice"}}}).dump()));
    server_.Route("GET", "/api/agents",
                  test::FakeResponse::Json(200, json::array({{{"id", kAgent}, {"name", "Builder"}}}).dump()));
    base_ = std::string("/api/issues/") + kIssueID;
    for (const char* action : {"/subscribe", "/unsubscribe"}) {
      server_.Route("POST", base_ + action, test::FakeResponse::Json(200, R"({"subscribed":true})"));
    }
  }
  test::CliResult run(std::vector<std::string> args) { return h_.Run(args); }

  // Declared before the harness, so the server is destroyed after it.
  test::FakeServer server_;
  test::CliHarness h_;
  std::string base_;
};

TEST_F(SearchSubscriberTest, SearchQuery) {
  server_.Route("GET", "/api/issues/search", test::FakeResponse::Json(200, R"({"issues":[]})"));
  // The raw query is compared as text, which pins key order and escaping as well as values: spaces
  // become "+", outer spaces are kept, the limit defaults to 20, and a limit of 0 or below is left
  // out.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{" fix  bug "}, "limit=20&q=+fix++bug+"},
      {{"x", "--limit", "0"}, "q=x"},
      {{"x", "--limit", "-1", "--include-closed"}, "include_closed=true&q=x"},
      {{"a&b=c", "--limit", "5"}, "limit=5&q=a%26b%3Dc"},
  };
  for (const auto& [args, query] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    server_.ClearRequests();
    std::vector<std::string> all = {"issue", "search"};
    all.insert(all.end(), args.begin(), args.end());
    test::CliResult r = run(all);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto reqs = server_.RequestsTo("/api/issues/search");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].raw_query, query);
    EXPECT_EQ(reqs[0].Header("X-Workspace-ID"), "ws-1");
  }
  test::CliResult r = run({"issue", "search", "two", "words"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("accepts 1 arg(s), received 2"), std::string::npos) << r.err;
}

TEST_F(SearchSubscriberTest, SearchTable) {
  // The second hit has no identifier, and its KEY cell stays blank rather than showing the id. The
  // stray string gives no row at all.
  json answer = {{"issues",
                  {{{"identifier", "ZQT-1"}, {"title", "Crash"}, {"status", "todo"}, {"match_source", "title"}},
                   {{"id", "no-key"}, {"title", "Other"}, {"status", "done"}, {"match_source", "comment"},
                    {"matched_snippet", std::string(51, 's')}},
                   "stray"}}};
  server_.Route("GET", "/api/issues/search", test::FakeResponse::Json(200, answer.dump()));
  test::CliResult r = run({"issue", "search", "crash"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "KEY    TITLE  STATUS  MATCH\nZQT-1  Crash  todo    title\n       Other  done    comment: " +
                       std::string(47, 's') + "...\n");
  // JSON output passes the whole answer on, including the stray element that the table leaves out.
  r = run({"issue", "search", "crash", "--output", "json"});
  EXPECT_EQ(json::parse(r.out), answer);

  // A missing list and an object in its place both count as no hits: header only, exit code 0.
  for (const char* body : {R"({"total":1})", R"({"issues":{"a":1}})"}) {
    server_.Route("GET", "/api/issues/search", test::FakeResponse::Json(200, body));
    r = run({"issue", "search", "crash"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "KEY  TITLE  STATUS  MATCH\n");
  }
}

TEST_F(SearchSubscriberTest, SubscriberMutations) {
  struct Case {
    std::vector<std::string> args;
    std::string path;  // of the POST; empty: none
    std::string body;
    // The whole of stderr, on success too: the confirmation goes there, which leaves stdout to the
    // JSON alone.
    std::string err;
    bool printsJSON;
  };
  // Without a user flag the body is "{}" and the message says "caller". A name may be partial and
  // in another case ("ali" finds Alice) and is echoed as typed, while an id is echoed as type and
  // name. An empty --user is a failed search, not the caller.
  const Case cases[] = {
      {{"add", "ZQT-1"}, "/subscribe", "{}", "Subscribed caller to issue ZQT-1.\n", true},
      {{"add", "ZQT-1", "--output", "table"}, "/subscribe", "{}", "Subscribed caller to issue ZQT-1.\n", false},
      {{"add", "ZQT-1", "--user", "ali"},
       "/subscribe",
       std::string(R"({"user_type":"member","user_id":")") + kMember + R"("})",
       "Subscribed ali to issue ZQT-1.\n",
       true},
      {{"remove", "ZQT-1", "--user-id", kAgent},
       "/unsubscribe",
       std::string(R"({"user_type":"agent","user_id":")") + kAgent + R"("})",
       "Unsubscribed agent:Builder from issue ZQT-1.\n",
       true},
      {{"add", "ZQT-1", "--user", ""}, "", "", "resolve user: no member or agent found matching \"\"\n", false},
      {{"remove", "ZQT-1", "--user", "a", "--user-id", kAgent},
       "",
       "",
       "resolve user: --user and --user-id are mutually exclusive\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    server_.ClearRequests();
    std::vector<std::string> all = {"issue", "subscriber"};
    all.insert(all.end(), c.args.begin(), c.args.end());
    test::CliResult r = run(all);
    EXPECT_EQ(r.exit_code, c.path.empty() ? 1 : 0);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.printsJSON ? "{\n  \"subscribed\": true\n}\n" : "");
    // Only POSTs are kept, because the lookups before them are GETs. A rejected command must leave
    // this list empty.
    std::vector<std::string> posts;
    for (const auto& req : server_.Requests()) {
      if (req.method == "POST") posts.push_back(req.path + " " + req.body);
    }
    EXPECT_EQ(posts, c.path.empty() ? std::vector<std::string>{}
                                    : std::vector<std::string>{base_ + c.path + " " + c.body});
  }

  // The name lookup after the change may fail: the id stands in.
  server_.RouteSequence("GET", "/api/agents",
                        {test::FakeResponse::Json(200, json::array({{{"id", kAgent}, {"name", "Builder"}}}).dump()),
                         test::FakeResponse::Json(500, "{}")});
  test::CliResult r = run({"issue", "subscriber", "remove", "ZQT-1", "--user-id", kAgent});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, std::string("Unsubscribed agent:") + kAgent + " from issue ZQT-1.\n");
}

TEST_F(SearchSubscriberTest, SubscriberList) {
  // Times are cut to 16 characters, up to the minute, and the shorter "2026" is printed whole. The
  // id "gone" is in no agent list, so it stands in for the name.
  json subs = json::array({{{"user_type", "member"}, {"user_id", kMember}, {"reason", "creator"},
                            {"created_at", "2026-01-02T03:04:05Z"}},
                           {{"user_type", "agent"}, {"user_id", "gone"}, {"reason", "manual"},
                            {"created_at", "2026"}}});
  server_.Route("GET", base_ + "/subscribers", test::FakeResponse::Json(200, subs.dump()));
  test::CliResult r = run({"issue", "subscriber", "list", "ZQT-1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "USER          REASON   CREATED\nmember:Alice  creator  2026-01-02T03:04\nagent:gone    manual   2026\n");
  r = run({"issue", "subscriber", "list", "ZQT-1", "--output", "json"});
  EXPECT_EQ(json::parse(r.out), subs);

  // The answer must be a bare array. Unlike search, a wrong shape here is an error with nothing on
  // stdout, not an empty table.
  server_.Route("GET", base_ + "/subscribers", test::FakeResponse::Json(200, R"({"subscribers":[]})"));
  r = run({"issue", "subscriber", "list", "ZQT-1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("list subscribers: ")) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace cmd_issue_search_test
}  // namespace kelm::cmd
