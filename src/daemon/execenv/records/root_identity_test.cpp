/*
 * Exercises the task-root index against real directories in a temporary tree, with the rename
 * retry loop run on a fake clock. RootIdentityTest supplies the tree, a fixed umask and shortcuts
 * that resolve one fixed task. RenameRetryTest and PruneIndexTest build on it to inject rename
 * failures and to plant aged records. Tests write files by hand with put and age, call the
 * function concerned, then compare both its result and what is left on disk, since leaving no
 * stray entries is part of the behaviour. Expected names rest on the fixed ids and segments below.
 */
#include "daemon/execenv/records/root_identity.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/gofmt.h"
#include "daemon/execenv/records/naming.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/test_util.h"
#include "support/temp_dir.h"

namespace kelm::daemon::execenv {
namespace root_identity_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The last group of each id is its key: 70867728950e for the workspace and 333344445555 for the
// task. The two segments are what the slug "My Team" and the issue "ZQT-1" turn into with those
// keys, so kWSSeg and kTaskSeg together are the predicted relative path.
constexpr const char* kWS = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kTask = "a1b2c3d4-0000-1111-2222-333344445555";
constexpr const char* kWSSeg = "my-team-70867728950e";
constexpr const char* kTaskSeg = "zqt-1-333344445555";

// A file that cannot be opened reads as an empty string, so a missing file appears as a failed
// comparison and not as an exception.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const fs::path& p, const std::string& body) {
  // Parents are created as needed, so a test can plant a record or an owner file without first
  // making the index or the workspace.
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the body is in the file before the
  // caller goes on.
  std::ofstream(p, std::ios::binary) << body;
}

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  // The iterator throws if the directory does not exist, so tests use this where the directory
  // must be present and fs::exists where its absence is the point.
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

void age(const fs::path& p, std::chrono::hours by) {
  // The platform's call: std::filesystem cannot set a directory's times on
  // Windows.
  const auto when = std::chrono::system_clock::now() - by;
  // To be called after the last write to p, because writing sets the modification time anew. A
  // failed assertion leaves this helper but does not stop the calling test.
  ASSERT_TRUE(platform::Chtimes(p.string(), when, when));
}

std::string recordJSON(const std::string& ws, const std::string& task, const std::string& rel) {
  // Uses the real encoder, so records with bad ids or paths are still well-formed JSON and get
  // past decoding to the validation checks.
  return encodeTaskRootRecord({ws, task, rel});
}

// Every test gets its own temporary tree. SetUp does not create the workspaces directory, which
// lets tests start from nothing and check that nothing was made.
class RootIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    // The tests compare permission bits, which the umask cuts down: under 022 the modes 0644 and
    // 0755 survive unchanged, while 077 would turn them into 0600 and 0700. The mask belongs to
    // the whole process, so TearDown puts the old one back.
    oldMask_ = ::umask(022);
  }
  void TearDown() override { ::umask(oldMask_); }
  std::string workspaces() const { return tmp_ / "workspaces"; }
  fs::path index() const { return fs::path(workspaces()) / ".task_roots"; }
  fs::path recordDir(const char* ws = kWS, const char* task = kTask) const {
    return taskRootRecordDir(workspaces(), ws, task);
  }
  // The ids are fixed; slug and issue can be varied to play a renamed team or issue.
  Result<std::string> resolve(std::string_view slug = "My Team", std::string_view issue = "ZQT-1") {
    return ResolveRootDir(workspaces(), kWS, slug, kTask, issue);
  }
  // Uses the same slug and issue as the defaults of resolve, so the two agree as long as neither a
  // record nor an owned root steers the resolution elsewhere.
  std::string predicted() const { return PredictRootDir(workspaces(), kWS, "My Team", kTask, "ZQT-1"); }

  test::TempDir tmp_{"kelm-rootid-"};
  mode_t oldMask_ = 0;
};

