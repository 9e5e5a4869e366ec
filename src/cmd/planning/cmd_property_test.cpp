/*
 * Tests the property code at two levels. The first tests call the option parser, the lookup and
 * the decoder directly, with small tables of inputs. The others run whole `kelm property` commands
 * against a fake server and compare exit code, output and the requests received. Those share a
 * fixture whose routes give fixed answers, so what a command prints after a change comes from the
 * canned answer and not from what it sent.
 */
#include "cmd/planning/cmd_property.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "support/cli_harness.h"
#include "support/fake_server.h"

namespace kelm::cmd {
namespace cmd_property_test {
namespace {

using nlohmann::json;

TEST(PropertyTest, ParseOptionFlags) {
  struct Case {
    std::string text;
    std::string name, color;
  };
  // The cases cover a plain split, no suffix, a marker at index 0 that stays part of the name, a
  // cut at the last of two markers, blanks trimmed from the name but not from the color, and a
  // comma that does not separate options.
  const Case cases[] = {
      {"Critical:#ef4444", "Critical", "#ef4444"},
      {"Critical", "Critical", "#6b7280"},
      {":#ef4444", ":#ef4444", "#6b7280"},
      {"A:#x:#y", "A:#x", "#y"},
      {"  Spaced  :# ", "Spaced", "# "},
      {"a,b", "a,b", "#6b7280"},
  };
  for (const Case& c : cases) {
    auto got = parseOptionFlags({c.text}, {});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (json{{"name", c.name}, {"color", c.color}})) << c.text;
  }
  // Ids of existing options by name, letter case ignored, the later of
  // equal names winning.
  std::vector<propertyOptionDTO> existing = {{"o-1", "Critical", "#f00"}, {"o-2", "CRITICAL", "#f00"},
                                             {"o-3", "Minor", "#0f0"}};
  auto got = parseOptionFlags({"critical", "Major:#123456"}, existing);
  ASSERT_EQ(got.size(), 2u);
  // The id is that of the later duplicate. The name keeps the flag's spelling, and the color is
  // the default, not the "#f00" of the existing option.
  EXPECT_EQ(got[0], (json{{"name", "critical"}, {"color", "#6b7280"}, {"id", "o-2"}}));
  EXPECT_EQ(got[1], (json{{"name", "Major"}, {"color", "#123456"}}));
}

TEST(PropertyTest, ResolvePropertyRef) {
  // The first entry's name equals the second entry's id, so the lookup gives the wrong entry if
  // names are tried before all ids are.
  std::vector<propertyDTO> catalog(3);
  catalog[0].id = "p-1";
  catalog[0].name = "p-2";
  catalog[1].id = "p-2";
  catalog[1].name = "Severity";
  catalog[2].id = "p-3";
  catalog[2].name = " Padded ";
  struct Case {
    std::string ref;
    std::string id;  // empty: not found
  };
  const Case cases[] = {
      {"p-2", "p-2"},            // the id wins over another's name
      {"  sEVERITY ", "p-2"},    // blanks and letter case around a name
      {" p-1 ", ""},             // blanks around an id do not match
      {"padded", ""},            // a padded name cannot be found by name
      {"P-1", ""},
  };
  for (const Case& c : cases) {
    auto got = resolvePropertyRef(catalog, c.ref);
    if (c.id.empty()) {
      ASSERT_FALSE(got) << c.ref;
      // The message quotes the ref untrimmed. The two blanks before "Padded" are the one from the
      // separator and the one that begins the name.
      EXPECT_EQ(got.error().Message(), "property \"" + c.ref + "\" not found; available: p-2, Severity,  Padded ");
    } else {
      ASSERT_TRUE(got) << c.ref;
      EXPECT_EQ((*got)->id, c.id);
    }
  }
}

TEST(PropertyTest, RecordsDecodeStrictlyAndPrintInOrder) {
  // The input has its members out of order, an unknown "extra" and several missing ones. The
  // output must have the fixed order, drop "extra" and fill the gaps with zero values.
  auto p = decodePropertyDTO(json::parse(R"({"usage_count":3,"name":"Sev","id":"p","extra":1,"position":2,
                                             "config":{"options":[{"id":"o","name":"A","color":"#fff"}]}})"));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(ToJSON(propertyJSON(*p)),
            R"({"id":"p","name":"Sev","type":"","description":"","icon":"","config":{"options":[{"id":"o",)"
            R"("name":"A","color":"#fff"}]},"position":2,"archived":false,"usage_count":3,"created_at":"",)"
            R"("updated_at":""})");
  // A config without options must print null, and the empty list below must print []; the two may
  // not be merged.
  auto none = decodePropertyDTO(json::parse(R"({"config":{},"name":null})"));
  ASSERT_TRUE(none);
  EXPECT_EQ(propertyJSON(*none)["config"].dump(), R"({"options":null})");
  auto empty = decodePropertyDTO(json::parse(R"({"config":{"options":[]}})"));
  EXPECT_EQ(propertyJSON(*empty)["config"].dump(), R"({"options":[]})");

