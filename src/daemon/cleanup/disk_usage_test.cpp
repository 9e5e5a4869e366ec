/*
 * Runs the disk-usage scan against a real directory tree and the status and id helpers against
 * values built by hand. The fixture writes one workspaces root with chosen byte counts and with
 * ages set against a fake clock, and the same clock goes into the scans, so sizes, ages, grouping
 * and order have fixed expected values. The scan tests compare rows, workspace sums and totals, or
 * the whole JSON with a stored file. The status test records each call of its lookup, so the
 * slicing can be checked along with the filled rows.
 */
#include "daemon/cleanup/disk_usage.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "platform/links.h"
#include "platform/fs.h"
#include "platform/test_util.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace kelm::daemon::cleanup {
namespace disk_usage_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The ids differ in their first eight characters, so their short forms stay distinct. Only kWsA
// and kWsD name directories; kWsB and kWsC appear solely inside records, which shows whether a row
// follows the path or the record.
constexpr const char* kWsA = "aaaaaaaa-1111-2222-3333-444444444444";
constexpr const char* kWsB = "bbbbbbbb-1111-2222-3333-444444444444";
constexpr const char* kWsC = "cccccccc-1111-2222-3333-444444444444";
constexpr const char* kWsD = "dddddddd-1111-2222-3333-444444444444";

// Missing parents are created, so one call can name a deep path. Binary mode keeps the byte count
// equal to the text's length on Windows too, and the temporary stream closes at the end of the
// statement, before a following setMtime.
void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}
void writeBytes(const fs::path& path, size_t n) { writeText(path, std::string(n, 'x')); }

