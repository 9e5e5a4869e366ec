#pragma once
// JSON reading and writing. nlohmann-json holds documents; DecodeJSON and
// DecodeArrayMember read them as Go's encoding/json reads into `any`, and the
// writer writes them byte for byte as Go does, because the server, scripts
// and tests compare the text.
//
// The parser, and why (bench/json_parse_bench.cpp, two runs on a loaded
// 8-core machine, so ranges):
//   10 MB list answer   nlohmann from an istream        82-92 MB/s
//                       nlohmann from a buffer          95-101 MB/s (tree: 3.5x the text)
//                       DecodeJSON (below)              95 MB/s
//                       DecodeArrayMember (below)       148 MB/s
//                       nlohmann SAX, no tree           180-195 MB/s
//                       simdjson DOM                    1.2-1.6 GB/s
//   50 MB agent stream  nlohmann DOM per line           105-165 MB/s
//                       DecodeJSON per line             145 MB/s
//                       nlohmann SAX, no tree           120-185 MB/s
//                       simdjson DOM per line           1.2-1.6 GB/s
// simdjson is ten times faster, but Debian ships it only as a shared library
// that itself loads libstdc++.so: linking it would undo the static libstdc++
// that keeps every start of the program cheap, and that start is paid
// hundreds of times per task while large answers are rare. So parsing stays
// on nlohmann, always from a contiguous buffer (an istream costs 5-20 % more),
// through SAX wherever a whole tree is not needed:
//  - one answer or one stream line: DecodeJSON (a tree of about 3.5x its
//    text, fine for anything but long lists);
//  - a long list inside an answer: DecodeArrayMember, which builds one
//    element at a time, so the caller keeps only what it needs of each;
//  - agent stream and JSON-RPC readers: the one-pass field reader
//    (agent/stream/json_fields.h), which checks a line and splits it into raw
//    members without a tree (bench/agent_streams_bench.cpp);
//  - typed wire records with Go's lenient member matching and raw members:
//    JSONReader (base/json_reader.h), one pass and no tree.
// None of the nlohmann paths reaches 200 MB/s per core on agent streams; a
// static simdjson (built from source) would, and is the way forward if
// answer parsing ever shows up in a profile.
//
// Go's reading rules that hold here: invalid UTF-8 bytes become U+FFFD (one
// per byte) instead of failing; of duplicate object members the last wins;
// an integer beyond +-2^53 becomes the nearest float64, as Go's `any` holds
// it (smaller integers stay integers, which print the same). Still unlike
// Go: a lone UTF-16 surrogate escape (\ud800) fails instead of becoming
// U+FFFD, and there is no nesting limit (nlohmann's parser does not recurse,
// so deep input cannot overflow the stack).
//
// Writing:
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

#include <cstdint>
#include <functional>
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

// As ToJSON, appended to out, as if v sat `depth` levels deep in a document
// written with opts.indent (its inner lines are indented accordingly; the
// first line is not, the caller has placed it).
void AppendJSON(std::string& out, const nlohmann::json& v, const JSONOptions& opts, int depth = 0);

// Appends compact JSON text (as ToJSON writes it without indent) laid out as
// ToJSON with `indent` would have written it, as if it sat `depth` levels
// deep (Go's json.Indent). The text must be valid JSON.
void AppendIndentedJSON(std::string& out, std::string_view compact, int indent, int depth = 0);

// Decodes the first JSON value of text, as Go's json.Decoder does into
// `any`; whatever follows that value is not looked at. A malformed value
// fails with nlohmann's description of the fault ("parse error at line 1,
// column 5: syntax error while parsing object key - ..."); nesting deeper
// than kMaxJSONDepth fails before anything is built.
Result<nlohmann::json> DecodeJSON(std::string_view text);

// Text from another program (above all a line an agent printed) as Go's
// decoder reads it: every byte that is not valid UTF-8 taken as U+FFFD (one
// per byte). Agents relay bytes from files and tools; a strict parser would
// refuse such a line whole and lose what it carried. Valid text, nearly all
// of it, is returned as it is, without a copy; otherwise the repaired text
// is built in storage and the view points there. Either way the result is
// valid only while text and storage live and storage is not changed.
std::string_view LenientJSONText(std::string_view text, std::string& storage);

// nlohmann::json::parse without exceptions of LenientJSONText(text): the
// value (nlohmann's number rules, unlike DecodeJSON), or a discarded value
// when text is not one JSON value. A NUL byte anywhere makes it none, as for
// ParseJSON. For agent output read with nlohmann.
nlohmann::json ParseJSONLenient(std::string_view text);

// Reads text as DecodeJSON does, but builds only the elements of the array
// that is the member `member` of the top-level object, one at a time:
// on_member is called where the member starts (again for a later duplicate,
// which replaces the earlier one: the caller drops what it kept), then
// on_element for each element of it, if it is an array. Everything else is
// checked and skipped. A non-ok Status from on_element stops the reading and
// is returned; malformed text fails as DecodeJSON does, after the elements
// before the fault have been handed over. A well-formed text of the wrong
// shape fails too: "answer is array, expected object" when the top-level
// value is not an object, "member "issues" is string, expected array" when
// the member is neither an array nor null (a missing or null member is an
// empty list).
Status DecodeArrayMember(std::string_view text, std::string_view member,
                         const std::function<void()>& on_member,
                         const std::function<Status(nlohmann::json&& element)>& on_element);

// The deepest nesting of arrays and objects accepted in a document read from
// outside (server answers, configuration files, feeds). No real document
// comes near it; it keeps a hostile one from driving recursive copies and
// writers off the stack, and from turning a few kilobytes of brackets into
// hundreds of megabytes of indented output.
inline constexpr int kMaxJSONDepth = 1000;

// Scans text as JSON punctuation (string literals skipped) and fails with
// "json: nesting exceeds N levels" when arrays and objects nest deeper than
// maxDepth. It does not validate the document otherwise; parse it after.
// Linear in the text, no allocation.
Status CheckJSONDepth(std::string_view text, int maxDepth = kMaxJSONDepth);

// Parses one whole JSON document after CheckJSONDepth. Failures carry the
// parser's own text without its "[json.exception…]" tag. Never throws.
Result<nlohmann::json> ParseJSON(std::string_view text, int maxDepth = kMaxJSONDepth);
Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text,
                                                int maxDepth = kMaxJSONDepth);

// A raw member: JSON text the writer splices in byte for byte, neither
// re-encoded nor re-indented (unlike Go's json.RawMessage, which is
// compacted). Used where a value must reach the server exactly as the user
// wrote it. The caller promises the text is one valid JSON value; the writer
// does not look at it. It is carried as a binary value with a subtype of its
// own, so any other binary value is still written as base64, and a raw
// member copied into another document stays raw.
inline constexpr std::uint64_t kRawJSONSubtype = 0x4a534f4e;  // "JSON"
nlohmann::json RawJSON(std::string_view text);
nlohmann::ordered_json RawOrderedJSON(std::string_view text);
// Whether v was made by RawJSON or RawOrderedJSON.
bool IsRawJSON(const nlohmann::json& v);
bool IsRawJSON(const nlohmann::ordered_json& v);

// Appends s as a JSON string literal (with quotes), for hand-written writers.
void AppendJSONString(std::string& out, std::string_view s, bool escapeHTML = true);
std::string QuoteJSON(std::string_view s, bool escapeHTML = true);

}  // namespace kelm
