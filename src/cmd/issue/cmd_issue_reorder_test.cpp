/*
 * Tests the position arithmetic directly and the whole command against a fake HTTP server. The
 * fixture serves a configurable column, single issues by key and by id, and a PUT that echoes its
 * body; tests then compare exit code, both output streams and the recorded requests. The fake
 * server does not apply a PUT to its column, so successive runs in one test start from the same
 * positions. Tests that reuse the server clear its request log between cases, or else the recorded
 * writes and queries would add up.
 */
#include "cmd/issue/cmd_issue_reorder.h"

#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cli_harness.h"
#include "support/fake_server.h"

namespace kelm::cmd {
namespace cmd_issue_reorder_test {
namespace {

using nlohmann::json;

// The number gives both id and key, "id-3" and "ZQT-3", and the PUT handler in the fixture depends
// on that pairing. An empty project leaves out project_id, which makes the command list without a
// project filter.
json issue(int n, const std::string& status, double position, const std::string& project = "P") {
  json i = {{"id", "id-" + std::to_string(n)},
            {"identifier", "ZQT-" + std::to_string(n)},
            {"title", "T" + std::to_string(n)},
            {"status", status},
            {"priority", "low"},
            {"position", position}};
  if (!project.empty()) i["project_id"] = project;
  return i;
}

TEST(ReorderPositionTest, Arithmetic) {
  const std::map<std::string, double> pos = {{"a", 1}, {"b", 2}, {"c", 3}};
  // Midpoint of a at 1 and b at 2. The moved issue's own position, 3, plays no part.
  EXPECT_EQ(computeReorderPosition({"a", "c", "b"}, "c", pos, 3), 1.5);
  EXPECT_EQ(computeReorderPosition({"c", "a", "b"}, "c", pos, 3), 0);
  // At the end of the order: c is at 3, so 3 + 1.
  EXPECT_EQ(computeReorderPosition({"b", "c", "a"}, "a", pos, 1), 4);
  EXPECT_EQ(computeReorderPosition({"a"}, "a", pos, 7), 7);
  // An issue that is not in the order keeps the current value passed in.
  EXPECT_EQ(computeReorderPosition({"a", "b"}, "x", pos, 7), 7);
  // Ids missing from the table count as 0.
  EXPECT_EQ(computeReorderPosition({"x", "a", "missing"}, "a", pos, 9), 0);
  EXPECT_EQ(columnPosition(json{{"position", "3"}}), 0);
  EXPECT_EQ(columnPosition(json{{"position", 2.5}}), 2.5);
}

// Runs the real command line against a local server. By default the column is ZQT-1 to ZQT-3 at
// positions 1 to 3, with no total in the answer.
class ReorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.SetEnv("KELM_SERVER_URL", server_.URL());
    h_.SetEnv("KELM_WORKSPACE_ID", "W");
    setColumn({issue(1, "todo", 1), issue(2, "todo", 2), issue(3, "todo", 3)}, json());
    // Two issues that can be looked up but are not in the column: one with another status, one
    // with the same status in another project. They lead to the two different messages for a
    // target outside the column.
    known({issue(5, "done", 9), issue(6, "todo", 9, "Q")});
    // The answer holds only the position sent, the id from the path and a key built from it;
    // substr(3) drops "id-". It has no title or status, so a successful move is checked through
    // its identifier.
    server_.RoutePrefix("PUT", "/api/issues/", [](const test::RecordedRequest& r) {
      std::string id = r.path.substr(std::string("/api/issues/").size());
      json answer = json::parse(r.body);
      answer["id"] = id;
      answer["identifier"] = "ZQT-" + id.substr(3);
      return test::FakeResponse::Json(200, answer.dump());
    });
    // Cuts the column into pages of 100 and looks at nothing in the query but the offset. Status,
    // project and limit are ignored here, so tests check them through the recorded queries
    // instead.
    server_.RouteFunc("GET", "/api/issues", [this](const test::RecordedRequest& r) {
      std::lock_guard<std::mutex> lock(mu_);
      size_t at = r.raw_query.find("offset=");
      // 7 is the length of "offset="; stoul stops at the "&" that follows the digits.
      size_t offset = std::stoul(r.raw_query.substr(at + 7));
      if (ignoreOffset_) offset = 0;
      json page = json::array();
      for (size_t i = offset; i < column_.size() && i < offset + 100; ++i) page.push_back(column_[i]);
      json answer = {{"issues", page}};
      // A null total is left out of the answer, which makes the command read on until an empty
      // page.
      if (!total_.is_null()) answer["total"] = total_;
      return test::FakeResponse::Json(200, answer.dump());
    });
  }

