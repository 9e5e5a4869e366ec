#pragma once
// Explains an OpenClaw command-line call that failed without a word. On
// Windows OpenClaw is usually installed as a package manager's script shim
// (".cmd" or ".bat") that re-executes a Node.js interpreter; when that
// interpreter is missing the shim exits unsuccessfully and prints nothing,
// which would otherwise leave the user with a bare exit status. The runner
// of OpenClaw calls (openclaw_config.h) appends the diagnostic built here.
//
// Stateless apart from reading the file system and PATH; safe for
// concurrent use.

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelm::daemon::execenv {

// Whether the configured program is a script shim: its trimmed path's
// extension (from the last "." after the last slash or backslash), in any
// letter case, is ".cmd" or ".bat". A bare command name without an
// extension is never a shim.
bool isOpenclawShimPath(std::string_view path);

struct OpenclawShimInterpreter {
  bool found = false;
  // "alongside the shim" or "on the daemon PATH" when found.
  std::string where;
};

// Looks for the interpreter a shim re-executes: "node.exe", then "node", in
// the shim's own directory (an entry that exists and is not a directory),
// then "node" on the daemon's PATH.
OpenclawShimInterpreter findOpenclawShimInterpreter(std::string_view programPath);

// "1 entry" or "<n> entries": how many elements the daemon's PATH has when
// split at the platform's list separator (an empty PATH has 0).
std::string openclawPathEntrySummary();

// The text to append to a silent failure of programPath, or "" when there
// is nothing to add: only when runErr is or wraps the exit error of a
// process that ran and ended unsuccessfully (a start failure never
// qualifies) and the program is a shim. The text says whether "node" is
// reachable and how many PATH entries the daemon searched.
std::string openclawShimDiagnostic(std::string_view programPath, const Error& runErr);

}  // namespace kelm::daemon::execenv
