/*
 * Tests the kiro backend at two levels. The plain tests feed strings and hand-built errors to the
 * command, title and error classifiers. The fixture tests play a scripted ACP exchange against the
 * backend and check the arguments, the requests sent and the final result. The scripts are JSON
 * steps in order: a handshake, a session, then a prompt that is answered or refused, sometimes
 * with messages and tool calls in between.
 */
#include "agent/backends/kiro.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/backends/acp/acp_backend_test_fixture.h"
#include "agent/hermes/hermes_client.h"

namespace kelm::agent {
namespace kiro_test {
namespace {

using namespace acp_test;
using ::testing::StartsWith;

// Handshake answer that opens each scenario here; it advertises no agent capabilities.
const json kInit = answer("initialize", {{"protocolVersion", 1}, {"agentCapabilities", json::object()}});

// Binds the shared ACP fixture to this backend, with the executable name and the backend name.
class KiroBackendTest : public ACPBackendTest<kiroBackend> {
 protected:
  KiroBackendTest() : ACPBackendTest("kiro-cli", "kiro") {}
};

// Covers a plain successful run: which custom arguments survive, and that the prompt goes out
// under two keys.
TEST_F(KiroBackendTest, ArgumentsAndTheDualPromptParams) {
  json scenario = {kInit, sessionNew(), kHoldPrompt, chunk("hi"), replyPrompt("end_turn"), kEOF};
  ExecOptions opts;
  // Mixes arguments that must be dropped, among them a flag with a separate value and repeats of
  // the fixed ones, with a single one that must survive.
  opts.CustomArgs = {"-a", "--trust-tools", "x", "--keep", "acp", "--trust-all-tools"};
  opts.SystemPrompt = "Be brief.";
  Outcome o = Run(scenario, opts);
  EXPECT_EQ(o.result.Status, ResultCompleted) << o.result.Error;
  EXPECT_EQ(o.result.Output, "hi");
  // Of the custom arguments only --keep is left, after the fixed ones. The "x" has gone together
  // with --trust-tools, so it can't stray in as a positional argument.
  EXPECT_EQ(o.record.argv, (std::vector<std::string>{exe_, "acp", "--trust-all-tools", "--keep"}));
  auto prompt = o.requests("session/prompt");
  ASSERT_EQ(prompt.size(), 1u);
  const auto& p = prompt[0]["params"];
  EXPECT_EQ(p["content"], p["prompt"]);
  // The system prompt is placed before the task in one text block, parted by a rule line.
  EXPECT_EQ(p["prompt"], nlohmann::json::parse(R"([{"type":"text","text":"Be brief.\n\n---\n\ndo the task"}])"));
  EXPECT_EQ(p["sessionId"], "s1");
}

// Pairs each accepted form with near misses, since a wrong match would let an unrelated command
// count as a finishing tool. "1X=2" is no valid assignment, so it is taken for the program and
// refused; "bash -x" lacks the -c that would make the parser look inside; "echo" only prints the
// words.
TEST(KiroCommandTest, RecognisesTheIssueCommentAddCommand) {
  const std::pair<std::string, bool> cases[] = {
      {"kelm issue comment add 42 --body done", true},
      {"./kelm issue comment add", true},
      {"/opt/bin/kelm issue comment add", true},
      {"LANG=C kelm issue comment add", true},
      {"A=1 B_2=x kelm issue comment add", true},
      {"bash -c \"kelm issue comment add --body x\"", true},
      {"/bin/sh -c 'LANG=C kelm issue comment add'", true},
      {"kelm issue comment list", false},
      {"kelm.exe issue comment add", false},
      {"C:\\bin\\kelm issue comment add", false},
      {"1X=2 kelm issue comment add", false},
      {"kelm issue comment", false},
      {"bash -x kelm issue comment add", false},
      {"echo kelm issue comment add", false},
      {"", false},
  };
  for (const auto& [cmd, want] : cases) EXPECT_EQ(isKiroIssueCommentAddCommand(cmd), want) << cmd;
  // The name before "=" decides: an empty value passes, while an empty name, a leading digit, a
  // hyphen or a missing "=" fails.
  const std::pair<std::string, bool> words[] = {{"A=1", true},  {"_x=", true},   {"a1=b", true}, {"=a", false},
                                                {"1a=b", false}, {"a-b=c", false}, {"ab", false}};
  for (const auto& [w, want] : words) EXPECT_EQ(isEnvAssignment(w), want) << w;
}

// Words split at white space characters, never inside a character: à
// (C3 A0), Å (C3 85), Š (C5 A0) and ठ (E0 A4 A0) carry the bytes of the
// no-break space and of NEL, which are white space only as characters.
TEST(KiroCommandTest, WordsSplitAtWhiteSpaceCharactersNeverInsideOne) {
  const std::pair<std::string, bool> cases[] = {
      {"/home/\u00e0lex/bin/kelm issue comment add 42 --body done", true},
      {"/home/\u00c5sa/kelm issue comment add", true},
      {"/srv/\u0160ime/\u0920/kelm issue comment add", true},
      {"LANG=C /home/\u00e0lex/kelm issue comment add", true},
      {"sh -c 'LANG=C /home/\u00c5sa/kelm issue comment add --body x'", true},
      {"/home/\u00e0lex/bin/kelm issue comment list", false},
      // The characters themselves are white space.
      {"kelm\u00a0issue\u0085comment\u3000add", true},
      {"\u00a0kelm issue comment add\u0085", true},
  };
  // In the row with U+00A0, U+0085 and U+3000 the separators are those characters alone, and the
  // command must still split into its four words.
  for (const auto& [cmd, want] : cases) EXPECT_EQ(isKiroIssueCommentAddCommand(cmd), want) << cmd;
}

TEST(KiroToolNameTest, Table) {
  // Covers table hits in mixed case, titles cut at a colon, the fallback that joins words with
  // "_", and the empty title, which returns early.
  const std::pair<std::string, std::string> cases[] = {
      {"Run shell command", "terminal"}, {"Todo List: 3 items", "todo_write"}, {"Code", "code"},
      {"Search: foo", "search_files"},   {"Goal complete", "goal_complete"},  {"", ""},
      {"Web Fetch", "web_fetch"},        {"patch: a.go", "edit_file"},         {"todo_list", "todo_write"},
  };
  for (const auto& [title, want] : cases) EXPECT_EQ(kiroToolNameFromTitle(title), want) << title;
}

TEST(KiroErrorsTest, Classifiers) {
  // Wraps the RPC error in a second error, so the classifiers must search the chain and not just
  // look at the outermost error.
  auto rpc = [](std::string method, int64_t code, std::string msg, std::string data) {
    return Wrap(Error(std::make_shared<acpRPCError>(std::move(method), code, std::move(msg), std::move(data))),
                "kiro session/prompt failed");
  };
  EXPECT_TRUE(isKiroGoalCompleteCloseError(rpc("session/prompt", -32603, " internal ERROR ", "Failed to generate a response")));
  // From here each refusal changes one thing: a longer message, another code, another method, and
  // lastly plain text that holds both phrases but no RPC error.
  EXPECT_FALSE(isKiroGoalCompleteCloseError(rpc("session/prompt", -32603, "Internal error: boom", "failed to generate a response")));
  EXPECT_FALSE(isKiroGoalCompleteCloseError(rpc("session/prompt", -32000, "Internal error", "failed to generate a response")));
  EXPECT_FALSE(isKiroGoalCompleteCloseError(rpc("session/new", -32603, "Internal error", "failed to generate a response")));
  EXPECT_FALSE(isKiroGoalCompleteCloseError(Errorf("Internal error failed to generate a response")));
  const std::string image = "messages.3.content.0.image.source.base64.data: Image dimensions exceed max allowed size";
  EXPECT_TRUE(isKiroOversizedHistoryImage(rpc("session/prompt", -32603, "x", image)));
  // The size phrase without the field path isn't enough; both fragments must be in the data.
  EXPECT_FALSE(isKiroOversizedHistoryImage(rpc("session/prompt", -32603, "x", "image dimensions exceed max allowed size")));
  EXPECT_FALSE(isKiroOversizedHistoryImage(rpc("session/prompt", -32602, "x", image)));
}

// A prompt that kiro-cli ends with its internal error after a finishing tool
// completed still completes the task; nothing else does.
TEST_F(KiroBackendTest, FinishingToolDecidesThePromptFailure) {
  const json closeError = {{"code", -32603}, {"message", "Internal error"}, {"data", "failed to generate a response"}};
  // Same code and data as closeError, so only the message can make the outcome differ.
  const json otherError = {{"code", -32603}, {"message", "Server error"}, {"data", "failed to generate a response"}};
  struct Case {
    std::string name;
    json tools;  // steps during the prompt
    json error;
    std::string status;
  };
  // A goal call followed by its completed result, shared by the two cases that differ only in the
  // prompt error.
  const json goalDone = json::array({toolCall("g1", "Goal complete", {{"summary", "ok"}}), toolDone("g1", "completed")});
  const Case cases[] = {
      {"goal completed", goalDone, closeError, ResultCompleted},
      {"comment add completed",
       json::array({toolCall("c1", "Run shell command", {{"command", "LANG=C kelm issue comment add 7 --body done"}}),
                    toolDone("c1", "completed")}),
       closeError, ResultCompleted},
      {"goal failed", json::array({toolCall("g1", "Goal complete", json::object()), toolDone("g1", "failed")}),
       closeError, ResultFailed},
      {"completed then failed",
       json::array({toolCall("g1", "Goal complete", json::object()), toolDone("g1", "completed"),
                    toolCall("g2", "Goal complete", json::object()), toolDone("g2", "failed")}),
       closeError, ResultFailed},
      {"other tool only", json::array({toolCall("r1", "Read: a", json::object()), toolDone("r1", "completed")}),
       closeError, ResultFailed},
      {"no finishing tool", json::array(), closeError, ResultFailed},
      {"goal completed, another error", goalDone, otherError, ResultFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the log of earlier cases; otherwise a warning left by one of them could satisfy the
    // Find below.
    capture_->Clear();
    json scenario = {kInit, sessionNew(), kHoldPrompt, chunk("Closing.")};
    // The tool steps run while the prompt is still held open, so the tracker has seen their
    // results before the error reply is sent.
    for (const auto& s : c.tools) scenario.push_back(s);
    scenario.push_back({{"reply_to", "session/prompt"}, {"error", c.error}});
    scenario.push_back(kEOF);
    Outcome o = Run(scenario, {});
    EXPECT_EQ(o.result.Status, c.status);
    // Session ID, output and the unset reject flag are the same in each case: the finishing tool
    // changes only the status and the error text.
    EXPECT_EQ(o.result.SessionID, "s1");
    EXPECT_FALSE(o.result.ResumeRejected);
    EXPECT_EQ(o.result.Output, "Closing.");
    if (c.status == ResultCompleted) {
      EXPECT_EQ(o.result.Error, "");
      EXPECT_TRUE(capture_
                      ->Find("kiro session/prompt failed after a completed finishing-tool result; preserving completed "
                             "task status")
                      .has_value());
    } else {
      EXPECT_THAT(o.result.Error, StartsWith("kiro session/prompt failed: session/prompt: "));
    }
  }
}

// The same image error is played against a resumed and a new session. Both runs fail, but only the
// resumed one asks for a fresh session, as a new session has no stored history to give up.
TEST_F(KiroBackendTest, OversizedHistoryImageRejectsOnlyAResume) {
  const json imageError = {{"code", -32603},
                           {"message", "Internal error"},
                           {"data", "messages.0.content.1.image.source.base64.data: image dimensions exceed max "
                                    "allowed size: 8000 pixels"}};
  for (bool resume : {true, false}) {
    SCOPED_TRACE(resume);
    json scenario = {kInit,
                     resume ? answer("session/load", json::object()) : sessionNew(),
                     {{"expect", "session/prompt"}, {"error", imageError}},
                     kEOF};
    ExecOptions opts;
    if (resume) opts.ResumeSessionID = "s1";
    Outcome o = Run(scenario, opts);
    EXPECT_EQ(o.result.Status, ResultFailed);
    EXPECT_THAT(o.result.Error, StartsWith("kiro session/prompt failed: "));
    EXPECT_EQ(o.result.ResumeRejected, resume);
    // The session ID is still reported when the resume is rejected, which the hook asks for with
    // keepSessionID.
    EXPECT_EQ(o.result.SessionID, "s1");
    // Confirms that the resumed run really went through session/load and that the new one never
    // sent it.
    EXPECT_EQ(o.requests("session/load").size(), resume ? 1u : 0u);
  }
}

}  // namespace
}  // namespace kiro_test
}  // namespace kelm::agent
