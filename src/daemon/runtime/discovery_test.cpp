/*
 * Exercises how the daemon finds agent programs, registers their runtimes with a fake server,
 * refreshes their versions and takes unusable ones offline. The fixture replaces the daemon's
 * program scan with one that returns the published table plus whatever a test adds, and it records
 * how many detection probes had run when each scan began. Most tests call one daemon step
 * directly, with explicit times or verdicts, then check workspace state, request bodies and log
 * records. The worker test instead runs the real loop on its own thread, advances the fake clock
 * one tick at a time and waits for each scan before going on.
 */
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/runtime/registration_fixture.h"
#include "support/fake_agents.h"
#include "support/local_checks.h"

namespace kelm::daemon {
namespace discovery_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeResponse;
using testing::RT;

// Register answer with a single claude runtime. Tests recognise a successful registration by its
// id a1 turning up in a workspace's runtimeIDs.
const char kClaudeRuntime[] = R"({"runtimes":[{"id":"a1","name":"n","provider":"claude","status":"online"}]})";

// Two locks are in play: scanMu guards the scan records below, mu guards the probe counter
// detects. The scan takes mu while holding scanMu, so a test must not take scanMu while it holds
// mu.
class DiscoveryTest : public testing::registrationFixture {
 protected:
  void SetUp() override {
    registrationFixture::SetUp();
    SetEnv("DAZ_HOME", dazHome.str());
    // The scan finds what the published table holds, unless a test adds
    // programs to scanExtra.
    discoverAgentEntriesSlot() = [this] {
      // This is a copy, so the extras reach the daemon only through the scan's result and leave
      // the published table alone. It is read at scan time, so each scan starts from the table
      // published by then.
      AgentTable table = *d->agents();
      std::lock_guard l(scanMu);
      for (const auto& [p, e] : scanExtra) table[p] = e;
      {
        // The probe count is stored before scans goes up, and both happen under scanMu. A waiter
        // that sees scans reach n therefore finds n entries in detectsAtScan.
        std::lock_guard dl(mu);
        detectsAtScan.push_back(detects);
      }
      ++scans;
      scanCond.notify_all();
      return table;
    };
  }

  // Answers every register call with body at status.
  void RegisterAnswers(int status, std::string body) {
    // The handler runs long after this call returns, so it holds its own copies of status and
    // body.
    server.RouteFunc("POST", "/api/daemon/register", [status, body](const test::RecordedRequest&) {
      return FakeResponse::Json(status, body);
    });
  }
  // Counts requests since the last ClearRequests, so tests compare it before and after a step
  // rather than against a fixed total.
  size_t Registers() { return server.RequestsTo("/api/daemon/register").size(); }
  int Detects() {
    std::lock_guard l(mu);
    return detects;
  }
  // An empty JSON object in package.json is enough for the profile to count as installed. The
  // worker test removes the whole profiles directory between its cases to undo this.
  void InstallDazProfile() {
    fs::create_directories(dazHome.path() / "profiles" / "kelm");
    std::ofstream(dazHome.path() / "profiles" / "kelm" / "package.json") << "{}";
  }
  // The daz program, the native stand-in (tests/fixtures/fake_cli), answers
  // the profile probe with a usable frame. On Windows it is daz.exe, which
  // the path of the published entry (bin/daz) leads to.
  void DazAnswersProbe() {
    // A failed ASSERT in a helper ends only the helper, not the test that called it. The test is
    // marked as failed but carries on.
    auto installed = kelm::test::InstallFakeAgent(bin.str(), "daz", "cli");
    ASSERT_TRUE(installed) << installed.error().Message();
    // The stream is a temporary, closed at the end of the statement, so the frame is completely
    // written before anything can run the program. Binary mode keeps the line end a single newline
    // on Windows.
    std::ofstream(bin.path() / "daz_ANY.out", std::ios::binary)
        << "{\"v\":1,\"type\":\"probe\",\"runtime\":\"daz\",\"protocol_version\":1}\n";
  }
  // Waits until n scans have begun since the counter was last zeroed; scans that began before the
  // call count too. The limit runs in real time, not on the fake clock, and reaching it gives
  // false.
  bool WaitScans(int n) {
    std::unique_lock l(scanMu);
    return scanCond.wait_for(l, kelm::test::kHangGuard, [&] { return scans >= n; });
  }

