/*
 * Runs the daemon's model-list, skill-list and skill-import handlers against a fake HTTP server
 * and checks the bodies they post, in many cases byte for byte. The fixture swaps entries in the
 * shared operations table, so a test decides what a listing answers, and puts the table back
 * afterwards. A handler returns only after its delivery has ended, so the test can read the
 * recorded requests straight away. The delivery tests at the end instead run the retry loop on a
 * second thread while the main thread moves a fake clock through its waits.
 */
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/workers/local_skills.h"
#include "daemon/operations.h"
#include "daemon/test_env.h"
#include "support/fake_server.h"

namespace kelm::daemon {
namespace runtime_actions_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeResponse;

// What the model-listing slot was asked for.
struct listCall {
  std::string provider;
  std::string path;
  std::vector<std::string> prefix;
};

// A daemon wired to the fake server, a fake clock and a captured log. A test sets catalog or
// listError, registers a runtime with Index, runs a handler with it and looks at what was posted.
class RuntimeActionsTest : public testing::DaemonEnvTest {
 protected:
  void SetUp() override {
    // Must come before the entries below are overwritten, or TearDown would put the fakes back.
    saved = ops();
    // Stands in for asking an agent program: it records the call and answers from the fixture's
    // fields.
    ops().listModels = [this](const Context&, std::string_view type, const std::string& path,
                              const std::vector<std::string>& prefix, const Logger*) -> Result<agent::Catalog> {
      // The test with repeated requests gets here from two threads at once.
      std::lock_guard l(mu);
      // type is only a view, so its text is copied to outlive the call.
      calls.push_back({std::string(type), path, prefix});
      // listError wins over catalog. Its text goes in as an argument, so braces in it are not read
      // as a format.
      if (listError) return Fail(Errorf("{}", *listError));
      return catalog;
    };
    // Gives each path back as it came, so the tests can compare with the paths they set up.
    ops().launchPath = [](const std::string& path) -> Result<std::string> { return path; };
    Config cfg;
    cfg.ServerBaseURL = server.URL();
    d = New(cfg, Logger(capture), fake);
    d->client->SetToken("t");
    // Any result post succeeds at the first attempt, so the handler tests never wait on the fake
    // clock, which nobody moves for them. The delivery tests add a scripted route for their own
    // path.
    server.RoutePrefix("POST", "/api/daemon/runtimes/", [](const test::RecordedRequest&) {
      return FakeResponse{.status = 200, .body = "{}"};
    });
  }
  // The fakes hold this fixture and, in some tests, locals of the test body, so they must not stay
  // in the shared table.
  void TearDown() override { ops() = saved; }

  // Registers the runtime with the daemon as well as returning it: the handler asks for a custom
  // launch by runtime ID alone, so the profile ID has to be found through the index.
  Runtime Index(const std::string& id, const std::string& provider, const std::string& profileID = "") {
    Runtime rt{id, "n", provider, "online", profileID};
    std::lock_guard l(d->mu);
    d->runtimeIndex[id] = rt;
    return rt;
  }

  // Runs the model-list action to its end and gives the one body it posted,
  // as sent and decoded.
  std::string ModelListBody(const Runtime& rt) {
    d->handleModelList(Background(), rt, "req-1");
    auto posted = server.RequestsTo("/api/daemon/runtimes/" + rt.ID + "/models/req-1/result");
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. The test runs on
    // after a failure, hence the check for an empty list before back().
    EXPECT_EQ(posted.size(), 1u);
    return posted.empty() ? std::string() : posted.back().body;
  }
  // For tests that care about values only: json compares objects without regard to member order,
  // so the order on the wire is checked through ModelListBody instead.
  json ModelList(const Runtime& rt) {
    std::string body = ModelListBody(rt);
    // Parsing an empty string would throw; a null value lets the caller's own expectations fail
    // instead.
    return body.empty() ? json() : json::parse(body);
  }

