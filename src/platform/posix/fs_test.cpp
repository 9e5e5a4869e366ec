#include "platform/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace kelm::platform {
namespace {

namespace fs = std::filesystem;

class WriteFileAtomicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kelm-fs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  size_t entries() const { return size_t(std::distance(fs::directory_iterator(dir_), fs::directory_iterator())); }
  fs::path dir_;
};

TEST_F(WriteFileAtomicTest, CreatesAndReplacesWithExactMode) {
  std::string path = (dir_ / "config.toml").string();
  ASSERT_TRUE(WriteFileAtomic(path, "first, longer text", 0644));
  ASSERT_TRUE(WriteFileAtomic(path, "second", 0640));
  EXPECT_EQ(ReadFile(path).value(), "second");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(entries(), 1u);  // no temporary file left
}

TEST_F(WriteFileAtomicTest, ReplacesALinkInsteadOfWritingThroughIt) {
  std::string target = (dir_ / "target").string();
  std::ofstream(target) << "keep";
  fs::create_symlink(target, dir_ / "link");
  ASSERT_TRUE(WriteFileAtomic((dir_ / "link").string(), "new"));
  EXPECT_EQ(ReadFile(target).value(), "keep");
  EXPECT_FALSE(fs::is_symlink(dir_ / "link"));
  EXPECT_EQ(ReadFile((dir_ / "link").string()).value(), "new");
}

TEST_F(WriteFileAtomicTest, FailureLeavesNothingBehind) {
  fs::create_directory(dir_ / "sub");
  // A directory at the path: the rename fails and the old entry stays.
  Status st = WriteFileAtomic((dir_ / "sub").string(), "x");
  ASSERT_FALSE(st);
  EXPECT_NE(As<PathError>(st.error()), nullptr);
  EXPECT_TRUE(fs::is_directory(dir_ / "sub"));
  EXPECT_EQ(entries(), 1u);
  EXPECT_TRUE(IsNotExist(WriteFileAtomic((dir_ / "missing" / "f").string(), "x").error()));
}

}  // namespace
}  // namespace kelm::platform
