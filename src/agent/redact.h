#pragma once
// Redaction of well-known credential forms in text that leaves the machine
// (tool inputs, diagnostics from an agent's standard error, installer
// output). A fixed, ordered rule table; each rule replaces every match in
// the output of the rule before it.

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelm::redact {

using InputMapT = std::map<std::string, nlohmann::json>;

// Nesting at which values are replaced by "[REDACTED DEPTH LIMIT]".
inline constexpr int kMaxDepth = 32;
inline constexpr const char* kDepthLimitMarker = "[REDACTED DEPTH LIMIT]";

std::string Text(std::string_view text);

// A redacted copy of a decoded JSON object: keys stay, string values are
// passed through Text at any depth, numbers and booleans stay.
InputMapT InputMap(const InputMapT& m);

InputMapT redactMap(const InputMapT& m, int depth);
nlohmann::json redactValue(const nlohmann::json& v, int depth);

}  // namespace kelm::redact
