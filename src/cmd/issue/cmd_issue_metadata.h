#pragma once
// Issue metadata: the small key/value store of every issue. The typing rule
// that turns a value typed on the command line into a JSON boolean, number
// or string (shared by `issue metadata set` and the metadata filter of
// `issue list`), and the display of stored values in tables (shared by the
// usage and property tables).
//
// Pure functions, safe for concurrent use.

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kelm::cmd {

// The JSON text to send for value under the forced type ("" automatic,
// "string", "number", "bool"; compared exactly). Automatic keeps a text
// that is one whole JSON boolean, number or string as it is, and sends
// anything else (not JSON, null, objects, lists, empty) as a JSON string of
// the text. "number" checks only that the text reads as a float, so "+1"
// passes here and fails when the request body is encoded. Errors: "value %q
// is not a valid bool (expected true or false)", "value %q is not a valid
// number", "unknown --type %q (expected string, number, or bool)".
Result<std::string> parseMetadataValue(std::string_view value, std::string_view forcedType);

// The value of the `metadata` query parameter of `issue list` for its
// --metadata key=value entries: compact JSON with sorted keys, each value
// typed automatically; empty for no entries. Errors: "--metadata %q must be
// in key=value form", "--metadata key %q given more than once; combine into a
// single filter".
Result<std::string> buildMetadataFilterQueryParam(const std::vector<std::string>& entries);

// A stored value for a table: strings as they are, true/false, integral
// numbers that fit int64 in plain digits, other numbers in the shortest plain
// decimal (never an exponent), null, objects and lists as compact JSON.
std::string formatMetadataValue(const nlohmann::json& v);
// "bool", "number", "string", else "unknown".
std::string metadataTypeName(const nlohmann::json& v);

// KEY, VALUE, TYPE rows of an object's members in ascending byte order of
// the keys; anything but an object prints the header alone.
void printMetadataTable(std::ostream& w, const nlohmann::json& metadata);

}  // namespace kelm::cmd
