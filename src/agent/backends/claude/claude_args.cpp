/*
 * Builds the argument list for one claude run in a fixed order: the protocol flags, then flags for
 * the options that are set, then the user's filtered arguments, then the settings file. The
 * blocked table comes from the shared registration for "claude" and is widened when the run brings
 * its own settings. Whoever appends the MCP file does so after this list is complete.
 */
#include "agent/backends/claude/claude_args.h"

#include "agent/process/child_env.h"
#include "agent/mcp_config.h"

namespace kelm::agent {

blockedArgTable claudeBlockedArgs(bool hasSettingsPath) {
  const blockedArgTable* registered = blockedArgsFor("claude");
  // Work on a copy, so the run-specific "--settings" entry does not reach the registered table;
  // without a registration the table starts empty.
  blockedArgTable table = registered ? *registered : blockedArgTable{};
  if (hasSettingsPath) table["--settings"] = blockedArgTakesValue;
  return table;
}

std::vector<std::string> buildClaudeArgs(const Logger* logger, const ExecOptions& opts) {
  std::vector<std::string> args = {"-p",         "--output-format",   "stream-json",       "--input-format",
                                   "stream-json", "--verbose",        "--permission-mode", "bypassPermissions",
                                   "--disallowedTools", "AskUserQuestion"};
  if (hasManagedMcpConfig(opts.McpConfig)) args.push_back("--strict-mcp-config");
  if (!opts.Model.empty()) {
    args.push_back("--model");
    args.push_back(opts.Model);
  }
  if (!opts.ThinkingLevel.empty()) {
    args.push_back("--effort");
    args.push_back(opts.ThinkingLevel);
  }
  // Zero or a negative limit adds no flag, which leaves the turn count to claude.
  if (opts.MaxTurns > 0) {
    args.push_back("--max-turns");
    args.push_back(std::to_string(opts.MaxTurns));
  }
  if (!opts.ResumeSessionID.empty()) {
    args.push_back("--resume");
    args.push_back(opts.ResumeSessionID);
  }
  blockedArgTable blocked = claudeBlockedArgs(!opts.ClaudeSettingsPath.empty());
  // Both lists pass through the same table, extra arguments ahead of custom ones.
  for (const auto* list : {&opts.ExtraArgs, &opts.CustomArgs}) {
    auto kept = filterCustomArgs(*list, blocked, logger);
    args.insert(args.end(), kept.begin(), kept.end());
  }
  if (!opts.ClaudeSettingsPath.empty()) {
    args.push_back("--settings");
    args.push_back(opts.ClaudeSettingsPath);
  }
  return args;
}

bool argsRequestBypassPermissions(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--dangerously-skip-permissions") return true;
    if (args[i] == "--permission-mode" && i + 1 < args.size() && args[i + 1] == "bypassPermissions") return true;
  }
  return false;
}

Status claudeRootSudoPreflight(const std::vector<std::string>& args, const std::vector<std::string>& /*env*/) {
  // Nothing here refuses a root run with bypassed permissions; the scan is
  // kept so that a platform rule plugs in where the arguments are known.
  (void)argsRequestBypassPermissions(args);
  return {};
}

}  // namespace kelm::agent