TEST(StableIdentityKey, IsTheHalfDigestOfBothIdsSeparatedByAZeroByte) {
  // A fixed expected value, because directories on disk carry these names: a change in how the key
  // is computed must fail here.
  EXPECT_EQ(stableIdentityKey(kWS, kTask), "b3dc2c59fd1eb982c96d0ebdfd15b9be");
  // The separator keeps ("ab","c") and ("a","bc") apart; ids are not folded.
  EXPECT_NE(stableIdentityKey("ab", "c"), stableIdentityKey("a", "bc"));
  // Only the letter case of the task id differs. Directory names are matched without regard to
  // case, but the key is not.
  EXPECT_NE(stableIdentityKey(kWS, kTask), stableIdentityKey(kWS, "A1B2C3D4-0000-1111-2222-333344445555"));
}

TEST_F(RootIdentityTest, FirstResolutionRecordsThePathAndLaterOnesKeepIt) {
  auto first = resolve();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, predicted());

  const fs::path file = recordDir() / "root.json";
  // The relative path is joined by the host's rules ("\\" in JSON on Windows).
  const std::string sep = platform::kPathSeparator == '/' ? "/" : R"(\\)";
  EXPECT_EQ(slurp(file), std::string(R"({"workspace_id":")") + kWS + R"(","task_id":")" + kTask +
                             R"(","relative_path":")" + kWSSeg + sep + kTaskSeg + R"("})");
  auto fileInfo = platform::Stat(file.string());
  auto indexInfo = platform::Stat(index().string());
  ASSERT_TRUE(fileInfo && indexInfo);
  if (platform::testing::kModeBits) {
    EXPECT_EQ(fileInfo->Perm() & 0777, 0644u);
    EXPECT_EQ(indexInfo->Perm() & 0777, 0755u);
  }
  EXPECT_EQ(entries(recordDir()), std::set<std::string>{"root.json"});
  // The record directory is the sole entry, so the pending directory used to build it is gone.
  EXPECT_EQ(entries(index()), std::set<std::string>{recordDir().filename().string()});

  // With these names the predicted path would be a different one; getting the first path back
  // shows that the record decides.
  auto renamed = resolve("Renamed Team", "NEW-77");
  ASSERT_TRUE(renamed) << renamed.error().Message();
  EXPECT_EQ(*renamed, *first);
}

TEST_F(RootIdentityTest, EmptyInputsGiveNoPathAndWriteNothing) {
  struct Case {
    std::string root, ws, task;
  } cases[] = {{"", kWS, kTask}, {workspaces(), "", kTask}, {workspaces(), kWS, ""}};
  // Each case blanks one of the three required inputs and keeps the other two valid.
  for (const Case& c : cases) {
    auto got = ResolveRootDir(c.root, c.ws, "My Team", c.task, "ZQT-1");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, "");
  }
  // The fixture never made this directory, so its absence shows that not even the index was
  // created.
  EXPECT_FALSE(fs::exists(workspaces()));
}

TEST_F(RootIdentityTest, AdoptsARootTheTaskAlreadyOwnsUnderAnOldSlug) {
  // The workspace name ends in a dash and the right key, so the scan considers it although the
  // slug has changed since.
  const fs::path old = fs::path(workspaces()) / "old-name-70867728950e" / "zqt-1-333344445555";
  put(old / ".task_owner", std::string(R"({"workspace_id":")") + kWS + R"(","task_id":")" + kTask + R"("})");
  put(old / "workdir" / "file.txt", "work");
  // Another task's root with a fitting name is not ours.
  put(fs::path(workspaces()) / "x-70867728950e" / "333344445555" / ".task_owner", "some-other-task");

  auto got = resolve();
  ASSERT_TRUE(got) << got.error().Message();
  // The adopted root is returned, not the predicted one, and the record checked below must hold
  // the same path, or the next call would move the task.
  EXPECT_EQ(*got, old.string());
  const std::string sep = platform::kPathSeparator == '/' ? "/" : R"(\\)";
  EXPECT_THAT(slurp(recordDir() / "root.json"),
              HasSubstr(R"("relative_path":"old-name-70867728950e)" + sep + R"(zqt-1-333344445555")"));
}

TEST_F(RootIdentityTest, AdoptsAnEmptyOwnerlessCandidateButNotOneHoldingFiles) {
  // Uses the other accepted name forms: the full workspace id, and the task's bare key without a
  // prefix.
  const fs::path cand = fs::path(workspaces()) / kWS / "333344445555";
  fs::create_directories(cand);
  auto found = findOwnedTaskRoot(workspaces(), kWS, "My Team", kTask, "ZQT-1");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, cand.string());

  // The directory now holds work that no owner record claims, so it can be neither adopted nor
  // ignored.
  put(cand / "notes.txt", "x");
  auto got = resolve();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "execenv: candidate env root " + cand.string() + " holds files but has no owner");
  // The scan failed before the install step, so not even the index directory exists.
  EXPECT_FALSE(fs::exists(index()));
}

