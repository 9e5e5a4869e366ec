/*
 * Runs the resolver in two settings. The Windows cases use a scripted file system held in a map,
 * so junctions, volume identifiers and failing queries can be tested on any platform; the POSIX
 * cases create real links in a temporary directory. Both compare complete result strings, and the
 * Windows error cases compare complete messages too. Expected failures are told apart with Is,
 * because callers depend on whether an error wraps ErrPathResolution or is an ordinary failure of
 * the walk.
 */
#include "cli/input/path_resolve.h"


#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "platform/fs.h"
#include "platform/win_path.h"
#include "platform/test_util.h"

namespace kelm::cli {
namespace path_resolve_test {
namespace {

using platform::LinkKind;
using platform::LinkStat;

// A scripted Windows volume set: entries keyed by their cleaned path, letter
// case ignored.
class FakeWindowsFS final : public platform::LinkFileSystem {
 public:
  // The defaults describe a plain directory, which is what Dir stores. The two optional answers
  // are independent, so a test can let Readlink fail while FinalPath succeeds.
  struct Entry {
    LinkKind kind = LinkKind::kPlain;
    bool isDir = true;
    std::optional<std::string> linkTarget;  // what Readlink answers
    std::optional<std::string> finalPath;   // what FinalPath answers
  };

  void Dir(const std::string& p) { entries_[key(p)] = Entry{}; }
  void File(const std::string& p) { entries_[key(p)] = Entry{LinkKind::kPlain, false, {}, {}}; }
  void Symlink(const std::string& p, const std::string& target) {
    entries_[key(p)] = Entry{LinkKind::kSymlink, false, target, {}};
  }
  // Differs from Symlink in the kind it reports. The resolver treats everything other than kPlain
  // as a possible link, so both take the same route through Readlink.
  void Junction(const std::string& p, const std::string& target) {
    entries_[key(p)] = Entry{LinkKind::kIrregular, true, target, {}};
  }
  // A reparse point whose target cannot be read; finalPath empty: the handle
  // query fails too.
  void Reparse(const std::string& p, std::optional<std::string> finalPath) {
    entries_[key(p)] = Entry{LinkKind::kIrregular, false, std::nullopt, std::move(finalPath)};
  }
  void SetWd(std::optional<std::string> wd) { wd_ = std::move(wd); }

  // Looks up the full path and does not walk its parents. C:\j\sub is therefore missing even
  // though C:\j leads to a directory with a "sub": the resolver has to substitute the target
  // itself.
  Result<LinkStat> Lstat(const std::string& path) const override {
    auto it = entries_.find(key(path));
    if (it == entries_.end()) return Fail(platform::MakePathError("lstat", path, ENOENT));
    return LinkStat{it->second.kind, it->second.isDir};
  }
  // Does not follow links. The resolver asks only for Lstat, so this merely completes the
  // interface.
  Result<LinkStat> Stat(const std::string& path) const override { return Lstat(path); }
  Result<std::string> Readlink(const std::string& path) const override {
    auto it = entries_.find(key(path));
    // An entry without a link target fails just as a missing one does, which sends the resolver on
    // to FinalPath.
    if (it == entries_.end() || !it->second.linkTarget) {
      return Fail(platform::MakePathError("readlink", path, EINVAL));
    }
    return *it->second.linkTarget;
  }
  Result<std::string> FinalPath(const std::string& path) const override {
    auto it = entries_.find(key(path));
    if (it == entries_.end() || !it->second.finalPath) return Fail(Errorf("access is denied"));
    return *it->second.finalPath;
  }
  Result<std::string> Getwd() const override {
    if (!wd_) return Fail(Errorf("getwd: the directory was removed"));
    return *wd_;
  }

