/*
 * Turns a configured path, its fixed prefix arguments and the arguments of one run into a child
 * process object. exec and execVia both check the two lists for repeated flags, join them through
 * Argv and end in newRuntimeCmd, which installs the kill used on cancellation. The prefix goes in
 * front, so the run's own arguments come later on the command line.
 */
#include "agent/process/command.h"

#include <signal.h>

#include <set>
#include <tuple>

#include "agent/process/launch_args.h"
#include "agent/process/process_tree.h"

namespace kelm::agent {

Command NewCommand(std::string path, std::vector<std::string> prefix) {
  return Command{std::move(path), std::move(prefix), std::nullopt};
}

std::vector<std::string> Command::Argv(const std::vector<std::string>& args) const {
  std::vector<std::string> out = Prefix;
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::string Command::String() const {
  std::string s = Path;
  for (const auto& p : Prefix) s += " " + p;
  return s;
}

std::string Command::cacheKey() const {
  // NUL cannot occur inside a program argument, so it keeps the prefixes {"a b"} and {"a", "b"}
  // apart, which String renders alike.
  if (Prefix.empty()) return Path;
  std::string s = Path;
  for (const auto& p : Prefix) {
    s.push_back('\0');
    s += p;
  }
  return s;
}

std::unique_ptr<platform::Cmd> Command::exec(const Context& ctx, const std::vector<std::string>& args) const {
  warnLaunchPrefixOverlap(Prefix, args, logger ? &*logger : nullptr);
  return newRuntimeCmd(ctx, Path, Argv(args));
}

resolvedCommand Command::execVia(const Context& ctx, const invocationResolver& resolver, const std::string& resolved,
                                 const std::vector<std::string>& args, const Logger* log) const {
  warnLaunchPrefixOverlap(Prefix, args, log);
  std::vector<std::string> full = Argv(args);
  resolvedCommand out;
  if (resolver) {
    std::tie(out.path, out.args) = resolver(Path, resolved, full, log);
  } else {
    out.path = resolved.empty() ? Path : resolved;
    out.args = std::move(full);
  }
  // Path and list are copied into the call, not moved, so out still reports what cmd runs.
  out.cmd = newRuntimeCmd(ctx, out.path, out.args);
  return out;
}

Command Command::withFilteredPrefix(
    const std::function<std::vector<std::string>(const std::vector<std::string>&)>& filter) const {
  Command c = *this;
  c.Prefix = filter(Prefix);
  return c;
}

std::unique_ptr<platform::Cmd> newRuntimeCmd(const Context& ctx, std::string path, std::vector<std::string> args) {
  auto cmd = platform::Cmd::CommandContext(ctx, std::move(path), std::move(args));
  // The hook is stored inside the Cmd, so a plain pointer is enough; it must not be called once
  // the Cmd is destroyed.
  platform::Cmd* raw = cmd.get();
  cmd->Cancel = [raw]() -> Error {
    signalProcessGroup(*raw, SIGKILL);
    return {};
  };
  return cmd;
}

void hideAgentWindow(platform::Cmd& cmd) {
  cmd.SysProcAttr.hide_window = true;
  cmd.SysProcAttr.creation_flags |= platform::kCreateNewConsole;
}

void warnLaunchPrefixOverlap(const std::vector<std::string>& prefix, const std::vector<std::string>& args,
                             const Logger* logger) {
  if (prefix.empty() || args.empty() || !logger) return;
  // A flag repeated in args collapses to one entry here, while one repeated in the prefix is
  // logged each time.
  std::set<std::string> set_by_args;
  for (const auto& a : args) {
    auto [name, is_flag] = launchPrefixFlagName(a);
    if (is_flag) set_by_args.insert(name);
  }
  for (const auto& p : prefix) {
    auto [name, is_flag] = launchPrefixFlagName(p);
    if (is_flag && set_by_args.count(name)) {
      logger->Warn("custom runtime fixed_args set a flag the runtime also sets; the runtime's value wins",
                   {{"flag", name}});
    }
  }
}

}  // namespace kelm::agent