TEST_F(RootIdentityTest, TwoOwnedRootsFailTheResolution) {
  // The second name is in upper case and still matches, because keys are compared in lower case.
  // The owner file holds just the task id, so no workspace id is there to rule either root out.
  for (const char* ws : {"a-70867728950e", "B-70867728950E"}) {
    put(fs::path(workspaces()) / ws / "task-333344445555" / ".task_owner", kTask);
  }
  auto got = resolve();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), std::string("execenv: task ") + kTask + " owns multiple env roots");
  EXPECT_FALSE(fs::exists(index()));
}

TEST_F(RootIdentityTest, ALinkedCandidateIsNeverAdopted) {
  const fs::path elsewhere = tmp_ / "elsewhere";
  // The link's target carries an owner file naming this very task, and the link's name fits too.
  // Being a link is thus the one thing that keeps it from being adopted.
  put(elsewhere / ".task_owner", kTask);
  fs::create_directories(fs::path(workspaces()) / kWSSeg);
  if (!platform::testing::MakeLink(elsewhere, fs::path(workspaces()) / kWSSeg / "old-333344445555")) {
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }
  auto got = resolve();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, predicted());
}

// Every bad record fails with its own text and stays exactly as it was.
TEST_F(RootIdentityTest, BadRecordsFailAndStayInPlace) {
  // Most cases below spoil one property of this valid path. The climbing one has exactly two
  // segments, so the check for ".." must catch it; the one that folds has three as written but one
  // after cleaning. A record with missing members decodes with an empty task id and then fails the
  // comparison of ids.
  const std::string good = std::string(kWSSeg) + "/" + kTaskSeg;
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"foreign workspace", recordJSON("other-ws", kTask, good), "belongs to workspace other-ws task "},
      {"foreign task", recordJSON(kWS, "other-task", good), "not workspace " + std::string(kWS)},
      {"dot", recordJSON(kWS, kTask, "."), "holds invalid relative path \".\""},
      {"empty", recordJSON(kWS, kTask, ""), "holds invalid relative path \"\""},
      {"dotdot", recordJSON(kWS, kTask, ".."), "holds invalid relative path \"..\""},
      {"climbing", recordJSON(kWS, kTask, "../zqt-1-333344445555"), "holds invalid relative path"},
      {"absolute", recordJSON(kWS, kTask, "/etc/" + std::string(kTaskSeg)), "holds invalid relative path"},
      {"one segment", recordJSON(kWS, kTask, kWSSeg), "holds invalid relative path"},
      {"folds to one", recordJSON(kWS, kTask, good + "/.."), "holds invalid relative path"},
      {"three segments", recordJSON(kWS, kTask, good + "/x"), "holds invalid relative path"},
      {"key-less workspace", recordJSON(kWS, kTask, std::string("my-team/") + kTaskSeg),
       "points at " + Quote(platform::CleanPath("my-team/zqt-1-333344445555")) +
           ", which does not match its stable identity"},
      {"key alone as workspace", recordJSON(kWS, kTask, std::string("70867728950e/") + kTaskSeg),
       "does not match its stable identity"},
      {"other task key", recordJSON(kWS, kTask, std::string(kWSSeg) + "/zqt-1-999999999999"),
       "does not match its stable identity"},
      {"missing members", R"({"workspace_id":")" + std::string(kWS) + R"("})", "belongs to workspace"},
      {"not json", "{", "execenv: decode task root record "},
      {"wrong type", R"({"workspace_id":1})", "execenv: decode task root record "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = recordDir() / "root.json";
    // The record is planted before resolving, so it is found at the first read and no install is
    // tried.
    put(file, c.body);
    auto got = resolve();
    ASSERT_FALSE(got) << *got;
    EXPECT_THAT(got.error().Message(), HasSubstr(c.want));
    // Content and index are compared as well as the error: a bad record must be neither repaired
    // nor replaced, and no pending directory may appear beside it.
    EXPECT_EQ(slurp(file), c.body);
    EXPECT_EQ(entries(index()), std::set<std::string>{recordDir().filename().string()});
    // Clears the planted record so that the next case starts without an index.
    fs::remove_all(index());
  }
}

