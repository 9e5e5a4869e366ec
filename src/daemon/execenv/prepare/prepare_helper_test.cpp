/*
 * Exercises the preparation helper from both ends. The child side runs in-process, with string
 * streams standing in for standard input and output, so the exact status and answer bytes can be
 * compared. The protocol tests encode a request and decode it again. The parent side starts real
 * child processes that play scripted scenarios, then checks the error or environment that comes
 * back and that no grandchild outlives the call. Scenarios reach the fake helper through
 * environment variables, so the object that sets them has to live until the call returns.
 */
#include "daemon/execenv/prepare/prepare_helper.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/thread_start.h"
#include "daemon/execenv/openclaw/openclaw_config.h"
#include "support/fake_agents.h"
#include "support/local_checks.h"
#include "support/process_group.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::daemon::execenv {
namespace prepare_helper_test {
namespace {

using namespace std::chrono_literals;

// ---- child side -----------------------------------------------------------

struct HelperRun {
  // The outcome of the call itself. It is also a success when a preparation failed, because that
  // failure is reported in out.
  Status status;
  // The raw bytes written, including the closing newline of an answer.
  std::string out;
};

// Runs one request through the child side in this process, without a pipe or a child, so input can
// be cut off or malformed at will.
HelperRun runHelper(const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out;
  auto st = RunPreparationHelper(in, out, DiscardLogger());
  return {st, out.str()};
}

TEST(PreparationHelperChildTest, BrokenRequestsAreOneErrorAndNoAnswer) {
  struct Case {
    std::string input;
    std::string want;  // exact error text, or a prefix when it ends in "…"
  };
  // The cases go from text that does not parse, through wrong member types, to requests that
  // decode but do not fit their action. Giving both parameter members is as invalid as giving
  // none, and null counts as absent. The action is compared exactly, so "Prepare" is unknown. The
  // last case shows that the action is quoted in the message: a line break in it comes back as a
  // backslash and an n.
  const Case cases[] = {
      {"", "decode preparation request: unexpected end of JSON input"},
      {R"({"action":"prepare","prepare":{"TaskID":"t")", "decode preparation request: unexpected end of JSON input"},
      {"not json", "decode preparation request: …"},
      {"[1]", "decode preparation request: json: cannot unmarshal array into Go value of type "
              "execenv.preparationRequest"},
      {R"({"action":5})", "decode preparation request: json: cannot unmarshal number into Go struct field "
                          "preparationRequest.action of type string"},
      {R"({"action":"prepare","prepare":{"TaskID":5}})", "decode preparation request: …"},
      {R"({"action":"reuse","reuse":[]})", "decode preparation request: …"},
      {R"({"action":"prepare","prepare":{},"reuse":{}})", "invalid prepare request"},
      {R"({"action":"prepare"})", "invalid prepare request"},
      {R"({"action":"prepare","prepare":null})", "invalid prepare request"},
      {R"({"action":"reuse","prepare":{},"reuse":{}})", "invalid reuse request"},
      {R"({"action":"reuse"})", "invalid reuse request"},
      {R"({"action":"Prepare","prepare":{}})", "unknown preparation action \"Prepare\""},
      {R"({"prepare":{}})", "unknown preparation action \"\""},
      {"{\"action\":\"a\\nb\"}", "unknown preparation action \"a\\nb\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = runHelper(c.input);
    ASSERT_FALSE(r.status);
    // The ellipsis is one character but three bytes in UTF-8, hence the 3 cut off below. "decode
    // preparation request: …" is 31 bytes long, and its first 28 are the prefix compared.
    if (c.want.ends_with("…")) {
      EXPECT_TRUE(r.status.error().Message().starts_with(c.want.substr(0, c.want.size() - 3)))
          << r.status.error().Message();
    } else {
      EXPECT_EQ(r.status.error().Message(), c.want);
    }
    // An error must leave the output empty, or the parent could find an answer beside the failed
    // exit.
    EXPECT_EQ(r.out, "");
  }
}

TEST(PreparationHelperChildTest, OversizedRequestIsRefused) {
  // The text is well-formed JSON, so its size is the one reason to refuse it: 11 bytes before the
  // filler, 67108864 bytes of filler and 2 bytes after it, which is 13 over the bound.
  std::string input = "{\"action\":\"";
  input.append(kMaxPreparationRequestBytes, 'a');
  input += "\"}";
  auto r = runHelper(input);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Message(),
            "decode preparation request: request exceeds " + std::to_string(kMaxPreparationRequestBytes) + " bytes");
  EXPECT_EQ(r.out, "");
}

// The request decodes and fits its action but names no workspaces root, so Prepare itself fails.
// The status stays a success and the failure travels as the answer's error; the empty environment
// and error kind are left out of the object.
TEST(PreparationHelperChildTest, FailedPrepareIsAnAnswer) {
  auto r = runHelper(R"({"action":"prepare","prepare":{"WorkspaceID":"w","TaskID":"t"}})");
  ASSERT_TRUE(r.status) << r.status.error().Message();
  EXPECT_EQ(r.out, "{\"error\":\"execenv: workspaces root is required\"}\n");
}

// The work directory is never created inside the temporary directory, so there is nothing to
// reuse. That is neither an environment nor an error, and with every empty member left out the
// answer is a bare object.
TEST(PreparationHelperChildTest, RefusedReuseIsAnEmptyAnswer) {
  test::TempDir dir;
  auto r = runHelper(
      nlohmann::json{{"action", "reuse"}, {"reuse", {{"WorkspacesRoot", dir.str()}, {"WorkDir", dir / "gone"}}}}.dump());
  ASSERT_TRUE(r.status) << r.status.error().Message();
  EXPECT_EQ(r.out, "{}\n");
}

TEST(PreparationHelperChildTest, UnwritableAnswerIsAnError) {
  std::istringstream in(R"({"action":"prepare","prepare":{}})");
  // A stream without a buffer is in a failed state from the start, so writing the answer fails.
  // The empty parameters do not matter: a failed Prepare would still have to be written as an
  // answer.
  std::ostream out(nullptr);
  auto st = RunPreparationHelper(in, out, DiscardLogger());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("encode preparation response: ")) << st.error().Message();
}

TEST(PreparationHelperChildTest, ReadsNothingAfterTheRequest) {
  // The strings hold a closing brace, a closing bracket and an escaped quote, so a reader that
  // merely counted brackets would stop too early. The unknown member y has to be skipped whole,
  // and the space after the final brace must still be in the stream.
  std::istringstream in(R"(  {"action":"x","y":["}",{"z":"]\""}]} trailing)");
  auto req = decodePreparationRequest(in);
  ASSERT_TRUE(req) << req.error().Message();
  EXPECT_EQ(req->action, "x");
  std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rest, " trailing");
}

