/*
 * Tests for a freshly built daemon object and for the watcher that signals its subscribers. The
 * daemon cases build an object with New from a small config and a fake clock, then check its
 * fields and call its methods without ever calling Run, so what they see is the state left by
 * construction and by those calls. Time moves only when a test advances the clock. The concurrent
 * cases start their threads in an inner block whose end joins them, and the final checks come
 * after that. The watcher cases need no daemon and work on a watcher of their own.
 */
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/hash.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/task/prep/task_identity.h"
#include "daemon/operations.h"
#include "daemon/test_env.h"
#include "platform/path.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"
#include "support/test_latch.h"

namespace kelm::daemon {
namespace daemon_object_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DaemonObjectTest : public testing::DaemonEnvTest {
 protected:
  // Leaves WorkspacesRoot unset, so a test that needs a report store sets one before calling New.
  // The trailing slash of the server URL is relied on by ReportStoreNamespace, whose expected
  // digest is taken over the URL without it.
  static Config BaseConfig() {
    Config cfg;
    cfg.ServerBaseURL = "https://api.example.test/";
    cfg.Profile = "dev";
    cfg.DaemonID = "0190b7a4-5d2e-7c3a-9f10-2b3c4d5e6f70";
    cfg.HeartbeatInterval = 10s;
    return cfg;
  }
  // Handed to New, so a later Advance on it is what the daemon sees as passing time.
  FakeClock fake;
};

// Every entry below dir, as paths relative to it.
std::vector<std::string> Tree(const fs::path& dir) {
  std::vector<std::string> out;
  // The iterator throws if dir does not exist, so callers pass existing directories. Its order is
  // unspecified, which does not matter while callers only ask whether the result is empty.
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  return out;
}

TEST_F(DaemonObjectTest, NewTouchesNeitherDiskNorNetwork) {
  test::FakeServer server;
  kelm::test::TempDir root;
  Config cfg = BaseConfig();
  cfg.ServerBaseURL = server.URL();
  // The "ws" directory is not created here, so if New made it, or anything under it, the entry
  // would show up in Tree(root).
  cfg.WorkspacesRoot = (root / "ws");
  cfg.CLIVersion = "1.2.3";
  auto d = New(cfg, Logger(), fake);

  EXPECT_TRUE(Tree(root.str()).empty());
  EXPECT_TRUE(Tree(Home()).empty());
  EXPECT_TRUE(server.Requests().empty());

  // The roots are derived from the configured workspaces root.
  EXPECT_EQ(d->repoCache->Root(), platform::JoinPath({root.str(), "ws", ".repos"}));
  EXPECT_EQ(d->skillCache->root, platform::JoinPath({root.str(), "ws", ".skill-cache", "v1"}));
  // ASSERT ends the test here on a null store, because the next line dereferences it.
  ASSERT_NE(d->terminalReports, nullptr);
  EXPECT_EQ(d->terminalReports->root, platform::JoinPath({root.str(), "ws", ".pending-terminal-reports", "v1"}));
  EXPECT_EQ(d->client->Version(), "1.2.3");
}

TEST_F(DaemonObjectTest, BlankWorkspacesRootGivesNoStoreAndRelativeCacheRoots) {
  for (const std::string blank : {"", "  \t"}) {
    SCOPED_TRACE("root=[" + blank + "]");
    Config cfg = BaseConfig();
    cfg.WorkspacesRoot = blank;
    auto d = New(cfg, Logger(), fake);
    EXPECT_EQ(d->terminalReports, nullptr);
    // The cache roots are compared only for the truly empty root; for the blank-but-not-empty one
    // only the missing store is checked.
    if (blank.empty()) {
      EXPECT_EQ(d->repoCache->Root(), ".repos");
      EXPECT_EQ(d->skillCache->root, platform::JoinPath({".skill-cache", "v1"}));
    }
  }
}

TEST_F(DaemonObjectTest, ReportStoreNamespace) {
  // Computed here from the documented layout: the first 16 digest bytes
  // over URL (without trailing "/"), NUL, profile, NUL, daemon id.
  auto expected = [](std::string_view url, std::string_view profile, std::string_view id) {
    Sha256Hasher h;
    h.Update(url);
    // The length is given explicitly: built from the pointer alone, the view would stop at the NUL
    // and add nothing to the digest.
    h.Update(std::string_view("\0", 1));
    h.Update(profile);
    h.Update(std::string_view("\0", 1));
    h.Update(id);
    // Two hex digits stand for one byte, so 32 characters are the first 16 bytes.
    return h.HexSum().substr(0, 32);
  };
  kelm::test::TempDir root;
  Config cfg = BaseConfig();
  cfg.WorkspacesRoot = root.str();
  auto d = New(cfg, Logger(), fake);
  ASSERT_NE(d->terminalReports, nullptr);
  // The URL is written without the slash that cfg carries, so a match shows that New trims it.
  const std::string want = expected("https://api.example.test", "dev", cfg.DaemonID);
  EXPECT_EQ(d->terminalReports->ns, want);
  EXPECT_EQ(d->terminalReports->dir(), platform::JoinPath({root.str(), ".pending-terminal-reports", "v1", want}));

  // Several trailing slashes go too; the separators keep shifted fields
  // apart; the default profile is the empty name.
  EXPECT_EQ(support::terminalReportNamespace("https://api.example.test//", "dev", cfg.DaemonID), want);
  // Joined without separators both sides would hash "uabc"; with them the inputs are u, NUL, ab,
  // NUL, c against u, NUL, a, NUL, bc.
  EXPECT_NE(support::terminalReportNamespace("u", "ab", "c"), support::terminalReportNamespace("u", "a", "bc"));
  EXPECT_EQ(support::terminalReportNamespace("u", "", "id"), expected("u", "", "id"));
}

TEST_F(DaemonObjectTest, AgentTableIsPublishedAndNeverChanged) {
  Config cfg = BaseConfig();
  auto empty = New(cfg, Logger(), fake);
  ASSERT_NE(empty->agents(), nullptr);
  EXPECT_TRUE(empty->agents()->empty());

  cfg.Agents = {{"claude", AgentEntry{"/bin/claude", "claude", ""}}};
  auto d = New(cfg, Logger(), fake);
  // Holding the shared pointer keeps this table alive after publishAgents puts another in its
  // place.
  std::shared_ptr<const AgentTable> before = d->agents();
  EXPECT_EQ(*before, cfg.Agents);
  d->publishAgents({{"codex", AgentEntry{"/bin/codex", "codex", "gpt"}}});
  // A reader holding the old table still sees it unchanged.
  EXPECT_EQ(*before, cfg.Agents);
  // Publishing replaces the whole table and does not merge: codex is in, and claude, which was not
  // in the new table, is gone.
  EXPECT_EQ(d->agents()->count("codex"), 1u);
  EXPECT_EQ(d->agents()->count("claude"), 0u);
  // The configured table is the daemon's own copy, untouched by publishing.
  EXPECT_EQ(d->cfg.Agents, cfg.Agents);
}

TEST_F(DaemonObjectTest, AgentTableReadersAndWritersRace) {
  Config cfg = BaseConfig();
  cfg.Agents = {{"claude", AgentEntry{"/bin/claude", "claude", ""}}};
  auto d = New(cfg, Logger(), fake);
  constexpr int kReaders = 4;
  constexpr int kRounds = 500;
  std::atomic<bool> torn{false};
  {
    // Declared inside the block so that the jthread destructors join the writer and the readers
    // before torn and the final table are checked.
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::string n = std::to_string(i);
        // The readers' check depends on this shape: in round 7 the keys are "p7" and "q7", p7
        // sorts first, and its Command equals its key, while the q row has a default entry. A
        // table that had lost its p row or mixed two rounds' fields would fail on size or on that
        // comparison.
        d->publishAgents({{"p" + n, AgentEntry{"/bin/p" + n, "p" + n, ""}}, {"q" + n, AgentEntry{}}});
      }
    });
    for (int r = 0; r < kReaders; ++r) {
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          auto table = d->agents();
          // Every published table is whole: the seed's single row, or a
          // writer's pair of rows with matching names.
          if (table->size() == 1) {
            if (!table->contains("claude")) torn = true;
          } else if (table->size() != 2 || table->begin()->second.Command != table->begin()->first) {
            torn = true;
          }
        }
      });
    }
  }
  EXPECT_FALSE(torn.load());
  // There is one writer, so the last table published is that of round 499 and must hold "p499".
  EXPECT_EQ(d->agents()->count("p" + std::to_string(kRounds - 1)), 1u);
}

