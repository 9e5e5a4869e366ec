#include "agent/stream/json_fields.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json.h"
#include "base/json_reader.h"
#include "base/utf8.h"

namespace kelm::agent {

namespace {

constexpr int kMaxDepth = 10000;
// Room for the members of an event's object taken in one allocation: they
// seldom hold more, and growing the list one step at a time costs an
// allocation per step on every line.
constexpr size_t kMembersAtOnce = 8;

inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;
inline uint64_t hasZeroByte(uint64_t v) { return (v - kOnes) & ~v & kHighs; }
// A byte that ends the plain run of a string: a quote, a backslash or a
// control character (which JSON forbids unescaped).
inline bool blockIsPlain(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  uint64_t special = hasZeroByte(x ^ (kOnes * '"')) | hasZeroByte(x ^ (kOnes * '\\')) |
                     ((x - kOnes * 0x20) & ~x & kHighs);
  return special == 0;
}
// The same, stopping at bytes above ASCII too.
inline bool blockIsPlainASCII(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return (x & kHighs) == 0 && blockIsPlain(p);
}

#if defined(__SSE2__)
constexpr bool kScans16 = true;
#else
constexpr bool kScans16 = false;
#endif

// Past the plain bytes of a string from data[i], 16 at a time, up to n: to
// the first quote, backslash or control character (or, with stopHigh, byte
// above ASCII), or to where fewer than 16 bytes are left.
inline size_t skipPlain16(const char* data, size_t i, size_t n, bool stopHigh) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i zero = _mm_setzero_si128();
  while (i + 16 <= n) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    // A signed compare takes the bytes above ASCII for negative.
    __m128i low = _mm_cmplt_epi8(x, space);
    if (!stopHigh) low = _mm_andnot_si128(_mm_cmplt_epi8(x, zero), low);
    __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)), low);
    int mask = _mm_movemask_epi8(special);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#else
  (void)data, (void)n, (void)stopHigh;
#endif
  return i;
}

