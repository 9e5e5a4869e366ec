/*
 * Checks the host's link queries against real entries on disk. The fixture gives a test its own
 * temporary directory and removes it afterwards. The tests compare the answers with what
 * std::filesystem reports or with the text a link was made from.
 */
#include "platform/real_path.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs.h"

namespace kelm::platform {
namespace real_path_test {
namespace {

namespace fs = std::filesystem;

class HostLinkFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so tmpl holds the real name afterwards.
    std::string tmpl = (fs::temp_directory_path() / "kelm-realpath-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(HostLinkFileSystemTest, ReportsLinksTargetsAndMissingEntries) {
  const LinkFileSystem& lfs = HostLinkFileSystem();
  fs::create_directory(dir_ / "real");
  std::ofstream(dir_ / "real" / "f.txt") << "x";
  fs::create_directory_symlink("real", dir_ / "link");

  auto link = lfs.Lstat((dir_ / "link").string());
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->kind, LinkKind::kSymlink);
  auto followed = lfs.Stat((dir_ / "link").string());
  ASSERT_TRUE(followed.has_value());
  EXPECT_EQ(followed->kind, LinkKind::kPlain);
  EXPECT_TRUE(followed->isDir);

  EXPECT_EQ(lfs.Readlink((dir_ / "link").string()).value_or(""), "real");
  auto fin = lfs.FinalPath((dir_ / "link" / "f.txt").string());
  ASSERT_TRUE(fin.has_value());
  // The expected side is canonical too, since the temporary directory may itself lie behind a
  // link.
  EXPECT_EQ(*fin, fs::canonical(dir_ / "real" / "f.txt").string());

  auto missing = lfs.Lstat((dir_ / "nope").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().Message();
  // Readlink on a plain directory is an error, not an empty string.
  EXPECT_FALSE(lfs.Readlink((dir_ / "real").string()).has_value());
}

TEST_F(HostLinkFileSystemTest, ReadsLongLinkTargets) {
  // Longer than the first buffer: reads of 256 and 512 bytes come back full, and 1024 holds all
  // 1000.
  std::string target(1000, 'a');
  fs::create_symlink(target, dir_ / "long");
  EXPECT_EQ(HostLinkFileSystem().Readlink((dir_ / "long").string()).value_or(""), target);
}

TEST_F(HostLinkFileSystemTest, Getwd) {
  auto wd = HostLinkFileSystem().Getwd();
  ASSERT_TRUE(wd.has_value());
  EXPECT_EQ(*wd, fs::current_path().string());
}

}  // namespace
}  // namespace real_path_test
}  // namespace kelm::platform
