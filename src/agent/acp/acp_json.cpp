/*
 * Splits JSON lists into the raw text of their elements and reads single values as text, object or
 * list. Text from outside goes through a strict validity check first; the scanners after it track
 * only quotes and nesting and depend on that check. The named reads fetch a member's raw text from
 * either container and pass it to one shared reader per type, so both containers follow the same
 * rules. Elements are views into the input, which must outlive them.
 */
#include "agent/acp/acp_json.h"

#include "agent/stream/json_fields.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace kelm::agent {

namespace {

bool acpIsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns s.size() when nothing but blanks is left, so callers test the bound before indexing.
size_t acpSkipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && acpIsBlank(s[i])) ++i;
  return i;
}

// s[i] is the opening quote; returns the index after the closing one.
size_t acpSkipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    // The character after a backslash is skipped, so an escaped quote does not end the string:
    // "a\"b" started at 0 gives 6.
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// Returns the index just after the value that starts at s[i]. The text is
// known to be valid JSON, so only nesting and strings need care.
size_t acpSkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return acpSkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      // Strings are jumped over whole, since a bracket inside one must not change the depth.
      if (c == '"') {
        i = acpSkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        // For [1,{"a":2}],3 the depth goes 1, 2, 1, 0 and the result is 11, just after the outer
        // bracket.
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && !acpIsBlank(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

bool validJSON(std::string_view text) { return jsonValidStrict(text); }

// Calls each with the raw text of every element of valid JSON whose first
// non-blank character opens a list.
template <class F>
void walkList(std::string_view text, F&& each) {
  // Starts after the opening bracket. In [1, "a"] the first element ends at 2, the comma moves the
  // start to 4, and the bracket at 7 ends the walk.
  size_t i = acpSkipBlanks(text, 0) + 1;
  while (true) {
    i = acpSkipBlanks(text, i);
    if (i >= text.size() || text[i] == ']') return;
    if (text[i] == ',') i = acpSkipBlanks(text, i + 1);
    size_t end = acpSkipValue(text, i);
    each(text.substr(i, end - i));
    i = end;
  }
}

}  // namespace

std::optional<std::vector<std::string_view>> acpDecodeList(std::string_view text) {
  size_t first = acpSkipBlanks(text, 0);
  // The cheap look at the first character rejects other types before the whole text is validated.
  if (first >= text.size() || text[first] != '[' || !validJSON(text)) return std::nullopt;
  std::vector<std::string_view> out;
  walkList(text, [&](std::string_view value) { out.push_back(value); });
  return out;
}

std::optional<std::vector<std::string_view>> acpSplitList(std::string_view raw) {
  size_t first = acpSkipBlanks(raw, 0);
  if (first >= raw.size() || raw[first] != '[') return std::nullopt;
  return jsonSplitList(raw);
}

bool acpRawIsEmpty(std::string_view raw) {
  raw = TrimSpace(raw);
  return raw.empty() || raw == "null";
}

std::string_view acpRawMember(const acpRawMembers& m, std::string_view name) {
  auto it = m.find(name);
  return it == m.end() ? std::string_view() : it->second;
}

bool acpReadTextValue(std::string_view raw, std::string& out) {
  // Clearing first means a failed read never leaves an earlier value in out.
  out.clear();
  if (acpRawIsEmpty(raw)) return true;
  // raw cannot be empty here, so front() is valid. The first character alone tells the type.
  if (raw.front() != '"') return false;
  out = jsonUnquote(raw);
  return true;
}

bool acpReadObjectValue(std::string_view raw, std::optional<nlohmann::json>& out) {
  out.reset();
  if (acpRawIsEmpty(raw)) return true;
  if (raw.front() != '{') return false;
  // The last argument turns exceptions off; a parse failure gives a discarded value, which the
  // is_object test refuses.
  auto v = nlohmann::json::parse(raw, nullptr, false);
  if (!v.is_object()) return false;
  out = std::move(v);
  return true;
}

bool acpReadListValue(std::string_view raw, std::vector<std::string_view>& out) {
  out.clear();
  if (acpRawIsEmpty(raw)) return true;
  auto items = acpSplitList(raw);
  if (!items) return false;
  out = std::move(*items);
  return true;
}

bool acpReadText(const acpRawMembers& m, std::string_view name, std::string& out) {
  return acpReadTextValue(acpRawMember(m, name), out);
}
bool acpReadObject(const acpRawMembers& m, std::string_view name, std::optional<nlohmann::json>& out) {
  return acpReadObjectValue(acpRawMember(m, name), out);
}
bool acpReadList(const acpRawMembers& m, std::string_view name, std::vector<std::string_view>& out) {
  return acpReadListValue(acpRawMember(m, name), out);
}
bool acpReadText(const jsonFields& f, std::string_view name, std::string& out) {
  return acpReadTextValue(f.exact(name), out);
}
bool acpReadObject(const jsonFields& f, std::string_view name, std::optional<nlohmann::json>& out) {
  return acpReadObjectValue(f.exact(name), out);
}
bool acpReadList(const jsonFields& f, std::string_view name, std::vector<std::string_view>& out) {
  return acpReadListValue(f.exact(name), out);
}

}  // namespace kelm::agent