// Whether a number token, read as the general reader reads it, is finite:
// integers that fit 64 bits are; others become doubles, which may overflow.
bool numberFits(std::string_view tok) {
  double v = 0;
  auto [end, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
  if (ec == std::errc()) return true;
  if (ec != std::errc::result_out_of_range) return false;
  // Out of range either way: too small rounds to zero, too large does not fit.
  std::string copy(tok);
  return std::isfinite(std::strtod(copy.c_str(), nullptr));
}

// A validating recursive-descent reader. When top is given, the members of
// the outermost object are collected on the way. strict adds the general
// reader's rules on surrogate escapes, number range and UTF-8 (inside
// strings); tooDeep() tells a refusal for nesting alone.
class validator {
 public:
  validator(std::string_view s, std::vector<jsonFields::member>* top, bool strict = false, int maxDepth = kMaxDepth)
      : s_(s), top_(top), strict_(strict), maxDepth_(maxDepth) {}
  bool tooDeep() const { return tooDeep_; }

  bool document() {
    skipBlanks();
    if (!value(0)) return false;
    skipBlanks();
    return i_ == s_.size();
  }
  char first() const { return firstChar_; }

 private:
  void skipBlanks() {
    while (i_ < s_.size() && isBlank(s_[i_])) ++i_;
  }

  bool value(int depth) {
    if (i_ >= s_.size()) return false;
    if (depth == 0) firstChar_ = s_[i_];
    switch (s_[i_]) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"': {
        bool escaped = false;
        return string(escaped);
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool number() {
    size_t i = i_;
    bool plainInteger = true;
    if (i < s_.size() && s_[i] == '-') ++i;
    if (i >= s_.size()) return false;
    if (s_[i] == '0') {
      ++i;
    } else if (s_[i] >= '1' && s_[i] <= '9') {
      while (i < s_.size() && isDigit(s_[i])) ++i;
    } else {
      return false;
    }
    if (i < s_.size() && s_[i] == '.') {
      ++i;
      plainInteger = false;
      if (i >= s_.size() || !isDigit(s_[i])) return false;
      while (i < s_.size() && isDigit(s_[i])) ++i;
    }
    if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
      ++i;
      plainInteger = false;
      if (i < s_.size() && (s_[i] == '+' || s_[i] == '-')) ++i;
      if (i >= s_.size() || !isDigit(s_[i])) return false;
      while (i < s_.size() && isDigit(s_[i])) ++i;
    }
    // Integers of up to 18 digits always fit 64 bits.
    if (strict_ && (!plainInteger || i - i_ > 18) && !numberFits(s_.substr(i_, i - i_))) return false;
    i_ = i;
    return true;
  }

  // s_[i_] is the opening quote.
  bool string(bool& escaped) {
    const char* data = s_.data();
    size_t n = s_.size();
    size_t i = i_ + 1;
    for (;;) {
      i = skipPlain16(data, i, n, strict_);
      // Where the 16-byte scan stopped at a byte to look at, the 8-byte one
      // would stop there too.
      if (!kScans16 || i + 16 > n) {
        if (strict_) {
          while (i + 8 <= n && blockIsPlainASCII(data + i)) i += 8;
        } else {
          while (i + 8 <= n && blockIsPlain(data + i)) i += 8;
        }
      }
      if (i >= n) return false;
      unsigned char c = static_cast<unsigned char>(data[i]);
      if (c >= 0x80 && strict_) {
        if (c >= 0xC2 && c <= 0xDF && i + 1 < n && (static_cast<unsigned char>(data[i + 1]) & 0xC0) == 0x80) {
          i += 2;  // the common two-byte rune, without the general decoder
          continue;
        }
        DecodedRune d = DecodeRune(s_.substr(i));
        if (d.rune == kRuneError && d.size == 1) return false;
        i += d.size;
        continue;
      }
      if (c == '"') {
        i_ = i + 1;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        escaped = true;
        if (i + 1 >= n) return false;
        char e = data[i + 1];
        if (e == 'u') {
          if (!hexEscape(i)) return false;
          if (strict_) {
            uint32_t unit = hex4At(data + i + 2);
            if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
              // The low half must follow at once.
              if (i + 8 > n || data[i + 6] != '\\' || data[i + 7] != 'u' || !hexEscape(i + 6)) return false;
              uint32_t low = hex4At(data + i + 8);
              if (low < 0xDC00 || low > 0xDFFF) return false;
              i += 6;
            }
          }
          i += 6;
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
          i += 2;
        } else {
          return false;
        }
        continue;
      }
      ++i;
    }
  }

  // A \u and four hex digits at s_[i].
  bool hexEscape(size_t i) const {
    if (i + 6 > s_.size()) return false;
    for (size_t k = i + 2; k < i + 6; ++k) {
      if (!isHex(s_[k])) return false;
    }
    return true;
  }
  static uint32_t hex4At(const char* p) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = p[k];
      v = (v << 4) | static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
  }

  bool object(int depth) {
    if (depth > maxDepth_) {
      tooDeep_ = true;
      return false;
    }
    ++i_;  // '{'
    skipBlanks();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      skipBlanks();
      if (i_ >= s_.size() || s_[i_] != '"') return false;
      size_t keyStart = i_ + 1;
      bool escaped = false;
      if (!string(escaped)) return false;
      size_t keyEnd = i_ - 1;
      skipBlanks();
      if (i_ >= s_.size() || s_[i_] != ':') return false;
      ++i_;
      skipBlanks();
      size_t valueStart = i_;
      if (!value(depth)) return false;
      if (depth == 1 && top_) {
        top_->push_back({s_.substr(keyStart, keyEnd - keyStart), s_.substr(valueStart, i_ - valueStart), escaped});
      }
      skipBlanks();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        return true;
      }
      return false;
    }
  }

  bool array(int depth) {
    if (depth > maxDepth_) {
      tooDeep_ = true;
      return false;
    }
    ++i_;  // '['
    skipBlanks();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      skipBlanks();
      if (!value(depth)) return false;
      skipBlanks();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == ']') {
        ++i_;
        return true;
      }
      return false;
    }
  }

  std::string_view s_;
  std::vector<jsonFields::member>* top_;
  bool strict_;
  int maxDepth_;
  bool tooDeep_ = false;
  size_t i_ = 0;
  char firstChar_ = 0;
};

