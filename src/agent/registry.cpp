#include "agent/registry.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>

#include "agent/backends/antigravity.h"
#include "agent/backends/claude/claude.h"
#include "agent/backends/codearts.h"
#include "agent/backends/daz/daz.h"
#include "agent/backends/codebuddy.h"
#include "agent/backends/copilot.h"
#include "agent/backends/cursor/cursor.h"
#include "agent/backends/deveco.h"
#include "agent/backends/dim.h"
#include "agent/backends/grok.h"
#include "agent/backends/hermes/hermes.h"
#include "agent/backends/kimi.h"
#include "agent/backends/kiro.h"
#include "agent/backends/mcode.h"
#include "agent/backends/openclaw.h"
#include "agent/backends/opencode/opencode.h"
#include "agent/backends/pi/pi.h"
#include "agent/backends/qoder.h"
#include "agent/backends/qwen/qwen.h"
#include "agent/backends/qwen/qwenpaw.h"
#include "agent/backends/reasonix.h"
#include "agent/backends/zeroclaw.h"
#include "agent/codex/codex_backend.h"
#include "agent/process/launch_args.h"
#include "agent/models/pi_models.h"
#include "base/gofmt.h"

namespace kelm::agent {

std::string supportedAgentTypesText() {
  std::string s;
  for (auto t : kSupportedAgentTypes) {
    if (!s.empty()) s += ", ";
    s += t;
  }
  return s;
}

const std::vector<BuiltinRuntime>& builtinRuntimes() {
  static const std::vector<BuiltinRuntime> rows = {
      BuiltinRuntime{
          .ID = "omp",
          .ProtocolFamily = "pi",
          .DefaultCommand = "omp",
          .EnvPrefix = "KELM_OMP",
          .DisplayName = "Oh-My-Pi",
          .SkillsDir = ".omp/skills",
          .UserSkillsDir = ".omp/agent/skills",
          .LaunchHeader = "omp (json mode)",
          .DefaultExecutable = "omp",
          .ProviderLabel = "omp",
          .ModelDiscovery = discoverOmpModels,
      },
  };
  return rows;
}

// Each backend's code puts its factory here when it joins the build.
const backendFactoryTable& backendFactories() {
  static const backendFactoryTable table = [] {
    backendFactoryTable t;
    for (auto type : kSupportedAgentTypes) t.push_back({type, nullptr});
    auto set = [&t](std::string_view type, BackendFactory make) {
      for (auto& f : t) {
        if (f.type == type) f.make = std::move(make);
      }
    };
    set("antigravity", [](Config c, std::string_view) { return newAntigravityBackend(std::move(c)); });
    set("claude", [](Config c, std::string_view) { return newClaudeBackend(std::move(c)); });
    set("codearts", [](Config c, std::string_view) { return newCodeArtsBackend(std::move(c)); });
    set("codebuddy", [](Config c, std::string_view) { return newCodebuddyBackend(std::move(c)); });
    set("copilot", [](Config c, std::string_view) { return newCopilotBackend(std::move(c)); });
    set("cursor", [](Config c, std::string_view) { return newCursorBackend(std::move(c)); });
    set("daz", [](Config c, std::string_view) { return newDazBackend(std::move(c)); });
    set("deveco", [](Config c, std::string_view) { return newDevecoBackend(std::move(c)); });
    set("dim", [](Config c, std::string_view) { return newDimBackend(std::move(c)); });
    set("grok", [](Config c, std::string_view) { return newGrokBackend(std::move(c)); });
    set("codex", [](Config c, std::string_view) { return newCodexBackend(std::move(c)); });
    set("hermes", [](Config c, std::string_view) { return newHermesBackend(std::move(c)); });
    set("kimi", [](Config c, std::string_view) { return newKimiBackend(std::move(c)); });
    set("kiro", [](Config c, std::string_view) { return newKiroBackend(std::move(c)); });
    set("mcode", [](Config c, std::string_view) { return newMcodeBackend(std::move(c)); });
    set("openclaw", [](Config c, std::string_view) { return newOpenclawBackend(std::move(c)); });
    set("opencode", [](Config c, std::string_view) { return newOpenCodeBackend(std::move(c)); });
    set("pi", [](Config c, std::string_view) { return newPiBackend(std::move(c)); });
    set("qoder", [](Config c, std::string_view t) { return newQoderBackend(std::move(c), t); });
    set("qoderclicn", [](Config c, std::string_view t) { return newQoderBackend(std::move(c), t); });
    set("qwen", [](Config c, std::string_view) { return newQwenBackend(std::move(c)); });
    set("qwenpaw", [](Config c, std::string_view) { return newQwenpawBackend(std::move(c)); });
    set("reasonix", [](Config c, std::string_view) { return newReasonixBackend(std::move(c)); });
    set("traecli", [](Config c, std::string_view) { return newTraecliBackend(std::move(c)); });
    set("zeroclaw", [](Config c, std::string_view) { return newZeroclawBackend(std::move(c)); });
    return t;
  }();
  return table;
}

namespace {

const backendFactory* findFactory(const backendFactoryTable& table, std::string_view type) {
  for (const auto& f : table) {
    if (f.type == type) return &f;
  }
  return nullptr;
}

const BuiltinRuntime* findRuntime(std::string_view id) {
  for (const auto& rt : builtinRuntimes()) {
    if (rt.ID == id) return &rt;
  }
  return nullptr;
}

}  // namespace

std::string backendTypeName(const Backend& b) {
  const char* mangled = typeid(b).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = (status == 0 && demangled) ? demangled : mangled;
  std::free(demangled);
  return out;
}

kelm::Result<std::unique_ptr<Backend>> newFromTable(const backendFactoryTable& table, std::string_view agent_type,
                                                    Config cfg) {
  if (!IsSupportedType(agent_type)) {
    return Fail(Errorf("unknown agent type: {} (supported: {})", Quote(agent_type), supportedAgentTypesText()));
  }
  if (!cfg.Logger) cfg.Logger = DefaultLogger();
  if (cfg.provider.empty()) cfg.provider = std::string(agent_type);
  cfg.LaunchPrefix = filterLaunchPrefix(cfg.LaunchPrefix, agent_type, &*cfg.Logger);
  const backendFactory* f = findFactory(table, agent_type);
  if (!f || !f->make) {
    return Fail(Errorf("agent type {} is supported but its backend is not part of this build", Quote(agent_type)));
  }
  auto b = f->make(std::move(cfg), agent_type);
  if (!b) return Fail(Errorf("agent type {}: backend could not be built", Quote(agent_type)));
  return b;
}

kelm::Result<std::unique_ptr<Backend>> New(std::string_view agent_type, Config cfg) {
  return newFromTable(backendFactories(), agent_type, std::move(cfg));
}

kelm::Result<std::unique_ptr<Backend>> newRuntimeFromTable(const backendFactoryTable& table, std::string_view id,
                                                           Config cfg) {
  const BuiltinRuntime* rt = findRuntime(id);
  if (!rt) return Fail(Errorf("unknown runtime identity: {}", Quote(id)));
  cfg.provider = rt->ID;
  auto b = newFromTable(table, rt->ProtocolFamily, std::move(cfg));
  if (!b) {
    return Fail(Wrapf(b.error(), "runtime {} (family {})", Quote(rt->ID), Quote(rt->ProtocolFamily)));
  }
  auto* applicator = dynamic_cast<backendOverrideApplicator*>(b->get());
  if (!applicator) {
    return Fail(Errorf("runtime {}: protocol family {} backend {} does not support runtime overrides", Quote(rt->ID),
                       Quote(rt->ProtocolFamily), backendTypeName(**b)));
  }
  applicator->applyBuiltinRuntimeOverrides(*rt);
  return b;
}

kelm::Result<std::unique_ptr<Backend>> NewRuntime(std::string_view id, Config cfg) {
  return newRuntimeFromTable(backendFactories(), id, std::move(cfg));
}

kelm::Result<std::unique_ptr<Backend>> ResolveBackend(std::string_view runtime_type, Config cfg) {
  if (IsBuiltinRuntime(runtime_type)) return NewRuntime(runtime_type, std::move(cfg));
  return New(runtime_type, std::move(cfg));
}

bool IsSupportedType(std::string_view name) {
  return std::find(kSupportedAgentTypes.begin(), kSupportedAgentTypes.end(), name) != kSupportedAgentTypes.end();
}

bool IsBuiltinRuntime(std::string_view name) { return findRuntime(name) != nullptr; }

std::pair<BuiltinRuntime, bool> BuiltinRuntimeByID(std::string_view id) {
  if (const BuiltinRuntime* rt = findRuntime(id)) return {*rt, true};
  return {BuiltinRuntime{}, false};
}

std::pair<std::string, bool> RuntimeProtocolFamily(std::string_view name) {
  if (const BuiltinRuntime* rt = findRuntime(name)) return {rt->ProtocolFamily, true};
  return {std::string(name), IsSupportedType(name)};
}

std::string ProfileRuntimeType(std::string_view protocol_family, std::string_view runtime_type) {
  return std::string(runtime_type.empty() ? protocol_family : runtime_type);
}

std::vector<std::string> BuiltinRuntimeCommands() {
  std::vector<std::string> out;
  for (const auto& rt : builtinRuntimes()) out.push_back(rt.DefaultCommand);
  return out;
}

bool ModelSelectorMustBeProviderQualified(std::string_view provider) {
  auto qualified = [](std::string_view t) { return t == "opencode" || t == "deveco"; };
  if (qualified(provider)) return true;
  const BuiltinRuntime* rt = findRuntime(provider);
  return rt != nullptr && qualified(rt->ProtocolFamily);
}

bool ResumeRejectionUndetectable(std::string_view agent_type) {
  static constexpr std::string_view kTypes[] = {"antigravity", "copilot", "cursor", "deveco", "opencode", "codearts"};
  return std::find(std::begin(kTypes), std::end(kTypes), agent_type) != std::end(kTypes);
}

}  // namespace kelm::agent
