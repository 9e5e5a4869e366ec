/*
 * Resolves a provider to an ordered list of skill roots, then either lists the skills below them
 * as summaries or loads one in full by its key. Listing goes from directories to keys: it searches
 * each root, builds a key from the path of each skill found and keeps the first of each key.
 * Loading goes from key to directory: it joins the key to each root in turn and stops at the first
 * that holds a SKILL.md. Both read SKILL.md and collect the further files through the same two
 * functions, so they apply the same limits. The order of the roots is the order of precedence for
 * both, and search state lives in locals of one call.
 */
#include "daemon/workers/local_skills.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/registry.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cli/skills/skill_file.h"
#include "daemon/workers/claude_plugins.h"
#include "daemon/execenv/hermes/hermes_profile.h"
#include "daemon/workers/runtime_mcp_config.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/real_path.h"

namespace kelm::daemon {

namespace {

// Leaves the member out when v is empty. A later member simply follows the one before it, so the
// wire order stays fixed.
void putIf(nlohmann::ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

Error invalidSkillKey() { return Errorf("invalid skill key"); }

// Path text with every separator of rules turned into "/".
std::string slashed(std::string path, const platform::PathRules& rules) {
  for (char& c : path) {
    if (rules.IsPathSeparator(c)) c = '/';
  }
  return path;
}

// Touches "/" only: "a/b" becomes "a\b" under Windows rules and stays as it is where "/" is the
// separator.
std::string withSeparator(std::string path, const platform::PathRules& rules) {
  std::replace(path.begin(), path.end(), '/', rules.Separator());
  return path;
}

// Whether target is base or lies below it, lexically.
bool liesUnder(const platform::PathRules& rules, const std::string& base, const std::string& target) {
  // Paths with no relative form between them count as not lying under.
  auto rel = rules.Rel(base, target);
  if (!rel) return false;
  // The separator belongs to the test: a child named "..a" gives "..a" and is below base, while
  // "../x" is not.
  const std::string climb = std::string("..") + rules.Separator();
  return *rel != ".." && !rel->starts_with(climb);
}

// The provider's own skills directory; supported false for a provider
// that keeps none. Empty with supported true only for hermes without a
// usable Hermes home.
struct providerRoot {
  std::string path;
  bool supported = false;
};

// Tries the built-in runtime table, then the fixed names below. Nothing here checks that the
// chosen skills directory exists; the callers find that out when they read its status.
providerRoot providerSkillsRoot(const std::string& provider, const std::string& home) {
  auto in = [&](std::initializer_list<std::string_view> parts) {
    std::vector<std::string_view> all{home};
    all.insert(all.end(), parts);
    std::string out;
    for (auto p : all) out = platform::JoinPath({out, p});
    return providerRoot{out, true};
  };
  // The variable names the program's home, not its skills directory: "skills" is appended either
  // way. With DAZ_HOME at "/d" the root is "/d/skills", with the fallback it is ".daz/skills"
  // below home.
  auto skillsIn = [&](const char* var, const char* dotDir) {
    return providerRoot{platform::JoinPath({envDirOr(var, platform::JoinPath({home, dotDir})), "skills"}), true};
  };
  // A built-in runtime with an empty UserSkillsDir falls through to the fixed names below instead
  // of counting as unsupported.
  if (auto [rt, ok] = agent::BuiltinRuntimeByID(provider); ok && !rt.UserSkillsDir.empty()) {
    return providerRoot{platform::JoinPath({home, withSeparator(rt.UserSkillsDir, platform::HostPathRules())}),
                        true};
  }
  if (provider == "pi") return in({".pi", "agent", "skills"});
  if (provider == "daz") return skillsIn("DAZ_HOME", ".daz");
  if (provider == "grok") return skillsIn("GROK_HOME", ".grok");
  if (provider == "qwen") return skillsIn("QWEN_HOME", ".qwen");
  if (provider == "kimi") return in({".kimi", "skills"});
  if (provider == "kiro") return in({".kiro", "skills"});
  if (provider == "codex") return skillsIn("CODEX_HOME", ".codex");
  if (provider == "mcode") return in({".minimax", "skills"});
  if (provider == "qoder") return in({".qoder", "skills"});
  if (provider == "qoderclicn") return in({".qoder-cn", "skills"});
  if (provider == "deveco") return in({".config", "deveco", "skills"});
  if (provider == "hermes") return providerRoot{hermesLocalSkillsRoot(), true};
  if (provider == "claude") return in({".claude", "skills"});
  if (provider == "cursor") return in({".cursor", "skills"});
  if (provider == "copilot") return in({".copilot", "skills"});
  // Takes the first that applies: the two variables in this order, an existing ".copaw" in home,
  // else ".qwenpaw" whether it exists or not. The skills lie in "skill_pool" here, not in
  // "skills".
  if (provider == "qwenpaw") {
    std::string dir = nonBlankEnv("QWENPAW_WORKING_DIR");
    if (dir.empty()) dir = nonBlankEnv("COPAW_WORKING_DIR");
    if (dir.empty()) {
      dir = platform::JoinPath({home, ".copaw"});
      if (!platform::Stat(dir)) dir = platform::JoinPath({home, ".qwenpaw"});
    }
    return providerRoot{platform::JoinPath({dir, "skill_pool"}), true};
  }
  if (provider == "traecli") return in({".traecli", "skills"});
  if (provider == "openclaw") return in({".openclaw", "skills"});
  if (provider == "opencode") return in({".config", "opencode", "skills"});
  if (provider == "codearts") return in({".codeartsdoer", "skills"});
  if (provider == "reasonix") return skillsIn("REASONIX_HOME", ".reasonix");
  if (provider == "codebuddy") return in({".codebuddy", "skills"});
  if (provider == "antigravity") return in({".gemini", "antigravity-cli", "skills"});
  // An unknown provider: supported stays false, which callers pass on as an answer without roots,
  // not as an error.
  return {};
}

// The key of a skill as the server names it, made relative to one root: the
// rest after the root's prefix, checked again on its own. Without this a
// key such as "acme:../x", clean as a whole (its first element is
// "acme:.."), would climb out of the plugin's root once "acme:" is gone.
Result<std::string> skillDirUnderRoot(const localSkillRoot& root, std::string_view rest,
                                      const platform::PathRules& rules) {
  // A key that is just the prefix, such as "acme:", leaves nothing here: it names the root, not a
  // skill.
  if (rest.empty()) return Fail(invalidSkillKey());
  const std::string cleaned = rules.Clean(withSeparator(std::string(rest), rules));
  const std::string climb = std::string("..") + rules.Separator();
  // Refuses the root itself, a climb out of it, and whatever would not be joined as a plain
  // relative path: absolute, rooted or with a volume. "..a" passes, since only ".." as a whole
  // element climbs.
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with(climb) || rules.IsAbs(cleaned) ||
      rules.IsPathSeparator(cleaned.front()) || !rules.VolumeName(cleaned).empty()) {
    return Fail(invalidSkillKey());
  }
  std::string dir = rules.Join(root.path, cleaned);
  // Tests the joined result as well as the input, so that a form the tests above let through is
  // still refused when it leads out of the root.
  if (!liesUnder(rules, rules.Clean(root.path), dir)) return Fail(invalidSkillKey());
  return dir;
}

void logSkippedFile(const Logger& logger, const std::string& skillDir, const std::string& path, int64_t size,
                    const char* reason) {
  logger.Info("local skill: skipping binary file",
              {{"skill_dir", skillDir}, {"path", path}, {"size", size}, {"reason", reason}});
}

// State of one recursive walk. files and total grow across the whole tree, so the limits hold for
// the skill and not for each directory. The reference members are borrowed: the arguments must
// outlive the walk. A failed Status ends the walk; an entry left out returns success.
struct fileWalk {
  const std::string& skillDir;  // as the caller named it, for the log
  const std::string& base;      // links resolved
  bool withContents;
  const Logger& logger;
  const platform::PathRules& rules = platform::HostPathRules();
  std::vector<SkillFileData> files;
  int64_t total = 0;

