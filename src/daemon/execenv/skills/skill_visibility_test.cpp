/*
 * Checks how workspace skills get their slugs and which of them the model is told about. The
 * tables go from the parts to the whole: name clean-up, collision suffixes over a list, the front
 * matter split, the flag read from that split, and then the filter that joins slugs and flag.
 * Hidden skills still take part in naming, which ties the filter's result to the whole list. A
 * separate test gives the flag reader very deep nesting and chained aliases under a time bound.
 */
#include "daemon/execenv/skills/skill_visibility.h"

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/execenv/skills/skill_frontmatter.h"
#include "support/local_checks.h"

namespace kelm::daemon::execenv {
namespace skill_visibility_test {
namespace {

using ::testing::ElementsAre;

// Skills with a name and nothing else; their empty content has no front matter, so none of them is
// hidden.
std::vector<SkillContextForEnv> named(std::initializer_list<const char*> names) {
  std::vector<SkillContextForEnv> out;
  for (const char* n : names) out.push_back({n, "", "", {}});
  return out;
}

TEST(SanitizeSkillName, Table) {
  // The literal with \xC3\xA9 is split before b because a hex escape takes in all hex digits that
  // follow, and b is one.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Review", "review"},
      {"  Code Review!! ", "code-review"},
      {"--a__b--", "a-b"},
      {"a\xC3\xA9" "b", "a-b"},            // a run of non-ASCII bytes is one "-"
      {"\xE6\x8A\x80\xE8\x83\xBD", "skill"},  // another script only
      {"!!!", "skill"},
      {"", "skill"},
      {"../../etc", "etc"},
      {"\xE2\x84\xAA" "ube", "kube"},  // KELVIN SIGN lower-cases to ASCII k
      {"v2.1", "v2-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeSkillName(c.in), c.want) << c.in;
}

TEST(ResolveSkillSlugs, CollisionsWithinTheTaskGetSuffixes) {
  // All three clean up to review. The second finds it used and takes candidate 1, review-kelm; the
  // third finds both used and takes candidate 2, review-kelm-2.
  EXPECT_THAT(resolveSkillSlugs(named({"Review", "review", "REVIEW!"})),
              ElementsAre("review", "review-kelm", "review-kelm-2"));
  // A later name equal to an earlier suffix takes the next free one.
  EXPECT_THAT(resolveSkillSlugs(named({"lint", "lint-kelm", "Lint"})),
              ElementsAre("lint", "lint-kelm", "lint-kelm-2"));
  // Names without a usable byte fall back to skill, and the fallback goes through the same
  // collision search.
  EXPECT_THAT(resolveSkillSlugs(named({"\xE6\x8A\x80", "\xE8\x83\xBD"})), ElementsAre("skill", "skill-kelm"));
  EXPECT_TRUE(resolveSkillSlugs({}).empty());
}

// The opening line must be exactly three dashes; the closing one may end in LF, CRLF or the end of
// the text. Four dashes, or text after the dashes, do not close the block. When no block is found,
// the body is the whole input and the front matter is empty.
TEST(FrontmatterParts, Table) {
  struct Case {
    const char* in;
    bool found;
    const char* fm;
    const char* body;
  } cases[] = {
      {"---\nname: a\n---\nbody", true, "name: a\n", "body"},
      {"---\r\nname: a\r\n---\r\nbody\r\n", true, "name: a\r\n", "body\r\n"},
      {"---\nname: a\n---", true, "name: a\n", ""},
      {"---\nname: a\n---\r", true, "name: a\n", ""},
      {"---\n---\nbody", true, "", "body"},
      {"---\na: 1\n----\nb: 2\n---\nbody", true, "a: 1\n----\nb: 2\n", "body"},
      {"---\na: 1\n--- x\n", false, "", "---\na: 1\n--- x\n"},
      {"---\na: 1\n---\rbody", false, "", "---\na: 1\n---\rbody"},
      {"---\nname: a\n", false, "", "---\nname: a\n"},
      {"--- \nname: a\n---\n", false, "", "--- \nname: a\n---\n"},
      {"text\n---\nname: a\n---\n", false, "", "text\n---\nname: a\n---\n"},
      {"---", false, "", "---"},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    FrontmatterSplit got = frontmatterParts(c.in);
    EXPECT_EQ(got.found, c.found) << c.in;
    EXPECT_EQ(got.frontmatter, c.fm) << c.in;
    EXPECT_EQ(got.body, c.body) << c.in;
  }
}

TEST(SkillDisablesModelInvocation, Table) {
  // The quoted " TRUE " counts because the text is trimmed and compared without case, while yes,
  // on and y do not, though yaml-cpp's own bool conversion accepts them. The last rows hold a
  // proper true, but the block around it does not decode to a mapping with unique text keys.
  struct Case {
    const char* content;
    bool hidden;
  } cases[] = {
      {"---\ndisable-model-invocation: true\n---\nbody", true},
      {"---\ndisable-model-invocation: TRUE\n---\n", true},
      {"---\r\ndisable-model-invocation: True\r\n---\r\n", true},
      {"---\ndisable-model-invocation: \" TRUE \"\n---\n", true},
      {"---\ndisable-model-invocation: 'tRuE'\n---\n", true},
      {"---\ndisable-model-invocation: !!bool true\n---\n", true},
      {"---\nname: x\ndisable-model-invocation: &on true\nother: *on\n---\n", true},
      {"---\ndisable-model-invocation: yes\n---\n", false},
      {"---\ndisable-model-invocation: on\n---\n", false},
      {"---\ndisable-model-invocation: y\n---\n", false},
      {"---\ndisable-model-invocation: 1\n---\n", false},
      {"---\ndisable-model-invocation: false\n---\n", false},
      {"---\ndisable-model-invocation: \"true-ish\"\n---\n", false},
      {"---\ndisable-model-invocation: [true]\n---\n", false},
      {"---\ndisable-model-invocation: {v: true}\n---\n", false},
      {"---\ndisable-model-invocation:\n---\n", false},
      {"---\ndisable-model-invocation: !!int true\n---\n", false},
      {"---\nname: x\n---\n", false},
      {"---\n   \n---\n", false},
      {"disable-model-invocation: true\n", false},  // no front matter
      {"---\ndisable-model-invocation: true\n", false},  // never closed
      {"---\n- disable-model-invocation: true\n---\n", false},  // not a mapping
      {"---\ndisable-model-invocation: true\n  bad: [indent\n---\n", false},  // broken YAML
      {"---\ndisable-model-invocation: true\ndisable-model-invocation: true\n---\n", false},  // duplicate key
      {"---\n[a]: 1\ndisable-model-invocation: true\n---\n", false},  // a key that is not text
  };
  for (const auto& c : cases) EXPECT_EQ(skillDisablesModelInvocation(c.content), c.hidden) << c.content;
}

// Front matter of hostile shape ends as "visible" quickly: deep nesting
// and an alias bomb are never expanded.
TEST(SkillDisablesModelInvocation, HostileFrontmatterStaysVisible) {
  // The nesting is deeper than yaml-cpp accepts, so the load throws and the skill stays visible
  // although the key after it says true.
  std::string deep = "---\na: " + std::string(100000, '[') + std::string(100000, ']') +
                     "\ndisable-model-invocation: true\n---\n";
  std::string bomb = "---\na: &a [x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'z'; ++c) {
    // For c = 'b' this writes "b: &b [*a, *a, …]" with nine aliases, so each level multiplies the
    // leaves by nine while the text grows by one line.
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 9; ++i) bomb += std::string(i ? ", *" : "*") + prev;
    bomb += "]\n";
    prev = c;
  }
  bomb += "disable-model-invocation: true\n---\n";
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(skillDisablesModelInvocation(deep));
  EXPECT_TRUE(skillDisablesModelInvocation(bomb));  // valid YAML: the key counts, the aliases are never walked
  // Walking the aliases would take forever (9^25 nodes): the bound only
  // tells that from a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, test::kHangGuard);
}

TEST(ModelVisibleSkills, HiddenSkillsLeaveSlugsOfTheWholeList) {
  std::vector<SkillContextForEnv> skills = {
      {"Lint", "d1", "---\ndisable-model-invocation: true\n---\n", {}},
      {"lint", "d2", "plain", {}},
      {"Docs", "d3", "---\ndisable-model-invocation: yes\n---\n", {}},
  };
  auto visible = modelVisibleSkills(skills);
  // Ends the test on a wrong count, since the lines below index both elements.
  ASSERT_EQ(visible.size(), 2u);
  EXPECT_EQ(visible[0].Name, "lint-kelm");  // the hidden first skill still holds "lint"
  EXPECT_EQ(visible[0].Description, "d2");
  EXPECT_EQ(visible[1].Name, "docs");
  EXPECT_TRUE(modelVisibleSkills({}).empty());
}

TEST(WorkspaceClaimsRuntimeSkill, ComparesSanitisedNames) {
  auto ws = named({"Code Review", "lint"});
  // Both sides are cleaned up before comparing: Code Review becomes code-review and LINT! becomes
  // lint.
  EXPECT_TRUE(workspaceClaimsRuntimeSkill("code-review", ws));
  EXPECT_TRUE(workspaceClaimsRuntimeSkill("LINT!", ws));
  EXPECT_FALSE(workspaceClaimsRuntimeSkill("fmt", ws));
  EXPECT_FALSE(workspaceClaimsRuntimeSkill("lint", {}));
}

}  // namespace
}  // namespace skill_visibility_test
}  // namespace kelm::daemon::execenv
