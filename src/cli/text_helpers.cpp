#include "cli/text_helpers.h"

#include <re2/re2.h>

#include "base/utf8.h"

namespace kelm::cli {

namespace {

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string UnescapeBackslashEscapes(std::string_view text) {
  if (text.find('\\') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      char next = text[i + 1];
      char decoded = 0;
      switch (next) {
        case '\\': decoded = '\\'; break;
        case 'n': decoded = '\n'; break;
        case 'r': decoded = '\r'; break;
        case 't': decoded = '\t'; break;
        default: break;
      }
      if (decoded != 0) {
        out += decoded;
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::string SanitizeTextForPostgres(std::string_view text) {
  if (ValidUTF8(text) && text.find('\0') == std::string_view::npos) return std::string(text);
  std::string out = ToValidUTF8(text, "\xEF\xBF\xBD");
  std::erase(out, '\0');
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    if (d.rune == kRuneError && d.size == 1) break;
    if (!isUnicodeSpace(d.rune)) break;
    text.remove_prefix(d.size);
  }
  while (!text.empty()) {
    DecodedRune d = DecodeLastRune(text);
    if (d.rune == kRuneError && d.size == 1) break;
    if (!isUnicodeSpace(d.rune)) break;
    text.remove_suffix(d.size);
  }
  return text;
}

const re2::RE2& MentionLinkPattern() {
  static const re2::RE2 pattern(R"(\[@?(.+?)\]\(mention://(member|agent|squad|issue|all)/([0-9a-fA-F-]+|all)\))");
  return pattern;
}

}  // namespace kelm::cli
