/*
 * Checks the stripping of skills switches from a copied config.toml and the linking of a user's
 * skills into a task's home. The strip cases run on plain text, the sanitize case on a real file
 * whose identity is recorded between calls. The seeding tests use a temporary directory named by
 * CODEX_HOME, so the source of the skills is resolved there and not in the real user's home.
 * Results are read from the finished directory tree, from captured log records, or from a replaced
 * link function where no real link is needed.
 */
#include "daemon/execenv/codex/codex_user_skills.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/execenv/codex/codex_config_test_support.h"
#include "daemon/execenv/worktree/file_links.h"
#include "daemon/execenv/worktree/tree_listing_test_support.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::daemon::execenv {
namespace codex_user_skills_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Pair;
using testing::tree;
using testing::writeText;

// In "around features" the first table ends at [features], while the indented second header still
// matches once trimmed and drops everything to the end of the text.
TEST(CodexSkillsConfigStrip, DropsOnlySkillsSwitchTables) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"only skills tables", "[[skills.config]]\npath = \"a\"\nenabled = false\n\n[[skills.config]]\npath = \"b\"\n",
       ""},
      {"around features", "[[skills.config]]\npath = \"a\"\n[features]\nx = 1\ny = 2\n  [[skills.config]]  \npath = \"b\"\n",
       "[features]\nx = 1\ny = 2\n"},
      {"header with comment stays", "[[skills.config]] # mine\npath = \"a\"\n",
       "[[skills.config]] # mine\npath = \"a\"\n"},
      {"keys before the first header", "model = \"m\"\n\n[[skills.config]]\npath = \"a\"\n\n\n", "model = \"m\"\n"},
      {"crlf lines", "a = 1\r\n[[skills.config]]\r\npath = \"a\"\r\n[t]\r\n", "a = 1\r\n[t]\r\n"},
      {"no skills table: unchanged", "a = 1\n\n\n", "a = 1\n\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(stripSkillsConfigEntries(c.in), c.want) << c.name;
}

using CodexSanitizeConfig = execenv::testing::CodexConfigDir;

TEST_F(CodexSanitizeConfig, WritesOnlyWhenSomethingIsStripped) {
  ASSERT_TRUE(sanitizeCopiedCodexConfig(path_));  // missing: nothing to do
  EXPECT_FALSE(read());

  write("model = \"m\"\n");
  pin();
  ASSERT_TRUE(sanitizeCopiedCodexConfig(path_));
  EXPECT_TRUE(untouchedSincePin());

  // The only content goes, yet the file stays, empty rather than removed.
  write("[[skills.config]]\npath = \"a\"\n");
  ASSERT_TRUE(sanitizeCopiedCodexConfig(path_));
  EXPECT_EQ(read(), "");
}

// tmp_ must be declared before env_, and logs_ before logger_, because members are built in that
// order and the later one of each pair is initialized from the earlier.
class CodexUserSkillsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }
  fs::path skills() const { return tmp_.path() / "shared" / "skills"; }
  fs::path home() const { return tmp_.path() / "codex-home"; }

  kelm::test::TempDir tmp_{"kelm-codexskills-"};
  kelm::test::ScopedEnv env_{{"CODEX_HOME", (tmp_.path() / "shared").string()}};
  std::shared_ptr<CaptureHandler> logs_ = std::make_shared<CaptureHandler>();
  Logger logger_{logs_};
};

TEST_F(CodexUserSkillsTest, LinksUserSkillsToTheirFinalTargetsExceptShadowedOnes) {
  writeText(skills() / "alpha" / "SKILL.md", "a");
  writeText(skills() / "code_review" / "SKILL.md", "mine");  // shadowed by "Code Review"
  writeText(skills() / ".hidden" / "SKILL.md", "h");
  writeText(skills() / "notes.txt", "not a skill");
  writeText(tmp_.path() / "dotfiles" / "beta" / "SKILL.md", "b");
  // Resolved from shared/skills, the two steps up lead to the temporary root, so the link expected
  // below is the absolute path of dotfiles/beta.
  if (!platform::testing::MakeLink("../../dotfiles/beta", skills() / "beta")) {  // relative link
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }
  if (!platform::testing::MakeLink(tmp_.path() / "gone", skills() / "dangling")) {
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }
  // A stale entry in the task's home is replaced.
  writeText(home() / "skills" / "alpha" / "old.md", "stale");

  std::vector<SkillContextForEnv> workspace = {{"Code Review", "", "", {}}};
  ASSERT_TRUE(seedUserCodexSkills(home().string(), workspace, logger_));

  // The listing must match in full, so it also proves that code_review, .hidden, notes.txt,
  // dangling and the stale old.md left nothing behind.
  EXPECT_THAT(tree(home() / "skills"),
              ElementsAre(Pair("alpha", "-> " + (skills() / "alpha").string()),
                          Pair("beta", "-> " + (tmp_.path() / "dotfiles" / "beta").string())));
  auto yielded = logs_->Find("execenv: codex user-skill yields to workspace skill");
  ASSERT_TRUE(yielded);
  // The record carries the entry's name as it is on disk, not the workspace skill's spelling.
  EXPECT_EQ(yielded->Find("name")->Text(), "code_review");
  EXPECT_EQ(logs_->Count("execenv: codex user-skill resolve failed"), 1u);  // the dangling link
  EXPECT_TRUE(fs::exists(tmp_.path() / "dotfiles" / "beta" / "SKILL.md"));
}

// The link's target is the skill's plain path on every system (a junction,
// the fallback on Windows, cannot lead to an extended-length path). The
// links are only recorded, so this runs where none can be made.
TEST_F(CodexUserSkillsTest, LinkTargetsArePlainPaths) {
  writeText(skills() / "alpha" / "SKILL.md", "a");
  std::vector<std::pair<std::string, std::string>> made;
  SymlinkFunc saved = symlinkFunc();
  symlinkFunc() = [&](const std::string& target, const std::string& link) -> Status {
    made.emplace_back(target, link);
    return {};
  };
  Status st = seedUserCodexSkills(home().string(), {}, logger_);
  // Restored before an assertion can leave the test, since the replacement refers to the local
  // vector made and would otherwise outlive it.
  symlinkFunc() = saved;
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_THAT(made, ElementsAre(Pair((skills() / "alpha").string(), (home() / "skills" / "alpha").string())));
}

TEST_F(CodexUserSkillsTest, NoSharedSkillsDirectorySeedsNothing) {
  ASSERT_TRUE(seedUserCodexSkills(home().string(), {}, logger_));
  EXPECT_FALSE(fs::exists(home()));
  // Now "skills" itself is a plain file; even then the task's home must not be created.
  writeText(skills(), "a file");
  ASSERT_TRUE(seedUserCodexSkills(home().string(), {}, logger_));
  EXPECT_FALSE(fs::exists(home()));
}

}  // namespace
}  // namespace codex_user_skills_test
}  // namespace kelm::daemon::execenv