  struct Bad {
    const char* text;
    const char* err;
  };
  // Each text breaks one member, so the expected message also shows which check caught it. The 1.5
  // case reads "is number" because the JSON library uses that word for fractions too.
  const Bad bad[] = {
      {R"({"usage_count":"3"})", "decode response: member \"usage_count\" is string, expected integer"},
      {R"({"usage_count":1.5})", "decode response: member \"usage_count\" is number, expected integer"},
      {R"({"name":["x"]})", "decode response: member \"name\" is array, expected string"},
      {R"({"archived":"yes"})", "decode response: member \"archived\" is string, expected boolean"},
      {R"({"config":{"options":{}}})", "decode response: member \"options\" is object, expected array"},
  };
  for (const Bad& b : bad) {
    auto got = decodePropertyDTO(json::parse(b.text));
    ASSERT_FALSE(got) << b.text;
    EXPECT_EQ(got.error().Message(), b.err);
  }
}

// Runs the CLI against a fake server that knows two definitions. severity_ is also the answer to
// every PATCH, and to POST where a test adds that route, so changing it alters the expected output
// of several tests.
class PropertyBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment points the CLI at the fake server and gives it a workspace; the commands
    // under test pass no flags for either.
    h_.SetEnv("KELM_SERVER_URL", server_.URL());
    h_.SetEnv("KELM_WORKSPACE_ID", "ws-1");
    severity_ = {{"id", "p-sev"},
                 {"name", "Severity"},
                 {"type", "select"},
                 {"icon", "flag"},
                 {"archived", true},
                 {"usage_count", 4},
                 {"config", {{"options", {{{"id", "o-crit"}, {"name", "Critical"}, {"color", "#ef4444"}},
                                          {{"id", "o-min"}, {"name", "Minor"}, {"color", "#6b7280"}}}}}}};
    json catalog = {{"properties", {severity_, {{"id", "p-rev"}, {"name", "Reviewer"}, {"type", "actor"}}}}};
    server_.Route("GET", "/api/properties", test::FakeResponse::Json(200, catalog.dump()));
    // The answer is the same whatever the body says, so "unarchive" also gets back a definition
    // marked archived. Tests check the request body to see what was asked for.
    server_.Route("PATCH", "/api/properties/p-sev", test::FakeResponse::Json(200, severity_.dump()));
  }
  // Method and target of each request in order of arrival, with the query string included, so that
  // tests can check the include_archived parameter.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  test::FakeServer server_;
  test::CliHarness h_;
  json severity_;
};

