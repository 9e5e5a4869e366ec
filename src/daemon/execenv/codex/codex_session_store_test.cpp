/*
 * Exercises the session store on a real file system below temporary directories. The key tests are
 * text in, text out; the session tests prepare a task home against a shared home and look at the
 * links, files and log records that result; the prune tests point CODEX_HOME at a temporary tree
 * and age it by setting times instead of waiting. Helpers look at entries without following links
 * unless a test wants the target's identity. Tests that need links skip themselves where the host
 * cannot make them, so a skipped test there is no failure.
 */
#include "daemon/execenv/codex/codex_session_store.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/hash.h"
#include "daemon/execenv/records/dir_stat.h"
#include "daemon/execenv/worktree/dir_links_test_support.h"
#include "daemon/execenv/worktree/file_links.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/rooted_dir.h"
#include "platform/test_util.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::daemon::execenv {
namespace codex_session_store_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Clock = std::chrono::system_clock;

void writeText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // test goes on.
  std::ofstream(p) << text;
}
bool isLink(const fs::path& p) { return fs::is_symlink(fs::symlink_status(p)); }
// True for a dangling link as well, because the entry itself is asked about. A plain exists()
// would call such a link absent.
bool present(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }
// The file's identity (volume and file id), links followed.
std::pair<std::uint64_t, std::uint64_t> inodeOf(const fs::path& p) {
  auto info = platform::Stat(p.string());
  EXPECT_TRUE(info) << p;
  // Two failed lookups would compare equal as zero pairs; the expectation above still makes the
  // test fail then.
  return info ? std::pair(info->dev, info->ino) : std::pair<std::uint64_t, std::uint64_t>();
}
// Sets the modification time of one entry, links not followed.
void setTime(const fs::path& p, Clock::time_point t) {
#ifdef _WIN32
  // Links are skipped: setting a link's own times has no call here, and
  // wine creates no links anyway.
  if (fs::is_symlink(fs::symlink_status(p))) return;
  // An ASSERT in a helper ends only the helper. The failure is recorded, but the calling test runs
  // on.
  ASSERT_TRUE(platform::Chtimes(p.string(), t, t)) << p;
#else
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Splits the count into whole seconds and the rest: 1,500,000,000 ns become 1 s and 500,000,000
  // ns. The pair is given twice, for access and for modification time.
  timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
#endif
}
// Ages every entry of a tree, the top included.
void ageTree(const fs::path& top, Clock::time_point t) {
  // The paths are collected before any time is set. The iterator does not enter linked directories
  // by default, so a tree behind a link keeps its times, and it does not yield the top, which is
  // set separately at the end.
  std::vector<fs::path> all;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    all.push_back(it->path());
  }
  for (auto it = all.rbegin(); it != all.rend(); ++it) setTime(*it, t);
  setTime(top, t);
}

std::pair<Logger, std::shared_ptr<CaptureHandler>> captureLogger() {
  // Shared between logger and test, so the test can read the records after the call under test has
  // returned.
  auto capture = std::make_shared<CaptureHandler>();
  return {Logger(capture), capture};
}

struct KeyCase {
  const char* name;
  const char* profile;
  const char* agent;
  const char* issue;
  const char* chat;
  // Written with "/" for every host and converted before comparing. A string rather than a
  // pointer, because some expected values contain a hash computed at run time; empty means that no
  // key is expected.
  std::string want;
};

