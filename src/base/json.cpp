#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/gofmt.h"
#include "base/utf8.h"

namespace kelm {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that need no escape, with and without HTML escaping.
struct SafeTable {
  bool plain[128];
  bool html[128];
  constexpr SafeTable() : plain(), html() {
    for (int c = 0; c < 128; ++c) {
      bool ok = c >= 0x20 && c != '"' && c != '\\';
      plain[c] = ok;
      html[c] = ok && c != '<' && c != '>' && c != '&';
    }
  }
};
constexpr SafeTable kSafe;

void appendU(std::string& out, unsigned v) {
  char buf[6] = {'\\', 'u', kHex[(v >> 12) & 0xF], kHex[(v >> 8) & 0xF], kHex[(v >> 4) & 0xF],
                 kHex[v & 0xF]};
  out.append(buf, 6);
}

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void appendBase64(std::string& out, const std::vector<std::uint8_t>& b) {
  out.push_back('"');
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  if (size_t rest = b.size() - i; rest > 0) {
    uint32_t v = uint32_t{b[i]} << 16;
    if (rest == 2) v |= uint32_t{b[i + 1]} << 8;
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kB64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  out.push_back('"');
}

template <class J>
class Writer {
 public:
  Writer(std::string& out, const JSONOptions& opts) : out_(out), opts_(opts) {}

  void write(const J& v, int depth) {
    using T = nlohmann::detail::value_t;
    switch (v.type()) {
      case T::null:
      case T::discarded:
        out_ += "null";
        break;
      case T::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        break;
      case T::number_integer:
        appendInt(v.template get<int64_t>());
        break;
      case T::number_unsigned:
        appendInt(v.template get<uint64_t>());
        break;
      case T::number_float:
        appendFloat(v.template get<double>());
        break;
      case T::string:
        AppendJSONString(out_, v.template get_ref<const typename J::string_t&>(), opts_.escapeHTML);
        break;
      case T::binary: {
        const auto& b = v.get_binary();
        if (b.has_subtype() && b.subtype() == kRawJSONSubtype) {
          out_.append(reinterpret_cast<const char*>(b.data()), b.size());
        } else {
          appendBase64(out_, b);
        }
        break;
      }
      case T::array: {
        if (v.empty()) {
          out_ += "[]";
          break;
        }
        out_.push_back('[');
        bool first = true;
        for (const J& e : v) {
          if (!first) out_.push_back(',');
          first = false;
          newline(depth + 1);
          write(e, depth + 1);
        }
        newline(depth);
        out_.push_back(']');
        break;
      }
      case T::object: {
        if (v.empty()) {
          out_ += "{}";
          break;
        }
        out_.push_back('{');
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out_.push_back(',');
          first = false;
          newline(depth + 1);
          AppendJSONString(out_, it.key(), opts_.escapeHTML);
          out_.push_back(':');
          if (opts_.indent > 0) out_.push_back(' ');
          write(it.value(), depth + 1);
        }
        newline(depth);
        out_.push_back('}');
        break;
      }
    }
  }

  // The first unsupported number met, as Go names it ("NaN", "+Inf").
  const char* unsupported() const { return unsupported_; }

 private:
  void newline(int depth) {
    if (opts_.indent <= 0) return;
    out_.push_back('\n');
    out_.append(static_cast<size_t>(depth) * static_cast<size_t>(opts_.indent), ' ');
  }

  template <class I>
  void appendInt(I v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }

  void appendFloat(double d) {
    if (!std::isfinite(d)) {
      if (unsupported_ == nullptr) unsupported_ = std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
      out_ += "null";
      return;
    }
    out_ += FormatFloatJSON(d);
  }

  std::string& out_;
  const JSONOptions& opts_;
  const char* unsupported_ = nullptr;
};

// ---- reading ----

using nlohmann::json;
using DomBuilder = nlohmann::detail::json_sax_dom_parser<json>;

// Integers Go's `any` could not hold exactly become the float64 it holds.
constexpr uint64_t kExactFloatInt = uint64_t{1} << 53;

// nlohmann's exception text without its "[json.exception.parse_error.101] "
// tag.
std::string parseErrorText(const nlohmann::detail::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with('[')) {
    if (size_t close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

// nlohmann's lexer hands "-0" over as the signed integer 0 (a plain "0" is
// unsigned), losing the sign that the writer puts there for -0.0. The
// builders below turn it back into -0.0, as Go's decoder does.
// (The builders ignore a number's text; it is passed for form's sake.)
const std::string& negativeZeroText() {
  static const std::string text = "-0";
  return text;
}

// nlohmann's own tree builder with the one change above: nlohmann's number
// rules otherwise (ParseJSON, ParseOrderedJSON, ParseJSONLenient).
template <class J>
class SignedZeroDom : public nlohmann::detail::json_sax_dom_parser<J> {
  using Base = nlohmann::detail::json_sax_dom_parser<J>;

 public:
  using Base::Base;
  bool number_integer(typename J::number_integer_t v) {
    if (v == 0) return Base::number_float(-0.0, negativeZeroText());
    return Base::number_integer(v);
  }
};

// Builds a tree through nlohmann's own builder, with Go's number rule.
class GoDomBuilder {
 public:
  explicit GoDomBuilder(json& root) : dom_(root, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) {
    // Only "-0" reads as a signed zero (a plain "0" arrives unsigned); Go
    // keeps it as float64 -0, and so must we or "-0" would be written back
    // as "0".
    if (v == 0) return dom_.number_float(-0.0, negativeZeroText());
    uint64_t mag = v < 0 ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    if (mag > kExactFloatInt) {
      std::string ignored;
      return dom_.number_float(static_cast<double>(v), ignored);
    }
    return dom_.number_integer(v);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (v > kExactFloatInt) {
      std::string ignored;
      return dom_.number_float(static_cast<double>(v), ignored);
    }
    return dom_.number_unsigned(v);
  }
  bool number_float(json::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return dom_.start_object(n); }
  bool key(std::string& v) { return dom_.key(v); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }

 private:
  DomBuilder dom_;
};

// The top of a SAX handler: keeps the first parse error's text.
struct ErrorSink {
  std::string error;
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (error.empty()) error = parseErrorText(e);
    return false;
  }
};

struct DecodeSax : ErrorSink, GoDomBuilder {
  explicit DecodeSax(json& root) : GoDomBuilder(root) {}
};

// Runs handler over text (made valid UTF-8 first, as Go reads it); only the
// first value is read.
template <class Sax>
bool saxParse(std::string_view text, Sax& sax) {
  std::string repaired;
  std::string_view valid = LenientJSONText(text, repaired);
  return json::sax_parse(valid.begin(), valid.end(), &sax, json::input_format_t::json, /*strict=*/false);
}

// Hands over the elements of one array member of the top-level object as
// they complete; everything else is only checked.
class ArrayMemberSax : public ErrorSink {
 public:
  ArrayMemberSax(std::string_view member, const std::function<void()>& on_member,
                 const std::function<Status(json&&)>& on_element)
      : member_(member), on_member_(on_member), on_element_(on_element) {}

  Error failure;  // what on_element returned, when it stopped the reading
  bool shapeFailure = false;  // failure is the answer's shape, not on_element's

  bool null() { return scalar([](GoDomBuilder& b) { return b.null(); }, "null"); }
  bool boolean(bool v) { return scalar([v](GoDomBuilder& b) { return b.boolean(v); }, "boolean"); }
  bool number_integer(json::number_integer_t v) {
    return scalar([v](GoDomBuilder& b) { return b.number_integer(v); }, "number");
  }
  bool number_unsigned(json::number_unsigned_t v) {
    return scalar([v](GoDomBuilder& b) { return b.number_unsigned(v); }, "number");
  }
  bool number_float(json::number_float_t v, const std::string& s) {
    return scalar([v, &s](GoDomBuilder& b) { return b.number_float(v, s); }, "number");
  }
  bool string(std::string& v) { return scalar([&v](GoDomBuilder& b) { return b.string(v); }, "string"); }
  bool binary(json::binary_t& v) { return scalar([&v](GoDomBuilder& b) { return b.binary(v); }, "binary"); }

  bool key(std::string& k) {
    if (building_) return builder_->key(k);
    if (depth_ == 1) {
      wanted_ = k == member_;
      if (wanted_) on_member_();
    }
    return true;
  }

  bool start_object(std::size_t n) {
    return open([n](GoDomBuilder& b) { return b.start_object(n); }, /*array=*/false);
  }
  bool start_array(std::size_t n) {
    return open([n](GoDomBuilder& b) { return b.start_array(n); }, /*array=*/true);
  }
  bool end_object() { return close([](GoDomBuilder& b) { return b.end_object(); }); }
  bool end_array() { return close([](GoDomBuilder& b) { return b.end_array(); }); }

 private:
  // A value that is not a container: an element of its own at the array's
  // level, part of the element being built deeper down.
  template <class F>
  bool scalar(F&& add, const char* type) {
    if (building_) return add(*builder_);
    if (depth_ == 0) return wrongShape("answer", type, "object");
    if (depth_ == 1 && wanted_ && std::string_view(type) != "null") {
      return wrongShape(fmt::format("member {}", Quote(member_)), type, "array");
    }
    if (inArray()) {
      json element;
      GoDomBuilder b(element);
      add(b);
      return deliver(std::move(element));
    }
    afterValue();
    return true;
  }

  template <class F>
  bool open(F&& add, bool array) {
    if (!building_ && depth_ == 0 && array) return wrongShape("answer", "array", "object");
    if (!building_ && depth_ == 1 && wanted_ && !array) {
      return wrongShape(fmt::format("member {}", Quote(member_)), "object", "array");
    }
    ++depth_;
    if (building_) return add(*builder_);
    if (depth_ == 3 && inArrayAt(2)) {
      element_ = json();
      builder_.emplace(element_);
      building_ = true;
      return add(*builder_);
    }
    if (depth_ == 2) {
      array_open_ = array && wanted_;
      wanted_ = false;
    }
    return true;
  }

  template <class F>
  bool close(F&& add) {
    --depth_;
    if (building_) {
      if (!add(*builder_)) return false;
      if (depth_ == 2) {
        building_ = false;
        builder_.reset();
        return deliver(std::move(element_));
      }
      return true;
    }
    if (depth_ == 1) array_open_ = false;
    return true;
  }

  // A well-formed answer of the wrong shape (a list where the object
  // belongs, an object where the list belongs) is a failure, not an empty
  // list.
  bool wrongShape(std::string_view what, std::string_view got, std::string_view want) {
    failure = Error::New(fmt::format("{} is {}, expected {}", what, got, want));
    shapeFailure = true;
    return false;
  }

  // Inside the wanted array, at its own level.
  bool inArray() const { return inArrayAt(depth_); }
  bool inArrayAt(int depth) const { return array_open_ && depth == 2; }
  void afterValue() {
    if (depth_ == 1) wanted_ = false;
  }

  bool deliver(json&& element) {
    if (auto st = on_element_(std::move(element)); !st) {
      failure = st.error();
      return false;
    }
    return true;
  }

  std::string_view member_;
  const std::function<void()>& on_member_;
  const std::function<Status(json&&)>& on_element_;
  int depth_ = 0;            // containers open around the current event
  bool wanted_ = false;      // the next value at depth 1 is the member's
  bool array_open_ = false;  // inside the member's array
  bool building_ = false;
  json element_;
  std::optional<GoDomBuilder> builder_;
};

template <class J>
std::string toJSON(const J& v, const JSONOptions& opts) {
  std::string out;
  Writer<J> w(out, opts);
  w.write(v, 0);
  return out;
}

template <class J>
Result<std::string> marshal(const J& v, const JSONOptions& opts) {
  std::string out;
  Writer<J> w(out, opts);
  w.write(v, 0);
  if (w.unsupported() != nullptr) {
    return Fail(Error::New(std::string("json: unsupported value: ") + w.unsupported()));
  }
  return out;
}

}  // namespace

namespace {

// The bytes of w (eight, little-endian) that need a look of their own: a
// control character, '"', '\\', a non-ASCII byte, or (html) '<', '>' or
// '&', as the high bit of each. The lowest marked byte is exact (the tricks
// may mark bytes after it too). Answers are mostly long runs of plain text,
// taken eight bytes at a time.
inline uint64_t needsLook(uint64_t w, bool html) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  auto hasByte = [](uint64_t x, unsigned char c) {
    uint64_t y = x ^ (kOnes * c);
    return (y - kOnes) & ~y & kHigh;
  };
  uint64_t special = (w - kOnes * 0x20) & ~w;  // bytes below 0x20 (or above 0x7f)
  special |= w;                                // non-ASCII
  special &= kHigh;
  special |= hasByte(w, '"') | hasByte(w, '\\');
  if (html) special |= hasByte(w, '<') | hasByte(w, '>') | hasByte(w, '&');
  return special;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, bool escapeHTML) {
  const bool* safe = escapeHTML ? kSafe.html : kSafe.plain;
  // Room for the text and its quotes at once: a long text (a tool's output)
  // would otherwise grow the buffer and be copied again step by step.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < s.size()) {
    bool stopped = false;  // at a byte that needs a look
#if defined(__SSE2__)
    // Sixteen bytes at a time while that many are left: a control
    // character or a byte above ASCII (both below 0x20 as signed bytes),
    // '"', '\\', and for html '<', '>' and '&' need a look.
    while (i + 16 <= s.size()) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      __m128i special = _mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8(0x20)),
                                     _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')),
                                                  _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
      if (escapeHTML) {
        special = _mm_or_si128(special, _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('<')),
                                                     _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('>')),
                                                                  _mm_cmpeq_epi8(x, _mm_set1_epi8('&')))));
      }
      if (const int mask = _mm_movemask_epi8(special); mask != 0) {
        i += static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        stopped = true;
        break;
      }
      i += 16;
    }
