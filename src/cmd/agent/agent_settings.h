#pragma once
// Readers of the agent settings that arrive as structured or secret flag
// values: invocation permission, conversation starters, custom arguments,
// custom environment, an MCP configuration, skill ids and the concurrency
// limit. They turn flags into members of a request body (or fail with a
// message naming the flag to change) and do no network work.
//
// Custom environment and MCP configuration routinely carry credentials: no
// reader prints, logs or puts them into an error message. Standard input and
// files are read up to kMaxSettingsInputBytes; beyond that the read fails with
// an error naming the flag.
//
// A flag the command does not define counts as not given. None of these
// functions keeps state; each may run on any thread, one command at a time.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "cli/command.h"
#include "cli/input/command_input.h"

namespace kelm::cmd {

// The most a settings value read from standard input or a file may hold
// (1 MiB); real configurations are a few kilobytes.
inline constexpr size_t kMaxSettingsInputBytes = size_t(1) << 20;

// Standard input read with the cap above.
cli::StdinReader settingsStdinReader();

// ---- flag families, declared the same way by every command that takes them

// --custom-env, --custom-env-stdin, --custom-env-file; textUsage replaces
// the help of --custom-env when not empty.
void addCustomEnvFlags(cli::Command& cmd, std::string_view textUsage = {});
// --mcp-config, --mcp-config-stdin, --mcp-config-file; clearHint adds the
// "Pass 'null' to clear." sentence of commands that change a stored value.
void addMcpConfigFlags(cli::Command& cmd, bool clearHint);

// ---- invocation permission

// When any of --permission-mode, --public-to-workspace or --public-to-member
// was given, puts "permission_mode" (the mode flag's value when given, even
// empty, else "public_to") and "invocation_targets" (the workspace target
// when --public-to-workspace is true, then one member target per
// --public-to-member value, in order, untrimmed; possibly []). Otherwise
// leaves body alone. --visibility is not looked at.
void applyAgentPermissionFlags(cli::Command& cmd, nlohmann::json& body);

// ---- conversation starters

struct agentConversationStarter {
  std::string label;
  std::string prompt;
  friend bool operator==(const agentConversationStarter&, const agentConversationStarter&) = default;
};

// A JSON array of at most 3 starter objects. Member names match without
// regard to case, other members are dropped, a missing (or null) member is
// empty and a null element is an empty starter. Blank text or null (any case)
// fails with the "pass '[]' to clear" message.
Result<std::vector<agentConversationStarter>> parseConversationStarters(std::string_view text);
// When --conversation-starters was given, puts "conversation_starters" as
// [{"label","prompt"}…] ([] for an empty array); the parser's error otherwise.
Status applyConversationStartersFlag(cli::Command& cmd, nlohmann::json& body);

// ---- custom arguments

// A JSON array of strings (a null element reads as ""), or the JSON null,
// which is returned as null so that it is sent as null. Anything else, empty
// text included, fails with "--custom-args must be a valid JSON array of
// strings".
Result<nlohmann::json> parseCustomArgs(std::string_view text);

// ---- custom environment

// A JSON object whose every value is a string; null gives the empty map.
// Blank text, another shape and any non-string value (null too) fail.
Result<std::map<std::string, std::string>> parseCustomEnv(std::string_view text);

struct customEnvInput {
  std::map<std::string, std::string> env;
  bool given = false;  // false: no form was used; send nothing
};
// The custom environment from exactly one of the family's forms: the text and
// file forms count when set (even empty), the stdin form when true. Two or
// three forms fail with the mutual-exclusion message, even if each is valid.
Result<customEnvInput> resolveCustomEnv(cli::Command& cmd,
                                        const cli::StdinReader& readStdin = settingsStdinReader());

// ---- MCP configuration

// The JSON object text trimmed of surrounding white space, to be sent byte for
// byte, or "null" when allowNull. label is "--" and the family name; the
// messages depend on allowNull. The object's content is not inspected.
Result<std::string> parseMcpJSONObject(std::string_view label, std::string_view text, bool allowNull);

struct mcpJSONInput {
  std::string text;  // trimmed JSON object text, or "null"
  bool given = false;
};
// One input of the family ("mcp-config", "server-config"), counted as for the
// custom environment, then parseMcpJSONObject.
Result<mcpJSONInput> resolveMcpJSONObject(cli::Command& cmd, std::string_view family, bool allowNull,
                                          const cli::StdinReader& readStdin = settingsStdinReader());

// ---- skill ids

// The --skill-ids values (repeatable, comma-split) trimmed, blanks dropped,
// order and duplicates kept.
std::vector<std::string> cleanSkillIDsFlag(cli::Command& cmd);

// ---- concurrency limit

// "--max-concurrent-tasks must be between 1 and 50 (got N)" outside 1..50.
Error validateAgentMaxConcurrentTasksFlag(int32_t value);

}  // namespace kelm::cmd
