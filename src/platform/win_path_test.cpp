/*
 * Table-driven checks of the Windows path functions and, through PathRules, of the POSIX and
 * Windows rule sets side by side. Most tests fill a local table with inputs and expected results,
 * loop over it with one call per row, and put row text into the failure message so that a broken
 * row can be found. Paths, link directories and working directories all go in as plain values, so
 * no row needs a real file or drive, and the tests share no state and can run in any order.
 */
#include "platform/win_path.h"

#include <gtest/gtest.h>

#include "platform/path_rules.h"

namespace kelm::platform {
namespace win_path_test {
namespace {

// Row for functions that turn one text into another and report no failure: VolumeName, Clean and
// Dir. Tests that need more columns declare their own Case.
struct TextCase {
  std::string in;
  std::string want;
};

// How far the volume reaches depends on the prefix: "\\.\pipe\name" stops after one element, while
// "\\.\UNC\srv\share\x" runs on through the share. Letter case is kept ("c:" stays "c:"), and
// "\foo" has no volume, as it names no drive.
TEST(WinPathTest, VolumeName) {
  const std::vector<TextCase> cases = {
      {"C:\\foo", "C:"},
      {"c:", "c:"},
      {"C:rel", "C:"},
      {"\\\\host\\share\\foo", "\\\\host\\share"},
      {"//host/share/foo", "\\\\host\\share"},
      {"\\\\host", "\\\\host"},
      {"\\\\?\\C:\\x", "\\\\?\\C:"},
      {"\\\\?\\Volume{1f}\\x", "\\\\?\\Volume{1f}"},
      {"\\\\.\\pipe\\name", "\\\\.\\pipe"},
      {"\\\\.\\UNC\\srv\\share\\x", "\\\\.\\UNC\\srv\\share"},
      {"\\??\\C:\\x", "\\??\\C:"},
      {"\\foo", ""},
      {"foo\\bar", ""},
      {"", ""},
  };
  // EXPECT rather than ASSERT, so one bad row does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(WinPath::VolumeName(c.in), c.want) << c.in;
}

// Absolute needs both a volume and a root: "C:a" lacks the root and "\a" lacks the drive, so each
// still depends on current state. A bare share such as "\\host\share" counts without a trailing
// separator.
TEST(WinPathTest, IsAbs) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"C:\\a", true},          {"c:/a", true},        {"C:a", false},   {"C:", false},
      {"\\a", false},           {"/a", false},         {"a\\b", false},  {"\\\\host\\share", true},
      {"//host/share/x", true}, {"\\\\?\\C:\\", true}, {"\\??\\C:\\x", true}, {"", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(WinPath::IsAbs(in), want) << in;
}

// At a root ".." has nowhere to go and vanishes, but in a relative path the surplus stays: in
// "a\b\..\..\..\x" two of them consume b and a, and the third is left, giving "..\x". "C:" becomes
// "C:." and not "C:\", which would be a different directory.
TEST(WinPathTest, Clean) {
  const std::vector<TextCase> cases = {
      {"", "."},
      {"C:\\a\\..\\b", "C:\\b"},
      {"C:/a//b/./c/", "C:\\a\\b\\c"},
      {"C:\\..\\..", "C:\\"},
      {"C:\\a\\bb\\c\\..\\..\\d", "C:\\a\\d"},
      {"a\\b\\..\\..\\..\\x", "..\\x"},
      {"C:", "C:."},
      {"C:..\\a", "C:..\\a"},
      {"\\\\host\\share", "\\\\host\\share"},
      {"\\\\host\\share\\..\\x", "\\\\host\\share\\x"},
      {"\\\\?\\C:\\", "\\\\?\\C:\\"},
      {"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\b"},
      {"..\\..\\a", "..\\..\\a"},
      {"a/b/../../..", ".."},
      // A relative path must not turn into a drive or a native path.
      {"a\\..\\c:", ".\\c:"},
      {"\\a\\..\\??\\c:\\x", "\\.\\??\\c:\\x"},
      {"c:x", "c:x"},
  };
  for (const auto& c : cases) EXPECT_EQ(WinPath::Clean(c.in), c.want) << c.in;
}

// No separator goes between a bare drive and a relative element: "C:" with "f" must give "C:f", as
// "C:\f" would change a drive-relative path into an absolute one. When all elements are empty the
// result is "", unlike Clean, which gives ".".
TEST(WinPathTest, Join) {
  struct Case {
    // The views point at string literals, which outlive the table; a view of a temporary
    // std::string would dangle once the table is built.
    std::vector<std::string_view> elems;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"C:", "f"}, "C:f"},
      {{"C:", "\\f"}, "C:\\f"},
      {{"C:\\", ".."}, "C:\\"},
      {{"C:\\a", "b/c"}, "C:\\a\\b\\c"},
      {{"a\\", "\\b"}, "a\\b"},
      {{"\\", "??", "c:"}, "\\.\\??\\c:"},
      {{"\\\\host\\share", "x"}, "\\\\host\\share\\x"},
      {{"", "a"}, "a"},
      {{"", ""}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WinPath::Join(c.elems), c.want) << c.want;
}

// A trailing separator ends the path with an empty last element, so "C:/x/y/" gives "C:\x\y" and
// not "C:\x". A root is its own parent, so a loop that climbs with Dir has to stop when the text
// no longer changes.
TEST(WinPathTest, Dir) {
  const std::vector<TextCase> cases = {
      {"C:\\a\\b", "C:\\a"},       {"C:\\a", "C:\\"},    {"C:\\", "C:\\"},
      {"C:a", "C:."},              {"a", "."},           {"\\\\host\\share", "\\\\host\\share"},
      {"\\\\host\\share\\a", "\\\\host\\share\\"},       {"C:/x/y/", "C:\\x\\y"},
  };
  for (const auto& c : cases) EXPECT_EQ(WinPath::Dir(c.in), c.want) << c.in;
}

TEST(WinPathTest, Rel) {
  struct Case {
    std::string base, target;
    std::optional<std::string> want;  // nullopt: no relative path
  };
  // "C:\a\b" to "C:\" climbs two levels, hence "..\..". In "C:\a\..b" the last element merely
  // begins with two dots; it is an ordinary name and must not be taken for a climb.
  const std::vector<Case> cases = {
      {"C:\\a", "C:\\a\\b\\c", "b\\c"},
      {"C:\\a\\b", "C:\\a\\c", "..\\c"},
      {"C:\\a\\b", "C:\\", "..\\.."},
      {"C:\\A", "c:\\a\\x", "x"},
      {"C:\\a", "C:\\a\\", "."},
      {"\\\\host\\share", "\\\\host\\share\\x", "x"},
      {"C:\\a", "C:\\a\\..b", "..b"},
      {"C:\\a", "D:\\a", std::nullopt},
      {"C:\\a", "a", std::nullopt},
      {"\\\\h1\\s", "\\\\h2\\s\\x", std::nullopt},
      // A volume that Clean writes longer than the raw text left equal
      // remainders behind the first equality test, and the segment walk
      // never ended.
      {"\\\\\\C:", "\\\\\\C:\\\\", "."},
  };
  for (const auto& c : cases) {
    auto got = WinPath::Rel(c.base, c.target);
    if (c.want) {
      // ASSERT leaves the test at once, because the next check reads *got and needs a value there.
      ASSERT_TRUE(got.has_value()) << c.base << " " << c.target << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want) << c.base << " " << c.target;
    } else {
      EXPECT_FALSE(got.has_value()) << c.base << " " << c.target << " gave " << got.value_or("");
    }
  }
}