  kelm::test::TempDir dazHome{"kelm-daz-home-"};
  std::mutex scanMu;
  std::condition_variable scanCond;
  AgentTable scanExtra;  // under scanMu
  int scans = 0;         // under scanMu
  // Detection probes done when each scan began: the scan opens every
  // convergence step, so entry k+1 tells what step k did.
  std::vector<int> detectsAtScan;  // under scanMu
};

// Providers that stay missing are attempted at growing intervals when the
// worker ticks every 120 s; a pass that lowers their number resets the
// backoff.
TEST_F(DiscoveryTest, BackoffOfProvidersThatStayMissing) {
  Agents({{"claude", "2.0.0"}});
  Watch("ws", {});
  RegisterAnswers(500, "{}");

  // The caller owns backoff and next and passes them in again on every call, as the convergence
  // step updates both. Starting from zero values makes the first tick due at once.
  Duration backoff{0};
  TimePoint next{};
  const TimePoint t0 = fake.Now();
  std::vector<int64_t> attempts;  // seconds after t0
  for (int64_t s = 0; s <= 7200; s += 120) {
    // An attempt shows as a new register request. The server refuses each one, so claude stays
    // missing and the interval keeps growing.
    const size_t before = Registers();
    d->convergeAgentRuntimes(Background(), backoff, next, t0 + std::chrono::seconds(s), false);
    if (Registers() > before) attempts.push_back(s);
  }
  // The gaps are 120, 240, 480 and 960 s, then 1800 s, where another doubling would have given
  // 1920. The last attempt at 7200 puts the next one at 9000.
  EXPECT_EQ(attempts, (std::vector<int64_t>{0, 120, 360, 840, 1800, 3600, 5400, 7200}));
  EXPECT_EQ(backoff, 1800s);
  EXPECT_TRUE(capture->Find("register newly available runtimes failed; will retry"));

  // The server takes the runtime: nothing is missing any more, so the
  // backoff goes and later ticks run no detection pass.
  RegisterAnswers(200, kClaudeRuntime);
  // 9000 s is 7200 + 1800, exactly when the backoff runs out, so this attempt goes ahead without
  // force.
  d->convergeAgentRuntimes(Background(), backoff, next, t0 + 9000s, false);
  EXPECT_EQ(backoff, 0s);
  EXPECT_EQ(d->workspaces["ws"]->runtimeIDs, std::vector<std::string>{"a1"});
  const int detectsAfter = Detects();
  // A leftover backoff is planted by hand to show that a tick with nothing missing clears it
  // without touching next.
  backoff = 480s;
  const TimePoint kept = next;
  d->convergeAgentRuntimes(Background(), backoff, next, t0 + 9120s, false);
  EXPECT_EQ(Detects(), detectsAfter) << "nothing missing, no force: no detection pass";
  EXPECT_EQ(backoff, 0s) << "only the backoff resets";
  EXPECT_EQ(next, kept);
}

// An attempt normally waits until next. Three things get round that wait: a pass that leaves fewer
// providers missing, a caller's force flag, and a scan that finds a new program.
TEST_F(DiscoveryTest, FewerMissingResetsTheBackoffAndNewProgramsOrForceSkipIt) {
  Agents({{"claude", "2.0.0"}, {"codex", "fail"}});
  Watch("ws", {});
  RegisterAnswers(200, kClaudeRuntime);
  const TimePoint now = fake.Now();

  // claude gets registered, codex stays missing: 2 -> 1 resets the backoff.
  Duration backoff = 960s;
  // The default time point lies before now, so an attempt is due even though backoff already holds
  // 960 s. Afterwards next equals now, which makes the following tick due at once.
  TimePoint next{};
  d->convergeAgentRuntimes(Background(), backoff, next, now, false);
  EXPECT_EQ(backoff, 0s);
  EXPECT_EQ(next, now);

  struct scenario {
    const char* name;
    bool addProgram;
    bool force;
    bool attempted;
  };
  // The order matters: kimi stays in the scan and in the published table once added, so the case
  // that adds it comes last and the first two run with no new program.
  const scenario cases[] = {
      {"inside the backoff", false, false, false},
      {"a kick forces", false, true, true},
      {"a newly found program forces", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.addProgram) {
      fs::path p = bin.path() / "kimi";
      std::ofstream(p) << "#!/bin/sh\n";
      d->resolvedPaths["kimi"] = {p.string(), ""};
      versions[p.string()] = "1.0.0";
      std::lock_guard l(scanMu);
      scanExtra["kimi"] = AgentEntry{p.string(), "kimi", ""};
    }
    // The call is made at now + 10 s, 990 s before next, so the time alone never permits an
    // attempt in these cases.
    backoff = 240s;
    next = now + 1000s;
    const int before = Detects();
    d->convergeAgentRuntimes(Background(), backoff, next, now + 10s, c.force);
    // One pass may probe several programs, so the check is only whether the count rose, not by how
    // much.
    EXPECT_EQ(Detects() > before, c.attempted);
  }
  auto found = capture->Find("agent CLI discovered after startup");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Find("providers")->Text(), "[kimi]");
  EXPECT_TRUE(d->agents()->contains("kimi"));
}

