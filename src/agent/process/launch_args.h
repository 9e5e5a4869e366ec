#pragma once
// Arguments that would break the protocol between a backend and its agent
// program when a user adds them (a profile's fixed arguments, custom or extra
// arguments), per agent type, and the cleaning of a launch prefix with them.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"

namespace kelm::agent {

// How much of the argument list a blocked argument takes with it.
enum blockedArgMode : int {
  blockedArgTakesValue = 0,     // itself and, unless written "--flag=value", the next one
  blockedArgStandalone = 1,     // itself only
  blockedArgOptionalValue = 2,  // itself and, without "=", the next one unless that is a flag
};

using blockedArgTable = std::map<std::string, blockedArgMode, std::less<>>;

// The table of an agent type; nullptr for a type without one.
const blockedArgTable* blockedArgsFor(std::string_view agent_type);
// The mcode backend's own table, kept outside the per-type registry.
const blockedArgTable& mcodeBlockedArgs();

// One level of shell quoting removed ("--model='gpt 5'" -> "--model=gpt 5").
std::string unshellQuoteArg(std::string_view arg);
std::string stripSurroundingQuotes(std::string_view arg);
// The flag name of an argument (before any "="), and whether it is a flag.
std::pair<std::string, bool> launchPrefixFlagName(std::string_view arg);

// The prefix without blocked flags of the agent type, each kept element in
// its unquoted form; unchanged (quotes included) for a type with no table.
std::vector<std::string> filterLaunchPrefix(const std::vector<std::string>& prefix, std::string_view agent_type,
                                            const Logger* logger);
// As above for a runtime type, which may be a built-in runtime identity.
std::vector<std::string> FilterLaunchPrefix(std::string_view runtime_type, const std::vector<std::string>& prefix,
                                            const Logger* logger);

}  // namespace kelm::agent
