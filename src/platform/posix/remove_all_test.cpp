/*
 * Runs RemoveAll on real trees: links go without their targets, a missing path is success, dot
 * paths are refused, and one entry that fails does not stop the others. Every test works below a
 * fresh temporary directory that the fixture makes and clears, and checks the outcome through
 * std::filesystem.
 */
#include "platform/remove_all.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace kelm::platform {
namespace {

namespace fs = std::filesystem;

class RemoveAllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kelm-rmall-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Only dir_ itself regains its rights here; a test that locks something deeper must unlock it
    // again.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(RemoveAllTest, RemovesLinksAsLinksAndKeepsWhatTheyPointAt) {
  fs::create_directories(dir_ / "target" / "deep");
  std::ofstream(dir_ / "target" / "deep" / "keep.txt") << "k";
  fs::create_directories(dir_ / "tree" / "sub" / "subsub");
  std::ofstream(dir_ / "tree" / "sub" / "f") << "f";
  fs::create_directory_symlink(dir_ / "target", dir_ / "tree" / "sub" / "dirlink");
  fs::create_symlink(dir_ / "target" / "deep" / "keep.txt", dir_ / "tree" / "filelink");

  ASSERT_TRUE(RemoveAll((dir_ / "tree").string()).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "tree")));
  EXPECT_TRUE(fs::exists(dir_ / "target" / "deep" / "keep.txt"));

  // A link as the starting path goes as a link.
  fs::create_directory_symlink(dir_ / "target", dir_ / "start");
  ASSERT_TRUE(RemoveAll((dir_ / "start").string()).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "start")));
  EXPECT_TRUE(fs::exists(dir_ / "target" / "deep" / "keep.txt"));
}

TEST_F(RemoveAllTest, MissingIsSuccessAndDotPathsAreRefused) {
  EXPECT_TRUE(RemoveAll((dir_ / "none").string()).has_value());
  EXPECT_TRUE(RemoveAll((dir_ / "none" / "deeper").string()).has_value());
  EXPECT_FALSE(RemoveAll((dir_ / ".").string()).has_value());
  // x does not exist, yet this fails: the ending of the raw text is checked before the file system
  // is touched.
  EXPECT_FALSE(RemoveAll((dir_ / "x" / "..").string()).has_value());
  EXPECT_TRUE(fs::exists(dir_));
}

TEST_F(RemoveAllTest, AFailureIsReportedAndTheRestIsStillRemoved) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  fs::create_directories(dir_ / "tree" / "locked");
  std::ofstream(dir_ / "tree" / "locked" / "stuck") << "s";
  std::ofstream(dir_ / "tree" / "loose") << "l";
  // Without write permission the directory can still be opened and listed, but unlinking stuck
  // inside it fails.
  fs::permissions(dir_ / "tree" / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  auto st = RemoveAll((dir_ / "tree").string());
  // Unlocked before the assertions, as a failed ASSERT returns at once and TearDown could not
  // clear the tree.
  fs::permissions(dir_ / "tree" / "locked", fs::perms::owner_all);
  ASSERT_FALSE(st.has_value());
  // Removing locked and tree fails as well, since they are not empty, but the first error is the
  // one kept.
  EXPECT_NE(st.error().Message().find("stuck"), std::string::npos) << st.error().Message();
  EXPECT_FALSE(fs::exists(dir_ / "tree" / "loose"));
  EXPECT_TRUE(fs::exists(dir_ / "tree" / "locked" / "stuck"));
}

}  // namespace
}  // namespace kelm::platform
