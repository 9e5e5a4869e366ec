/*
 * Checks the runtime commands at two levels: direct calls of the functions the header exposes, and
 * runs of the real program against a fake server. The direct tests are mostly tables of inputs and
 * expected text. The update waits run on a second thread while driveClock moves a fake clock, so
 * minutes of polling take no real minutes. The program tests share a fixture that points the
 * program at its server through environment variables and clears the recorded requests before a
 * run, so request checks speak of the latest run. The profile tests extend that fixture with the
 * path of the configuration file, which they compare byte for byte.
 */
#include "cmd/cmd_runtime.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "cli/errors.h"
#include "cmd/root.h"
#include "support/cli_harness.h"
#include "support/fake_server.h"
#include "support/scoped_env.h"

namespace kelm::cmd {
namespace cmd_runtime_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The HTTP error is put under a Wrap on purpose: the readers must find it inside a chain of
// errors, as they would in a command that has added its own words.
Error conflict409(std::string body) {
  return Wrap(Error::Make<cli::HTTPError>("DELETE", "/api/runtimes/R", 409, std::move(body), false), "x");
}

// ---- the service's 409 answers ----

TEST(RuntimeConflictTest, DeleteRefusalIsRecognisedOnlyWhenWellFormed) {
  struct Case {
    std::string body;
    std::string ids;       // AgentIDs joined by "|", or "-" when not recognised
    std::string displays;  // AgentDisplays joined by "|"
  };
  // The first body lists five agents: two have ids, three have something to display, and the empty
  // object and the null add nothing to either list. Among the refused ones, a single id of the
  // wrong type spoils the whole payload, a code in other capitals does not match although member
  // names may vary in case, and text after the JSON fails the decoding.
  const Case cases[] = {
      {R"({"code":"runtime_has_active_agents","error":"busy","active_agents":[{"id":"id1","name":"Ana"},{"id":"id2"},{"name":"Bo"},{},null]})",
       "id1|id2", "Ana (id1)|id2|Bo"},
      // Member names match without regard to case.
      {R"({"CODE":"runtime_has_active_agents","Active_Agents":[{"ID":"a"}]})", "a", "a"},
      {R"({"code":"runtime_has_active_agents","active_agents":[]})", "-", ""},
      {R"({"code":"runtime_has_active_agents","active_agents":{"id":"a"}})", "-", ""},
      {R"({"code":"runtime_has_active_agents","active_agents":"a"})", "-", ""},
      {R"({"code":"runtime_has_active_agents","active_agents":[{"id":7}]})", "-", ""},
      {R"({"code":"Runtime_Has_Active_Agents","active_agents":[{"id":"a"}]})", "-", ""},
      {R"({"code":"runtime_has_active_agents","active_agents":[{"id":"a"}]} trailing)", "-", ""},
      {"", "-", ""},
      {"<html>busy</html>", "-", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto p = runtimeDeleteConflict(conflict409(c.body));
    // A row with "-" has no payload to look into, so the loop moves on before the dereferences
    // below.
    if (c.ids == "-") {
      EXPECT_FALSE(p.has_value());
      continue;
    }
    ASSERT_TRUE(p.has_value());
    auto join = [](const std::vector<std::string>& v) {
      std::string out;
      for (const auto& s : v) out += (out.empty() ? "" : "|") + s;
      return out;
    };
    EXPECT_EQ(join(p->AgentIDs()), c.ids);
    EXPECT_EQ(join(p->AgentDisplays()), c.displays);
  }
  // Another status, or no HTTP answer at all, is not the refusal.
  const std::string body = R"({"code":"runtime_has_active_agents","active_agents":[{"id":"a"}]})";
  // The body is a valid refusal, so the status 400 alone must make the difference.
  EXPECT_FALSE(runtimeDeleteConflict(Error::Make<cli::HTTPError>("DELETE", "/x", 400, body, false)));
  // The same text as a plain error carries no HTTP status, and must not be taken for an answer of
  // the service.
  EXPECT_FALSE(runtimeDeleteConflict(Errorf("{}", body)));
}

TEST(RuntimeConflictTest, ServerConflictMessage) {
  struct Case {
    std::string body;
    std::optional<std::string> message;
  };
  // Two paths are covered. A body that decodes gives its "error" untrimmed, or nothing when that
  // is blank or absent; "null" counts as decoded, with no members. A body that does not decode,
  // such as a bare JSON string or an "error" of 5, comes back whole as text with outer blanks
  // removed.
  const Case cases[] = {
      {R"({"code":"c","error":"  still in use  "})", "  still in use  "},
      {R"({"Error":"x"})", "x"},
      {R"(  not json at all  )", "not json at all"},
      {R"({"error":5})", R"({"error":5})"},  // does not decode as the record
      {R"("quoted")", R"("quoted")"},
      {R"({"code":"c","error":"  "})", std::nullopt},
      {R"({"code":"c"})", std::nullopt},
      {"null", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = serverConflictMessage(conflict409(c.body));
    // An ASSERT, not an EXPECT: once both sides agree on presence, testing got is enough to
    // dereference the expected message too.
    ASSERT_EQ(got.has_value(), c.message.has_value());
    if (got) {
      EXPECT_EQ(got->message, *c.message);
    }
  }
  // The table compares messages alone, so the code is checked here.
  auto coded = serverConflictMessage(conflict409(R"({"code":"in_use","error":"busy"})"));
  ASSERT_TRUE(coded);
  EXPECT_EQ(coded->code, "in_use");
  // The words "busy" would be a message under 409; under 500 they are not a conflict.
  EXPECT_FALSE(serverConflictMessage(Error::Make<cli::HTTPError>("DELETE", "/x", 500, "busy", false)));
}

// ---- profile rules ----

TEST(RuntimeProfileRulesTest, ProtocolFamilies) {
  // An Error tests true when it holds one, so EXPECT_FALSE means the family was accepted.
  for (const char* ok : {"claude", "pi", "zeroclaw"}) EXPECT_FALSE(validateProtocolFamily(ok)) << ok;
  // The list is spelled out in full, order included, so adding or moving a supported agent type
  // means changing this text. The create test further down holds the same list.
  const std::string list =
      "claude, codebuddy, codex, copilot, opencode, codearts, deveco, openclaw, hermes, pi, cursor, kimi, reasonix, "
      "daz, kiro, antigravity, qoder, qoderclicn, traecli, grok, qwen, qwenpaw, mcode, dim, zeroclaw";
  EXPECT_EQ(validateProtocolFamily("foo").Message(), "invalid --protocol-family \"foo\": must be one of " + list);
  EXPECT_EQ(validateProtocolFamily("Claude").Message(),
            "invalid --protocol-family \"Claude\": must be one of " + list);
  EXPECT_TRUE(validateProtocolFamily("omp"));  // a runtime type, not a family
}

// The target is a parameter, so both sets of rules are checked whatever machine runs the test.
TEST(RuntimeProfileRulesTest, AbsolutePathsByTarget) {
  using platform::TargetOS;
  struct Case {
    std::string path;
    bool posix, windows;
  };
  // On Windows, "C:x.exe" names a drive but is relative to that drive's current directory, and
  // "\tools\x.exe" has a root but no drive, so neither is absolute. Either slash after the drive
  // will do. "/opt/x" is absolute for POSIX alone.
  const Case cases[] = {
      {"/opt/x", true, false},      {"opt/x", false, false},        {"./x", false, false},
      {"C:\\tools\\x.exe", false, true}, {"C:/tools/x.exe", false, true}, {"C:x.exe", false, false},
      {"\\\\server\\share\\x.exe", false, true}, {"\\tools\\x.exe", false, false}, {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isAbsoluteExecutablePath(c.path, TargetOS::Posix), c.posix);
    EXPECT_EQ(isAbsoluteExecutablePath(c.path, TargetOS::Windows), c.windows);
  }
  // The slash in the id becomes %2F, which keeps the id one segment of the path.
  EXPECT_EQ(runtimeProfilesPath("w/1"), "/api/workspaces/w%2F1/runtime-profiles");
}

// ---- update --wait on the fake clock ----

// Runs fn on a thread while moving the fake clock 2 s on whenever two timers
// are armed: the deadline made before fn starts, and the wait between polls.
template <class F>
void driveClock(FakeClock& clock, F fn) {
  // Atomic because the thread sets it while the loop below reads it.
  std::atomic<bool> done{false};
  std::thread t([&] {
    fn();
    done = true;
  });
  while (!done) {
    // Two armed timers show that the code under test has reached its wait; moving time earlier
    // would shift the poll times the tests record. The 20 ms limit lets the loop look at done
    // again, since after fn returns the second timer may not come back and an unbounded wait would
    // hang.
    if (clock.BlockUntil(2, 20ms)) clock.Advance(2s);
  }
  // After the join, what fn wrote through its captures can be read by the caller without a lock.
  t.join();
}

// Each case lists the answers, the expected poll times counted from the start, and the final
// record or error. Poll times are compared exactly, so a first poll at 0 s or an extra poll after
// the end fails the test.
TEST(RuntimeUpdateWaitTest, PollsUntilTheStatusEnds) {
  struct Case {
    std::string name;
    std::vector<json> answers;  // the last one repeats
    std::vector<Duration> polls;
    std::string result;  // the record as JSON, or the error
  };
  std::vector<Duration> every2s;
  // The deadline is 150 s and polls come every 2 s: the 74th is at 148 s, and the next would fall
  // on the deadline itself, so it is not expected.
  for (int i = 1; i <= 74; ++i) every2s.push_back(std::chrono::seconds(2 * i));
  // In the case that runs out of time, "Completed" does not end the wait because the match is
  // exact. The null answer and the one without a status then leave it in the record, so the
  // timeout message still names it 72 polls later.
  const Case cases[] = {
      {"completed on the third poll; members missing later keep their value",
       {json{{"status", "running"}, {"output", "half way"}}, json{{"status", "running"}}, json{{"status", "completed"}}},
       {2s, 4s, 6s},
       R"({"id":"U1","output":"half way","status":"completed"})"},
      {"failed ends at once", {json{{"status", "failed"}, {"error", "disk full"}}}, {2s},
       R"({"error":"disk full","id":"U1","status":"failed"})"},
      {"timeout ends at once", {json{{"status", "timeout"}}}, {2s}, R"({"id":"U1","status":"timeout"})"},
      {"status is case-sensitive; null and a missing status change nothing",
       {json{{"status", "Completed"}}, json(nullptr), json{{"output", "x"}}},
       every2s,
       "timed out waiting for update (last status: Completed)"},
      {"an answer that is not an object", {json::array()}, {2s},
       "get update status: decode response: answer is array, expected object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    const TimePoint start = clock.Now();
    // The deadline is armed before driveClock starts and is the first of the two timers it waits
    // for. It must use the same fake clock, or time moved there would not end the wait.
    auto [ctx, cancel] = WithTimeout(Background(), 150s, clock);
    std::vector<Duration> polls;
    Result<json> got;
    driveClock(clock, [&] {
      got = waitForRuntimeUpdate(ctx, clock, json{{"id", "U1"}, {"status", "queued"}},
                                 [&](const Context&, json& answer) -> Status {
                                   polls.push_back(clock.Now() - start);
                                   // polls already counts the current call, so the first poll
                                   // reads index 0. With three answers, the fifth poll gives
                                   // min(5, 3) - 1 = 2, the last one again.
                                   answer = c.answers[std::min(polls.size(), c.answers.size()) - 1];
                                   return {};
                                 });
    });
    // Cancelled after driveClock has joined its thread, so this cannot cut the wait short.
    cancel();
    EXPECT_EQ(polls, c.polls);
    // Success and failure are compared as one text. The JSON library sorts object members by name,
    // which is why the expected records are written in alphabetical order.
    EXPECT_EQ(got ? ToJSON(*got) : got.error().Message(), c.result);
  }
}

// The first poll fails and the wait must hand that back with its prefix, not poll on until the
// deadline.
TEST(RuntimeUpdateWaitTest, PollFailureIsWrapped) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), 150s, clock);
  Result<json> got;
  driveClock(clock, [&] {
    got = waitForRuntimeUpdate(ctx, clock, json::object(),
                               [](const Context&, json&) -> Status { return Fail(Errorf("boom")); });
  });
  cancel();
  // error() is read below, so the test must stop here if the wait succeeded.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "get update status: boom");
}

// The command's own wiring: the start request, the poll path and the text
// form, with the wait on the fake clock.
TEST(RuntimeUpdateWaitTest, CommandPollsTheUpdateRecord) {
  test::ScopedEnv env{{"KELM_HTTP_TIMEOUT", std::nullopt}};
  const std::pair<std::string, std::string> cases[] = {
      {R"({"status":"completed","output":"Updated to v2"})", "Update completed: Updated to v2\n"},
      {R"({"status":"failed","error":"disk full"})", "Update failed: disk full\n"},
  };
  // Both endings are checked for success of the command itself: an update that ends as "failed"
  // still returns no error and prints its line on the output stream.
  for (const auto& [answer, line] : cases) {
    SCOPED_TRACE(answer);
    test::FakeServer server;
    // The ids need escaping on purpose. "R/1" must travel as R%2F1, and the "U 1" from this start
    // answer must turn up as U%201 in the poll, which proves that the poll path is built from the
    // answer.
    server.Route("POST", "/api/runtimes/R%2F1/update",
                 test::FakeResponse::Json(200, R"({"id":"U 1","status":"queued"})"));
    server.Route("GET", "/api/runtimes/R%2F1/update/U%201", test::FakeResponse::Json(200, answer));
    auto root = NewRootCommand();
    cli::Command* cmd = root->Child("runtime")->Child("update");
    std::ostringstream out, err;
    cmd->SetOut(out);
    cmd->SetErr(err);
    // The command is called directly and not through the root, so its flags are parsed by hand.
    // Parse returns an Error, hence ASSERT_FALSE for success.
    ASSERT_FALSE(cmd->Flags().Parse({"--target-version", "v2", "--wait", "--output", "table"}));
    cli::APIClient client = cli::NewAPIClient(server.URL(), "", "tok");
    FakeClock clock;
    Error result;
    // Time moves only while the command waits; when it does is not checked
    // here (the request in flight may hold a timer of its own).
    driveClock(clock, [&] { result = runRuntimeUpdateWith(*cmd, client, "R/1", clock); });
    EXPECT_FALSE(result) << result.Message();
    EXPECT_EQ(out.str(), line);
    EXPECT_EQ(err.str(), "");
    std::vector<std::string> seen;
    for (const auto& r : server.Requests()) seen.push_back(r.method + " " + r.target + " " + r.body);
    // One GET is expected because the first poll already finds a final status. Its entry ends in a
    // blank since the request has no body.
    EXPECT_EQ(seen, (std::vector<std::string>{"POST /api/runtimes/R%2F1/update {\"target_version\":\"v2\"}",
                                              "GET /api/runtimes/R%2F1/update/U%201 "}));
  }
}

// ---- the real program against a fake service ----

class RuntimeBinaryTest : public ::testing::Test {
 protected:
  // Gives later runs the fake server's address and a workspace, so no test depends on the settings
  // of the machine it runs on for these two.
  void SetUp() override {
    h_.SetEnv("KELM_SERVER_URL", server_.URL());
    h_.SetEnv("KELM_WORKSPACE_ID", "ws-1");
  }

