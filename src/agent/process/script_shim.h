#pragma once
// Starting an agent program that the Windows executable search found as a
// command-script shim (".cmd" or ".bat"). The command interpreter re-parses
// the arguments of a shim, so quotes, carets and percent signs in the
// tokens a backend built would reach the program altered. When a
// PowerShell script of the program's name stands beside the shim, the
// child becomes PowerShell running that script with "-File", which passes
// every token through unchanged.
//
// The deciding logic takes the machine as a parameter (shimSystem): the
// path rules, the file-status check, the search-path lookup and the
// environment. The program uses shimSystem::Host(); tests build one with
// the Windows rules and fake files, so the rewrite is covered on any host.
// On a POSIX host nothing is ever rewritten: the program starts as
// configured.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "platform/target_os.h"

namespace kelm::agent {

struct shimSystem {
  platform::TargetOS os = platform::HostTargetOS();
  // True when path exists (links followed) and is not a directory.
  std::function<bool(const std::string& path)> isFile;
  // The path of an executable found on the search path, by the host's
  // lookup rules (PATHEXT on Windows); nullopt when not found.
  std::function<std::optional<std::string>(const std::string& name)> lookPath;
  // The value of an environment variable; empty when unset.
  std::function<std::string(const std::string& name)> getenv;

  // This machine: platform::Stat, platform::LookPath and the process
  // environment. Process-wide and immutable.
  static const shimSystem& Host();
};

// Where PowerShell is: its path, or nullopt when none was found.
using powerShellLookupFunc = std::function<std::optional<std::string>()>;

// The replaceable PowerShell lookup that every rewrite asks, by default
// defaultPowerShellLookup on the host. setPowerShellLookup installs fn (an
// empty fn restores the default) and returns the previous one. Both are
// safe for concurrent use; a rewrite in progress keeps the lookup it took.
std::optional<std::string> powerShellLookup();
powerShellLookupFunc setPowerShellLookup(powerShellLookupFunc fn);

// "pwsh.exe", then "powershell.exe" on the search path; else the Windows
// PowerShell under SystemRoot ("C:\Windows" when unset or empty):
// System32\WindowsPowerShell\v1.0\powershell.exe when that file exists.
// Never fails; nullopt when nothing is found.
std::optional<std::string> defaultPowerShellLookup(const shimSystem& sys = shimSystem::Host());

// What a rewrite starts instead of the shim.
struct shimInvocation {
  std::string path;               // PowerShell
  std::vector<std::string> args;  // "-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script, args...
};

// The PowerShell invocation for a resolved shim, or nullopt (start the
// program as configured). A rewrite needs all of: the Windows rules; the
// last path element of resolved having the extension ".cmd" or ".bat" (any
// letter case; a "." in a directory name does not count); a file (not a
// directory) "<base>.ps1" in the shim's directory; PowerShell found by
// powerShellLookup. args is the child's complete list, launch prefix
// included, and follows the script unchanged. With a logger, an info record
// "<base>: routing through powershell -File to preserve argv tokens" with
// powershell, ps1 and original (the resolved path). Never fails.
std::optional<shimInvocation> rewriteCmdToPS1(const std::string& base, const std::string& resolved,
                                              const std::vector<std::string>& args, const Logger* logger,
                                              const shimSystem& sys = shimSystem::Host());

// PowerShell's single-quoted literal of s: each "'" doubled.
std::string powerShellQuote(std::string_view s);

// As rewriteCmdToPS1 (same conditions), for a program that reads its
// standard input: PowerShell with "-NoProfile", "-ExecutionPolicy",
// "Bypass", "-Command" and one command text "& '<script>' '<arg>' …" in
// which the script and every argument are single-quoted literals. After
// "-Command" PowerShell parses the rest of its command line as code, so no
// argument may follow raw: a model name, custom argument or path could run
// commands, and a path with a blank would split. Logs "<base>: routing
// through powershell -Command to preserve stdin" with powershell, ps1 and
// original. Never fails.
std::optional<shimInvocation> rewriteCmdToPS1Command(const std::string& base, const std::string& resolved,
                                                     const std::vector<std::string>& args, const Logger* logger,
                                                     const shimSystem& sys = shimSystem::Host());
// The argument list of that invocation.
std::vector<std::string> powerShellCommandArgs(const std::string& script, const std::vector<std::string>& args);

// An invocation chooser for Command::execVia: the rewrite with base name
// base, else the configured executable (not the resolved path) with args
// unchanged.
std::pair<std::string, std::vector<std::string>> chooseShimInvocation(const std::string& base,
                                                                      const std::string& configured,
                                                                      const std::string& resolved,
                                                                      const std::vector<std::string>& args,
                                                                      const Logger* logger,
                                                                      const shimSystem& sys = shimSystem::Host());

// The cursor backend's chooser: chooseShimInvocation with "cursor-agent".
std::pair<std::string, std::vector<std::string>> chooseCursorInvocation(const std::string& configured,
                                                                        const std::string& resolved,
                                                                        const std::vector<std::string>& args,
                                                                        const Logger* logger);

// Whether the last element of path has the extension ".cmd" or ".bat" (any
// letter case) under os's rules: a command script, whose command line the
// command interpreter parses again. Always false under the POSIX rules.
bool isCommandScript(const std::string& path, platform::TargetOS os);

// The refusal of a backend that puts prompt text on the command line: when
// the program that would start (after every native and PowerShell route
// was tried) is a command script, the interpreter would parse the prompt
// again, and text written by anyone who can shape a prompt could run
// commands. Returns the error "<agent>: refusing to start command script
// %q with the prompt on its command line (cmd.exe would re-parse it); set
// the agent's executable to the native program" for such a path, none
// otherwise. Pure; safe for concurrent use.
Error refuseCommandScriptPrompt(std::string_view agent, const std::string& path,
                                platform::TargetOS os = platform::HostTargetOS());

}  // namespace kelm::agent
