/*
 * Mounts, migrates and prunes real stores in a temporary home and compares whole directory trees,
 * in which a link appears as "-> target", so leftovers fail a test just as missing files do. The
 * fixture supplies one overlay and one store path, and tests read times from a controlled clock
 * and messages from captured logs. The race tests share one routine that builds two overlays for
 * the same store and takes the way of running them, threads or child processes, as a parameter.
 * Tests that need working links skip themselves where links cannot be made.
 */
#include "daemon/execenv/hermes/hermes_sessions.h"

#include <cstdio>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/execenv/worktree/dir_links_test_support.h"
#include "daemon/execenv/worktree/file_links.h"
#include "daemon/execenv/hermes/hermes_store_test_support.h"
#include "platform/remove_all.h"
#include "support/test_latch.h"

namespace kelm::daemon::execenv {
namespace hermes_sessions_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::permOf;
using testing::readText;
using testing::tree;
using testing::writeText;

using Files = std::map<std::string, std::string>;

class HermesSessionsTest : public testing::HermesStoreTest {
 protected:
  HermesSessionsTest() { fs::create_directories(overlay_); }
  // The link function is a process-wide hook that one test replaces. Restoring it here works even
  // after a failed assertion, so later tests do not inherit the failing version.
  ~HermesSessionsTest() override { symlinkFunc() = savedSymlink_; }

  fs::path overlay_ = tmp_.path() / "root" / "hermes-home";
  // The depth is part of the setup: publication climbs three parents from the store to place its
  // lock file, which must end up in hermes-sessions.
  fs::path store_ = tmp_.path() / "home" / ".kelm" / "hermes-sessions" / "agent-1" / "default" / "ZQT-42";
  SymlinkFunc savedSymlink_ = symlinkFunc();
};

TEST_F(HermesSessionsTest, StorePaths) {
  const std::string def = defaultHermesHome().string();
  struct Case {
    const char* issue;
    const char* chat;
    // In "c/1.." the slash and the dots are dropped, leaving "c1". An issue of "!!" cleans to
    // nothing, so the chat is used; when both clean to nothing there is no store path at all.
    std::string want;
  } cases[] = {
      {"ZQT-42", "chat-1", "ZQT-42"},
      {"", "c/1..", "chat_c1"},
      {"!!", "c1", "chat_c1"},
      {"!!", "..", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hermesConversationSegment(c.issue, c.chat), c.want) << c.issue << "|" << c.chat;
    const std::string path = HermesSessionStorePath("", "agent-1", def, c.issue, c.chat);
    EXPECT_EQ(path, c.want.empty() ? "" : (profileDir() / "hermes-sessions" / "agent-1" / "default" / c.want).string());
  }
  EXPECT_EQ(HermesSessionStorePath("", "///", def, "ZQT-42", ""), "");
}

TEST_F(HermesSessionsTest, TaskDatabaseIsMigratedAndReplacedByTheLink) {
  if (!::kelm::daemon::execenv::testing::DirLinksWork()) GTEST_SKIP() << platform::testing::kNoLinksReason;
  writeText(overlay_ / "state.db", "task db");
  writeText(overlay_ / "state.db-wal", "wal");
  writeText(overlay_ / "state.db-shm", "shm");
  // These two names differ from the family by one letter each and must survive in the overlay,
  // outside the store.
  writeText(overlay_ / "state.dbx", "not family");
  writeText(overlay_ / "xstate.db", "not family");
  auto got = mountHermesSessionDB(overlay_.string(), store_.string(), logger_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->SessionStoreMounted);
  EXPECT_TRUE(got->SessionHistoryPresent);
  EXPECT_EQ(tree(store_), (Files{{"state.db", "task db"}, {"state.db-shm", "shm"}, {"state.db-wal", "wal"}}));
  EXPECT_EQ(tree(overlay_), (Files{{"state.db", "-> " + (store_ / "state.db").string()},
                                   {"state.dbx", "not family"},
                                   {"xstate.db", "not family"}}));
  auto rec = logs_->Find("execenv: migrated task-local hermes session db into conversation store");
  ASSERT_TRUE(rec);
  // Counts state.db, state.db-shm and state.db-wal.
  EXPECT_EQ(rec->Find("files")->Text(), "3");
  EXPECT_PERM(store_, 0700u);
  EXPECT_EQ(mtimeOf(store_), clock_.Now());

  // A second mount only touches the store.
  logs_->Clear();
  // Moving the clock makes the second touch distinguishable from the first. The unchanged time of
  // state.db and the empty log then show that nothing was migrated again.
  clock_.Advance(1h);
  const auto linkTime = mtimeOf(overlay_ / "state.db");
  got = mountHermesSessionDB(overlay_.string(), store_.string(), logger_);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->SessionHistoryPresent);
  EXPECT_EQ(mtimeOf(overlay_ / "state.db"), linkTime);
  EXPECT_EQ(mtimeOf(store_), clock_.Now());
  EXPECT_TRUE(logs_->Records().empty());
}