// Call it on a directory only after its entries are written, since adding an entry moves the
// directory's time again. A failed ASSERT_TRUE leaves just this helper; the caller carries on in a
// test already marked as failed.
void setMtime(const fs::path& path, SysTime t) {
  // The platform's call: std::filesystem cannot set a directory's times on
  // Windows.
  ASSERT_TRUE(platform::Chtimes(path.string(), t, t));
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty, because an empty string is found
  // at every position.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// A workspaces root with a repository cache, a hidden directory and five
// task directories in two workspace directories, filed under three
// workspaces by their records.
class DiskUsageScan : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    const SysTime now = clock_.Now();
    // The three mirrors hold 100 + 30 + 11 = 141 bytes. The 2-byte file lies at the depth of a
    // mirror but is in neither the sum nor the count.
    writeBytes(root_ / ".repos/ws1/m1.git/objects", 100);
    writeBytes(root_ / ".repos/ws1/m2.git/HEAD", 30);
    writeBytes(root_ / ".repos/ws2/m3.git/x", 11);
    writeBytes(root_ / ".repos/ws1/.kelm_co_authored_by", 2);  // a file, no mirror
    writeBytes(root_ / ".hidden/t1/f", 999);

    const fs::path ws = root_ / kWsA;
    // No records at all.
    writeBytes(ws / "bare/f", 1000);
    setMtime(ws / "bare", now - 7200s);
    // A record without a kind; artifacts, and a .git with a node_modules.
    writeText(ws / "issue1/.gc_meta.json", fmt::format(R"({{"issue_id":" issue-1 ","workspace_id":"{}",)"
                                                      R"("completed_at":"2023-12-31T23:00:00.5Z"}})",
                                                      kWsA));
    writeBytes(ws / "issue1/node_modules/lib/index.js", 2000);
    writeBytes(ws / "issue1/.git/objects/o", 300);
    // These 50 bytes match the pattern by name but sit inside .git, so they may count only in the
    // total.
    writeBytes(ws / "issue1/.git/node_modules/n", 50);
    // No pattern given by the tests names this directory; its 70 bytes become artifact bytes
    // through the managed sub-path alone.
    writeBytes(ws / "issue1/codex-home/.sandbox-bin/tool", 70);
    writeBytes(ws / "issue1/src/a.c", 5);
    // A chat record without completed_at: aged by the record's mtime.
    writeText(ws / "chat1/.gc_meta.json",
              fmt::format(R"({{"kind":"chat","chat_session_id":" chat-9 ","workspace_id":"{}"}})", kWsA));
    writeBytes(ws / "chat1/log", 400);
    // Only the record is dated back, not the directory, so an age of 600 can come from nothing but
    // the record file.
    setMtime(ws / "chat1/.gc_meta.json", now - 600s);
    // Records naming other workspaces: the owner record wins over the
    // provenance; an oversized record is passed over.
    writeText(ws / "moved1/.managed_env.json", fmt::format(R"({{"workspace_id":"{}"}})", kWsC));
    writeText(ws / "moved1/.task_owner", fmt::format(R"({{"workspace_id":"{}","task_id":"t"}})", kWsB));
    // The record's 71680 bytes are not decoded but still count in the size. They put kWsB ahead of
    // kWsA, whose three tasks hold only about 4000 bytes.
    writeBytes(ws / "moved1/.gc_meta.json", 70 * 1024);
    writeBytes(ws / "moved1/data", 3000);
    setMtime(ws / "moved1", now - 60s);
    // A workspace whose only task holds nothing.
    fs::create_directories(root_ / kWsD / "empty");
    // A task of zero bytes makes the ratio's divisor zero for its whole workspace.
    setMtime(root_ / kWsD / "empty", now - 30s);
    // Not task directories.
    writeBytes(ws / "stray-file", 5);
    writeBytes(tmp_.path() / "outside/big", 5000);
    // A skip in SetUp keeps the test body from running, so where links cannot be made every test
    // of this fixture is skipped. The 5000 bytes behind the link must not show up in any row.
    if (!platform::testing::MakeLink(tmp_.path() / "outside", ws / "linked-task")) {
      GTEST_SKIP() << platform::testing::kNoLinksReason;
    }
  }

  // The pointer leads into the report's own vector and holds only while that vector is left
  // unchanged; null means no task of that name.
  const TaskDiskUsage* row(const DiskUsageReport& r, const std::string& task) {
    for (const auto& t : r.Tasks) {
      if (t.TaskShort == task) return &t;
    }
    return nullptr;
  }

  test::TempDir tmp_{"kelm-disk-usage-"};
  // Initialised from tmp_, which therefore has to be declared before it.
  fs::path root_ = tmp_.path() / "workspaces";
  FakeClock clock_;
};

