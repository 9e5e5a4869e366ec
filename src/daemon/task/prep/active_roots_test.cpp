#include <future>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "daemon/lifecycle/daemon.h"
#include "daemon/test_env.h"

namespace kelm::daemon {
namespace active_roots_test {
namespace {

using namespace std::chrono_literals;

// The two registries share one design; every test runs on both.
struct Registry {
  const char* name;
  void (Daemon::*mark)(const std::string&);
  void (Daemon::*unmark)(const std::string&);
  std::pair<std::function<void()>, bool> (Daemon::*reserve)(const std::string&);
  // Whether path is in use: isActiveEnvRoot, or the store table read under
  // its lock (the store registry has no query of its own).
  bool (*active)(Daemon&, const std::string&);
};

bool envRootActive(Daemon& d, const std::string& p) { return d.isActiveEnvRoot(p); }
bool storeActive(Daemon& d, const std::string& p) {
  std::lock_guard l(d.activeStoresMu);
  return d.activeStores.contains(p);
}

const Registry kRegistries[] = {
    {"env roots", &Daemon::markActiveEnvRoot, &Daemon::unmarkActiveEnvRoot, &Daemon::reserveEnvRootForGC,
     envRootActive},
    {"stores", &Daemon::markActiveStore, &Daemon::unmarkActiveStore, &Daemon::reserveStoreForDeletion,
     storeActive},
};

class ActiveRootsTest : public testing::DaemonEnvTest {
 protected:
  std::shared_ptr<Daemon> d = New(Config{}, DiscardLogger());
};

TEST_F(ActiveRootsTest, UsesCountAndReservationsExcludeUse) {
  for (const auto& r : kRegistries) {
    SCOPED_TRACE(r.name);
    Daemon& dm = *d;
    const std::string p = std::string("/w/") + r.name;
    (dm.*r.mark)(p);
    (dm.*r.mark)(p);
    (dm.*r.unmark)(p);
    EXPECT_TRUE(r.active(dm, p)) << "one use is left";
    auto refused = (dm.*r.reserve)(p);
    EXPECT_FALSE(refused.second);
    EXPECT_FALSE(refused.first);
    EXPECT_TRUE(r.active(dm, p)) << "a refused reservation records nothing";

    (dm.*r.unmark)(p);
    EXPECT_FALSE(r.active(dm, p));
    (dm.*r.unmark)(p);  // never marked now: nothing changes, nothing goes negative
    auto [release, ok] = (dm.*r.reserve)(p);
    ASSERT_TRUE(ok);
    EXPECT_FALSE(r.active(dm, p)) << "a reservation alone is not a use";
    EXPECT_FALSE((dm.*r.reserve)(p).second) << "a second reservation waits for the first";
    release();
    auto [again, okAgain] = (dm.*r.reserve)(p);
    ASSERT_TRUE(okAgain);
    release();  // a repeated release must not end the newer reservation
    EXPECT_FALSE((dm.*r.reserve)(p).second);
    again();
    (dm.*r.mark)(p);  // free again: does not block
    EXPECT_TRUE(r.active(dm, p));
    (dm.*r.unmark)(p);
  }
}

// A root named in another spelling (the server's copy of a work
// directory, a listing of the workspaces root) is the same root: its use
// must keep garbage collection off it, and its marks count on one entry.
TEST_F(ActiveRootsTest, OneRootInTwoSpellingsIsOneEntry) {
#ifdef _WIN32
  const std::string marked = "C:\\kelm\\ws\\Root";
  const std::string other = "c:/kelm/WS//root/";
#else
  const std::string marked = "/kelm/ws/root";
  const std::string other = "/kelm/ws//./root/";
#endif
  for (const auto& r : kRegistries) {
    SCOPED_TRACE(r.name);
    Daemon& dm = *d;
    (dm.*r.mark)(marked);
    EXPECT_FALSE((dm.*r.reserve)(other).second) << "a root in use is never reserved for deletion";
    (dm.*r.mark)(other);
    (dm.*r.unmark)(marked);
    EXPECT_TRUE(r.active(dm, marked)) << "one use is left";
    (dm.*r.unmark)(other);
    EXPECT_FALSE(r.active(dm, marked));

    auto [release, ok] = (dm.*r.reserve)(other);
    ASSERT_TRUE(ok);
    EXPECT_FALSE((dm.*r.reserve)(marked).second) << "the root is reserved already";
    release();
  }
  d->markActiveEnvRoot(other);
  EXPECT_TRUE(d->isActiveEnvRoot(marked));
  EXPECT_EQ(d->activeEnvRoots, (std::map<std::string, int64_t>{{other, 1}}));
  d->unmarkActiveEnvRoot(marked);
  EXPECT_TRUE(d->activeEnvRoots.empty());
  EXPECT_TRUE(d->activeStores.empty());
}

TEST_F(ActiveRootsTest, EmptyPathsAreNeverMarkedOrReserved) {
  for (const auto& r : kRegistries) {
    SCOPED_TRACE(r.name);
    Daemon& dm = *d;
    (dm.*r.mark)("");
    EXPECT_FALSE(r.active(dm, ""));
    (dm.*r.unmark)("");
    EXPECT_FALSE((dm.*r.reserve)("").second);
  }
  EXPECT_TRUE(d->activeEnvRoots.empty());
  EXPECT_TRUE(d->activeStores.empty());
}

TEST_F(ActiveRootsTest, MarkWaitsForTheReleaseAndOtherWaitersWaitAgain) {
  for (const auto& r : kRegistries) {
    SCOPED_TRACE(r.name);
    Daemon& dm = *d;
    const std::string a = std::string("/a/") + r.name;
    const std::string b = std::string("/b/") + r.name;
    auto [releaseA, okA] = (dm.*r.reserve)(a);
    auto [releaseB, okB] = (dm.*r.reserve)(b);
    ASSERT_TRUE(okA && okB);

    auto markA = std::async(std::launch::async, [&] { (dm.*r.mark)(a); });
    auto markB = std::async(std::launch::async, [&] { (dm.*r.mark)(b); });
    EXPECT_EQ(markA.wait_for(50ms), std::future_status::timeout) << "a mark must wait for the deletion";
    EXPECT_FALSE(r.active(dm, a));

    // Ending A's reservation wakes both waiters; B finds its own path still
    // reserved and waits again.
    releaseA();
    ASSERT_EQ(markA.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(r.active(dm, a));
    EXPECT_EQ(markB.wait_for(50ms), std::future_status::timeout);
    EXPECT_FALSE(r.active(dm, b));
    EXPECT_FALSE((dm.*r.reserve)(a).second) << "the task that got A holds it now";

    releaseB();
    ASSERT_EQ(markB.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(r.active(dm, b));
    (dm.*r.unmark)(a);
    (dm.*r.unmark)(b);
  }
}

}  // namespace
}  // namespace active_roots_test
}  // namespace kelm::daemon
