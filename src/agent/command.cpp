/*
 * Builds an agent's launch command and flattens it into arguments, display text or a lookup key,
 * leaving the command itself unchanged.
 */
#include "agent/command.h"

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
  if (Prefix.empty()) return Path;
  std::string s = Path;
  for (const auto& p : Prefix) {
    // Keeps prefixes {"a b"} and {"a", "b"} apart, which String() renders alike; appending the
    // literal "\0" instead would add nothing.
    s.push_back('\0');
    s += p;
  }
  return s;
}

}  // namespace kelm::agent