// ---- protocol and gateway pin ----------------------------------------------

TEST(PreparationRequestTest, GatewayTokenTravelsInClearAndPinFormsMaskIt) {
  PrepareParams p;
  p.WorkspacesRoot = "/w";
  p.TaskID = "t";
  p.OpenclawGateway = {"gw.local", 18789, "s3cret", true};
  // The child needs the real token to do its work, so the request has to carry it unmasked, unlike
  // the pin's own JSON and text forms checked further down.
  auto text = marshalPreparationRequest("prepare", &p, nullptr);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\"action\":\"prepare\",\"prepare\":{")) << *text;
  EXPECT_EQ(text->find("\"reuse\""), std::string::npos);
  EXPECT_NE(text->find("\"token\":\"s3cret\""), std::string::npos);

  std::istringstream in(*text);
  auto req = decodePreparationRequest(in);
  ASSERT_TRUE(req) << req.error().Message();
  ASSERT_TRUE(req->prepare);
  EXPECT_FALSE(req->reuse);
  // Comparing whole records catches a field that is encoded but not decoded, or the reverse,
  // without naming each one here.
  EXPECT_EQ(*req->prepare, p);

  EXPECT_EQ(p.OpenclawGateway.MarshalJSON(), R"({"host":"gw.local","port":18789,"token":"***","tls":true})");
  EXPECT_EQ(p.OpenclawGateway.String().find("s3cret"), std::string::npos);
  // An empty host, a zero port and a false tls are left out, while a token that is set still shows
  // as a mask. An empty token leaves no member at all, so the next line expects an empty object.
  EXPECT_EQ((OpenclawGatewayPin{"", 0, "tok", false}).MarshalJSON(), R"({"token":"***"})");
  EXPECT_EQ(OpenclawGatewayPin{}.MarshalJSON(), "{}");
}

