/*
 * Trims Unicode white space from both ends of a text, decoding one rune at a time and returning a
 * view into the caller's bytes.
 */
#include "base/strings.h"

#include "base/utf8.h"

namespace kelm {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+200B lies just past this range, so a zero-width space is kept.
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    // Size 1 tells an invalid byte from a properly encoded kRuneError.
    if (d.size == 0 || (d.rune == kRuneError && d.size == 1) || !IsSpaceRune(d.rune)) break;
    text.remove_prefix(d.size);
  }
  while (!text.empty()) {
    DecodedRune d = DecodeLastRune(text);
    if (d.size == 0 || (d.rune == kRuneError && d.size == 1) || !IsSpaceRune(d.rune)) break;
    text.remove_suffix(d.size);
  }
  return text;
}

std::string TrimSpaceCopy(std::string_view text) { return std::string(TrimSpace(text)); }

}  // namespace kelm
