#pragma once
// TOML text for values the daemon writes into config.toml.
//
// All functions are pure and safe for concurrent use.

#include <string>
#include <string_view>
#include <vector>

namespace kelm::daemon::execenv {

// A double-quoted TOML string: backslash escapes for '"', '\', and control
// characters (\b \t \n \f \r, else \u00XX). TOML text must be UTF-8, so each
// byte of an invalid UTF-8 sequence is written as U+FFFD.
std::string tomlBasicString(std::string_view text);

// A literal string in single quotes when the text holds no control character,
// no single quote and no invalid UTF-8; otherwise tomlBasicString.
std::string tomlString(std::string_view text);

// ['a', 'b'] on one line; [] when empty.
std::string tomlStringArray(const std::vector<std::string>& items);

}  // namespace kelm::daemon::execenv
