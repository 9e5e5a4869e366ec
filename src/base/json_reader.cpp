/*
 * A cursor over borrowed JSON text checks the grammar as it moves and hands values out one at a
 * time, without building a tree. The typed reads first call Peek to skip white space and learn the
 * kind from one byte, then a scanner consumes the value from there. Objects and arrays are walked
 * by a Begin call followed by repeated Next calls, with the caller consuming each value in
 * between, while Raw skips a value whole and returns its text. The calls share the position, one
 * first-member flag and a depth count, and no error is remembered, so a caller must stop at the
 * first failure. The two helpers at the end are built on this cursor: one strips white space from
 * a checked value, the other drives a callback over an object's members.
 */
#include "base/json_reader.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/utf8.h"

namespace kelm {

namespace {

// Both ways of entering a container honour this limit: ObjectBegin and ArrayBegin through depth_,
// SkipValue through its own stack added to depth_. It is looser than kMaxJSONDepth (1000), so text
// accepted here can still be refused by ParseJSON.
constexpr int kMaxDepth = 10000;

// Works on one byte, not a character: anything outside printable ASCII is shown in hex, so a
// newline gives '\x0a' and the first byte of a two-byte letter gives something like '\xc3'.
std::string QuoteChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (u < 0x20 || u >= 0x7f) return fmt::format("'\\x{:02x}'", u);
  return fmt::format("'{}'", c);
}

// Expects a code point that is not a surrogate; ScanString replaces lone halves with U+FFFD before
// calling. Example: U+20AC lies below 0x10000 and becomes E2 82 AC.
void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Folds A-Z only, so bytes of non-ASCII letters must match exactly. Comparing sizes first is sound
// because ASCII folding never changes a length.
bool JSONNameEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const char* JSONReader::KindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

Error JSONReader::Mismatch(Kind found, std::string_view field, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into Go struct field {} of type {}", KindName(found), field, want);
}

void JSONReader::SkipSpace() {
  while (pos_ < s_.size()) {
    char c = s_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

Error JSONReader::EndOfInput() { return Errorf("unexpected end of JSON input"); }

// Quotes the byte at pos_, so a caller must first move pos_ onto the offending byte. At the end of
// the text there is no such byte, and the end-of-input error is returned instead.
Error JSONReader::Invalid(std::string_view looking) {
  if (pos_ >= s_.size()) return EndOfInput();
  return Errorf("invalid character {} {}", QuoteChar(s_[pos_]), looking);
}

// Consumes white space but not the value: pos_ is left on its first byte, which the typed reads
// and SkipValue rely on. The kind is judged from that byte alone, so "nope" is reported as null
// here and fails later in Literal.
Result<JSONReader::Kind> JSONReader::Peek() {
  SkipSpace();
  if (pos_ >= s_.size()) return Fail(EndOfInput());
  switch (s_[pos_]) {
    case 'n': return Kind::kNull;
    case 't':
    case 'f': return Kind::kBool;
    case '"': return Kind::kString;
    case '[': return Kind::kArray;
    case '{': return Kind::kObject;
    default:
      if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) return Kind::kNumber;
      return Fail(Invalid("looking for beginning of value"));
  }
}

Status JSONReader::Literal(std::string_view word) {
  for (size_t i = 0; i < word.size(); ++i) {
    if (pos_ + i >= s_.size()) {
      pos_ = s_.size();
      return Fail(EndOfInput());
    }
    if (s_[pos_ + i] != word[i]) {
      // Moves to the byte that differs so that Invalid quotes it: "nul}" reports '}' while
      // expecting 'l'.
      pos_ += i;
      return Fail(Invalid(fmt::format("in literal {} (expecting '{}')", word, word[i])));
    }
  }
  pos_ += word.size();
  return {};
}

// With a null out the string is checked but not stored, which is how SkipValue passes over strings
// and names. Bytes from 0x80 up are accepted without a UTF-8 check; String repairs them
// afterwards. On failure out may already hold the part read so far.
Status JSONReader::ScanString(std::string* out) {
  // At the opening quote.
  ++pos_;
  size_t runStart = pos_;
  auto flush = [&] {
    // Plain bytes are appended as whole runs, when an escape or the closing quote ends the run.
    if (out) out->append(s_.data() + runStart, pos_ - runStart);
  };
  while (true) {
    if (pos_ >= s_.size()) return Fail(EndOfInput());
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      flush();
      ++pos_;
      return {};
    }
    // c is unsigned for this test: as a signed char, every byte of a non-ASCII character would be
    // negative and be refused as a control character.
    if (c < 0x20) return Fail(Invalid("in string literal"));
    if (c != '\\') {
      ++pos_;
      continue;
    }
    flush();
    ++pos_;
    if (pos_ >= s_.size()) return Fail(EndOfInput());
    char e = s_[pos_++];
    switch (e) {
      case '"': if (out) out->push_back('"'); break;
      case '\\': if (out) out->push_back('\\'); break;
      case '/': if (out) out->push_back('/'); break;
      case 'b': if (out) out->push_back('\b'); break;
      case 'f': if (out) out->push_back('\f'); break;
      case 'n': if (out) out->push_back('\n'); break;
      case 'r': if (out) out->push_back('\r'); break;
      case 't': if (out) out->push_back('\t'); break;
      case 'u': {
        auto hex4 = [&](uint32_t& v) -> Status {
          v = 0;
          for (int i = 0; i < 4; ++i) {
            if (pos_ >= s_.size()) return Fail(EndOfInput());
            int h = Hex(s_[pos_]);
            if (h < 0) return Fail(Invalid("in \\u hexadecimal character escape"));
            v = v * 16 + static_cast<uint32_t>(h);
            ++pos_;
          }
          return {};
        };
        uint32_t cp;
        if (auto st = hex4(cp); !st) return st;
        if (cp >= 0xD800 && cp < 0xDC00) {
          // A high surrogate needs its low half; alone it decodes to U+FFFD.
          if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
            size_t save = pos_;
            pos_ += 2;
            uint32_t lo;
            if (auto st = hex4(lo); !st) return st;
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              cp = 0xFFFD;
              pos_ = save;
            }
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        if (out) AppendUTF8(*out, cp);
        break;
      }
      default:
        // The escape letter was already consumed; stepping back lets Invalid name it.
        --pos_;
        return Fail(Invalid("in string escape code"));
    }
    // The next run starts after the escape; otherwise its source text would be copied along with
    // the decoded character.
    runStart = pos_;
  }
}

// Checks the literal's shape and moves past it; converting it is left to the caller, which slices
// the text from its saved start.
Status JSONReader::ScanNumber() {
  auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
  if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
  if (pos_ >= s_.size()) return Fail(EndOfInput());
  // A leading zero ends the integer part. For "01" the scan stops before the 1 and succeeds, and
  // the leftover digit is refused by whichever call comes next, such as Finish or NextElement.
  if (s_[pos_] == '0') {
    ++pos_;
  } else if (digit()) {
    while (digit()) ++pos_;
  } else {
    return Fail(Invalid("in numeric literal"));
  }
  if (pos_ < s_.size() && s_[pos_] == '.') {
    ++pos_;
    if (pos_ >= s_.size()) return Fail(EndOfInput());
    if (!digit()) return Fail(Invalid("after decimal point in numeric literal"));
    while (digit()) ++pos_;
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (pos_ >= s_.size()) return Fail(EndOfInput());
    if (!digit()) return Fail(Invalid("in exponent of numeric literal"));
    while (digit()) ++pos_;
  }
  return {};
}

// depth is the number of containers the caller has already entered. The local stack holds the
// closing byte each open container waits for: for {"a":[1]} it grows to "}" and then "}]", and the
// value is complete when it is empty again. The position ends right behind the value, before any
// white space.
Status JSONReader::SkipValue(int depth) {
  // Iterative, so that the nesting limit, not the thread's stack, bounds
  // what an answer can make us do: each open container is one byte here.
  std::string open;
  auto readKey = [&]() -> Status {
    SkipSpace();
    if (pos_ >= s_.size()) return Fail(EndOfInput());
    if (s_[pos_] != '"') return Fail(Invalid("looking for beginning of object key string"));
    if (auto st = ScanString(nullptr); !st) return st;
    SkipSpace();
    if (pos_ >= s_.size()) return Fail(EndOfInput());
    if (s_[pos_] != ':') return Fail(Invalid("after object key"));
    ++pos_;
    return {};
  };
  while (true) {
    // A value starts here.
    auto k = Peek();
    if (!k) return Fail(k.error());
    // depth + open containers surround this value; a container here is one more.
    if ((*k == Kind::kArray || *k == Kind::kObject) && depth + int(open.size()) >= kMaxDepth) {
      // The value about to open would be level depth + open.size() + 1, so level 10000 passes and
      // 10001 fails, the same bound as in ObjectBegin and ArrayBegin.
      return Fail(Errorf("exceeded max depth"));
    }
    Status st;
    switch (*k) {
      case Kind::kNull: st = Literal("null"); break;
      case Kind::kBool: st = s_[pos_] == 't' ? Literal("true") : Literal("false"); break;
      case Kind::kNumber: st = ScanNumber(); break;
      case Kind::kString: st = ScanString(nullptr); break;
      case Kind::kArray:
      case Kind::kObject: {
        const char close = *k == Kind::kArray ? ']' : '}';
        ++pos_;
        SkipSpace();
        if (pos_ < s_.size() && s_[pos_] == close) {
          ++pos_;
          break;  // an empty container is a whole value
        }
        open.push_back(close);
        if (close == '}') {
          if (auto key = readKey(); !key) return key;
        }
        continue;  // its first member's value starts next
      }
    }
    if (!st) return st;
    // A value ended: close containers until one has a next member.
    while (true) {
      if (open.empty()) return {};
      SkipSpace();
      if (pos_ >= s_.size()) return Fail(EndOfInput());
      const char close = open.back();
      if (s_[pos_] == close) {
        ++pos_;
        open.pop_back();
        continue;
      }
      if (s_[pos_] != ',') {
        return Fail(Invalid(close == ']' ? "after array element" : "after object key:value pair"));
      }
      // After a comma another member is required. For an object readKey refuses a "}" here, and
      // for an array Peek refuses a "]" on the next round, so trailing commas fail.
      ++pos_;
      if (close == '}') {
        if (auto key = readKey(); !key) return key;
      }
      break;
    }
  }
}

// Takes the start after white space is skipped, so the view has no blanks around it. Passing
// depth_ makes levels entered by hand and levels skipped here count toward one limit.
Result<std::string_view> JSONReader::Raw() {
  SkipSpace();
  size_t start = pos_;
  if (auto st = SkipValue(depth_); !st) return Fail(st.error());
  return s_.substr(start, pos_ - start);
}

// Compares four bytes without looking at what follows; in "nullx" the x is left for the next call
// to refuse. When it returns false only white space has been consumed, so another read can follow.
bool JSONReader::TryNull() {
  SkipSpace();
  if (s_.substr(pos_, 4) == "null") {
    pos_ += 4;
    return true;
  }
  return false;
}

Status JSONReader::String(std::string& out) {
  auto k = Peek();
  if (!k) return Fail(k.error());
  if (*k != Kind::kString) return Fail(Errorf("json: cannot unmarshal {} into string", KindName(*k)));
  // Cleared only after the kind check, so a mismatch leaves the caller's value untouched.
  out.clear();
  if (auto st = ScanString(&out); !st) return st;
  // As Go's decoder reads it: each byte that is not UTF-8 becomes U+FFFD,
  // so the record holds the text it will be written as.
  if (!ValidUTF8(out)) out = SanitizeUTF8(out);
  return {};
}

Status JSONReader::Bool(bool& out) {
  auto k = Peek();
  if (!k) return Fail(k.error());
  if (*k != Kind::kBool) return Fail(Errorf("json: cannot unmarshal {} into bool", KindName(*k)));
  if (s_[pos_] == 't') {
    out = true;
    return Literal("true");
  }
  out = false;
  return Literal("false");
}

Status JSONReader::Int64(int64_t& out) {
  auto k = Peek();
  if (!k) return Fail(k.error());
  if (*k != Kind::kNumber) return Fail(Errorf("json: cannot unmarshal {} into int64", KindName(*k)));
  size_t start = pos_;
  if (auto st = ScanNumber(); !st) return st;
  std::string_view lit = s_.substr(start, pos_ - start);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  // from_chars stops at the first byte that is not part of an integer, so the end check is what
  // refuses 1.5 and 1e3; a value beyond 64 bits is caught by ec. out is written only on success.
  if (ec != std::errc() || p != lit.data() + lit.size()) {
    return Fail(Errorf("json: cannot unmarshal number {} into int64", lit));
  }
  out = v;
  return {};
}

Status JSONReader::Double(double& out) {
  auto k = Peek();
  if (!k) return Fail(k.error());
  if (*k != Kind::kNumber) return Fail(Errorf("json: cannot unmarshal {} into float64", KindName(*k)));
  size_t start = pos_;
  if (auto st = ScanNumber(); !st) return st;
  std::string_view lit = s_.substr(start, pos_ - start);
  double v = 0;
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  // A literal too large for a double, such as 1e400, is valid JSON but fails here.
  if (ec != std::errc() || !std::isfinite(v)) {
    return Fail(Errorf("json: cannot unmarshal number {} into float64", lit));
  }
  out = v;
  return {};
}

Status JSONReader::ObjectBegin() {
  auto k = Peek();
  if (!k) return Fail(k.error());
  if (*k != Kind::kObject) return Fail(Errorf("json: cannot unmarshal {} into object", KindName(*k)));
  if (++depth_ > kMaxDepth) return Fail(Errorf("exceeded max depth"));
  ++pos_;
  // One flag serves every nesting level. The parent's value need not be saved: NextMember or
  // NextElement had already set it to false before handing out this container.
  first_ = true;
  return {};
}

// Must be called with the previous value consumed; an unread value stands where a comma or "}" is
// expected and fails. key is set only when true is returned.
Result<bool> JSONReader::NextMember(std::string_view& key) {
  SkipSpace();
  if (pos_ >= s_.size()) return Fail(EndOfInput());
  if (s_[pos_] == '}') {
    ++pos_;
    --depth_;
    // Closing this container completes a value of its parent, so the parent must now see a comma
    // or its own closing byte.
    first_ = false;
    return false;
  }
  if (!first_) {
    if (s_[pos_] != ',') return Fail(Invalid("after object key:value pair"));
    ++pos_;
    SkipSpace();
    if (pos_ >= s_.size()) return Fail(EndOfInput());
  }
  first_ = false;
  // Also catches a trailing comma: in {"a":1,} the byte after the comma is "}", not a quote.
  if (s_[pos_] != '"') return Fail(Invalid("looking for beginning of object key string"));
  // Names rarely hold escapes: hand out a view of the text when they don't.
  size_t start = pos_ + 1;
  size_t end = start;
  while (end < s_.size() && s_[end] != '"' && s_[end] != '\\' && static_cast<unsigned char>(s_[end]) >= 0x20) ++end;
  if (end < s_.size() && s_[end] == '"') {
    key = s_.substr(start, end - start);
    pos_ = end + 1;
  } else {
    // The quick scan met an escape, a control byte or the end of the text. pos_ is still on the
    // opening quote, so ScanString reads the name again and either decodes it or reports the
    // fault. The view then points into key_, which a nested object's escaped name overwrites; copy
    // the name if it is needed after reading such a value.
    key_.clear();
    if (auto st = ScanString(&key_); !st) return Fail(st.error());
    key = key_;
  }
  SkipSpace();
  if (pos_ >= s_.size()) return Fail(EndOfInput());
  if (s_[pos_] != ':') return Fail(Invalid("after object key"));
  ++pos_;
  return true;
}

Status JSONReader::ArrayBegin() {
  auto k = Peek();
  if (!k) return Fail(k.error());
  if (*k != Kind::kArray) return Fail(Errorf("json: cannot unmarshal {} into array", KindName(*k)));
  if (++depth_ > kMaxDepth) return Fail(Errorf("exceeded max depth"));
  ++pos_;
  first_ = true;
  return {};
}

// Does not check that a value follows the comma: for "[1,]" it returns true, and reading the
// element then fails on "]".
Result<bool> JSONReader::NextElement() {
  SkipSpace();
  if (pos_ >= s_.size()) return Fail(EndOfInput());
  if (s_[pos_] == ']') {
    ++pos_;
    --depth_;
    first_ = false;
    return false;
  }
  if (!first_) {
    if (s_[pos_] != ',') return Fail(Invalid("after array element"));
    ++pos_;
  }
  first_ = false;
  return true;
}

Status JSONReader::Finish() {
  SkipSpace();
  if (pos_ < s_.size()) return Fail(Invalid("after top-level value"));
  return {};
}

}  // namespace kelm

