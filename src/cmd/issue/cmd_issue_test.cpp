/*
 * Tests the issue commands in two layers. The first calls helpers directly: the status and
 * priority checks, the building of the command tree, and the conversion, sorting and printing of
 * child issues. The second runs whole command lines against a fake server whose fixture answers
 * for one issue by key and by id, then compares output, exit code and the recorded requests. Child
 * issues go through the same steps in both: convert, sort by stage, then print as a table or as
 * grouped JSON.
 */
#include "cmd/issue/cmd_issue.h"

#include <sstream>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "base/json.h"
#include "cli/command.h"
#include "cmd/root.h"
#include "support/cli_harness.h"
#include "support/fake_server.h"

namespace kelm::cmd {
namespace cmd_issue_test {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// ---- checks ----

TEST(IssueChecksTest, Status) {
  const std::string builtIn = "backlog, todo, in_progress, in_review, done, blocked, cancelled";
  const std::string malformed =
      "; a status key is 1-32 characters of lowercase letters, digits or underscore. Built-in values: " + builtIn;
  struct Case {
    std::string value;
    std::string err;  // empty: accepted
  };
  // Two kinds of failure are told apart: a value that is empty after trimming gets just the list
  // of valid values, any other bad value also gets the rule for keys. Both messages quote the
  // value as typed, spaces included. Lengths 32 and 33 sit on either side of the limit.
  const Case cases[] = {
      {"todo", ""},
      {"In_Progress ", ""},  // trimmed and lower-cased for the check only
      {"qa_review", ""},
      {"0", ""},
      {std::string(32, 'a'), ""},
      {"   ", "invalid status \"   \"; valid values: " + builtIn},
      {"", "invalid status \"\"; valid values: " + builtIn},
      {"_qa", "invalid status \"_qa\"" + malformed},
      {"qa-review", "invalid status \"qa-review\"" + malformed},
      {std::string(33, 'a'), "invalid status \"" + std::string(33, 'a') + "\"" + malformed},
      {"in progress", "invalid status \"in progress\"" + malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // An accepted value has an empty message, so one comparison covers both outcomes.
    EXPECT_EQ(validateIssueStatus(c.value).Message(), c.err);
  }
}

// Unlike a status, a priority is neither trimmed nor lower-cased before the check, so "low " and
// "High" both fail.
TEST(IssueChecksTest, PriorityIsExactAndCaseSensitive) {
  const std::string list = "urgent, high, medium, low, none";
  EXPECT_FALSE(validateIssueEnum("priority", "high", validIssuePriorities()));
  EXPECT_EQ(validateIssueEnum("priority", "High", validIssuePriorities()).Message(),
            "invalid priority \"High\"; valid values: " + list);
  EXPECT_EQ(validateIssueEnum("priority", "low ", validIssuePriorities()).Message(),
            "invalid priority \"low \"; valid values: " + list);
  // Pins the number of field names: adding or removing one fails here until the count is changed
  // too.
  EXPECT_EQ(issueFieldNames().size(), 28u);
}

// ---- the tree ----

TEST(IssueTreeTest, AttachedCommandsTakeTheirTextsFromTheTable) {
  cli::Command root("kelm", "");
  root.Add("issue", "Work with issues");
  // The path "comment list" creates the missing "comment" group on the way to its child. The
  // handler can be null because these commands are inspected and not run.
  cli::Command& c = attachIssueCommand(root, "comment list", nullptr);
  cli::Command* issue = root.Child("issue");
  ASSERT_NE(issue, nullptr);
  cli::Command* group = issue->Child("comment");
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->short_desc, "Work with issue comments");
  EXPECT_EQ(&c, group->Child("list"));
  EXPECT_EQ(c.use, "list <issue-id>");
  // A second child reuses the group.
  attachIssueCommand(root, "comment add", nullptr);
  EXPECT_EQ(issue->Commands().size(), 1u);
  EXPECT_EQ(group->Commands().size(), 2u);

  cli::Command& prs = attachIssueCommand(root, "pull-requests", nullptr);
  EXPECT_TRUE(prs.HasAlias("prs"));
  cli::Command& search = attachIssueCommand(root, "search", nullptr);
  // The argument check is called directly. Its wording, "arg(s)", differs from the "accepts 1 arg"
  // that `issue get` and `issue children` print, so the two texts are not interchangeable.
  EXPECT_EQ(search.args(search, {"a", "b"}).Message(), "accepts 1 arg(s), received 2");
  cli::Command& list = attachIssueCommand(root, "list", nullptr);
  // An empty function here means that no argument check is attached to `list`.
  EXPECT_FALSE(list.args);
}

// ---- children ----

std::vector<childIssue> made(const std::vector<json>& issues, childOutput form) {
  // Keeps the server's order, so callers that need stage order sort afterwards. The form must suit
  // the use: the tests read cells from the table form and hand the json form to printed().
  std::vector<childIssue> out;
  for (const auto& j : issues) out.push_back(makeChildIssue(j, form));
  return out;
}

std::string printed(const std::vector<childIssue>& sorted) {
  std::ostringstream out;
  EXPECT_TRUE(printChildIssuesJSON(out, sorted).has_value());
  return out.str();
}

TEST(IssueChildrenTest, StagesSortAndGroup) {
  // Stages are cut to whole numbers, so 1.9 sorts as 1; negative and zero stages are real stages;
  // null, text and missing ones go last. A and D share stage 3 and, like the unstaged issues, keep
  // the order in which the server sent them.
  std::vector<json> server = {
      {{"id", "A"}, {"stage", 3}, {"status", "done"}},
      {{"id", "B"}, {"status", "todo"}},
      {{"id", "C"}, {"stage", 1.9}, {"status", "in_review"}},
      {{"id", "D"}, {"stage", 3}, {"status", "todo"}, {"status_category", "cancelled"}},
      {{"id", "E"}, {"stage", nullptr}},
      {{"id", "F"}, {"stage", "2"}},  // not a number: unstaged
      {{"id", "G"}, {"stage", -1}},
      {{"id", "H"}, {"stage", 0}},
      "not an object",
  };
  auto table = made(server, childOutput::table);
  sortChildIssues(table);
  std::vector<std::string> ids;
  // Cell 1 is the KEY column, after STAGE. These issues have no identifier, so it holds the id;
  // the string element still makes a row, with an empty key.
  for (const auto& c : table) ids.push_back(c.cells.at(1));
  EXPECT_EQ(ids, (std::vector<std::string>{"G", "H", "C", "A", "D", "B", "E", "F", ""}));

  auto children = made(server, childOutput::json);
  sortChildIssues(children);
  std::string text = printed(children);
  // The same bytes as the whole document written at once.
  ordered_json doc = {{"total", 9}, {"stages", ordered_json::array()}, {"unstaged", ordered_json::array()}};
  // Builds the expected document the slow way, one pass over the input per stage. It reuses
  // childStage and isTerminalChildIssue, so it proves grouping, counts and layout, while those two
  // functions have tests of their own.
  for (int64_t stage : {-1, 0, 1, 3}) {
    ordered_json g = {{"stage", stage}, {"total", 0}, {"done", 0}, {"issues", ordered_json::array()}};
    for (const auto& i : server) {
      // An empty optional equals no number, so unstaged issues match none of the four stages and
      // are left to the loop below.
      if (childStage(i) == stage) {
        g["issues"].push_back(ordered_json(i));
        g["total"] = g["total"].get<int>() + 1;
        g["done"] = g["done"].get<int>() + (isTerminalChildIssue(i) ? 1 : 0);
      }
    }
    doc["stages"].push_back(g);
  }
  for (const auto& i : server) {
    if (!childStage(i)) doc["unstaged"].push_back(ordered_json(i));
  }
  EXPECT_EQ(text, ToJSON(doc, 2) + "\n");
  json got = json::parse(text);
  EXPECT_EQ(got["stages"][3]["total"], 2);
  EXPECT_EQ(got["stages"][3]["done"], 2);
  EXPECT_EQ(got["stages"][3]["issues"][1]["id"], "D");

  // Nothing at all, or nothing staged, or only staged, still gives lists.
  EXPECT_EQ(printed({}), "{\n  \"total\": 0,\n  \"stages\": [],\n  \"unstaged\": []\n}\n");
  // Parsing the text in its own key order and writing it again must give the same bytes, which
  // catches a misplaced comma or bracket when one of the two lists is empty.
  for (const auto& part : {std::vector<json>{{{"id", "B"}}}, std::vector<json>{{{"stage", 2}}}}) {
    auto some = made(part, childOutput::json);
    ordered_json whole = ordered_json::parse(printed(some));
    EXPECT_EQ(printed(some), ToJSON(whole, 2) + "\n");
  }
}

TEST(IssueChildrenTest, Terminal) {
  struct Case {
    json issue;
    bool terminal;
  };
  // A status category, when present, decides alone: "started" keeps an issue open even with status
  // "done". Without one the status must be exactly "done" or "cancelled", so "Done" does not
  // count.
  const Case cases[] = {
      {{{"status_category", "done"}, {"status", "todo"}}, true},
      {{{"status", "cancelled"}}, true},
      {{{"status", "done"}}, true},
      {{{"status", "in_review"}}, false},
      {{{"status_category", "started"}, {"status", "done"}}, false},
      {{{"status", "Done"}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isTerminalChildIssue(c.issue), c.terminal) << c.issue.dump();
}

TEST(IssueChildrenTest, StageOfHugeOrdinalsSaturates) {
  // Fractions are cut towards zero, so -2.9 gives -2 where rounding down would give -3. 1e300 does
  // not fit 64 bits, and converting it by a plain cast would be undefined behaviour, hence the
  // clamp to the largest value. A boolean is not taken as a number.
  EXPECT_EQ(childStage(json{{"stage", 2.9}}), 2);
  EXPECT_EQ(childStage(json{{"stage", -2.9}}), -2);
  EXPECT_EQ(childStage(json{{"stage", 1e300}}), INT64_MAX);
  EXPECT_EQ(childStage(json{{"stage", true}}), std::nullopt);
}

// ---- the real program against a fake service ----

constexpr const char* kIssueID = "0b6a3c2e-7d41-4f5a-9b1e-2c3d4e5f6a7b";
constexpr const char* kWorkspace = "ws-1";
constexpr const char* kAgentID = "a9e0c1d2-0000-4000-8000-000000000001";

class IssueBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.SetEnv("KELM_SERVER_URL", server_.URL());
    h_.SetEnv("KELM_WORKSPACE_ID", kWorkspace);
    // The values are chosen for their printed form: a full time and a short date show how dates
    // are cut, the "&" shows JSON escaping, and 1.5 beside 12 shows that floats and integers keep
    // their kind.
    issue_ = {{"id", kIssueID},
              {"identifier", "ZQT-12"},
              {"title", "Fix login"},
              {"status", "in_progress"},
              {"priority", "high"},
              {"assignee_type", "agent"},
              {"assignee_id", kAgentID},
              {"start_date", "2026-03-04T10:00:00Z"},
              {"due_date", "2026-03"},
              {"description", "Steps & more"},
              {"position", 1.5},
              {"number", 12}};
    server_.Route("GET", "/api/issues/ZQT-12", test::FakeResponse::Json(200, issue_.dump()));
    server_.Route("GET", std::string("/api/issues/") + kIssueID, test::FakeResponse::Json(200, issue_.dump()));
    server_.Route("GET", "/api/agents",
                  test::FakeResponse::Json(200, json::array({{{"id", kAgentID}, {"name", "Builder"}}}).dump()));
  }

  // Requests in order of arrival, without their query strings, so a comparison pins both the
  // number of calls and their sequence.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  test::FakeServer server_;
  test::CliHarness h_;
  json issue_;
};

TEST_F(IssueBinaryTest, GetByKeyAsTable) {
  test::CliResult r = h_.Run({"issue", "get", "ZQT-12", "--output", "table"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Dates are cut to their first 10 characters, and "2026-03" is shorter, so it stays as it is.
  // The assignee id is replaced by the agent's name.
  EXPECT_EQ(r.out,
            "KEY     TITLE      STATUS       PRIORITY  ASSIGNEE       START DATE  DUE DATE  DESCRIPTION\n"
            "ZQT-12  Fix login  in_progress  high      agent:Builder  2026-03-04  2026-03   Steps & more\n");
  // Three calls in this order: the key is resolved to an id, the issue is fetched by that id, and
  // the agent list supplies the assignee's name.
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /api/issues/ZQT-12", std::string("GET /api/issues/") + kIssueID,
                                               "GET /api/agents"}));
  EXPECT_EQ(server_.RequestsTo("/api/agents").at(0).raw_query, "workspace_id=ws-1");
  EXPECT_EQ(server_.Requests().at(1).Header("X-Workspace-ID"), kWorkspace);
}

TEST_F(IssueBinaryTest, GetByUUIDAsJSON) {
  // Upper-case UUIDs are taken without a lookup, lower-cased; any output
  // other than "table" is JSON.
  std::string upper = kIssueID;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, and plain char may be signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* output : {"json", "yaml"}) {
    server_.ClearRequests();
    test::CliResult r = h_.Run({"issue", "get", upper, "--output", output});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\n"
              "  \"assignee_id\": \"a9e0c1d2-0000-4000-8000-000000000001\",\n"
              "  \"assignee_type\": \"agent\",\n"
              "  \"description\": \"Steps \\u0026 more\",\n"
              "  \"due_date\": \"2026-03\",\n"
              "  \"id\": \"0b6a3c2e-7d41-4f5a-9b1e-2c3d4e5f6a7b\",\n"
              "  \"identifier\": \"ZQT-12\",\n"
              "  \"number\": 12,\n"
              "  \"position\": 1.5,\n"
              "  \"priority\": \"high\",\n"
              "  \"start_date\": \"2026-03-04T10:00:00Z\",\n"
              "  \"status\": \"in_progress\",\n"
              "  \"title\": \"Fix login\"\n"
              "}\n");
    // A single request: a full UUID needs no resolving, and JSON output keeps the raw assignee id,
    // so no agent list is fetched.
    EXPECT_EQ(paths(), (std::vector<std::string>{std::string("GET /api/issues/") + kIssueID}));
  }
}

