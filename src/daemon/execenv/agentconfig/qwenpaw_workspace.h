#pragma once
// The QwenPaw agent program's task workspace ("qwenpaw-workspace" in the
// environment root) with the task's workspace skills.

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "daemon/execenv/skills/skill_records.h"

namespace kelm::daemon::execenv {

inline constexpr std::string_view kQwenpawWorkspaceDir = "qwenpaw-workspace";

// Creates dir (0700, with parents) and rebuilds the daemon's entries in it:
// "skills" and "skill.json" are removed (never following a link) and, when
// there are skills, written anew: skills/<slug>/SKILL.md (front matter
// ensured) plus each further file (directories 0755, files 0644; a path
// that climbs out of its skill directory is skipped, an absolute one is
// taken as relative to it), and the manifest "skill.json" (sorted keys,
// two-space indent, one UTC timestamp in whole seconds from clock).
// Anything else in dir is left alone. The first failure is returned,
// nothing rolled back: "create qwenpaw workspace dir: %w", "remove existing
// skills dir: %w", "remove existing manifest: %w", "create qwenpaw skills
// dir: %w", "create skill dir for %q: %w", "write SKILL.md for %q: %w",
// "create dir for skill file %q: %w", "write skill file %q: %w", "marshal
// skill manifest: %w", "write skill manifest: %w".
// Not safe for concurrent use on the same dir.
Status prepareQwenpawWorkspace(const std::string& dir, const std::vector<SkillContextForEnv>& skills,
                               const Logger& logger, Clock& clock = RealClock());

}  // namespace kelm::daemon::execenv
