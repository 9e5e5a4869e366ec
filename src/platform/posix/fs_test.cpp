/*
 * Runs the platform's file helpers against real directories and checks both the returned status
 * and what is left on disk. A test sets up its scene with plain std::filesystem or POSIX calls,
 * acts through one helper, then looks at content, mode, link status or the number of entries. Most
 * tests share a fixture that owns a fresh temporary directory. Links, dangling ones included,
 * return throughout, because a helper that follows one by accident would change a file elsewhere.
 * Failures are told apart by PathError codes or by IsNotExist and IsExist, not by message text.
 */
#include "platform/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace kelm::platform {
namespace fs_test {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new instance for each test, so dir_ belongs to one test and its entry count
// starts at zero.
class WriteFileAtomicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kelm-fs-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
    // buffer; tmpl holds the final name afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Counts direct children only, dot files included, so a temporary file left beside its target
  // shows up as one entry too many.
  size_t entries() const { return size_t(std::distance(fs::directory_iterator(dir_), fs::directory_iterator())); }
  fs::path dir_;
};

TEST_F(WriteFileAtomicTest, CreatesAndReplacesWithExactMode) {
  std::string path = (dir_ / "config.toml").string();
  // 18 bytes now and 6 in the next call: a write that failed to shorten the file would leave a
  // visible tail.
  ASSERT_TRUE(WriteFileAtomic(path, "first, longer text", 0644));
  // The mode differs from the first call's 0644, so the check below proves that the replacement
  // takes the new mode and does not inherit the old one.
  ASSERT_TRUE(WriteFileAtomic(path, "second", 0640));
  EXPECT_EQ(ReadFile(path).value(), "second");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(entries(), 1u);  // no temporary file left
}

TEST_F(WriteFileAtomicTest, ReplacesALinkInsteadOfWritingThroughIt) {
  std::string target = (dir_ / "target").string();
  // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
  // before the next step.
  std::ofstream(target) << "keep";
  fs::create_symlink(target, dir_ / "link");
  ASSERT_TRUE(WriteFileAtomic((dir_ / "link").string(), "new"));
  EXPECT_EQ(ReadFile(target).value(), "keep");
  EXPECT_FALSE(fs::is_symlink(dir_ / "link"));
  EXPECT_EQ(ReadFile((dir_ / "link").string()).value(), "new");
}