  // The column the list answers with, and the issues known by key and id.
  void setColumn(std::vector<json> column, json total) {
    {
      // The list handler takes the same lock, so it sees a column together with the total that
      // belongs to it.
      std::lock_guard<std::mutex> lock(mu_);
      column_ = column;
      total_ = std::move(total);
    }
    known(column);
  }
  // Each issue gets a route by key and one by id, because the command line may name it either way
  // and the command then reads it by its id.
  void known(const std::vector<json>& issues) {
    for (const json& i : issues) {
      server_.Route("GET", "/api/issues/" + i["identifier"].get<std::string>(), test::FakeResponse::Json(200, i.dump()));
      server_.Route("GET", "/api/issues/" + i["id"].get<std::string>(), test::FakeResponse::Json(200, i.dump()));
    }
  }

  test::CliResult reorder(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"issue", "reorder"};
    all.insert(all.end(), args.begin(), args.end());
    return h_.Run(all);
  }
  // Each write as path, space and body, so one comparison covers which issue was written, the
  // value, and that nothing else was sent.
  std::vector<std::string> puts() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) {
      if (r.method == "PUT") out.push_back(r.path + " " + r.body);
    }
    return out;
  }
  // Raw query strings, so the order of the parameters is compared along with their values.
  std::vector<std::string> columnQueries() const {
    std::vector<std::string> out;
    for (const auto& r : server_.RequestsTo("/api/issues")) out.push_back(r.raw_query);
    return out;
  }

  test::FakeServer server_;
  test::CliHarness h_;
  std::mutex mu_;
  std::vector<json> column_;
  json total_;
  // Makes every list answer start at the first issue, whatever offset was asked for.
  bool ignoreOffset_ = false;
};

