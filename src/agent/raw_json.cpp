#include "agent/raw_json.h"

#include <nlohmann/json.hpp>

namespace kelm::agent {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Walks text that is already known to be valid JSON.
class walker {
 public:
  explicit walker(std::string_view s) : s_(s) {}

  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  void advance() { ++pos_; }
  size_t pos() const { return pos_; }

  // Past one string token (the opening quote is at pos).
  void skipString() {
    ++pos_;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      pos_ += s_[pos_] == '\\' ? 2 : 1;
    }
    ++pos_;
  }

  // Past one value of any kind.
  void skipValue() {
    char c = peek();
    if (c == '"') {
      skipString();
      return;
    }
    if (c == '{' || c == '[') {
      int depth = 0;
      while (pos_ < s_.size()) {
        char d = s_[pos_];
        if (d == '"') {
          skipString();
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') {
          if (--depth == 0) {
            ++pos_;
            return;
          }
        }
        ++pos_;
      }
      return;
    }
    // A number or a literal runs up to the next delimiter.
    while (pos_ < s_.size() && !isSpace(s_[pos_]) && s_[pos_] != ',' && s_[pos_] != '}' && s_[pos_] != ']') ++pos_;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<rawMembers> rawObjectMembers(std::string_view text) {
  if (!nlohmann::json::accept(text)) return std::nullopt;
  walker w(text);
  w.skipSpace();
  if (w.peek() != '{') return std::nullopt;
  w.advance();
  rawMembers out;
  for (;;) {
    w.skipSpace();
    if (w.peek() == '}') break;
    size_t key_start = w.pos();
    w.skipString();
    // Keys may hold escapes; the JSON reader turns them into text.
    std::string key =
        nlohmann::json::parse(text.substr(key_start, w.pos() - key_start)).get<std::string>();
    w.skipSpace();
    w.advance();  // ':'
    w.skipSpace();
    size_t value_start = w.pos();
    w.skipValue();
    out.insert_or_assign(std::move(key), text.substr(value_start, w.pos() - value_start));
    w.skipSpace();
    if (w.peek() == ',') w.advance();
  }
  return out;
}

}  // namespace kelm::agent
