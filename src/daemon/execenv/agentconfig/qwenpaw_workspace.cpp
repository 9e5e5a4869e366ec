/*
 * Rebuilds the skills directory and its manifest inside an agent workspace on each call. Old
 * entries are removed first, then each skill is written under its slug, and the manifest is built
 * last from the same slugs. A failure among the skill files therefore leaves no manifest, neither
 * the old one nor a new one.
 */
#include "daemon/execenv/agentconfig/qwenpaw_workspace.h"

#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/json.h"
#include "daemon/execenv/skills/skill_frontmatter.h"
#include "daemon/execenv/skills/skill_visibility.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/remove_all.h"

namespace kelm::daemon::execenv {

namespace {

// Where a further file of a skill goes, or none when its path climbs out of
// the skill directory. The join is lexical, so an absolute path is taken as
// relative to the skill directory rather than replacing it.
std::optional<std::string> skillFileTarget(const std::string& skillDir, std::string_view rel) {
  std::string target = platform::JoinPath({skillDir, rel});
  // The separator in the prefix matters: from skills/code-review, the path "../code-review-kelm/f"
  // joins to skills/code-review-kelm/f, which starts with the directory's name but lies outside
  // it. A path that resolves to the skill directory itself is refused as well.
  if (!target.starts_with(skillDir + platform::kPathSeparator)) return std::nullopt;
  return target;
}

}  // namespace

Status prepareQwenpawWorkspace(const std::string& dir, const std::vector<SkillContextForEnv>& skills,
                               const Logger& logger, Clock& clock) {
  if (auto st = platform::MkdirAll(dir, 0700); !st) return Fail(Wrap(st.error(), "create qwenpaw workspace dir"));
  const std::string skillsDir = platform::JoinPath({dir, "skills"});
  // Both removals come before the check for an empty list, so a call without skills still clears
  // what an earlier one wrote.
  if (auto st = platform::RemoveAll(skillsDir); !st) return Fail(Wrap(st.error(), "remove existing skills dir"));
  const std::string manifestPath = platform::JoinPath({dir, "skill.json"});
  if (auto st = platform::RemoveAll(manifestPath); !st) return Fail(Wrap(st.error(), "remove existing manifest"));
  if (skills.empty()) return {};
  if (auto st = platform::MkdirAll(skillsDir, 0755); !st) return Fail(Wrap(st.error(), "create qwenpaw skills dir"));

  // slugs[i] belongs to skills[i]; the loop and the manifest both rely on this list.
  const std::vector<std::string> slugs = resolveSkillSlugs(skills);
  for (size_t i = 0; i < skills.size(); ++i) {
    const SkillContextForEnv& skill = skills[i];
    const std::string skillDir = platform::JoinPath({skillsDir, slugs[i]});
    if (auto st = platform::MkdirAll(skillDir, 0755); !st) {
      return Fail(Wrapf(st.error(), "create skill dir for {}", Quote(skill.Name)));
    }
    std::string main = ensureSkillFrontmatter(skill.Content, slugs[i], skill.Description);
    if (auto st = platform::WriteFile(platform::JoinPath({skillDir, "SKILL.md"}), main, 0644); !st) {
      return Fail(Wrapf(st.error(), "write SKILL.md for {}", Quote(skill.Name)));
    }
    // Written after SKILL.md, so a further file with that same path replaces the generated text.
    for (const SkillFileContextForEnv& file : skill.Files) {
      auto target = skillFileTarget(skillDir, file.Path);
      if (!target) continue;
      if (auto st = platform::MkdirAll(platform::DirPath(*target), 0755); !st) {
        return Fail(Wrapf(st.error(), "create dir for skill file {}", Quote(file.Path)));
      }
      if (auto st = platform::WriteFile(*target, file.Content, 0644); !st) {
        return Fail(Wrapf(st.error(), "write skill file {}", Quote(file.Path)));
      }
    }
  }

  // One timestamp for the whole manifest, whole seconds in UTC.
  const std::string stamp =
      FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(clock.Now()));
  // The default JSON object type sorts its keys, so entries appear by slug and not in the order of
  // skills.
  nlohmann::json entries = nlohmann::json::object();
  for (const std::string& slug : slugs) {
    // A braced list becomes an object when each element is a pair starting with a string. {"all"}
    // holds a single string and so becomes an array.
    entries[slug] = {{"channels", {"all"}},
                     {"enabled", true},
                     {"metadata",
                      {{"description", ""},
                       {"name", slug},
                       {"protected", false},
                       {"source", "customized"},
                       {"updated_at", stamp}}},
                     {"source", "customized"},
                     {"updated_at", stamp}};
  }
  nlohmann::json manifest = {
      {"schema_version", "workspace-skill-manifest.v1"}, {"skills", entries}, {"version", 0}};
  auto text = MarshalJSON(manifest, JSONOptions{.indent = 2});
  if (!text) return Fail(Wrap(text.error(), "marshal skill manifest"));
  if (auto st = platform::WriteFile(manifestPath, *text, 0644); !st) {
    return Fail(Wrap(st.error(), "write skill manifest"));
  }
  logger.Info("qwenpaw workspace prepared",
              {{"workspace", dir}, {"skills", static_cast<int64_t>(skills.size())}});
  return {};
}

}  // namespace kelm::daemon::execenv
