#pragma once
// `daemon probe-runtimes`: which agent programs the profile's daemon would
// find on this machine, told without starting a daemon, as one JSON line
// for the desktop application.

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "daemon/config.h"

namespace kelm::cli {
class Command;
}

namespace kelm::daemon {

struct daemonRuntimeProbe {
  std::string ProbeResult;                     // "probe_result": "success" when printed
  int64_t RuntimeCount = 0;                    // "runtime_count": entries of the agent table
  std::map<std::string, int64_t> ProviderSummary;  // "provider_summary": provider to 1
};

// The members in declared order; the summary's keys sorted ({} when empty).
nlohmann::ordered_json to_json_value(const daemonRuntimeProbe& p);

// Counts the table's entries, 1 per provider name.
daemonRuntimeProbe daemonRuntimeProbeFromAgents(const AgentTable& agents);

// The run operation: refused inside a daemon-managed task ("daemon
// probe-runtimes is not available inside a daemon-managed task"); LoadConfig
// with only the profile and AllowNoAgents set (its errors unchanged); then
// the probe as compact JSON and a line feed on the output stream.
Status runDaemonProbeRuntimes(cli::Command& cmd);

}  // namespace kelm::daemon
