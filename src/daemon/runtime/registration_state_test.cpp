/*
 * Checks how the daemon's maps of workspaces, runtimes, demotions and claims change under register
 * answers and runtime-gone notices. The tests set up a Daemon by writing its maps directly, call
 * one method and compare the maps, the returned lists and the captured log. Time comes from a fake
 * clock that moves only when a test advances it, so holds and pauses are checked at their exact
 * ends. Where requests matter, a FakeServer records them.
 */
#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/test_env.h"
#include "support/fake_server.h"

namespace kelm::daemon {
namespace registration_state_test {
namespace {

using namespace std::chrono_literals;

// The name is built before provider is moved from: a braced list is evaluated from left to right,
// so the order of the fields matters here.
Runtime RT(std::string id, std::string provider, std::string profile = "") {
  return Runtime{std::move(id), "name-" + provider, std::move(provider), "online", std::move(profile)};
}

// Gives each test its own clock and log capture. The daemon's maps are touched without mu in most
// places, which holds only while no second thread uses the daemon.
class RegistrationStateTest : public testing::DaemonEnvTest {
 protected:
  // The default URL serves tests that never get as far as a request; the others pass the address
  // of their FakeServer.
  std::shared_ptr<Daemon> Make(const std::string& url = "https://api.example.test/") {
    Config cfg;
    cfg.ServerBaseURL = url;
    cfg.Profile = "dev";
    cfg.DaemonID = "0190b7a4-5d2e-7c3a-9f10-2b3c4d5e6f70";
    return New(cfg, Logger(capture), fake);
  }
  // Watches ws with the given runtimes, all indexed.
  static void Watch(Daemon& d, const std::string& ws, const std::vector<Runtime>& runtimes) {
    auto state = std::make_shared<workspaceState>();
    state->workspaceID = ws;
    for (const auto& rt : runtimes) {
      state->runtimeIDs.push_back(rt.ID);
      // List and index are filled together, the state in which the merges leave a workspace.
      d.runtimeIndex[rt.ID] = rt;
    }
    d.workspaces[ws] = state;
  }
  // Compared with sorted lists, so it relies on the index iterating in key order.
  static std::vector<std::string> IndexKeys(const Daemon& d) {
    std::vector<std::string> out;
    for (const auto& [id, rt] : d.runtimeIndex) out.push_back(id);
    return out;
  }
  FakeClock fake;
  std::shared_ptr<CaptureHandler> capture = std::make_shared<CaptureHandler>();
};

// One table over both merges: what a register answer does to the
// workspace's list, the index and the returned lists.
TEST_F(RegistrationStateTest, MergeTable) {
  // One row: the state before, the answer, and what must be left. The meaning of wantFirst and
  // wantSecond depends on builtinOnly, because the two merges return different lists.
  struct Case {
    std::string name;
    bool builtinOnly;
    std::vector<Runtime> previous;
    std::vector<std::string> demoted;
    std::map<std::string, std::string> retained;
    std::vector<Runtime> answer;
    std::vector<std::string> wantIDs;      // the workspace's list afterwards
    std::vector<std::string> wantFirst;    // registered (full) or added (built-in)
    std::vector<std::string> wantSecond;   // deregister (full) or revived (built-in)
    std::vector<std::string> wantIndex;    // every index key afterwards (sorted)
  };
  // In the first row codex is demoted, so the answer's c1 is revived and loses its old index
  // entry, a1 is registered, and g1, absent from the answer, drops: the deregister list is c1, g1.
  // In the second, codex is retained, which saves the built-in r1 but not f1, a codex runtime with
  // a profile. In the fourth, c2 takes the place of c1, and c1 shows up in no returned list.
  const std::vector<Case> cases = {
      {"full: a demoted provider's runtime is revived, listed first to deregister, its old id unindexed",
       false,
       {RT("c1", "codex"), RT("a1", "claude"), RT("g1", "gemini")},
       {"codex"},
       {},
       {RT("a1", "claude"), RT("c1", "codex")},
       {"a1"},
       {"a1"},
       {"c1", "g1"},
       {"a1"}},
      {"full: a retained built-in stays after the registered ids; others and omitted profiles drop",
       false,
       {RT("r1", "codex"), RT("p1", "claude"), RT("g1", "gemini"), RT("f1", "codex", "prof-1")},
       {},
       {{"codex", "not executable"}},
       {RT("n2", "claude", "prof-2"), RT("p1", "claude")},
       {"n2", "p1", "r1"},
       {"n2", "p1"},
       {"g1", "f1"},
       {"n2", "p1", "r1"}},
      {"full: a server that repeats ids, sends an empty one or claims another workspace's id",
       false,
       {RT("a1", "claude")},
       {},
       {},
       {RT("a1", "claude"), RT("a1", "claude"), RT("", "gemini"), RT("x1", "codex")},
       {"a1"},
       {"a1"},
       {},
       {"a1"}},
      {"built-in: a new id of a present provider replaces the old one in place, unlisted for deregistration",
       true,
       {RT("a1", "claude"), RT("c1", "codex"), RT("z1", "claude", "prof-1")},
       {},
       {},
       {RT("c2", "codex"), RT("z9", "codex", "prof-9")},
       {"a1", "c2", "z1"},
       {"c2"},
       {},
       {"a1", "c2", "z1"}},
      {"built-in: a repeated id is re-indexed and nothing is added; a new provider is appended",
       true,
       {RT("a1", "claude")},
       {},
       {},
       {RT("a1", "claude"), RT("g1", "gemini")},
       {"a1", "g1"},
       {"g1"},
       {},
       {"a1", "g1"}},
      {"built-in: a demoted provider's runtime is revived, not indexed",
       true,
       {RT("a1", "claude")},
       {"codex"},
       {},
       {RT("c1", "codex")},
       {"a1"},
       {},
       {"c1"},
       {"a1"}},
      {"built-in: repeated, empty and foreign ids are ignored",
       true,
       {RT("a1", "claude")},
       {},
       {},
       {RT("g1", "gemini"), RT("g1", "gemini"), RT("", "codex"), RT("x1", "codex")},
       {"a1", "g1"},
       {"g1"},
       {},
       {"a1", "g1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new daemon for each row, so no demotion or index entry carries over.
    auto d = Make();
    Watch(*d, "ws", c.previous);
    // Holds x1, which two rows claim in their answers. In the remaining rows it shows that a merge
    // leaves its neighbours alone.
    Watch(*d, "other", {RT("x1", "codex")});
    // The verdict carries no offline reason; reasons have a test of their own further down.
    for (const auto& p : c.demoted) d->demotedProviders[p] = demotionRecord{"too old", std::nullopt, 1};
    RegisterResponse resp;
    resp.Runtimes = c.answer;
    std::vector<std::string> first, second;
    bool tracked;
    if (c.builtinOnly) {
      auto r = d->mergeBuiltinRegisterResponse("ws", resp);
      first = r.added;
      second = r.revived;
      tracked = r.tracked;
    } else {
      // An empty signature, since this table looks only at ids; the signature is checked in the
      // next test.
      auto r = d->applyRegisterResponseInPlace("ws", resp, "", c.retained);
      first = r.registered;
      second = r.deregister;
      tracked = r.tracked;
    }
    EXPECT_TRUE(tracked);
    EXPECT_EQ(d->workspaces["ws"]->runtimeIDs, c.wantIDs);
    EXPECT_EQ(first, c.wantFirst);
    EXPECT_EQ(second, c.wantSecond);
    // The rows name only the ids of "ws", in a readable order, so x1 is added and the list sorted
    // before the comparison.
    std::vector<std::string> wantIndex = c.wantIndex;
    wantIndex.push_back("x1");  // the other workspace's runtime is never touched
    std::sort(wantIndex.begin(), wantIndex.end());
    EXPECT_EQ(IndexKeys(*d), wantIndex);
    EXPECT_EQ(d->workspaces["other"]->runtimeIDs, std::vector<std::string>{"x1"});
    // Every listed id is indexed, and no list holds an id twice.
    for (const auto& [ws, state] : d->workspaces) {
      // A set drops repeated ids, so equal sizes mean the list has none.
      std::set<std::string> uniq(state->runtimeIDs.begin(), state->runtimeIDs.end());
      EXPECT_EQ(uniq.size(), state->runtimeIDs.size()) << ws;
      for (const auto& id : state->runtimeIDs) EXPECT_TRUE(d->runtimeIndex.contains(id)) << id;
    }
  }
}

// Both merges run through the same two answers: the first has a repository but no version tag and
// no settings, the second sets everything.
TEST_F(RegistrationStateTest, MergesKeepRepositoriesSettingsAndSignatureUnlessTheAnswerSetsThem) {
  for (bool builtinOnly : {false, true}) {
    SCOPED_TRACE(builtinOnly ? "built-in" : "full");
    auto d = Make();
    Watch(*d, "ws", {});
    // The reference stays valid across the merges because they change the state in place and do
    // not put a new one into the map.
    auto& ws = *d->workspaces["ws"];
    ws.reposVersion = "v1";
    ws.allowedRepoURLs = {"https://git.example/old"};
    ws.settings = RawJSON{R"({"a":1})"};
    ws.profileSetSig = "sig-1";
    // Hides the different signatures of the two merges. The built-in one takes no profile-set
    // signature, so sig is ignored there.
    auto merge = [&](const RegisterResponse& r, const std::string& sig) {
      if (builtinOnly) return d->mergeBuiltinRegisterResponse("ws", r).tracked;
      return d->applyRegisterResponseInPlace("ws", r, sig, {}).tracked;
    };

    // The repository in this answer must have no effect, because the version tag is empty; the
    // empty settings and signature must keep the old values too.
    EXPECT_TRUE(merge(RegisterResponse{{}, {RepoData{"https://git.example/new"}}, "", {}}, ""));
    EXPECT_EQ(ws.reposVersion, "v1");
    EXPECT_EQ(ws.allowedRepoURLs, std::set<std::string>{"https://git.example/old"});
    EXPECT_EQ(ws.settings.text, R"({"a":1})");
    EXPECT_EQ(ws.profileSetSig, "sig-1");

    // With a version tag the URL set is replaced, not extended, and the repository with an empty
    // URL is left out.
    EXPECT_TRUE(merge(RegisterResponse{{}, {RepoData{"https://git.example/new"}, RepoData{""}}, "v2", RawJSON{"{}"}},
                      "sig-2"));
    EXPECT_EQ(ws.reposVersion, "v2");
    EXPECT_EQ(ws.allowedRepoURLs, std::set<std::string>{"https://git.example/new"});
    EXPECT_EQ(ws.settings.text, "{}");
    // The built-in merge never touches the profile-set signature.
    EXPECT_EQ(ws.profileSetSig, builtinOnly ? "sig-1" : "sig-2");
  }
}

// An answer for a workspace that is no longer in the map must change nothing, though it is well
// formed and would be accepted for a watched one.
TEST_F(RegistrationStateTest, UnwatchedWorkspaceIsLeftAlone) {
  auto d = Make();
  Watch(*d, "ws", {RT("a1", "claude")});
  // Holds a new id and a version tag, so any write made before the workspace check would show.
  RegisterResponse resp{{RT("n1", "claude")}, {}, "v9", {}};
  auto full = d->applyRegisterResponseInPlace("gone", resp, "sig", {});
  auto builtin = d->mergeBuiltinRegisterResponse("gone", resp);
  EXPECT_FALSE(full.tracked);
  EXPECT_TRUE(full.registered.empty() && full.deregister.empty());
  EXPECT_FALSE(builtin.tracked);
  EXPECT_TRUE(builtin.added.empty());
  // Only a1 is left, so n1 was not indexed for a workspace that could not list it.
  EXPECT_EQ(IndexKeys(*d), std::vector<std::string>{"a1"});
  // The lookup must not create an entry, as operator[] on the map would.
  EXPECT_FALSE(d->workspaces.contains("gone"));
}

// The reasons map must exist only when a revived runtime's verdict carries a reason, and then name
// only those runtimes.
TEST_F(RegistrationStateTest, BuiltinMergeReportsOfflineReasonsOfRevivedRuntimes) {
  auto d = Make();
  Watch(*d, "ws", {});
  d->demotedProviders["codex"] = demotionRecord{"exec format", RuntimeOfflineReason{"exec_format", "bad arch"}, 1};
  // A verdict without a reason: its runtime is revived, but adds nothing to the map.
  d->demotedProviders["gemini"] = demotionRecord{"too old", std::nullopt, 2};
  auto r = d->mergeBuiltinRegisterResponse("ws", RegisterResponse{{RT("g1", "gemini")}, {}, "", {}});
  EXPECT_EQ(r.revived, std::vector<std::string>{"g1"});
  EXPECT_FALSE(r.revivedReasons.has_value());
  // Both providers are revived now, yet the map has a single entry, the one for c1.
  r = d->mergeBuiltinRegisterResponse("ws", RegisterResponse{{RT("g1", "gemini"), RT("c1", "codex")}, {}, "", {}});
  ASSERT_TRUE(r.revivedReasons.has_value());
  EXPECT_EQ(r.revivedReasons->size(), 1u);
  EXPECT_EQ(r.revivedReasons->at("c1").Code, "exec_format");
}

// Only built-in versions of providers that are not demoted may be recorded.
TEST_F(RegistrationStateTest, RecordBuiltinVersionsSent) {
  auto d = Make();
  Watch(*d, "ws", {});
  auto& ws = *d->workspaces["ws"];
  // The entry has a profile id, so nothing is left to record and the method returns before it
  // creates the map.
  d->recordBuiltinVersionsSent("ws", {{{"type", "claude"}, {"version", "1.0"}, {"profile_id", "prof"}}});
  EXPECT_FALSE(ws.builtinVersions.has_value());

  d->demotedProviders["codex"] = demotionRecord{"too old", std::nullopt, 1};
  // One entry for each outcome: claude is recorded, codex is skipped as demoted, gemini is skipped
  // for its profile id.
  d->recordBuiltinVersionsSent("ws", {{{"type", "claude"}, {"version", "2.1"}},
                                      {{"type", "codex"}, {"version", "0.1"}},
                                      {{"type", "gemini"}, {"version", "3.0"}, {"profile_id", "prof"}}});
  ASSERT_TRUE(ws.builtinVersions.has_value());
  EXPECT_EQ(*ws.builtinVersions, (std::map<std::string, std::string>{{"claude", "2.1"}}));
}

// Both deregister methods must leave out ids that are in the index again, and a refused request
// must end in a warning.
TEST_F(RegistrationStateTest, DeregistrationsSendOnlyUntrackedIdsAndLogFailures) {
  test::FakeServer server;
  server.Route("POST", "/api/daemon/deregister", test::FakeResponse{.status = 200, .body = "{}"});
  auto d = Make(server.URL());
  // "kept" is indexed, so it stands for a runtime that was registered again before the
  // deregistration went out.
  Watch(*d, "ws", {RT("kept", "claude")});

  d->deregisterRevivedRuntimes(Background(), "ws", {"kept"}, std::nullopt);
  EXPECT_TRUE(server.Requests().empty());  // hosted again: nothing to take offline

  // Has a reason for "kept" as well, to show that the reasons are filtered along with the ids.
  std::map<std::string, RuntimeOfflineReason> reasons{{"c1", {"exec_format", "", {}, false}},
                                                      {"kept", {"other", "", {}, false}}};
  d->deregisterRevivedRuntimes(Background(), "ws", {"kept", "c1"}, reasons);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(server.Requests()[0].body),
            nlohmann::json::parse(R"({"runtime_ids":["c1"],"offline_reasons":{"c1":{"code":"exec_format"}}})"));
  EXPECT_TRUE(capture->Find("register response revived a demoted runtime; taking it offline again"));

  // From here on the same path answers 403, so the next call takes the failure branch.
  server.Route("POST", "/api/daemon/deregister", test::FakeResponse{.status = 403, .body = "{}"});
  d->deregisterDroppedRuntimes(Background(), "ws", {"d1", "kept", "d2"}, std::nullopt, "runtime_gone recovery");
  // One more request than before: the refusal is not followed by a second try.
  ASSERT_EQ(server.Requests().size(), 2u);
  // The order of the remaining ids is kept, and without reasons the body has no offline_reasons
  // field at all.
  EXPECT_EQ(nlohmann::json::parse(server.Requests()[1].body), nlohmann::json::parse(R"({"runtime_ids":["d1","d2"]})"));
  auto rec = capture->Find("deregister of dropped runtimes failed");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Find("reason")->Text(), "runtime_gone recovery");
  EXPECT_EQ(rec->Find("runtime_ids")->Text(), "[d1 d2]");
}

// A workspace with four runtimes, so that several notices can be sent one after another. No agent
// table is published, so a re-registration that gets past the slot check fails, and its warning
// marks the attempt.
class RuntimeGoneTest : public RegistrationStateTest {
 protected:
  void SetUp() override {
    server.Route("POST", "/api/daemon/register", test::FakeResponse{.status = 200, .body = "{}"});
    d = Make(server.URL());
    Watch(*d, "ws", {RT("r1", "claude"), RT("r2", "codex"), RT("r3", "gemini"), RT("r4", "opencode")});
  }
  size_t Coalesced() const { return capture->Count("skip re-register: coalescing with recent attempt"); }
  // Counts failed attempts; in these tests that equals the attempts made, since none can succeed.
  size_t Attempts() const { return capture->Count("re-register after runtime gone failed"); }
  test::FakeServer server;
  std::shared_ptr<Daemon> d;
};

// Neither id is listed anywhere. "nobody" is marked, looked up and unmarked again; the empty id
// returns before a mark is set.
TEST_F(RuntimeGoneTest, UnknownIdOnlyClearsItsMark) {
  d->handleRuntimeGone("nobody");
  d->handleRuntimeGone("");
  EXPECT_TRUE(d->runtimeGoneInflight.empty());
  EXPECT_EQ(d->workspaces["ws"]->runtimeIDs.size(), 4u);
  EXPECT_FALSE(capture->Find("runtime deleted server-side; pruned from local state"));
  // No slot was claimed, so a stray notice cannot delay a real re-registration.
  EXPECT_TRUE(d->reregisterNextAttempt.empty());
  EXPECT_TRUE(server.Requests().empty());
}

// Follows four notices through the time rules: within a claim, at its end, within a failure pause
// and at its end.
TEST_F(RuntimeGoneTest, PrunesAndCoalescesWithAClaimedReregistration) {
  // Gives r1 an acknowledged heartbeat, so the check below can show that pruning forgets it.
  d->recordWSHeartbeatAck("r1");
  auto [sub, unsub] = d->runtimeSet->Subscribe();
  // Claims directly, in place of a registration in progress; the claim holds for 30 s from now.
  ASSERT_TRUE(d->tryClaimRegisterSlot("ws", fake.Now(), fake.Now()));  // a re-registration is running

  // One second before the claim ends, so r1 is pruned but the re-registration is skipped.
  fake.Advance(29s);
  d->handleRuntimeGone("r1");
  EXPECT_EQ(d->workspaces["ws"]->runtimeIDs, (std::vector<std::string>{"r2", "r3", "r4"}));
  EXPECT_FALSE(d->runtimeIndex.contains("r1"));
  EXPECT_FALSE(d->wsHeartbeatRecentlyAcked("r1"));
  // The subscribers are told of the pruning although no registration follows.
  EXPECT_TRUE(sub->try_recv().has_value());
  auto pruned = capture->Find("runtime deleted server-side; pruned from local state");
  ASSERT_TRUE(pruned);
  EXPECT_EQ(pruned->Find("workspace_id")->Text(), "ws");
  EXPECT_EQ(Coalesced(), 1u);
  EXPECT_EQ(Attempts(), 0u);
  EXPECT_TRUE(server.RequestsTo("/api/daemon/register").empty());

  // Past the claim, the next notice tries; it fails (this daemon has no
  // agent program to offer) and pauses the workspace for 60 s from its end.
  fake.Advance(1s);
  // Exactly 30 s after the claim: the end itself is no longer held, so this notice makes an
  // attempt.
  d->handleRuntimeGone("r2");
  EXPECT_EQ(Attempts(), 1u);
  auto failed = capture->Find("re-register after runtime gone failed");
  EXPECT_EQ(failed->Find("error")->Text(), "no agent runtimes could be registered");
  // 59 s into the pause of 60 s: r3 is pruned, but no attempt is made.
  fake.Advance(59s);
  d->handleRuntimeGone("r3");
  EXPECT_EQ(Coalesced(), 2u);
  EXPECT_EQ(Attempts(), 1u);
  fake.Advance(1s);
  // The pause ends exactly now, so the second attempt runs.
  d->handleRuntimeGone("r4");
  EXPECT_EQ(Attempts(), 2u);
  EXPECT_TRUE(d->runtimeGoneInflight.empty());
  unsub();
}

// Passes seenAt and now by hand, so both tests inside tryClaimRegisterSlot can be checked at their
// limits without moving the clock.
TEST_F(RuntimeGoneTest, RegisterSlotRules) {
  const TimePoint t0 = fake.Now();
  // A success absorbs removals seen up to its completion.
  d->recordRegisterCompletion("ws", t0, Error());
  EXPECT_FALSE(d->tryClaimRegisterSlot("ws", t0 - 1ms, t0 + 1s));
  // A removal seen at the very moment of completion counts as covered.
  EXPECT_FALSE(d->tryClaimRegisterSlot("ws", t0, t0 + 1s));
  // Seen 1 ms later, it is not covered. This call also claims the slot, until t0 + 31 s.
  EXPECT_TRUE(d->tryClaimRegisterSlot("ws", t0 + 1ms, t0 + 1s));
  // Claimed: refused until 30 s after the claim, for any removal.
  EXPECT_FALSE(d->tryClaimRegisterSlot("ws", t0 + 2s, t0 + 30s));
  // The earlier claim has just run out, so this one succeeds and sets a new hold, which the
  // failure below replaces.
  EXPECT_TRUE(d->tryClaimRegisterSlot("ws", t0 + 2s, t0 + 31s));
  // A failure pauses 60 s from the completion.
  d->recordRegisterCompletion("ws", t0 + 40s, Errorf("boom"));
  // The pause runs from t0 + 40 s to t0 + 100 s, so one second before its end is still refused.
  EXPECT_FALSE(d->tryClaimRegisterSlot("ws", t0 + 50s, t0 + 99s));
  EXPECT_TRUE(d->tryClaimRegisterSlot("ws", t0 + 50s, t0 + 100s));
  // Another workspace is never held up.
  EXPECT_TRUE(d->tryClaimRegisterSlot("ws-2", t0, t0));
}

// Shows that the mark in runtimeGoneInflight covers the whole handling, the wait for the register
// lock included, and is gone afterwards.
TEST_F(RuntimeGoneTest, ConcurrentNoticesForOneIdAreHandledOnce) {
  // Hold the register lock so the first handler stops inside its
  // re-registration, with its mark set.
  auto lock = d->workspaceRegisterLock("ws");
  lock->lock();
  // Prunes r1, claims the slot and then blocks on the lock held above.
  std::thread first([&] { d->handleRuntimeGone("r1"); });
  // Waits for the log line written after the pruning, which proves that the mark is set. The loop
  // is bounded, so a handler that never gets there fails the test instead of hanging it.
  for (int i = 0; i < 100000 && !capture->Find("runtime deleted server-side; pruned from local state"); ++i) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(capture->Find("runtime deleted server-side; pruned from local state"));
  d->handleRuntimeGone("r1");  // returns at once: the first still owns the id
  {
    std::lock_guard g(d->runtimeGoneMu);
    // The second call must not have cleared the mark that belongs to the first.
    EXPECT_TRUE(d->runtimeGoneInflight.contains("r1"));
  }
  lock->unlock();
  first.join();
  EXPECT_EQ(capture->Count("runtime deleted server-side; pruned from local state"), 1u);
  // The second notice ended at the mark and never reached the slot check, which would have logged
  // a skip.
  EXPECT_EQ(Coalesced(), 0u);
  EXPECT_TRUE(d->runtimeGoneInflight.empty());

  // Once the first handling ended, a new notice for the id is handled.
  {
    std::lock_guard g(d->mu);
    // Puts r1 back into both list and index, as a new registration would, so there is something to
    // prune again.
    d->workspaces["ws"]->runtimeIDs.push_back("r1");
    d->runtimeIndex["r1"] = RT("r1", "claude");
  }
  // The failed first attempt still pauses the workspace, as the clock has not moved, so this
  // notice prunes without registering. The pruning is what counts here.
  d->handleRuntimeGone("r1");
  EXPECT_EQ(capture->Count("runtime deleted server-side; pruned from local state"), 2u);
  EXPECT_FALSE(d->runtimeIndex.contains("r1"));
}

// Recovery is needed only for a watched workspace whose list is empty; an unknown one does not
// count.
TEST_F(RuntimeGoneTest, RecoveryNeedAndUntrackedWorkspace) {
  EXPECT_FALSE(d->workspaceNeedsRuntimeRecovery("ws"));
  EXPECT_FALSE(d->workspaceNeedsRuntimeRecovery("unknown"));
  d->workspaces["ws"]->runtimeIDs.clear();
  EXPECT_TRUE(d->workspaceNeedsRuntimeRecovery("ws"));
  // Fails while registering, as there is no agent to offer, so the merge is not reached.
  auto st = d->reregisterWorkspaceAfterRuntimeGone(Background(), "ws");
  ASSERT_FALSE(st);
  // The error is passed on without a wrapper, so callers can still recognise it.
  EXPECT_TRUE(Is(st.error(), errNoAgentRuntimesRegistered())) << st.error().Message();
}

// A verdict must last for the whole grace before it is confirmed, counted from its first sighting.
TEST_F(RegistrationStateTest, Condemnation) {
  auto d = Make();
  const TimePoint t0 = fake.Now();
  EXPECT_FALSE(d->confirmCondemned(3, "codex", t0));
  // Repeated calls do not restart the count: it still runs from t0, which makes the next call true
  // at exactly 60 s.
  EXPECT_FALSE(d->confirmCondemned(3, "codex", t0 + 59s));
  EXPECT_TRUE(d->confirmCondemned(3, "codex", t0 + 60s));
  // Kinds and providers are counted apart.
  EXPECT_FALSE(d->confirmCondemned(4, "codex", t0 + 60s));
  // A first sighting of its own, although codex has been condemned for 60 s by now.
  EXPECT_FALSE(d->confirmCondemned(3, "claude", t0 + 60s));
  EXPECT_TRUE(d->condemnedSince.contains("3:codex"));
  EXPECT_TRUE(d->condemnedSince.contains("4:codex"));

  d->clearCondemned("codex");
  // Both codex kinds are gone with one call, and only claude's entry is left.
  EXPECT_EQ(d->condemnedSince.size(), 1u);
  EXPECT_TRUE(d->condemnedSince.contains("3:claude"));
  // A cleared provider starts its count again.
  EXPECT_FALSE(d->confirmCondemned(3, "codex", t0 + 120s));
}

// The numbers in the records are the order of the verdicts; the number passed in is the snapshot
// from the start of a probe round.
TEST_F(RegistrationStateTest, ClearProviderDemotions) {
  auto d = Make();
  d->demotedProviders["codex"] = demotionRecord{"exec format", std::nullopt, 5};
  d->demotedProviders["claude"] = demotionRecord{"too old", std::nullopt, 3};
  d->demotedProviders["gemini"] = demotionRecord{"gone", std::nullopt, 1};
  d->demotionSeq = 5;
  EXPECT_EQ(d->demotionSeqSnapshot(), 5u);

  // Snapshot 4 lies between the verdicts 5 and 3, so codex is kept and claude lifted. opencode has
  // no record and is passed over.
  d->clearProviderDemotions({"codex", "claude", "opencode"}, 4);
  EXPECT_TRUE(d->demotedProviders.contains("codex"));
  EXPECT_FALSE(d->demotedProviders.contains("claude"));
  EXPECT_TRUE(d->demotedProviders.contains("gemini"));  // not probed usable
  auto kept = capture->Find("keeping demotion hold: this probe round started before the verdict");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Find("verdict")->Text(), "exec format");
  auto lifted = capture->Find("agent CLI is usable again");
  ASSERT_TRUE(lifted);
  EXPECT_EQ(lifted->Find("previous_verdict")->Text(), "too old");

