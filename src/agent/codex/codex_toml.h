#pragma once
// The few TOML forms the Codex backend writes into a user's config.toml:
// inline values, basic strings and keys. Only writing: the user's file is
// never parsed and re-serialised, so everything we do not own keeps its bytes.
// All functions are pure and safe for concurrent use.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kelm::agent {

// A decoded JSON value as a TOML inline value: booleans; a number that is a
// whole number within int64 as an integer, any other in the shortest decimal
// form that reads back to the same double, never with an exponent; strings as
// codexTOMLBasicString; arrays "[a, b]" ("[]" when empty); objects
// "{ k = v, … }" with keys in byte order ("{  }" when empty), at any depth.
// Numbers are taken as doubles, as a JSON decoder without big numbers does.
// Errors: "null is not a valid TOML value" for a null anywhere inside,
// "unsupported value type %T" for what has no TOML form.
kelm::Result<std::string> jsonValueToCodexTOMLInline(const nlohmann::json& value);

// text in double quotes: \b \t \n \f \r \" \\ escaped by name, other control
// characters and DEL as \u00xx (lower-case hex), every invalid UTF-8 byte as
// U+FFFD, everything else as it is.
std::string codexTOMLBasicString(std::string_view text);

// text as a bare key when it is non-empty ASCII letters, digits, "_" and "-";
// else as a basic string.
std::string codexTOMLKey(std::string_view text);

// Whether text is non-empty and only ASCII letters, digits, "_" and "-".
bool isCodexBareKey(std::string_view text);

}  // namespace kelm::agent
