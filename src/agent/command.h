#pragma once
// The launch of an agent program: its executable, a launch prefix of fixed
// arguments (a custom runtime profile's) and the logger of its backend. A
// plain value; copies are cheap and independent.

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "platform/process.h"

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
  // The child process for Path with the prefix and args, bound to ctx;
  // prefix flags that args set again are logged first.
  std::unique_ptr<platform::Cmd> exec(const Context& ctx, const std::vector<std::string>& args) const;
};

Command NewCommand(std::string path, std::vector<std::string> prefix);

// A child process bound to ctx whose cancellation ends its whole owned tree.
std::unique_ptr<platform::Cmd> newRuntimeCmd(const Context& ctx, std::string path, std::vector<std::string> args);

// No visible window for the agent (Windows start flags; nothing elsewhere).
void hideAgentWindow(platform::Cmd& cmd);

// Logs each prefix flag that the backend's own arguments set again (the
// backend's value, coming later, wins).
void warnLaunchPrefixOverlap(const std::vector<std::string>& prefix, const std::vector<std::string>& args,
                             const Logger* logger);

}  // namespace kelm::agent
