#include "daemon/execenv/skills/skill_visibility.h"

#include <yaml-cpp/yaml.h>

#include <set>

#include "base/strings.h"
#include "base/utf8.h"
#include "daemon/execenv/records/sidecar_manifest.h"
#include "daemon/execenv/skills/skill_frontmatter.h"

namespace kelm::daemon::execenv {

namespace {

constexpr std::string_view kDisableModelInvocation = "disable-model-invocation";

bool isSlugByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Tags under which a scalar reads as text or as a boolean; a scalar with
// any other explicit tag would not decode to either.
bool textOrBoolTag(const std::string& tag) {
  return tag == "?" || tag == "!" || tag == "tag:yaml.org,2002:str" || tag == "tag:yaml.org,2002:bool";
}

}  // namespace

std::string sanitizeSkillName(std::string_view name) {
  std::string lowered = ToLower(TrimSpace(name));
  std::string out;
  out.reserve(lowered.size());
  bool pendingDash = false;
  for (char c : lowered) {
    if (isSlugByte(c)) {
      if (pendingDash && !out.empty()) out += '-';
      pendingDash = false;
      out += c;
    } else {
      pendingDash = true;  // a run, of any length and any bytes, is one "-"
    }
  }
  if (out.empty()) return "skill";
  return out;
}

std::vector<std::string> resolveSkillSlugs(const std::vector<SkillContextForEnv>& skills) {
  std::vector<std::string> slugs;
  slugs.reserve(skills.size());
  std::set<std::string, std::less<>> used;
  for (const auto& skill : skills) {
    std::string base = sanitizeSkillName(skill.Name);
    std::string slug = base;
    for (int n = 1; used.contains(slug); ++n) slug = skillSlugCandidate(base, n);
    used.insert(slug);
    slugs.push_back(std::move(slug));
  }
  return slugs;
}

bool skillDisablesModelInvocation(std::string_view content) {
  FrontmatterSplit parts = frontmatterParts(content);
  if (!parts.found || TrimSpace(parts.frontmatter).empty()) return false;
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(parts.frontmatter));
  } catch (const std::exception&) {
    return false;  // not YAML (too deep included): the skill stays visible
  }
  if (!doc.IsMap()) return false;
  // A mapping with a repeated key does not decode; only the top level is
  // checked, since walking values could expand aliases without bound.
  std::set<std::string, std::less<>> keys;
  bool disables = false;
  for (const auto& kv : doc) {
    if (!kv.first.IsScalar()) return false;
    const std::string& key = kv.first.Scalar();
    if (!keys.insert(key).second) return false;
    if (key != kDisableModelInvocation) continue;
    const YAML::Node& value = kv.second;
    // Never as<bool>(): yaml-cpp also reads yes, on and y as true.
    disables = value.IsScalar() && textOrBoolTag(value.Tag()) && EqualFold(TrimSpace(value.Scalar()), "true");
  }
  return disables;
}

std::vector<SkillContextForEnv> modelVisibleSkills(const std::vector<SkillContextForEnv>& skills) {
  std::vector<SkillContextForEnv> out;
  if (skills.empty()) return out;
  std::vector<std::string> slugs = resolveSkillSlugs(skills);
  for (size_t i = 0; i < skills.size(); ++i) {
    if (skillDisablesModelInvocation(skills[i].Content)) continue;
    SkillContextForEnv visible = skills[i];
    visible.Name = slugs[i];
    out.push_back(std::move(visible));
  }
  return out;
}

bool workspaceClaimsRuntimeSkill(std::string_view name, const std::vector<SkillContextForEnv>& skills) {
  std::string want = sanitizeSkillName(name);
  for (const auto& skill : skills) {
    if (sanitizeSkillName(skill.Name) == want) return true;
  }
  return false;
}

}  // namespace kelm::daemon::execenv