  Status walk(const std::string& dir) {
    auto names = platform::ReadDirNames(dir);
    // An unreadable directory counts as empty, the top one included, and the walk goes on with its
    // siblings.
    if (!names) return {};
    std::sort(names->begin(), names->end());
    for (const auto& name : *names) {
      const std::string path = platform::JoinPath({dir, name});
      // Lstat and not Stat, which would describe a link's target and hide the link. Since links
      // are passed over, the walk cannot loop and needs no set of visited directories.
      auto info = platform::Lstat(path);
      if (!info || platform::IsLink(*info)) continue;
      if (info->IsDir()) {
        if (isIgnoredLocalSkillEntry(name)) continue;
        if (auto st = walk(path); !st) return st;
        continue;
      }
      if (auto st = file(path, name, *info); !st) return st;
    }
    return {};
  }

  // Takes one file or leaves it out. The tests on name, type and size come before the read, and
  // the limits come last, so files left out count towards neither limit.
  Status file(const std::string& path, const std::string& name, const platform::FileInfo& info) {
    // Devices and pipes are never read: a read could block for ever.
    if (!info.IsRegular()) return {};
    if (isIgnoredLocalSkillEntry(name) || EqualFold(name, "SKILL.md")) return {};
    auto rel = rules.Rel(base, path);
    if (!rel || !rules.IsLocal(*rel) || *rel == ".") return {};
    // The limit itself is allowed: 1048576 bytes are kept, 1048577 are left out, without a log
    // record.
    if (info.size > kLocalSkillFileLimit) return {};
    const std::string relPath = slashed(*rel, rules);
    if (cli::IsLikelyBinaryFilePath(relPath)) {
      logSkippedFile(logger, skillDir, relPath, info.size, "binary_extension");
      return {};
    }
    // A file that grew past the limit since its status was read fails here
    // and is left out like any unreadable one.
    auto data = platform::ReadRegularFile(path, size_t(kLocalSkillFileLimit));
    if (!data) return {};
    if (!ValidUTF8(*data)) {
      logSkippedFile(logger, skillDir, relPath, info.size, "invalid_utf8");
      return {};
    }
    // Needs its own test because a NUL byte is valid UTF-8.
    if (data->find('\0') != std::string::npos) {
      logSkippedFile(logger, skillDir, relPath, info.size, "embedded_nul");
      return {};
    }
    // Tested before the file is added: 256 files pass and the next usable one fails the whole
    // skill.
    if (files.size() >= kLocalSkillMaxFiles) return Fail(Errorf("local skill exceeds {} files", kLocalSkillMaxFiles));
    // The bytes read, not the earlier status, so what is held stays within
    // the limit even for files that changed meanwhile.
    total += std::max<int64_t>(info.size, int64_t(data->size()));
    // Eight files of 1 MiB add up to exactly 8388608 and pass; one byte more fails.
    if (total > kLocalSkillMaxTotalBytes) {
      return Fail(Errorf("local skill exceeds {} bytes in total", kLocalSkillMaxTotalBytes));
    }
    // Even without withContents the file has been read, since the text tests need its bytes; that
    // way listing counts the same files that loading returns. The hash and size stay empty, so the
    // wire form omits them.
    files.push_back(SkillFileData{relPath, withContents ? std::move(*data) : std::string(), "", 0});
    return {};
  }
};

using skillSet = std::vector<runtimeLocalSkillSummary>;

// Searches depth first and adds each skill to out. Whatever cannot be read or breaks a rule is
// passed over, so one bad skill does not spoil the list. Only children are tested for a SKILL.md:
// one lying directly in the root makes no skill.
void enumerateLocalSkills(const std::string& provider, const localSkillRoot& root, const std::string& dir, int depth,
                          std::set<std::string>& visited, skillSet& out) {
  // depth is that of the directory being searched, with the root at 0. A skill found while
  // searching depth 4 lies five levels down, as in "a/b/c/d/skill".
  if (depth > 4) return;
  auto resolved = platform::HostLinkFileSystem().FinalPath(dir);
  // Links to directories are followed here, so a link to a parent would recurse; the resolved path
  // stops the second visit. Skill directories are not entered in visited, so one skill reached
  // through two links is listed under both names.
  if (!resolved || !visited.insert(*resolved).second) return;
  auto names = platform::ReadDirNames(dir);
  if (!names) return;
  std::sort(names->begin(), names->end());
  const platform::PathRules& rules = platform::HostPathRules();
  for (const auto& name : *names) {
    if (isIgnoredLocalSkillEntry(name)) continue;
    const std::string path = platform::JoinPath({dir, name});
    // Stat follows links, so a linked skill directory is found; a link without a target fails and
    // is passed over.
    auto info = platform::Stat(path);
    if (!info || !info->IsDir()) continue;
    if (!platform::Stat(platform::JoinPath({path, "SKILL.md"}))) {
      enumerateLocalSkills(provider, root, path, depth + 1, visited, out);
      continue;
    }
    // A skill directory: never searched further.
    auto rel = rules.Rel(root.path, path);
    if (!rel) continue;
    auto key = normalizeLocalSkillKey(*rel, rules);
    if (!key) continue;
    auto content = readLocalSkillMainFile(path);
    if (!content) continue;
    const cli::SkillFrontmatter front = cli::ParseSkillFrontmatter(*content);
    // Read without contents, for the count and for the limits: a skill that would fail to load is
    // not listed either.
    auto files = collectLocalSkillFiles(path, false);
    if (!files) continue;
    runtimeLocalSkillSummary s;
    s.Key = root.keyPrefix + *key;
    // A plugin's skill goes by its full key, such as "acme:lint", whatever its frontmatter says.
    // Others take the frontmatter name, else the last directory name: "b" for the key "a/b".
    s.Name = root.kind == "plugin" ? s.Key : (front.name.empty() ? name : front.name);
    s.Description = front.description;
    s.SourcePath = relativizeHomePath(path);
    s.Provider = provider;
    s.Root = root.kind;
    s.Plugin = root.plugin;
    // Depends on the provider alone, so it also holds for skills from the universal root.
    s.CanDisable = provider == "codex" || provider == "claude";
    // One more for SKILL.md, which collectLocalSkillFiles leaves out: two further files give 3.
    s.FileCount = int64_t(files->size()) + 1;
    out.push_back(std::move(s));
  }
}

}  // namespace

// ordered_json writes members in the order of insertion, so moving a statement here changes the
// wire form.
nlohmann::ordered_json localSkillSummaryWire(const runtimeLocalSkillSummary& v) {
  nlohmann::ordered_json j{{"key", v.Key}, {"name", v.Name}};
  putIf(j, "description", v.Description);
  j["source_path"] = v.SourcePath;
  j["provider"] = v.Provider;
  putIf(j, "root", v.Root);
  putIf(j, "plugin", v.Plugin);
  if (v.CanDisable) j["can_disable"] = true;
  j["file_count"] = v.FileCount;
  return j;
}

nlohmann::ordered_json localSkillBundleWire(const runtimeLocalSkillBundle& v) {
  nlohmann::ordered_json j{{"name", v.Name}};
  putIf(j, "description", v.Description);
  j["content"] = v.Content;
  j["source_path"] = v.SourcePath;
  j["provider"] = v.Provider;
  if (!v.Files.empty()) {
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const auto& f : v.Files) {
      nlohmann::ordered_json fj{{"path", f.Path}, {"content", f.Content}};
      putIf(fj, "sha256", f.SHA256);
      if (f.SizeBytes != 0) fj["size_bytes"] = f.SizeBytes;
      files.push_back(std::move(fj));
    }
    j["files"] = std::move(files);
  }
  return j;
}

