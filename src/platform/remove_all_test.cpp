/*
 * Builds small trees in a scratch directory, runs RemoveAll on them, and checks through
 * std::filesystem what is gone and what is left. The fixture supplies the directory and each test
 * fills it before the call. The cases cover links inside a tree and as its starting path, missing
 * and refused paths, and a tree with one entry that cannot be removed.
 */
#include "platform/remove_all.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/test_util.h"
#include "platform/windows/wide.h"

namespace kelm::platform {
namespace remove_all_test {
namespace {

namespace fs = std::filesystem;

class RemoveAllTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch_.ok()); }
  testing::ScratchDir scratch_{"kelm-rmall-"};
  // Refers into scratch_, so it must stay declared after it.
  const fs::path& dir_ = scratch_.path();
};

TEST_F(RemoveAllTest, RemovesLinksAsLinksAndKeepsWhatTheyPointAt) {
  fs::create_directories(dir_ / "target" / "deep");
  std::ofstream(dir_ / "target" / "deep" / "keep.txt") << "k";
  fs::create_directories(dir_ / "tree" / "sub" / "subsub");
  std::ofstream(dir_ / "tree" / "sub" / "f") << "f";
  if (!testing::MakeLink(dir_ / "target", dir_ / "tree" / "sub" / "dirlink")) GTEST_SKIP() << testing::kNoLinksReason;
  ASSERT_TRUE(testing::MakeLink(dir_ / "target" / "deep" / "keep.txt", dir_ / "tree" / "filelink"));

  ASSERT_TRUE(RemoveAll((dir_ / "tree").string()).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "tree")));
  EXPECT_TRUE(fs::exists(dir_ / "target" / "deep" / "keep.txt"));

  // A link as the starting path goes as a link.
  ASSERT_TRUE(testing::MakeLink(dir_ / "target", dir_ / "start"));
  ASSERT_TRUE(RemoveAll((dir_ / "start").string()).has_value());
  // symlink_status looks at the entry itself; a plain exists would follow a leftover link to its
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "start")));
  EXPECT_TRUE(fs::exists(dir_ / "target" / "deep" / "keep.txt"));
}

TEST_F(RemoveAllTest, MissingIsSuccessAndDotPathsAreRefused) {
  EXPECT_TRUE(RemoveAll((dir_ / "none").string()).has_value());
  EXPECT_TRUE(RemoveAll((dir_ / "none" / "deeper").string()).has_value());
  EXPECT_FALSE(RemoveAll((dir_ / ".").string()).has_value());
  // Nothing named x exists, yet the call must fail: the refusal of a final ".." comes ahead of the
  // rule that a missing path is success.
  EXPECT_FALSE(RemoveAll((dir_ / "x" / "..").string()).has_value());
  EXPECT_TRUE(fs::exists(dir_));
}

TEST_F(RemoveAllTest, AFailureIsReportedAndTheRestIsStillRemoved) {
  fs::create_directories(dir_ / "tree" / "locked");
  std::ofstream(dir_ / "tree" / "locked" / "stuck") << "s";
  std::ofstream(dir_ / "tree" / "loose") << "l";
  std::ofstream(dir_ / "tree" / "readonly") << "r";
  fs::permissions(dir_ / "tree" / "readonly", fs::perms::owner_read);
#ifdef _WIN32
  // A handle that does not share deletion keeps the file from going.
  HANDLE holder = CreateFileW(Widen((dir_ / "tree" / "locked" / "stuck").string()).c_str(), GENERIC_READ,
                              FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  auto st = RemoveAll((dir_ / "tree").string());
  CloseHandle(holder);
#else
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  // Without write permission the directory can still be listed and entered, but stuck cannot be
  // unlinked from it.
  fs::permissions(dir_ / "tree" / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  auto st = RemoveAll((dir_ / "tree").string());
  // Restored before the assertions, because a failing ASSERT returns at once and would leave the
  // directory locked.
  fs::permissions(dir_ / "tree" / "locked", fs::perms::owner_all);
#endif
  ASSERT_FALSE(st.has_value());
  // The directories locked and tree cannot go either while stuck remains, so this checks that the
  // first error is the one reported.
  EXPECT_NE(st.error().Message().find("stuck"), std::string::npos) << st.error().Message();
  EXPECT_FALSE(fs::exists(dir_ / "tree" / "loose"));
  // A read-only file is removed as POSIX removes it.
  EXPECT_FALSE(fs::exists(dir_ / "tree" / "readonly"));
  EXPECT_TRUE(fs::exists(dir_ / "tree" / "locked" / "stuck"));
}

}  // namespace
}  // namespace remove_all_test
}  // namespace kelm::platform