  // An executable file under the temporary HOME, pinned for provider, so
  // the path healing keeps it and runs nothing.
  std::string Program(const std::string& provider) {
    std::string p = Home() + "/" + provider;
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the mode is changed.
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), 0755);
    d->resolvedPaths[provider] = {p, ""};
    return p;
  }

  test::FakeServer server;
  FakeClock fake;
  // Shared with the daemon's logger, so the tests read the records the daemon writes.
  std::shared_ptr<CaptureHandler> capture = std::make_shared<CaptureHandler>();
  // Members are destroyed in reverse order, so this pointer is released before the clock and the
  // server the daemon works with.
  std::shared_ptr<Daemon> d;
  Operations saved;
  std::mutex mu;
  std::vector<listCall> calls;
  agent::Catalog catalog;
  // When set, every listing fails with this text until the test ends or clears it.
  std::optional<std::string> listError;
};

// The label differs from the ID, so an expected body shows which of the two was written: "small"
// gives "small label".
agent::Model plain(const std::string& id) { return agent::Model{.ID = id, .Label = id + " label"}; }

// Pins which model members are left out, which are written although empty, and their order.
TEST_F(RuntimeActionsTest, ModelListWireForm) {
  agent::Model full = plain("big");
  full.Provider = "anthropic";
  full.Default = true;
  // The second level has no description, so its wire form has only value and label; "low" comes
  // out as default_level.
  full.Thinking = agent::ModelThinking{{{"high", "High", "think hard"}, {"low", "Low", ""}}, "low"};
  // The empty third value is left out on the wire: {"id":"flex","name":"Flex"}.
  full.ServiceTiers = {{"flex", "Flex", ""}};
  full.SupportsExplicitStandardServiceTier = true;
  agent::Model noLevels = plain("mid");
  // Present but without levels, which is not the same as absent: "mid" gets
  // "thinking":{"supported_levels":[]} and no default_level, while "small" gets no thinking
  // member.
  noLevels.Thinking = agent::ModelThinking{};

  // The exact bytes: members in wire order, nothing sorted.
  struct {
    std::string name;
    std::string provider;
    agent::Catalog catalog;
    std::string want;
  } cases[] = {
      {"models in order with every optional member",
       "claude",
       {agent::shareList<agent::Model>({plain("small"), noLevels, full}),
        agent::shareList<agent::UnavailableModel>({{"old", "Old", "retired"}, {"beta", "Beta", ""}}), false, {{"x"}}},
       R"({"status":"completed","models":[{"id":"small","label":"small label"},)"
       R"({"id":"mid","label":"mid label","thinking":{"supported_levels":[]}},)"
       R"({"id":"big","label":"big label","provider":"anthropic","default":true,)"
       R"("thinking":{"supported_levels":[{"value":"high","label":"High","description":"think hard"},)"
       R"({"value":"low","label":"Low"}],"default_level":"low"},)"
       R"("service_tiers":[{"id":"flex","name":"Flex"}],"supports_explicit_standard_service_tier":true}],)"
       R"("supported":true,)"
       R"("unavailable_models":[{"id":"old","label":"Old","reason":"retired"},{"id":"beta","label":"Beta"}],)"
       R"("fallback":false})"},
      {"absent lists are written empty; fallback kept",
       "claude",
       {nullptr, nullptr, true, std::nullopt},
       R"({"status":"completed","models":[],"supported":true,"unavailable_models":[],"fallback":true})"},
      {"qwenpaw offers no model choice but shows its catalog",
       "qwenpaw",
       {agent::shareList<agent::Model>({plain("q")}), nullptr, false, std::nullopt},
       R"({"status":"completed","models":[{"id":"q","label":"q label"}],"supported":false,)"
       R"("unavailable_models":[],"fallback":false})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own runtime ID and so its own result path; with a shared one the check for
    // exactly one post would fail from the second case on.
    const std::string id = "rt-" + std::to_string(++n);
    const std::string path = Program(c.provider);
    d->publishAgents({{c.provider, AgentEntry{path, "", ""}}});
    catalog = c.catalog;
    // The handler must have finished before mu is taken below: the listing fake locks the same
    // non-recursive mutex on this thread, so the other order would deadlock.
    EXPECT_EQ(ModelListBody(Index(id, c.provider)), c.want);
    std::lock_guard l(mu);
    // back() on an empty vector is undefined, so the test has to stop here if nothing was asked.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().provider, c.provider);
    EXPECT_EQ(calls.back().path, path);
    // No profile is involved, so no launch arguments may appear.
    EXPECT_TRUE(calls.back().prefix.empty());
  }
  // Only the fallback catalog is flagged in the log.
  EXPECT_EQ(capture->Count("model discovery fell back to a static catalog; reporting it as non-authoritative"), 1u);
}

// Checks when the user's configuration file stands in for the program's list, and that only the
// models are replaced.
TEST_F(RuntimeActionsTest, CodeArtsEmptyCatalogUsesUserConfiguredModels) {
  const std::string dir = Home() + "/.codeartsdoer";
  std::filesystem::create_directories(dir);
  const std::string path = Program("codearts");
  d->publishAgents({{"codearts", AgentEntry{path, "", ""}}});
  // The same in every case, so the check below shows that it survives the replacement.
  const auto unavailable = agent::shareList<agent::UnavailableModel>({{"gone", "Gone", ""}});
  // The first file covers the filtering. m2's name " Two " is trimmed to "Two", and m1, whose
  // value is not an object, is labelled with its ID. The blank model key, the provider with an
  // empty name and p0, whose models are an array, add nothing. m1 comes out before m2 although the
  // file has them the other way round.
  struct {
    std::string name;
    std::string file;  // written as codearts_cli.jsonc
    agent::Catalog catalog;
    json wantModels;
    // Whether the failed load must be logged; the body is a completed one either way.
    bool warned;
  } cases[] = {
      {"configured models replace an empty catalog; fallback and unavailable list stay the catalog's",
       R"({ // hand-written
           "provider": {"p1": {"models": {"m2": {"name": " Two "}, "m1": "x", "  ": {}}},
                        "": {"models": {"m9": {}}}, "p0": {"models": []}}})",
       {agent::shareList<agent::Model>({}), unavailable, true, std::nullopt},
       json::parse(R"([{"id":"p1/m1","label":"m1","provider":"p1"},{"id":"p1/m2","label":"Two","provider":"p1"}])"),
       false},
      {"an unreadable configuration leaves the empty list", "{not json",
       {agent::shareList<agent::Model>({}), unavailable, true, std::nullopt}, json::array(), true},
      {"a catalog with models is never replaced", R"({"provider": {"p1": {"models": {"m1": {}}}}})",
       {agent::shareList<agent::Model>({plain("live")}), unavailable, true, std::nullopt},
       json::parse(R"([{"id":"live","label":"live label"}])"), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The warning is counted per case, so records of earlier cases have to go.
    capture->Clear();
    // Opening truncates the previous case's file, and the temporary stream is closed before the
    // handler reads it.
    std::ofstream(dir + "/codearts_cli.jsonc") << c.file;
    catalog = c.catalog;
    json got = ModelList(Index("rt-" + std::to_string(++n), "codearts"));
    EXPECT_EQ(got["models"], c.wantModels);
    // True even when the models came from the user's file, because the flag describes the catalog.
    EXPECT_EQ(got["fallback"], true);
    EXPECT_EQ(got["unavailable_models"], json::parse(R"([{"id":"gone","label":"Gone"}])"));
    EXPECT_EQ(capture->Count("CodeArts custom model discovery failed"), c.warned ? 1u : 0u);
  }
}