TEST_F(RootIdentityTest, ALinkedOrOversizedRecordIsNotRead) {
  const fs::path target = tmp_ / "planted.json";
  // The content is a valid record for this task, so reading through the link would succeed; the
  // failure has to come from refusing the link.
  put(target, recordJSON(kWS, kTask, std::string(kWSSeg) + "/" + kTaskSeg));
  fs::create_directories(recordDir());
  if (!platform::testing::MakeLink(target, recordDir() / "root.json")) {
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }
  auto got = resolve();
  ASSERT_FALSE(got);
  // If the error counted as "does not exist", ResolveRootDir would take the task for unrecorded
  // and go on to the install step.
  EXPECT_FALSE(platform::IsNotExist(got.error()));
  fs::remove(recordDir() / "root.json");

  // One byte above the limit, 4097 in all.
  put(recordDir() / "root.json", std::string(kTaskRootRecordReadLimit + 1, ' '));
  EXPECT_FALSE(resolve());
}

// A record directory that lost its root.json is never replaced, not even
// though it is empty: the task stays unresolved until pruning removes it.
TEST_F(RootIdentityTest, AnEmptyRecordDirectoryBlocksResolutionUntilPruned) {
  // The read reports a missing file, so resolution gets as far as the rename, which refuses the
  // existing directory. No record can be read there afterwards either, so the rename's error comes
  // back.
  fs::create_directories(recordDir());
  auto got = resolve();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("execenv: install task root record: rename "));
  // The pending directory of the failed attempt has been cleaned up.
  EXPECT_EQ(entries(index()), std::set<std::string>{recordDir().filename().string()});
  EXPECT_TRUE(fs::is_empty(recordDir()));

  // There is no root.json, so the directory's own time counts. Two hours exceeds the one-hour
  // floor that replaces the ttl of zero below.
  age(recordDir(), 2h);
  // No callback is passed: a directory without a record names no task to ask about and is removed
  // regardless.
  auto pruned = PruneTaskRootIndex(workspaces(), 0s, std::chrono::system_clock::now(), nullptr);
  EXPECT_FALSE(pruned.err) << pruned.err.Message();
  EXPECT_EQ(pruned.removed, 1);
  ASSERT_TRUE(resolve());
}

TEST_F(RootIdentityTest, ConcurrentResolversAcrossThreadsAndProcessesAgree) {
#ifdef _WIN32
  GTEST_SKIP() << "the other resolving processes are forked copies of the test program; Windows has no fork";
#else
  // The children start first and wait for a start file, so the two
  // processes and the eight threads race on the same fresh index.
  const fs::path go = tmp_ / "go";
  // Forked before any of the threads below is started, because a forked child keeps just the
  // thread that called fork.
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      while (!fs::exists(go)) ::usleep(200);
      auto got = resolve();
      // The stream is a temporary and closes here, so the result is written out before _exit.
      // Leaving by _exit skips destructors, so the child does not delete the temporary tree that
      // the parent is still using.
      std::ofstream(tmp_ / ("child-" + std::to_string(i))) << (got ? *got : "error: " + got.error().Message());
      ::_exit(0);
    }
    children.push_back(pid);
  }
  std::atomic<bool> start{false};
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    // Each thread uses its own slug and issue and so predicts its own path. They can agree only by
    // all taking the record that was installed first.
    threads.emplace_back([&, i] {
      while (!start.load()) std::this_thread::yield();
      auto got = resolve("Slug " + std::to_string(i), "ISS-" + std::to_string(i));
      results[i] = got ? *got : "error: " + got.error().Message();
    });
  }
  // Releases the children, which poll for the file; the flag on the next line releases the
  // threads.
  put(go, "");
  start = true;
  for (auto& t : threads) t.join();
  // Waiting for the children also ensures that their result files are complete before they are
  // read below.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  results.push_back(slurp(tmp_ / "child-0"));
  results.push_back(slurp(tmp_ / "child-1"));
  // Ten results, eight from threads and two from processes, have to collapse into one value.
  // Losers of the race must leave no pending directory either, which the check of the index shows.
  std::set<std::string> distinct(results.begin(), results.end());
  ASSERT_EQ(distinct.size(), 1u) << ::testing::PrintToString(distinct);
  EXPECT_THAT(*distinct.begin(), HasSubstr(std::string(fs::path(workspaces()))));
  EXPECT_EQ(entries(index()), std::set<std::string>{recordDir().filename().string()});
  EXPECT_EQ(entries(recordDir()), std::set<std::string>{"root.json"});
