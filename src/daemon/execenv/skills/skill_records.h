#pragma once
// The skill records a task brings to its environment: the workspace skills
// the server assigns to the task's agent, and the agent program's own skills
// that the agent's settings switch off for tasks. Plain values; their JSON
// forms are in task_context.h, with the task context that carries them.

#include <string>
#include <vector>

namespace kelm::daemon::execenv {

// A further file of a workspace skill, its path relative to the skill's
// directory as the server sent it (not yet checked).
struct SkillFileContextForEnv {
  std::string Path;
  std::string Content;
  friend bool operator==(const SkillFileContextForEnv&, const SkillFileContextForEnv&) = default;
};

// A workspace skill: Content is the whole "SKILL.md" text, front matter
// included.
struct SkillContextForEnv {
  std::string Name;
  std::string Description;
  std::string Content;
  std::vector<SkillFileContextForEnv> Files;
  friend bool operator==(const SkillContextForEnv&, const SkillContextForEnv&) = default;
};

// A skill of the agent program that is disabled for tasks.
struct RuntimeSkillRefForEnv {
  // "plugin", "provider" (the program's own user skill folder) or
  // "universal" (~/.agents/skills); other values are ignored by the Codex
  // rule.
  std::string Root;
  // The skill's path below its root, "/"-separated; server-supplied, so it
  // is checked with cleanRuntimeSkillKey before any use.
  std::string Key;
  // Display name; may be empty.
  std::string Name;
  std::string Plugin;
  friend bool operator==(const RuntimeSkillRefForEnv&, const RuntimeSkillRefForEnv&) = default;
};

}  // namespace kelm::daemon::execenv