// A scan result is merged into the published table by provider name: unknown names are added and
// returned, known ones keep their entry even when the scan gives another path.
TEST_F(DiscoveryTest, ScanOnlyAddsProviders) {
  d->publishAgents({{"claude", AgentEntry{"/old/claude", "claude", ""}}});
  {
    std::lock_guard l(scanMu);
    // Extras override the published entries in the scan's result, so this scan reports claude
    // under a new path, and the daemon has to ignore it.
    scanExtra = {{"claude", AgentEntry{"/new/claude", "claude", ""}}, {"codex", AgentEntry{"/c/codex", "codex", ""}}};
  }
  EXPECT_EQ(d->refreshAgentAvailability(), std::vector<std::string>{"codex"});
  auto table = d->agents();
  EXPECT_EQ(table->at("claude").Path, "/old/claude") << "a provider in the table keeps its entry";
  EXPECT_EQ(table->at("codex").Path, "/c/codex");

  EXPECT_TRUE(d->refreshAgentAvailability().empty());
  // This compares the table pointers, not their contents: a newly published table with equal
  // entries would fail here.
  EXPECT_EQ(d->agents(), table) << "nothing new: nothing published";

  // Missing providers are counted over every watched workspace.
  EXPECT_TRUE(d->providersMissingRuntimes().empty()) << "no workspace watched";
  Watch("ws-a", {RT("c1", "claude")});
  Runtime custom = RT("p1", "codex");
  custom.ProfileID = "prof";
  Watch("ws-b", {RT("c2", "claude"), custom});
  // codex is missing from both workspaces, as ws-b has it only through a custom profile, yet it is
  // listed once.
  EXPECT_EQ(d->providersMissingRuntimes(), std::vector<std::string>{"codex"})
      << "a custom profile's runtime is not a built-in one";
}

