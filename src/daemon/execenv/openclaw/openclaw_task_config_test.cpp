/*
 * Tests the preparation of the per-task configuration from end to end against a fake OpenClaw
 * program. A test sets the replies it needs, runs the preparation, and then checks the written
 * file, the captured log records and the exact list of calls the fake received. Most tests use the
 * fixture's helper; the MCP table calls its parser directly, and the last test goes through the
 * general environment preparation. Tests that depend on time swap in a fake clock and run the
 * preparation on a second thread while the test thread advances it.
 */
#include "daemon/execenv/openclaw/openclaw_task_config.h"

#include <filesystem>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "daemon/execenv/openclaw/openclaw_test_support.h"
#include "daemon/execenv/prepare/prepare.h"
#include "platform/test_util.h"

namespace kelm::daemon::execenv {
namespace openclaw_task_config_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// What the fake OpenClaw answers to each sub-command of the discovery.
struct Answers {
  // By default this reply is an empty success. The fixture's constructor replaces it with one that
  // reports the active configuration, so a whole Answers value assigned later has to carry that
  // reply over.
  testing::OpenclawReply validate;
  testing::OpenclawReply configFile{.exit = 1};
  testing::OpenclawReply list{.out = "null\n"};
  // Fails without any text unless a test sets it, so a test does not get agents from a source it
  // did not mean to use.
  testing::OpenclawReply entries{.exit = 1};
  testing::OpenclawReply registry{.exit = 1};
};

// A reply that prints text as a line.
testing::OpenclawReply says(const std::string& text) { return {.out = text + "\n"}; }
// A reply that prints text as a line on standard error and fails.
testing::OpenclawReply fails(const std::string& text, int exit = 1) { return {.err = text + "\n", .exit = exit}; }

// s as a JSON string (a Windows path's "\\" escaped).
std::string jsonText(const std::string& s) { return nlohmann::json(s).dump(); }

// Starts each test with an existing, valid user configuration holding "{}", an empty task root,
// and no agents.
class OpenclawTaskConfigTest : public ::testing::Test {
 protected:
  OpenclawTaskConfigTest() {
    testing::writeText(cfg_, "{}");
    fs::create_directories(root_);
    // jsonText quotes the path, so that Windows backslashes leave the reply valid JSON.
    answers_.validate = says("{\"valid\":true,\"path\":" + jsonText(cfg_.string()) + "}");
  }

  void Apply() {
    oc_.Answer("config validate --json", answers_.validate);
    oc_.Answer("config file", answers_.configFile);
    oc_.Answer("config get agents.list --json", answers_.list);
    oc_.Answer("config get agents.entries --json", answers_.entries);
    oc_.Answer("agents list --json", answers_.registry);
  }

  Result<OpenclawConfigResult> Prepare(std::string_view mcp = "", const OpenclawGatewayPin& pin = {},
                                       const std::string& cacheDir = "") {
    // The replies are installed at each call, so a test may change answers_ between two
    // preparations.
    Apply();
    // The empty program name makes the code run "openclaw", the name the fake has to answer to.
    return prepareOpenclawConfig(root_.string(), work_, "", nullptr, 0ms, cacheDir, mcp, pin, logger_);
  }
  // Prepare with the discovery's clock held still. A call then ends with
  // its program's exit, never by the collector's rule for a program that
  // lingers (its output one whole JSON value, then quiet for 400 ms), which
  // a loaded machine can reach between an answer and the exit that follows
  // it. Only the clean-up after an exit may wait on the clock: a hundredth
  // of a second for each second of real waiting lets it go on while staying
  // far from the quiet limit.
  Result<OpenclawConfigResult> PrepareOnHeldClock() {
    FakeClock clock;
    // Declared after the clock so that it is destroyed first, while the clock it refers to still
    // exists.
    testing::ScopedOpenclawClock useClock(clock);
    // The preparation blocks until its programs end, so it runs on another thread and leaves this
    // one free to advance the clock.
    auto run = std::async(std::launch::async, [this] { return Prepare(); });
    while (run.wait_for(1s) != std::future_status::ready) clock.Advance(10ms);
    return run.get();
  }
  std::string Written() const { return testing::readText(root_ / "openclaw-config.json"); }