// "x\..\y" keeps its ".." because x may be a link, whose parent is known only after it is
// followed. "\top/x" borrows just the volume of the working directory, giving "C:\top\x", while
// "c:rel" matches the drive without regard to case and continues from the whole of "C:\work".
TEST(WinPathTest, AbsNoClean) {
  struct Case {
    std::optional<std::string> cwd;
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"C:\\work", "C:\\x\\..\\y", "C:\\x\\..\\y"},
      {"C:\\work", "\\\\srv\\share\\x", "\\\\srv\\share\\x"},
      {"C:\\work", "x\\..\\y", "C:\\work\\x\\..\\y"},
      {"C:\\work\\", ".\\y", "C:\\work\\.\\y"},
      {"C:\\", "x", "C:\\x"},
      {"C:\\work", "\\top/x", "C:\\top\\x"},
      {"\\\\srv\\share\\dir", "\\x", "\\\\srv\\share\\x"},
      {"C:\\work", "c:rel", "C:\\work\\rel"},
      {"C:\\work", "D:rel", "D:rel"},
      {std::nullopt, "x", "x"},
      {std::nullopt, "\\x", "\\x"},
  };
  for (const auto& c : cases) EXPECT_EQ(WinPath::absNoClean(c.in, c.cwd), c.want) << c.in;
}

