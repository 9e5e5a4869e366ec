#pragma once
// A scanner for the top-level expressions of a TOML text with their byte
// positions. toml++ decodes and validates but reports positions only as
// line:column in code points, and a table's region covers only its header;
// editing a user's file by splicing its original text needs byte offsets, so
// this scanner finds them. It does not validate values: callers check the
// whole text with toml++ (toml_decode.h) first and use the scanner only for
// positions.
//
// All functions are pure and safe for concurrent use.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelm::daemon::execenv {

// A half-open byte range [start, end) of a text.
struct tomlByteRange {
  int64_t start = 0;
  int64_t end = 0;
  friend bool operator==(const tomlByteRange&, const tomlByteRange&) = default;
};

enum class TOMLExpressionKind {
  kTable,        // [a.b]
  kArrayTable,   // [[a.b]]
  kKeyValue,     // a.b = value
};

// One part of a key, decoded ("a b" for the quoted part "a b", escapes
// resolved), and the bytes it occupies in the text, quotes included.
struct TOMLKeyPart {
  std::string text;
  tomlByteRange range;
};

// A top-level expression. range covers a header from its first "[" to its
// last "]", and a key/value from the first byte of its key to the last byte
// of its value; white space, a comment and the line break after it are not
// part of it.
struct TOMLExpression {
  TOMLExpressionKind kind = TOMLExpressionKind::kKeyValue;
  std::vector<TOMLKeyPart> key;
  tomlByteRange range;
};

// The top-level expressions of content, in order. Comments and blank lines
// are not expressions. Values may span lines (multi-line strings, arrays,
// inline tables holding either) and may hold comments where TOML allows them.
// Returns an error naming the byte offset for text the scanner cannot follow
// (an unterminated string, a missing "=", nesting deeper than 256 levels …).
Result<std::vector<TOMLExpression>> scanTOMLExpressions(std::string_view content);

// The decoded parts of an expression's key, in order.
std::vector<std::string> tomlNodeKeys(const TOMLExpression& expression);

}  // namespace kelm::daemon::execenv
