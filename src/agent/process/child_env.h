#pragma once
// What an agent program inherits: the daemon's environment without the
// variables that would mislead it, plus the run's own variables; and the
// user's custom arguments without the flags its backend must control.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/process/launch_args.h"
#include "base/log.h"

namespace kelm::agent {

// How the process start compares variable names: Windows ignores letter
// case, POSIX does not.
enum class EnvNameRule { CaseSensitive, CaseInsensitive };

#ifdef _WIN32
inline constexpr EnvNameRule kHostEnvNameRule = EnvNameRule::CaseInsensitive;
#else
inline constexpr EnvNameRule kHostEnvNameRule = EnvNameRule::CaseSensitive;
#endif

// Variables that make an agent program believe it runs inside another agent.
bool isFilteredChildEnvKey(std::string_view name);

// base without the filtered variables and without any whose upper-cased name
// begins with "KELM_", followed by one NAME=value entry per extra element.
// Each name appears once: the last entry of a name wins and keeps its place,
// so an extra value always overrides the base one whatever the spawner does
// with duplicates.
std::vector<std::string> mergeEnv(const std::vector<std::string>& base,
                                  const std::map<std::string, std::string>& extra,
                                  EnvNameRule rule = kHostEnvNameRule);

// The child environment of a run: this process's environment merged with
// extra. Reads the environment anew at each call.
std::vector<std::string> buildEnv(const std::map<std::string, std::string>& extra);

// Custom or extra arguments without the table's blocked arguments (flags and
// bare words), each kept one in its unquoted form. Every blocked argument is
// logged as a warning; a null logger means the process's default logger.
std::vector<std::string> filterCustomArgs(const std::vector<std::string>& args, const blockedArgTable& table,
                                          const Logger* logger);

}  // namespace kelm::agent
