/*
 * Runs RootedDir against a tree that has a sibling directory outside the root and, where the host
 * allows it, links leading there. Each parameterised case picks a resolver, opens the root and
 * then compares what the handle reports with what std::filesystem sees from outside. Together the
 * cases cover refused paths, links on the way, removal, sub-roots and file creation. A separate
 * POSIX test checks the type text of FileInfo and does not use the fixture.
 */
#include "platform/rooted_dir.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/test_util.h"

namespace kelm::platform {
namespace rooted_dir_test {
namespace {

namespace fs = std::filesystem;

using testing::CodeOf;
using testing::kErrExists;
using testing::kErrLinkRefused;

// Every case runs with openat2 (where the kernel offers it) and with the
// per-component walk that stands in for it elsewhere.
class RootedDirTest : public ::testing::TestWithParam<bool> {
 protected:
  // Lays out root/a with an empty directory b, a file f and two links, out and flink, which lead
  // to the sibling directory outside and its file secret. The resolver is chosen first so that
  // opening the root already uses it. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    RootedDirUseComponentWalkForTesting(GetParam());
    ASSERT_TRUE(scratch_.ok());
    fs::create_directories(dir_ / "root" / "a" / "b");
    fs::create_directories(dir_ / "outside");
    std::ofstream(dir_ / "outside" / "secret") << "s";
    std::ofstream(dir_ / "root" / "a" / "f") << "f";
    // Kept as a flag instead of asserted, so that cases which need no links still run on a host
    // that refuses to make them.
    links_ = testing::MakeLink(dir_ / "outside", dir_ / "root" / "a" / "out") &&
             testing::MakeLink(dir_ / "outside" / "secret", dir_ / "root" / "a" / "flink");
    auto r = RootedDir::Open((dir_ / "root").string());
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    root_ = std::move(*r);
  }
  // The switch applies to every RootedDir, so the default is put back for tests that run later in
  // the same process.
  void TearDown() override { RootedDirUseComponentWalkForTesting(false); }
  testing::ScratchDir scratch_{"kelm-rooted-"};
  const fs::path& dir_ = scratch_.path();
  bool links_ = false;
  // Declared after scratch_, so the handle is closed before scratch_ is destroyed.
  RootedDir root_;
};

TEST_P(RootedDirTest, NonLocalPathsFailBeforeAnythingIsOpened) {
  // In "a/../../outside" the first ".." returns to the root and the second leaves it. The Windows
  // forms add drive, share, device and stream names, which on POSIX would be ordinary file names.
  for (std::string_view rel : {"", "/etc", "..", "../outside", "a/../../outside"
#ifdef _WIN32
                               ,
                               "C:\\Windows", "C:x", "a\\..\\..\\outside", "\\\\host\\share\\x", "a/NUL", "f:stream"
#endif
       }) {
    auto r = root_.OpenRoot(rel);
    EXPECT_FALSE(r.has_value()) << rel;
    // An empty rel becomes "/new" here, so that round tests an absolute path.
    EXPECT_FALSE(root_.Mkdir(std::string(rel) + "/new").has_value()) << rel;
  }
  // SetUp created this file, so the failure cannot come from a missing entry.
  EXPECT_FALSE(root_.OpenFile("../outside/secret", OpenMode::kRead).has_value());
}

TEST_P(RootedDirTest, LinksAnywhereOnThePathAreNotFollowed) {
  if (!links_) GTEST_SKIP() << testing::kNoLinksReason;
  // Through a directory link, and a link as the last component.
  for (std::string_view rel : {"a/out/secret", "a/flink"}) {
    auto f = root_.OpenFile(rel, OpenMode::kRead);
    ASSERT_FALSE(f.has_value()) << rel;
    // The code is compared too, since a missing entry or a denied permission would also fail the
    // open.
    EXPECT_EQ(CodeOf(f.error()), kErrLinkRefused) << rel << ": " << f.error().Message();
  }
  auto sub = root_.OpenRoot("a/out");
  ASSERT_FALSE(sub.has_value());
  EXPECT_EQ(CodeOf(sub.error()), kErrLinkRefused);
  EXPECT_FALSE(root_.Mkdir("a/out/new").has_value());
  // Looks from outside the handle, in case the call failed but had already made the directory
  // behind the link.
  EXPECT_FALSE(fs::exists(dir_ / "outside" / "new"));
  // Creating through a dangling or live link never creates its target.
  EXPECT_FALSE(root_.OpenFile("a/flink", OpenMode::kReadWriteCreate).has_value());
}

TEST_P(RootedDirTest, LstatAndRemoveActOnALinkItself) {
  // A non-empty directory stays; an empty one goes.
  EXPECT_FALSE(root_.Remove("a").has_value());
  // The same call on "a" failed because it still has entries; b is empty and goes.
  ASSERT_TRUE(root_.Remove("a/b").has_value());
  EXPECT_FALSE(fs::exists(dir_ / "root" / "a" / "b"));
  ASSERT_TRUE(root_.Remove("a/f").has_value());
  EXPECT_FALSE(fs::exists(dir_ / "root" / "a" / "f"));

  // Placed after the checks that need no links, so those have run even where the rest is skipped.
  if (!links_) GTEST_SKIP() << testing::kNoLinksReason;
  auto info = root_.Lstat("a/out");
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->IsSymlink());
  ASSERT_TRUE(root_.Remove("a/out").has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "root" / "a" / "out")));
  EXPECT_TRUE(fs::exists(dir_ / "outside" / "secret"));
}

