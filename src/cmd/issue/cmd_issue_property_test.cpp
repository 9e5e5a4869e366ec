/*
 * Checks the property commands and the resolved form of issue get by running the command line
 * against a fake HTTP server, then calls the create-time builder directly in process. Both
 * fixtures serve the same catalog, so expected row order and error lists follow from one
 * definition. The server records requests, and tests clear that record before counting calls or
 * comparing bodies. The PUT route echoes the value it got, which lets a set command print a table
 * without any stored state.
 */
#include "cmd/issue/cmd_issue_property.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cli_harness.h"
#include "support/fake_server.h"

namespace kelm::cmd {
namespace cmd_issue_property_test {
namespace {

using nlohmann::json;

constexpr const char* kIssueID = "0b6a3c2e-7d41-4f5a-9b1e-2c3d4e5f6a7b";
// The two ids differ in their last digit alone, so a mixed-up lookup shows. The hex letters matter
// as well: the upper-case spelling of this one must go out in lower case.
constexpr const char* kMember = "5e1f0000-0000-4000-8000-00000000000a";
constexpr const char* kOther = "5e1f0000-0000-4000-8000-00000000000b";

json option(const char* id, const char* name) { return {{"id", id}, {"name", name}, {"color", "#fff"}}; }

// The order counts, because rows and the "available" list in errors follow it. "Old" is there for
// the archived check, and "Score>" for a name that ends in a filter operator. Reviewer and the
// definitions after it have no config, so they also cover definitions without options.
json catalog() {
  return {{"properties",
           {{{"id", "p-sev"}, {"name", "Severity"}, {"type", "select"},
             {"config", {{"options", {option("o-crit", "Critical"), option("o-min", "Minor")}}}}},
            {{"id", "p-plat"}, {"name", "Platforms"}, {"type", "multi_select"},
             {"config", {{"options", {option("o-ios", "iOS"), option("o-and", "Android")}}}}},
            {{"id", "p-rev"}, {"name", "Reviewer"}, {"type", "actor"}},
            {{"id", "p-team"}, {"name", "Team"}, {"type", "multi_actor"}},
            {{"id", "p-est"}, {"name", "Estimate"}, {"type", "number"}},
            {{"id", "p-done"}, {"name", "Done"}, {"type", "checkbox"}},
            {{"id", "p-due"}, {"name", "Due"}, {"type", "date"}},
            {{"id", "p-note"}, {"name", "Note"}, {"type", "text"}},
            {{"id", "p-old"}, {"name", "Old"}, {"type", "text"}, {"archived", true}},
            {{"id", "p-gt"}, {"name", "Score>"}, {"type", "number"}}}}};
}

class IssuePropertyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.SetEnv("KELM_SERVER_URL", server_.URL());
    h_.SetEnv("KELM_WORKSPACE_ID", "ws-1");
    server_.Route("GET", "/api/properties", test::FakeResponse::Json(200, catalog().dump()));
    // Saffron has no e-mail, so she can be found by id or name alone; Alder can also be found by
    // e-mail.
    server_.Route("GET", "/api/workspaces/ws-1/members",
                  test::FakeResponse::Json(200, json::array({{{"user_id", kMember}, {"name", "Alder"},
                                                              {"email", "alder@x.io"}},
                                                             {{"user_id", kOther}, {"name", "Saffron"}}})
                                                    .dump()));
    setIssue(json::object());
    // Must be set before the PUT route that uses it. Tests also cut it from recorded paths, which
    // leaves the bare property id.
    base_ = std::string("/api/issues/") + kIssueID + "/properties/";
    server_.RoutePrefix("PUT", base_, [](const test::RecordedRequest& r) {
      // The answer echoes the stored value under the property's id.
      std::string id = r.path.substr(r.path.rfind('/') + 1);
      // Parsing may round a long number, but that touches just the echoed answer. The tests
      // compare the recorded request body, which stays as it was sent.
      json value = json::parse(r.body)["value"];
      return test::FakeResponse::Json(200, json{{"properties", {{id, value}}}}.dump());
    });
  }
  // Serves the same issue under its key and its id, so a command may ask for either. Calling it
  // again in a test replaces both answers.
  void setIssue(const json& properties) {
    json issue = {{"id", kIssueID}, {"identifier", "ZQT-1"}, {"title", "t"}, {"properties", properties}};
    server_.Route("GET", "/api/issues/ZQT-1", test::FakeResponse::Json(200, issue.dump()));
    server_.Route("GET", std::string("/api/issues/") + kIssueID, test::FakeResponse::Json(200, issue.dump()));
  }
  size_t count(const std::string& path) const { return server_.RequestsTo(path).size(); }