namespace kelm {

// Works in two passes: the reader proves the text is one valid value, then the copy loop drops
// white space outside strings and needs no error handling of its own.
Result<std::string> CompactJSON(std::string_view text, bool escapeHTML) {
  JSONReader check(text);
  auto raw = check.Raw();
  if (!raw) return Fail(raw.error());
  if (auto st = check.Finish(); !st) return Fail(st.error());
  std::string out;
  out.reserve(raw->size());
  bool inString = false;
  bool escaped = false;
  const std::string_view v = *raw;
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (escapeHTML) {
      if (c == '<' || c == '>' || c == '&') {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
        out += kHex[static_cast<unsigned char>(c) & 0xF];
        continue;
      }
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9; clearing the lowest bit of the third byte
      // matches both.
      if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < v.size() && static_cast<unsigned char>(v[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(v[i + 2]) & ~1u) == 0xA8) {
        out += (static_cast<unsigned char>(v[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
        i += 2;
        continue;
      }
    }
    if (inString) {
      out += c;
      // Tracks whether a backslash is itself escaped: in "a\\" the second one clears the flag, so
      // the quote after it ends the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    out += c;
  }
  return out;
}

// The kind is checked here, ahead of ObjectBegin, so that the error names the field in what. A
// repeated name calls member again, in text order. The key passed on has the lifetime NextMember
// gives it, which matters when member reads nested objects through the same reader.
Status ReadObjectMembers(JSONReader& r, std::string_view what,
                         const std::function<Status(std::string_view key)>& member) {
  if (r.TryNull()) return {};
  auto kind = r.Peek();
  if (!kind) return Fail(kind.error());
  if (*kind != JSONReader::Kind::kObject) return Fail(JSONReader::Mismatch(*kind, what, "object"));
  if (auto st = r.ObjectBegin(); !st) return st;
  std::string_view key;
  while (true) {
    auto more = r.NextMember(key);
    if (!more) return Fail(more.error());
    if (!*more) return {};
    if (auto st = member(key); !st) return st;
  }
}

}  // namespace kelm