// jsonValidStrict's check, collecting the outermost object's members into
// top when given. A document nested too deeply for the validator goes to
// the general reader; its members are then split from the checked text.
bool validStrict(std::string_view text, std::vector<jsonFields::member>* top, char* first, int maxDepth = kMaxDepth) {
  // The general reader skips a byte order mark at the start.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // UTF-8 is checked inside strings on the way; a byte above ASCII
  // anywhere else is refused by the grammar.
  validator v(text, top, /*strict=*/true, maxDepth);
  if (v.document()) {
    *first = v.first();
    return true;
  }
  // The general reader would take a NUL byte for the end of the input; the
  // validator refuses one, as JSON does, and so does this way round it.
  if (!v.tooDeep() || maxDepth < kMaxDepth || text.find('\0') != std::string_view::npos ||
      !nlohmann::json::accept(text)) {
    return false;
  }
  if (top) {
    top->clear();
    size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    *first = text[i];
    if (*first == '{') {
      auto f = jsonFields::split(text);
      if (!f) return false;
      *top = f->members();
    }
  }
  return true;
}

// ---- walking text that is known to be valid ----

size_t skipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && isBlank(s[i])) ++i;
  return i;
}

// s[i] is an opening quote; the index after the closing one.
size_t skipString(std::string_view s, size_t i) {
  const char* data = s.data();
  size_t n = s.size();
  ++i;
  for (;;) {
    const void* q = i < n ? std::memchr(data + i, '"', n - i) : nullptr;
    if (!q) return n;
    size_t at = static_cast<const char*>(q) - data;
    // Escaped when preceded by an odd number of backslashes.
    size_t b = at;
    while (b > i && data[b - 1] == '\\') --b;
    if (((at - b) & 1) == 0) return at + 1;
    i = at + 1;
  }
}

size_t skipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  char c = s[i];
  if (c == '"') return skipString(s, i);
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < s.size()) {
      char d = s[i];
      if (d == '"') {
        i = skipString(s, i);
        continue;
      }
      if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && !isBlank(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

bool isASCII(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  uint64_t high = 0;
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    uint64_t x;
    std::memcpy(&x, p + k, 8);
    high |= x;
  }
  for (; k < n; ++k) high |= static_cast<unsigned char>(p[k]);
  return (high & kHighs) == 0;
}

// Equal ignoring the case of ASCII letters.
bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    char x = a[k], y = b[k];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Whether a key equals a name byte for byte. Names are short and looked up
// many times a line: compared a word at a time in place rather than through
// a call to memcmp each.
inline bool sameKey(std::string_view key, std::string_view name) {
  const size_t n = key.size();
  if (n != name.size()) return false;
  const char* a = key.data();
  const char* b = name.data();
  if (n >= 8) {
    uint64_t x, y;
    for (size_t k = 0; k + 8 < n; k += 8) {
      std::memcpy(&x, a + k, 8);
      std::memcpy(&y, b + k, 8);
      if (x != y) return false;
    }
    std::memcpy(&x, a + n - 8, 8);
    std::memcpy(&y, b + n - 8, 8);
    return x == y;
  }
  if (n >= 4) {
    uint32_t x, y, u, v;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    std::memcpy(&u, a + n - 4, 4);
    std::memcpy(&v, b + n - 4, 4);
    return x == y && u == v;
  }
  for (size_t k = 0; k < n; ++k) {
    if (a[k] != b[k]) return false;
  }
  return true;
}

bool keyMatches(const jsonFields::member& m, std::string_view name, bool exactOnly) {
  if (!m.escaped) {
    if (sameKey(m.key, name)) return true;
    if (exactOnly) return false;
    if (isASCII(m.key) && isASCII(name)) return asciiEqualFold(m.key, name);
    return EqualFold(m.key, name);
  }
  std::string key = jsonUnquote(std::string_view(m.key.data() - 1, m.key.size() + 2));
  return exactOnly ? key == name : (key == name || EqualFold(key, name));
}

uint32_t hex4(const char* p) {
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    char c = p[k];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<uint32_t>(c - 'a' + 10);
    } else {
      v |= static_cast<uint32_t>(c - 'A' + 10);
    }
  }
  return v;
}

