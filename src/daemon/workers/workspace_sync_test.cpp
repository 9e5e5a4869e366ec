/*
 * Tests workspace sync at three levels: the wait arithmetic alone, single passes of
 * syncWorkspacesFromAPI run on the test's own thread, and the whole loop on a second thread. A
 * fake HTTP server supplies the workspace list and the register answers, a recording repository
 * cache stands in for git, and log records are captured so that steps without other traces can be
 * counted. The loop tests run on a fake clock and treat a re-armed timer as the sign that a pass
 * has ended, so they wait for that before they look at the requests or advance the time.
 */
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/operations.h"
#include "daemon/test_env.h"
#include "support/fake_server.h"
#include "support/recording_repo_cache.h"
#include "support/local_checks.h"

namespace kelm::daemon {
namespace workspace_sync_test {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;

// The cap depends on the base: 30 s stops at 300 s, the other bases at 1800 s. From 30 s the wait
// doubles to 240 s, and as that is at least half the cap, the next step goes straight to 300 s. A
// base of 1800 s already equals its cap and does not grow.
TEST(WorkspaceSyncBackoffTest, DoublesUpToTheCap) {
  struct Case {
    int base;
    std::vector<int> bySeconds;  // 0, 1, 2, 3, 4, 5 failures
  };
  for (const Case& c : {Case{30, {30, 60, 120, 240, 300, 300}}, Case{300, {300, 600, 1200, 1800, 1800, 1800}},
                        Case{1800, {1800, 1800, 1800, 1800, 1800, 1800}}}) {
    for (int failures = 0; failures < 6; ++failures) {
      EXPECT_EQ(workspaceSyncBackoff(std::chrono::seconds(c.base), failures),
                std::chrono::seconds(c.bySeconds[failures]))
          << c.base << "s after " << failures;
    }
  }
  // The doubling ends as soon as the cap is reached, so a very large failure count neither
  // overflows nor loops a thousand times.
  EXPECT_EQ(workspaceSyncBackoff(30s, 1000), 300s);
}

TEST(JitterDurationTest, StaysWithinAFifth) {
  // Collects the distinct results, because staying within 80 to 120 s would also hold for a
  // function that adds no jitter at all.
  std::set<int64_t> seen;
  for (int i = 0; i < 200; ++i) {
    Duration d = jitterDuration(100s);
    EXPECT_GE(d, 80s);
    EXPECT_LE(d, 120s);
    seen.insert(d.count());
  }
  EXPECT_GT(seen.size(), 1u);  // it does spread
  // Integer division makes a fifth of 4 zero, so there is no room to spread and the value comes
  // back unchanged.
  EXPECT_EQ(jitterDuration(Duration(4)), Duration(4));  // a fifth of zero
  EXPECT_EQ(jitterDuration(Duration(0)), Duration(0));
}

// A fake clock that also records every timer armed on it, except the
// listing's 15 s and the profile fetch's 30 s limits, so a test can wait for
// the sync loop to re-arm its timer (a jittered wait is never exactly one
// of those in practice: it is drawn in nanoseconds).
class RecordingClock : public FakeClock {
 public:
  std::uint64_t ScheduleAfter(Duration d, std::function<void()> fn) override {
    // Recorded once queued, so a waiter may advance to it at once.
    const std::uint64_t id = FakeClock::ScheduleAfter(d, std::move(fn));
    // Skipping these two limits keeps the indexes of armed in step with the loop's own waits:
    // entry 0 is the first wait, and entry n the one armed after the n-th pass.
    if (d != 15s && d != 30s) {
      std::lock_guard l(mu);
      armed.push_back(d);
      cv.notify_all();
    }
    return id;
  }
  // The n-th recorded duration (0-based), waiting for it in real time.
  std::optional<Duration> WaitArmed(size_t n) {
    std::unique_lock l(mu);
    // The predicate is checked before waiting, so a timer armed earlier is returned at once.
    // nullopt means that nothing was armed within the hang guard. Entries are only appended, so an
    // index keeps its meaning.
    if (!cv.wait_for(l, kelm::test::kHangGuard, [&] { return armed.size() > n; })) return std::nullopt;
    return armed[n];
  }
  size_t ArmedCount() {
    std::lock_guard l(mu);
    return armed.size();
  }