#endif
    while (!stopped && i + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (uint64_t marked = needsLook(w, escapeHTML); marked != 0) {
        i += static_cast<size_t>(__builtin_ctzll(marked)) / 8;
        break;
      }
      i += 8;
    }
    if (i >= s.size()) break;
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (safe[b]) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (b) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: appendU(out, b);
      }
      start = ++i;
      continue;
    }
    // A two-byte rune is never one that is escaped.
    if (b >= 0xC2 && b <= 0xDF && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
      i += 2;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    if ((d.rune == kRuneError && d.size == 1) || d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s.data() + start, i - start);
      appendU(out, d.rune == 0x2028 || d.rune == 0x2029 ? d.rune : 0xFFFD);
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

std::string_view LenientJSONText(std::string_view text, std::string& storage) {
  if (ValidUTF8(text)) return text;
  storage = SanitizeUTF8(text);
  return storage;
}

nlohmann::json ParseJSONLenient(std::string_view text) {
  // As in ParseJSON: nlohmann's lexer would end the input at a NUL byte and
  // pass "{}\0…" as one value, which JSON text never is.
  if (text.find('\0') != std::string_view::npos) return json(json::value_t::discarded);
  std::string repaired;
  std::string_view valid = LenientJSONText(text, repaired);
  json root;
  SignedZeroDom<json> dom(root, /*allow_exceptions=*/false);
  if (!json::sax_parse(valid.begin(), valid.end(), &dom) || dom.is_errored()) return json(json::value_t::discarded);
  return root;
}

Result<nlohmann::json> DecodeJSON(std::string_view text) {
  if (auto st = CheckJSONDepth(text); !st) return Fail(st.error());
  json root;
  DecodeSax sax(root);
  if (!saxParse(text, sax)) {
    if (sax.error.empty()) return Fail(Error::New("parse error"));
    return Fail(Error::New(sax.error));
  }
  return root;
}

Status DecodeArrayMember(std::string_view text, std::string_view member,
                         const std::function<void()>& on_member,
                         const std::function<Status(nlohmann::json&& element)>& on_element) {
  if (auto st = CheckJSONDepth(text); !st) return Fail(st.error());
  ArrayMemberSax sax(member, on_member, on_element);
  if (saxParse(text, sax)) return {};
  if (sax.failure) return Fail(sax.failure);
  if (sax.error.empty()) return Fail(Error::New("parse error"));
  return Fail(Error::New(sax.error));
}

void AppendJSON(std::string& out, const nlohmann::json& v, const JSONOptions& opts, int depth) {
  Writer<nlohmann::json> w(out, opts);
  w.write(v, depth);
}

void AppendIndentedJSON(std::string& out, std::string_view compact, int indent, int depth) {
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth) * static_cast<size_t>(indent), ' ');
  };
  bool opened = false;  // just after "{" or "[": its line break waits for the first member
  size_t i = 0;
  while (i < compact.size()) {
    char c = compact[i];
    if (opened && c != '}' && c != ']') {
      opened = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"': {
        // Copy the whole string; only an unescaped quote (one preceded by
        // an even run of backslashes) ends it.
        size_t j = i + 1;
        for (;;) {
          const void* q = std::memchr(compact.data() + j, '"', compact.size() - j);
          if (q == nullptr) {
            j = compact.size();
            break;
          }
          size_t at = static_cast<size_t>(static_cast<const char*>(q) - compact.data());
          size_t slashes = 0;
          while (at - slashes > i + 1 && compact[at - slashes - 1] == '\\') ++slashes;
          j = at + 1;
          if (slashes % 2 == 0) break;
        }
        out.append(compact.data() + i, j - i);
        i = j;
        continue;
      }
      case '{':
      case '[':
        out.push_back(c);
        opened = true;
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      case '}':
      case ']':
        if (opened) {
          opened = false;  // empty: "{}" and "[]" stay on one line
        } else {
          --depth;
          newline();
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
    ++i;
  }
}


