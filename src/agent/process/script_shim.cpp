/*
 * Replaces the start of a Windows command-script shim by PowerShell running the .ps1 file beside
 * it. Both rewrites go through shimScript, which checks the platform, the shim's extension, the
 * script file and PowerShell in that order; they differ only in how the arguments are passed and
 * what is logged. When no rewrite applies, the chooser falls back to the configured program.
 * Machine access goes through a shimSystem, except that the PowerShell lookup is one process-wide
 * slot guarded by a mutex.
 */
#include "agent/process/script_shim.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/gofmt.h"
#include "base/utf8.h"
#include "platform/env.h"
#include "platform/links.h"
#include "platform/process.h"

namespace kelm::agent {

const shimSystem& shimSystem::Host() {
  // Built once on first use, and the language makes concurrent first calls wait for it, so the
  // returned reference stays valid for later callers.
  static const shimSystem host = [] {
    shimSystem s;
    s.os = platform::HostTargetOS();
    s.isFile = [](const std::string& path) {
      // A failed status check counts as no file, so callers need no error path.
      auto info = platform::Stat(path);
      return info.has_value() && !info->IsDir();
    };
    s.lookPath = [](const std::string& name) -> std::optional<std::string> {
      auto found = platform::LookPath(name);
      if (!found) return std::nullopt;
      return *found;
    };
    s.getenv = [](const std::string& name) -> std::string { return platform::Getenv(name); };
    return s;
  }();
  return host;
}

namespace {

// A function-local static exists from its first use on, so a call made during static
// initialization still finds a constructed mutex.
std::mutex& lookupMu() {
  static std::mutex mu;
  return mu;
}
// Empty means the default.
powerShellLookupFunc& lookupSlot() {
  static powerShellLookupFunc slot;
  return slot;
}

// The extension of the last path element, lower-cased; empty when that
// element has no ".".
std::string lastElementExt(const std::string& path, const platform::PathRules& rules) {
  // Scans from the end and stops at the first separator or dot. "C:\npm.cmd\cursor-agent" meets
  // the backslash first and gives an empty result, while "x.cmd.exe" gives ".exe". The index is
  // tested before it is decremented, so an empty path ends the loop without wrapping.
  for (size_t i = path.size(); i-- > 0;) {
    if (rules.IsPathSeparator(path[i])) return {};
    if (path[i] == '.') return AsciiToLower(std::string_view(path).substr(i));
  }
  return {};
}

}  // namespace

bool isCommandScript(const std::string& path, platform::TargetOS os) {
  if (os != platform::TargetOS::Windows) return false;
  const std::string ext = lastElementExt(path, platform::PathRulesFor(os));
  return ext == ".cmd" || ext == ".bat";
}

Error refuseCommandScriptPrompt(std::string_view agent, const std::string& path, platform::TargetOS os) {
  if (!isCommandScript(path, os)) return {};
  return Errorf(
      "{}: refusing to start command script {} with the prompt on its command line (cmd.exe would re-parse it); "
      "set the agent's executable to the native program",
      agent, Quote(path));
}

std::optional<std::string> powerShellLookup() {
  powerShellLookupFunc fn;
  {
    // The function is copied under the lock and called after it is released, so a slow lookup
    // blocks nobody and a lookup may itself call setPowerShellLookup without deadlock.
    std::lock_guard lock(lookupMu());
    fn = lookupSlot();
  }
  return fn ? fn() : defaultPowerShellLookup();
}

powerShellLookupFunc setPowerShellLookup(powerShellLookupFunc fn) {
  std::lock_guard lock(lookupMu());
  // The old value may be empty, meaning the default was active; passing it back later restores
  // exactly that state.
  return std::exchange(lookupSlot(), std::move(fn));
}

std::optional<std::string> defaultPowerShellLookup(const shimSystem& sys) {
  for (const char* name : {"pwsh.exe", "powershell.exe"}) {
    // The search path wins over the fixed location below, which is tried only when neither name is
    // found.
    if (auto found = sys.lookPath(name)) return found;
  }
  std::string root = sys.getenv("SystemRoot");
  if (root.empty()) root = "C:\\Windows";
  const platform::PathRules& rules = platform::PathRulesFor(sys.os);
  std::string path = root;
  // With SystemRoot "D:\WINNT" this builds
  // "D:\WINNT\System32\WindowsPowerShell\v1.0\powershell.exe".
  for (const char* part : {"System32", "WindowsPowerShell", "v1.0", "powershell.exe"}) path = rules.Join(path, part);
  if (sys.isFile(path)) return path;
  return std::nullopt;
}

namespace {

// PowerShell and the script beside a command-script shim, when a rewrite
// applies.
std::optional<std::pair<std::string, std::string>> shimScript(const std::string& base, const std::string& resolved,
                                                              const shimSystem& sys) {
  // Only the Windows command interpreter re-parses a script's arguments.
  if (sys.os != platform::TargetOS::Windows) return std::nullopt;
  if (!isCommandScript(resolved, sys.os)) return std::nullopt;
  const platform::PathRules& rules = platform::PathRulesFor(sys.os);
  // The script's name comes from base, not from the shim's own name: base "qwen" with
  // "C:\bin\qwen.cmd" looks for "C:\bin\qwen.ps1".
  std::string script = rules.Join(rules.Dir(resolved), base + ".ps1");
  if (!sys.isFile(script)) return std::nullopt;
  // Asked last, so a shim without a script costs no search for PowerShell.
  auto ps = powerShellLookup();
  if (!ps) return std::nullopt;
  return std::pair{*ps, std::move(script)};
}

}  // namespace

std::string powerShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Inside a single-quoted literal a doubled quote stands for one quote, so "it's" becomes
    // 'it''s'.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::vector<std::string> powerShellCommandArgs(const std::string& script, const std::vector<std::string>& args) {
  // The call operator is needed because a quoted string by itself is just a value that PowerShell
  // would print. Script "C:\a b\x.ps1" with argument "it's" gives: & 'C:\a b\x.ps1' 'it''s'.
  std::string command = "& " + powerShellQuote(script);
  for (const auto& a : args) command += " " + powerShellQuote(a);
  return {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", command};
}

std::optional<shimInvocation> rewriteCmdToPS1Command(const std::string& base, const std::string& resolved,
                                                     const std::vector<std::string>& args, const Logger* logger,
                                                     const shimSystem& sys) {
  auto found = shimScript(base, resolved, sys);
  if (!found) return std::nullopt;
  auto& [ps, script] = *found;
  if (logger) {
    logger->Info(base + ": routing through powershell -Command to preserve stdin",
                 {{"powershell", ps}, {"ps1", script}, {"original", resolved}});
  }
  return shimInvocation{ps, powerShellCommandArgs(script, args)};
}

std::optional<shimInvocation> rewriteCmdToPS1(const std::string& base, const std::string& resolved,
                                              const std::vector<std::string>& args, const Logger* logger,
                                              const shimSystem& sys) {
  auto found = shimScript(base, resolved, sys);
  if (!found) return std::nullopt;
  auto& [ps, script] = *found;
  shimInvocation inv{ps, {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script}};
  // PowerShell hands what follows the -File script to that script, so its own options must stand
  // before it and the caller's arguments after it.
  inv.args.insert(inv.args.end(), args.begin(), args.end());
  if (logger) {
    logger->Info(base + ": routing through powershell -File to preserve argv tokens",
                 {{"powershell", ps}, {"ps1", script}, {"original", resolved}});
  }
  return inv;
}

std::pair<std::string, std::vector<std::string>> chooseShimInvocation(const std::string& base,
                                                                      const std::string& configured,
                                                                      const std::string& resolved,
                                                                      const std::vector<std::string>& args,
                                                                      const Logger* logger, const shimSystem& sys) {
  // This path uses the -File form; a program that needs its standard input must call
  // rewriteCmdToPS1Command itself.
  if (auto inv = rewriteCmdToPS1(base, resolved, args, logger, sys)) return {std::move(inv->path), std::move(inv->args)};
  return {configured, args};
}

std::pair<std::string, std::vector<std::string>> chooseCursorInvocation(const std::string& configured,
                                                                        const std::string& resolved,
                                                                        const std::vector<std::string>& args,
                                                                        const Logger* logger) {
  return chooseShimInvocation("cursor-agent", configured, resolved, args, logger);
}

}  // namespace kelm::agent