TEST(PreparationRequestTest, ReuseRequestRoundTrips) {
  ReuseParams p;
  p.WorkDir = "/w/x";
  p.McpConfig.text = R"({"mcpServers":{}})";
  p.OpenclawGateway.Token = "tok";
  auto text = marshalPreparationRequest("reuse", nullptr, &p);
  ASSERT_TRUE(text);
  std::istringstream in(*text);
  auto req = decodePreparationRequest(in);
  ASSERT_TRUE(req) << req.error().Message();
  ASSERT_TRUE(req->reuse);
  EXPECT_FALSE(req->prepare);
  EXPECT_EQ(*req->reuse, p);
}

// The error has to match both the timeout sentinel and the deadline behind it through an outer
// wrap. Its text is just the outer prefix and the given message; neither matched error adds words
// of its own.
TEST(OpenclawCLITimeoutErrorTest, UnwrapsToSentinelAndDeadline) {
  Error err = Wrap(newOpenclawCLITimeoutError("openclaw agents list: context deadline exceeded (process: killed)",
                                              ErrDeadlineExceeded()),
                   "execenv: prepare openclaw config");
  EXPECT_TRUE(Is(err, ErrOpenclawCLITimeout()));
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded()));
  EXPECT_EQ(err.Message(),
            "execenv: prepare openclaw config: openclaw agents list: context deadline exceeded (process: killed)");
  EXPECT_EQ(ErrOpenclawCLITimeout().Message(), "openclaw cli timeout");
}

// ---- parent side, against fake helpers ---------------------------------------

std::vector<std::string> shell(const std::string& script) { return {"/bin/sh", "-c", script}; }

// A helper of the platform's own: the stream-family fake agent of
// tests/fixtures/agents playing steps (a JSON array of its scenario steps),
// recording into the record directory when one is given. env carries the
// scenario for as long as it lives.
std::vector<std::string> native(test::ScopedEnv& env, const std::string& steps, const std::string& recordDir = "") {
  // The scenario is passed in the environment instead of as arguments, so the command is a single
  // word. The log test relies on that when it compares the logged command with helper[0].
  env.Set(std::string(test::kFakeAgentScenarioVar), steps);
  env.Set(std::string(test::kFakeAgentRecordDirVar),
          recordDir.empty() ? std::nullopt : std::optional<std::string>(recordDir));
  return {test::FakeAgentBinary("stream")};
}

// The paths need not exist: the fake helpers take the request but prepare nothing.
PrepareParams someParams() {
  PrepareParams p;
  p.WorkspacesRoot = "/w";
  p.WorkspaceID = "ws";
  p.TaskID = "t";
  return p;
}

// Returns just the first line, without its line break. A file that is missing or still empty gives
// an empty string, which is what waitForFile polls on.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  return s;
}

// Waits (really: these are child processes) until a file has content.
bool waitForFile(const std::filesystem::path& p) {
  return test::Eventually([&] { return !readFile(p).empty(); });
}

