/*
 * Checks the squad commands from the outside: memberCountDisplay is called directly, and the rest
 * runs as command lines against a fake HTTP server. The fixture registers default routes, and a
 * test replaces one when it needs a different answer. Results are judged by exit code, by the
 * exact text on stdout and stderr, and by the requests the server recorded. Those records pile up
 * across the runs of one test, so a check for zero requests has to come before the first
 * successful call or after a clear.
 */
#include "cmd/planning/cmd_squad.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cli_harness.h"
#include "support/fake_server.h"

namespace kelm::cmd {
namespace cmd_squad_test {
namespace {

using nlohmann::json;

// The three IDs differ from one another, so a squad, leader or issue ID put in the wrong place
// shows up in a comparison.
constexpr const char* kSquad = "5a5a5a5a-0000-4000-8000-000000000001";
constexpr const char* kLead = "6b6b6b6b-0000-4000-8000-000000000002";
constexpr const char* kIssue = "7c7c7c7c-0000-4000-8000-000000000003";

TEST(SquadTest, MemberCountDisplay) {
  // Covers a signed integer, a cut fraction, zero and negative values, a floating zero, text that
  // looks like a number, and null.
  const std::pair<json, std::string> cases[] = {{3, "3"},      {3.7, "3"},   {0, "-"},   {-1, "-"},
                                                {0.0, "-"},    {"3", "-"},   {nullptr, "-"}};
  for (const auto& [v, want] : cases) EXPECT_EQ(memberCountDisplay({{"member_count", v}}), want) << v.dump();
  // An object without the key takes the same "-" path as a value of the wrong type.
  EXPECT_EQ(memberCountDisplay(json::object()), "-");
}

// GoogleTest builds a new fixture object for each test, so route changes and recorded requests do
// not carry over from one test to the next.
class SquadBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.SetEnv("KELM_SERVER_URL", server_.URL());
    h_.SetEnv("KELM_WORKSPACE_ID", "ws-1");
    // Serves the leader lookup, which needs an agent list to turn a name into kLead.
    server_.Route("GET", "/api/agents",
                  test::FakeResponse::Json(200, json::array({{{"id", kLead}, {"name", "Lead Agent"}}}).dump()));
    // The first squad has a count of 0 and the second lacks a leader_id, so one table shows both
    // the "-" and the blank cell.
    server_.Route("GET", "/api/squads",
                  test::FakeResponse::Json(200, json::array({{{"id", kSquad}, {"name", "Core"}, {"leader_id", kLead},
                                                             {"member_count", 0}},
                                                            {{"id", "s2"}, {"name", "Ops"}, {"member_count", 3}}})
                                                    .dump()));
    // Returns the request body with an id added, so the printed confirmation reflects what was
    // really sent. It parses the body and therefore suits only routes whose requests carry JSON.
    auto echo = [](const test::RecordedRequest& r) {
      json answer = json::parse(r.body);
      answer["id"] = kSquad;
      return test::FakeResponse::Json(200, answer.dump());
    };
    server_.RouteFunc("POST", "/api/squads", echo);
    server_.RouteFunc("PUT", squad_, echo);
    server_.Route("DELETE", squad_, test::FakeResponse::Json(204, ""));
    server_.RouteFunc("POST", squad_ + "/members", echo);
    server_.Route("DELETE", squad_ + "/members", test::FakeResponse::Json(204, ""));
    // The issue is found under ZQT-9 but answers with kIssue, and the evaluation route below
    // exists under kIssue alone. The activity command has to use the resolved ID to reach it.
    server_.Route("GET", std::string("/api/issues/ZQT-9"),
                  test::FakeResponse::Json(200, json{{"id", kIssue}, {"identifier", "ZQT-9"}}.dump()));
    server_.RouteFunc("POST", std::string("/api/issues/") + kIssue + "/squad-evaluated", echo);
  }
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  // Gives null when nothing was recorded. json::parse throws on empty text, so call this after a
  // command whose last request had a body.
  json lastBody() const {
    auto all = server_.Requests();
    return all.empty() ? json() : json::parse(all.back().body);
  }
  // Takes the arguments by value because it puts "squad" in front of them.
  test::CliResult run(std::vector<std::string> args) {
    args.insert(args.begin(), "squad");
    return h_.Run(args);
  }
  const std::string squad_ = std::string("/api/squads/") + kSquad;
  // Declared before the harness, so it is destroyed after it.
  test::FakeServer server_;
  test::CliHarness h_;
};

TEST_F(SquadBinaryTest, ListAndEmptyLists) {
  // An unknown --output value is not an error; it gives the table.
  test::CliResult r = run({"list", "--output", "foo"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Columns are as wide as their longest cell plus two spaces, so the 36-character IDs set the
  // padding of the short "s2" row.
  EXPECT_EQ(r.out, std::string("ID                                    NAME  LEADER ID                             MEMBERS\n") +
                       kSquad + "  Core  " + kLead + "  -\ns2                                    Ops                                         3\n");
  server_.Route("GET", "/api/squads", test::FakeResponse::Json(200, "[]"));
  r = run({"list"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "No squads found.\n");
  // In JSON mode an empty list is printed as data and not replaced by the notice.
  r = run({"list", "--output", "json"});
  EXPECT_EQ(r.out, "[]\n");
  // A list of the wrong shape is a failure, not an empty list.
  server_.Route("GET", "/api/squads", test::FakeResponse::Json(200, R"({"squads":[]})"));
  r = run({"list"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "list squads: decode response: answer is object, expected array\n");
  // The first element is valid and the second is not; the empty stdout below shows that no partial
  // table comes out.
  server_.Route("GET", squad_ + "/members", test::FakeResponse::Json(200, R"([{"member_id":"m"},7])"));
  r = run({"member", "list", kSquad});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "list members: decode response: element 1 is number, expected object\n");
  server_.Route("GET", squad_ + "/members", test::FakeResponse::Json(200, "[]"));
  r = run({"member", "list", kSquad});
  EXPECT_EQ(r.err, "No members found.\n");
}

TEST_F(SquadBinaryTest, GetLines) {
  // Has no description, so the expected text keeps that label with its padding and nothing after
  // it.
  server_.Route("GET", squad_, test::FakeResponse::Json(200, json{{"id", kSquad}, {"name", "Core"}, {"leader_id", kLead},
                                                                   {"created_at", "2026-01-01"}, {"instructions", "Be kind"}}
                                                                  .dump()));
  test::CliResult r = run({"get", kSquad});
  EXPECT_EQ(r.out, std::string("ID:           ") + kSquad + "\nName:         Core\nDescription:  \nLeader ID:    " + kLead +
                       "\nCreated:      2026-01-01\nInstructions: Be kind\n");
}

TEST_F(SquadBinaryTest, CreateAndUpdate) {
  test::CliResult r = run({"create"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "--name is required\n");
  r = run({"create", "--name", "N"});
  EXPECT_EQ(r.err, "--leader is required (agent name or ID)\n");
  // Proves that both flag errors come before the agent lookup, not just before the POST.
  EXPECT_EQ(server_.RequestCount(), 0u);

  // "lead" differs in case and length from "Lead Agent" and still resolves to it. Table output is
  // asked for because create defaults to JSON.
  r = run({"create", "--name", "N", "--leader", "lead", "--output", "table"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The exact comparison also shows that no description key is sent when the flag is absent.
  EXPECT_EQ(lastBody(), (json{{"name", "N"}, {"leader_id", kLead}}));
  EXPECT_EQ(r.out, std::string("Squad created: N (") + kSquad + ")\n");
  r = run({"create", "--name", "N", "--leader", "nobody"});
  EXPECT_EQ(r.err, "resolve leader: no agent found matching \"nobody\"\n");

  // No flags: the client is built first, so a missing server is reported instead.
  test::CliRunOptions noServer;
  noServer.env = {{"KELM_SERVER_URL", ""}};
  r = h_.Run({"squad", "update", kSquad}, noServer);
  EXPECT_EQ(r.exit_code, 1);
  // Only the order of the checks matters here, so the test rules out the "no fields" message
  // without fixing the text of the setup error.
  EXPECT_NE(r.err, "no fields to update; use flags like --name, --description, --instructions, --leader\n");
  // The create calls above left records, which would spoil the zero count that follows.
  server_.ClearRequests();
  r = run({"update", kSquad});
  EXPECT_EQ(r.err, "no fields to update; use flags like --name, --description, --instructions, --leader\n");
  EXPECT_EQ(server_.RequestCount(), 0u);
  // An explicitly empty flag counts as a change, so the field is sent as "".
  r = run({"update", kSquad, "--description", ""});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lastBody(), (json{{"description", ""}}));
  r = run({"update", kSquad, "--leader", kLead, "--avatar-url", "", "--instructions", "I"});
  EXPECT_EQ(lastBody(), (json{{"instructions", "I"}, {"leader_id", kLead}, {"avatar_url", ""}}));
}

TEST_F(SquadBinaryTest, MembersDeleteAndActivity) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each case must fail on its arguments alone. They include a wrong capital, an empty --type that
  // overrides the default, and set-role's own flag name in its message.
  const Case refused[] = {
      {{"member", "add", kSquad}, "--member-id is required\n"},
      {{"member", "add", kSquad, "--member-id", "m", "--type", "Agent"}, "--type must be 'agent' or 'member'\n"},
      {{"member", "remove", kSquad, "--member-id", "m", "--type", ""}, "--type must be 'agent' or 'member'\n"},
      {{"member", "set-role", kSquad, "--member-id", "m", "--member-type", "squad"},
       "--member-type must be 'agent' or 'member'\n"},
      {{"member", "set-role", kSquad, "--member-id", "m"}, "--role is required\n"},
      {{"activity", "ZQT-9", "Action"}, "invalid outcome \"Action\"; valid values: action, no_action, failed\n"},
  };
  for (const Case& c : refused) {
    test::CliResult r = run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // Checked after the whole loop: none of the refused commands reached the server, not even for
  // the issue lookup.
  EXPECT_EQ(server_.RequestCount(), 0u);

  test::CliResult r = run({"member", "add", kSquad, "--member-id", "m1", "--output", "table"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The type and role were not typed, so this pins the defaults "agent" and "member".
  EXPECT_EQ(lastBody(), (json{{"member_type", "agent"}, {"member_id", "m1"}, {"role", "member"}}));
  EXPECT_EQ(r.out, "Member m1 added to squad.\n");

  r = run({"member", "remove", kSquad, "--member-id", "m1", "--type", "member"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The member is missing from the path; the body checked next is what identifies it.
  EXPECT_EQ(requests().back(), "DELETE " + squad_ + "/members");
  EXPECT_EQ(lastBody(), (json{{"member_id", "m1"}, {"member_type", "member"}}));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Member m1 removed from squad.\n");

  r = run({"delete", kSquad});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string("Squad ") + kSquad + " deleted.\n");
  r = run({"delete", kSquad, "--output", "json"});
  // The server answers 204 with no content, so this object comes from the command itself, with its
  // keys in alphabetical order.
  EXPECT_EQ(r.out, std::string("{\n  \"deleted\": true,\n  \"id\": \"") + kSquad + "\"\n}\n");

  r = run({"activity", "ZQT-9", "no_action"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The reason key is present though no --reason was given.
  EXPECT_EQ(lastBody(), (json{{"outcome", "no_action"}, {"reason", ""}}));
  EXPECT_EQ(r.err, "Squad evaluation recorded: no_action (issue ZQT-9)\n");
  EXPECT_EQ(r.out, "");
  r = run({"activity", "ZQT-9", "failed", "--reason", "boom", "--output", "json"});
  EXPECT_EQ(r.err, "Squad evaluation recorded: failed (issue ZQT-9)\n");
  // Parsing the whole of stdout would fail if the confirmation were mixed into it.
  EXPECT_EQ(json::parse(r.out)["reason"], "boom");
}

}  // namespace
}  // namespace cmd_squad_test
}  // namespace kelm::cmd
