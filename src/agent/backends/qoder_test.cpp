/*
 * Runs the qoder and traecli backends against a scripted fake agent and checks the arguments,
 * requests, messages and results of each run. The fixture makes the backends through the registry,
 * so the mapping from agent type to class is exercised as well. A scenario lists the agent's steps
 * in order, and a test adds a step such as set_model only where it expects the request. The
 * registry test at the end starts no process.
 */
#include "agent/backends/qoder.h"

#include <signal.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/backends/acp/acp_backend_test.h"
#include "agent/registry.h"
#include "base/gofmt.h"
#include "support/local_checks.h"
#include "support/scoped_env.h"

namespace kelm::agent {
namespace qoder_test {
namespace {

using namespace test_util;
using ::testing::StartsWith;
namespace fs = std::filesystem;

const char* kDifferentID =
    "agent returned a different session id on resume — original was likely lost; continuing with the new id";

class QoderFamilyTest : public ACPBackendRun {
 protected:
  // A backend of the agent type ("qoder", "qoderclicn" or "traecli") made
  // by the registry, the fake agent at exe (empty: looked up on PATH).
  std::unique_ptr<Backend> make(const std::string& type, const json& scenario, const std::string& exe) {
    auto b = New(type, config(scenario, exe));
    EXPECT_TRUE(b.has_value()) << b.error().Message();
    if (!b) return nullptr;
    // At most one of the two casts succeeds, because b holds one concrete type; the timings are
    // members of the concrete classes and cannot be reached through Backend.
    if (auto* q = dynamic_cast<qoderBackend*>(b->get())) shorten(*q);
    if (auto* t = dynamic_cast<traecliBackend*>(b->get())) shorten(*t);
    return std::move(*b);
  }
  // Makes the backend and runs it once. An empty exe already means a lookup on PATH, so the
  // default is a separate marker that asks for the fake agent to be installed under the program's
  // name.
  ACPRunOutcome RunType(const std::string& type, const json& scenario, ExecOptions opts,
                        const std::string& exe = "<installed>") {
    // The backend's name and its program differ for "qoderclicn": it runs under the name "qoder"
    // but starts "qoderclicn".
    const std::string name = type == "traecli" ? "traecli" : "qoder";
    const std::string program = type == "qoder" ? "qodercli" : type;
    auto b = make(type, scenario, exe == "<installed>" ? Install(program) : exe);
    if (!b) return {};
    return Run(*b, name, std::move(opts));
  }
};

TEST_F(QoderFamilyTest, ArgumentVectors) {
  struct Case {
    std::string type;
    std::vector<std::string> custom, want;
    size_t blocked;
  };
  // The last number counts dropped arguments, where a flag and its separate value count once. In
  // the traecli case "--output-format json", "--permission-mode=auto", "-p" and "serve" make 4,
  // and "--keep" passes. The last case ends with a flag that lacks its value, which still counts
  // as 1. The quoted 'acp' is blocked like the bare word.
  const Case cases[] = {
      {"qoder", {"--yolo", "acp", "--acp=1", "--model", "m1"}, {"--yolo", "--acp", "--model", "m1"}, 3},
      {"qoderclicn", {"'acp'", "--verbose"}, {"--yolo", "--acp", "--verbose"}, 1},
      {"traecli",
       {"--output-format", "json", "--permission-mode=auto", "-p", "serve", "--keep"},
       {"acp", "serve", "--yolo", "--keep"},
       4},
      {"traecli", {"--x", "--output-format"}, {"acp", "serve", "--yolo", "--x"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    json scenario = {acpInit(), acpNewSession(), acpPrompt("end_turn"), kAcpEOF};
    ExecOptions opts;
    opts.CustomArgs = c.custom;
    // Absent from every wanted vector: these backends do not pass ExtraArgs on.
    opts.ExtraArgs = {"--ignored"};
    auto o = RunType(c.type, scenario, opts);
    EXPECT_EQ(o.result.Status, ResultCompleted) << o.result.Error;
    ASSERT_FALSE(o.record.argv.empty());
    // The first element is the program itself, so the comparison starts at the second.
    EXPECT_EQ(std::vector<std::string>(o.record.argv.begin() + 1, o.record.argv.end()), c.want);
    EXPECT_EQ(capture_->Count("custom_args: blocked protocol-critical flag, skipping"), c.blocked);
  }
}

TEST_F(QoderFamilyTest, MissingExecutableNamesTheDefaultProgram) {
  fs::create_directories(dir_ + "/empty");
  // PATH holds just an empty directory, so a program installed on the test machine cannot be found
  // by chance.
  test::ScopedEnv env({{"PATH", dir_ + "/empty"}});
  struct Case {
    std::string type, exe, want;
  };
  // The wanted texts stop after the colon, because the cause that follows is not compared.
  const Case cases[] = {
      {"qoderclicn", "", "qoderclicn executable not found at \"qoderclicn\": "},
      {"qoder", dir_ + "/missing/qodercli", "qodercli executable not found at " + Quote(dir_ + "/missing/qodercli") + ": "},
      {"traecli", "", "traecli executable not found at \"traecli\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto b = make(c.type, json::array(), c.exe);
    ASSERT_TRUE(b);
    // The failure comes from Execute itself, not from a Result of a started session.
    auto s = b->Execute(Background(), "p", {});
    ASSERT_FALSE(s.has_value());
    EXPECT_THAT(s.error().Message(), StartsWith(c.want));
  }
}

TEST_F(QoderFamilyTest, QoderclicnIsFoundOnThePath) {
  Install("qoderclicn");
  test::ScopedEnv env({{"PATH", dir_ + "/bin"}});
  // The empty exe leaves the choice to the backend's default, which must be "qoderclicn" for the
  // run to find the installed fake.
  auto b = make("qoderclicn", {acpInit(), acpNewSession(), acpPrompt("end_turn"), kAcpEOF}, "");
  ASSERT_TRUE(b);
  auto o = Run(*b, "qoder", {});
  EXPECT_EQ(o.result.Status, ResultCompleted) << o.result.Error;
  ASSERT_FALSE(o.record.argv.empty());
  EXPECT_EQ(fs::path(o.record.argv[0]).stem(), "qoderclicn");  // Windows: "qoderclicn.exe"
}

TEST_F(QoderFamilyTest, ResumeMethods) {
  struct Case {
    std::string type, method;
  };
  for (const Case& c : {Case{"qoder", "session/resume"}, Case{"traecli", "session/load"}}) {
    SCOPED_TRACE(c.type);
    // The agent answers with "s9" although "old" was asked for. The run must go on under the new
    // id and log the difference once.
    json scenario = {acpInit(), {{"expect", c.method}, {"result", {{"sessionId", "s9"}}}}, acpPrompt("end_turn"),
                     kAcpEOF};
    ExecOptions opts;
    opts.ResumeSessionID = "old";
    auto o = RunType(c.type, scenario, opts);
    EXPECT_EQ(o.result.Status, ResultCompleted) << o.result.Error;
    EXPECT_EQ(o.result.SessionID, "s9");
    EXPECT_EQ(o.requests(c.method).size(), 1u);
    // The other program's resume method must not be tried, not even as a fallback.
    EXPECT_TRUE(o.requests(c.method == "session/load" ? "session/resume" : "session/load").empty());
    EXPECT_EQ(capture_->Count(kDifferentID), 1u);
  }
}

// set_model goes out only for a Model that is non-empty before trimming,
// unchanged; the usage key is the trimmed Model, else the session's current
// model, else "unknown".
TEST_F(QoderFamilyTest, ModelAndUsageKey) {
  const json sessionModel = {{"sessionId", "s1"}, {"models", {{"currentModelId", "from-session"}}}};
  struct Case {
    std::string name, type, model;
    json session;
    json usage;
    bool setModel;
    std::map<std::string, TokenUsage> want;
  };
  // The first case separates the two rules: two blanks are not empty, so set_model is sent, but
  // they trim to nothing, so the usage falls to "from-session". With " m1 " the request keeps its
  // blanks while the key is "m1". When nothing was counted, the map stays empty even though a
  // model is known.
  const Case cases[] = {
      {"blanks only", "qoder", "  ", sessionModel, {{"inputTokens", 3}}, true, {{"from-session", {.InputTokens = 3}}}},
      {"empty model", "traecli", "", sessionModel, {{"outputTokens", 2}}, false,
       {{"from-session", {.OutputTokens = 2}}}},
      {"padded model", "qoder", " m1 ", sessionModel, {{"outputTokens", 2}}, true, {{"m1", {.OutputTokens = 2}}}},
      {"cost alone", "traecli", "", {{"sessionId", "s1"}}, {{"costUsdTicks", 5}}, false,
       {{"unknown", {.CostUSDTicks = 5}}}},
      {"nothing counted", "qoder", "", sessionModel, json::object(), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json scenario = {acpInit(), acpNewSession(c.session)};
    // The request belongs between the new session and the prompt, so the step is added here.
    if (c.setModel) scenario.push_back({{"expect", "session/set_model"}, {"result", json::object()}});
    scenario.push_back(acpPrompt("end_turn", {{"usage", c.usage}}));
    scenario.push_back(kAcpEOF);
    ExecOptions opts;
    opts.Model = c.model;
    auto o = RunType(c.type, scenario, opts);
    EXPECT_EQ(o.result.Status, ResultCompleted) << o.result.Error;
    auto set = o.requests("session/set_model");
    // Must stop the test on a mismatch, since set[0] is read next.
    ASSERT_EQ(set.size(), c.setModel ? 1u : 0u);
    if (c.setModel) {
      EXPECT_EQ(set[0]["params"]["modelId"], c.model);
    }
    EXPECT_EQ(o.result.Usage, c.want);
  }
}

TEST_F(QoderFamilyTest, ToolNamesFromTitlesAndNoUpdatesBeforeThePrompt) {
  // Holding the reply to session/new lets "early" arrive before any prompt was sent. It must leave
  // no trace: two messages remain, the tool call and "done", and the output is "done" alone. The
  // title "Run Shell Command" must come out as "terminal".
  json scenario = {acpInit(),
                   acpHold("session/new"),
                   acpChunk("early"),
                   acpReply("session/new", {{"sessionId", "s1"}}),
                   acpHold("session/prompt"),
                   acpToolCall("c1", "Run Shell Command", {{"command", "ls"}}),
                   acpChunk("done"),
                   acpReply("session/prompt", {{"stopReason", "end_turn"}}),
                   kAcpEOF};
  auto o = RunType("traecli", scenario, {});
  ASSERT_EQ(o.messages.size(), 2u);
  EXPECT_EQ(o.messages[0].Tool, "terminal");
  EXPECT_EQ(o.result.Output, "done");
}

// A descendant that escaped the owned tree keeps standard output open; the
// Result still comes within the 2 s reader bound counted from the close.
TEST_F(QoderFamilyTest, EscapedDescendantDoesNotDelayTheResult) {
#ifdef _WIN32
  GTEST_SKIP() << "the escape is made by a POSIX shell wrapper with setsid; on Windows the job object holds every descendant (none can leave it without breakaway)";
#else
  const std::string fake = Install("qodercli");
  const std::string pidFile = dir_ + "/escaped.pid";
  const std::string wrapper = dir_ + "/bin/qoder-wrapper";
  // The wrapper starts a shell in a session of its own, which puts a 120 s sleep in the background
  // and writes down its pid. The sleep inherits standard output and so keeps the pipe open. The
  // exec then turns the wrapper into the fake agent, with the arguments passed on.
  std::ofstream(wrapper) << "#!/bin/sh\n/usr/bin/env -i /usr/bin/setsid /bin/sh -c '/bin/sleep 120 & echo $! > "
                         << pidFile << "'\nexec " << fake << " \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  auto b = make("qoder", {acpInit(), acpNewSession(), acpPrompt("end_turn"), kAcpEOF}, wrapper);
  ASSERT_TRUE(b);
  auto* q = dynamic_cast<qoderBackend*>(b.get());
  ASSERT_NE(q, nullptr);
  // Has to follow make, which has already applied shorten to the timings.
  q->timings.readerWait = std::chrono::seconds(2);  // the production bound
  auto o = Run(*b, "qoder", {});
  EXPECT_EQ(o.result.Status, ResultCompleted);
  // The lower bound shows that the pipe really was held open and the reader bound ran out; 100 ms
  // are left for timer tolerance.
  EXPECT_GE(o.took, std::chrono::milliseconds(1900));
  EXPECT_LT(o.took, test::kHangGuard);  // far short of the descendant's 120 s
  pid_t escaped = 0;
  std::ifstream(pidFile) >> escaped;
  // Must stop the test here: kill with pid 0 would signal the test's own process group.
  ASSERT_GT(escaped, 0);
  EXPECT_TRUE(test::ProcessAlive(escaped)) << "the descendant did not escape; the test shows nothing";
  ::kill(escaped, SIGKILL);
  ::waitpid(escaped, nullptr, 0);  // adopted by this process, the subreaper
#endif
}

// Both agent types must give the same class and differ only in the executable, which has to agree
// with qoderDefaultBinary.
TEST(QoderRegistryTest, OneBackendTypeForTwoAgentTypes) {
  const std::pair<std::string, std::string> cases[] = {{"qoder", "qodercli"}, {"qoderclicn", "qoderclicn"}};
  for (const auto& [type, exe] : cases) {
    auto b = New(type, Config{});
    ASSERT_TRUE(b.has_value()) << b.error().Message();
    auto* q = dynamic_cast<qoderBackend*>(b->get());
    ASSERT_NE(q, nullptr) << type;
    EXPECT_EQ(q->defaultExecutable, exe);
    EXPECT_EQ(qoderDefaultBinary(type), exe);
  }
  // Upper case does not match, so the default program is chosen.
  EXPECT_EQ(qoderDefaultBinary("QODERCLICN"), "qodercli");
  auto t = New("traecli", Config{});
  ASSERT_TRUE(t.has_value());
  EXPECT_NE(dynamic_cast<traecliBackend*>(t->get()), nullptr);
}

}  // namespace
}  // namespace qoder_test
}  // namespace kelm::agent
