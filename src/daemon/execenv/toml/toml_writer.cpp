/*
 * Turns strings into TOML source text. Array items go through tomlString, which picks the
 * single-quoted form where the text allows it and hands the rest to tomlBasicString, the form with
 * escapes.
 */
#include "daemon/execenv/toml/toml_writer.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace kelm::daemon::execenv {
namespace {

bool isControl(char32_t r) { return r < 0x20 || r == 0x7f; }

}  // namespace

std::string tomlBasicString(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    std::string_view raw = text.substr(0, d.size);
    text.remove_prefix(d.size);
    if (d.rune == kRuneError) {  // an invalid byte, or U+FFFD itself
      AppendRune(out, kRuneError);
      continue;
    }
    switch (d.rune) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (isControl(d.rune)) {
          out += fmt::format("\\u{:04X}", uint32_t(d.rune));
        } else {
          out += raw;
        }
    }
  }
  out += '"';
  return out;
}

std::string tomlString(std::string_view text) {
  bool literal = ValidUTF8(text);
  for (char c : text) {
    // A literal string has no escapes, so one such character rules it out. Testing single bytes is
    // enough: in valid UTF-8 the bytes of a multi-byte character are all 0x80 or above.
    if (c == '\'' || isControl(char32_t(static_cast<unsigned char>(c)))) literal = false;
  }
  if (!literal) return tomlBasicString(text);
  return "'" + std::string(text) + "'";
}

std::string tomlStringArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += tomlString(items[i]);
  }
  out += ']';
  return out;
}

}  // namespace kelm::daemon::execenv