TEST(CodexSessionStoreKey, CleansEachSegmentAndNamesTheProfile) {
  std::string named = "p_" + Sha256Hex("work");
  std::string literalDefault = "p_" + Sha256Hex("default");
  // The cleaning drops dots and slashes without replacing them: "chat/../42" becomes "chat42" and
  // then "chat_chat42", while "../.." and "./" leave nothing, so neither id gives a conversation
  // segment.
  const KeyCase cases[] = {
      {"issue id keeps hyphens, agent loses / and .", "", "team/agent.v2", "0b6e4f3a-9c1d-4e2f-8a7b-1c2d3e4f5a6b", "",
       "default/teamagentv2/0b6e4f3a-9c1d-4e2f-8a7b-1c2d3e4f5a6b"},
      {"chat-only task without agent", "", "", "", "chat/../42", "default/_/chat_chat42"},
      {"issue wins over chat", "", "a", "i-1", "c-1", "default/a/i-1"},
      {"named profile", "work", "a", "i", "", named + "/a/i"},
      {"a profile named default is not the default", "default", "a", "i", "", literalDefault + "/a/i"},
      {"ids that clean to nothing give no store", "", "a", "../..", "./", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The key's segments are joined by the host's rules.
    EXPECT_EQ(codexSessionStoreKey(c.profile, c.agent, c.issue, c.chat),
              c.want.empty() ? "" : platform::CleanPath(c.want));
  }
  // Letters, digits, "_" and "-" survive; both bytes of "ü", the slash, the dot, the backslash and
  // the space go.
  EXPECT_EQ(sanitizePathSegment("Ab_9-ü/.\\ x"), "Ab_9-x");
  // 2 characters of "p_" plus 64 hex digits.
  EXPECT_EQ(named.size(), 66u);
}

TEST(CodexSessionStoreKey, PathIsBelowTheSharedHomeAndEmptyWithoutAKey) {
  test::TempDir dir("kelm-store-");
  test::ScopedEnv env({{"CODEX_HOME", dir.str() + "/shared"}});
  // A local type suffices, because the template asks only for members with these three names.
  struct Task {
    std::string AgentID = "agent";
    std::string IssueID = "ISS-1";
    std::string ChatSessionID;
  } task;
  EXPECT_EQ(CodexSessionStorePath("", task),
            platform::JoinPath({dir.str(), "shared", "kelm-sessions", "default", "agent", "ISS-1"}));
  // ".." cleans to nothing and the chat id is empty, so there is no key, and the path must be
  // empty rather than the store root.
  task.IssueID = "..";
  EXPECT_EQ(CodexSessionStorePath("", task), "");

  // A relative CODEX_HOME is taken against the working directory.
  test::ScopedEnv rel({{"CODEX_HOME", "rel/home"}});
  EXPECT_EQ(resolveSharedCodexHome(), platform::JoinPath({fs::current_path().string(), "rel", "home"}));
  // An empty CODEX_HOME counts as not set, so the home directory decides. This setting lies on top
  // of the two before it.
  test::ScopedEnv none({{"CODEX_HOME", ""}, {kelm::test::kHomeVar, dir.str()}});
  EXPECT_EQ(resolveSharedCodexHome(), platform::JoinPath({dir.str(), ".codex"}));
}

// Gives a test one task home and one shared home. Neither is created here, so a test makes just
// the entries whose handling it checks.
class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  fs::path root() const { return dir_.path(); }
  std::string home() const { return dir_ / "task/codex-home"; }
  std::string shared() const { return dir_ / "shared"; }
  // Reads key_ at the time of the call, as opts does, so a test that changes key_ changes the
  // expected path and the options together.
  std::string store() const { return shared() + "/kelm-sessions/" + key_; }
  codexHomeOpts opts(bool local, std::string resume) const {
    codexHomeOpts o;
    o.LocalDirectory = local;
    o.ResumeSessionID = std::move(resume);
    o.SessionStoreKey = key_;
    return o;
  }

  test::TempDir dir_{"kelm-sessions-"};
  // Comes out as default/agent-1/issue-1.
  std::string key_ = codexSessionStoreKey("", "agent-1", "issue-1", "");
};

