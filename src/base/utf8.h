#pragma once
// UTF-8 text as Go handles it: byte strings that are usually, but not always,
// valid UTF-8. Decoding never fails: an invalid byte decodes as U+FFFD with
// width 1, so callers can walk any input and decide per byte what to do.

#include <cstddef>
#include <string>
#include <string_view>

namespace kelm {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;
  size_t size;  // bytes consumed: 0 only for empty input
};

// The first rune of s. Empty input gives {kRuneError, 0}; an invalid or
// truncated sequence, an overlong form or an encoded surrogate gives
// {kRuneError, 1}.
DecodedRune DecodeRune(std::string_view s);

// The last rune of s, with the same rules as DecodeRune.
DecodedRune DecodeLastRune(std::string_view s);

// True for code points that may be encoded: not a surrogate, not above
// kMaxRune.
bool ValidRune(char32_t r);

// Appends the UTF-8 form of r; invalid runes are written as U+FFFD.
void AppendRune(std::string& out, char32_t r);
std::string EncodeRune(char32_t r);

bool ValidUTF8(std::string_view s);

// Number of runes, counting each invalid byte as one.
size_t RuneCount(std::string_view s);

// Replaces each run of invalid bytes with `replacement` (one replacement for
// the whole run), as strings.ToValidUTF8 does.
std::string ToValidUTF8(std::string_view s, std::string_view replacement);

// Replaces every invalid byte with U+FFFD, one per byte, as ranging over the
// string or JSON encoding does.
std::string SanitizeUTF8(std::string_view s);

// Text from outside (server answers, release feeds) made safe to print on a
// terminal: every C0 control character, DEL and every C1 control (U+0080 to
// U+009F) is written as a visible escape ("\x1b", "\u009b"), and so is every
// invalid UTF-8 byte (a terminal in 8-bit mode reads a lone 0x9b as CSI).
// Tab and line feed are kept when keepTabNewline is set (free text whose
// layout is its own); carriage return never is, since it rewrites the line.
// ESC, BEL, BS, NUL and whole OSC sequences (window titles, hyperlinks) thus
// lose their effect; printable text is unchanged.
std::string EscapeTerminalControls(std::string_view s, bool keepTabNewline = false);

// The longest prefix of s of at most maxBytes bytes that does not end inside
// a multi-byte character.
std::string_view CutUTF8(std::string_view s, size_t maxBytes);

// How many bytes at the end of s (0 to 3) begin a character that more bytes
// could still complete: what a writer converting a stream piece by piece
// holds back for the next piece. Bytes that can no longer become a valid
// character are not held (they are invalid whatever follows).
size_t IncompleteUTF8Tail(std::string_view s);

// Letters, marks, numbers, punctuation, symbols and the ASCII space (the
// runes %q leaves unescaped).
bool IsPrint(char32_t r);

// The canonical member of r's simple case-folding class, so that
// FoldRune(a) == FoldRune(b) exactly when a and b are equal under simple
// folding ('K', 'k' and the Kelvin sign all fold to 'k').
char32_t FoldRune(char32_t r);

// Simple (one-to-one) case mappings.
char32_t ToLowerRune(char32_t r);
char32_t ToUpperRune(char32_t r);

// Whole-string mappings; invalid bytes are kept as they are.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
std::string AsciiToLower(std::string_view s);
std::string AsciiToUpper(std::string_view s);

// Equality under simple Unicode case folding, as strings.EqualFold. Invalid
// bytes compare as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);

// Each word's first letter in upper case, the rest unchanged ("extra high"
// -> "Extra High"). In ASCII every character but letters, digits and "_"
// separates words; beyond ASCII only white space does.
std::string TitleWords(std::string_view s);

}  // namespace kelm