TEST_F(IssueBinaryTest, GetFailures) {
  server_.Route("GET", "/api/issues/ZQT-404", test::FakeResponse::Json(404, R"({"error":"issue not found"})"));
  struct Case {
    std::vector<std::string> args;
    int code;
    // Empty marks a case that does reach the server. The others must fail before any request is
    // sent, with exactly this text.
    std::string err;
  };
  // A string of hex digits gets its own message about short prefixes, and other unrecognised text
  // gets the general one. Both exit with 1, while a 404 from the server exits with 4.
  const Case cases[] = {
      {{"issue", "get", "0b6a3c2e"},
       1,
       "resolve issue: issue ref \"0b6a3c2e\" looks like a short UUID prefix; short prefixes are no longer supported "
       "for issues. Use the issue key (e.g. ZQT-123) shown by `kelm issue list`, or pass the full UUID (run a list "
       "command with --full-id to copy it)\n"},
      {{"issue", "get", "login bug"},
       1,
       "resolve issue: issue ref \"login bug\" is not a recognized issue reference; use the issue key (e.g. ZQT-123) "
       "shown by `kelm issue list`, or pass the full UUID\n"},
      {{"issue", "get", "ZQT-404"}, 4, ""},
      {{"issue", "children", "ZQT-404"}, 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    server_.ClearRequests();
    test::CliResult r = h_.Run(c.args);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, "");
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(server_.RequestCount(), 0u);
    } else {
      // The 404 decides both the exit code and the message.
      EXPECT_TRUE(r.err.starts_with("The requested resource was not found.")) << r.err;
    }
  }
}

