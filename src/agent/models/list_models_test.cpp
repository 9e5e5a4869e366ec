/*
 * Checks the listing and its cache with stub discoveries that count their runs, on a clock that
 * moves only when a test advances it. Most tests ask the same question twice and read from the run
 * counter whether the second answer came from the cache. The fixture hands its own tables and
 * cache to listModelsWith, so no agent program is started. The dispatch test alone uses the real
 * tables, and calls ListModels just for types that run nothing.
 */
#include "agent/models/list_models.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace kelm::agent {
namespace list_models_test {
namespace {

using namespace std::chrono_literals;

// One model makes the catalog Verified and therefore storable. The unavailable model and the
// thinking level are there to show what a hit keeps and what it drops.
Catalog liveCatalog(std::string id) {
  return Catalog{.Models = shareList(std::vector<Model>{{.ID = std::move(id), .Label = "M"}}),
                 .Unavailable = shareList(std::vector<UnavailableModel>{{.ID = "off", .Label = "Off", .Reason = "r"}}),
                 .CLIThinkingLevels = std::vector<std::string>{"low"}};
}

// A discovery that counts its runs and gives what the test sets.
struct stubDiscovery {
  // Atomic because the concurrent test runs the stub from several threads at once.
  std::atomic<int> runs{0};
  std::function<kelm::Result<Catalog>(const Command&)> answer = [](const Command&) { return liveCatalog("live"); };
  // The function captures this and reads answer at each call, so a test can swap the answer after
  // the table is built. The stub must stay at its address for as long as the table is used.
  catalogDiscoveryFunc func() {
    return [this](const Context&, const Command& cmd) {
      ++runs;
      return answer(cmd);
    };
  }
};

// Holds one dispatch row with a discovery, one without, and two built-in runtimes of the same two
// kinds. Member order matters: cache_ keeps a reference to clock_, and table_ keeps a pointer to
// claude_, so clock_ and claude_ come first and are destroyed last.
class ListModelsTest : public ::testing::Test {
 protected:
  ListModelsTest() {
    table_ = {{"claude", claude_.func()}, {"qwen", nullptr}};
    runtimes_ = {BuiltinRuntime{.ID = "omp",
                                .ProtocolFamily = "pi",
                                .ModelDiscovery = [this](const Context&, const Command& cmd) -> kelm::Result<std::vector<Model>> {
                                  ++ompRuns_;
                                  // The concurrent test reaches this discovery from several
                                  // workers, and copying the command without the lock would be a
                                  // data race.
                                  std::lock_guard lock(ompMu_);
                                  ompCommand_ = cmd;
                                  return std::vector<Model>{{.ID = "omp-model", .Label = "O"}};
                                }},
                 BuiltinRuntime{.ID = "bare", .ProtocolFamily = "pi"}};
  }

  // Builds the listing anew from the fixture's members; the cache is the shared part that carries
  // entries from one call to the next.
  kelm::Result<Catalog> list(std::string_view type, const std::string& path = "",
                       const std::vector<std::string>& prefix = {}) {
    return listModelsWith({runtimes_, table_, cache_}, Background(), type, path, prefix, nullptr);
  }

  FakeClock clock_;
  discoveryCache cache_{clock_};
  stubDiscovery claude_;
  modelDiscoveryTable table_;
  std::vector<BuiltinRuntime> runtimes_;
  std::atomic<int> ompRuns_{0};
  std::mutex ompMu_;
  Command ompCommand_;  // guarded by ompMu_
};

TEST_F(ListModelsTest, LiveCatalogServedFromCacheFor60s) {
  auto first = list("claude");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(claude_.runs, 1);
  EXPECT_TRUE(first->CLIThinkingLevels.has_value());  // the discovery's catalog, whole

  // One millisecond short of the 60 s lifetime, so the entry must still answer.
  clock_.Advance(59999ms);
  auto second = list("claude");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(claude_.runs, 1);
  // A hit gives the same shared lists and nothing else.
  EXPECT_EQ(second->Models, first->Models);
  EXPECT_EQ(second->Unavailable, first->Unavailable);
  EXPECT_FALSE(second->Fallback);
  // The first answer had thinking levels; the cache does not store them, so the hit comes without.
  EXPECT_FALSE(second->CLIThinkingLevels.has_value());

  clock_.Advance(1ms);  // exactly 60 s after the store
  ASSERT_TRUE(list("claude").has_value());
  // The expiry instant itself already counts as expired, so the discovery runs a second time.
  EXPECT_EQ(claude_.runs, 2);
}

TEST_F(ListModelsTest, UnverifiedCatalogsAndErrorsAreNeverStored) {
  struct Case {
    std::string name;
    std::function<kelm::Result<Catalog>(const Command&)> answer;
  } cases[] = {
      {"fallback", [](const Command&) -> kelm::Result<Catalog> {
         // Has the same content as a storable catalog, so the Fallback flag alone must keep it out
         // of the cache.
         Catalog c = liveCatalog("static");
         c.Fallback = true;
         return c;
       }},
      {"empty", [](const Command&) -> kelm::Result<Catalog> { return Catalog{.Models = shareList(std::vector<Model>{})}; }},
      {"absent", [](const Command&) -> kelm::Result<Catalog> { return Catalog{}; }},
      {"error", [](const Command&) -> kelm::Result<Catalog> { return Fail(Error::New("probe failed")); }},
  };
  for (const auto& c : cases) {
    claude_.runs = 0;
    claude_.answer = c.answer;
    std::string path = "/bin/" + c.name;  // a key of its own per case
    auto a = list("claude", path);
    auto b = list("claude", path);
    // Two runs for two equal calls prove that the first answer was not stored.
    EXPECT_EQ(claude_.runs, 2) << c.name;
    EXPECT_EQ(a.has_value(), b.has_value()) << c.name;
  }
}

// Compares the error value itself and not just its message, so wrapping it on the way would show.
TEST_F(ListModelsTest, DiscoveryErrorReachesCallerUnchanged) {
  Error probe = Error::New("probe failed");
  claude_.answer = [&](const Command&) -> kelm::Result<Catalog> { return Fail(probe); };
  auto got = list("claude");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), probe);
}

