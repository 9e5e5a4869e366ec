/*
 * Turns agent programs' own configuration files into two lists, MCP servers and CodeArts models.
 * listRuntimeLocalMcpServers finds the file for a provider, decodes it, walks to its server map
 * and has runtimeMcpSummaries reduce each entry, with runtimeMcpTransport naming the transport.
 * For claude the plugin servers are appended before names are deduplicated and sorted.
 * loadCodeArtsConfiguredModels uses the same reader, size limit and decoder, then walks providers
 * and their models itself. In both, a missing file counts as empty, while one that cannot be read
 * or decoded is an error.
 */
#include "daemon/workers/runtime_mcp_inventory.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/utf8.h"
#include "daemon/workers/claude_plugins.h"
#include "daemon/workers/runtime_mcp_config.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace kelm::daemon {

namespace {

const char* const kUserConfigSource = "User config";

// A boolean member's value, or nullopt when absent or of another type.
std::optional<bool> boolMember(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

nlohmann::ordered_json localMcpServerWire(const runtimeLocalMcpServerSummary& v) {
  nlohmann::ordered_json j{{"name", v.Name}};
  if (!v.Transport.empty()) j["transport"] = v.Transport;
  if (!v.Source.empty()) j["source"] = v.Source;
  j["enabled"] = v.Enabled;
  return j;
}

std::string runtimeMcpTransport(const nlohmann::json& entry) {
  if (!entry.is_object()) return "unknown";
  std::string type;
  if (auto it = entry.find("type"); it != entry.end() && it->is_string()) {
    type = ToLower(it->get_ref<const std::string&>());
  }
  // A recognised type beats the members: {"command": "x", "type": "remote"} gives "http".
  if (type == "sse") return "sse";
  if (type == "http" || type == "remote" || type == "streamable-http") return "http";
  if (type == "local" || type == "stdio") return "stdio";
  // Reached when the type is absent, not a string or not a listed word, so {"type": 3, "url": "u"}
  // ends as "http". An entry with both members is "stdio", as "command" is tested first.
  if (entry.contains("command")) return "stdio";
  if (entry.contains("url")) return "http";
  return "unknown";
}

std::vector<runtimeLocalMcpServerSummary> runtimeMcpSummaries(const nlohmann::json& servers,
                                                              const std::string& source) {
  std::vector<runtimeLocalMcpServerSummary> out;
  if (!servers.is_object()) return out;
  for (const auto& [name, entry] : servers.items()) {
    // Trimming only tests for a blank name; the name is stored as written.
    if (!entry.is_object() || TrimSpace(name).empty()) continue;
    bool enabled = true;
    if (auto v = boolMember(entry, "enabled")) enabled = *v;
    // An absent value never equals true, so it changes nothing. Being checked last, a true
    // "disabled" wins over a true "enabled".
    if (boolMember(entry, "disabled") == true) enabled = false;
    // Only these four members leave the machine: the entry's command,
    // arguments, environment, address and headers may hold secrets.
    out.push_back({name, runtimeMcpTransport(entry), source, enabled});
  }
  return out;
}

std::vector<runtimeLocalMcpServerSummary> listClaudePluginMcpServers(const std::string& home) {
  std::vector<runtimeLocalMcpServerSummary> out;
  // Servers are appended in the order the plugins are visited, which later decides who keeps a
  // shared name.
  forEachClaudePluginMcpFile(home, [&](const claudePluginInstall& plugin, const nlohmann::json& servers) {
    auto found = runtimeMcpSummaries(servers, "Claude Plugin \u00b7 " + plugin.Name);
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  });
  return out;
}

Result<inventoryAnswer<std::vector<runtimeLocalMcpServerSummary>>> listRuntimeLocalMcpServers(
    const std::string& provider) {
  auto home = platform::UserHomeDir();
  if (!home) return Fail(Wrap(home.error(), "resolve user home"));
  const auto src = runtimeMcpConfigSourceFor(provider, *home);
  if (!src) return inventoryAnswer<std::vector<runtimeLocalMcpServerSummary>>{};

  std::vector<runtimeLocalMcpServerSummary> all;
  // The user's own file, which may be a link into a dotfiles folder.
  auto text = platform::ReadRegularFileFollowingLinks(src->path, kRuntimeMcpConfigLimit);
  // A missing file does not return here, so claude's plugin servers are still listed without a
  // user file.
  if (!text && !platform::IsNotExist(text.error())) return Fail(Wrap(text.error(), "read runtime MCP config"));
  if (text) {
    auto doc = unmarshalRuntimeMcpConfig(*text, src->format);
    if (!doc) return Fail(doc.error());
    // With no server map in the document, the list stays empty but still counts as supported.
    if (const nlohmann::json* servers = nestedRuntimeMcpMap(*doc, src->serversAt)) {
      all = runtimeMcpSummaries(*servers, kUserConfigSource);
    }
  }
  if (provider == "claude") {
    auto plugins = listClaudePluginMcpServers(*home);
    all.insert(all.end(), std::make_move_iterator(plugins.begin()), std::make_move_iterator(plugins.end()));
  }

  // The user's own file wins over every plugin, an earlier plugin over a
  // later one.
  std::vector<runtimeLocalMcpServerSummary> out;
  std::set<std::string> seen;
  for (auto& s : all) {
    // Only the first insert of a name succeeds. The match is exact, so "Docs" and "docs" both
    // stay.
    if (seen.insert(s.Name).second) out.push_back(std::move(s));
  }
  // Names that differ only in case compare equal here; the stable sort keeps them in order of
  // precedence.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return ToLower(a.Name) < ToLower(b.Name); });
  return inventoryAnswer<std::vector<runtimeLocalMcpServerSummary>>{std::move(out), true};
}

Result<std::vector<agent::Model>> loadCodeArtsConfiguredModels(const std::string& home) {
  auto text = platform::ReadRegularFileFollowingLinks(codeArtsUserConfigPath(home), kRuntimeMcpConfigLimit);
  if (!text) {
    if (platform::IsNotExist(text.error())) return std::vector<agent::Model>{};
    return Fail(text.error());
  }
  auto doc = unmarshalRuntimeMcpConfig(*text, "jsonc");
  if (!doc) return Fail(doc.error());
  std::vector<agent::Model> out;
  auto providers = doc->find("provider");
  if (providers == doc->end() || !providers->is_object()) return out;
  // nlohmann::json keeps members in ascending byte order of their names.
  for (const auto& [rawProvider, entry] : providers->items()) {
    // The order comes from the raw key, before trimming: " p0 " precedes "p1" through its leading
    // space.
    const std::string provider(TrimSpace(rawProvider));
    if (provider.empty() || !entry.is_object()) continue;
    auto models = entry.find("models");
    if (models == entry.end() || !models->is_object()) continue;
    for (const auto& [rawModel, m] : models->items()) {
      const std::string model(TrimSpace(rawModel));
      if (model.empty()) continue;
      std::string label = model;
      // An entry that is not an object still yields a model, labelled with its key.
      if (m.is_object()) {
        if (auto name = m.find("name"); name != m.end() && name->is_string()) {
          if (auto trimmed = TrimSpace(name->get_ref<const std::string&>()); !trimmed.empty()) {
            label = std::string(trimmed);
          }
        }
      }
      out.push_back(agent::Model{.ID = provider + "/" + model, .Label = label, .Provider = provider});
    }
  }
  return out;
}

}  // namespace kelm::daemon
