/*
 * Tests how a provider's local skills are found, listed and loaded. LocalSkillsTest builds skill
 * trees under a test home: roots are worked out per provider, the listing turns the skills below
 * them into summaries, and a key from the listing goes back to the loader to get the skill's text
 * and files. The cases pin the rules on the way, such as depth, ignored names, size and count
 * limits, links, and keys that try to leave a root. The last test calls the key, home-path and
 * ignored-name helpers directly and needs no home directory.
 */
#include "daemon/workers/local_skills.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/inventory_test_home.h"
#include "platform/path.h"
#include "platform/test_util.h"

namespace kelm::daemon {
namespace local_skills_test {
namespace {

namespace fs = std::filesystem;
using summaries = std::vector<runtimeLocalSkillSummary>;

// Paths given to Skill and Put are relative to the home that InventoryHome supplies, which is why
// the listing is expected to show the same paths with ~/ in front.
class LocalSkillsTest : public ::testing::Test, public testing::InventoryHome {
 protected:
  // A skill directory below HOME with a SKILL.md naming it.
  void Skill(const std::string& rel, const std::string& name = "", const std::string& description = "") {
    // An empty name or description leaves its line out while both --- fences stay, so a test can
    // check the fallback, such as the directory's name standing in for a missing one.
    std::string text = "---\n";
    if (!name.empty()) text += "name: " + name + "\n";
    if (!description.empty()) text += "description: " + description + "\n";
    Put(rel + "/SKILL.md", text + "---\n# " + rel + "\n");
  }
  // A failed listing marks the test as failed and gives an empty list, so a caller can compare the
  // result directly. The keys keep the listing's order.
  std::vector<std::string> Keys(const std::string& provider) {
    std::vector<std::string> keys;
    auto got = listRuntimeLocalSkills(provider);
    EXPECT_TRUE(got) << got.error().Message();
    if (got) {
      for (const auto& s : got->value) keys.push_back(s.Key);
    }
    return keys;
  }
  // Both outcomes come back as one string: an error gives its message, a success gives "loaded "
  // and the bundle's name. One table can then hold refusals and successes side by side, and a key
  // that loads against expectation shows its name in the mismatch.
  std::string LoadError(const std::string& provider, const std::string& key) {
    auto got = loadRuntimeLocalSkillBundle(provider, key);
    return got ? std::string("loaded ") + got->value.Name : got.error().Message();
  }
};

TEST_F(LocalSkillsTest, RootsPerProvider) {
  const std::string h = Home();
  // A root below the home, joined by the host's rules.
  const auto at = [&](std::string_view rel) { return platform::JoinPath({h, rel}); };
  // Unset so that the Windows hermes case falls back to AppData/Local below the test home, not to
  // the directory of the account that runs the test.
  env.Set("LOCALAPPDATA", std::nullopt);
  auto rootsOf = [](const std::string& provider) {
    auto got = localSkillRootsForProvider(provider);
    EXPECT_TRUE(got) << got.error().Message();
    return got ? got->value : std::vector<localSkillRoot>{};
  };
  const localSkillRoot universal{at(".agents/skills"), "universal", "", ""};
  struct {
    std::string provider;
    std::string providerRoot;
  } cases[] = {
      {"omp", at(".omp/agent/skills")},  // the built-in runtime's own directory
      {"codex", at(".codex/skills")},
      {"pi", at(".pi/agent/skills")},
      {"deveco", at(".config/deveco/skills")},
      {"antigravity", at(".gemini/antigravity-cli/skills")},
#ifdef _WIN32  // Hermes keeps its home in the local application data there
      {"hermes", at("AppData/Local/hermes/skills")},
#else
      {"hermes", at(".hermes/skills")},
#endif
      {"qwenpaw", at(".qwenpaw/skill_pool")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    // The comparison covers order too: the provider's own root stands before the universal one,
    // and the listing prefers the provider's skill when both hold the same key.
    EXPECT_EQ(rootsOf(c.provider),
              (std::vector<localSkillRoot>{{c.providerRoot, "provider", "", ""}, universal}));
  }
  // Variables count only when not blank; qwenpaw's chain.
  env.Set("CODEX_HOME", "  ");
  // The variable replaces the provider's whole directory, so only skills is added to it: q/skills.
  env.Set("QWEN_HOME", h + "/q");
  EXPECT_EQ(rootsOf("codex")[0].path, at(".codex/skills"));
  EXPECT_EQ(rootsOf("qwen")[0].path, at("q/skills"));
  // The qwenpaw steps build on each other, as nothing set earlier is taken back. An existing
  // .copaw directory replaces the .qwenpaw default, COPAW_WORKING_DIR then outranks that
  // directory, and QWENPAW_WORKING_DIR outranks both. In another order the steps would not show
  // which one wins.
  fs::create_directories(h + "/.copaw");
  EXPECT_EQ(rootsOf("qwenpaw")[0].path, at(".copaw/skill_pool"));
  env.Set("COPAW_WORKING_DIR", h + "/copaw");
  EXPECT_EQ(rootsOf("qwenpaw")[0].path, at("copaw/skill_pool"));
  env.Set("QWENPAW_WORKING_DIR", h + "/qp");
  EXPECT_EQ(rootsOf("qwenpaw")[0].path, at("qp/skill_pool"));

  // Claude: then one root per skills component path of each enabled plugin.
  InstallClaudePlugins({"acme@m"});
  // The plugin's skills directory stays a root although the manifest does not list it; extra adds
  // a second root, and ../../outside gives none because it leaves the plugin. The manifest has no
  // name, and the prefix is still acme:, the part of acme@m before the @.
  Put("plugins/acme@m/.claude-plugin/plugin.json", R"({"skills": ["extra", "../../outside"]})");
  const std::string plugin = h + "/plugins/acme@m";
  EXPECT_EQ(rootsOf("claude"), (std::vector<localSkillRoot>{{at(".claude/skills"), "provider", "", ""},
                                                            universal,
                                                            {platform::JoinPath({plugin, "skills"}), "plugin", "acme:", "acme@m"},
                                                            {platform::JoinPath({plugin, "extra"}), "plugin", "acme:", "acme@m"}}));

  // An unsupported provider is a successful answer with supported false and no roots, not an
  // error.
  auto zeroclaw = localSkillRootsForProvider("zeroclaw");
  ASSERT_TRUE(zeroclaw);
  EXPECT_FALSE(zeroclaw->supported);
  EXPECT_TRUE(zeroclaw->value.empty());
}

TEST_F(LocalSkillsTest, ListingFindsSkillsWithinTheRules) {
  Skill(".claude/skills/review", "Reviewer", "Reviews code");
  Skill(".agents/skills/review", "Other");          // same key: the provider root wins
  Skill(".agents/skills/shared");                   // no name: the directory's
  Skill(".agents/skills/a/b/c/d/five");             // five levels below the root
  Skill(".agents/skills/a/b/c/d/e/six");            // six: too deep
  Skill(".agents/skills/.hidden/secret");
  Skill(".agents/skills/LICENSE/lic");
  Skill(".agents/skills/shared/nested");            // inside a skill: never searched
  // Of these four files only notes.md counts. With the skill's own SKILL.md that makes the file
  // count of 2 expected for shared.
  Put(".agents/skills/shared/notes.md", "notes");
  Put(".agents/skills/shared/License.TXT", "licence");
  Put(".agents/skills/shared/.env", "hidden");
  Put(".agents/skills/shared/sub/skill.MD", "another SKILL.md, any letter case");

  auto got = listRuntimeLocalSkills("claude");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->supported);
  // Skills from both roots come back as one list sorted by key. A key is the path below the root,
  // so the deep skill has the key a/b/c/d/five while its name is only five.
  EXPECT_EQ(got->value, (summaries{
                            {"a/b/c/d/five", "five", "", "~/.agents/skills/a/b/c/d/five", "claude", "universal", "",
                             true, 1},
                            {"review", "Reviewer", "Reviews code", "~/.claude/skills/review", "claude", "provider",
                             "", true, 1},
                            // notes.md only: every SKILL.md, in any letter case, is left out
                            {"shared", "shared", "", "~/.agents/skills/shared", "claude", "universal", "", true, 2},
                        }));
  // Only codex and claude skills can be hidden from tasks.
  auto cursor = listRuntimeLocalSkills("cursor");
  // No cursor directory was filled here, so what cursor lists comes from the universal root. The
  // emptiness check has to stop the test before value[0] is read.
  ASSERT_TRUE(cursor);
  ASSERT_FALSE(cursor->value.empty());
  EXPECT_FALSE(cursor->value[0].CanDisable);

  // The bundle's Files leave out the skill's own SKILL.md, which the summary does count: one path
  // here against a file count of 2 above.
  auto shared = loadRuntimeLocalSkillBundle("claude", "shared");
  ASSERT_TRUE(shared) << shared.error().Message();
  std::vector<std::string> paths;
  for (const auto& f : shared->value.Files) paths.push_back(f.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"notes.md"}));