// Both failures still post a body: one from before any program is asked, one from the listing
// itself.
TEST_F(RuntimeActionsTest, ModelListFailures) {
  // No custom profile and no agent program: nothing is asked of a catalog.
  EXPECT_EQ(ModelListBody(Index("rt-none", "nope")),
            R"({"status":"failed","error":"no agent configured for provider \"nope\""})");
  EXPECT_TRUE(calls.empty());

  Program("claude");
  d->publishAgents({{"claude", AgentEntry{Home() + "/claude", "", ""}}});
  // Expected to reach the server word for word, with nothing put in front by the handler.
  listError = "list claude models: exit status 3";
  EXPECT_EQ(ModelListBody(Index("rt-err", "claude")),
            R"({"status":"failed","error":"list claude models: exit status 3"})");
}

TEST_F(RuntimeActionsTest, ModelListUsesCustomProfileLaunch) {
  // The provider has no agent program at all: the profile's launch is
  // enough, and protocol flags of its fixed arguments never reach the
  // catalog's program.
  d->publishAgents({});
  // Of these five arguments -p and --output-format json are dropped, and 'opus' loses its quotes,
  // which leaves --model opus.
  d->recordProfileLaunch("prof-1", "/opt/custom/claude-wrapper", "1.0",
                         {"-p", "--output-format", "json", "--model", "'opus'"});
  catalog = {agent::shareList<agent::Model>({plain("opus")}), nullptr, false, std::nullopt};
  json got = ModelList(Index("rt-prof", "claude", "prof-1"));
  EXPECT_EQ(got["status"], "completed");
  EXPECT_EQ(got["models"], json::parse(R"([{"id":"opus","label":"opus label"}])"));
  // Stops the test before calls[0] is read from an empty vector.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/opt/custom/claude-wrapper");
  EXPECT_EQ(calls[0].prefix, (std::vector<std::string>{"--model", "opus"}));
  auto rec = capture->Find("model list uses custom runtime profile command");
  ASSERT_TRUE(rec.has_value());
  ASSERT_NE(rec->Find("fixed_args"), nullptr);
  // Counts the arguments left after filtering, 2, and not the five recorded with the profile.
  EXPECT_EQ(rec->Find("fixed_args")->Text(), "2");
}

