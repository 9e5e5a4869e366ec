/*
 * Exercises the on-disk cache of what openclaw reported, and the hint added to the error when an
 * openclaw shim fails without a word. The first fixture stores an entry at a fixed time and loads
 * it at chosen times, so age comes from arguments and no test has to sleep. Its cases then change
 * one thing, such as a file, an environment variable or the cached text, and expect a miss. The
 * second fixture runs small scripts under a PATH it controls and compares the error text. Both
 * change process-wide environment variables, so their cases must not run side by side in one
 * process.
 */
#include "daemon/execenv/openclaw/openclaw_config_cache.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/execenv/openclaw/openclaw_config.h"
#include "daemon/execenv/openclaw/openclaw_shim.h"
#include "daemon/execenv/openclaw/openclaw_test_support.h"
#include "platform/path.h"
#include "platform/test_util.h"

namespace kelm::daemon::execenv {
namespace openclaw_config_cache_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

// Holds a fake openclaw, its active config file and a cache path. Store and Load pass the same
// program and cache path, so a miss in a test comes from what that test changed in between.
class OpenclawCacheTest : public ::testing::Test {
 protected:
  // The config file must exist before any Store, because storing stats it and fails when it is
  // missing.
  OpenclawCacheTest() { testing::writeText(cfg_, "{\"agents\":{}}"); }

  // Passing std::nullopt stores a null agent list, which is not the same as leaving the argument
  // out: the default is a list with one agent.
  Status Store(SysTime at, const std::optional<std::vector<nlohmann::json>>& agents = std::vector<nlohmann::json>{
                               nlohmann::json{{"id", "main"}}}) {
    return storeOpenclawDiscoveryCache(cache_, program(), cfg_.string(), agents, "list", at);
  }
  std::optional<OpenclawDiscoveryCacheEntry> Load(SysTime at) { return loadOpenclawDiscoveryCache(cache_, program(), at); }
  std::string program() const { return oc_.bin().string(); }

  testing::FakeOpenclaw oc_;
  // Built from oc_, as is cache_ below, so oc_ must stay declared first; members are initialized
  // in declaration order.
  fs::path cfg_ = oc_.home() / ".openclaw" / "openclaw.json";
  std::string cache_ = openclawDiscoveryCachePath((oc_.dir() / "profile").string());
  // A whole number of seconds, so the stamp in the file is easy to predict: 1,800,000,000 s is
  // written as 1800000000000000000 ns, the text the later cases search for.
  const SysTime t0_ = SysTime(std::chrono::seconds(1'800'000'000));
};

TEST_F(OpenclawCacheTest, PathsAndProgram) {
  // A blank profile directory gives an empty cache path, which storing and loading treat as no
  // cache.
  EXPECT_EQ(openclawDiscoveryCachePath(" \t"), "");
  EXPECT_EQ(openclawDiscoveryCachePath("/p/"), platform::JoinPath({"/p", "openclaw-discovery-cache.json"}));
  EXPECT_EQ(resolveOpenclawBinPath(""), program());  // found on PATH
  // A name that cannot be resolved comes back unchanged instead of as an error, and so does a
  // relative path with a directory part.
  EXPECT_EQ(resolveOpenclawBinPath("no-such-openclaw"), "no-such-openclaw");
  EXPECT_EQ(resolveOpenclawBinPath("./openclaw"), "./openclaw");
  // The spaces must survive: the fingerprint records the raw value, so even a change in padding
  // counts as a different environment.
  oc_.env().Set("OPENCLAW_HOME", "  /oh ");
  oc_.env().Set(kelm::test::kHomeVar, "/h");
  using namespace std::string_literals;
#ifdef _WIN32  // the home's variable there
  // The s suffix keeps the embedded NUL. Without it the string would be built from a char pointer
  // and end at the first NUL, after "HOME=".
  const std::string homes = "HOME=\0USERPROFILE=/h"s;
#else
  const std::string homes = "HOME=/h\0USERPROFILE="s;
#endif
  // Unset variables still appear, with an empty value, so the entries keep fixed positions. The
  // adjacent literals join before the s suffix applies, so it covers all five entries.
  EXPECT_EQ(openclawDiscoveryEnvFingerprint(),
            "OPENCLAW_CONFIG_PATH=\0OPENCLAW_HOME=  /oh \0OPENCLAW_STATE_DIR=\0CLAWDBOT_CONFIG_PATH=\0"
            "CLAWDBOT_STATE_DIR=\0"s + homes);
}

TEST_F(OpenclawCacheTest, StoredEntryRoundTrips) {
  ASSERT_TRUE(Store(t0_));
  auto entry = Load(t0_);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->ActiveConfigPath, cfg_.string());
  EXPECT_EQ(entry->AgentsSource, "list");
  auto list = decodeOpenclawCachedAgentsList(*entry->AgentsList);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<nlohmann::json>{nlohmann::json{{"id", "main"}}}));
  // Only the owner may read or write the file, and only the owner may enter the directory, which
  // the store itself had to create.
  if (platform::testing::kModeBits) {
    EXPECT_EQ((fs::status(cache_).permissions() & fs::perms::all), (fs::perms::owner_read | fs::perms::owner_write));
    EXPECT_EQ((fs::status(fs::path(cache_).parent_path()).permissions() & fs::perms::all), fs::perms::owner_all);
  }
  // Members in their fixed order, the NUL characters escaped.
  std::string text = testing::readText(cache_);
  // Position 0 means the text starts with this member, so the check pins the order as well as the
  // presence of the fields.
  EXPECT_EQ(text.find("{\"fingerprint\":{\"version\":2,\"bin_path\":"), 0u) << text;
  EXPECT_THAT(text, HasSubstr("\"cached_at_nano\":1800000000000000000,\"active_config_path\":"));
  EXPECT_THAT(text, HasSubstr(",\"agents_list\":[{\"id\":\"main\"}],\"agents_source\":\"list\"}"));
  EXPECT_THAT(text, HasSubstr("OPENCLAW_CONFIG_PATH=\\u0000OPENCLAW_HOME="));
}

