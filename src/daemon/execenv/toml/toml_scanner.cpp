#include "daemon/execenv/toml/toml_scanner.h"

#include "base/utf8.h"

namespace kelm::daemon::execenv {
namespace {

// toml++ refuses deeper nesting too; the bound keeps recursion off the end of
// the stack when the scanner is handed text that was not validated.
constexpr int kMaxDepth = 256;

bool isBareKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "1979-05-27": a local date, which a space may separate from its time.
bool isDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!isDigit(s[i])) return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  Result<std::vector<TOMLExpression>> Run() {
    std::vector<TOMLExpression> out;
    while (true) {
      skipBlank(true);
      if (eof()) break;
      TOMLExpression e;
      e.range.start = int64_t(p_);
      if (t_[p_] == '[') {
        bool array = p_ + 1 < t_.size() && t_[p_ + 1] == '[';
        e.kind = array ? TOMLExpressionKind::kArrayTable : TOMLExpressionKind::kTable;
        p_ += array ? 2 : 1;
        if (!parseKey(e.key)) return Fail(err_);
        if (!expect(']')) return Fail(err_);
        if (array && !expect(']')) return Fail(err_);
      } else {
        e.kind = TOMLExpressionKind::kKeyValue;
        if (!parseKey(e.key)) return Fail(err_);
        if (!expect('=')) return Fail(err_);
        skipSpaces();
        if (!parseValue(0)) return Fail(err_);
      }
      e.range.end = int64_t(p_);
      // Only white space and a comment may follow on the line.
      skipSpaces();
      if (!eof() && t_[p_] == '#') skipComment();
      if (!eof() && t_[p_] != '\n') return Fail(fail("expected the end of the line"));
      out.push_back(std::move(e));
    }
    return out;
  }

 private:
  bool eof() const { return p_ >= t_.size(); }

  Error fail(std::string_view what) {
    err_ = Errorf("{} at byte {}", what, p_);
    return err_;
  }

  // Spaces, tabs and carriage returns (the latter belong to CRLF line ends).
  void skipSpaces() {
    while (!eof() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\r')) ++p_;
  }
  void skipComment() {
    while (!eof() && t_[p_] != '\n') ++p_;
  }
  // White space, and with newlines also line breaks and comments.
  void skipBlank(bool newlines) {
    while (!eof()) {
      char c = t_[p_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++p_;
      } else if (newlines && c == '\n') {
        ++p_;
      } else if (newlines && c == '#') {
        skipComment();
      } else {
        break;
      }
    }
  }

  bool expect(char c) {
    skipSpaces();
    if (eof() || t_[p_] != c) {
      fail(std::string("expected \"") + c + "\"");
      return false;
    }
    ++p_;
    return true;
  }

  // A dotted key, white space allowed around the dots; leaves p_ after the
  // last part (and the white space after it).
  bool parseKey(std::vector<TOMLKeyPart>& parts) {
    while (true) {
      skipSpaces();
      TOMLKeyPart part;
      part.range.start = int64_t(p_);
      if (eof()) {
        fail("expected a key");
        return false;
      }
      char c = t_[p_];
      if (c == '"') {
        if (!parseBasicString(&part.text)) return false;
      } else if (c == '\'') {
        if (!parseLiteralString(&part.text)) return false;
      } else {
        size_t s = p_;
        while (!eof() && isBareKeyChar(t_[p_])) ++p_;
        if (p_ == s) {
          fail("expected a key");
          return false;
        }
        part.text = std::string(t_.substr(s, p_ - s));
      }
      part.range.end = int64_t(p_);
      parts.push_back(std::move(part));
      skipSpaces();
      if (eof() || t_[p_] != '.') return true;
      ++p_;
    }
  }

  // A single-line "…" string with escapes; decoded into out when given.
  bool parseBasicString(std::string* out) {
    ++p_;
    while (true) {
      if (eof() || t_[p_] == '\n') {
        fail("unterminated string");
        return false;
      }
      char c = t_[p_];
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c != '\\') {
        if (out) out->push_back(c);
        ++p_;
        continue;
      }
      if (p_ + 1 >= t_.size()) {
        fail("unterminated string");
        return false;
      }
      char e = t_[p_ + 1];
      p_ += 2;
      char plain = 0;
      switch (e) {
        case 'b': plain = '\b'; break;
        case 't': plain = '\t'; break;
        case 'n': plain = '\n'; break;
        case 'f': plain = '\f'; break;
        case 'r': plain = '\r'; break;
        case 'e': plain = '\x1b'; break;
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case 'u':
        case 'U': {
          size_t n = e == 'u' ? 4 : 8;
          if (p_ + n > t_.size()) {
            fail("short unicode escape");
            return false;
          }
          uint32_t r = 0;
          for (size_t i = 0; i < n; ++i) {
            int h = hexValue(t_[p_ + i]);
            if (h < 0) {
              fail("bad unicode escape");
              return false;
            }
            r = r * 16 + uint32_t(h);
          }
          p_ += n;
          if (!ValidRune(char32_t(r))) {
            fail("escape is not a unicode scalar value");
            return false;
          }
          if (out) AppendRune(*out, char32_t(r));
          continue;
        }
        default:
          p_ -= 1;
          fail("bad escape");
          return false;
      }
      if (out) out->push_back(plain);
    }
  }