  test::FakeServer server_;
  test::CliHarness h_;
  std::string base_;
};

TEST_F(IssuePropertyTest, SetEncodesByType) {
  const std::string memberRef = std::string("member:") + kMember;
  struct Case {
    std::vector<std::string> flags;
    std::string put;   // the PUT's path suffix and body; empty: nothing sent
    std::string err;
    size_t members;    // member list requests
  };
  // Refused cases leave put empty and give the exact error text. "+1" reads as a float and is
  // stopped later by the JSON check, hence its "set property: json:" prefix, while "True" already
  // fails in the encoder. The Team case resolves two members and prints their names, yet expects a
  // single member request.
  const Case cases[] = {
      {{"--name", "severity", "--value", "cRITICAL"}, R"(p-sev {"value":"o-crit"})", "", 0},
      {{"--name", "Platforms", "--value", "iOS,Android"}, R"(p-plat {"value":["o-ios","o-and"]})", "", 0},
      {{"--name", "Platforms", "--value", "iOS,ios"}, R"(p-plat {"value":["o-ios","o-ios"]})", "", 0},
      {{"--name", "Platforms", "--value", ", ,  ,"}, "", "--value must list at least one option; valid options: iOS, Android\n", 0},
      {{"--name", "Severity", "--value", "Blocker"}, "",
       "option \"Blocker\" not found on property \"Severity\"; valid options: Critical, Minor\n", 0},
      {{"--name", "Estimate", "--value", "+1"}, "", "set property: json: invalid value \"+1\" in request body\n", 0},
      {{"--name", "Estimate", "--value", "3.50"}, R"(p-est {"value":3.50})", "", 0},
      {{"--name", "Done", "--value", "True"}, "", "value \"True\" is not a valid bool (expected true or false)\n", 0},
      {{"--name", "Reviewer", "--value", "member:not-a-uuid"}, "", "actor id in \"member:not-a-uuid\" must be a UUID\n", 0},
      {{"--name", "Reviewer", "--value", std::string("member:") + "5E1F0000-0000-4000-8000-00000000000A"},
       R"(p-rev {"value":")" + memberRef + R"("})", "", 1},  // the one request names the stored member
      {{"--name", "Reviewer", "--value", std::string("agent:") + kMember}, "",
       std::string("no member found matching \"agent:") + kMember + "\"\n", 1},
      {{"--name", "Team", "--value", "alder@x.io, Saff"},
       std::string(R"(p-team {"value":[")") + memberRef + R"(","member:)" + kOther + R"("]})", "", 1},
      {{"--name", "Note"}, "", "--value is required\n", 0},
      {{"--name", "Note", "--value", ""}, R"(p-note {"value":""})", "", 0},
      {{"--value", "x"}, "", "--name is required\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    // The record runs on across commands, so without this the counts of earlier cases would add
    // up.
    server_.ClearRequests();
    std::vector<std::string> args = {"issue", "property", "set", "ZQT-1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    test::CliResult r = h_.Run(args);
    EXPECT_EQ(count("/api/workspaces/ws-1/members"), c.members);
    std::vector<std::string> puts;
    for (const auto& req : server_.Requests()) {
      // Path suffix and body are joined into one text, such as p-sev {"value":"o-crit"}, so that
      // one comparison covers both.
      if (req.method == "PUT") puts.push_back(req.path.substr(base_.size()) + " " + req.body);
    }
    // A refusal must leave no trace: exit code 1, nothing on standard output and no PUT.
    if (c.put.empty()) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(puts.empty());
    } else {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(puts, std::vector<std::string>{c.put});
    }
  }
}

// The value goes out as the text that was checked: a round trip through a
// double would turn 24 digits into 1.2345678901234569e+23 and 3.50 into 3.5.
TEST_F(IssuePropertyTest, SetSendsTheCheckedTextUnchanged) {
  struct Case {
    const char* name;
    std::string value;
    std::string sent;  // the JSON value in the body; empty: refused, nothing sent
    std::string err;
  };
  const Case cases[] = {
      {"Estimate", "123456789012345678901234", "123456789012345678901234", ""},
      {"Estimate", "-9223372036854775809", "-9223372036854775809", ""},
      {"Estimate", "18446744073709551616", "18446744073709551616", ""},
      {"Estimate", "0.1000000000000000055511151231257827", "0.1000000000000000055511151231257827", ""},
      {"Estimate", "-0", "-0", ""},
      {"Estimate", "1E+2", "1E+2", ""},
      {"Estimate", "2.50e-3", "2.50e-3", ""},
      {"Estimate", "1e400", "", "value \"1e400\" is not a valid number\n"},
      {"Done", "true", "true", ""},
      {"Note", "a \"q\" <b> \u00e9", std::string(R"("a \"q\" \u003cb\u003e )") + "\u00e9\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    server_.ClearRequests();
    test::CliResult r = h_.Run({"issue", "property", "set", "ZQT-1", "--name", c.name, "--value", c.value});
    std::vector<std::string> bodies;
    for (const auto& req : server_.Requests()) {
      if (req.method == "PUT") bodies.push_back(req.body);
    }
    if (c.sent.empty()) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, c.err);
      EXPECT_TRUE(bodies.empty());
    } else {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      // Compared as text, because once parsed 3.50 and 3.5 would be equal and a changed spelling
      // would pass.
      EXPECT_EQ(bodies, std::vector<std::string>{R"({"value":)" + c.sent + "}"});
    }
  }
}

TEST_F(IssuePropertyTest, ActorNamesNeedAWorkspace) {
  test::CliRunOptions o;
  // Overrides the fixture's workspace with an empty one for these runs.
  o.env = {{"KELM_WORKSPACE_ID", ""}};
  test::CliResult r = h_.Run({"issue", "property", "set", kIssueID, "--name", "Reviewer", "--value", "Alder"}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "failed to resolve assignee: workspace ID is required to resolve members; use --workspace-id or set "
            "KELM_WORKSPACE_ID\n");
  // The id form needs no member list.
  r = h_.Run({"issue", "property", "set", kIssueID, "--name", "Reviewer", "--value", std::string("member:") + kMember},
             o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The value column is as wide as "member:" plus a 36-character id, 43 in all. After the five
  // letters of VALUE come 38 spaces of padding and 2 between columns. The stored reference is
  // shown, not "Alder", since no name table is loaded without a workspace.
  EXPECT_EQ(r.out, std::string("NAME      VALUE") + std::string(43 - 5 + 2, ' ') + "TYPE\n" + "Reviewer  member:" +
                       kMember + "  actor\n");
}

TEST_F(IssuePropertyTest, ListShowsNames) {
  test::CliResult r = h_.Run({"issue", "property", "list", "ZQT-1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // An issue without values prints the header line alone, and [] in JSON.
  EXPECT_EQ(r.out, "NAME  VALUE  TYPE\n");
  r = h_.Run({"issue", "property", "list", "ZQT-1", "--output", "json"});
  EXPECT_EQ(r.out, "[]\n");

  // Each entry has its own edge: "o-gone" is no option of Severity and shows as its id, 7 is a
  // list element that is no string, 1e21 must print with all its digits, and p-unknown has no
  // definition and gives no row. The keys are out of catalog order, while the expected table
  // follows the catalog.
  setIssue({{"p-rev", std::string("member:") + kMember},
            {"p-done", false},
            {"p-sev", "o-gone"},
            {"p-plat", {"o-and", "o-ios", 7}},
            {"p-est", 1e21},
            {"p-unknown", 1}});
  server_.ClearRequests();
  r = h_.Run({"issue", "property", "list", "ZQT-1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "NAME       VALUE                   TYPE\n"
            "Severity   o-gone                  select\n"
            "Platforms  Android, iOS, 7         multi_select\n"
            "Reviewer   Alder                   actor\n"
            "Estimate   1000000000000000000000  number\n"
            "Done       \u2717                       checkbox\n");
  EXPECT_EQ(count("/api/workspaces/ws-1/members"), 1u);

  r = h_.Run({"issue", "property", "list", "ZQT-1", "--output", "json"});
  json rows = json::parse(r.out);
  // Six values are stored and five come back, since p-unknown is passed over. The assertion also
  // guards the index used next.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[1], (json{{"property_id", "p-plat"}, {"name", "Platforms"}, {"type", "multi_select"},
                           {"value", {"o-and", "o-ios", 7}}, {"display", "Android, iOS, 7"},
                           {"display_values", {"Android", "iOS", "7"}}}));
  // Looks at the raw text because parsing into json sorts the members, which would lose the order
  // being checked.
  EXPECT_EQ(r.out.substr(0, 60), "[\n  {\n    \"property_id\": \"p-sev\",\n    \"name\": \"Severity\",\n  ");

  // A failed member lookup leaves references as stored.
  server_.Route("GET", "/api/workspaces/ws-1/members", test::FakeResponse::Json(403, R"({"error":"no"})"));
  // The command must still succeed: printBag treats names as optional, unlike the set command,
  // which needs them to resolve a typed name.
  r = h_.Run({"issue", "property", "list", "ZQT-1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find(std::string("Reviewer   member:") + kMember), std::string::npos) << r.out;
}

TEST_F(IssuePropertyTest, Unset) {
  server_.Route("DELETE", base_ + "p-sev", test::FakeResponse::Json(204, ""));
  test::CliResult r = h_.Run({"issue", "property", "unset", "ZQT-1", "--name", "severity"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Property \"Severity\" unset.\n");
  // The same property is now given by id and reaches the same path, so the count below is two.
  r = h_.Run({"issue", "property", "unset", "ZQT-1", "--name", "p-sev", "--output", "json"});
  EXPECT_EQ(r.out, "{\n  \"deleted\": true\n}\n");
  EXPECT_EQ(count(base_ + "p-sev"), 2u);
}

TEST_F(IssuePropertyTest, GetResolvesProperties) {
  // By key p-done sorts before p-rev, but the expected rows have Reviewer first, which proves that
  // the catalog sets the order.
  setIssue({{"p-done", true}, {"p-rev", std::string("member:") + kOther}});
  server_.ClearRequests();
  test::CliResult r = h_.Run({"issue", "get", "ZQT-1", "--resolve-properties"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  json got = json::parse(r.out);
  EXPECT_EQ(got["properties"],
            json::parse(std::string(R"([{"property_id":"p-rev","name":"Reviewer","type":"actor","value":"member:)") +
                        kOther + R"(","display":"Saffron"},)" +
                        R"({"property_id":"p-done","name":"Done","type":"checkbox","value":true,"display":"✓"}])"));
  EXPECT_EQ(got["title"], "t");
  // One catalog and one member request are enough for the whole command, although it both checks
  // ids and shows names.
  EXPECT_EQ(count("/api/properties"), 1u);
  EXPECT_EQ(count("/api/workspaces/ws-1/members"), 1u);
  // Rows keep their member order inside the sorted issue.
  EXPECT_NE(r.out.find("\"property_id\": \"p-rev\",\n      \"name\": \"Reviewer\",\n      \"type\""),
            std::string::npos)
      << r.out;

  r = h_.Run({"issue", "get", "ZQT-1", "--resolve-properties", "--output", "table"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("KEY    TITLE")) << r.out;

  // Two unknown ids around a known one: the error lists both, sorted, and the known value does not
  // get the issue printed in part.
  setIssue({{"p-zz", 1}, {"p-done", true}, {"p-aa", 2}});
  r = h_.Run({"issue", "get", "ZQT-1", "--resolve-properties"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "resolve properties: ZQT-1 has values for property definitions missing from the catalog (p-aa, p-zz); "
            "re-run to fetch a current catalog\n");

  // An array where the map belongs is refused by its JSON kind, and the message names the issue by
  // its key.
  json issue = {{"id", kIssueID}, {"identifier", "ZQT-1"}, {"properties", json::array()}};
  server_.Route("GET", "/api/issues/ZQT-1", test::FakeResponse::Json(200, issue.dump()));
  server_.Route("GET", std::string("/api/issues/") + kIssueID, test::FakeResponse::Json(200, issue.dump()));
  r = h_.Run({"issue", "get", "ZQT-1", "--resolve-properties"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "resolve properties: ZQT-1: properties is array, expected an object\n");
}

// ---- the properties of issue create, in-process ----

class CreatePropertiesTest : public ::testing::Test {
 protected:
  // No member route is set up, because none of the entries below uses an actor property.
  void SetUp() override {
    server_.Route("GET", "/api/properties", test::FakeResponse::Json(200, catalog().dump()));
    client_ = cli::NewAPIClient(server_.URL(), "ws-1", "");
  }
  Result<std::map<std::string, std::string>> build(const std::vector<std::string>& entries) {
    return buildIssueCreateProperties(Background(), client_, entries);
  }
  test::FakeServer server_;
  cli::APIClient client_;
};

TEST_F(CreatePropertiesTest, EntriesAreCheckedOneByOne) {
  struct Case {
    std::vector<std::string> entries;
    std::string err;  // empty: accepted
  };
  // Each case ends at a different check. "Score>=5" is cut at "=" and fails on the ">" left in the
  // key. "Due= 2026-01-01" keeps its leading space, so the validator refuses the date, and "+1"
  // passes the float check but is not JSON. "p-sev=Minor" fails as a repeat because both entries
  // lead to one definition.
  const Case cases[] = {
      {{"Score>=5"},
       "--property \"Score>=5\": filter comparison operators are not valid when creating an issue; use a property "
       "UUID if its name ends with that character"},
      {{"Severity=Critical", "p-sev=Minor"}, "property \"Severity\" was provided more than once"},
      {{"Severity=__none__"},
       "--property Severity: __none__ is a list-filter value and cannot unset a property during create"},
      {{"Severity=  "}, "--property Severity: value cannot be empty"},
      {{"Old=x"}, "property \"Old\" is archived and cannot receive new values"},
      {{"Due= 2026-01-01"}, "--property Due: value must be a date string in YYYY-MM-DD format"},
      {{"Estimate=+1"}, "--property Estimate: value must be valid JSON: invalid character '+' looking for beginning of value"},
      {{"=x"}, "--property \"=x\" must be in \"Name=Value\" form"},
      {{"Nope=1"}, "property \"Nope\" not found; available: Severity, Platforms, Reviewer, Team, Estimate, Done, Due, "
                   "Note, Old, Score>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.entries));
    auto got = build(c.entries);
    // Has to stop the test on a mismatch, since the next line reads an error that a success does
    // not hold.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.err);
  }

  // "p-gt" reaches the property whose name ends in ">". The expected map holds the validator's
  // spelling: the options come back in definition order with the second Android gone, and 1e3
  // reads 1000. The note keeps its spaces, and 2028-02-29 is a real date because 2028 is a leap
  // year.
  auto ok = build({"p-gt=5", "Platforms=Android,iOS,Android", "Due=2028-02-29", "Note= a ", "Estimate=1e3"});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, (std::map<std::string, std::string>{{"p-gt", "5"},
                                                       {"p-plat", R"(["o-ios","o-and"])"},
                                                       {"p-due", R"("2028-02-29")"},
                                                       {"p-note", R"(" a ")"},
                                                       {"p-est", "1000"}}));
  // No entries is a success with an empty map, not an error.
  auto none = build({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace cmd_issue_property_test
}  // namespace kelm::cmd