TEST_F(OpenclawCacheTest, AgeWindow) {
  ASSERT_TRUE(Store(t0_));
  // An entry hits from 1 s before its stamp to 60 s after it, both ends included. The 60001 ms
  // case shows that the age is not cut to whole seconds first, since it would then read as 60 s
  // and hit. The small allowance below zero accepts a stamp slightly ahead of the reader's clock.
  struct Case {
    std::chrono::milliseconds after;
    bool hit;
  } cases[] = {{60s, true}, {61s, false}, {-500ms, true}, {-1s, true}, {-2s, false}, {60001ms, false}};
  for (const Case& c : cases) EXPECT_EQ(Load(t0_ + c.after).has_value(), c.hit) << c.after.count();
}

TEST_F(OpenclawCacheTest, ChangesThatMiss) {
  ASSERT_TRUE(Store(t0_));
  ASSERT_TRUE(Load(t0_));
  // Size and content stay the same, so the modification time alone must cause the miss. A whole
  // second is enough even where file times are coarse.
  fs::last_write_time(cfg_, fs::last_write_time(cfg_) + 1s);
  EXPECT_FALSE(Load(t0_));

  // Stores again under the new file time, so that the checks below start from a hit.
  ASSERT_TRUE(Store(t0_));
  {
    // Only the environment fingerprint differs here; the program and config file are untouched.
    // The old value returns at the end of the block.
    kelm::test::ScopedEnv home({{kelm::test::kHomeVar, "/elsewhere"}});
    EXPECT_FALSE(Load(t0_));
  }
#ifndef _WIN32  // there USERPROFILE is the home, whose change the block above checks
  {
    kelm::test::ScopedEnv profile({{"USERPROFILE", ""}});  // an empty value reads as an unset one
    EXPECT_TRUE(Load(t0_));
  }
#endif
  // Hits again once the environment is back, so the miss above neither removed nor altered the
  // entry.
  EXPECT_TRUE(Load(t0_));
  // A new file, not a write through the installed stand-in (a link of the
  // built program on POSIX).
  fs::remove(oc_.bin());
  testing::writeText(oc_.bin(), "a newer release\n");
  EXPECT_FALSE(Load(t0_));
}

