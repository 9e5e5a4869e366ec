#pragma once
// A pull reader for JSON text, for decoders of wire records that must be
// lenient the way Go's encoding/json is (member names matched without regard
// to letter case, null leaves the zero value, unknown members skipped) and
// must keep some members as the exact bytes the server sent (raw JSON).
//
// It walks the text once without building a document, so decoding a record
// costs about one pass over its bytes. Records are decoded against this
// interface only, so the scanner underneath can change without touching them.
//
// Every value consumed is checked against the JSON grammar; the first fault
// stops the reader with Go's texts: "unexpected end of JSON input" or
// "invalid character 'x' looking for beginning of value" (and the like).
// Nesting deeper than 10000 levels fails as Go's does ("exceeded max depth").
//
// A JSONReader borrows the text: the text must outlive it and every view it
// returns. Not safe for concurrent use.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelm {

class JSONReader {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  // The reader only views text: it must outlive the reader. A temporary
  // string would be gone before the first read, so it is refused.
  explicit JSONReader(std::string_view text) : s_(text) {}
  explicit JSONReader(const char* text) : s_(text) {}
  explicit JSONReader(std::string&&) = delete;

  // The kind of the next value (white space skipped); an error when the text
  // ends or the next byte cannot begin a value.
  Result<Kind> Peek();

  // Consumes one value of any kind, checking it, and returns its exact text.
  Result<std::string_view> Raw();
  // Consumes null when it comes next; true when it did.
  bool TryNull();
  // Consume a value of the named kind; the next value must be of that kind
  // (a type mismatch returns an error naming the kind found). String takes
  // each byte that is not UTF-8 as U+FFFD, as Go's decoder does.
  Status String(std::string& out);
  Status Bool(bool& out);
  // An integer literal that fits in 64 bits; a fraction, exponent or
  // overflow is an error.
  Status Int64(int64_t& out);
  Status Double(double& out);

  // Objects: ObjectBegin consumes "{"; NextMember returns false at "}"
  // (consuming it), else stores the member's unescaped name in key (valid
  // until the next call) and leaves the reader at the member's value, which
  // the caller must consume (Raw skips it).
  Status ObjectBegin();
  Result<bool> NextMember(std::string_view& key);
  // Arrays: ArrayBegin consumes "["; NextElement returns false at "]"
  // (consuming it), else leaves the reader at the element.
  Status ArrayBegin();
  Result<bool> NextElement();

  // Only white space may follow the value read: "invalid character 'x'
  // after top-level value" otherwise.
  Status Finish();

  // A type mismatch in Go's words: "json: cannot unmarshal <kind> into Go
  // struct field <field> of type <want>". Decoders wrap field names in.
  static Error Mismatch(Kind found, std::string_view field, std::string_view want);
  static const char* KindName(Kind k);

 private:
  void SkipSpace();
  Error Invalid(std::string_view looking);
  Error EndOfInput();
  Status ScanString(std::string* out);
  Status ScanNumber();
  Status SkipValue(int depth);
  Status Literal(std::string_view word);

  std::string_view s_;
  size_t pos_ = 0;
  // Per container nesting: whether a member/element was already read.
  bool first_ = false;
  int depth_ = 0;
  std::string key_;
};

// Go's json.Compact: text, which must be one valid JSON value (checked as
// JSONReader checks it, with its error texts), without insignificant white
// space; every other byte stays as written (numbers, escapes and member
// order are not normalised). With escapeHTML, "<", ">", "&", U+2028 and
// U+2029 are written as \u003c, \u003e, \u0026, \u2028 and \u2029, as
// Go's encoder does with raw values. Pure.
Result<std::string> CompactJSON(std::string_view text, bool escapeHTML = false);

// Reads one value that must be an object, calling member for each member
// name with the reader at its value (member must consume it, Raw skips it).
// null reads as an object without members, as Go decodes null into a
// record; any other kind fails with Mismatch(kind, what, "object"). Errors
// of member stop the reading and are returned.
Status ReadObjectMembers(JSONReader& r, std::string_view what,
                         const std::function<Status(std::string_view key)>& member);

// Case-insensitive (ASCII) name equality, as Go's decoder matches member
// names of records whose names are ASCII.
bool JSONNameEqualFold(std::string_view a, std::string_view b);

}  // namespace kelm
