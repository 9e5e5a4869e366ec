/*
 * Loads the profile's configuration, turns its agent table into a small summary and prints that as
 * one line of JSON.
 */
#include "daemon/workers/probe_runtimes.h"

#include "base/json.h"
#include "cli/command.h"
#include "cli/input/resolve.h"
#include "cli/task_context.h"

namespace kelm::daemon {

nlohmann::ordered_json to_json_value(const daemonRuntimeProbe& p) {
  nlohmann::ordered_json summary = nlohmann::ordered_json::object();
  for (const auto& [name, n] : p.ProviderSummary) summary[name] = n;  // std::map: sorted
  // ordered_json keeps the order of insertion, so these assignments fix the order of the printed
  // members.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["probe_result"] = p.ProbeResult;
  j["runtime_count"] = p.RuntimeCount;
  j["provider_summary"] = std::move(summary);
  return j;
}

daemonRuntimeProbe daemonRuntimeProbeFromAgents(const AgentTable& agents) {
  daemonRuntimeProbe p;
  p.ProbeResult = "success";
  p.RuntimeCount = static_cast<int64_t>(agents.size());
  for (const auto& [provider, entry] : agents) p.ProviderSummary[provider] = 1;
  return p;
}

Status runDaemonProbeRuntimes(cli::Command& cmd) {
  // Checked first, so a refused call neither loads the configuration nor prints anything.
  if (auto st = cli::requireHumanLocalCommand("daemon probe-runtimes"); !st) return st;
  ConfigOverrides overrides;
  overrides.Profile = cli::resolveProfile(cmd);
  // A table without agents is a valid answer here: it prints runtime_count 0 and an empty
  // provider_summary.
  overrides.AllowNoAgents = true;
  auto cfg = LoadConfig(overrides);
  if (!cfg) return Fail(cfg.error());
  cmd.OutOrStdout() << ToJSON(to_json_value(daemonRuntimeProbeFromAgents(cfg->Agents))) << "\n" << std::flush;
  return {};
}

}  // namespace kelm::daemon