TEST_F(DiskUsageScan, RowsComeFromRecordsWithFallbacksAndTheRepoCacheIsApart) {
  // Of the three patterns one is left: the second equals the first once its blank is trimmed, and
  // the one with a slash is dropped.
  auto r = ScanDiskUsage(root_.string(), {"node_modules", " node_modules", "a/b"}, clock_);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ArtifactPatterns, std::vector<std::string>{"node_modules"});
  EXPECT_EQ(r->ManagedArtifactSubpaths, std::vector<std::string>{"codex-home/.sandbox-bin"});
  // The five are bare, issue1, chat1, moved1 and empty. The stray file, the linked directory and
  // the task below .hidden give no row.
  ASSERT_EQ(r->Tasks.size(), 5u);

  const auto* bare = row(*r, "bare");
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->Kind, "unknown");
  EXPECT_EQ(bare->WorkspaceID, kWsA);
  EXPECT_EQ(bare->WorkspaceShort, "aaaaaaaa");
  EXPECT_EQ(bare->ParentID, "");
  EXPECT_EQ(bare->AgeSeconds, 7200);
  EXPECT_EQ(bare->SizeBytes, 1000);

  const auto* issue = row(*r, "issue1");
  ASSERT_NE(issue, nullptr);
  // The record names no kind and is read as an issue's.
  EXPECT_EQ(issue->Kind, "issue");
  EXPECT_EQ(issue->ParentID, "issue-1");
  EXPECT_EQ(issue->AgeSeconds, 3599);  // 3599.5 s, fraction dropped
  const int64_t record = static_cast<int64_t>(fs::file_size(root_ / kWsA / "issue1/.gc_meta.json"));
  EXPECT_EQ(issue->SizeBytes, record + 2000 + 300 + 50 + 70 + 5);
  // The 50 bytes of node_modules inside .git are missing here on purpose, though they are part of
  // the size above.
  EXPECT_EQ(issue->ArtifactSizeBytes, 2000 + 70);

  const auto* chat = row(*r, "chat1");
  ASSERT_NE(chat, nullptr);
  EXPECT_EQ(chat->Kind, "chat");
  EXPECT_EQ(chat->ParentID, "chat-9");
  EXPECT_EQ(chat->AgeSeconds, 600);

  const auto* moved = row(*r, "moved1");
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->WorkspaceID, kWsB);
  EXPECT_EQ(moved->Kind, "unknown");
  EXPECT_EQ(moved->AgeSeconds, 60);

  // Sorted largest first; workspace rows follow the recorded ids.
  for (size_t i = 1; i < r->Tasks.size(); ++i) EXPECT_GT(r->Tasks[i - 1].SizeBytes, r->Tasks[i].SizeBytes);
  // Two workspace directories give three rows, because moved1 lies in kWsA's directory but is
  // filed under kWsB.
  ASSERT_EQ(r->Workspaces.size(), 3u);
  EXPECT_EQ(r->Workspaces[0].WorkspaceID, kWsB);
  EXPECT_EQ(r->Workspaces[0].SizeBytes, moved->SizeBytes);
  EXPECT_EQ(r->Workspaces[1].WorkspaceID, kWsA);
  EXPECT_EQ(r->Workspaces[1].TaskCount, 3);
  // The oldest of 7200, 3599 and 600 seconds; moved1 does not take part, being counted under kWsB.
  EXPECT_EQ(r->Workspaces[1].OldestAgeSeconds, 7200);
  EXPECT_DOUBLE_EQ(r->Workspaces[1].ArtifactRatio, 2070.0 / static_cast<double>(r->Workspaces[1].SizeBytes));
  EXPECT_EQ(r->Workspaces[2].WorkspaceID, kWsD);
  EXPECT_EQ(r->Workspaces[2].SizeBytes, 0);
  // With no bytes the ratio is 0; a plain 0/0 would give NaN, which equals nothing and would fail
  // here.
  EXPECT_EQ(r->Workspaces[2].ArtifactRatio, 0);

  int64_t total = 0;
  for (const auto& t : r->Tasks) total += t.SizeBytes;
  EXPECT_EQ(r->TotalSizeBytes, total);
  EXPECT_EQ(r->TotalArtifactSizeBytes, 2070);
  EXPECT_DOUBLE_EQ(r->TotalArtifactRatio, 2070.0 / static_cast<double>(total));
  EXPECT_EQ(r->RepoCacheSizeBytes, 141);
  EXPECT_EQ(r->RepoCacheCount, 3);
  EXPECT_EQ(r->TotalTaskCount, 5);
  EXPECT_EQ(r->TotalWorkspaceCount, 3);

  // The scan changed nothing.
  EXPECT_TRUE(fs::exists(root_ / kWsA / "issue1/node_modules/lib/index.js"));
}

TEST_F(DiskUsageScan, TheReportJSONMatchesTheGoldenFile) {
  auto r = ScanDiskUsage(root_.string(), DefaultArtifactPatterns(), clock_);
  ASSERT_TRUE(r) << r.error().Message();
  // The scan leaves statuses empty, so one is set by hand to have a filled value in the golden
  // text. Row 0 is the largest task, moved1.
  r->Tasks[0].ParentStatus = "done";
  // The temporary root differs from run to run and is replaced by a fixed word before comparing.
  const std::string got = replaceAll(ToJSON(DiskUsageReportJSON(*r), 2), root_.string(), "ROOT") + "\n";
  auto want = platform::ReadFile(std::string(KELM_FIXTURES_DIR) + "/disk_usage/report.json");
  ASSERT_TRUE(want) << want.error().Message();
  EXPECT_EQ(got, *want);
}

