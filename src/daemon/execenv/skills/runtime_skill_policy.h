#pragma once
// Switching off, for one task, the agent program's own skills that the
// agent's settings disable: a settings file for Claude in the environment
// root, and "[[skills.config]]" entries appended to the task's Codex
// configuration. A disabled skill is left alone when a workspace skill of
// the same sanitised name takes its place.
//
// The functions are safe for concurrent use on different roots and files.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "daemon/execenv/skills/skill_records.h"

namespace kelm::daemon::execenv {

inline constexpr std::string_view kClaudeRuntimeSkillSettingsFile = "claude-runtime-skill-settings.json";

// A disabled skill's key (server-supplied) as a "/"-separated path that
// stays below the skill root, or none when it is unusable: empty or blank,
// ".", "..", climbing out ("a/../../x"), absolute, or carrying a volume
// name. The key is cleaned with the Windows path rules on every system, so
// "\" separates too and the same keys are refused everywhere; on POSIX a
// key that begins with a separator also counts as absolute.
std::optional<std::string> cleanRuntimeSkillKey(std::string_view key);

// Writes root/"claude-runtime-skill-settings.json" (compact JSON, mode
// 0600, replacing any earlier file atomically) that turns each disabled
// skill off and denies its use, and returns its path:
//   {"permissions":{"deny":["Skill(X)","Skill(X *)",…]},"skillOverrides":{name:"off",…}}
// X is the skill's name for every root but "plugin", whose skills get no
// override and are denied by their cleaned key. The name is the trimmed
// Name, else the key's last element. Skills with an unusable key, or
// claimed by a workspace skill, are skipped; rules are not repeated.
// When nothing qualifies (or the list is empty) the file is removed (a
// missing file is fine) and "" is returned.
// Errors: the removal's or the write's, unchanged.
Result<std::string> prepareClaudeSkillSettings(const std::string& root,
                                               const std::vector<RuntimeSkillRefForEnv>& disabled,
                                               const std::vector<SkillContextForEnv>& workspaceSkills);

// The entry appended to config.toml for one disabled skill file:
// "\n[[skills.config]]\npath = \"<path>\"\nenabled = false\n", the path as
// a TOML basic string.
std::string codexDisabledSkillEntry(std::string_view path);

// Appends one entry per disabled skill file to configPath:
//   root "provider":  <codexHome>/skills/<key>/SKILL.md, unless a workspace
//                     skill claims the key's first element (it occupies that
//                     directory of the task's Codex home);
//   root "universal": <home>/.agents/skills/<key>/SKILL.md, the user's home
//                     looked up once, at the first such skill;
//   any other root, or an unusable key: skipped.
// Paths use "/" and each is appended once. With nothing to append the file
// is not opened at all; otherwise it is opened for appending (created 0600,
// a link at configPath refused).
// Errors: "resolve user home for disabled Codex skills: <cause>"; the open's
// or the write's PathError, unchanged.
Status ensureCodexDisabledSkillsConfig(const std::string& configPath, const std::string& codexHome,
                                       const std::vector<RuntimeSkillRefForEnv>& disabled,
                                       const std::vector<SkillContextForEnv>& workspaceSkills);

}  // namespace kelm::daemon::execenv
