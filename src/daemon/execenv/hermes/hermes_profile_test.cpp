/*
 * Checks how a Hermes home, its root and a selected profile are resolved, against a throwaway
 * directory tree with exact expected paths and error texts. The fixture points the home and
 * temporary directory variables into that tree and clears HERMES_HOME and LOCALAPPDATA, so
 * settings of the host cannot change a result. Table tests feed rows to one function each, and the
 * resolution table also writes the row's active_profile text below the default home first.
 * Separate tests cover the daemon's own HERMES_HOME and homes reached through a link.
 */
#include "daemon/execenv/hermes/hermes_profile.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "daemon/execenv/worktree/tree_listing_test_support.h"
#include "platform/path.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::daemon::execenv {
namespace hermes_profile_test {
namespace {

namespace fs = std::filesystem;
using platform::TargetOS;

using testing::writeText;

class HermesProfileTest : public ::testing::Test {
 protected:
  HermesProfileTest()
      : env_({{kelm::test::kHomeVar, (tmp_.path() / "home").string()},
              {"HERMES_HOME", std::nullopt},
              {"LOCALAPPDATA", std::nullopt},
              {kelm::test::kTempVar, (tmp_.path() / "tmp").string()}}) {}

  // The host's default Hermes home for the test's home, with no LOCALAPPDATA.
  std::string def() const {
#ifdef _WIN32
    return (tmp_.path() / "home" / "AppData" / "Local" / "hermes").string();
#else
    return (tmp_.path() / "home" / ".hermes").string();
#endif
  }
  std::string other() const { return (tmp_.path() / "elsewhere").string(); }