 private:
  // Guards armed, which the loop's thread appends to while the test's thread reads it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Duration> armed;
};

// A daemon wired to the fake server, clock and repository cache, with one agent, claude, whose
// program is never started because the operations that would touch it are replaced.
class WorkspaceSyncTest : public testing::DaemonEnvTest {
 protected:
  void SetUp() override {
    // Taken before any operation is replaced, so that TearDown can put the real ones back for
    // tests that run later.
    saved = ops();
    SetEnv("SHELL", "");
    ops().loginShellResolve = [](const std::vector<std::string>&) { return std::map<std::string, std::string>{}; };
    ops().launchPath = [](const std::string& path) -> Result<std::string> { return path; };
    ops().detectVersion = [](const Context&, const agent::Command&) -> Result<std::string> {
      return std::string("2.0.0");
    };
    ops().checkMinVersion = [](std::string_view, const std::string&) -> Error { return Error(); };
    Config cfg;
    cfg.ServerBaseURL = server.URL();
    cfg.DeviceName = "box";
    d = New(cfg, Logger(capture), clock);
    // Registrations bring repositories: their mirror syncs must never reach
    // a real git.
    d->repoCache = repos;
    d->client->SetToken("t");
    d->publishAgents(AgentTable{{"claude", AgentEntry{"/opt/agents/claude", "claude", ""}}});
    d->resolvedPaths["claude"] = {"/opt/agents/claude", ""};
    // No profiles anywhere unless a test says otherwise.
    server.RoutePrefix("GET", "/api/daemon/workspaces/", [](const test::RecordedRequest&) {
      return FakeResponse::Json(200, R"({"runtime_profiles":[]})");
    });
    server.RoutePrefix("POST", "/api/daemon/runtimes/", [](const test::RecordedRequest&) {
      return FakeResponse::Json(200, "{}");
    });
    server.Route("POST", "/api/daemon/deregister", FakeResponse::Json(200, "{}"));
  }
  void TearDown() override { ops() = saved; }

  // Sets the answer to the listing. A later call replaces the earlier one, which tests use to
  // change the server's list between passes.
  void List(const std::string& json) { server.Route("GET", "/api/daemon/workspaces", FakeResponse::Json(200, json)); }
  // A register answer giving each workspace one claude runtime "rt-<ws>".
  void RegisterAnswersByWorkspace(int failFirst = 0) {
    // Held by shared_ptr because the handler keeps counting after this function has returned.
    auto calls = std::make_shared<int>(0);
    server.RouteFunc("POST", "/api/daemon/register", [calls, failFirst](const test::RecordedRequest& r) {
      // The first failFirst requests are refused whatever workspace they name. With 1, the first
      // call compares 0 < 1 and fails, and the second compares 1 < 1 and is answered.
      if ((*calls)++ < failFirst) return FakeResponse::Text(400, "bad workspace");
      std::string ws = nlohmann::json::parse(r.body)["workspace_id"];
      return FakeResponse::Json(200, R"({"runtimes":[{"id":"rt-)" + ws + R"(","name":"n","provider":"claude",)"
                                         R"("status":"online"}],"repos":[{"url":"https://git.example/a.git"}],)"
                                         R"("repos_version":"v1"})");
    });
  }
  // Puts a workspace into the daemon as if an earlier pass had registered it. It takes no lock, so
  // it must run before a loop thread starts.
  void Watch(const std::string& ws, const std::vector<std::string>& ids) {
    auto state = std::make_shared<workspaceState>();
    state->workspaceID = ws;
    state->runtimeIDs = ids;
    // The same signature a registration without profiles leaves behind, so the workspace does not
    // look as if its profiles had changed.
    state->profileSetSig = "0";
    // The index is filled along with the workspace's list, because dropping a workspace erases its
    // runtimes from the index by these ids.
    for (const auto& id : ids) d->runtimeIndex[id] = Runtime{id, "n", "claude", "online", ""};
    d->workspaces[ws] = state;
  }

