/*
 * Builds workspaces with prepareQwenpawWorkspace in a temporary tree and compares the skill files,
 * modes and manifest text with exact expectations. The first test covers a fresh workspace with
 * clashing names and escaping paths; the second calls again on the same directory to show what is
 * replaced and what survives. A fake clock makes the timestamps predictable.
 */
#include "daemon/execenv/agentconfig/qwenpaw_workspace.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/gofmt.h"
#include "daemon/execenv/skills/skill_frontmatter.h"
#include "daemon/execenv/worktree/tree_listing_test_support.h"
#include "support/temp_dir.h"

namespace kelm::daemon::execenv {
namespace qwenpaw_workspace_test {
namespace {

namespace fs = std::filesystem;
using testing::permOf;
using testing::readText;
using testing::tree;
using testing::writeText;

// Pins the umask so that modes can be compared exactly, and restores it afterwards because it is
// shared by the whole process.
class QwenpawWorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    oldMask_ = ::umask(022);
  }
  void TearDown() override { ::umask(oldMask_); }
  // The parent "root" is not created by the fixture, so the first call has to make it too.
  fs::path ws() const { return tmp_.path() / "root" / "qwenpaw-workspace"; }
  Status prepare(const std::vector<SkillContextForEnv>& skills) {
    return prepareQwenpawWorkspace(ws().string(), skills, Logger(), clock_);
  }

  test::TempDir tmp_{"kelm-qwenpaw-"};
  mode_t oldMask_ = 0;
  // 2025-03-04T05:06:07.9Z: the fraction must not reach the manifest.
  FakeClock clock_{*ParseRFC3339("2025-03-04T05:06:07.9Z")};
};

TEST_F(QwenpawWorkspaceTest, TwoSkillsAndTheirManifest) {
  // Both names reduce to the slug code-review, so the second skill moves to code-review-kelm. Of
  // the first skill's files, "../x" and "a/../../x" leave its directory and are dropped, while
  // "/etc/x" lands in etc/x below it.
  std::vector<SkillContextForEnv> skills = {
      {.Name = "Code Review", .Description = "Reviews", .Content = "Look closely.\n",
       .Files = {{"notes/deep/a.txt", "A"}, {"../x", "escape"}, {"a/../../x", "escape"}, {"/etc/x", "abs"}}},
      {.Name = "code-review", .Description = "", .Content = "Second.\n", .Files = {{"SKILL.md", "replaced"}}},
  };
  ASSERT_TRUE(prepare(skills));
  EXPECT_PERM(ws(), 0700u);
  EXPECT_PERM(ws() / "skills", 0755u);
  EXPECT_PERM(ws() / "skills" / "code-review" / "notes" / "deep", 0755u);
  EXPECT_PERM(ws() / "skill.json", 0644u);
  EXPECT_EQ(readText(ws() / "skills" / "code-review" / "SKILL.md"),
            ensureSkillFrontmatter("Look closely.\n", "code-review", "Reviews"));
  EXPECT_EQ(readText(ws() / "skills" / "code-review" / "etc" / "x"), "abs");
  EXPECT_EQ(readText(ws() / "skills" / "code-review-kelm" / "SKILL.md"), "replaced");
  // Nothing climbed out: the whole tree is exactly this.
  std::map<std::string, std::string> files;
  // Lists from the temporary root, not the workspace, so a file that escaped further up would be
  // counted too. The manifest is left out and compared below.
  for (const auto& [rel, content] : tree(tmp_.path())) {
    if (!rel.ends_with("/") && rel != "root/qwenpaw-workspace/skill.json") files[rel] = content;
  }
  // Two SKILL.md files, notes/deep/a.txt and etc/x.
  EXPECT_EQ(files.size(), 4u);
  EXPECT_FALSE(fs::exists(ws() / "skills" / "x"));
  EXPECT_FALSE(fs::exists(ws() / "x"));

  // Indented as it appears inside the manifest, with SLUG as the placeholder that with() fills in.
  const std::string entry = R"({
      "channels": [
        "all"
      ],
      "enabled": true,
      "metadata": {
        "description": "",
        "name": "SLUG",
        "protected": false,
        "source": "customized",
        "updated_at": "2025-03-04T05:06:07Z"
      },
      "source": "customized",
      "updated_at": "2025-03-04T05:06:07Z"
    })";
  auto with = [&](const std::string& slug) {
    std::string e = entry;
    e.replace(e.find("SLUG"), 4, slug);
    return e;
  };
  EXPECT_EQ(readText(ws() / "skill.json"), "{\n  \"schema_version\": \"workspace-skill-manifest.v1\",\n  \"skills\": {\n"
                                           "    \"code-review\": " + with("code-review") + ",\n"
                                           "    \"code-review-kelm\": " + with("code-review-kelm") +
                                               "\n  },\n  \"version\": 0\n}");
}

TEST_F(QwenpawWorkspaceTest, LaterCallsReplaceTheDaemonsEntriesOnly) {
  ASSERT_TRUE(prepare({{.Name = "old", .Content = "x", .Files = {{"f", "1"}}}}));
  // Stands for a file that the agent keeps in its own workspace; it has to survive both later
  // calls.
  writeText(ws() / "qwenpaw-state.db", "keep");
  ASSERT_TRUE(prepare({{.Name = "new", .Content = "y"}}));
  EXPECT_FALSE(fs::exists(ws() / "skills" / "old"));
  EXPECT_TRUE(fs::exists(ws() / "skills" / "new" / "SKILL.md"));
  EXPECT_EQ(readText(ws() / "skill.json").find("\"old\""), std::string::npos);

  // A link planted as "skills" is removed, not followed.
  fs::create_directories(tmp_.path() / "elsewhere");
  writeText(tmp_.path() / "elsewhere" / "keep.txt", "mine");
  // The real directory must go first, since the link takes its name.
  fs::remove_all(ws() / "skills");
  if (!platform::testing::MakeLink(tmp_.path() / "elsewhere", ws() / "skills")) {
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }

  ASSERT_TRUE(prepare({}));
  // Checks the link itself; following it would report on the "elsewhere" directory instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(ws() / "skills")));
  EXPECT_FALSE(fs::exists(ws() / "skill.json"));
  EXPECT_EQ(readText(ws() / "qwenpaw-state.db"), "keep");
  // Removing the link must not empty the directory it pointed to.
  EXPECT_EQ(readText(tmp_.path() / "elsewhere" / "keep.txt"), "mine");
}

}  // namespace
}  // namespace qwenpaw_workspace_test
}  // namespace kelm::daemon::execenv