  // Must stay declared before env_: members are initialised in declaration order, and env_'s
  // initialiser already builds paths from tmp_.
  kelm::test::TempDir tmp_{"kelm-hermes-profile-"};
  kelm::test::ScopedEnv env_;
};

TEST_F(HermesProfileTest, DefaultHomePerPlatform) {
  const std::string tmp = (tmp_.path() / "tmp").string();
  // The Windows rows run on every host, so the expected temporary path is joined with Windows
  // rules and not with the host's separator.
  const auto& win = platform::WindowsPathRules();
  // Blanks around LOCALAPPDATA are trimmed, and a value of only blanks counts as empty, so the
  // first two rows reach the same path by different routes. The Posix rows show that LOCALAPPDATA
  // has no effect there.
  struct Case {
    TargetOS os;
    const char* localAppData;
    const char* home;
    std::string want;
  } cases[] = {
      {TargetOS::Windows, " C:\\Users\\u\\AppData\\Local ", "C:\\Users\\u", "C:\\Users\\u\\AppData\\Local\\hermes"},
      {TargetOS::Windows, " \t", "C:\\Users\\u", "C:\\Users\\u\\AppData\\Local\\hermes"},
      {TargetOS::Windows, "", "", win.Join(tmp, ".hermes")},
      {TargetOS::Posix, "C:\\ignored", "/home/u", "/home/u/.hermes"},
      {TargetOS::Posix, "", "", tmp + "/.hermes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platformDefaultHermesHomeFor(c.os, c.localAppData, c.home), c.want) << c.localAppData << "|" << c.home;
  }
  EXPECT_EQ(platformDefaultHermesHome(), def());
}

TEST_F(HermesProfileTest, ProfileResolution) {
  const std::string d = def();
  const std::string o = other();
  const auto j = [](const std::string& base, std::string_view a, std::string_view b) {
    return platform::JoinPath({base, a, b});
  };
  // Creates the default home as well as a nested one. Both have to exist for their links to be
  // resolved, since an unresolvable path is compared as given.
  fs::create_directories(d + "/sub/deeper");
  // The rows with 64 and 65 letters stand on either side of the name limit, which is one leading
  // character and at most 63 more.
  struct Case {
    const char* name;
    std::string home;
    std::string profile;
    bool named;
    std::string activeProfile;  // written into the default root when not empty
    std::string want;
    bool mustExist;
    std::string err;
  } cases[] = {
      {"no home, no profile", "", "", false, "", d, false, ""},
      {"capitals are lower-cased", "", "Work", true, "", j(d, "profiles", "work"), true, ""},
      {"DEFAULT is the root", "", "DEFAULT", true, "", d, false, ""},
      {"reserved", "", "hermes", true, "", "", false, "hermes profile name \"hermes\" is reserved"},
      {"leading hyphen", "", "-work", true, "", "", false, "invalid hermes profile name \"-work\""},
      {"65 characters", "", std::string(65, 'a'), true, "", "", false,
       "invalid hermes profile name \"" + std::string(65, 'a') + "\""},
      {"64 characters", "", std::string(64, 'a'), true, "", j(d, "profiles", std::string(64, 'a')), true, ""},
      {"blank name", "", " ", true, "", "", false, "hermes profile name cannot be empty"},
      {"a separator is no name", "", "a/b", true, "", "", false, "invalid hermes profile name \"a/b\""},
      {"home below profiles is a profile", o + "/profiles/p1", "", false, "", j(o, "profiles", "p1"), true, ""},
      {"named profile under the grandparent", o + "/profiles/p1", "team", true, "", j(o, "profiles", "team"), true, ""},
      {"home below the default home uses its root", d + "/sub/deeper", "", false, "work\n", j(d, "profiles", "work"),
       true, ""},
      {"active default with a line feed", "", "", false, "default\n", d, false, ""},
      {"active profile", "  ", "", false, " work \n", j(d, "profiles", "work"), true, ""},
      {"junk active profile", "", "", false, "../../etc\n", "", false, "invalid hermes profile name \"../../etc\""},
      {"other home ignores the default root's active profile", o, "", false, "work\n", o, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this removal a row that writes no active_profile could pick up the one of an earlier
    // row, and the table would depend on its order.
    fs::remove(d + "/active_profile");
    if (!c.activeProfile.empty()) writeText(d + "/active_profile", c.activeProfile);
    auto got = ResolveHermesProfile(c.home, c.profile, c.named);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->SourceHome, c.want);
    EXPECT_EQ(got->MustExist, c.mustExist);
  }
}

TEST_F(HermesProfileTest, DaemonHermesHomeIsUsedWhenTheAgentGivesNone) {
  writeText(other() + "/active_profile", "ops");
  // Overrides the fixture's cleared HERMES_HOME for this test only. The added blanks check that
  // the daemon's value is trimmed before "profiles/ops" is joined to it.
  kelm::test::ScopedEnv hermes({{"HERMES_HOME", " " + other() + " "}});
  auto got = ResolveHermesProfile("", "", false);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->SourceHome, platform::JoinPath({other(), "profiles", "ops"}));
  EXPECT_TRUE(got->MustExist);
}

TEST_F(HermesProfileTest, RootOfALinkToTheDefaultHomeIsTheDefaultHome) {
  fs::create_directories(def() + "/profiles/p");
  fs::create_directories(other());
  if (!platform::testing::MakeLink(def() + "/profiles/p", other() + "/link")) {
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }
  // By its text the link lies outside the default home and its parent is not named "profiles".
  // Only resolving it to profiles/p below the default home yields the default root.
  EXPECT_EQ(hermesRootFromHomeFor(other() + "/link", def()), def());
  EXPECT_EQ(hermesRootFromHomeFor("", def()), def());
  EXPECT_EQ(hermesRootFromHomeFor(other(), def()), other());
  // This path was never created, so the grandparent is found from the names alone.
  EXPECT_EQ(hermesRootFromHomeFor(other() + "/profiles/x", def()), other());
}

TEST(HermesPathUnder, Table) {
  // Comparison goes by whole segments: "/ab" merely shares letters with "/a", and "..b" is an
  // ordinary name. "/a/b/../../c" cleans to "/c", which is outside.
  struct Case {
    const char* base;
    const char* target;
    bool want;
  } cases[] = {
      {"/a", "/a", true},    {"/a", "/a/b", true},    {"/a", "/ab", false},    {"/a/b", "/a", false},
      {"/a", "/a/..b", true}, {"/a", "/a/b/../../c", false}, {"/a", "rel", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPathUnder(c.base, c.target), c.want) << c.base << " " << c.target;
}

}  // namespace
}  // namespace hermes_profile_test
}  // namespace kelm::daemon::execenv
