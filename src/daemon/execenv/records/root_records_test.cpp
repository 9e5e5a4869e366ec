/*
 * Exercises the record writers and readers on real files in temporary directories, then
 * Environment::Cleanup on a small environment root. The write tests compare whole files byte for
 * byte, which pins member order, omitted members and escaping, and then read the record back. A
 * fake clock fixes the end time where it is compared. The cleanup tests share a fixture that holds
 * the task lock and plants a link leading out of the root, so that deleting too much shows up as a
 * lost file outside.
 */
#include "daemon/execenv/records/root_records.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "daemon/execenv/prepare/environment.h"
#include "daemon/execenv/records/lock_file.h"
#include "platform/test_util.h"
#include "support/temp_dir.h"

namespace kelm::daemon::execenv {
namespace root_records_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Opens in binary mode so that no newline translation can hide a byte difference. A file that
// cannot be opened yields an empty string, not a failure of its own.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates missing parent directories and truncates an existing file. The stream is a temporary, so
// the bytes are flushed and the file closed before put returns.
void put(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

TEST(ManagedEnvProvenance, WritesByteExactRecordsPerTaskKind) {
  test::TempDir dir("kelm-records-");
  struct Case {
    const char* name;
    ManagedEnvProvenance in;
    const char* want;
  };
  const Case cases[] = {
      {"issue", {"ignored", "ws1", "iss1", "", "ag1"},
       R"({"managed_by":"kelm-daemon-managed-env","workspace_id":"ws1","issue_id":"iss1","agent_id":"ag1"})"},
      {"chat", {"", "ws1", "", "chat1", "ag1"},
       R"({"managed_by":"kelm-daemon-managed-env","workspace_id":"ws1","chat_session_id":"chat1","agent_id":"ag1"})"},
      {"html escaped as the server's encoder does", {"", "a<b>&", "", "", ""},
       R"({"managed_by":"kelm-daemon-managed-env","workspace_id":"a\u003cb\u003e\u0026","agent_id":""})"},
  };
  // The cases write to the same path in turn, so each must fully replace the one before. The third
  // record is 12 bytes shorter than the second, and leftover bytes at its end would break the
  // comparison.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteManagedEnvProvenance(dir.str(), c.in).has_value());
    EXPECT_EQ(slurp(dir.path() / ".managed_env.json"), c.want);
    // The expected bits are 0644, checked only on platforms that have such mode bits.
    if (platform::testing::kModeBits) {
      EXPECT_EQ(fs::status(dir.path() / ".managed_env.json").permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    }
    auto back = ReadManagedEnvProvenance(dir.str());
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(back->ManagedBy, "kelm-daemon-managed-env");
    EXPECT_EQ(back->WorkspaceID, c.in.WorkspaceID);
    EXPECT_EQ(back->IssueID, c.in.IssueID);
    EXPECT_EQ(back->ChatSessionID, c.in.ChatSessionID);
  }
  EXPECT_TRUE(WriteManagedEnvProvenance("", {}).has_value());
}

TEST(GCMeta, CompletedAtIsTheClocksNowInUTCWhateverTheCallerPassed) {
  test::TempDir dir("kelm-records-");
  // The 120 ms part shows that trailing zeros are dropped: the text ends in "07.12Z", not
  // "07.120Z".
  FakeClock clock(SysTime(std::chrono::sys_days(std::chrono::year(2025) / 3 / 4)) + 5h + 6min + 7s + 120ms);
  GCMeta m;
  m.Kind = "issue";
  m.IssueID = "iss1";
  m.TaskID = "t1";
  m.WorkspaceID = "ws1";
  m.CompletedAt = SysTime(std::chrono::sys_days(std::chrono::year(1999) / 1 / 1));
  ASSERT_TRUE(WriteGCMeta(dir.str(), Logger(), m, clock).has_value());
  EXPECT_EQ(slurp(dir.path() / ".gc_meta.json"),
            R"({"kind":"issue","issue_id":"iss1","task_id":"t1","workspace_id":"ws1","completed_at":"2025-03-04T05:06:07.12Z"})");
  auto back = ReadGCMeta(dir.str());
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->CompletedAt, clock.Now());

  // A later write replaces the record; local_directory appears only when true.
  clock.Advance(1s);
  // m still carries the 1999 time here, since WriteGCMeta changed only its own copy. TaskID is
  // kept as well, which is why "t1" appears again in the second record.
  m.Kind = "chat";
  m.IssueID.clear();
  m.ChatSessionID = "c1";
  m.LocalDirectory = true;
  ASSERT_TRUE(WriteGCMeta(dir.str(), Logger(), m, clock).has_value());
  EXPECT_EQ(slurp(dir.path() / ".gc_meta.json"),
            R"({"kind":"chat","chat_session_id":"c1","task_id":"t1","workspace_id":"ws1","completed_at":"2025-03-04T05:06:08.12Z","local_directory":true})");
  EXPECT_TRUE(ReadGCMeta(dir.str())->LocalDirectory);
}

TEST(GCMeta, EmptyRootOrKindWritesNothing) {
  test::TempDir dir("kelm-records-");
  auto capture = std::make_shared<CaptureHandler>();
  Logger log(capture);
  GCMeta m;
  m.WorkspaceID = "ws1";
  // The kind is still empty here, so the call succeeds without making a file and leaves only the
  // debug record.
  ASSERT_TRUE(WriteGCMeta(dir.str(), log, m).has_value());
  EXPECT_FALSE(fs::exists(dir.path() / ".gc_meta.json"));
  auto rec = capture->Find("execenv: skipping .gc_meta.json write: kind is empty");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->level, LogLevel::kDebug);
  ASSERT_NE(rec->Find("envRoot"), nullptr);
  EXPECT_EQ(rec->Find("envRoot")->Text(), dir.str());
  // With a kind set, only the empty root is left to stop the write.
  m.Kind = "issue";
  EXPECT_TRUE(WriteGCMeta("", log, m).has_value());
}

