#pragma once
// How a command name becomes the executable the daemon runs.
//
// Agent programs are installed in many ways: on the search path, behind
// shell start-up files only a login shell reads, or shadowed by wrapper
// scripts of the same name in the hooks directory (".kelm/hooks" in the
// home directory). Nothing here writes that directory; a file found there
// under an agent's name is a wrapper, and when the search path leads to it
// the program of the same name in another directory of the search path is
// wanted instead.
//
// None of these calls keeps state; all are safe for concurrent use. They
// read PATH, PATHEXT and HOME from the process environment at each call.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelm::daemon {

// The machine as the executable search sees it. Host() reads this process's
// environment with this platform's rules; tests build one with the Windows
// rules to run them over real files on any host.
struct execSearchSystem {
  // Windows rules: ";" separates PATH entries, "\" and "/" are directory
  // separators, and a regular file counts as executable when its extension
  // is one of PATHEXT's (there are no execute bits).
  bool windows = false;
  std::string pathList;  // the value of PATH
  std::string pathExt;   // the value of PATHEXT; empty: ".COM;.EXE;.BAT;.CMD"
  std::string home;      // the home directory; empty when unknown

  static execSearchSystem Host();
};

// The extensions that make a file executable under the Windows rules, in
// the order they are tried, lower-cased.
std::vector<std::string> pathExtensions(const execSearchSystem& sys);

// An absolute executable path for command, or the search's error unchanged:
// the platform's executable search first; when command has no directory
// part ("/" or "\") and the file found is in the hooks directory, the first
// other match past it (lookPathExcludingKelmHooks) wins when there is one.
// Otherwise the found path made absolute (discoveredExecutablePath).
Result<std::string> resolveAgentExecutablePath(const std::string& command);

// Walks PATH in order (an empty entry is "."), skipping every entry that is
// the hooks directory, and returns the first entry joined with command for
// which isExecutableFile holds, made absolute. Under the Windows rules the
// name is tried as given and then with each PATHEXT extension appended.
// Fails only with a platform::LookupError wrapping platform::ErrNotFound().
Result<std::string> lookPathExcludingKelmHooks(const std::string& command);
Result<std::string> lookPathExcludingKelmHooks(const std::string& command, const execSearchSystem& sys);

// The path leads (links followed) to something that is not a directory
// and, with this platform's rules, has an execute bit for anyone; with the
// Windows rules, whose extension is one of PATHEXT's (any letter case).
bool isExecutableFile(const std::string& path);
bool isExecutableFile(const std::string& path, const execSearchSystem& sys);

// Whether dir is the hooks directory of home (samePathDir). An empty home
// (unknown) gives false. The one-argument form uses the user's home.
bool isKelmHooksDir(const std::string& dir);
bool isKelmHooksDir(const std::string& dir, const std::string& home);
// False for an empty path, else isKelmHooksDir of its parent directory.
bool isInKelmHooksDir(const std::string& path);
bool isInKelmHooksDir(const std::string& path, const std::string& home);

// Both made absolute (a failure gives false) and cleaned, then resolved
// through links where possible (an unresolvable one stays cleaned); equal
// byte for byte, so letter case counts.
bool samePathDir(const std::string& first, const std::string& second);

// path is not empty and the platform's executable search accepts it.
bool agentExecutablePresent(const std::string& path);

// A fresh, uncached resolution for path healing: resolveAgentExecutablePath,
// then, for a bare name, the login-shell slot asked about this one name.
// nullopt when the command is empty or found neither way. Never fails.
std::optional<std::string> reresolveAgentCommand(const std::string& command);

// The script a login shell runs to say where each name lives: one line
// "name<TAB>/abs/dir/file" per name found, past the hooks directory. The
// names are put in unquoted: pass only names of ASCII letters, digits, ".",
// "_" and "-" (the login-shell lookup filters them).
std::string buildLoginShellResolveScript(const std::vector<std::string>& names);

}  // namespace kelm::daemon