TEST_F(WriteFileAtomicTest, FollowingLinksWritesTheTargetInPlace) {
  // A person's CLAUDE.md linked to AGENTS.md: the link stays a link, the
  // target gets the bytes and keeps its own mode.
  std::string target = (dir_ / "AGENTS.md").string();
  // 22 bytes against the 3 written later, so writing in place must also truncate.
  std::ofstream(target) << "a much longer old text";
  // Set explicitly because the umask shapes the mode of a new file. 0600 also differs from the
  // 0644 passed below, which shows whose mode survives.
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  // The relative text resolves against the link's own directory, not the working directory.
  fs::create_symlink("AGENTS.md", dir_ / "CLAUDE.md");
  ASSERT_TRUE(WriteFileFollowingLinks((dir_ / "CLAUDE.md").string(), "new", 0644));
  EXPECT_TRUE(fs::is_symlink(dir_ / "CLAUDE.md"));
  EXPECT_EQ(ReadFile(target).value(), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The plain WriteFile refuses the same link.
  EXPECT_FALSE(WriteFile((dir_ / "CLAUDE.md").string(), "x", 0644));
  // Unchanged content shows that the refusal came before any truncation or write.
  EXPECT_EQ(ReadFile(target).value(), "new");
}

TEST_F(WriteFileAtomicTest, FailureLeavesNothingBehind) {
  fs::create_directory(dir_ / "sub");
  // A directory at the path: the rename fails and the old entry stays.
  Status st = WriteFileAtomic((dir_ / "sub").string(), "x");
  ASSERT_FALSE(st);
  EXPECT_NE(As<PathError>(st.error()), nullptr);
  EXPECT_TRUE(fs::is_directory(dir_ / "sub"));
  // Only sub itself is counted; a leftover temporary file would make it two.
  EXPECT_EQ(entries(), 1u);
  EXPECT_TRUE(IsNotExist(WriteFileAtomic((dir_ / "missing" / "f").string(), "x").error()));
}

TEST_F(WriteFileAtomicTest, TheTemporaryNameFollowsThePatternAndGoesAway) {
  // A failed rename (a directory stands at the target) still removes the
  // temporary file under its patterned name.
  std::string path = (dir_ / ".owner").string();
  ASSERT_TRUE(WriteFileAtomic(path, "v1", 0644, ".owner-*.tmp"));
  EXPECT_EQ(ReadFile(path).value(), "v1");
  EXPECT_EQ(entries(), 1u);
  fs::create_directories(dir_ / "blocked" / "x");
  // A regular file cannot be renamed over a directory, so this call fails after its temporary file
  // was made and has to clean up.
  ASSERT_FALSE(WriteFileAtomic((dir_ / "blocked").string(), "v", 0644, ".blocked-*.tmp"));
  // The two are .owner and blocked.
  EXPECT_EQ(entries(), 2u);
}

TEST(BoundedFilesTest, ReadRegularFileRefusesLinksOthersAndOversize) {
  // This test does not use the fixture, so it makes its own directory and removes it in its last
  // statement.
  std::string tmpl = (fs::temp_directory_path() / "kelm-bounded-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path dir = tmpl;
  std::ofstream(dir / "small") << "12345";
  fs::create_symlink(dir / "small", dir / "link");
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a
  // careless open would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  // The limit is inclusive: 5 bytes pass with a limit of 5 and are refused with 4.
  EXPECT_EQ(*ReadRegularFile((dir / "small").string(), 5), "12345");
  EXPECT_FALSE(ReadRegularFile((dir / "small").string(), 4).has_value());
  // 64 is well above the 5 bytes behind the link, so size cannot be the cause of this refusal.
  EXPECT_FALSE(ReadRegularFile((dir / "link").string(), 64).has_value());
  EXPECT_FALSE(ReadRegularFile((dir / "fifo").string(), 64).has_value());  // must not block
  EXPECT_TRUE(IsNotExist(ReadRegularFile((dir / "none").string(), 64).error()));

  // Writing in place refuses a link too, and leaves its target alone.
  EXPECT_FALSE(WriteFile((dir / "link").string(), "x", 0644).has_value());
  EXPECT_EQ(*ReadFile((dir / "small").string()), "12345");

  // Directories with their parents, and their listing.
  ASSERT_TRUE(MkdirAll((dir / "a" / "b" / "c").string(), 0755).has_value());
  // Directories that already exist count as success.
  EXPECT_TRUE(MkdirAll((dir / "a" / "b").string(), 0755).has_value());
  // A regular file in the middle of the path cannot serve as a parent.
  EXPECT_FALSE(MkdirAll((dir / "small" / "x").string(), 0755).has_value());
  auto names = ReadDirNames((dir / "a").string());
  ASSERT_TRUE(names.has_value());
  // Bare names of direct children: c, one level further down, is not listed, nor are the dot
  // entries.
  EXPECT_EQ(*names, std::vector<std::string>{"b"});
  fs::remove_all(dir);
}

// Every kind of taken destination is refused, the empty directory that
// plain rename(2) would silently replace included, and nothing moves.
TEST_F(WriteFileAtomicTest, RenameNoReplaceNeverReplaces) {
  fs::create_directory(dir_ / "src");
  std::ofstream((dir_ / "src" / "root.json").string()) << "{}";
  fs::create_directory(dir_ / "empty");
  std::ofstream((dir_ / "file").string()) << "x";
  // An existence check that follows links would report this name as free, though the entry is
  // there.
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  for (const char* dest : {"empty", "file", "dangling"}) {
    SCOPED_TRACE(dest);
    auto st = RenameNoReplace((dir_ / "src").string(), (dir_ / dest).string());
    ASSERT_FALSE(st);
    const auto* pe = As<PathError>(st.error());
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->code(), EEXIST);
    // The source must still be whole after each refusal, since the next round uses it again.
    EXPECT_TRUE(fs::exists(dir_ / "src" / "root.json"));
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "empty"));
  // The same source moves once the destination is free, so the refusals above were due to the
  // destinations.
  ASSERT_TRUE(RenameNoReplace((dir_ / "src").string(), (dir_ / "dest").string()));
  EXPECT_TRUE(fs::exists(dir_ / "dest" / "root.json"));
  EXPECT_FALSE(fs::exists(dir_ / "src"));
  // src was moved away just above, so now the source is what is missing.
  EXPECT_TRUE(IsNotExist(RenameNoReplace((dir_ / "src").string(), (dir_ / "other").string()).error()));
}