TEST_F(DaemonObjectTest, DefaultsOfConstruction) {
  auto d = New(BaseConfig(), Logger(), fake);
  const std::vector<std::pair<Duration, Duration>> durations = {
      {d->cancelPollInterval, 5s},          {d->taskSlotWait, 2s},       {d->taskSupplementPollInterval, 5s},
      {d->taskSupplementReadyInterval, 50ms}, {d->envRootBusyWait, 15s}, {d->taskPrepareTimeout, 300s},
      {d->prepareLeaseRefresh, 15s}};
  // The index is printed on failure, since the pairs carry no names.
  for (size_t i = 0; i < durations.size(); ++i) EXPECT_EQ(durations[i].first, durations[i].second) << i;
  EXPECT_EQ(d->terminalReportWakeup->capacity(), 1u);
  EXPECT_EQ(d->agentDiscoveryKick->capacity(), 1u);
  EXPECT_EQ(d->workspaceChanges->ch->capacity(), 1u);
  EXPECT_FALSE(d->terminalReportSend);
  EXPECT_FALSE(d->ready.load());
  EXPECT_EQ(d->reloadPendingReason.load(), nullptr);

  EXPECT_TRUE(d->runUpdateFn);
  // The installed runner is the daemon's own: a task without an identity
  // is refused before anything is prepared.
  auto run = d->runner->run(Background(), Task{}, "claude", 0, Logger());
  ASSERT_TRUE(run.err);
  EXPECT_TRUE(Is(run.err, task::errInvalidTaskIdentity())) << run.err.Message();
}

