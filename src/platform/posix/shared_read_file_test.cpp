/*
 * Checks reading by position and by offset on a small file, then renames, replaces and removes
 * that file while it stays open.
 */
#include "platform/shared_read_file.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs.h"

namespace kelm::platform {
namespace shared_read_file_test {
namespace {

class SharedReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelm-srf-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(SharedReadFileTest, ReadsSeeksAndFollowsTheFileNotThePath) {
  const std::string path = dir_ + "/log";
  EXPECT_TRUE(IsNotExist(SharedReadFile::Open(path).error()));
  std::ofstream(path) << "0123456789";
  auto f = SharedReadFile::Open(path);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f->Size(), 10);
  char buf[16];
  ASSERT_EQ(*f->ReadAt(buf, 4, 3), 4u);
  EXPECT_EQ(std::string(buf, 4), "3456");
  ASSERT_TRUE(f->Seek(8));
  // Only bytes 8 and 9 remain after the seek, so a request for 16 yields 2.
  ASSERT_EQ(*f->Read(buf, sizeof buf), 2u);
  EXPECT_EQ(std::string(buf, 2), "89");
  EXPECT_EQ(*f->Read(buf, sizeof buf), 0u);  // end of file

  // Moved away and replaced: the open file still reads the old one.
  std::filesystem::rename(path, path + ".1");
  std::ofstream(path + ".1", std::ios::app) << "ab";
  std::ofstream(path) << "new";
  // The position still stands at 10, the old end, so just the appended bytes arrive and nothing of
  // the new file.
  ASSERT_EQ(*f->Read(buf, sizeof buf), 2u);
  EXPECT_EQ(std::string(buf, 2), "ab");
  EXPECT_EQ(*f->Size(), 12);
  std::filesystem::remove(path + ".1");
  // The open descriptor keeps the file alive without a name: 10 bytes plus the 2 appended.
  EXPECT_EQ(*f->Size(), 12);
  f->Close();
  EXPECT_FALSE(f->IsOpen());
}

}  // namespace
}  // namespace shared_read_file_test
}  // namespace kelm::platform