  // Must stay the first member: the paths below are built from its directories, and members are
  // initialised in the order of their declaration.
  testing::FakeOpenclaw oc_;
  fs::path cfg_ = oc_.home() / ".openclaw" / "openclaw.json";
  fs::path root_ = oc_.dir() / "root";
  std::string work_ = (oc_.dir() / "root" / "workdir").string();
  Answers answers_;
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
  Logger logger_{capture_};
};

TEST_F(OpenclawTaskConfigTest, UserConfigWithoutMcp) {
  auto got = Prepare();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ConfigPath, (root_ / "openclaw-config.json").string());
  EXPECT_EQ(got->IncludeRoot, cfg_.parent_path().string());
  // '$' sorts before the letters, so "$include" comes first. The text is compared byte for byte,
  // which also pins the two-space indent and the missing final line feed.
  EXPECT_EQ(Written(), "{\n  \"$include\": [\n    " + jsonText(cfg_.string()) + "\n  ],\n  \"agents\": {\n    \"defaults\": {\n"
                       "      \"workspace\": " + jsonText(work_) + "\n    }\n  }\n}");
  // Permission bits are compared only where the platform has them.
  if (platform::testing::kModeBits) {
    EXPECT_EQ((fs::status(root_ / "openclaw-config.json").permissions() & fs::perms::all),
              (fs::perms::owner_read | fs::perms::owner_write));
  }
  EXPECT_FALSE(fs::exists(root_ / "openclaw-mcp-reset.json"));
  auto rec = capture_->Find("execenv: prepared openclaw config");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Find("include_target")->Text(), "user-config");
  EXPECT_EQ(rec->Find("agents_source")->Text(), "list");
  EXPECT_EQ(rec->Find("managed_mcp")->Text(), "false");
  // Validation already reported the path, so "config file" is not asked. The null list is a full
  // answer, so neither agents.entries nor the registry is called.
  EXPECT_EQ(oc_.Calls(), (std::vector<std::string>{"config validate --json", "config get agents.list --json"}));
}

// An empty server set still counts as managed: the user's servers are cleared by the reset file
// and nothing is put in their place.
TEST_F(OpenclawTaskConfigTest, EmptyServersResetTheUserSet) {
  auto got = Prepare(R"({"mcpServers": {}})");
  ASSERT_TRUE(got) << got.error().Message();
  const fs::path reset = root_ / "openclaw-mcp-reset.json";
  // The order inside "$include" matters as well: the user's file first, then the file that resets
  // its servers.
  EXPECT_EQ(Written(), "{\n  \"$include\": [\n    " + jsonText(cfg_.string()) + ",\n    " + jsonText(reset.string()) +
                           "\n  ],\n  \"agents\": {\n    \"defaults\": {\n      \"workspace\": " + jsonText(work_) +
                           "\n    }\n  },\n  \"mcp\": {\n    \"servers\": {}\n  }\n}");
  EXPECT_EQ(testing::readText(reset), "{\n  \"mcp\": {\n    \"servers\": null\n  }\n}\n");
  // The five lines have 2, 11, 20, 4 and 2 bytes with their line feeds, 39 in all. A line feed
  // turned into two characters on writing would change the size.
  EXPECT_EQ(fs::file_size(reset), 39u);
  if (platform::testing::kModeBits) {
    EXPECT_EQ((fs::status(reset).permissions() & fs::perms::all), (fs::perms::owner_read | fs::perms::owner_write));
  }
  EXPECT_EQ(capture_->Find("execenv: prepared openclaw config")->Find("include_target")->Text(),
            "user-config+mcp-reset");
}