TEST_F(DiskUsageScan, RootsThatAreMissingEmptyOrUnreadable) {
  auto missing = ScanDiskUsage((tmp_.path() / "nowhere").string(), {}, clock_);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->Tasks.empty());
  EXPECT_EQ(missing->TotalSizeBytes, 0);
  EXPECT_EQ(missing->TotalArtifactRatio, 0);
  EXPECT_EQ(missing->GeneratedAt, clock_.Now());
  // Without rows the lists are null, as the command's JSON shows them.
  const auto j = DiskUsageReportJSON(*missing);
  EXPECT_TRUE(j["tasks"].is_null());
  EXPECT_TRUE(j["workspaces"].is_null());
  EXPECT_EQ(j["artifact_patterns"], nlohmann::ordered_json::array());

  auto empty = ScanDiskUsage("", {}, clock_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "disk-usage: workspaces root is required");

  // A plain file exists but cannot be listed, which sets it apart from the missing root above that
  // gives no error.
  writeBytes(tmp_.path() / "a-file", 1);
  auto file = ScanDiskUsage((tmp_.path() / "a-file").string(), {}, clock_);
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().Message().starts_with("disk-usage: read workspaces root: ")) << file.error().Message();
}

TEST_F(DiskUsageScan, SeveralRootsAreSummedInOrderAndAFailingRootEndsTheScan) {
  const fs::path second = tmp_.path() / "second";
  writeBytes(second / "ws/t/f", 7);
  writeBytes(second / ".repos/ws/m.git/HEAD", 9);
  auto one = ScanDiskUsage(root_.string(), {}, clock_);
  ASSERT_TRUE(one);
  auto agg = ScanDiskUsageRoots({{"", root_.string()}, {"work", second.string()}}, {}, clock_);
  ASSERT_TRUE(agg) << agg.error().Message();
  ASSERT_EQ(agg->Roots.size(), 2u);
  EXPECT_EQ(agg->Roots[0].Profile, "");
  EXPECT_EQ(agg->Roots[1].Profile, "work");
  EXPECT_EQ(agg->TotalTaskCount, one->TotalTaskCount + 1);
  EXPECT_EQ(agg->TotalWorkspaceCount, one->TotalWorkspaceCount + 1);
  EXPECT_EQ(agg->TotalSizeBytes, one->TotalSizeBytes + 7);
  EXPECT_EQ(agg->TotalRepoCacheSizeBytes, one->RepoCacheSizeBytes + 9);
  EXPECT_EQ(agg->TotalRepoCacheCount, one->RepoCacheCount + 1);
  // The ratio comes from the summed bytes, not from averaging the roots' ratios.
  EXPECT_DOUBLE_EQ(agg->TotalArtifactRatio,
                   static_cast<double>(agg->TotalArtifactSizeBytes) / static_cast<double>(agg->TotalSizeBytes));

  AggregateDiskUsageReport partial;
  // The good root comes first, so partial must hold exactly that one when the second fails.
  auto failed = ScanDiskUsageRoots({{"", root_.string()}, {"bad", ""}}, {}, clock_, &partial);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "disk-usage: workspaces root is required");
  ASSERT_EQ(partial.Roots.size(), 1u);
  EXPECT_EQ(partial.Roots[0].Report.TotalTaskCount, one->TotalTaskCount);
}

