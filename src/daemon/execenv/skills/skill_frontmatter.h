#pragma once
// The YAML front matter block that opens a skill's "SKILL.md".
//
// Pure functions, safe for concurrent use.

#include <string>
#include <string_view>

namespace kelm::daemon::execenv {

struct FrontmatterSplit {
  // The bytes between the opening fence line and the closing one: every
  // line of the block with its own line end ("" for an empty block).
  std::string_view frontmatter;
  // Everything after the closing fence line and its line end; the whole
  // text when no block was found.
  std::string_view body;
  bool found = false;
};

// Splits content into front matter and body. A block is found only when
// content begins with "---" followed by "\n" or "\r\n", and a later line is
// exactly "---", followed by the end of the text, "\n", "\r\n", or a lone
// "\r" at the very end ("----" or "--- x" do not close). When found,
// content == opening line + frontmatter + closing line + body. The views
// point into content.
FrontmatterSplit frontmatterParts(std::string_view content);

// content with a front matter block whose "name" is name, so that the agent
// program lists the skill under its directory's name:
// 1. No opening "---" line: a block is synthesised in front of content
//    (synthesizeFrontmatter).
// 2. A block that parses as a YAML mapping with unique top-level keys:
//    a. with a top-level "name": its lines are replaced by "name: <name>" in
//       the text (comments and layout elsewhere kept; a final "\r" of the
//       last replaced line kept), accepted only when the result reads back
//       with that name;
//    b. failing that, the YAML tree is edited and written back: only the
//       mapping's "name" slot is rebound, so places that aliased the old
//       value keep it. yaml-cpp shares an aliased node instead of copying
//       it, so an alias bomb is never expanded (no copy, no node budget
//       needed) and the writer emits anchors and aliases again;
//    c. failing both, a block is synthesised in front of the body and the
//       old block is dropped;
//    d. without "name", "name: <name>\n" is inserted after the opening line.
// 3. A missing, blank, invalid or non-mapping block (repeated keys count as
//    invalid): synthesised in front of
//    the body (the whole content without a closing line) when a line before
//    the first "\n---" starts with name:, "name": or 'name':; otherwise the
//    name line is inserted after the opening line.
// name is expected to be a skill directory name (sanitizeSkillName and
// suffixes), which needs no quoting.
std::string ensureSkillFrontmatter(std::string_view content, std::string_view name, std::string_view description);

// "---\nname: <name>\n" ["description: " yamlEscapeInline(description) "\n"
// when description is not blank] "---\n\n" followed by body.
std::string synthesizeFrontmatter(std::string_view body, std::string_view name, std::string_view description);

// Line breaks ("\r\n", "\n", "\r") become spaces, "\" and "\"" are escaped,
// and the text is wrapped in double quotes: a one-line YAML scalar.
std::string yamlEscapeInline(std::string_view text);

// True when content's block parses as a YAML mapping with unique top-level
// keys whose "name" is a string scalar equal to name.
bool frontmatterNameIs(std::string_view content, std::string_view name);

}  // namespace kelm::daemon::execenv
