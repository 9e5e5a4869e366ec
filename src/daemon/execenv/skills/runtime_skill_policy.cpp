/*
 * Turns a list of disabled skills into settings for two agent programs. Both builders first pass
 * each key through cleanRuntimeSkillKey and skip the skill when nothing comes back, then ask
 * whether a workspace skill claims it, which the Codex side does for "provider" skills only.
 * Results gather in memory without repeats, and the file is touched last: replaced or removed as a
 * whole for Claude, appended to for Codex.
 */
#include "daemon/execenv/skills/runtime_skill_policy.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "daemon/execenv/skills/skill_visibility.h"
#include "daemon/execenv/toml/toml_writer.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/win_path.h"

namespace kelm::daemon::execenv {

namespace {

// A missing file counts as removed; other failures go back to the caller.
Status removeIfPresent(const std::string& path) {
  auto removed = platform::Remove(path);
  if (!removed && !platform::IsNotExist(removed.error())) return removed;
  return {};
}

// The linear search keeps first-seen order, which is the order the rules and entries have in the
// output.
void appendOnce(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

std::string toSlash(std::string path) {
#ifdef _WIN32
  std::replace(path.begin(), path.end(), '\\', '/');
#endif
  return path;
}

}  // namespace

std::optional<std::string> cleanRuntimeSkillKey(std::string_view key) {
  std::string text(TrimSpace(key));
  if (text.empty()) return std::nullopt;
  std::replace(text.begin(), text.end(), '/', '\\');
  // Cleaning comes before the checks because it folds inner steps: "a/../b" becomes "b" and
  // passes, while "a/../../x" becomes "..\x" and is refused by its prefix.
  std::string cleaned = platform::WinPath::Clean(text);
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with("..\\")) return std::nullopt;
  // Both tests are needed: "C:x" is relative to a drive, so not absolute, yet it carries a volume
  // name.
  if (platform::WinPath::IsAbs(cleaned) || platform::WinPath::VolumeNameLen(cleaned) > 0) return std::nullopt;
#ifndef _WIN32
  // "\x" is only drive-relative on Windows; here it would be the file
  // system's root.
  if (cleaned.starts_with('\\')) return std::nullopt;
#endif
  std::replace(cleaned.begin(), cleaned.end(), '\\', '/');
  return cleaned;
}

Result<std::string> prepareClaudeSkillSettings(const std::string& root,
                                               const std::vector<RuntimeSkillRefForEnv>& disabled,
                                               const std::vector<SkillContextForEnv>& workspaceSkills) {
  std::string path = platform::JoinPath({root, kClaudeRuntimeSkillSettingsFile});
  std::vector<std::string> deny;
  std::map<std::string, std::string> overrides;  // Go writes map keys sorted
  for (const auto& skill : disabled) {
    auto key = cleanRuntimeSkillKey(skill.Key);
    if (!key) continue;
    std::string name(TrimSpace(skill.Name));
    // For a key without "/", rfind gives npos and adding 1 wraps to 0, so the whole key is the
    // name; "group/zeta" gives "zeta".
    if (name.empty()) name = key->substr(key->rfind('/') + 1);
    if (workspaceClaimsRuntimeSkill(name, workspaceSkills)) continue;
    std::string subject;
    if (skill.Root == "plugin") {
      subject = *key;
    } else {
      overrides[name] = "off";
      subject = name;
    }
    appendOnce(deny, "Skill(" + subject + ")");
    appendOnce(deny, "Skill(" + subject + " *)");
  }
  if (deny.empty() && overrides.empty()) {
    if (auto removed = removeIfPresent(path); !removed) return Fail(removed.error());
    return std::string();
  }
  nlohmann::ordered_json doc;
  doc["permissions"]["deny"] = deny;
  // Starting from an explicit object makes a list of only plugin skills write {} here, not null.
  nlohmann::ordered_json skillOverrides = nlohmann::ordered_json::object();
  for (const auto& [name, state] : overrides) skillOverrides[name] = state;
  doc["skillOverrides"] = std::move(skillOverrides);
  auto text = kelm::MarshalJSON(doc);
  if (!text) return Fail(text.error());
  if (auto wrote = platform::WriteFileAtomic(path, *text, 0600); !wrote) return Fail(wrote.error());
  return path;
}

std::string codexDisabledSkillEntry(std::string_view path) {
  return "\n[[skills.config]]\npath = " + tomlBasicString(path) + "\nenabled = false\n";
}

Status ensureCodexDisabledSkillsConfig(const std::string& configPath, const std::string& codexHome,
                                       const std::vector<RuntimeSkillRefForEnv>& disabled,
                                       const std::vector<SkillContextForEnv>& workspaceSkills) {
  std::vector<std::string> files;
  std::optional<std::string> home;
  for (const auto& skill : disabled) {
    auto key = cleanRuntimeSkillKey(skill.Key);
    if (!key) continue;
    std::string file;
    if (skill.Root == "provider") {
      // Only the first element is compared: "review/strict" is checked as "review", and a key
      // without "/" is checked whole.
      if (workspaceClaimsRuntimeSkill(key->substr(0, key->find('/')), workspaceSkills)) continue;
      file = platform::JoinPath({codexHome, "skills", *key, "SKILL.md"});
    } else if (skill.Root == "universal") {
      if (!home) {
        auto h = platform::UserHomeDir();
        // Returning here drops the entries gathered so far, so the configuration is left as it
        // was.
        if (!h) return Fail(Wrap(h.error(), "resolve user home for disabled Codex skills"));
        home = std::move(*h);
      }
      file = platform::JoinPath({*home, ".agents", "skills", *key, "SKILL.md"});
    } else {
      continue;
    }
    // Repeats are caught on the finished path, so "fmt" and "./fmt/", which clean to the same key,
    // give one entry.
    appendOnce(files, toSlash(std::move(file)));
  }
  if (files.empty()) return {};
  std::string text;
  // The file's present text is not read, so repeats are avoided within one call only.
  for (const auto& f : files) text += codexDisabledSkillEntry(f);

  // Appended, never written through a link planted at the name.
  return platform::AppendFile(configPath, text, 0600);
}

}  // namespace kelm::daemon::execenv