TEST_F(HermesSessionsTest, StoreDatabaseWinsUnlessItIsEmpty) {
  if (!::kelm::daemon::execenv::testing::DirLinksWork()) GTEST_SKIP() << platform::testing::kNoLinksReason;
  // In the first row the store's files stay as they are and the task's own copies disappear. In
  // the second, the zero-byte state.db does not count as a database, and the stray journal has to
  // go so that it does not end up beside the task's database.
  struct Case {
    const char* name;
    Files store;
    Files wantStore;
  } cases[] = {
      {"a store database wins", {{"state.db", "store db"}, {"state.db-wal", "store wal"}},
       {{"state.db", "store db"}, {"state.db-wal", "store wal"}}},
      {"an empty database is replaced, strays go", {{"state.db", ""}, {"state.db-journal", "stray"}},
       {{"state.db", "task db"}, {"state.db-wal", "task wal"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts without a store or an overlay; otherwise the link and files of the previous
    // row would decide the result.
    platform::RemoveAll(store_.string());
    platform::RemoveAll(overlay_.string());
    for (const auto& [name, content] : c.store) writeText(store_ / name, content);
    writeText(overlay_ / "state.db", "task db");
    writeText(overlay_ / "state.db-wal", "task wal");
    auto got = mountHermesSessionDB(overlay_.string(), store_.string(), logger_);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(got->SessionHistoryPresent);
    EXPECT_EQ(tree(store_), c.wantStore);
    EXPECT_EQ(tree(overlay_), (Files{{"state.db", "-> " + (store_ / "state.db").string()}}));
    // The store must be the only entry in its profile directory, which shows that no staging
    // directory was left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(store_.parent_path()), fs::directory_iterator()), 1);
  }
}

TEST_F(HermesSessionsTest, DirectoryUnderAFamilyNameIsRefused) {
  if (!::kelm::daemon::execenv::testing::DirLinksWork()) GTEST_SKIP() << platform::testing::kNoLinksReason;
  writeText(overlay_ / "state.db", "task db");
  // Migration skips this directory because it is not a regular file, so the refusal comes only
  // from the later clearing of the overlay. By then "state.db", which sorts before "state.db-x",
  // is already gone from the overlay, which is why the copy in the store matters.
  fs::create_directories(overlay_ / "state.db-x");
  auto got = mountHermesSessionDB(overlay_.string(), store_.string(), logger_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "refusing to remove hermes session state " + (overlay_ / "state.db-x").string() +
                                       ": unexpected d--------- under a state.db name");
  // Asks about the link itself. Following it would report a link with a missing target as absent
  // and hide a leftover.
  EXPECT_FALSE(fs::exists(fs::symlink_status(overlay_ / ".kelm-session-link")));
  // The task's database reached the store before anything was removed.
  EXPECT_EQ(readText(store_ / "state.db"), "task db");
}

TEST_F(HermesSessionsTest, WithoutSymbolicLinksHistoryStaysTaskLocal) {
  // Fails every link request, as a system without the permission would, so this test needs no
  // skip.
  symlinkFunc() = [](const std::string&, const std::string& link) -> Status {
    return Fail(Errorf("symlink {}: operation not permitted", link));
  };
  writeText(overlay_ / "state.db", "task db");
  auto got = mountHermesSessionDB(overlay_.string(), store_.string(), logger_);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->SessionStoreMounted);
  EXPECT_FALSE(got->SessionHistoryPresent);
  EXPECT_TRUE(logs_->Find("execenv: hermes session store not mounted; conversation history stays task-local"));
  EXPECT_EQ(tree(overlay_), (Files{{"state.db", "task db"}}));
  // The store directory is created before the link is tried, so it exists but must hold nothing.
  EXPECT_TRUE(fs::is_empty(store_));

  // Through the overlay, the environment then names no store.
  HermesHomeInputs in;
  // The source home does not exist; preparation still has to succeed and report the store as not
  // mounted.
  in.OverlayHome = overlay_.string();
  in.SourceHome = (tmp_.path() / "no-source").string();
  in.SessionStore = store_.string();
  auto home = prepareHermesHome(in, logger_);
  ASSERT_TRUE(home) << home.error().Message();
  EXPECT_FALSE(home->SessionStoreMounted);
}

// Two preparations of one conversation, each with a database of its own,
// mount at the same moment, a hundred times over: one database wins whole,
// both tasks link it, and no staging directory is left. While one task
// publishes, the other may be creating the store directory.
class HermesConcurrentMountsTest : public HermesSessionsTest {
 protected:
  using Runner = std::function<std::vector<int>(const std::vector<std::function<int()>>&)>;

  // Runs the same two mounts through whichever runner it is given. A failed ASSERT ends this whole
  // function, so the remaining rounds are not run.
  void raceMounts(const Runner& run) {
    // A body of 64 KiB follows the writer's digit, so a truncated or mixed copy shows up in the
    // comparison below.
    const std::string big(64 * 1024, 'x');
    for (int round = 0; round < 100; ++round) {
      SCOPED_TRACE(round);
      // Each round must begin without a store, or the database of the previous round would win and
      // there would be no race to publish.
      platform::RemoveAll(store_.string());
      std::vector<fs::path> overlays;
      std::vector<std::function<int()>> work;
      for (int i = 0; i < 2; ++i) {
        fs::path overlay = tmp_.path() / ("task" + std::to_string(i)) / "hermes-home";
        platform::RemoveAll(overlay.string());
        writeText(overlay / "state.db", std::to_string(i) + big);
        writeText(overlay / "state.db-wal", "wal " + std::to_string(i));
        overlays.push_back(overlay);
        work.push_back([overlay, this] {
          auto got = mountHermesSessionDB(overlay.string(), store_.string(), DiscardLogger());
          // Printed directly because the work may run in a child process, from which only the
          // integer code comes back.
          if (!got) std::fprintf(stderr, "mount failed: %s\n", got.error().Message().c_str());
          return got && got->SessionStoreMounted && got->SessionHistoryPresent ? 0 : 1;
        });
      }
      ASSERT_THAT(run(work), ElementsAre(0, 0));
      Files stored = tree(store_);
      ASSERT_EQ(stored.size(), 2u);
      // The first character, '0' or '1', tells which task won. The companion must carry the same
      // digit: "wal 1" beside a database starting with '0' would mean that two families were
      // mixed.
      const char writer = stored["state.db"].at(0);
      EXPECT_EQ(stored["state.db"], std::string(1, writer) + big);
      EXPECT_EQ(stored["state.db-wal"], std::string("wal ") + writer);
      // Reads through both links, so the losing task must see the winner's database as well.
      for (const auto& overlay : overlays) EXPECT_EQ(readText(overlay / "state.db"), stored["state.db"]);
      EXPECT_EQ(std::distance(fs::directory_iterator(store_.parent_path()), fs::directory_iterator()), 1);
    }
  }
};

TEST_F(HermesConcurrentMountsTest, AcrossProcessesOneCompleteDatabaseIsKept) {
#ifdef _WIN32
  GTEST_SKIP() << "the racing processes are forked copies of the test program; Windows has no fork";
#else
  // Child processes do not share the mutex, so here only the lock file keeps the two publications
  // apart.
  raceMounts(runInChildren);
#endif
}

TEST_F(HermesConcurrentMountsTest, AcrossThreadsOneCompleteDatabaseIsKept) {
  if (!::kelm::daemon::execenv::testing::DirLinksWork()) GTEST_SKIP() << platform::testing::kNoLinksReason;
  raceMounts([](const std::vector<std::function<int()>>& work) {
    // Starts at -1 so that a slot no thread filled cannot pass for success. Each thread writes
    // only its own element, and the vector is not resized meanwhile.
    std::vector<int> codes(work.size(), -1);
    kelm::test::Latch start(static_cast<std::ptrdiff_t>(work.size()));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < work.size(); ++i) {
      threads.emplace_back([&, i] {
        // Holds each thread until both have started, so that the mounts overlap instead of running
        // one after the other.
        start.arrive_and_wait();
        codes[i] = work[i]();
      });
    }
    for (auto& t : threads) t.join();
    return codes;
  });
}

TEST_F(HermesSessionsTest, PruneThreeLevels) {
  const auto now = clock_.Now();
  const Duration ttl = 24h;
  const fs::path root = profileDir() / "hermes-sessions";
  // The times are set after the file is written, because writing would make the store look
  // recently used.
  auto store = [&](const std::string& rel, std::chrono::system_clock::time_point t) {
    writeText(root / rel / "state.db", "1234");
    ageTree(root / rel, t);
  };
  // Idle for exactly the ttl is not yet too long: this store stays, while the next one, a second
  // older, goes.
  store("a/default/exact", now - ttl);
  store("a/default/old", now - ttl - 1s);
  store("a/work/old", now - 48h);
  store("a/kept/old", now - 48h);
  // The store below "kept" is removed, but this file keeps the profile directory, and with it the
  // agent directory.
  writeText(root / "a" / "kept" / "note", "x");
  store("b/default/old", now - 48h);
  store("c/default/reserved", now - 48h);
  writeText(root / ".publish.lock", "");

  int released = 0;
  ReserveStoreFunc reserve = [&](const std::string& path) {
    // A default-made reservation is a refusal, so this store stays however old it is.
    if (path.ends_with("reserved")) return StoreReservation{};
    return StoreReservation{[&] { ++released; }, true};
  };
  // A negative ttl must remove nothing, although several stores are already old enough for the
  // next call.
  EXPECT_EQ(PruneHermesSessionStores("", -1s, now, reserve, logger_).removed, 0);
  PruneResult got = PruneHermesSessionStores("", ttl, now, reserve, logger_);
  // The removed stores are a/default/old, a/work/old, a/kept/old and b/default/old. With 4 bytes
  // in each that makes 16, and every one of these reservations has to be released again.
  EXPECT_EQ(got.removed, 4);
  EXPECT_EQ(got.bytes, 16);
  EXPECT_EQ(released, 4);
  // The directories a/work and b are gone because they became empty, while the lock file at the
  // top is untouched.
  EXPECT_EQ(tree(root), (Files{{".publish.lock", ""},
                               {"a/", ""},
                               {"a/default/", ""},
                               {"a/default/exact/", ""},
                               {"a/default/exact/state.db", "1234"},
                               {"a/kept/", ""},
                               {"a/kept/note", "x"},
                               {"c/", ""},
                               {"c/default/", ""},
                               {"c/default/reserved/", ""},
                               {"c/default/reserved/state.db", "1234"}}));
}

}  // namespace
}  // namespace hermes_sessions_test
}  // namespace kelm::daemon::execenv