// Appends bytes that hold no escape, each invalid byte as U+FFFD.
void appendPlain(std::string& out, std::string_view s) {
  // Almost always the bytes are valid and go through in one piece.
  if (ValidUTF8(s)) {
    out.append(s);
    return;
  }
  while (!s.empty()) {
    // ASCII runs go through unchanged.
    size_t k = 0;
    while (k < s.size() && static_cast<unsigned char>(s[k]) < 0x80) ++k;
    out.append(s.substr(0, k));
    s.remove_prefix(k);
    if (s.empty()) return;
    DecodedRune d = DecodeRune(s);
    if (d.rune == kRuneError && d.size == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
}

}  // namespace

bool jsonValid(std::string_view text) {
  validator v(text, nullptr);
  return v.document();
}

bool jsonValidStrict(std::string_view text) {
  char first = 0;
  return validStrict(text, nullptr, &first);
}

jsonKind jsonKindOf(std::string_view raw) {
  if (raw.empty()) return jsonKind::absent;
  switch (raw[0]) {
    case 'n':
      return jsonKind::null;
    case 't':
    case 'f':
      return jsonKind::boolean;
    case '"':
      return jsonKind::string;
    case '[':
      return jsonKind::array;
    case '{':
      return jsonKind::object;
    default:
      return (raw[0] == '-' || isDigit(raw[0])) ? jsonKind::number : jsonKind::invalid;
  }
}

std::optional<jsonFields> jsonFields::decode(std::string_view text) {
  jsonFields f;
  f.members_.reserve(kMembersAtOnce);
  validator v(text, &f.members_);
  if (!v.document()) return std::nullopt;
  if (v.first() == 'n') return jsonFields{};
  if (v.first() != '{') return std::nullopt;
  return f;
}

std::optional<jsonFields> jsonFields::decodeStrict(std::string_view text) {
  jsonFields f;
  f.members_.reserve(kMembersAtOnce);
  char first = 0;
  if (!validStrict(text, &f.members_, &first) || first != '{') return std::nullopt;
  return f;
}

std::optional<jsonFields> jsonFields::decodeStrict(std::string_view text, int maxDepth) {
  jsonFields f;
  f.members_.reserve(kMembersAtOnce);
  char first = 0;
  if (!validStrict(text, &f.members_, &first, std::min(maxDepth, kMaxDepth)) || first != '{') return std::nullopt;
  return f;
}

std::optional<jsonFields> jsonFields::split(std::string_view raw) {
  size_t i = skipBlanks(raw, 0);
  if (i >= raw.size() || raw[i] != '{') return std::nullopt;
  jsonFields f;
  f.members_.reserve(kMembersAtOnce);
  ++i;
  for (;;) {
    i = skipBlanks(raw, i);
    if (i >= raw.size() || raw[i] == '}') break;
    if (raw[i] == ',') i = skipBlanks(raw, i + 1);
    // Callers pass validated text; text that is not an object anyway ends
    // the split rather than reading past its end or looping.
    if (i >= raw.size() || raw[i] != '"') return std::nullopt;
    size_t keyEnd = skipString(raw, i);
    if (keyEnd - i < 2) return std::nullopt;
    std::string_view key = raw.substr(i + 1, keyEnd - i - 2);
    i = skipBlanks(raw, keyEnd);
    if (i >= raw.size() || raw[i] != ':') return std::nullopt;
    i = skipBlanks(raw, i + 1);
    size_t valueEnd = skipValue(raw, i);
    if (valueEnd == i) return std::nullopt;
    f.members_.push_back({key, raw.substr(i, valueEnd - i), key.find('\\') != std::string_view::npos});
    i = valueEnd;
  }
  return f;
}

void jsonFields::each(std::string_view name, const std::function<void(std::string_view)>& fn) const {
  for (const auto& m : members_) {
    if (keyMatches(m, name, false)) fn(m.value);
  }
}

std::string_view jsonFields::get(std::string_view name) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (keyMatches(*it, name, false)) return it->value;
  }
  return {};
}

