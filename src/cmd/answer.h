#pragma once
// Reading and printing the service's answers in the one-request commands:
// the --output choice, the check that a list answer holds objects, and the
// JSON form. The command's client and deadline come from startRequest and
// the wrong-shape error from shapeError (cmd_issue.h).

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "cli/command.h"

namespace kelm::cmd {

// "--output" is exactly "json"; every other value picks the table or text.
bool wantsJSON(cli::Command& cmd);

// No error for an array of objects; otherwise "decode response: answer is
// <kind>, expected array" or "decode response: element N is <kind>,
// expected object".
Error checkObjectList(const nlohmann::json& answer);

// No error for an object, or null (read as an object without members);
// otherwise "decode response: answer is <kind>, expected object".
Error checkObjectAnswer(const nlohmann::json& answer);

// Writes v with PrintJSON to the command's standard output.
Error printJSONTo(cli::Command& cmd, const nlohmann::json& v);
Error printJSONTo(cli::Command& cmd, const nlohmann::ordered_json& v);

// The usage line of every --output flag that picks table or json.
inline constexpr const char* kOutputUsage = "Output format: table or json";

}  // namespace kelm::cmd