  auto none = listRuntimeLocalSkills("zeroclaw");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->supported);
  auto noneLoad = loadRuntimeLocalSkillBundle("zeroclaw", "x");
  ASSERT_TRUE(noneLoad);
  EXPECT_FALSE(noneLoad->supported);
}

TEST_F(LocalSkillsTest, NestedKeyListsAndLoads) {
  // With no name in the front matter, the name falls back to lint, the last part of the key, and
  // not to team/lint.
  Skill(".codex/skills/team/lint", "", "Lints");
  Put(".codex/skills/team/lint/rules/style.md", "no tabs");
  Put(".codex/skills/team/lint/run.sh", "#!/bin/sh\n");
  EXPECT_EQ(Keys("codex"), std::vector<std::string>{"team/lint"});

  // The key is cleaned before the lookup: the outer blanks go and the . part drops out, which
  // leaves team/lint.
  auto got = loadRuntimeLocalSkillBundle("codex", " team/./lint ");
  ASSERT_TRUE(got) << got.error().Message();
  const runtimeLocalSkillBundle& b = got->value;
  EXPECT_EQ(b.Name, "lint");
  EXPECT_EQ(b.Description, "Lints");
  EXPECT_EQ(b.SourcePath, "~/.codex/skills/team/lint");
  EXPECT_EQ(b.Provider, "codex");
  EXPECT_TRUE(b.Content.starts_with("---\n"));
  // Files are sorted by their path below the skill, so rules/style.md stands before run.sh.
  EXPECT_EQ(b.Files, (std::vector<SkillFileData>{{"rules/style.md", "no tabs", "", 0}, {"run.sh", "#!/bin/sh\n", "", 0}}));
  // A well-formed key of an existing directory is still not found when that directory holds no
  // SKILL.md of its own.
  EXPECT_EQ(LoadError("codex", "team"), "local skill not found");
}