  test::FakeServer server;
  Operations saved;
  RecordingClock clock;
  std::shared_ptr<test::RecordingRepoCache> repos = std::make_shared<test::RecordingRepoCache>();
  std::shared_ptr<CaptureHandler> capture = std::make_shared<CaptureHandler>();
  // Declared last so that this reference is released before the server and the clock the daemon
  // was built with.
  std::shared_ptr<Daemon> d;
};

// Covers the mixed pass: one refused registration must neither stop the others nor fail the pass,
// and the detection result is reused after it.
TEST_F(WorkspaceSyncTest, NewWorkspacesShareOneDetectionEvenAfterAFailedRegistration) {
  // Four entries but three ids. The pass walks them sorted by id, so the single refusal falls on
  // ws-a.
  List(R"([{"id":"ws-a","name":"A"},{"id":"ws-b","name":"B"},{"id":"ws-c","name":"old"},{"id":"ws-c","name":"C"}])");
  RegisterAnswersByWorkspace(/*failFirst=*/1);
  // Subscribed before the pass, so its notification is waiting in the queue when it is checked
  // further down.
  auto [changes, unsubscribe] = d->runtimeSet->Subscribe();

  ASSERT_TRUE(d->syncWorkspacesFromAPI(Background(), false));

  // Only one agent is published, so one such record stands for one detection.
  EXPECT_EQ(capture->Count("agent version detected"), 1u);
  EXPECT_EQ(server.RequestsTo("/api/daemon/register").size(), 3u);
  // The failed one stays unwatched; the others are watched and indexed.
  EXPECT_FALSE(d->workspaces.contains("ws-a"));
  ASSERT_TRUE(d->workspaces.contains("ws-c"));
  const auto& c = *d->workspaces["ws-c"];
  EXPECT_EQ(c.runtimeIDs, std::vector<std::string>{"rt-ws-c"});
  EXPECT_EQ(c.reposVersion, "v1");
  EXPECT_EQ(c.allowedRepoURLs, std::set<std::string>{"https://git.example/a.git"});
  EXPECT_EQ(c.profileSetSig, "0");
  EXPECT_EQ(c.builtinVersions, (std::map<std::string, std::string>{{"claude", "2.0.0"}}));
  EXPECT_EQ(d->allRuntimeIDs(), (std::vector<std::string>{"rt-ws-b", "rt-ws-c"}));
  // Orphans recovered once per registered runtime.
  EXPECT_EQ(server.RequestsTo("/api/daemon/runtimes/rt-ws-b/recover-orphans").size(), 1u);
  EXPECT_EQ(server.RequestsTo("/api/daemon/runtimes/rt-ws-c/recover-orphans").size(), 1u);
  EXPECT_EQ(capture->Count("failed to register runtimes"), 1u);
  std::vector<std::string> names;
  for (const auto& r : capture->Records()) {
    if (r.message == "watching workspace") names.push_back(r.Find("name")->Text());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"B", "C"}));  // a repeated id keeps its last name
  EXPECT_TRUE(changes->try_recv().has_value());
  unsubscribe();

  // The next pass retries only the failed workspace, with a new detection.
  ASSERT_TRUE(d->syncWorkspacesFromAPI(Background(), false));
  // The detection result lives only as long as a pass, so the retry of ws-a detects again. Only
  // that workspace registers, which raises the total from 3 requests to 4.
  EXPECT_EQ(capture->Count("agent version detected"), 2u);
  EXPECT_EQ(server.RequestsTo("/api/daemon/register").size(), 4u);
  EXPECT_TRUE(d->workspaces.contains("ws-a"));
}

TEST_F(WorkspaceSyncTest, NewWorkspaceMirrorsItsRepositoriesInTheBackground) {
  List(R"([{"id":"ws-a","name":"A"}])");
  RegisterAnswersByWorkspace();
  ASSERT_TRUE(d->syncWorkspacesFromAPI(Background(), false));
  // The mirror sync runs on beyond the pass, so reading the recorded syncs without this wait could
  // find none.
  ASSERT_TRUE(repos->WaitSyncs(1));
  auto syncs = repos->Syncs();
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(syncs[0].workspaceID, "ws-a");
  EXPECT_EQ(syncs[0].urls, std::vector<std::string>{"https://git.example/a.git"});
}

