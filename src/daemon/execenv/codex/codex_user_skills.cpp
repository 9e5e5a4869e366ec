/*
 * Prepares the skills side of a task's Codex home: one part drops "[[skills.config]]" entries from
 * a config.toml, the other links the user's shared skill directories into the task's "skills"
 * directory. The two parts do not depend on each other. Workspace skills take precedence over user
 * skills of the same sanitized name, and trouble with a single user skill is logged rather than
 * returned.
 */
#include "daemon/execenv/codex/codex_user_skills.h"

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "daemon/execenv/codex/codex_home.h"
#include "daemon/execenv/codex/codex_managed_block.h"
#include "daemon/execenv/worktree/file_links.h"
#include "daemon/execenv/skills/skill_visibility.h"
#include "daemon/runtime/canonical_path.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/real_path.h"
#include "platform/remove_all.h"

namespace kelm::daemon::execenv {

namespace {
constexpr std::string_view kSkillsConfigHeader = "[[skills.config]]";
}  // namespace

std::string stripSkillsConfigEntries(std::string_view text) {
  // Returns the text byte for byte; the code below rewrites trailing line feeds, which would make
  // the caller write a file that has no such entry.
  if (text.find(kSkillsConfigHeader) == std::string_view::npos) return std::string(text);
  std::vector<std::string_view> kept;
  bool skipping = false;
  for (std::string_view line : splitLines(text)) {
    if (TrimSpace(line).starts_with('[')) {
      // Decided afresh at each line starting with "[", so consecutive entries all go. From "a =
      // 1", "[[skills.config]]", "x = 2", "[b]", the lines "a = 1" and "[b]" remain.
      skipping = TrimSpace(line) == kSkillsConfigHeader;
      if (!skipping) kept.push_back(line);
      continue;
    }
    if (!skipping) kept.push_back(line);
  }
  std::string out = joinLines(kept);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  out += '\n';
  if (TrimSpace(out).empty()) return std::string();
  return out;
}

Status sanitizeCopiedCodexConfig(const std::string& path) {
  auto data = platform::ReadFile(path, kCodexConfigReadLimit);
  if (!data) {
    // A missing config is success: there is nothing to strip.
    if (platform::IsNotExist(data.error())) return {};
    return Fail(Wrap(data.error(), "read config.toml"));
  }
  std::string stripped = stripSkillsConfigEntries(*data);
  if (stripped == *data) return {};
  return writeCodexConfig(path, stripped);
}

Status seedUserCodexSkills(const std::string& codexHome, const std::vector<SkillContextForEnv>& workspaceSkills,
                           const Logger& logger) {
  const std::string sharedSkills = platform::JoinPath({resolveSharedCodexHome(), "skills"});
  auto info = platform::Stat(sharedSkills);
  if (!info) {
    if (platform::IsNotExist(info.error())) return {};
    return Fail(Wrap(info.error(), "stat shared skills dir"));
  }
  if (!info->IsDir()) return {};

  std::set<std::string> taken;
  // Both sides are compared in sanitized form, so names that differ only in what sanitizing
  // changes still collide.
  for (const SkillContextForEnv& skill : workspaceSkills) taken.insert(sanitizeSkillName(skill.Name));

  auto names = platform::ReadDirNames(sharedSkills);
  if (!names) return Fail(Wrap(names.error(), "read shared skills dir"));
  // Sorted so that links and log records come in the same order on each run.
  std::sort(names->begin(), names->end());

  const std::string taskSkills = platform::JoinPath({codexHome, "skills"});
  for (const std::string& name : *names) {
    if (name.empty() || name.starts_with('.')) continue;
    if (taken.contains(sanitizeSkillName(name))) {
      logger.Info("execenv: codex user-skill yields to workspace skill", {{"name", name}});
      continue;
    }
    // Linking to the final target keeps the task's link valid even when the
    // user's entry is itself a relative link, which would dangle from the
    // task's home.
    // Windows gives the final path in its extended-length form ("\\?\C:\x"),
    // which a junction's target cannot carry: the plain form is linked.
    auto target = platform::HostLinkFileSystem().FinalPath(platform::JoinPath({sharedSkills, name}));
    if (!target) {
      logger.Warn("execenv: codex user-skill resolve failed", {{"name", name}, {"error", target.error()}});
      continue;
    }
    *target = trimExtendedLengthPrefix(*target);
    // Entries that do not resolve to a directory, such as loose files, are passed over without a
    // log record.
    auto targetInfo = platform::Stat(*target);
    if (!targetInfo || !targetInfo->IsDir()) continue;
    // Created inside the loop, so no directory appears unless there is a skill to link. Failure
    // here ends the function, unlike the per-skill failures around it, because every later link
    // needs this directory.
    if (auto st = platform::MkdirAll(taskSkills, 0755); !st) {
      return Fail(Wrapf(st.error(), "create codex skills dir {}", taskSkills));
    }
    const std::string dst = platform::JoinPath({taskSkills, name});
    // Clears what an earlier run left under this name before linking again.
    if (auto st = platform::RemoveAll(dst); !st) {
      logger.Warn("execenv: codex user-skill clean dst failed", {{"name", name}, {"error", st.error()}});
      continue;
    }
    if (auto st = createDirLink(*target, dst); !st) {
      logger.Warn("execenv: codex user-skill link failed", {{"name", name}, {"error", st.error()}});
    }
  }
  // Success does not mean that every skill was linked; the skipped ones show only in the log.
  return {};
}

}  // namespace kelm::daemon::execenv