TEST_F(LocalSkillsTest, FileLimits) {
  auto capture = std::make_shared<CaptureHandler>();
  const Logger logger(capture);

  // Binary, oversized and NUL files are left out; the skill still lists.
  const std::string mixed = Home() + "/.codex/skills/mixed";
  Skill(".codex/skills/mixed");
  Put(".codex/skills/mixed/ok.txt", "fine");
  Put(".codex/skills/mixed/big.log", std::string(2 << 20, 'x'));
  Put(".codex/skills/mixed/logo.png", "not really a png");
  // The explicit length 3 keeps the NUL and the b after it; without it the string would end at "a"
  // and the file would be plain text.
  Put(".codex/skills/mixed/nulbyte.txt", std::string("a\0b", 3));  // "nul" names a device on Windows
  // The last byte, e9, starts a multi-byte UTF-8 sequence that nothing continues, so the text is
  // not valid UTF-8.
  Put(".codex/skills/mixed/latin1.txt", "caf\xe9");
  auto files = collectLocalSkillFiles(mixed, true, logger);
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_EQ(*files, (std::vector<SkillFileData>{{"ok.txt", "fine", "", 0}}));
  std::vector<std::string> reasons;
  // Four files are dropped but only three records are expected: big.log, at 2 MiB, is left out for
  // its size without a record. The records come in name order.
  for (const auto& r : capture->Records()) {
    EXPECT_EQ(r.message, "local skill: skipping binary file");
    EXPECT_EQ(r.Find("skill_dir")->Text(), mixed);
    reasons.push_back(r.Find("path")->Text() + " " + r.Find("reason")->Text());
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{"latin1.txt invalid_utf8", "logo.png binary_extension",
                                               "nulbyte.txt embedded_nul"}));

  // 256 further files are the most a skill may have.
  for (int i = 0; i < 256; ++i) Put(".codex/skills/many/f" + std::to_string(i) + ".md", "x");
  Skill(".codex/skills/many");
  // More than 8 MiB in total, each file under 1 MiB.
  for (int i = 0; i < 9; ++i) Put(".codex/skills/heavy/part" + std::to_string(i) + ".txt", std::string(1000000, 'y'));
  Skill(".codex/skills/heavy");
  // A SKILL.md over 1 MiB.
  Put(".codex/skills/huge/SKILL.md", std::string((1 << 20) + 1, 'z'));

  auto got = listRuntimeLocalSkills("codex");
  ASSERT_TRUE(got) << got.error().Message();
  // heavy and huge are missing from the listing without making it fail; only loading them by key
  // tells the reason.
  ASSERT_EQ(got->value.size(), 2u);
  EXPECT_EQ(got->value[0].Key, "many");
  // The count includes SKILL.md: 256 + 1 = 257, so the limit of 256 applies to the further files
  // alone.
  EXPECT_EQ(got->value[0].FileCount, 257);
  EXPECT_EQ(got->value[1].Key, "mixed");
  // SKILL.md and ok.txt; the skipped files are not counted.
  EXPECT_EQ(got->value[1].FileCount, 2);
  EXPECT_EQ(LoadError("codex", "heavy"), "local skill exceeds 8388608 bytes in total");
  EXPECT_EQ(LoadError("codex", "huge"), "SKILL.md exceeds 1048576 bytes");
  EXPECT_EQ(LoadError("codex", "mixed"), "loaded mixed");

  // The 257th further file. The skill is then dropped from the listing as a whole, not cut down to
  // its first 256 files.
  Put(".codex/skills/many/f256.md", "one too many");
  EXPECT_EQ(Keys("codex"), std::vector<std::string>{"mixed"});
  EXPECT_EQ(LoadError("codex", "many"), "local skill exceeds 256 files");
}