TEST(PreparationProcessTest, EmptyCommandOrDoneContextStartsNothing) {
  // A program name of blanks counts as empty even when arguments follow it.
  for (const auto& cmd : {std::vector<std::string>{}, std::vector<std::string>{"   ", "x"}}) {
    auto r = PrepareIsolated(Background(), cmd, someParams(), DiscardLogger());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "execenv: preparation helper command is empty");
  }
  test::TempDir dir;
  auto marker = dir.path() / "started";
  auto [ctx, cancel] = WithCancelCause(Background());
  Error cause = Errorf("task cancelled by user");
  cancel(cause);
  // The context is already cancelled here, so the shell must not run at all. The marker file would
  // give it away, and the cause comes back without a prefix.
  auto r = PrepareIsolated(ctx, shell("touch '" + marker.string() + "'"), someParams(), DiscardLogger());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), cause);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(PreparationProcessTest, HelperOutcomes) {
  struct Case {
    std::string name;
    std::string steps;  // after reading the whole request
    std::string want;   // error text; prefix when it ends in "…"
  };
  // Two answers in a row fail because exactly one object is accepted. Standard error is trimmed as
  // a whole: the blanks before "it broke" survive because they are inside the text, those after it
  // do not. An error kind that is not known leaves a plain error. In the last case the empty
  // object decodes well, and PrepareIsolated itself rejects it for lacking an environment.
  const Case cases[] = {
      {"no output", "", "execenv: decode preparation response: …"},
      {"not json", R"({"stdout_raw": "hello"})", "execenv: decode preparation response: …"},
      {"two answers", R"({"stdout_raw": "{}"}, {"stdout_raw": "{}"})", "execenv: decode preparation response: …"},
      {"exit with line", R"({"stderr": "log line"}, {"stderr": "  it broke  "}, {"exit": 3})",
       "execenv: preparation helper failed: exit status 3: log line\n  it broke"},
      {"exit silent", R"({"exit": 3})", "execenv: preparation helper failed: exit status 3"},
      {"plain answer error", R"({"stdout": {"error": "execenv: task ID is required"}})", "execenv: task ID is required"},
      {"unknown kind", R"({"stdout": {"error": "boom", "error_kind": "disk_full"}})", "boom"},
      {"prepare without environment", R"({"stdout_raw": "{}"})", "execenv: decode preparation response: …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv env{};
    // Reading the request to its end first keeps the parent's write from failing. A write error is
    // reported ahead of a decoding error and would hide the outcome under test.
    const std::string steps = R"([{"read_eof": true})" + (c.steps.empty() ? "" : ", " + c.steps) + "]";
    auto r = PrepareIsolated(Background(), native(env, steps), someParams(), DiscardLogger());
    ASSERT_FALSE(r);
    if (c.want.ends_with("…")) {
      EXPECT_TRUE(r.error().Message().starts_with(c.want.substr(0, c.want.size() - 3))) << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), c.want);
    }
    EXPECT_FALSE(Is(r.error(), ErrOpenclawCLITimeout()));
  }
}

TEST(PreparationProcessTest, TimeoutKindKeepsTextAndIdentity) {
  const std::string text = "execenv: prepare openclaw config: openclaw agents list: context deadline exceeded";
  test::ScopedEnv env{};
  const nlohmann::json answer = {{"error", text}, {"error_kind", "openclaw_cli_timeout"}};
  auto r = PrepareIsolated(Background(),
                           native(env, nlohmann::json::array({{{"read_eof", true}}, {{"stdout", answer}}}).dump()),
                           someParams(), DiscardLogger());
  ASSERT_FALSE(r);
  // The helper's text must come back without a further prefix, since it already carries its own.
  // The kind adds only the identity checked next.
  EXPECT_EQ(r.error().Message(), text);
  EXPECT_TRUE(Is(r.error(), ErrOpenclawCLITimeout()));
}

