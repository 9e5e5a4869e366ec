/*
 * Table-driven checks of the skill file rules: what front matter yields for name and description,
 * which file names count as binary, and which paths mean the skill body. A row holds an input and
 * its expected results, and a loop runs the function on it. The expectations are non-fatal, so one
 * failing row does not hide the rows after it, and the label or path in the message tells which
 * row it was.
 */
#include "cli/skills/skill_file.h"

#include <gtest/gtest.h>

namespace kelm::cli {
namespace skill_file_test {
namespace {

// Expected texts are the final ones, after typing, printing and trimming. Hence 0x1F is expected
// as "31", 1_000 as "1000" and 1e6 as "1e+06".
TEST(ParseSkillFrontmatterTest, Table) {
  struct Case {
    std::string label, text, name, description;
  };
  // Two kinds of failure have to be told apart. A value without a text form empties its own field,
  // as in the row with a number key, where the description "ok" survives. A fault in the block,
  // such as a duplicate key or malformed YAML, empties both fields.
  const std::vector<Case> cases = {
      {"plain", "---\nname: demo\ndescription: Makes demos\n---\nbody", "demo", "Makes demos"},
      {"crlf", "---\r\nname: demo\r\ndescription: Makes demos\r\n---\r\nbody", "demo", "Makes demos"},
      {"closing line may carry more", "---\nname: demo\n----- \n", "demo", ""},
      {"trimmed", "---\nname: \"  spaced\\t\"\ndescription: '\u3000wide '\n---\n", "spaced", "wide"},
      {"quoted number stays text", "---\nname: '42'\n---\n", "42", ""},
      {"integer", "---\nname: 42\n---\n", "42", ""},
      {"hex and underscores", "---\nname: 0x1F\ndescription: 1_000\n---\n", "31", "1000"},
      {"beyond int64", "---\nname: 18446744073709551615\n---\n", "18446744073709551615", ""},
      {"float", "---\nname: 1.5\ndescription: 1e6\n---\n", "1.5", "1e+06"},
      {"float plain form", "---\nname: 100000.0\ndescription: .0001\n---\n", "100000", "0.0001"},
      {"boolean", "---\nname: true\ndescription: False\n---\n", "true", "false"},
      {"yes is text", "---\nname: yes\n---\n", "yes", ""},
      {"null", "---\nname: ~\ndescription:\n---\n", "", ""},
      {"list", "---\nname: [alpha, beta]\n---\n", "[\"alpha\",\"beta\"]", ""},
      {"mixed list", "---\nname: [1, 2.5, true, null, x]\n---\n", "[1,2.5,true,null,\"x\"]", ""},
      {"map sorted", "---\nname: {b: 1, a: \"<x>\"}\n---\n", "{\"a\":\"\\u003cx\\u003e\",\"b\":1}", ""},
      {"map with a number key has no JSON form", "---\nname: {1: a}\ndescription: ok\n---\n", "", "ok"},
      {"NaN has no JSON form", "---\nname: [.nan]\n---\n", "", ""},
      {"date", "---\nname: 2024-02-29\n---\n", "\"2024-02-29T00:00:00Z\"", ""},
      {"block scalar", "---\nname: demo\ndescription: |\n  line one\n  line two\n---\n", "demo", "line one\nline two"},
      {"keys compared exactly", "---\nName: demo\nDESCRIPTION: x\n---\n", "", ""},
      {"tagged text", "---\nname: !!str 12\n---\n", "12", ""},
      {"unclosed", "---\nname: demo\n", "", ""},
      {"closing right after opening", "---\n---\nname: demo\n", "", ""},
      {"one empty line", "---\n\n---\n", "", ""},
      {"not a mapping", "---\n- a\n- b\n---\n", "", ""},
      {"scalar document", "---\njust text\n---\n", "", ""},
      {"malformed yaml", "---\nname: [unclosed\n---\n", "", ""},
      {"duplicate key", "---\nname: a\nname: b\n---\n", "", ""},
      {"leading blank line", "\n---\nname: demo\n---\n", "", ""},
      {"byte-order mark", "\xEF\xBB\xBF---\nname: demo\n---\n", "", ""},
      {"two hyphens", "--\nname: demo\n--\n", "", ""},
      {"too short", "--", "", ""},
  };
  for (const auto& c : cases) {
    SkillFrontmatter got = ParseSkillFrontmatter(c.text);
    EXPECT_EQ(got.name, c.name) << c.label;
    EXPECT_EQ(got.description, c.description) << c.label;
  }
}

TEST(IsLikelyBinaryFilePathTest, Table) {
  // Covers letter case, both separators and names with several dots. In "dir.png/readme" the dot
  // belongs to the directory and must not count, and ".7zip" must not match through its beginning
  // ".7z".
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Logo.PNG", true},         {"assets\\dist.tar.gz", true}, {"lib/x.SQLITE3", true},
      {"fonts/a.woff2", true},    {"a.7z", true},                {"Makefile", false},
      {".gitignore", false},      {"notes.md", false},           {"archive.7zip", false},
      {"dir.png/readme", false},  {"dir.png\\readme", false},    {"trailing.", false},
      {"", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(IsLikelyBinaryFilePath(path), want) << path;
}

TEST(IsReservedContentPathTest, Table) {
  struct Case {
    std::string path;
    bool posix, windows;
  };
  // Both sets of path rules are passed in explicitly, so a single run on any host checks both
  // columns. Rows where the columns differ contain backslashes, which under POSIX rules are
  // ordinary characters of a file name.
  const std::vector<Case> cases = {
      {"SKILL.md", true, true},
      {"./SKILL.md", true, true},
      {"skill.md", true, true},
      {"docs/../SKILL.md", true, true},
      {"docs/SKILL.md", false, false},
      {"docs\\..\\SKILL.md", false, true},  // a backslash separates only on Windows
      {".\\Skill.MD", false, true},
      {"SKILL.md.bak", false, false},
      {"", false, false},
  };
  // The path is in the message, but not which rules failed; the line of the expectation shows
  // that.
  for (const auto& c : cases) {
    EXPECT_EQ(IsReservedContentPath(c.path, platform::PosixPathRules()), c.posix) << c.path;
    EXPECT_EQ(IsReservedContentPath(c.path, platform::WindowsPathRules()), c.windows) << c.path;
  }
}

}  // namespace
}  // namespace skill_file_test
}  // namespace kelm::cli