std::string hermesLocalSkillsRoot() {
  auto resolved = execenv::ResolveHermesProfile("", "", false);
  if (!resolved) return "";
  return platform::JoinPath({resolved->SourceHome, "skills"});
}

// The order of the pushes decides which skill wins when two roots hold the same key, in listing as
// in loading.
Result<inventoryAnswer<std::vector<localSkillRoot>>> localSkillRootsForProvider(const std::string& provider) {
  auto home = platform::UserHomeDir();
  if (!home) return Fail(Wrap(home.error(), "resolve user home"));
  inventoryAnswer<std::vector<localSkillRoot>> out;
  const providerRoot own = providerSkillsRoot(provider, *home);
  if (!own.supported) return out;
  out.supported = true;
  // An empty path adds no root of the provider's own, but the universal one below is still
  // searched.
  if (!own.path.empty()) out.value.push_back({own.path, "provider", "", ""});
  out.value.push_back({platform::JoinPath({*home, ".agents", "skills"}), "universal", "", ""});
  if (provider == "claude") {
    for (const auto& plugin : listEnabledClaudePlugins(*home)) {
      auto manifest = readClaudePluginManifest(plugin.InstallPath);
      // A plugin whose manifest cannot be read is kept and treated as one that declares no skills
      // path.
      const std::string declared = manifest ? manifest->skills : std::string();
      for (auto& path : claudePluginComponentPaths(plugin.InstallPath, declared, {"skills"})) {
        // All paths of one plugin share its prefix, so an equal key in two of them goes to the
        // earlier path.
        out.value.push_back({std::move(path), "plugin", plugin.Name + ":", plugin.ID});
      }
    }
  }
  return out;
}