// Calls the mirror sync directly rather than through a pass, so each outcome can be read as soon
// as the call returns.
TEST_F(WorkspaceSyncTest, MirrorSyncOutcomeIsRememberedPerWorkspace) {
  Watch("ws-1", {"rt-1"});
  Watch("ws-2", {"rt-2"});
  const std::vector<RepoData> list{{"https://git.example/a.git", "", "main"}, {"https://git.example/b.git", "", ""}};

  repos->syncError = Error::New("clone https://git.example/b.git: exit status 128");
  d->syncWorkspaceReposContext(Background(), "ws-1", list);
  ASSERT_EQ(repos->Syncs().size(), 1u);
  EXPECT_EQ(repos->Syncs()[0].urls, (std::vector<std::string>{"https://git.example/a.git", "https://git.example/b.git"}));
  EXPECT_EQ(d->workspaceLastRepoSyncErr("ws-1"), "clone https://git.example/b.git: exit status 128");
  EXPECT_EQ(d->workspaceLastRepoSyncErr("ws-2"), "");  // another workspace keeps its own
  ASSERT_EQ(capture->Count("repo cache sync failed"), 1u);

  // An untracked workspace is synced but has nowhere to remember the
  // outcome; it must not appear as tracked.
  d->syncWorkspaceReposContext(Background(), "ws-gone", list);
  EXPECT_FALSE(d->workspaces.contains("ws-gone"));
  EXPECT_EQ(d->workspaceLastRepoSyncErr("ws-gone"), "");

  repos->syncError = Error();
  d->syncWorkspaceReposContext(Background(), "ws-1", list);
  // A successful sync clears the remembered error instead of leaving the old one in place.
  EXPECT_EQ(d->workspaceLastRepoSyncErr("ws-1"), "");
  // The two failures are the ones for ws-1 and ws-gone; the success added no record.
  EXPECT_EQ(capture->Count("repo cache sync failed"), 2u);

  // Without a cache nothing is asked and nothing recorded.
  d->setWorkspaceRepoSyncError("ws-1", "earlier");
  d->repoCache = nullptr;
  d->syncWorkspaceReposContext(Background(), "ws-1", list);
  EXPECT_EQ(d->workspaceLastRepoSyncErr("ws-1"), "earlier");
  // ws-1, ws-gone and ws-1 again. The last call ran without a cache and so added nothing.
  EXPECT_EQ(repos->Syncs().size(), 3u);
}

// Dropping a workspace is purely local: its runtimes leave the daemon's tables and subscribers are
// told, but the server gets no request about them.
TEST_F(WorkspaceSyncTest, VanishedWorkspaceIsDroppedAndAnEmptyListSucceeds) {
  Watch("ws-1", {"rt-1", "rt-2"});
  Watch("ws-2", {"rt-3"});
  List(R"([{"id":"ws-2","name":"two"}])");
  auto [changes, unsubscribe] = d->runtimeSet->Subscribe();

  ASSERT_TRUE(d->syncWorkspacesFromAPI(Background(), false));
  EXPECT_FALSE(d->workspaces.contains("ws-1"));
  EXPECT_EQ(d->allRuntimeIDs(), std::vector<std::string>{"rt-3"});
  EXPECT_TRUE(changes->try_recv().has_value());
  // A still listed workspace with runtimes is left alone; nothing is sent
  // for the dropped runtimes.
  EXPECT_TRUE(server.RequestsTo("/api/daemon/register").empty());
  EXPECT_TRUE(server.RequestsTo("/api/daemon/deregister").empty());
  // ws-2 still has a runtime and the server answered the current listing endpoint, so the long
  // base applies.
  EXPECT_EQ(d->workspaceSyncBaseInterval(), 1800s);

  List("[]");
  // No runtime is left and none was registered, which would normally fail the pass; an empty
  // server list is the exception, as there was nothing to register.
  ASSERT_TRUE(d->syncWorkspacesFromAPI(Background(), false));
  EXPECT_TRUE(d->allRuntimeIDs().empty());
  // Without any runtime the base falls back to the short wait.
  EXPECT_EQ(d->workspaceSyncBaseInterval(), 30s);
  EXPECT_EQ(capture->Count("agent version detected"), 0u);
  unsubscribe();
}