TEST_F(DaemonObjectTest, ExecutionEnvironmentCommandGoesThroughTheOwnExecutableSlot) {
  Operations saved = ops();
  // Puts the process-wide operations back from a destructor, so that a failed ASSERT, which
  // returns early, cannot leave a fake in place for later tests.
  struct Restore {
    Operations& saved;
    ~Restore() { ops() = saved; }
  } restore{saved};
  auto d = New(BaseConfig(), Logger(), fake);

  // Set after New on purpose: the daemon must look the slot up when the command is asked for, not
  // keep what it held at construction.
  ops().selfExecutable = []() -> Result<std::string> { return std::string("/opt/kelm/bin/kelm"); };
  auto cmd = d->executionEnvironmentCommand();
  ASSERT_TRUE(cmd.has_value());
  EXPECT_EQ(*cmd, (std::vector<std::string>{"/opt/kelm/bin/kelm", "__kelm_execenv_prepare"}));

  // The same daemon now has to report the failure, so the earlier path may not be remembered; the
  // error text is prefixed with what was being resolved.
  ops().selfExecutable = []() -> Result<std::string> { return Fail(Error::New("no /proc")); };
  cmd = d->executionEnvironmentCommand();
  ASSERT_FALSE(cmd.has_value());
  EXPECT_EQ(cmd.error().Message(), "resolve execution-environment helper: no /proc");
}