#endif
}

// The retry loop on a fake rename, sleeping on a fake clock driven from the
// test: the sleeps are what the clock had to advance.
class RenameRetryTest : public RootIdentityTest {
 protected:
  // The worker thread fills status and attempts, the test thread fills sleeps. The whole is read
  // after the join, so the plain members need no lock.
  struct Outcome {
    Status status;
    int attempts = 0;
    std::vector<Duration> sleeps;
  };
  // failures[i] is the error of attempt i+1; past the end the rename works.
  Outcome run(std::vector<Error> failures, std::function<void()> afterFailure = {}) {
    // ops.sleep is left empty on purpose: the code under test then sleeps on this clock, and the
    // default path is exercised without spending real time.
    FakeClock clock;
    Outcome out;
    std::atomic<bool> done{false};
    taskRootRenameOps ops;
    ops.clock = &clock;
    ops.rename = [&](const std::string& from, const std::string& to) -> Status {
      size_t n = size_t(out.attempts++);
      if (n < failures.size()) {
        // Runs before the failure is returned, so whatever it installs is already there when the
        // retry loop looks for another resolver's record.
        if (afterFailure) afterFailure();
        return Fail(failures[n]);
      }
      return platform::RenameNoReplace(from, to);
    };
    // Stands in for the check of system error codes, which finds nothing retryable outside
    // Windows; this way the backoff can be tested on every platform.
    ops.retryable = [](const Error& e) { return Is(e, sharingViolation()) || Is(e, accessDenied()); };
    const fs::path pending = index() / ".pending-test";
    // Filled by hand because the retry function is called directly, without installTaskRootRecord,
    // which would otherwise prepare it.
    put(pending / "root.json", recordJSON(kWS, kTask, std::string(kWSSeg) + "/" + kTaskSeg));
    // The loop blocks on the fake clock, so it needs a thread of its own while the test thread
    // moves the time forward.
    std::thread worker([&] {
      out.status = renameTaskRootRecordWithRetry(pending.string(), recordDir().string(), ops);
      done = true;
    });
    while (!done.load()) {
      // Waits until the worker sleeps, then advances to its wake-up time and notes the step. The
      // 20 ms bound matters when the worker finishes without sleeping again: the wait gives up and
      // the loop can see done.
      if (clock.BlockUntil(1, 20ms)) out.sleeps.push_back(clock.AdvanceToNext());
    }
    worker.join();
    return out;
  }
  // One shared instance, so the injected error, the retry decision and the assertions all refer to
  // the same value.
  static const Error& sharingViolation() {
    static const Error e = Error::New("sharing violation");
    return e;
  }
  static const Error& accessDenied() {
    static const Error e = Error::New("access denied");
    return e;
  }
};

TEST_F(RenameRetryTest, RetryableFailuresBackOffThenSucceed) {
  auto out = run({sharingViolation(), sharingViolation()});
  EXPECT_TRUE(out.status);
  EXPECT_EQ(out.attempts, 3);
  // Attempts 1 and 2 fail and are followed by the first two waits; attempt 3 finds no failure left
  // and performs the real rename.
  EXPECT_EQ(out.sleeps, (std::vector<Duration>{25ms, 50ms}));
  EXPECT_TRUE(fs::exists(recordDir() / "root.json"));
}

TEST_F(RenameRetryTest, PersistentAccessDeniedGivesUpAfterSevenAttempts) {
  // Ten failures are queued, more than the loop may use, so it must stop by its own limit and not
  // because the rename finally worked.
  auto out = run(std::vector<Error>(10, accessDenied()));
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(Is(out.status.error(), accessDenied()));
  EXPECT_EQ(out.attempts, 7);
  // Six waits for seven attempts: no time is spent sleeping after the last failure.
  EXPECT_EQ(out.sleeps, (std::vector<Duration>{25ms, 50ms, 100ms, 200ms, 400ms, 800ms}));
}

