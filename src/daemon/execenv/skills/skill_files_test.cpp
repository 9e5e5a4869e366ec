/*
 * Checks where skills land on disk, what their files contain and what the manifest records. The
 * path lookup is tested as plain text, while the other tests write into a temporary directory and
 * compare file contents, directory listings or error messages. Several prepare existing
 * directories first, because the outcome depends on which names are already taken. The last one
 * runs the Codex refill twice on the same home, first with a skill and then with none.
 */
#include "daemon/execenv/skills/skill_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "daemon/execenv/skills/runtime_skill_policy.h"
#include "daemon/execenv/skills/skill_frontmatter.h"
#include "daemon/execenv/worktree/tree_listing_test_support.h"
#include "platform/path.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::daemon::execenv {
namespace skill_files_test {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::tree;
using testing::writeText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// The description is empty and the body has no front matter, so the SKILL.md written for it gets a
// synthesised block holding only a name.
SkillContextForEnv skill(std::string name, std::vector<SkillFileContextForEnv> files = {}) {
  return {std::move(name), "", "Body of the skill.\n", std::move(files)};
}

// "/w" need not exist, since the lookup only joins text.
TEST(SkillsDirPath, BuiltinRuntimeThenTableThenDefault) {
  struct Case {
    const char* provider;
    const char* want;
  } cases[] = {
      {"omp", "/w/.omp/skills"},           {"claude", "/w/.claude/skills"},  {"copilot", "/w/.github/skills"},
      {"codearts", "/w/.codeartsdoer/skills"}, {"mcode", "/w/.minimax/skills"}, {"qoderclicn", "/w/.qoder/skills"},
      {"antigravity", "/w/.agents/skills"}, {"openclaw", "/w/skills"},         {"qwenpaw", "/w/skill_pool"},
      {"codex", "/w/.agent_context/skills"}, {"hermes", "/w/.agent_context/skills"},
      {"Claude", "/w/.agent_context/skills"},  // provider ids are exact
      {"", "/w/.agent_context/skills"},
  };
  for (const auto& c : cases) EXPECT_EQ(skillsDirPath("/w", c.provider), platform::CleanPath(c.want)) << c.provider;
}

// tmp_ must stay the first member: the initialisers of the other two read its path, and members
// are initialised in declaration order.
class SkillFilesTest : public ::testing::Test {
 protected:
  kelm::test::TempDir tmp_;
  // The user's own Codex home is never read or written by these tests.
  kelm::test::ScopedEnv codexHome_{{"CODEX_HOME", (tmp_.path() / "user-codex").string()}};
  // Only a path. The directory is not created here, so a test can observe whether writeSkillFiles
  // made it.
  fs::path dir_ = tmp_.path() / "skills";
};

TEST_F(SkillFilesTest, BatchSlugsNameTheDirectoriesAndTheirFrontmatter) {
  sidecarManifest m;
  // The first three names differ only in case and punctuation and all compete for "lint"; "?!" has
  // nothing usable for a slug and ends up as "skill".
  ASSERT_TRUE(writeSkillFiles(dir_.string(), {skill("Lint"), skill("lint!"), skill("LINT"), skill("?!")}, &m));
  for (const char* slug : {"lint", "lint-kelm", "lint-kelm-2", "skill"}) {
    std::string md = readText(dir_ / slug / "SKILL.md");
    EXPECT_TRUE(frontmatterNameIs(md, slug)) << md;
    EXPECT_THAT(md, ::testing::EndsWith("\n\nBody of the skill.\n"));
  }
  // The comparison is ordered: the skills directory comes first, then one directory per skill in
  // input order.
  std::vector<std::string> wantDirs = {dir_.string()};
  for (const char* slug : {"lint", "lint-kelm", "lint-kelm-2", "skill"}) wantDirs.push_back((dir_ / slug).string());
  EXPECT_EQ(m.Dirs, wantDirs);
  EXPECT_EQ(m.Files.size(), 4u);
}

TEST_F(SkillFilesTest, UsersOwnSkillKeepsItsDirectory) {
  // This also creates dir_ itself, which is why the manifest below lists just the new skill's
  // directory.
  writeText(dir_ / "lint/SKILL.md", "mine");
  sidecarManifest m;
  ASSERT_TRUE(writeSkillFiles(dir_.string(), {skill("lint")}, &m));
  EXPECT_EQ(readText(dir_ / "lint/SKILL.md"), "mine");
  std::string md = readText(dir_ / "lint-kelm/SKILL.md");
  EXPECT_EQ(md, "---\nname: lint-kelm\n---\n\nBody of the skill.\n");
  EXPECT_THAT(m.Dirs, ElementsAre((dir_ / "lint-kelm").string()));  // the existing skills dir is not ours
}

TEST_F(SkillFilesTest, ExtraFilesStayInsideTheSkillAndNeverReplaceSkillMD) {
  sidecarManifest m;
  // The first three paths clean to SKILL.md in some letter case, the next three are absolute or
  // climb out, and the two after them name no file. Only the last two entries may be written.
  ASSERT_TRUE(writeSkillFiles(dir_.string(),
                              {skill("s", {{"skill.md", "no"},
                                           {"./Skill.MD", "no"},
                                           {"a/../SKILL.md", "no"},
                                           {"/etc/passwd", "no"},
                                           {"../escape.txt", "no"},
                                           {"a/../../escape.txt", "no"},
                                           {"", "no"},
                                           {".", "no"},
                                           {"a/b.txt", "b"},
                                           {"c/./d/../e.txt", "e"}})},
                              &m));
  // Lists from the temporary root rather than from the skill, so an "escape.txt" landing in
  // "skills/" would show up as an extra entry.
  EXPECT_THAT(tree(tmp_.path()),
              ElementsAre(Pair("skills/", ""), Pair("skills/s/", ""), Pair("skills/s/SKILL.md", ::testing::_),
                          Pair("skills/s/a/", ""), Pair("skills/s/a/b.txt", "b"), Pair("skills/s/c/", ""),
                          Pair("skills/s/c/e.txt", "e")));
  EXPECT_THAT(readText(dir_ / "s/SKILL.md"), HasSubstr("Body of the skill."));
}

TEST_F(SkillFilesTest, CollidingExtraFilesFailClearly) {
  // The system's words for a directory that is a file.
#ifdef _WIN32
  const char* const kNotADirectory = "directory name invalid";
#else
  const char* const kNotADirectory = "not a directory";
#endif
  // The cases fail at different steps: the duplicate check, creating "a" as a parent directory
  // when it is already a file, and writing file "a" where a directory stands. The last relies on
  // the manifest, which makes writes refuse existing paths.
  struct Case {
    std::vector<SkillFileContextForEnv> files;
    const char* want;
  } cases[] = {
      {{{"x.txt", "1"}, {"./x.txt", "2"}}, "path given twice"},
      {{{"a", "1"}, {"a/b.txt", "2"}}, kNotADirectory},
      {{{"a/b.txt", "1"}, {"a", "2"}}, "refuse to overwrite"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh directory per case keeps the slug at "s". In a shared one the second case would be
    // given another name, and the read below would look in the wrong place.
    fs::path dir = tmp_.path() / ("case" + std::to_string(n++));
    sidecarManifest m;
    auto st = writeSkillFiles(dir.string(), {skill("s", c.files)}, &m);
    ASSERT_FALSE(st) << c.want;
    EXPECT_THAT(st.error().Message(), HasSubstr(c.want));
    EXPECT_EQ(readText(dir / "s" / c.files[0].Path), c.files[0].Content);  // the first stays as written
  }
}

TEST_F(SkillFilesTest, ExhaustedCandidatesNameTheSkill) {
  fs::create_directories(dir_ / "lint");
  fs::create_directories(dir_ / "lint-kelm");
  // Fills the remaining candidates: "lint", "lint-kelm" and "lint-kelm-2" to "lint-kelm-63" make 1
  // + 1 + 62 = 64, the full number of attempts.
  for (int i = 2; i < 64; ++i) fs::create_directories(dir_ / ("lint-kelm-" + std::to_string(i)));
  auto st = writeSkillFiles(dir_.string(), {skill("Lint")}, nullptr);
  ASSERT_FALSE(st);
  // The message carries both spellings: the skill's own name "Lint" from the outer wrap and the
  // slug "lint" from the allocator.
  EXPECT_EQ(st.error().Message(), "allocate skill dir for \"Lint\": allocate collision-free skill dir under " +
                                      dir_.string() + ": exhausted 64 attempts for base \"lint\"");
}

TEST_F(SkillFilesTest, HydrateCodexSkillsReplacesTheEarlierRunsSkills) {
  fs::path home = tmp_.path() / "codex-home";
  fs::path outside = tmp_.path() / "outside";
  writeText(outside / "keep.txt", "keep");
  writeText(home / "skills/old/SKILL.md", "earlier run");
  // Where links cannot be made the whole test is skipped, including the checks that do not involve
  // the link.
  if (!platform::testing::MakeLink(outside, home / "skills/linked")) GTEST_SKIP() << platform::testing::kNoLinksReason;
  writeText(home / "config.toml", "model = \"x\"\n");
  auto capture = std::make_shared<CaptureHandler>();

  ASSERT_TRUE(hydrateCodexSkills(home.string(), {skill("Lint", {{"ref/notes.md", "n"}})},
                                 {{"provider", "pdf", "PDF", ""}}, Logger(capture)));
  // "old" and "linked" are gone, and the new skill got plain "lint" because the directory was
  // cleared before names were allocated.
  EXPECT_THAT(tree(home / "skills"), ElementsAre(Pair("lint/", ""), Pair("lint/SKILL.md", ::testing::_),
                                                 Pair("lint/ref/", ""), Pair("lint/ref/notes.md", "n")));
  EXPECT_EQ(readText(outside / "keep.txt"), "keep");  // the link was removed, not followed
  // The existing setting must survive with the entry added after it. The entry points at
  // "skills/pdf/SKILL.md" although no such skill was written.
  EXPECT_EQ(readText(home / "config.toml"),
            "model = \"x\"\n" + codexDisabledSkillEntry((home / "skills/pdf/SKILL.md").string()));
  // The user's Codex home was never created, and that must not count as a seeding failure.
  EXPECT_FALSE(capture->Find("execenv: seed user codex skills failed"));

  // Without skills the directory is only cleared.
  ASSERT_TRUE(hydrateCodexSkills(home.string(), {}, {}, Logger(capture)));
  EXPECT_FALSE(fs::exists(home / "skills"));
}

}  // namespace
}  // namespace skill_files_test
}  // namespace kelm::daemon::execenv