TEST_F(OpenclawCacheTest, EntriesThatMiss) {
  ASSERT_TRUE(Store(t0_));
  const std::string good = testing::readText(cache_);
  // Each edit starts from the good text, so faults do not add up from case to case. The ASSERT
  // guards against a search text that no longer occurs, which would leave the file valid; it
  // leaves only this lambda, not the test.
  auto edit = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    testing::writeText(cache_, text);
  };
  edit("\"version\":2", "\"version\":1");
  EXPECT_FALSE(Load(t0_));
  edit("\"cached_at_nano\":1800000000000000000", "\"cached_at_nano\":0");
  // Loading at the epoch makes the age 0 (1,800,000,000 s minus the same), well inside the window.
  // The miss must therefore come from the zero stamp itself.
  EXPECT_FALSE(Load(t0_ - std::chrono::seconds(1'800'000'000)));
  // An absent list misses, while a list stored as null hits; NullAgentListHits covers the other
  // half.
  edit(",\"agents_list\":[{\"id\":\"main\"}]", "");
  EXPECT_FALSE(Load(t0_));
  // The path is dumped as JSON so that the search text carries the same escapes as the file, such
  // as doubled backslashes on Windows.
  edit("\"active_config_path\":" + nlohmann::json(cfg_.string()).dump(), "\"active_config_path\":\"\"");
  EXPECT_FALSE(Load(t0_));
  // The old number becomes the value of "y", so the text stays valid JSON and only the type of
  // bin_size is wrong.
  edit("\"bin_size\":", "\"bin_size\":\"x\",\"y\":");
  EXPECT_FALSE(Load(t0_));
  // Empty, cut short, the wrong kind of JSON value, a fingerprint of the wrong type, and bytes
  // that are not UTF-8: each must be a miss and not an exception.
  for (const char* foreign : {"", "{", "[]", "null", "{\"fingerprint\":\"x\"}", "\xff\xfe"}) {
    testing::writeText(cache_, foreign);
    EXPECT_FALSE(Load(t0_)) << foreign;
  }
  // Misses are silent and leave the file alone.
  EXPECT_EQ(testing::readText(cache_), "\xff\xfe");
  EXPECT_FALSE(loadOpenclawDiscoveryCache("", program(), t0_));
}

TEST_F(OpenclawCacheTest, NullAgentListHits) {
  ASSERT_TRUE(Store(t0_, std::nullopt));
  auto entry = Load(t0_);
  ASSERT_TRUE(entry);
  // The entry keeps the list as JSON text, so a null list is the four characters "null", and
  // decoding turns that into an empty list.
  EXPECT_EQ(*entry->AgentsList, "null");
  auto list = decodeOpenclawCachedAgentsList(*entry->AgentsList);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());

  // Empty text is an error, unlike "null": nothing was cached, as opposed to a cached answer
  // without agents.
  EXPECT_EQ(decodeOpenclawCachedAgentsList("").error().Message(), "empty cached agents list");
  EXPECT_FALSE(decodeOpenclawCachedAgentsList("{}"));
  EXPECT_FALSE(decodeOpenclawCachedAgentsList("[1,"));
  // Decoding checks that the value is an array but not what its elements are; a number and a
  // string pass.
  EXPECT_EQ(decodeOpenclawCachedAgentsList("[1,\"a\"]")->size(), 2u);
}

TEST_F(OpenclawCacheTest, StoreFailuresAndNoOps) {
  // With no cache path or no config path there is nothing to store, and that counts as success.
  // The check below shows that no file was written.
  EXPECT_TRUE(storeOpenclawDiscoveryCache("", program(), cfg_.string(), std::nullopt, "list", t0_));
  EXPECT_TRUE(storeOpenclawDiscoveryCache(cache_, program(), "", std::nullopt, "list", t0_));
  EXPECT_FALSE(fs::exists(cache_));

  auto noBin = storeOpenclawDiscoveryCache(cache_, (oc_.dir() / "missing").string(), cfg_.string(), std::nullopt,
                                           "list", t0_);
  ASSERT_FALSE(noBin);
  EXPECT_THAT(noBin.error().Message(), HasSubstr("stat openclaw binary: "));
  auto noCfg = storeOpenclawDiscoveryCache(cache_, program(), (oc_.dir() / "none.json").string(), std::nullopt,
                                           "list", t0_);
  ASSERT_FALSE(noCfg);
  EXPECT_THAT(noCfg.error().Message(), HasSubstr("stat openclaw active config: "));

  // A cache path whose directory is a file cannot be created; nothing is
  // left behind.
  testing::writeText(oc_.dir() / "blocked", "");
  auto blocked = storeOpenclawDiscoveryCache(openclawDiscoveryCachePath((oc_.dir() / "blocked").string()), program(),
                                             cfg_.string(), std::nullopt, "list", t0_);
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().Message(), HasSubstr("create openclaw discovery cache dir: "));

  // The cache name taken by a directory: the rename fails and the
  // temporary file goes.
  fs::create_directories(fs::path(cache_) / "x");
  auto commit = Store(t0_);
  ASSERT_FALSE(commit);
  EXPECT_THAT(commit.error().Message(), HasSubstr("commit openclaw discovery cache: "));
  std::vector<std::string> names;
  // Lists every name in the directory, so a temporary file left behind would show up under
  // whatever name it has.
  for (const auto& e : fs::directory_iterator(fs::path(cache_).parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"openclaw-discovery-cache.json"});
}