TEST_F(SessionsTest, LegacyLinkToSharedSessionsBecomesTheTasksOwnDirectory) {
  writeText(shared() + "/sessions/2026/01/01/rollout-x-other.jsonl", "someone else's");
  fs::create_directories(home());
  // Stands for the older arrangement, in which a task's sessions were the shared directory itself.
  if (!platform::testing::MakeLink(shared() + "/sessions", home() + "/sessions")) {
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }
  // The first three must go. "other.sqlite" lacks the prefix and "state.json" lacks both "state_"
  // and a database suffix, so they show that the reset does not reach too far.
  for (const char* name : {"state_5.sqlite", "state_5.sqlite-shm", "state_5.sqlite-wal", "other.sqlite", "state.json"}) {
    writeText(home() + "/" + name, "db");
  }
  auto [logger, capture] = captureLogger();

  // Neither local nor resuming, so the link is removed, the state reset and an empty directory
  // made, even though a key is given.
  ASSERT_TRUE(prepareCodexSessionsDir(home(), shared(), logger, opts(false, "")).has_value());
  EXPECT_FALSE(isLink(home() + "/sessions"));
  EXPECT_TRUE(fs::is_directory(home() + "/sessions"));
  EXPECT_TRUE(fs::is_empty(home() + "/sessions"));
  EXPECT_FALSE(present(home() + "/state_5.sqlite"));
  EXPECT_FALSE(present(home() + "/state_5.sqlite-shm"));
  EXPECT_FALSE(present(home() + "/state_5.sqlite-wal"));
  EXPECT_TRUE(present(home() + "/other.sqlite"));
  EXPECT_TRUE(present(home() + "/state.json"));
  EXPECT_TRUE(present(shared() + "/sessions/2026/01/01/rollout-x-other.jsonl")) << "the shared sessions stay";
  EXPECT_EQ(capture->Count("execenv: migrated codex-home sessions from shared symlink to task-local dir"), 1u);

  // A second preparation keeps the directory and what Codex wrote in it.
  writeText(home() + "/sessions/mine.jsonl", "mine");
  // Now Lstat finds a real directory, so none of the link handling runs and the final MkdirAll
  // leaves the contents alone.
  ASSERT_TRUE(prepareCodexSessionsDir(home(), shared(), logger, opts(false, "")).has_value());
  EXPECT_TRUE(present(home() + "/sessions/mine.jsonl"));
}

TEST_F(SessionsTest, LegacyLinkOfAResumingTaskMovesToItsStore) {
  // The id "sess-9" itself contains a hyphen; the match needs "-sess-9.jsonl" as a whole and does
  // not split the name at hyphens.
  std::string rollout = shared() + "/sessions/2026/02/03/rollout-2026-02-03T10-00-00-sess-9.jsonl";
  writeText(rollout, "{}");
  fs::create_directories(home());
  if (!platform::testing::MakeLink(shared() + "/sessions", home() + "/sessions")) {
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }
  auto [logger, capture] = captureLogger();

  // Resuming is what sends this non-local task to the store instead of a directory of its own.
  ASSERT_TRUE(prepareCodexSessionsDir(home(), shared(), logger, opts(false, "sess-9")).has_value());
  ASSERT_TRUE(isLink(home() + "/sessions"));
  EXPECT_EQ(fs::read_symlink(home() + "/sessions").string(), store());
  EXPECT_EQ(capture->Count("execenv: migrated codex-home sessions from shared symlink to per-issue store"), 1u);
  // Looks through the new link: the rollout must have been brought into the store from the shared
  // sessions.
  EXPECT_TRUE(CodexResumeRolloutPresent(home(), "sess-9"));

  // Now linked to its own store, a non-local task keeps the link.
  ASSERT_TRUE(prepareCodexSessionsDir(home(), shared(), logger, opts(false, "")).has_value());
  // Without a session to resume, the link stays only because its target equals the store path; any
  // other target would have been replaced by a directory.
  EXPECT_TRUE(isLink(home() + "/sessions"));
}

