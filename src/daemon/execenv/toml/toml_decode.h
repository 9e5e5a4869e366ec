#pragma once
// The few TOML decoding services the execution environment needs, on toml++.
// toml++ is a large header-only library: it is compiled into toml_decode.cpp
// alone, so one translation unit pays its compile time and nothing else in
// the program sees its headers.
//
// All functions are pure and safe for concurrent use.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace kelm::daemon::execenv {

// Success when text is a valid TOML document. Otherwise an error such as
// "line 3, column 7: expected '=' …" (columns count code points, as toml++
// reports them).
Status validateTOML(std::string_view text);

// The string value at a path of tables ({"windows", "sandbox"} for
// windows.sandbox) of a TOML document: nullopt when the key or one of its
// tables is absent. Errors: the text is not valid TOML ("line …, column …:
// …"), or a part of the path holds something else than a table, or the value
// is not a string ("windows.sandbox is not a string").
Result<std::optional<std::string>> tomlStringAt(std::string_view text, const std::vector<std::string>& path);

// A whole TOML document as a generic JSON object, the way a decoder into a
// map of any values sees it: tables become objects (members sorted),
// arrays arrays, strings, integers, floats and booleans themselves; dates,
// times and date-times their TOML text (1979-05-27T07:32:00Z). A float that
// is not finite (inf, nan) becomes null, as JSON has no form for it. Errors
// as validateTOML's.
Result<nlohmann::json> tomlDocumentAsJSON(std::string_view text);

// The Reasonix project document: a TOML document whose only table is
// "permissions", holding every key of userConfig's [permissions] table as
// read, with "deny" the user's list plus "ask" unless an entry is exactly
// "ask". No userConfig (or no [permissions] in it): deny = ["ask"] alone.
// path names the user's file in errors: "parse reasonix user config %s: %w",
// "reasonix user config %s: [permissions] is %T, want a table", "reasonix
// user config: [permissions] deny is %T, want an array of strings",
// "reasonix user config: [permissions] deny entry is %T, want a string";
// %T is the TOML type name (string, integer, float, boolean, array, table,
// date, time, date-time).
Result<std::string> reasonixPermissionsDocument(std::optional<std::string_view> userConfig, const std::string& path);

}  // namespace kelm::daemon::execenv