// The worker on the fake clock: a DAZ profile without a runtime forces a
// convergence on the first tick that sees it only; a runtime without a
// profile on every tick; a kick always.
TEST_F(DiscoveryTest, WorkerForcesConvergenceOnDazMismatch) {
  struct scenario {
    const char* name;
    bool profile;
    bool dazRuntime;
    // The counts are running totals, not passes per tick: {1, 2, 3} means one pass on each tick,
    // {1, 1, 1} a pass on the first tick only.
    std::vector<int> passesAfterTick;  // detection passes after ticks 1, 2, 3
  };
  // None of the cases leaves a provider missing: the first watches no workspace, the others
  // already have a daz runtime. Every pass during the ticks therefore comes from the mismatch.
  const scenario cases[] = {
      {"profile-without-runtime", true, false, {1, 1, 1}},
      {"runtime-without-profile", false, true, {1, 2, 3}},
      {"no mismatch", true, true, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one daemon, so the workspaces, the index and the profile left by the
    // previous case are cleared first.
    d->workspaces.clear();
    d->runtimeIndex.clear();
    fs::remove_all(dazHome.path() / "profiles");
    if (c.profile) InstallDazProfile();
    Agents({{"daz", "1.0.0"}});
    DazAnswersProbe();
    if (c.dazRuntime) Watch("ws", {RT("z1", "daz")});
    EXPECT_EQ(d->dazRuntimeProfileMismatch(), c.profile == c.dazRuntime ? ""
                                              : c.profile             ? "profile-without-runtime"
                                                                      : "runtime-without-profile");
    {
      std::lock_guard l(scanMu);
      scans = 0;
      detectsAtScan.clear();
    }
    {
      std::lock_guard l(mu);
      detects = 0;
    }
    // Other timers may already be pending. Counting from this baseline lets the test recognise the
    // loop's two tickers and later check that both are gone.
    const size_t timersBefore = fake.PendingTimers();
    auto [ctx, cancel] = WithCancel(Background());
    std::thread worker([&, ctx = ctx] { d->agentDiscoveryLoop(ctx); });
    // Declared after worker, so it is destroyed first: it cancels and joins before the thread's
    // destructor runs, which would terminate the process if the thread were still joinable.
    struct stopWorker {
      CancelFunc cancel;
      std::thread& t;
      ~stopWorker() {
        cancel();
        if (t.joinable()) t.join();
      }
    } stopOnExit{cancel, worker};  // also when an assertion ends the test early
    // The clock may move only once the tickers exist; an advance made before that would not count
    // towards their first tick.
    ASSERT_TRUE(fake.BlockUntil(timersBefore + 2)) << "both tickers armed";
    for (int tick = 1; tick <= 3; ++tick) {
      fake.Advance(kAgentConvergeInterval);
      // Once tick k's scan began its value was taken from the ticker, so
      // the next tick cannot be lost even while this step still runs.
      ASSERT_TRUE(WaitScans(tick));
    }
    // A kick forces a convergence whatever the mismatch.
    ASSERT_TRUE(d->agentDiscoveryKick->try_send(std::monostate{}));
    // The fourth scan shows that the loop took the kick, but its detection pass may still be
    // running. Joining the worker below lets that pass finish before the probes are counted.
    ASSERT_TRUE(WaitScans(4));
    cancel();
    worker.join();
    std::vector<int> passes;
    {
      std::lock_guard l(scanMu);
      // The first entry was recorded before step 1 did anything, so it is dropped. With a profile
      // but no runtime the record is {0, 1, 1, 1}, which leaves {1, 1, 1} for the three ticks.
      passes.assign(detectsAtScan.begin() + 1, detectsAtScan.end());
    }
    EXPECT_EQ(passes, c.passesAfterTick);  // one program: one probe per pass
    EXPECT_EQ(Detects(), c.passesAfterTick.back() + 1) << "the kick's pass";
    EXPECT_EQ(fake.PendingTimers(), timersBefore) << "tickers stopped";
  }
}

// What counts is the version each workspace last sent to the server, held in its builtinVersions.
// A workspace is registered again when its claude entry differs from the detected 2.0.2; one with
// no claude entry, or no map at all, is left alone.
TEST_F(DiscoveryTest, VersionRefresh) {
  Agents({{"claude", "2.0.2"}, {"codex", "1.5.0"}});
  d->refreshAgentVersions(Background());
  EXPECT_EQ(Detects(), 0) << "no version recorded yet: nothing runs";

  d->setAgentVersion("claude", "2.0.1");
  Watch("ws-a", {RT("c1", "claude")});
  Watch("ws-b", {RT("c2", "claude")});
  Watch("ws-c", {RT("c3", "claude")});
  Watch("ws-d", {});
  d->workspaces["ws-a"]->builtinVersions = std::map<std::string, std::string>{{"claude", "2.0.1"}};
  d->workspaces["ws-b"]->builtinVersions = std::map<std::string, std::string>{{"claude", ""}, {"codex", "1.5.0"}};
  // ws-c never sent claude's version; ws-d never registered built-ins.
  d->workspaces["ws-c"]->builtinVersions = std::map<std::string, std::string>{{"codex", "1.5.0"}};
  // The workspace id in the request body picks the answer, so ws-a fails while ws-b succeeds
  // within the same refresh.
  server.RouteFunc("POST", "/api/daemon/register", [](const test::RecordedRequest& req) {
    if (req.body.find("\"ws-a\"") != std::string::npos) return FakeResponse::Json(500, "{}");
    return FakeResponse::Json(200, R"({"runtimes":[{"id":"c2","name":"n","provider":"claude","status":"online"}]})");
  });

  d->refreshAgentVersions(Background());
  auto log = capture->Find("agent CLI version not yet on the server; refreshing registration without a restart");
  ASSERT_TRUE(log);
  // One item for each distinct change: ws-a goes from 2.0.1 to 2.0.2, while ws-b has no old
  // version to show.
  EXPECT_EQ(log->Find("versions")->Text(), "[claude 2.0.1 -> 2.0.2 claude 2.0.2]");
  EXPECT_EQ(log->Find("workspace_ids")->Text(), "[ws-a ws-b]");
  auto regs = server.RequestsTo("/api/daemon/register");
  // The failure for ws-a comes first and does not keep ws-b from being registered.
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_NE(regs[0].body.find("\"ws-a\""), std::string::npos);
  EXPECT_NE(regs[1].body.find("\"ws-b\""), std::string::npos);
  auto failed = capture->Find("re-register after agent CLI version change failed; will retry");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Find("workspace_id")->Text(), "ws-a");
  EXPECT_EQ(d->workspaces["ws-b"]->builtinVersions->at("claude"), "2.0.2");

  // The next tick retries only the workspace whose registration failed.
  server.ClearRequests();
  // Without this, the log lookup below could match the first refresh's record and pass even if the
  // second had logged nothing.
  capture->Clear();
  // The failed registration left ws-a's entry at 2.0.1, so it still differs; ws-b's entry moved to
  // 2.0.2 and no longer does.
  d->refreshAgentVersions(Background());
  regs = server.RequestsTo("/api/daemon/register");
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_NE(regs[0].body.find("\"ws-a\""), std::string::npos);
  log = capture->Find("agent CLI version not yet on the server; refreshing registration without a restart");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->Find("versions")->Text(), "[claude 2.0.1 -> 2.0.2]");
}