TEST_F(DaemonObjectTest, HeartbeatAcknowledgementWindow) {
  struct Case {
    Duration interval;
    Duration window;
  };
  // The window is twice the heartbeat interval, so 10s gives 20s; a zero or negative interval
  // gives 30s instead.
  for (const Case& c : {Case{10s, 20s}, Case{0s, 30s}, Case{-5s, 30s}}) {
    SCOPED_TRACE(c.interval.count());
    Config cfg = BaseConfig();
    cfg.HeartbeatInterval = c.interval;
    auto d = New(cfg, Logger(), fake);
    EXPECT_FALSE(d->wsHeartbeatRecentlyAcked("rt-1"));  // no entry
    d->recordWSHeartbeatAck("rt-1");
    EXPECT_TRUE(d->wsHeartbeatRecentlyAcked("rt-1"));
    EXPECT_FALSE(d->wsHeartbeatRecentlyAcked("rt-2"));
    // For the 10s interval this is 19.999s after the acknowledgement, still recent. One more
    // millisecond makes it exactly 20s, which no longer counts, so the upper bound is exclusive.
    fake.Advance(c.window - 1ms);
    EXPECT_TRUE(d->wsHeartbeatRecentlyAcked("rt-1"));
    fake.Advance(1ms);  // exactly one window old
    EXPECT_FALSE(d->wsHeartbeatRecentlyAcked("rt-1"));
    // A fresh acknowledgement renews the entry.
    d->recordWSHeartbeatAck("rt-1");
    EXPECT_TRUE(d->wsHeartbeatRecentlyAcked("rt-1"));
  }
}

TEST_F(DaemonObjectTest, HeartbeatAcknowledgementRecordUpdates) {
  auto d = New(BaseConfig(), Logger(), fake);
  // An empty runtime id is dropped rather than stored, as the look into the map below shows.
  d->recordWSHeartbeatAck("");
  {
    // The map is read directly here, so its mutex is taken; the block releases it before the next
    // call into the daemon.
    std::shared_lock l(d->wsHBMu);
    EXPECT_TRUE(d->wsHBLastAck.empty());
  }
  EXPECT_FALSE(d->wsHeartbeatRecentlyAcked(""));

  d->recordWSHeartbeatAck("rt-1");
  d->recordWSHeartbeatAck("rt-2");
  // Forgetting removes one runtime's entry and leaves rt-2 in place, whereas the clear further
  // down drops what remains.
  d->forgetWSHeartbeatAck("rt-1");
  EXPECT_FALSE(d->wsHeartbeatRecentlyAcked("rt-1"));
  EXPECT_TRUE(d->wsHeartbeatRecentlyAcked("rt-2"));
  d->clearWSHeartbeatAcks();
  EXPECT_FALSE(d->wsHeartbeatRecentlyAcked("rt-2"));
}

TEST_F(DaemonObjectTest, LifecycleContextBeforeRunNeverEnds) {
  auto d = New(BaseConfig(), Logger(), fake);
  Context lc = d->daemonLifecycleCtx();
  EXPECT_FALSE(lc.Done());
  // It cannot end: registering for its end gives an empty registration.
  bool ran = false;
  { auto reg = lc.OnDone([&] { ran = true; }); }
  EXPECT_FALSE(ran);

  auto [ctx, cancel] = WithCancel(Background());
  d->setLifecycleCtx(ctx);
  // This copy is taken before the cancel and still sees it, so the daemon hands out a context that
  // shares the state of the one stored.
  Context stored = d->daemonLifecycleCtx();
  EXPECT_FALSE(stored.Done());
  cancel();
  EXPECT_TRUE(stored.Done());
  EXPECT_FALSE(lc.Done());  // the earlier background context is unaffected
}