std::string_view jsonFields::exact(std::string_view name) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (keyMatches(*it, name, true)) return it->value;
  }
  return {};
}

bool jsonKeyEquals(const jsonFields::member& m, std::string_view name) { return keyMatches(m, name, true); }

namespace {

// Whether key may equal name ignoring letter case by either of the general
// readers' rules (nameASCII: name holds no byte above ASCII). One rule
// compares bytes of equal length, the other runes one for one, and a rune
// takes at least one byte: a key shorter than an ASCII name, or an ASCII key
// of another length, equals it by neither.
bool mayEqualIgnoringCase(std::string_view key, std::string_view name, bool nameASCII) {
  if (nameASCII) {
    if (key.size() < name.size()) return false;
    if (isASCII(key)) return key.size() == name.size() && asciiEqualFold(key, name);
  } else if (isASCII(key) && isASCII(name)) {
    return asciiEqualFold(key, name);
  }
  return JSONNameEqualFold(key, name) || EqualFold(key, name);
}

}  // namespace

std::optional<std::string_view> jsonExactOrFoldedField(const jsonFields& f, std::string_view name) {
  std::string_view exact;
  for (const auto& m : f.members()) {
    if (m.escaped) return std::nullopt;
    if (sameKey(m.key, name)) exact = m.value;
  }
  if (!exact.empty()) return jsonKindOf(exact) == jsonKind::null ? std::string_view() : exact;
  // Without an exact one, a member equal ignoring case would count, and
  // which of several does is the general reader's to say.
  const bool nameASCII = isASCII(name);
  for (const auto& m : f.members()) {
    if (mayEqualIgnoringCase(m.key, name, nameASCII)) return std::nullopt;
  }
  return std::string_view();
}

std::optional<std::vector<std::string_view>> jsonSplitList(std::string_view raw) {
  size_t i = skipBlanks(raw, 0);
  if (i >= raw.size() || raw[i] != '[') return std::nullopt;
  std::vector<std::string_view> out;
  ++i;
  for (;;) {
    i = skipBlanks(raw, i);
    if (i >= raw.size() || raw[i] == ']') break;
    if (raw[i] == ',') i = skipBlanks(raw, i + 1);
    size_t end = skipValue(raw, i);
    if (end == i) return std::nullopt;  // not a list after all: no progress
    out.push_back(raw.substr(i, end - i));
    i = end;
  }
  return out;
}

namespace {

// Builds the tree of checked text; nesting deeper than this goes to the
// general reader rather than deeper down the stack.
constexpr int kBuildDepth = 256;

class treeBuilder {
 public:
  explicit treeBuilder(std::string_view s) : s_(s) {}

  // False when the text nests too deeply.
  bool value(nlohmann::json& out, int depth) {
    i_ = skipBlanks(s_, i_);
    if (i_ >= s_.size()) return true;
    switch (s_[i_]) {
      case '{': {
        if (depth >= kBuildDepth) return false;
        out = nlohmann::json::object();
        auto& obj = out.get_ref<nlohmann::json::object_t&>();
        ++i_;
        for (;;) {
          i_ = skipBlanks(s_, i_);
          if (i_ >= s_.size()) return true;
          if (s_[i_] == '}') {
            ++i_;
            return true;
          }
          if (s_[i_] == ',') {
            ++i_;
            continue;
          }
          std::string key = text();
          i_ = skipBlanks(s_, i_) + 1;  // ':'
          if (!value(obj[std::move(key)], depth + 1)) return false;
        }
      }
      case '[': {
        if (depth >= kBuildDepth) return false;
        out = nlohmann::json::array();
        auto& arr = out.get_ref<nlohmann::json::array_t&>();
        ++i_;
        for (;;) {
          i_ = skipBlanks(s_, i_);
          if (i_ >= s_.size()) return true;
          if (s_[i_] == ']') {
            ++i_;
            return true;
          }
          if (s_[i_] == ',') {
            ++i_;
            continue;
          }
          if (!value(arr.emplace_back(), depth + 1)) return false;
        }
      }
      case '"':
        out = text();
        return true;
      case 't':
        out = true;
        i_ += 4;
        return true;
      case 'f':
        out = false;
        i_ += 5;
        return true;
      case 'n':
        out = nullptr;
        i_ += 4;
        return true;
      default:
        out = number();
        return true;
    }
  }