TEST_F(RenameRetryTest, OtherErrorsFailAtOnceUnlessARecordIsThen) {
  const Error other = Error::New("disk on fire");
  // A second failure is queued so that a mistaken retry would show up as a second attempt.
  auto out = run({other, other});
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(Is(out.status.error(), other));
  EXPECT_EQ(out.attempts, 1);
  EXPECT_TRUE(out.sleeps.empty());

  // Another resolver installs the record while this one fails: success.
  auto won = run({other}, [&] { put(recordDir() / "root.json", recordJSON(kWS, kTask, "a/b")); });
  // The planted record's path "a/b" would not pass validation for these ids. The retry loop asks
  // just whether a record reads; judging it is left to the caller.
  EXPECT_TRUE(won.status);
  EXPECT_EQ(won.attempts, 1);
}

// Tests the list of codes directly, so it runs on every platform, although the error check
// consults that list on Windows alone.
TEST(RenameRetryDefaults, OnlyTheWindowsSharingCodesAreRetryable) {
  for (std::uint32_t code : {5u, 32u, 33u}) EXPECT_TRUE(isRetryableWindowsRenameCode(code)) << code;
  for (std::uint32_t code : {0u, 2u, 17u, 183u}) EXPECT_FALSE(isRetryableWindowsRenameCode(code)) << code;
#ifndef _WIN32
  EXPECT_FALSE(isRetryableTaskRootRenameError(platform::MakePathError("rename", "a b", EEXIST)));
  EXPECT_FALSE(isRetryableTaskRootRenameError(platform::MakePathError("rename", "a b", EACCES)));
#endif
}

TEST_F(RootIdentityTest, InstallLeavesNoPendingDirectoryWhateverHappens) {
  taskRootRenameOps failing;
  failing.rename = [](const std::string&, const std::string&) -> Status { return Fail(Error::New("nope")); };
  auto st = installTaskRootRecord(recordDir().string(), kWS, kTask, "a/b", failing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "execenv: install task root record: nope");
  // The index directory itself remains, but the pending directory built for the failed rename is
  // gone.
  EXPECT_TRUE(entries(index()).empty());

  // Installing does not validate the path, so "a/b" is accepted here; ResolveRootDir does the
  // check before it calls this function.
  ASSERT_TRUE(installTaskRootRecord(recordDir().string(), kWS, kTask, "a/b"));
  EXPECT_EQ(entries(index()), std::set<std::string>{recordDir().filename().string()});
}

TEST(ValidTaskRootSegment, KeysAndCase) {
  const std::string ws = kWS;  // key 70867728950e
  const std::string task = kTask;  // key 333344445555
  // The pairs show where the two kinds part: a bare key is refused for a workspace and accepted
  // for a task. "team70867728950e" fails for want of the dash, while "-333344445555" passes with
  // nothing before it.
  struct Case {
    std::string seg;
    bool isWorkspace;
    bool want;
  } cases[] = {
      {ws, true, true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true, true},
      {"team-70867728950e", true, true},
      {"TEAM-70867728950E", true, true},
      {"70867728950e", true, false},
      {"team", true, false},
      {"team70867728950e", true, false},
      {"333344445555", false, true},
      {"ZQT-1-333344445555", false, true},
      {"zqt-1", false, false},
      {task, false, true},  // ends with "-" and the key
      {"a1b2c3d4", false, false},
      {"-333344445555", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validTaskRootSegment(c.seg, c.isWorkspace ? ws : task, c.isWorkspace), c.want) << c.seg;
  }
  // An id without a usable key has no keyed segment at all.
  EXPECT_FALSE(validTaskRootSegment("x-", "--", false));
  // If an empty key were allowed, "x-" would count as a name ending in a dash and the key, and
  // such ids would match unrelated directories.
  EXPECT_FALSE(validTaskRootSegment("x-", "../", true));
}