// Requests are not merged or remembered: two at the same time for one runtime each post to their
// own path, and an ID that was already answered is answered again.
TEST_F(RuntimeActionsTest, RepeatedRequestsEachPostTheirOwnResult) {
  Program("claude");
  d->publishAgents({{"claude", AgentEntry{Home() + "/claude", "", ""}}});
  const Runtime rt = Index("rt-1", "claude");
  // The threads use rt by reference, so both must be joined before it goes out of scope.
  std::thread a([&] { d->handleModelList(Background(), rt, "req-a"); });
  std::thread b([&] { d->handleModelList(Background(), rt, "req-b"); });
  a.join();
  b.join();
  // Makes the second post for req-a, hence 2 there and 1 for req-b below.
  d->handleModelList(Background(), rt, "req-a");
  EXPECT_EQ(server.RequestsTo("/api/daemon/runtimes/rt-1/models/req-a/result").size(), 2u);
  EXPECT_EQ(server.RequestsTo("/api/daemon/runtimes/rt-1/models/req-b/result").size(), 1u);
}

// ---- local skills ----

using skillList = inventoryAnswer<std::vector<runtimeLocalSkillSummary>>;
using mcpList = inventoryAnswer<std::vector<runtimeLocalMcpServerSummary>>;

// Pins the difference between null and empty skills, the members that are left out, and how a
// failure of either lookup shows in the answer.
TEST_F(RuntimeActionsTest, LocalSkillListWireForm) {
  const runtimeLocalSkillSummary full{"p:review", "p:review", "Reviews", "~/.claude/plugins/p/skills/review",
                                      "claude", "plugin", "p@market", true, 3};
  // The empty description, root and plugin and the false can_disable leave no member. An MCP
  // server's enabled is different: it is written even when false, as "web" shows.
  const runtimeLocalSkillSummary bare{"lint", "lint", "", "~/.agents/skills/lint", "claude", "", "", false, 1};
  // The exact bytes: members in wire order, nothing sorted.
  struct {
    std::string name;
    // Either an answer with its supported flag or an error, so one table covers completed and
    // failed results.
    Result<skillList> skills;
    Result<mcpList> servers;
    std::string want;
  } cases[] = {
      {"provider without local skills",
       skillList{{}, false},
       mcpList{{}, false},
       R"({"status":"completed","skills":null,"supported":false,"mcp_servers":[],"mcp_supported":false})"},
      {"provider with none found",
       skillList{{}, true},
       mcpList{{{"fs", "stdio", "~/.claude.json", true}, {"web", "", "", false}}, true},
       R"({"status":"completed","skills":[],"supported":true,)"
       R"("mcp_servers":[{"name":"fs","transport":"stdio","source":"~/.claude.json","enabled":true},)"
       R"({"name":"web","enabled":false}],"mcp_supported":true})"},
      {"summaries with their omit rules; a failed MCP discovery still completes",
       skillList{{full, bare}, true},
       Fail(Errorf("parse ~/.claude.json: unexpected end of input")),
       R"({"status":"completed","skills":[{"key":"p:review","name":"p:review","description":"Reviews",)"
       R"("source_path":"~/.claude/plugins/p/skills/review","provider":"claude","root":"plugin",)"
       R"("plugin":"p@market","can_disable":true,"file_count":3},)"
       R"({"key":"lint","name":"lint","source_path":"~/.agents/skills/lint","provider":"claude","file_count":1}],)"
       R"("supported":true,"mcp_servers":[],"mcp_supported":false})"},
      {"a failed skill listing is the failed result",
       Fail(Errorf("read skills root: permission denied")),
       mcpList{{}, true},
       R"({"status":"failed","error":"read skills root: permission denied"})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fakes refer to the current case, so they are set anew on each turn before the handler
    // runs.
    ops().listLocalSkills = [&](const std::string&) { return c.skills; };
    ops().listLocalMcpServers = [&](const std::string&) { return c.servers; };
    const std::string id = "rt-" + std::to_string(++n);
    d->handleLocalSkillList(Background(), Index(id, "claude"), "req-1");
    auto posted = server.RequestsTo("/api/daemon/runtimes/" + id + "/local-skills/req-1/result");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].body, c.want);
  }
  // One record from four cases: the third fails its MCP lookup, and the fourth fails on the
  // skills, so its MCP lookup never runs.
  EXPECT_EQ(capture->Count("runtime local MCP discovery failed"), 1u);
}

