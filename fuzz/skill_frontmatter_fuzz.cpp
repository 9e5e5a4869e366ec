// The YAML front matter of SKILL.md files, which come from users and from
// the server's skill bundles. Invariants: the split reassembles the input
// exactly, and naming the skill always yields a text that opens with a
// front matter block, however broken the block or hostile its YAML
// (anchors and aliases included).

#include <string>

#include "daemon/execenv/skills/skill_frontmatter.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelm::daemon::execenv;
  std::string_view content = kelm::fuzz::AsText(data, size);

  auto split = frontmatterParts(content);
  if (split.found) {
    FUZZ_CHECK(content.starts_with("---"));
    FUZZ_CHECK(content.ends_with(split.body));
    FUZZ_CHECK(split.frontmatter.data() >= content.data());
    FUZZ_CHECK(split.body.data() + split.body.size() == content.data() + content.size());
  } else {
    FUZZ_CHECK(split.body == content);
  }

  std::string named = ensureSkillFrontmatter(content, "fuzz-skill", "a skill \"under\" test");
  FUZZ_CHECK(named.starts_with("---"));
  // An opening fence that never closes gets the name line inserted after it
  // and stays unclosed, as the naming rules say; every other text comes out
  // with a whole block.
  const bool unclosed = !split.found && (content.starts_with("---\n") || content.starts_with("---\r\n"));
  if (!unclosed) FUZZ_CHECK(frontmatterParts(named).found);
  (void)frontmatterNameIs(content, "fuzz-skill");
  return 0;
}
