#pragma once
// Names and visibility of a task's workspace skills: the slug each skill's
// directory and brief entry get, which skills the model is told about, and
// whether a workspace skill takes the place of a disabled skill of the agent
// program.
//
// Pure functions, safe for concurrent use.

#include <string>
#include <string_view>
#include <vector>

#include "daemon/execenv/skills/skill_records.h"

namespace kelm::daemon::execenv {

// A skill name as a directory name: lower-cased (Unicode), trimmed, every run
// of characters outside a-z and 0-9 replaced by one "-", "-" trimmed from
// both ends; "skill" when nothing is left. No length limit. The result is
// always a safe single path element.
std::string sanitizeSkillName(std::string_view name);

// One slug per skill, in order: sanitizeSkillName of its name, or, when an
// earlier skill of the list took that, the first free skillSlugCandidate of
// it (base-kelm, base-kelm-2, …). Depends only on the names and their
// order, so every caller gets the same slugs for the same list.
std::vector<std::string> resolveSkillSlugs(const std::vector<SkillContextForEnv>& skills);

// True when the front matter of a "SKILL.md" text sets
// disable-model-invocation: the value is a scalar whose text, trimmed,
// equals "true" in any letter case (plain true/True/TRUE, or quoted text).
// Anything else keeps the skill visible: no or blank front matter, YAML that
// does not decode to a mapping with unique keys, a missing key, "yes", "1",
// a sequence or mapping, or a scalar tagged as another type.
bool skillDisablesModelInvocation(std::string_view content);

// The skills the model may see, in order, each renamed to its slug (the
// slugs of the whole list, so they match the written directories).
std::vector<SkillContextForEnv> modelVisibleSkills(const std::vector<SkillContextForEnv>& skills);

// True when a workspace skill has the same sanitised name as name.
bool workspaceClaimsRuntimeSkill(std::string_view name, const std::vector<SkillContextForEnv>& skills);

}  // namespace kelm::daemon::execenv