// Covers the four ways an import ends: a full bundle, a sparse one, a load error and a provider
// without local skills.
TEST_F(RuntimeActionsTest, LocalSkillImportResults) {
  runtimeLocalSkillBundle bundle{"lint", "Lints", "# Lint\nbad byte: \xff\n", "~/.agents/skills/lint", "claude",
                                 {{"a.md", "A", "", 0}, {"b.sh", "echo", "abc", 4}}};
  // Without a description and files, neither member appears, not even as an empty value.
  runtimeLocalSkillBundle bare{"tidy", "", "# Tidy\n", "~/.agents/skills/tidy", "claude", {}};
  using load = Result<inventoryAnswer<runtimeLocalSkillBundle>>;
  // The exact bytes: members in wire order, nothing sorted.
  struct {
    std::string name;
    load answer;
    // Goes into the runtime, and from there into the message of the unsupported case.
    std::string provider;
    std::string want;
  } cases[] = {
      {"bundle, invalid UTF-8 replaced, file members omitted when empty",
       inventoryAnswer<runtimeLocalSkillBundle>{bundle, true},
       "claude",
       R"({"status":"completed","skill":{"name":"lint","description":"Lints","content":"# Lint\nbad byte: \ufffd\n",)"
       R"("source_path":"~/.agents/skills/lint","provider":"claude",)"
       R"("files":[{"path":"a.md","content":"A"},{"path":"b.sh","content":"echo","sha256":"abc","size_bytes":4}]}})"},
      {"bundle without description or files", inventoryAnswer<runtimeLocalSkillBundle>{bare, true}, "claude",
       R"({"status":"completed","skill":{"name":"tidy","content":"# Tidy\n","source_path":"~/.agents/skills/tidy",)"
       R"("provider":"claude"}})"},
      {"missing key", Fail(Errorf("local skill not found")), "claude",
       R"({"status":"failed","error":"local skill not found"})"},
      {"provider without local skills", inventoryAnswer<runtimeLocalSkillBundle>{{}, false}, "zeroclaw",
       R"({"status":"failed","error":"provider \"zeroclaw\" does not expose runtime local skills"})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ops().loadLocalSkillBundle = [&](const std::string&, const std::string& key) {
      // The handler must hand the server's key to the loader unchanged.
      EXPECT_EQ(key, "lint");
      return c.answer;
    };
    const std::string id = "rt-" + std::to_string(++n);
    d->handleLocalSkillImport(Background(), Index(id, c.provider), "req-1", "lint");
    auto posted = server.RequestsTo("/api/daemon/runtimes/" + id + "/local-skills/import/req-1/result");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].body, c.want);
  }
}