 private:
  // The string at i_, unquoted.
  std::string text() {
    size_t end = skipString(s_, i_);
    std::string_view raw = s_.substr(i_, end - i_);
    i_ = end;
    if (raw.size() >= 2 && raw.find('\\') == std::string_view::npos) return std::string(raw.substr(1, raw.size() - 2));
    return jsonUnquote(raw);
  }

  // The number at i_ as the general reader types it: an integer that fits
  // 64 bits is unsigned when not negative, else a double.
  nlohmann::json number() {
    size_t start = i_;
    bool integer = true;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '.' || c == 'e' || c == 'E') {
        integer = false;
      } else if (!isDigit(c) && c != '-' && c != '+') {
        break;
      }
      ++i_;
    }
    const char* b = s_.data() + start;
    const char* e = s_.data() + i_;
    if (integer) {
      if (*b == '-') {
        int64_t v = 0;
        auto [p, ec] = std::from_chars(b, e, v);
        if (ec == std::errc() && p == e) return v;
      } else {
        uint64_t v = 0;
        auto [p, ec] = std::from_chars(b, e, v);
        if (ec == std::errc() && p == e) return v;
      }
    }
    double v = 0;
    auto [p, ec] = std::from_chars(b, e, v);
    if (ec != std::errc()) {
      std::string copy(b, e);
      v = std::strtod(copy.c_str(), nullptr);
    }
    return v;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

nlohmann::json jsonDecodeChecked(std::string_view raw) {
  // A byte order mark, which the check lets lead, is no part of the value.
  if (raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
  nlohmann::json out;
  treeBuilder b(raw);
  if (b.value(out, 0)) return out;
  return nlohmann::json::parse(raw, nullptr, false);
}

namespace {

// Whether the tree holds an integer that DecodeJSON would hold as a float.
bool holdsWideInteger(const nlohmann::json& v) {
  constexpr uint64_t kExactFloatInt = uint64_t{1} << 53;
  switch (v.type()) {
    case nlohmann::json::value_t::number_unsigned:
      return v.get<uint64_t>() > kExactFloatInt;
    case nlohmann::json::value_t::number_integer: {
      const int64_t i = v.get<int64_t>();
      return (i < 0 ? uint64_t(0) - static_cast<uint64_t>(i) : static_cast<uint64_t>(i)) > kExactFloatInt;
    }
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array:
      for (const auto& e : v) {
        if (holdsWideInteger(e)) return true;
      }
      return false;
    default:
      return false;
  }
}

// Whether raw may hold the number -0: "-0" not followed by a digit (inside
// strings too, which only costs the general reader's time).
bool mayHoldNegativeZero(std::string_view raw) {
  for (size_t at = raw.find("-0"); at != std::string_view::npos; at = raw.find("-0", at + 2)) {
    if (at + 2 >= raw.size() || !isDigit(raw[at + 2])) return true;
  }
  return false;
}

}  // namespace

nlohmann::json jsonDecodeCheckedAsDecoded(std::string_view raw) {
  if (!mayHoldNegativeZero(raw)) {
    nlohmann::json v = jsonDecodeChecked(raw);
    if (!holdsWideInteger(v)) return v;
  }
  auto v = DecodeJSON(raw);
  return v ? std::move(*v) : nlohmann::json(nlohmann::json::value_t::discarded);
}

namespace {

// The character a one-letter escape other than \u stands for ("\n" is a
// newline; '"', '\\' and '/' stand for themselves).
constexpr char simpleEscape(char e) {
  switch (e) {
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return e;
  }
}

// Reads the \uXXXX escape at p (n >= 6 bytes from there) and, for a high
// surrogate, the low half that must follow it; *used is the bytes read. A
// lone or unpaired surrogate reads as U+FFFD.
char32_t unicodeEscape(const char* p, size_t n, size_t* used) {
  const char32_t r = hex4(p + 2);
  *used = 6;
  if (r >= 0xDC00 && r < 0xE000) return kRuneError;
  if (r < 0xD800 || r >= 0xDC00) return r;
  if (n < 12 || p[6] != '\\' || p[7] != 'u') return kRuneError;
  const char32_t lo = hex4(p + 8);
  if (lo < 0xDC00 || lo >= 0xE000) return kRuneError;
  *used = 12;
  return 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
}

// jsonUnquote one piece at a time: bytes between escapes are checked as
// UTF-8 and appended, each invalid byte as U+FFFD.
std::string unquoteByPieces(std::string_view raw) {
  if (raw.size() < 2) return {};
  std::string_view s = raw.substr(1, raw.size() - 2);
  std::string out;
  out.reserve(s.size());
  for (;;) {
    size_t bs = s.find('\\');
    appendPlain(out, s.substr(0, bs));
    if (bs == std::string_view::npos) break;
    s.remove_prefix(bs);
    if (s.size() < 2) break;
    char e = s[1];
    if (e != 'u') {
      const char c = simpleEscape(e);
      out.push_back(c);
      s.remove_prefix(2);
      continue;
    }
    if (s.size() < 6) break;
    size_t used = 0;
    const char32_t r = unicodeEscape(s.data(), s.size(), &used);
    s.remove_prefix(used);
    AppendRune(out, r);
  }
  return out;
}

// Writes r as UTF-8 at o (as AppendRune does); the bytes written.
size_t putRune(char* o, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    o[0] = static_cast<char>(r);
    return 1;
  }
  if (r < 0x800) {
    o[0] = static_cast<char>(0xC0 | (r >> 6));
    o[1] = static_cast<char>(0x80 | (r & 0x3F));
    return 2;
  }
  if (r < 0x10000) {
    o[0] = static_cast<char>(0xE0 | (r >> 12));
    o[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    o[2] = static_cast<char>(0x80 | (r & 0x3F));
    return 3;
  }
  o[0] = static_cast<char>(0xF0 | (r >> 18));
  o[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
  o[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
  o[3] = static_cast<char>(0x80 | (r & 0x3F));
  return 4;
}

}  // namespace

// One pass writing into a buffer of the escaped text's length: without
// invalid UTF-8 the text never grows when unescaped (an escape is at least
// as long as what it stands for), so the write position never passes the
// read position and a block read can be stored whole before it is looked
// at. An invalid byte, which grows to U+FFFD, sends the whole text the
// piecewise way.
std::string jsonUnquote(std::string_view raw) {
  if (raw.size() < 2) return {};
  const std::string_view s = raw.substr(1, raw.size() - 2);
  bool invalid = false;
  std::string out;
  // The length comes from s: GCC 12's library hands the operation the
  // capacity rather than the length asked for.
  out.resize_and_overwrite(s.size(), [&](char* o, size_t) -> size_t {
    const char* p = s.data();
    const size_t n = s.size();
    size_t w = 0, i = 0;
    while (i < n) {
      // A run of ASCII bytes without a backslash: 16 at a time while that
      // many are left, then the rest.
      bool stopped = false;
#if defined(__SSE2__)
      const __m128i backslash = _mm_set1_epi8('\\');
      while (i + 16 <= n) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + w), x);
        const int mask = _mm_movemask_epi8(_mm_or_si128(x, _mm_cmpeq_epi8(x, backslash)));
        if (mask != 0) {
          const size_t k = static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
          i += k;
          w += k;
          stopped = true;
          break;
        }
        i += 16;
        w += 16;
      }
#endif
      if (!stopped) {
        size_t j = i;
        for (; j + 8 <= n; j += 8) {
          uint64_t x;
          std::memcpy(&x, p + j, 8);
          if (((x & kHighs) | hasZeroByte(x ^ (kOnes * '\\'))) != 0) break;
        }
        while (j < n && static_cast<unsigned char>(p[j]) < 0x80 && p[j] != '\\') ++j;
        std::memcpy(o + w, p + i, j - i);
        w += j - i;
        i = j;
        if (i >= n) break;
      }
      const unsigned char c = static_cast<unsigned char>(p[i]);
      if (c != '\\') {
        size_t size = 0;
        if (c >= 0xC2 && c <= 0xDF && i + 1 < n && (static_cast<unsigned char>(p[i + 1]) & 0xC0) == 0x80) {
          size = 2;  // the common two-byte rune, without the general decoder
        } else {
          DecodedRune d = DecodeRune(s.substr(i));
          if (d.rune == kRuneError && d.size == 1) {
            invalid = true;
            return 0;
          }
          size = d.size;
        }
        std::memcpy(o + w, p + i, size);
        w += size;
        i += size;
        continue;
      }
      if (n - i < 2) break;
      const char e = p[i + 1];
      if (e != 'u') {
        o[w++] = simpleEscape(e);
        i += 2;
        continue;
      }
      if (n - i < 6) break;
      size_t used = 0;
      const char32_t r = unicodeEscape(p + i, n - i, &used);
      i += used;
      w += putRune(o + w, r);
    }
    return w;
  });
  if (invalid) return unquoteByPieces(raw);
  return out;
}

bool jsonReadText(std::string_view raw, std::string& out) {
  switch (jsonKindOf(raw)) {
    case jsonKind::absent:
    case jsonKind::null:
      return true;
    case jsonKind::string:
      out = jsonUnquote(raw);
      return true;
    default:
      return false;
  }
}

bool jsonReadInt64(std::string_view raw, int64_t& out) {
  switch (jsonKindOf(raw)) {
    case jsonKind::absent:
    case jsonKind::null:
      return true;
    case jsonKind::number: {
      int64_t v = 0;
      auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
      if (ec != std::errc() || end != raw.data() + raw.size()) return false;
      out = v;
      return true;
    }
    default:
      return false;
  }
}

bool jsonReadDecodedInt64(std::string_view raw, int64_t& out) {
  switch (jsonKindOf(raw)) {
    case jsonKind::absent:
    case jsonKind::null:
      return true;
    case jsonKind::number:
      break;
    default:
      return false;
  }
  constexpr uint64_t kExactFloatInt = uint64_t{1} << 53;
  if (raw.find_first_of(".eE") != std::string_view::npos) return false;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (ec != std::errc() || end != raw.data() + raw.size()) return false;
  if (v == 0 && raw[0] == '-') return false;
  const uint64_t mag = v < 0 ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  if (mag > kExactFloatInt) return false;
  out = v;
  return true;
}

bool jsonReadFloat64(std::string_view raw, double& out) {
  switch (jsonKindOf(raw)) {
    case jsonKind::absent:
    case jsonKind::null:
      return true;
    case jsonKind::number: {
      double v = 0;
      auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
      if (end != raw.data() + raw.size()) return false;
      if (ec == std::errc::result_out_of_range) {
        // Too small to hold rounds to zero; too large does not fit.
        size_t e = raw.find_first_of("eE");
        if (e == std::string_view::npos || e + 1 >= raw.size() || raw[e + 1] != '-') return false;
        v = 0;
      } else if (ec != std::errc()) {
        return false;
      }
      out = v;
      return true;
    }
    default:
      return false;
  }
}

bool jsonReadBool(std::string_view raw, bool& out) {
  switch (jsonKindOf(raw)) {
    case jsonKind::absent:
    case jsonKind::null:
      return true;
    case jsonKind::boolean:
      out = raw[0] == 't';
      return true;
    default:
      return false;
  }
}

bool jsonReadTextField(const jsonFields& f, std::string_view name, std::string& out) {
  return jsonReadField(f, name, [&](std::string_view raw) { return jsonReadText(raw, out); });
}

bool jsonReadInt64Field(const jsonFields& f, std::string_view name, int64_t& out) {
  return jsonReadField(f, name, [&](std::string_view raw) { return jsonReadInt64(raw, out); });
}

bool jsonReadRawField(const jsonFields& f, std::string_view name, std::string_view& out) {
  f.each(name, [&](std::string_view raw) { out = raw; });
  return true;
}

}  // namespace kelm::agent
