/*
 * Reads a skill's name and description from its front matter and classifies its file paths. A
 * regular expression cuts out the YAML block, yaml-cpp parses it, and the resulting tree is
 * checked for repeated keys before the two values are turned into text. yaml-cpp leaves scalars as
 * text, so the helpers here decide whether one is a number, boolean, null or date. Top-level
 * scalars then print directly, whereas lists and maps go through JSON. Failures never throw out of
 * the YAML step: they end as empty texts.
 */
#include "cli/skills/skill_file.h"

#include <yaml-cpp/yaml.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <variant>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/utf8.h"
#include "cli/text_helpers.h"

namespace kelm::cli {

namespace {

// (?s) lets "." cross line ends, and the lazy group stops at the first later line that starts with
// "---", whatever follows on that line. The group must itself end in a line break, so "---\n---\n"
// has no block. The pattern is compiled once, on first use.
const re2::RE2& frontmatterPattern() {
  static const re2::RE2 pattern(R"((?s)\A---\r?\n(.*?\r?\n)---)");
  return pattern;
}

// The value a YAML scalar stands for under the core schema (plain scalars
// are typed by their text; quoted and block scalars are text).
struct Null {};
struct Date {
  std::string rfc3339;  // as the timestamp prints in JSON
};
using Scalar = std::variant<Null, std::string, bool, int64_t, uint64_t, double, Date>;

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

std::optional<int64_t> parseInt(const std::string& s) {
  ParsedInt p = ParseIntBase0(s);
  if (p.err != IntParseError::None) return std::nullopt;
  return p.value;
}

// Tried after parseInt has failed, so it matters for values from 2^63 up to 2^64-1. The base comes
// from the prefix, which is removed: "0x1F" becomes "1F" in base 16, while a bare leading zero
// means octal.
std::optional<uint64_t> parseUint(const std::string& s) {
  if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
  std::string digits = s;
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.erase(0, 2);
  } else if (digits.size() > 1 && digits[0] == '0' && (digits[1] == 'o' || digits[1] == 'O' || digits[1] == 'b' || digits[1] == 'B')) {
    base = (digits[1] == 'b' || digits[1] == 'B') ? 2 : 8;
    digits.erase(0, 2);
  } else if (digits.size() > 1 && digits[0] == '0') {
    base = 8;
  }
  if (digits.empty()) return std::nullopt;
  // strtoull would accept leading blanks and a sign, so the digits are checked against the base
  // first. This also turns down "0x" alone, which falls to the octal case and fails on the "x".
  for (char c : digits) {
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : (c >= '0' && c < '0' + base);
    if (!ok) return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(digits.c_str(), &end, base);
  if (errno == ERANGE || *end != '\0') return std::nullopt;
  return v;
}

// The pattern runs first because strtod also accepts words such as "inf" and "nan" and hexadecimal
// floats, which must stay text here. A value out of range, such as 1e400, gives nullopt.
std::optional<double> parseFloat(const std::string& s) {
  static const re2::RE2 yamlFloat(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  if (!re2::RE2::FullMatch(s, yamlFloat)) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (*end != '\0' || errno == ERANGE) return std::nullopt;
  return v;
}

// A bare date ("2006-1-2") is a timestamp in YAML.
std::optional<Date> parseDate(const std::string& s) {
  static const re2::RE2 date(R"(([0-9]{4})-([0-9]{1,2})-([0-9]{1,2}))");
  int y = 0, m = 0, d = 0;
  if (!re2::RE2::FullMatch(s, date, &y, &m, &d)) return std::nullopt;
  static constexpr std::array<int, 12> days = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The table allows 29 days in February; the leap-year test below then takes that day away in
  // common years. 1900 is not a leap year, 2000 is. The month is checked before it is used as an
  // index.
  if (m < 1 || m > 12 || d < 1 || d > days[size_t(m - 1)]) return std::nullopt;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (m == 2 && d == 29 && !leap) return std::nullopt;
  return Date{fmt::format("{:04d}-{:02d}-{:02d}T00:00:00Z", y, m, d)};
}

// Types a plain scalar by its text; nullopt means that it matches no other type and the caller
// decides what to do with the text. The comparisons list exact spellings, so "tRUE" is not a
// boolean.
std::optional<Scalar> resolvePlain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Null{};
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") return HUGE_VAL;
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -HUGE_VAL;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::nan("");
  char c = s[0];
  // Numbers and dates can start with nothing else, so words such as "yes" leave here.
  if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return std::nullopt;
  if (auto d = parseDate(s)) return *d;
  std::string plain = s;
  // Underscores are dropped from a copy, so "1_000" reads as 1000, while text that turns out not
  // to be a number keeps its underscores. Dates are tried before this, on the unchanged text.
  std::erase(plain, '_');
  // The order decides the type: signed if it fits, then unsigned, then float. 18446744073709551615
  // overflows int64 and becomes uint64; one more overflows both and becomes a double.
  if (auto i = parseInt(plain)) return *i;
  if (auto u = parseUint(plain)) return *u;
  if (auto f = parseFloat(plain)) return *f;
  return std::nullopt;
}

// Types a scalar node; nullopt when an explicit tag does not fit its text.
std::optional<Scalar> scalarValue(const YAML::Node& n) {
  if (n.IsNull()) return Null{};
  const std::string& text = n.Scalar();
  const std::string& tag = n.Tag();
  // yaml-cpp gives untagged plain scalars the tag "?" and quoted or block ones "!". That is the
  // sole trace of the quotes, and it keeps '42' text while 42 becomes a number.
  if (tag == "?") {
    if (auto v = resolvePlain(text)) return v;
    return text;
  }
  if (!tag.starts_with(kTagPrefix)) return text;  // quoted, block or locally tagged text
  std::string_view kind = std::string_view(tag).substr(kTagPrefix.size());
  if (kind == "str") return text;
  auto typed = resolvePlain(text);
  // From here on the tag makes a demand: "!!int abc" or "!!bool yes" gives nullopt and does not
  // fall back to text.
  if (!typed) return std::nullopt;
  if (kind == "int" && (std::holds_alternative<int64_t>(*typed) || std::holds_alternative<uint64_t>(*typed))) return typed;
  if (kind == "float") {
    // An integer under a float tag is widened, so "!!float 3" becomes 3.0.
    if (auto* i = std::get_if<int64_t>(&*typed)) return static_cast<double>(*i);
    if (std::holds_alternative<double>(*typed)) return typed;
  }
  if (kind == "bool" && std::holds_alternative<bool>(*typed)) return typed;
  if (kind == "null" && std::holds_alternative<Null>(*typed)) return typed;
  if (kind == "timestamp" && std::holds_alternative<Date>(*typed)) return typed;
  return std::nullopt;
}

// A key that decodes as text (a plain or quoted scalar that is not a number,
// boolean or null); other keys make a map that has no JSON form.
bool isTextKey(const YAML::Node& k) {
  if (!k.IsScalar()) return false;
  auto v = scalarValue(k);
  return v && std::holds_alternative<std::string>(*v);
}

// Duplicate keys anywhere make the document invalid.
bool hasDuplicateKeys(const YAML::Node& n) {
  if (n.IsSequence()) {
    for (const auto& item : n) {
      if (hasDuplicateKeys(item)) return true;
    }
    return false;
  }
  if (!n.IsMap()) return false;
  std::vector<std::string> seen;
  for (const auto& kv : n) {
    YAML::Node k = kv.first;
    if (k.IsScalar() || k.IsNull()) {
      // Keys are compared by their text, not their type: 1 and "1" in one map count as duplicates,
      // and a null key counts as the empty text.
      std::string text = k.IsNull() ? std::string() : k.Scalar();
      for (const auto& s : seen) {
        if (s == text) return true;
      }
      seen.push_back(std::move(text));
    }
    if (hasDuplicateKeys(k) || hasDuplicateKeys(kv.second)) return true;
  }
  return false;
}

// The JSON form of a decoded value; nullopt when it has none.
std::optional<nlohmann::json> toJSON(const YAML::Node& n) {
  if (n.IsSequence()) {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& item : n) {
      auto v = toJSON(item);
      if (!v) return std::nullopt;
      arr.push_back(std::move(*v));
    }
    return arr;
  }
  if (n.IsMap()) {
    nlohmann::json obj = nlohmann::json::object();
    for (const auto& kv : n) {
      // JSON keys are strings, so {1: a} is refused and the number is not converted.
      if (!isTextKey(kv.first)) return std::nullopt;
      auto v = toJSON(kv.second);
      if (!v) return std::nullopt;
      obj[kv.first.Scalar()] = std::move(*v);
    }
    return obj;
  }
  auto s = scalarValue(n);
  if (!s) return std::nullopt;
  return std::visit(
      [](const auto& v) -> nlohmann::json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Null>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, Date>) {
          return v.rfc3339;
        } else {
          return v;
        }
      },
      *s);
}

