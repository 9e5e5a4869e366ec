#pragma once
// The ACP model discovery probe: starts an ACP agent program once, performs
// the smallest exchange that makes it name its models ("initialize", an
// optional "authenticate", "session/new"), reads them and stops the program.
// It speaks its own strictly sequential JSON-RPC (one request outstanding,
// ids 1, 2, 3) and never answers the agent's own requests: the full ACP
// client would be too much machinery for a catalog lookup.
//
// A probe is one synchronous call on the caller's thread; it owns its child,
// time limit and temporary directories for its duration only. Probes share
// nothing but the process-wide logger and may run at once.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/process/command.h"
#include "agent/model_catalog.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace kelm::agent {

inline constexpr Duration kACPDiscoveryDefaultTimeout = std::chrono::seconds(15);
// The longest output line the probe reads.
inline constexpr std::size_t kACPDiscoveryMaxLine = std::size_t(4) << 20;

// The settings of one probe.
struct acpModelDiscoveryOptions {
  std::string DefaultExecutable;  // started when the Command's Path is empty
  std::string ClientName;         // clientInfo.name of "initialize"
  std::vector<std::string> ExtraEnv;  // NAME=value entries appended to the daemon's environment
  std::string TempPrefix;             // name prefix of the temporary directories
  std::string StateDirEnv;  // when set: this variable names a fresh temporary state directory
  std::vector<std::string> Args;  // after the launch prefix; empty means {"acp"}
  // (raw initialize result, child environment) -> method id to authenticate with.
  std::function<kelm::Result<std::string>(std::string_view, const std::vector<std::string>&)> SelectAuthMethod;
  bool ReportErrors = false;  // false: every failure gives an empty list and no error
  // Runs on the models just before they are returned (raw session/new result).
  std::function<void(std::vector<Model>&, std::string_view)> Annotate;
  Duration Timeout{0};  // below 1 ns: kACPDiscoveryDefaultTimeout
  std::function<void(std::string_view)> OnInitialize;  // raw initialize result
};

// Runs the probe. With ReportErrors false the error is never set (a missing
// program, a refusing agent or a timeout all give an empty list). With it,
// a failure is "ACP model discovery <stage> failed: <cause>". A valid answer
// without models is an empty list, not a failure, unless the session/new
// result is not an object (stage "session/new model parsing"). Nothing
// outlives the call: the temporary directories are removed and the child's
// whole process tree is ended and reaped on every way out.
kelm::Result<std::vector<Model>> discoverACPModels(const Context& ctx, const Command& cmd,
                                                   const acpModelDiscoveryOptions& opts);

// The models of a session/new result: its model list, else its model config
// option. None only when the result does not decode (not an object or null,
// or a member of the wrong type).
std::optional<std::vector<Model>> parseACPSessionNewModels(std::string_view raw);
// The models of the first model config option that yields one; none without.
std::optional<std::vector<Model>> parseACPConfigOptionModels(std::string_view raw);
Model acpModelEntry(std::string_view id, std::string_view name, std::string_view currentID);
std::string acpModelLabel(std::string_view name, std::string_view id);
// The sorted member names of a JSON object; none when raw is not one.
std::optional<std::vector<std::string>> acpResultTopLevelKeys(std::string_view raw);
// agentInfo.version, else agent_info.version, trimmed; "" when undecodable.
std::string acpAgentInfoVersion(std::string_view raw);
// env without any entry named name (letter case ignored), then name=value.
std::vector<std::string> replaceEnvValue(const std::vector<std::string>& env, std::string_view name,
                                         std::string_view value);
// "openai", "anthropic", "google", "xai" from the id's family, else "".
std::string inferCopilotProvider(std::string_view id);

// Per-program discoveries (never fail: their probes do not report errors).
kelm::Result<std::vector<Model>> discoverTraecliModels(const Context& ctx, const Command& cmd);
kelm::Result<std::vector<Model>> discoverQoderModels(const Context& ctx, const Command& cmd,
                                                     std::string_view defaultExecutable);
kelm::Result<std::vector<Model>> discoverReasonixModels(const Context& ctx, const Command& cmd);
kelm::Result<std::vector<Model>> discoverKiroModels(const Context& ctx, const Command& cmd);
// An empty probe gives the built-in copilot catalog with Fallback set.
kelm::Result<Catalog> discoverCopilotModels(const Context& ctx, const Command& cmd);
// An empty probe gives a catalog without models and with Fallback set.
kelm::Result<Catalog> discoverDimModels(const Context& ctx, const Command& cmd);

}  // namespace kelm::agent