// A demotion takes a provider's built-in runtimes out of every workspace, records the verdict and
// tells the server, but changes nothing while a task is active.
TEST_F(DiscoveryTest, Demotion) {
  server.Route("POST", "/api/daemon/deregister", FakeResponse::Json(200, "{}"));
  Runtime custom = RT("p1", "claude");
  custom.ProfileID = "prof";
  Watch("ws-b", {RT("c2", "claude")});
  Watch("ws-a", {RT("c1", "claude"), custom, RT("x1", "codex"), RT("gone", "claude")});
  d->runtimeIndex.erase("gone");  // listed but not indexed: stays
  d->workspaces["ws-a"]->builtinVersions = std::map<std::string, std::string>{{"claude", "2"}, {"codex", "1"}};
  const RuntimeOfflineReason notExec{"not_executable", "bad format", std::nullopt, false};
  // claude's verdict carries an offline reason for the server. kimi's has none, and no workspace
  // holds a kimi runtime.
  const std::map<std::string, runtimeVerdict> verdicts = {{"claude", {"agent CLI is not executable", notExec}},
                                                          {"kimi", {"too old", std::nullopt}}};

  // A task in flight defers everything.
  d->activeTasks = 1;
  d->demoteUnusableRuntimes(Background(), verdicts);
  auto deferred = capture->Find("defer runtime demotion: task or claim in flight");
  ASSERT_TRUE(deferred);
  EXPECT_EQ(deferred->Find("providers")->Text(), "[claude kimi]");
  EXPECT_EQ(d->workspaces["ws-a"]->runtimeIDs.size(), 4u);
  EXPECT_TRUE(d->demotedProviders.empty());
  EXPECT_EQ(d->demotionSeq, 0u);
  EXPECT_TRUE(server.RequestsTo("/api/daemon/deregister").empty());

  d->activeTasks = 0;
  // The subscription must exist before the demotion, so that the change it announces arrives on
  // this channel.
  auto [changes, unsubscribe] = d->runtimeSet->Subscribe();
  d->demoteUnusableRuntimes(Background(), verdicts);
  // Only c1 goes: p1 belongs to a custom profile, x1 is codex, which has no verdict, and gone is
  // not in the index.
  EXPECT_EQ(d->workspaces["ws-a"]->runtimeIDs, (std::vector<std::string>{"p1", "x1", "gone"}));
  EXPECT_TRUE(d->workspaces["ws-b"]->runtimeIDs.empty());
  EXPECT_FALSE(d->runtimeIndex.contains("c1"));
  EXPECT_FALSE(d->runtimeIndex.contains("c2"));
  EXPECT_TRUE(d->runtimeIndex.contains("p1"));
  EXPECT_EQ(*d->workspaces["ws-a"]->builtinVersions, (std::map<std::string, std::string>{{"codex", "1"}}));
  EXPECT_EQ(d->demotionSeq, 1u);
  ASSERT_TRUE(d->demotedProviders.contains("kimi")) << "a provider without runtimes still gets its record";
  // One demotion raises the sequence once, however many providers it covers, and stamps that
  // number on their records.
  EXPECT_EQ(d->demotedProviders["kimi"].seq, 1u);
  EXPECT_EQ(d->demotedProviders["claude"].evidence, "agent CLI is not executable");
  auto warn = capture->Find("agent CLI is no longer usable on this machine; taking its runtimes offline");
  ASSERT_TRUE(warn);
  // The warning covers only providers that lost runtimes, so kimi is absent although it got a
  // record.
  EXPECT_EQ(warn->Find("providers")->Text(), "map[claude:agent CLI is not executable]");
  EXPECT_EQ(warn->Find("runtime_ids")->Text(), "[c1 c2]");
  // One deregistration per workspace, ascending, each with the offline
  // reasons of the whole demotion.
  const std::string reasons =
      R"("offline_reasons":{"c1":{"code":"not_executable","detail":"bad format"},)"
      R"("c2":{"code":"not_executable","detail":"bad format"}}})";
  EXPECT_EQ(Bodies("/api/daemon/deregister"), (std::vector<std::string>{R"({"runtime_ids":["c1"],)" + reasons,
                                                                         R"({"runtime_ids":["c2"],)" + reasons}));
  EXPECT_TRUE(changes->try_recv()) << "the watcher was told";
  // A successful try leaves the barrier held by the test, so it has to be released right after.
  EXPECT_TRUE(d->trySetClaimBarrier()) << "the barrier was released";
  d->releaseClaimBarrier();
  unsubscribe();

  // A later register answer naming kimi brings no runtime back.
  RegisterResponse answer;
  answer.Runtimes = {Runtime{"k9", "n", "kimi", "online", ""}};
  auto merged = d->mergeBuiltinRegisterResponse("ws-a", answer);
  // kimi's demotion record makes the merge report k9 as revived instead of adding it to the
  // workspace.
  EXPECT_EQ(merged.revived, std::vector<std::string>{"k9"});
}

