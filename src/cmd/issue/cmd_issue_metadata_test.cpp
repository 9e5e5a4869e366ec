/*
 * Checks value typing, the filter parameter and table display by direct calls, then runs the issue
 * metadata commands against a fake server. The tests are mostly tables of cases walked by one
 * loop, where an empty error or body field decides which branch a row takes. For the command
 * tests, SetUp points the CLI at the server through its environment and registers the lookup of
 * one issue. Each test then adds its own routes, runs the command and compares exit code, output
 * and often the recorded requests.
 */
#include "cmd/issue/cmd_issue_metadata.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cli_harness.h"
#include "support/fake_server.h"

namespace kelm::cmd {
namespace cmd_issue_metadata_test {
namespace {

using nlohmann::json;

TEST(MetadataValueTest, Typing) {
  struct Case {
    std::string value, type;
    std::string sent;  // JSON text; empty when refused
    std::string err;
  };
  // The sent column is raw JSON text, so its quotes matter: "42" typed with quotes is kept as it
  // is, while waiting gains a pair and {"a":1} becomes an escaped string. The Number row shows
  // that type names are case-sensitive.
  const Case cases[] = {
      {"true", "", "true", ""},
      {"3.14", "", "3.14", ""},
      {"\"42\"", "", "\"42\"", ""},
      {"waiting", "", "\"waiting\"", ""},
      {"null", "", "\"null\"", ""},
      {"", "", "\"\"", ""},
      {"007", "", "\"007\"", ""},
      {R"({"a":1})", "", R"("{\"a\":1}")", ""},
      {"[1]", "", "\"[1]\"", ""},
      {"true", "string", "\"true\"", ""},
      {"a<b", "string", "\"a\\u003cb\"", ""},
      {"false", "bool", "false", ""},
      {"TRUE", "bool", "", "value \"TRUE\" is not a valid bool (expected true or false)"},
      {"+1", "number", "+1", ""},  // the float reader takes it; the body encoding refuses it
      {"abc", "number", "", "value \"abc\" is not a valid number"},
      {"1", "Number", "", "unknown --type \"Number\" (expected string, number, or bool)"},
  };
  for (const Case& c : cases) {
    // All rows share the same assertion lines, so the trace is what names the failing row.
    SCOPED_TRACE(c.value + " / " + c.type);
    auto got = parseMetadataValue(c.value, c.type);
    if (c.err.empty()) {
      // This is an ASSERT because the next line reads *got, which needs a successful result. A
      // failure here ends the whole test, leaving later rows unchecked.
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.sent);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(MetadataValueTest, FilterQuery) {
  struct Case {
    std::vector<std::string> entries;
    std::string want, err;
  };
  // The entry " n =2" shows that blanks stay in the key, and " n " sorts before "a" because a
  // space is the lower byte. For a=b=c the split is at the first '='.
  const Case cases[] = {
      {{"ready=true", "env=prod"}, R"({"env":"prod","ready":true})", ""},
      {{"k="}, R"({"k":""})", ""},
      {{"a=b=c", " n =2"}, R"({" n ":2,"a":"b=c"})", ""},
      {{}, "", ""},
      {{"env=a", "env=b"}, "", "--metadata key \"env\" given more than once; combine into a single filter"},
      {{"=x"}, "", "--metadata \"=x\" must be in key=value form"},
      {{"novalue"}, "", "--metadata \"novalue\" must be in key=value form"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.entries));
    auto got = buildMetadataFilterQueryParam(c.entries);
    // Success is judged by err and not by want, because the row without entries succeeds with an
    // empty text.
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(MetadataValueTest, Display) {
  struct Case {
    json v;
    std::string text, type;
  };
  // The rows sit around the int64 limits. -9223372036854775808 is the lowest int64 and prints
  // exactly, 18446744073709551615 is rounded through a double, and 9.3e18 is whole but above 2^63
  // (about 9.22e18), so it takes the plain float route. In the object row the keys come out sorted
  // and < is escaped.
  const Case cases[] = {
      {json::parse("3"), "3", "number"},
      {json::parse("3.0"), "3", "number"},
      {json::parse("1.5"), "1.5", "number"},
      {json::parse("1e300"), "1" + std::string(300, '0'), "number"},
      {json::parse("1e-7"), "0.0000001", "number"},
      {json::parse("-9223372036854775808"), "-9223372036854775808", "number"},
      {json::parse("18446744073709551615"), "18446744073709552000", "number"},
      {json::parse("9.3e18"), "9300000000000000000", "number"},
      {json::parse("\"x y\""), "x y", "string"},
      {json::parse("false"), "false", "bool"},
      {json::parse("null"), "null", "unknown"},
      {json::parse(R"({"b":[1,"<"],"a":null})"), R"({"a":null,"b":[1,"\u003c"]})", "unknown"},
  };
  for (const Case& c : cases) {
    // dump() shows the stored JSON in the failure message, which identifies the row without a
    // trace.
    EXPECT_EQ(formatMetadataValue(c.v), c.text) << c.v.dump();
    EXPECT_EQ(metadataTypeName(c.v), c.type) << c.v.dump();
  }
}

// ---- the commands against a fake service ----

constexpr const char* kIssueID = "0b6a3c2e-7d41-4f5a-9b1e-2c3d4e5f6a7b";

// GoogleTest builds a new fixture for each test, so routes and recorded requests do not carry over
// from one test to the next.
class MetadataBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.SetEnv("KELM_SERVER_URL", server_.URL());
    h_.SetEnv("KELM_WORKSPACE_ID", "ws-1");
    // Answers the lookup made when an issue is named by its key. ZQT-1 resolves to kIssueID, so
    // both names lead to the metadata path in base_.
    server_.Route("GET", "/api/issues/ZQT-1", test::FakeResponse::Json(200, json{{"id", kIssueID}, {"identifier", "ZQT-1"}}.dump()));
    base_ = std::string("/api/issues/") + kIssueID + "/metadata";
  }
  // Joins method and target in recorded order, so a test can compare the whole sequence and notice
  // an extra or missing call.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  test::FakeServer server_;
  test::CliHarness h_;
  std::string base_;
};

TEST_F(MetadataBinaryTest, SetSendsTheTypedValue) {
  // The answer is the same whatever key or value is sent, which lets one route serve all rows. Its
  // members come as b, then a, so the expected output also proves the sorting.
  server_.RoutePrefix("PUT", base_ + "/", [](const test::RecordedRequest&) {
    return test::FakeResponse::Json(200, R"({"metadata":{"b":true,"a":"x"}})");
  });
  struct Case {
    std::vector<std::string> flags;
    std::string body;  // empty: nothing sent
    std::string err;
  };
  // The 2.50 row arrives as 2.5 because the body is written from the parsed number, not from the
  // typed text. 007 is a string under automatic typing but an error under --type number, and the
  // row with --value "" differs from the one with no --value.
  const Case cases[] = {
      {{"--value", "true"}, R"({"value":true})", ""},
      {{"--value", "true", "--type", "string"}, R"({"value":"true"})", ""},
      {{"--value", "TRUE", "--type", "bool"}, "", "value \"TRUE\" is not a valid bool (expected true or false)\n"},
      {{"--value", "007"}, R"({"value":"007"})", ""},
      {{"--value", "007", "--type", "number"}, "", "set metadata: json: invalid value \"007\" in request body\n"},
      {{"--value", "+1", "--type", "number"}, "", "set metadata: json: invalid value \"+1\" in request body\n"},
      {{"--value", "2.50", "--type", "number"}, R"({"value":2.5})", ""},
      {{"--value", R"({"a":1})"}, R"({"value":"{\"a\":1}"})", ""},
      {{"--value", "1", "--type", "Number"}, "", "unknown --type \"Number\" (expected string, number, or bool)\n"},
      {{}, "", "--value is required\n"},
      {{"--value", ""}, R"({"value":""})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    // Requests pile up across runs, and the checks below count them and read the first one, so
    // each row needs an empty list.
    server_.ClearRequests();
    std::vector<std::string> args = {"issue", "metadata", "set", kIssueID, "--key", "k"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    test::CliResult r = h_.Run(args);
    // An empty body marks a refused value. The request count of zero proves that the refusal came
    // before any traffic.
    if (c.body.empty()) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(server_.RequestCount(), 0u);
      continue;
    }
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The table comes from the server's answer, not from the value just sent, so it is the same
    // for all accepted rows.
    EXPECT_EQ(r.out, "KEY  VALUE  TYPE\na    x      string\nb    true   bool\n");
    // The issue is given by its UUID, so no lookup precedes the PUT. It is an ASSERT because the
    // next line indexes the first request.
    ASSERT_EQ(requests(), (std::vector<std::string>{"PUT " + base_ + "/k"}));
    EXPECT_EQ(server_.Requests()[0].body, c.body);
  }

  // The key stays one path segment.
  server_.ClearRequests();
  test::CliResult r = h_.Run({"issue", "metadata", "set", kIssueID, "--key", "a/b?c", "--value", "1", "--output",
                              "json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"a\": \"x\",\n  \"b\": true\n}\n");
  // Unescaped, the slash would start a new segment and the question mark a query. They have to
  // arrive as %2F and %3F.
  EXPECT_EQ(requests(), (std::vector<std::string>{"PUT " + base_ + "/a%2Fb%3Fc"}));
  EXPECT_EQ(h_.Run({"issue", "metadata", "set", kIssueID, "--value", "1"}).err, "--key is required\n");
}

TEST_F(MetadataBinaryTest, Get) {
  server_.Route("GET", base_,
                test::FakeResponse::Json(200, R"({"metadata":{"n":42,"f":1.5,"o":{"z":1,"a":[true]},"nil":null}})"));
  struct Case {
    std::vector<std::string> flags;
    int code;
    std::string out, err;
  };
  // A stored null exits with 0 and prints null, while the absent key k exits with 1. Rows without
  // --output get the bare JSON value, the default of this command. Object o is stored with z
  // before a and is shown with a first.
  const Case cases[] = {
      {{"--key", "n"}, 0, "42\n", ""},
      {{"--key", "n", "--output", "table"}, 0, "KEY  VALUE  TYPE\nn    42     number\n", ""},
      {{"--key", "f", "--output", "table"}, 0, "KEY  VALUE  TYPE\nf    1.5    number\n", ""},
      {{"--key", "o", "--output", "table"}, 0, "KEY  VALUE               TYPE\no    {\"a\":[true],\"z\":1}  unknown\n", ""},
      {{"--key", "nil"}, 0, "null\n", ""},
      {{"--key", "k"}, 1, "", "key \"k\" not found on issue\n"},
      {{}, 1, "", "--key is required\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    std::vector<std::string> args = {"issue", "metadata", "get", "ZQT-1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    test::CliResult r = h_.Run(args);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // Replaces the route set above. For get a 404 is a failure with exit code 4, even though the
  // issue itself was found.
  server_.Route("GET", base_, test::FakeResponse::Json(404, R"({"error":"not found"})"));
  test::CliResult r = h_.Run({"issue", "metadata", "get", "ZQT-1", "--key", "n"});
  EXPECT_EQ(r.exit_code, 4);
}

TEST_F(MetadataBinaryTest, ListCountsA404AsEmptyOnlyForAnIssueThatExists) {
  const std::string other = "11111111-2222-4333-8444-555555555555";
  // Both issues answer 404 for their metadata. What separates them is the issue path: kIssueID
  // exists there, other does not.
  server_.Route("GET", base_, test::FakeResponse::Json(404, R"({"error":"not found"})"));
  server_.Route("GET", std::string("/api/issues/") + kIssueID, test::FakeResponse::Json(200, "{}"));
  server_.Route("GET", "/api/issues/" + other, test::FakeResponse::Json(404, R"({"error":"issue not found"})"));
  server_.Route("GET", "/api/issues/" + other + "/metadata", test::FakeResponse::Json(404, R"({"error":"x"})"));

  test::CliResult r = h_.Run({"issue", "metadata", "list", "ZQT-1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "KEY  VALUE  TYPE\n");
  // Given by key, the issue was fetched already: no second look.
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /api/issues/ZQT-1", "GET " + base_}));

  server_.ClearRequests();
  // A UUID is not looked up beforehand, so the 404 on the metadata leads to a second GET on the
  // issue. That one succeeds, and the result counts as empty.
  r = h_.Run({"issue", "metadata", "list", kIssueID, "--output", "json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET " + base_, std::string("GET /api/issues/") + kIssueID}));

  r = h_.Run({"issue", "metadata", "list", other, "--output", "json", "--debug"});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.out, "");
  // The debug line has to name the issue path and not the metadata path, which shows that the
  // reported error is the one from the second request.
  EXPECT_NE(r.err.find("[debug] list metadata: GET /api/issues/" + other + " returned 404"), std::string::npos)
      << r.err;
}

TEST_F(MetadataBinaryTest, ListOfOddAnswers) {
  struct Case {
    std::string answer;
    int code;
    std::string json, table;
  };
  // 1e300 takes 301 characters in a table, so VALUE with its 5 letters is padded by 296 blanks and
  // "2" by 300, before the two that separate columns. JSON output keeps the exponent. A missing
  // metadata member prints null, and a list prints as JSON but adds no table rows.
  const Case cases[] = {
      {R"({"metadata":{"b":"2","a":1e300}})", 0, "{\n  \"a\": 1e+300,\n  \"b\": \"2\"\n}\n",
       "KEY  VALUE" + std::string(300 - 4, ' ') + "  TYPE\na    1" + std::string(300, '0') + "  number\nb    2" +
           std::string(300, ' ') + "  string\n"},
      {R"({})", 0, "null\n", "KEY  VALUE  TYPE\n"},
      {R"({"metadata":[1]})", 0, "[\n  1\n]\n", "KEY  VALUE  TYPE\n"},
      {R"([1])", 1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Registering the same path again swaps the answer for this row. Both output formats are then
    // run against it.
    server_.Route("GET", base_, test::FakeResponse::Json(200, c.answer));
    test::CliResult j = h_.Run({"issue", "metadata", "list", kIssueID, "--output", "json"});
    test::CliResult t = h_.Run({"issue", "metadata", "list", kIssueID});
    EXPECT_EQ(j.exit_code, c.code);
    EXPECT_EQ(t.exit_code, c.code);
    EXPECT_EQ(j.out, c.json);
    EXPECT_EQ(t.out, c.table);
    if (c.code != 0) {
      EXPECT_EQ(t.err, "list metadata: decode response: answer is array, expected object\n");
    }
  }
}

TEST_F(MetadataBinaryTest, DeleteThenReread) {
  server_.Route("DELETE", base_ + "/k", test::FakeResponse::Json(204, ""));
  // The DELETE succeeds and the listing after it fails with a 500. The command still has to exit
  // with 0, since the key is gone, and report the deletion in the chosen format.
  server_.Route("GET", base_, test::FakeResponse::Json(500, R"({"error":"boom"})"));
  test::CliResult r = h_.Run({"issue", "metadata", "delete", kIssueID, "--key", "k"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Key deleted.\n");
  r = h_.Run({"issue", "metadata", "delete", kIssueID, "--key", "k", "--output", "json"});
  EXPECT_EQ(r.out, "{\n  \"deleted\": true\n}\n");
  EXPECT_EQ(r.exit_code, 0);

  // With the GET working again, the same command prints the remaining keys in place of the short
  // message.
  server_.Route("GET", base_, test::FakeResponse::Json(200, R"({"metadata":{"left":"x"}})"));
  r = h_.Run({"issue", "metadata", "delete", kIssueID, "--key", "k"});
  EXPECT_EQ(r.out, "KEY   VALUE  TYPE\nleft  x      string\n");
}

}  // namespace
}  // namespace cmd_issue_metadata_test
}  // namespace kelm::cmd