  d->clearProviderDemotions({"codex"}, 5);  // equal: the round saw the verdict
  EXPECT_FALSE(d->demotedProviders.contains("codex"));
}

// A lock left held would block every later registration of that workspace, so the ways out by
// error and by exception are both tried.
TEST_F(RegistrationStateTest, RegisterLockIsPerWorkspaceAndReleasedOnEveryWayOut) {
  auto d = Make();
  // Equal pointers mean one shared mutex; with a new one on each call, the lock would exclude
  // nobody.
  EXPECT_EQ(d->workspaceRegisterLock("a"), d->workspaceRegisterLock("a"));
  EXPECT_NE(d->workspaceRegisterLock("a"), d->workspaceRegisterLock("b"));
  auto st = d->withWorkspaceRegisterLock("a", [] { return Status(Fail(Errorf("nope"))); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "nope");
  // The guard's destructor has to release the lock while the exception passes through.
  EXPECT_THROW(d->withWorkspaceRegisterLock("a", []() -> Status { throw std::runtime_error("x"); }),
               std::runtime_error);
  // Can succeed only if both calls above gave the lock back. It is released again at once, since a
  // mutex must not be destroyed while locked.
  EXPECT_TRUE(d->workspaceRegisterLock("a")->try_lock());
  d->workspaceRegisterLock("a")->unlock();
}

}  // namespace
}  // namespace registration_state_test
}  // namespace kelm::daemon