TEST_F(LocalSkillsTest, LinksAreSearchedOnceAndNeverFollowedInsideASkill) {
  // The real skill is written first, so that the root and team exist before links are placed in
  // them. Where links cannot be made, the test is skipped, not failed.
  const fs::path root = home.path() / ".codex/skills";
  Skill(".codex/skills/team/lint");
  // A second way into team (after it in name order), and a loop back to
  // the root.
  if (!platform::testing::MakeLink(root / "team", root / "zz")) GTEST_SKIP() << platform::testing::kNoLinksReason;
  if (!platform::testing::MakeLink(root, root / "team/back")) GTEST_SKIP() << platform::testing::kNoLinksReason;
  // Inside the skill: neither a linked directory nor a linked file is taken.
  Put("outside/secret.md", "secret");
  if (!platform::testing::MakeLink(home.path() / "outside", root / "team/lint/linked-dir")) {
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }
  if (!platform::testing::MakeLink(home.path() / "outside/secret.md", root / "team/lint/linked.md")) {
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }
  Put(".codex/skills/team/lint/own.md", "own");

  auto got = listRuntimeLocalSkills("codex");
  ASSERT_TRUE(got) << got.error().Message();
  // One result shows that the loop ended and that zz did not list lint a second time. The key is
  // team/lint because team is reached before zz.
  ASSERT_EQ(got->value.size(), 1u);
  EXPECT_EQ(got->value[0].Key, "team/lint");
  // SKILL.md and own.md; the two links inside the skill add nothing to the count.
  EXPECT_EQ(got->value[0].FileCount, 2);
  auto bundle = loadRuntimeLocalSkillBundle("codex", "team/lint");
  ASSERT_TRUE(bundle) << bundle.error().Message();
  EXPECT_EQ(bundle->value.Files, (std::vector<SkillFileData>{{"own.md", "own", "", 0}}));

  // A linked skills directory is the user's own choice and is searched.
  Skill("dotfiles/skills/mine");
  fs::create_directories(home.path() / ".agents");
  if (!platform::testing::MakeLink(home.path() / "dotfiles/skills", home.path() / ".agents/skills")) {
    GTEST_SKIP() << platform::testing::kNoLinksReason;
  }
  // mine comes from the universal root and team/lint from the provider's, yet the keys are sorted
  // across both.
  EXPECT_EQ(Keys("codex"), (std::vector<std::string>{"mine", "team/lint"}));
}

