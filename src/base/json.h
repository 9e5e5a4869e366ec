#pragma once
// The JSON writer: nlohmann-json holds and parses documents; this writes them
// byte for byte as Go's encoding/json does, because the server, scripts and
// tests compare the text.
//
// - Strings: \" \\ \b \f \n \r \t, other control characters as \u00XX, "<",
//   ">" and "&" as \u003c, \u003e, \u0026 (unless escapeHTML is off),
//   U+2028 and U+2029 as \u2028 and \u2029, and every invalid UTF-8 byte as
//   \ufffd. Everything else is written as it is.
// - Numbers: integers as integers; floats in Go's JSON form (FormatFloatJSON:
//   1000000, 0.000001, 1e-7, 1e+21); a float without a fraction is written
//   like an integer (1.0 as 1).
// - Objects: nlohmann::json keeps its members sorted, which is Go's order for
//   generic maps; nlohmann::ordered_json keeps insertion order, which is how
//   records list their members in declared order.
// - Binary values are written as base64 strings, as Go writes []byte.
//
// No line end is added: a caller that prints a document (PrintJSON) appends
// "\n" itself, as Go's json.Encoder does.
//
// Records and absent values: Go writes a nil map, slice or pointer as null
// and an empty one as {} or []. A record's to_json sets the member to nullptr
// for "absent" and to an empty object/array for "present but empty"; an
// omitempty member is simply not inserted.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kelm {

struct JSONOptions {
  // Spaces per nesting level; 0 writes the compact form.
  int indent = 0;
  // Go escapes "<", ">" and "&" unless told otherwise.
  bool escapeHTML = true;
};

// Writes v. NaN and infinities have no JSON form; they are written as null
// here (use MarshalJSON where such a value must be reported).
std::string ToJSON(const nlohmann::json& v, int indent = 0);
std::string ToJSON(const nlohmann::ordered_json& v, int indent = 0);
std::string ToJSON(const nlohmann::json& v, const JSONOptions& opts);
std::string ToJSON(const nlohmann::ordered_json& v, const JSONOptions& opts);

// As ToJSON, but a NaN or infinite number fails as Go's encoder does:
// "json: unsupported value: NaN" (or "+Inf", "-Inf").
Result<std::string> MarshalJSON(const nlohmann::json& v, const JSONOptions& opts = {});
Result<std::string> MarshalJSON(const nlohmann::ordered_json& v, const JSONOptions& opts = {});

// Appends s as a JSON string literal (with quotes), for hand-written writers.
void AppendJSONString(std::string& out, std::string_view s, bool escapeHTML = true);
std::string QuoteJSON(std::string_view s, bool escapeHTML = true);

}  // namespace kelm
