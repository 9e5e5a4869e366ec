// workspace mcp and workspace member as a person runs them: the real program
// against a fake service, checking the exact requests and outputs.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/workspace/cmd_workspace.h"
#include "support/cli_harness.h"
#include "support/fake_server.h"

namespace kelm::cmd {
namespace cmd_workspace_mcp_test {
namespace {

using nlohmann::json;

// As a full UUID this is used without a workspace lookup, so tests passing kW1 expect no list
// request, while those passing the slug expect one first.
constexpr const char* kW1 = "aaaabbbb-0000-4000-8000-000000000001";
// kW1 is a compile-time constant, so it is ready when these strings are built during static
// initialization.
const std::string kServers = std::string("/api/workspaces/") + kW1 + "/mcp-servers";
const std::string kMembers = std::string("/api/workspaces/") + kW1 + "/members";

// Runs the decoder directly, without the program. The "config" member and the text "yes" must both
// vanish, and the second server lacks a name and transport.
TEST(WorkspaceMcpDecodeTest, DropsExtrasAndNonBooleanState) {
  auto list = decodeWorkspaceMcpServers(json::parse(
      R"([{"id":"m1","name":"n","transport":"stdio","config":{"env":{"K":"secret"}},"enabled":"yes"},
          {"id":"m2","enabled":false}])"));
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  // The defaulted comparison covers the optional as well, so an unset state and false count as
  // different here.
  EXPECT_EQ(*list, (std::vector<workspaceMcpServer>{{"m1", "n", "stdio", std::nullopt}, {"m2", "", "", false}}));
  auto bad = decodeWorkspaceMcpServers(json::parse(R"([{"id":1}])"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "decode response: element 0 member id is number, expected string");
  // A list wrapped in an object is refused as a whole; the decoder does not look inside it.
  bad = decodeWorkspaceMcpServers(json::parse(R"({"servers":[]})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "decode response: answer is object, expected array");
}

// Runs the program against a fake service whose address and token are passed through the
// environment. GoogleTest builds a new fixture for each test, so routes and recorded requests do
// not carry over.
class WorkspaceMcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.SetEnv("KELM_SERVER_URL", server_.URL());
    h_.SetEnv("KELM_TOKEN", "tok");
    server_.Route("GET", "/api/workspaces",
                  test::FakeResponse::Json(200, json::array({{{"id", kW1}, {"name", "Alpha"}, {"slug", "alpha"}}}).dump()));
    // The service never returns the stored entry; a leaking fake would show
    // up in the printed output.
    const std::string one = R"({"id":"m1","name":"srv","transport":"stdio","config":{"env":{"K":"secret"}}})";
    server_.Route("POST", kServers, test::FakeResponse::Json(201, one));
    // The handler runs after SetUp has returned, so it captures the answer by value. A prefix
    // route is used because the server id at the end varies between tests.
    server_.RoutePrefix("PUT", kServers + "/", [one](const test::RecordedRequest&) {
      return test::FakeResponse::Json(200, one);
    });
    // The empty 204 answer fits a remove command that reads no body and prints its own line.
    server_.RoutePrefix("DELETE", kServers + "/", [](const test::RecordedRequest&) {
      return test::FakeResponse::Json(204, "");
    });
  }
  // Joins method and raw target, so escapes such as %2F stay visible in the comparisons.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  // args is taken by value because the leading "workspace" is inserted into it; tests pass only
  // the words that follow.
  test::CliResult run(std::vector<std::string> args, const test::CliRunOptions& opts = {}) {
    args.insert(args.begin(), "workspace");
    return h_.Run(args, opts);
  }
  test::FakeServer server_;
  test::CliHarness h_;
};

// Each case must fail with exit code 1, one exact message and nothing on standard output.
TEST_F(WorkspaceMcpTest, InputErrorsComeBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Cases with "alpha" fail on a check that precedes workspace resolution. The bad-entry cases use
  // kW1 because the entry is read after that step, and a slug would already have sent a list
  // request.
  const Case cases[] = {
      // The name is checked before the slug would be looked up.
      {{"mcp", "add", "  ", "alpha", "--server-config", "{}"}, "server name must not be empty\n"},
      {{"mcp", "add", "s", kW1, "--server-config", "[1]"}, "--server-config must be a JSON object\n"},
      {{"mcp", "add", "s", kW1, "--server-config", " null "}, "--server-config must be a JSON object, not null\n"},
      {{"mcp", "add", "s", kW1}, "one of --server-config, --server-config-stdin, or --server-config-file is required\n"},
      {{"mcp", "add", "s", kW1, "--server-config", "{}", "--server-config-stdin"},
       "--server-config, --server-config-stdin, and --server-config-file are mutually exclusive; pick one\n"},
      {{"mcp", "update", " ", kW1, "--name", "x"}, "server ID must not be empty\n"},
      {{"mcp", "update", "m1", kW1},
       "nothing to update; pass --name and/or one of --server-config, --server-config-stdin, --server-config-file\n"},
      {{"mcp", "remove", "", kW1}, "server ID must not be empty\n"},
      {{"mcp", "list"}, "workspace ID is required: pass an id/slug/prefix as argument or set KELM_WORKSPACE_ID\n"},
      {{"member", "invite", " ", kW1}, "email is required\n"},
      {{"member", "invite", "a@b.c", "alpha", "--role", "Owner"},
       "cannot invite as owner; use --role member or --role admin\n"},
      {{"member", "invite", "a@b.c", kW1, "--role", " Guest "}, "invalid --role \"guest\"; expected member or admin\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    test::CliResult r = run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Requests are not cleared between cases, so this single count covers the whole table.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(WorkspaceMcpTest, AddSendsTheEntryAsWrittenAndPrintsAListOfOne) {
  // A slug goes through the list; the entry is sent byte for byte.
  const std::string entry = R"({ "command": "npx", "n": 1.50 })";
  // The name has blanks to trim and the slug differs in case from the stored "alpha".
  test::CliResult r = run({"mcp", "add", " srv ", "ALPHA", "--server-config", entry});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /api/workspaces", "POST " + kServers}));
  // "config" comes before "name" because nlohmann::json sorts keys, while the spacing and the 1.50
  // inside the entry remain as typed.
  EXPECT_EQ(server_.Requests()[1].body, R"({"config":{ "command": "npx", "n": 1.50 },"name":"srv"})");
  // The fake answer contains a config with an env value, so comparing the complete output also
  // shows that it is not printed.
  EXPECT_EQ(r.out, "[\n  {\n    \"id\": \"m1\",\n    \"name\": \"srv\",\n    \"transport\": \"stdio\"\n  }\n]\n");

  // A full UUID is sent unchecked; the entry may come from standard input.
  server_.ClearRequests();
  // The input ends with a newline that must not appear in the body checked below.
  r = run({"mcp", "add", "srv", kW1, "--server-config-stdin", "--output", "table"}, {.stdin_data = "{\"url\":\"u\"}\n"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(requests(), std::vector<std::string>{"POST " + kServers});
  EXPECT_EQ(server_.Requests()[0].body, R"({"config":{"url":"u"},"name":"srv"})");
  // An absent state is an empty last cell (the column before it is padded).
  EXPECT_EQ(r.out, "ID  NAME  TRANSPORT  STATUS\nm1  srv   stdio      \n");
}

TEST_F(WorkspaceMcpTest, UpdateRemoveAndList) {
  // A blank new name is sent empty, without any config; the id is one segment.
  test::CliResult r = run({"mcp", "update", " a/b ", kW1, "--name", "  "});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The blanks around the id are trimmed and its slash becomes %2F.
  EXPECT_EQ(requests(), std::vector<std::string>{"PUT " + kServers + "/a%2Fb"});
  EXPECT_EQ(server_.Requests()[0].body, R"({"name":""})");
  // Even a single updated server is printed as an array, here of length one.
  EXPECT_EQ(json::parse(r.out).size(), 1u);

  server_.ClearRequests();
  r = run({"mcp", "update", "m1", kW1, "--server-config", "{\"url\":\"v\"}", "--output", "table"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Without --name the body holds only the config, and the name shown comes from the service's
  // answer.
  EXPECT_EQ(server_.Requests()[0].body, R"({"config":{"url":"v"}})");
  // An absent state is an empty last cell (the column before it is padded).
  EXPECT_EQ(r.out, "ID  NAME  TRANSPORT  STATUS\nm1  srv   stdio      \n");

  server_.ClearRequests();
  r = run({"mcp", "remove", "a/b", kW1, "--output", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(requests(), std::vector<std::string>{"DELETE " + kServers + "/a%2Fb"});
  EXPECT_EQ(r.out, "removed MCP server a/b\n");

  // Only "table" picks the table; the default workspace is the target.
  server_.Route("GET", kServers,
                test::FakeResponse::Json(200, R"([{"id":"m1","name":"n","transport":"http","enabled":"on"},
                                                  {"id":"m2","name":"o","transport":"stdio","enabled":false}])"));
  // An unknown format falls to JSON. The "on" state of m1 is no boolean and leaves no key, whereas
  // the false of m2 is kept.
  r = run({"mcp", "list", "--output", "yaml"}, {.env = {{"KELM_WORKSPACE_ID", kW1}}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "[\n  {\n    \"id\": \"m1\",\n    \"name\": \"n\",\n    \"transport\": \"http\"\n  },\n"
            "  {\n    \"id\": \"m2\",\n    \"name\": \"o\",\n    \"transport\": \"stdio\",\n    \"enabled\": false\n  }\n]\n");
  r = run({"mcp", "list", kW1, "--output", "table"});
  EXPECT_EQ(r.out,
            "ID  NAME  TRANSPORT  STATUS\n"
            "m1  n     http       \n"
            "m2  o     stdio      disabled\n");
  // Routing the same method and path again replaces the earlier answer for the runs that follow.
  server_.Route("GET", kServers, test::FakeResponse::Json(200, "[]"));
  r = run({"mcp", "list", kW1, "--output", "table"});
  EXPECT_EQ(r.out, "no MCP servers\n");
  server_.Route("GET", kServers, test::FakeResponse::Json(404, R"({"error":"workspace not found"})"));
  r = run({"mcp", "list", kW1});
  // A 404 from the service ends with code 4, unlike the code 1 of the local input errors.
  EXPECT_EQ(r.exit_code, 4);
}

TEST_F(WorkspaceMcpTest, Members) {
  server_.Route("POST", kMembers,
                test::FakeResponse::Json(201, R"({"invitee_email":"ann@x.io","role":"admin","status":"pending"})"));
  // Email and role both need trimming or lower-casing, and the slug brings the list request in
  // front of the POST.
  test::CliResult r = run({"member", "invite", " Ann@X.io ", "alpha", "--role", "ADMIN"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /api/workspaces", "POST " + kMembers}));
  EXPECT_EQ(server_.Requests()[1].body, R"({"email":"ann@x.io","role":"admin"})");
  EXPECT_EQ(r.out, "Invitation sent to ann@x.io (role: admin, status: pending)\n");

  server_.ClearRequests();
  // An explicit empty role overrides the flag's default and reaches the fallback in the run
  // function, so "member" is sent. The fake still answers "admin", which shows that the output
  // comes from the answer and not from the input.
  r = run({"member", "invite", "b@x.io", kW1, "--role", "", "--output", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(server_.Requests()[0].body, R"({"email":"b@x.io","role":"member"})");
  EXPECT_EQ(r.out, "{\n  \"invitee_email\": \"ann@x.io\",\n  \"role\": \"admin\",\n  \"status\": \"pending\"\n}\n");

  server_.Route("GET", kMembers,
                test::FakeResponse::Json(200, R"([{"user_id":"u1","name":"Ann","email":"ann@x.io","role":"owner"}])"));
  // Only "json" picks JSON here.
  r = run({"member", "list", kW1, "--output", "yaml"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "USER ID  NAME  EMAIL     ROLE\nu1       Ann   ann@x.io  owner\n");
  r = run({"member", "list", kW1, "--output", "json"});
  // Parsed values are compared, so indentation and key order do not matter here.
  EXPECT_EQ(json::parse(r.out), json::parse(R"([{"user_id":"u1","name":"Ann","email":"ann@x.io","role":"owner"}])"));

  // A default workspace id stays inside its own path segment.
  server_.ClearRequests();
  // The default id is used without a lookup or a UUID check, so escaping is what keeps its slashes
  // and question mark out of the path structure. Only the recorded request is checked.
  r = run({"member", "list"}, {.env = {{"KELM_WORKSPACE_ID", "x/../y?z"}}});
  EXPECT_EQ(requests(), std::vector<std::string>{"GET /api/workspaces/x%2F..%2Fy%3Fz/members"});
}

}  // namespace
}  // namespace cmd_workspace_mcp_test
}  // namespace kelm::cmd