TEST_F(LocalSkillsTest, PluginSkillsAndKeysThatClimbOut) {
  InstallClaudePlugins({"acme@m", "other@m"});
  Put("plugins/other@m/.claude-plugin/plugin.json", R"({"name": "other"})");
  // A plugin skill is named by its key, so the name given here must not show up, while the
  // description is still used.
  Skill("plugins/acme@m/skills/deploy", "ignored for plugins", "Deploys");
  Skill("plugins/other@m/skills/deploy", "other deploy");
  // Planted where the climbing keys would lead: inside and outside the plugin.
  Skill("plugins/acme@m/x", "inside the plugin, outside its skills root");
  Skill("secret", "outside every root");
  Skill("plugins/acme@m/skills/a/b");  // reachable through a/b only

  auto got = listRuntimeLocalSkills("claude");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->value.size(), 3u);
  // The prefix keeps the two deploy skills apart as acme:deploy and other:deploy, so neither hides
  // the other as equal keys in two roots would.
  EXPECT_EQ(got->value[0], (runtimeLocalSkillSummary{"acme:a/b", "acme:a/b", "", "~/plugins/acme@m/skills/a/b",
                                                      "claude", "plugin", "acme@m", true, 1}));
  EXPECT_EQ(got->value[1], (runtimeLocalSkillSummary{"acme:deploy", "acme:deploy", "Deploys",
                                                      "~/plugins/acme@m/skills/deploy", "claude", "plugin",
                                                      "acme@m", true, 1}));
  EXPECT_EQ(got->value[2].Key, "other:deploy");

  auto deploy = loadRuntimeLocalSkillBundle("claude", "acme:deploy");
  ASSERT_TRUE(deploy) << deploy.error().Message();
  EXPECT_EQ(deploy->value.Name, "acme:deploy");
  EXPECT_EQ(deploy->value.Description, "Deploys");
  EXPECT_EQ(deploy->value.SourcePath, "~/plugins/acme@m/skills/deploy");

  // Below the plugin's skills directory, a/../../x comes to ../x, the skill planted beside it, and
  // a/b/../.. comes to the directory itself; both are refused as keys. nobody:deploy is well
  // formed and so only not found. The length 28 on the key with a NUL keeps the part after the NUL
  // in the string.
  struct {
    std::string key;
    std::string want;
  } cases[] = {
      {"", "skill key is required"},
      {"  ", "skill key is required"},
      {"../x", "invalid skill key"},
      {"/etc", "invalid skill key"},
      {".", "invalid skill key"},
      {"acme:../x", "invalid skill key"},
      {"acme:" + Home() + "/secret", "invalid skill key"},
      {"acme:/etc", "invalid skill key"},
      {"acme:a/../../x", "invalid skill key"},
      {"acme:", "invalid skill key"},
      {"acme:a/b/../..", "invalid skill key"},
      {std::string("acme:deploy\0/../../../secret", 28), "invalid skill key"},
      {"nobody:deploy", "local skill not found"},
      {"acme:a/./b", "loaded acme:a/b"},
      {"other:deploy", "loaded other:deploy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(LoadError("claude", c.key), c.want);
  }
}

