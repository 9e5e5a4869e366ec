/*
 * Checks the zeroclaw backend at two levels. Table tests call the alias, resume and error-text
 * helpers directly, and the fixture tests run the backend against a scripted ACP exchange. Each
 * scenario is a JSON list of steps that starts with the initialize answer and ends with kAcpEOF.
 * The tests then compare the result, the emitted messages, the recorded command line and requests,
 * and the captured log.
 */
#include "agent/backends/zeroclaw.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/backends/acp/acp_backend_test.h"
#include "agent/hermes/hermes_client.h"
#include "agent/registry.h"

namespace kelm::agent {
namespace zeroclaw_test {
namespace {

using namespace test_util;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The smallest capabilities that allow a resume: an empty object is enough, since only the type of
// "resume" is checked.
const json kResumeCaps = {{"sessionCapabilities", {{"resume", json::object()}}}};

// Installs the program under the name zeroclaw for each test and runs scenarios against it with a
// new backend each time, so no backend state passes from one run to the next.
class ZeroclawBackendTest : public ACPBackendRun {
 protected:
  void SetUp() override {
    // The base fixture has to be set up before Install is used.
    ACPBackendRun::SetUp();
    exe_ = Install("zeroclaw");
  }
  ACPRunOutcome RunScenario(const json& scenario, ExecOptions opts) {
    zeroclawBackend b(config(scenario, exe_));
    // Must come before Run, since Execute hands the backend's timings to the session.
    shorten(b);
    return Run(b, "zeroclaw", std::move(opts));
  }
  std::string exe_;
};

TEST(ZeroclawAliasTest, Table) {
  using Args = std::vector<std::string>;
  struct Case {
    Args in;
    std::string alias;
    Args rest;
  };
  // The rows pin the edge cases. In the third, "  a1  " is trimmed and then replaced by b2.
  // "--agent=a" followed by "--agent=" ends with no alias, but followed by a bare "--agent" it
  // keeps "a", because a flag at the end of the list has no value to assign. "'--keep'" shows that
  // unquoting serves the comparison only and the kept argument retains its quotes.
  const Case cases[] = {
      {{}, "", {}},
      {{"--agent", "coder", "--verbose"}, "coder", {"--verbose"}},
      {{"--agent-alias=  a1  ", "--agent=b2"}, "b2", {}},
      {{"--x", "--agent"}, "", {"--x"}},
      {{"--agent", "--help"}, "--help", {}},
      {{"--agent", "'my agent'", "'--keep'"}, "my agent", {"'--keep'"}},
      {{"'--agent=quoted'"}, "quoted", {}},
      {{"--agent=a", "--agent="}, "", {}},
      {{"--agent=a", "--agent"}, "a", {}},
      {{"--agents=x", "=--agent", "--agent-aliasx"}, "", {"--agents=x", "=--agent", "--agent-aliasx"}},
  };
  for (const auto& c : cases) {
    auto [alias, rest] = takeZeroclawAgentAlias(c.in);
    // The input is printed on failure because the rows have no names.
    EXPECT_EQ(alias, c.alias) << ::testing::PrintToString(c.in);
    EXPECT_EQ(rest, c.rest) << ::testing::PrintToString(c.in);
  }
}

TEST(ZeroclawResumeSupportedTest, Table) {
  // true and null are present but are not objects, so they do not count as support. "[1]" is valid
  // JSON and fails on the type of the outermost value.
  const std::pair<std::string, bool> cases[] = {
      {R"({"agentCapabilities":{"sessionCapabilities":{"resume":{}}}})", true},
      {R"({"agentCapabilities":{"sessionCapabilities":{"resume":true}}})", false},
      {R"({"agentCapabilities":{"sessionCapabilities":{"resume":null}}})", false},
      {R"({"agentCapabilities":{"sessionCapabilities":{}}})", false},
      {R"({"agentCapabilities":{}})", false},
      {"[1]", false},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(zeroclawResumeSupported(raw), want) << raw;
}

TEST(ZeroclawSessionNewErrorTest, HintOnlyForTheAgentsAliasComplaint) {
  // An error answer from the agent, as opposed to the plain error further down, which has the same
  // word in its text but must not get the hint.
  Error alias(std::make_shared<acpRPCError>("session/new", -32602, "agentAlias required: 2 agents configured", ""));
  std::string text = zeroclawSessionNewErrorMessage(alias);
  EXPECT_EQ(text,
            "zeroclaw session/new failed: session/new: agentAlias required: 2 agents configured (code=-32602) — "
            "ZeroClaw auto-selects an agent only when its config holds exactly one [agents.<alias>] entry. Configure "
            "the agent you want, then name it with `--agent <alias>` in this runtime's custom args or set "
            "`[acp].default_agent` in ZeroClaw's config.");
  EXPECT_EQ(zeroclawSessionNewErrorMessage(Errorf("agentAlias in plain text")),
            "zeroclaw session/new failed: agentAlias in plain text");
}

// Follows an alias from the custom arguments to session/new and checks that it leaves no trace on
// the command line.
TEST_F(ZeroclawBackendTest, FreshRunWithAlias) {
  struct Case {
    std::vector<std::string> custom;
    std::string alias;
    std::vector<std::string> args;
  };
  // In the first row "login" and "--help" are not alias flags, so takeZeroclawAgentAlias keeps
  // them; they are dropped later, when the launch arguments are filtered. The last row is a flag
  // without a value: no alias, and nothing extra on the command line.
  const Case cases[] = {
      {{"--agent", "coder", "--verbose", "login", "--help"}, "coder", {"acp", "--verbose"}},
      {{"--agent-alias=  a1  ", "--agent=b2"}, "b2", {"acp"}},
      {{"--agent"}, "", {"acp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.custom));
    // The prompt is held open so that the tool call and the text arrive before its answer. The
    // model id in that answer has spaces around it, while the usage is expected under the trimmed
    // "glm-5".
    json scenario = {acpInit(),
                     acpNewSession(),
                     acpHold("session/prompt"),
                     acpToolCall("c1", "Run Shell Command", {{"command", "ls"}}),
                     acpChunk("done"),
                     acpReply("session/prompt", {{"stopReason", "end_turn"},
                                                 {"usage", {{"outputTokens", 4}}},
                                                 {"_meta", {{"modelId", " glm-5 "}}}}),
                     kAcpEOF};
    ExecOptions opts;
    opts.CustomArgs = c.custom;
    // Set only to show that it has no effect: no session/set_model request may appear below.
    opts.Model = "ignored";
    // A valid server list, so the empty mcpServers array checked below shows that it was held back
    // and not merely absent.
    opts.McpConfig = R"({"mcpServers":{"fs":{"command":"mcp-fs"}}})";
    auto o = RunScenario(scenario, opts);
    EXPECT_EQ(o.result.Status, ResultCompleted) << o.result.Error;
    std::vector<std::string> argv = {exe_};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(o.record.argv, argv);
    auto created = o.requests("session/new");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0]["params"]["mcpServers"], nlohmann::json::array());
    // Without an alias the key itself must be missing; an empty string would not pass.
    if (c.alias.empty()) {
      EXPECT_FALSE(created[0]["params"].contains("agentAlias"));
    } else {
      EXPECT_EQ(created[0]["params"]["agentAlias"], c.alias);
    }
    EXPECT_TRUE(o.requests("session/set_model").empty());
    // The "running" status first, then the prompt's messages.
    ASSERT_EQ(o.messages.size(), 3u);
    EXPECT_EQ(o.messages[0].Type, MessageStatus);
    EXPECT_EQ(o.messages[0].Status, "running");
    EXPECT_EQ(o.messages[0].SessionID, "s1");
    // The tool call titled "Run Shell Command" comes out as "terminal", the name given by the
    // mapping shared with kimi.
    EXPECT_EQ(o.messages[1].Tool, "terminal");
    EXPECT_EQ(o.result.Output, "done");
    EXPECT_EQ(o.result.Usage, (std::map<std::string, TokenUsage>{{"glm-5", {.OutputTokens = 4}}}));
    EXPECT_EQ(field("zeroclaw session ready", "session_id"), "s1");
  }
}

TEST_F(ZeroclawBackendTest, TaskMcpServersAreNeverSent) {
  // Neither value names a server, and one is not even JSON, yet both must log the warning: it
  // depends on a config being given, not on what it holds.
  for (std::string cfg : {"{}", "not json"}) {
    SCOPED_TRACE(cfg);
    ExecOptions opts;
    opts.McpConfig = cfg;
    auto o = RunScenario({acpInit(), acpNewSession(), acpPrompt("end_turn"), kAcpEOF}, opts);
    EXPECT_EQ(o.result.Status, ResultCompleted) << o.result.Error;
    EXPECT_EQ(o.requests("session/new").at(0)["params"]["mcpServers"], nlohmann::json::array());
    EXPECT_EQ(field("zeroclaw ignores MCP servers supplied by Tevalon; its ACP server reads MCP only from its own "
                    "config-dir ([[mcp.servers]] + [mcp_bundles.*] + agents.<alias>.mcp_bundles with "
                    "acp_enable_mcp = true)",
                    "backend"),
              "zeroclaw");
  }
  // The counterpart: with no config at all the warning must stay out of the log.
  auto o = RunScenario({acpInit(), acpNewSession(), acpPrompt("end_turn"), kAcpEOF}, {});
  EXPECT_FALSE(capture_->Find("zeroclaw ignores MCP servers supplied by Tevalon; its ACP server reads MCP only from its "
                              "own config-dir ([[mcp.servers]] + [mcp_bundles.*] + agents.<alias>.mcp_bundles with "
                              "acp_enable_mcp = true)")
                   .has_value());
}

// Covers both places where a resume can fail: before the request, when support is not advertised,
// and after it, when the agent answers with an error.
TEST_F(ZeroclawBackendTest, Resume) {
  struct Case {
    std::string name;
    json caps;
    json steps;  // after initialize
    std::string status, error, sessionID;
    // rejected is the expected ResumeRejected flag; sent tells whether session/resume should have
    // reached the agent at all.
    bool rejected, sent;
  };
  const std::string unavailable =
      "zeroclaw session/resume unavailable: initialize did not advertise sessionCapabilities.resume";
  // The first two rows stop after initialize, so their scripts go straight to the end and sent is
  // false. "answer without id" completes under the requested id "old". The last two both fail in
  // the request, but only "not found" sets rejected.
  const Case cases[] = {
      {"not advertised", json::object(), json::array({kAcpEOF}), ResultFailed, unavailable, "", true, false},
      {"advertised as a boolean", {{"sessionCapabilities", {{"resume", true}}}}, json::array({kAcpEOF}),
       ResultFailed, unavailable, "", true, false},
      {"answer without id", kResumeCaps,
       json::array({{{"expect", "session/resume"}, {"result", json::object()}}, acpPrompt("end_turn"), kAcpEOF}),
       ResultCompleted, "", "old", false, true},
      {"not found", kResumeCaps, json::array({{{"expect", "session/resume"}, {"error", kNotFound}}, kAcpEOF}),
       ResultFailed, "zeroclaw session/resume failed: session/resume: Session not found (code=-32002)", "", true,
       true},
      {"other failure", kResumeCaps, json::array({acpFail("session/resume", -32603, "disk full"), kAcpEOF}),
       ResultFailed, "zeroclaw session/resume failed: session/resume: disk full (code=-32603)", "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json scenario = {acpInit(c.caps)};
    for (const auto& s : c.steps) scenario.push_back(s);
    ExecOptions opts;
    opts.ResumeSessionID = "old";
    // Given so that the exact comparison of the params below proves the directory is not sent on
    // resume.
    opts.Cwd = dir_;
    auto o = RunScenario(scenario, opts);
    EXPECT_EQ(o.result.Status, c.status);
    EXPECT_EQ(o.result.Error, c.error);
    EXPECT_EQ(o.result.SessionID, c.sessionID);
    EXPECT_EQ(o.result.ResumeRejected, c.rejected);
    auto resume = o.requests("session/resume");
    // Asserted, not expected, because the next check indexes the first request.
    ASSERT_EQ(resume.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(resume[0]["params"], (nlohmann::json{{"sessionId", "old"}}));
    }
    // A failed resume must not turn into a new or loaded session within the same run; a retry is
    // left to the daemon.
    EXPECT_TRUE(o.requests("session/new").empty());
    EXPECT_TRUE(o.requests("session/load").empty());
  }
}

TEST_F(ZeroclawBackendTest, SessionNewFailureHint) {
  struct Case {
    std::string message;
    bool hint;
  };
  // Both cases use the same error code, so the message text alone decides whether the hint
  // appears.
  for (const Case& c : {Case{"agentAlias is required", true}, Case{"no agents configured", false}}) {
    SCOPED_TRACE(c.message);
    auto o = RunScenario({acpInit(), acpFail("session/new", -32602, c.message), kAcpEOF}, {});
    EXPECT_EQ(o.result.Status, ResultFailed);
    // Only the start is compared, since the code and possibly the hint follow the message.
    EXPECT_THAT(o.result.Error, StartsWith("zeroclaw session/new failed: session/new: " + c.message));
    // Compared with the flag in both directions, so a hint that appears without need fails as
    // well.
    EXPECT_EQ(o.result.Error.find("--agent <alias>") != std::string::npos, c.hint);
  }
}

// Permission requests: two or more "choice-" options get the client's error
// answer; otherwise the default choice.
TEST_F(ZeroclawBackendTest, PermissionPolicy) {
  auto opt = [](const std::string& id, const std::string& kind) { return json{{"optionId", id}, {"kind", kind}}; };
  struct Case {
    std::string name;
    json params;
    std::string chosen;  // empty: the error answer
  };
  // One "choice-" option is below the limit of two, so the default choice applies and takes it. In
  // the third row the id "ok" breaks the all-"choice-" condition, and the default choice takes the
  // allow option over the reject one. The string "garbage" is valid JSON but not an object, so
  // nothing is chosen.
  const Case cases[] = {
      {"two choices", {{"options", {opt("choice-a", "allow_once"), opt("choice-b", "allow_once")}}}, ""},
      {"one choice", {{"options", {opt("choice-a", "allow_once")}}}, "choice-a"},
      {"choice beside another id", {{"options", {opt("choice-a", "reject_once"), opt("ok", "allow_once")}}}, "ok"},
      {"params that do not decode", "garbage", ""},
  };
  // The prompt stays unanswered while the permission requests are made, so they all fall within
  // one turn.
  json scenario = {acpInit(), acpNewSession(), acpHold("session/prompt")};
  for (const auto& c : cases) scenario.push_back({{"request", "session/request_permission"}, {"params", c.params}});
  scenario.push_back(acpReply("session/prompt", {{"stopReason", "end_turn"}}));
  scenario.push_back(kAcpEOF);
  auto o = RunScenario(scenario, {});
  EXPECT_EQ(o.result.Status, ResultCompleted) << o.result.Error;
  auto answers = o.answers();
  // Answers are matched to cases by position, so a missing or extra one has to stop the test
  // before the loop.
  ASSERT_EQ(answers.size(), std::size(cases));
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (cases[i].chosen.empty()) {
      EXPECT_EQ(answers[i]["error"]["message"], "no auto-selectable permission option offered");
    } else {
      EXPECT_EQ(answers[i]["result"]["outcome"]["optionId"], cases[i].chosen);
    }
  }
}

// The prompt's answer carries usage but no model id, so the 9 input tokens must be kept under
// "unknown" and not lost.
TEST_F(ZeroclawBackendTest, UsageUnknownWithoutAModelFromThePrompt) {
  auto o = RunScenario({acpInit(), acpNewSession(), acpPrompt("end_turn", {{"usage", {{"inputTokens", 9}}}}), kAcpEOF},
                       {});
  EXPECT_EQ(o.result.Usage, (std::map<std::string, TokenUsage>{{"unknown", {.InputTokens = 9}}}));
}

TEST(ZeroclawRegistryTest, NewMakesAZeroclawBackend) {
  auto b = New("zeroclaw", Config{});
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  // New returns the base type, so the cast is what shows which backend the name "zeroclaw" is
  // registered for.
  EXPECT_NE(dynamic_cast<zeroclawBackend*>(b->get()), nullptr);
}

}  // namespace
}  // namespace zeroclaw_test
}  // namespace kelm::agent