// Demoting daz while its profile is being installed records a wait for each runtime taken offline.
// Withdrawing the waits sends a second deregistration whose reason asks for an install by hand,
// but only for runtimes the daemon has not tracked again since.
TEST_F(DiscoveryTest, DazInstallWaitsAreWithdrawnFromUntrackedRuntimesOnly) {
  server.Route("POST", "/api/daemon/deregister", FakeResponse::Json(200, "{}"));
  Watch("ws-b", {RT("z2", "daz")});
  Watch("ws-a", {RT("z1", "daz"), RT("z3", "daz")});
  RuntimeOfflineReason installing{"daz_profile", "installing now", agent::ExecFormatRepair{"pkg", "", ""}, true};
  d->demoteUnusableRuntimes(Background(), {{"daz", {"profile missing", installing}}});
  ASSERT_EQ(d->dazInstallWaits.size(), 3u);
  EXPECT_FALSE(d->dazRuntimeRegistered());

  // z3 was registered again meanwhile.
  Watch("ws-c", {RT("z3", "daz")});
  server.ClearRequests();
  d->withdrawDazInstallWait(Background());
  // The wait for z3 is dropped as well, although no request is sent for it.
  EXPECT_TRUE(d->dazInstallWaits.empty());
  const std::string handDetail =
      R"({"code":"daz_profile","detail":"the Tevalon runtime profile is not installed; the automatic install )"
      R"(failed, so it has to be installed by hand","repair":{"package":"pkg"}})";
  // Each request carries only its own runtime's reason, unlike a demotion, which repeats the
  // reasons of all its runtimes in every request.
  EXPECT_EQ(Bodies("/api/daemon/deregister"),
            (std::vector<std::string>{R"({"runtime_ids":["z1"],"offline_reasons":{"z1":)" + handDetail + "}}",
                                      R"({"runtime_ids":["z2"],"offline_reasons":{"z2":)" + handDetail + "}}"}));

  server.ClearRequests();
  d->withdrawDazInstallWait(Background());
  EXPECT_TRUE(Bodies("/api/daemon/deregister").empty()) << "the waits were taken";
}