TEST_F(SessionsTest, LocalTaskResumingGetsTheSharedRolloutAsTheSameFile) {
  if (!::kelm::daemon::execenv::testing::DirLinksWork()) GTEST_SKIP() << platform::testing::kNoLinksReason;
  // Three directories deep, so the test also covers the creation of the parents inside the store.
  std::string rel = "2026/02/03/rollout-2026-02-03T10-00-00-0b6e4f3a-9c1d.jsonl";
  writeText(shared() + "/sessions/" + rel, "{\"type\":\"session_meta\"}\n");
  // A task-local directory from before is discarded for the link.
  writeText(home() + "/sessions/stale.jsonl", "stale");
  auto [logger, capture] = captureLogger();

  // A local-directory task with a key goes straight to the store without a look at the old
  // directory, which ensureCodexSessionsLink then removes.
  ASSERT_TRUE(prepareCodexSessionsDir(home(), shared(), logger, opts(true, "0b6e4f3a-9c1d")).has_value());
  ASSERT_TRUE(isLink(home() + "/sessions"));
  EXPECT_EQ(fs::read_symlink(home() + "/sessions").string(), store());
  ASSERT_TRUE(present(store() + "/" + rel));
  // Same volume and file id: the store holds the shared rollout itself and no copy, so what is
  // written through one name shows under the other.
  EXPECT_EQ(inodeOf(store() + "/" + rel), inodeOf(shared() + "/sessions/" + rel));
  EXPECT_TRUE(CodexResumeRolloutPresent(home(), "0b6e4f3a-9c1d"));
  EXPECT_EQ(capture->Count("execenv: exposed resume rollout into task-local sessions"), 1u);

  // A later turn over the same store links nothing again and keeps the link,
  // but restarts the store's idle time.
  setTime(store(), Clock::now() - 48h);
  ASSERT_TRUE(prepareCodexSessionsDir(home(), shared(), logger, opts(true, "0b6e4f3a-9c1d")).has_value());
  // Still one record, because the store already holds the rollout and the search there comes
  // before any linking.
  EXPECT_EQ(capture->Count("execenv: exposed resume rollout into task-local sessions"), 1u);
  EXPECT_GT(dirStat(store()).newest, Clock::now() - 1h);
}

TEST_F(SessionsTest, LocalTaskWithoutAnyRolloutIsLinkedAnywayAfterOneWarning) {
  if (!::kelm::daemon::execenv::testing::DirLinksWork()) GTEST_SKIP() << platform::testing::kNoLinksReason;
  fs::create_directories(home());
  auto [logger, capture] = captureLogger();
  // The shared home has no sessions directory at all. Its listing counts as empty, so the cause
  // reported is a missing rollout and not a missing directory.
  ASSERT_TRUE(prepareCodexSessionsDir(home(), shared(), logger, opts(true, "gone")).has_value());
  EXPECT_TRUE(isLink(home() + "/sessions"));
  auto warn = capture->Find(
      "execenv: bootstrap resume rollout into session store failed; task will fall back to a fresh thread");
  ASSERT_TRUE(warn.has_value());
  EXPECT_EQ(warn->level, LogLevel::kWarn);
  EXPECT_EQ(warn->Find("error")->Text(), "no rollout found for session gone under " + shared() + "/sessions");
  // The warning is the sole record, so creating the store, linking and touching it went through
  // without a complaint.
  EXPECT_EQ(capture->Records().size(), 1u);
  EXPECT_FALSE(CodexResumeRolloutPresent(home(), "gone"));
}

TEST_F(SessionsTest, LocalTaskWithoutKeyGetsATaskLocalDirectory) {
  // Empties the key in the options as well. Being local is then not enough for a store, and the
  // preparation falls through to a plain directory.
  key_.clear();
  auto [logger, capture] = captureLogger();
  ASSERT_TRUE(prepareCodexSessionsDir(home(), shared(), logger, opts(true, "x")).has_value());
  // The status of the entry itself, so a link to a directory would fail here.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(home() + "/sessions")));
  EXPECT_FALSE(present(shared() + "/kelm-sessions"));
}