TEST_F(DaemonObjectTest, RegisterLocksArePerWorkspaceAndShared) {
  auto d = New(BaseConfig(), Logger(), fake);
  constexpr int kThreads = 8;
  // Sized before the threads start, so each one writes its own element and needs no lock.
  std::vector<std::shared_ptr<std::mutex>> got(kThreads);
  {
    test::Latch start(kThreads);
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // The latch lets all threads go together, so that they compete to create the lock of a
        // workspace not seen before.
        start.arrive_and_wait();
        got[i] = d->registerSerial.lockFor("ws-new");
      });
    }
  }
  // Compares pointers, not contents: two callers with different mutex objects for one workspace
  // would not exclude each other.
  for (const auto& l : got) EXPECT_EQ(l, got[0]);
  EXPECT_NE(d->registerSerial.lockFor("ws-other"), got[0]);
}

TEST_F(DaemonObjectTest, SharedOwnershipOutlivesTheCreator) {
  auto d = New(BaseConfig(), Logger(), fake);
  // Observes the daemon without owning it, so expiry shows exactly when the last owner lets go.
  std::weak_ptr<Daemon> weak = d;
  std::shared_ptr<Daemon> held = d->shared_from_this();
  d.reset();
  ASSERT_FALSE(weak.expired());  // a worker holding it keeps it alive
  held->recordWSHeartbeatAck("rt");
  EXPECT_TRUE(held->wsHeartbeatRecentlyAcked("rt"));
  held.reset();
  EXPECT_TRUE(weak.expired());
}

// ---- runtimeSetWatcher ----

TEST(RuntimeSetWatcherTest, FullQueueDoesNotBlockAndKeepsOneSignal) {
  auto w = std::make_shared<runtimeSetWatcher>();
  auto [q, unsubscribe] = w->Subscribe();
  EXPECT_EQ(q->capacity(), 1u);
  for (int i = 0; i < 5; ++i) w->notify();  // the 2nd..5th find the queue full
  EXPECT_TRUE(q->try_recv().has_value());
  EXPECT_FALSE(q->try_recv().has_value());
  // Once the queue has been drained, a new notify must get through again.
  w->notify();
  EXPECT_TRUE(q->try_recv().has_value());
}

TEST(RuntimeSetWatcherTest, UnsubscribeStopsSignalsWithoutClosing) {
  auto w = std::make_shared<runtimeSetWatcher>();
  auto [a, unsubA] = w->Subscribe();
  auto [b, unsubB] = w->Subscribe();
  EXPECT_EQ(w->subscriberCount(), 2u);
  unsubA();
  unsubA();  // a second call removes nothing else
  EXPECT_EQ(w->subscriberCount(), 1u);
  w->notify();
  // Checked after the notify, with b as the control: b got the signal and a did not, yet a's queue
  // stays open, so a reader cannot take unsubscribing for a close.
  EXPECT_FALSE(a->try_recv().has_value());
  EXPECT_FALSE(a->closed());
  EXPECT_TRUE(b->try_recv().has_value());

  // An unsubscribe operation that outlives its watcher does nothing.
  w.reset();
  unsubB();
  EXPECT_FALSE(b->closed());
}

TEST(RuntimeSetWatcherTest, ConcurrentSubscribeNotifyUnsubscribe) {
  auto w = std::make_shared<runtimeSetWatcher>();
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::atomic<int> seen{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          auto [q, unsub] = w->Subscribe();
          // If another thread's notify has already filled the queue, this one adds nothing, but
          // the waiting signal still satisfies the receive below.
          w->notify();
          // Our own notify came after our subscription: a signal is there.
          if (q->try_recv()) seen.fetch_add(1);
          unsub();
        }
      });
    }
    // Adds notifications that belong to no subscriber, so that sending overlaps with threads
    // joining and leaving.
    threads.emplace_back([&] {
      for (int i = 0; i < kThreads * kRounds; ++i) w->notify();
    });
  }
  // Each of the 8 threads must receive a signal in each of its 300 rounds, 2400 in all; a single
  // lost one makes the count fall short.
  EXPECT_EQ(seen.load(), kThreads * kRounds);
  EXPECT_EQ(w->subscriberCount(), 0u);
}

}  // namespace
}  // namespace daemon_object_test
}  // namespace kelm::daemon