TEST_F(OpenclawTaskConfigTest, NoActiveConfig) {
  const std::string missing = (oc_.home() / "gone.json").string();
  // With validation failing, the path has to come from "config file", which names a file that was
  // never created.
  answers_.validate = {.exit = 1};
  answers_.configFile = says(missing);
  auto got = Prepare(R"({"mcpServers": {"fs": {"command": "mcp-fs", "args": ["-v"]}}})");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->IncludeRoot, "");
  // Neither "$include" nor a reset file is expected although the task manages its servers. "args"
  // precedes "command" because members are sorted at every level, whatever the order in the input.
  EXPECT_EQ(Written(), "{\n  \"agents\": {\n    \"defaults\": {\n      \"workspace\": " + jsonText(work_) +
                           "\n    }\n  },\n  \"mcp\": {\n    \"servers\": {\n      \"fs\": {\n        \"args\": [\n"
                           "          \"-v\"\n        ],\n        \"command\": \"mcp-fs\"\n      }\n    }\n  }\n}");
  EXPECT_FALSE(fs::exists(root_ / "openclaw-mcp-reset.json"));
  auto warn = capture_->Find(
      "execenv: openclaw active config not found; task wrapper will omit $include so the user's models and auth "
      "profiles will NOT be visible to this task");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->Find("reported_path")->Text(), missing);
  EXPECT_EQ(capture_->Find("execenv: prepared openclaw config")->Find("include_target")->Text(), "none");
  // No agent list is read without an active configuration.
  EXPECT_EQ(oc_.Calls(), (std::vector<std::string>{"config validate --json", "config file"}));
}

// The "agents" member for each way OpenClaw may answer, as compact JSON.
TEST_F(OpenclawTaskConfigTest, AgentListShapes) {
  // The expected texts write "W" for the work directory, whose real path differs between runs.
  const std::string w = work_;
  struct Case {
    std::string name;
    Answers answers;
    std::string agents;  // the "agents" member, or an error text
    // Decides how the text above is used: a failing case needs it somewhere in the error message,
    // a passing one must equal it after the substitution of "W".
    bool fails = false;
  } cases[] = {
      {"list: one object, one text",
       {.list = says(R"([{"id":"main","workspace":"/old","model":{"x":1}},"text"])")},
       R"({"defaults":{"workspace":"W"},"list":[{"id":"main","model":{"x":1},"workspace":"W"}]})"},
      {"list: texts only", {.list = says(R"(["a","b"])")}, R"({"defaults":{"workspace":"W"}})"},
      {"list: an object", {.list = says(R"({"id":"main"})")},
       "read openclaw agents.list: parse `openclaw config get agents.list --json` output: json: cannot unmarshal "
       "object into an array",
       true},
      {"list: a banner", {.list = says("loading...\n[]")},
       "read openclaw agents.list: parse `openclaw config get agents.list --json` output: ", true},
      {"list: deeply nested", {.list = {.out = std::string(1200, '[')}},
       "read openclaw agents.list: parse `openclaw config get agents.list --json` output: json: nesting exceeds", true},
      {"list: envelope", {.list = says(R"({"error":{"message":"gateway  down"}})")},
       "read openclaw agents.list: `openclaw config get agents.list --json` reported: gateway down", true},
      {"list unknown, entries",
       {.list = fails("Unknown config path: agents.list."), .entries = says(R"({"main":{"model":"m"},"ops":{}})")},
       R"({"defaults":{"workspace":"W"},"entries":{"main":{"workspace":"W"},"ops":{"workspace":"W"}}})"},
      {"entries: text member",
       {.list = says(R"({"error":"unknown config path: agents.list"})"), .entries = says(R"({"main":"text"})")},
       "read openclaw agents.list: parse `openclaw config get agents.entries --json` output: entry \"main\" is not an "
       "object",
       true},
      {"entries missing, registry",
       {.list = fails("unknown config path: agents.list"), .entries = says(R"({"error":"missing key: agents.entries"})"),
        .registry = says(R"([{"id":"r"}])")},
       R"({"defaults":{"workspace":"W"}})"},
      {"list missing, registry unknown",
       {.list = fails("missing key: agents.list"), .registry = fails("error: unknown command agents")},
       R"({"defaults":{"workspace":"W"}})"},
      {"list failure with envelope",
       {.list = {.out = "{\"error\":\"permission denied\"}\n", .err = "failed\n", .exit = 2}},
       "read openclaw agents.list: openclaw config get agents.list --json: exit status 2 (stderr: failed) (json error: "
       "permission denied)",
       true},
      {"registry envelope",
       {.list = fails("missing key: agents.list"), .registry = says(R"({"error":"registry offline"})")},
       "read openclaw agents.list: `openclaw agents list --json` reported: registry offline", true},
  };
  // All cases share one fixture and one root, so each passing case overwrites the file of the one
  // before.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases set only the agent replies, so the fixture's validation reply is copied in before
    // the whole set is replaced. Without it no case would be told where the active configuration
    // is.
    c.answers.validate = answers_.validate;
    answers_ = c.answers;
    // "list failure with envelope" prints a whole JSON value before it exits
    // with status 2.
    auto got = PrepareOnHeldClock();
    if (c.fails) {
      ASSERT_FALSE(got);
      // Only part of the message is compared, as some expected texts stop where the JSON parser's
      // own wording begins.
      EXPECT_THAT(got.error().Message(), HasSubstr(c.agents));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    auto doc = ParseJSON(Written());
    ASSERT_TRUE(doc);
    std::string want = c.agents;
    // Replaces each three-character "W", quotes included, by the quoted path. The search resumes
    // one past the start of the last replacement.
    for (auto at = want.find("\"W\""); at != std::string::npos; at = want.find("\"W\"", at + 1)) {
      want.replace(at, 3, jsonText(w));
    }
    // dump() writes compact JSON with sorted members, so comparing text is enough. In the first
    // case it also shows "/old" overwritten and the text element dropped.
    EXPECT_EQ((*doc)["agents"].dump(), want);
  }
}