// The root keeps its spelling, so "C:/" and "C:\\" with doubled separators stay distinct texts. A
// root of "C:" with no separator marks a drive-relative path, and a trailing separator adds no
// empty element.
TEST(WinPathTest, SplitNoClean) {
  struct Case {
    std::string in;
    WinPath::SplitPath want;
  };
  const std::vector<Case> cases = {
      {"C:\\a\\\\b\\.\\..\\c", {"C:\\", {"a", "b", ".", "..", "c"}}},
      {"C:/a/", {"C:/", {"a"}}},
      {"C:\\\\a", {"C:\\\\", {"a"}}},
      {"\\\\srv\\share\\x", {"\\\\srv\\share\\", {"x"}}},
      {"\\\\?\\C:\\a", {"\\\\?\\C:\\", {"a"}}},
      {"C:", {"C:", {}}},
      {"C:a\\b", {"C:", {"a", "b"}}},
      {"a\\b", {"", {"a", "b"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(WinPath::splitNoClean(c.in), c.want) << c.in;
}

// Without a plain form the input comes back unchanged beside false, so the text is usable either
// way. "\\?\C:" is such a case: a bare "C:" would mean the current directory of that drive, not
// the same thing.
TEST(WinPathTest, Win32FromExtendedLength) {
  struct Case {
    std::string in, want;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"\\\\?\\C:\\a", "C:\\a", true},
      {"\\\\.\\D:\\", "D:\\", true},
      {"\\\\?\\UNC\\srv\\share\\x", "\\\\srv\\share\\x", true},
      {"\\\\?\\unc\\srv\\share", "\\\\srv\\share", true},
      {"\\\\?\\Volume{1234}\\x", "\\\\?\\Volume{1234}\\x", false},
      {"\\\\?\\C:", "\\\\?\\C:", false},
      {"C:\\a", "C:\\a", false},
  };
  for (const auto& c : cases) {
    auto [got, ok] = WinPath::win32FromExtendedLength(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_EQ(ok, c.ok) << c.in;
  }
}

// What a junction can point at: a drive-letter path, the extended-length
// spelling losing its prefix; nothing on a share or a device.
TEST(WinPathTest, JunctionTarget) {
  struct Case {
    std::string in;
    // nullopt means that no junction can reach the target; a relative path is no such case and
    // comes back as text.
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"C:\\x", "C:\\x"},
      {"C:/x/y", "C:\\x\\y"},
      {"\\\\?\\C:\\x", "C:\\x"},
      {"//?/C:/x", "C:\\x"},
      {"rel\\dir", "rel\\dir"},
      {"\\\\srv\\share\\x", std::nullopt},
      {"//srv/share", std::nullopt},
      {"\\\\?\\UNC\\srv\\share\\x", std::nullopt},
      {"\\\\?\\Volume{1234}\\x", std::nullopt},
      {"\\\\.\\pipe\\p", std::nullopt},
      {"\\??\\C:\\x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(WinPath::JunctionTarget(c.in), c.want) << c.in;
}

// A volume-identifier path has no plain form, so it is compared as it stands, still ignoring case.
// Since the order of arguments matters, an extended-length path belongs in a.
TEST(WinPathTest, SameWin32Path) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"\\\\?\\C:\\Data\\f", "c:\\data\\F", true},
      {"C:\\a", "c:\\A", true},
      {"\\\\?\\C:\\a", "C:\\b", false},
      {"\\\\?\\UNC\\srv\\s\\x", "\\\\SRV\\s\\x", true},
      {"\\\\?\\Volume{1}\\a", "\\\\?\\volume{1}\\A", true},
      {"C:\\a", "\\\\?\\C:\\a", false},  // only the first side is made plain
  };
  for (const auto& c : cases) EXPECT_EQ(WinPath::sameWin32Path(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST(WinPathTest, ClassifyTarget) {
  struct Case {
    std::string target;
    std::optional<std::string> cwd;
    bool ok;
    bool final;
    std::string root;
    std::vector<std::string> elements;
  };
  // The link lies on D: while the working directories are on C:, so each result shows which one
  // was used: "\rooted/p" takes its volume from the link and lands on "D:\", but "c:rel\p"
  // continues from "C:\work".
  const std::string linkDir = "D:\\links";
  const std::vector<Case> cases = {
      {"\\\\?\\C:\\t\\x", "C:\\work", true, false, "C:\\", {"t", "x"}},
      {"\\\\?\\Volume{abc}\\dir", "C:\\work", true, true, "\\\\?\\Volume{abc}\\dir", {}},
      {"\\??\\C:\\target", "C:\\work", true, false, "C:\\", {"target"}},
      {"\\\\??\\C:\\target", "C:\\work", true, false, "C:\\", {"target"}},
      {"\\??\\UNC\\srv\\share\\d", "C:\\work", true, false, "\\\\srv\\share\\", {"d"}},
      // No drive form: kept whole instead of being taken as relative to the link.
      {"\\??\\Volume{abc}\\d", "C:\\work", true, true, "\\\\?\\Volume{abc}\\d", {}},
      {"E:\\abs\\p", "C:\\work", true, false, "E:\\", {"abs", "p"}},
      {"\\rooted/p", "C:\\work", true, false, "D:\\", {"rooted", "p"}},
      {"c:rel\\p", "C:\\work\\", true, false, "C:\\", {"work", "rel", "p"}},
      {"E:rel", "C:\\work", false, false, "", {}},
      {"C:rel", std::nullopt, false, false, "", {}},
      {"..\\sib\\x", "C:\\work", true, false, "D:\\links", {"..", "sib", "x"}},
  };
  for (const auto& c : cases) {
    auto got = WinPath::classifyTarget(c.target, linkDir, c.cwd);
    EXPECT_EQ(got.ok, c.ok) << c.target;
    // A refused target promises nothing about the other fields, so they are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(got.final, c.final) << c.target;
    EXPECT_EQ(got.root, c.root) << c.target;
    EXPECT_EQ(got.elements, c.elements) << c.target;
  }
}

TEST(PosixPathRulesTest, LexicalRules) {
  const PathRules& r = PosixPathRules();
  EXPECT_EQ(r.Clean("/a//b/../c/."), "/a/c");
  EXPECT_EQ(r.Clean("../../x/.."), "../..");
  EXPECT_EQ(r.Clean("/a/bb/c/../../d"), "/a/d");
  EXPECT_EQ(r.Clean("a\\b"), "a\\b");  // a backslash is an ordinary character here
  EXPECT_EQ(r.Dir("/"), "/");
  EXPECT_EQ(r.Dir("/a"), "/");
  EXPECT_EQ(r.Join("/a", "../b"), "/b");
  EXPECT_EQ(r.AbsNoClean("x/../y", std::string("/work/")), "/work/x/../y");
  EXPECT_EQ(r.AbsNoClean("x", std::string("/")), "/x");
  EXPECT_EQ(r.AbsNoClean("x", std::nullopt), "x");
  // The doubled leading slash stays in the root as written, while "." is kept as an element.
  EXPECT_EQ(r.SplitNoClean("//a/./b/"), (WinPath::SplitPath{"//", {"a", ".", "b"}}));

  struct RelCase {
    std::string base, target;
    std::optional<std::string> want;
  };
  // Case counts here: "/w" to "/W/x" has to climb and gives "../W/x", where the Windows rules
  // would treat both as the same directory.
  const std::vector<RelCase> rel = {
      {"/w", "/w/a/b", "a/b"},   {"/w/a", "/w/b", "../b"}, {"/w", "/w", "."},
      {"/w", "/w/..x", "..x"},   {"/w", "/W/x", "../W/x"}, {"/w", "x", std::nullopt},
  };
  for (const auto& c : rel) {
    auto got = r.Rel(c.base, c.target);
    // Compares presence in both directions, so an unexpected value fails as well as a missing one,
    // and *got is read only when there is one.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.base << " " << c.target;
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }

  // A relative target starts from the directory of the link, so it can be placed even without a
  // working directory.
  auto rootRel = r.ClassifyTarget("../x", "/d/links", std::nullopt);
  EXPECT_EQ(rootRel.root, "/d/links");
  EXPECT_EQ(rootRel.elements, (std::vector<std::string>{"..", "x"}));
  auto abs = r.ClassifyTarget("/t/u", "/d/links", std::nullopt);
  EXPECT_EQ(abs.root, "/");
  EXPECT_EQ(abs.elements, (std::vector<std::string>{"t", "u"}));
}

TEST(PathRulesIsLocal, BothRuleSetsKeepPathsBelowTheirBase) {
  struct Case {
    const char* path;
    bool posix;
    bool windows;
  };
  // Climbing is judged over the whole path: "a/../b" never leaves its base, "a/../../b" goes one
  // down and two up. Device names must match in full before any extension, so "console" and ".nul"
  // pass while "CON .x" does not. The bytes after COM are the UTF-8 form of superscript one, which
  // Windows accepts as a port digit; "lpt0" is not reserved.
  const Case cases[] = {
      {"", false, false},
      {"a", true, true},
      {"a/b/c", true, true},
      {".", true, true},
      {"a/../b", true, true},
      {"..", false, false},
      {"../a", false, false},
      {"a/../../b", false, false},
      {"/etc", false, false},
      {"\\x", true, false},        // rooted on the current drive
      {"a\\..\\..\\b", true, false},
      {"C:x", true, false},         // drive-relative
      {"a:b", true, false},         // alternate data stream
      {"NUL", true, false},
      {"dir/nul.txt", true, false},  // a device keeps its name behind an extension
      {"com1", true, false},
      {"COM\xc2\xb9", true, false},
      {"lpt0", true, true},
      {"conout$", true, false},
      {"CON .x", true, false},
      {"console", true, true},
      {".nul", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PosixPathRules().IsLocal(c.path), c.posix) << c.path;
    EXPECT_EQ(WindowsPathRules().IsLocal(c.path), c.windows) << c.path;
  }
}

}  // namespace
}  // namespace win_path_test
}  // namespace kelm::platform
