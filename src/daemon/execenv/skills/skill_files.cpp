/*
 * Turns a task's skills into directories an agent program can read. A lookup maps the provider to
 * a skills directory, and writeSkillFiles gives each skill its own free directory below the one it
 * is handed. hydrateCodexSkills empties a Codex home's skills directory and refills it through the
 * same writer. The manifest pointer is passed down to every directory and file creation there, so
 * a run that stops early still leaves a record of what it made.
 */
#include "daemon/execenv/skills/skill_files.h"

#include <set>
#include <utility>

#include "agent/registry.h"
#include "base/gofmt.h"
#include "cli/skills/skill_file.h"
#include "daemon/execenv/codex/codex_user_skills.h"
#include "daemon/execenv/skills/runtime_skill_policy.h"
#include "daemon/execenv/skills/skill_frontmatter.h"
#include "daemon/execenv/skills/skill_visibility.h"
#include "platform/path.h"
#include "platform/remove_all.h"

namespace kelm::daemon::execenv {

namespace {

struct ProviderSkillsDir {
  std::string_view provider;
  std::string_view dir;
  std::string_view subdir;  // empty: the skills live in dir itself
};

// Matched by exact provider id, first match wins. Two ids may share a directory, as qoder and
// qoderclicn do.
constexpr ProviderSkillsDir kProviderSkillsDirs[] = {
    {"claude", ".claude", "skills"},       {"codebuddy", ".codebuddy", "skills"},
    {"qwen", ".qwen", "skills"},           {"cursor", ".cursor", "skills"},
    {"copilot", ".github", "skills"},      {"opencode", ".opencode", "skills"},
    {"codearts", ".codeartsdoer", "skills"}, {"deveco", ".deveco", "skills"},
    {"pi", ".pi", "skills"},               {"daz", ".daz", "skills"},
    {"grok", ".grok", "skills"},           {"kimi", ".kimi", "skills"},
    {"kiro", ".kiro", "skills"},           {"mcode", ".minimax", "skills"},
    {"qoder", ".qoder", "skills"},         {"qoderclicn", ".qoder", "skills"},
    {"traecli", ".traecli", "skills"},     {"reasonix", ".reasonix", "skills"},
    {"antigravity", ".agents", "skills"},  {"openclaw", "skills", ""},
    {"qwenpaw", "skill_pool", ""},
};

}  // namespace

std::string skillsDirPath(const std::string& workDir, std::string_view provider) {
  // A built-in runtime that names no skills directory falls through to the table instead of
  // yielding workDir itself.
  if (auto [runtime, ok] = agent::BuiltinRuntimeByID(provider); ok && !runtime.SkillsDir.empty()) {
    return platform::JoinPath({workDir, runtime.SkillsDir});
  }
  for (const auto& entry : kProviderSkillsDirs) {
    if (entry.provider != provider) continue;
    if (entry.subdir.empty()) return platform::JoinPath({workDir, entry.dir});
    return platform::JoinPath({workDir, entry.dir, entry.subdir});
  }
  return platform::JoinPath({workDir, ".agent_context", "skills"});
}

Result<std::string> resolveSkillsDir(const std::string& workDir, std::string_view provider,
                                     sidecarManifest* manifest) {
  std::string dir = skillsDirPath(workDir, provider);
  if (auto st = recordMkdirAll(dir, 0755, manifest); !st) return Fail(st.error());
  return dir;
}

Status writeSkillFiles(const std::string& skillsDir, const std::vector<SkillContextForEnv>& skills,
                       sidecarManifest* manifest) {
  if (auto st = recordMkdirAll(skillsDir, 0755, manifest); !st) return Fail(Wrap(st.error(), "create skills dir"));
  // Slugs are worked out for the whole batch and read by index, so they must stay parallel to
  // skills.
  std::vector<std::string> slugs = resolveSkillSlugs(skills);
  for (size_t i = 0; i < skills.size(); ++i) {
    const SkillContextForEnv& skill = skills[i];
    auto choice = allocateCollisionFreeSkillDir(skillsDir, slugs[i]);
    if (!choice) return Fail(Wrapf(choice.error(), "allocate skill dir for {}", Quote(skill.Name)));
    // Created before the next skill is allocated, so that a later skill with the same candidate
    // finds it taken.
    if (auto st = recordMkdirAll(choice->dir, 0755, manifest); !st) return st;
    // Takes choice->slug, not slugs[i]: when "lint" is occupied the directory becomes "lint-kelm",
    // and the name in the file has to match it.
    std::string skillMD = ensureSkillFrontmatter(skill.Content, choice->slug, skill.Description);
    if (auto st = recordWriteFile(platform::JoinPath({choice->dir, "SKILL.md"}), skillMD, 0644, manifest); !st) {
      return st;
    }
    // Starts empty for each skill, so two skills may both carry "a/b.txt". Keys are cleaned paths:
    // "x.txt" and "./x.txt" collide here, where without a manifest the second could silently
    // replace the first.
    std::set<std::string> written;
    for (const SkillFileContextForEnv& file : skill.Files) {
      // Server-supplied: only a path that stays inside the skill's own
      // directory is written, and never over its SKILL.md.
      if (cli::IsReservedContentPath(file.Path) || !platform::IsLocalPath(file.Path)) continue;
      // "c/./d/../e.txt" becomes "c/e.txt", so no "d" directory is created for it.
      std::string rel = platform::CleanPath(file.Path);
      if (rel == ".") continue;  // names the skill directory itself
      std::string target = platform::JoinPath({choice->dir, rel});
      if (!written.insert(rel).second) return Fail(Errorf("write skill file {}: path given twice", target));
      if (auto st = recordMkdirAll(platform::DirPath(target), 0755, manifest); !st) return st;
      if (auto st = recordWriteFile(target, file.Content, 0644, manifest); !st) return st;
    }
  }
  return {};
}

Status hydrateCodexSkills(const std::string& codexHome, const std::vector<SkillContextForEnv>& skills,
                          const std::vector<RuntimeSkillRefForEnv>& disabled, const Logger& logger) {
  std::string skillsDir = platform::JoinPath({codexHome, "skills"});
  // Has to come before seeding and writing, which both fill this directory. A leftover "lint"
  // would otherwise push this run's skill to "lint-kelm".
  if (auto st = platform::RemoveAll(skillsDir); !st) return Fail(Wrap(st.error(), "clear codex skills dir"));
  if (auto st = seedUserCodexSkills(codexHome, skills, logger); !st) {
    logger.Warn("execenv: seed user codex skills failed", {{"error", st.error()}});
  }
  // writeSkillFiles creates its directory even for an empty list; skipping it leaves no "skills"
  // directory behind when nothing was seeded.
  if (!skills.empty()) {
    if (auto st = writeSkillFiles(skillsDir, skills, nullptr); !st) return st;
  }
  return ensureCodexDisabledSkillsConfig(platform::JoinPath({codexHome, "config.toml"}), codexHome, disabled, skills);
}

}  // namespace kelm::daemon::execenv