// Applies to files and directories alike, in both walks. The leading dot also covers "." and "..",
// and only whole names match: "license.rst" is not ignored.
bool isIgnoredLocalSkillEntry(std::string_view name) {
  if (name.empty() || name.front() == '.') return true;
  for (std::string_view licence : {"license", "license.md", "license.txt"}) {
    if (EqualFold(name, licence)) return true;
  }
  return false;
}

// Used both on paths found by the search and on keys handed in, so the two compare equal. "
// a//b/../c " becomes "a/c".
Result<std::string> normalizeLocalSkillKey(std::string_view key, const platform::PathRules& rules) {
  const std::string_view trimmed = TrimSpace(key);
  if (trimmed.empty()) return Fail(Errorf("skill key is required"));
  // A NUL would cut the path short at the system call, so the name checked
  // here would not be the name opened.
  if (trimmed.find('\0') != std::string_view::npos) return Fail(invalidSkillKey());
  std::string cleaned = rules.Clean(withSeparator(std::string(trimmed), rules));
  // Windows rules put ".\" before a cleaned path whose first element holds
  // a colon, so that it cannot read as a drive: a plugin's key ("acme:a")
  // is no path of a drive, and keeps its form.
  if (const std::string guard = std::string(".") + rules.Separator(); cleaned.starts_with(guard)) cleaned.erase(0, 2);
  // A rooted key ("\x" under Windows rules, only drive-relative there) is
  // refused like an absolute one: it names no place below a skills root.
  if (cleaned == "." || rules.IsAbs(cleaned) || rules.IsPathSeparator(cleaned.front()) || cleaned.starts_with("..")) {
    return Fail(invalidSkillKey());
  }
  return slashed(cleaned, rules);
}