  // A single-line '…' string, taken as written.
  bool parseLiteralString(std::string* out) {
    size_t s = ++p_;
    while (!eof() && t_[p_] != '\'' && t_[p_] != '\n') ++p_;
    if (eof() || t_[p_] != '\'') {
      fail("unterminated string");
      return false;
    }
    if (out) *out = std::string(t_.substr(s, p_ - s));
    ++p_;
    return true;
  }

  // """…""" or '''…''': up to two quotes may stand right before the closing
  // three, so the run of quotes that closes it is taken whole (at most five).
  bool parseMultiLine(char q) {
    p_ += 3;
    while (true) {
      if (eof()) {
        fail("unterminated multi-line string");
        return false;
      }
      char c = t_[p_];
      if (q == '"' && c == '\\') {
        p_ += 2;
        continue;
      }
      if (c != q) {
        ++p_;
        continue;
      }
      size_t run = 0;
      while (p_ + run < t_.size() && t_[p_ + run] == q) ++run;
      if (run < 3) {
        p_ += run;
        continue;
      }
      if (run > 5) {
        fail("too many quotes closing a multi-line string");
        return false;
      }
      p_ += run;
      return true;
    }
  }

  bool parseValue(int depth) {
    if (depth > kMaxDepth) {
      fail("values nested too deeply");
      return false;
    }
    if (eof()) {
      fail("expected a value");
      return false;
    }
    char c = t_[p_];
    if (c == '"' || c == '\'') {
      if (t_.substr(p_, 3) == std::string(3, c)) return parseMultiLine(c);
      return c == '"' ? parseBasicString(nullptr) : parseLiteralString(nullptr);
    }
    if (c == '[') return parseArray(depth);
    if (c == '{') return parseInlineTable(depth);
    // Numbers, booleans and dates: everything up to a delimiter. A date may
    // be followed by a space and its time ("1979-05-27 07:32:00Z").
    size_t s = p_;
    while (true) {
      while (!eof()) {
        char d = t_[p_];
        if (d == ' ' || d == '\t' || d == '\r' || d == '\n' || d == ',' || d == ']' || d == '}' || d == '#') break;
        ++p_;
      }
      if (isDate(t_.substr(s, p_ - s)) && p_ + 3 < t_.size() && t_[p_] == ' ' && isDigit(t_[p_ + 1]) &&
          isDigit(t_[p_ + 2]) && t_[p_ + 3] == ':') {
        ++p_;
        continue;
      }
      break;
    }
    if (p_ == s) {
      fail("expected a value");
      return false;
    }
    return true;
  }

  bool parseArray(int depth) {
    ++p_;
    while (true) {
      skipBlank(true);
      if (!eof() && t_[p_] == ']') {
        ++p_;
        return true;
      }
      if (!parseValue(depth + 1)) return false;
      skipBlank(true);
      if (!eof() && t_[p_] == ',') {
        ++p_;
        continue;
      }
      if (!eof() && t_[p_] == ']') {
        ++p_;
        return true;
      }
      fail("expected \",\" or \"]\" in array");
      return false;
    }
  }

  // Line breaks between an inline table's entries are accepted here (newer
  // TOML allows them); toml++ has the last word on validity.
  bool parseInlineTable(int depth) {
    ++p_;
    while (true) {
      skipBlank(true);
      if (!eof() && t_[p_] == '}') {
        ++p_;
        return true;
      }
      std::vector<TOMLKeyPart> key;
      if (!parseKey(key)) return false;
      if (!expect('=')) return false;
      skipSpaces();
      if (!parseValue(depth + 1)) return false;
      skipBlank(true);
      if (!eof() && t_[p_] == ',') {
        ++p_;
        continue;
      }
      if (!eof() && t_[p_] == '}') {
        ++p_;
        return true;
      }
      fail("expected \",\" or \"}\" in inline table");
      return false;
    }
  }

  std::string_view t_;
  size_t p_ = 0;
  Error err_;
};

}  // namespace

Result<std::vector<TOMLExpression>> scanTOMLExpressions(std::string_view content) {
  return Scanner(content).Run();
}

std::vector<std::string> tomlNodeKeys(const TOMLExpression& expression) {
  std::vector<std::string> keys;
  keys.reserve(expression.key.size());
  for (const TOMLKeyPart& part : expression.key) keys.push_back(part.text);
  return keys;
}

}  // namespace kelm::daemon::execenv