TEST(DiskUsageStatuses, SlicesPerWorkspaceFillOnlyIssueRowsAndKeepGoingAfterAFailure) {
  DiskUsageReport r;
  // 1001 distinct ids are two full slices of 500 and a last one of 1, which tests both the limit
  // and the remainder.
  for (int i = 0; i < 1001; ++i) {
    // The fields are filled by position, so a member added to or moved within TaskDiskUsage shifts
    // these values.
    r.Tasks.push_back({"ws1", "", fmt::format("t{}", i), "", "issue", fmt::format("i{}", i), "", 0, 0, 0});
  }
  r.Tasks.push_back({"ws1", "", "dup", "", "issue", "i0", "", 0, 0, 0});  // asked once
  // The id i1 also belongs to an issue row that gets a status, so filling rows by id without
  // looking at the kind would show up here.
  r.Tasks.push_back({"ws1", "", "chat", "", "chat", "i1", "", 0, 0, 0});
  r.Tasks.push_back({"ws1", "", "auto", "", "autopilot_run", "i2", "", 0, 0, 0});
  r.Tasks.push_back({"ws2", "", "other", "", "issue", "j1", "", 0, 0, 0});
  // An issue row without a parent id must not be asked about: ws2's call carries one id, not two.
  r.Tasks.push_back({"ws2", "", "none", "", "issue", "", "", 0, 0, 0});

  std::vector<std::pair<std::string, size_t>> calls;
  const Error boom = Errorf("server said no");
  auto lookup = [&](const Context&, const std::string& ws,
                    const std::vector<std::string>& ids) -> Result<std::map<std::string, std::string>> {
    calls.emplace_back(ws, ids.size());
    // Recognising the slice by its first id works only because ids are asked in order of first
    // appearance.
    if (ws == "ws1" && ids.front() == "i500") return Fail(boom);  // the second slice
    std::map<std::string, std::string> out;
    for (const auto& id : ids) out[id] = "status-of-" + id;
    return out;
  };
  Error err = ResolveParentStatuses(Background(), &r, lookup);
  EXPECT_EQ(err, boom);
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, size_t>>{{"ws1", 500}, {"ws1", 500}, {"ws1", 1}, {"ws2", 1}}));
  EXPECT_EQ(r.Tasks[0].ParentStatus, "status-of-i0");
  EXPECT_EQ(r.Tasks[499].ParentStatus, "status-of-i499");
  EXPECT_EQ(r.Tasks[500].ParentStatus, "");  // its slice failed
  EXPECT_EQ(r.Tasks[1000].ParentStatus, "status-of-i1000");
  EXPECT_EQ(r.Tasks[1001].ParentStatus, "status-of-i0");
  EXPECT_EQ(r.Tasks[1002].ParentStatus, "");  // chat
  EXPECT_EQ(r.Tasks[1003].ParentStatus, "");  // autopilot run
  EXPECT_EQ(r.Tasks[1004].ParentStatus, "status-of-j1");

  EXPECT_FALSE(ResolveParentStatuses(Background(), nullptr, lookup));
  EXPECT_FALSE(ResolveParentStatuses(Background(), &r, nullptr));
}

TEST(DiskUsageStatuses, ShortIDsAndParentIDs) {
  EXPECT_EQ(ShortID("a-b-c"), "abc");
  EXPECT_EQ(ShortID("3f2a9c1e-7b4d-4e8a-9c2f-1a2b3c4d5e6f"), "3f2a9c1e");
  EXPECT_EQ(ShortID("12345678"), "12345678");
  struct Case {
    const char* kind;
    const char* want;
  };
  const Case cases[] = {{"issue", "I"}, {"chat", "C"}, {"autopilot_run", "A"}, {"quick_create", "T"}, {"other", ""}};
  for (const auto& c : cases) {
    execenv::GCMeta m;
    m.Kind = c.kind;
    m.IssueID = " I ";
    m.ChatSessionID = "C";
    m.AutopilotRunID = "A";
    m.TaskID = "T";
    EXPECT_EQ(parentIDForMeta(m), c.want) << c.kind;
  }
}

}  // namespace
}  // namespace disk_usage_test
}  // namespace kelm::daemon::cleanup
