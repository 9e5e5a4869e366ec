// Answers to the agent's own requests, against the fake ACP agent: the
// permission policy, methods the client does not serve, and terminal
// requests while terminals are off.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/acp/acp_agent_run_test.h"

namespace kelm::agent {
namespace acp_agent_requests_test {
namespace {

using test_util::Absent;
using test_util::json;
using ::testing::ElementsAreArray;

class AgentRequests : public test_util::ACPAgentRun {};

// The member order matters: ordered_json keeps it, and a test below compares the params as raw
// text.
json option(const std::string& id, const std::string& kind) { return {{"optionId", id}, {"kind", kind}}; }

// One permission request and what must come of it. The chosen id may be that of a grant or of a
// refusal; logMessage tells which was meant.
struct permissionRow {
  std::string name;
  json params;             // Absent(): no "params" member at all
  std::string chosen;      // empty: refused with -32603
  std::string logMessage;  // the record written for this request
};

// Plays all rows as one scenario against one client, with the row's index as the request id. Each
// answer is then found by that id, and the log is compared as a whole.
TEST_F(AgentRequests, PermissionPolicy) {
  const std::string kGranted = "auto-approved agent permission request";
  const std::string kRejected = "no safe grant offered; selecting offered reject option";
  const std::string kRefused = "no safely selectable permission option offered; returning error";
  // Rows differ in which pass of the policy decides. For example, "allow_session" of kind
  // "reject_once" fails the grant check of the first pass, is no "allow_once" for the second, and
  // is taken by the third, so the id is selected but logged as a refusal.
  const std::vector<permissionRow> rows = {
      {"session grant under a preferred id beats an earlier allow_once",
       {{"options", {option("once", "allow_once"), option("allow_session", "allow_always")}}},
       "allow_session", kGranted},
      {"the first preferred id wins over the second whatever the order",
       {{"options", {option("approve_for_session", "allow_always"), option("allow_session", "allow_once")}}},
       "allow_session", kGranted},
      {"second preferred id", {{"options", {option("approve_for_session", " ALLOW_ALWAYS ")}}},
       "approve_for_session", kGranted},
      {"a preferred id of another kind is no grant",
       {{"options", {option("allow_session", "reject_once"), option("no", "reject_always")}}}, "allow_session",
       kRejected},
      {"allow_always under another id is never chosen; the refusal is",
       {{"options", {option("always", "allow_always"), option("deny", "reject_once")}}}, "deny", kRejected},
      {"kind with blanks and mixed case", {{"options", {option("yes", "  Allow_Once\t")}}}, "yes", kGranted},
      {"allow_once without an id is skipped",
       {{"options", {option("", "allow_once"), option("second", "allow_once"), option("third", "allow_once")}}},
       "second", kGranted},
      {"grant preferred over an earlier refusal",
       {{"options", {option("deny", "reject_once"), option("ok", "allow_once")}}}, "ok", kGranted},
      {"no params", Absent(), "", kRefused},
      {"null params", nullptr, "", kRefused},
      {"empty option list", {{"options", json::array()}}, "", kRefused},
      {"only kinds that are never chosen",
       {{"options", {option("always", "allow_always"), option("never", "reject_always"), option("x", "other")}}},
       "", kRefused},
      {"options that do not decode", {{"options", "allow_once"}}, "", kRefused},
      {"an option id that is not text", {{"options", {{{"optionId", 7}, {"kind", "allow_once"}}}}}, "", kRefused},
  };
  json scenario = json::array();
  // Each request is followed by a wait for its answer, so requests are handled one at a time and
  // their log records come in row order.
  for (size_t i = 0; i < rows.size(); ++i) Ask(scenario, int(i), "session/request_permission", rows[i].params);
  auto answers = Run(scenario);

  std::vector<std::string> logs;
  for (const auto& rec : capture_->Records()) {
    // Records without this method belong to other activity of the client and would upset the
    // comparison by position.
    if (const LogValue* m = rec.Find("method"); m && m->Text() == "session/request_permission") {
      logs.push_back(rec.message);
      // The id is joined to the message, giving for example "auto-approved agent permission
      // request yes", so one string checks both.
      if (const LogValue* opt = rec.Find("optionId")) logs.back() += " " + opt->Text();
    }
  }
  std::vector<std::string> want_logs;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(row.name);
    // Stops here if the answer is missing, since operator[] would otherwise add an empty one and
    // hide the real cause.
    ASSERT_TRUE(answers.contains(std::to_string(i)));
    const auto& a = answers[std::to_string(i)];
    EXPECT_EQ(a["jsonrpc"], "2.0");
    if (row.chosen.empty()) {
      EXPECT_FALSE(a.contains("result"));
      EXPECT_EQ(a["error"], nlohmann::json::parse(
                                R"({"code":-32603,"message":"no auto-selectable permission option offered"})"));
      // A refusal with no option to select logs no optionId, so the message stands alone.
      want_logs.push_back(row.logMessage);
    } else {
      EXPECT_FALSE(a.contains("error"));
      EXPECT_EQ(a["result"], nlohmann::json({{"outcome", {{"outcome", "selected"}, {"optionId", row.chosen}}}}));
      want_logs.push_back(row.logMessage + " " + row.chosen);
    }
  }
  // Comparing the full lists also catches a request that logged twice or not at all.
  EXPECT_THAT(logs, ElementsAreArray(want_logs));
}

// The only offer is a refusal, for which the default policy would answer "deny". Getting "custom"
// shows that the installed function decided, and that its id is sent on without being checked
// against the offered options.
TEST_F(AgentRequests, InstalledPolicyReplacesTheDefault) {
  std::vector<std::string> seen;
  // Set before Run, which starts the reader that calls it.
  client_->selectPermission = [&](std::string_view params) {
    seen.emplace_back(params);
    return std::tuple<std::string, bool, bool>{"custom", true, true};
  };
  json scenario = json::array();
  Ask(scenario, 1, "session/request_permission", {{"options", {option("deny", "reject_once")}}});
  auto answers = Run(scenario);
  EXPECT_EQ(answers["1"]["result"]["outcome"]["optionId"], "custom");
  // The policy gets the params as the agent wrote them, and exactly once for one request.
  EXPECT_THAT(seen, ElementsAreArray({R"({"options":[{"optionId":"deny","kind":"reject_once"}]})"}));
}

// One request that must be refused, with the exact error expected. The id is any JSON too, because
// the answer has to echo numbers and text alike.
struct refusedRow {
  json id;
  json method;  // any JSON: not always text
  bool terminalsOn;
  int code;
  std::string message;
};

// Covers the two ways to "method not found": a name the client does not serve, and a terminal
// method while terminals are off, which has its own message. The number 42 as a method reads as an
// empty name, hence the message that ends after the colon.
TEST_F(AgentRequests, UnservedMethodsAndDisabledTerminals) {
  const std::vector<refusedRow> rows = {
      {1, "fs/read_text_file", false, -32601, "method not found: fs/read_text_file"},
      {2, "", false, -32601, "method not found: "},
      {3, 42, false, -32601, "method not found: "},
      {4, "terminal/create", false, -32601, "terminal capability is not enabled"},
      {5, "terminal/wait_for_exit", false, -32601, "terminal capability is not enabled"},
      {6, "terminal/output", false, -32601, "terminal capability is not enabled"},
      {7, "terminal/kill", false, -32601, "terminal capability is not enabled"},
      {8, "terminal/release", false, -32601, "terminal capability is not enabled"},
      {"text-id", "session/unknown", false, -32601, "method not found: session/unknown"},
      {json::parse("2.50"), "x", false, -32601, "method not found: x"},
  };
  json scenario = json::array();
  for (const auto& row : rows) {
    // Built by hand because Ask takes the method as a string and could not send the number 42.
    scenario.push_back({{"send", {{"jsonrpc", "2.0"}, {"id", row.id}, {"method", row.method}}}});
    scenario.push_back({{"await_answer", row.id}});
  }
  auto answers = Run(scenario);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id.dump());
    // Answers are keyed by the dumped id, so a text id keeps its quotes in the key, and the number
    // parsed from 2.50 is looked up as 2.5.
    ASSERT_TRUE(answers.contains(nlohmann::json(row.id).dump()));
    const auto& a = answers[nlohmann::json(row.id).dump()];
    EXPECT_EQ(a["id"], nlohmann::json(row.id));
    EXPECT_EQ(a["error"], nlohmann::json({{"code", row.code}, {"message", row.message}}));
    EXPECT_FALSE(a["error"].contains("data"));
  }
  // Five rows reach the unhandled branch: the file read, the empty name, 42, "session/unknown" and
  // "x". The five terminal rows are refused earlier, without this record.
  EXPECT_EQ(capture_->Count("unhandled agent→client request"), 5u);
}

// Terminals are switched on so that a match ignoring case would really create one; with them off,
// the request would be refused either way.
TEST_F(AgentRequests, MethodNamesAreCaseSensitive) {
  client_->terminalEnabled = true;
  json scenario = json::array();
  Ask(scenario, 1, "Terminal/Create", {{"command", "true"}});
  Ask(scenario, 2, "session/Request_Permission", {{"options", {option("ok", "allow_once")}}});
  auto answers = Run(scenario);
  EXPECT_EQ(answers["1"]["error"]["message"], "method not found: Terminal/Create");
  EXPECT_EQ(answers["2"]["error"]["message"], "method not found: session/Request_Permission");
  // The client still exists after Run, so its terminals are read under their mutex.
  std::lock_guard l(client_->terminalMu);
  EXPECT_TRUE(client_->terminals.empty());
}

}  // namespace
}  // namespace acp_agent_requests_test
}  // namespace kelm::agent
