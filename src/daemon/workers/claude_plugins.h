#pragma once
// Claude's installed and enabled plugins, read from the user's own Claude
// files, and the MCP servers they bring. The task MCP merge adds those
// servers below the user's own; the runtime inventory lists the plugins'
// skills and servers from the same records.
//
// Files read, all below home:
//   ".claude/settings.json"                 "enabledPlugins": {plugin id: bool}
//   ".claude/plugins/installed_plugins.json" "plugins": {plugin id: [{"scope",
//                                           "installPath"}, …]}
//   "<install dir>/.claude-plugin/plugin.json" the plugin's manifest: "name",
//                                           "skills", "mcpServers"
// A plugin id is "<name>@<marketplace>".
//
// Every call only reads, caches nothing and is safe for concurrent use. The
// files may be missing, half-written or malformed: such a file is passed over
// without a message, never an error. Files larger than
// kClaudePluginFileLimit are passed over the same way.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelm::daemon {

inline constexpr size_t kClaudePluginFileLimit = size_t(16) << 20;

// One plugin that is both enabled and installed.
struct claudePluginInstall {
  std::string ID;           // as the settings name it ("name@marketplace")
  std::string Name;         // the manifest's trimmed "name", else the trimmed part of ID before "@"
  std::string InstallPath;  // trimmed, as installed_plugins.json gives it
  friend bool operator==(const claudePluginInstall&, const claudePluginInstall&) = default;
};

// The enabled plugins (value true) in ascending byte order of their ids, each
// with the install path of its last installation of scope "user", else of
// its last installation. Left out: ids without installations, a blank
// install path, a blank name. Any failure to read or decode either file (a
// member of the wrong type included) gives an empty list.
std::vector<claudePluginInstall> listEnabledClaudePlugins(const std::string& home);

// A plugin's manifest: its "name" and its "skills" and "mcpServers" values
// as raw JSON text (a path, a list of paths, or anything else; empty when
// absent).
struct claudePluginManifest {
  std::string name;
  std::string skills;
  std::string mcpServers;
};
// The manifest of the plugin installed at installDir, or nullopt when it
// cannot be read or is not an object whose "name" is a string (or absent).
std::optional<claudePluginManifest> readClaudePluginManifest(const std::string& installDir);

// The files of one plugin component: the default paths, then the manifest's
// raw value when it decodes as a non-blank string, or each of its strings when it is an
// array of strings (any other value adds nothing). Each candidate is
// trimmed (blank: skipped); a relative one has its "/" turned into the
// platform's separator and is joined to installDir; the result is cleaned
// and kept only when it lies inside installDir (lexically: never through
// ".." or an absolute path elsewhere) and was not taken already. Pure: the
// disk is not looked at.
std::vector<std::string> claudePluginComponentPaths(const std::string& installDir, std::string_view rawValue,
                                                    const std::vector<std::string>& defaults);

// Calls visit once per MCP file of every enabled plugin, in
// listEnabledClaudePlugins order and, within a plugin, in the order of the
// component paths of its manifest's "mcpServers" with the default
// ".mcp.json": with the plugin and the file's "mcpServers" object. Files
// that cannot be read (a link at the file itself included: it is never
// followed), are not a JSON object or whose "mcpServers" is no object are
// passed over without a call.
void forEachClaudePluginMcpFile(
    const std::string& home,
    const std::function<void(const claudePluginInstall& plugin, const nlohmann::json& servers)>& visit);

// The MCP servers of every enabled plugin, in listEnabledClaudePlugins order:
// from the component paths of its manifest's "mcpServers" with the default
// ".mcp.json", each file read as a JSON object whose "mcpServers" is an
// object. A server name given by an earlier plugin or file is kept. Files are
// read without following a link at the file itself. Returns an object (empty
// when there is nothing).
nlohmann::json loadClaudePluginMcpServerConfigs(const std::string& home);

}  // namespace kelm::daemon
