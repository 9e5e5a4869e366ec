#pragma once
// The hermes command line: global options first, then the "acp" subcommand
// word, then the flags that belong to that subcommand. The user's custom
// arguments are laid out in that order, can never add a second "acp", and an
// option left without its value is dropped rather than allowed to take "acp"
// as its value. Also the hermes profile a command line selects (-p NAME,
// --profile NAME, --profile=NAME) and the removal of those selectors.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/log.h"

namespace kelm::agent {

using hermesOptionTable = std::unordered_set<std::string_view>;

// Global options that always take the next token as their value.
const hermesOptionTable& hermesValueOptions();
// Global options whose value is optional: the next token unless it begins
// with "-".
const hermesOptionTable& hermesOptionalValueOptions();
// Flags of the "acp" subcommand; they stand after "acp".
const hermesOptionTable& hermesACPSubcommandFlags();

// A profile name given as a separate token must match this.
inline constexpr std::string_view hermesProfileNamePattern = "^[a-z0-9][a-z0-9_-]{0,63}$";

struct HermesProfileSelection {
  std::string Name;     // may be empty for "--profile="
  bool Found = false;
  bool Inline = false;  // written as --profile=NAME
  int64_t Index = -1;   // position of the selector's first token
  int64_t Count = 0;    // tokens of the selector: 2, 1 (inline) or 0
  friend bool operator==(const HermesProfileSelection&, const HermesProfileSelection&) = default;
};

// Classification of single tokens (each compared in its unquoted form).
// A long option (longer than "--x") abbreviating a member of table.
bool hermesLongOptionPrefix(std::string_view token, const hermesOptionTable& table);
bool isHermesACPSubcommandFlag(std::string_view token);
// How many following tokens args[i] consumes, and whether it still waits for
// a value because it is the last token. i must be a valid position.
std::pair<int64_t, bool> hermesValueTokens(const std::vector<std::string>& args, size_t i);
// Whether the list ends with an option still waiting for its value.
bool hermesArgvAwaitsValue(const std::vector<std::string>& args);

// The list laid out as global tokens (values kept with their options),
// "acp", then the subcommand flags; with each output token's position in the
// input (-1 for "acp").
struct hermesLayout {
  std::vector<std::string> args;
  std::vector<int64_t> source;
};
hermesLayout hermesCLIArgsLayout(const std::vector<std::string>& args);
// The position of "acp" in a laid-out list: the last token that is not a
// subcommand flag (0 at the latest).
int64_t hermesACPIndex(const std::vector<std::string>& args);
// The custom arguments without the one option that would take "acp" as its
// value, when there is one (logged).
std::vector<std::string> dropHermesSubcommandCapture(const std::vector<std::string>& launchPrefix,
                                                     const std::vector<std::string>& customArgs,
                                                     const Logger* logger);

// Everything after the launch prefix on a hermes command line, for custom
// arguments already filtered of blocked arguments.
std::vector<std::string> hermesCLIArgsFrom(const std::vector<std::string>& launchPrefix,
                                           const std::vector<std::string>& filteredArgs, const Logger* logger);
// Everything after the launch prefix on a hermes command line. A null logger
// means the default logger.
std::vector<std::string> hermesCLIArgs(const std::vector<std::string>& launchPrefix,
                                       const std::vector<std::string>& customArgs, const Logger* logger);
// Every argument after the executable: the launch prefix, then hermesCLIArgs.
std::vector<std::string> HermesLaunchArgv(const std::vector<std::string>& launchPrefix,
                                          const std::vector<std::string>& customArgs, const Logger* logger);

// Whether some token before i is "mcp" and a later one, still before i, "add".
bool hermesInsideMcpAdd(const std::vector<std::string>& args, size_t i);
// The first profile selector of the list.
HermesProfileSelection ParseHermesProfileArgs(const std::vector<std::string>& args);
// The launch prefix and the (filtered) custom arguments with every profile
// selector removed.
std::pair<std::vector<std::string>, std::vector<std::string>> StripHermesProfileSelectors(
    const std::vector<std::string>& launchPrefix, const std::vector<std::string>& customArgs, const Logger* logger);

}  // namespace kelm::agent