  // Clearing first makes RequestCount and Requests().at(0) refer to this run alone. The env
  // argument adds variables for a single run, unlike SetEnv in SetUp.
  test::CliResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    server_.ClearRequests();
    test::CliRunOptions opts;
    opts.env = env;
    return h_.Run(args, opts);
  }

  // The server is declared before the harness: members are destroyed in reverse order, so it
  // outlives the harness that was given its address.
  test::FakeServer server_;
  test::CliHarness h_;
};

TEST_F(RuntimeBinaryTest, TablesAndTheirQueries) {
  server_.Route("GET", "/api/runtimes",
                test::FakeResponse::Json(200, R"([{"id":"R1","name":"claude@box","runtime_mode":"local",)"
                                              R"("provider":"claude","status":"online","last_seen_at":"2026-01-02"},)"
                                              R"({"id":"R2","name":null}])"));
  server_.Route("GET", "/api/runtimes/R1/usage",
                test::FakeResponse::Json(200, R"([{"date":"2026-01-02","provider":"claude","model":"m",)"
                                              R"("input_tokens":1234567,"output_tokens":12,"cache_read_tokens":0}])"));
  server_.Route("GET", "/api/runtimes/R1/activity", test::FakeResponse::Json(200, "[]"));
  // The extra word is accepted: list ignores its arguments, while activity below refuses a wrong
  // count.
  test::CliResult r = run({"runtime", "list", "extra"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The null name and the absent members of R2 become blank cells, but the columns before the last
  // are still padded, so the trailing blanks are part of the expected text.
  EXPECT_EQ(r.out,
            "ID  NAME        MODE   PROVIDER  STATUS  LAST_SEEN\n"
            "R1  claude@box  local  claude    online  2026-01-02\n"
            "R2                                       \n");

  r = run({"runtime", "usage", "R1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Without --days the command asks for 90.
  EXPECT_EQ(server_.Requests().at(0).raw_query, "days=90");
  // In the table 1234567 appears as 1.234567e+06 while 12 stays plain; the JSON run below shows it
  // in full. A count of 0 prints as 0, and the absent cache-write member leaves a blank cell.
  EXPECT_EQ(r.out,
            "DATE        PROVIDER  MODEL  INPUT_TOKENS  OUTPUT_TOKENS  CACHE_READ  CACHE_WRITE\n"
            "2026-01-02  claude    m      1.234567e+06  12             0           \n");
  r = run({"runtime", "usage", "R1", "--days", "365", "--output", "json"});
  EXPECT_EQ(server_.Requests().at(0).raw_query, "days=365");
  EXPECT_TRUE(r.out.find("\"input_tokens\": 1234567") != std::string::npos) << r.out;
  // 0 and 366 lie just outside the range whose upper end, 365, was accepted above. They are
  // refused before a request goes out.
  for (const char* days : {"0", "366"}) {
    r = run({"runtime", "usage", "R1", "--days", days});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "--days must be between 1 and 365\n");
    EXPECT_EQ(server_.RequestCount(), 0u);
  }

  // An empty list still prints the header line.
  r = run({"runtime", "activity", "R1"});
  EXPECT_EQ(r.out, "HOUR  COUNT\n");
  r = run({"runtime", "activity"});
  EXPECT_EQ(r.exit_code, 1);
  // A wrong argument count is reported with "Error: " in front and an empty line after it, unlike
  // the errors the commands return themselves.
  EXPECT_EQ(r.err, "Error: accepts 1 arg, received 0\n\n");
}

TEST_F(RuntimeBinaryTest, UpdateWithoutWait) {
  server_.Route("POST", "/api/runtimes/R1/update", test::FakeResponse::Json(200, R"({"id":"U1","status":"queued"})"));
  // The missing version must be caught before the service is asked to start anything.
  test::CliResult r = run({"runtime", "update", "R1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "--target-version is required\n");
  EXPECT_EQ(server_.RequestCount(), 0u);

  // Without --wait the start answer is printed as it came, in JSON by default, and no poll
  // follows. The table form below turns the same answer into one sentence.
  r = run({"runtime", "update", "R1", "--target-version", "v2"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"id\": \"U1\",\n  \"status\": \"queued\"\n}\n");
  r = run({"runtime", "update", "R1", "--target-version", "v2", "--output", "table"});
  EXPECT_EQ(r.out, "Update initiated: U1 (status: queued)\n");
  EXPECT_EQ(server_.Requests().at(0).body, R"({"target_version":"v2"})");
}

TEST_F(RuntimeBinaryTest, Rename) {
  // The fake echoes the custom name it was sent, so the program's line depends on what really
  // travelled in the body. Reading it into a string throws if the member is absent or not a
  // string.
  server_.RouteFunc("PATCH", "/api/runtimes/R1", [](const test::RecordedRequest& req) {
    json body = json::parse(req.body);
    std::string custom = body["custom_name"];
    return test::FakeResponse::Json(200, json{{"id", "R1"}, {"name", "claude@box"}, {"custom_name", custom}}.dump());
  });
  struct Case {
    std::vector<std::string> args;
    std::string body, err;
  };
  // Blank text counts as clearing in the message, yet the body carries the three spaces as typed.
  // The machine-wide member appears just in the case that passes --machine.
  const Case cases[] = {
      {{"runtime", "rename", "R1", "Fast box"}, R"({"custom_name":"Fast box"})", "Runtime renamed to \"Fast box\".\n"},
      {{"runtime", "rename", "R1", ""}, R"({"custom_name":""})",
       "Custom name cleared; runtime is now \"claude@box\".\n"},
      {{"runtime", "rename", "R1", "   ", "--machine"}, R"({"apply_to_machine":true,"custom_name":"   "})",
       "Custom name cleared; runtime is now \"claude@box\".\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    test::CliResult r = run(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The confirmation goes to the error stream, which leaves standard output empty for scripts.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    ASSERT_EQ(server_.RequestCount(), 1u);
    EXPECT_EQ(server_.Requests().at(0).body, c.body);
  }
  test::CliResult r = run({"runtime", "rename", "R1"});
  EXPECT_EQ(r.err, "Error: accepts 2 args, received 1\n\n");
}

TEST_F(RuntimeBinaryTest, DeleteAndItsRefusals) {
  const std::string refusal =
      R"({"code":"runtime_has_active_agents","error":"busy","active_agents":[{"id":"id1","name":"Ana"},{"id":"id2"}]})";
  server_.Route("DELETE", "/api/runtimes/R1", test::FakeResponse::Json(409, refusal));
  // The answer claims another id and "deleted": false on purpose. The JSON run below expects "R1"
  // and true, so the command's own values must replace the service's.
  server_.Route("POST", "/api/runtimes/R1/unbind-agents-and-delete",
                test::FakeResponse::Json(200, R"({"agents_unbound":2,"id":"other","deleted":false})"));
  server_.Route("DELETE", "/api/runtimes/R2", test::FakeResponse::Json(409, R"({"code":"runtime_has_active_agents","error":"still used","active_agents":[]})"));
  server_.Route("DELETE", "/api/runtimes/R3", test::FakeResponse::Text(409, "  plain words  "));
  server_.Route("DELETE", "/api/runtimes/R4", test::FakeResponse::Json(409, R"({"error":" "})"));
  server_.Route("DELETE", "/api/runtimes/R5", test::FakeResponse::Json(204, ""));

  // Without --cascade the refusal is explained with the agents' names and ids, and the single
  // request shows that nothing else was tried.
  test::CliResult r = run({"runtime", "delete", "R1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "delete runtime: runtime has active agents bound to it (Ana (id1), id2); rebind them to another runtime "
            "first, or rerun with --cascade to unbind them and delete the runtime (the agents and their history are "
            "kept)\n");
  EXPECT_EQ(server_.RequestCount(), 1u);

  // A cascade starts with the plain DELETE. The refusal supplies the agent ids, which the second
  // request sends back as the expected ones: id1 and id2.
  r = run({"runtime", "delete", "R1", "--cascade"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "Runtime R1 deleted; unbound 2 agent(s).\n");
  // Filtered by path because the DELETE before it is recorded too.
  auto cascade = server_.RequestsTo("/api/runtimes/R1/unbind-agents-and-delete");
  ASSERT_EQ(cascade.size(), 1u);
  EXPECT_EQ(cascade[0].body, R"({"expected_active_agent_ids":["id1","id2"]})");
  r = run({"runtime", "delete", "R1", "--cascade", "--output", "json"});
  EXPECT_EQ(r.out, "{\n  \"agents_unbound\": 2,\n  \"deleted\": true,\n  \"id\": \"R1\"\n}\n");

  // The code is right but the agent list is empty, so this is not the refusal a cascade can act
  // on. The service's words are printed, and the count of 1 shows that no unbind request followed.
  r = run({"runtime", "delete", "R2", "--cascade"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "still used\n");
  EXPECT_EQ(server_.RequestCount(), 1u);
  r = run({"runtime", "delete", "R3"});
  EXPECT_EQ(r.err, "plain words\n");
  // A blank "error" is no message of the service: the conflict itself is
  // reported, under the command's wrap.
  r = run({"runtime", "delete", "R4", "--debug"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("The request conflicts with the current state")) << r.err;
  EXPECT_NE(r.err.find("[debug] delete runtime: DELETE /api/runtimes/R4 returned 409"), std::string::npos) << r.err;

  // The 204 answer has no body, so the printed id and "deleted" come from the command itself.
  r = run({"runtime", "delete", "R5", "--output", "json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"deleted\": true,\n  \"id\": \"R5\"\n}\n");
  r = run({"runtime", "delete", "R5"});
  EXPECT_EQ(r.err, "Runtime R5 deleted.\n");
}

// Runs go through --cascade because the counts that choose the wording arrive in the answer to the
// unbind request.
TEST_F(RuntimeBinaryTest, DeletionLines) {
  struct Case {
    std::string answer, line;
  };
  // A null count still selects its wording and prints as <nil>, which tells a key that is there
  // from one that is absent. The empty answer holds no counts and gives the plain line.
  const Case cases[] = {
      {R"({"agents_unbound":2,"autopilots_paused":1})", "Runtime R1 deleted; unbound 2 agent(s) and paused 1 autopilot(s).\n"},
      {R"({"agents_unbound":null})", "Runtime R1 deleted; unbound <nil> agent(s).\n"},
      {R"({"agents_archived":3})", "Runtime R1 deleted; processed 3 agent(s).\n"},
      {"", "Runtime R1 deleted.\n"},
  };
  // This refusal has no "error" member and is still recognised: the code and one listed agent are
  // enough.
  server_.Route("DELETE", "/api/runtimes/R1",
                test::FakeResponse::Json(409, R"({"code":"runtime_has_active_agents","active_agents":[{"name":"Bo"}]})"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Routing the same method and path again replaces the answer for the next run.
    server_.Route("POST", "/api/runtimes/R1/unbind-agents-and-delete", test::FakeResponse::Json(200, c.answer));
    test::CliResult r = run({"runtime", "delete", "R1", "--cascade"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, c.line);
    // An agent known only by name has no id to send.
    EXPECT_EQ(server_.RequestsTo("/api/runtimes/R1/unbind-agents-and-delete").at(0).body,
              R"({"expected_active_agent_ids":[]})");
  }
}

}  // namespace
}  // namespace cmd_runtime_test
}  // namespace kelm::cmd

namespace kelm::cmd {
namespace cmd_runtime_test {
namespace {

std::string readFile(const std::string& path) {
  // Binary mode keeps line endings as they are on disk, so comparisons see the real bytes. A file
  // that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RuntimeProfileBinaryTest : public RuntimeBinaryTest {
 protected:
  // The workspace id in this path must match the one SetUp puts in the environment, or the routes
  // would not be hit.
  static constexpr const char* kPath = "/api/workspaces/ws-1/runtime-profiles";
  std::string configPath() { return h_.ProfileDir() + "/config.json"; }
};

TEST_F(RuntimeProfileBinaryTest, ListSortsByDisplayName) {
  // The profiles arrive as b, a, c, so the expected table order a, b, c can only come from the
  // sort. The one without "enabled" must show a blank cell, not false.
  server_.Route("GET", kPath,
                test::FakeResponse::Json(200, R"({"runtime_profiles":[)"
                                              R"({"id":"p2","display_name":"b","protocol_family":"pi","command_name":"x","enabled":true},)"
                                              R"({"id":"p1","display_name":"a","enabled":false},)"
                                              R"({"id":"p3","display_name":"c"}]})"));
  test::CliResult r = run({"runtime", "profile", "list", "extra"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID  DISPLAY_NAME  PROTOCOL_FAMILY  COMMAND_NAME  ENABLED\n"
            "p1  a                                            false\n"
            "p2  b             pi               x             true\n"
            "p3  c                                            \n");
  // The workspace travels in a header as well as in the path.
  EXPECT_EQ(server_.Requests().at(0).Header("X-Workspace-ID"), "ws-1");
  r = run({"runtime", "profile", "list", "--output", "json"});
  // The first JSON element is the one whose command name is "x", so this form keeps the service's
  // order.
  EXPECT_TRUE(r.out.starts_with("[\n  {\n    \"command_name\": \"x\",")) << r.out;

  // A null list is an empty one: header line, no rows.
  server_.Route("GET", kPath, test::FakeResponse::Json(200, R"({"runtime_profiles":null})"));
  r = run({"runtime", "profile", "list"});
  EXPECT_EQ(r.out, "ID  DISPLAY_NAME  PROTOCOL_FAMILY  COMMAND_NAME  ENABLED\n");
  server_.Route("GET", kPath, test::FakeResponse::Json(200, R"({"runtime_profiles":{"id":"p1"}})"));
  r = run({"runtime", "profile", "list"});
  EXPECT_EQ(r.exit_code, 1);
  // A list of the wrong type must fail before the table header is printed.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "list runtime profiles: decode response: member \"runtime_profiles\" is object, expected array\n");
}

TEST_F(RuntimeProfileBinaryTest, CreateChecksThenSendsExactlyItsMembers) {
  // The fake gives the same answer whatever it is sent, so the recorded body is what tells the
  // good cases apart.
  server_.Route("POST", kPath,
                test::FakeResponse::Json(200, R"({"id":"p1","display_name":"O","protocol_family":"pi",)"
                                              R"("command_name":"omp","enabled":true})"));
  const std::string families =
      "claude, codebuddy, codex, copilot, opencode, codearts, deveco, openclaw, hermes, pi, cursor, kimi, reasonix, "
      "daz, kiro, antigravity, qoder, qoderclicn, traecli, grok, qwen, qwenpaw, mcode, dim, zeroclaw";
  struct Case {
    std::vector<std::string> flags;
    std::string want;  // body, or "error: " and the message
  };
  // The bodies show which values are trimmed: " omp " as a runtime type is sent as "omp", while
  // names and the description keep their blanks. The refusals also pin the order of the checks: a
  // family mismatch is reported although both names are missing too, and a missing command name
  // comes before a missing display name.
  const Case cases[] = {
      {{"--runtime-type", "omp", "--command-name", "omp", "--display-name", "O"},
       R"({"command_name":"omp","display_name":"O","runtime_type":"omp"})"},
      {{"--runtime-type", " omp ", "--protocol-family", "pi", "--command-name", " omp", "--display-name", "O "},
       R"({"command_name":" omp","display_name":"O ","runtime_type":"omp"})"},
      {{"--runtime-type", "claude", "--command-name", "c", "--display-name", "C"},
       R"({"command_name":"c","display_name":"C","runtime_type":"claude"})"},
      {{"--protocol-family", "codex", "--command-name", "c", "--display-name", "C", "--description", "  "},
       R"({"command_name":"c","description":"  ","display_name":"C","protocol_family":"codex"})"},
      {{"--runtime-type", "omp", "--protocol-family", "codex"},
       "error: --protocol-family does not match --runtime-type"},
      {{"--runtime-type", "omp", "--protocol-family", " pi", "--command-name", "c", "--display-name", "C"},
       "error: --protocol-family does not match --runtime-type"},
      {{"--runtime-type", "bogus"}, "error: unsupported --runtime-type \"bogus\""},
      {{}, "error: --runtime-type or --protocol-family is required"},
      {{"--protocol-family", "  ", "--runtime-type", " "}, "error: --runtime-type or --protocol-family is required"},
      {{"--protocol-family", "codex"}, "error: --command-name is required"},
      {{"--protocol-family", "codex", "--command-name", "c", "--display-name", " "},
       "error: --display-name is required"},
      {{"--protocol-family", "foo", "--command-name", "c", "--display-name", "C"},
       "error: invalid --protocol-family \"foo\": must be one of " + families},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    std::vector<std::string> args = {"runtime", "profile", "create"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    test::CliResult r = run(args);
    if (c.want.starts_with("error: ")) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ("error: " + r.err, c.want + "\n");
      // A refused command line must not reach the service.
      EXPECT_EQ(server_.RequestCount(), 0u);
      continue;
    }
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(server_.RequestCount(), 1u);
    // The body is compared as a whole text, so an unexpected extra member fails the case as surely
    // as a wrong one.
    EXPECT_EQ(server_.Requests().at(0).body, c.want);
  }
  // The default output was JSON above; the table form shows the created profile as a list of one.
  test::CliResult r = run({"runtime", "profile", "create", "--runtime-type", "omp", "--command-name", "omp",
                           "--display-name", "O", "--output", "table"});
  EXPECT_EQ(r.out,
            "ID  DISPLAY_NAME  PROTOCOL_FAMILY  COMMAND_NAME  ENABLED\n"
            "p1  O             pi               omp           true\n");
  // The workspace is required only once the command's own checks passed.
  h_.UnsetEnv("KELM_WORKSPACE_ID");
  r = run({"runtime", "profile", "create"});
  EXPECT_EQ(r.err, "--runtime-type or --protocol-family is required\n");
  r = run({"runtime", "profile", "create", "--protocol-family", "codex", "--command-name", "c", "--display-name", "C"});
  EXPECT_TRUE(r.err.starts_with("workspace_id is required: ")) << r.err;
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(RuntimeProfileBinaryTest, UpdateSendsOnlyWhatWasSet) {
  // The answer is fixed, which is why the printed profile says "enabled": false even in the case
  // that sends true.
  server_.Route("PATCH", std::string(kPath) + "/p1", test::FakeResponse::Json(200, R"({"id":"p1","enabled":false})"));
  struct Case {
    std::vector<std::string> flags;
    std::string body;
  };
  // An empty description is sent because its flag was given. In the other two cases the member is
  // absent from the body, so the two situations stay distinct.
  const Case cases[] = {
      {{"--enabled=false"}, R"({"enabled":false})"},
      {{"--description", "", "--display-name", "D"}, R"({"description":"","display_name":"D"})"},
      {{"--command-name", "x", "--enabled"}, R"({"command_name":"x","enabled":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    std::vector<std::string> args = {"runtime", "profile", "update", "p1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    test::CliResult r = run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(server_.RequestCount(), 1u);
    EXPECT_EQ(server_.Requests().at(0).body, c.body);
    EXPECT_EQ(r.out, "{\n  \"enabled\": false,\n  \"id\": \"p1\"\n}\n");
  }
  // --output is given but names no field of the profile, so there is nothing to send and no
  // request is made.
  test::CliResult r = run({"runtime", "profile", "update", "p1", "--output", "json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "no fields to update: pass at least one of --display-name, --command-name, --description, --enabled\n");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(RuntimeProfileBinaryTest, DeleteConflicts) {
  server_.Route("DELETE", std::string(kPath) + "/p1", test::FakeResponse::Json(200, ""));
  // Three kinds of 409 follow: one with words of its own, one with an empty body and one with a
  // blank "error". The first is printed as sent, and the other two fall back to the command's
  // fixed sentence.
  server_.Route("DELETE", std::string(kPath) + "/p2", test::FakeResponse::Json(409, R"({"error":"2 agents use it"})"));
  server_.Route("DELETE", std::string(kPath) + "/p3", test::FakeResponse::Json(409, ""));
  server_.Route("DELETE", std::string(kPath) + "/p4", test::FakeResponse::Json(409, R"({"code":"x","error":""})"));
  struct Case {
    std::string id;
    int code;
    std::string out, err;
  };
  const Case cases[] = {
      {"p1", 0, "Deleted runtime profile p1\n", ""},
      {"p2", 1, "", "2 agents use it\n"},
      {"p3", 1, "", "cannot delete runtime profile p3: profile still has active agents bound to it\n"},
      {"p4", 1, "", "cannot delete runtime profile p4: profile still has active agents bound to it\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    test::CliResult r = run({"runtime", "profile", "delete", c.id});
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // No route is set for this id, so the fake server's own reply for an unknown path is what the
  // program sees.
  test::CliResult r = run({"runtime", "profile", "delete", "p5"});
  EXPECT_EQ(r.exit_code, 4);  // not found: the command-line core's message and code
}

// An absolute path in the form of the machine kelm runs on ("/opt/x" there,
// "C:\opt\x" on Windows).
std::string hostAbsolute(std::string posix) {
#ifdef _WIN32
  std::ranges::replace(posix, '/', '\\');
  return "C:" + posix;
#else
  return posix;
#endif
}

TEST_F(RuntimeProfileBinaryTest, PinsLiveInTheProfileConfiguration) {
  const std::string restart = "Restart the daemon for the change to take effect.\n";
  const std::string x = hostAbsolute("/opt/x"), y = hostAbsolute("/opt/y");
  // The blanks around the path are trimmed before it is checked and stored, so the message and the
  // file show it without them.
  test::CliResult r = run({"runtime", "profile", "set-path", "prof-1", "--path", " " + x + " "});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Pinned runtime profile prof-1 to " + x + " on this machine.\n" + restart);
  // "prof" is the beginning of "prof-1", and must become a key of its own: the argument is neither
  // completed nor matched against existing pins.
  r = run({"runtime", "profile", "set-path", "prof", "--path", y});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  json cfg = json::parse(readFile(configPath()));
  EXPECT_EQ(cfg["profile_command_overrides"], (json{{"prof-1", x}, {"prof", y}}));
  // Pins are local, so neither run may contact the service.
  EXPECT_EQ(server_.RequestCount(), 0u);

  // Refusals leave the file as it was.
  const std::string before = readFile(configPath());
  struct Refusal {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  };
  // The two task cases are otherwise valid: an absolute path to pin, and a pin that exists and
  // could be removed. KELM_TASK_ID alone must therefore cause the refusal.
  const Refusal refusals[] = {
      {{"set-path", "p", "--path", "opt/x"}, {}, "--path must be an absolute path, got \"opt/x\"\n"},
      {{"set-path", "p", "--path", "  "}, {}, "--path is required\n"},
      {{"set-path", "p"}, {}, "--path is required\n"},
      {{"set-path", "p", "--path", hostAbsolute("/opt/z")}, {{"KELM_TASK_ID", "t1"}},
       "runtime profile set-path is not available inside a daemon-managed task\n"},
      {{"unset-path", "prof"}, {{"KELM_TASK_ID", "t1"}},
       "runtime profile unset-path is not available inside a daemon-managed task\n"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = {"runtime", "profile"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = run(args, c.env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    // Comparing the full text also catches a rewrite that changes formatting but no value.
    EXPECT_EQ(readFile(configPath()), before);
  }

  // An unknown id is a success with its own message, no restart line and an untouched file.
  r = run({"runtime", "profile", "unset-path", "nope"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "No per-machine path override set for runtime profile nope.\n");
  EXPECT_EQ(readFile(configPath()), before);

  // The pins go one at a time. After the last one the key itself must be gone from the file, not
  // left behind as an empty object.
  r = run({"runtime", "profile", "unset-path", "prof"});
  EXPECT_EQ(r.out, "Removed per-machine path override for runtime profile prof.\n" + restart);
  r = run({"runtime", "profile", "unset-path", "prof-1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  cfg = json::parse(readFile(configPath()));
  EXPECT_FALSE(cfg.contains("profile_command_overrides")) << cfg.dump();
}

TEST_F(RuntimeProfileBinaryTest, UnreadableConfigurationIsLeftAlone) {
  // This writes the same file configPath names, with text that is not JSON.
  h_.WriteHomeFile(".kelm/config.json", "{ not json");
  const std::vector<std::vector<std::string>> runs = {{"runtime", "profile", "set-path", "p", "--path", hostAbsolute("/opt/x")},
                                                      {"runtime", "profile", "unset-path", "p"}};
  // Both commands must fail at the load, so the save that would replace the broken text is not
  // reached and a user can still repair the file by hand.
  for (const auto& args : runs) {
    // Index 2 is the subcommand, which names the failing run in the test output.
    SCOPED_TRACE(args[2]);
    test::CliResult r = run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("load CLI config: parse CLI config: ")) << r.err;
    EXPECT_EQ(readFile(configPath()), "{ not json");
  }
}

}  // namespace
}  // namespace cmd_runtime_test
}  // namespace kelm::cmd