TEST(LocalSkillKeys, NormalizeAndRelativize) {
  // The path rules are passed in, so both styles are tested on every host. A .. that stays inside
  // is resolved (a/../b gives b), while a/../../b would come to ../b and is refused. A backslash
  // is an ordinary character under the Posix rules and a separator under the Windows ones, where
  // it comes out as a forward slash.
  struct {
    const platform::PathRules& rules;
    std::string key;
    std::string want;  // or the error
  } keys[] = {
      {platform::PosixPathRules(), " a/./b ", "a/b"},
      {platform::PosixPathRules(), "a//b/", "a/b"},
      {platform::PosixPathRules(), "a/../b", "b"},
      {platform::PosixPathRules(), "a/../../b", "invalid skill key"},
      {platform::PosixPathRules(), "/a", "invalid skill key"},
      {platform::PosixPathRules(), "a\\b", "a\\b"},
      {platform::PosixPathRules(), "", "skill key is required"},
      {platform::WindowsPathRules(), "a\\b/c", "a/b/c"},
      {platform::WindowsPathRules(), "C:/x", "invalid skill key"},
      {platform::WindowsPathRules(), "\\\\srv\\share\\x", "invalid skill key"},
      {platform::WindowsPathRules(), "..\\x", "invalid skill key"},
      {platform::WindowsPathRules(), "/etc", "invalid skill key"},
      {platform::WindowsPathRules(), "\\x", "invalid skill key"},
      {platform::WindowsPathRules(), "acme:a/./b", "acme:a/b"},
      {platform::WindowsPathRules(), "acme:a//b", "acme:a/b"},
      {platform::PosixPathRules(), "acme:a/./b", "acme:a/b"},
  };
  for (const auto& c : keys) {
    SCOPED_TRACE(c.key);
    auto got = normalizeLocalSkillKey(c.key, c.rules);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want);
  }

  using platform::TargetOS;
  // Only a whole path component counts as the home: /hx/a begins with the letters of /h but is not
  // below it. An empty home shortens nothing. Backslashes become forward slashes even for a path
  // outside the home and, unlike in keys, for Posix too.
  struct {
    TargetOS os;
    std::string home, path, want;
  } paths[] = {
      {TargetOS::Posix, "/h", "/h", "~"},
      {TargetOS::Posix, "/h", "/h/a/b", "~/a/b"},
      {TargetOS::Posix, "/h", "/hx/a", "/hx/a"},
      {TargetOS::Posix, "", "/h/a", "/h/a"},
      {TargetOS::Posix, "/h", "/h/a\\b", "~/a/b"},
      {TargetOS::Windows, "C:\\Users\\me", "C:\\Users\\me\\.codex\\skills\\x", "~/.codex/skills/x"},
      {TargetOS::Windows, "C:\\Users\\me", "C:\\Users\\me", "~"},
      {TargetOS::Windows, "C:\\Users\\me", "D:\\skills", "D:/skills"},
  };
  for (const auto& c : paths) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(relativizeHomePathFor(c.os, c.home, c.path), c.want);
  }

  // An empty name is ignored as well. The licence names match as a whole and in any letter case,
  // so licenses and LICENSE.rst below are kept.
  for (std::string_view name : {"", ".git", "LICENSE", "License.md", "license.TXT"}) {
    EXPECT_TRUE(isIgnoredLocalSkillEntry(name)) << name;
  }
  for (std::string_view name : {"licenses", "LICENSE.rst", "notes.md"}) {
    EXPECT_FALSE(isIgnoredLocalSkillEntry(name)) << name;
  }
}

}  // namespace
}  // namespace local_skills_test
}  // namespace kelm::daemon
