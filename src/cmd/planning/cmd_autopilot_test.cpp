/*
 * Exercises the autopilot commands at two levels. The plain tests call the shared helpers directly
 * with hand-built JSON and errors, with no server running. The fixture tests run whole command
 * lines through a harness against a scripted server, then compare exit code, stdout, stderr and
 * the requests the server recorded. SetUp registers the common routes before each of these; a test
 * that needs another answer registers the same route again, and one that counts requests midway
 * clears the record first. Many expectations are exact strings or whole bodies, so a reworded
 * message, a changed column or an extra field fails here.
 */
#include "cmd/planning/cmd_autopilot.h"

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "cli/errors.h"
#include "support/cli_harness.h"
#include "support/fake_server.h"

namespace kelm::cmd {
namespace cmd_autopilot_test {
namespace {

using nlohmann::json;

// The ids differ within their first four characters, because tests below type prefixes such as
// "a1a1", "abab" and "f6f6" and expect each to select a single entry.
constexpr const char* kPilot = "a1a1a1a1-0000-4000-8000-000000000001";
constexpr const char* kPilot2 = "b2b2b2b2-0000-4000-8000-000000000002";
constexpr const char* kTriage = "c3c3c3c3-0000-4000-8000-000000000003";
constexpr const char* kTriageBot = "d4d4d4d4-0000-4000-8000-000000000004";
constexpr const char* kAlice = "e5e5e5e5-0000-4000-8000-000000000005";
constexpr const char* kHook = "f6f6f6f6-0000-4000-8000-000000000006";
constexpr const char* kProject = "abab1111-0000-4000-8000-000000000007";

TEST(AutopilotTest, RelativeTimestampAt) {
  const TimePoint ref = ParseRFC3339("2026-06-01T12:00:00Z").value();
  // The cases sit on the unit boundaries and show truncation: 59.9 s gives 59s, 90 minutes gives
  // 1h, 23 h 59 min gives 23h and 36 hours gives 1d. 14:00+02:00 is the same instant as the
  // reference, so offsets must be applied. Half a second before the reference truncates to zero
  // but keeps its direction, hence "0s ago" and not "in 0s".
  const std::pair<std::string, std::string> cases[] = {
      {"", "\u2014"},
      {"   ", "\u2014"},
      {"yesterday", "\u2014"},
      {"2026-06-01T12:00:59.9Z", "in 59s"},
      {"2026-06-01T12:01:00Z", "in 1m"},
      {"2026-06-01T10:30:00Z", "1h ago"},
      {"2026-06-02T11:59:00Z", "in 23h"},
      {"2026-06-02T12:00:00Z", "in 1d"},
      {"2026-05-31T00:00:00Z", "1d ago"},
      {" 2026-06-01T12:00:00Z ", "in 0s"},
      {"2026-06-01T14:00:00+02:00", "in 0s"},
      {"2026-06-01T11:59:59.5Z", "0s ago"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(relativeTimestampAt(text, ref), want) << text;
}

TEST(AutopilotTest, RedactionOfWebhookCredentials) {
  // The entries cover what decides redaction: the presence of a webhook member, not the kind. Ids
  // 1 and 2 have none and must come out unchanged, though 1 is a webhook; id 4 is a schedule and
  // is still redacted.
  json detail = json::parse(R"({
    "autopilot": {"id": "x", "webhook_token": "kept: not a trigger"},
    "triggers": [
      {"id": "1", "kind": "webhook"},
      {"id": "2", "kind": "schedule", "cron_expression": "* * * * *"},
      {"id": "3", "kind": "webhook", "webhook_token": "abc"},
      {"id": "4", "kind": "schedule", "webhook_token": "secret-9876", "webhook_path": "/hooks/p"},
      {"id": "5", "kind": "schedule", "webhook_url": null, "has_webhook_token": false},
      {"id": "6", "kind": "schedule", "webhook_path": null, "has_webhook_token": true},
      "not an object"
    ]})");
  redactAutopilotWebhookCredentials(detail);
  const json nulls = {{"webhook_token", nullptr}, {"webhook_path", nullptr}, {"webhook_url", nullptr}};
  // Builds an expected redacted trigger from the members that survive. The argument is a copy, and
  // update adds the three null members even where the input lacked them, since redaction writes
  // the full set.
  auto with = [&](json t, bool has, json hint) {
    t.update(nulls);
    t["has_webhook_token"] = has;
    t["webhook_token_hint"] = hint;
    return t;
  };
  // A token outside the trigger list is not touched, even under the same member name.
  EXPECT_EQ(detail["autopilot"]["webhook_token"], "kept: not a trigger");
  const json& t = detail["triggers"];
  EXPECT_EQ(t[0], (json{{"id", "1"}, {"kind", "webhook"}}));
  EXPECT_EQ(t[1], (json{{"id", "2"}, {"kind", "schedule"}, {"cron_expression", "* * * * *"}}));
  // "abc" is shorter than four bytes, so the hint is null; showing it would reveal the whole
  // token. The flag still says a token exists.
  EXPECT_EQ(t[2], with({{"id", "3"}, {"kind", "webhook"}}, true, nullptr));
  EXPECT_EQ(t[3], with({{"id", "4"}, {"kind", "schedule"}}, true, "9876"));
  // A null webhook_url is enough to trigger redaction. Ids 5 and 6 carry no token, and the
  // expected flag is the one the answer already had: false here, true for id 6.
  EXPECT_EQ(t[4], with({{"id", "5"}, {"kind", "schedule"}}, false, nullptr));
  EXPECT_EQ(t[5], with({{"id", "6"}, {"kind", "schedule"}}, true, nullptr));
  EXPECT_EQ(t[6], "not an object");

  // The braces make "triggers" an object rather than a list, a shape the redaction must leave
  // alone without throwing.
  json notAList = {{"triggers", {{"webhook_token", "t"}}}};
  redactAutopilotWebhookCredentials(notAList);
  EXPECT_EQ(notAList["triggers"]["webhook_token"], "t");
}

TEST(AutopilotTest, RefusalMapping) {
  // Builds the error of a refused request with a chosen status and body; the mapping under test
  // reads the code from that body.
  auto refusal = [](int status, std::string body) {
    return Error::Make<cli::HTTPError>("PATCH", "/api/autopilots/x", status, std::move(body), false);
  };
  Error forbidden = refusal(403, R"({"code":"autopilot_forbidden","error":"no"})");
  Error mapped = autopilotWriteRequestError("update autopilot", forbidden);
  ASSERT_NE(As<cli::UserMessageError>(mapped), nullptr);
  EXPECT_TRUE(As<cli::UserMessageError>(mapped)->Msg.starts_with("the person this run acts for cannot manage"));
  // The HTTP error must remain reachable beneath the user's message, because the exit code is
  // derived from its status.
  EXPECT_EQ(As<cli::HTTPError>(mapped)->StatusCode, 403);
  // A trigger code means nothing to a write, and the reverse.
  Error triggerCode = refusal(403, R"({"code":"autopilot_trigger_forbidden"})");
  EXPECT_EQ(As<cli::UserMessageError>(autopilotWriteRequestError("create trigger", triggerCode)), nullptr);
  EXPECT_TRUE(autopilotWriteRequestError("create trigger", triggerCode).Message().starts_with("create trigger: "));
  EXPECT_EQ(As<cli::UserMessageError>(autopilotTriggerRequestError(forbidden)), nullptr);
  EXPECT_TRUE(autopilotTriggerRequestError(forbidden).Message().starts_with("trigger autopilot: "));
  // The same 403 that the write mapping only wrapped above becomes a user message here, so each
  // mapping knows its own codes.
  EXPECT_NE(As<cli::UserMessageError>(autopilotTriggerRequestError(triggerCode)), nullptr);
}

TEST(AutopilotTest, PrintWebhookURL) {
  cli::APIClient client;
  // Two trailing slashes show that more than one is removed: the base and "/hooks/p" must join
  // with a single slash.
  client.BaseURL = "https://svc.example//";
  // webhook_url wins when both members are set, an empty one counts as absent and falls back to
  // webhook_path, and a null path prints nothing, not even the label.
  const std::pair<json, std::string> cases[] = {
      {{{"webhook_url", "https://u/x"}, {"webhook_path", "/p"}}, "Webhook URL: https://u/x\n"},
      {{{"webhook_url", ""}, {"webhook_path", "/hooks/p"}}, "Webhook URL: https://svc.example/hooks/p\n"},
      {{{"webhook_path", nullptr}}, ""},
      {json::object(), ""},
  };
  for (const auto& [trigger, want] : cases) {
    std::ostringstream out;
    printWebhookURL(out, client, trigger);
    EXPECT_EQ(out.str(), want) << trigger.dump();
  }
}

TEST(AutopilotTest, ShortIDCountsCodePoints) {
  EXPECT_EQ(shortAutopilotID(kPilot, false), "a1a1a1a1");
  EXPECT_EQ(shortAutopilotID(kPilot, true), kPilot);
  // Exactly eight code points is the limit and stays whole.
  EXPECT_EQ(shortAutopilotID("12345678", false), "12345678");
  // Nine two-byte characters must keep eight of them, which is 16 bytes. Cutting at eight bytes
  // would leave only four.
  EXPECT_EQ(shortAutopilotID("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", false),
            "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9");
}

// ---- through the program against a scripted server ----

class AutopilotBinaryTest : public ::testing::Test {
 protected:
  // Points the program at the fake server and scripts the answers shared by the tests. The
  // workspace id matters twice: it is part of the members route and it appears in the query of id
  // lookups.
  void SetUp() override {
    h_.SetEnv("KELM_SERVER_URL", server_.URL());
    h_.SetEnv("KELM_WORKSPACE_ID", "ws-1");
    // The two entries carry the awkward values the list table must cope with: a blank last status,
    // an assignee missing from the agents route and a next run that is not a timestamp.
    json pilots = json::array({{{"id", kPilot},
                                {"title", "Nightly"},
                                {"status", "active"},
                                {"last_run_status", "  "},
                                {"execution_mode", "run_only"},
                                {"assignee_id", kTriage}},
                               {{"id", kPilot2},
                                {"title", "Weekly"},
                                {"status", "paused"},
                                {"last_run_status", "failed"},
                                {"execution_mode", "create_issue"},
                                {"assignee_id", "gone"},
                                {"next_run_at", "garbage"}}});
    server_.Route("GET", "/api/autopilots", test::FakeResponse::Json(200, json{{"autopilots", pilots}, {"total", 2}}.dump()));
    // Both names contain "triage" but only one contains "bot", which gives the resolution tests an
    // ambiguous and a unique reference.
    server_.Route("GET", "/api/agents",
                  test::FakeResponse::Json(200, json::array({{{"id", kTriage}, {"name", "Triage"}},
                                                             {{"id", kTriageBot}, {"name", "Triage Bot"}}})
                                                    .dump()));
    server_.Route("GET", "/api/workspaces/ws-1/members",
                  test::FakeResponse::Json(
                      200, json::array({{{"user_id", kAlice}, {"name", "Alice"}, {"email", "alice@example.com"}}}).dump()));
    server_.Route("GET", "/api/projects",
                  test::FakeResponse::Json(200, json{{"projects", {{{"id", kProject}, {"title", "P"}}}}}.dump()));
    // The detail answer holds a live token and URL, so tests can tell redacted output from raw
    // output.
    server_.Route("GET", pilotPath_,
                  test::FakeResponse::Json(
                      200, json{{"autopilot", pilots[0]},
                                {"triggers", {{{"id", kHook}, {"kind", "webhook"}, {"webhook_token", "tok-1234"},
                                               {"webhook_url", "https://h/x"}, {"enabled", true}}}}}
                               .dump()));
    // Answers a write with its own body plus an id, so printed output can be traced to what was
    // sent. An empty body would make json::parse throw, so it is replaced by an empty object.
    auto echo = [](const test::RecordedRequest& r) {
      json answer = r.body.empty() || r.body == "null" ? json::object() : json::parse(r.body);
      answer["id"] = "new-id";
      return test::FakeResponse::Json(200, answer.dump());
    };
    server_.RouteFunc("POST", "/api/autopilots", echo);
    server_.RouteFunc("PATCH", pilotPath_, echo);
    server_.Route("DELETE", pilotPath_, test::FakeResponse::Json(204, ""));
    server_.RouteFunc("POST", pilotPath_ + "/triggers", echo);
    server_.RouteFunc("PATCH", pilotPath_ + "/triggers/" + kHook, echo);
  }
  // Gives each recorded request as "METHOD target" in arrival order. The target includes the query
  // string, so comparisons cover parameters too.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  // The body of the latest request, or null when none was recorded. json::parse throws on an empty
  // body, so use it after a command whose last request sends JSON.
  json lastBody() const {
    auto all = server_.Requests();
    return all.empty() ? json() : json::parse(all.back().body);
  }
  // Puts "autopilot" in front, so tests pass only the subcommand and its flags.
  test::CliResult run(std::vector<std::string> args, const test::CliRunOptions& opts = {}) {
    args.insert(args.begin(), "autopilot");
    return h_.Run(args, opts);
  }
  const std::string pilotPath_ = std::string("/api/autopilots/") + kPilot;
  test::FakeServer server_;
  test::CliHarness h_;
};

TEST_F(AutopilotBinaryTest, GetShowSecretsNeedsJSON) {
  // The default output is JSON; any other form refuses the secrets.
  test::CliResult r = run({"get", kPilot, "--show-secrets", "--output", "JSON"});
  // "JSON" is refused because the format name is compared with its case, and the refusal comes
  // before a request is sent.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "--show-secrets requires --output json\n");
  EXPECT_EQ(server_.RequestCount(), 0u);

  r = run({"get", kPilot, "--show-secrets"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The warning goes to stderr, which keeps stdout parseable as JSON on the next check.
  EXPECT_EQ(r.err,
            "Warning: --show-secrets exposes live webhook credentials; keep this output out of logs and shared "
            "transcripts.\n");
  EXPECT_EQ(json::parse(r.out)["triggers"][0]["webhook_token"], "tok-1234");

  r = run({"get", kPilot});
  EXPECT_EQ(r.err, "");
  // Without the flag the token must not appear anywhere in the output; only its last four
  // characters survive, as the hint.
  EXPECT_EQ(r.out.find("tok-1234"), std::string::npos);
  EXPECT_EQ(json::parse(r.out)["triggers"][0]["webhook_token_hint"], "1234");

  r = run({"get", kPilot, "--output", "table"});
  // Unlike list, this table prints the full id and leaves a missing last run blank instead of
  // showing a dash. The assignee id is replaced by the agent's name.
  EXPECT_EQ(r.out, std::string("ID                                    TITLE    STATUS  MODE      ASSIGNEE  LAST_RUN\n") +
                       kPilot + "  Nightly  active  run_only  Triage    \n");
}

TEST_F(AutopilotBinaryTest, ListTable) {
  // A format other than exactly "json" falls back to the table, so both spellings must print the
  // same text.
  for (const char* form : {"JSON", "table"}) {
    test::CliResult r = run({"list", "--output", form, "--status", "a b"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Blank status, missing time and unparseable time each become a dash, while an assignee with
    // no matching agent keeps its raw id, here "gone".
    EXPECT_EQ(r.out,
              "ID        TITLE    STATUS  LAST_STATUS  MODE          ASSIGNEE  NEXT_RUN  LAST_RUN\n"
              "a1a1a1a1  Nightly  active  \u2014            run_only      Triage    \u2014         \u2014\n"
              "b2b2b2b2  Weekly   paused  failed       create_issue  gone      \u2014         \u2014\n");
  }
  // The status filter is passed to the service unchecked and query-escaped: the space in "a b"
  // becomes "+".
  EXPECT_EQ(server_.Requests().front().target, "/api/autopilots?status=a+b");
  test::CliResult r = run({"list", "--full-id"});
  // Skips the header line and takes 36 characters, the length of a canonical UUID.
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1, 36), kPilot);
  server_.Route("GET", "/api/autopilots", test::FakeResponse::Json(200, "{}"));
  r = run({"list", "--output", "json"});
  // An answer without the members still prints both, as null and 0.
  EXPECT_EQ(r.out, "{\n  \"autopilots\": null,\n  \"total\": 0\n}\n");
}

TEST_F(AutopilotBinaryTest, CreateChecksInOrder) {
  struct Case {
    std::vector<std::string> flags;
    std::string err;
  };
  // Each of the first three cases supplies one more flag, which fixes the order of the checks:
  // title, agent, mode. The last two show that the mode is matched exactly, with neither case nor
  // surrounding blanks forgiven.
  const Case cases[] = {
      {{}, "--title is required\n"},
      {{"--title", "T"}, "--agent is required (agent name or ID)\n"},
      {{"--title", "T", "--agent", "x"}, "--mode is required (create_issue or run_only)\n"},
      {{"--title", "T", "--agent", "x", "--mode", "Create_Issue"}, "--mode must be create_issue or run_only\n"},
      {{"--title", "T", "--agent", "x", "--mode", " run_only"}, "--mode must be create_issue or run_only\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"create"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    test::CliResult r = run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // The refusals happen locally; even the unknown agent "x" is never looked up.
  EXPECT_EQ(server_.RequestCount(), 0u);

  // A title of one blank passes the required check and is sent as typed. "BOT" matches only Triage
  // Bot, "abab" expands to the project's id, and Alice given by name and then by id must yield one
  // subscriber.
  test::CliResult r = run({"create", "--title", " ", "--agent", "BOT", "--mode", "create_issue", "--project", "abab",
                           "--subscriber", "Alice", "--subscriber", kAlice, "--issue-title-template", "{{date}}"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lastBody(), (json{{"title", " "},
                              {"assignee_id", kTriageBot},
                              {"execution_mode", "create_issue"},
                              {"project_id", kProject},
                              {"issue_title_template", "{{date}}"},
                              {"subscribers", {{{"user_type", "member"}, {"user_id", kAlice}}}}}));
  r = run({"create", "--title", "T", "--agent", "bot", "--mode", "run_only", "--output", "table"});
  // The title and id are read from the server's answer, which here is the echoed body with
  // "new-id".
  EXPECT_EQ(r.out, "Autopilot created: T (new-id)\n");
}

TEST_F(AutopilotBinaryTest, AgentResolution) {
  test::CliResult r = run({"create", "--title", "T", "--agent", "triage", "--mode", "run_only"});
  EXPECT_EQ(r.exit_code, 1);
  // "triage" is the complete name of one agent, yet it is still ambiguous: an exact match gets no
  // preference over a name that merely contains it.
  EXPECT_EQ(r.err, "resolve agent: ambiguous agent \"triage\"; matches:\n  \"Triage\" (c3c3c3c3)\n  \"Triage Bot\" "
                   "(d4d4d4d4)\n");
  r = run({"create", "--title", "T", "--agent", "nobody", "--mode", "run_only"});
  EXPECT_EQ(r.err, "resolve agent: no agent found matching \"nobody\"\n");

  server_.ClearRequests();
  std::string upper = "D4D4D4D4-0000-4000-8000-000000000004";
  r = run({"update", kPilot, "--agent", upper});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Both the autopilot and the agent are full UUIDs, so the PATCH is the only request. The agent
  // id keeps the upper case it was typed in.
  EXPECT_EQ(requests(), (std::vector<std::string>{"PATCH " + pilotPath_}));
  EXPECT_EQ(lastBody(), (json{{"assignee_type", "agent"}, {"assignee_id", upper}}));
}

TEST_F(AutopilotBinaryTest, UpdateBodies) {
  test::CliResult r = run({"update", "a1a1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "no fields to update; use flags like --title, --description, --agent, --status, --mode, etc.\n");
  // The prefix is resolved before the flags are examined, so a command with nothing to update
  // still costs one list request. trigger-update checks in the opposite order.
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /api/autopilots?limit=50&workspace_id=ws-1"}));

  // One update command: a null body marks a refusal, for which err is the expected message;
  // otherwise body must equal the whole request.
  struct Case {
    std::vector<std::string> flags;
    json body;
    std::string err = "";
  };
  // Only flags that were given reach the body, and given but empty ones count: --project "" sends
  // null and --title "" sends an empty string. The status is not checked locally, whereas the mode
  // is. Alice by email and by name again collapses to one entry.
  const Case cases[] = {
      {{"--project", ""}, {{"project_id", nullptr}}},
      {{"--clear-subscribers"}, {{"subscribers", json::array()}}},
      {{"--subscriber", "alice@example.com", "--subscriber", "Alice"},
       {{"subscribers", {{{"user_type", "member"}, {"user_id", kAlice}}}}}},
      {{"--title", "", "--status", "whatever", "--mode", "run_only"},
       {{"title", ""}, {"status", "whatever"}, {"execution_mode", "run_only"}}},
      {{"--mode", "x"}, nullptr, "--mode must be create_issue or run_only\n"},
      {{"--clear-subscribers", "--subscriber", "Alice"}, nullptr,
       "--subscriber and --clear-subscribers are mutually exclusive\n"},
      {{"--subscriber", " "}, nullptr, "--subscriber cannot be empty\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    server_.ClearRequests();
    std::vector<std::string> args = {"update", kPilot};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    r = run(args);
    if (c.body.is_null()) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, c.err);
      // Lookups may happen before a refusal, so only the write itself is ruled out.
      for (const auto& q : requests()) EXPECT_FALSE(q.starts_with("PATCH"));
      continue;
    }
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(lastBody(), c.body);
  }

  server_.Route("PATCH", pilotPath_,
                test::FakeResponse::Json(403, R"({"code":"autopilot_forbidden","error":"forbidden"})"));
  r = run({"update", kPilot, "--title", "x"});
  // The exit code comes from the 403 beneath the message, not from the mapping, which is why it is
  // 3 and not the 1 of local refusals.
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "the person this run acts for cannot manage this autopilot: it requires its creator, a workspace admin, "
            "or a granted collaborator\n");
}

TEST_F(AutopilotBinaryTest, DeleteTriggerAndRuns) {
  test::CliResult r = run({"delete", kPilot});
  EXPECT_EQ(r.out, std::string("Autopilot ") + kPilot + " deleted.\n");
  r = run({"delete", "a1a1a"});
  // A prefix has to be looked up, which also yields the title for the message; the full UUID above
  // is printed as typed.
  EXPECT_EQ(r.out, "Autopilot Nightly deleted.\n");

  const std::string triggerPath = pilotPath_ + "/trigger";
  server_.Route("POST", triggerPath,
                test::FakeResponse::Json(200, R"({"id":"run-1","status":"skipped","failure_reason":"R","reason_code":"C"})"));
  r = run({"trigger", kPilot, "--output", "table"});
  // The service answered 200, but a skipped run counts as a failure, with the reason and its code
  // on stderr.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "autopilot did not run (status: skipped): R [C]\n");
  r = run({"trigger", kPilot, "--output", "json"});
  EXPECT_EQ(r.exit_code, 1);
  // In JSON form the run is still printed on stdout although the command fails, so scripts can
  // read the status.
  EXPECT_EQ(json::parse(r.out)["status"], "skipped");
  EXPECT_EQ(r.err, "autopilot did not run (status: skipped): R [C]\n");
  EXPECT_EQ(server_.Requests().back().body, "null");
  server_.Route("POST", triggerPath, test::FakeResponse::Json(200, R"({"id":"run-2","status":"running"})"));
  r = run({"trigger", kPilot, "--output", "table"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Autopilot triggered: run run-2 (status: running)\n");

  server_.Route("GET", pilotPath_ + "/runs",
                test::FakeResponse::Json(200, R"({"runs":[{"id":"r1","source":"manual","status":"done"}],"total":1})"));
  // The limit defaults to 20. Zero or negative values drop their parameter instead of being sent,
  // so "--limit 0" leaves no query at all.
  const std::pair<std::vector<std::string>, std::string> queries[] = {
      {{}, "?limit=20"},
      {{"--offset", "5"}, "?limit=20&offset=5"},
      {{"--limit", "0"}, ""},
      {{"--limit", "-1", "--offset", "-2"}, ""},
  };
  for (const auto& [flags, query] : queries) {
    server_.ClearRequests();
    std::vector<std::string> args = {"runs", kPilot};
    args.insert(args.end(), flags.begin(), flags.end());
    r = run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(requests(), (std::vector<std::string>{"GET " + pilotPath_ + "/runs" + query}));
  }
  // r still holds the answer of the last query in the loop. Fields the run lacks are blank cells
  // here, not dashes.
  EXPECT_EQ(r.out, "ID  SOURCE  STATUS  ISSUE  TRIGGERED_AT  COMPLETED_AT\nr1  manual  done                         \n");
}

TEST_F(AutopilotBinaryTest, TriggerAddChecksAndBodies) {
  struct Case {
    std::vector<std::string> flags;
    std::string err;
  };
  // An empty kind behaves as schedule, so the missing cron is what gets reported. With both
  // schedule flags on a webhook, the timezone is reported first.
  const Case refused[] = {
      {{}, "--cron is required for --kind schedule\n"},
      {{"--kind", ""}, "--cron is required for --kind schedule\n"},
      {{"--kind", "Webhook"}, "--kind must be schedule or webhook\n"},
      {{"--kind", "webhook", "--cron", "* * * * *", "--timezone", "UTC"},
       "--timezone is only valid with --kind schedule\n"},
      {{"--kind", "webhook", "--cron", "* * * * *"}, "--cron is only valid with --kind schedule\n"},
  };
  for (const Case& c : refused) {
    std::vector<std::string> args = {"trigger-add", "a1a1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    test::CliResult r = run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // The flags are checked before the reference, so not even the prefix "a1a1" causes a lookup.
  EXPECT_EQ(server_.RequestCount(), 0u);

  // Replaces the echo from SetUp with one that adds a webhook_path but no webhook_url, so the
  // printed URL must be built from the base.
  server_.RouteFunc("POST", pilotPath_ + "/triggers", [](const test::RecordedRequest& r) {
    json answer = json::parse(r.body);
    answer["id"] = "t-1";
    answer["webhook_path"] = "/hooks/abc";
    return test::FakeResponse::Json(200, answer.dump());
  });
  test::CliRunOptions slashes;
  // The two trailing slashes must vanish when the base is joined to "/hooks/abc", this time
  // through the real configuration.
  slashes.env = {{"KELM_SERVER_URL", server_.URL() + "//"}};
  test::CliResult r = run({"trigger-add", kPilot, "--kind", "webhook", "--label", "L", "--output", "text"}, slashes);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lastBody(), (json{{"kind", "webhook"}, {"label", "L"}}));
  EXPECT_EQ(r.out, "Trigger created: t-1 (kind=webhook)\nWebhook URL: " + server_.URL() + "/hooks/abc\n");

  r = run({"trigger-add", kPilot, "--cron", "0 9 * * *", "--timezone", "Europe/Paris"});
  // The kind was not typed but is sent explicitly as schedule.
  EXPECT_EQ(lastBody(), (json{{"kind", "schedule"}, {"cron_expression", "0 9 * * *"}, {"timezone", "Europe/Paris"}}));
  // The answer to a creation is printed unredacted, unlike get without --show-secrets and
  // trigger-list.
  EXPECT_EQ(json::parse(r.out)["webhook_path"], "/hooks/abc");
}

TEST_F(AutopilotBinaryTest, TriggerUpdateAndList) {
  // Neither reference exists, yet the error is about the flags: that check runs before anything is
  // resolved.
  test::CliResult r = run({"trigger-update", "zzzz", "nope"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "no fields to update; use --enabled, --cron, --timezone, or --label\n");
  EXPECT_EQ(server_.RequestCount(), 0u);

  r = run({"trigger-update", kPilot, kHook, "--enabled=false"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // A flag counts when it was given, not when it is true, so an explicit false is sent and nothing
  // else is.
  EXPECT_EQ(lastBody(), (json{{"enabled", false}}));
  // The trigger prefix "f6f6" expands to the id in the autopilot's detail answer, and an empty
  // label is sent rather than ignored.
  r = run({"trigger-update", kPilot, "f6f6", "--label", "", "--output", "table"});
  EXPECT_EQ(lastBody(), (json{{"label", ""}}));
  EXPECT_EQ(r.out, "Trigger updated: new-id\n");

  r = run({"trigger-list", kPilot, "--output", "json"});
  json listed = json::parse(r.out);
  // The detail route has no total, so the command adds it from the number of triggers; the
  // credentials are redacted as in get.
  EXPECT_EQ(listed["total"], 1);
  EXPECT_EQ(listed["triggers"][0]["webhook_url"], nullptr);
  EXPECT_EQ(listed["triggers"][0]["webhook_token_hint"], "1234");
  EXPECT_EQ(r.out.find("tok-1234"), std::string::npos);

  // Malformed entries: enabled as the string "true" counts as no, the number 7 gets no row, and a
  // timezone without a cron expression leaves the schedule blank, while one with it is added in
  // parentheses.
  server_.Route("GET", pilotPath_,
                test::FakeResponse::Json(200, json{{"triggers", {{{"id", "t1"}, {"kind", "schedule"}, {"timezone", "UTC"},
                                                                  {"enabled", "true"}},
                                                                 7,
                                                                 {{"id", "t2"}, {"cron_expression", "0 9 * * *"},
                                                                  {"timezone", "UTC"}, {"enabled", true}}}}}
                                                  .dump()));
  r = run({"trigger-list", kPilot});
  EXPECT_EQ(r.out,
            "ID  KIND      ENABLED  SCHEDULE         NEXT_RUN  LABEL\n"
            "t1  schedule  no                        \u2014         \n"
            "t2            yes      0 9 * * * (UTC)  \u2014         \n");
  server_.Route("GET", pilotPath_, test::FakeResponse::Json(200, R"({"autopilot":{}})"));
  r = run({"trigger-list", kPilot});
  EXPECT_EQ(r.out, "ID  KIND  ENABLED  SCHEDULE  NEXT_RUN  LABEL\n");
  r = run({"trigger-list", kPilot, "--output", "json"});
  // A missing trigger list is printed as an empty list, whereas list prints null for missing
  // autopilots.
  EXPECT_EQ(r.out, "{\n  \"total\": 0,\n  \"triggers\": []\n}\n");
}

TEST_F(AutopilotBinaryTest, RotationAsksFirst) {
  const std::string rotate = "POST " + pilotPath_ + "/triggers/" + kHook + "/rotate-webhook-token";
  server_.Route("POST", pilotPath_ + "/triggers/" + kHook + "/rotate-webhook-token",
                test::FakeResponse::Json(200, json{{"id", kHook}, {"webhook_url", "https://h/new"}}.dump()));
  // The prompt is expected on stderr, which leaves stdout to the result alone.
  const std::string prompt = "This will invalidate the current webhook URL immediately. Continue? [y/N] \n";
  struct Case {
    std::string input;
    bool proceeds;
  };
  // Only the first line is read, trimmed, and "Y" is accepted in upper case: "  yes \nmore" goes
  // ahead. An empty line, the end of input and a near miss such as "yess" decline.
  const Case cases[] = {{"Y\n", true}, {"  yes \nmore", true}, {"n\n", false}, {"\n", false}, {"", false},
                        {"yess\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    server_.ClearRequests();
    test::CliRunOptions opts;
    opts.stdin_data = c.input;
    test::CliResult r = run({"trigger-rotate-url", kPilot, kHook, "--output", "text"}, opts);
    // Declining is not an error, so both outcomes exit with 0.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (c.proceeds) {
      EXPECT_EQ(r.err, prompt);
      EXPECT_EQ(r.out, std::string("Webhook URL rotated for trigger ") + kHook + "\nWebhook URL: https://h/new\n");
      EXPECT_EQ(requests(), (std::vector<std::string>{rotate}));
      EXPECT_EQ(server_.Requests().back().body, "null");
    } else {
      EXPECT_EQ(r.err, prompt + "Aborted.\n");
      EXPECT_EQ(r.out, "");
      // The question comes before any request, so a declined rotation leaves the current URL
      // working.
      EXPECT_EQ(server_.RequestCount(), 0u);
    }
  }
  test::CliRunOptions opts;
  // With -y the "n" waiting on stdin must have no effect: no prompt is written and the rotation
  // goes ahead.
  opts.stdin_data = "n\n";
  test::CliResult r = run({"trigger-rotate-url", kPilot, kHook, "-y"}, opts);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(json::parse(r.out)["webhook_url"], "https://h/new");
}

}  // namespace
}  // namespace cmd_autopilot_test
}  // namespace kelm::cmd
