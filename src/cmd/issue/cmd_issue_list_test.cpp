/*
 * Runs `kelm issue list` through a harness against a fake server and checks exit codes, output and
 * the queries sent. The fixture points the command at the server and registers default routes; a
 * test sets the list answer with answer(), runs list() and reads the request back with
 * listQueries() or param(). The server's request log grows over a test, so loops that count
 * requests clear it in each round. The conversion of totals is also tested by a direct call.
 */
#include "cmd/issue/cmd_issue_list.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cli_harness.h"
#include "support/fake_server.h"

namespace kelm::cmd {
namespace cmd_issue_list_test {
namespace {

using nlohmann::json;

// These IDs belong to the member Alder and the agent Builder in the routes of SetUp. Tests expect
// names to turn into them in queries and them to turn into names in output.
constexpr const char* kMember = "5e1f0000-0000-4000-8000-00000000000a";
constexpr const char* kAgent = "a9e70000-0000-4000-8000-0000000000b1";

TEST(IssueListPageTest, TotalAsInteger) {
  // Fractions drop towards zero, the largest uint64 and 1e300 stop at INT64_MAX, and -1e300 stops
  // at INT64_MIN. The string "5" is not parsed: like null and an array it gives 0.
  const std::pair<json, int64_t> cases[] = {
      {12.9, 12},       {-3.5, -3},       {json(uint64_t(18446744073709551615u)), INT64_MAX},
      {1e300, INT64_MAX}, {-1e300, INT64_MIN}, {"5", 0},
      {nullptr, 0},     {json::array(), 0}, {130, 130},
  };
  for (const auto& [total, want] : cases) EXPECT_EQ(issueTotalAsInteger(total), want) << total.dump();
}

// Elements are numbered from 0 and carry only an ID and a key, which is enough for the paging
// tests, as the decision looks at how many there are.
json someIssues(int n) {
  json out = json::array();
  for (int i = 0; i < n; ++i) out.push_back({{"id", "i" + std::to_string(i)}, {"identifier", "ZQT-" + std::to_string(i)}});
  return out;
}

// The names differ from the IDs, so a query with p-note shows that "Tags" was resolved. Severity
// is the property with options, Odd has a type the filter refuses to take values for, and Old is
// archived.
json catalog() {
  auto option = [](const char* id, const char* name) { return json{{"id", id}, {"name", name}}; };
  return {{"properties",
           {{{"id", "p-sev"}, {"name", "Severity"}, {"type", "select"},
             {"config", {{"options", {option("o-crit", "Critical"), option("o-min", "Minor")}}}}},
            {{"id", "p-rev"}, {"name", "Reviewer"}, {"type", "actor"}},
            {{"id", "p-est"}, {"name", "Estimate"}, {"type", "number"}},
            {{"id", "p-done"}, {"name", "Done"}, {"type", "checkbox"}},
            {{"id", "p-due"}, {"name", "Due"}, {"type", "date"}},
            {{"id", "p-note"}, {"name", "Tags"}, {"type", "text"}},
            {{"id", "p-link"}, {"name", "Link"}, {"type", "url"}},
            {{"id", "p-odd"}, {"name", "Odd"}, {"type", "formula"}},
            {{"id", "p-old"}, {"name", "Old"}, {"type", "select"}, {"archived", true}}}}};
}

class IssueListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.SetEnv("KELM_SERVER_URL", server_.URL());
    h_.SetEnv("KELM_WORKSPACE_ID", "ws-1");
    // An empty page is the default answer, so a test that looks only at the query need not set
    // one.
    answer({{"issues", json::array()}, {"total", 0}});
    server_.Route("GET", "/api/properties", test::FakeResponse::Json(200, catalog().dump()));
    server_.Route("GET", "/api/workspaces/ws-1/members",
                  test::FakeResponse::Json(200, json::array({{{"user_id", kMember}, {"name", "Alder"}}}).dump()));
    server_.Route("GET", "/api/agents",
                  test::FakeResponse::Json(200, json::array({{{"id", kAgent}, {"name", "Builder"}}}).dump()));
    server_.Route("GET", "/api/squads", test::FakeResponse::Json(200, "[]"));
  }
  // Registering the route again replaces the earlier answer, which lets a loop serve a new page in
  // each round.
  void answer(const json& a) { server_.Route("GET", "/api/issues", test::FakeResponse::Json(200, a.dump())); }