TEST_F(ListModelsTest, ExpiredEntryStaysUntilASuccessReplacesIt) {
  ASSERT_TRUE(list("claude").has_value());
  // Past the lifetime, so the runs add up to three: the first success, the failure, then the
  // success that replaces the entry. The last call is a hit and leaves the count at three.
  clock_.Advance(61s);
  claude_.answer = [](const Command&) -> kelm::Result<Catalog> { return Fail(Error::New("gone")); };
  EXPECT_FALSE(list("claude").has_value());
  claude_.answer = [](const Command&) { return liveCatalog("newer"); };
  ASSERT_TRUE(list("claude").has_value());
  EXPECT_EQ(claude_.runs, 3);
  auto hit = list("claude");
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(claude_.runs, 3);
  EXPECT_EQ(hit->models().at(0).ID, "newer");
}

TEST_F(ListModelsTest, PathAndPrefixSelectTheEntry) {
  // Each discovery answers with its own command so a wrong hit shows.
  claude_.answer = [](const Command& cmd) { return liveCatalog(cmd.cacheKey()); };
  struct Call {
    std::string path;
    std::vector<std::string> prefix;
  } calls[] = {
      {"", {}},
      {"/a/claude", {}},
      {"/b/claude", {}},
      {"/a/claude", {"--profile"}},
      {"/a/claude", {"--profile", "x"}},
      {"/a/claude", {"--profile x"}},
      {"", {"--flag"}},
  };
  // The first pass fills seven separate entries. The clock stands still, so the second pass must
  // find each of them, and a key shared by two calls would lower the first count or return another
  // command's key.
  for (const auto& c : calls) ASSERT_TRUE(list("claude", c.path, c.prefix).has_value());
  EXPECT_EQ(claude_.runs, 7);
  for (const auto& c : calls) {
    auto got = list("claude", c.path, c.prefix);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->models().at(0).ID, NewCommand(c.path, c.prefix).cacheKey());
  }
  EXPECT_EQ(claude_.runs, 7);
}

// A discovery may take as long as its program does; callers for other keys,
// and a discovery that itself lists models, must not wait for the cache's
// mutex meanwhile (held across the run, this nested call would deadlock).
TEST_F(ListModelsTest, CacheIsNotLockedWhileADiscoveryRuns) {
  // Stores the entry that the nested call will hit; this is the first of the two runs counted at
  // the end.
  ASSERT_TRUE(list("claude", "/warm").has_value());
  claude_.answer = [this](const Command& cmd) -> kelm::Result<Catalog> {
    if (cmd.Path == "/outer") {
      // Called from inside the running discovery, on the same thread. The entry is fresh, so this
      // answers from the cache without running the stub again.
      auto inner = list("claude", "/warm");
      if (!inner) return Fail(inner.error());
    }
    return liveCatalog(cmd.Path);
  };
  auto outer = list("claude", "/outer");
  ASSERT_TRUE(outer.has_value());
  EXPECT_EQ(outer->models().at(0).ID, "/outer");
  EXPECT_EQ(claude_.runs, 2);  // the warm entry answered the nested call
}

TEST(DiscoveryCacheKeyTest, Table) {
  using namespace std::string_literals;
  EXPECT_EQ(discoveryCacheKey("claude", "", {}), "claude");
  EXPECT_EQ(discoveryCacheKey("claude", "/usr/bin/claude", {}), "claude:/usr/bin/claude");
  // The s suffix builds the string with its full length; as a plain literal the expected value
  // would end at the first NUL byte.
  EXPECT_EQ(discoveryCacheKey("claude", "/c", {"--a", "b"}), "claude:/c\0--a\0b"s);
  EXPECT_EQ(discoveryCacheKey("claude", "", {"--a"}), "claude:\0--a"s);
}

