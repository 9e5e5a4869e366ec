#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>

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
      case T::binary:
        appendBase64(out_, v.get_binary());
        break;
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

void AppendJSONString(std::string& out, std::string_view s, bool escapeHTML) {
  const bool* safe = escapeHTML ? kSafe.html : kSafe.plain;
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < s.size()) {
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