// Gives the text for one front matter value. Scalars print without JSON quoting, except for dates;
// sequences and maps become JSON text. Whatever has no such form gives "", so one bad value does
// not affect the other.
std::string coerceFrontmatterValue(const YAML::Node& n) {
  if (!n || n.IsNull()) return "";
  if (n.IsScalar()) {
    auto s = scalarValue(n);
    if (!s) return "";
    return std::visit(
        [](const auto& v) -> std::string {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, Null>) {
            return "";
          } else if constexpr (std::is_same_v<T, std::string>) {
            return v;
          } else if constexpr (std::is_same_v<T, bool>) {
            return v ? "true" : "false";
          } else if constexpr (std::is_same_v<T, double>) {
            return FormatFloatG(v);
          } else if constexpr (std::is_same_v<T, Date>) {
            return QuoteJSON(v.rfc3339);  // a timestamp is neither text nor number: its JSON form
          } else {
            // The two integer types are left for this branch.
            return std::to_string(v);
          }
        },
        *s);
  }
  auto j = toJSON(n);
  if (!j) return "";
  // Can still fail after toJSON has succeeded: a NaN inside a list passes the conversion but
  // cannot be written as JSON.
  auto text = MarshalJSON(*j);
  return text ? *text : "";
}

}  // namespace