  test::CliResult list(const std::vector<std::string>& flags) {
    std::vector<std::string> args = {"issue", "list"};
    args.insert(args.end(), flags.begin(), flags.end());
    return h_.Run(args);
  }
  // The queries of the list requests made.
  std::vector<std::string> listQueries() const {
    // The queries are returned raw, still encoded and in the order sent, so a test can compare the
    // whole string. param() decodes a single value.
    std::vector<std::string> out;
    for (const auto& r : server_.RequestsTo("/api/issues")) out.push_back(r.raw_query);
    return out;
  }
  // The decoded value of one parameter of the one list request ("<absent>"
  // when not sent).
  std::string param(const std::string& name) const {
    auto qs = listQueries();
    // A test that lists more than once has to clear the log or call this before its second run.
    // EXPECT_EQ doesn't stop the test, so the check for an empty list below is what keeps back()
    // valid.
    EXPECT_EQ(qs.size(), 1u);
    if (qs.empty()) return "";
    // The added "&" lets the first parameter be found like the others, and it keeps a search for
    // "sort" from matching the end of a longer name.
    std::string q = "&" + qs.back();
    size_t at = q.find("&" + name + "=");
    if (at == std::string::npos) return "<absent>";
    // Skips the name and the two characters "&" and "=" around it.
    at += name.size() + 2;
    // For the last parameter find returns npos, and npos minus the start is still longer than what
    // remains, so substr runs to the end.
    std::string raw = q.substr(at, q.find('&', at) - at);
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      // A percent sign and two hex digits become one byte, so "%22" turns into a quote; the extra
      // step of 2 passes over the digits. The bound makes sure that both digits exist.
      if (raw[i] == '%' && i + 2 < raw.size()) {
        out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += raw[i] == '+' ? ' ' : raw[i];
      }
    }
    return out;
  }

  // Declared before the harness and therefore destroyed after it, so the server outlives the
  // harness that talks to it.
  test::FakeServer server_;
  test::CliHarness h_;
};

