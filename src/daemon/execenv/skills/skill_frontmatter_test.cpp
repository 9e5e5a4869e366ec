/*
 * Checks that rewriting a SKILL.md text gives its front matter the wanted name, along with the
 * quoting and name-reading helpers. Where editing a line is enough, the expected text is compared
 * byte for byte; where the block is rebuilt from its YAML tree, the result is parsed back, since
 * the layout then belongs to the writer. frontmatterNameIs is the check in those tests and has a
 * table of its own at the end. One test feeds chained aliases and bounds both the time and the
 * output size.
 */
#include "daemon/execenv/skills/skill_frontmatter.h"

#include <yaml-cpp/yaml.h>

#include <chrono>

#include <gtest/gtest.h>

namespace kelm::daemon::execenv {
namespace skill_frontmatter_test {
namespace {

// The block of a rewritten SKILL.md as YAML, for checks that do not depend
// on the writer's layout.
YAML::Node blockOf(const std::string& content) {
  // EXPECT_TRUE does not end the helper: with no block found the load still runs, on the empty
  // front matter such a split carries.
  FrontmatterSplit split = frontmatterParts(content);
  EXPECT_TRUE(split.found) << content;
  return YAML::Load(std::string(split.frontmatter));
}

TEST(EnsureSkillFrontmatter, ExactRewrites) {
  // The description is used when a block is synthesised; a block that is kept keeps its own, so
  // the row passing "d" over "description: x" still wants x. A blank description leaves the key
  // out.
  struct Case {
    const char* what;
    std::string content, name, description, want;
  } cases[] = {
      {"no block: synthesised, description on one quoted line", "Use it.\n", "lint", "Checks\nthe \"code\"",
       "---\nname: lint\ndescription: \"Checks the \\\"code\\\"\"\n---\n\nUse it.\n"},
      {"no block, blank description", "Body", "lint", "  \n", "---\nname: lint\n---\n\nBody"},
      {"name line replaced, the rest kept", "---\nname: other\ndescription: x\n---\nbody\n", "lint", "d",
       "---\nname: lint\ndescription: x\n---\nbody\n"},
      {"comments and blank lines after the entry stay",
       "---\n# head\nname: other # old\n\n# about the next\ndescription: x\n---\nbody", "lint", "",
       "---\n# head\nname: lint\n\n# about the next\ndescription: x\n---\nbody"},
      {"the CR stays on a replaced line", "---\r\nname: other\r\ndescription: x\r\n---\r\nbody", "lint", "",
       "---\r\nname: lint\r\ndescription: x\r\n---\r\nbody"},
      {"a block-scalar name is replaced whole", "---\nname: |\n  first\n  second\ndescription: x\n---\n", "lint", "",
       "---\nname: lint\ndescription: x\n---\n"},
      {"a last entry runs to the block's end", "---\ndescription: x\nname: >-\n  a\n  b\n---\nbody", "lint", "",
       "---\ndescription: x\nname: lint\n---\nbody"},
      {"no name key: inserted after the opening line", "---\ndescription: x\n---\nbody", "lint", "",
       "---\nname: lint\ndescription: x\n---\nbody"},
      {"inserted line ends in LF after a CRLF opening line", "---\r\ndescription: x\r\n---\r\nbody", "lint", "",
       "---\r\nname: lint\ndescription: x\r\n---\r\nbody"},
      {"invalid YAML with a name line: synthesised in front of the body", "---\nname: [broken\n---\nbody", "lint",
       "d", "---\nname: lint\ndescription: \"d\"\n---\n\nbody"},
      {"invalid YAML with a quoted name key", "---\n'name': {broken\r\n---\nbody", "lint", "",
       "---\nname: lint\n---\n\nbody"},
      {"invalid YAML without a name line: inserted", "---\nfoo: [broken\n---\nbody", "lint", "",
       "---\nname: lint\nfoo: [broken\n---\nbody"},
      {"no closing line: synthesised in front of everything", "---\nname: x\nbody", "lint", "",
       "---\nname: lint\n---\n\n---\nname: x\nbody"},
      {"a name line after the first \\n--- does not count", "---\n- a\n---\nname: x\n", "lint", "",
       "---\nname: lint\n- a\n---\nname: x\n"},
      {"repeated keys are invalid YAML: synthesised", "---\nname: a\nname: b\n---\nbody", "lint", "",
       "---\nname: lint\n---\n\nbody"},
      {"blank block: inserted", "---\n\n---\nbody", "lint", "", "---\nname: lint\n\n---\nbody"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ensureSkillFrontmatter(c.content, c.name, c.description), c.want) << c.what;
  }
}

TEST(EnsureSkillFrontmatter, TreeEditsWhenTheTextEditCannot) {
  // A flow mapping has the next key on the name's own line.
  std::string flow = ensureSkillFrontmatter("---\n{name: other, description: x}\n---\nbody", "lint", "");
  EXPECT_TRUE(frontmatterNameIs(flow, "lint")) << flow;
  EXPECT_EQ(blockOf(flow)["description"].as<std::string>(), "x");
  // The body is not part of the tree, so it must come back unchanged even when the block is
  // written anew.
  EXPECT_EQ(frontmatterParts(flow).body, "body");

  // Replacing the anchored line would leave the alias dangling: the tree
  // edit renames and the aliased places keep the old value.
  std::string anchored =
      ensureSkillFrontmatter("---\nname: &n other\nalias: *n\nlist: [*n, y]\n---\nbody", "lint", "");
  EXPECT_TRUE(frontmatterNameIs(anchored, "lint")) << anchored;
  YAML::Node block = blockOf(anchored);
  // Both aliases stood for the anchored name, so a rename that wrote through the shared node would
  // turn them into lint as well.
  EXPECT_EQ(block["alias"].as<std::string>(), "other");
  EXPECT_EQ(block["list"][0].as<std::string>(), "other");
  EXPECT_EQ(block["list"][1].as<std::string>(), "y");

  // A name that plain YAML reads as a number is written as text.
  std::string numeric = ensureSkillFrontmatter("---\nname: other\n---\n", "123", "");
  // frontmatterNameIs refuses a plain 123, so this passes only if the name was written in a form
  // that reads as text.
  EXPECT_TRUE(frontmatterNameIs(numeric, "123")) << numeric;
}

TEST(EnsureSkillFrontmatter, AliasBombFinishesQuickly) {
  // 9^25 leaves if expanded; the anchored name forces the tree edit.
  std::string bomb = "---\nname: &n x\na: &a [*n, *n, *n, *n, *n, *n, *n, *n, *n]\n";
  char prev = 'a';
  // Each round adds a list of nine aliases to the one before: a has 9 leaves, b 81, c 729. At c =
  // 'n' the anchor n is defined again; an alias means the latest definition before it, so a's list
  // still refers to the name and o's to the new list.
  for (char c = 'b'; c <= 'z'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 9; ++i) bomb += std::string(i ? ", *" : "*") + prev;
    bomb += "]\n";
    prev = c;
  }
  bomb += "---\nbody";
  auto start = std::chrono::steady_clock::now();
  std::string out = ensureSkillFrontmatter(bomb, "lint", "");
  // The clock is read after the call has returned, so this reports a slow rewrite but does not
  // interrupt one that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(frontmatterNameIs(out, "lint"));
  EXPECT_LT(out.size(), 4 * bomb.size());  // written back with aliases, not expanded
}

TEST(YamlEscapeInline, OneQuotedLine) {
  // CR LF counts as one break and gives one space, and a lone CR or LF gives one each, hence three
  // spaces.
  EXPECT_EQ(yamlEscapeInline("a\r\nb\rc\nd"), "\"a b c d\"");
  EXPECT_EQ(yamlEscapeInline("back\\slash \"q\""), "\"back\\\\slash \\\"q\\\"\"");
  // An empty value keeps its quotes; with nothing after the colon YAML would read null, not text.
  EXPECT_EQ(yamlEscapeInline(""), "\"\"");
  // What it writes reads back as the one-line text.
  EXPECT_EQ(YAML::Load("d: " + yamlEscapeInline("x\\\"y\nz"))["d"].as<std::string>(), "x\\\"y z");
}

// The name must be a text scalar in a closed block that is a mapping, and must match in full, so
// lint-kelm and [lint] are both refused.
TEST(FrontmatterNameIs, Table) {
  struct Case {
    const char* content;
    bool want;
  } cases[] = {
      {"---\nname: lint\n---\n", true},       {"---\nname: 'lint'\n---\nx", true},
      {"---\nname: \"lint\"\r\n---\r\n", true}, {"---\nname: lint-kelm\n---\n", false},
      {"---\nname: [lint]\n---\n", false},    {"---\nname: lint\n", false},
      {"name: lint\n", false},                 {"---\n- lint\n---\n", false},
      {"---\nother: lint\n---\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(frontmatterNameIs(c.content, "lint"), c.want) << c.content;
  EXPECT_FALSE(frontmatterNameIs("---\nname: 123\n---\n", "123"));  // a number, not text
  EXPECT_TRUE(frontmatterNameIs("---\nname: '123'\n---\n", "123"));
  EXPECT_FALSE(frontmatterNameIs("---\nname: true\n---\n", "true"));
}

}  // namespace
}  // namespace skill_frontmatter_test
}  // namespace kelm::daemon::execenv