TEST(PreparationProcessTest, LogsAndAnswerGiveTheEnvironmentAndRequestArrives) {
  test::TempDir dir;
  auto got = dir.path() / "stdin.raw";
  // Megabytes of standard error must neither block the child nor be taken
  // for the answer.
  test::ScopedEnv env{};
  const auto helper = native(env, R"([{"read_raw": true}, {"numbered": 3000000, "fd": 2},
      {"stdout_raw": "{\"environment\":{\"RootDir\":\"/r\",\"WorkDir\":\"/r/workdir\",\"CodexHome\":\"/r/codex\"}}"}])",
                             dir.str());
  PrepareParams p = someParams();
  p.OpenclawGateway = {"gw", 1, "s3cret", false};
  CaptureHandler* capture = nullptr;
  auto handler = std::make_shared<CaptureHandler>();
  capture = handler.get();
  Logger logger(handler);
  auto prepared = PrepareIsolated(Background(), helper, p, logger);
  // The message is cut to 300 characters because a failed helper's error includes its whole
  // standard error, megabytes in this scenario.
  ASSERT_TRUE(prepared) << prepared.error().Message().substr(0, 300);
  EXPECT_EQ(prepared->RootDir, "/r");
  EXPECT_EQ(prepared->WorkDir, "/r/workdir");
  EXPECT_EQ(prepared->CodexHome, "/r/codex");
  // The answer carries no logger, so the parent has to attach the caller's one to the decoded
  // environment.
  EXPECT_EQ(prepared->logger.handler(), logger.handler());
  // One record names the process that answered; the child's standard
  // error stays out of the daemon's log.
  EXPECT_EQ(capture->Messages(), std::vector<std::string>{"execenv: preparation helper answered"});
  auto answered = capture->Find("execenv: preparation helper answered");
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->Find("action")->Text(), "prepare");
  EXPECT_EQ(answered->Find("command")->Text(), helper[0]);
  EXPECT_NE(answered->Find("pid"), nullptr);

  // Encoding the same parameters again gives the expected bytes, so the comparison below shows
  // that the request arrived complete and unchanged, with nothing added after it.
  auto sent = marshalPreparationRequest("prepare", &p, nullptr);
  ASSERT_TRUE(sent);
  std::ifstream in(got, std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(body, *sent);
}

// The same empty object that fails a prepare is a valid answer here: it means that the reuse was
// refused.
TEST(PreparationProcessTest, ReuseRefusedIsNoEnvironment) {
  test::ScopedEnv env{};
  auto r = ReuseIsolated(Background(), native(env, R"([{"read_eof": true}, {"stdout_raw": "{}"}])"), ReuseParams{},
                         DiscardLogger());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->has_value());
}

TEST(PreparationProcessTest, HelperThatNeverReadsDoesNotHangTheWriter) {
  PrepareParams p = someParams();
  // 4 MiB of instructions cannot fit into the pipe, so the writer is still blocked when the helper
  // closes its input, and its write then fails. The helper exits with 0 on purpose: a failed exit
  // is reported before a write error and would mask it.
  p.Task.AgentInstructions.assign(4 << 20, 'i');  // far beyond a pipe's buffer
  test::ScopedEnv env{};
  auto r = PrepareIsolated(
      Background(), native(env, R"([{"close_stdin": true}, {"sleep_ms": 200}, {"exit": 0}])"), p, DiscardLogger());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("execenv: write preparation request: ")) << r.error().Message();
}

TEST(PreparationProcessTest, CancellationEndsHelperAndGrandchildHoldingPipes) {
  test::TempDir dir;
  auto pids = dir.path() / "grandchildren.txt";
  // The grandchild inherits the helper's pipes, so without the tree being
  // stopped the wait would last at least the wait delay.
  test::ScopedEnv env{};
  const auto helper = native(
      env, R"([{"spawn": {"sleep_ms": 60000, "hold_stdout": true}}, {"read_eof": true}, {"sleep_ms": 60000}])",
      dir.str());
  auto [ctx, cancel] = WithCancelCause(Background());
  Error cause = Errorf("task cancelled");
  std::thread canceller([&, cancel = cancel] {
    // Cancelling only once the grandchild's id is recorded makes sure there is a whole tree to
    // end. The result is not checked, so the cancel follows even if the id never appears; the
    // check for a positive id then fails instead of the call lasting the full minute.
    waitForFile(pids);
    cancel(cause);
  });
  auto start = std::chrono::steady_clock::now();
  auto r = PrepareIsolated(ctx, helper, someParams(), DiscardLogger());
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), cause);
  EXPECT_LT(took, std::chrono::seconds(50));  // not the helper's 60 s

  std::istringstream ids(readFile(pids));
  pid_t grandchild = 0;
  ids >> grandchild;
  ASSERT_GT(grandchild, 0);
  // No waiting is needed here: the call returns only after the tree has been polled down to no
  // live member.
  EXPECT_FALSE(test::ProcessAlive(grandchild));
}

