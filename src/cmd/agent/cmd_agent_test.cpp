// The agent commands as a person runs them: the real program against a fake
// service, checking the exact requests and outputs.

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "support/cli_harness.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace kelm::cmd {
namespace cmd_agent_test {
namespace {

using nlohmann::json;

constexpr const char* kWorkspace = "ws-1";
// The stock answer for create, update, archive and restore. The one-line confirmations take their
// "Ana (A1)" from its name and id.
constexpr const char* kAgent = R"({"id":"A1","name":"Ana","status":"idle"})";

// Runs the real program against a fake service that accepts create and update by default. Tests
// add the routes they need, and the secrets test registers these two again to make them fail.
class AgentBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.SetEnv("KELM_SERVER_URL", server_.URL());
    h_.SetEnv("KELM_WORKSPACE_ID", kWorkspace);
    server_.Route("POST", "/api/agents", test::FakeResponse::Json(200, kAgent));
    server_.Route("PUT", "/api/agents/A1", test::FakeResponse::Json(200, kAgent));
  }

  // Runs the command and returns the one request's body, or the error
  // output when the command failed (then no request may have gone out).
  std::string sent(const std::vector<std::string>& args, const std::string& stdinData = "") {
    // Without this, requests of earlier cases would count against the single request expected
    // below.
    server_.ClearRequests();
    test::CliRunOptions opts;
    opts.stdin_data = stdinData;
    test::CliResult r = h_.Run(args, opts);
    // A failed run must be refused locally: no request sent and nothing on standard output. These
    // are EXPECTs, so the error text still reaches the caller for its own comparison.
    if (r.exit_code != 0) {
      EXPECT_EQ(server_.RequestCount(), 0u) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.spawn_error, "");
      // With no error output there is nothing to compare, so the description of the run is
      // returned to make the mismatch readable.
      if (r.err.empty()) return "error (" + r.Describe() + ")";
      return "error: " + r.err;
    }
    auto reqs = server_.Requests();
    // A wrong count comes back as text that matches no expected body, so the caller's comparison
    // fails and shows the count.
    if (reqs.size() != 1) return "requests: " + std::to_string(reqs.size());
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
    return reqs[0].body;
  }

  test::FakeServer server_;
  test::CliHarness h_;
};