TEST_F(IssueListTest, PageBoundsBeforeAnyRequest) {
  const std::string limitMsg =
      "--limit must be between 1 and 100 (the server returns at most 100 issues per request); use --offset to page "
      "through more\n";
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"--limit", "0"}, limitMsg},
      {{"--limit", "101"}, limitMsg},
      {{"--offset", "-1"}, "--offset must be zero or greater\n"},
  };
  // The whole of stderr is compared, so the message has to come without any prefix.
  for (const auto& [flags, err] : refused) {
    test::CliResult r = list(flags);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, err);
  }
  // Refused bounds must not cost any request at all, neither the listing nor a lookup.
  EXPECT_EQ(server_.RequestCount(), 0u);
  // Both ends of the allowed range pass, and the extra words show that positional arguments are
  // ignored. The offset is missing from the expected query because its default of 0 is not sent.
  for (const char* limit : {"1", "100"}) {
    server_.ClearRequests();
    test::CliResult r = list({"--limit", limit, "extra", "words"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(listQueries(), std::vector<std::string>{std::string("limit=") + limit + "&workspace_id=ws-1"});
  }
}

TEST_F(IssueListTest, Paging) {
  // The hint is all of stderr for table output. The total is held as JSON text and compared with a
  // dump, so a total of 7.9 has to print as the integer 7 and not as 7.0.
  struct Case {
    int offset;
    json answer;
    std::string hint;
    bool hasMore;
    std::string total;
  };
  // In the first row the total of 50 doesn't exceed the 50 issues, so the full page alone
  // announces another one; the second row is the empty page that follows. A total of "many" is no
  // number and ends up in the same rule as the first row.
  const Case cases[] = {
      {0, {{"issues", someIssues(50)}, {"total", 50}}, "Showing issues 1-50. Next page: --offset 50\n", true, "50"},
      {50, {{"issues", json::array()}, {"total", 50}}, "No issues at --offset 50 (50 total).\n", false, "50"},
      {40, {{"issues", someIssues(20)}, {"total", 130}}, "Showing 41-60 of 130 issues. Next page: --offset 60\n",
       true, "130"},
      {40, {{"issues", someIssues(20)}}, "Showing issues 41-60.\n", false, "0"},
      {0, {{"issues", someIssues(3)}}, "", false, "0"},
      {10, {{"issues", nullptr}}, "No issues at --offset 10.\n", false, "0"},
      {0, {{"issues", someIssues(50)}, {"total", "many"}}, "Showing issues 1-50. Next page: --offset 50\n", true, "0"},
      {0, {{"issues", someIssues(1)}, {"total", 1e300}},
       "Showing 1-1 of 9223372036854775807 issues. Next page: --offset 1\n", true, "9223372036854775807"},
      {0, {{"issues", someIssues(2)}, {"total", 7.9}}, "Showing 1-2 of 7 issues. Next page: --offset 2\n", true, "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.dump().substr(0, 80) + " offset " + std::to_string(c.offset));
    answer(c.answer);
    test::CliResult r = list({"--offset", std::to_string(c.offset)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, c.hint);
    // The same page as JSON must leave stderr empty, because has_more carries what the hint says
    // for the table.
    r = list({"--offset", std::to_string(c.offset), "--output", "json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    json doc = json::parse(r.out);
    EXPECT_EQ(doc["has_more"], c.hasMore);
    EXPECT_EQ(doc["total"].dump(), c.total);
    EXPECT_EQ(doc["offset"], c.offset);
    EXPECT_EQ(doc["limit"], 50);
    // Members in their fixed order; "issues" null when the answer had none.
    size_t i = r.out.find("\"issues\""), t = r.out.find("\"total\""), h = r.out.find("\"has_more\"");
    // The order is checked on the raw text, because json sorts the members of an object by name
    // when parsing and would hide it.
    EXPECT_TRUE(i < t && t < h) << r.out;
  }
  // With no "issues" member the list prints as null rather than as an empty array, while the total
  // of 3 is still shown.
  answer({{"total", 3}});
  test::CliResult r = list({"--output", "json"});
  EXPECT_EQ(r.out, "{\n  \"issues\": null,\n  \"total\": 3,\n  \"limit\": 50,\n  \"offset\": 0,\n  \"has_more\": false\n}\n");
}

// Near the largest offset the positions and the next offset would leave the
// signed 64-bit range: the page is reported as the last one, not as a
// negative range with a negative next offset.
TEST_F(IssueListTest, PagingAtTheLargestOffset) {
  // This is INT64_MAX, the largest value an offset can hold.
  const std::string kMax = "9223372036854775807";
  struct Case {
    std::string offset;
    std::string limit;
    json answer;
    std::string hint;
    bool hasMore;
  };
  // At the largest offset a full page of one is still the last, since the next offset wouldn't
  // fit. From one below it, two rows overshoot as well, but a single row leads exactly to the
  // largest offset, so that page still announces a next one.
  const Case cases[] = {
      {kMax, "1", {{"issues", someIssues(1)}}, "Showing issues 9223372036854775808-9223372036854775808.\n", false},
      {kMax, "1", {{"issues", someIssues(1)}, {"total", 1e300}},
       "Showing 9223372036854775808-9223372036854775808 of 9223372036854775807 issues.\n", false},
      {"9223372036854775806", "2", {{"issues", someIssues(2)}},
       "Showing issues 9223372036854775807-9223372036854775808.\n", false},
      {"9223372036854775806", "1", {{"issues", someIssues(1)}},
       "Showing issues 9223372036854775807-9223372036854775807. Next page: --offset 9223372036854775807\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset + " limit " + c.limit + " " + c.answer.dump().substr(0, 60));
    answer(c.answer);
    test::CliResult r = list({"--offset", c.offset, "--limit", c.limit});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, c.hint);
    r = list({"--offset", c.offset, "--limit", c.limit, "--output", "json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["has_more"], c.hasMore);
  }
}

TEST_F(IssueListTest, QueryAndRefusals) {
  // "builder" in lower case finds the agent Builder, "DESC" goes out in lower case, and the space
  // at the end of "Weird " is kept and encoded as a plus sign.
  test::CliResult r = list({"--status", "Weird ", "--priority", "X", "--direction", "DESC", "--sort", "created_at",
                            "--offset", "5", "--limit", "7", "--assignee", "builder"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The parameters are expected in order of name, whatever the order of the flags.
  EXPECT_EQ(listQueries().at(0),
            std::string("assignee_id=") + kAgent +
                "&direction=desc&limit=7&offset=5&priority=X&sort=created_at&status=Weird+&workspace_id=ws-1");

  const std::string columns = "title, created_at, start_date, due_date, priority";
  // The columns listed here leave out position, which can't take a direction. The refusal of an
  // unknown --sort below puts position in front of the same list.
  const std::string needsSort = "--direction requires --sort to be one of " + columns +
                                ", or a property:<name-or-id> sort; position (the default manual board order) is "
                                "always ascending\n";
  // The row with "ID" asks for a table, which shows that field names are checked even where they
  // have no effect. An empty message marks the row that is compared by its beginning only.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"--direction", "asc"}, needsSort},
      {{"--direction", "asc", "--sort", "position"}, needsSort},
      {{"--direction", "up"}, "invalid --direction \"up\"; valid values: asc, desc\n"},
      {{"--sort", "Title"},
       "invalid --sort \"Title\"; valid values: position, " + columns +
           ", or property:<name-or-id> for a custom property\n"},
      {{"--fields", "ID", "--output", "table"},
       "invalid --fields value \"ID\"; valid values: id, workspace_id, number, identifier, title, description, status, "
       "status_category, status_name, priority, assignee_type, assignee_id, creator_type, creator_id, parent_issue_id, "
       "duplicate_of, project_id, position, stage, start_date, due_date, created_at, updated_at, revision, "
       "last_activity_at, metadata, properties, labels\n"},
      {{"--fields", "id,,title"}, ""},  // the empty piece; message checked by prefix below
      {{"--fields", "id", "--resolve-properties", "--output", "json"},
       "--resolve-properties needs the properties field, but --fields does not include it; add properties to --fields "
       "or drop --resolve-properties\n"},
      {{"--assignee", "x", "--assignee-id", kAgent}, "resolve assignee: --assignee and --assignee-id are mutually "
                                                     "exclusive\n"},
  };
  // The accepted run above has left requests in the log, so it is cleared here for the count at
  // the end to cover the refusals alone.
  server_.ClearRequests();
  for (const auto& [flags, err] : refused) {
    SCOPED_TRACE(testing::PrintToString(flags));
    r = list(flags);
    EXPECT_EQ(r.exit_code, 1);
    if (err.empty()) {
      EXPECT_TRUE(r.err.starts_with("invalid --fields value \"\"; valid values: id, ")) << r.err;
    } else {
      EXPECT_EQ(r.err, err);
    }
    EXPECT_EQ(r.out, "");
  }
  // None of these refusals needs an answer from the server, so not even a lookup may have gone
  // out.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(IssueListTest, FieldsAndFilters) {
  // The list mixes an issue with a string and a number, so pruning and the table both meet
  // elements that are not objects.
  answer({{"issues",
           {{{"id", "i1"}, {"title", "T"}, {"status", "todo"}, {"properties", json::object()}}, "stray", 7}},
          {"total", 3}});
  test::CliResult r = list({"--fields", "id, title", "--output", "json", "--metadata", "a=1,b=x", "--property",
                            "Tags=x,y"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The issue loses its status and properties, while "stray" and 7 come through unchanged.
  EXPECT_EQ(json::parse(r.out)["issues"], json({{{"id", "i1"}, {"title", "T"}}, "stray", 7}));
  // The comma splits --metadata into two keys, with 1 read as a number and x as a string. In
  // --property it stays part of the single value. Both are read before the second run, because
  // param() expects one list request.
  EXPECT_EQ(param("metadata"), R"({"a":1,"b":"x"})");
  EXPECT_EQ(param("properties"), R"({"p-note":["x,y"]})");

  // With the same fields the table is still printed, non-objects skipped.
  r = list({"--fields", "id, title"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The status still shows although --fields left it out, and KEY falls back to the ID because the
  // issue has no identifier.
  EXPECT_EQ(r.out, "KEY  TITLE  STATUS  PRIORITY  ASSIGNEE  START DATE  DUE DATE\ni1   T      todo                                    \n");
}

TEST_F(IssueListTest, PropertyFilters) {
  struct Case {
    std::vector<std::string> values;
    std::string param;  // the properties parameter; empty: refused with err
    std::string err;
  };
  // Values of one property gather in one array, and a name and an ID for the same option collapse
  // into one entry. Spaces around a number, date or URL are trimmed, but text keeps them. A name
  // is trimmed too, while " p-sev " is not accepted as an ID. The overlong values are one
  // character above their limits, and 2023-02-29 fails because 2023 is no leap year.
  const Case cases[] = {
      {{"Severity=Critical", "severity= minor"}, R"({"p-sev":["o-crit","o-min"]})", ""},
      {{"Severity=Critical", "Severity=o-crit", "Estimate=2"}, R"({"p-est":["2"],"p-sev":["o-crit"]})", ""},
      {{"Done= __none__ ", "Odd=__none__"}, R"({"p-done":["__none__"],"p-odd":["__none__"]})", ""},
      {{"Estimate= 3.50 ", "Tags=  hi  ", "Due=2024-02-29", "Link= HTTPS://x.io/a "},
       R"({"p-due":["2024-02-29"],"p-est":["3.50"],"p-link":["HTTPS://x.io/a"],"p-note":["  hi  "]})", ""},
      {{"Reviewer=alder"}, std::string(R"({"p-rev":["member:)") + kMember + R"("]})", ""},
      {{" Severity =Critical"}, R"({"p-sev":["o-crit"]})", ""},
      {{"Priority>=3"}, "",
       "--property \"Priority>=3\": comparison operators are not supported yet; only \"Name=Value\" is accepted"},
      {{"Estimate!=3"}, "",
       "--property \"Estimate!=3\": comparison operators are not supported yet; only \"Name=Value\" is accepted"},
      {{"Estimate=  "}, "",
       "--property Estimate: value cannot be empty (use __none__ to match issues where the property is unset)"},
      {{"Estimate"}, "", "--property \"Estimate\" must be in \"Name=Value\" form"},
      {{" =3"}, "", "--property \" =3\" must be in \"Name=Value\" form"},
      {{"Estimate=Inf"}, "", "--property Estimate: value \"Inf\" is not a finite number"},
      {{"Estimate=NaN"}, "", "--property Estimate: value \"NaN\" is not a finite number"},
      {{"Estimate=1e999"}, "", "--property Estimate: value \"1e999\" is not a valid number"},
      {{"Estimate=3x"}, "", "--property Estimate: value \"3x\" is not a valid number"},
      {{"Due=2023-02-29"}, "", "--property Due: value \"2023-02-29\" is not a date in YYYY-MM-DD form"},
      {{"Link=ftp://x"}, "", "--property Link: value \"ftp://x\" is not an http(s) URL"},
      {{"Link=" + std::string(2049, 'a')}, "", "--property Link: value must be 2048 characters or fewer"},
      {{"Tags=" + std::string(2001, 'a')}, "", "--property Tags: value must be 2000 characters or fewer"},
      {{"Done=yes"}, "", "--property Done: value \"yes\" is not a valid bool (expected true or false)"},
      {{"Odd=1"}, "",
       "--property Odd: this CLI does not know how to filter formula properties; update with `kelm update`, or use "
       "the __none__ unset filter"},
      {{"Old=x"}, "",
       "property \"Old\" is archived; archived properties are hidden from filtering (matching the web UI) \u2014 "
       "restore it with `kelm property unarchive` if you need it"},
      {{"Severity=Major"}, "", "option \"Major\" not found on property \"Severity\"; valid options: "},
      {{" p-sev =Critical"}, "", "property \" p-sev \" not found; available: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.values).substr(0, 120));
    // Each round needs a fresh log, both for param() and for the counts of requests below.
    server_.ClearRequests();
    std::vector<std::string> flags;
    for (const auto& v : c.values) flags.insert(flags.end(), {"--property", v});
    test::CliResult r = list(flags);
    // Refusals are compared by their beginning, since the expected texts leave out the line end
    // and, for unknown names, the list of choices.
    if (c.param.empty()) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
      EXPECT_EQ(listQueries().size(), 0u);
    } else {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(param("properties"), c.param);
    }
    // The catalog is fetched once even for a malformed flag such as "Estimate", because
    // runIssueList loads it before it parses the property filters.
    EXPECT_EQ(server_.RequestsTo("/api/properties").size(), 1u);
  }
}

TEST_F(IssueListTest, PropertySort) {
  struct Case {
    std::string sort;
    std::string err;  // empty: sent
  };
  // A property can be given by name or by ID. Checkbox and actor types and archived properties are
  // refused by the client, each with its own message.
  const Case cases[] = {
      {"property:Severity", ""},
      {"property:p-est", ""},
      {"property:Done",
       "checkbox property \"Done\" has no server-side sort order; sortable property types: select, number, date, "
       "text, url\n"},
      {"property:Reviewer",
       "actor property \"Reviewer\" has no server-side sort order; sortable property types: select, number, date, "
       "text, url\n"},
      {"property:Old",
       "property \"Old\" is archived and the server would fall back to position order; restore it first with `kelm "
       "property unarchive`\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sort);
    server_.ClearRequests();
    // "Desc" shows that a property sort allows a direction in any case. For the refused sorts the
    // sort error appears, as the sort is checked before the direction.
    test::CliResult r = list({"--sort", c.sort, "--direction", "Desc"});
    if (c.err.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      // Whether the flag held a name or an ID, the ID is what gets sent.
      EXPECT_EQ(param("sort"), c.sort == "property:Severity" ? "property:p-sev" : "property:p-est");
      EXPECT_EQ(param("direction"), "desc");
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(listQueries().size(), 0u);
    }
  }
}

TEST_F(IssueListTest, OneCatalogAndMemberListPerRun) {
  answer({{"issues",
           {{{"id", "i1"}, {"identifier", "ZQT-1"}, {"properties", {{"p-rev", std::string("member:") + kMember}}}}}},
          {"total", 1}});
  // Filter, sort and displayed rows all need the catalog, and the filter by Alder and the display
  // of the reviewer both need the member list. One fetch of each has to serve them all.
  test::CliResult r =
      list({"--property", "Reviewer=Alder", "--sort", "property:Severity", "--resolve-properties", "--output", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(server_.RequestsTo("/api/properties").size(), 1u);
  EXPECT_EQ(server_.RequestsTo("/api/workspaces/ws-1/members").size(), 1u);
  // The stored map of IDs has become an array of rows, in which "member:" and the ID show as the
  // member's name.
  json row = json::parse(r.out)["issues"][0]["properties"][0];
  EXPECT_EQ(row["name"], "Reviewer");
  EXPECT_EQ(row["display"], "Alder");

  // Without filters the catalog is fetched only for the values to show.
  server_.ClearRequests();
  // No filter or sort loads the catalog here, so the single fetch comes from building the rows.
  r = list({"--resolve-properties", "--output", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(server_.RequestsTo("/api/properties").size(), 1u);
}

TEST_F(IssueListTest, Table) {
  // The first start date carries a time that has to be cut off, while the due date is already a
  // bare date. The second issue lacks title, status, priority and dates, so its cells must come
  // out empty without shifting the columns.
  answer({{"issues",
           {{{"id", "0b6a3c2e-7d41-4f5a-9b1e-2c3d4e5f6a7b"},
             {"identifier", "ZQT-1"},
             {"title", "Fix"},
             {"status", "todo"},
             {"priority", "high"},
             {"assignee_type", "agent"},
             {"assignee_id", kAgent},
             {"start_date", "2026-01-02T00:00:00Z"},
             {"due_date", "2026-03-04"}},
            {{"id", "i2"}, {"identifier", "ZQT-2"}, {"assignee_type", "member"}, {"assignee_id", kMember}}}}});
  test::CliResult r = list({"--full-id"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The ID column follows the key and is as wide as the longest ID. The second row ends in spaces
  // because its empty start date is padded, while the last column is not.
  EXPECT_EQ(r.out,
            "KEY    ID                                    TITLE  STATUS  PRIORITY  ASSIGNEE       START DATE  DUE DATE\n"
            "ZQT-1  0b6a3c2e-7d41-4f5a-9b1e-2c3d4e5f6a7b  Fix    todo    high      agent:Builder  2026-01-02  2026-03-04\n"
            "ZQT-2  i2                                                             member:Alder               \n");
  // One lookup of each list for the whole table.
  EXPECT_EQ(server_.RequestsTo("/api/agents").size(), 1u);
  EXPECT_EQ(server_.RequestsTo("/api/workspaces/ws-1/members").size(), 1u);
}

}  // namespace
}  // namespace cmd_issue_list_test
}  // namespace kelm::cmd