TEST(CodexRollouts, FindsBothLayoutsInOrderAndMatchesIdsLiterally) {
  test::TempDir dir("kelm-rollouts-");
  std::string s = dir / "sessions";
  // The first five match "abc". Of the rest, one lies two levels down, one ends in ".json", one
  // has another prefix, and "xabc" has no hyphen right before the id. "aXb" is there for the
  // wildcard ids below.
  for (const char* rel : {"rollout-b-abc.jsonl", "rollout-a-abc.jsonl.zst", "rollout--abc.jsonl",
                          "2026/01/02/rollout-c-abc.jsonl", "2025/12/31/rollout-d-abc.jsonl", "2026/01/rollout-e-abc.jsonl",
                          "rollout-1-abc.json", "other-1-abc.jsonl", "rollout-1-xabc.jsonl", "rollout-1-aXb.jsonl",
                          "x.jsonl"}) {
    writeText(s + "/" + rel, "{}");
  }
  // A directory whose name ends in "..": joined as a pattern, the id "../x" would give
  // "rollout-*-../x.jsonl*" and reach the file inside.
  fs::create_directories(s + "/rollout-1-..");
  writeText(s + "/rollout-1-../x.jsonl", "{}");

  const auto at = [&](std::string_view rel) { return platform::JoinPath({s, rel}); };
  // Files directly in the directory come first, whatever their names. Within them "-" sorts before
  // "a", which sorts before "b"; below, 2025 comes before 2026.
  EXPECT_THAT(findCodexRollouts(s, "abc"),
              ElementsAre(at("rollout--abc.jsonl"), at("rollout-a-abc.jsonl.zst"), at("rollout-b-abc.jsonl"),
                          at("2025/12/31/rollout-d-abc.jsonl"), at("2026/01/02/rollout-c-abc.jsonl")));
  // As glob patterns these would match the files above; taken literally
  // they match nothing.
  for (const char* id : {"*", "a?b", "a[X]b", "../x", "..", ".", "", "a/b", "a\\b"}) {
    SCOPED_TRACE(id);
    EXPECT_THAT(findCodexRollouts(s, id), IsEmpty());
  }
#ifndef _WIN32  // Windows allows no "?" in a file name
  writeText(s + "/rollout-1-a?b.jsonl", "{}");
  // The counterpart to the loop above: "a?b" is a usable id and finds the file that literally
  // carries it, but not "aXb".
  EXPECT_THAT(findCodexRollouts(s, "a?b"), ElementsAre(s + "/rollout-1-a?b.jsonl"));
#endif
  EXPECT_THAT(findCodexRollouts("", "abc"), IsEmpty());
  // A directory that does not exist gives no matches and no error.
  EXPECT_THAT(findCodexRollouts(dir / "missing", "abc"), IsEmpty());
  EXPECT_FALSE(CodexResumeRolloutPresent("", "abc"));
}

TEST(CodexRollouts, ExposeFallsBackToASymbolicLinkAndStopsAtTheFirstFailure) {
  test::TempDir dir("kelm-expose-");
  std::string src = dir / "src";
  std::string dst = dir / "store";
  writeText(src + "/rollout-1-s.jsonl", "{}");
  writeText(src + "/2026/01/01/rollout-2-s.jsonl", "{}");
  auto logger = DiscardLogger();
  // The destination of the first rollout is taken: hard and symbolic link
  // both fail, and nothing after it is linked.
  writeText(dst + "/rollout-1-s.jsonl", "taken");
  // The file directly in the source is found before the one in 2026/01/01, so the taken name is
  // met first.
  auto r = exposeResumeRollout(src, dst, "s", logger);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(),
              ::testing::StartsWith("link rollout " + platform::JoinPath({src, "rollout-1-s.jsonl"}) + ": "));
  // The parents of a rollout are made just before it is linked, so stopping at the first one
  // leaves no trace of the second.
  EXPECT_FALSE(present(dst + "/2026"));

  // Where no hard link can be made (here: a directory; elsewhere another
  // volume), a symbolic link is the fallback.
  fs::remove(dst + "/rollout-1-s.jsonl");
  ASSERT_TRUE(linkCodexRollout(src + "/rollout-1-s.jsonl", dst + "/rollout-1-s.jsonl").has_value());
  // With the name free, the hard link succeeds: a regular entry with the source's identity, not a
  // symbolic link.
  EXPECT_FALSE(isLink(dst + "/rollout-1-s.jsonl"));
  EXPECT_EQ(inodeOf(dst + "/rollout-1-s.jsonl"), inodeOf(src + "/rollout-1-s.jsonl"));
  if (!::kelm::daemon::execenv::testing::DirLinksWork()) GTEST_SKIP() << platform::testing::kNoLinksReason;
  // File systems refuse hard links to directories, which forces the fallback without a second
  // volume.
  ASSERT_TRUE(linkCodexRollout(src + "/2026", dst + "/dir-link").has_value());
  ASSERT_TRUE(isLink(dst + "/dir-link"));
  EXPECT_EQ(fs::read_symlink(dst + "/dir-link").string(), src + "/2026");
}

