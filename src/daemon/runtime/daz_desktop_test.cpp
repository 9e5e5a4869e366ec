/*
 * Builds small payload trees in a temporary folder and compares the complete candidate lists, so
 * order is tested along with content. The system name and the environment are passed in, which
 * lets the windows and darwin rules run on any host without touching the real environment. Folder
 * times are set by hand where order depends on them, and the sort is also tested alone on made-up
 * entries that need no disk.
 */
#include "daemon/runtime/daz_desktop.h"

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "platform/links.h"
#include "platform/path.h"
#include "platform/test_util.h"
#include "support/temp_dir.h"

namespace kelm::daemon {
namespace daz_desktop_test {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// The map is moved into the closure, so the lookup stays valid after the caller's temporary map is
// gone.
envLookupFunc lookupFrom(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A failing ASSERT here returns from this helper only; the calling test is marked failed but
// carries on.
void setMTime(const std::string& path, system_clock::time_point t) {
  ASSERT_TRUE(platform::Chtimes(path, t, t).has_value()) << path;
}

// Paths as the host writes them (on Windows with "\\").
std::string host(std::string_view path) { return platform::CleanPath(path); }
// Lets expected lists be written with forward slashes and still match the host's separators.
std::vector<std::string> host(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(host(p));
  return out;
}

std::vector<std::string> withNames(const std::string& bin, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(platform::JoinPath({bin, n}));
  return out;
}

class DazDesktop : public ::testing::Test {
 protected:
  // Creates missing parents too, so one call can lay out a whole payload path.
  std::string Mkdir(const std::string& rel) {
    fs::create_directories(root_ / rel);
    return root_ / rel;
  }
  kelm::test::TempDir root_{"kelm-daz-"};
};

TEST_F(DazDesktop, WindowsOrderNewerOlderGenerationsThenCli) {
  const std::string app = root_ / "appdata/DAZ Desktop";
  const std::string gen = app + "/host-commands/profile-1/generations";
  Mkdir("appdata/DAZ Desktop/host-commands/profile-1/generations/2025.01/bin");
  Mkdir("appdata/DAZ Desktop/host-commands/profile-1/generations/2024.12/bin");
  Mkdir("appdata/DAZ Desktop/host-commands/profile-1/generations/bin");
  // This folder and "no-generations" must add nothing: one lacks a "bin", the other has a "bin"
  // but no "generations" above it.
  Mkdir("appdata/DAZ Desktop/host-commands/profile-1/generations/no-bin");
  Mkdir("appdata/DAZ Desktop/host-commands/no-generations/bin");
  Mkdir("appdata/DAZ Desktop/cli/bin");
  // The newer payload has the lower name: time decides first.
  setMTime(gen + "/2024.12", system_clock::now());
  // Times are set once the tree is complete, since creating "bin" inside a version folder would
  // update that folder's time again.
  setMTime(gen + "/2025.01", system_clock::now() - std::chrono::hours(48));

  // The blanks around the value must be trimmed, or the joined path would name a folder that does
  // not exist.
  auto got = dazDesktopBundlePathsFor("windows", lookupFrom({{"APPDATA", "  " + (root_ / "appdata") + " "}}), "");
  std::vector<std::string> want;
  const std::vector<std::string> names{"daz.exe", "daz.cmd", "daz.bat"};
  // Four bin folders with three names each give twelve candidates. The direct generations/bin
  // follows both dated folders, and cli comes last as the second layout.
  for (const auto& bin : {gen + "/2024.12/bin", gen + "/2025.01/bin", gen + "/bin", app + "/cli/bin"}) {
    auto part = withNames(bin, names);
    want.insert(want.end(), part.begin(), part.end());
  }
  EXPECT_EQ(got, want);
}

TEST_F(DazDesktop, EqualTimesPutTheGreaterNameFirst) {
  Mkdir("a/bin");
  Mkdir("b/bin");
  Mkdir("bin");
  // One shared value, because two separate clock readings could differ and the name rule would
  // never be reached.
  auto t = system_clock::now() - std::chrono::hours(1);
  setMTime(root_ / "a", t);
  setMTime(root_ / "b", t);
  EXPECT_EQ(dazDesktopBinDirs(root_.str()),
            host({root_ / "b/bin", root_ / "a/bin", root_ / "bin"}));
}

// The entry at t2 leads and the one at t0 ends the list. Among the four at t1, "dup" beats the
// digits because 'd' is the greater byte, and the two "dup" entries keep their input order, first
// before second.
TEST(SortDazBinDirs, TimeThenNameInByteOrderThenListingOrder) {
  auto t0 = system_clock::time_point{};
  auto t1 = t0 + std::chrono::hours(1);
  auto t2 = t0 + std::chrono::hours(2);
  std::vector<dazBinDir> dirs{
      {"root/bin", "", t0},     {"x/1.10.0/bin", "1.10.0", t1}, {"first/dup/bin", "dup", t1},
      {"x/1.2.0/bin", "1.2.0", t1}, {"second/dup/bin", "dup", t1}, {"x/0.1/bin", "0.1", t2},
  };
  sortDazBinDirs(dirs);
  std::vector<std::string> paths;
  for (const auto& d : dirs) paths.push_back(d.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"x/0.1/bin", "first/dup/bin", "second/dup/bin", "x/1.2.0/bin",
                                             "x/1.10.0/bin", "root/bin"}));
}

TEST_F(DazDesktop, HomeFallbacksAndSystems) {
  EXPECT_TRUE(dazDesktopBundlePathsFor("windows", lookupFrom({}), "").empty());
  // A blank APPDATA counts as unset, and with no home either there is no folder to search.
  EXPECT_TRUE(dazDesktopBundlePathsFor("windows", lookupFrom({{"APPDATA", "   "}}), "").empty());
  EXPECT_EQ(dazDesktopAppDataDir("windows", lookupFrom({}), "/home/u"), host("/home/u/AppData/Roaming/DAZ Desktop"));
  EXPECT_EQ(dazDesktopAppDataDir("darwin", lookupFrom({{"APPDATA", "/x"}}), "/Users/u"),
            host("/Users/u/Library/Application Support/DAZ Desktop"));
  EXPECT_EQ(dazDesktopAppDataDir("darwin", lookupFrom({}), ""), "");
  EXPECT_EQ(dazDesktopAppDataDir("linux", lookupFrom({{"APPDATA", "/x"}}), "/home/u"), "");

  // darwin: shims named "daz", then the bundle's script, system-wide and
  // in the home Applications folder.
  Mkdir("Library/Application Support/DAZ Desktop/cli/bin");
  const std::string script =
      "DAZ Desktop.app/Contents/Resources/app.asar.unpacked/node_modules/@deepseek-ai/daz/lib/bin.js";
  // Neither script file was created, yet both are listed: bundle paths are offered without a check
  // on disk.
  EXPECT_EQ(dazDesktopBundlePathsFor("darwin", lookupFrom({}), root_.str()),
            host({root_ / "Library/Application Support/DAZ Desktop/cli/bin/daz", "/Applications/" + script,
                  root_ / ("Applications/" + script)}));
  // With no home, the application-data folder and the home Applications entry both drop out,
  // leaving the system-wide script.
  EXPECT_EQ(dazDesktopBundlePathsFor("darwin", lookupFrom({}), ""),
            host(std::vector<std::string>{"/Applications/" + script}));
}

TEST_F(DazDesktop, UnreadableAndOddEntriesArePassedOver) {
  EXPECT_TRUE(dazDesktopBinDirsIn("").empty());
  EXPECT_TRUE(dazDesktopBinDirsIn(root_ / "missing").empty());
  EXPECT_TRUE(dazDesktopPayloadRoots(root_ / "missing", true).empty());
  // An unversioned root is handed back even though it is missing, while the versioned call above
  // has to list the folder and finds nothing.
  EXPECT_EQ(dazDesktopPayloadRoots(root_ / "missing", false), std::vector<std::string>{root_ / "missing"});
  EXPECT_TRUE(dazDesktopShimCandidates("", {"daz"}).empty());
  EXPECT_TRUE(dazDesktopShimCandidates(root_.str(), {}).empty());

  Mkdir("v1/bin");
  Mkdir("real/bin");
  if (!platform::testing::MakeLink(root_ / "real", root_ / "linked")) GTEST_SKIP() << platform::testing::kNoLinksReason;
  std::ofstream{root_ / "file"};
  std::ofstream{root_ / "v2"};
  auto dirs = dazDesktopBinDirsIn(root_.str());
  std::vector<std::string> names;
  for (const auto& d : dirs) names.push_back(d.name);
  // "linked" leads to a folder that does hold a "bin", so only the check of the entry itself keeps
  // it out. The names come in ascending order from the sorted listing.
  EXPECT_EQ(names, (std::vector<std::string>{"real", "v1"})) << "the link and plain files are no payloads";
  // The same link passes here, because this check follows links.
  EXPECT_TRUE(isExistingDir(root_ / "linked"));
  EXPECT_FALSE(isExistingDir(root_ / "file"));
}

}  // namespace
}  // namespace daz_desktop_test
}  // namespace kelm::daemon