TEST(ValidateEnvRootOwnerPath, AcceptsOnlyTheOwnersTwoLevelDirectory) {
  // The check works on path text alone, so this directory does not need to exist.
  const std::string root = "/srv/ws";
  const std::string good = root + "/" + kWSSeg + "/" + kTaskSeg;
  EXPECT_TRUE(ValidateEnvRootOwnerPath(root, good, kWS, kTask));
  // Each case breaks one condition and expects the message of the first check that notices. The
  // root itself becomes "." when made relative, and the relative env root cannot be expressed
  // against an absolute one at all.
  struct Case {
    std::string root, env, ws, task, want;
  } cases[] = {
      {" ", good, kWS, kTask, "execenv: workspaces root and env root are required"},
      {root, "", kWS, kTask, "execenv: workspaces root and env root are required"},
      {root, good, "", kTask, "execenv: env root owner must name both workspace and task"},
      {root, good, kWS, "", "execenv: env root owner must name both workspace and task"},
      {root, root, kWS, kTask, "execenv: env root /srv/ws is not a task directory below /srv/ws"},
      {root, "/srv/other/a/b", kWS, kTask, "execenv: env root /srv/other/a/b is not exactly two levels below /srv/ws"},
      {root, root + "/" + kWSSeg, kWS, kTask, "is not exactly two levels below"},
      {root, good + "/x", kWS, kTask, "is not exactly two levels below"},
      {root, "relative/a", kWS, kTask, "execenv: make env root relative: "},
      {root, root + "/team/" + kTaskSeg, kWS, kTask,
       "execenv: workspace directory \"team\" does not match owner " + std::string(kWS)},
      {root, root + "/" + kWSSeg + "/zqt-1", kWS, kTask,
       "execenv: task directory \"zqt-1\" does not match owner " + std::string(kTask)},
  };
  for (const Case& c : cases) {
    auto st = ValidateEnvRootOwnerPath(c.root, c.env, c.ws, c.task);
    ASSERT_FALSE(st) << c.env;
    EXPECT_THAT(st.error().Message(), HasSubstr(c.want));
  }
}

TEST_F(RootIdentityTest, RemoveRootDirRecordOnlyForTheReclaimedRoot) {
  EXPECT_TRUE(RemoveRootDirRecord(workspaces(), predicted(), kWS, kTask));  // no record
  auto root = resolve();
  ASSERT_TRUE(root);
  // Both segments fit the ids, so the path would be a legitimate root for this task. It differs
  // from the recorded one, and that alone must make the call fail.
  const std::string elsewhere = (fs::path(workspaces()) / kWSSeg / "other-333344445555").string();
  auto st = RemoveRootDirRecord(workspaces(), elsewhere, kWS, kTask);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "execenv: task root record points to " + *root + ", not reclaimed root " + elsewhere);
  // A refused call leaves the record in place, so the task keeps resolving to its real root.
  EXPECT_TRUE(fs::exists(recordDir() / "root.json"));

  // The trailing slash disappears when the path is cleaned, so it still names the recorded root.
  EXPECT_TRUE(RemoveRootDirRecord(workspaces(), *root + "/", kWS, kTask));
  EXPECT_FALSE(fs::exists(recordDir()));
}

class PruneIndexTest : public RootIdentityTest {
 protected:
  // A record of task whose root does not exist, its root.json aged by old.
  fs::path orphan(const char* task, std::chrono::hours old) {
    const fs::path dir = recordDir(kWS, task);
    // The path passes validation, as it has the right workspace key and ends in the task's own
    // key, but the directory is not created. That makes the record an orphan.
    put(dir / "root.json", recordJSON(kWS, task, std::string(kWSSeg) + "/t-" + pathSegmentKey(task)));
    // Ages the file and not the directory, because the file's time is the one that counts when it
    // exists.
    age(dir / "root.json", old);
    return dir;
  }
  PruneTaskRootIndexResult prune(Duration ttl, const TaskForgettable& pred) {
    return PruneTaskRootIndex(workspaces(), ttl, std::chrono::system_clock::now(), pred);
  }
};

TEST_F(PruneIndexTest, MissingIndexIsNothingToDo) {
  auto r = prune(0s, nullptr);
  EXPECT_EQ(r.removed, 0);
  EXPECT_FALSE(r.err);
}