// Six threads store and load 15 times each, 90 rounds on one path. A reader must find a complete
// entry whichever writer came last.
TEST_F(OpenclawCacheTest, ConcurrentStoresLeaveOneWholeFile) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  std::mutex mu;
  // Keeps one message only, since a single fault could otherwise repeat many times. The main
  // thread reads it without the lock, but only after all threads are joined.
  std::string firstFailure;  // under mu
  auto failed = [&](std::string what) {
    ++failures;
    std::lock_guard l(mu);
    if (firstFailure.empty()) firstFailure = std::move(what);
  };
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        // Thread t writes t + 1 agents, so the files differ in length and a mix of two writers
        // would not parse.
        std::vector<nlohmann::json> agents(static_cast<std::size_t>(t + 1), nlohmann::json{{"id", std::string(50, 'a')}});
        if (auto st = Store(t0_ + std::chrono::milliseconds(i), agents); !st) failed(st.error().Message());
        // Stamps run up to 14 ms past t0_, which reads as an age of down to -14 ms, inside the 1 s
        // allowance. The thread has stored before it loads, so a file must be there.
        if (auto got = loadOpenclawDiscoveryCache(cache_, program(), t0_); !got) failed("load missed");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << "first: " << firstFailure;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fs::path(cache_).parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"openclaw-discovery-cache.json"});
  EXPECT_TRUE(Load(t0_));
}

TEST_F(OpenclawCacheTest, ProfileDirFailureDisablesTheCache) {
  auto capture = std::make_shared<CaptureHandler>();
  kelm::test::ScopedEnv root({{"KELM_TASK_CONFIG_ROOT", "relative/root"}});
  // A relative root cannot be resolved. The caller gets an empty directory and a log record
  // instead of an error, so discovery can go on without a cache.
  EXPECT_EQ(openclawProfileCacheDir("work", Logger(capture)), "");
  auto rec = capture->Find("execenv: openclaw discovery cache disabled; could not resolve profile dir");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Find("profile")->Text(), "work");
  EXPECT_THAT(rec->Find("error")->Text(), HasSubstr("resolve profile dir: "));
  root.Set("KELM_TASK_CONFIG_ROOT", (oc_.dir() / "cfgroot").string());
  EXPECT_EQ(openclawProfileCacheDir("work", Logger(capture)), (oc_.dir() / "cfgroot" / "profiles" / "work").string());
}

// ---- shim diagnostics ---------------------------------------------------------

TEST(OpenclawShimTest, ShimPaths) {
  // Only the end of the trimmed text counts, in any letter case. A directory named dir.cmd does
  // not make the file inside it a shim.
  struct Case {
    const char* path;
    bool shim;
  } cases[] = {{"openclaw.cmd", true},   {" C:\\npm\\openclaw.BAT ", true}, {"/x/tool.Cmd", true},
               {"openclaw", false},      {"openclaw.exe", false},          {"dir.cmd/openclaw", false},
               {"dir.cmd\\openclaw", false}, {"", false}};
  for (const Case& c : cases) EXPECT_EQ(isOpenclawShimPath(c.path), c.shim) << c.path;
}

// Runs a script that looks like an npm shim and reads the resulting error text. PATH starts as one
// empty directory, so a node installed on the host cannot change the outcome.
class OpenclawShimRunTest : public ::testing::Test {
 protected:
  OpenclawShimRunTest() {
    fs::create_directories(tmp_.path() / "empty");
    testing::writeText(shim_, kSilentFailure);
    fs::permissions(shim_, fs::perms::owner_all);
  }