// Separates the failures of the listing from the one where the list arrives but no workspace can
// be registered.
TEST_F(WorkspaceSyncTest, FailedPasses) {
  struct Case {
    std::string name;
    FakeResponse list;
    std::string want;
  };
  server.Route("POST", "/api/daemon/register", FakeResponse::Text(400, "no"));
  // The second case answers with an object where an array is expected. The third has no names, and
  // its 2 counts the listed entries.
  for (const auto& c : {Case{"refused list", FakeResponse::Text(403, "forbidden"), "list workspaces: "},
                        Case{"undecodable list", FakeResponse::Json(200, R"({"id":"x"})"), "list workspaces: "},
                        Case{"nothing registered", FakeResponse::Json(200, R"([{"id":"ws-1"},{"id":"ws-2"}])"),
                             "failed to register runtimes for any of the 2 workspace(s)"}}) {
    SCOPED_TRACE(c.name);
    server.Route("GET", "/api/daemon/workspaces", c.list);
    auto st = d->syncWorkspacesFromAPI(Background(), false);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with(c.want)) << st.error().Message();
    // Only the last case may match this error, so a caller can tell it from a failed listing even
    // though its text has been extended.
    EXPECT_EQ(Is(st.error(), errFailedToRegisterRuntimes()), c.name == "nothing registered");
    EXPECT_TRUE(d->workspaces.empty());
  }
}

// The server may answer a registration with a runtime whose provider this daemon has demoted. Such
// a runtime is sent back as offline with the demotion's reason and is kept out of both the
// workspace and the index.
TEST_F(WorkspaceSyncTest, RevivedRuntimeOfADemotedProviderIsNotWatched) {
  RuntimeOfflineReason reason{"not_executable", "wrong format", std::nullopt, false};
  d->demotedProviders["codex"] = demotionRecord{"bad binary", reason, 0};
  List(R"([{"id":"ws-1","name":"one"}])");
  server.Route("POST", "/api/daemon/register",
               FakeResponse::Json(200, R"({"runtimes":[{"id":"rt-claude","name":"n","provider":"claude","status":"online"},)"
                                       R"({"id":"rt-codex","name":"n","provider":"codex","status":"online"}]})"));

  ASSERT_TRUE(d->syncWorkspacesFromAPI(Background(), false));

  EXPECT_EQ(d->workspaces["ws-1"]->runtimeIDs, std::vector<std::string>{"rt-claude"});
  EXPECT_FALSE(d->runtimeIndex.contains("rt-codex"));
  auto dereg = server.RequestsTo("/api/daemon/deregister");
  ASSERT_EQ(dereg.size(), 1u);
  // Compared as exact text: the unset and false parts of the reason do not appear.
  EXPECT_EQ(dereg[0].body, R"({"runtime_ids":["rt-codex"],"offline_reasons":{"rt-codex":{"code":"not_executable",)"
                           R"("detail":"wrong format"}}})");
  // Orphans are recovered only for the runtimes that were committed, and rt-codex is not among
  // them.
  EXPECT_TRUE(server.RequestsTo("/api/daemon/runtimes/rt-codex/recover-orphans").empty());
}

// A workspace that is already watched skips the path for new ones, so an empty runtime list has to
// trigger registration by itself. The log record shows that this branch ran, and ran once.
TEST_F(WorkspaceSyncTest, WatchedWorkspaceWithoutRuntimesIsRegisteredAgain) {
  Watch("ws-1", {});
  List(R"([{"id":"ws-1","name":"one"}])");
  RegisterAnswersByWorkspace();
  ASSERT_TRUE(d->syncWorkspacesFromAPI(Background(), false));
  EXPECT_EQ(d->workspaces["ws-1"]->runtimeIDs, std::vector<std::string>{"rt-ws-1"});
  EXPECT_EQ(capture->Count("workspace has no runtimes; retrying registration"), 1u);
}