SkillFrontmatter ParseSkillFrontmatter(std::string_view text) {
  if (text.size() < 3 || !text.starts_with("---")) return {};
  std::string block;
  if (!re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), frontmatterPattern(), &block)) return {};
  YAML::Node doc;
  try {
    doc = YAML::Load(block);
  } catch (const std::exception&) {
    return {};
  }
  if (doc.IsNull()) return {};
  // Duplicates are looked for in the whole tree before any value is read, so a repeat in an
  // unrelated nested map also empties both results.
  if (!doc.IsMap() || hasDuplicateKeys(doc)) return {};
  SkillFrontmatter out;
  for (const auto& kv : doc) {
    // Returns a fresh empty result, so a name already read is dropped too. A null key, by
    // contrast, is just skipped.
    if (!kv.first.IsScalar() && !kv.first.IsNull()) return {};  // a key that cannot be text
    if (!kv.first.IsScalar()) continue;
    std::string key = kv.first.Scalar();
    if (key == "name") {
      out.name = std::string(TrimSpace(coerceFrontmatterValue(kv.second)));
    } else if (key == "description") {
      out.description = std::string(TrimSpace(coerceFrontmatterValue(kv.second)));
    }
  }
  return out;
}

bool IsLikelyBinaryFilePath(std::string_view path) {
  static constexpr std::array<std::string_view, 46> kBinary = {
      ".7z",   ".db",   ".gz",   ".so",   ".avi",  ".bmp",   ".bz2",   ".dll",    ".doc",     ".eot",
      ".exe",  ".gif",  ".ico",  ".jar",  ".jpg",  ".m4a",   ".mov",   ".mp3",    ".mp4",     ".otf",
      ".pdf",  ".png",  ".ppt",  ".pyc",  ".rar",  ".tar",   ".ttf",   ".wav",    ".xls",     ".zip",
      ".docx", ".flac", ".heic", ".jpeg", ".pptx", ".tiff",  ".wasm",  ".webm",   ".webp",    ".woff",
      ".xlsx", ".class", ".dylib", ".woff2", ".sqlite", ".sqlite3",
  };
  size_t start = path.find_last_of("/\\");
  std::string_view name = start == std::string_view::npos ? path : path.substr(start + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  // "dist.tar.gz" gives ".gz". A name that starts with its only dot is taken whole, so
  // ".gitignore" is compared as an extension and matches nothing in the table. The table is in
  // lower case, hence the lowering.
  std::string ext = ToLower(name.substr(dot));
  for (std::string_view b : kBinary) {
    if (ext == b) return true;
  }
  return false;
}

bool IsReservedContentPath(std::string_view path, const platform::PathRules& rules) {
  // The whole cleaned path is compared, not its last element: "docs/../SKILL.md" collapses to the
  // body's path, but "docs/SKILL.md" remains an ordinary file.
  return EqualFold(rules.Clean(path), "SKILL.md");
}

}  // namespace kelm::cli
