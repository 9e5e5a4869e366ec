/*
 * Splits text at Unicode white space by decoding one rune at a time. Both functions advance by the
 * width spaceAt reports, so invalid bytes pass through unchanged as parts of words.
 */
#include "base/words.h"

#include "base/strings.h"
#include "base/utf8.h"

namespace kelm {
namespace {

// An invalid byte decodes as U+FFFD with width 1 and is never space.
bool spaceAt(std::string_view s, DecodedRune& d) {
  d = DecodeRune(s);
  // A width of zero would leave the callers' loops standing still.
  if (d.size == 0) d.size = 1;
  return !(d.rune == kRuneError && d.size == 1) && IsSpaceRune(d.rune);
}

}  // namespace

std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  bool inWord = false;
  while (i < text.size()) {
    DecodedRune d;
    bool space = spaceAt(text.substr(i), d);
    if (space && inWord) out.push_back(text.substr(start, i - start));
    if (!space && !inWord) start = i;
    inWord = !space;
    i += d.size;
  }
  if (inWord) out.push_back(text.substr(start));
  return out;
}

std::string JoinFields(std::string_view text, std::size_t maxRunes) {
  std::string out;
  std::size_t runes = 0;
  bool gap = false;
  while (!text.empty() && runes <= maxRunes) {
    DecodedRune d;
    if (spaceAt(text, d)) {
      // Leading space sets no gap, and a trailing gap is never written because no word follows it.
      gap = !out.empty();
    } else {
      if (gap) {
        out += ' ';
        ++runes;
        gap = false;
        // The blank itself can be the extra rune: "ab cd" with a bound of 2 ends as "ab ".
        if (runes > maxRunes) break;
      }
      out.append(text.substr(0, d.size));
      ++runes;
    }
    text.remove_prefix(d.size);
  }
  return out;
}

}  // namespace kelm