TEST_F(OpenclawTaskConfigTest, GatewayPinAndMemberOrder) {
  // The pin's fields are host, port, token and TLS, in that order; here only the token is set.
  OpenclawGatewayPin tokenOnly{"", 0, "sekrit", false};
  auto got = Prepare("", tokenOnly);
  ASSERT_TRUE(got) << got.error().Message();
  auto doc = ParseJSON(Written());
  ASSERT_TRUE(doc);
  // The file must hold the real token, while the two checks below require the pin's own text forms
  // to mask it, since those may end up in logs.
  EXPECT_EQ((*doc)["gateway"].dump(), R"({"auth":{"mode":"token","token":"sekrit"}})");
  EXPECT_EQ(tokenOnly.MarshalJSON(), R"({"token":"***"})");
  EXPECT_THAT(tokenOnly.String(), HasSubstr("Token:***"));

  // The second preparation replaces the first file, so a zero pin must also make the earlier
  // "gateway" member disappear.
  got = Prepare("");
  ASSERT_TRUE(got);
  EXPECT_FALSE(ParseJSON(Written())->contains("gateway"));

  got = Prepare(R"({"mcpServers":{"web":{"url":"https://x/<mcp>"}}})", {"gw.local", 18789, "", true});
  ASSERT_TRUE(got) << got.error().Message();
  std::string text = Written();
  // The line feed and exactly two spaces before the name match members of the outermost object
  // only, not nested ones.
  auto include = text.find("\n  \"$include\"");
  auto agents = text.find("\n  \"agents\"");
  auto gateway = text.find("\n  \"gateway\"");
  auto mcp = text.find("\n  \"mcp\"");
  // Checking the last position is enough. npos is the largest value, so with this one found the
  // chain of comparisons below fails if an earlier member is missing.
  ASSERT_NE(mcp, std::string::npos);
  EXPECT_LT(include, agents);
  EXPECT_LT(agents, gateway);
  EXPECT_LT(gateway, mcp);
  EXPECT_THAT(text, HasSubstr("\"gateway\": {\n    \"host\": \"gw.local\",\n    \"port\": 18789,\n    \"tls\": true\n  }"));
  EXPECT_THAT(text, HasSubstr("\"url\": \"https://x/\\u003cmcp\\u003e\""));
  EXPECT_NE(text.back(), '\n');
}

TEST(OpenclawManagedMcpTest, ServerTable) {
  // The rows with two servers fix which error is reported. "a" is blamed before "z" although it is
  // written second, and "B" before "a" because upper-case letters have the smaller byte values.
  struct Case {
    std::string config;
    std::string error;  // "" passes
    bool managed = true;
  } cases[] = {
      {"", "", false},
      {" null ", "", false},
      {"{}", ""},
      {R"({"mcpServers": null})", ""},
      {R"({"mcpServers": {"web": {"url": "https://x"}}})", ""},
      {R"({"mcpServers": {"a": {"command": "  ", "url": " x "}}})", ""},
      {R"({"mcpServers": {"b": {"command": " \t"}}})",
       "mcp_servers.b must declare either `command` (stdio) or `url` (http/sse)"},
      {R"({"mcpServers": {"b": {"command": 7}}})",
       "mcp_servers.b must declare either `command` (stdio) or `url` (http/sse)"},
      {R"({"mcpServers": {"b": {"command": null, "url": null}}})",
       "mcp_servers.b must declare either `command` (stdio) or `url` (http/sse)"},
      {R"({"mcpServers": {"z": {}, "a": null}})", "mcp_servers.a must be a JSON object"},
      {R"({"mcpServers": {"B": [], "a": {"url": "u"}}})", "mcp_servers.B: json: cannot unmarshal array into an object"},
      {R"({"mcpServers": ["x"]})", "parse mcp_config json: "},
      {"not json", "parse mcp_config json: "},
      {"[]", "parse mcp_config json: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    auto got = openclawManagedMcpServers(c.config);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      // Compares only the start of the message, because the rows for malformed input leave out the
      // detail that follows the heading.
      EXPECT_EQ(got.error().Message().substr(0, c.error.size()), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Managed, c.managed);
    // Servers is an object even when the set is not managed, so callers need no null check.
    EXPECT_TRUE(got->Servers.is_object());
  }
}

// The parser's message has to arrive under the heading that prepareOpenclawConfig adds, and the
// comparison is exact.
TEST_F(OpenclawTaskConfigTest, BadMcpFailsThePreparation) {
  auto got = Prepare(R"({"mcpServers": {"x": {"args": []}}})");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "render openclaw mcp_config: mcp_servers.x must declare either `command` (stdio) or `url` (http/sse)");
}

// The agent-list call never answers; its deadline is on the fake clock.
TEST_F(OpenclawTaskConfigTest, TimeoutInTheAgentListKeepsItsIdentity) {
  FakeClock clock;
  testing::ScopedOpenclawClock useClock(clock);
  // Validation still answers, so the preparation gets as far as the agent list and stays there.
  answers_.list = {.hang = true};
  auto run = std::async(std::launch::async, [this] { return Prepare(); });
  // True once the second call has reached the fake. Advancing the clock earlier could let the
  // deadline expire in the wrong step.
  auto listed = [&] {
    auto calls = oc_.Calls();
    return calls.size() == 2 && calls[1] == "config get agents.list --json";
  };
  // Waits in real time, at most 1000 times 10 ms or about ten seconds, so a preparation that never
  // makes the call fails the test instead of blocking it here.
  for (int i = 0; i < 1000 && !listed(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(listed());
  // The fixture passes a timeout of 0 ms, so it is the default timeout that has to run out.
  clock.Advance(kOpenclawDefaultCLITimeout);
  while (run.wait_for(20ms) != std::future_status::ready) clock.Advance(100ms);
  auto got = run.get();
  ASSERT_FALSE(got);
  // The timeout must stay recognisable through the layers of headings wrapped around it, not
  // merely appear in the text.
  EXPECT_TRUE(Is(got.error(), ErrOpenclawCLITimeout()));
  EXPECT_THAT(got.error().Message(),
              HasSubstr("read openclaw agents.list: openclaw config get agents.list --json: context deadline exceeded"));
  // The registry is not asked after a timeout.
  EXPECT_EQ(oc_.Calls().size(), 2u);
  // The failure comes before the write, so no configuration file is left for the task.
  EXPECT_FALSE(fs::exists(root_ / "openclaw-config.json"));
}

TEST_F(OpenclawTaskConfigTest, SecondPreparationIsServedFromTheCache) {
  const std::string cacheDir = (oc_.dir() / "profile").string();
  // A list with one agent gives the cache a recognisable text, which the last part of this test
  // looks up and damages.
  answers_.list = says(R"([{"id":"main"}])");
  auto first = Prepare("", {}, cacheDir);
  ASSERT_TRUE(first) << first.error().Message();
  const std::string firstFile = Written();
  EXPECT_EQ(capture_->Find("execenv: prepared openclaw config")->Find("discovery_cached")->Text(), "false");
  EXPECT_TRUE(fs::exists(fs::path(cacheDir) / "openclaw-discovery-cache.json"));

  // Calls and records are cleared, so the checks below see the second preparation alone.
  oc_.ResetCalls();
  capture_->Clear();
  auto second = Prepare("", {}, cacheDir);
  ASSERT_TRUE(second) << second.error().Message();
  // No program at all was started, yet the file must come out the same byte for byte.
  EXPECT_TRUE(oc_.Calls().empty());
  EXPECT_EQ(Written(), firstFile);
  EXPECT_EQ(capture_->Find("execenv: prepared openclaw config")->Find("discovery_cached")->Text(), "true");

  // An entry whose list cannot be decoded is rediscovered, with a warning.
  const fs::path cache = fs::path(cacheDir) / "openclaw-discovery-cache.json";
  std::string text = testing::readText(cache);
  const std::string stored = "\"agents_list\":[{\"id\":\"main\"}]";
  auto at = text.find(stored);
  ASSERT_NE(at, std::string::npos);
  // Turns the stored array into an object. The cache file stays well-formed JSON, so the entry
  // still loads and only the decoding of its list fails.
  text.replace(at, stored.size(), "\"agents_list\":{\"id\":\"main\"}");
  testing::writeText(cache, text);
  auto third = Prepare("", {}, cacheDir);
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_TRUE(capture_->Find("execenv: openclaw discovery cache entry unusable; rediscovering"));
  // A full discovery again, validation and agents.list, after which the file equals the first one.
  EXPECT_EQ(oc_.Calls().size(), 2u);
  EXPECT_EQ(Written(), firstFile);
}

TEST_F(OpenclawTaskConfigTest, OverridesAreRefused) {
  std::map<std::string, std::string> overrides{{"OPENCLAW_HOME", "/x"}};
  // Calls the function directly, because the fixture's helper always passes null overrides.
  auto got = prepareOpenclawConfig(root_.string(), work_, "", &overrides, 0ms, "", "", {}, logger_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "openclaw environment overrides are not supported");
  // The refusal comes before discovery, so OpenClaw is not started.
  EXPECT_TRUE(oc_.Calls().empty());
}

// Through Prepare: the environment carries the file, and a failure of the
// OpenClaw step fails the preparation under its own heading.
TEST_F(OpenclawTaskConfigTest, PrepareCarriesTheConfigOrFails) {
  // This test bypasses the fixture's helper, which otherwise installs the replies.
  Apply();
  PrepareParams p;
  p.WorkspacesRoot = (oc_.dir() / "workspaces").string();
  p.WorkspaceID = "ws-1";
  p.TaskID = "task-1";
  p.EnvRootPreclaimed = true;
  p.Provider = "openclaw";
  p.OpenclawBin = oc_.bin().string();
  p.OpenclawGateway = {"gw", 1, "", false};
  // The namespace is needed here: inside the fixture a plain Prepare would name its member
  // function.
  auto env = execenv::Prepare(logger_, p);
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_EQ(env->OpenclawIncludeRoot, cfg_.parent_path().string());
  ASSERT_TRUE(fs::exists(env->OpenclawConfigPath));
  auto doc = ParseJSON(testing::readText(env->OpenclawConfigPath));
  ASSERT_TRUE(doc);
  // The workspace is the directory this environment was given, not the fixture's own work_.
  EXPECT_EQ((*doc)["agents"]["defaults"]["workspace"], env->WorkDir);
  // The empty token and false TLS flag leave no trace in the member.
  EXPECT_EQ((*doc)["gateway"].dump(), R"({"host":"gw","port":1})");

  // The second preparation is a different task, and its only other change is the bad MCP
  // configuration. The expected error shows the headings of all the layers in order.
  p.TaskID = "task-2";
  p.McpConfig.text = R"({"mcpServers": {"x": null}})";
  env = execenv::Prepare(logger_, p);
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().Message(),
            "execenv: prepare openclaw config: render openclaw mcp_config: mcp_servers.x must be a JSON object");
}

}  // namespace
}  // namespace openclaw_task_config_test
}  // namespace kelm::daemon::execenv
