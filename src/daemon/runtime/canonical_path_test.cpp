/*
 * Pins down the launch form from two sides. The text functions are checked with literal paths and
 * with lengths just at and just over the limit, on any host. The resolving functions run against
 * real files, folders and links in a temporary folder, and skip where links cannot be made. Two
 * tests change the working folder of the whole process and put it back before they check the
 * results.
 */
#include "daemon/runtime/canonical_path.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/test_util.h"
#include "support/temp_dir.h"

namespace kelm::daemon {
namespace canonical_path_test {
namespace {

namespace fs = std::filesystem;

// The last prefixed cases fail the drive test for different reasons: "C:" has two characters where
// three are needed, and "CC:\x" has no colon in second place.
TEST(TrimExtendedLengthPrefix, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"(\\?\C:\tools\agent.exe)", R"(C:\tools\agent.exe)"},
      {R"(\\?\c:/tools/agent.exe)", R"(c:/tools/agent.exe)"},
      {R"(\\?\UNC\host\share\agent.exe)", R"(\\host\share\agent.exe)"},
      {R"(C:\tools\agent.exe)", R"(C:\tools\agent.exe)"},
      {R"(\\?\Volume{1b3b1146-4076-11e1-84aa-806e6f6e6963}\x)",
       R"(\\?\Volume{1b3b1146-4076-11e1-84aa-806e6f6e6963}\x)"},
      {R"(\\?\C:)", R"(\\?\C:)"},
      {R"(\\?\CC:\x)", R"(\\?\CC:\x)"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimExtendedLengthPrefix(c.in), c.want) << c.in;
}

TEST(TrimExtendedLengthPrefix, APlainFormBeyondTheClassicLimitKeepsItsPrefix) {
  // "C:\" plus a name: 259 characters fit with the NUL, 260 do not.
  std::string fits = "C:\\" + std::string(256, 'a');
  std::string tooLong = "C:\\" + std::string(257, 'a');
  ASSERT_EQ(fits.size(), 259u);
  EXPECT_EQ(trimExtendedLengthPrefix("\\\\?\\" + fits), fits);
  EXPECT_EQ(trimExtendedLengthPrefix("\\\\?\\" + tooLong), "\\\\?\\" + tooLong);
  // The plain form would be two backslashes and 300 letters, 303 units with the NUL, so the UNC
  // branch keeps its prefix too.
  std::string unc = std::string(R"(\\?\UNC\)") + std::string(300, 'h');
  EXPECT_EQ(trimExtendedLengthPrefix(unc), unc);
}

TEST(FitsWithoutExtendedLengthPrefix, CountsUTF16Units) {
  EXPECT_TRUE(fitsWithoutExtendedLengthPrefix(std::string(259, 'a')));
  EXPECT_FALSE(fitsWithoutExtendedLengthPrefix(std::string(260, 'a')));
  // U+00E9 is one unit in two bytes; U+1F600 is two units in four bytes.
  std::string e;
  for (int i = 0; i < 259; ++i) e += "\xC3\xA9";
  EXPECT_TRUE(fitsWithoutExtendedLengthPrefix(e));
  std::string emoji;
  for (int i = 0; i < 130; ++i) emoji += "\xF0\x9F\x98\x80";
  // 130 pairs make 260 units and the NUL makes 261, one too many; 129 pairs make 259 and fit.
  EXPECT_FALSE(fitsWithoutExtendedLengthPrefix(emoji));
  EXPECT_TRUE(fitsWithoutExtendedLengthPrefix(emoji.substr(0, 129 * 4)));
  // The explicit length keeps the bytes after the NUL, which a plain literal conversion would
  // drop.
  EXPECT_FALSE(fitsWithoutExtendedLengthPrefix(std::string("a\0b", 3)));
}

TEST(CanonicalPath, LinksResolveToTheFileAndDirectoriesOrMissingFilesFail) {
  kelm::test::TempDir dir{"kelm-canonical-"};
  // The temporary folder may itself lie behind a link, so expected paths start from its resolved
  // form.
  std::string real = fs::canonical(dir.path()).string();
  std::ofstream(dir / "agent") << "x";
  fs::create_directory(dir / "sub");
  if (!platform::testing::MakeLink(dir / "agent", dir / "sub/link")) GTEST_SKIP() << platform::testing::kNoLinksReason;

  auto got = canonicalPath(dir / "sub/link");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, real + "/agent");
  got = canonicalPath(dir / "sub/../agent");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, real + "/agent");

  auto isDir = canonicalPath(dir / "sub");
  ASSERT_FALSE(isDir.has_value());
  auto missing = canonicalPath(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(platform::IsNotExist(missing.error()));
  // The target is never created, so the link exists but Stat, which follows it, fails.
  if (!platform::testing::MakeLink(dir / "gone", dir / "dangling")) GTEST_SKIP() << platform::testing::kNoLinksReason;
  EXPECT_FALSE(canonicalPath(dir / "dangling").has_value());
}

TEST(ExecutablePathForLaunch, RelativePathsAreMadeAbsoluteFirst) {
  kelm::test::TempDir dir{"kelm-launch-"};
  std::ofstream(dir / "agent") << "x";
  auto saved = fs::current_path();
  fs::current_path(dir.path());
  auto got = executablePathForLaunchWindows("./agent");
  // Restored before the assertions, since a failing ASSERT leaves the test at once and later tests
  // would run in the wrong folder.
  fs::current_path(saved);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, platform::JoinPath({fs::canonical(dir.path()).string(), "agent"}));
}

TEST(DiscoveredExecutablePath, OnlyMadeAbsolute) {
  kelm::test::TempDir dir{"kelm-discovered-"};
  if (!platform::testing::MakeLink(dir / "target", dir / "link")) GTEST_SKIP() << platform::testing::kNoLinksReason;
  // Not resolved and not required to exist.
  EXPECT_EQ(discoveredExecutablePath(dir / "link"), dir / "link");
  auto saved = fs::current_path();
  fs::current_path(dir.path());
  std::string got = discoveredExecutablePath("bin/../x");
  // Read while the folder is current, because the system may spell it differently from dir.path().
  std::string cwd = fs::current_path().string();
  fs::current_path(saved);
  EXPECT_EQ(got, cwd + "/x");
}

}  // namespace
}  // namespace canonical_path_test
}  // namespace kelm::daemon