  // A script that fails without a word, in the tongue of the host's
  // interpreter for a ".CMD" file.
#ifdef _WIN32
  static constexpr const char* kSilentFailure = "@exit /b 1\r\n";
  static constexpr const char* kFailureWithError = "@echo nope 1>&2\r\n@exit /b 1\r\n";
  static constexpr const char* kNode = "node.exe";  // a program is known by its extension there
  static constexpr char kListSep = ';';
#else
  static constexpr const char* kSilentFailure = "#!/bin/sh\nexit 1\n";
  static constexpr const char* kFailureWithError = "#!/bin/sh\necho nope >&2\nexit 1\n";
  static constexpr const char* kNode = "node";
  static constexpr char kListSep = ':';
#endif
  // The arguments appear in the message, which is why the expected texts begin with "openclaw
  // config file: ".
  std::string Run(const std::string& program) {
    return execOpenclawCLI(Background(), program, {"config", "file"}).Err.Message();
  }

  kelm::test::TempDir tmp_{"kelm-openclaw-shim-"};
  fs::path shim_ = tmp_.path() / "npm" / "tool.CMD";
  // Uses tmp_, so it must be declared after it. The single directory is what the messages count as
  // "1 entry".
  kelm::test::ScopedEnv path_{{"PATH", (tmp_.path() / "empty").string()}};
};

TEST_F(OpenclawShimRunTest, InterpreterBesideTheShim) {
  // An empty file without execute permission is enough beside the shim, and the name node.exe
  // counts on every host.
  testing::writeText(shim_.parent_path() / "node.exe", "");
  EXPECT_EQ(Run(shim_.string()),
            "openclaw config file: exit status 1 (no stderr output; \"node\" resolves alongside the shim, so the "
            "interpreter is reachable \u2014 if tool.CMD is an npm-generated shim, check the OpenClaw install itself "
            "rather than the daemon PATH (1 entry))");
}

TEST_F(OpenclawShimRunTest, InterpreterOnPathOrNowhere) {
  // A directory named node beside the shim does not count.
  fs::create_directories(shim_.parent_path() / "node");
  EXPECT_EQ(Run(shim_.string()),
            "openclaw config file: exit status 1 (no stderr output; if tool.CMD is an npm-generated shim it re-execs "
            "\"node\", which resolves neither alongside the shim nor on the daemon PATH (1 entry) \u2014 install "
            "Node.js, or restart the daemon from an environment where \"node\" is on PATH)");

  const fs::path bin = tmp_.path() / "bin";
  testing::writeText(bin / kNode, "#!/bin/sh\n");
  fs::permissions(bin / kNode, fs::perms::owner_all);
  // The trailing separator adds an empty third entry: the empty directory, bin, and nothing. The
  // summary counts it, hence "3 entries" below.
  path_.Set("PATH", (tmp_.path() / "empty").string() + kListSep + bin.string() + kListSep);
  EXPECT_THAT(Run(shim_.string()), HasSubstr("\"node\" resolves on the daemon PATH, so the interpreter is reachable"));
  EXPECT_THAT(Run(shim_.string()), HasSubstr("(3 entries))"));
  path_.Set("PATH", "");
  EXPECT_EQ(openclawPathEntrySummary(), "0 entries");
}

TEST_F(OpenclawShimRunTest, NoDiagnosticWithoutAnExitOfAShim) {
  // Never started: no exit, no diagnostic.
  std::string missing = Run((tmp_.path() / "npm" / "gone.cmd").string());
  EXPECT_THAT(missing, HasSubstr("openclaw config file: "));
  EXPECT_THAT(missing, Not(HasSubstr("no stderr output")));
  // Not a shim: a native program that fails without a word.
  auto plain = kelm::test::InstallFakeAgent((tmp_.path() / "npm").string(), "openclaw", "cli");
  ASSERT_TRUE(plain) << plain.error().Message();
  // This file beside the fake program sets its exit status, so it fails silently just as the shim
  // does and only the name differs.
  testing::writeText(tmp_.path() / "npm" / "openclaw_ANY.exit", "1");
  EXPECT_EQ(Run(*plain), "openclaw config file: exit status 1");
  // Error output takes the place of a diagnostic.
  testing::writeText(shim_, kFailureWithError);
  EXPECT_EQ(Run(shim_.string()), "openclaw config file: exit status 1 (stderr: nope)");
  // The text matches a real exit, but the error is plain text and not the exit of a process, so
  // there is no diagnostic.
  EXPECT_EQ(openclawShimDiagnostic(shim_.string(), Errorf("exit status 1")), "");
}

}  // namespace
}  // namespace openclaw_config_cache_test
}  // namespace kelm::daemon::execenv
