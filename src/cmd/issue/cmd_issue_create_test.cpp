/*
 * Exercises the issue-writing commands in two layers. Two helper functions are first checked on
 * tables of values, with no server. The fixture then runs whole command lines through a CLI
 * harness whose environment points at a fake server. A test sets or replaces routes, runs a
 * command, and compares exit code, stderr, stdout and the recorded requests, so both the body sent
 * and the order of calls are pinned. Recorded requests pile up across runs within one test, which
 * is why loops clear them before a run whose requests they inspect singly.
 */
#include "cmd/issue/cmd_issue_create.h"

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/errors.h"
#include "support/cli_harness.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace kelm::cmd {
namespace cmd_issue_create_test {
namespace {

using nlohmann::json;

// The id behind the key ZQT-1. Tests pass the key and expect this id in the PUT path and in
// parent_issue_id, which shows that the key was resolved first.
constexpr const char* kIssueID = "0b6a3c2e-7d41-4f5a-9b1e-2c3d4e5f6a7b";
// The ids of Alice in the member list and Builder in the agent list. An assignment by id alone
// must come out with the type of the list that holds the id.
constexpr const char* kMember = "5e1f0000-0000-4000-8000-00000000000a";
constexpr const char* kAgent = "a9e70000-0000-4000-8000-0000000000b1";
// What a 500 answer prints, the raw answer being shown only with --debug.
constexpr const char* kServerError =
    "The Tevalon service is temporarily unavailable (server error). Please try again later; if it persists, contact "
    "support. Re-run with --debug to see the raw server response.\n";

// ---- the pieces ----

TEST(IssueCreateTest, DuplicateRefusal) {
  // Builds the HTTP error inside an outer wrap, so the rows that use it also prove that the status
  // and body are found through a wrapped error and not only at the top level.
  auto http = [](int status, std::string body) {
    return Wrap(Error(std::make_shared<cli::HTTPError>("POST", "/api/issues", status, std::move(body), false)),
                "outer");
  };
  struct Case {
    Error err;
    std::optional<std::string> want;
  };
  // After the first row each case breaks one condition while the rest stays plausible. The 422 row
  // carries a perfect body, so only its status rules it out; the plain text row contains the code
  // word but is not JSON.
  const Case cases[] = {
      {http(409, R"({"code":"active_duplicate_issue","error":"ZQT-3 is already open"})"), "ZQT-3 is already open"},
      {http(409, R"({"code":"active_duplicate_issue","error":""})"), std::nullopt},
      {http(409, R"({"code":"active_duplicate_issue"})"), std::nullopt},
      {http(409, R"({"code":"other","error":"x"})"), std::nullopt},
      {http(409, "active_duplicate_issue"), std::nullopt},
      {http(409, R"(["active_duplicate_issue"])"), std::nullopt},
      {http(422, R"({"code":"active_duplicate_issue","error":"x"})"), std::nullopt},
      {Errorf("plain"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Message());
    EXPECT_EQ(activeDuplicateIssueCreateMessage(c.err), c.want);
  }
}

TEST(IssueCreateTest, PropertySnapshotCheck) {
  // Sent values are JSON text, not decoded values: "3" here is the number 3, while a string would
  // need its own quotes inside the text.
  const std::map<std::string, std::string> sent = {
      {"p-est", "3"}, {"p-plat", R"(["o-ios","o-and"])"}, {"p-obj", R"({"a":[1,2.5]})"}};
  struct Case {
    json answer;
    std::string err;  // empty: passes
  };
  // In nlohmann initializer lists, braces become an object when each element is a pair that starts
  // with a string, and an array otherwise. So {"o-ios", "o-and"} is an array, but one more pair of
  // braces around it would make it an object. The first row passes with 3.0 for 3 and an extra
  // property x; the fourth fails because an extra member nested inside a sent value does count as
  // a difference.
  const Case cases[] = {
      {{{"properties", {{"p-est", 3.0}, {"p-plat", {"o-ios", "o-and"}}, {"p-obj", {{"a", {1.0, 2.5}}}}, {"x", 1}}}},
       ""},
      {{{"properties", {{"p-est", 3}, {"p-plat", {"o-and", "o-ios"}}, {"p-obj", {{"a", {1, 2.5}}}}}}},
       "response property p-plat does not match the canonical value"},
      {{{"properties", {{"p-est", "3"}, {"p-plat", {"o-ios", "o-and"}}, {"p-obj", {{"a", {1, 2.5}}}}}}},
       "response property p-est does not match the canonical value"},
      {{{"properties", {{"p-est", 3}, {"p-plat", {"o-ios", "o-and"}}, {"p-obj", {{"a", {1, 2.5}}, {"b", 1}}}}}},
       "response property p-obj does not match the canonical value"},
      {{{"properties", {{"p-est", 3}, {"p-obj", {{"a", {1, 2.5}}}}}}}, "response omitted property p-plat"},
      {{{"properties", nullptr}}, "response omitted the properties snapshot"},
      {{{"properties", json::array()}}, "response omitted the properties snapshot"},
      {{{"id", "x"}}, "response omitted the properties snapshot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    auto st = verifyIssueCreateProperties(sent, c.answer);
    EXPECT_EQ(st ? "" : st.error().Message(), c.err);
  }
  // Here the sent text itself is broken JSON. Only the start of the message is compared, since the
  // rest is the decoder's own wording.
  auto bad = verifyIssueCreateProperties({{"p", "{"}}, {{"properties", {{"p", 1}}}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("decode expected property p: ")) << bad.error().Message();
}

// ---- the commands against a fake service ----

class IssueWriteTest : public ::testing::Test {
 protected:
  // Sets up a service on which a plain create or update succeeds; tests replace single routes to
  // provoke failures. A fatal failure here makes GoogleTest skip the test body.
  void SetUp() override {
    ASSERT_TRUE(work_.ok());
    h_.SetEnv("KELM_SERVER_URL", server_.URL());
    // Must match the workspace in the members route below, or looking up an assignee by name would
    // miss it.
    h_.SetEnv("KELM_WORKSPACE_ID", "ws-1");
    // Has to be set before setDescription and the PUT route, as both register under this path.
    issuePath_ = std::string("/api/issues/") + kIssueID;
    setDescription("Old text\n");
    // The member's id is under user_id, unlike agents, which use id. That value is what an
    // assignment to Alice sends as assignee_id.
    server_.Route("GET", "/api/workspaces/ws-1/members",
                  test::FakeResponse::Json(200, json::array({{{"user_id", kMember}, {"name", "Alice"}}}).dump()));
    server_.Route("GET", "/api/agents",
                  test::FakeResponse::Json(200, json::array({{{"id", kAgent}, {"name", "Builder"}}}).dump()));
    server_.Route("GET", "/api/squads", test::FakeResponse::Json(200, "[]"));
    // Both writes echo what they were sent, as the stored issue.
    server_.RouteFunc("POST", "/api/issues", [](const test::RecordedRequest& r) {
      // Echoing lets a test derive the expected stdout from the expected body plus the two fields
      // added here.
      json issue = json::parse(r.body);
      issue["id"] = "new-id";
      issue["identifier"] = "ZQT-9";
      return test::FakeResponse::Json(201, issue.dump());
    });
    server_.RouteFunc("PUT", issuePath_, [](const test::RecordedRequest& r) {
      json issue = json::parse(r.body);
      issue["id"] = kIssueID;
      issue["identifier"] = "ZQT-1";
      // Overwrites any title that was sent, so the printed answer says Old even after a title
      // change. Check a new title in the recorded body, not in stdout.
      issue["title"] = "Old";
      return test::FakeResponse::Json(200, issue.dump());
    });
    // One answer, enough for a single upload. Tests that upload more files, or upload again, set
    // their own sequence.
    uploads({"d"});
  }

  // Takes json rather than a string so that a test can store a null description. The issue is
  // served under both paths because commands look it up by key and then read the current
  // description by id.
  void setDescription(const json& description) {
    json issue = {{"id", kIssueID}, {"identifier", "ZQT-1"}, {"title", "Old"}, {"description", description}};
    server_.Route("GET", "/api/issues/ZQT-1", test::FakeResponse::Json(200, issue.dump()));
    server_.Route("GET", issuePath_, test::FakeResponse::Json(200, issue.dump()));
  }

  // Upload answers in turn, image/png under /u/<id>.
  void uploads(const std::vector<std::string>& ids) {
    std::vector<test::FakeResponse> answers;
    for (const auto& id : ids) {
      answers.push_back(test::FakeResponse::Json(
          200, json{{"id", id}, {"markdown_url", "/u/" + id}, {"filename", "a.png"}, {"content_type", "image/png"}}
                   .dump()));
    }
    // Answers are handed out in request order, so the first file uploaded gets the first id.
    server_.RouteSequence("POST", "/api/upload-file", answers);
  }

  // Runs one command line in the temporary directory, where ./a.png and ./b.txt resolve. The files
  // are written anew for each run, and the temporary streams close at the end of their statements,
  // so the contents are on disk before the command starts. Variables in env are given to this run,
  // while those from SetUp come from the harness.
  test::CliResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    std::ofstream(work_.str() + "/a.png") << "PNG";
    std::ofstream(work_.str() + "/b.txt") << "text";
    test::CliRunOptions o;
    o.cwd = work_.str();
    o.env = std::move(env);
    return h_.Run(args, o);
  }

  // Method and path of each recorded request, in order. Comparing the whole list catches an extra
  // or misplaced request as well as a missing one.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  // The body of the one request to method path (null when none, fails when
  // several).
  json body(const std::string& method, const std::string& path) const {
    // Starts as JSON null, which is why a table can write nullptr for a request that must not be
    // sent.
    json out;
    int n = 0;
    for (const auto& r : server_.RequestsTo(path)) {
      if (r.method != method) continue;
      ++n;
      out = json::parse(r.body);
    }
    // An EXPECT is needed because GoogleTest's ASSERT macros only work in functions returning
    // void. With several matches the test is marked failed and the last body is returned.
    EXPECT_LE(n, 1) << method << " " << path;
    return out;
  }

  test::FakeServer server_;
  test::CliHarness h_;
  test::TempDir work_;
  std::string issuePath_;
};

TEST_F(IssueWriteTest, CreateChecksBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> flags;
    std::string err;
  };
  // The first row breaks several rules at once and must report only the title, which fixes that
  // check as the first. The other rows have a valid title, so their own check is reached.
  const Case cases[] = {
      {{"--priority", "High", "--status", "-x", "--stage", "0", "--assignee", "a", "--assignee-id", "b"},
       "--title is required"},
      {{"--title", "T", "--priority", "High"}, "invalid priority \"High\"; valid values: urgent, high, medium, low, none"},
      {{"--title", "T", "--status", "qa-review"},
       "invalid status \"qa-review\"; a status key is 1-32 characters of lowercase letters, digits or underscore. "
       "Built-in values: backlog, todo, in_progress, in_review, done, blocked, cancelled"},
      {{"--title", "T", "--stage", "0"}, "--stage must be >= 1"},
      {{"--title", "T", "--stage", "-2"}, "--stage must be >= 1"},
      {{"--title", "T", "--assignee", "Alice", "--assignee-id", kMember},
       "resolve assignee: --assignee and --assignee-id are mutually exclusive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    std::vector<std::string> args = {"issue", "create"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    test::CliResult r = run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
  // Nothing was cleared in the loop, so this one comparison covers the runs of all rows.
  EXPECT_EQ(requests(), std::vector<std::string>{});
}

TEST_F(IssueWriteTest, CreateBody) {
  struct Case {
    std::vector<std::string> flags;
    std::map<std::string, std::string> env;
    json want;
  };
  // Values go out as typed: the title keeps its spaces, and the status and task id keep theirs.
  // The description is the exception, where a typed backslash and n become a real newline. The
  // task id variable alone produces both origin fields. In the last row x,y then x from the flags
  // and z from the environment give x, y, z, so a repeat is dropped and flags come before the
  // environment.
  const Case cases[] = {
      {{"--title", " T "}, {}, {{"title", " T "}}},
      {{"--title", "T", "--stage", "2", "--status", "In_Progress ", "--priority", "high", "--start-date",
        "2026-01-01", "--due-date", "2026-02-01", "--allow-duplicate", "--assignee-id", kAgent, "--parent", "ZQT-1",
        "--description", "line\\nnext"},
       {{"KELM_QUICK_CREATE_TASK_ID", " task-1"}},
       {{"title", "T"},
        {"description", "line\nnext"},
        {"status", "In_Progress "},
        {"priority", "high"},
        {"parent_issue_id", kIssueID},
        {"stage", 2},
        {"start_date", "2026-01-01"},
        {"due_date", "2026-02-01"},
        {"allow_duplicate", true},
        {"assignee_type", "agent"},
        {"assignee_id", kAgent},
        {"origin_type", "quick_create"},
        {"origin_id", " task-1"}}},
      // Empty values of create's flags send nothing.
      {{"--title", "T", "--status", "", "--priority", "", "--description-stdin=false"}, {}, {{"title", "T"}}},
      // The attachment ids without uploads, independent of the task id.
      {{"--title", "T", "--attachment-id", "x,y", "--attachment-id", "x"},
       {{"KELM_QUICK_CREATE_ATTACHMENT_IDS", R"(["z"])"}},
       {{"title", "T"}, {"attachment_ids", {"x", "y", "z"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    server_.ClearRequests();
    std::vector<std::string> args = {"issue", "create"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    test::CliResult r = run(args, c.env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    json sent = body("POST", "/api/issues");
    EXPECT_EQ(sent, c.want);
    // Stdout shows the server's answer and not the sent body, hence the two fields that the fake
    // POST route adds.
    json printed = c.want;
    printed["id"] = "new-id";
    printed["identifier"] = "ZQT-9";
    EXPECT_EQ(json::parse(r.out), printed);
  }
}

TEST_F(IssueWriteTest, CreateUploadsAndAttachmentIDs) {
  // Flags give a and b, the environment b and c, and the upload d. The expected list a, b, c, d
  // shows that spaces around ids are trimmed, the second b is dropped and uploaded ids come last.
  test::CliResult r = run({"issue", "create", "--title", "T", "--attachment-id", "a, b", "--attachment", "./a.png"},
                          {{"KELM_QUICK_CREATE_ATTACHMENT_IDS", R"(["b","c"])"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "Uploaded ./a.png\n");
  EXPECT_EQ(requests(), (std::vector<std::string>{"POST /api/upload-file", "POST /api/issues"}));
  json sent = body("POST", "/api/issues");
  EXPECT_EQ(sent["attachment_ids"], json({"a", "b", "c", "d"}));
  // Without a description flag the image link becomes the whole description, with no blank line
  // before it.
  EXPECT_EQ(sent["description"], "![a.png](/u/d)");
  // Uploaded before the issue exists: no issue id goes with the file.
  auto form = server_.RequestsTo("/api/upload-file").at(0).Form();
  ASSERT_TRUE(form);
  ASSERT_EQ(form->size(), 1u);
  EXPECT_EQ(form->at(0).name, "file");

  // URLs only: skipped, no upload, no description, still created.
  server_.ClearRequests();
  r = run({"issue", "create", "--title", "T", "--attachment", "https://x/y.png, http://z"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err,
            "Skipping --attachment \"https://x/y.png\": URLs are not supported here, only local file paths.\n"
            "Skipping --attachment \" http://z\": URLs are not supported here, only local file paths.\n");
  EXPECT_EQ(requests(), std::vector<std::string>{"POST /api/issues"});
  EXPECT_EQ(body("POST", "/api/issues"), json({{"title", "T"}}));

  // A failed upload creates nothing.
  server_.ClearRequests();
  // Replaces the upload sequence from SetUp, so this run's upload fails.
  server_.Route("POST", "/api/upload-file", test::FakeResponse::Json(500, R"({"error":"disk full"})"));
  r = run({"issue", "create", "--title", "T", "--attachment", "./a.png"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "upload attachment ./a.png (no issue created): " + std::string(kServerError));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(requests(), std::vector<std::string>{"POST /api/upload-file"});

  // A malformed environment list fails before any upload.
  server_.ClearRequests();
  // The file is a valid attachment, so the empty request list below can only come from the
  // variable being parsed first.
  r = run({"issue", "create", "--title", "T", "--attachment", "./a.png"},
          {{"KELM_QUICK_CREATE_ATTACHMENT_IDS", "word"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("parse KELM_QUICK_CREATE_ATTACHMENT_IDS: ")) << r.err;
  EXPECT_EQ(requests(), std::vector<std::string>{});
}

TEST_F(IssueWriteTest, CreateDuplicateRefusal) {
  struct Case {
    std::string answer;
    std::string err;
    int exit;
  };
  // Only the full refusal is printed bare, without the create issue prefix. An empty explanation,
  // another code or a body that is not JSON falls back to the ordinary HTTP error, whose raw
  // answer appears only with --debug.
  const Case cases[] = {
      {R"({"code":"active_duplicate_issue","error":"ZQT-3 is already open; pass --allow-duplicate"})",
       "ZQT-3 is already open; pass --allow-duplicate\n", 1},
      {R"({"code":"active_duplicate_issue","error":""})",
       "[debug] create issue: POST /api/issues returned 409: {\"code\":\"active_duplicate_issue\",\"error\":\"\"}",
       1},
      {R"({"code":"other_conflict","error":"x"})", "[debug] create issue: POST /api/issues returned 409: ", 1},
      {"conflict", "[debug] create issue: POST /api/issues returned 409: conflict", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    server_.Route("POST", "/api/issues", test::FakeResponse::Json(409, c.answer));
    std::vector<std::string> args = {"issue", "create", "--title", "T"};
    // The expected text selects the mode: rows starting with [debug] run with --debug and are
    // searched for as a part of stderr, while the others must equal it exactly.
    if (c.err.starts_with("[debug]")) args.push_back("--debug");
    test::CliResult r = run(args);
    EXPECT_EQ(r.exit_code, c.exit);
    if (c.err.starts_with("[debug]")) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(IssueWriteTest, CreateWithProperties) {
  // Properties are given by name and sent by id. With this catalog severity=critical becomes p-sev
  // with option id o-crit, ignoring case, and Estimate=3 becomes the number 3, not a string.
  json catalog = {{"properties",
                   {{{"id", "p-sev"},
                     {"name", "Severity"},
                     {"type", "select"},
                     {"config", {{"options", {{{"id", "o-crit"}, {"name", "Critical"}}}}}}},
                    {{"id", "p-est"}, {"name", "Estimate"}, {"type", "number"}}}}};
  server_.Route("GET", "/api/properties", test::FakeResponse::Json(200, catalog.dump()));
  // The attachment is there to show order: when the capability is missing, no upload may be
  // recorded.
  const std::vector<std::string> args = {"issue",    "create",          "--title",    "T",      "--property",
                                         "severity=critical", "--property", "Estimate=3", "--attachment", "./a.png"};

  // Without the capability nothing is uploaded and nothing created.
  for (const char* config : {R"({})", R"({"issue_create_properties_supported":false})"}) {
    server_.ClearRequests();
    server_.Route("GET", "/api/config", test::FakeResponse::Json(200, config));
    test::CliResult r = run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              "this server version does not support atomic custom properties on issue creation; update the server "
              "before using --property\n");
    EXPECT_EQ(requests(), std::vector<std::string>{"GET /api/config"});
  }

  server_.Route("GET", "/api/config", test::FakeResponse::Json(200, R"({"issue_create_properties_supported":true})"));
  server_.ClearRequests();
  test::CliResult r = run(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The capability comes first, then the catalog, then the upload and the create last, so a
  // failure in an earlier step leaves no issue behind.
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /api/config", "GET /api/properties", "POST /api/upload-file",
                                                  "POST /api/issues"}));
  EXPECT_EQ(body("POST", "/api/issues")["properties"], json({{"p-sev", "o-crit"}, {"p-est", 3}}));

  // A snapshot that drops or changes a value: the issue exists, the command fails.
  struct Case {
    json stored;
    std::string err;
  };
  // By this point the issue exists, so the error has to name it; a blind retry could create a
  // second one.
  const std::string created =
      "issue ZQT-9 was created, but the server did not confirm its custom properties; review it before retrying: ";
  const Case cases[] = {
      {{{"p-sev", "o-crit"}}, created + "response omitted property p-est\n"},
      {{{"p-sev", "o-crit"}, {"p-est", 4}}, created + "response property p-est does not match the canonical value\n"},
      {nullptr, created + "response omitted the properties snapshot\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    // Replaces the echoing route with a fixed snapshot. The config and catalog routes set above
    // still apply.
    server_.Route("POST", "/api/issues",
                  test::FakeResponse::Json(201, json{{"identifier", "ZQT-9"}, {"properties", c.stored}}.dump()));
    r = run({"issue", "create", "--title", "T", "--property", "Severity=Critical", "--property", "Estimate=3"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(IssueWriteTest, CreateTableOutput) {
  test::CliResult r = run({"issue", "create", "--title", "T", "--status", "todo", "--output", "table"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "KEY    TITLE  STATUS  PRIORITY\nZQT-9  T      todo    \n");
  // For create, an unknown output format such as yaml gives indented JSON. The status command
  // differs: there the same value prints nothing to stdout.
  r = run({"issue", "create", "--title", "T", "--output", "yaml"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("{\n  \"id\": \"new-id\",\n")) << r.out;
}

// ---- update ----

TEST_F(IssueWriteTest, UpdateSendsOnlyGivenFields) {
  struct Case {
    std::vector<std::string> flags;
    json want;
  };
  // An empty value counts as given and clears the field, but in two ways: project and parent
  // become null, while title, description and dates are sent as empty strings. This differs from
  // create, where an empty status or priority is left out. The name alice matches Alice without
  // regard to case.
  const Case cases[] = {
      {{"--project", ""}, {{"project_id", nullptr}}},
      {{"--parent", ""}, {{"parent_issue_id", nullptr}}},
      {{"--start-date", ""}, {{"start_date", ""}}},
      {{"--title", "", "--description", "", "--due-date", ""}, {{"title", ""}, {"description", ""}, {"due_date", ""}}},
      {{"--status", "In_Progress ", "--priority", "low", "--stage", "3", "--position", "1.5", "--no-start"},
       {{"status", "In_Progress "}, {"priority", "low"}, {"stage", 3}, {"position", 1.5}, {"suppress_run", true}}},
      {{"--assignee", "alice", "--parent", "ZQT-1"},
       {{"assignee_type", "member"}, {"assignee_id", kMember}, {"parent_issue_id", kIssueID}}},
      // An empty stdin switch or file flag gives no description; the title does.
      {{"--title", "X", "--description-stdin=false", "--description-file", ""}, {{"title", "X"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    server_.ClearRequests();
    std::vector<std::string> args = {"issue", "update", "ZQT-1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    test::CliResult r = run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(body("PUT", issuePath_), c.want);
    EXPECT_FALSE(r.out.empty());
  }
}

TEST_F(IssueWriteTest, UpdateRefusals) {
  const std::string noFields = "no fields to update; use flags like --title, --status, --priority, --assignee, etc.\n";
  struct Case {
    std::vector<std::string> flags;
    std::string err;
    std::vector<std::string> requests;
  };
  // Priority and status are checked before the issue is looked up; the remaining refusals come
  // after that one GET. For --stage this differs from create, which refuses it with no request at
  // all.
  const std::vector<std::string> resolved = {"GET /api/issues/ZQT-1"};
  // --no-start only modifies an update and is not a field by itself, so alone it is refused. A
  // blank status gets the short message without the key rules.
  const Case cases[] = {
      {{"--no-start"}, noFields, resolved},
      {{"--description-stdin=false"}, noFields, resolved},
      {{"--description-file", ""}, noFields, resolved},
      {{"--priority", "High"}, "invalid priority \"High\"; valid values: urgent, high, medium, low, none\n", {}},
      {{"--status", "  "},
       "invalid status \"  \"; valid values: backlog, todo, in_progress, in_review, done, blocked, cancelled\n",
       {}},
      {{"--stage", "0"}, "--stage must be >= 1\n", resolved},
      {{"--attachment", "https://a/x.png", "--attachment", "http://b"},
       "Skipping --attachment \"https://a/x.png\": URLs are not supported here, only local file paths.\n"
       "Skipping --attachment \"http://b\": URLs are not supported here, only local file paths.\n"
       "no local attachments to update; --attachment accepts file paths, not URLs\n",
       resolved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    server_.ClearRequests();
    std::vector<std::string> args = {"issue", "update", "ZQT-1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    test::CliResult r = run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(requests(), c.requests);
  }
}

TEST_F(IssueWriteTest, UpdateAttachmentBindsToCurrentDescription) {
  struct Case {
    json stored;
    std::vector<std::string> flags;
    std::string want;
    std::vector<std::string> requests;
  };
  // The current description is read before the upload, and the PUT comes last because it needs the
  // upload's id and link.
  const std::vector<std::string> withRead = {"GET /api/issues/ZQT-1", "GET " + issuePath_, "POST /api/upload-file",
                                             "PUT " + issuePath_};
  // One blank line separates text and link whether or not the text ends in a newline: "Old text\n"
  // gains one newline and "New" gains two. A null description gives the link alone.
  const Case cases[] = {
      {"Old text\n", {}, "Old text\n\n![a.png](/u/d)", withRead},
      {nullptr, {}, "![a.png](/u/d)", withRead},
      // A new description is the base; nothing is read.
      {"Old text\n",
       {"--description", "New"},
       "New\n\n![a.png](/u/d)",
       {"GET /api/issues/ZQT-1", "POST /api/upload-file", "PUT " + issuePath_}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    server_.ClearRequests();
    setDescription(c.stored);
    // Each row uploads once, so the sequence is set again to give every row the id d.
    uploads({"d"});
    std::vector<std::string> args = {"issue", "update", "ZQT-1", "--attachment", "./a.png"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    test::CliResult r = run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "Uploaded ./a.png\n");
    EXPECT_EQ(requests(), c.requests);
    EXPECT_EQ(body("PUT", issuePath_), json({{"description", c.want}, {"attachment_ids", {"d"}}}));
  }
}

TEST_F(IssueWriteTest, UpdateFailuresNameUploadedIDs) {
  uploads({"a", "b"});
  server_.Route("PUT", issuePath_, test::FakeResponse::Json(500, R"({"error":"boom"})"));
  // A comma separates two files in one flag. Both uploads succeed and only the PUT fails, so the
  // message must list both ids, which would otherwise be lost to the user.
  test::CliResult r = run({"issue", "update", "ZQT-1", "--attachment", "./a.png,./b.txt"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Uploaded ./a.png\nUploaded ./b.txt\nupdate issue (uploaded IDs: [a b]): " + std::string(kServerError));
  // The raw answer stays in the debug text.
  uploads({"a", "b"});
  r = run({"issue", "update", "ZQT-1", "--attachment", "./a.png,./b.txt", "--debug"});
  EXPECT_NE(r.err.find("update issue (uploaded IDs: [a b]): PUT " + issuePath_ +
                       " returned 500: {\"error\":\"boom\"}"),
            std::string::npos)
      << r.err;

  server_.RouteSequence("POST", "/api/upload-file",
                        {test::FakeResponse::Json(200, R"({"id":"a"})"),
                         test::FakeResponse::Json(500, R"({"error":"full"})")});
  // Drops the reads and PUTs of the two runs above, which would spoil the count of requests at the
  // end.
  server_.ClearRequests();
  r = run({"issue", "update", "ZQT-1", "--attachment", "./a.png", "--attachment", "./b.txt"});
  EXPECT_EQ(r.exit_code, 1);
  // Cuts the final newline off kServerError, since here the list of uploaded ids follows on the
  // same line. Only a is listed because the second upload failed.
  EXPECT_EQ(r.err, "Uploaded ./a.png\nupload attachment ./b.txt: " + std::string(kServerError, strlen(kServerError) - 1) +
                       "; already uploaded IDs: [a]\n");
  EXPECT_TRUE(server_.RequestsTo(issuePath_).size() == 1u);  // the description read only, no PUT
}

// ---- assign and status ----

TEST_F(IssueWriteTest, AssignChecksAndBodies) {
  struct Case {
    std::vector<std::string> flags;
    int exit;
    std::string err;
    json put;  // null: none sent
    bool printsJSON;
  };
  // The confirmation goes to stderr, so stdout holds only JSON or stays empty, as with table. With
  // --to-id it names the resolved agent:Builder, but with --to it repeats the typed ALI, which
  // matched Alice by part of the name. Unassigning sends both fields as explicit nulls, since
  // left-out fields would mean no change.
  const Case cases[] = {
      {{}, 1, "provide --to <name>, --to-id <uuid>, or --unassign\n", nullptr, false},
      {{"--to", "alice", "--unassign"}, 1, "--to/--to-id and --unassign are mutually exclusive\n", nullptr, false},
      {{"--to-id", kAgent, "--unassign"}, 1, "--to/--to-id and --unassign are mutually exclusive\n", nullptr, false},
      {{"--no-start", "--unassign"}, 1, "--no-start cannot be used with --unassign\n", nullptr, false},
      {{"--to-id", kAgent},
       0,
       "Issue ZQT-1 assigned to agent:Builder.\n",
       {{"assignee_type", "agent"}, {"assignee_id", kAgent}},
       true},
      {{"--to", "ALI", "--no-start", "--output", "table"},
       0,
       "Issue ZQT-1 assigned to ALI.\n",
       {{"assignee_type", "member"}, {"assignee_id", kMember}, {"suppress_run", true}},
       false},
      {{"--unassign"}, 0, "Issue ZQT-1 unassigned.\n", {{"assignee_type", nullptr}, {"assignee_id", nullptr}}, true},
      {{"--to", "x", "--to-id", kAgent}, 1, "resolve assignee: --to and --to-id are mutually exclusive\n", nullptr,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    server_.ClearRequests();
    std::vector<std::string> args = {"issue", "assign", "ZQT-1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    test::CliResult r = run(args);
    EXPECT_EQ(r.exit_code, c.exit);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(body("PUT", issuePath_), c.put);
    if (c.printsJSON) {
      // The PUT route echoes the body and adds these three fields, so the expected output is built
      // the same way.
      json printed = c.put;
      printed["id"] = kIssueID;
      printed["identifier"] = "ZQT-1";
      printed["title"] = "Old";
      EXPECT_EQ(json::parse(r.out), printed);
    } else {
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST_F(IssueWriteTest, StatusSendsTheKeyAsTyped) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string err;
    json put;
    bool printsJSON;
  };
  // Unlike assign, status prints JSON only when --output json is given. The first row keeps the
  // typed space, hence the gap before the full stop in its message. The last row has only allowed
  // characters and is still refused for its leading underscore, while qa_review passes though it
  // is not built in.
  const Case cases[] = {
      {{"In_Progress "}, 0, "Issue ZQT-1 status changed to In_Progress .\n", {{"status", "In_Progress "}}, false},
      {{"qa_review", "--no-start", "--output", "yaml"},
       0,
       "Issue ZQT-1 status changed to qa_review.\n",
       {{"status", "qa_review"}, {"suppress_run", true}},
       false},
      {{"done", "--output", "json"}, 0, "Issue ZQT-1 status changed to done.\n", {{"status", "done"}}, true},
      {{"_done"},
       1,
       "invalid status \"_done\"; a status key is 1-32 characters of lowercase letters, digits or underscore. "
       "Built-in values: backlog, todo, in_progress, in_review, done, blocked, cancelled\n",
       nullptr,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    server_.ClearRequests();
    std::vector<std::string> args = {"issue", "status", "ZQT-1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    test::CliResult r = run(args);
    EXPECT_EQ(r.exit_code, c.exit);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(body("PUT", issuePath_), c.put);
    if (c.printsJSON) {
      EXPECT_EQ(json::parse(r.out)["status"], "done");
    } else {
      EXPECT_EQ(r.out, "");
    }
    // A bad key must be refused before even the lookup of the issue, so not only the PUT is
    // absent.
    if (c.exit != 0) {
      EXPECT_EQ(requests(), std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace cmd_issue_create_test
}  // namespace kelm::cmd