std::string relativizeHomePathFor(platform::TargetOS os, std::string_view home, std::string_view path) {
  std::string out(path);
  // With an empty home the prefix test below would match every path, and "/x" would become "~/x".
  if (!home.empty()) {
    const char sep = platform::PathRulesFor(os).Separator();
    if (path == home) {
      out = "~";
    } else if (path.size() > home.size() && path.starts_with(home) && path[home.size()] == sep) {
      out = "~" + std::string(path.substr(home.size()));
    }
  }
  // Runs under every system's rules, so the result is for reporting and not for opening.
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string relativizeHomePath(std::string_view path) {
  auto home = platform::UserHomeDir();
  return relativizeHomePathFor(platform::HostTargetOS(), home ? std::string_view(*home) : std::string_view(), path);
}

Result<std::string> readLocalSkillMainFile(const std::string& dir) {
  const std::string path = platform::JoinPath({dir, "SKILL.md"});
  const auto tooLarge = [] { return Errorf("SKILL.md exceeds {} bytes", kLocalSkillFileLimit); };
  auto info = platform::Stat(path);
  if (!info) return Fail(info.error());
  // The status comes first so that a large file gets its own message instead of a plain read
  // error.
  if (info->size > kLocalSkillFileLimit) return Fail(tooLarge());
  auto data = platform::ReadRegularFileFollowingLinks(path, size_t(kLocalSkillFileLimit));
  if (!data) {
    // The file may have grown between status and read. Asking again tells that case from other
    // failures, which keep the read's own error.
    if (auto again = platform::Stat(path); again && again->size > kLocalSkillFileLimit) return Fail(tooLarge());
    return Fail(data.error());
  }
  return data;
}

Result<std::vector<SkillFileData>> collectLocalSkillFiles(const std::string& dir, bool withContents,
                                                          const Logger& logger) {
  auto resolved = platform::HostLinkFileSystem().FinalPath(dir);
  // When the links cannot be resolved, dir is walked as given. The walk starts from base and also
  // measures relative paths from it, so the two must be the same string; dir serves only the log.
  const std::string base = resolved ? *resolved : dir;
  fileWalk w{dir, base, withContents, logger};
  if (auto st = w.walk(base); !st) return Fail(st.error());
  // The walk's order is not yet path order: it enters directory "a" before it reaches "a.txt", but
  // "a.txt" sorts before "a/x", since "." is less than "/".
  std::sort(w.files.begin(), w.files.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
  // A member is not moved implicitly on return; without std::move the whole list would be copied.
  return std::move(w.files);
}

// Errors are treated by level: a root that exists but cannot be examined fails the listing, while
// trouble below a root only drops the entry concerned.
Result<inventoryAnswer<std::vector<runtimeLocalSkillSummary>>> listRuntimeLocalSkills(const std::string& provider) {
  auto roots = localSkillRootsForProvider(provider);
  if (!roots) return Fail(roots.error());
  inventoryAnswer<std::vector<runtimeLocalSkillSummary>> out;
  if (!roots->supported) return out;
  out.supported = true;
  skillSet found;
  for (const auto& root : roots->value) {
    if (auto info = platform::Stat(root.path); !info) {
      if (platform::IsNotExist(info.error())) continue;
      return Fail(info.error());
    }
    std::set<std::string> visited;  // per root: the same tree may be reached through another root
    enumerateLocalSkills(provider, root, root.path, 0, visited, found);
  }
  // The provider root wins over the universal one, both over plugin roots.
  std::set<std::string> keys;
  for (auto& s : found) {
    // Must run before the sort: found is still in root order here, and std::sort does not keep
    // equal keys in order. "lint" in both the provider and the universal root leaves the
    // provider's.
    if (keys.insert(s.Key).second) out.value.push_back(std::move(s));
  }
  std::sort(out.value.begin(), out.value.end(), [](const auto& a, const auto& b) { return a.Key < b.Key; });
  return out;
}

// Goes straight to the directory the key names, without a search, so the depth limit of listing
// does not apply. Once a root holds the skill, a failure to read it is returned and later roots
// are not tried.
Result<inventoryAnswer<runtimeLocalSkillBundle>> loadRuntimeLocalSkillBundle(const std::string& provider,
                                                                             const std::string& rawKey) {
  auto roots = localSkillRootsForProvider(provider);
  if (!roots) return Fail(roots.error());
  inventoryAnswer<runtimeLocalSkillBundle> out;
  if (!roots->supported) return out;
  out.supported = true;
  const platform::PathRules& rules = platform::HostPathRules();
  auto key = normalizeLocalSkillKey(rawKey, rules);
  if (!key) return Fail(key.error());
  for (const auto& root : roots->value) {
    std::string_view rest = *key;
    if (!root.keyPrefix.empty()) {
      // Roots without a prefix get the whole key, so "acme:lint" is first tried under that very
      // name and then as "lint" below the plugin's root. rest only views key, which outlives the
      // loop.
      if (!rest.starts_with(root.keyPrefix)) continue;
      rest.remove_prefix(root.keyPrefix.size());
    }
    auto dir = skillDirUnderRoot(root, rest, rules);
    // A bad key ends the call instead of moving on to the next root.
    if (!dir) return Fail(dir.error());
    if (auto info = platform::Stat(*dir); !info) {
      // Absence, or a file in the directory's place, sends the search to the next root; any other
      // error is reported, so that an unreadable skill does not pass for a missing one.
      if (platform::IsNotExist(info.error())) continue;
      return Fail(info.error());
    } else if (!info->IsDir()) {
      continue;
    }
    if (auto info = platform::Stat(platform::JoinPath({*dir, "SKILL.md"})); !info) {
      if (platform::IsNotExist(info.error())) continue;
      return Fail(info.error());
    }
    auto content = readLocalSkillMainFile(*dir);
    if (!content) return Fail(content.error());
    const cli::SkillFrontmatter front = cli::ParseSkillFrontmatter(*content);
    auto files = collectLocalSkillFiles(*dir, true);
    if (!files) return Fail(files.error());
    runtimeLocalSkillBundle& b = out.value;
    // The same rule as in enumerateLocalSkills, so a skill bears the same name when listed and
    // when loaded.
    b.Name = root.kind == "plugin" ? *key : (front.name.empty() ? platform::BaseName(rules, *dir) : front.name);
    b.Description = front.description;
    b.Content = std::move(*content);
    b.SourcePath = relativizeHomePath(*dir);
    b.Provider = provider;
    b.Files = std::move(*files);
    return out;
  }
  return Fail(Errorf("local skill not found"));
}

}  // namespace kelm::daemon