TEST_F(PruneIndexTest, AgeLimitIsNeverBelowAnHour) {
  const fs::path young = orphan("task-young-000000000001", std::chrono::hours(0));
  // Has no root.json, so its age comes from the directory, which was made a moment ago.
  fs::create_directories(index() / ".pending-young");
  // The callback agrees to everything, so age is the one thing that protects these entries.
  auto r = prune(0s, [](const std::string&, const std::string&) { return true; });
  EXPECT_EQ(r.removed, 0);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::exists(index() / ".pending-young"));

  // A longer time-to-live holds older entries too.
  orphan("task-mid-000000000002", 3h);
  // Three hours is past the one-hour floor but within the ttl of five, and the larger of the two
  // applies.
  EXPECT_EQ(prune(5h, [](const std::string&, const std::string&) { return true; }).removed, 0);
}

TEST_F(PruneIndexTest, RemovesOldPendingAndAsksBeforeForgettingOrphans) {
  // The content is not valid JSON, yet the passes below report no error for it, because pending
  // entries are removed unread.
  put(index() / ".pending-crashed" / "root.json", "{");
  age(index() / ".pending-crashed" / "root.json", 2h);
  const fs::path gone = orphan("task-gone-000000000001", 2h);
  const fs::path keepByService = orphan("task-busy-000000000002", 2h);
  // A record whose root still exists stays whatever the service says.
  const fs::path alive = orphan("task-alive-000000000003", 2h);
  // Exactly the path that orphan wrote into the third record: the prefix "t-" and that task's key.
  fs::create_directories(fs::path(workspaces()) / kWSSeg / "t-000000000003");
  // A planted link among the entries is not an entry of ours.
  if (!platform::testing::MakeLink(tmp_ / "elsewhere", index() / "linked")) {
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }
  // The target is made after the link and aged well past the limit. Following the link would lead
  // to an old directory without a record, which the pass would remove.
  fs::create_directories(tmp_ / "elsewhere");
  age(tmp_ / "elsewhere", 5h);

  // Without a callback no orphan may be forgotten, however old it is.
  auto none = prune(0s, nullptr);
  EXPECT_EQ(none.removed, 1);  // only the pending entry
  EXPECT_FALSE(fs::exists(index() / ".pending-crashed"));
  EXPECT_TRUE(fs::exists(gone));

  std::vector<std::string> asked;
  auto r = prune(0s, [&](const std::string& ws, const std::string& task) {
    EXPECT_EQ(ws, kWS);
    asked.push_back(task);
    // Plays the service that still needs one task: its record must survive although its root is
    // missing.
    return task != "task-busy-000000000002";
  });
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.removed, 1);
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::exists(keepByService));
  EXPECT_TRUE(fs::exists(alive));
  EXPECT_TRUE(fs::is_symlink(index() / "linked"));
  // The task whose root exists is not asked about. Sets are compared because the order of
  // directory entries is not fixed.
  EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()),
            (std::set<std::string>{"task-gone-000000000001", "task-busy-000000000002"}));
}

TEST_F(PruneIndexTest, BadRecordsAreKeptAndReportedWithoutStoppingTheWalk) {
  // The two bad records fail at different stages: this one does not decode, while the other
  // decodes but names a path that climbs out of the workspaces root.
  const fs::path broken = recordDir(kWS, "task-broken");
  put(broken / "root.json", "{");
  age(broken / "root.json", 2h);
  const fs::path escaping = recordDir(kWS, "task-escaping");
  put(escaping / "root.json", recordJSON(kWS, "task-escaping", "../../etc"));
  age(escaping / "root.json", 2h);
  // A removable orphan beside the two bad records: it must go whatever order the entries are read
  // in.
  const fs::path gone = orphan("task-gone-000000000001", 2h);

  auto r = prune(0s, [](const std::string&, const std::string&) { return true; });
  EXPECT_EQ(r.removed, 1);
  EXPECT_FALSE(fs::exists(gone));
  // Both failures arrive joined in one error, next to a count that still includes the successful
  // removal.
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.Message(), HasSubstr("read stale task root record " + broken.string() + ": execenv: decode"));
  EXPECT_THAT(r.err.Message(), HasSubstr("validate stale task root record " + escaping.string() + ": "));
  EXPECT_TRUE(fs::exists(broken / "root.json"));
  EXPECT_TRUE(fs::exists(escaping / "root.json"));
}

}  // namespace
}  // namespace root_identity_test
}  // namespace kelm::daemon::execenv
