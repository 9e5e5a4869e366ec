#pragma once
// The registry that turns an agent type name, or a built-in runtime identity,
// into a backend. The list of supported agent types is fixed; each backend
// type is linked in by the code that implements it (see backendFactories in
// registry.cpp). A supported name whose backend is not part of this build
// fails in New with an error naming the type.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/backend.h"
#include "agent/process/command.h"

namespace kelm::agent {

// The supported agent types, in the order the error text lists them.
inline constexpr std::array<std::string_view, 25> kSupportedAgentTypes = {
    "claude",  "codebuddy",   "codex", "copilot", "opencode",   "codearts", "deveco",
    "openclaw", "hermes",     "pi",    "cursor",  "kimi",       "reasonix", "daz",
    "kiro",    "antigravity", "qoder", "qoderclicn", "traecli", "grok",     "qwen",
    "qwenpaw", "mcode",       "dim",   "zeroclaw",
};
// "claude, codebuddy, …, zeroclaw"
std::string supportedAgentTypesText();

struct Model;  // an entry of a model catalog, defined with the catalogs
using ModelDiscoveryFunc = std::function<kelm::Result<std::vector<Model>>(const Context&, const Command&)>;

// A runtime identity offered besides the agent types: it runs on the
// backend of a protocol family with settings of its own.
struct BuiltinRuntime {
  std::string ID;
  std::string ProtocolFamily;
  std::string DefaultCommand;     // looked up on the search path
  std::string EnvPrefix;          // the daemon reads <prefix>_PATH and <prefix>_MODEL
  std::string DisplayName;
  std::string SkillsDir;          // inside a task's work directory
  std::string UserSkillsDir;      // inside the user's home directory
  std::string LaunchHeader;
  std::string DefaultExecutable;  // started by the family backend when ExecutablePath is empty
  std::string ProviderLabel;      // provider name the family backend uses
  ModelDiscoveryFunc ModelDiscovery;  // empty until the model catalogs provide it
};

const std::vector<BuiltinRuntime>& builtinRuntimes();

// Implemented by a backend that can serve a built-in runtime.
class backendOverrideApplicator {
 public:
  virtual ~backendOverrideApplicator() = default;
  virtual void applyBuiltinRuntimeOverrides(const BuiltinRuntime& rt) = 0;
};

// Builds a backend of one type from the prepared configuration; the type
// name is given so one backend type can serve several names.
using BackendFactory = std::function<std::unique_ptr<Backend>(Config cfg, std::string_view agent_type)>;
struct backendFactory {
  std::string_view type;
  BackendFactory make;  // empty: the type's backend is not in this build
};
using backendFactoryTable = std::vector<backendFactory>;
// The factories of this build, one per supported type.
const backendFactoryTable& backendFactories();

kelm::Result<std::unique_ptr<Backend>> New(std::string_view agent_type, Config cfg);
kelm::Result<std::unique_ptr<Backend>> NewRuntime(std::string_view id, Config cfg);
// The pipeline's entry: a built-in runtime identity goes to NewRuntime,
// every other name to New.
kelm::Result<std::unique_ptr<Backend>> ResolveBackend(std::string_view runtime_type, Config cfg);

// New and NewRuntime over a given factory table.
kelm::Result<std::unique_ptr<Backend>> newFromTable(const backendFactoryTable& table, std::string_view agent_type,
                                                    Config cfg);
kelm::Result<std::unique_ptr<Backend>> newRuntimeFromTable(const backendFactoryTable& table, std::string_view id,
                                                           Config cfg);

bool IsSupportedType(std::string_view name);
bool IsBuiltinRuntime(std::string_view name);
std::pair<BuiltinRuntime, bool> BuiltinRuntimeByID(std::string_view id);
// (family, known): a runtime's protocol family, else the name itself and
// whether it is a supported agent type.
std::pair<std::string, bool> RuntimeProtocolFamily(std::string_view name);
// A custom runtime profile's type: runtime_type, else protocol_family.
std::string ProfileRuntimeType(std::string_view protocol_family, std::string_view runtime_type);
std::vector<std::string> BuiltinRuntimeCommands();
// Whether the agent program of provider wants provider-qualified model ids
// ("provider/model"): true when provider itself, or the protocol family of
// the built-in runtime with that id, is "opencode" or "deveco" ("omp" is
// judged by its family "pi": false). Pure.
bool ModelSelectorMustBeProviderQualified(std::string_view provider);
// Agent types whose refusal to resume cannot be read from their output.
bool ResumeRejectionUndetectable(std::string_view agent_type);

// The dynamic type of a backend, for error texts.
std::string backendTypeName(const Backend& b);

}  // namespace kelm::agent
