/*
 * Builds the codex app-server command line from the fixed arguments and the filtered extra and
 * custom ones, and recognizes two kinds of codex failure by their text. Filtering goes in steps:
 * blocked arguments first, then MCP overrides if the MCP config is managed, then, for the priority
 * tier, whatever conflicts with fast mode. The override filters share one reader of "flag=value"
 * and "flag value" and differ in the pattern they are given. A null logger is accepted throughout
 * and means that nothing is logged.
 */
#include "agent/codex/codex_args.h"

#include <re2/re2.h>

#include "agent/process/child_env.h"
#include "agent/process/launch_args.h"
#include "agent/mcp_config.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace kelm::agent {

namespace {

// One "-c"/"--config" reading of args[i]: the flag, its value, and whether
// the value is the next word.
struct configOption {
  // Both views point into the argument list that was split, so they are valid only while that list
  // is alive and unchanged.
  std::string_view flag;
  std::string_view value;
  bool valueFromNext = false;
};

configOption splitConfigOption(const std::vector<std::string>& args, size_t i) {
  std::string_view arg = args[i];
  auto eq = arg.find('=');
  // Splits at the first "=", so "--config=mcp_servers.fs=x" gives the flag "--config" and the
  // value "mcp_servers.fs=x".
  if (eq != std::string_view::npos && eq > 0) return {arg.substr(0, eq), arg.substr(eq + 1), false};
  if (i + 1 < args.size()) return {arg, args[i + 1], true};
  return {arg, {}, false};
}

bool isConfigFlag(std::string_view flag) { return flag == "-c" || flag == "--config"; }

// Falls back to an empty table that lives as long as the program, so the returned reference is
// valid even if codex has no entry.
const blockedArgTable& codexBlockedArgs() {
  static const blockedArgTable empty;
  const blockedArgTable* t = blockedArgsFor("codex");
  return t ? *t : empty;
}

// Only text is lowered, so a and b must already be in lower case to match.
bool containsBoth(std::string_view text, std::string_view a, std::string_view b) {
  if (text.empty()) return false;
  std::string lower = ToLower(text);
  return lower.find(a) != std::string::npos && lower.find(b) != std::string::npos;
}

}  // namespace

const re2::RE2& codexMcpServersOverridePattern() {
  // Needs a dot, "=" or the end after the name: "mcp_servers.fs.command=x" matches,
  // "mcp_servers_old=1" does not.
  static const re2::RE2 re(R"(^\s*mcp_servers(?:\s*\.|\s*=|\s*$))");
  return re;
}

const re2::RE2& codexFastModeOverridePattern() {
  static const re2::RE2 re(R"(^\s*features\s*\.\s*fast_mode\s*(?:=|$))");
  return re;
}

const re2::RE2& codexShellEnvironmentPolicyOverridePattern() {
  // Matches the key bare or in quotes, at the top level or under a profile, as in
  // "profiles.dev.shell_environment_policy.inherit=all".
  static const re2::RE2 re(
      R"(^\s*(?:)"
      R"((?:shell_environment_policy|"shell_environment_policy"|'shell_environment_policy'))"
      R"(|profiles\s*\.\s*(?:[A-Za-z0-9_-]+|"[^"]+"|'[^']+')\s*\.\s*)"
      R"((?:shell_environment_policy|"shell_environment_policy"|'shell_environment_policy'))"
      R"()\s*(?:\.|=|$))");
  return re;
}

// Drops each config option whose value matches the pattern, with its value word if that is
// separate: {"-c", "mcp_servers={}", "-v"} becomes {"-v"}. PartialMatch does not anchor by itself,
// so a pattern needs its own "^" to match only at the start of the key.
std::vector<std::string> filterCodexConfigOverrides(const std::vector<std::string>& args, const re2::RE2& pattern,
                                                    std::string_view namespace_, const Logger* logger) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    configOption opt = splitConfigOption(args, i);
    if (isConfigFlag(opt.flag) && re2::RE2::PartialMatch(opt.value, pattern)) {
      if (logger) {
        // Only the part before "=" is logged, which keeps the configured value out of the log.
        std::string_view key = opt.value.substr(0, opt.value.find('='));
        logger->Warn("custom_args: blocked managed Codex config override",
                     {{"namespace", namespace_}, {"flag", opt.flag}, {"key", TrimSpace(key)}});
      }
      if (opt.valueFromNext) ++i;
      continue;
    }
    // A value read from the next word is not consumed: that word gets its
    // own turn, so "-c -c mcp_servers={}" still loses the second option.
    out.push_back(args[i]);
  }
  return out;
}

// Fast mode can be switched off by a config override or by "--disable fast_mode", so the list is
// filtered twice. Disabling another feature is left alone.
std::vector<std::string> stripCodexFastModeConflicts(const std::vector<std::string>& args, const Logger* logger) {
  std::vector<std::string> in =
      filterCodexConfigOverrides(args, codexFastModeOverridePattern(), "features.fast_mode", logger);
  std::vector<std::string> out;
  for (size_t i = 0; i < in.size(); ++i) {
    configOption opt = splitConfigOption(in, i);
    if (opt.flag == "--disable" && opt.value == "fast_mode") {
      if (logger) logger->Warn("codex: ignored lower-priority feature disable", {{"feature", "fast_mode"}});
      if (opt.valueFromNext) ++i;
      continue;
    }
    out.push_back(in[i]);
  }
  return out;
}

std::vector<std::string> NormalizeCodexLaunchArgs(const std::vector<std::string>& extra,
                                                  const std::vector<std::string>& custom,
                                                  std::string_view mcpConfig, const Logger* logger) {
  // filterCustomArgs falls back to the default logger; a caller without a
  // logger asked for silence.
  Logger quiet = DiscardLogger();
  const Logger* blockLog = logger ? logger : &quiet;
  std::vector<std::string> e = filterCustomArgs(extra, codexBlockedArgs(), blockLog);
  std::vector<std::string> c = filterCustomArgs(custom, codexBlockedArgs(), blockLog);
  if (hasManagedMcpConfig(mcpConfig)) {
    // The two lists are filtered before they are joined, so a "-c" that ends extra does not take
    // the first word of custom as its value here.
    e = filterCodexConfigOverrides(e, codexMcpServersOverridePattern(), "mcp_servers", logger);
    c = filterCodexConfigOverrides(c, codexMcpServersOverridePattern(), "mcp_servers", logger);
  }
  e.insert(e.end(), c.begin(), c.end());
  return e;
}

std::vector<std::string> buildCodexArgs(const Logger* logger, const ExecOptions& opts) {
  std::vector<std::string> args = {"app-server", "--listen", "stdio://"};
  std::vector<std::string> rest = NormalizeCodexLaunchArgs(opts.ExtraArgs, opts.CustomArgs, opts.McpConfig, logger);
  // Conflicts are removed before the flag is appended: "--disable fast_mode -v" becomes "-v
  // --enable fast_mode".
  if (opts.ServiceTier == "priority") {
    rest = stripCodexFastModeConflicts(rest, logger);
    rest.push_back("--enable");
    rest.push_back("fast_mode");
  }
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

// Both phrases must occur, in either order and any letter case; a failed resume with another cause
// does not count.
bool CodexResumeOverflowError(std::string_view text) {
  return containsBoth(text, "thread/resume failed", "token too long");
}

bool CodexRetiredCompactionError(std::string_view text) {
  return containsBoth(text, "remote compact task", "responses/compact");
}

}  // namespace kelm::agent
