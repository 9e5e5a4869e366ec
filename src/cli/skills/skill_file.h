#pragma once
// Rules for the files of a skill: its "SKILL.md" front matter, which files are
// binary by name, and which path is the skill body itself.

#include <string>
#include <string_view>

#include "platform/path_rules.h"

namespace kelm::cli {

struct SkillFrontmatter {
  std::string name;
  std::string description;
};

// Reads name and description from the YAML block that opens a "SKILL.md"
// text. Anything unreadable (no block, malformed YAML, a block that is not a
// mapping) gives two empty texts.
SkillFrontmatter ParseSkillFrontmatter(std::string_view text);

// True when the file's extension (from the last "." of its last element, "/"
// and "\" both ending elements) names a binary format.
bool IsLikelyBinaryFilePath(std::string_view path);

// True when the path, cleaned, names the skill body "SKILL.md" (letter case
// ignored).
bool IsReservedContentPath(std::string_view path, const platform::PathRules& rules = platform::HostPathRules());

}  // namespace kelm::cli