TEST_P(RootedDirTest, SubRootsTellMissingFromNotADirectoryAndKeepIdentity) {
  auto missing = root_.OpenRoot("a/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));

  auto file = root_.OpenRoot("a/f");
  // Opening a file as a root succeeds; only Stat of the result shows that it is not a directory.
  ASSERT_TRUE(file.has_value());
  EXPECT_FALSE(file->Stat()->IsDir());

  auto sub = root_.OpenRoot("a");
  ASSERT_TRUE(sub.has_value());
  auto subInfo = sub->Stat();
  ASSERT_TRUE(subInfo.has_value());
  EXPECT_TRUE(subInfo->IsDir());
  // One status comes from the open handle and the other from the path, and both must name the same
  // file. The next check makes sure the sub-root does not simply report its parent.
  EXPECT_TRUE(SameFile(*subInfo, *root_.Lstat("a")));
  EXPECT_FALSE(SameFile(*subInfo, *root_.Stat()));

  // Operations through the sub-root land inside it.
  ASSERT_TRUE(sub->Mkdir("c", 0700).has_value());
  EXPECT_TRUE(fs::is_directory(dir_ / "root" / "a" / "c"));
  auto created = sub->CreateExclusive("c/new", 0600);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(CodeOf(sub->CreateExclusive("c/new").error()), kErrExists);
#ifdef _WIN32
  // Windows keeps only the read-only bit of a mode.
  EXPECT_EQ(sub->Lstat("c/new")->Perm(), 0666u);
  // 0400 lacks the write bit, so the file becomes read-only and reads back as 0444, while 0600
  // above reads back as 0666.
  ASSERT_TRUE(sub->CreateExclusive("c/ro", 0400).has_value());
  EXPECT_EQ(sub->Lstat("c/ro")->Perm(), 0444u);
#else
  // 0600 has no group or other bits, so a usual umask such as 022 takes nothing from it.
  EXPECT_EQ(sub->Lstat("c/new")->Perm(), 0600u);
#endif

  // Reading and writing through handles from the root.
  {
    // The block closes this handle before the file is opened again below with kReadWrite, which
    // requires it to exist.
    auto w = root_.OpenFile("a/c/rw", OpenMode::kReadWriteCreate);
    ASSERT_TRUE(w.has_value()) << w.error().Message();
  }
  EXPECT_TRUE(fs::exists(dir_ / "root" / "a" / "c" / "rw"));
  EXPECT_TRUE(root_.OpenFile("a/c/rw", OpenMode::kReadWrite).has_value());
  EXPECT_TRUE(IsNotExist(root_.OpenFile("a/c/none", OpenMode::kRead).error()));
}

// The parameter reaches SetUp through GetParam: false selects openat2 and true the component walk,
// and the suffix shows in the test name which one failed.
INSTANTIATE_TEST_SUITE_P(Resolvers, RootedDirTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Openat2"; });

#ifndef _WIN32
// Named pipes and device files as directory entries exist on POSIX only.
TEST(FileInfoTypeText, OneLetterPerTypeAndNineHyphens) {
  testing::ScratchDir scratch("kelm-typetext-");
  ASSERT_TRUE(scratch.ok());
  const std::filesystem::path& dir = scratch.path();
  std::ofstream(dir / "file") << "x";
  // Asserted here, not skipped, as this test is built for POSIX only.
  ASSERT_TRUE(testing::MakeLink(dir / "file", dir / "link"));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    const char* want;
  } cases[] = {
      {(dir / "file").string(), "----------"}, {(dir / "link").string(), "L---------"},
      {(dir / "fifo").string(), "p---------"}, {dir.string(), "d---------"},
      {"/dev/null", "Dc---------"},
  };
  for (const auto& c : cases) {
    // Lstat does not follow the final link, which is why link reports L and not the ten hyphens of
    // the file it points at.
    auto info = Lstat(c.path);
    ASSERT_TRUE(info) << c.path;
    EXPECT_EQ(info->TypeText(), c.want) << c.path;
  }
}
#endif

}  // namespace
}  // namespace rooted_dir_test
}  // namespace kelm::platform
