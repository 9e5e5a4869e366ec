// agent avatar, skills and env as a person runs them: the real program
// against a fake service, checking the exact requests and outputs.

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cli_harness.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace kelm::cmd {
namespace cmd_agent_avatar_skills_env_test {
namespace {

// Runs three groups of agent subcommands as whole programs and compares exit code, both output
// streams and the recorded HTTP traffic with literal text. The fixture points the program at its
// own server through environment variables. A test then registers the answers it needs, runs a
// command and reads back what the server recorded. Recorded requests pile up over the runs of one
// test, so a test that counts them after an earlier run clears them first. Registering the same
// method and path again replaces the earlier answer, which lets one test play several service
// states in turn.
constexpr const char* kAgent = R"({"id":"A","name":"Ana"})";

// GoogleTest builds a new fixture for each test, so routes, recorded requests and temporary files
// do not leak from one test to the next. Within one test they persist.
class AgentAspectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Address and workspace come from the environment, so the argument lists in the tests hold
    // only what is under test.
    h_.SetEnv("KELM_SERVER_URL", server_.URL());
    h_.SetEnv("KELM_WORKSPACE_ID", "ws-1");
  }

  // The bytes are plain 'x', not an image, so a file accepted by the avatar command is accepted on
  // its name and size alone.
  std::string writeFile(const std::string& name, size_t size) {
    std::string path = dir_ / name;
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before a command opens it.
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    return path;
  }

  // "METHOD target" of every request, in order.
  std::vector<std::string> requestLines() {
    std::vector<std::string> out;
    // The target is kept as it was sent, with percent escapes still in place, which lets a test
    // see how an id was encoded.
    for (const auto& r : server_.Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  // Members are destroyed in reverse order, so the server outlives the harness that talks to it.
  test::FakeServer server_;
  test::CliHarness h_;
  test::TempDir dir_;
};

TEST_F(AgentAspectTest, AvatarGetsUploadsThenPuts) {
  server_.Route("GET", "/api/agents/A", test::FakeResponse::Json(200, kAgent));
  server_.Route("POST", "/api/upload-file",
                test::FakeResponse::Json(200, R"({"id":"att-1","url":"https://cdn/x.PNG"})"));
  server_.Route("PUT", "/api/agents/A", test::FakeResponse::Json(200, kAgent));
  // 5242880 is 5 * 1024 * 1024, the largest size accepted; the next test refuses one byte more.
  // The upper-case extension shows that the format check ignores case.
  const std::string file = writeFile("face.PNG", 5242880);

  test::CliResult r = h_.Run({"agent", "avatar", "A", "--file", file});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The keys are in alphabetical order. The id is that of the uploaded attachment, not of the
  // agent.
  EXPECT_EQ(r.out, "{\n  \"agent_id\": \"A\",\n  \"avatar_url\": \"https://cdn/x.PNG\",\n  \"id\": \"att-1\"\n}\n");
  EXPECT_EQ(requestLines(),
            (std::vector<std::string>{"GET /api/agents/A", "POST /api/upload-file", "PUT /api/agents/A"}));
  // Taken before the second run below, so index 1 is the upload and index 2 the update of this
  // first run.
  auto reqs = server_.Requests();
  auto form = reqs[1].Form();
  // An assertion rather than an expectation, because the lines below dereference the form.
  ASSERT_TRUE(form.has_value()) << form.error().Message();
  ASSERT_EQ(form->size(), 1u);
  EXPECT_EQ((*form)[0].name, "file");
  EXPECT_EQ((*form)[0].filename, "face.PNG");
  EXPECT_EQ((*form)[0].data.size(), 5242880u);
  // The update carries the URL from the upload answer and no other agent field.
  EXPECT_EQ(reqs[2].body, R"({"avatar_url":"https://cdn/x.PNG"})");

  r = h_.Run({"agent", "avatar", "A", "--file", file, "--output", "table"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID     AGENT_ID  AVATAR_URL\n"
            "att-1  A         https://cdn/x.PNG\n");
}

// No routes are registered, because every case must fail on local checks alone.
TEST_F(AgentAspectTest, AvatarRefusesBeforeAnyRequest) {
  writeFile("noext", 10);
  // Only the last suffix counts: a.png.txt is judged as .txt.
  writeFile("a.png.txt", 10);
  // One byte over the limit of 5242880.
  writeFile("big.webp", 5242881);
#ifndef _WIN32
  // A backslash separates elements too: a POSIX file name may hold one, a
  // Windows file name cannot.
  writeFile("a.png\\b", 10);
  // The end of the missing-file message is the platform's own wording, so the expected text has to
  // differ too.
  constexpr const char* kNoFile = "no such file or directory";
#else
  constexpr const char* kNoFile = "file not found";
#endif
  struct Case {
    std::vector<std::string> flags;
    std::string err;
  };
  // Each case breaks one rule: missing.png has a good extension but does not exist, noext exists
  // but has no extension, and big.webp has a good extension but is too large.
  const Case cases[] = {
      {{}, "--file is required\n"},
      {{"--file", dir_ / "missing.png"}, "file not found: stat " + (dir_ / "missing.png") + ": " + kNoFile + "\n"},
      {{"--file", dir_ / "noext"}, "unsupported file format \"\": must be .png, .jpg, .jpeg, .gif, or .webp\n"},
      {{"--file", dir_ / "a.png.txt"}, "unsupported file format \".txt\": must be .png, .jpg, .jpeg, .gif, or .webp\n"},
#ifndef _WIN32
      {{"--file", dir_ / "a.png\\b"}, "unsupported file format \"\": must be .png, .jpg, .jpeg, .gif, or .webp\n"},
#endif
      {{"--file", dir_ / "big.webp"}, "file too large: 5242881 bytes (max 5MB)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> args = {"agent", "avatar", "A"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    test::CliResult r = h_.Run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Checked once after the loop: the count covers all the runs, so a single request from any case
  // fails the test.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(AgentAspectTest, AvatarStopsAtTheFirstFailedRequest) {
  const std::string file = writeFile("a.jpeg", 3);
  // Unknown agent: nothing is uploaded.
  server_.Route("GET", "/api/agents/A", test::FakeResponse::Json(404, R"({"error":"agent not found"})"));
  test::CliResult r = h_.Run({"agent", "avatar", "A", "--file", file});
  // A 404 from the service gives exit code 4, while the local refusals above give 1.
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(requestLines(), std::vector<std::string>{"GET /api/agents/A"});

  // An upload answer without a URL ends before the update.
  server_.ClearRequests();
  // Replaces the 404 answer registered above, so this run gets as far as the upload.
  server_.Route("GET", "/api/agents/A", test::FakeResponse::Json(200, kAgent));
  server_.Route("POST", "/api/upload-file", test::FakeResponse::Json(200, R"({"id":"att-1"})"));
  r = h_.Run({"agent", "avatar", "A", "--file", file});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "upload avatar: upload response missing attachment url\n");
  EXPECT_EQ(requestLines(), (std::vector<std::string>{"GET /api/agents/A", "POST /api/upload-file"}));

  // The id is one path segment, in every request.
  server_.ClearRequests();
  // Unescaped, this id would make the path /api/agents/x/../y, which a server or proxy may resolve
  // to /api/agents/y, another agent.
  r = h_.Run({"agent", "avatar", "x/../y", "--file", file});
  // Only the first request matters here, so the exit code is not looked at. at(0) throws if
  // nothing was sent, where [0] would be undefined.
  EXPECT_EQ(requestLines().at(0), "GET /api/agents/x%2F..%2Fy");
}

TEST_F(AgentAspectTest, SkillsSetAndAdd) {
  // Setting replaces the whole list with a PUT; adding is a POST to a path of its own.
  server_.Route("PUT", "/api/agents/A/skills", test::FakeResponse::Json(200, "[]"));
  server_.Route("POST", "/api/agents/A/skills/add",
                test::FakeResponse::Json(200, R"([{"id":"s1","name":"Lint","description":null}])"));
  struct Case {
    std::vector<std::string> args;
    std::string body;  // the one request's body; "" when none may go out
    std::string out;
    std::string err;
  };
  // Values are split on commas, trimmed, and emptied of blank parts: " a,,b" followed by "a" gives
  // a, b, a, with order and duplicates kept. For set, an empty value means clear all and sends an
  // empty list, while a missing flag is an error. For add, a value such as " , " that leaves no id
  // is refused. A null description prints as an empty cell.
  const Case cases[] = {
      {{"agent", "skills", "set", "A", "--skill-ids", "", "--output", "table"},
       R"({"skill_ids":[]})", "No skills assigned to agent A\n", ""},
      {{"agent", "skills", "set", "A", "--skill-ids", " a,,b", "--skill-ids", "a"},
       R"({"skill_ids":["a","b","a"]})", "[]\n", ""},
      {{"agent", "skills", "set", "A"}, "", "",
       "--skill-ids is required (comma-separated skill IDs; use --skill-ids '' to clear all)\n"},
      {{"agent", "skills", "add", "A"}, "", "", "--skill-ids is required (comma-separated skill IDs)\n"},
      {{"agent", "skills", "add", "A", "--skill-ids", " , "}, "", "", "--skill-ids must include at least one skill ID\n"},
      {{"agent", "skills", "add", "A", "--skill-ids", "s1", "--output", "table"}, R"({"skill_ids":["s1"]})",
       "ID  NAME  DESCRIPTION\ns1  Lint  \n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Each case counts its own requests, so those of the case before must go.
    server_.ClearRequests();
    test::CliResult r = h_.Run(c.args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.out);
    // The exit code follows from the message: a case that expects error text expects 1, the others
    // 0.
    EXPECT_EQ(r.exit_code, c.err.empty() ? 0 : 1);
    auto reqs = server_.Requests();
    if (c.body.empty()) {
      EXPECT_EQ(reqs.size(), 0u);
    } else {
      // Guards reqs[0] below. A failure here ends the whole test, not just this case.
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].body, c.body);
    }
  }
}

TEST_F(AgentAspectTest, SkillsAnswerOfAnotherShape) {
  server_.Route("PUT", "/api/agents/A/skills", test::FakeResponse::Json(200, R"({"skills":[]})"));
  // The JSON form prints whatever came back; the table needs the list.
  test::CliResult r = h_.Run({"agent", "skills", "set", "A", "--skill-ids", "s1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"skills\": []\n}\n");
  r = h_.Run({"agent", "skills", "set", "A", "--skill-ids", "s1", "--output", "table"});
  EXPECT_EQ(r.exit_code, 1);
  // The message describes the service's answer, so the update had already been sent: a failure
  // here does not mean that the skills are unchanged.
  EXPECT_EQ(r.err, "decode agent skills response: answer is object, expected array of skill objects\n");

  server_.Route("GET", "/api/agents/A/skills", test::FakeResponse::Json(200, "[]"));
  r = h_.Run({"agent", "skills", "list", "A"});
  // Without --output, list prints a table, while set prints JSON. An empty list still gets its
  // header line here, where set prints a sentence instead.
  EXPECT_EQ(r.out, "ID  NAME  DESCRIPTION\n");
}

TEST_F(AgentAspectTest, EnvGetAndSet) {
  server_.Route("GET", "/api/agents/A/env", test::FakeResponse::Json(200, R"({"agent_id":"A","custom_env":{}})"));
  test::CliResult r = h_.Run({"agent", "env", "get", "A", "--output", "table"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "KEY  VALUE\n");
  server_.Route("GET", "/api/agents/A/env",
                test::FakeResponse::Json(200, R"({"agent_id":"A","custom_env":{"TOKEN":"s3cret","N":"1"}})"));
  r = h_.Run({"agent", "env", "get", "A", "--output", "table"});
  // Rows are sorted by key: N comes before TOKEN although the answer has them the other way round.
  EXPECT_EQ(r.out, "KEY    VALUE\nN      1\nTOKEN  s3cret\n");

  // Echoes the map it was sent, so the key counts and JSON printed below depend on the request
  // body and not on a canned answer.
  server_.RouteFunc("PUT", "/api/agents/A/env", [](const test::RecordedRequest& req) {
    return test::FakeResponse::Json(200, R"({"agent_id":"A","custom_env":)" +
                                             nlohmann::json::parse(req.body)["custom_env"].dump() + "}");
  });
  struct Case {
    std::vector<std::string> flags;
    std::string stdinData;
    std::string body;  // "" when no request may go out
    std::string out, err;
  };
  const std::string file = dir_ / "env.json";
  // The "****" value must reach the service unchanged; the command does not interpret it.
  std::ofstream(file) << R"({"K":"****","L":"v"})";
  // An explicit '{}' is a valid request to clear the map, unlike giving no source at all. Two
  // sources together are refused even though each would be valid alone.
  const Case cases[] = {
      {{"--custom-env", "{}", "--output", "table"}, "", R"({"custom_env":{}})", "Env updated for agent A (0 keys)\n", ""},
      {{"--custom-env-file", file, "--output", "text"}, "", R"({"custom_env":{"K":"****","L":"v"}})",
       "Env updated for agent A (2 keys)\n", ""},
      {{"--custom-env-stdin"}, R"({"Z":"z"})", R"({"custom_env":{"Z":"z"}})",
       "{\n  \"agent_id\": \"A\",\n  \"custom_env\": {\n    \"Z\": \"z\"\n  }\n}\n", ""},
      {{}, "", "", "", "specify the new env via --custom-env, --custom-env-stdin, or --custom-env-file (pass '{}' to clear)\n"},
      {{"--custom-env", "{}", "--custom-env-file", file}, "", "", "",
       "--custom-env, --custom-env-stdin, and --custom-env-file are mutually exclusive; pick one\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    server_.ClearRequests();
    std::vector<std::string> args = {"agent", "env", "set", "A"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    test::CliRunOptions opts;
    // Empty except in the case that reads the map from standard input.
    opts.stdin_data = c.stdinData;
    r = h_.Run(args, opts);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.out);
    auto reqs = server_.Requests();
    if (c.body.empty()) {
      EXPECT_EQ(reqs.size(), 0u);
    } else {
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].body, c.body);
    }
  }

  // The help says how the map is replaced and how to keep or clear keys.
  r = h_.Run({"agent", "env", "set", "--help"});
  EXPECT_NE(r.out.find("Values equal to '****' preserve the existing entry"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Pass '{}' to clear all keys."), std::string::npos) << r.out;

  // A refused update names the failure, never the values sent.
  server_.Route("PUT", "/api/agents/A/env", test::FakeResponse::Json(403, R"({"error":"forbidden"})"));
  // --debug is on so that the check for the secret covers the debugging output as well.
  r = h_.Run({"agent", "env", "set", "A", "--custom-env", R"({"TOKEN":"s3cret"})", "--debug"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace cmd_agent_avatar_skills_env_test
}  // namespace kelm::cmd
