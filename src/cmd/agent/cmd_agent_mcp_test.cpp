// agent mcp as a person runs it: the real program against a fake service
// that keeps one agent's assignments, so that a sequence of commands shows
// the state each one leaves.

#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cli_harness.h"
#include "support/fake_server.h"

namespace kelm::test {
namespace cmd_agent_mcp_test {
namespace {

using nlohmann::json;

// GoogleTest builds a new fixture for each test, so both tests start with no assignments and an
// empty request log.
class AgentMcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.SetEnv("KELM_SERVER_URL", server_.URL());
    h_.SetEnv("KELM_WORKSPACE_ID", "ws-1");
    // The empty method lets one handler see GET, POST, PUT and DELETE alike; answer() tells them
    // apart.
    server_.RoutePrefix("", "/api/agents/", [this](const RecordedRequest& r) { return answer(r); });
  }

  // The assignments of agent "A": POST adds (enabled, idempotent), PUT
  // .../<id>/enabled sets the state, DELETE .../<id> drops it; every answer
  // is the list afterwards.
  FakeResponse answer(const RecordedRequest& r) {
    // Guards assigned_ for the whole request, so the change and the list built from it belong
    // together.
    std::lock_guard lock(mu_);
    const std::string base = "/api/agents/A/mcp-servers";
    // Agent "A" is the only one known. Other ids, such as "B" or the escaped "a/b", end here with
    // a 404, which the failure test relies on.
    if (!r.path.starts_with(base)) return FakeResponse::Json(404, R"({"error":"agent not found"})");
    // What is left is "" for list and add, "/s1" for remove and "/s1/enabled" for a switch.
    const std::string rest = r.path.substr(base.size());
    if (r.method == "POST" && rest.empty()) {
      const std::string id = json::parse(r.body).value("server_id", "");
      // A repeated add keeps the present state: a disabled server would stay disabled.
      if (!assigned_.contains(id)) assigned_[id] = true;
    } else if (r.method == "PUT" && rest.ends_with("/enabled")) {
      // The 9 is the leading slash plus the 8 characters of "/enabled". "/s1/enabled" has 11
      // characters, so substr(1, 2) gives "s1".
      assigned_[rest.substr(1, rest.size() - 9)] = json::parse(r.body).value("enabled", false);
    } else if (r.method == "DELETE") {
      assigned_.erase(rest.substr(1));
    } else if (r.method != "GET") {
      return FakeResponse::Json(405, "{}");
    }
    // Has to start as an array: a default json would dump as null when nothing is assigned, and
    // the commands expect a list.
    json list = json::array();
    for (const auto& [id, on] : assigned_) {
      // The map yields the rows in id order. "extra" is a field the program does not know; the
      // JSON expected after enable shows that it is dropped.
      list.push_back({{"id", id}, {"name", "Srv " + id}, {"transport", "http"}, {"enabled", on}, {"extra", 1}});
    }
    return FakeResponse::Json(200, list.dump());
  }

  // A request without a body leaves a trailing space, which is why the GET and DELETE lines
  // expected below end in one.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.method + " " + r.target + " " + r.body);
    return out;
  }
  CliResult run(std::vector<std::string> args) {
    args.insert(args.begin(), {"agent", "mcp"});
    return h_.Run(args);
  }

  // The server's handler uses mu_ and assigned_ through this. Members are destroyed in reverse
  // order, so declaring server_ after them makes it go first.
  std::mutex mu_;
  std::map<std::string, bool> assigned_;
  FakeServer server_;
  CliHarness h_;
};

// One sequence in which each step builds on the state left by the one before, so the steps cannot
// be reordered.
TEST_F(AgentMcpTest, AssignmentsRoundTrip) {
  CliResult r = run({"list", "A", "--output", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");
  r = run({"list", "A"});
  EXPECT_EQ(r.out, "no MCP servers\n");

  // Adding twice leaves one assignment; each add prints the list. Ids are
  // trimmed.
  const std::string table = "ID  NAME    TRANSPORT  STATUS\ns1  Srv s1  http       enabled\n";
  // The second round meets an existing assignment and must print the same single row.
  for (int i = 0; i < 2; ++i) {
    r = run({"add", " A ", " s1 "});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, table);
  }
  r = run({"disable", "A", "s1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Asks again with a separate command, which proves that the disabled state was stored by the
  // service and not just echoed.
  r = run({"list", "A"});
  EXPECT_EQ(r.out, "ID  NAME    TRANSPORT  STATUS\ns1  Srv s1  http       disabled\n");
  // An unknown format prints JSON in these commands, with the fields in a fixed order rather than
  // sorted by name.
  r = run({"enable", "A", "s1", "--output", "yaml"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[\n  {\n    \"id\": \"s1\",\n    \"name\": \"Srv s1\",\n    \"transport\": \"http\",\n"
                   "    \"enabled\": true\n  }\n]\n");
  r = run({"remove", "A", "s1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "no MCP servers\n");

  // Eight commands after the set-up give eight requests in order, one each. The two POST lines
  // also show the trimmed ids, in the path and in the body.
  EXPECT_EQ(requests(), (std::vector<std::string>{
                            "GET /api/agents/A/mcp-servers ",
                            "GET /api/agents/A/mcp-servers ",
                            R"(POST /api/agents/A/mcp-servers {"server_id":"s1"})",
                            R"(POST /api/agents/A/mcp-servers {"server_id":"s1"})",
                            R"(PUT /api/agents/A/mcp-servers/s1/enabled {"enabled":false})",
                            "GET /api/agents/A/mcp-servers ",
                            R"(PUT /api/agents/A/mcp-servers/s1/enabled {"enabled":true})",
                            "DELETE /api/agents/A/mcp-servers/s1 ",
                        }));
}

TEST_F(AgentMcpTest, PathsArgumentsAndFailures) {
  // The slash and the question mark must arrive escaped. The 404 for this unknown agent becomes
  // exit code 4.
  CliResult r = run({"remove", "a/b", "x?y"});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(requests(), std::vector<std::string>{"DELETE /api/agents/a%2Fb/mcp-servers/x%3Fy "});

  // Cleared so that the zero count further down speaks only for the argument errors that follow.
  server_.ClearRequests();
  r = run({"add", "A"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: accepts 2 args, received 1\n\n")) << r.err;
  // The message goes to the error output, the usage text to standard output.
  EXPECT_NE(r.out.find("kelm agent mcp add <agent-id> <server-id>"), std::string::npos) << r.out;
  r = run({"list"});
  EXPECT_TRUE(r.err.starts_with("Error: accepts 1 arg, received 0\n\n")) << r.err;
  EXPECT_EQ(server_.RequestCount(), 0u);

  // A failure is wrapped with the command's own words.
  r = run({"list", "B"});
  EXPECT_EQ(r.exit_code, 4);
  r = run({"add", "B", "s"});
  EXPECT_EQ(r.exit_code, 4);
  r = run({"list", "B", "--debug"});
  EXPECT_NE(r.err.find("list agent mcp servers: GET /api/agents/B/mcp-servers returned 404"), std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace cmd_agent_mcp_test
}  // namespace kelm::test
