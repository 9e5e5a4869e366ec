#pragma once
// What decides how an opencode run is launched beyond its fixed arguments:
// the task's MCP servers, translated into the configuration document that
// opencode reads from OPENCODE_CONFIG_CONTENT and checked strictly before
// anything starts; and the 2.x contract of the program (no "--dir" or
// "--variant", the thinking level folded into the model argument, no MCP
// servers at all, and a server-side interrupt when a run is stopped).
//
// Every error here is returned by Execute before the program starts, so a
// malformed configuration is refused with a precise text instead of being
// half-applied. Pure functions; safe for concurrent use.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/backend.h"
#include "base/error.h"

namespace kelm::agent {

// Entries by server name, as plain JSON objects in opencode's own form.
using openCodeMCPEntries = std::map<std::string, nlohmann::json>;

// The document {"mcp": {...}} for OPENCODE_CONFIG_CONTENT; empty when the
// configuration is empty or yields no entry. Errors of the translation are
// returned unchanged.
kelm::Result<std::string> buildOpenCodeMCPConfigContent(std::string_view mcpConfig);

// The task's configuration ({"mcpServers": common form, "mcp": opencode
// form}) as validated opencode entries. "mcp" entries are validated first,
// then each "mcpServers" entry is translated and validated the same way; a
// name in both ends with the "mcpServers" one. Entries are taken in name
// order, so the first error is always the same one.
// "opencode mcp_config: parse mcp_config: …" for a document that does not
// read; translation errors unchanged; validation errors as below.
kelm::Result<openCodeMCPEntries> translateMCPConfigForOpenCode(std::string_view mcpConfig);
kelm::Result<openCodeMCPEntries> validateOpenCodeNativeMCPMap(const std::map<std::string, std::string>& entries);

// One entry in opencode's form ("local", "remote", or only "enabled" to
// switch a server of the user's own configuration), decoded strictly: a key
// the form does not declare is refused. The accepted entry is returned as
// written, not rebuilt. Errors: "opencode mcp_config: server "<name>": …".
kelm::Result<nlohmann::json> validateOpenCodeNativeMCPEntry(const std::string& name, std::string_view raw);

// One common-form server as an opencode entry: "remote" when "url" is a
// non-empty text, else "local" from "command" (and "args" when the command
// is a text), else "server "<name>" has neither url nor command".
kelm::Result<nlohmann::json> translateMCPServerForOpenCode(const std::string& name, const nlohmann::json& server);
// The command list of a server: none gives an empty list; a list must hold
// texts only; a text is followed by "args".
kelm::Result<std::vector<std::string>> openCodeCommand(const nlohmann::json& server);
// server[key] as a list of texts (absent: empty); "<key> must contain only
// strings" or "<key> must be an array" otherwise.
kelm::Result<std::vector<std::string>> stringSliceField(const nlohmann::json& server, std::string_view key);
// "oauth" of a remote entry: false, or an object of the declared keys with a
// callback port in 1..65535.
Status validateOpenCodeOAuth(std::string_view raw);

// Whether the run follows the 2.x contract: the built-in runtime with a
// readable version whose major number is above 1.
bool opencodeUsesV2Contract(const Config& cfg);
// The 2.x model argument: the model, with "#<level>" appended when a level
// is given and the model holds no "#" yet. A level without a model gives
// ("", false): the caller warns and passes no model.
std::pair<std::string, bool> opencodeModelArg(const std::string& model, const std::string& thinkingLevel);
// Under 2.x MCP servers cannot be delivered: any entry refuses the run with
// kOpenCodeV2MCPRefusal; a malformed configuration fails as under 1.x.
Status opencodeCheckMCPSupport(std::string_view mcpConfig);
extern const char* const kOpenCodeV2MCPRefusal;

// Whether reasoning tokens count as output tokens: the built-in runtime at
// exactly "v?N.N.N" with major 1, from 1.3.16 on.
bool opencodeSeparatesReasoning(const Config& cfg);

}  // namespace kelm::agent