// Pins the exact text of the create body for each flag. What counts is whether a flag was given,
// not only its value: visibility is left out by default but sent when "private" is spelled out.
TEST_F(AgentBinaryTest, CreateBody) {
  // The two required flags with the shortest values; each case adds its own words after them.
  const std::vector<std::string> base = {"agent", "create", "--name", "n", "--runtime-id", "r"};
  struct Case {
    std::vector<std::string> extra;
    // Compared as text, so order matters: the fields stand in alphabetical order, and a new one
    // has to be put in its sorted place.
    std::string body;
  };
  // Similar flags differ here on purpose of the comparison. An empty description or instructions
  // is left out, while an empty model or service tier is sent. null stays null for custom
  // arguments but becomes {} for the environment. Runtime config is parsed and written anew, so
  // 1.0 becomes 1 and keys are sorted, whereas MCP config keeps its own text, 1.50 included.
  // Starter keys match in any letter case and unknown ones are dropped.
  // --public-to-workspace=false still selects public_to, with no targets. 1 and 50 are the
  // accepted ends of the task limit.
  const Case cases[] = {
      // Defaults shown in help (visibility private, 6 runs) are not sent.
      {{}, R"({"name":"n","runtime_id":"r"})"},
      {{"extra", "words"}, R"({"name":"n","runtime_id":"r"})"},
      {{"--description", "", "--instructions="}, R"({"name":"n","runtime_id":"r"})"},
      {{"--description", " d ", "--instructions", "i"},
       R"({"description":" d ","instructions":"i","name":"n","runtime_id":"r"})"},
      {{"--visibility", "private"}, R"({"name":"n","runtime_id":"r","visibility":"private"})"},
      {{"--model", "", "--thinking-level", "high", "--service-tier", ""},
       R"({"model":"","name":"n","runtime_id":"r","service_tier":"","thinking_level":"high"})"},
      {{"--runtime-config", "7"}, R"({"name":"n","runtime_config":7,"runtime_id":"r"})"},
      {{"--runtime-config", "[1]"}, R"({"name":"n","runtime_config":[1],"runtime_id":"r"})"},
      {{"--runtime-config", R"( {"b":1.0,"a":"x"} )"}, R"({"name":"n","runtime_config":{"a":"x","b":1},"runtime_id":"r"})"},
      {{"--runtime-config", "null"}, R"({"name":"n","runtime_config":null,"runtime_id":"r"})"},
      {{"--custom-args", "null"}, R"({"custom_args":null,"name":"n","runtime_id":"r"})"},
      {{"--custom-args", R"(["--x"])"}, R"({"custom_args":["--x"],"name":"n","runtime_id":"r"})"},
      {{"--conversation-starters", "[]"}, R"({"conversation_starters":[],"name":"n","runtime_id":"r"})"},
      {{"--conversation-starters", R"([{"LABEL":"L","Prompt":"P","extra":1}])"},
       R"({"conversation_starters":[{"label":"L","prompt":"P"}],"name":"n","runtime_id":"r"})"},
      {{"--custom-env", "{}"}, R"({"custom_env":{},"name":"n","runtime_id":"r"})"},
      {{"--custom-env", "null"}, R"({"custom_env":{},"name":"n","runtime_id":"r"})"},
      {{"--custom-env", R"({"A":"1"})", "--custom-env-stdin=false"},
       R"({"custom_env":{"A":"1"},"name":"n","runtime_id":"r"})"},
      {{"--mcp-config", "null"}, R"({"mcp_config":null,"name":"n","runtime_id":"r"})"},
      // The user's text without its surrounding blanks, inner layout kept.
      {{"--mcp-config", "  {\"mcpServers\": {\"x\": {\"n\": 1.50}}}  "},
       R"({"mcp_config":{"mcpServers": {"x": {"n": 1.50}}},"name":"n","runtime_id":"r"})"},
      {{"--public-to-member", "u1,u2"},
       R"({"invocation_targets":[{"target_id":"u1","target_type":"member"},{"target_id":"u2","target_type":"member"}],"name":"n","permission_mode":"public_to","runtime_id":"r"})"},
      {{"--permission-mode", "private"}, R"({"invocation_targets":[],"name":"n","permission_mode":"private","runtime_id":"r"})"},
      {{"--public-to-workspace=false"}, R"({"invocation_targets":[],"name":"n","permission_mode":"public_to","runtime_id":"r"})"},
      {{"--visibility", "workspace"}, R"({"name":"n","runtime_id":"r","visibility":"workspace"})"},
      {{"--max-concurrent-tasks", "1"}, R"({"max_concurrent_tasks":1,"name":"n","runtime_id":"r"})"},
      {{"--max-concurrent-tasks", "50"}, R"({"max_concurrent_tasks":50,"name":"n","runtime_id":"r"})"},
  };
  for (const Case& c : cases) {
    // Names the flags of the row in a failure message, since the rows share the one assertion
    // below.
    SCOPED_TRACE(testing::PrintToString(c.extra));
    std::vector<std::string> args = base;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(sent(args), c.body);
  }
}

