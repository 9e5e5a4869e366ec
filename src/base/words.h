#pragma once
// Words of a text: the runs between Unicode white space (IsSpaceRune, so the
// no-break space and line breaks count), as Go's strings.Fields splits
// them. An invalid UTF-8 byte is not space; it stays with its word.
//
// Pure functions; safe for concurrent use.

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace kelm {

// The words of text, in order, as views into it; none for a blank text.
std::vector<std::string_view> Fields(std::string_view text);

// The words of text joined by single blanks: white space collapsed to one
// blank and trimmed at both ends (strings.Join(strings.Fields(text), " ")).
// When the result would hold more than maxRunes runes (each invalid byte
// counting as one), the walk stops right after the rune that passes the
// bound, so the result then holds exactly maxRunes + 1 runes and the rest of
// a huge text is never read. A caller that keeps only a prefix passes its
// length; the extra rune tells it that more text followed.
std::string JoinFields(std::string_view text, std::size_t maxRunes = std::numeric_limits<std::size_t>::max());

}  // namespace kelm
