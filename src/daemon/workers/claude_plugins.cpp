/*
 * Finds the plugins a user has enabled and collects the MCP servers they declare, in a chain of
 * file reads. The ids enabled in the settings are matched with the installation records, which
 * give an install directory; the manifest there gives a name and the component paths, and the
 * files at those paths give the servers. A JSON null counts as an absent member in the settings,
 * the records and the manifest. The functions share no state and go back to the disk on each call,
 * so two reads of one file may differ.
 */
#include "daemon/workers/claude_plugins.h"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/path_rules.h"

namespace kelm::daemon {

namespace {

// A whole file as one JSON value; nullopt when it cannot be read, is not
// valid JSON or has more than white space after the value. followLinks is
// for the user's own settings files (often links into a dotfiles folder);
// files inside a plugin's install directory are read without following a
// link at the file, so a link there cannot lead outside the plugin.
std::optional<nlohmann::json> readJSONFile(const std::string& path, bool followLinks) {
  auto text = followLinks ? platform::ReadRegularFileFollowingLinks(path, kClaudePluginFileLimit)
                          : platform::ReadRegularFile(path, kClaudePluginFileLimit);
  if (!text) return std::nullopt;
  JSONReader r(*text);
  auto raw = r.Raw();
  if (!raw || !r.Finish()) return std::nullopt;
  auto doc = DecodeJSON(*raw);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// The member of an object, or null when absent (or when obj is null, which
// decodes like an empty record).
const nlohmann::json& pluginMember(const nlohmann::json& obj, const char* name) {
  // Static, so that the reference returned for an absent member outlives the call. A member that
  // is found is a reference into obj, which the caller has to keep alive.
  static const nlohmann::json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(name);
  return it == obj.end() ? kNull : *it;
}

// Null passes these checks because it stands for an absent member; stringOf then turns it into an
// empty string.
bool isObjectOrNull(const nlohmann::json& v) { return v.is_object() || v.is_null(); }
bool isStringOrNull(const nlohmann::json& v) { return v.is_string() || v.is_null(); }
std::string stringOf(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

struct installation {
  std::string scope;
  std::string installPath;
};

// The "plugins" member of installed_plugins.json, checked as a strict decoder
// into {id: [{scope, installPath}]} would check it.
std::optional<std::map<std::string, std::vector<installation>>> installedPlugins(const nlohmann::json& doc) {
  // Nullopt means malformed, while a null document or a null "plugins" is well formed and gives an
  // empty map.
  if (!isObjectOrNull(doc)) return std::nullopt;
  const nlohmann::json& plugins = pluginMember(doc, "plugins");
  if (!isObjectOrNull(plugins)) return std::nullopt;
  std::map<std::string, std::vector<installation>> out;
  if (plugins.is_null()) return out;
  for (const auto& [id, list] : plugins.items()) {
    if (list.is_null()) {
      // Records the id with no installations; listEnabledClaudePlugins skips such an id.
      out[id];
      continue;
    }
    if (!list.is_array()) return std::nullopt;
    auto& dst = out[id];
    for (const auto& inst : list) {
      // One malformed record rejects the whole document, not just its own plugin.
      if (!isObjectOrNull(inst)) return std::nullopt;
      const auto& scope = pluginMember(inst, "scope");
      const auto& path = pluginMember(inst, "installPath");
      if (!isStringOrNull(scope) || !isStringOrNull(path)) return std::nullopt;
      dst.push_back({stringOf(scope), stringOf(path)});
    }
  }
  return out;
}

}  // namespace

std::optional<claudePluginManifest> readClaudePluginManifest(const std::string& installDir) {
  auto doc = readJSONFile(platform::JoinPath({installDir, ".claude-plugin", "plugin.json"}), false);
  if (!doc || !isObjectOrNull(*doc)) return std::nullopt;
  const auto& name = pluginMember(*doc, "name");
  if (!isStringOrNull(name)) return std::nullopt;
  auto raw = [&](const char* key) {
    const nlohmann::json& v = pluginMember(*doc, key);
    // pluginMember returns null both for an absent key and for an explicit null, so contains tells
    // them apart: absent gives empty text, an explicit null is serialized like other values.
    return doc->is_object() && doc->contains(key) ? ToJSON(v) : std::string();
  };
  return claudePluginManifest{stringOf(name), raw("skills"), raw("mcpServers")};
}

std::vector<claudePluginInstall> listEnabledClaudePlugins(const std::string& home) {
  std::vector<claudePluginInstall> out;
  auto settings = readJSONFile(platform::JoinPath({home, ".claude", "settings.json"}), true);
  if (!settings || !isObjectOrNull(*settings)) return out;
  const nlohmann::json& enabled = pluginMember(*settings, "enabledPlugins");
  if (!isObjectOrNull(enabled) || enabled.empty()) return out;
  // All values are checked before any is used: {"a@m": true, "b@m": "yes"} enables nothing, not
  // even a@m. A null value passes and is skipped below as not enabled.
  for (const auto& [id, on] : enabled.items()) {
    if (!on.is_boolean() && !on.is_null()) return out;
  }
  auto doc = readJSONFile(platform::JoinPath({home, ".claude", "plugins", "installed_plugins.json"}), true);
  if (!doc) return out;
  auto installed = installedPlugins(*doc);
  if (!installed) return out;

  // nlohmann::json keeps members in ascending byte order of their names.
  for (const auto& [id, on] : enabled.items()) {
    if (!on.is_boolean() || !on.get<bool>()) continue;
    auto it = installed->find(id);
    if (it == installed->end() || it->second.empty()) continue;
    const auto& list = it->second;
    // Searching from the back finds the last match: scopes user, project, user, project choose the
    // third record. Without a "user" record the last one is taken, which exists because empty
    // lists were skipped above.
    auto user = std::find_if(list.rbegin(), list.rend(), [](const installation& i) { return i.scope == "user"; });
    const installation& chosen = user != list.rend() ? *user : list.back();
    std::string path(TrimSpace(chosen.installPath));
    if (path.empty()) continue;
    // Cuts at the first "@": "fmt@market" gives "fmt". Without an "@", find returns npos and
    // substr keeps the whole id.
    std::string name(TrimSpace(std::string_view(id).substr(0, id.find('@'))));
    // A manifest that cannot be read, or whose name is blank, does not drop the plugin; the name
    // taken from the id stays.
    if (auto manifest = readClaudePluginManifest(path)) {
      if (auto n = TrimSpace(manifest->name); !n.empty()) name = std::string(n);
    }
    if (name.empty()) continue;
    out.push_back({id, std::move(name), std::move(path)});
  }
  return out;
}

std::vector<std::string> claudePluginComponentPaths(const std::string& installDir, std::string_view rawValue,
                                                    const std::vector<std::string>& defaults) {
  std::vector<std::string> candidates = defaults;
  nlohmann::json value;
  // Text that does not decode leaves value null, which matches neither branch below, so the
  // defaults remain the only candidates.
  if (auto decoded = DecodeJSON(rawValue); decoded) value = std::move(*decoded);
  if (value.is_string()) {
    if (!TrimSpace(value.get_ref<const std::string&>()).empty()) candidates.push_back(value.get<std::string>());
  } else if (value.is_array() &&
             std::all_of(value.begin(), value.end(), [](const nlohmann::json& v) { return v.is_string(); })) {
    for (const auto& v : value) candidates.push_back(v.get<std::string>());
  }

  const platform::PathRules& rules = platform::HostPathRules();
  const char sep = rules.Separator();
  // The separator is part of the prefix so that a name merely starting with two dots is kept: with
  // "/" as separator, "..cache/x" stays and "../x" is dropped.
  const std::string dotdotSep = std::string("..") + sep;
  std::vector<std::string> out;
  std::set<std::string> taken;
  for (const auto& raw : candidates) {
    std::string c(TrimSpace(raw));
    if (c.empty()) continue;
    if (!rules.IsAbs(c)) {
      std::replace(c.begin(), c.end(), '/', sep);
      c = rules.Join(installDir, c);
    }
    // Cleaning comes before the containment and duplicate checks, so that different spellings
    // compare equal: "./.mcp.json" and ".mcp.json" become one path and the second is dropped.
    c = rules.Clean(c);
    auto rel = rules.Rel(installDir, c);
    if (!rel || *rel == ".." || rel->starts_with(dotdotSep)) continue;
    if (!taken.insert(c).second) continue;
    out.push_back(std::move(c));
  }
  return out;
}

void forEachClaudePluginMcpFile(
    const std::string& home,
    const std::function<void(const claudePluginInstall& plugin, const nlohmann::json& servers)>& visit) {
  for (const auto& plugin : listEnabledClaudePlugins(home)) {
    // Read again because the listing keeps only the name from the manifest. If it is unreadable
    // now, the default file is still tried.
    auto manifest = readClaudePluginManifest(plugin.InstallPath);
    const std::string declared = manifest ? manifest->mcpServers : std::string();
    for (const auto& path : claudePluginComponentPaths(plugin.InstallPath, declared, {".mcp.json"})) {
      auto doc = readJSONFile(path, false);
      if (!doc || !doc->is_object()) continue;
      const auto& found = pluginMember(*doc, "mcpServers");
      // found points into doc, which lives for this pass of the loop only; a visitor has to copy
      // what it wants to keep.
      if (found.is_object()) visit(plugin, found);
    }
  }
}

nlohmann::json loadClaudePluginMcpServerConfigs(const std::string& home) {
  // Starts as an object, since a default-constructed json is null and would be returned as such
  // when nothing is found.
  nlohmann::json servers = nlohmann::json::object();
  forEachClaudePluginMcpFile(home, [&](const claudePluginInstall&, const nlohmann::json& found) {
    for (const auto& [name, entry] : found.items()) {
      // The first definition wins: if a@m and b@m both declare "db", the entry of a@m stays, as
      // its id sorts first. Within a plugin, the default file comes before the declared ones.
      if (!servers.contains(name)) servers[name] = entry;
    }
  });
  return servers;
}

}  // namespace kelm::daemon