// Here nothing is cancelled and the helper ends by itself, so stop is not called. It is finish
// that still counts the grandchild, kills it and polls until it is gone, before the answer is
// decoded.
TEST(PreparationProcessTest, LeftoverGrandchildIsEndedAfterSuccess) {
  test::TempDir dir;
  auto pids = dir.path() / "grandchildren.txt";
  test::ScopedEnv vars{};
  const auto helper = native(vars, R"([{"spawn": {"sleep_ms": 60000}}, {"read_eof": true},
      {"stdout_raw": "{\"environment\":{\"RootDir\":\"/r\",\"WorkDir\":\"/r/w\"}}"}])",
                             dir.str());
  auto env = PrepareIsolated(Background(), helper, someParams(), DiscardLogger());
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_EQ(env->WorkDir, "/r/w");
  pid_t grandchild = std::stoi(readFile(pids));
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(test::ProcessAlive(grandchild));
}

// Without its writer or its waiter the helper is ended at once, with what
// it started, and the preparation fails; whatever thread of the start is
// refused, nothing is left running and nothing waits for the helper's own
// minute.
TEST(PreparationProcessTest, NoThreadForTheWriterOrTheWaiterEndsTheHelper) {
  std::vector<std::string> errors;
  // Each round lets one more thread start succeed, so the refused start moves one step later. If
  // the writer is refused with n starts allowed, the waiter is refused with n + 1, and the loop
  // ends there. The bound of 8 keeps it finite should that message never come.
  for (std::int64_t allowed = 0; allowed < 8; ++allowed) {
    SCOPED_TRACE(allowed);
    test::TempDir dir;
    auto pids = dir.path() / "grandchildren.txt";
    test::ScopedEnv env{};
    const auto helper =
        native(env, R"([{"spawn": {"sleep_ms": 60000}}, {"read_eof": true}, {"sleep_ms": 60000}])", dir.str());
    const auto start = std::chrono::steady_clock::now();
    Result<Environment> r = Fail(Errorf("not run"));
    {
      // The limit covers just the call. It ends with this block, before the checks run, which is
      // why r is declared outside with a placeholder error.
      ScopedThreadLimit limit(allowed);
      r = PrepareIsolated(Background(), helper, someParams(), DiscardLogger());
    }
    ASSERT_FALSE(r);
    // Searched for anywhere in the text, because the prefix depends on which start was refused.
    EXPECT_NE(r.error().Message().find("start thread: Resource temporarily unavailable"), std::string::npos)
        << r.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    std::istringstream ids(readFile(pids));
    pid_t grandchild = 0;
    // The helper may have been killed before it recorded a grandchild, or may never have started,
    // so a missing id is accepted and only a recorded one is checked.
    if (ids >> grandchild && grandchild > 0) {
      EXPECT_FALSE(test::ProcessAlive(grandchild));
    }
    errors.push_back(r.error().Message());
    if (errors.back().starts_with("execenv: start preparation helper waiter: ")) break;
  }
  // Guards the index below: with fewer than two errors, size() - 2 would wrap around to a huge
  // unsigned number. The last two rounds must be the writer's refusal and then the waiter's, so
  // both ways of abandoning the helper have been taken.
  ASSERT_GE(errors.size(), 2u);
  EXPECT_EQ(errors[errors.size() - 2], "execenv: start preparation helper writer: start thread: Resource temporarily unavailable");
  EXPECT_EQ(errors.back(), "execenv: start preparation helper waiter: start thread: Resource temporarily unavailable");
}

}  // namespace
}  // namespace prepare_helper_test
}  // namespace kelm::daemon::execenv