// Runs the handlers on real files under the temporary HOME, to show that inventory and handlers
// fit together.
TEST_F(RuntimeActionsTest, LocalSkillActionsAnswerFromTheRealInventory) {
  // Replaces the fixture's fakes as well; TearDown still restores the table saved in SetUp.
  ops() = defaultOperations();
  // Writes one file below HOME and creates its folders. Binary mode keeps the bytes as given, and
  // the file is closed when the statement ends.
  auto put = [&](const std::string& rel, const std::string& text) {
    const std::filesystem::path p = std::filesystem::path(Home()) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  };
  put(".claude/skills/review/SKILL.md", "---\nname: Review\ndescription: Reviews\n---\nbody\n");
  put(".claude/skills/review/checklist.md", "- tests\n");
  // This folder really exists where the key ../../outside leads from .claude/skills, so the
  // refusal below comes from the key and not from a missing skill.
  put("outside/SKILL.md", "---\nname: outside\n---\n");
  // The expected entry below has only name, transport, source and enabled. As whole values are
  // compared, the test would fail if the command or its environment were sent along.
  put(".claude.json", R"({"mcpServers":{"fs":{"command":"fs-server","env":{"TOKEN":"envsecret"}}}})");

  // The request ID is fixed, so each call needs a runtime ID not listed before, or two posts would
  // be found.
  auto list = [&](const std::string& id, const std::string& provider) {
    d->handleLocalSkillList(Background(), Index(id, provider), "req-1");
    auto posted = server.RequestsTo("/api/daemon/runtimes/" + id + "/local-skills/req-1/result");
    EXPECT_EQ(posted.size(), 1u);
    return posted.empty() ? json() : json::parse(posted[0].body);
  };
  auto importSkill = [&](const std::string& id, const std::string& provider, const std::string& key) {
    d->handleLocalSkillImport(Background(), Index(id, provider), "req-2", key);
    auto posted = server.RequestsTo("/api/daemon/runtimes/" + id + "/local-skills/import/req-2/result");
    EXPECT_EQ(posted.size(), 1u);
    return posted.empty() ? json() : json::parse(posted[0].body);
  };

  // file_count is 2 because SKILL.md counts along with checklist.md.
  EXPECT_EQ(list("rt-claude", "claude"), json::parse(R"({"status":"completed","supported":true,"mcp_supported":true,
    "skills":[{"key":"review","name":"Review","description":"Reviews","source_path":"~/.claude/skills/review",
               "provider":"claude","root":"provider","can_disable":true,"file_count":2}],
    "mcp_servers":[{"name":"fs","transport":"stdio","source":"User config","enabled":true}]})"));
  // SKILL.md travels as content, front matter included, so files lists only the checklist.
  EXPECT_EQ(importSkill("rt-claude", "claude", "review"), json::parse(R"({"status":"completed","skill":{
    "name":"Review","description":"Reviews","content":"---\nname: Review\ndescription: Reviews\n---\nbody\n",
    "source_path":"~/.claude/skills/review","provider":"claude",
    "files":[{"path":"checklist.md","content":"- tests\n"}]}})"));
  EXPECT_EQ(importSkill("rt-climb", "claude", "../../outside"),
            json::parse(R"({"status":"failed","error":"invalid skill key"})"));

  // The same provider gives a completed list with null skills but a failed import.
  EXPECT_EQ(list("rt-zero", "zeroclaw"), json::parse(R"({"status":"completed","skills":null,"supported":false,
    "mcp_servers":[],"mcp_supported":false})"));
  EXPECT_EQ(importSkill("rt-zero", "zeroclaw", "review"),
            json::parse(R"({"status":"failed","error":"provider \"zeroclaw\" does not expose runtime local skills"})"));

  // A broken MCP file never fails the skill answer.
  put(".claude.json", "{");
  // A new runtime ID, because rt-claude already has a recorded answer on its path.
  json broken = list("rt-broken", "claude");
  EXPECT_EQ(broken["status"], "completed");
  EXPECT_EQ(broken["skills"].size(), 1u);
  EXPECT_EQ(broken["mcp_servers"], json::array());
  EXPECT_EQ(broken["mcp_supported"], false);
  // The lookups before the file was broken must not have warned, so the single record belongs to
  // this one.
  EXPECT_EQ(capture->Count("runtime local MCP discovery failed"), 1u);
}

