#pragma once
// Workspace skills on disk: where each agent program looks for a task's
// project skills, one directory per skill named after its slug, and the
// skills of a task's Codex home.
//
// Each call works on the directories it is given; concurrent calls on
// different directories are safe. A manifest is filled by its caller's
// thread only (requires external synchronisation).

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "daemon/execenv/records/sidecar_manifest.h"
#include "daemon/execenv/skills/skill_records.h"

namespace kelm::daemon::execenv {

// The provider's skills directory inside workDir: a built-in runtime's own
// skills directory first (omp: ".omp/skills"), then the table of agent
// programs (claude: ".claude/skills", openclaw: "skills", qwenpaw:
// "skill_pool", …); any other provider, codex and hermes among them, gets
// ".agent_context/skills". Lexical only.
std::string skillsDirPath(const std::string& workDir, std::string_view provider);

// skillsDirPath with its missing directories created (0755) and recorded in
// manifest (none: not recorded). Errors: recordMkdirAll's, unchanged.
Result<std::string> resolveSkillsDir(const std::string& workDir, std::string_view provider,
                                     sidecarManifest* manifest);

// Writes skills into skillsDir, one directory per skill:
// - skillsDir is created (0755): "create skills dir: <cause>";
// - each skill gets the first free directory of its batch slug
//   (resolveSkillSlugs, allocateCollisionFreeSkillDir), so a directory the
//   user already has is never written into: "allocate skill dir for
//   \"<name>\": <cause>";
// - its "SKILL.md" (0644) is the content through ensureSkillFrontmatter
//   with the chosen directory name;
// - each extra file is written (0644, parents 0755) unless its path names
//   "SKILL.md" in any letter case, is absolute or empty, names the skill's
//   directory itself, or climbs out of it: those are skipped. Two extra files on the same
//   cleaned path fail with "write skill file <path>: path given twice".
// With a manifest every directory and file is created only where nothing
// exists and is recorded; without one, files may be replaced.
// The first error after the skills directory exists ends the writing and is
// returned unchanged; what was written stays (recorded when a manifest is
// used).
Status writeSkillFiles(const std::string& skillsDir, const std::vector<SkillContextForEnv>& skills,
                       sidecarManifest* manifest);

// Fills the "skills" directory of a task's Codex home afresh:
// 1. removes it with everything in it (links inside are removed, not
//    followed): "clear codex skills dir: <cause>";
// 2. seeds the user's own Codex skills (seedUserCodexSkills); a failure is
//    logged as the warning "execenv: seed user codex skills failed" {error};
// 3. writes the workspace skills with writeSkillFiles without a manifest
//    (a seeded skill keeps its directory; the workspace skill takes the next
//    free name); its error is returned unchanged;
// 4. returns ensureCodexDisabledSkillsConfig on codexHome's "config.toml".
Status hydrateCodexSkills(const std::string& codexHome, const std::vector<SkillContextForEnv>& skills,
                          const std::vector<RuntimeSkillRefForEnv>& disabled, const Logger& logger);

}  // namespace kelm::daemon::execenv
