/*
 * Drives the daemon's runtime registration against a fake HTTP server and compares the exact JSON
 * it sends, the errors it returns and the workspace state it leaves behind. A typical test sets up
 * tracked workspaces with Watch and, for the full form, the probed agents with Agents, then
 * scripts the server's answer and calls one registration step directly. Afterwards it reads three
 * places: the recorded request bodies, the daemon's own maps (workspaces, runtimeIndex,
 * demotedProviders) and the captured log. The log matters because several steps report success
 * even when the server refused, so a log entry is the visible sign of the failure. Routes that a
 * test leaves unset answer 404, and some tests rely on that.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/runtime/registration_fixture.h"

namespace kelm::daemon {
namespace registration_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeResponse;
using testing::Record;
using testing::RT;

class RegistrationTest : public testing::registrationFixture {};

TEST_F(RegistrationTest, FullFormBodyAndAnswer) {
  // Two agents are usable and two are not, for different reasons: kimi is probed but is older than
  // the minimum 1.0.0, while grok's version probe itself fails. Both must be missing from the
  // request and come back in retainedProviders with their reason.
  Agents({{"claude", "2.0.0"}, {"codex", "2.1.0"}, {"kimi", "0.1.0"}, {"grok", "fail"}});
  Watch("ws-1", {});
  // The raw strings holding a name such as "Claude (box)" need the j delimiter: the name ends in a
  // parenthesis followed by a quote, which would close a plain raw string in the middle of the
  // JSON.
  server.Route("POST", "/api/daemon/register",
               FakeResponse::Json(200, R"j({"runtimes":[{"id":"rt-1","name":"Claude (box)","provider":"claude",)j"
                                       R"("status":"online"}],"repos":[],"repos_version":"v7"})"));

  workspaceRegistration reg = d->registerRuntimesForWorkspaceLocked(Background(), "ws-1");

  ASSERT_FALSE(reg.err) << reg.err.Message();
  // The whole body is compared as text, so key order counts as well as content. The keys come in
  // alphabetical order, and failed_profiles is null here, whereas the builtin form sends an empty
  // list.
  EXPECT_EQ(Bodies("/api/daemon/register"),
            std::vector<std::string>{
                R"({"cli_version":"1.2.3","daemon_id":"d-1","device_name":"box","failed_profiles":null,)"
                R"("launched_by":"desktop","legacy_daemon_ids":["old-1"],"runtimes":[)"
                R"j({"name":"Claude (box)","status":"online","type":"claude","version":"2.0.0"},)j"
                R"j({"name":"Codex (box)","status":"online","type":"codex","version":"2.1.0"}],"workspace_id":"ws-1"})j"});
  // Two runtimes were offered but the server confirmed one. The result holds what the server
  // answered, not what was sent.
  EXPECT_EQ(reg.resp.Runtimes, std::vector<Runtime>{(Runtime{"rt-1", "Claude (box)", "claude", "online", ""})});
  EXPECT_EQ(reg.resp.ReposVersion, "v7");
  EXPECT_EQ(reg.retainedProviders,
            (std::map<std::string, std::string>{
                {"grok", "version detection failed: hung"},
                {"kimi", "kimi version 0.1.0 is below minimum required 1.0.0 — please upgrade"}}));
  // The versions sent are noted; merging the answer is the caller's step.
  EXPECT_EQ(d->workspaces["ws-1"]->builtinVersions,
            (std::map<std::string, std::string>{{"claude", "2.0.0"}, {"codex", "2.1.0"}}));
  EXPECT_TRUE(d->workspaces["ws-1"]->runtimeIDs.empty());
}

// The builtin form takes its records from the caller, so no agent table is set up here. It shares
// the request layout with the full form except for failed_profiles, which has to be [] and not
// null.
TEST_F(RegistrationTest, BuiltinFormSendsAnEmptyFailedProfileList) {
  server.Route("POST", "/api/daemon/register",
               FakeResponse::Json(200, R"({"runtimes":[{"id":"rt-1","name":"x","provider":"claude","status":"online"}]})"));
  std::vector<runtimeRecord> records = {Record("claude", "2.0.0")};
  auto resp = d->registerBuiltinRuntimesForWorkspaceLocked(Background(), "ws-1", records);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(Bodies("/api/daemon/register"),
            std::vector<std::string>{
                R"({"cli_version":"1.2.3","daemon_id":"d-1","device_name":"box","failed_profiles":[],)"
                R"("launched_by":"desktop","legacy_daemon_ids":["old-1"],"runtimes":[)"
                R"j({"name":"claude (box)","status":"online","type":"claude","version":"2.0.0"}],"workspace_id":"ws-1"})j"});
  EXPECT_EQ(resp->Runtimes.size(), 1u);
}

// Runs the full and the builtin form through the same kinds of failure: nothing to register, a
// refusal, an answer without runtimes and an answer that does not decode. The two forms differ in
// their error prefix, "register runtimes:" against "register builtin runtimes:", but share the
// error for having nothing to register.
TEST_F(RegistrationTest, RegistrationFailures) {
  struct tcase {
    const char* name;
    bool builtin;
    std::map<std::string, std::string> agents;  // full form: the table probed
    std::optional<FakeResponse> answer;         // nullopt: no request may be sent
    std::string error;                          // exact, or a prefix ending in "*"
  };
  const std::string oneRuntime = R"({"runtimes":[{"id":"r","name":"n","provider":"claude","status":"online"}]})";
  const tcase cases[] = {
      {"full: nothing usable", false, {{"kimi", "0.1.0"}, {"grok", "fail"}}, std::nullopt,
       "no agent runtimes could be registered"},
      {"builtin: no records", true, {}, std::nullopt, "no agent runtimes could be registered"},
      {"full: refused", false, {{"claude", "2.0.0"}}, FakeResponse::Json(400, R"({"error":"bad"})"),
       "register runtimes: *"},
      {"builtin: refused", true, {}, FakeResponse::Json(400, R"({"error":"bad"})"), "register builtin runtimes: *"},
      {"full: an answer without runtimes", false, {{"claude", "2.0.0"}}, FakeResponse::Json(200, R"({"runtimes":[]})"),
       "register runtimes: empty response"},
      {"builtin: an answer without runtimes", true, {}, FakeResponse::Json(200, "{}"),
       "register builtin runtimes: empty response"},
      {"full: an answer that does not decode", false, {{"claude", "2.0.0"}},
       FakeResponse::Json(200, R"({"runtimes":[{"id":7}]})"), "register runtimes: *"},
      {"builtin: an answer that does not decode", true, {}, FakeResponse::Json(200, "{\"runtimes\":"),
       "register builtin runtimes: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request count at the end of the loop body is per case, so requests of the case before
    // must be gone.
    server.ClearRequests();
    Watch("ws-1", {});
    // A case that expects no request still gets a route that would succeed. Should a request slip
    // out, the call would return no error and the assertion below would fail, instead of a 404
    // passing for the expected failure.
    server.Route("POST", "/api/daemon/register", c.answer.value_or(FakeResponse::Json(200, oneRuntime)));
    Error err;
    if (c.builtin) {
      std::vector<runtimeRecord> records;
      // The builtin cases choose their input by whether an answer is scripted: without one the
      // record list stays empty, which is what must stop the call before it reaches the server.
      if (c.answer) records.push_back(Record("claude", "2.0.0"));
      auto resp = d->registerBuiltinRuntimesForWorkspaceLocked(Background(), "ws-1", records);
      if (!resp) err = resp.error();
    } else {
      Agents(c.agents);
      err = d->registerRuntimesForWorkspaceLocked(Background(), "ws-1").err;
    }
    ASSERT_TRUE(err);
    // A trailing star marks a prefix match, used where the rest of the message comes from the
    // client or the JSON decoder. For "register runtimes: *" the star is cut off and the message
    // must start with the 19 characters before it.
    if (c.error.ends_with("*")) {
      EXPECT_TRUE(err.Message().starts_with(c.error.substr(0, c.error.size() - 1))) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.error);
    }
    // Matching the text is not enough: callers such as applyProfileDriftRegistration test for this
    // error with Is to tell "nothing left to register" from a real failure.
    if (c.error == "no agent runtimes could be registered") {
      EXPECT_TRUE(Is(err, errNoAgentRuntimesRegistered()));
    }
    // A count of exactly one also shows that a refused or unusable answer is not followed by a
    // second attempt within the call.
    EXPECT_EQ(server.RequestsTo("/api/daemon/register").size(), c.answer ? 1u : 0u);
    EXPECT_FALSE(d->workspaces["ws-1"]->builtinVersions.has_value()) << "a failed registration notes nothing";
  }
}

// A caller that handles "nothing to register" by dropping runtimes needs the skipped providers to
// know which ones to spare, so the map has to be filled even when err is set.
TEST_F(RegistrationTest, SkippedProvidersComeBackOnFailureToo) {
  Agents({{"kimi", "0.1.0"}});
  workspaceRegistration reg = d->registerRuntimesForWorkspaceLocked(Background(), "ws-1");
  EXPECT_TRUE(Is(reg.err, errNoAgentRuntimesRegistered()));
  EXPECT_EQ(reg.retainedProviders, (std::map<std::string, std::string>{
                                       {"kimi", "kimi version 0.1.0 is below minimum required 1.0.0 — please upgrade"}}));
}

TEST_F(RegistrationTest, Lookups) {
  Watch("ws-a", {RT("r1", "claude"), RT("r2", "codex")});
  Watch("ws-b", {RT("r2", "codex")});
  // An ID tracked by two workspaces is listed twice: r2 belongs to both ws-a and ws-b, and the
  // list is not reduced to distinct IDs.
  EXPECT_EQ(d->allRuntimeIDs(), (std::vector<std::string>{"r1", "r2", "r2"}));
  EXPECT_EQ(d->findRuntime("r1"), RT("r1", "claude"));
  EXPECT_EQ(d->findRuntime("nobody"), std::nullopt);
  // A copy: changing it leaves the index alone.
  auto copy = d->findRuntime("r1");
  copy->Status = "offline";
  EXPECT_EQ(d->runtimeIndex["r1"].Status, "online");
}

// The two registering steps share their rules: a failure is logged and the
// parent goes on; a merge that adds nothing still deregisters runtimes the
// server revived for demoted providers.
TEST_F(RegistrationTest, RegisteringStepsNeverStopTheParent) {
  struct step {
    const char* name;
    // Gives both steps one signature so that the same scenario can run through each. The last
    // parameter is an in/out flag: the caller passes one variable for several workspaces, and a
    // step sets it when a merge added a runtime.
    std::function<Status(Daemon&, const std::string& ws, const std::vector<runtimeRecord>&, bool&)> run;
    const char* failureLog;
  };
  const step steps[] = {
      {"version refresh",
       [](Daemon& dm, const std::string& ws, const std::vector<runtimeRecord>& recs, bool& changed) {
         return dm.versionRefreshStep(Background(), ws, recs, changed);
       },
       "re-register after agent CLI version change failed; will retry"},
      {"newly available",
       [](Daemon& dm, const std::string& ws, const std::vector<runtimeRecord>& recs, bool& changed) {
         return dm.newlyAvailableStep(Background(), registrationTarget{ws, {"claude"}}, recs, changed);
       },
       "register newly available runtimes failed; will retry"},
  };
  const std::vector<runtimeRecord> records = {Record("claude", "2.0.0"), Record("codex", "2.1.0")};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    capture->Clear();
    server.ClearRequests();
    // Both rounds use the same workspace and runtime IDs, so what the first step merged has to go;
    // otherwise a1 would already be tracked and the second step would have nothing to add.
    d->workspaces.clear();
    d->runtimeIndex.clear();
    d->demotedProviders.clear();
    Watch("ws-a", {});
    Watch("ws-b", {RT("c1", "codex")});
    Watch("ws-c", {RT("c2", "codex")});
    d->demotedProviders["opencode"] =
        demotionRecord{"unusable", RuntimeOfflineReason{"not_executable", "why", std::nullopt, false}, 1};
    // The answer is picked by the workspace ID in the body: ws-a is refused, ws-b gains a1 next to
    // its known c1, and ws-c gets its known c2 back plus o9 of the demoted provider opencode.
    server.RouteFunc("POST", "/api/daemon/register", [](const test::RecordedRequest& req) {
      if (req.body.find("\"ws-a\"") != std::string::npos) return FakeResponse::Json(400, R"({"error":"no"})");
      if (req.body.find("\"ws-b\"") != std::string::npos) {
        return FakeResponse::Json(200, R"({"runtimes":[{"id":"c1","name":"n","provider":"codex","status":"online"},)"
                                       R"({"id":"a1","name":"n","provider":"claude","status":"online"}]})");
      }
      // ws-c: nothing new, but a revived runtime of the demoted provider
      return FakeResponse::Json(200, R"({"runtimes":[{"id":"c2","name":"n","provider":"codex","status":"online"},)"
                                     R"({"id":"o9","name":"n","provider":"opencode","status":"online"}]})");
    });

    bool changed = false;
    for (const char* ws : {"ws-a", "ws-b"}) {
      // The steps run under the workspace's register lock, which the caller takes; the callback's
      // status becomes the result.
      auto st = d->withWorkspaceRegisterLock(ws, [&] { return s.run(*d, ws, records, changed); });
      EXPECT_TRUE(st) << ws;
    }
    auto failed = capture->Find(s.failureLog);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->Find("workspace_id")->Text(), "ws-a");
    EXPECT_TRUE(changed) << "ws-b got a runtime after ws-a failed";
    EXPECT_EQ(d->workspaces["ws-b"]->runtimeIDs, (std::vector<std::string>{"c1", "a1"}));

    bool changedC = false;
    auto st = d->withWorkspaceRegisterLock("ws-c", [&] { return s.run(*d, "ws-c", records, changedC); });
    EXPECT_TRUE(st);
    // Neither runtime in the answer counts as new: c2 was tracked before, and o9 is turned away
    // because its provider is demoted.
    EXPECT_FALSE(changedC);
    EXPECT_EQ(d->workspaces["ws-c"]->runtimeIDs, std::vector<std::string>{"c2"});
    // Across all three workspaces one deregistration goes out, for o9, with the reason taken from
    // the demotedProviders entry. The unset repair and the false installing flag leave no keys in
    // the JSON.
    EXPECT_EQ(Bodies("/api/daemon/deregister"),
              std::vector<std::string>{
                  R"({"runtime_ids":["o9"],"offline_reasons":{"o9":{"code":"not_executable","detail":"why"}}})"});
  }
}

// The step is given two IDs, but "kept" is still tracked by the workspace, so the request names d1
// alone. Empty members of the repair are left out of the JSON, while installing appears because it
// is true.
TEST_F(RegistrationTest, DemotionStepDeregistersWithItsReasons) {
  server.Route("POST", "/api/daemon/deregister", FakeResponse::Json(500, "{}"));
  Watch("ws", {RT("kept", "claude")});
  std::map<std::string, RuntimeOfflineReason> reasons = {
      {"d1", RuntimeOfflineReason{"daz_profile", "missing", agent::ExecFormatRepair{"pkg", "", ""}, true}}};
  auto st = d->demotionStep(Background(), "ws", {"d1", "kept"}, reasons);
  EXPECT_TRUE(st) << "a failed deregistration is only logged";
  EXPECT_EQ(Bodies("/api/daemon/deregister"),
            std::vector<std::string>{R"({"runtime_ids":["d1"],"offline_reasons":{"d1":{"code":"daz_profile",)"
                                     R"("detail":"missing","repair":{"package":"pkg"},"installing":true}}})"});
  auto failed = capture->Find("deregister of dropped runtimes failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Find("reason")->Text(), "agent CLI unusable");
}

// A runtime that was reported offline as "installing now" gets a corrected reason once the install
// has failed. The code and the repair package stay, the detail is replaced and the installing flag
// disappears. A runtime tracked again in the meantime must not be touched, since the request would
// take it offline.
TEST_F(RegistrationTest, InstallWaitWithdrawalReachesOnlyUntrackedRuntimes) {
  Watch("ws", {RT("back", "daz")});  // registered again meanwhile
  RuntimeOfflineReason waiting{"daz_profile", "installing now", agent::ExecFormatRepair{"pkg", "", ""}, true};
  std::vector<dazInstallWait> waits = {{"ws", "gone", waiting}, {"ws", "back", waiting}};

  EXPECT_TRUE(d->installWaitWithdrawalStep(Background(), "ws", waits));
  EXPECT_EQ(Bodies("/api/daemon/deregister"),
            std::vector<std::string>{R"({"runtime_ids":["gone"],"offline_reasons":{"gone":{"code":"daz_profile",)"
                                     R"("detail":"the Tevalon runtime profile is not installed; the automatic )"
                                     R"(install failed, so it has to be installed by hand","repair":{"package":"pkg"}}}})"});
  EXPECT_TRUE(capture->Find("withdrawing the DAZ install wait failed")) << "unrouted: the server said 404";

  server.ClearRequests();
  // With every wait filtered out there is nothing to send, so no request with an empty ID list may
  // go out.
  EXPECT_TRUE(d->installWaitWithdrawalStep(Background(), "ws", {{"ws", "back", waiting}}));
  EXPECT_TRUE(Bodies("/api/daemon/deregister").empty());
}

// Covers recovery after the server deleted runtimes. New runtimes are merged, a runtime whose
// provider merely failed its probe is kept, and one whose provider is not among the probed agents
// is deregistered.
TEST_F(RegistrationTest, ReregistrationAfterDeletion) {
  Agents({{"claude", "2.0.0"}, {"codex", "fail"}});
  Watch("ws", {RT("c1", "codex"), RT("o1", "opencode")});
  server.Route("POST", "/api/daemon/register",
               FakeResponse::Json(200, R"({"runtimes":[{"id":"n1","name":"n","provider":"claude","status":"online"}]})"));
  auto st = d->reregisterWorkspaceAfterRuntimeGone(Background(), "ws");
  ASSERT_TRUE(st) << st.error().Message();
  // codex failed its probe: its runtime stays; opencode's was dropped.
  EXPECT_EQ(d->workspaces["ws"]->runtimeIDs, (std::vector<std::string>{"n1", "c1"}));
  EXPECT_EQ(Bodies("/api/daemon/deregister"), std::vector<std::string>{R"({"runtime_ids":["o1"]})"});
  auto dropped = capture->Find("deregister of dropped runtimes failed");  // unrouted: the server said 404
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->Find("reason")->Text(), "runtime_gone recovery");
  // Orphan recovery is requested for the runtime that was just registered, and once.
  EXPECT_EQ(server.RequestsTo("/api/daemon/runtimes/n1/recover-orphans").size(), 1u);
  auto info = capture->Find("re-registered runtime after server-side deletion");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Find("runtime_id")->Text(), "n1");

  // The workspace goes away while the server answers.
  server.ClearRequests();
  // The handler locks d->mu itself, so this request can be answered only if the daemon does not
  // hold that mutex while it waits for the server.
  server.RouteFunc("POST", "/api/daemon/register", [this](const test::RecordedRequest&) {
    std::lock_guard l(d->mu);
    d->workspaces.erase("ws");
    return FakeResponse::Json(200, R"({"runtimes":[{"id":"n2","name":"n","provider":"claude","status":"online"}]})");
  });
  st = d->reregisterWorkspaceAfterRuntimeGone(Background(), "ws");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "workspace ws no longer tracked");
  // The workspace vanished before the merge, so the call fails without sending a deregistration,
  // not even for n2, which the server has just created.
  EXPECT_TRUE(Bodies("/api/daemon/deregister").empty());
}

}  // namespace
}  // namespace registration_test
}  // namespace kelm::daemon
