/*
 * Checks the link helpers on a real file system, one fresh temporary directory per test. Entries
 * are made with std::filesystem or the helpers themselves, then examined through Lstat, which sees
 * the link, and Stat, which sees what it leads to. Expected failures are compared by errno, so
 * these tests also fix which error a caller gets.
 */
#include "platform/links.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs.h"

namespace kelm::platform {
namespace posix_links_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kelm-links-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string p(const std::string& rel) const { return (dir_ / rel).string(); }
  void write(const std::string& rel, const std::string& text) const { std::ofstream(dir_ / rel) << text; }
  fs::path dir_;
};

// Gives 0 for an error that is not a PathError, which matches none of the codes expected below.
int code(const Error& e) {
  const PathError* pe = As<PathError>(e);
  return pe != nullptr ? pe->code() : 0;
}

TEST_F(LinksTest, SymlinkKeepsItsTextAndIsSeenAsALink) {
  fs::create_directory(dir_ / "target");
  // The text is stored as given, not cleaned or made absolute.
  ASSERT_TRUE(Symlink("./target/", p("l")).has_value());
  auto text = Readlink(p("l"));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "./target/");
  auto info = Lstat(p("l"));
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(IsLink(*info));
  // The same path gives a directory here and a link above, since Stat follows the link and Lstat
  // does not.
  auto followed = Stat(p("l"));
  ASSERT_TRUE(followed.has_value());
  EXPECT_TRUE(followed->IsDir());
  EXPECT_FALSE(IsLink(*followed));

  // Anything at the link path, a dangling link too, is EEXIST.
  ASSERT_TRUE(Symlink(p("missing"), p("dangling")).has_value());
  // The target exists this time, so only the occupied link path can cause the failure.
  auto again = Symlink(p("target"), p("dangling"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(code(again.error()), EEXIST);
  auto st = Stat(p("dangling"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsNotExist(st.error()));

  auto notLink = Readlink(p("target"));
  ASSERT_FALSE(notLink.has_value());
  // readlink answers EINVAL for an entry that exists but is no link.
  EXPECT_EQ(code(notLink.error()), EINVAL);
}

TEST_F(LinksTest, LongLinkTextIsReadWhole) {
  // 1000 bytes overflow the first buffers of 256 and 512, so Readlink has to grow to 1024.
  std::string target(1000, 'x');
  ASSERT_TRUE(Symlink(target, p("l")).has_value());
  auto text = Readlink(p("l"));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, target);
}

TEST_F(LinksTest, JunctionsAreRefusedOutsideWindows) {
  // With a real target in place, the refusal cannot come from a missing one.
  fs::create_directory(dir_ / "target");
  auto r = CreateJunction(p("target"), p("j"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(code(r.error()), ENOTSUP);
  // symlink_status does not follow links, so even a dangling entry left at the path would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "j")));
}

TEST_F(LinksTest, HardLinkSharesTheFile) {
  write("a", "hello");
  ASSERT_TRUE(HardLink(p("a"), p("b")).has_value());
  auto a = Lstat(p("a"));
  auto b = Lstat(p("b"));
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Both names must lead to one file, not to two files with equal content.
  EXPECT_TRUE(SameFile(*a, *b));
  auto taken = HardLink(p("a"), p("b"));
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(code(taken.error()), EEXIST);
}

TEST_F(LinksTest, RemoveTakesOneEntryAndNeverWhatALinkPointsAt) {
  fs::create_directories(dir_ / "full" / "sub");
  write("full/sub/f", "x");
  fs::create_directory(dir_ / "empty");
  // The link leads to a directory with content: following it would end in ENOTEMPTY or lose files,
  // while unlink takes just the link.
  fs::create_directory_symlink(dir_ / "full", dir_ / "link");
  write("file", "x");

  ASSERT_TRUE(Remove(p("link")).has_value());
  EXPECT_TRUE(fs::exists(dir_ / "full" / "sub" / "f"));
  ASSERT_TRUE(Remove(p("empty")).has_value());
  ASSERT_TRUE(Remove(p("file")).has_value());
  EXPECT_FALSE(fs::exists(dir_ / "empty"));
  EXPECT_FALSE(fs::exists(dir_ / "file"));

  auto full = Remove(p("full"));
  ASSERT_FALSE(full.has_value());
  // unlink refuses a directory, then rmdir finds sub inside; the caller must see the rmdir error,
  // which tells why.
  EXPECT_EQ(code(full.error()), ENOTEMPTY);
  auto missing = Remove(p("file"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST_F(LinksTest, ChtimesSetsTheModificationTime) {
  fs::create_directory(dir_ / "d");
  // The quarter second shows that the part below a second survives both the conversion to timespec
  // and the way back.
  auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1500000000) + 250ms);
  ASSERT_TRUE(Chtimes(p("d"), when, when).has_value());
  auto info = Lstat(p("d"));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->mtime, when);
  auto missing = Chtimes(p("nope"), when, when);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));
}

}  // namespace
}  // namespace posix_links_test
}  // namespace kelm::platform