TEST(DirStat, SumsFilesAndFindsTheNewestEntryWithoutFollowingLinks) {
  test::TempDir dir("kelm-dirstat-");
  fs::path top = dir.path() / "tree";
  writeText(top / "a", std::string(100, 'a'));
  writeText(top / "sub/b", std::string(20, 'b'));
  writeText(dir.path() / "outside/big", std::string(5000, 'x'));
  if (!platform::testing::MakeLink(dir.path() / "outside", top / "link")) {
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }
  // A fixed whole second, so the comparison below does not depend on the clock or on how finely
  // the file system stores times.
  auto base = Clock::time_point(std::chrono::seconds(1700000000));
  ageTree(top, base);
  // Three competing times: the files at the base, a subdirectory 10 s later and the file behind
  // the link 100 s later. Following the link would report the last one.
  setTime(top / "sub", base + 10s);
  setTime(dir.path() / "outside/big", base + 100s);

  DirStatResult got = dirStat(top.string());
  // The size of a symbolic link is the length of its target text, so the link adds that and not
  // the 5000 bytes behind it.
  std::int64_t linkSize = static_cast<std::int64_t>((dir.path() / "outside").string().size());
  // 100 + 20 bytes of files plus the link's own size; the directories add nothing.
  EXPECT_EQ(got.bytes, 120 + linkSize);
  EXPECT_EQ(got.newest, base + 10s) << "a directory's own time counts; the link's target does not";

  DirStatResult missing = dirStat((dir.path() / "none").string());
  EXPECT_EQ(missing.bytes, 0);
  // The prune relies on this zero time to tell "could not be dated" from "very old".
  EXPECT_EQ(missing.newest, Clock::time_point{});
}

// Redirects the shared home to a temporary tree for the length of a test, since the prune finds
// its root through CODEX_HOME and not through a parameter.
class PruneTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  std::string ns() const { return dir_.str() + "/shared/kelm-sessions/default"; }
  // A store whose files and directories are all days old.
  std::string oldStore(const std::string& rel, int bytes) {
    // In the host's form, as the prune names the stores it asks about.
    std::string s = platform::JoinPath({ns(), rel});
    // One file per store, so the bytes the prune reports are exactly the number passed in.
    writeText(s + "/2026/01/01/rollout-1-x.jsonl", std::string(bytes, 'r'));
    ageTree(s, now_ - 72h);
    return s;
  }

  test::TempDir dir_{"kelm-prune-"};
  // Declared after dir_, because members are initialised in this order and the value is built from
  // its path.
  test::ScopedEnv env_{{"CODEX_HOME", dir_.str() + "/shared"}};
  // Taken once and used both to age the trees and as the prune's "now", so ages stay exact however
  // long a test runs.
  Clock::time_point now_ = Clock::now();
  Logger logger_ = DiscardLogger();
};

TEST_F(PruneTest, RemovesOnlyExpiredStoresAndCountsThem) {
  std::string expired = oldStore("agent-a/issue-1", 300);
  std::string touched = oldStore("agent-a/issue-2", 50);
  // Renews the store directory alone. The rollout in it stays 72 hours old, so the store survives
  // through its own time, as after touchCodexSessionStore.
  setTime(touched, now_ - 1h);
  std::string otherProfile = dir_.str() + "/shared/kelm-sessions/p_" + Sha256Hex("work") + "/a/i";
  writeText(otherProfile + "/f", "x");
  ageTree(otherProfile, now_ - 72h);

  // A ttl of zero would make nearly everything too old; instead it switches pruning off.
  PruneResult none = PruneCodexSessionStores("", 0s, now_, nullptr, logger_);
  EXPECT_EQ(none.removed, 0);
  EXPECT_TRUE(present(expired));

  // 72h is past the limit of 24h and 1h is not, so one of the two stores goes.
  PruneResult r = PruneCodexSessionStores("", 24h, now_, nullptr, logger_);
  EXPECT_EQ(r.removed, 1);
  EXPECT_EQ(r.bytes, 300);
  EXPECT_FALSE(present(expired));
  EXPECT_TRUE(present(touched + "/2026/01/01/rollout-1-x.jsonl")) << "touched within the time-to-live";
  EXPECT_TRUE(present(otherProfile)) << "another profile's namespace is not looked at";
  // The agent directory still holds the renewed store, so it must not be removed along with the
  // expired one.
  EXPECT_TRUE(present(ns() + "/agent-a"));
}

