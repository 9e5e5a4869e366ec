// The workspace commands: reference resolution on its own, then the real
// program against a fake service (exact requests, outputs and config file).

#include "cmd/workspace/cmd_workspace.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cli_harness.h"
#include "support/fake_server.h"

namespace kelm::cmd {
namespace cmd_workspace_test {
namespace {

using nlohmann::json;

// kW1 and kW2 share their first four digits and part at the fifth, so "aaaa" is ambiguous while
// "aaaabbbb" names one entry. Keep that overlap when changing these values.
constexpr const char* kW1 = "aaaabbbb-0000-4000-8000-000000000001";
constexpr const char* kW2 = "aaaacccc-0000-4000-8000-000000000002";
constexpr const char* kW3 = "deadbeef-0000-4000-8000-000000000003";
constexpr const char* kW4 = "cafe0000-0000-4000-8000-000000000004";

// Built once on the first call and returned by reference. The fields are id, name and slug in that
// order, and each odd entry supports a case below: changing one can turn a lookup into a match or
// an ambiguity.
const std::vector<workspaceSummary>& sampleList() {
  static const std::vector<workspaceSummary> list = {
      {"", "Ghost", "ghost"},  // no id: never a target
      {kW1, "Alpha", "alpha"},
      {kW2, "Beta", ""},
      {kW3, "Hexy", "cafe"},  // a slug that reads as a prefix of kW4
      {kW4, "Cafe", "other"},
  };
  return list;
}

TEST(WorkspaceRefTest, ResolvesIdThenSlugThenPrefix) {
  // "cafe" is both the slug of kW3 and the start of kW4, so it shows that slugs are tried first.
  // "cafe0" equals no slug and falls through to the prefix step, which finds kW4.
  const std::pair<std::string, std::string> found[] = {
      {" AAAABBBB-0000-4000-8000-000000000001 ", kW1},  // id in other case, blanks trimmed
      {"aaaabbbb", kW1},                                 // 8-digit prefix
      {"AAAA-BBBB", kW1},                                // dashes dropped from a prefix
      {"ALPHA", kW1},                                    // slug in other case
      {"cafe", kW3},                                     // slug beats the prefix reading
      {"cafe0", kW4},
  };
  for (const auto& [ref, id] : found) {
    auto w = resolveWorkspaceByIDOrSlug(sampleList(), ref);
    // The error is read only when the assertion fails, since GoogleTest evaluates the streamed
    // text only then.
    ASSERT_TRUE(w.has_value()) << ref << ": " << w.error().Message();
    EXPECT_EQ(w->ID, id) << ref;
  }
  // "aaa" starts two ids but has three digits, one under the minimum, so it is not found rather
  // than ambiguous. "zzzz" is long enough but not hex, and "ghost" matches the slug of an entry
  // without an id. In the ambiguous case the quoted reference is trimmed, and Beta has no
  // parentheses because its slug is empty.
  const std::pair<std::string, std::string> failed[] = {
      {"  ", "workspace id, slug, or id prefix is required"},
      // Too short or not hex: simply not found, no prefix-rule message.
      {"aaa", "workspace \"aaa\" not found or you do not have access; run 'kelm workspace list' to see options"},
      {"zzzz", "workspace \"zzzz\" not found or you do not have access; run 'kelm workspace list' to see options"},
      {"ghost", "workspace \"ghost\" not found or you do not have access; run 'kelm workspace list' to see options"},
      {" aaaa ", std::string("ambiguous workspace id prefix \"aaaa\"; matches:\n  ") + kW1 + "  Alpha (alpha)\n  " +
                     kW2 + "  Beta\nUse more characters, the slug, or the full UUID"},
  };
  for (const auto& [ref, msg] : failed) {
    auto w = resolveWorkspaceByIDOrSlug(sampleList(), ref);
    ASSERT_FALSE(w.has_value()) << ref;
    EXPECT_EQ(w.error().Message(), msg);
  }
}

TEST(WorkspaceRefTest, DecodeRefusesWrongShapes) {
  // The three cases fail at successive levels: the answer itself, an element of it, and a member
  // of an element.
  const std::pair<json, std::string> cases[] = {
      {json::object(), "decode response: answer is object, expected array"},
      {json::array({1}), "decode response: element 0 is number, expected object"},
      {json::array({{{"id", 7}}}), "decode response: element 0 member id is number, expected string"},
  };
  for (const auto& [answer, msg] : cases) {
    auto list = decodeWorkspaceSummaries(answer);
    ASSERT_FALSE(list.has_value()) << answer.dump();
    EXPECT_EQ(list.error().Message(), msg);
  }
  auto list = decodeWorkspaceSummaries(json::parse(R"([{"id":"x","name":null,"role":"admin"}])"));
  ASSERT_TRUE(list.has_value());
  // A null name and a missing slug both become empty strings, and the unknown role is dropped.
  EXPECT_EQ(*list, (std::vector<workspaceSummary>{{"x", "", ""}}));
}

// Gives each test a fake service with two workspaces and a harness that points the program at it.
// Create and update are answered from the request itself, so tests can check both what was sent
// and what came back.
class WorkspaceBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.SetEnv("KELM_SERVER_URL", server_.URL());
    h_.SetEnv("KELM_TOKEN", "tok");
    // Only the first entry has a role; the JSON list test relies on this extra member to show that
    // it is left out of the output.
    routeList(json::array({{{"id", kW1}, {"name", "Alpha"}, {"slug", "alpha"}, {"role", "owner"}},
                           {{"id", kW2}, {"name", "Beta"}, {"slug", "beta"}}}));
    // Returns the request body with an id added. An empty body starts from an empty object, since
    // parsing empty text would fail.
    auto echo = [](const test::RecordedRequest& r) {
      json answer = r.body.empty() ? json::object() : json::parse(r.body);
      answer["id"] = kW1;
      return test::FakeResponse::Json(200, answer.dump());
    };
    server_.RouteFunc("POST", "/api/workspaces", echo);
    // PATCH is routed for kW1 alone, so update tests have to target that workspace.
    server_.RouteFunc("PATCH", std::string("/api/workspaces/") + kW1, echo);
    server_.Route("GET", std::string("/api/workspaces/") + kW1,
                  test::FakeResponse::Json(200, json{{"id", kW1}, {"name", "Alpha"}, {"slug", "alpha"}}.dump()));
  }
  // Also called inside tests to replace the list the service returns.
  void routeList(const json& list) { server_.Route("GET", "/api/workspaces", test::FakeResponse::Json(200, list.dump())); }
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  // Takes args by value and puts "workspace" in front, so tests write only the subcommand and its
  // flags.
  test::CliResult run(std::vector<std::string> args, const test::CliRunOptions& opts = {}) {
    args.insert(args.begin(), "workspace");
    return h_.Run(args, opts);
  }
  test::FakeServer server_;
  test::CliHarness h_;
};

TEST_F(WorkspaceBinaryTest, GetResolvesReferences) {
  const std::string upper = "AAAABBBB-0000-4000-8000-000000000001";
  // The upper-case path has a route and answer of its own. Getting the id "x" back shows that the
  // typed letter case reached the service unchanged.
  server_.Route("GET", "/api/workspaces/" + upper, test::FakeResponse::Json(200, R"({"id":"x"})"));
  // A full UUID is used as typed, with no lookup.
  test::CliResult r = run({"get", upper});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(requests(), std::vector<std::string>{"GET /api/workspaces/" + upper});
  EXPECT_EQ(r.out, "{\n  \"id\": \"x\"\n}\n");

  struct Case {
    std::string ref;
    int code;
    std::string err;
  };
  // Both successful references lead to kW1. The failures must stop after the list request, which
  // the expected request list below depends on.
  const Case cases[] = {
      {"aaaabbbb", 0, ""},
      {"Alpha", 0, ""},
      {"aaa", 1, "workspace \"aaa\" not found or you do not have access; run 'kelm workspace list' to see options\n"},
      {"aaaa", 1,
       std::string("ambiguous workspace id prefix \"aaaa\"; matches:\n  ") + kW1 + "  Alpha (alpha)\n  " + kW2 +
           "  Beta (beta)\nUse more characters, the slug, or the full UUID\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    // Needed on every round because the requests are compared as a whole list, and those of the
    // previous run would still be in it.
    server_.ClearRequests();
    r = run({"get", c.ref});
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.err, c.err);
    std::vector<std::string> want = {"GET /api/workspaces"};
    // Success adds a second request, sent to the resolved id and not to the reference the user
    // typed.
    if (c.code == 0) want.push_back(std::string("GET /api/workspaces/") + kW1);
    EXPECT_EQ(requests(), want);
  }
  // The lookup carries no workspace header; the target's own request does.
  server_.ClearRequests();
  r = run({"get", "alpha", "--workspace-id", "ws-default"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The lookup omits the workspace header even though --workspace-id was given, while the token is
  // still sent.
  EXPECT_EQ(reqs[0].Header("X-Workspace-ID"), "");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[1].Header("X-Workspace-ID"), "ws-default");
  // No argument and no default.
  r = run({"get"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "workspace ID is required: pass an id/slug/prefix as argument or set KELM_WORKSPACE_ID\n");
}

TEST_F(WorkspaceBinaryTest, ListTableJSONAndFooters) {
  test::CliResult r = run({"list", "--output", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The role of the first workspace is missing here because the list is printed from decoded
  // summaries, not from the raw answer.
  EXPECT_EQ(r.out, json::array({{{"id", kW1}, {"name", "Alpha"}, {"slug", "alpha"}},
                                {{"id", kW2}, {"name", "Beta"}, {"slug", "beta"}}})
                           .dump(2) +
                       "\n");
  EXPECT_EQ(r.err, "");

  const std::string tip = "Tip: pass the ID column, SLUG, or full UUID (--full-id) to 'workspace get/update/switch'.\n";
  // The footers are expected on standard error and the table on standard output, so redirecting
  // the output yields the table alone.
  const std::string markerFooter =
      "\n* = current default workspace (use 'kelm workspace switch <id|slug|prefix>' to change)\n" + tip;
  // The default selects the row that gets the star, and ids are cut to their first eight digits
  // unless --full-id is given.
  r = run({"list"}, {.env = {{"KELM_WORKSPACE_ID", kW2}}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "   ID        NAME   SLUG\n"
            "   aaaabbbb  Alpha  alpha\n"
            "*  aaaacccc  Beta   beta\n");
  EXPECT_EQ(r.err, markerFooter);

  // A default outside the list: no marker, but still the footer.
  r = run({"list", "--full-id"}, {.env = {{"KELM_WORKSPACE_ID", "elsewhere"}}});
  EXPECT_EQ(r.out, std::string("   ID                                    NAME   SLUG\n   ") + kW1 + "  Alpha  alpha\n   " +
                       kW2 + "  Beta   beta\n");
  EXPECT_EQ(r.err, markerFooter);

  // With no default at all, the first footer line changes but the tip after it stays.
  r = run({"list"});
  EXPECT_EQ(r.err, "\nNo default workspace set. Use 'kelm workspace switch <id|slug|prefix>' to pick one.\n" + tip);

  // An empty list counts as success: the notice goes to standard error and not even a table header
  // is printed.
  routeList(json::array());
  r = run({"list"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "No workspaces found.\n");

  // A wrapped list is refused, and the error has the "list workspaces" prefix that fetching adds.
  server_.Route("GET", "/api/workspaces", test::FakeResponse::Json(200, R"({"workspaces":[]})"));
  r = run({"list"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "list workspaces: decode response: answer is object, expected array\n");

  h_.UnsetEnv("KELM_TOKEN");
  // The earlier runs in this test have sent requests, so the record is cleared to make the zero
  // count below speak for the run without a token alone.
  server_.ClearRequests();
  r = run({"list"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "not authenticated: run 'kelm login' first\n");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// The first part covers input that must be refused locally, the second part the exact body of
// accepted input.
TEST_F(WorkspaceBinaryTest, CreateChecksBeforeTheClient) {
  struct Case {
    std::vector<std::string> flags;
    std::string err;
  };
  const Case cases[] = {
      {{"--name", "  ", "--slug", "s"}, "--name is required\n"},
      {{"--name", "n", "--slug", " "}, "--slug is required\n"},
      {{"--name", "n", "--slug", "s", "--description-stdin", "--context-stdin"},
       "--description-stdin and --context-stdin cannot be combined; a single stdin cannot feed both fields — pass "
       "one of them inline\n"},
      {{"--name", "n", "--slug", "s", "--issue-prefix", " "},
       "--issue-prefix cannot be empty; omit it to use the server-generated prefix\n"},
      {{"--name", "n", "--slug", "s", "extra"}, "unknown command \"extra\" for \"kelm workspace create\"\n"},
  };
  // Every case gets text on standard input, so the refusal of the two stdin flags together cannot
  // come from missing input.
  for (const Case& c : cases) {
    std::vector<std::string> args = {"create"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    test::CliResult r = run(args, {.stdin_data = "text\n"});
    EXPECT_EQ(r.exit_code, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  // The count is taken after the loop, with nothing cleared in between, so a request from any case
  // would show.
  EXPECT_EQ(server_.RequestCount(), 0u);

  // A blank name is refused above, yet this one keeps its outer blanks in the body. The inline
  // description contains a typed backslash and n, which is sent as a real newline, and the empty
  // context is sent because its flag was given.
  test::CliResult r = run({"create", "--name", " My WS ", "--slug", "my-ws", "--description", "a\\nb", "--context",
                           "", "--issue-prefix", "mw", "--workspace-id", "ws-default"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Members are compared as text in this order, which is not alphabetical, so the order in which
  // the command builds the body matters.
  EXPECT_EQ(reqs[0].body, R"({"name":" My WS ","slug":"my-ws","description":"a\nb","context":"","issue_prefix":"mw"})");
  // Creating has no target workspace yet, and the header stays empty even with --workspace-id on
  // the command line.
  EXPECT_EQ(reqs[0].Header("X-Workspace-ID"), "");
  // The answer is printed whole, members sorted.
  EXPECT_EQ(json::parse(r.out)["id"], kW1);

  server_.ClearRequests();
  // Text from standard input is not unescaped: the typed backslash and n stay two characters, the
  // line break stays a line break, and only the final newline is removed.
  r = run({"create", "--name", "n", "--slug", "s", "--context-stdin"}, {.stdin_data = "line 1\\n\nline 2\n"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(server_.Requests().at(0).body, R"({"name":"n","slug":"s","context":"line 1\\n\nline 2"})");
}

// A flag given with an empty value is sent as an empty string, and a field whose flag is left out
// is missing from the body.
TEST_F(WorkspaceBinaryTest, UpdateSendsOnlyGivenFields) {
  const std::string path = std::string("PATCH /api/workspaces/") + kW1;
  struct Case {
    std::vector<std::string> flags;
    std::string stdin_data;
    std::string body;  // empty: no PATCH
    std::string err;
  };
  // An empty description or name is a valid update, but an empty issue prefix is refused. For
  // input from stdin, "l1\nl2\n" arrives without its last newline.
  const Case cases[] = {
      {{"--description", ""}, "", R"({"description":""})", ""},
      {{"--name", ""}, "", R"({"name":""})", ""},
      {{"--description-stdin"}, "l1\nl2\n", R"({"description":"l1\nl2"})", ""},
      // An explicit false stdin flag alone is nothing to send.
      {{"--description-stdin=false"}, "", "", "no fields to update; use --name, --description, --context, or --issue-prefix\n"},
      // The description takes the input; the context then finds it empty.
      {{"--description-stdin", "--context-stdin"}, "piped\n", "", "stdin content for --context-stdin is empty\n"},
      {{"--issue-prefix", ""}, "", "", "--issue-prefix cannot be empty; clearing the prefix is not supported\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    server_.ClearRequests();
    // The full UUID avoids the workspace lookup, so a successful case sends exactly one request
    // and a failing one sends none.
    std::vector<std::string> args = {"update", kW1};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    test::CliResult r = run(args, {.stdin_data = c.stdin_data});
    EXPECT_EQ(r.err, c.err);
    // An empty expected body marks a case that must fail, so the request checks after this block
    // are skipped.
    if (c.body.empty()) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(server_.RequestCount(), 0u);
      continue;
    }
    EXPECT_EQ(r.exit_code, 0);
    // Asserted rather than expected, because the next line indexes the first request and needs it
    // to exist.
    ASSERT_EQ(requests(), std::vector<std::string>{path});
    EXPECT_EQ(server_.Requests()[0].body, c.body);
  }
}

// The limit is 60 characters, the ellipsis included: 60 pass whole, and 61 are cut to 57 plus
// three dots, which is 60 again.
TEST_F(WorkspaceBinaryTest, TableCutsLongTextsByCharacter) {
  // Takes a text rather than a single char because "é" occupies two bytes in UTF-8. Sixty of them
  // are 120 bytes, so a limit counted in bytes would fail the first case.
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {repeat("é", 60), repeat("é", 60)},
      {repeat("é", 61), repeat("é", 57) + "..."},
      {repeat("x", 60), repeat("x", 60)},
      {repeat("x", 61), repeat("x", 57) + "..."},
  };
  for (const auto& c : cases) {
    // Each round replaces the fixture's answer for kW1 with one that holds the text under test.
    server_.Route("GET", std::string("/api/workspaces/") + kW1,
                  test::FakeResponse::Json(200, json{{"id", kW1}, {"name", "A"}, {"slug", "a"}, {"description", c.text},
                                                     {"context", "ctx"}}
                                                    .dump()));
    test::CliResult r = run({"get", kW1, "--output", "table"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Everything up to the first newline is the header line, which is dropped. The context after
    // the description shows that the cut leaves the next column in place.
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), std::string(kW1) + "  A     a     " + c.shown + "  ctx\n");
  }
}

TEST_F(WorkspaceBinaryTest, SwitchWritesOnlyTheDefault) {
  // The server URL and token here differ from those the harness sets in the environment. The
  // commands reach the fake service, so the environment wins, and a switch that saved the
  // effective settings would alter these members.
  const std::string before =
      R"({"server_url":"https://example.test","workspace_id":"old","token":"secret","device_name":"box"})";
  h_.WriteHomeFile(".kelm/config.json", before);
  const std::string file = h_.ProfileDir() + "/config.json";
  // Reads the file anew on each call, so one helper serves the checks before and after a switch.
  auto readFile = [&] {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };

  // Inside a task: refused before any request.
  test::CliResult r = run({"switch", "alpha"}, {.env = {{"KELM_TASK_ID", "t1"}}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "workspace switch is not available inside a daemon-managed task\n");
  EXPECT_EQ(server_.RequestCount(), 0u);

  // Unknown reference: the file stays as it was.
  r = run({"switch", "nope"});
  EXPECT_EQ(r.exit_code, 1);
  // Compared as raw text: after a failed switch the file must not even be reformatted.
  EXPECT_EQ(readFile(), before);

  // A full UUID is checked through the list too.
  server_.ClearRequests();
  r = run({"switch", kW2});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, std::string("Switched to workspace: Beta (") + kW2 + ")\n");
  // Unlike get, switch asks for the list even when given a full UUID, so the request is expected
  // here.
  EXPECT_EQ(requests(), std::vector<std::string>{"GET /api/workspaces"});
  // The expected file is the old one with a single member changed. Comparing parsed values leaves
  // the command free in its formatting while still catching a lost or altered member.
  json want = json::parse(before);
  want["workspace_id"] = kW2;
  EXPECT_EQ(json::parse(readFile()), want);

  // A UUID the list does not hold never becomes the default.
  r = run({"switch", kW3});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(json::parse(readFile()), want);
}

}  // namespace
}  // namespace cmd_workspace_test
}  // namespace kelm::cmd
