#include "daemon/runtime/agent_table.h"

#include <optional>

#include "agent/registry.h"
#include "base/strings.h"
#include "daemon/env_settings.h"
#include "daemon/operations.h"
#include "daemon/runtime/agent_executable.h"
#include "daemon/runtime/login_shell.h"
#include "platform/links.h"
#include "platform/path.h"

namespace kelm::daemon {

namespace {

agentDefinition row(std::string provider, std::string command, bool hasModel = true) {
  std::string upper;
  for (char c : provider) upper.push_back(c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c);
  return {provider, "KELM_" + upper + "_PATH", std::move(command), hasModel ? "KELM_" + upper + "_MODEL" : ""};
}

std::string trimmedVar(const std::string& name) { return name.empty() ? std::string() : envOrDefault(name.c_str(), ""); }

// A path variable or command naming a path is taken as given: the search
// and the desktop fallbacks are only for bare names.
bool hasPathSeparator(const std::string& command) { return command.find_first_of("/\\") != std::string::npos; }

// Any kind of file will do, as long as its status can be read: the desktop
// applications ship the program inside a bundle that may be a link.
bool statReadable(const std::string& path) {
  return platform::Stat(path).has_value();
}

}  // namespace

const std::vector<agentDefinition>& agentDefinitions() {
  static const std::vector<agentDefinition> rows = [] {
    std::vector<agentDefinition> out{row("claude", "claude"), row("codex", "codex"), row("opencode", "opencode"),
                                     row("codearts", "codearts"), row("deveco", "deveco"), row("openclaw", "openclaw"),
                                     row("hermes", "hermes"),     row("pi", "pi")};
    for (const auto& rt : agent::builtinRuntimes()) {
      out.push_back({rt.ID, rt.EnvPrefix + "_PATH", rt.DefaultCommand, rt.EnvPrefix + "_MODEL"});
    }
    for (auto&& r : {row("cursor", "cursor-agent"), row("copilot", "copilot"), row("kimi", "kimi"),
                     row("reasonix", "reasonix"), row("daz", "daz"), row("kiro", "kiro-cli"),
                     row("codebuddy", "codebuddy"), row("antigravity", "agy"), row("qoder", "qodercli"),
                     row("qoderclicn", "qoderclicn"), row("traecli", "traecli"), row("grok", "grok"),
                     row("qwen", "qwen"), row("qwenpaw", "qwenpaw", false), row("dim", "dim"),
                     row("mcode", "mcode", false), row("zeroclaw", "zeroclaw", false)}) {
      out.push_back(r);
    }
    return out;
  }();
  return rows;
}

std::optional<AgentEntry> resolveAgentRow(const agentDefinition& def) {
  std::string command = trimmedVar(def.pathVar);
  if (command.empty()) command = def.defaultCommand;

  std::optional<std::string> path;
  if (auto found = resolveAgentExecutablePath(command)) {
    path = *found;
  } else if (!hasPathSeparator(command)) {
    auto shell = cachedShellResolvedAgents();
    if (auto it = shell.find(command); it != shell.end()) {
      path = it->second;
    } else if (def.defaultCommand == "codex" && command == "codex") {
      for (const auto& candidate : ops().codexDesktopCandidates()) {
        if (statReadable(candidate)) {
          path = candidate;
          break;
        }
      }
    } else if (def.defaultCommand == "daz" && command == "daz") {
      for (const auto& candidate : ops().dazDesktopCandidates()) {
        if (executableCandidate(candidate)) {
          path = candidate;
          break;
        }
      }
    }
  }
  if (!path) return std::nullopt;
  return AgentEntry{*path, command, trimmedVar(def.modelVar)};
}

AgentTable discoverAgentEntries() {
  AgentTable table;
  for (const auto& def : agentDefinitions()) {
    if (auto entry = resolveAgentRow(def)) {
      table[def.provider] = std::move(*entry);
      continue;
    }
    if (def.provider != "codearts" || !trimmedVar(def.pathVar).empty()) continue;
    auto home = platform::UserHomeDir();
    if (!home || home->empty()) continue;
    for (const char* name : {"codearts.cmd", "codearts"}) {
      auto found = resolveAgentExecutablePath(platform::JoinPath({*home, ".codeartsdoer", "installers", name}));
      if (!found) continue;
      table[def.provider] = AgentEntry{*found, "codearts", trimmedVar(def.modelVar)};
      break;
    }
  }
  return table;
}

}  // namespace kelm::daemon