// "omp" has no dispatch row, so the answer can only come from the built-in runtime table.
TEST_F(ListModelsTest, BuiltinRuntimeServedThroughItsOwnRow) {
  auto got = list("omp", "/opt/omp", {"--x"});
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->models().size(), 1u);
  EXPECT_EQ(got->models()[0].ID, "omp-model");
  EXPECT_FALSE(got->Fallback);
  EXPECT_EQ(ompCommand_.Path, "/opt/omp");
  EXPECT_EQ(ompCommand_.Prefix, std::vector<std::string>{"--x"});
  // The fixture passes a null logger, so this one is the default logger filled in.
  EXPECT_TRUE(ompCommand_.logger.has_value());
  ASSERT_TRUE(list("omp", "/opt/omp", {"--x"}).has_value());
  EXPECT_EQ(ompRuns_, 1);  // cached like any other discovery

  // A built-in runtime without a discovery has a present, empty list.
  auto bare = list("bare");
  ASSERT_TRUE(bare.has_value());
  ASSERT_NE(bare->Models, nullptr);
  EXPECT_TRUE(bare->Models->empty());
}

TEST_F(ListModelsTest, TypesWithoutDiscoveryAndUnknownTypes) {
  auto qwen = list("qwen", "/bin/qwen");
  ASSERT_TRUE(qwen.has_value());
  // Checked with ASSERT because the next line dereferences the pointer.
  ASSERT_NE(qwen->Models, nullptr);
  EXPECT_TRUE(qwen->Models->empty());
  EXPECT_FALSE(qwen->Fallback);

  auto unknown = list("Claude");  // the match is exact
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "unknown agent type: \"Claude\"");
  EXPECT_EQ(claude_.runs, 0);
}

// Guards the real dispatch table against a supported type that was added without a row, and
// against rows for types that are not supported.
TEST(ListModelsDispatchTest, ThisBuildsTables) {
  // Every supported agent type has exactly one row; the built-in runtimes
  // are not dispatch rows.
  std::multiset<std::string_view> rows;
  // A multiset keeps duplicates, so a type with two rows counts 2. With each supported type
  // counted once, equal sizes rule out extra rows.
  for (const auto& row : modelDiscoveries()) rows.insert(row.agentType);
  for (auto type : kSupportedAgentTypes) EXPECT_EQ(rows.count(type), 1u) << type;
  EXPECT_EQ(rows.size(), kSupportedAgentTypes.size());

  for (std::string_view type : {"qwen", "mcode", "qwenpaw", "zeroclaw"}) {
    auto got = ListModels(Background(), type, "", {}, nullptr);
    ASSERT_TRUE(got.has_value()) << type;
    ASSERT_NE(got->Models, nullptr) << type;
    EXPECT_TRUE(got->Models->empty()) << type;
  }
  auto unknown = ListModels(Background(), "gemini", "", {}, nullptr);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "unknown agent type: \"gemini\"");
}

// Many workers list models over a few keys while time moves on: the cache
// must stay consistent (every answer is its own key's catalog) and clean
// under ThreadSanitizer.
TEST_F(ListModelsTest, ConcurrentCallersShareTheCache) {
  // The answer carries its own path, so a catalog delivered under the wrong key is recognised by
  // its id.
  claude_.answer = [](const Command& cmd) { return liveCatalog(cmd.Path); };
  constexpr int kWorkers = 8, kCalls = 200;
  std::atomic<int> wrong{0};
  std::atomic<bool> stop{false};
  // Steps of 7 s pass the 60 s lifetime after nine of them, so entries can expire while the
  // workers are reading and storing.
  std::thread ticker([&] {
    while (!stop) {
      clock_.Advance(7s);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kCalls; ++i) {
        // Four paths shared by eight workers, each starting at a different offset: worker 1 begins
        // with p1 and reaches p0 at its fourth call. Hits, misses and simultaneous stores of one
        // key can therefore all occur.
        std::string path = "/bin/p" + std::to_string((w + i) % 4);
        auto got = list("claude", path);
        if (!got || got->models().size() != 1 || got->models()[0].ID != path) ++wrong;
        // The same path under another type has a key of its own, so both kinds of discovery use
        // the cache side by side.
        auto omp = list("omp", path);
        if (!omp || omp->models().empty()) ++wrong;
      }
    });
  }
  for (auto& t : workers) t.join();
  // Set only after the workers are done, so time keeps moving up to their last call.
  stop = true;
  ticker.join();
  EXPECT_EQ(wrong, 0);
  // Each of the four paths needs at least one run. The upper bound is one run per call, 8 * 200 =
  // 1600; the true number depends on how the threads interleave.
  EXPECT_GE(claude_.runs, 4);
  EXPECT_LE(claude_.runs, kWorkers * kCalls);
}

}  // namespace
}  // namespace list_models_test
}  // namespace kelm::agent