// A convergence demotes a DAZ verdict at once but leaves other verdicts to
// the version refresh, and registers every workspace lacking a usable
// provider.
TEST_F(DiscoveryTest, ConvergenceRegistersNewlyUsableAndDemotesOnlyDaz) {
  server.Route("POST", "/api/daemon/deregister", FakeResponse::Json(200, "{}"));
  RegisterAnswers(200, kClaudeRuntime);
  Agents({{"claude", "2.0.0"}, {"daz", "0.1.0"}, {"kimi", "0.1.0"}});
  // ws-b lacks claude, the one usable provider here, while ws-a already has it, so only ws-b needs
  // a registration.
  Watch("ws-b", {RT("z1", "daz"), RT("k1", "kimi")});
  Watch("ws-a", {RT("c0", "claude")});
  auto [changes, unsubscribe] = d->runtimeSet->Subscribe();

  d->convergeRuntimeRegistrations(Background());
  // z1 is demoted, k1 stays in spite of kimi's verdict, and a1 from the register answer is
  // appended.
  EXPECT_EQ(d->workspaces["ws-b"]->runtimeIDs, (std::vector<std::string>{"k1", "a1"}));
  EXPECT_EQ(d->workspaces["ws-a"]->runtimeIDs, std::vector<std::string>{"c0"});
  auto regs = server.RequestsTo("/api/daemon/register");
  ASSERT_EQ(regs.size(), 1u) << "ws-a has every usable provider";
  EXPECT_NE(regs[0].body.find("\"ws-b\""), std::string::npos);
  EXPECT_TRUE(d->demotedProviders.contains("daz"));
  EXPECT_FALSE(d->demotedProviders.contains("kimi"));
  auto added = capture->Find("registered runtime for newly installed agent CLI");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->Find("providers")->Text(), "[claude]");
  EXPECT_TRUE(changes->try_recv());
  unsubscribe();
}

// The snapshot is an optional, so a caller can tell that nothing was recorded. Comparing it
// directly with a map also fails when it holds no value.
TEST_F(DiscoveryTest, SkippedAgentsSnapshot) {
  EXPECT_FALSE(d->skippedAgentsSnapshot().has_value()) << "none, not an empty map";
  d->setSkippedAgents({{"kimi", "too old"}});
  EXPECT_EQ(d->skippedAgentsSnapshot(), (std::map<std::string, std::string>{{"kimi", "too old"}}));
}

}  // namespace
}  // namespace discovery_test
}  // namespace kelm::daemon