TEST(GCMeta, ReadingOlderTornAndMissingRecords) {
  test::TempDir dir("kelm-records-");
  EXPECT_FALSE(ReadGCMeta(dir.str()).has_value());  // missing is an error, not an empty record

  put(dir.path() / ".gc_meta.json", R"({"task_id":"t1","workspace_id":"ws1","completed_at":"2024-05-06T07:08:09Z"})");
  auto older = ReadGCMeta(dir.str());
  ASSERT_TRUE(older.has_value()) << older.error().Message();
  EXPECT_EQ(older->Kind, "issue");
  EXPECT_EQ(older->TaskID, "t1");

  // Each text fails at a different point: cut off in mid-object, a time that does not parse, a
  // number where a string belongs, and an array in place of the object.
  for (const char* bad : {R"({"kind":"chat","workspace_id":)", R"({"completed_at":"yesterday"})", R"({"kind":7})", "[]"}) {
    put(dir.path() / ".gc_meta.json", bad);
    EXPECT_FALSE(ReadGCMeta(dir.str()).has_value()) << bad;
  }
}

// Builds a root with a work directory, an output file and a held task lock, plus a directory
// outside the root that a link in the work directory points to. precious.txt out there must
// outlive each cleanup.
class CleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(tmp_.str()) / "root";
    put(root_ / "workdir" / "a.txt", "a");
    put(root_ / "output" / "o.txt", "o");
    put(outside_.path() / "precious.txt", "keep");
    // Where links cannot be made, the skip in SetUp keeps the test body from running at all.
    if (!platform::testing::MakeLink(outside_.path(), root_ / "workdir" / "link")) {
      GTEST_SKIP() << platform::testing::kNoLinksReason;
    }
    auto lock = openLockFile((root_ / ".task_lock").string());
    ASSERT_TRUE(lock.has_value());
    // The lock is taken on this handle before it moves into env_, so Cleanup starts out as the
    // holder and has something to release.
    ASSERT_TRUE(*lockFileExclusiveNonBlocking(*lock));
    env_.RootDir = root_.string();
    env_.WorkDir = (root_ / "workdir").string();
    env_.lockFile = std::move(*lock);
  }
  // Probes with a second handle and without blocking, so a lock still held gives false instead of
  // a hang. Failing to open the file or to try the lock counts as not free too.
  bool lockFree() {
    auto f = openLockFile((root_ / ".task_lock").string());
    return f.has_value() && lockFileExclusiveNonBlocking(*f).value_or(false);
  }
  test::TempDir tmp_{"kelm-cleanup-"};
  test::TempDir outside_{"kelm-cleanup-out-"};
  fs::path root_;
  // Declared last and so destroyed first: the lock handle goes before the temporary directory that
  // contains its file.
  Environment env_;
};

TEST_F(CleanupTest, ManagedEnvironmentLosesItsWorkDirOrWholeRootButNeverALinksTarget) {
  ASSERT_TRUE(env_.Cleanup(false).has_value());
  // Must be probed while the root still exists, because .task_lock lives in it and the next
  // cleanup removes it.
  EXPECT_TRUE(lockFree());
  EXPECT_FALSE(fs::exists(root_ / "workdir"));
  EXPECT_TRUE(fs::exists(root_ / "output" / "o.txt"));
  EXPECT_EQ(slurp(outside_.path() / "precious.txt"), "keep");

  // Runs on the same env_ after its lock was released and its work directory deleted, so a
  // repeated cleanup has to cope with both.
  ASSERT_TRUE(env_.Cleanup(true).has_value());
  EXPECT_FALSE(fs::exists(root_));
  EXPECT_EQ(slurp(outside_.path() / "precious.txt"), "keep");
}

TEST_F(CleanupTest, LocalDirectoryEnvironmentOnlyReleasesItsLockWithoutTheFlag) {
  env_.LocalDirectory = true;
  // WorkDir now lies outside the root, so a cleanup that deleted WorkDir here would take
  // precious.txt with it. The root's own workdir stays on disk and shows below that nothing was
  // removed.
  env_.WorkDir = outside_.str();  // the user's own directory
  ASSERT_TRUE(env_.Cleanup(false).has_value());
  EXPECT_TRUE(lockFree());
  EXPECT_TRUE(fs::exists(root_ / "workdir" / "a.txt"));

  // With the flag the root goes, including the link in its workdir, but not the directory WorkDir
  // names.
  ASSERT_TRUE(env_.Cleanup(true).has_value());
  EXPECT_FALSE(fs::exists(root_));
  EXPECT_EQ(slurp(outside_.path() / "precious.txt"), "keep");
}

}  // namespace
}  // namespace root_records_test
}  // namespace kelm::daemon::execenv
