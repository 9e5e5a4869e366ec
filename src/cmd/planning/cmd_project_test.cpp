/*
 * Checks the project commands at two levels: direct calls to the status, hint and payload
 * functions, then whole command runs against a scripted server. In the second half a fixture
 * points the CLI harness at the fake server and registers the answers, and a test then runs a
 * command and compares exit code, stdout, stderr and the recorded requests. The resource fixture
 * builds on the project fixture, so its tests also have the project routes. Requests pile up in
 * one log for the length of a test, so a loop that compares exact request lists has to clear it
 * for each case.
 */
#include "cmd/planning/cmd_project.h"

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "support/cli_harness.h"
#include "support/fake_server.h"

namespace kelm::cmd {
namespace cmd_project_test {
namespace {

using nlohmann::json;

// The ids differ from their first character on, so a short prefix such as "aaaa" or "bbbb" picks
// out exactly one project.
constexpr const char* kAlpha = "aaaa1111-0000-4000-8000-000000000001";
constexpr const char* kUntitled = "bbbb2222-0000-4000-8000-000000000002";
constexpr const char* kMember = "cccc3333-0000-4000-8000-000000000003";
constexpr const char* kAgent = "dddd4444-0000-4000-8000-000000000004";

TEST(ProjectTest, StatusIsOneOfFiveExactly) {
  // The match is on the exact text. A capital letter, a leading space, or a hyphen in place of the
  // underscore makes a status invalid, and the error quotes the value untrimmed.
  for (const char* ok : {"planned", "in_progress", "paused", "completed", "cancelled"}) {
    EXPECT_TRUE(validateProjectStatus(ok)) << ok;
  }
  for (const char* bad : {"", "Done", "done", "Completed", " paused", "in-progress"}) {
    EXPECT_EQ(validateProjectStatus(bad).error().Message(),
              fmt::format("invalid status \"{}\"; valid values: planned, in_progress, paused, completed, cancelled",
                          bad));
  }
}

TEST(ProjectTest, ResourceCountHint) {
  const std::string tail = " resource(s) attached \u2014 run `kelm project resource list P` to view.";
  // A positive number gives a hint with the fraction cut off, so 2.9 reads as 2. The sign is
  // judged before the cut: 0.5 is above zero and yields "0 resource(s)", while 0 yields nothing.
  // Values beyond the signed 64-bit range, such as 1e300, are held at 9223372036854775807. A count
  // that is a string or null gives no hint, even if the string reads "2".
  const std::pair<json, std::string> cases[] = {
      {2, "2" + tail},
      {2.9, "2" + tail},
      {0.5, "0" + tail},
      {0, ""},
      {-3, ""},
      {-0.5, ""},
      {"2", ""},
      {nullptr, ""},
      {1e300, "9223372036854775807" + tail},
      {json(uint64_t{18446744073709551615u}), "9223372036854775807" + tail},
  };
  for (const auto& [count, want] : cases) {
    SCOPED_TRACE(count.dump());
    // A braced list of pairs whose first item is a string becomes a JSON object, so this passes a
    // project with the two keys id and resource_count.
    EXPECT_EQ(resourceCountHint({{"id", "P"}, {"resource_count", count}}), want);
  }
  // An absent count, and below it a project that is not an object at all, both give an empty hint
  // and no error.
  EXPECT_EQ(resourceCountHint({{"id", "P"}}), "");
  EXPECT_EQ(resourceCountHint(json::array({2})), "");
}

TEST(ProjectResourceTest, LooksLikeJSONPayload) {
  // Only the first non-blank character decides: a brace or bracket means JSON, even when the rest
  // cannot be parsed, as in "[garbage". Valid JSON scalars such as 1, null or a quoted string do
  // not count, which leaves a plain word free to be a checkout ref.
  for (const char* yes : {"{}", "  [1]", "\t{\"a\":1", "[garbage"}) EXPECT_TRUE(looksLikeJSONPayload(yes)) << yes;
  for (const char* no : {"", "main", "\"s\"", "1", "null", " x{"}) EXPECT_FALSE(looksLikeJSONPayload(no)) << no;
}

// The payload builders as add and update call them: --ref first, then the
// shortcut flags merged into what is stored.
TEST(ProjectResourceTest, PayloadBuilders) {
  // Both stored payloads carry a key the builders do not know, note here and x below. The expected
  // merges lack it, which pins that a merge rebuilds the payload from known keys and does not copy
  // the rest.
  const json repo = {{"url", "U"}, {"default_branch_hint", "main"}, {"ref", "R1"}, {"note", 1}};
  const json dir = {{"local_path", "/d"}, {"daemon_id", "D"}, {"label", "L"}, {"execution_mode", " "}, {"x", 1}};
  struct Case {
    const char* name;
    // A flag left out differs from a flag given as empty: no ref at all lets the shortcut flags
    // decide, while an empty ref for a local_directory is an error.
    resourceRefFlags flags;
    std::string type;
    json stored;
    std::string want;  // compact JSON of the payload, "none", or "error: …"
  };
  // In a merge a given flag replaces the stored value, an absent flag keeps it, and a blank one
  // removes an optional key. With stored url U, hint main and ref R1, a ref of R2 gives U, main
  // and R2, while a blank ref gives just U and main. Required keys such as url, local_path and
  // daemon_id cannot be blanked. A JSON object passed as ref replaces the whole payload and makes
  // the shortcut flags irrelevant. Types other than github_repo and local_directory accept any
  // JSON value but no shortcut flags.
  const Case cases[] = {
      {"nothing given", {}, "github_repo", repo, "none"},
      {"checkout ref merged", {.ref = "R2"}, "github_repo", repo,
       R"({"default_branch_hint":"main","ref":"R2","url":"U"})"},
      {"hint cleared", {.defaultBranchHint = ""}, "github_repo", repo, R"({"ref":"R1","url":"U"})"},
      {"ref cleared by blank", {.ref = "  "}, "github_repo", repo, R"({"default_branch_hint":"main","url":"U"})"},
      {"url trimmed", {.url = " V ", .ref = "main"}, "github_repo", nullptr, R"({"ref":"main","url":"V"})"},
      {"url blank", {.url = " "}, "github_repo", repo, "error: --url cannot be empty"},
      {"no url to merge", {.ref = "main"}, "github_repo", nullptr,
       "error: github_repo: --url is required (no existing url to merge with)"},
      {"stored non-object ignored", {.ref = "main"}, "github_repo", json::array({repo}),
       "error: github_repo: --url is required (no existing url to merge with)"},
      {"stored blank url dropped", {.ref = "main"}, "github_repo", {{"url", " "}},
       "error: github_repo: --url is required (no existing url to merge with)"},
      {"JSON object as it is", {.url = "ignored", .ref = R"( {"url":"J","extra":[1]} )"}, "github_repo", repo,
       R"({"extra":[1],"url":"J"})"},
      {"JSON that does not parse", {.ref = "{nope"}, "github_repo", nullptr, "error: --ref is not valid JSON: "},
      {"directory mode added", {.executionMode = " worktree "}, "local_directory", dir,
       R"({"daemon_id":"D","execution_mode":"worktree","label":"L","local_path":"/d"})"},
      {"directory label cleared", {.refLabel = ""}, "local_directory", dir, R"({"daemon_id":"D","local_path":"/d"})"},
      {"directory path blank", {.localPath = ""}, "local_directory", dir, "error: --local-path cannot be empty"},
      {"directory daemon blank", {.daemonID = " "}, "local_directory", dir, "error: --daemon-id cannot be empty"},
      {"directory without daemon", {.localPath = "/e"}, "local_directory", nullptr,
       "error: local_directory: --daemon-id is required (no existing daemon_id to merge with)"},
      {"directory without path", {.daemonID = "D"}, "local_directory", nullptr,
       "error: local_directory: --local-path is required (no existing local_path to merge with)"},
      {"directory plain ref", {.ref = "main"}, "local_directory", dir, "error: --ref is not valid JSON: "},
      {"directory empty ref", {.ref = ""}, "local_directory", dir,
       "error: --ref must be a JSON resource_ref payload for resource type \"local_directory\""},
      {"other type JSON string", {.ref = "\"s3://b\""}, "bucket", nullptr, R"("s3://b")"},
      {"other type JSON null", {.ref = "null"}, "bucket", nullptr, "null"},
      {"other type shortcut", {.url = "U"}, "bucket", nullptr,
       "error: no built-in shortcut for resource type \"bucket\"; pass the full payload via --ref '<json>'"},
      {"unknown stored type", {.localPath = "/d"}, "", nullptr,
       "error: no built-in shortcut for resource type \"\"; pass the full payload via --ref '<json>'"},
      {"other type nothing", {}, "bucket", nullptr, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto payload = buildResourceRefFromRefFlag(c.flags, c.type, c.stored);
    // The second builder runs only when the first succeeded without producing a payload. An error
    // from the first is kept, so "{nope" is reported as bad JSON and is not tried as a checkout
    // ref.
    if (payload && !*payload) payload = buildResourceRefFromFlags(c.flags, c.type, c.stored);
    std::string got;
    if (!payload) {
      got = "error: " + payload.error().Message();
    } else if (!*payload) {
      got = "none";
    } else {
      // The dump lists object keys in sorted order, so the expected strings must be written
      // alphabetically, whatever order the payload was built in.
      got = (*payload)->dump();
    }
    // For these cases the table holds just the fixed start of the message. The parser's own
    // wording follows it and is checked only for being there, so a change in the JSON library's
    // text does not break the test.
    if (std::string_view(c.want).ends_with("not valid JSON: ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
      EXPECT_GT(got.size(), c.want.size()) << "the parser's error is kept";
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// ---- through the program against a scripted server ----

class ProjectBinaryTest : public ::testing::Test {
 protected:
  // Gives each test a configured server and workspace plus default answers. A test may register a
  // route again to replace its answer for the runs that follow.
  void SetUp() override {
    h_.SetEnv("KELM_SERVER_URL", server_.URL());
    h_.SetEnv("KELM_WORKSPACE_ID", "ws-1");
    // The rows are uneven on purpose of coverage: "junk" is not an object, the second project has
    // an empty title, and the last has no status or date and a lead id missing from the member
    // list. Table output has to cope with each, while JSON output passes all four entries through.
    json projects = json::array(
        {{{"id", kAlpha}, {"title", "Alpha"}, {"status", "planned"}, {"lead_type", "member"}, {"lead_id", kMember},
          {"created_at", "2026-03-04T10:00:00Z"}},
         "junk",
         {{"id", kUntitled}, {"title", ""}, {"status", "paused"}, {"lead_type", "agent"}, {"lead_id", kAgent},
          {"created_at", "2026-05-06T10:00:00Z"}},
         {{"id", "short"}, {"title", "Other"}, {"lead_type", "member"}, {"lead_id", "gone"}}});
    // Routes are registered by path alone, yet the recorded target includes the query string, so
    // assertions on requests must spell out "?workspace_id=ws-1".
    server_.Route("GET", "/api/projects", test::FakeResponse::Json(200, json{{"projects", projects}}.dump()));
    server_.Route("GET", "/api/workspaces/ws-1/members",
                  test::FakeResponse::Json(200, json::array({{{"user_id", kMember}, {"name", "Alice"},
                                                              {"email", "alice@example.com"}}})
                                                    .dump()));
    server_.Route("GET", "/api/agents",
                  test::FakeResponse::Json(200, json::array({{{"id", kAgent}, {"name", "Builder"}}}).dump()));
    // Lays the sent fields over a default project, so the command's output reflects its own
    // request. Sending status paused returns title Alpha with status paused, since the title was
    // not overwritten.
    auto echo = [](const test::RecordedRequest& r) {
      json body = json::parse(r.body);
      json answer = {{"id", kAlpha}, {"title", "Alpha"}, {"status", "planned"}};
      for (auto& [k, v] : body.items()) answer[k] = v;
      return test::FakeResponse::Json(200, answer.dump());
    };
    server_.RouteFunc("POST", "/api/projects", echo);
    server_.RouteFunc("PUT", std::string("/api/projects/") + kAlpha, echo);
  }
  // Flattens the log to "METHOD target" strings in order of arrival, so one comparison covers
  // which calls were made, their order and their query strings.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  // Gives null when nothing was sent. The last request must have carried JSON, because parsing the
  // empty body of a GET throws, so call this after a run that ended in a POST or PUT.
  json lastBody() const {
    auto all = server_.Requests();
    return all.empty() ? json() : json::parse(all.back().body);
  }
  test::CliResult run(std::vector<std::string> args) {
    args.insert(args.begin(), "project");
    return h_.Run(args);
  }
  // Declared before the harness, so it is constructed first and destroyed last.
  test::FakeServer server_;
  test::CliHarness h_;
};

TEST_F(ProjectBinaryTest, CreateChecksTitleAndStatusBeforeAnything) {
  // No server, workspace or token: the title is still reported.
  test::CliHarness bare;
  // The second argument list has two faults, an empty title and a bad status. Only the title is
  // reported, which fixes the order of the checks.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"project", "create"}, {"project", "create", "--title", "", "--status", "Done"}}) {
    test::CliResult r = bare.Run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "--title is required\n");
    EXPECT_EQ(r.out, "");
  }
  test::CliResult r = run({"create", "--title", "T", "--status", "Done"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "invalid status \"Done\"; valid values: planned, in_progress, paused, completed, cancelled\n");
  // Here the harness is fully configured, so a count of zero shows that the status check comes
  // before any request, not that a server was lacking.
  EXPECT_EQ(server_.RequestCount(), 0u);

  // Create tolerates surplus positional words, and they leave no trace in the request body.
  r = run({"create", "extra", "words", "--title", "T", "--status", "completed", "--output", "table"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, std::string("ID                                    TITLE  STATUS\n") + kAlpha + "  T      completed\n");
  EXPECT_EQ(requests(), (std::vector<std::string>{"POST /api/projects"}));
  EXPECT_EQ(lastBody(), (json{{"title", "T"}, {"status", "completed"}}));
}

TEST_F(ProjectBinaryTest, CreateBody) {
  struct Case {
    std::vector<std::string> flags;
    json body;
  };
  const Case cases[] = {
      {{"--repo", " https://g/x, y ", "--repo", "", "--repo", "  "},
       {{"title", "T"},
        {"resources", json::array({{{"resource_type", "github_repo"}, {"resource_ref", {{"url", "https://g/x, y"}}}}})}}},
      {{"--repo", " ", "--description", "", "--icon", "", "--lead", ""}, {{"title", "T"}}},
      {{"--description", "D", "--icon", "I", "--lead", "alice@example.com", "--start-date", "2026-01-01",
        "--due-date", "x"},
       {{"title", "T"},
        {"description", "D"},
        {"icon", "I"},
        {"lead_type", "member"},
        {"lead_id", kMember},
        {"start_date", "2026-01-01"},
        {"due_date", "x"}}},
      {{"--lead", "builder"}, {{"title", "T"}, {"lead_type", "agent"}, {"lead_id", kAgent}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    std::vector<std::string> args = {"create", "--title", "T"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    test::CliResult r = run(args);
    // Stops the test on failure, because the lines below parse a body and an output that a failed
    // run would not have produced.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(lastBody(), c.body);
    EXPECT_EQ(json::parse(r.out)["title"], "T");
  }
  test::CliResult r = run({"create", "--title", "T", "--lead", "nobody"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("resolve lead: ")) << r.err;
}

TEST_F(ProjectBinaryTest, UpdateSendsEveryGivenFlag) {
  const std::string put = std::string("PUT /api/projects/") + kAlpha;
  test::CliResult r = run({"update", "aaaa1111"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "no fields to update; use flags like --title, --status, --description, --icon, --lead, --start-date, "
            "--due-date\n");
  // The prefix is resolved before the command notices that there is nothing to change, so one
  // lookup is made even in this failing run.
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /api/projects?workspace_id=ws-1"}));

  struct Case {
    std::vector<std::string> flags;
    json body;  // null: fails with err and sends no PUT
    std::string err;
  };
  // Update tells a given flag from an absent one, so an empty value is sent and can clear a field.
  // Two flags are exceptions: an empty status fails validation, and an empty lead goes to lead
  // resolution and fails there, although create simply leaves it out.
  const Case cases[] = {
      {{"--due-date", ""}, {{"due_date", ""}}, ""},
      {{"--title", "", "--description", "", "--icon", "", "--start-date", ""},
       {{"title", ""}, {"description", ""}, {"icon", ""}, {"start_date", ""}},
       ""},
      {{"--lead", "Builder", "--status", "paused"},
       {{"status", "paused"}, {"lead_type", "agent"}, {"lead_id", kAgent}},
       ""},
      {{"--status", ""}, nullptr,
       "invalid status \"\"; valid values: planned, in_progress, paused, completed, cancelled\n"},
      {{"--lead", ""}, nullptr, "resolve lead: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    server_.ClearRequests();
    std::vector<std::string> args = {"update", kAlpha};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    r = run(args);
    if (c.body.is_null()) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
      // A failing run may still have read data, for instance to resolve a lead, so only the PUT is
      // ruled out.
      for (const auto& req : requests()) EXPECT_NE(req, put);
      continue;
    }
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // A full UUID is taken as typed: the PUT is the only request.
    EXPECT_EQ(requests().back(), put);
    EXPECT_EQ(lastBody(), c.body);
  }
}

TEST_F(ProjectBinaryTest, StatusChecksFirstAndReportsOnStderr) {
  test::CliResult r = run({"status", "aaaa", "done"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "invalid status \"done\"; valid values: planned, in_progress, paused, completed, cancelled\n");
  // The status is checked before the prefix "aaaa" is looked up, so a bad status costs no request.
  EXPECT_EQ(server_.RequestCount(), 0u);

  r = run({"status", "aaaa", "paused"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Project Alpha status changed to paused.\n");
  EXPECT_EQ(lastBody(), (json{{"status", "paused"}}));

  // The confirmation goes to stderr in both forms, which keeps stdout parseable for json. Another
  // format name is accepted but prints nothing there.
  for (const char* form : {"json", "yaml"}) {
    r = run({"status", kAlpha, "paused", "--output", form});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "Project Alpha status changed to paused.\n");
    if (std::string_view(form) == "json") {
      EXPECT_EQ(json::parse(r.out), (json{{"id", kAlpha}, {"title", "Alpha"}, {"status", "paused"}}));
    } else {
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST_F(ProjectBinaryTest, ListForms) {
  // Surplus words are ignored and the unknown format yaml falls back to the table. The status
  // filter is left to the server: the scripted answer ignores it, so the planned project still
  // shows up below.
  test::CliResult r = run({"list", "a", "b", "--output", "yaml", "--status", "paused"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Ids are cut to eight characters and timestamps to the date, and the entry that is not an
  // object gets no row. The lead id "gone" matches no member, so the raw id stands in for a name.
  EXPECT_EQ(r.out,
            "ID        TITLE  STATUS   LEAD           CREATED\n"
            "aaaa1111  Alpha  planned  member:Alice   2026-03-04\n"
            "bbbb2222         paused   agent:Builder  2026-05-06\n"
            "short     Other           member:gone    \n");
  // The lead lists are read once for all rows.
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /api/projects?status=paused&workspace_id=ws-1",
                                                  "GET /api/workspaces/ws-1/members",
                                                  "GET /api/agents?workspace_id=ws-1"}));

  r = run({"list", "--full-id"});
  // The leading newline ties the id to the start of a row. The nine spaces are a two-space gap,
  // the empty five-wide TITLE cell and another two-space gap.
  EXPECT_NE(r.out.find(std::string("\n") + kUntitled + "         paused"), std::string::npos) << r.out;

  r = run({"list", "--output", "json"});
  json list = json::parse(r.out);
  ASSERT_TRUE(list.is_array());
  // JSON output keeps the server's array as it came, so "junk" is counted here although the table
  // skipped it.
  EXPECT_EQ(list.size(), 4u);

  // An answer whose projects value is missing or not an array prints null, while an empty array
  // stays []. The table makes no such distinction and shows just its header in all three cases.
  const std::pair<std::string, std::string> empty[] = {{"{}", "null\n"},
                                                        {R"({"projects":{"a":1}})", "null\n"},
                                                        {R"({"projects":[]})", "[]\n"}};
  for (const auto& [answer, want] : empty) {
    server_.Route("GET", "/api/projects", test::FakeResponse::Json(200, answer));
    r = run({"list", "--output", "json"});
    EXPECT_EQ(r.out, want) << answer;
    r = run({"list"});
    EXPECT_EQ(r.out, "ID  TITLE  STATUS  LEAD  CREATED\n") << answer;
  }

  server_.ClearRequests();
  test::CliRunOptions noWorkspace;
  // An empty workspace variable counts as none: the query parameter disappears and no lead list is
  // requested. The route still holds the empty project list from the loop's last pass.
  noWorkspace.env = {{"KELM_WORKSPACE_ID", ""}};
  h_.Run({"project", "list"}, noWorkspace);
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /api/projects"}));
}

TEST_F(ProjectBinaryTest, GetHintAndArgumentCount) {
  server_.Route("GET", std::string("/api/projects/") + kAlpha,
                test::FakeResponse::Json(200, json{{"id", kAlpha}, {"title", "Alpha"}, {"status", "planned"},
                                                   {"description", "D"}, {"lead_type", "member"},
                                                   {"lead_id", kMember}, {"resource_count", 2}}
                                                  .dump()));
  const std::string hint = std::string("2 resource(s) attached \u2014 run `kelm project resource list ") + kAlpha +
                           "` to view.\n";
  test::CliResult r = run({"get", "aaaa"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The hint is written to stderr, so the JSON on stdout can be parsed as it stands. The table
  // form below prints the same hint.
  EXPECT_EQ(r.err, hint);
  EXPECT_EQ(json::parse(r.out)["resource_count"], 2);
  r = run({"get", kAlpha, "--output", "table"});
  EXPECT_EQ(r.err, hint);
  EXPECT_EQ(r.out, std::string("ID                                    TITLE  STATUS   LEAD          DESCRIPTION\n") +
                       kAlpha + "  Alpha  planned  member:Alice  D\n");

  // This replaces the earlier answer with one whose count is zero, for which the hint must be
  // absent.
  server_.Route("GET", std::string("/api/projects/") + kAlpha,
                test::FakeResponse::Json(200, json{{"id", kAlpha}, {"resource_count", 0}}.dump()));
  r = run({"get", kAlpha});
  EXPECT_EQ(r.err, "");

  server_.ClearRequests();
  r = run({"get"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: accepts 1 arg, received 0\n\n")) << r.err;
  // The help text is searched for in both streams together, so the test does not fix which one
  // carries it.
  EXPECT_NE((r.out + r.err).find("Get project details"), std::string::npos);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(ProjectBinaryTest, DeleteNamesWhatWasResolved) {
  // One route answers with a body and the next with an empty 204, and delete has to accept both as
  // success.
  server_.Route("DELETE", std::string("/api/projects/") + kAlpha, test::FakeResponse::Json(200, "{}"));
  server_.Route("DELETE", std::string("/api/projects/") + kUntitled, test::FakeResponse::Json(204, ""));
  // A full id is used without a lookup, so no title is known and the message shows the id, with
  // the typed leading space trimmed. A prefix goes through the project list and yields the title,
  // as "aaaa1" gives Alpha. The untitled project falls back to its full id, not to the typed
  // prefix.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(" ") + kAlpha, std::string("Project ") + kAlpha + " deleted.\n"},
      {"aaaa1", "Project Alpha deleted.\n"},
      {"bbbb", std::string("Project ") + kUntitled + " deleted.\n"},
  };
  for (const auto& [ref, want] : cases) {
    test::CliResult r = run({"delete", ref});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, want);
  }
  // Two of the three cases delete this project, once by full id and once by prefix, and both must
  // reach the same path.
  EXPECT_EQ(server_.RequestsTo(std::string("/api/projects/") + kAlpha).size(), 2u);
}

// ---- project resource ----

constexpr const char* kRepoRes = "eeee5555-0000-4000-8000-000000000005";
constexpr const char* kDirRes = "ffff6666-0000-4000-8000-000000000006";
constexpr const char* kBucketRes = "99997777-0000-4000-8000-000000000007";

class ProjectResourceBinaryTest : public ProjectBinaryTest {
 protected:
  void SetUp() override {
    // The base set-up has to run as well, since it sets the server and workspace variables and the
    // project list that resolves "aaaa".
    ProjectBinaryTest::SetUp();
    // The entries cover the awkward shapes a listing meets: a ref with spaces around it, a blank
    // ref, a payload that is an object of an unknown type, one that is plain text, and the number
    // 7, which is no resource at all.
    json resources = json::array(
        {{{"id", kRepoRes},
          {"resource_type", "github_repo"},
          {"resource_ref", {{"url", "U"}, {"default_branch_hint", "main"}, {"ref", " R1 "}, {"note", 1}}},
          {"label", ""}},
         {{"id", kDirRes},
          {"resource_type", "local_directory"},
          {"resource_ref", {{"local_path", "/srv/x"}, {"daemon_id", "D"}, {"label", "L"}}},
          {"label", "Work dir"}},
         7,
         {{"id", kBucketRes}, {"resource_type", "bucket"}, {"resource_ref", {{"b", 2}, {"a", "<1>"}}}},
         {{"id", "short"}, {"resource_type", "odd"}, {"resource_ref", "text"}},
         {{"id", "noref"}, {"resource_type", "github_repo"}, {"resource_ref", {{"url", "V"}, {"ref", " "}}}}});
    server_.Route("GET", resources_, test::FakeResponse::Json(200, json{{"resources", resources}}.dump()));
    // Returns only what was sent plus a new id. Fields missing from the request are therefore
    // missing from the output too, and later table checks rely on those blank cells.
    auto echo = [](const test::RecordedRequest& r) {
      json answer = json::parse(r.body);
      answer["id"] = "new-id";
      return test::FakeResponse::Json(200, answer.dump());
    };
    server_.RouteFunc("POST", resources_, echo);
    for (const char* id : {kRepoRes, kDirRes, kBucketRes}) {
      server_.RouteFunc("PUT", resources_ + "/" + id, echo);
      server_.Route("DELETE", resources_ + "/" + id, test::FakeResponse::Json(204, ""));
    }
  }
  test::CliResult resource(std::vector<std::string> args) {
    args.insert(args.begin(), "resource");
    return run(args);
  }
  // Initialised together with the object, so it is ready when SetUp registers the routes.
  const std::string resources_ = std::string("/api/projects/") + kAlpha + "/resources";
};

TEST_F(ProjectResourceBinaryTest, AddChecksFlagsBeforeTheClient) {
  struct Case {
    std::vector<std::string> flags;
    std::string err;  // empty: sent; else stderr begins with it and nothing is sent
    json ref;
    // Null stands for a body with no label key, which is the expected result when --label is
    // absent or empty.
    json label = nullptr;
  };
  // With no --type the resource is a github_repo, but a blank --type is refused, not defaulted.
  // Types and shortcut values are trimmed, so " local_directory " and " /d " are sent without
  // spaces. A blank --ref-label is dropped from the payload. When --ref holds a JSON object, the
  // url and hint flags beside it are ignored.
  const Case cases[] = {
      {{}, "github_repo requires --url (or pass a JSON payload via --ref)\n"},
      {{"--type", "  "}, "--type is required\n"},
      {{"--url", ""}, "--url cannot be empty\n"},
      {{"--ref", "main"}, "github_repo: --url is required (no existing url to merge with)\n"},
      {{"--type", "local_directory", "--local-path", "/d"},
       "local_directory requires --local-path and --daemon-id (or pass a JSON payload via --ref)\n"},
      {{"--type", "local_directory", "--ref", "plain"}, "--ref is not valid JSON: "},
      {{"--type", "local_directory", "--ref", ""},
       "--ref must be a JSON resource_ref payload for resource type \"local_directory\"\n"},
      {{"--type", "bucket", "--label", "x"},
       "type \"bucket\" has no built-in CLI shortcut; pass the payload via --ref '<json>'\n"},
      {{"--url", " U "}, "", {{"url", "U"}}},
      {{"--url", "U", "--ref", "main", "--label", "L"}, "", {{"url", "U"}, {"ref", "main"}}, "L"},
      {{"--url", "ignored", "--default-branch-hint", "x", "--ref", R"({"url":"J","k":[1]})"}, "",
       {{"url", "J"}, {"k", {1}}}},
      {{"--type", " local_directory ", "--local-path", " /d ", "--daemon-id", "D", "--ref-label", " ",
        "--execution-mode", "worktree", "--label", ""},
       "", {{"local_path", "/d"}, {"daemon_id", "D"}, {"execution_mode", "worktree"}}},
      {{"--type", "bucket", "--ref", "\"s3://b\""}, "", "s3://b"},
  };
  // Flag faults need no server, workspace or token.
  test::CliHarness bare;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    server_.ClearRequests();
    std::vector<std::string> args = {"project", "resource", "add", "aaaa"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    if (!c.err.empty()) {
      test::CliResult r = bare.Run(args);
      EXPECT_EQ(r.exit_code, 1);
      // An expected text that ends in a newline is compared whole. Otherwise it is only the start,
      // and the extra one in the length check accounts for the final newline, so some parser text
      // has to lie in between.
      if (c.err.ends_with("\n")) {
        EXPECT_EQ(r.err, c.err);
      } else {
        EXPECT_TRUE(r.err.starts_with(c.err) && r.err.size() > c.err.size() + 1) << r.err;
      }
      EXPECT_EQ(r.out, "");
      continue;
    }
    test::CliResult r = h_.Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(requests(), (std::vector<std::string>{"GET /api/projects?workspace_id=ws-1", "POST " + resources_}));
    json body = lastBody();
    // The expected type is worked out from the flags themselves: the trimmed word after --type, or
    // github_repo if the flag is absent.
    auto type = std::find(c.flags.begin(), c.flags.end(), "--type");
    EXPECT_EQ(body["resource_type"], type == c.flags.end() ? "github_repo" : TrimSpace(*(type + 1)));
    EXPECT_EQ(body["resource_ref"], c.ref);
    EXPECT_EQ(body.value("label", json(nullptr)), c.label);
    // The label check above reads a missing key and an explicit null alike. The size tells them
    // apart: two keys mean that no label was sent.
    EXPECT_EQ(body.size(), c.label.is_null() ? 2u : 3u);
    EXPECT_EQ(json::parse(r.out)["id"], "new-id");
  }
  // The log was last cleared at the start of the final case, so this one request is that case's
  // POST. Adding does not read the existing resources.
  EXPECT_EQ(server_.RequestsTo(resources_).size(), 1u);

  test::CliResult r = h_.Run({"project", "resource", "add", kAlpha, "--url", "U", "--ref", "v1", "--output", "table"});
  EXPECT_EQ(r.out, "ID      TYPE         REF\nnew-id  github_repo  U @ v1\n");
  EXPECT_EQ(lastBody()["resource_type"], "github_repo");
}

TEST_F(ProjectResourceBinaryTest, UpdateMergesIntoTheStoredPayload) {
  // The resource list is read twice when a prefix is given: once to resolve "eeee" to an id, and
  // once for the stored payload that flags are merged into. Only then does the command report that
  // it has nothing to update.
  const std::vector<std::string> reads = {"GET /api/projects?workspace_id=ws-1", "GET " + resources_,
                                          "GET " + resources_};
  test::CliResult r = resource({"update", "aaaa", "eeee"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "nothing to update \u2014 pass --ref / --url / --local-path / --label / --position / --clear-label\n");
  EXPECT_EQ(requests(), reads);

  struct Case {
    std::string id;
    std::vector<std::string> flags;
    json body;  // null: fails with err
    std::string err = "";
  };
  // Only the given fields are sent. Clearing the label wins over setting one and sends null,
  // whereas an empty --label sends an empty string. Position 0 is still sent, so being given
  // matters, not being non-zero. Changing one part of a payload sends the whole merged payload:
  // blanking the hint of the first resource leaves url U and ref R1, with the stored spaces
  // trimmed and note dropped. Position 2147483648 is one above the largest signed 32-bit value and
  // is refused as an argument.
  const Case cases[] = {
      {kRepoRes, {"--clear-label", "--label", "X"}, {{"label", nullptr}}},
      {kRepoRes, {"--label", ""}, {{"label", ""}}},
      {kRepoRes, {"--position", "0"}, {{"position", 0}}},
      {kRepoRes, {"--position", "-3", "--label", "L"}, {{"position", -3}, {"label", "L"}}},
      {kRepoRes, {"--ref", "R2"},
       {{"resource_ref", {{"url", "U"}, {"default_branch_hint", "main"}, {"ref", "R2"}}}}},
      {kRepoRes, {"--default-branch-hint", ""}, {{"resource_ref", {{"url", "U"}, {"ref", "R1"}}}}},
      {kDirRes, {"--execution-mode", "worktree"},
       {{"resource_ref", {{"local_path", "/srv/x"}, {"daemon_id", "D"}, {"label", "L"}, {"execution_mode", "worktree"}}}}},
      {kBucketRes, {"--url", "U"}, nullptr,
       "no built-in shortcut for resource type \"bucket\"; pass the full payload via --ref '<json>'\n"},
      {kBucketRes, {"--label", "only"}, {{"label", "only"}}},
      {kBucketRes, {"--ref", "[1]"}, {{"resource_ref", {1}}}},
      {kRepoRes, {"--position", "2147483648"}, nullptr, "invalid argument \"2147483648\" for \"--position\" flag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    server_.ClearRequests();
    std::vector<std::string> args = {"update", kAlpha, c.id};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    r = resource(args);
    if (c.body.is_null()) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
      // Reading the list first is allowed in a failing case, because the stored type is needed to
      // know that a bucket has no --url shortcut.
      for (const auto& req : requests()) EXPECT_FALSE(req.starts_with("PUT")) << req;
      continue;
    }
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Full UUIDs need no resolution: the list read, then the PUT.
    EXPECT_EQ(requests(), (std::vector<std::string>{"GET " + resources_, "PUT " + resources_ + "/" + c.id}));
    EXPECT_EQ(lastBody(), c.body);
  }

  r = resource({"update", kAlpha, kDirRes, "--label", "New", "--output", "table"});
  // TYPE and REF are blank because the echoed answer holds only the label and the id. The table
  // shows the server's answer, not the stored resource.
  EXPECT_EQ(r.out, "ID      TYPE  REF  LABEL\nnew-id             New\n");
}

TEST_F(ProjectResourceBinaryTest, ListCellsAndRemove) {
  test::CliResult r = resource({"list", "aaaa", "--output", "yaml"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // A repository shows its url, with " @ " and the trimmed ref added only if the ref is not blank.
  // A directory shows its path. Other objects appear as compact JSON with sorted keys and with
  // angle brackets written as escapes, while the plain text payload gives an empty cell. The
  // number 7 has no row.
  EXPECT_EQ(r.out,
            "ID        TYPE             REF                          LABEL\n"
            "eeee5555  github_repo      U @ R1                       \n"
            "ffff6666  local_directory  /srv/x                       Work dir\n"
            "99997777  bucket           {\"a\":\"\\u003c1\\u003e\",\"b\":2}  \n"
            "short     odd                                           \n"
            "noref     github_repo      V                            \n");
  r = resource({"list", kAlpha, "--output", "json"});
  // Six entries, because JSON output keeps the number 7 that the table left out.
  EXPECT_EQ(json::parse(r.out).size(), 6u);
  // A resources value that is not an array is treated as no list: null in JSON form, a lone header
  // in table form.
  server_.Route("GET", resources_, test::FakeResponse::Json(200, R"({"resources":"x"})"));
  r = resource({"list", kAlpha, "--output", "json"});
  EXPECT_EQ(r.out, "null\n");
  r = resource({"list", kAlpha, "--full-id"});
  EXPECT_EQ(r.out, "ID  TYPE  REF  LABEL\n");

  server_.Route("GET", resources_,
                test::FakeResponse::Json(200, json{{"resources", json::array({{{"id", kDirRes}, {"label", "Work dir"}},
                                                                              {{"id", kRepoRes},
                                                                               {"resource_type", "github_repo"}}})}}
                                                  .dump()));
  // After a lookup by prefix the message names the resource by its label, or by its type if it has
  // none. Full ids skip the lookup, so both are echoed as typed.
  const std::pair<std::vector<std::string>, std::string> removals[] = {
      {{"aaaa", "ffff"}, "Resource Work dir removed from project Alpha.\n"},
      {{"aaaa", "eeee"}, "Resource github_repo removed from project Alpha.\n"},
      {{kAlpha, kRepoRes}, std::string("Resource ") + kRepoRes + " removed from project " + kAlpha + ".\n"},
  };
  for (const auto& [refs, want] : removals) {
    server_.ClearRequests();
    // The json format is accepted here but has no effect: stdout stays empty and the confirmation
    // goes to stderr.
    r = resource({"remove", refs[0], refs[1], "--output", "json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, want);
    // Among the references used, only "ffff" means the directory; the other two both lead to the
    // repository. The DELETE must carry the full id even when a prefix was typed.
    EXPECT_EQ(requests().back(), "DELETE " + resources_ + "/" + (refs[1] == "ffff" ? kDirRes : kRepoRes));
  }
}

}  // namespace
}  // namespace cmd_project_test
}  // namespace kelm::cmd
