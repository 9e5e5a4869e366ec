#pragma once
// Decoding of small JSON records field by field, optionally strict: a strict
// decode refuses any member the record does not declare, as Go's decoder does
// with DisallowUnknownFields. Used where a configuration written by hand must
// be checked before it is handed to another program, so a misspelt key is
// reported instead of silently dropped.
//
// Member names match a field exactly, else ignoring ASCII letter case (Go's
// rule); JSON null leaves a field absent; the last of repeated members wins.
// Only the first JSON value of the text is read. Error texts are stable and in
// Go's words: "json: unknown field "x"", "json: cannot unmarshal string into
// Go struct field rec.key of type int", and the reader's syntax errors
// ("unexpected end of JSON input", "invalid character ...").
//
// Pure functions; safe for concurrent use.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace kelm {

// A member kept as the exact JSON text written (any kind).
struct JSONRawField {
  std::optional<std::string>* out;
};

// One declared field and where its value goes.
struct JSONRecordField {
  std::string_view key;
  std::variant<std::optional<std::string>*,                         // a JSON string
               std::optional<bool>*,                                // a JSON boolean
               std::optional<int64_t>*,                             // an integer that fits in 64 bits
               std::optional<std::vector<std::string>>*,            // a list of strings
               std::optional<std::map<std::string, std::string>>*,  // an object of strings
               JSONRawField>
      out;
};

// Decodes the first JSON value of text, which must be an object (or null,
// which sets nothing), into fields. record names the record in type errors.
// With strict, a member no field declares fails the decode.
Status DecodeJSONRecord(std::string_view text, std::string_view record,
                        std::initializer_list<JSONRecordField> fields, bool strict);

}  // namespace kelm