 private:
  // Has to be applied both when storing and when looking up. The key is never handed back, so
  // results keep the spelling the resolver built.
  static std::string key(const std::string& p) { return ToLower(platform::WinPath::Clean(p)); }
  std::map<std::string, Entry> entries_;
  // Relative and drive-less inputs are placed against this directory unless a test calls SetWd.
  std::optional<std::string> wd_ = std::string("C:\\work");
};

// Holds the volumes shared by the Windows tests: a junction to another drive, a relative link that
// climbs with "..", and a pair of links that point at each other. Tests add their own special
// entries on top.
class WindowsResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_.Dir("C:\\");
    fs_.Dir("D:\\");
    fs_.Dir("E:\\");
    fs_.Dir("C:\\work");
    fs_.Dir("D:\\target");
    fs_.Dir("D:\\target\\sub");
    fs_.Junction("C:\\j", "\\??\\D:\\target");
    fs_.Dir("C:\\a");
    fs_.Dir("C:\\b");
    fs_.Dir("C:\\b\\c");
    fs_.File("C:\\b\\c\\x");
    fs_.Symlink("C:\\a\\link", "..\\b\\c");
    fs_.Dir("C:\\d");
    // One half of the loop is relative and the other absolute, so both ways of placing a target
    // are exercised before the link limit stops the walk.
    fs_.Symlink("C:\\d\\l1", "l2");
    fs_.Symlink("C:\\d\\l2", "C:\\d\\l1");
  }
  Result<std::string> Resolve(std::string_view p) {
    return ResolveSymlinksBestEffortWith(platform::WindowsPathRules(), fs_, p);
  }
  FakeWindowsFS fs_;
};

TEST_F(WindowsResolveTest, ResolvesWhatExistsAndKeepsTheRest) {
  // Differs from the entry's own path only in prefix and letter case, so it has to count as the
  // same file and not as a redirection.
  fs_.Reparse("C:\\dedup", std::string("\\\\?\\C:\\DEDUP"));
  // Here the reported path is on another drive, so it must be followed like a link target.
  fs_.Reparse("C:\\odd", std::string("\\\\?\\E:\\elsewhere"));
  fs_.Dir("E:\\elsewhere");
  // The native and the extended-length spelling of a volume identifier must both come out with the
  // extended-length prefix.
  fs_.Junction("C:\\vol", "\\??\\Volume{42}\\data");
  fs_.Symlink("C:\\vol2", "\\\\?\\Volume{42}\\data");
  fs_.Junction("C:\\share", "\\??\\UNC\\srv\\s\\dir");
  // The share root needs no entry of its own: Lstat is asked about root joined with an element,
  // never about root alone.
  fs_.Dir("\\\\srv\\s\\dir");

  struct Case {
    std::string in, want;
  };
  // The last case shows what happens to ".." after a failure. C:\d resolves, l2 loops, and the
  // rest is joined as text: C:\d\l2, then ".." back to C:\d, then C:\d\y.
  const std::vector<Case> cases = {
      {"", ""},
      {"C:\\j\\sub\\file.txt", "D:\\target\\sub\\file.txt"},  // junction target in native form
      {"C:\\j\\new.txt", "D:\\target\\new.txt"},              // last element does not exist yet
      {"C:\\j\\..\\x", "D:\\x"},                              // ".." climbs from the junction's target
      {"C:\\a\\link\\x", "C:\\b\\c\\x"},                      // relative target with ".."
      {"C:\\a\\link\\missing\\y", "C:\\b\\c\\missing\\y"},
      {"c:/a/link", "c:\\b\\c"},                          // the root keeps its spelling
      {"\\\\?\\C:\\j\\x", "\\\\?\\C:\\j\\x"},                 // extended-length paths are taken as they are
      {"C:\\dedup\\x", "C:\\dedup\\x"},                       // a reparse point that reports itself
      {"C:\\odd\\x", "E:\\elsewhere\\x"},
      {"C:\\vol\\a\\b", "\\\\?\\Volume{42}\\data\\a\\b"},     // volume-identifier targets end resolution
      {"C:\\vol2\\a", "\\\\?\\Volume{42}\\data\\a"},
      {"C:\\share\\f", "\\\\srv\\s\\dir\\f"},
      {"sub2\\f", "C:\\work\\sub2\\f"},                       // relative to the working directory
      {"\\b\\c", "C:\\b\\c"},                                 // rooted on the working directory's drive
      {"C:\\d\\l1\\x", "C:\\d\\l1\\x"},                       // a loop stays as written, no error
      {"C:\\d\\.\\l2\\..\\y", "C:\\d\\y"},
  };
  for (const auto& c : cases) {
    auto got = Resolve(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST_F(WindowsResolveTest, UndeterminableAnswersAreErrors) {
  // With no final path either, both ways of learning the target fail, and the message must carry
  // the second failure's text.
  fs_.Reparse("C:\\bad", std::nullopt);
  // A target relative to the current directory of drive E:, which a working directory on C: says
  // nothing about.
  fs_.Symlink("C:\\drel", "E:rel");
  struct Case {
    std::optional<std::string> wd;
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "rel\\x",
       "path resolution cannot be determined: \"rel\\\\x\" has no observable base to resolve against"},
      {"C:\\work", "D:x", "path resolution cannot be determined: \"D:x\" has no observable base to resolve against"},
      {"C:\\work", "C:\\bad\\x",
       "path resolution cannot be determined: reparse point \"C:\\\\bad\": access is denied"},
      {"C:\\work", "C:\\drel\\x",
       "path resolution cannot be determined: link target \"E:rel\" cannot be placed on an observable volume"},
  };
  for (const auto& c : cases) {
    // Set before each case because the fixture's file system is shared by the whole loop.
    fs_.SetWd(c.wd);
    auto got = Resolve(c.in);
    ASSERT_FALSE(got.has_value()) << c.in << " gave " << *got;
    EXPECT_TRUE(Is(got.error(), ErrPathResolution())) << c.in;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// Checks both sides of the limit: a chain of 255 links is followed to its end, one of 256 is
// refused.
TEST_F(WindowsResolveTest, FollowsAtMost255Links) {
  // A chain c\n0 -> n1 -> ... -> n{len-1} -> end.
  for (int len : {255, 256}) {
    FakeWindowsFS chain;
    chain.Dir("C:\\");
    chain.Dir("C:\\c");
    chain.Dir("C:\\c\\end");
    for (int i = 0; i < len; ++i) {
      chain.Symlink(fmt::format("C:\\c\\n{}", i), i + 1 == len ? "end" : fmt::format("n{}", i + 1));
    }
    // For a chain of 255, the first n0 uses up 255 links and lands on C:\c\end, ".." returns to
    // C:\c, and the second n0 exceeds the limit.
    auto got = evalPath(platform::WindowsPathRules(), chain, "C:\\c\\n0\\..\\n0");
    if (len == 255) {
      ASSERT_FALSE(got.has_value()) << "the count is per path: the second n0 is the 256th link";
      EXPECT_TRUE(Is(got.error(), ErrTooManyLinks()));
      auto once = evalPath(platform::WindowsPathRules(), chain, "C:\\c\\n0");
      ASSERT_TRUE(once.has_value()) << once.error().Message();
      EXPECT_EQ(*once, "C:\\c\\end");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(Is(got.error(), ErrTooManyLinks()));
      auto once = evalPath(platform::WindowsPathRules(), chain, "C:\\c\\n0");
      ASSERT_FALSE(once.has_value());
      EXPECT_EQ(once.error().Message(), "too many levels of symbolic links");
      // The walk that tolerates loops keeps the chain's start as written.
      auto best = ResolveSymlinksBestEffortWith(platform::WindowsPathRules(), chain, "C:\\c\\n0\\f");
      ASSERT_TRUE(best.has_value());
      EXPECT_EQ(*best, "C:\\c\\n0\\f");
    }
  }
}

TEST_F(WindowsResolveTest, EvalPathReportsLoopsAndMissingElements) {
  auto loop = evalPath(platform::WindowsPathRules(), fs_, "C:\\d\\l1");
  ASSERT_FALSE(loop.has_value());
  EXPECT_TRUE(Is(loop.error(), ErrTooManyLinks()));
  // The distinction matters to ResolveSymlinksBestEffortWith, which gives up on ErrPathResolution
  // but keeps the path as written after a loop.
  EXPECT_FALSE(Is(loop.error(), ErrPathResolution()));

  // The junction is followed first, so the missing entry is D:\target\nope. The Lstat error has to
  // come back unwrapped enough for IsNotExist to recognize it.
  auto missing = evalPath(platform::WindowsPathRules(), fs_, "C:\\j\\nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(platform::IsNotExist(missing.error()));
}

// The same walk over the real file system with POSIX rules.
class PosixResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "the POSIX path rules over a real POSIX file system";
#endif
    auto made = platform::MkdirTemp(std::filesystem::temp_directory_path().string(), "kelm-resolve-");
    ASSERT_TRUE(made.has_value());
    // The temporary directory may itself lie behind a link. Without its canonical form the
    // expected paths would not match the resolved ones.
    dir_ = std::filesystem::canonical(*made).string();
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when dir_ is still empty. remove_all
    // deletes links without following them.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string P(std::string_view rel) const { return dir_ + "/" + std::string(rel); }
  std::string dir_;
};

TEST_F(PosixResolveTest, ResolvesRealLinks) {
  namespace fs = std::filesystem;
  fs::create_directories(P("real/sub"));
  fs::create_directories(P("a"));
  // The first link also serves as a probe: the calls below throw if links cannot be created, so
  // the test has to be skipped before them.
  if (!platform::testing::MakeLink("../real", P("a/rel"))) GTEST_SKIP() << platform::testing::kNoLinksReason;
  fs::create_directory_symlink(P("real"), P("abs"));
  // A link's target need not exist when the link is made, which is what allows a loop to be built.
  fs::create_symlink("loop2", P("loop1"));
  fs::create_symlink("loop1", P("loop2"));
  // The link itself exists but the Lstat of its target fails, so the result must keep the name
  // "dangling" and not show "nowhere".
  fs::create_symlink("nowhere", P("dangling"));

  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {P("a/rel/sub/f"), P("real/sub/f")},
      {P("abs/sub"), P("real/sub")},
      {P("abs/../a"), P("a")},  // ".." applies to the resolved directory
      {P("a//./rel/new/deeper"), P("real/new/deeper")},
      {P("loop1/x"), P("loop1/x")},
      {P("dangling/x"), P("dangling/x")},  // a dangling link cannot be evaluated: kept as written
  };
  for (const auto& c : cases) {
    auto got = ResolveSymlinksBestEffort(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }

  auto loop = evalPath(platform::PosixPathRules(), platform::HostLinkFileSystem(), P("loop1"));
  ASSERT_FALSE(loop.has_value());
  EXPECT_TRUE(Is(loop.error(), ErrTooManyLinks()));
}

TEST_F(PosixResolveTest, RelativePathsStartAtTheWorkingDirectory) {
  std::filesystem::create_directories(P("real"));
  if (!platform::testing::MakeLink(P("real"), P("link"))) GTEST_SKIP() << platform::testing::kNoLinksReason;
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  auto got = ResolveSymlinksBestEffort("link/x");
  // The working directory belongs to the whole process. It is restored before the assertions,
  // since a failing ASSERT returns at once and TearDown then removes dir_.
  std::filesystem::current_path(old);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, P("real/x"));
}

}  // namespace
}  // namespace path_resolve_test
}  // namespace kelm::cli
