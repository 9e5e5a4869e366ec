/*
 * Checks the label helpers directly and then the `label` and `issue label` commands as a user
 * would run them. The command tests run the CLI through a harness pointed at a fake HTTP server,
 * and compare exit code, printed text and the exact requests sent. Each test gets a fresh fixture
 * with default routes, which it may replace or extend. Request counts matter as much as output,
 * since they show which faults are found before anything is sent and which references need a
 * lookup.
 */
#include "cmd/planning/cmd_label.h"

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cli_harness.h"
#include "support/fake_server.h"

namespace kelm::cmd {
namespace cmd_label_test {
namespace {

using nlohmann::json;

constexpr const char* kIssueID = "0b6a3c2e-7d41-4f5a-9b1e-2c3d4e5f6a7b";
// This id and the next share the prefix "abcd" and differ from the fifth character on. The tests
// use "abcd" as the ambiguous reference and "abcd2" as one that fits only the skill label.
constexpr const char* kIssueLabel = "abcd1111-0000-4000-8000-000000000001";
constexpr const char* kSkillLabel = "abcd2222-0000-4000-8000-000000000002";

// Covers the exact match of the type names, including case, emptiness and a trailing space, and
// the table with short and full ids.
TEST(LabelTest, ResourceTypeAndTable) {
  EXPECT_TRUE(validateLabelResourceType("issue"));
  EXPECT_TRUE(validateLabelResourceType("skill"));
  for (const char* bad : {"Skill", "", "issue ", "project"}) {
    EXPECT_EQ(validateLabelResourceType(bad).error().Message(), "resource type must be issue or skill") << bad;
  }
  // The string in the middle must vanish from both tables. The id "short" has fewer than 8
  // characters and must come through whole.
  json labels = json::array({{{"id", kIssueLabel}, {"name", "bug"}, {"color", "#f00"}},
                             "not an object",
                             {{"id", "short"}, {"name", "x"}, {"color", "#0f0"}}});
  std::ostringstream cut, full;
  printLabelTable(cut, labels, false);
  printLabelTable(full, labels, true);
  // Columns are as wide as their longest cell plus two spaces, so the padding after ID changes
  // between the short and the full form.
  EXPECT_EQ(cut.str(), "ID        NAME  COLOR\nabcd1111  bug   #f00\nshort     x     #0f0\n");
  EXPECT_EQ(full.str(), std::string("ID                                    NAME  COLOR\n") + kIssueLabel +
                            "  bug   #f00\nshort                                 x     #0f0\n");
}

// Gives each test a server with one issue and two labels, and a CLI environment that points at it.
class LabelBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.SetEnv("KELM_SERVER_URL", server_.URL());
    h_.SetEnv("KELM_WORKSPACE_ID", "ws-1");
    server_.Route("GET", "/api/issues/ZQT-1",
                  test::FakeResponse::Json(200, json{{"id", kIssueID}, {"identifier", "ZQT-1"}}.dump()));
    // Both resource types of the workspace, answered by query.
    server_.RouteFunc("GET", "/api/labels", [](const test::RecordedRequest& r) {
      json issue = {{"id", kIssueLabel}, {"name", "bug"}, {"color", "#f00"}, {"resource_type", "issue"},
                    {"created_at", "2026-03-04T10:00:00Z"}};
      json skill = {{"id", kSkillLabel}, {"name", "lint"}, {"color", "#00f"}, {"resource_type", "skill"},
                    {"created_at", "2026-03-05T10:00:00Z"}};
      json labels = json::array();
      // Answers as a filtering service would, so a test sees the skill label alone only if the
      // command really sent the filter.
      if (r.raw_query.find("resource_type=skill") != std::string::npos) {
        labels.push_back(skill);
      } else if (r.raw_query.find("resource_type=issue") != std::string::npos) {
        labels.push_back(issue);
      } else {
        // Without a filter the answer also holds a string, which lets tests tell the table, which
        // skips it, from JSON, which keeps it.
        labels = {issue, "junk", skill};
      }
      return test::FakeResponse::Json(200, json{{"labels", labels}}.dump());
    });
  }
  // Reduces the recorded traffic to lines such as "GET /api/labels", in order, so that a whole
  // sequence can be compared at once.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  // Declared before the harness, so it is destroyed after it and outlives the object that uses its
  // address.
  test::FakeServer server_;
  test::CliHarness h_;
};

TEST_F(LabelBinaryTest, ListQueryAndForms) {
  test::CliResult r = h_.Run({"label", "list", "--resource-type", "skill"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ID        NAME  RESOURCE TYPE  COLOR  CREATED\nabcd2222  lint  skill          #00f   2026-03-05\n");
  // Pins the key order of the query, which is sorted and not the order in which the command adds
  // the keys.
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /api/labels?resource_type=skill&workspace_id=ws-1"}));

  server_.ClearRequests();
  test::CliRunOptions noWorkspace;
  // Overrides the fixture's workspace with an empty value for these runs. The parameter must then
  // be missing altogether, and with no type either the path has no question mark.
  noWorkspace.env = {{"KELM_WORKSPACE_ID", ""}};
  h_.Run({"label", "list", "--resource-type", "skill"}, noWorkspace);
  h_.Run({"label", "list"}, noWorkspace);
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /api/labels?resource_type=skill", "GET /api/labels"}));

  // Junk entries are skipped by the table, kept by JSON.
  r = h_.Run({"label", "list", "--full-id"});
  EXPECT_EQ(r.out, std::string("ID                                    NAME  RESOURCE TYPE  COLOR  CREATED\n") +
                       kIssueLabel + "  bug   issue          #f00   2026-03-04\n" + kSkillLabel +
                       "  lint  skill          #00f   2026-03-05\n");
  r = h_.Run({"label", "list", "--output", "json"});
  // Two labels and the junk string make three.
  EXPECT_EQ(json::parse(r.out).size(), 3u);

  server_.ClearRequests();
  r = h_.Run({"label", "list", "--resource-type", "Skill"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "resource type must be issue or skill\n");
  // The wrong type must be caught locally, before any request.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// An answer without "labels" is not an error, and JSON output shows null instead of making up an
// empty list.
TEST_F(LabelBinaryTest, ListWithoutLabelsPrintsNull) {
  // Takes the place of the route set in SetUp for the same method and path.
  server_.Route("GET", "/api/labels", test::FakeResponse::Json(200, "{}"));
  test::CliResult r = h_.Run({"label", "list", "--output", "json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "null\n");
}

TEST_F(LabelBinaryTest, CreateChecksComeFirstAndInOrder) {
  struct Case {
    std::vector<std::string> flags;
    std::string err;
  };
  // Every case carries the bad type, and the first two also lack a flag. The expected message
  // shows which check comes first: name, then color, then type.
  const Case cases[] = {
      {{"--color", "#fff", "--resource-type", "Skill"}, "--name is required\n"},
      {{"--name", "N", "--resource-type", "Skill"}, "--color is required (e.g. #3b82f6)\n"},
      {{"--name", "N", "--color", "C", "--resource-type", "Skill"}, "resource type must be issue or skill\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"label", "create"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    test::CliResult r = h_.Run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // All three failures happened before any request was sent.
  EXPECT_EQ(server_.RequestCount(), 0u);

  server_.Route("POST", "/api/labels",
                test::FakeResponse::Json(201, json{{"id", kIssueLabel}, {"name", "N"}, {"color", "C"},
                                                   {"resource_type", "issue"}}.dump()));
  // The word "extra" is a stray argument that create ignores. The type is not given, so the body
  // must carry the default "issue".
  test::CliResult r = h_.Run({"label", "create", "extra", "--name", "N", "--color", "C", "--output", "table"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Compared as text, so it also pins the key order and the absence of an empty description.
  EXPECT_EQ(server_.Requests().at(0).body, R"({"name":"N","color":"C","resource_type":"issue"})");
  EXPECT_EQ(r.out, std::string("ID                                    NAME  RESOURCE TYPE  COLOR\n") + kIssueLabel +
                       "  N     issue          C\n");
}

TEST_F(LabelBinaryTest, UpdateSendsWhatWasGiven) {
  const std::string path = std::string("/api/labels/") + kIssueLabel;
  server_.Route("PUT", path, test::FakeResponse::Json(200, json{{"id", kIssueLabel}}.dump()));
  // An empty name is no change, so there is nothing to send. The count of zero also shows that a
  // full id is resolved without a lookup.
  test::CliResult r = h_.Run({"label", "update", kIssueLabel, "--name", ""});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "nothing to update \u2014 provide --name, --color, and/or --description\n");
  EXPECT_EQ(server_.RequestCount(), 0u);

  // An empty description does count as a change, unlike an empty name. The flags are given in the
  // opposite order to the body, which always puts color before description.
  r = h_.Run({"label", "update", kIssueLabel, "--description", "", "--color", "#111"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(requests(), (std::vector<std::string>{"PUT " + path}));
  EXPECT_EQ(server_.Requests().at(0).body, R"({"color":"#111","description":""})");
}

// Checks what the confirmation names: the id when the full id was typed, the label's name when a
// prefix was.
TEST_F(LabelBinaryTest, DeleteNamesWhatItDeleted) {
  server_.RoutePrefix("DELETE", "/api/labels/", [](const test::RecordedRequest&) {
    return test::FakeResponse::Json(204, "");
  });
  // Without --output, delete prints JSON. The 204 reply has no body, so this text comes from the
  // command itself.
  test::CliResult r = h_.Run({"label", "delete", kIssueLabel});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, std::string("{\n  \"deleted\": true,\n  \"id\": \"") + kIssueLabel + "\"\n}\n");
  r = h_.Run({"label", "delete", kIssueLabel, "--output", "table"});
  EXPECT_EQ(r.out, std::string("Label ") + kIssueLabel + " deleted.\n");
  server_.ClearRequests();
  // The prefix needs a lookup in the label list, which is where the name lint comes from. That is
  // why only the last request is compared below.
  r = h_.Run({"label", "delete", "abcd2", "--output", "table"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Label lint deleted.\n");
  EXPECT_EQ(requests().back(), std::string("DELETE /api/labels/") + kSkillLabel);
}

// The same prefix fails for `label get`, which searches both types, and works for `issue label
// add`, which searches issue labels only.
TEST_F(LabelBinaryTest, SharedPrefixIsAmbiguousOnlyAcrossTypes) {
  test::CliResult r = h_.Run({"label", "get", "abcd"});
  EXPECT_EQ(r.exit_code, 1);
  // The message lists both candidates with their full ids, so the user can pick one.
  EXPECT_EQ(r.err, std::string("resolve label: ambiguous label id prefix \"abcd\"; matches:\n  ") + kIssueLabel +
                       "\n  " + kSkillLabel + "\nUse more characters or run the list command with --full-id\n");

  const std::string labels = std::string("/api/issues/") + kIssueID + "/labels";
  server_.Route("POST", labels,
                test::FakeResponse::Json(200, json{{"labels", {{{"id", kIssueLabel}, {"name", "bug"},
                                                                 {"color", "#f00"}}}}}.dump()));
  server_.ClearRequests();
  r = h_.Run({"issue", "label", "add", "ZQT-1", "abcd"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ID        NAME  COLOR\nabcd1111  bug   #f00\n");
  // The order is fixed: the issue key becomes an id, the label prefix is resolved with the issue
  // filter, and only then is the label attached.
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /api/issues/ZQT-1",
                                                  "GET /api/labels?resource_type=issue&workspace_id=ws-1",
                                                  "POST " + labels}));
  // The body carries the full label id, not the typed prefix.
  EXPECT_EQ(server_.Requests().back().body, std::string(R"({"label_id":")") + kIssueLabel + "\"}");
}

// After detaching, the command fetches the remaining labels. The detach has already happened by
// then, so a failed fetch must not turn into a failed command.
TEST_F(LabelBinaryTest, RemoveSucceedsWhenTheRefreshFails) {
  const std::string labels = std::string("/api/issues/") + kIssueID + "/labels";
  server_.Route("DELETE", labels + "/" + kIssueLabel, test::FakeResponse::Json(204, ""));
  server_.Route("GET", labels, test::FakeResponse::Json(500, R"({"error":"boom"})"));
  test::CliResult r = h_.Run({"issue", "label", "remove", kIssueID, kIssueLabel});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // With no list to show, the command falls back to a plain confirmation, and to {"detached":
  // true} for JSON.
  EXPECT_EQ(r.out, "Label detached.\n");
  r = h_.Run({"issue", "label", "remove", kIssueID, kIssueLabel, "--output", "json"});
  EXPECT_EQ(r.out, "{\n  \"detached\": true\n}\n");

  // Now the fetch succeeds, so the output is the remaining list, which is empty here, instead of
  // the confirmation.
  server_.Route("GET", labels, test::FakeResponse::Json(200, R"({"labels":[]})"));
  r = h_.Run({"issue", "label", "remove", kIssueID, kIssueLabel, "--output", "json"});
  EXPECT_EQ(r.out, "[]\n");
  r = h_.Run({"issue", "label", "list", kIssueID});
  // An empty list still prints the header, with columns only as wide as their titles.
  EXPECT_EQ(r.out, "ID  NAME  COLOR\n");
}

}  // namespace
}  // namespace cmd_label_test
}  // namespace kelm::cmd
