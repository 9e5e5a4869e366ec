#include "platform/file_copy.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/rooted_dir.h"
#include "platform/test_util.h"

namespace kelm::platform {
namespace platform_file_copy_test {
namespace {

namespace fs = std::filesystem;

std::string readBinary(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The handles a RootedDir gives are what the daemon writes sidecar files
// through; on Windows they are system handles, not C runtime descriptors.
TEST(WriteFdContentTest, WritesEveryByteThroughARootedHandle) {
  testing::ScratchDir scratch("kelm-fdwrite-");
  ASSERT_TRUE(scratch.ok());
  auto root = RootedDir::Open(scratch.path().string());
  ASSERT_TRUE(root) << root.error().Message();
  const std::string name = (scratch.path() / "out").string();

  // Line ends, a Ctrl+Z and a NUL stay as they are; the large part needs
  // more than one write on a pipe-sized buffer.
  std::string data = "one\ntwo\r\nthree\x1a four";
  data += '\0';
  data += std::string(300000, 'x') + "end\n";
  auto fd = root->CreateExclusive("out", 0644);
  ASSERT_TRUE(fd) << fd.error().Message();
  ASSERT_TRUE(WriteFdContent(*fd, data.substr(0, 10), name));
  auto rest = WriteFdContent(*fd, std::string_view(data).substr(10), name);
  ASSERT_TRUE(rest) << rest.error().Message();
  ASSERT_TRUE(WriteFdContent(*fd, "", name));
  ASSERT_TRUE(CloseFd(*fd, name));
  EXPECT_EQ(readBinary(scratch.path() / "out"), data);

  // A handle opened for reading only refuses the write, naming the file.
  auto ro = root->OpenFile("out", OpenMode::kRead);
  ASSERT_TRUE(ro) << ro.error().Message();
  auto refused = WriteFdContent(*ro, "x", name);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message().rfind("write " + name + ": ", 0), 0u) << refused.error().Message();
  EXPECT_NE(testing::CodeOf(refused.error()), 0);
  ASSERT_TRUE(CloseFd(*ro, name));
  EXPECT_EQ(readBinary(scratch.path() / "out"), data);
}

// A directory is no regular file on either system: refused as such at the
// opening of the source (a plain open of a directory on Windows fails with
// "access denied" instead), and nothing is created.
TEST(CopyToNewFileTest, ADirectorySourceIsRefusedAsNotARegularFile) {
  testing::ScratchDir scratch("kelm-copydir-");
  ASSERT_TRUE(scratch.ok());
  const std::string dir = (scratch.path() / "dir").string();
  const std::string out = (scratch.path() / "out").string();
  fs::create_directory(dir);
  auto copied = CopyToNewFile(dir, out, 0644);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().step, CopyStep::kOpenSource);
  EXPECT_EQ(copied.error().err.Message(), "not a regular file");
  EXPECT_FALSE(fs::exists(out));
  auto opened = OpenRegularFileForRead(dir);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message(), "not a regular file");
}

}  // namespace
}  // namespace platform_file_copy_test
}  // namespace kelm::platform
