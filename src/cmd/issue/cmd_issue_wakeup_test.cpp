/*
 * Checks the duration and conflict helpers directly and runs whole commands through the CLI
 * harness against a fake server. The fixture answers the lookups of two issues and echoes a posted
 * rule back with an id. A typical case clears the recorded requests, runs one command, then
 * compares the exit code, the output and what the server received. Since writes() leaves out GET
 * requests, the issue lookup that precedes a change does not count as one.
 */
#include "cmd/issue/cmd_issue_wakeup.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/errors.h"
#include "support/cli_harness.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace kelm::cmd {
namespace cmd_issue_wakeup_test {
namespace {

using nlohmann::json;

// The ID that the lookup of ZQT-1 answers. The rule routes are built on it, so a command that put
// the typed key into the path would miss them.
constexpr const char* kIssueID = "0b6a3c2e-7d41-4f5a-9b1e-2c3d4e5f6a7b";
constexpr const char* kOtherID = "1c7b4d3f-8e52-4a6b-8c2f-3d4e5f6a7b8c";

TEST(WakeupTest, Seconds) {
  // A want of -1 marks text that must be refused. 1h30m is 3600 + 1800 = 5400 seconds and 72h is
  // 72 * 3600 = 259200. 9999999999h is about 3.6e22 nanoseconds, more than 64 bits can hold.
  const std::pair<const char*, int64_t> ok[] = {{"90s", 90}, {"1m", 60}, {"1h30m", 5400}, {"72h", 259200},
                                                {"1500ms", -1}, {"1.5s", -1}, {"0s", -1}, {"-5m", -1},
                                                {"10", -1},    {"", -1},     {"9999999999h", -1}};
  for (const auto& [text, want] : ok) {
    auto got = wakeupSeconds("every", text);
    if (want < 0) {
      // The assertion stops the test here, because reading an error from a successful result, or a
      // value from a failed one, would not be valid.
      ASSERT_FALSE(got) << text;
      EXPECT_EQ(got.error().Message(), "--every requires a positive whole-second duration");
    } else {
      ASSERT_TRUE(got) << text;
      EXPECT_EQ(*got, want);
    }
  }
}

TEST(WakeupTest, BusyConflict) {
  // Wraps the HTTP error in another one, so the positive case also shows that the check looks
  // through added context.
  auto http = [](int status, std::string body) {
    return Wrap(Error(std::make_shared<cli::HTTPError>("POST", "/x", status, std::move(body), false)), "outer");
  };
  EXPECT_TRUE(isWakeupSourceBusy(http(409, R"({"code":"wakeup_source_busy","error":"x"})")));
  // Each of the next four differs from a match in one way: another code, a body that is plain
  // text, status 429, and an error that is not an HTTP error.
  EXPECT_FALSE(isWakeupSourceBusy(http(409, R"({"code":"other"})")));
  EXPECT_FALSE(isWakeupSourceBusy(http(409, "wakeup_source_busy")));
  EXPECT_FALSE(isWakeupSourceBusy(http(429, R"({"code":"wakeup_source_busy"})")));
  EXPECT_FALSE(isWakeupSourceBusy(Errorf("wakeup_source_busy")));
}

// Gives every test its own server, harness and working directory. The directory matters for
// --instruction-file, which is read only from inside it.
class WakeupCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(work_.ok());
    h_.SetEnv("KELM_SERVER_URL", server_.URL());
    h_.SetEnv("KELM_WORKSPACE_ID", "ws-1");
    server_.Route("GET", "/api/issues/ZQT-1", test::FakeResponse::Json(200, json{{"id", kIssueID}, {"identifier", "ZQT-1"}}.dump()));
    server_.Route("GET", "/api/issues/ZQT-2", test::FakeResponse::Json(200, json{{"id", kOtherID}, {"identifier", "ZQT-2"}}.dump()));
    base_ = std::string("/api/issues/") + kIssueID + "/wakeups";
    // Echoes the body with an id added, so one create shows both what was sent and that the answer
    // was printed.
    server_.RouteFunc("POST", base_, [](const test::RecordedRequest& r) {
      json rule = json::parse(r.body);
      rule["id"] = "wk-new";
      return test::FakeResponse::Json(201, rule.dump());
    });
  }
  // Puts the two group words in front, so the cases start at the subcommand.
  test::CliResult wakeup(std::vector<std::string> args) {
    args.insert(args.begin(), {"issue", "wakeup"});
    test::CliRunOptions o;
    o.cwd = work_.str();
    return h_.Run(args, o);
  }
  // One line per request that is not a GET: method, target and body joined by blanks. A DELETE
  // without a body therefore ends in a blank.
  std::vector<std::string> writes() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) {
      if (r.method != "GET") out.push_back(r.method + " " + r.target + " " + r.body);
    }
    return out;
  }

  test::FakeServer server_;
  test::CliHarness h_;
  test::TempDir work_;
  std::string base_;
};