// Each row is a mistake the program must find by itself. The full error text is compared, and
// sent() checks that no request went out.
TEST_F(AgentBinaryTest, CreateRefusesBeforeAnyRequest) {
  test::TempDir dir;
  const std::string emptyFile = dir.str() + "/empty.json";
  // Opening the stream creates the file with no content, and the temporary closes it at the end of
  // the statement.
  std::ofstream(emptyFile).flush();
  const std::vector<std::string> base = {"agent", "create", "--name", "n", "--runtime-id", "r"};
  struct Case {
    // Either a whole command line starting with "agent", or only the words to add to base.
    std::vector<std::string> args;
    std::string stdinData;
    std::string err;
  };
  // Many rows hold a second problem to fix the order of checks: the missing runtime id is reported
  // before the malformed custom arguments. The row with two environment sources supplies "{}" on
  // standard input, so empty input cannot be the cause. The oversized input is 1048576 letters
  // plus 8 characters of JSON around them, 1048584 bytes in total, just above the limit. 0 and 51
  // lie directly outside the range of 1 to 50.
  const Case cases[] = {
      {{"agent", "create", "--runtime-id", "r"}, "", "--name is required\n"},
      {{"agent", "create", "--name", "n", "--custom-args", "x"}, "", "--runtime-id is required\n"},
      {{"--runtime-config", "{x"}, "",
       "--runtime-config must be valid JSON: invalid character 'x' looking for beginning of object key string\n"},
      {{"--runtime-config", ""}, "", "--runtime-config must be valid JSON: unexpected end of JSON input\n"},
      {{"--conversation-starters", "NULL"}, "",
       "--conversation-starters must be a JSON array of {\"label\",\"prompt\"} objects; pass '[]' to clear\n"},
      {{"--conversation-starters", "[{},{},{},{}]"}, "", "--conversation-starters must contain at most 3 items\n"},
      {{"--custom-args", ""}, "", "--custom-args must be a valid JSON array of strings\n"},
      {{"--custom-env", R"({"A":1})"}, "",
       "--custom-env must be a valid JSON object of string keys and string values\n"},
      {{"--custom-env", "{}", "--custom-env-stdin"}, "{}",
       "--custom-env, --custom-env-stdin, and --custom-env-file are mutually exclusive; pick one\n"},
      {{"--custom-env-stdin"}, "", "--custom-env-stdin: empty input; pass '{}' to clear\n"},
      {{"--custom-env-file", ""}, "", "--custom-env-file: path must not be empty\n"},
      {{"--custom-env-file", emptyFile}, "",
       "--custom-env-file " + Quote(emptyFile) + ": empty contents; pass '{}' to clear\n"},
      {{"--custom-env-stdin"}, "{\"A\":\"" + std::string(1 << 20, 'x') + "\"}",
       "read --custom-env-stdin: input is larger than 1048576 bytes\n"},
      {{"--mcp-config", "[]"}, "", "--mcp-config must be a JSON object, or 'null' to clear\n"},
      {{"--max-concurrent-tasks", "0"}, "", "--max-concurrent-tasks must be between 1 and 50 (got 0)\n"},
      {{"--max-concurrent-tasks", "-1"}, "", "--max-concurrent-tasks must be between 1 and 50 (got -1)\n"},
      {{"--max-concurrent-tasks", "51"}, "", "--max-concurrent-tasks must be between 1 and 50 (got 51)\n"},
      // The first failing step ends the command: starters before the
      // custom arguments, those before the environment.
      {{"--custom-env", "x", "--custom-args", "", "--conversation-starters", "null"}, "",
       "--conversation-starters must be a JSON array of {\"label\",\"prompt\"} objects; pass '[]' to clear\n"},
      {{"--custom-env", "x", "--custom-args", ""}, "", "--custom-args must be a valid JSON array of strings\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    // A row that does not start with "agent" is completed from base. The words are then taken from
    // c.args, because args has just been overwritten. The empty test comes first so that args[0]
    // is not read from an empty vector.
    if (args.empty() || args[0] != "agent") {
      args = base;
      args.insert(args.end(), c.args.begin(), c.args.end());
    }
    EXPECT_EQ(sent(args, c.stdinData), "error: " + c.err);
  }
}

// Update sends only the fields whose flags were given, and refuses to send an empty change.
TEST_F(AgentBinaryTest, UpdateSendsWhatWasGiven) {
  const std::vector<std::string> base = {"agent", "update", "A1"};
  // Shared by two rows: no flags at all, and --output alone. It lists the accepted flags, so a new
  // update flag changes this text too.
  const std::string noFields =
      "no fields to update; use --name, --description, --instructions, --conversation-starters, --runtime-id, "
      "--runtime-config, --model, --thinking-level, --service-tier, --custom-args, --mcp-config, --visibility, "
      "--status, or --max-concurrent-tasks (env vars now live behind `kelm agent env set <id>`)\n";
  struct Case {
    std::vector<std::string> extra;
    std::string want;  // body, or "error: " and the error output
  };
  // Unlike create, update sends an empty description, because here an empty value is a change that
  // clears the field. The same goes for name, model and visibility. The task limit is checked at
  // both ends, as for create.
  const Case cases[] = {
      {{"--model", ""}, R"({"model":""})"},
      {{"--description="}, R"({"description":""})"},
      {{"--name", "", "--status", "paused", "--runtime-id", "r2"}, R"({"name":"","runtime_id":"r2","status":"paused"})"},
      {{"--visibility", ""}, R"({"visibility":""})"},
      {{"--conversation-starters", "[]"}, R"({"conversation_starters":[]})"},
      {{"--mcp-config", "null"}, R"({"mcp_config":null})"},
      {{"--mcp-config-stdin"}, R"({"mcp_config":{"mcpServers":{}}})"},
      {{"--max-concurrent-tasks", "50"}, R"({"max_concurrent_tasks":50})"},
      {{"--max-concurrent-tasks", "1"}, R"({"max_concurrent_tasks":1})"},
      {{"--max-concurrent-tasks", "0"}, "error: --max-concurrent-tasks must be between 1 and 50 (got 0)\n"},
      {{"--max-concurrent-tasks", "51"}, "error: --max-concurrent-tasks must be between 1 and 50 (got 51)\n"},
      {{}, "error: " + noFields},
      // --output alone changes nothing to send.
      {{"--output", "table"}, "error: " + noFields},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.extra));
    std::vector<std::string> args = base;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // Each row gets the same standard input, but only the one with --mcp-config-stdin expects it
    // in its body. The blanks and the line break around the object are gone there, leaving
    // {"mcpServers":{}}.
    EXPECT_EQ(sent(args, "  {\"mcpServers\":{}}  \n"), c.want);
  }
  server_.ClearRequests();
  // The environment is not a field of update, so the flag itself is unknown. Run directly rather
  // than through sent(), because only the start of the error output is fixed here.
  test::CliResult r = h_.Run({"agent", "update", "A1", "--custom-env", "{}"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("unknown flag: --custom-env")) << r.err;
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// Create prints the answer as JSON by default. Any doubt about other formats is settled by the
// yaml run, which prints the confirmation line.
TEST_F(AgentBinaryTest, CreateAndUpdatePrintTheAnswer) {
  test::CliResult r = h_.Run({"agent", "create", "--name", "Ana", "--runtime-id", "r"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"id\": \"A1\",\n  \"name\": \"Ana\",\n  \"status\": \"idle\"\n}\n");
  r = h_.Run({"agent", "create", "--name", "Ana", "--runtime-id", "r", "--output", "yaml"});
  EXPECT_EQ(r.out, "Agent created: Ana (A1)\n");
  r = h_.Run({"agent", "update", "A1", "--name", "Ana", "--output", "table"});
  EXPECT_EQ(r.out, "Agent updated: Ana (A1)\n");
  // The log was not cleared between the three runs, so the last entry is the update.
  EXPECT_EQ(server_.Requests().back().method + " " + server_.Requests().back().target, "PUT /api/agents/A1");
}

// Both actions carry no data, yet the request has a body: the JSON value null, with its content
// type.
TEST_F(AgentBinaryTest, ArchiveAndRestorePostNull) {
  server_.Route("POST", "/api/agents/A1/archive", test::FakeResponse::Json(200, kAgent));
  server_.Route("POST", "/api/agents/A1/restore", test::FakeResponse::Json(200, kAgent));
  struct Case {
    // verb is both the command word and the last path segment; out is the complete standard
    // output.
    std::string verb, output, out;
  };
  // The yaml and table rows both give the confirmation line, the json row the whole answer.
  const Case cases[] = {
      {"archive", "yaml", "Agent archived: Ana (A1)\n"},
      {"restore", "table", "Agent restored: Ana (A1)\n"},
      {"archive", "json", "{\n  \"id\": \"A1\",\n  \"name\": \"Ana\",\n  \"status\": \"idle\"\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb + " " + c.output);
    server_.ClearRequests();
    test::CliResult r = h_.Run({"agent", c.verb, "A1", "--output", c.output});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    auto reqs = server_.Requests();
    // Stops the test here, since reqs[0] below would not exist without a request.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/api/agents/A1/" + c.verb);
    EXPECT_EQ(reqs[0].body, "null");
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  }
}

// Follows one workspace setting through list and get: first present, then removed, where the two
// commands behave differently.
TEST_F(AgentBinaryTest, ListAndGet) {
  // The first id has 36 characters and must be printed in full, widening its column. The second
  // agent lacks a status and a runtime mode and has a null archived_at, so its three cells stay
  // blank; a date there prints as yes.
  server_.Route("GET", "/api/agents",
                test::FakeResponse::Json(200, R"([{"id":"0b6a3c2e-7d41-4f5a-9b1e-2c3d4e5f6a7b","name":"Ana",)"
                                              R"("status":"idle","runtime_mode":"local","archived_at":"2026-01-02"},)"
                                              R"({"id":"A2","name":"Bo","archived_at":null}])"));
  // list takes no arguments but tolerates a stray word.
  test::CliResult r = h_.Run({"agent", "list", "--include-archived", "ignored"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID                                    NAME  STATUS  RUNTIME  ARCHIVED\n"
            "0b6a3c2e-7d41-4f5a-9b1e-2c3d4e5f6a7b  Ana   idle    local    yes\n"
            "A2                                    Bo                     \n");
  auto req = server_.Requests().at(0);
  // Parameters are in alphabetical order. The workspace goes out twice, in the query and in the
  // header.
  EXPECT_EQ(req.raw_query, "include_archived=true&workspace_id=ws-1");
  EXPECT_EQ(req.Header("X-Workspace-ID"), kWorkspace);

  server_.ClearRequests();
  r = h_.Run({"agent", "list", "--output", "json"});
  // Without the flag the parameter is absent, not sent as false.
  EXPECT_EQ(server_.Requests().at(0).raw_query, "workspace_id=ws-1");
  // The service put id first; archived_at comes first here because the printed keys are sorted.
  EXPECT_TRUE(r.out.starts_with("[\n  {\n    \"archived_at\": \"2026-01-02\",\n")) << r.out;

  // Without any workspace, list refuses while get goes on without the header.
  h_.UnsetEnv("KELM_WORKSPACE_ID");
  // The workspace variable has just been unset. Clearing the log as well makes the zero count
  // below prove that list stopped before sending.
  server_.ClearRequests();
  r = h_.Run({"agent", "list"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "workspace_id is required: use --workspace-id flag, set KELM_WORKSPACE_ID env, or run 'kelm config set "
            "workspace_id <id>'\n");
  EXPECT_EQ(server_.RequestCount(), 0u);

  // Status and runtime are missing and avatar_url is null, so the three cells print blank. max has
  // no column and does not appear in the table.
  server_.Route("GET", "/api/agents/A1",
                test::FakeResponse::Json(200, R"({"id":"A1","name":"Ana","visibility":"private","avatar_url":null,)"
                                              R"("description":"Builds","max":1234567})"));
  r = h_.Run({"agent", "get", "A1", "--output", "table"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID  NAME  STATUS  RUNTIME  VISIBILITY  AVATAR_URL  DESCRIPTION\n"
            "A1  Ana                    private                 Builds\n");
  // The refused list sent nothing, so this single request is the one from get.
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(server_.Requests().at(0).Header("X-Workspace-ID"), "");
}

// A wrong number of arguments, too few or too many, is refused before any request. The message
// goes to the error output and the help to standard output, so each can be compared by itself.
TEST_F(AgentBinaryTest, GetWithoutArgumentPrintsHelp) {
  test::CliResult r = h_.Run({"agent", "get"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: accepts 1 arg, received 0\n\n");
  EXPECT_TRUE(r.out.starts_with("Get agent details\n\nUSAGE\n  kelm agent get <id> [flags]\n")) << r.out;
  r = h_.Run({"agent", "tasks", "a", "b"});
  EXPECT_EQ(r.err, "Error: accepts 1 arg, received 2\n\n");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// An id with slashes and a question mark must not reach another path or start a query. Only the
// separators are escaped; the dots stay, as between escaped slashes they form no path step.
TEST_F(AgentBinaryTest, IdStaysOnePathSegment) {
  // A prefix route catches the request wherever the id would lead below it. The empty object is
  // enough for get to accept the answer.
  server_.RoutePrefix("GET", "/api/agents/", [](const test::RecordedRequest&) {
    return test::FakeResponse::Json(200, "{}");
  });
  h_.Run({"agent", "get", "a/../b?c"});
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(server_.Requests().at(0).target, "/api/agents/a%2F..%2Fb%3Fc");
}

// Covers paging of an agent's runs: the query sent, the hint for the next page, the table and the
// refused limits.
TEST_F(AgentBinaryTest, TasksPage) {
  server_.RouteFunc("GET", "/api/agents/A1/tasks", [](const test::RecordedRequest& req) {
    test::FakeResponse resp = test::FakeResponse::Json(
        200, R"([{"id":"R1","issue_id":null,"status":"done","created_at":"2026-01-02T03:04:05Z","usage":{}}])");
    // Only a request without a cursor gets a next one, so the fake service has exactly two pages
    // and the second must print no hint.
    if (req.raw_query.find("before=") == std::string::npos) {
      // The cursor is c"1. The quote inside it forces the hint to escape it, giving --before
      // "c\"1".
      resp.headers.push_back({"X-Agent-Tasks-Next-Cursor", "c\"1"});
    }
    return resp;
  });
  struct Case {
    std::vector<std::string> extra;
    // The raw query with sorted, encoded parameters: the cursor "c 1" becomes before=c+1. A limit
    // of 200 is sent when none is given, and JSON output also asks for usage.
    std::string query;
    std::string err;
  };
  const Case cases[] = {
      {{}, "limit=200", "More runs available; use --before \"c\\\"1\" to fetch the next page.\n"},
      {{"--limit", "500", "--before", "c 1"}, "before=c+1&limit=500", ""},
      {{"--output", "json", "--before", "x"}, "before=x&include_usage=true&limit=200", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.extra));
    server_.ClearRequests();
    std::vector<std::string> args = {"agent", "tasks", "A1"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    test::CliResult r = h_.Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The hint belongs to the error output, so that standard output holds nothing but the runs. An
    // empty string means no hint at all.
    EXPECT_EQ(r.err, c.err);
    ASSERT_EQ(server_.RequestCount(), 1u);
    EXPECT_EQ(server_.Requests().at(0).raw_query, c.query);
  }
  // A null issue_id prints as a blank cell, and usage has no column in the table.
  test::CliResult r = h_.Run({"agent", "tasks", "A1", "--before", "x"});
  EXPECT_EQ(r.out,
            "ID  ISSUE_ID  STATUS  CREATED_AT\n"
            "R1            done    2026-01-02T03:04:05Z\n");

  server_.ClearRequests();
  // Zero is the nearest refused value. The count after the loop covers both runs, as the log was
  // cleared before it.
  for (const char* limit : {"0", "-3"}) {
    r = h_.Run({"agent", "tasks", "A1", "--limit", limit});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "limit must be a positive integer\n");
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// Each route answers 200 with valid JSON of the wrong shape, so the failure must come from the
// check of the answer and not from the status.
TEST_F(AgentBinaryTest, AnswersOfTheWrongShapeFail) {
  server_.Route("GET", "/api/agents", test::FakeResponse::Json(200, R"({"agents":[]})"));
  server_.Route("GET", "/api/agents/A1", test::FakeResponse::Json(200, "[]"));
  // The list itself is right but its second element is not an object. Elements count from zero,
  // hence "element 1" in the message.
  server_.Route("GET", "/api/agents/A1/tasks", test::FakeResponse::Json(200, R"([{"id":"R1"},"R2"])"));
  server_.Route("POST", "/api/agents/A1/archive", test::FakeResponse::Json(200, "null"));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The list row asks for JSON, which shows that the shape is checked even when the answer would
  // only be passed on. Each message begins with the words of its own command.
  const Case cases[] = {
      {{"agent", "list", "--output", "json"}, "list agents: decode response: answer is object, expected array\n"},
      {{"agent", "get", "A1"}, "get agent: decode response: answer is array, expected object\n"},
      {{"agent", "tasks", "A1"}, "list agent runs: decode response: element 1 is string, expected object\n"},
      {{"agent", "archive", "A1"}, "archive agent: decode response: answer is null, expected object\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    test::CliResult r = h_.Run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    // The check comes before printing, so no partial output is left behind.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// Every run carries the marker s3cret in a flag or file and must fail without showing it, even
// with debugging on.
TEST_F(AgentBinaryTest, SecretsNeverReachOutput) {
  // The service fails with 500 so that the error and debug output is written for requests that did
  // carry the secret.
  server_.Route("POST", "/api/agents", test::FakeResponse::Json(500, R"({"error":"database down"})"));
  server_.Route("PUT", "/api/agents/A1", test::FakeResponse::Json(500, R"({"error":"database down"})"));
  test::TempDir dir;
  const std::string envFile = dir.str() + "/env.json";
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // program reads it.
  std::ofstream(envFile) << R"({"TOKEN":"s3cret"})";
  const std::string mcp = R"({"mcpServers":{"x":{"env":{"KEY":"s3cret"}}}})";
  // The first three runs reach the service and fail there. The last two are refused by the
  // program: one environment value is a number, and the MCP config is an array instead of an
  // object.
  const std::vector<std::vector<std::string>> runs = {
      {"agent", "create", "--name", "n", "--runtime-id", "r", "--custom-env", R"({"T":"s3cret"})", "--mcp-config",
       mcp, "--debug"},
      {"agent", "create", "--name", "n", "--runtime-id", "r", "--custom-env-file", envFile, "--debug"},
      {"agent", "update", "A1", "--mcp-config", mcp, "--debug"},
      // Refused values are not echoed either.
      {"agent", "create", "--name", "n", "--runtime-id", "r", "--custom-env", R"({"T":"s3cret","N":1})", "--debug"},
      {"agent", "update", "A1", "--mcp-config", R"(["s3cret"])", "--debug"},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(testing::PrintToString(args));
    server_.ClearRequests();
    // Debugging is switched on by the variable as well as by the --debug flag in each row.
    test::CliResult r = h_.Run(args, {.env = {{"KELM_DEBUG", "1"}}});
    EXPECT_NE(r.exit_code, 0);
    // Both outputs are searched, since debug text or a quoted value could turn up in either.
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
  }
  // The secret did go to the service where it was valid.
  server_.ClearRequests();
  // Guards against an empty success: if the program dropped the value, the searches above would
  // find nothing either. runs[0] has a valid environment and MCP config, so its body must contain
  // the marker.
  h_.Run(runs[0]);
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_NE(server_.Requests().at(0).body.find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace cmd_agent_test
}  // namespace kelm::cmd
