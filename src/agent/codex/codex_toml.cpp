#include "agent/codex/codex_toml.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/utf8.h"

namespace kelm::agent {

namespace {

std::string numberText(double v) {
  // Whole numbers inside int64 are TOML integers (8080, not 8080.0). 2^63
  // itself is outside: the comparison is strict.
  if (std::trunc(v) == v && v >= -9223372036854775808.0 && v < 9223372036854775808.0) {
    return fmt::format("{}", static_cast<int64_t>(v));
  }
  // Fixed notation with the fewest digits that round-trip: 0.25, 1e-7 as
  // 0.0000001, 1e300 written out in full. The same value always gives the
  // same text, so an unchanged configuration never rewrites the file.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string_view typeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::binary:
      return "[]uint8";
    case nlohmann::json::value_t::discarded:
      return "<discarded>";
    default:
      return v.type_name();
  }
}

}  // namespace

bool isCodexBareKey(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string codexTOMLBasicString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    char32_t r = d.rune;
    text.remove_prefix(d.size);
    switch (r) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (r < 0x20 || r == 0x7f) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          // An invalid byte decodes as U+FFFD, which is what gets written.
          AppendRune(out, r);
        }
    }
  }
  out += '"';
  return out;
}

std::string codexTOMLKey(std::string_view text) {
  return isCodexBareKey(text) ? std::string(text) : codexTOMLBasicString(text);
}

kelm::Result<std::string> jsonValueToCodexTOMLInline(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      return std::string(value.get<bool>() ? "true" : "false");
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return numberText(value.get<double>());
    case nlohmann::json::value_t::string:
      return codexTOMLBasicString(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : value) {
        auto t = jsonValueToCodexTOMLInline(e);
        if (!t) return t;
        if (!first) out += ", ";
        first = false;
        out += *t;
      }
      out += ']';
      return out;
    }
    case nlohmann::json::value_t::object: {
      if (value.empty()) return std::string("{  }");
      // nlohmann::json keeps members in std::string order, which is byte order.
      std::string out = "{ ";
      bool first = true;
      for (const auto& [k, v] : value.items()) {
        auto t = jsonValueToCodexTOMLInline(v);
        if (!t) return t;
        if (!first) out += ", ";
        first = false;
        out += codexTOMLKey(k);
        out += " = ";
        out += *t;
      }
      out += " }";
      return out;
    }
    case nlohmann::json::value_t::null:
      return Fail(Errorf("null is not a valid TOML value"));
    default:
      return Fail(Errorf("unsupported value type {}", typeName(value)));
  }
}

}  // namespace kelm::agent