TEST_F(PruneTest, AsksTheReservationAndReleasesAfterRemoval) {
  // Under different agents, so the test can tell an agent directory that kept a store from one
  // that lost its last.
  std::string refused = oldStore("agent-a/refused", 10);
  std::string granted = oldStore("agent-b/granted", 10);
  std::vector<std::string> asked;
  bool releasedAfterRemoval = false;
  int releases = 0;
  ReserveStoreFunc reserve = [&](const std::string& store) {
    asked.push_back(store);
    StoreReservation res;
    // Left at its defaults: not granted, and with no release function to call.
    if (store == refused) return res;
    res.granted = true;
    // Copies the path, because the parameter is a reference and the function is called after
    // reserve has returned.
    res.release = [&, store] {
      ++releases;
      releasedAfterRemoval = !present(store);
    };
    return res;
  };
  PruneResult r = PruneCodexSessionStores("", 24h, now_, reserve, logger_);
  // Agents are visited in sorted order, and a refusal does not end the walk. The paths must equal
  // the prune's own spelling.
  EXPECT_THAT(asked, ElementsAre(refused, granted));
  EXPECT_EQ(r.removed, 1);
  EXPECT_TRUE(present(refused));
  // Exactly one release, for the granted store; a refused reservation is not released.
  EXPECT_EQ(releases, 1);
  EXPECT_TRUE(releasedAfterRemoval);
  EXPECT_TRUE(present(ns() + "/agent-a")) << "an agent directory that kept a store stays";
  EXPECT_FALSE(present(ns() + "/agent-b")) << "an agent directory left empty goes";
}

TEST_F(PruneTest, KeepsAgentDirectoriesWithStrayFilesAndNeverFollowsLinks) {
  oldStore("agent-a/issue-1", 10);
  writeText(ns() + "/agent-a/stray.txt", "stray");
  // A planted link to an outside tree is neither an agent nor a store.
  std::string outside = dir_.str() + "/outside";
  writeText(outside + "/store/f", "precious");
  // Aged past the limit, so the outside tree can survive only because links are not followed, not
  // because it looks recent.
  ageTree(outside, now_ - 72h);
  if (!platform::testing::MakeLink(outside, ns() + "/planted-agent")) GTEST_SKIP() << platform::testing::kNoLinksReason;
  fs::create_directories(ns() + "/agent-b");
  // The link before this one sits at the agent level and this one at the store level, so both
  // Lstat checks are covered.
  if (!platform::testing::MakeLink(outside + "/store", ns() + "/agent-b/planted-store")) {
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }

  PruneResult r = PruneCodexSessionStores("", 24h, now_, nullptr, logger_);
  // Just agent-a/issue-1; neither planted link is counted.
  EXPECT_EQ(r.removed, 1);
  // No store of agent-a was kept, so removing its directory is tried, and it fails because of this
  // file.
  EXPECT_TRUE(present(ns() + "/agent-a/stray.txt"));
  EXPECT_TRUE(present(outside + "/store/f"));
  // The same holds for agent-b: the link is no store, but it keeps the directory from being empty.
  EXPECT_TRUE(isLink(ns() + "/agent-b/planted-store"));
  EXPECT_TRUE(present(ns())) << "the namespace directory is never removed";
}

}  // namespace
}  // namespace codex_session_store_test
}  // namespace kelm::daemon::execenv
