/*
 * Builds the environment and the argument list that a child process is started with. mergeEnv
 * filters the base entries, appends the extra ones and then removes repeated names, so that later
 * entries beat earlier ones; buildEnv feeds it the current process environment. filterCustomArgs
 * works separately, walking the arguments once and looking up each unquoted name in the blocked
 * table. Nothing is kept between calls.
 */
#include "agent/process/child_env.h"

#include <algorithm>
#include <unordered_set>

#include "platform/process.h"

namespace kelm::agent {

namespace {

// The name of an entry: the text before its first "=". A leading "=" belongs
// to the name (Windows keeps per-drive directories as "=C:=C:\dir").
std::string_view envName(std::string_view entry) {
  // Searching from index 1 makes "=C:=C:\dir" split at its second "=", giving the name "=C:". An
  // entry with no "=" is all name.
  auto eq = entry.find('=', entry.empty() ? 0 : 1);
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool hasProductPrefix(std::string_view name) {
  // The length test admits the bare prefix, so "KELM_" itself matches.
  return name.size() >= 5 && upperASCII(name.substr(0, 5)) == "KELM_";
}

}  // namespace

bool isFilteredChildEnvKey(std::string_view name) {
  static constexpr std::string_view kExact[] = {"CLAUDECODE", "CLAUDE_CODE_EXECPATH", "CLAUDE_CODE_SSE_PORT",
                                                "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_CODE_SESSION_ID"};
  if (std::find(std::begin(kExact), std::end(kExact), name) != std::end(kExact)) return true;
  return name.size() > 10 && name.starts_with("CLAUDECODE_");
}

std::vector<std::string> mergeEnv(const std::vector<std::string>& base,
                                  const std::map<std::string, std::string>& extra, EnvNameRule rule) {
  std::vector<std::string> merged;
  merged.reserve(base.size() + extra.size());
  for (const std::string& entry : base) {
    std::string_view name = envName(entry);
    // Only base entries pass this filter. The extra ones are added afterwards, which is how a run
    // can still set its own KELM_ variables.
    if (isFilteredChildEnvKey(name) || hasProductPrefix(name)) continue;
    merged.push_back(entry);
  }
  for (const auto& [name, value] : extra) merged.push_back(name + "=" + value);

  // Keep only the last entry of each name, where it stands.
  auto key = [rule](std::string_view entry) {
    std::string_view name = envName(entry);
    return rule == EnvNameRule::CaseInsensitive ? upperASCII(name) : std::string(name);
  };
  // Holds owned strings, because the entries they are computed from are moved away during the
  // walk.
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  out.reserve(merged.size());
  // Going backwards, the first sighting of a name is its last entry. A=1, B=2, A=3 collects A=3
  // then B=2 and skips A=1; the reversal below restores the order B=2, A=3.
  for (auto it = merged.rbegin(); it != merged.rend(); ++it) {
    if (seen.insert(key(*it)).second) out.push_back(std::move(*it));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<std::string> buildEnv(const std::map<std::string, std::string>& extra) {
  return mergeEnv(platform::Environ(), extra);
}

std::vector<std::string> filterCustomArgs(const std::vector<std::string>& args, const blockedArgTable& table,
                                          const Logger* logger) {
  if (args.empty()) return args;
  Logger fallback;
  // fallback is declared outside this block because logger points to it until the function
  // returns.
  if (!logger) {
    fallback = DefaultLogger();
    logger = &fallback;
  }
  std::vector<std::string> out;
  out.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = unshellQuoteArg(args[i]);
    auto eq = arg.find('=');
    bool inline_value = eq != std::string::npos && eq > 0;
    std::string name = inline_value ? arg.substr(0, eq) : arg;
    auto hit = table.find(name);
    if (hit == table.end()) {
      out.push_back(std::move(arg));
      continue;
    }
    logger->Warn("custom_args: blocked protocol-critical flag, skipping", {{"flag", name}});
    // An inline value has already gone with its flag, so the next argument is judged by itself.
    if (inline_value || i + 1 >= args.size()) continue;
    if (hit->second == blockedArgTakesValue) {
      ++i;
    } else if (hit->second == blockedArgOptionalValue) {
      std::string next = unshellQuoteArg(args[i + 1]);
      // An empty or non-dash argument is taken as the value: "-w", "tree1" loses both, while "-w",
      // "--foo" keeps "--foo" for its own lookup.
      if (next.empty() || next.front() != '-') ++i;
    }
  }
  return out;
}

}  // namespace kelm::agent