// The loop on the fake clock. Passes fail (the list is refused) until a
// test says otherwise.
class WorkspaceSyncLoopTest : public WorkspaceSyncTest {
 protected:
  void Start() {
    auto [c, cancel] = WithCancel(Background());
    stop = cancel;
    // The init-capture copies the context into the thread's function, because the local one ends
    // with Start.
    loop = std::thread([this, c = c] { d->workspaceSyncLoop(c); });
  }
  void TearDown() override {
    // Cancelling comes first, as the loop returns only when its context ends and the join would
    // otherwise hang. The base class restores the operations after the join, so the loop does not
    // see them change. Both checks allow for a test that never called Start.
    if (stop) stop();
    if (loop.joinable()) loop.join();
    WorkspaceSyncTest::TearDown();
  }
  // Fires the n-th armed timer once it is armed; returns its duration.
  Duration FireArmed(size_t n) {
    auto d = clock.WaitArmed(n);
    EXPECT_TRUE(d.has_value());
    // The clock must have moved by exactly the recorded wait, which shows that the loop's timer
    // was the next one due. Timers are therefore to be fired in order, each n once.
    EXPECT_EQ(clock.AdvanceToNext(), d.value_or(Duration(0)));
    return d.value_or(Duration(0));
  }

  CancelFunc stop;
  std::thread loop;
};

TEST_F(WorkspaceSyncLoopTest, FailedPassesBackOff) {
  server.Route("GET", "/api/daemon/workspaces", FakeResponse::Text(500, "down"));
  Start();
  std::vector<Duration> waits;
  // The first wait is armed before any pass has run, so these six belong to 0 to 5 failures.
  for (size_t i = 0; i < 6; ++i) waits.push_back(FireArmed(i));
  // 30 s, then after 1..5 failures 60, 120, 240, 300, 300 s, each +-20 %.
  const std::vector<std::pair<Duration, Duration>> want = {{24s, 36s},   {48s, 72s},   {96s, 144s},
                                                           {192s, 288s}, {240s, 360s}, {240s, 360s}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_GE(waits[i], want[i].first) << i;
    EXPECT_LE(waits[i], want[i].second) << i;
  }
  // The sixth failure keeps the cap; a success then resets the wait.
  auto sixth = clock.WaitArmed(6);
  ASSERT_TRUE(sixth.has_value());
  EXPECT_GE(*sixth, 240s);
  EXPECT_LE(*sixth, 360s);
  // Timer 6 is armed, so the loop is waiting between passes and the new answer applies to the
  // whole next one. An empty list counts as success, which sets the failure count back to 0.
  List("[]");
  FireArmed(6);
  auto next = clock.WaitArmed(7);
  ASSERT_TRUE(next.has_value());
  EXPECT_GE(*next, 24s);
  EXPECT_LE(*next, 36s);
}

TEST_F(WorkspaceSyncLoopTest, ChangeSignalAndReconcileEachRunAPass) {
  Watch("ws-1", {"rt-1"});
  List(R"([{"id":"ws-1","name":"one"}])");
  Start();
  // Fixes the first wait as entry 0, so that entry 1 can only come from the pass the signal
  // starts.
  ASSERT_TRUE(clock.WaitArmed(0));

  d->workspaceChanges->signal();
  ASSERT_TRUE(clock.WaitArmed(1));  // the pass re-armed the timer
  // The clock is not advanced in this test, so the timer cannot fire and the pass must have come
  // from the signal.
  EXPECT_EQ(server.RequestsTo("/api/daemon/workspaces").size(), 1u);
  // A change signal refreshes the settings but asks for no profiles; that is left to the reconcile
  // below.
  EXPECT_TRUE(server.RequestsTo("/api/daemon/workspaces/ws-1/runtime-profiles").empty());

  // The second arming has shown that the loop got through its start, so it already holds the queue
  // that this broadcast closes.
  ASSERT_TRUE(d->reconcile->broadcast());
  ASSERT_TRUE(clock.WaitArmed(2));
  EXPECT_EQ(server.RequestsTo("/api/daemon/workspaces").size(), 2u);
  EXPECT_EQ(server.RequestsTo("/api/daemon/workspaces/ws-1/runtime-profiles").size(), 1u);
  // The loop took a fresh broadcast queue: it does not spin on the old one.
  EXPECT_EQ(clock.ArmedCount(), 3u);
  EXPECT_EQ(server.RequestsTo("/api/daemon/workspaces").size(), 2u);
}

}  // namespace
}  // namespace workspace_sync_test
}  // namespace kelm::daemon
