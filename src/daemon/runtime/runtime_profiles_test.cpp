/*
 * Checks how the daemon turns a workspace's custom runtime profiles into runtimes it can register,
 * and how it reacts when that set changes on the server. Profiles arrive over HTTP from
 * FakeServer, while path lookup, executability and version probes go through ops(), whose slots
 * the fixture replaces with scripted lambdas. RuntimeProfilesTest covers the offering step and the
 * signature it returns. ProfileDriftTest builds on it with a workspace that already holds
 * runtimes, then compares the daemon's in-memory tables with the requests the server saw.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/json_reader.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/operations.h"
#include "daemon/test_env.h"
#include "support/fake_server.h"
#include "support/test_paths.h"

namespace kelm::daemon {
namespace runtime_profiles_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeResponse;
using Failed = std::vector<std::map<std::string, std::string>>;

RuntimeProfilesResponse DecodeProfiles(const std::string& text) {
  RuntimeProfilesResponse out;
  JSONReader r(text);
  // EXPECT is used because gtest's ASSERT macros only work in functions returning void; after a
  // failed decode the test goes on with whatever was filled in.
  EXPECT_TRUE(ReadJSON(r, out).has_value()) << text;
  return out;
}

// The signatures were computed by tests/fixtures/profile_signature/gen.py,
// which shares no code with the daemon.
TEST(ProfileSetSignatureTest, MatchesIndependentlyComputedValues) {
  std::ifstream f(fs::path(KELM_FIXTURES_DIR) / "profile_signature" / "cases.json");
  ASSERT_TRUE(f.good());
  auto cases = nlohmann::json::parse(f);
  std::map<std::string, std::string> got;
  for (const auto& c : cases) {
    const std::string name = c["name"];
    SCOPED_TRACE(name);
    auto resp = DecodeProfiles(c["response"].dump());
    got[name] = profileSetSignature(resp.RuntimeProfiles);
    EXPECT_EQ(got[name], c["signature"].get<std::string>());
  }
  // Runs before the lookups below because operator[] inserts a name it does not find, which would
  // change the size. Two cases sharing one name would also show up here as a short count.
  ASSERT_EQ(got.size(), 8u);
  // What the fixture's cases stand for.
  EXPECT_EQ(got["empty"], "0");
  // These two cases must sign like the base, or a harmless edit on the server would count as drift
  // and register the workspace again. The three below must differ, because a missed change would
  // leave old runtimes in place.
  EXPECT_EQ(got["reordered"], got["base"]);
  EXPECT_EQ(got["display_name_and_description"], got["base"]);
  EXPECT_NE(got["enabled_toggled"], got["base"]);
  EXPECT_NE(got["type_from_family"], got["base"]);
  EXPECT_NE(got["arguments_joined"], got["base"]);
}

// Offering against FakeServer; PATH lookup, override resolution and version
// probes are scripted through the operation slots.
class RuntimeProfilesTest : public testing::DaemonEnvTest {
 protected:
  void SetUp() override {
    // Saved before any slot is replaced: ops() outlives the fixture and the lambdas capture this,
    // so TearDown must put the originals back before the fixture is gone.
    saved = ops();
    ops().lookPath = [this](const std::string& file) -> Result<std::string> {
      if (auto it = onPath.find(file); it != onPath.end()) return it->second;
      return Fail(Errorf("exec: \"{}\": executable file not found in $PATH", file));
    };
    ops().resolveAgentExecutable = [this](const std::string& command) -> Result<std::string> {
      if (executable.contains(command)) return command;
      return Fail(Errorf("not executable"));
    };
    ops().detectVersion = [this](const Context&, const agent::Command& cmd) -> Result<std::string> {
      std::lock_guard l(mu);
      probes.push_back(cmd);
      // The path's ending selects the outcome: /usr/bin/claude-broken and /opt/agents/codex-broken
      // fail, other paths report 9.9.9. Moving the fake clock makes the failure look three seconds
      // long without waiting.
      if (cmd.Path.ends_with("broken")) {
        fake.Advance(3s);  // a slow failure: built-in probes do not retry it
        return Fail(Errorf("probe crashed"));
      }
      return std::string("9.9.9");
    };
    Config cfg;
    cfg.ServerBaseURL = server.URL();
    cfg.DeviceName = "box";
    // Keyed by profile id, not by command: p-override-bad and p-override-ok both name the command
    // ghost yet end differently.
    cfg.ProfileCommandOverrides = std::map<std::string, std::string>{
        {"p-override-bad", "/nope/ghost"}, {"p-override-ok", "/opt/custom/claude"}, {"p-blank", "  "}};
    d = New(cfg, Logger(capture), fake);
    d->publishAgents(AgentTable{{"claude", AgentEntry{"/opt/agents/claude", "claude", ""}}});
  }
  void TearDown() override { ops() = saved; }

  // profilesJSON is spliced in as raw text, so it must already be a JSON array.
  void Profiles(const std::string& ws, const std::string& profilesJSON) {
    server.Route("GET", "/api/daemon/workspaces/" + ws + "/runtime-profiles",
                 FakeResponse::Json(200, R"({"workspace_id":")" + ws + R"(","runtime_profiles":)" + profilesJSON + "}"));
  }

  test::FakeServer server;
  Operations saved;
  FakeClock fake;
  std::shared_ptr<CaptureHandler> capture = std::make_shared<CaptureHandler>();
  std::shared_ptr<Daemon> d;
  std::map<std::string, std::string> onPath;
  std::set<std::string> executable = {"/opt/custom/claude"};
  std::mutex mu;
  std::vector<agent::Command> probes;
};

// Values are pasted in without escaping, and args must be JSON text. enabled is false in every
// profile built here and the tests still expect such profiles to be offered, so that flag does not
// decide offering.
std::string P(const std::string& id, const std::string& family, const std::string& type, const std::string& command,
              const std::string& args = "[]") {
  return R"({"id":")" + id + R"(","workspace_id":"ws-1","display_name":"Name )" + id + R"(","protocol_family":")" +
         family + R"(","runtime_type":")" + type + R"(","command_name":")" + command +
         R"(","description":null,"fixed_args":)" + args + R"(,"visibility":"private","enabled":false})";
}

// Eleven profiles split three ways: two are skipped with only a warning, three go to failed with a
// reason, and six become records. onPath has no plain claude, which forces p-provider onto the
// published agent row at /opt/agents/claude.
TEST_F(RuntimeProfilesTest, OffersEachProfileOrSaysWhyNot) {
  onPath = {{"pi-agent", "/usr/bin/pi-agent"}, {"omp", "/usr/bin/omp"}, {"claude-broken", "/usr/bin/claude-broken"},
            {"work-claude", "/usr/bin/work-claude"}};
  const std::string list = "[" +
      P("p-missing", "claude", "", "") + "," +                         // no command: warning only
      P("p-nofamily", "", "claude", "x") + "," +                       // no family: warning only
      P("p-bad", "claude", "nope", "x") + "," +                        // unsupported type
      P("p-pi", "pi", "", "pi-agent") + "," +                          // type from the family
      P("p-omp", "pi", "omp", "omp") + "," +                           // a built-in runtime id
      P("p-override-bad", "claude", "", "ghost") + "," +               // both notes in one reason
      P("p-provider", "claude", "", "claude") + "," +                  // the table row stands in
      P("p-mismatch", "claude", "", "claude-alt") + "," +              // another command: no stand-in
      P("p-override-ok", "claude", "", "ghost") + "," +                // override wins over PATH
      P("p-blank", "claude", "", "claude-broken") + "," +              // blank override ignored; probe fails
      P("p-args", "claude", "", "work-claude", R"(["--output-format","json","--verbose"])") + "]";
  Profiles("ws-1", list);

  std::vector<runtimeRecord> records = {{{"type", "codex"}}};
  Failed failed;
  std::string sig = d->appendProfileRuntimes(Background(), "ws-1", records, failed);

  // The signature covers the whole fetched list, skipped and failed profiles included, so a
  // profile that cannot be offered here does not read as drift at each refresh.
  EXPECT_EQ(sig, profileSetSignature(DecodeProfiles(R"({"runtime_profiles":)" + list + "}").RuntimeProfiles));
  auto rec = [](const std::string& id, const std::string& type, const std::string& version) {
    return runtimeRecord{{"name", "Name " + id + " (box)"},
                         {"profile_id", id},
                         {"status", "online"},
                         {"type", type},
                         {"version", version}};
  };
  // Records follow the server's order. p-pi has an empty runtime_type and takes pi from its
  // family, while p-omp keeps omp although its family is also pi. p-blank is online with an empty
  // version, since a failed probe does not withhold a profile.
  EXPECT_EQ(records, (std::vector<runtimeRecord>{{{"type", "codex"}},  // the caller's records stay first
                                                 rec("p-pi", "pi", "9.9.9"),
                                                 rec("p-omp", "omp", "9.9.9"),
                                                 rec("p-provider", "claude", "9.9.9"),
                                                 rec("p-override-ok", "claude", "9.9.9"),
                                                 rec("p-blank", "claude", ""),
                                                 rec("p-args", "claude", "9.9.9")}));
  EXPECT_EQ(failed,
            (Failed{{{"command_name", "x"}, {"profile_id", "p-bad"}, {"reason", "unsupported runtime_type: nope"}},
                    {{"command_name", "ghost"},
                     {"profile_id", "p-override-bad"},
                     {"reason",
                      "Configured path override is not executable: /nope/ghost; command not found on PATH or provider "
                      "discovery: ghost"}},
                    {{"command_name", "claude-alt"},
                     {"profile_id", "p-mismatch"},
                     {"reason", "command not found on PATH or provider discovery: claude-alt"}}}));
  EXPECT_EQ(capture->Count("skip custom runtime profile: missing command_name or protocol_family"), 2u);
  EXPECT_EQ(capture->Count("custom runtime profile: version probe failed (registering with empty version)"), 1u);

  // The probe sees the filtered prefix; the launch keeps what the server sent.
  std::map<std::string, std::vector<std::string>> probed;
  // Keying by path works because the six offered profiles resolve to six different paths. For
  // p-args the --output-format pair is gone from the prefix, leaving --verbose.
  for (const auto& c : probes) probed[c.Path] = c.Prefix;
  EXPECT_EQ(probed["/usr/bin/work-claude"], (std::vector<std::string>{"--verbose"}));
  EXPECT_EQ(probed.count("/opt/agents/claude"), 1u);
  EXPECT_EQ(probed.count("/opt/custom/claude"), 1u);
  EXPECT_EQ(probes.size(), 6u);  // one probe per offered profile, no retry

  // No registration ran in this test, so the index is filled by hand. The last field is the
  // profile id that links a runtime to its launch data: p-args was offered and has some,
  // p-mismatch failed and has none, and an empty id marks a built-in.
  d->runtimeIndex["rt-args"] = Runtime{"rt-args", "n", "claude", "online", "p-args"};
  d->runtimeIndex["rt-builtin"] = Runtime{"rt-builtin", "n", "claude", "online", ""};
  d->runtimeIndex["rt-unlaunched"] = Runtime{"rt-unlaunched", "n", "claude", "online", "p-mismatch"};
  auto launch = d->customProfileLaunchForRuntime("rt-args");
  ASSERT_TRUE(launch.has_value());
  EXPECT_EQ(launch->path, "/usr/bin/work-claude");
  EXPECT_EQ(launch->version, "9.9.9");
  EXPECT_EQ(launch->fixedArgs, (std::vector<std::string>{"--output-format", "json", "--verbose"}));
  EXPECT_FALSE(d->customProfileLaunchForRuntime("rt-builtin"));
  EXPECT_FALSE(d->customProfileLaunchForRuntime("rt-unlaunched"));
  EXPECT_FALSE(d->customProfileLaunchForRuntime("rt-unknown"));
  EXPECT_FALSE(d->customProfileLaunchForRuntime(""));
}

// An empty signature means the set is unknown, while "0" is the signature of a set known to be
// empty. The two must stay apart, or a failed fetch would look like the removal of all profiles.
TEST_F(RuntimeProfilesTest, FetchFailureAndEmptySet) {
  std::vector<runtimeRecord> records;
  Failed failed;
  server.Route("GET", "/api/daemon/workspaces/ws-1/runtime-profiles", FakeResponse::Text(500, "down"));
  EXPECT_EQ(d->appendProfileRuntimes(Background(), "ws-1", records, failed), "");
  EXPECT_EQ(capture->Count("skip custom runtime profiles: fetch failed (continuing with built-in runtimes)"), 1u);
  // An answer that does not decode is a failed fetch too.
  server.Route("GET", "/api/daemon/workspaces/ws-1/runtime-profiles", FakeResponse::Json(200, R"({"runtime_profiles":{})"));
  EXPECT_EQ(d->appendProfileRuntimes(Background(), "ws-1", records, failed), "");
  Profiles("ws-1", "[]");
  EXPECT_EQ(d->appendProfileRuntimes(Background(), "ws-1", records, failed), "0");
  EXPECT_TRUE(records.empty());
  EXPECT_TRUE(failed.empty());
}

// Drift: a watched workspace whose stored signature differs is registered
// again in full; dropped ids are deregistered.
class ProfileDriftTest : public RuntimeProfilesTest {
 protected:
  void SetUp() override {
    // Must come first: it saves the original slots and creates d. Slots set before it would be
    // saved as the originals and stay in place after TearDown.
    RuntimeProfilesTest::SetUp();
    // A built-in program whose probe fails: a failure, so its provider is
    // skipped and its runtimes are kept.
    d->publishAgents(AgentTable{{"codex", AgentEntry{"/opt/agents/codex-broken", "codex", ""}}});
    d->resolvedPaths["codex"] = {"/opt/agents/codex-broken", ""};
    ops().launchPath = [](const std::string& path) -> Result<std::string> { return path; };
    ops().loginShellResolve = [](const std::vector<std::string>&) { return std::map<std::string, std::string>{}; };
    onPath = {{"work-claude", "/usr/bin/work-claude"}};
    auto ws = std::make_shared<workspaceState>();
    ws->workspaceID = "ws-1";
    // One id for each fate: rt-codex belongs to a provider whose probe fails, rt-claude to a
    // built-in no longer published, and rt-prof-old to a profile the server no longer lists.
    ws->runtimeIDs = {"rt-codex", "rt-claude", "rt-prof-old"};
    ws->profileSetSig = "old";
    ws->builtinVersions = std::map<std::string, std::string>{{"codex", "1"}, {"claude", "2"}};
    d->workspaces["ws-1"] = ws;
    d->runtimeIndex["rt-codex"] = Runtime{"rt-codex", "c", "codex", "online", ""};
    d->runtimeIndex["rt-claude"] = Runtime{"rt-claude", "c", "claude", "online", ""};
    d->runtimeIndex["rt-prof-old"] = Runtime{"rt-prof-old", "o", "claude", "online", "p-old"};
    server.Route("POST", "/api/daemon/deregister", FakeResponse::Json(200, "{}"));
  }
  // Returns raw bodies, one per request, so comparing with a single string also proves that the
  // dropped ids went out together.
  std::vector<std::string> Deregistered() {
    std::vector<std::string> out;
    for (const auto& r : server.RequestsTo("/api/daemon/deregister")) out.push_back(r.body);
    return out;
  }
};

TEST_F(ProfileDriftTest, ChangedSetReRegistersAndDeregistersDroppedIds) {
  Profiles("ws-1", "[" + P("p-new", "claude", "", "work-claude") + "]");
  server.Route("POST", "/api/daemon/register",
               FakeResponse::Json(200, R"({"runtimes":[{"id":"rt-prof-new","name":"n","provider":"claude",)"
                                       R"("status":"online","profile_id":"p-new"}]})"));
  // Subscribed before the refresh so that its notice is not missed; try_recv below does not wait,
  // so the notice must already be queued when the refresh returns.
  auto [changes, unsubscribe] = d->runtimeSet->Subscribe();

  ASSERT_TRUE(d->refreshWorkspaceRuntimeProfiles(Background(), "ws-1"));

  // rt-codex stays (its provider was skipped); the rest the answer lacks go.
  EXPECT_EQ(d->workspaces["ws-1"]->runtimeIDs, (std::vector<std::string>{"rt-prof-new", "rt-codex"}));
  EXPECT_NE(d->workspaces["ws-1"]->profileSetSig, "old");
  EXPECT_EQ(Deregistered(), std::vector<std::string>{R"({"runtime_ids":["rt-claude","rt-prof-old"]})"});
  EXPECT_TRUE(changes->try_recv().has_value());
  unsubscribe();
  EXPECT_EQ(capture->Count("re-registered runtime after profile drift"), 1u);

  // The same set again: nothing is sent.
  const size_t registers = server.RequestsTo("/api/daemon/register").size();
  ASSERT_TRUE(d->refreshWorkspaceRuntimeProfiles(Background(), "ws-1"));
  EXPECT_EQ(server.RequestsTo("/api/daemon/register").size(), registers);
  // An unwatched workspace is not registered either.
  Profiles("ws-2", "[]");
  ASSERT_TRUE(d->refreshWorkspaceRuntimeProfiles(Background(), "ws-2"));
  EXPECT_EQ(server.RequestsTo("/api/daemon/register").size(), registers);
}

// With no profiles and the only built-in failing its probe there is nothing to register, so the
// daemon trims its own tables without a server answer to go by.
TEST_F(ProfileDriftTest, DriftToNothingKeepsSkippedProvidersBuiltinsOnly) {
  Profiles("ws-1", "[]");
  ASSERT_TRUE(d->refreshWorkspaceRuntimeProfiles(Background(), "ws-1"));

  EXPECT_TRUE(server.RequestsTo("/api/daemon/register").empty());  // nothing to offer
  const auto& ws = *d->workspaces["ws-1"];
  EXPECT_EQ(ws.runtimeIDs, std::vector<std::string>{"rt-codex"});
  EXPECT_EQ(ws.profileSetSig, "0");
  EXPECT_EQ(ws.builtinVersions, (std::map<std::string, std::string>{{"codex", "1"}}));
  EXPECT_EQ(d->runtimeIndex.size(), 1u);
  EXPECT_TRUE(d->runtimeIndex.contains("rt-codex"));
  EXPECT_EQ(Deregistered(), std::vector<std::string>{R"({"runtime_ids":["rt-claude","rt-prof-old"]})"});
  auto rec = capture->Find("custom runtime profile drift converged to zero; clearing local tracking");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Find("preserved_providers")->Text(), "[codex]");
}

TEST_F(ProfileDriftTest, FetchFailureKeepsTheStoredSignature) {
  server.Route("GET", "/api/daemon/workspaces/ws-1/runtime-profiles", FakeResponse::Text(503, "busy"));
  auto st = d->refreshWorkspaceRuntimeProfiles(Background(), "ws-1");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("get runtime profiles: ")) << st.error().Message();
  // Leaving "old" in place lets a later refresh see the drift again; storing a signature after a
  // failed fetch could hide it. The three runtimes stay as well.
  EXPECT_EQ(d->workspaces["ws-1"]->profileSetSig, "old");
  EXPECT_EQ(d->workspaces["ws-1"]->runtimeIDs.size(), 3u);
}

}  // namespace
}  // namespace runtime_profiles_test
}  // namespace kelm::daemon
