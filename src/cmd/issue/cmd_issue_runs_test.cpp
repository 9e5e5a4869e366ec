/*
 * Runs the commands for issue runs, usage, run messages, rerun and cancel through a command-line
 * harness against a fake HTTP server, then checks the output streams and the requests that were
 * sent. The fixture points the harness at the server and answers the lookups of the issue key and
 * the agent list; the tests add routes for the endpoints they exercise. Registering a path again
 * replaces its answer, and the request log grows over the runs of a test until it is cleared.
 * Tables are compared byte for byte, so changing one cell can shift the padding of a whole column.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/issue/cmd_issue.h"
#include "support/cli_harness.h"
#include "support/fake_server.h"

namespace kelm::cmd {
namespace cmd_issue_runs_test {
namespace {

using nlohmann::json;

// A full UUID, so passing it as the argument skips the issue lookup that the key ZQT-1 needs.
constexpr const char* kIssueID = "0b6a3c2e-7d41-4f5a-9b1e-2c3d4e5f6a7b";
constexpr const char* kAgentID = "a9e0c1d2-0000-4000-8000-000000000001";
// The tables show its first eight characters, "7f000000"; the prefix tests type "7f00".
constexpr const char* kRunID = "7f000000-1111-4222-8333-444444444444";

// GoogleTest builds a new fixture for each TEST_F, so routes and logged requests do not leak from
// one test into the next.
class RunsBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.SetEnv("KELM_SERVER_URL", server_.URL());
    h_.SetEnv("KELM_WORKSPACE_ID", "ws-1");
    // Maps the key to kIssueID. Tests that type the key also cover this lookup.
    server_.Route("GET", "/api/issues/ZQT-1",
                  test::FakeResponse::Json(200, json{{"id", kIssueID}, {"identifier", "ZQT-1"}}.dump()));
    // The list knows one agent. An ID outside it, like "gone" below, has no name and is printed as
    // it stands.
    server_.Route("GET", "/api/agents",
                  test::FakeResponse::Json(200, json::array({{{"id", kAgentID}, {"name", "Builder"}}}).dump()));
    // Built from the UUID even for tests that type the key, because the command resolves the key
    // before it asks for runs.
    runs_ = std::string("/api/issues/") + kIssueID + "/task-runs";
  }
  // Method and target, query included, in order of arrival. Comparing the whole list also proves
  // that no further request was made.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  // Declared before the harness, so the server is built first and destroyed last.
  test::FakeServer server_;
  test::CliHarness h_;
  std::string runs_;
};

// Covers both table layouts, the query each flag produces, and the warning for table and JSON
// output alike.
TEST_F(RunsBinaryTest, RunsTablesAndTruncationWarning) {
  // One length on each side of the 50-character limit: the first is printed whole, the second as
  // 47 characters and "...".
  const std::string e50(50, 'e'), e51 = std::string(51, 'f');
  // The second run lacks both times, has an ID shorter than eight characters and names an unknown
  // agent, so its row shows the empty cells and the uncut values.
  json history = json::array({
      {{"id", kRunID},
       {"agent_id", kAgentID},
       {"status", "failed"},
       {"started_at", "2026-03-04T10:20:30Z"},
       {"completed_at", "2026-03-04T10:25:00Z"},
       {"error", e50}},
      {{"id", "short"}, {"agent_id", "gone"}, {"status", "running"}, {"error", e51}},
  });
  test::FakeResponse answer = test::FakeResponse::Json(200, history.dump());
  answer.headers = {{"X-Active-Runs-Truncated", "true"}};
  server_.Route("GET", runs_, answer);
  // Has to repeat the text in runIssueRuns exactly, final newline included, since stderr is
  // compared as a whole.
  const std::string warning =
      "warning: active runs truncated by the server cap: more runs are in flight than this read returns. \"No run "
      "on that issue\" cannot be concluded from this read.\n";

  test::CliResult r = h_.Run({"issue", "runs", "ZQT-1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, warning);
  EXPECT_EQ(r.out, "ID        AGENT    STATUS   STARTED           COMPLETED         ERROR\n"
                   "7f000000  Builder  failed   2026-03-04T10:20  2026-03-04T10:25  " + e50 + "\n"
                   "short     gone     running                                      " + std::string(47, 'f') +
                       "...\n");
  // Two rows with different agents cost one fetch of the agent list.
  EXPECT_EQ(server_.RequestsTo("/api/agents").size(), 1u);

  r = h_.Run({"issue", "runs", "ZQT-1", "--full-id", "--active"});
  // The leading newline ties the match to the start of a row, so the full ID must be the first
  // cell.
  EXPECT_TRUE(r.out.find(std::string("\n") + kRunID + "  Builder") != std::string::npos) << r.out;
  // The log still holds the request of the first run, hence back().
  EXPECT_EQ(server_.RequestsTo(runs_).back().raw_query, "active=true");

  json family = json::array({{{"task_id", kRunID},
                              {"issue_identifier", "ZQT-2"},
                              {"agent_id", kAgentID},
                              {"status", "running"},
                              {"started_at", "2026-03-04T10:20:30Z"}}});
  // Values close to "true" must not raise the warning, so stderr is expected to be empty in all
  // three rounds.
  for (const char* header : {"True", "1", ""}) {
    SCOPED_TRACE(header);
    answer = test::FakeResponse::Json(200, family.dump());
    answer.headers = {{"X-Active-Runs-Truncated", header}};
    server_.Route("GET", runs_, answer);
    server_.ClearRequests();
    // Both flags together must send the same query as --siblings alone.
    r = h_.Run({"issue", "runs", kIssueID, "--siblings", "--active"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "RUN       ISSUE  AGENT    STATUS   STARTED\n"
                     "7f000000  ZQT-2  Builder  running  2026-03-04T10:20\n");
    // The keys are sent in alphabetical order although the command sets scope first. The log is
    // cleared in each round and a UUID needs no issue lookup, so the run list is the first entry.
    EXPECT_EQ(requests().at(0), "GET " + runs_ + "?active=true&scope=family");
  }

  // JSON goes out as it came, and the warning still goes to stderr.
  answer = test::FakeResponse::Json(200, history.dump());
  answer.headers = {{"X-Active-Runs-Truncated", "true"}};
  server_.Route("GET", runs_, answer);
  server_.ClearRequests();
  r = h_.Run({"issue", "runs", kIssueID, "--output", "json"});
  EXPECT_EQ(r.err, warning);
  // Parsed values are compared, so spacing and key order in the output do not matter.
  EXPECT_EQ(json::parse(r.out), history);
  // A single request: JSON output does not fetch the agent list, and the UUID needs no resolving.
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET " + runs_}));
}

// All three answers are status 200 and valid JSON, so what fails is the check of their shape.
TEST_F(RunsBinaryTest, AnswersOfTheWrongShape) {
  server_.Route("GET", runs_, test::FakeResponse::Json(200, R"({"runs":[]})"));
  server_.Route("GET", std::string("/api/issues/") + kIssueID + "/usage", test::FakeResponse::Json(200, "[]"));
  // An array passes the outer check; its element 1 is what fails, which is why the message speaks
  // of "message" and not "answer".
  server_.Route("GET", std::string("/api/tasks/") + kRunID + "/messages", test::FakeResponse::Json(200, "[1]"));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"issue", "runs", kIssueID}, "list runs: decode response: answer is object, expected array\n"},
      {{"issue", "usage", kIssueID}, "get issue usage: decode response: answer is array, expected object\n"},
      {{"issue", "run-messages", kRunID}, "list run messages: decode response: message is number, expected object\n"},
  };
  for (const Case& c : cases) {
    test::CliResult r = h_.Run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    // Nothing may reach stdout before the shape has been checked.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// Checks how run counts turn the token totals into plain numbers, lower bounds or dashes.
TEST_F(RunsBinaryTest, UsageRows) {
  const std::string path = std::string("/api/issues/") + kIssueID + "/usage";
  const std::string header =
      "INPUT_TOKENS  OUTPUT_TOKENS  CACHE_READ  CACHE_WRITE  RUNS  METERED_RUNS  UNREPORTED\n";
  struct Case {
    json answer;
    std::string row;
  };
  // First case: task_count alone fills both run columns and the totals stay plain. Second: 3
  // terminal against 2 metered runs puts >= before each total, even 0. Third: no metered run and a
  // task_count of 0 turn the totals into dashes. The padding counts a dash as one column, though
  // it takes three bytes in UTF-8.
  const Case cases[] = {
      {{{"total_input_tokens", 1200},
        {"total_output_tokens", 30},
        {"total_cache_read_tokens", 0},
        {"total_cache_write_tokens", 5},
        {"task_count", 4}},
       "1200          30             0           5            4     4             \u2014\n"},
      {{{"total_input_tokens", 1200},
        {"total_output_tokens", 30},
        {"total_cache_read_tokens", 0},
        {"total_cache_write_tokens", 5},
        {"task_count", 4},
        {"terminal_task_count", 3},
        {"metered_task_count", 2},
        {"unreported_task_count", 1}},
       ">=1200        >=30           >=0         >=5          3     2             1\n"},
      {{{"total_input_tokens", 0},
        {"total_output_tokens", 0},
        {"total_cache_read_tokens", 0},
        {"total_cache_write_tokens", 0},
        {"task_count", 0},
        {"terminal_task_count", 3},
        {"metered_task_count", 0}},
       "\u2014             \u2014              \u2014           \u2014            3     0             \u2014\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    server_.Route("GET", path, test::FakeResponse::Json(200, c.answer.dump()));
    test::CliResult r = h_.Run({"issue", "usage", kIssueID});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, header + c.row);
  }

  // Counts that are no numbers never make a lower bound; huge totals print
  // in plain digits; missing totals print as null.
  server_.Route("GET", path,
                test::FakeResponse::Json(200, R"({"total_input_tokens":7,"total_output_tokens":1e21,"task_count":1,
                                                  "terminal_task_count":"3","metered_task_count":0})"));
  // As a number, the 3 would exceed the 0 metered runs and give ">=7"; as a string it leaves "7".
  // The RUNS cell still prints it, without quotes.
  test::CliResult r = h_.Run({"issue", "usage", kIssueID});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "INPUT_TOKENS  OUTPUT_TOKENS           CACHE_READ  CACHE_WRITE  RUNS  METERED_RUNS  UNREPORTED\n"
            "7             1000000000000000000000  null        null         3     0             \u2014\n");
}

TEST_F(RunsBinaryTest, RunMessages) {
  const std::string path = std::string("/api/tasks/") + kRunID + "/messages";
  // One character over the 80 a table cell may hold, so 77 remain before the "...".
  std::string long81(81, 'x');
  // The second message has empty content and falls back to its output. The third has neither seq
  // nor tool and leaves those cells blank.
  json messages = json::array({{{"seq", 1}, {"type", "text"}, {"content", "hello"}},
                               {{"seq", 2}, {"type", "tool_result"}, {"tool", "Bash"}, {"content", ""},
                                {"output", long81}},
                               {{"type", "error"}, {"content", "bad"}}});
  server_.Route("GET", path, test::FakeResponse::Json(200, messages.dump()));
  // The table has to be asked for, since this command prints JSON by default.
  test::CliResult r = h_.Run({"issue", "run-messages", kRunID, "--output", "table", "--since", "5"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "SEQ  TYPE         TOOL  CONTENT\n"
                   "1    text               hello\n"
                   "2    tool_result  Bash  " + std::string(77, 'x') + "...\n"
                   "     error              bad\n");
  EXPECT_EQ(server_.Requests().back().target, path + "?since=5");
  // Zero and negative numbers must leave the query out altogether.
  for (const char* since : {"0", "-1"}) {
    r = h_.Run({"issue", "run-messages", kRunID, "--since", since});
    // JSON keeps the empty content and the uncut output that the table replaces or shortens.
    EXPECT_EQ(json::parse(r.out), messages);
    EXPECT_EQ(server_.Requests().back().target, path);
  }

  // A short prefix needs the issue; without it nothing is asked.
  server_.ClearRequests();
  r = h_.Run({"issue", "run-messages", "7f00"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "resolve run: short task run prefixes require --issue <issue-id>; pass a full task UUID or run `kelm issue "
            "runs <issue-id> --full-id`\n");
  // The refusal comes before any request, so the log stays empty.
  EXPECT_EQ(server_.RequestCount(), 0u);

  server_.Route("GET", runs_, test::FakeResponse::Json(200, json::array({{{"id", kRunID}}}).dump()));
  r = h_.Run({"issue", "run-messages", "7f00", "--issue", "ZQT-1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The order matters: the key gives the issue ID, that issue's runs give the full run ID, and
  // that ID gives the messages.
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /api/issues/ZQT-1", "GET " + runs_, "GET " + path}));
}

TEST_F(RunsBinaryTest, RerunAndCancelConfirmOnStdout) {
  // Answers 201, so success must not be tied to status 200.
  server_.Route("POST", std::string("/api/issues/") + kIssueID + "/rerun",
                test::FakeResponse::Json(201, json{{"id", "R"}, {"agent_id", kAgentID}}.dump()));
  // The route is registered in escaped form; an unescaped slash in the request would miss it.
  server_.Route("POST", "/api/tasks/7f00%2Fx/cancel", test::FakeResponse::Json(200, "{}"));
  server_.Route("POST", std::string("/api/tasks/") + kRunID + "/cancel",
                test::FakeResponse::Json(200, R"({"status":"cancelling"})"));

  test::CliResult r = h_.Run({"issue", "rerun", "ZQT-1", "--output", "table"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Re-enqueued run R on agent Builder\n");
  EXPECT_EQ(r.err, "");
  // The post carries an empty object rather than no body.
  EXPECT_EQ(server_.RequestsTo(std::string("/api/issues/") + kIssueID + "/rerun").at(0).body, "{}");

  // Without --output the answer itself is printed, not the sentence.
  r = h_.Run({"issue", "rerun", "ZQT-1"});
  EXPECT_EQ(json::parse(r.out), (json{{"id", "R"}, {"agent_id", kAgentID}}));

  // A full UUID needs no run list.
  server_.ClearRequests();
  r = h_.Run({"issue", "cancel-task", kRunID, "--output", "table"});
  EXPECT_EQ(r.out, std::string("Run ") + kRunID + " -> status=cancelling\n");
  EXPECT_EQ(requests(), (std::vector<std::string>{std::string("POST /api/tasks/") + kRunID + "/cancel"}));
  EXPECT_EQ(server_.Requests().at(0).body, "{}");

  // A run id the server spells oddly still addresses one path segment; an
  // answer without status reads as cancelled.
  server_.Route("GET", runs_, test::FakeResponse::Json(200, json::array({{{"id", "7f00/x"}}}).dump()));
  server_.ClearRequests();
  r = h_.Run({"issue", "cancel-task", "7f00", "--issue", kIssueID, "--output", "table"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET " + runs_, "POST /api/tasks/7f00%2Fx/cancel"}));
  // The ID is escaped in the path but shown to the user unescaped.
  EXPECT_EQ(r.out, "Run 7f00/x -> status=cancelled\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace cmd_issue_runs_test
}  // namespace kelm::cmd
