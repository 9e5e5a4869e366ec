/*
 * Exercises the handle-based copy steps in the order a caller uses them: open the source, create
 * the destination through a RootedDir, copy, close, then read the result back by path. It also
 * checks that sources which are not regular files are refused.
 */
#include "platform/file_copy.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/rooted_dir.h"

namespace kelm::platform {
namespace posix_file_copy_test {
namespace {

// A private directory, removed with everything in it afterwards.
class ScratchDir {
 public:
  // A constructor cannot use ASSERT, so a failed mkdtemp leaves path_ empty; tests must check ok()
  // before using the directory.
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelm-copysteps-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScratchDir() {
    // The error_code overload reports failure without throwing a filesystem_error, which would end
    // the program if it left a destructor.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  bool ok() const { return !path_.empty(); }
  std::string str() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

TEST(FileCopyStepsTest, CopiesIntoAHandleAndRefusesWhatIsNoFile) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  // 200003 bytes do not fit one 65536-byte buffer: the copy needs three full blocks and a last one
  // of 3395, and "end" shows that the short block arrives.
  std::ofstream(dir / "src") << std::string(200000, 'x') << "end";
  auto in = OpenRegularFileForRead(dir / "src");
  ASSERT_TRUE(in) << in.error().Message();
  auto root = RootedDir::Open(dir.str());
  ASSERT_TRUE(root);
  auto out = root->CreateExclusive("dst", 0644);
  ASSERT_TRUE(out);
  ASSERT_TRUE(CopyFdContent(*in, dir / "src", *out, dir / "dst"));
  // Closing explicitly reports a close error and empties the Fd, as the next line checks.
  ASSERT_TRUE(CloseFd(*out, dir / "dst"));
  EXPECT_FALSE(out->valid());
  std::ifstream copied(dir / "dst");
  std::stringstream ss;
  ss << copied.rdbuf();
  EXPECT_EQ(ss.str(), std::string(200000, 'x') + "end");

  // A FIFO is refused at once instead of blocking the reader; so is a
  // directory, and a missing file fails as missing.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = OpenRegularFileForRead(dir / "fifo");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().Message(), "not a regular file");
  EXPECT_FALSE(OpenRegularFileForRead(dir.str()));
  auto missing = OpenRegularFileForRead(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
}

}  // namespace
}  // namespace posix_file_copy_test
}  // namespace kelm::platform