TEST_F(WriteFileAtomicTest, ExclusiveCreateAppendAndChmodNeverActThroughLinks) {
  const std::string lock = (dir_ / "config.lock").string();
  ASSERT_TRUE(WriteFileExclusive(lock, "held", 0600));
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second locker, or a dangling link planted at the name, must not win.
  const std::string dangling = (dir_ / "dangling.lock").string();
  // Creating a file through this link would make nowhere appear, which is checked after the loop.
  fs::create_symlink(dir_ / "nowhere", dangling);
  for (const auto& path : {lock, dangling}) {
    auto again = WriteFileExclusive(path, "mine", 0600);
    ASSERT_FALSE(again) << path;
    const auto* pe = As<PathError>(again.error());
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->code(), EEXIST);
  }
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  EXPECT_EQ(*ReadFile(lock), "held");

  const std::string log = (dir_ / "exclude").string();
  // The first append creates the file, the second adds to its end.
  ASSERT_TRUE(AppendFile(log, "a\n", 0644));
  ASSERT_TRUE(AppendFile(log, "b\n", 0644));
  EXPECT_EQ(*ReadFile(log), "a\nb\n");
  const std::string link = (dir_ / "exclude-link").string();
  fs::create_symlink(log, link);
  EXPECT_FALSE(AppendFile(link, "c\n", 0644));
  EXPECT_EQ(*ReadFile(log), "a\nb\n");

  ASSERT_TRUE(Chmod(log, 0640));
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_TRUE(IsNotExist(Chmod((dir_ / "missing").string(), 0600).error()));
}

TEST_F(WriteFileAtomicTest, NewFileIsWrittenStepByStepAndNeverReplacesAnything) {
  const std::string path = (dir_ / "record.tmp").string();
  ::umask(077);  // the mode is set exactly, whatever the umask
  auto f = NewFile::CreateExclusive(path, 0600);
  ::umask(022);
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_TRUE(f->Chmod(0640));
  // Two writes show that the second continues where the first stopped.
  ASSERT_TRUE(f->Write("half,"));
  ASSERT_TRUE(f->Write("whole"));
  // Data has to be synced while the file is still open, so this precedes Close.
  ASSERT_TRUE(f->Sync());
  ASSERT_TRUE(f->Close());
  EXPECT_TRUE(f->Close());  // closing twice is harmless
  std::ifstream in(path);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "half,whole");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));

  // A taken name, a dangling link included, is refused and left alone.
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  for (const char* name : {"record.tmp", "dangling"}) {
    auto again = NewFile::CreateExclusive((dir_ / name).string(), 0600);
    ASSERT_FALSE(again) << name;
    const auto* pe = As<PathError>(again.error());
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->code(), EEXIST);
  }
  // The refused create must not have made the link's target either.
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));

  EXPECT_TRUE(SyncDir(dir_.string()));
  auto missing = SyncDir((dir_ / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST_F(WriteFileAtomicTest, MkdirTempMakesFreshPrivateDirectoriesAndNamesTakenEntries) {
  auto a = MkdirTemp(dir_.string(), ".bundle-*.d");
  // The same pattern is used twice, so only the generated part can keep the names apart.
  auto b = MkdirTemp(dir_.string(), ".bundle-*.d");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const auto& p : {*a, *b}) {
    std::string name = fs::path(p).filename().string();
    // The prefix has 8 characters and the suffix 2, so a name longer than 10 has something in
    // place of the star.
    EXPECT_TRUE(name.starts_with(".bundle-") && name.ends_with(".d") && name.size() > 10) << name;
    EXPECT_EQ(fs::path(p).parent_path(), dir_);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // No group or other bits at all; the owner's bits are not checked here.
    EXPECT_EQ(st.st_mode & 077, 0u);
  }
  auto missing = MkdirTemp((dir_ / "none").string(), "x-*");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));

  // A rename onto a directory that holds entries reports the name as taken.
  std::ofstream(fs::path(*b) / "f") << "x";
  // POSIX lets rename report a non-empty target directory as either ENOTEMPTY or EEXIST, and
  // IsExist has to accept what the system gives.
  auto st = Rename(*a, *b);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsExist(st.error())) << st.error().Message();
  // Guards against an IsExist that says yes to any error.
  EXPECT_FALSE(IsExist(missing.error()));
}

}  // namespace
}  // namespace fs_test
}  // namespace kelm::platform