TEST_F(WakeupCommandTest, CreateConfiguration) {
  // What create sends without flags: the defaults of --kind and --timezone, and the instruction,
  // which is sent even when empty.
  const json plain = {{"instruction", ""}, {"kind", "event"}, {"timezone", "UTC"}};
  // Adds members to the plain body or overwrites them, so a case states only what its flags
  // change.
  auto with = [&](json extra) {
    json out = plain;
    out.update(extra);
    return out;
  };
  auto prop = [](json value) {
    return json{{"condition", {{"type", "issue_field"}, {"field", "property"}, {"property_id", "p"}, {"value", value}}}};
  };
  struct Case {
    std::vector<std::string> flags;
    json want;
  };
  // The cases pin edges as well as plain use: --max-fires 0 is dropped but -3 is sent, p=42 stays
  // a number while p=abc becomes text, and stage 0 adds no member. In the last one an emptied
  // --timezone removes the key, " t " keeps its blanks, and the typed \n in the instruction
  // arrives as a line break.
  const Case cases[] = {
      {{}, plain},
      {{"--every", "90s"}, with({{"interval_seconds", 90}})},
      {{"--every", "1m", "--after", "1h30m", "--expires-in", "72h"},
       with({{"interval_seconds", 60}, {"after_seconds", 5400}, {"expires_in_seconds", 259200}})},
      {{"--max-fires", "0"}, plain},
      {{"--max-fires", "-3"}, with({{"max_fires", -3}})},
      {{"--until-property", "p=42"}, with(prop(42))},
      {{"--until-property", "p=abc"}, with(prop("abc"))},
      {{"--until-property", "p=\"x\""}, with(prop("x"))},
      {{"--until-property", "p=a=b"}, with(prop("a=b"))},
      {{"--until-property", "p=[1,true]"}, with(prop({1, true}))},
      {{"--until-assignee", ":123"},
       with({{"condition",
              {{"type", "issue_field"}, {"field", "assignee"}, {"assignee_type", ""}, {"assignee_id", "123"}}}})},
      {{"--until-assignee", "agent:a:b"},
       with({{"condition",
              {{"type", "issue_field"}, {"field", "assignee"}, {"assignee_type", "agent"}, {"assignee_id", "a:b"}}}})},
      {{"--until-children-done", "--stage", "0"}, with({{"condition", {{"type", "children_done"}}}})},
      {{"--until-children-done", "--stage", "3"}, with({{"condition", {{"type", "children_done"}, {"stage", 3}}}})},
      {{"--until-pr", "checks"}, with({{"condition", {{"type", "pull_request"}, {"event", "checks_finished"}}}})},
      {{"--until-issue", "ZQT-2", "--until-issue-state", "ended"},
       with({{"condition", {{"type", "other_issue"}, {"issue_id", kOtherID}, {"state", "ended"}}}})},
      {{"--until-issue-state", "ended"}, plain},
      {{"--event", "comment.created,task.failed", "--event", "x", "--kind", "cron", "--cron", "0 9 * * 1",
        "--timezone", "", "--task-id", " t ", "--parent", "c-1", "--instruction", "a\\nb"},
       {{"instruction", "a\nb"},
        {"kind", "cron"},
        {"cron_expression", "0 9 * * 1"},
        {"filter_task_id", " t "},
        {"parent_comment_id", "c-1"},
        {"event_types", {"comment.created", "task.failed", "x"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    server_.ClearRequests();
    std::vector<std::string> args = {"create", "ZQT-1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    test::CliResult r = wakeup(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto posts = server_.RequestsTo(base_);
    // Exactly one POST, so posts[0] exists and nothing was sent twice.
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(json::parse(posts[0].body), c.want);
    json printed = c.want;
    printed["id"] = "wk-new";
    EXPECT_EQ(json::parse(r.out), printed);
  }
  // With no flags the body is exactly these three members.
  server_.ClearRequests();
  ASSERT_EQ(wakeup({"create", "ZQT-1"}).exit_code, 0);
  // Compared as raw text, which also fixes the order of the keys: the text flags in table order,
  // then the instruction. Parsing the body first would lose that.
  EXPECT_EQ(server_.RequestsTo(base_).at(0).body, R"({"kind":"event","timezone":"UTC","instruction":""})");

  // An instruction file inside the working directory loses one newline.
  std::ofstream(work_.str() + "/brief.md", std::ios::binary) << "check CI\n";
  server_.ClearRequests();
  ASSERT_EQ(wakeup({"create", "ZQT-1", "--instruction-file", "brief.md"}).exit_code, 0);
  EXPECT_EQ(json::parse(server_.RequestsTo(base_).at(0).body)["instruction"], "check CI");
}

TEST_F(WakeupCommandTest, CreateRefusalsSendNothing) {
  const std::string every = "--every requires a positive whole-second duration\n";
  const std::string prop = "--until-property takes PROPERTY_ID=VALUE\n";
  // Each expected text is matched as the start of the error output, because two of them leave out
  // the rest of the message. 3000000000 is above the 32-bit limit of 2147483647.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--every", "1.5s"}, every},
      {{"--every", "0s"}, every},
      {{"--every", "-5m"}, every},
      {{"--every", "10"}, every},
      {{"--expires-in", "9999999999h"}, "--expires-in requires a positive whole-second duration\n"},
      {{"--until-property", "=v"}, prop},
      {{"--until-property", "p="}, prop},
      {{"--until-property", "p"}, prop},
      {{"--until-assignee", "agent:"}, "--until-assignee takes member|agent|squad:ID\n"},
      {{"--until-assignee", "agent"}, "--until-assignee takes member|agent|squad:ID\n"},
      {{"--stage", "2"}, "--stage requires --until-children-done\n"},
      {{"--until-pr", "Merged"}, "--until-pr takes checks or merged\n"},
      {{"--until-status", "done", "--until-label", "L"}, "use one --until-* condition per wakeup\n"},
      {{"--until-status", "done", "--until-pr", "nope"}, "--until-pr takes checks or merged\n"},
      {{"--until-status", "done", "--until-issue", "ZQT-2"}, "use one --until-* condition per wakeup\n"},
      {{"--instruction", "x", "--instruction-file", "f"},
       "--instruction, --instruction-stdin, and --instruction-file are mutually exclusive\n"},
      {{"--instruction-file", "/etc/hostname"}, "--instruction-file path \"/etc/hostname\" "},
      {{"--max-fires", "3000000000"}, "invalid argument \"3000000000\" for \"--max-fires\" flag"},
  };
  for (const auto& [flags, err] : cases) {
    SCOPED_TRACE(testing::PrintToString(flags));
    server_.ClearRequests();
    std::vector<std::string> args = {"create", "ZQT-1"};
    args.insert(args.end(), flags.begin(), flags.end());
    test::CliResult r = wakeup(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with(err)) << r.err;
    EXPECT_EQ(r.out, "");
    // The issue itself may have been looked up by now; what must not happen is a request that
    // changes something.
    EXPECT_EQ(writes(), std::vector<std::string>{});
  }
  // The other issue was looked up before the count refused the pair.
  EXPECT_EQ(server_.RequestsTo("/api/issues/ZQT-2").size(), 0u);
  // The last case of the loop does not name ZQT-2 and the record was cleared before it, hence the
  // zero above. The pair is run again on its own to see the lookup.
  server_.ClearRequests();
  wakeup({"create", "ZQT-1", "--until-status", "done", "--until-issue", "ZQT-2"});
  EXPECT_EQ(server_.RequestsTo("/api/issues/ZQT-2").size(), 1u);
}

TEST_F(WakeupCommandTest, BusyCreateIsSentOnceMore) {
  const auto busy = test::FakeResponse::Json(409, R"({"code":"wakeup_source_busy","error":"busy"})");
  struct Case {
    std::vector<test::FakeResponse> answers;
    std::vector<std::string> args;
    size_t sends;
    int exit;
  };
  // Two busy answers end in failure after two sends, and a busy one followed by 201 succeeds. A
  // different code or a plain text body is not retried. Update also has two busy answers waiting
  // but must use only the first.
  const Case cases[] = {
      {{busy, busy}, {"create", "ZQT-1"}, 2, 1},
      {{busy, test::FakeResponse::Json(201, R"({"id":"wk-2"})")}, {"create", "ZQT-1"}, 2, 0},
      {{test::FakeResponse::Json(409, R"({"code":"other"})")}, {"create", "ZQT-1"}, 1, 1},
      {{test::FakeResponse::Text(409, "wakeup_source_busy")}, {"create", "ZQT-1"}, 1, 1},
      {{busy, busy}, {"update", "ZQT-1", "wk-1"}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " " + std::to_string(c.sends));
    server_.RouteSequence(c.args[0] == "create" ? "POST" : "PUT",
                          c.args[0] == "create" ? base_ : base_ + "/wk-1", c.answers);
    server_.ClearRequests();
    test::CliResult r = wakeup(c.args);
    EXPECT_EQ(r.exit_code, c.exit) << r.err;
    EXPECT_EQ(writes().size(), c.sends);
    if (c.exit == 0) {
      // The id comes from the second answer, so the retry's result is what gets printed.
      EXPECT_EQ(json::parse(r.out)["id"], "wk-2");
    } else {
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST_F(WakeupCommandTest, ReadAndChangeRules) {
  // W-1 has a capital letter to test that ids are compared exactly. The second rule has no mode
  // and a null enabled, which show as a blank cell and <nil>.
  json rules = json::array({{{"id", "W-1"}, {"kind", "every"}, {"mode", "continuous"}, {"enabled", true},
                             {"next_fire_at", "2026-01-01T00:00:00Z"}, {"last_task_id", "t-9"}},
                            {{"id", "wk-2"}, {"kind", "event"}, {"enabled", nullptr}}});
  server_.Route("GET", base_, test::FakeResponse::Json(200, rules.dump()));
  server_.Route("POST", base_ + "/a%2Fb/trigger", test::FakeResponse::Json(200, "{}"));
  server_.Route("POST", base_ + "/wk-2/disable", test::FakeResponse::Json(200, rules[1].dump()));
  server_.Route("DELETE", base_ + "/wk-2", test::FakeResponse::Json(204, ""));
  server_.Route("POST", base_ + "/wk-2/checkin", test::FakeResponse::Json(200, "{}"));
  // A column is as wide as its widest cell plus two blanks: wk-2 makes the first one six wide. The
  // last column is not padded.
  const std::string header = "ID    KIND   MODE        ENABLED  NEXT                  LAST RUN\n";
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string out;
    std::string err;
    std::string write;
  };
  // Asking for w-1 must not find W-1. The id a/b has to reach the server as a%2Fb but is printed
  // as typed, and deleted comes before id because the keys are sorted.
  const Case cases[] = {
      {{"list", "ZQT-1", "--output", "table"}, 0,
       header + "W-1   every  continuous  true     2026-01-01T00:00:00Z  t-9\nwk-2  event              <nil>                          \n",
       "", ""},
      {{"get", "ZQT-1", "W-1"}, 0, rules[0].dump(2) + "\n", "", ""},
      {{"get", "ZQT-1", "w-1"}, 1, "", "wakeup not found\n", ""},
      {{"trigger", "ZQT-1", "a/b", "--output", "table"}, 0,
       "ID   KIND  MODE  ENABLED  NEXT  LAST RUN\na/b              <nil>          \n", "",
       "POST " + base_ + "/a%2Fb/trigger {}"},
      {{"delete", "ZQT-1", "wk-2"}, 0, "{\n  \"deleted\": true,\n  \"id\": \"wk-2\"\n}\n", "", "DELETE " + base_ + "/wk-2 "},
      {{"disable", "ZQT-1", "wk-2"}, 0, rules[1].dump(2) + "\n", "", "POST " + base_ + "/wk-2/disable {}"},
      {{"checkin", "ZQT-1", "wk-2", "--note", ""}, 1, "", "--note is required\n", ""},
      {{"checkin", "ZQT-1", "wk-2", "--note", "CI still running"}, 0, "",
       "Checked in; this run will not post a comment.\n",
       "POST " + base_ + "/wk-2/checkin {\"note\":\"CI still running\"}"},
      {{"get", "ZQT-1"}, 1, "", "accepts 2 arg(s), received 1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    server_.ClearRequests();
    test::CliResult r = wakeup(c.args);
    EXPECT_EQ(r.exit_code, c.exit);
    EXPECT_EQ(r.out, c.out);
    // Only the start of the error text is compared, so a case with an empty err does not check
    // that stream.
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(writes(), c.write.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.write});
  }
}

TEST_F(WakeupCommandTest, RunsAndBadAnswers) {
  json runs = json::array({{{"id", "r-1"}, {"status", "completed"}, {"created_at", "2026-01-01T00:00:00Z"},
                            {"checkin_note", "CI green"}}});
  server_.Route("GET", base_ + "/wk-1/runs", test::FakeResponse::Json(200, runs.dump()));
  test::CliResult r = wakeup({"runs", "ZQT-1", "wk-1", "--output", "table"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "RUN  STATUS     CREATED               CHECK-IN\nr-1  completed  2026-01-01T00:00:00Z  CI green\n");
  r = wakeup({"runs", "ZQT-1", "wk-1"});
  EXPECT_EQ(json::parse(r.out), runs);

  // Two wrong shapes: the list wrapped in an object, and a list whose element is not an object.
  // For list, get and runs alike, both must give an error and no output.
  for (const char* body : {R"({"wakeups":[]})", R"([1])"}) {
    SCOPED_TRACE(body);
    server_.Route("GET", base_, test::FakeResponse::Json(200, body));
    server_.Route("GET", base_ + "/wk-1/runs", test::FakeResponse::Json(200, body));
    for (std::vector<std::string> args :
         {std::vector<std::string>{"list", "ZQT-1"}, {"get", "ZQT-1", "wk-1"}, {"runs", "ZQT-1", "wk-1"}}) {
      r = wakeup(args);
      EXPECT_EQ(r.exit_code, 1) << args[0];
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(r.err.empty());
    }
  }
}

// The harness gets no server address here, which shows that events runs without one.
TEST(WakeupEventsTest, NeedsNoServer) {
  test::CliHarness h;
  test::CliResult r = h.Run({"issue", "wakeup", "events"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json catalog = json::parse(r.out);
  EXPECT_EQ(catalog, wakeupEventsCatalog());
  // These counts fail when a member or an event type is added or removed, even though the
  // comparison above would still hold, since both of its sides come from the same function.
  EXPECT_EQ(catalog.size(), 8u);
  EXPECT_EQ(catalog["event_types"].size(), 25u);
  EXPECT_EQ(catalog["platform_only_event_types"], json({"issue.created", "issue.deleted"}));
  r = h.Run({"issue", "wakeup", "events", "extra"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("unknown command \"extra\" for \"kelm issue wakeup events\""), std::string::npos) << r.err;
}

}  // namespace
}  // namespace cmd_issue_wakeup_test
}  // namespace kelm::cmd
