#include "platform/links.h"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/test_util.h"

namespace kelm::platform {
namespace platform_links_test {
namespace {

// A link the call reports made is there, as a link to its target; a
// link that cannot be made leaves nothing behind. Callers take a fallback
// (a junction, a copy) only on failure, so a success without a link would
// leave them with a missing entry.
TEST(Symlink, MadeMeansALinkIsThereAndRefusedMeansNothingIs) {
  testing::ScratchDir dir("kelm-links-");
  ASSERT_TRUE(dir.ok());
  std::filesystem::create_directory(dir.path() / "dir");
  std::ofstream(dir.path() / "file") << "x";
  for (const char* name : {"dir", "file"}) {
    SCOPED_TRACE(name);
    const std::string target = (dir.path() / name).string();
    const std::string link = (dir.path() / (std::string(name) + "-link")).string();
    auto made = Symlink(target, link);
    auto info = Lstat(link);
    if (made) {
      ASSERT_TRUE(info) << info.error().Message();
      EXPECT_TRUE(IsLink(*info));
      auto followed = Stat(link);
      ASSERT_TRUE(followed) << followed.error().Message();
      EXPECT_EQ(followed->IsDir(), std::string(name) == "dir");
    } else {
      ASSERT_FALSE(info);
      EXPECT_TRUE(IsNotExist(info.error())) << info.error().Message();
    }
  }
}

// A junction reaches only a local drive: a target on a share is refused
// before anything is made, whatever the system would answer.
TEST(CreateJunction, ATargetOnAShareIsRefusedAndNothingIsMade) {
  if constexpr (!kJunctionsAvailable) GTEST_SKIP() << "junctions exist only on Windows";
  testing::ScratchDir dir("kelm-junction-");
  ASSERT_TRUE(dir.ok());
  for (const char* target : {"\\\\srv\\share\\x", "\\\\?\\UNC\\srv\\share\\x"}) {
    SCOPED_TRACE(target);
    const std::string link = (dir.path() / "j").string();
    auto made = CreateJunction(target, link);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Message(),
              "junction " + link + ": target " + std::string(target) + " is not on a local drive");
    EXPECT_FALSE(Lstat(link));
  }
}

// An append lands in the file itself, and never goes through a link at the
// name, whether the link names a file (which must keep its bytes) or
// nothing yet (which must not be created).
TEST(AppendFile, AppendsToTheFileAndRefusesALinkAtTheName) {
  testing::ScratchDir dir("kelm-append-");
  ASSERT_TRUE(dir.ok());
  const std::string own = (dir.path() / "own.toml").string();
  ASSERT_TRUE(AppendFile(own, "a\n", 0600));
  ASSERT_TRUE(AppendFile(own, "b\n", 0600));
  EXPECT_EQ(*ReadFile(own), "a\nb\n");

  const std::string target = (dir.path() / "user.toml").string();
  ASSERT_TRUE(WriteFile(target, "user", 0600));
  const std::string nowhere = (dir.path() / "nowhere.toml").string();
  for (const std::string& to : {target, nowhere}) {
    SCOPED_TRACE(to);
    const std::string link = (dir.path() / "planted.toml").string();
    (void)Remove(link);
    if (!testing::MakeLink(to, link)) GTEST_SKIP() << testing::kNoLinksReason;
    auto appended = AppendFile(link, "x", 0600);
    ASSERT_FALSE(appended);
    EXPECT_TRUE(appended.error().Message().starts_with("open " + link + ": ")) << appended.error().Message();
  }
  EXPECT_EQ(*ReadFile(target), "user");
  EXPECT_TRUE(IsNotExist(Lstat(nowhere).error()));
}

}  // namespace
}  // namespace platform_links_test
}  // namespace kelm::platform
