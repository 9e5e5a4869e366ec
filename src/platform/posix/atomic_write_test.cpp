/*
 * Checks atomic replacement and the bounded readers against a real file system, each test in a
 * fresh mkdtemp directory. The atomic tests count directory entries afterwards, so a leftover
 * temporary shows up as an extra entry. The failure cases look at the step carried by
 * AtomicWriteError, which tells a failed creation from a failed rename.
 */
#include "platform/atomic_write.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs.h"

namespace kelm::platform {
namespace {

namespace fs = std::filesystem;

class AtomicWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place, so it needs a writable buffer; tmpl then holds the
    // real directory name.
    std::string tmpl = (fs::temp_directory_path() / "kelm-atomic-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {})); }
  fs::path dir_;
};

// The old contents are longer than the new, so a write without truncation would leave a visible
// tail, and the mode goes from 0600 to 0644 to show that opts.perm wins over the old file's mode.
TEST_F(AtomicWriteTest, ReplacesWholeWithTheGivenModeAndLeavesNoTemporary) {
  std::string path = (dir_ / "rec").string();
  std::ofstream(path) << "old contents that are longer";
  ::chmod(path.c_str(), 0600);
  AtomicWriteOptions opts;
  opts.temp_pattern = ".rec-*.tmp";
  opts.perm = 0644;
  opts.sync = true;
  ASSERT_TRUE(WriteFileAtomic(path, "new", opts).has_value());
  EXPECT_EQ(*ReadFile(path), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicWriteTest, AFailedRenameSaysSoAndRemovesTheTemporary) {
  // A directory at the target cannot be replaced by a file.
  fs::create_directories(dir_ / "rec" / "inside");
  AtomicWriteOptions opts;
  opts.temp_pattern = ".rec-*.tmp";
  auto st = WriteFileAtomic((dir_ / "rec").string(), "x", opts);
  ASSERT_FALSE(st.has_value());
  const auto* we = As<AtomicWriteError>(st.error());
  ASSERT_NE(we, nullptr);
  EXPECT_EQ(we->step(), AtomicWriteStep::kRename);
  // The one entry is the directory "rec" itself; a second would be the temporary.
  EXPECT_EQ(entries(), 1u);

  // The temporary belongs in the target's directory, so a missing directory already fails at
  // creation, before anything is written.
  auto missingDir = WriteFileAtomic((dir_ / "none" / "rec").string(), "x", opts);
  ASSERT_FALSE(missingDir.has_value());
  EXPECT_EQ(As<AtomicWriteError>(missingDir.error())->step(), AtomicWriteStep::kCreate);
}

TEST(BoundedFilesTest, ReadRegularFileRefusesLinksOthersAndOversize) {
  std::string tmpl = (fs::temp_directory_path() / "kelm-bounded-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path dir = tmpl;
  std::ofstream(dir / "small") << "12345";
  fs::create_symlink(dir / "small", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  // The limit is inclusive: five bytes pass with a limit of 5 and fail with 4.
  EXPECT_EQ(*ReadRegularFile((dir / "small").string(), 5), "12345");
  EXPECT_FALSE(ReadRegularFile((dir / "small").string(), 4).has_value());
  EXPECT_FALSE(ReadRegularFile((dir / "link").string(), 64).has_value());
  EXPECT_FALSE(ReadRegularFile((dir / "fifo").string(), 64).has_value());  // must not block
  EXPECT_TRUE(IsNotExist(ReadRegularFile((dir / "none").string(), 64).error()));

  // Writing in place refuses a link too, and leaves its target alone.
  EXPECT_FALSE(WriteFile((dir / "link").string(), "x", 0644).has_value());
  EXPECT_EQ(*ReadFile((dir / "small").string()), "12345");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelm::platform
