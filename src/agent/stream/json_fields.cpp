#include "agent/stream/json_fields.h"

#include <charconv>
#include <cstring>
#include <system_error>

#include "base/utf8.h"

namespace kelm::agent {

namespace {

constexpr int kMaxDepth = 10000;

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

// A validating recursive-descent reader. When top is given, the members of
// the outermost object are collected on the way.
class validator {
 public:
  validator(std::string_view s, std::vector<jsonFields::member>* top) : s_(s), top_(top) {}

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
      if (i >= s_.size() || !isDigit(s_[i])) return false;
      while (i < s_.size() && isDigit(s_[i])) ++i;
    }
    if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
      ++i;
      if (i < s_.size() && (s_[i] == '+' || s_[i] == '-')) ++i;
      if (i >= s_.size() || !isDigit(s_[i])) return false;
      while (i < s_.size() && isDigit(s_[i])) ++i;
    }
    i_ = i;
    return true;
  }

  // s_[i_] is the opening quote.
  bool string(bool& escaped) {
    const char* data = s_.data();
    size_t n = s_.size();
    size_t i = i_ + 1;
    for (;;) {
      while (i + 8 <= n && blockIsPlain(data + i)) i += 8;
      if (i >= n) return false;
      unsigned char c = static_cast<unsigned char>(data[i]);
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
          if (i + 6 > n) return false;
          for (size_t k = i + 2; k < i + 6; ++k) {
            if (!isHex(data[k])) return false;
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

  bool object(int depth) {
    if (depth > kMaxDepth) return false;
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
    if (depth > kMaxDepth) return false;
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
  size_t i_ = 0;
  char firstChar_ = 0;
};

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

bool keyMatches(const jsonFields::member& m, std::string_view name, bool exactOnly) {
  if (!m.escaped) {
    if (m.key == name) return true;
    if (exactOnly) return false;
    bool ascii = true;
    for (char c : m.key) ascii &= static_cast<unsigned char>(c) < 0x80;
    for (char c : name) ascii &= static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
      if (m.key.size() != name.size()) return false;
      for (size_t k = 0; k < name.size(); ++k) {
        char a = m.key[k], b = name[k];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
        if (a != b) return false;
      }
      return true;
    }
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
  validator v(text, &f.members_);
  if (!v.document()) return std::nullopt;
  if (v.first() == 'n') return jsonFields{};
  if (v.first() != '{') return std::nullopt;
  return f;
}

std::optional<jsonFields> jsonFields::split(std::string_view raw) {
  size_t i = skipBlanks(raw, 0);
  if (i >= raw.size() || raw[i] != '{') return std::nullopt;
  jsonFields f;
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

std::string jsonUnquote(std::string_view raw) {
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
      char c = e;
      switch (e) {
        case 'b':
          c = '\b';
          break;
        case 'f':
          c = '\f';
          break;
        case 'n':
          c = '\n';
          break;
        case 'r':
          c = '\r';
          break;
        case 't':
          c = '\t';
          break;
        default:
          break;  // '"', '\\', '/'
      }
      out.push_back(c);
      s.remove_prefix(2);
      continue;
    }
    if (s.size() < 6) break;
    char32_t r = hex4(s.data() + 2);
    s.remove_prefix(6);
    if (r >= 0xD800 && r < 0xDC00) {
      // A high surrogate needs its low half right after it.
      if (s.size() >= 6 && s[0] == '\\' && s[1] == 'u') {
        char32_t lo = hex4(s.data() + 2);
        if (lo >= 0xDC00 && lo < 0xE000) {
          r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
          s.remove_prefix(6);
        } else {
          r = kRuneError;
        }
      } else {
        r = kRuneError;
      }
    } else if (r >= 0xDC00 && r < 0xE000) {
      r = kRuneError;
    }
    AppendRune(out, r);
  }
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
