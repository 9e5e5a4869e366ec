#include "daemon/fixed_tables.h"

#include <algorithm>

#include "agent/registry.h"

namespace kelm::daemon {

const std::vector<std::string>& agentCommandNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n{"claude",   "codex",    "opencode",   "codearts",  "deveco",       "openclaw", "hermes",
                               "pi",       "cursor-agent", "copilot", "kimi",      "reasonix",     "daz",      "kiro-cli",
                               "codebuddy", "agy",     "qodercli",   "qoderclicn", "traecli",      "grok",     "qwen",
                               "qwenpaw",  "mcode",    "dim",        "zeroclaw"};
    for (auto& cmd : agent::BuiltinRuntimeCommands()) n.push_back(std::move(cmd));
    return n;
  }();
  return names;
}

bool isTrustedLoginShell(std::string_view name) {
  static constexpr std::string_view kShells[] = {"bash", "zsh", "sh", "dash", "ksh"};
  return std::find(std::begin(kShells), std::end(kShells), name) != std::end(kShells);
}

const RE2& urlCredentialPattern() {
  static const RE2 re(R"((?i)\b([a-z][a-z0-9+.\-]*)://[^/?#\s:@]+:[^/?#\s@]+@)");
  return re;
}

const RE2& dayDurationPattern() {
  static const RE2 re(R"((\d*\.\d+|\d+)d)");
  return re;
}

const RE2& skillLinkPattern() {
  static const RE2 re(R"(\[/((?:[^\]\\]|\\.)+)\]\(slash://skill/([^)]+)\))");
  return re;
}

}  // namespace kelm::daemon
