/*
 * Checks the grok backend, mostly by running it against a scripted agent that answers, delays or
 * refuses each request in turn and records what it was sent. The run tests cover the command line,
 * authentication, the model that usage is filed under, stop reasons and how a run ends when its
 * output is held open. The interject tests call the Session's own functions, from a message
 * callback while the prompt is held or before the prompt starts. Method choice, environment lookup
 * and the backend registry are tested by direct calls.
 */
#include "agent/backends/grok.h"

#include <signal.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/backends/acp/acp_backend_test_fixture.h"
#include "agent/registry.h"
#include "support/local_checks.h"

namespace kelm::agent {
namespace grok_test {
namespace {

using namespace acp_test;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// The default advertises just the cached token, so tests that are not about authentication need no
// API key.
json grokInit(const json& methods = json::array({{{"id", "cached_token"}}})) {
  return answer("initialize", {{"protocolVersion", 1}, {"agentCapabilities", json::object()}, {"authMethods", methods}});
}
const json kAuth = answer("authenticate", json::object());

class GrokBackendTest : public ACPBackendTest<grokBackend> {
 protected:
  GrokBackendTest() : ACPBackendTest("grok", "grok") {}
};

// Runs the same conversation with and without a thinking level and custom arguments, to show that
// these change the command line and nothing in the results.
TEST_F(GrokBackendTest, ArgumentsAndStreamedRun) {
  struct Case {
    std::string level;
    std::vector<std::string> custom, want, logged;
  };
  // In the second case the flags that take a value lose it too: "x" and "feature" vanish with
  // "--model" and "-w". The unknown "--keep" survives, placed after the effort option and before
  // "stdio", which must stay last.
  const Case cases[] = {
      {"", {}, {"--no-auto-update", "agent", "--always-approve", "stdio"}, {}},
      {"high",
       {"--model", "x", "--print", "-w", "feature", "--cwd=/a", "--keep"},
       {"--no-auto-update", "agent", "--always-approve", "--effort", "high", "--keep", "stdio"},
       {"--no-auto-update agent --always-approve --effort <redacted> --keep stdio"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // Clears the log so that the "agent command" record read below belongs to this case.
    capture_->Clear();
    json scenario = {grokInit(),
                     kAuth,
                     {{"expect", "session/new"}},
                     chunk("during session/new"),  // before the prompt: not part of the run
                     {{"reply_to", "session/new"}, {"result", {{"sessionId", "s1"}}}},
                     kHoldPrompt,
                     chunk("Looking. "),
                     toolCall("c1", "Read: a.go", {{"path", "a.go"}}),
                     chunk("Done."),
                     replyPrompt("end_turn", {{"usage", {{"inputTokens", 5}, {"outputTokens", 2}}}}),
                     kEOF};
    ExecOptions opts;
    opts.ThinkingLevel = c.level;
    opts.CustomArgs = c.custom;
    Outcome o = Run(scenario, opts);
    EXPECT_EQ(o.result.Status, ResultCompleted) << o.result.Error;
    // Output holds just the text after the tool call, while the messages keep "Looking. " as well.
    EXPECT_EQ(o.result.Output, "Done.");
    // No model is named by the options, the session or the prompt result, so the usage goes under
    // "unknown".
    EXPECT_EQ(o.result.Usage, (std::map<std::string, TokenUsage>{{"unknown", {.InputTokens = 5, .OutputTokens = 2}}}));
    std::vector<std::string> argv = {exe_};
    argv.insert(argv.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(o.record.argv, argv);
    // The log hides the effort value although argv above carries it, so the two are compared
    // separately.
    if (!c.logged.empty()) {
      EXPECT_EQ(field("agent command", "args"), "[" + c.logged[0] + "]");
    }
    // The "running" status comes first and names the session.
    ASSERT_EQ(o.messages.size(), 4u);
    // The four messages are status, text, tool call and text, so index 2 below is the tool call.
    // Its title "Read: a.go" must come out as the tool name read_file.
    EXPECT_EQ(o.messages[0].Type, MessageStatus);
    EXPECT_EQ(o.messages[0].Status, "running");
    EXPECT_EQ(o.messages[0].SessionID, "s1");
    EXPECT_EQ(o.messages[2].Tool, "read_file");
    EXPECT_EQ(o.texts(), (std::vector<std::string>{"Looking. ", "Done."}));
    EXPECT_EQ(o.methods(), (std::vector<std::string>{"initialize", "authenticate", "session/new", "session/prompt"}));
    EXPECT_EQ(o.requests("authenticate").at(0)["params"],
              nlohmann::json::parse(R"({"methodId":"cached_token","_meta":{"headless":true}})"));
    // An empty object, not a missing member: the client announces no capabilities of its own.
    EXPECT_EQ(o.requests("initialize").at(0)["params"]["clientCapabilities"], nlohmann::json::object());
  }
}

TEST(GrokAuthTest, SelectMethod) {
  const std::string apiOnly = "Grok advertised only API-key authentication, but XAI_API_KEY is not set";
  struct Case {
    std::vector<std::string> ids;
    bool key;
    std::string want, err;
  };
  // The padded " xai.api_key " is recognised after trimming, but without a key the cached token is
  // chosen. An id that is blank counts for nothing, so {"oauth", " "} lists just "oauth". "zeta"
  // and "alpha" come back sorted.
  const Case cases[] = {
      {{"cached_token", "xai.api_key"}, true, "xai.api_key", ""},
      {{"cached_token", " xai.api_key "}, false, "cached_token", ""},
      {{"xai.api_key"}, false, "", apiOnly},
      {{"xai.api_key", ""}, true, "xai.api_key", ""},
      {{"oauth", " "},
       true,
       "",
       "Grok advertised unsupported authentication methods [\"oauth\"]; update Tevalon or authenticate with "
       "XAI_API_KEY / `grok login`"},
      {{"zeta", "alpha"},
       false,
       "",
       "Grok advertised unsupported authentication methods [\"alpha\" \"zeta\"]; update Tevalon or authenticate "
       "with XAI_API_KEY / `grok login`"},
      {{}, true, "", "Grok advertised no usable authentication methods; set XAI_API_KEY or run `grok login`"},
  };
  for (const auto& c : cases) {
    auto got = selectGrokAuthMethod(c.ids, c.key);
    if (c.err.empty()) {
      // Stops before the value is read, since a failed Result has none.
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
  struct EnvCase {
    std::vector<std::string> env;
    bool want;
  };
  // Beyond blank values and order, these fix the exact match: a lower-case name and a longer name
  // that merely starts the same do not count.
  const EnvCase envs[] = {
      {{"XAI_API_KEY=k"}, true},
      {{"XAI_API_KEY=  "}, false},
      {{"XAI_API_KEY=k", "XAI_API_KEY="}, false},  // the later entry decides
      {{"XAI_API_KEY=", "XAI_API_KEY=k"}, true},
      {{"xai_api_key=k", "XAI_API_KEYX=k"}, false},
      {{}, false},
  };
  for (const auto& e : envs) EXPECT_EQ(envHasNonEmpty(e.env, "XAI_API_KEY"), e.want) << testing::PrintToString(e.env);
}

// Follows the choice of method through a real run. A failure at either stage, choosing or
// authenticating, must end the run before session/new is sent.
TEST_F(GrokBackendTest, AuthenticationInTheRun) {
  struct Case {
    std::string name;
    json methods;
    std::string key;
    json authStep;  // null: no authenticate expected
    std::string status, error, method;
  };
  // The cached token is listed first on purpose: with a key set, the API-key method must still
  // win, so the order advertised does not decide.
  const json both = json::array({{{"id", "cached_token"}}, {{"id", "xai.api_key"}}});
  // A key of two blanks is treated as no key, so that run falls back to the cached token and still
  // completes.
  const Case cases[] = {
      {"key set", both, "secret", kAuth, ResultCompleted, "", "xai.api_key"},
      {"blank key", both, "  ", kAuth, ResultCompleted, "", "cached_token"},
      {"none advertised", json::array(), "secret", nullptr, ResultFailed,
       "grok authentication setup failed: Grok advertised no usable authentication methods; set XAI_API_KEY or run "
       "`grok login`",
       ""},
      {"authenticate fails", both, "", refuse("authenticate", -32000, "not logged in"), ResultFailed,
       "grok authenticate (cached_token) failed: authenticate: not logged in (code=-32000)", "cached_token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set in each case, even to an empty string, so that the case's own value decides the method.
    env_ = {{"XAI_API_KEY", c.key}};
    json scenario = {grokInit(c.methods)};
    if (!c.authStep.is_null()) scenario.push_back(c.authStep);
    // The script holds just the steps the run should reach, so a failing case goes from its last
    // answer to the end of input.
    if (c.status == ResultCompleted) {
      scenario.push_back(sessionNew());
      scenario.push_back(promptNow("end_turn"));
    }
    scenario.push_back(kEOF);
    Outcome o = Run(scenario, {});
    EXPECT_EQ(o.result.Status, c.status);
    EXPECT_EQ(o.result.Error, c.error);
    auto auth = o.requests("authenticate");
    // When no method can be chosen, no authenticate request may be sent. The assertion also
    // protects auth[0] below.
    ASSERT_EQ(auth.size(), c.method.empty() ? 0u : 1u);
    if (!c.method.empty()) {
      EXPECT_EQ(auth[0]["params"]["methodId"], c.method);
    }
    EXPECT_EQ(o.requests("session/new").size(), c.status == ResultCompleted ? 1u : 0u);
  }
}

// set_model gets Model as given; usage goes under the trimmed name, else
// the session's model, else the prompt result's.
TEST_F(GrokBackendTest, ModelKeyAndStopReasons) {
  struct Case {
    std::string model;
    json session, prompt;
    std::string key, status, error;
  };
  // The token count is 3 in each case, so what varies in the usage map is the key it is filed
  // under.
  const json usage = {{"usage", {{"inputTokens", 3}}}};
  // Each source of the key is tested with the stronger ones removed: in the second case "sess-m"
  // beats "meta-m", and in the third "meta-m" is used once the session names no model, with its
  // blanks trimmed. The last case shows that "refusal" is no failure.
  const Case cases[] = {
      {" grok-4 ", {{"sessionId", "s1"}, {"models", {{"currentModelId", "sess-m"}}}}, replyPrompt("end_turn", usage),
       "grok-4", ResultCompleted, ""},
      {"", {{"sessionId", "s1"}, {"models", {{"currentModelId", "sess-m"}}}},
       replyPrompt("end_turn", {{"usage", {{"inputTokens", 3}}}, {"_meta", {{"modelId", "meta-m"}}}}), "sess-m",
       ResultCompleted, ""},
      {"", {{"sessionId", "s1"}},
       replyPrompt("max_tokens", {{"usage", {{"inputTokens", 3}}}, {"_meta", {{"modelId", " meta-m "}}}}), "meta-m",
       ResultFailed, "grok reached its maximum generated tokens (max_tokens)"},
      {"", {{"sessionId", "s1"}}, replyPrompt("max_turn_requests", usage), "unknown", ResultFailed,
       "grok reached its maximum turn requests (max_turn_requests)"},
      {"", {{"sessionId", "s1"}}, replyPrompt("cancelled", usage), "unknown", ResultAborted,
       "grok cancelled the prompt"},
      {"", {{"sessionId", "s1"}}, replyPrompt("refusal", usage), "unknown", ResultCompleted, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + c.prompt.dump());
    json scenario = {grokInit(), kAuth, answer("session/new", c.session)};
    // With an empty model no session/set_model request is expected, so the script has no step for
    // it.
    if (!c.model.empty()) scenario.push_back(answer("session/set_model", json::object()));
    scenario.push_back(kHoldPrompt);
    scenario.push_back(c.prompt);
    scenario.push_back(kEOF);
    ExecOptions opts;
    opts.Model = c.model;
    Outcome o = Run(scenario, opts);
    EXPECT_EQ(o.result.Status, c.status);
    EXPECT_EQ(o.result.Error, c.error);
    // Usage is reported for failed and aborted runs as well as for completed ones.
    EXPECT_EQ(o.result.Usage, (std::map<std::string, TokenUsage>{{c.key, {.InputTokens = 3}}}));
    if (!c.model.empty()) {
      // The agent gets " grok-4 " with its blanks, although the usage key above is trimmed.
      EXPECT_EQ(o.requests("session/set_model").at(0)["params"]["modelId"], c.model);
    }
  }
}

// Mid-run input reaches grok only while its prompt is being worked on.
TEST_F(GrokBackendTest, InterjectWhileThePromptRuns) {
  // Requests carry the name with its underscore. The texts of the backend leave it out, so the
  // "error answer" case shows both forms in one message.
  const std::string method(kGrokInterjectMethod);
  struct Case {
    std::string name;
    json reply;  // the interject step's answer members; null: never answered
    std::string error;
  };
  // The two nested "result" members are different things: the outer one is the JSON-RPC answer,
  // and the inner one is the object whose status must be "queued". An "error" inside the outer
  // result is a rejection, while one beside it is a failed request.
  const Case cases[] = {
      {"queued", {{"result", {{"result", {{"status", "queued"}}}}}}, ""},
      {"queued, null error", {{"result", {{"result", {{"status", "queued"}}}, {"error", nullptr}}}}, ""},
      {"other status", {{"result", {{"result", {{"status", "dropped"}}}}}},
       "grok x.ai/interject returned status \"dropped\", want queued"},
      {"rejected with text", {{"result", {{"error", "turn is closing"}}}}, "grok x.ai/interject rejected: turn is closing"},
      {"rejected with a number", {{"result", {{"error", 7}}}}, "grok x.ai/interject rejected: provider extension error"},
      {"rejected with empty text", {{"result", {{"error", ""}}}},
       "grok x.ai/interject rejected: provider extension error"},
      {"not an object", {{"result", json::array({1})}}, "grok x.ai/interject returned an invalid response: "},
      {"inner not a status object", {{"result", {{"result", "queued"}}}},
       "grok x.ai/interject returned an invalid result: "},
      {"inner status not text", {{"result", {{"result", {{"status", 1}}}}}},
       "grok x.ai/interject returned an invalid result: "},
      {"error answer", {{"error", {{"code", -32601}, {"message", "no such method"}}}},
       "grok x.ai/interject failed: _x.ai/interject: no such method (code=-32601)"},
      {"no answer", nullptr, "grok x.ai/interject failed: "},
  };
  // Shortens the eight-second limit so that the unanswered case ends soon.
  tweak_ = [](grokBackend& b) { b.interjectLimit = std::chrono::milliseconds(300); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json step = {{"expect", method}};
    // Copies the answer into the step. A null reply has no items, so the step then expects the
    // request and never answers it.
    for (auto& [k, v] : c.reply.items()) step[k] = v;
    json scenario = {grokInit(), kAuth, sessionNew(), kHoldPrompt, chunk("ready"), step};
    // Unanswered, the interject meets its limit while the prompt still runs:
    // the agent holds the prompt until the interject has returned.
    const std::string interjectDone = dir_ + "/interject-returned";
    // A file left by an earlier case would release the agent's wait at once, and the prompt could
    // end before the interject met its limit.
    std::filesystem::remove(interjectDone);
    if (c.reply.is_null()) scenario.push_back({{"await_file", interjectDone}});
    for (const json& s : {chunk("after"), replyPrompt("end_turn"), kEOF}) scenario.push_back(s);
    ExecOptions opts;
    opts.EnableTaskSupplement = true;
    Error got;
    bool readyDuring = false, called = false;
    std::chrono::steady_clock::duration took{};
    Outcome o = Run(scenario, opts, Background(), [&](const Message& m) {
      // The "ready" chunk is sent after the agent has received the prompt and while it holds the
      // answer, so at this point the turn is known to be active.
      if (m.Type != MessageText || m.Content != "ready") return;
      readyDuring = session_.SupplementReady();
      auto t0 = std::chrono::steady_clock::now();
      got = session_.Supplement(Background(), "also check the tests");
      took = std::chrono::steady_clock::now() - t0;
      called = true;
      // Written after Supplement has returned. In the unanswered case this lets the agent go on to
      // "after" and finish the prompt.
      std::ofstream(interjectDone) << "returned";
    });
    // Without this, a callback that never ran would leave got without an error, and the "queued"
    // cases would pass for nothing.
    ASSERT_TRUE(called);
    EXPECT_TRUE(readyDuring);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << got.Message();
    } else {
      ASSERT_FALSE(got.ok());
      // Compares just the start, since some messages end in the rejected JSON or in the cause of
      // the failure.
      EXPECT_THAT(got.Message(), StartsWith(c.error));
    }
    if (c.reply.is_null()) {
      // The timeout must still be recognisable through the added text, and the lower bound shows
      // that the interject waited its full 300 ms.
      EXPECT_TRUE(Is(got, ErrDeadlineExceeded())) << got.Message();
      EXPECT_GE(took, std::chrono::milliseconds(300));
      EXPECT_LT(took, test::kHangGuard);
    }
    // The run goes on whatever the interject gave.
    EXPECT_EQ(o.result.Status, ResultCompleted);
    EXPECT_EQ(o.texts(), (std::vector<std::string>{"ready", "after"}));
    auto sent = o.requests(method);
    // One request per call: a failed or rejected interject is not sent again.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["params"], nlohmann::json::parse(R"({"sessionId":"s1","text":"also check the tests"})"));
    // After the prompt returned, the turn is over.
    EXPECT_FALSE(session_.SupplementReady());
    EXPECT_EQ(session_.Supplement(Background(), "late").Message(), "grok turn is no longer active");
  }
}

TEST_F(GrokBackendTest, InterjectRefusedBeforeThePromptAndWithoutTheOption) {
  // The 200 ms pause keeps session/new unanswered while the callback makes its early calls, so the
  // prompt cannot have started yet.
  json scenario = {grokInit(), kAuth, {{"expect", "session/new"}}, {{"sleep_ms", 200}},
                   {{"reply_to", "session/new"}, {"result", {{"sessionId", "s1"}}}}, promptNow("end_turn"), kEOF};
  ExecOptions opts;
  opts.EnableTaskSupplement = true;
  std::string before;
  // Starts as true, and before starts empty, so the test fails if the callback does not run.
  bool readyBefore = true;
  Outcome o = Run(scenario, opts, Background(), {}, [&](Session& s) {
    ASSERT_TRUE(s.Supplement && s.SupplementReady);
    readyBefore = s.SupplementReady();
    before = s.Supplement(Background(), "too early").Message();
  });
  EXPECT_FALSE(readyBefore);
  EXPECT_EQ(before, "grok turn is no longer active");
  EXPECT_EQ(o.result.Status, ResultCompleted);

  // The same script without the option: both functions must be empty, and the run completes as
  // usual.
  Outcome plain = Run(scenario, {}, Background(), {}, [&](Session& s) {
    EXPECT_FALSE(s.Supplement);
    EXPECT_FALSE(s.SupplementReady);
  });
  EXPECT_EQ(plain.result.Status, ResultCompleted);
}

// A descendant that escaped the tree and holds standard output delays the
// Result by the shared 2 s reader bound, no more.
TEST_F(GrokBackendTest, EscapedDescendantHoldingStdoutCostsAtMostTheReaderBound) {
#ifdef _WIN32
  GTEST_SKIP() << "the escape is made by a POSIX shell wrapper with setsid; on Windows the job object holds every descendant (none can leave it without breakaway)";
#else
  readerWait_ = std::chrono::seconds(2);
  const std::string pidFile = dir_ + "/escaped.pid";
  exePath_ = dir_ + "/bin/grok-wrapper";
  // setsid moves the sleep into a session of its own, outside the agent's process group, while it
  // keeps the inherited standard output open. The shell waits for that command, so the pid file is
  // written before the agent starts. exec then replaces the shell with the agent, which receives
  // the original arguments.
  std::ofstream(exePath_) << "#!/bin/sh\n/usr/bin/env -i /usr/bin/setsid /bin/sh -c '/bin/sleep 120 & echo $! > "
                          << pidFile << "'\nexec " << exe_ << " \"$@\"\n";
  fs::permissions(exePath_, fs::perms::owner_all);
  json scenario = {grokInit(), kAuth, sessionNew(), promptNow("end_turn"), chunk("late"), kEOF};
  auto t0 = std::chrono::steady_clock::now();
  Outcome o = Run(scenario, {});
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(o.result.Status, ResultCompleted);
  // Slightly under the 2 s bound to allow for timer slack. A faster run would mean that the
  // descendant was not holding the output.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, test::kHangGuard);  // far short of the descendant's 120 s
  pid_t escaped = 0;
  std::ifstream(pidFile) >> escaped;
  // Needed before the kill below: a pid of 0, left by an unreadable file, would send the signal to
  // the test's own process group.
  ASSERT_GT(escaped, 0);
  EXPECT_TRUE(test::ProcessAlive(escaped)) << "the descendant did not escape; the test shows nothing";
  ::kill(escaped, SIGKILL);
  ::waitpid(escaped, nullptr, 0);
#endif
}

// Ties each registry name to its class by the type name: "dim" must give a class whose name
// contains "dimBackend". Renaming a class or a registry key on its own breaks this.
TEST(GrokRegistryTest, NewMakesTheFourBackends) {
  for (auto type : {"grok", "kiro", "reasonix", "dim"}) {
    auto b = New(type, Config{});
    ASSERT_TRUE(b.has_value()) << b.error().Message();
    EXPECT_THAT(backendTypeName(**b), HasSubstr(std::string(type) + "Backend")) << type;
  }
}

}  // namespace
}  // namespace grok_test
}  // namespace kelm::agent
