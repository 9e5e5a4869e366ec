#pragma once
// The launch of an agent program: its executable, a launch prefix of fixed
// arguments (a custom runtime profile's) and the logger of its backend. A
// plain value; copies are cheap and independent.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "platform/process.h"

namespace kelm::agent {

// Maps (configured executable, resolved executable, full argument list,
// logger) to the executable and argument list actually started; a backend
// uses it to start a script shim through its interpreter.
using invocationResolver = std::function<std::pair<std::string, std::vector<std::string>>(
    const std::string& path, const std::string& resolved, const std::vector<std::string>& args,
    const Logger* logger)>;

// A child process built through a resolver, with what it runs.
struct resolvedCommand {
  std::unique_ptr<platform::Cmd> cmd;
  std::string path;
  std::vector<std::string> args;
};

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
  // As exec, but the resolver picks the executable and argument list from
  // the prefix and args; overlaps are logged with the given logger. Without
  // a resolver the resolved path (or Path when empty) runs the list as is.
  resolvedCommand execVia(const Context& ctx, const invocationResolver& resolver, const std::string& resolved,
                          const std::vector<std::string>& args, const Logger* logger) const;
  // A copy whose prefix is filter(Prefix).
  Command withFilteredPrefix(
      const std::function<std::vector<std::string>(const std::vector<std::string>&)>& filter) const;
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
