#pragma once
// The lenient record reader for the JSON that agent programs print. Agents'
// event lines are decoded into fixed records the way a standard JSON reader
// fills a record: a member goes to the field of the same name, or, when no
// name is equal, to the field whose name is equal ignoring letter case;
// members no field names are ignored; a repeated member is applied again (so
// for plain values the last one wins); JSON null leaves a field as it was; a
// member of another JSON type than its field makes the whole decode fail.
//
// Decoding is lazy and keeps raw spans: a line is validated once and split
// into its top-level members; a member is only read when a handler asks for
// it, and members that are passed on (tool results, request bodies) keep the
// exact text the agent wrote. Nested values are split from text that was
// already validated, which only needs to find string ends.
//
// All views returned point into the text given; it must outlive them.
// Everything here is a pure function of its input: safe for concurrent use.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelm::agent {

// Whether text is exactly one JSON value with optional white space around
// it, by the strict JSON grammar (nesting up to 10000 levels, like the
// standard reader). Bytes of invalid UTF-8 inside strings are accepted.
bool jsonValid(std::string_view text);
// Whether text is one JSON value by the general JSON reader's rules
// (nlohmann::json::accept), in one pass and without building anything: as
// jsonValid, and besides the whole text is valid UTF-8, a \u escape of a
// UTF-16 surrogate is a high one followed by a low one, a number fits a
// double, and a UTF-8 byte order mark may lead. Nesting beyond jsonValid's
// limit is left to the general reader, which has none. A NUL byte is refused
// wherever it stands, as by ParseJSON and ParseJSONLenient (base/json.h),
// although nlohmann's lexer alone would take it for the end of the input.
bool jsonValidStrict(std::string_view text);

// The JSON type of a value by its first character.
enum class jsonKind { absent, null, boolean, number, string, array, object, invalid };
jsonKind jsonKindOf(std::string_view raw);

// The members of one JSON object, in the order written.
class jsonFields {
 public:
  struct member {
    std::string_view key;    // the key's text between its quotes, escapes left in
    std::string_view value;  // the value's raw text
    bool escaped = false;    // key holds a backslash escape
  };

  // Validates text whole and splits the object. nullopt when text is not
  // valid JSON or its value is not an object; an empty object (no members)
  // for the JSON null, which a record reader accepts as "nothing set".
  static std::optional<jsonFields> decode(std::string_view text);
  // As decode, validating by jsonValidStrict's rules; nullopt for anything
  // but an object (null included).
  static std::optional<jsonFields> decodeStrict(std::string_view text);
  // As decodeStrict, and nullopt as well for nesting deeper than maxDepth
  // levels (the outermost value is level 1). A limit at or above
  // jsonValid's own is no limit: deeper text goes to the general reader.
  static std::optional<jsonFields> decodeStrict(std::string_view text, int maxDepth);
  // Splits an object inside text that was already validated (a member of a
  // decoded object). nullopt when raw is not an object (null included).
  // Text that was not validated never reads out of bounds; it may split
  // where a validating reader would refuse.
  static std::optional<jsonFields> split(std::string_view raw);

  const std::vector<member>& members() const { return members_; }

  // Calls fn with the raw value of every member that a record field named
  // name takes, in the order written.
  void each(std::string_view name, const std::function<void(std::string_view)>& fn) const;
  // The raw value of the last such member; empty when there is none.
  std::string_view get(std::string_view name) const;
  // The raw value of the last member whose key is exactly name (map lookup,
  // no case folding); empty when there is none.
  std::string_view exact(std::string_view name) const;

 private:
  std::vector<member> members_;
};

// The member that a reader taking a member by its exact name, else the
// first one equal to it ignoring letter case, takes for name: its raw value
// (the last of repeated exact ones); empty when there is none or it is null.
// nullopt when the split text cannot tell: a name is escaped, or only
// matches ignoring case (the general reader's order decides which counts).
std::optional<std::string_view> jsonExactOrFoldedField(const jsonFields& f, std::string_view name);

// The elements of a list inside validated text; nullopt when raw is not a
// list (null included).
std::optional<std::vector<std::string_view>> jsonSplitList(std::string_view raw);

// The document nlohmann::json::parse builds from raw, for a value taken out
// of text that jsonValidStrict accepted (a leading byte order mark skipped
// as there): the same tree (member order, number kinds, last of repeated
// members), built in one pass over the text without the general reader's
// tokenizer.
nlohmann::json jsonDecodeChecked(std::string_view raw);
// The tree DecodeJSON (base/json.h) builds from such a value, where "-0"
// and integers beyond +-2^53 are floats: jsonDecodeChecked's tree when raw
// holds neither, else DecodeJSON's own.
nlohmann::json jsonDecodeCheckedAsDecoded(std::string_view raw);

// The text of a JSON string value (raw with its quotes, already validated):
// escapes resolved, bytes of invalid UTF-8 and lone surrogates each replaced
// by U+FFFD.
std::string jsonUnquote(std::string_view raw);
// Whether the unquoted key of a member equals name exactly.
bool jsonKeyEquals(const jsonFields::member& m, std::string_view name);

// Typed reads of a member's raw value with the record reader's rules: an
// absent value (empty view) or JSON null leaves out unchanged and succeeds;
// a value of another JSON type fails and leaves out unchanged.
bool jsonReadText(std::string_view raw, std::string& out);
// Integers only: a fraction, an exponent or a value beyond 64 bits fails.
bool jsonReadInt64(std::string_view raw, int64_t& out);
// Integers as the tree DecodeJSON (base/json.h) builds them: "-0",
// fractions, exponents and integers beyond +-2^53 are floats there, so they
// fail.
bool jsonReadDecodedInt64(std::string_view raw, int64_t& out);
bool jsonReadFloat64(std::string_view raw, double& out);
bool jsonReadBool(std::string_view raw, bool& out);

// Reads every member a field named name takes with read; false when one of
// them fails.
template <class F>
bool jsonReadField(const jsonFields& f, std::string_view name, F&& read) {
  bool ok = true;
  f.each(name, [&](std::string_view raw) {
    if (!read(raw)) ok = false;
  });
  return ok;
}

// jsonReadField with jsonReadText / jsonReadInt64: every member named name
// read into out, false when one of them has another JSON type.
bool jsonReadTextField(const jsonFields& f, std::string_view name, std::string& out);
bool jsonReadInt64Field(const jsonFields& f, std::string_view name, int64_t& out);
// The raw value (any JSON type) of the last member named name into out; out
// is left unchanged when there is none. Never fails: true, so that it chains
// with the typed reads.
bool jsonReadRawField(const jsonFields& f, std::string_view name, std::string_view& out);

}  // namespace kelm::agent