TEST_F(IssueBinaryTest, ServerSuppliedIdStaysOnePathSegment) {
  // The slashes and the question mark must arrive as %2F and %3F. Sent raw, this id would split
  // into several path segments and start a query string.
  server_.Route("GET", "/api/issues/ZQT-13", test::FakeResponse::Json(200, R"({"id":"a/../b?c","identifier":"ZQT-13"})"));
  for (const char* cmd : {"get", "children", "pull-requests"}) {
    SCOPED_TRACE(cmd);
    server_.ClearRequests();
    // The result is ignored, since only the second request's target matters here. The first
    // request resolves the key.
    h_.Run({"issue", cmd, "ZQT-13"});
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_TRUE(reqs[1].target.starts_with("/api/issues/a%2F..%2Fb%3Fc")) << reqs[1].target;
  }
}

TEST_F(IssueBinaryTest, ArgumentCountPrintsHelpAndFails) {
  test::CliResult r = h_.Run({"issue", "get"});
  EXPECT_EQ(r.exit_code, 1);
  // The error goes to stderr and the help text to stdout, and the count is checked before any
  // request is made.
  EXPECT_EQ(r.err, "Error: accepts 1 arg, received 0\n\n");
  EXPECT_TRUE(r.out.starts_with("Get issue details\n\nUSAGE\n  kelm issue get <id> [flags]\n")) << r.out;
  EXPECT_EQ(server_.RequestCount(), 0u);

  r = h_.Run({"issue", "children", "A-1", "B-2"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: accepts 1 arg, received 2\n\n");
}

TEST_F(IssueBinaryTest, GroupHelpListsCommandsByName) {
  test::CliResult r = h_.Run({"issue"});
  EXPECT_EQ(r.exit_code, 0);
  // The leading spaces and the colon pick out an entry of the command list rather than the same
  // word elsewhere in the help.
  size_t children = r.out.find("  children:"), get = r.out.find("  get:"), prs = r.out.find("  pull-requests:");
  ASSERT_NE(children, std::string::npos) << r.out;
  EXPECT_LT(children, get);
  EXPECT_LT(get, prs);
}

TEST_F(IssueBinaryTest, ChildrenGroupedByStage) {
  // Sent out of stage order on purpose. Stage 3.7 joins 3 behind the earlier c-a, and c-b has no
  // stage, so the rows come out as c-c, c-a, c-d, c-b.
  json children = json::array({
      {{"id", "c-a"}, {"identifier", "ZQT-20"}, {"title", "A"}, {"status", "done"}, {"priority", "low"}, {"stage", 3}},
      {{"id", "c-b"}, {"identifier", "ZQT-21"}, {"title", "B"}, {"status", "todo"}, {"priority", "none"}},
      {{"id", "c-c"},
       {"identifier", "ZQT-22"},
       {"title", "C"},
       {"status", "in_review"},
       {"priority", "high"},
       {"stage", 1},
       {"assignee_type", "agent"},
       {"assignee_id", kAgentID}},
      {{"id", "c-d"},
       {"identifier", "ZQT-23"},
       {"title", "D"},
       {"status", "todo"},
       {"priority", "urgent"},
       {"stage", 3.7},
       {"assignee_type", "agent"},
       {"assignee_id", kAgentID}},
  });
  server_.Route("GET", std::string("/api/issues/") + kIssueID + "/children",
                test::FakeResponse::Json(200, json{{"issues", children}}.dump()));

  test::CliResult r = h_.Run({"issue", "subissues", "ZQT-12"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "STAGE  KEY     TITLE  STATUS     PRIORITY  ASSIGNEE\n"
            "1      ZQT-22  C      in_review  high      agent:Builder\n"
            "3      ZQT-20  A      done       low       \n"
            "3      ZQT-23  D      todo       urgent    agent:Builder\n"
            "-      ZQT-21  B      todo       none      \n");
  // One agent list for the whole table.
  EXPECT_EQ(server_.RequestsTo("/api/agents").size(), 1u);

  r = h_.Run({"issue", "children", kIssueID, "--output", "json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  json got = json::parse(r.out);
  // Parsing into json loses the key order, so the start of the raw text is checked to prove that
  // "total" comes first.
  EXPECT_EQ(r.out.substr(0, 20), "{\n  \"total\": 4,\n  \"s");
  EXPECT_EQ(got["total"], 4);
  ASSERT_EQ(got["stages"].size(), 2u);
  EXPECT_EQ(got["stages"][0], (json{{"stage", 1}, {"total", 1}, {"done", 0}, {"issues", {children[2]}}}));
  // The group's stage is the cut number 3, but the issues inside are passed on as sent, so c-d
  // still carries 3.7. Only c-a is finished, hence one done out of two.
  EXPECT_EQ(got["stages"][1], (json{{"stage", 3}, {"total", 2}, {"done", 1}, {"issues", {children[0], children[3]}}}));
  EXPECT_EQ(got["unstaged"], json::array({children[1]}));
}

TEST_F(IssueBinaryTest, ChildrenWithoutAny) {
  // An answer without a list of issues counts as no children, not as an error.
  server_.Route("GET", std::string("/api/issues/") + kIssueID + "/children", test::FakeResponse::Json(200, "{}"));
  test::CliResult r = h_.Run({"issue", "children", "ZQT-12"});
  EXPECT_EQ(r.out, "STAGE  KEY  TITLE  STATUS  PRIORITY  ASSIGNEE\n");
  r = h_.Run({"issue", "children", "ZQT-12", "--output", "json"});
  EXPECT_EQ(r.out, "{\n  \"total\": 0,\n  \"stages\": [],\n  \"unstaged\": []\n}\n");
}

// A children answer of about 1 MB, generated the same way every time, with
// what the output must carry through unchanged: HTML characters, quotes,
// line breaks and non-ASCII text, floats and integers, nested lists, null,
// missing and fractional stages and every status kind.
std::string largeChildrenAnswer() {
  const char* statuses[] = {"todo", "in_progress", "in_review", "done", "cancelled", "backlog"};
  const char* priorities[] = {"urgent", "high", "medium", "low", "none"};
  json issues = json::array();
  size_t size = 0;
  // The size adds up the issues alone, without the commas and the wrapper around them, so the
  // finished answer is longer than a million bytes.
  for (int i = 0; size < 1'000'000; ++i) {
    std::string description;
    for (int k = 0; k < 1 + i % 5; ++k) {
      description += "Steps:\n1. open the page\n2. type `a < b && c > d`\n\nExpected: no crash \u2014 r\u00e9sum\u00e9 \u2713\n";
    }
    json labels = json::array();
    for (int k = 0; k < i % 4; ++k) labels.push_back({{"id", "lbl-" + std::to_string(k)}, {"name", "bug"}});
    json issue = {{"id", fmt::format("0190a1b2-c3d4-7e5f-8a9b-{:012x}", 0x1000 + i)},
                  {"identifier", "ZQT-" + std::to_string(1000 + i)},
                  {"number", 1000 + i},
                  {"title", fmt::format("Fix <script> & \"quotes\" #{} \u2014 r\u00e9sum\u00e9", i)},
                  {"description", description},
                  {"status", statuses[i % 6]},
                  {"priority", priorities[i % 5]},
                  {"assignee_type", i % 3 == 0 ? json("agent") : json(nullptr)},
                  {"assignee_id", i % 3 == 0 ? json(kAgentID) : json(nullptr)},
                  {"position", 65536.5 * i},
                  {"estimate", i % 7 == 0 ? json(nullptr) : json(0.25 * i)},
                  {"labels", labels},
                  {"created_at", "2024-05-01T10:20:30.123456Z"}};
    // Gives some issues a category at odds with their status: number 1 is "in_progress" yet counts
    // as done.
    if (i % 13 == 1) {
      issue["status_category"] = "done";
    }
    // The first match wins, so 0 and 187 (11 times 17) have no stage at all rather than a null
    // one. 17 gets null, 19 gets 2.5, and the rest run from 1 to 7, with 1 landing in stage 2.
    if (i % 11 == 0) {
      // no stage
    } else if (i % 17 == 0) {
      issue["stage"] = nullptr;
    } else if (i % 19 == 0) {
      issue["stage"] = 2.5;
    } else {
      issue["stage"] = i % 7 + 1;
    }
    // Measured before the move on the next line, which leaves the issue without its content.
    size += issue.dump().size();
    issues.push_back(std::move(issue));
  }
  return json{{"issues", issues}, {"total", issues.size()}}.dump();
}

TEST_F(IssueBinaryTest, ChildrenOfALargeAnswerByteForByte) {
  // The digests were taken from the program's output before its children
  // path was rewritten to stream; any change to a single byte shows here.
  std::string answer = largeChildrenAnswer();
  ASSERT_GT(answer.size(), 1'000'000u);
  server_.Route("GET", std::string("/api/issues/") + kIssueID + "/children", test::FakeResponse::Json(200, answer));
  struct Case {
    const char* output;
    size_t bytes;
    const char* sha256;
  };
  // These values depend on the generated input as well as on the printing, so a change to
  // largeChildrenAnswer alters them too.
  const Case cases[] = {
      {"json", 1517597, "90104e9ba70706937f5296dc2acc01fae58b4d82afd67eb0528a992927c1f69d"},
      {"table", 134723, "b7b752214ae04cf95ca9c7cce4d2d2da0174503356eedf3348ad142ab8d14955"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    test::CliResult r = h_.Run({"issue", "children", kIssueID, "--output", c.output});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Compared before the digest because a difference in length says something about what changed,
    // while a digest only says that something did.
    EXPECT_EQ(r.out.size(), c.bytes);
    EXPECT_EQ(Sha256Hex(r.out), c.sha256);
  }
}

TEST_F(IssueBinaryTest, PullRequests) {
  // "url" is preferred, "html_url" fills in for it, and with neither the cell is blank. The string
  // element gives no row.
  json answer = {{"pull_requests",
                  {{{"number", 7}, {"state", "open"}, {"title", "Login fix"}, {"url", "https://x/7"},
                    {"html_url", "https://h/7"}},
                   {{"number", 8}, {"state", "merged"}, {"title", "Follow-up"}, {"html_url", "https://h/8"}},
                   "not an object",
                   {{"number", 9}, {"state", "closed"}, {"title", "Nothing"}}}}};
  server_.Route("GET", std::string("/api/issues/") + kIssueID + "/pull-requests",
                test::FakeResponse::Json(200, answer.dump()));
  // Here an unknown output such as "yaml" prints the table, the reverse of `issue get`, where it
  // prints JSON.
  for (const char* output : {"table", "yaml"}) {
    test::CliResult r = h_.Run({"issue", "prs", "ZQT-12", "--output", output});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "NUMBER  STATE   TITLE      URL\n"
              "7       open    Login fix  https://x/7\n"
              "8       merged  Follow-up  https://h/8\n"
              "9       closed  Nothing    \n");
  }
  test::CliResult r = h_.Run({"issue", "pull-requests", "ZQT-12", "--output", "json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // JSON output passes the answer on whole, including the element that the table skips.
  EXPECT_EQ(json::parse(r.out), answer);
}

}  // namespace
}  // namespace cmd_issue_test
}  // namespace kelm::cmd