TEST_F(PropertyBinaryTest, ListAndGet) {
  test::CliResult r = h_.Run({"property", "list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The archived row appears without the flag because the fake server sends it for the plain path
  // too, and the command does not filter what it receives. The blanks that end the last row are
  // the padding of USED before an empty ARCHIVED cell.
  EXPECT_EQ(r.out,
            "ID     ICON  NAME      TYPE    OPTIONS          USED  ARCHIVED\n"
            "p-sev  flag  Severity  select  Critical, Minor  4     yes\n"
            "p-rev        Reviewer  actor                    0     \n");
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /api/properties"}));
  h_.Run({"property", "list", "--include-archived"});
  EXPECT_EQ(requests().back(), "GET /api/properties?include_archived=true");

  // An archived definition is found; members in record order, null options
  // when none were sent.
  server_.ClearRequests();
  // The name is given in lower case, so this also covers the case-blind lookup through the whole
  // command.
  r = h_.Run({"property", "get", "reviewer"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"id\": \"p-rev\",\n  \"name\": \"Reviewer\",\n  \"type\": \"actor\",\n  \"description\": \"\",\n"
            "  \"icon\": \"\",\n  \"config\": {\n    \"options\": null\n  },\n  \"position\": 0,\n"
            "  \"archived\": false,\n  \"usage_count\": 0,\n  \"created_at\": \"\",\n  \"updated_at\": \"\"\n}\n");
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /api/properties?include_archived=true"}));
  // Get prints JSON unless told otherwise, so the table has to be asked for.
  r = h_.Run({"property", "get", "Severity", "--output", "table"});
  EXPECT_EQ(r.out,
            "ID     ICON  NAME      TYPE    OPTIONS          USED  ARCHIVED\n"
            "p-sev  flag  Severity  select  Critical, Minor  4     yes\n");

  r = h_.Run({"property", "get", "nope"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "property \"nope\" not found; available: Severity, Reviewer\n");

  // Replaces the fixture's route. An answer without "properties" has to print null, not [].
  server_.Route("GET", "/api/properties", test::FakeResponse::Json(200, "{}"));
  r = h_.Run({"property", "list", "--output", "json"});
  EXPECT_EQ(r.out, "null\n");
}

TEST_F(PropertyBinaryTest, AWrongMemberTypeFailsTheCommand) {
  server_.Route("GET", "/api/properties",
                test::FakeResponse::Json(200, R"({"properties":[{"id":"p","usage_count":"7"}]})"));
  // Both commands must fail with the same "list properties" prefix, since get reads the catalog
  // before it looks anything up. The empty output shows that nothing is printed until the whole
  // answer has been decoded.
  for (const char* cmd : {"list", "get"}) {
    std::vector<std::string> args = {"property", cmd};
    if (std::string(cmd) == "get") args.push_back("p");
    test::CliResult r = h_.Run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "list properties: decode response: member \"usage_count\" is string, expected integer\n");
  }
}

TEST_F(PropertyBinaryTest, UpdateSendsOnlyWhatWasGiven) {
  // "critical" differs in letter case from the stored name to show that the id is still found, and
  // --icon is given as empty to show that it is sent.
  test::CliResult r = h_.Run({"property", "update", "Severity", "--option", "critical", "--icon", ""});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(requests(), (std::vector<std::string>{"GET /api/properties?include_archived=true",
                                                  "PATCH /api/properties/p-sev"}));
  // Name and description are absent because their flags were not given. Minor is absent because
  // the flags replace the whole list, and Critical's color falls back to the default.
  EXPECT_EQ(json::parse(server_.Requests()[1].body),
            json::parse(R"({"icon":"","config":{"options":[{"id":"o-crit","name":"critical","color":"#6b7280"}]}})"));
  // Both options still show, since this row is printed from the canned answer.
  EXPECT_EQ(r.out,
            "Property \"Severity\" updated.\n"
            "ID     ICON  NAME      TYPE    OPTIONS          USED  ARCHIVED\n"
            "p-sev  flag  Severity  select  Critical, Minor  4     yes\n");

  server_.ClearRequests();
  r = h_.Run({"property", "update", "Severity"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "nothing to update; pass --name, --description, --icon, or --option\n");
  // The lookup runs before the check for an empty body, so one GET is expected and no PATCH.
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /api/properties?include_archived=true"}));
}

TEST_F(PropertyBinaryTest, ArchiveAndUnarchive) {
  // The definition is already archived, and the command sends its request regardless of that
  // state.
  test::CliResult r = h_.Run({"property", "archive", "Severity"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Property \"Severity\" archived.\n");
  EXPECT_EQ(server_.Requests().back().body, R"({"archived":true})");
  // This time the id is given instead of the name. The confirmation says "restored", not
  // "unarchived".
  r = h_.Run({"property", "unarchive", "p-sev"});
  EXPECT_EQ(r.out, "Property \"Severity\" restored.\n");
  EXPECT_EQ(server_.Requests().back().body, R"({"archived":false})");
  r = h_.Run({"property", "unarchive", "p-sev", "--output", "json"});
  // JSON output carries the full definition, although the text output of this command is a single
  // line.
  EXPECT_EQ(json::parse(r.out)["config"]["options"].size(), 2u);
}

TEST_F(PropertyBinaryTest, CreateChecks) {
  // Create takes no positional argument. The refusal goes to the error output, while the help,
  // which begins with the command's long description, goes to standard output.
  test::CliResult r = h_.Run({"property", "create", "a"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: accepts 0 args, received 1\n\n");
  EXPECT_TRUE(r.out.starts_with("Create a property definition. Types:")) << r.out;
  r = h_.Run({"property", "create", "--type", "select"});
  EXPECT_EQ(r.err, "--name is required\n");
  r = h_.Run({"property", "create", "--name", "Sev"});
  EXPECT_EQ(r.err, "--type is required\n");
  // None of the three runs above may reach the server: the argument count and both required flags
  // are checked before any request starts.
  EXPECT_EQ(server_.RequestCount(), 0u);

  // The fixture has no POST route, so it is added here; the 201 status must count as success just
  // as 200 does.
  server_.Route("POST", "/api/properties", test::FakeResponse::Json(201, severity_.dump()));
  // The comma in "Major, really" must not split the flag into two options.
  r = h_.Run({"property", "create", "--name", "Severity", "--type", "select", "--option", "Critical:#ef4444",
              "--option", "Major, really"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Empty description and icon are sent on create, and neither option has an id, because there is
  // no existing list to match against.
  EXPECT_EQ(json::parse(server_.Requests().back().body),
            json::parse(R"({"name":"Severity","type":"select","description":"","icon":"","config":{"options":[
                           {"name":"Critical","color":"#ef4444"},{"name":"Major, really","color":"#6b7280"}]}})"));
  EXPECT_TRUE(r.out.starts_with("Property \"Severity\" created.\nID ")) << r.out;
}

}  // namespace
}  // namespace cmd_property_test
}  // namespace kelm::cmd
