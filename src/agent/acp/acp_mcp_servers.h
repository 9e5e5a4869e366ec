#pragma once
// A task's MCP configuration ({"mcpServers": {name: entry}}) as the server
// list that ACP agents take in their session requests, and the removal of
// remote servers an agent did not say it can reach.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/backend.h"
#include "base/error.h"
#include "base/log.h"

namespace kelm::agent {

// What an agent's "initialize" answer says about MCP transports.
enum class acpMcpCapabilityState {
  unknown = 0,   // the answer or its capabilities could not be read
  absent = 1,    // no "agentCapabilities" or no "mcpCapabilities" in it
  declared = 2,  // "mcpCapabilities" read; the flags say what it takes
};

struct acpMcpCapabilities {
  acpMcpCapabilityState state = acpMcpCapabilityState::unknown;
  bool http = false;
  bool sse = false;
};

// The list for "mcpServers", in byte order of the server names: local
// servers {"name","command","args","env"}, remote ones
// {"type","name","url","headers"}. An entry that cannot be converted is
// left out with a warning (when logger is given). Always a list, never null.
// Fails with "parse mcp_config json: …" when the configuration does not
// decode as {"mcpServers": object}.
kelm::Result<nlohmann::ordered_json> buildACPMcpServers(std::string_view raw, const Logger* logger);

// One entry; fails with "parse entry: …" or "entry has neither command nor url".
kelm::Result<nlohmann::ordered_json> convertACPMcpServer(const std::string& name, std::string_view raw);

// Warns when the configuration lacks "mcpServers" but has servers under a key
// another tool uses ("servers", "mcp", "mcp_servers").
void warnNonCanonicalMcpConfigKey(std::string_view raw, const Logger* logger);

// Reads an "initialize" result; never fails.
acpMcpCapabilities extractACPMcpCapabilities(std::string_view raw);

// Runtimes known to take remote servers without declaring them.
bool acpMcpVerifiedException(std::string_view backend);

// The servers the agent can use: remote servers of a transport it did not
// declare are dropped (one warning each when cfg has a logger); local servers
// and anything that is not a server object always stay.
nlohmann::ordered_json filterACPMcpServersByCapability(const nlohmann::ordered_json& servers,
                                                       const acpMcpCapabilities& caps, const std::string& backend,
                                                       const Config& cfg);

}  // namespace kelm::agent