// ---- delivery ----

class RuntimeReportTest : public RuntimeActionsTest {
 protected:
  // Delivers one body against scripted answers, moving the fake clock over
  // every wait; cancelAfter > 0 cancels during the wait that follows that
  // many attempts. Gives the fake time spent.
  Duration Deliver(const std::vector<int>& statuses, size_t cancelAfter = 0) {
    std::vector<FakeResponse> answers;
    for (int s : statuses) answers.push_back(FakeResponse{.status = s, .body = "{\"error\":\"x\"}"});
    // The answers are used up in order, one per attempt; those left over show that the loop
    // stopped early.
    server.RouteSequence("POST", kPath, answers);
    auto [ctx, cancel] = WithCancel(Background());
    const TimePoint start = fake.Now();
    // Written by the delivering thread and read here, hence atomic. cancelled below is used by
    // this thread only.
    std::atomic<bool> done{false};
    bool cancelled = false;
    std::thread t([&, ctx = ctx] {
      d->reportRuntimeResultWithRetry(ctx, "model_list", "rt-1", "req-1", [&](const Context& c) {
        return d->client->ReportModelListResult(c, "rt-1", "req-1", json{{"status", "completed"}});
      });
      done = true;
    });
    // A wait has begun once the attempt's failure is logged; the client's
    // own timers never move the clock.
    auto waiting = [&] {
      // Equal counts mean that no attempt is under way, and a pending timer that the wait is
      // registered. Moving the clock earlier would add fake time that no wait uses up, and the
      // exact totals would fail. Before the first attempt this is never true, so the first wait
      // has to be zero or the loop below would not end.
      const size_t made = server.RequestsTo(kPath).size();
      return made > 0 && capture->Count("runtime async report failed — will retry") == made &&
             fake.PendingTimers() > 0;
    };
    while (!done) {
      // Tested before the clock is moved, so the wait after that attempt cannot run out first. The
      // flags then make cancel run once and keep the clock still, so that only the cancellation
      // can end the wait.
      if (cancelAfter > 0 && server.RequestsTo(kPath).size() == cancelAfter &&
          capture->Count("runtime async report failed — will retry") == cancelAfter) {
        cancel();
        cancelAfter = 0;
        cancelled = true;
      } else if (!cancelled && waiting()) {
        // Totals come out exact only for waits that are multiples of this step: 2500ms takes five
        // steps, 6500ms thirteen.
        fake.Advance(500ms);
      } else {
        // A short real pause that lets the other thread get on.
        std::this_thread::sleep_for(1ms);
      }
    }
    // The thread uses locals of this function by reference, so it must end before the function
    // returns.
    t.join();
    return fake.Now() - start;
  }
  // Gives the "attempt" field of a record as text, or an empty string if the record or field is
  // absent, so a comparison fails instead of following a null pointer.
  std::string Attempt(const std::string& message) {
    auto rec = capture->Find(message);
    if (!rec || !rec->Find("attempt")) return "";
    return rec->Find("attempt")->Text();
  }
  // Must match the runtime and request IDs that Deliver passes on, or the scripted answers would
  // not be used.
  static constexpr const char* kPath = "/api/daemon/runtimes/rt-1/models/req-1/result";
};

