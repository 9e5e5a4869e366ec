/*
 * Checks the text output of the disk-usage command and the choice of other roots to suggest. The
 * printers are fed reports built by hand and compared with the exact expected text, so a change of
 * wording or column spacing fails here. The suggestion tests build profiles and run directories
 * under a temporary home and let the real path resolution find them. The command itself is not
 * run, and no server is needed.
 */
#include "daemon/control/disk_usage_command.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::daemon {
namespace disk_usage_command_test {
namespace {

namespace fs = std::filesystem;
using cleanup::DiskUsageReport;

// The cases sit on both sides of each change of unit: 59 and 60, 3599 and 3600, 86399 and 86400.
// The last one, 90061, shows that minutes and seconds are dropped once days are printed.
TEST(DiskUsageText, Ages) {
  struct Case {
    int64_t seconds;
    const char* want;
  };
  const Case cases[] = {{-5, "0s"},         {0, "0s"},         {59, "59s"},         {60, "1m 0s"},
                        {3599, "59m 59s"},  {3600, "1h 0m"},   {86399, "23h 59m"}, {86400, "1d 0h"},
                        {90061, "1d 1h"}};
  for (const auto& c : cases) EXPECT_EQ(formatAge(c.seconds), c.want) << c.seconds;
}

TEST(DiskUsageText, EmptyReportsPrintTheirNoteAndTheRepoCacheLineWithoutAFooter) {
  DiskUsageReport r;
  // The total counts stay 0, which is what sends both printers down their empty branch.
  r.WorkspacesRoot = "/w";
  r.RepoCacheSizeBytes = 2048;
  r.RepoCacheCount = 2;
  const std::string cache =
      "Repo cache (.repos): 2.0 KiB across 2 repo(s), not included above. Evicted once a repo is unused for "
      "KELM_GC_REPO_TTL and no longer attached to a workspace.\n";
  // One report goes through both printers, so the note differs but the cache line must be
  // identical.
  std::ostringstream runs, workspaces;
  printDiskUsageTaskTable(runs, r);
  printDiskUsageWorkspaceTable(workspaces, r);
  EXPECT_EQ(runs.str(), "Workspaces root: /w\n(no run directories)\n" + cache);
  EXPECT_EQ(workspaces.str(), "Workspaces root: /w\n(no workspaces)\n" + cache);

  // Without mirrors there is no cache line.
  r.RepoCacheSizeBytes = 0;
  r.RepoCacheCount = 0;
  std::ostringstream bare;
  printDiskUsageTaskTable(bare, r);
  EXPECT_EQ(bare.str(), "Workspaces root: /w\n(no run directories)\n");
}

TEST(DiskUsageText, TablesAndTheirFooters) {
  DiskUsageReport r;
  r.WorkspacesRoot = "/w";
  // The fields are filled by position, so reordering the struct's members changes what these rows
  // mean. The second run has no kind and no status: the kind stays blank, while the status becomes
  // "-".
  r.Tasks = {{"ws", "aaaa", "run-1", "/w/ws/run-1", "issue", "i1", "done", 90, 2048, 1024},
             {"ws", "aaaa", "run-2", "/w/ws/run-2", "", "", "", 5, 1024, 0}};
  // The undefined ratio must print as "0.0%" and not as "nan%".
  r.Workspaces = {{"ws", "aaaa", 3, 4096, 1024, std::nan(""), 90}};
  // Three runs in total but only two rows imitates a list cut by --top and brings out the "Showing
  // top 2 of 3" footer. The single workspace row matches its total of 1, so that table gets the
  // plain footer.
  r.TotalTaskCount = 3;
  r.TotalWorkspaceCount = 1;
  r.TotalSizeBytes = 4096;
  r.TotalArtifactSizeBytes = 1024;
  // The printers do not compute the ratio, so it is set here to match 1024 / 4096.
  r.TotalArtifactRatio = 0.25;

  std::ostringstream runs;
  printDiskUsageTaskTable(runs, r);
  EXPECT_EQ(runs.str(),
            "Workspaces root: /w\n"
            "PATH        KIND   STATUS  AGE     SIZE     ARTIFACTS\n"
            "aaaa/run-1  issue  done    1m 30s  2.0 KiB  1.0 KiB\n"
            "aaaa/run-2         -       5s      1.0 KiB  0 B\n"
            "\nShowing top 2 of 3 run(s). Displayed: 3.0 KiB (1.0 KiB artifacts). Scan total: 4.0 KiB (1.0 KiB "
            "artifacts, 25.0% reclaimable).\n");

  std::ostringstream workspaces;
  printDiskUsageWorkspaceTable(workspaces, r);
  EXPECT_EQ(workspaces.str(),
            "Workspaces root: /w\n"
            "WORKSPACE  TASKS  SIZE     ARTIFACTS  ARTIFACT %  OLDEST\n"
            "aaaa       3      4.0 KiB  1.0 KiB    0.0%        1m 30s\n"
            "\nTotal: 4.0 KiB across 1 workspace(s); 1.0 KiB reclaimable as artifacts (25.0%).\n");
}

TEST(DiskUsageText, TheAllProfilesLayout) {
  cleanup::AggregateDiskUsageReport agg;
  DiskUsageReport a;
  a.WorkspacesRoot = "/a";
  DiskUsageReport b;
  b.WorkspacesRoot = "/b";
  b.RepoCacheSizeBytes = 10;
  b.RepoCacheCount = 1;
  agg.Roots = {{"", a}, {"work", b}};
  // The printer does not add up the roots, so the totals are set by hand to match the one root
  // with a cache. That cache is then expected twice: once in the block of "work" and once after
  // the grand total.
  agg.TotalRepoCacheSizeBytes = 10;
  agg.TotalRepoCacheCount = 1;
  std::ostringstream out;
  printAggregateDiskUsage(out, false, agg);
  EXPECT_EQ(out.str(),
            "Scanned 2 workspace root(s).\n"
            "\n[default]\nWorkspaces root: /a\n(no run directories)\n"
            "\n[work]\nWorkspaces root: /b\n(no run directories)\n"
            "Repo cache (.repos): 10 B across 1 repo(s), not included above. Evicted once a repo is unused for "
            "KELM_GC_REPO_TTL and no longer attached to a workspace.\n"
            "\nGrand total: 0 B across 0 run(s) in 2 root(s); 0 B reclaimable as artifacts (0.0%).\n"
            "Repo cache (.repos): 10 B across 1 repo(s) in all roots, not included above.\n");
}

class DiskUsageSuggestions : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running without a usable temporary
  // directory.
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }

  // A profile whose default root holds runs tasks.
  void profileWithRuns(const std::string& name, int runs) {
    // Only the profile's directory is made here. Its workspace root appears in the loop below, so
    // a profile with 0 runs has no root directory at all.
    fs::create_directories(tmp_.path() / ".kelm/profiles" / name);
    std::ofstream(tmp_.path() / ".kelm/profiles" / name / "config.json") << "{}";
    for (int i = 0; i < runs; ++i) {
      fs::create_directories(tmp_.path() / ("kelm_workspaces_" + name) / "ws" / ("run" + std::to_string(i)));
    }
  }

  // Must be declared before env_, which reads its path; members are initialized in the order of
  // declaration.
  test::TempDir tmp_{"kelm-disk-usage-hint-"};
  // KELM_WORKSPACES_ROOT gets no value because the expected paths, such as kelm_workspaces_alpha,
  // have to follow from the home directory and the profile name.
  test::ScopedEnv env_{{test::kHomeVar, tmp_.str()}, {"KELM_WORKSPACES_ROOT", std::nullopt}};
};

// Besides the scanned root, seven roots hold runs: 5, 4, 3, 3, 2 and twice 1. The limit of five
// drops the two with a single run, which are "alpha" and the default. "shown" has the most runs
// with 9 but is the scanned root, and "empty" has none.
TEST_F(DiskUsageSuggestions, FiveBusiestOtherRootsMostRunsFirstNeverTheScannedOne) {
  profileWithRuns("alpha", 1);
  profileWithRuns("beta", 3);
  profileWithRuns("gamma", 3);
  profileWithRuns("delta", 2);
  profileWithRuns("it's", 4);
  profileWithRuns("my profile", 5);
  profileWithRuns("shown", 9);
  profileWithRuns("empty", 0);
  // The default root, with runs, scanned through another name.
  fs::create_directories(tmp_.path() / "kelm_workspaces/ws/run");
  fs::create_directories(tmp_.path() / "kelm_workspaces/.repos/ws/m.git");

  auto s = diskUsageProfileSuggestions("shown", (tmp_.path() / "kelm_workspaces_shown").string());
  std::vector<std::string> commands;
  for (const auto& one : s) commands.push_back(one.Command);
  // "beta" and "gamma" both have 3 runs, so their names decide. The apostrophe in "it's" is
  // written by closing the quotes, adding an escaped apostrophe and opening them again.
  ASSERT_EQ(commands, (std::vector<std::string>{
                          "kelm --profile 'my profile' daemon disk-usage",
                          "kelm --profile 'it'\\''s' daemon disk-usage",
                          "kelm --profile beta daemon disk-usage",
                          "kelm --profile gamma daemon disk-usage",
                          "kelm --profile delta daemon disk-usage",
                      }));
  EXPECT_EQ(s[0].TaskCount, 5);
  EXPECT_EQ(s[0].Root, (tmp_.path() / "kelm_workspaces_my profile").string());

  // Shown from the default profile: the default root is the scanned one
  // and is never suggested; ".repos" holds no runs.
  s = diskUsageProfileSuggestions("", (tmp_.path() / "kelm_workspaces").string());
  for (const auto& one : s) EXPECT_NE(one.Profile, "") << one.Command;
  // The root holds one run and one mirror directory; counting ".repos" as a workspace would give
  // 2.
  EXPECT_EQ(countDiskUsageTaskDirs((tmp_.path() / "kelm_workspaces").string()), 1);

  std::ostringstream hint;
  DiskUsageReport r;
  // The hint reads only this field of the report. With "alpha" as the scanned root, "shown" and
  // its 9 runs may now be suggested and come first.
  r.WorkspacesRoot = (tmp_.path() / "kelm_workspaces_alpha").string();
  printDiskUsageOtherRootsHint(hint, "alpha", "", false, r);
  EXPECT_TRUE(hint.str().starts_with("\nOther workspace roots contain run directories:\n  kelm --profile shown "
                                     "daemon disk-usage  # "))
      << hint.str();
  EXPECT_TRUE(hint.str().ends_with(
      "Run 'kelm daemon disk-usage --all-profiles' for a combined total across all roots.\n"));
  // The same profile and report just produced a hint, so the silence here comes from the flag in
  // the first case and from the task in the second.
  for (const auto& [flag, inTask] : {std::pair{std::string("/x"), false}, std::pair{std::string(), true}}) {
    std::ostringstream none;
    printDiskUsageOtherRootsHint(none, "alpha", flag, inTask, r);
    EXPECT_EQ(none.str(), "");
  }
}

TEST(DiskUsagePaths, SamePathComparesAbsoluteForms) {
  // The paths need not exist: ".." is resolved from the text alone. Letter case counts, and an
  // empty path equals nothing, not even another empty one.
  EXPECT_TRUE(samePath("/a/b/../c", "/a/c"));
  EXPECT_FALSE(samePath("/a/c", "/a/C"));
  EXPECT_FALSE(samePath("", ""));
  EXPECT_FALSE(samePath("/a", ""));
}

}  // namespace
}  // namespace disk_usage_command_test
}  // namespace kelm::daemon
