#pragma once
// The launch of an agent program: its executable, a launch prefix of fixed
// arguments (a custom runtime profile's) and the logger of its backend. A
// plain value; copies are cheap and independent.

#include <optional>
#include <string>
#include <vector>

#include "base/log.h"

namespace kelm::agent {

struct Command {
  std::string Path;
  std::vector<std::string> Prefix;
  std::optional<Logger> logger;

  // The prefix followed by the backend's own arguments (no executable).
  std::vector<std::string> Argv(const std::vector<std::string>& args) const;
  // Path, then the prefix, separated by blanks.
  std::string String() const;
  // Path alone, or path and prefix joined by NUL characters.
  std::string cacheKey() const;
};

Command NewCommand(std::string path, std::vector<std::string> prefix);

}  // namespace kelm::agent
