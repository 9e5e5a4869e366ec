#pragma once
// The YAML front matter block that opens a skill's "SKILL.md".
//
// Pure functions, safe for concurrent use.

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

}  // namespace kelm::daemon::execenv