TEST_F(RuntimeReportTest, FirstAttemptSuccessLogsNothing) {
  // No fake time passes, so the wait before the first attempt is zero.
  EXPECT_EQ(Deliver({200}), 0ms);
  EXPECT_EQ(server.RequestsTo(kPath).size(), 1u);
  for (auto m : {"runtime async report succeeded after retry", "runtime async report failed — will retry",
                 "runtime async report rejected — not retrying", "runtime async report exhausted retries"}) {
    EXPECT_EQ(capture->Count(m), 0u) << m;
  }
}

TEST_F(RuntimeReportTest, ThirdAttemptSuccessCountsAttempts) {
  // Two failures mean two waits, 2500ms together, and the third attempt succeeds. It is logged as
  // "3", as attempts count from 1.
  EXPECT_EQ(Deliver({500, 502, 200}), 2500ms);
  EXPECT_EQ(server.RequestsTo(kPath).size(), 3u);
  EXPECT_EQ(Attempt("runtime async report succeeded after retry"), "3");
  EXPECT_EQ(capture->Count("runtime async report failed — will retry"), 2u);
}

// An answer from 400 to 499 ends the delivery at once: the scripted 200 is never asked for.
TEST_F(RuntimeReportTest, ClientErrorsAreFinal) {
  for (int status : {404, 422}) {
    SCOPED_TRACE(status);
    // Both turns use the same path and the same log texts, so the first turn's traces would spoil
    // the counts.
    server.ClearRequests();
    capture->Clear();
    EXPECT_EQ(Deliver({status, 200}), 0ms);
    EXPECT_EQ(server.RequestsTo(kPath).size(), 1u);
    auto rec = capture->Find("runtime async report rejected — not retrying");
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->Find("status")->Text(), std::to_string(status));
  }
}

TEST_F(RuntimeReportTest, ServerErrorsAreTriedFourTimes) {
  // The fifth answer would succeed, so stopping at four requests shows the limit. The first two
  // waits take 2500ms, as in the test above, which leaves 4000ms for the third.
  EXPECT_EQ(Deliver({500, 500, 500, 500, 200}), 6500ms);
  EXPECT_EQ(server.RequestsTo(kPath).size(), 4u);
  // Each failure with another attempt to come is logged this way; the fourth gets the exhausted
  // record instead.
  EXPECT_EQ(capture->Count("runtime async report failed — will retry"), 3u);
  EXPECT_EQ(capture->Count("runtime async report exhausted retries"), 1u);
}

TEST_F(RuntimeReportTest, CancelDuringWaitCountsAttemptsMade) {
  // The third answer would succeed if the wait ran to its end, so two requests show that the
  // cancellation stopped the loop.
  Deliver({500, 500, 200}, 2);
  EXPECT_EQ(server.RequestsTo(kPath).size(), 2u);
  // Counts the attempts already made, not the one that was being waited for.
  EXPECT_EQ(Attempt("runtime async report cancelled"), "2");
  EXPECT_EQ(capture->Count("runtime async report exhausted retries"), 0u);
}

}  // namespace
}  // namespace runtime_actions_test
}  // namespace kelm::daemon