TEST_F(ReorderTest, Moves) {
  struct Case {
    std::vector<std::string> args;
    std::string put;  // empty: nothing written
    std::string err;
  };
  // In the first case ZQT-3 is lifted out and put back between 1 and 2, hence 1.5. The last two
  // write nothing because the result equals the current value: ZQT-2 after ZQT-1 gives (1 + 3) / 2
  // = 2, and ZQT-1 at the top gives 2 - 1 = 1.
  const Case cases[] = {
      {{"ZQT-3", "--before", "ZQT-2"}, R"(/api/issues/id-3 {"position":1.5})", "Issue ZQT-3 reordered.\n"},
      {{"ZQT-1", "--after", "ZQT-3"}, R"(/api/issues/id-1 {"position":4})", "Issue ZQT-1 reordered.\n"},
      {{"ZQT-3", "--top"}, R"(/api/issues/id-3 {"position":0})", "Issue ZQT-3 reordered.\n"},
      {{"ZQT-1", "--bottom"}, R"(/api/issues/id-1 {"position":4})", "Issue ZQT-1 reordered.\n"},
      {{"ZQT-2", "--after", "ZQT-1"}, "", "Issue ZQT-2 is already in that position.\n"},
      {{"ZQT-1", "--top", "--output", "table"}, "", "Issue ZQT-1 is already in that position.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    server_.ClearRequests();
    test::CliResult r = reorder(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(puts(), c.put.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.put});
    if (c.args.back() == "table") {
      EXPECT_EQ(r.out, "KEY    TITLE  STATUS  PRIORITY\nZQT-1  T1     todo    low\n");
    } else {
      // Holds both for a move, where the PUT's answer is printed, and for no change, where the
      // issue read earlier is.
      EXPECT_EQ(json::parse(r.out)["identifier"], c.args[0]);
    }
  }
}

TEST_F(ReorderTest, NoRoomBetweenNeighboursWritesNothing) {
  struct Case {
    std::vector<json> column;
    std::vector<std::string> args;
    std::string err;
  };
  // The neighbours in the first case share position 2. In the second they are adjacent doubles:
  // their sum rounds to 2, and half of that is 1, the lower neighbour itself. The third has one
  // neighbour only, so the message says "above" instead of "between".
  const Case cases[] = {
      {{issue(1, "todo", 1), issue(2, "todo", 2), issue(4, "todo", 2), issue(3, "todo", 3)},
       {"ZQT-3", "--after", "ZQT-2"},
       "no position fits issue ZQT-3 between ZQT-2 (2) and ZQT-4 (2): their positions leave no room between them; "
       "move one of them first (`kelm issue reorder <id> --top` or `--bottom`), then retry\n"},
      {{issue(1, "todo", 1), issue(2, "todo", 1.0000000000000002), issue(3, "todo", 3)},
       {"ZQT-3", "--before", "ZQT-2"},
       "no position fits issue ZQT-3 between ZQT-1 (1) and ZQT-2 (1.0000000000000002): their positions leave no room "
       "between them; move one of them first (`kelm issue reorder <id> --top` or `--bottom`), then retry\n"},
      {{issue(1, "todo", 1e17), issue(2, "todo", 2e17)},
       {"ZQT-2", "--top"},
       "no position fits issue ZQT-2 above ZQT-1 (1e+17): their positions leave no room between them; move one of "
       "them first (`kelm issue reorder <id> --top` or `--bottom`), then retry\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    setColumn(c.column, json());
    server_.ClearRequests();
    test::CliResult r = reorder(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(puts(), std::vector<std::string>{});
  }
}

TEST_F(ReorderTest, TargetChecks) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    bool requests;  // whether anything was read
  };
  // The first six fail on the flags alone and must send nothing. Comparing an issue with itself
  // needs both references resolved first, so requests are expected from there on.
  const Case cases[] = {
      {{"ZQT-1"}, "at least one of the flags in the group [", false},
      {{"ZQT-1", "--top", "--bottom"}, "if any flags in the group [", false},
      {{"ZQT-1", "--top=false"},
       "--top cannot be set to false; pass it on its own to move the issue to the top of its column\n", false},
      {{"ZQT-1", "--bottom=false"},
       "--bottom cannot be set to false; pass it on its own to move the issue to the bottom of its column\n", false},
      {{"ZQT-1", "--before", ""}, "--before requires an issue ID or key\n", false},
      {{"ZQT-1", "--after="}, "--after requires an issue ID or key\n", false},
      {{"ZQT-1", "--before", "id-1"}, "cannot reorder issue ZQT-1 relative to itself\n", true},
      {{"ZQT-1", "--after", "ZQT-5"},
       "issue ZQT-5 is in the \"done\" column but ZQT-1 is in \"todo\"; move one with `kelm issue status` first, or "
       "pick a target in the same column\n",
       true},
      {{"ZQT-1", "--after", "ZQT-6"}, "issue ZQT-6 was not found in the \"todo\" column\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    server_.ClearRequests();
    test::CliResult r = reorder(c.args);
    EXPECT_EQ(r.exit_code, 1);
    // A prefix is enough, because for the flag group errors only the start of the message is given
    // above.
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(server_.RequestCount() > 0, c.requests);
    EXPECT_EQ(puts(), std::vector<std::string>{});
  }
}

// With nobody else in the column --bottom succeeds without a write, but a named target must still
// fail: the command checks for a target before it reports the issue as alone.
TEST_F(ReorderTest, OnlyIssueInColumn) {
  setColumn({issue(1, "todo", 1)}, 1);
  test::CliResult r = reorder({"ZQT-1", "--bottom"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "Issue ZQT-1 is the only issue in the todo column; nothing to reorder.\n");
  EXPECT_EQ(json::parse(r.out)["id"], "id-1");
  r = reorder({"ZQT-1", "--before", "ZQT-6"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "issue ZQT-6 was not found in the \"todo\" column\n");
  EXPECT_EQ(puts(), std::vector<std::string>{});
}

TEST_F(ReorderTest, ColumnPaging) {
  auto many = [](int n, const std::string& project) {
    std::vector<json> out;
    // The number doubles as position, so ZQT-2 moved to the top lands at 1 - 1 = 0 for every
    // column size.
    for (int i = 1; i <= n; ++i) out.push_back(issue(i, "todo", i, project));
    return out;
  };
  struct Case {
    int size;
    json total;
    std::string project;
    std::vector<std::string> queries;
  };
  // Parameters come sorted by name, so project_id, when sent, falls between offset and sort.
  const std::string q = "limit=100&offset=";
  // Without a total a last request must come back empty, hence offsets 3 and 150. A total of 100
  // with a full page of 100 does not end the read either, while 150 does once the second page is
  // in.
  const Case cases[] = {
      {3, json(), "P",
       {q + "0&project_id=P&sort=position&status=todo&workspace_id=W",
        q + "3&project_id=P&sort=position&status=todo&workspace_id=W"}},
      {3, json(), "", {q + "0&sort=position&status=todo&workspace_id=W", q + "3&sort=position&status=todo&workspace_id=W"}},
      {100, 100, "", {q + "0&sort=position&status=todo&workspace_id=W", q + "100&sort=position&status=todo&workspace_id=W"}},
      {150, 150, "", {q + "0&sort=position&status=todo&workspace_id=W", q + "100&sort=position&status=todo&workspace_id=W"}},
      {150, json(), "",
       {q + "0&sort=position&status=todo&workspace_id=W", q + "100&sort=position&status=todo&workspace_id=W",
        q + "150&sort=position&status=todo&workspace_id=W"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + c.total.dump() + " " + c.project);
    setColumn(many(c.size, c.project), c.total);
    server_.ClearRequests();
    test::CliResult r = reorder({"ZQT-2", "--top"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(columnQueries(), c.queries);
    EXPECT_EQ(puts(), std::vector<std::string>{R"(/api/issues/id-2 {"position":0})"});
  }
}

TEST_F(ReorderTest, BadColumnAnswers) {
  const std::string dup = "list todo column: issue column returned duplicate issue id-1; retry the reorder\n";
  // The repeat is within a single page here.
  setColumn({issue(1, "todo", 1), issue(2, "todo", 2), issue(1, "todo", 1)}, json());
  test::CliResult r = reorder({"ZQT-2", "--top"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, dup);

  // A server that ignores the offset repeats its first page.
  setColumn({issue(1, "todo", 1), issue(2, "todo", 2)}, json());
  // The first answer brings id-1 and id-2, the request at offset 2 brings id-1 again, and the
  // duplicate check ends what would otherwise be an endless loop.
  ignoreOffset_ = true;
  r = reorder({"ZQT-2", "--top"});
  EXPECT_EQ(r.err, dup);
  ignoreOffset_ = false;

  // The first two have no usable issues array; the others have one whose element lacks a usable
  // id, as an object with an empty one and as a plain string.
  const std::pair<std::string, std::string> answers[] = {
      {R"({"issues":{"a":1}})", "list todo column: invalid issue column response: expected an issues array\n"},
      {R"({"total":3})", "list todo column: invalid issue column response: expected an issues array\n"},
      {R"({"issues":[{"id":""}]})", "list todo column: invalid issue in column response\n"},
      {R"({"issues":["id-1"]})", "list todo column: invalid issue in column response\n"},
  };
  for (const auto& [body, err] : answers) {
    SCOPED_TRACE(body);
    // A fixed answer takes the place of the fixture's paging handler, so these cases come after
    // the ones that need that handler.
    server_.Route("GET", "/api/issues", test::FakeResponse::Json(200, body));
    server_.ClearRequests();
    r = reorder({"ZQT-2", "--top"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(puts(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace cmd_issue_reorder_test
}  // namespace kelm::cmd