Status CheckJSONDepth(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > maxDepth) {
          return Fail(Error::New(fmt::format("json: nesting exceeds {} levels", maxDepth)));
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

namespace {

std::string parserMessage(std::string_view what) {
  // "[json.exception.parse_error.101] parse error at …": keep the prose.
  if (what.starts_with('[')) {
    if (size_t close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

template <class J>
Result<J> parseChecked(std::string_view text, int maxDepth) {
  if (auto st = CheckJSONDepth(text, maxDepth); !st) return Fail(st.error());
  // nlohmann's lexer takes a NUL byte for the end of the input, so
  // "{}\0anything" would pass as one whole document. JSON text never holds
  // a raw NUL (in strings it must be escaped), so any NUL is an error.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return Fail(Errorf("parse error at byte {}: invalid character '\\x00'", nul + 1));
  }
  try {
    J root;
    SignedZeroDom<J> dom(root, /*allow_exceptions=*/true);
    J::sax_parse(text.begin(), text.end(), &dom);
    return root;
  } catch (const std::exception& e) {
    return Fail(Error::New(parserMessage(e.what())));
  }
}

}  // namespace

Result<nlohmann::json> ParseJSON(std::string_view text, int maxDepth) {
  return parseChecked<nlohmann::json>(text, maxDepth);
}

Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text, int maxDepth) {
  return parseChecked<nlohmann::ordered_json>(text, maxDepth);
}

namespace {

template <class J>
J rawJSON(std::string_view text) {
  typename J::binary_t::container_type bytes(text.begin(), text.end());
  return J::binary(std::move(bytes), kRawJSONSubtype);
}

template <class J>
bool isRawJSON(const J& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kRawJSONSubtype;
}

}  // namespace

nlohmann::json RawJSON(std::string_view text) { return rawJSON<nlohmann::json>(text); }
nlohmann::ordered_json RawOrderedJSON(std::string_view text) { return rawJSON<nlohmann::ordered_json>(text); }
bool IsRawJSON(const nlohmann::json& v) { return isRawJSON(v); }
bool IsRawJSON(const nlohmann::ordered_json& v) { return isRawJSON(v); }

std::string QuoteJSON(std::string_view s, bool escapeHTML) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJSONString(out, s, escapeHTML);
  return out;
}

std::string ToJSON(const nlohmann::json& v, int indent) {
  return toJSON(v, JSONOptions{.indent = indent});
}
std::string ToJSON(const nlohmann::ordered_json& v, int indent) {
  return toJSON(v, JSONOptions{.indent = indent});
}
std::string ToJSON(const nlohmann::json& v, const JSONOptions& opts) { return toJSON(v, opts); }
std::string ToJSON(const nlohmann::ordered_json& v, const JSONOptions& opts) {
  return toJSON(v, opts);
}

Result<std::string> MarshalJSON(const nlohmann::json& v, const JSONOptions& opts) {
  return marshal(v, opts);
}
Result<std::string> MarshalJSON(const nlohmann::ordered_json& v, const JSONOptions& opts) {
  return marshal(v, opts);
}

}  // namespace kelm
