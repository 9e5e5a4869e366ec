/*
 * Turns the text of a model listing into Model values. parseOpenCodeModels walks the lines with
 * one index: an id line adds or finds an entry, and a following line that opens with "{" passes
 * the walk to collectOpenCodeModelJSON, which returns the joined block and the index to resume at.
 * The decoded block goes to annotateOpenCodeModelMetadata, which checks its shape, decides whether
 * it speaks of reasoning and takes the levels from openCodeThinkingLevelsFromVariants. The lines
 * are views into the caller's text, which must stay alive during the walk.
 */
#include "agent/models/opencode_models.h"

#include <algorithm>
#include <unordered_map>

#include "agent/models/thinking_levels.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace kelm::agent {

namespace {

bool opencodeIsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view firstField(std::string_view line) {
  size_t b = 0;
  while (b < line.size() && opencodeIsSpace(line[b])) ++b;
  size_t e = b;
  while (e < line.size() && !opencodeIsSpace(line[e])) ++e;
  return line.substr(b, e - b);
}

bool opencodeValidJSON(std::string_view text) { return nlohmann::json::accept(text.begin(), text.end()); }

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // The test is <=, so "a\n" gives "a" and "", and empty text gives one empty line. For the last
  // line end is text.size(), which puts start one past it and ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool isWordChar(char c) {
  // Bytes from 0x80 up count as word characters, so a letter that follows a multi-byte UTF-8
  // character is not capitalised in mid-word.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// "deep-think" -> "Deep Think".
std::string titleLabel(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '-', ' ');
  bool start = true;
  for (char& c : s) {
    if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    start = !isWordChar(c);
  }
  return s;
}

// A variant as the metadata record reads it; false when it has another
// shape.
struct variantRecord {
  bool disabled = false;
  std::string reasoningEffort;
  bool hasThinking = false;
};
bool readVariant(const nlohmann::json& v, variantRecord& out) {
  // A null variant has the right shape and keeps the defaults: enabled, with no effort and no
  // thinking.
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  if (auto it = v.find("disabled"); it != v.end() && !it->is_null()) {
    if (!it->is_boolean()) return false;
    out.disabled = it->get<bool>();
  }
  if (auto it = v.find("reasoningEffort"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return false;
    out.reasoningEffort = it->get<std::string>();
  }
  // Presence alone counts here, even with a null value, unlike the two members above.
  out.hasThinking = v.contains("thinking");
  return true;
}

}  // namespace

std::string parseOpenCodeModelIDLine(std::string_view line) {
  std::string_view field = firstField(line);
  if (field.empty() || field.front() == '"' || field.front() == '{' || field.front() == '[') return {};
  if (field.find('/') == std::string_view::npos) return {};
  // Drops fields without a lower-case letter to change, such as "N/A" or "OPENAI/GPT".
  if (ToUpper(field) == field) return {};
  return std::string(field);
}

std::pair<std::string, std::size_t> collectOpenCodeModelJSON(const std::vector<std::string_view>& lines,
                                                             std::size_t start) {
  std::string block;
  std::size_t i = start;
  for (; i < lines.size(); ++i) {
    // The i > start guard takes the opening line unconditionally. The returned index is that of
    // the id line itself, so the caller reads it next as a model.
    if (i > start && !parseOpenCodeModelIDLine(TrimSpace(lines[i])).empty()) return {block, i};
    if (i > start) block += '\n';
    block += lines[i];
    // Testing the whole text so far finds the end of the value without counting braces, also when
    // strings contain them.
    if (opencodeValidJSON(block)) return {block, i + 1};
  }
  return {block, i};
}

std::vector<ThinkingLevel> openCodeThinkingLevelsFromVariants(const nlohmann::json& variants) {
  std::vector<std::string> names;
  if (!variants.is_object()) return {};
  for (const auto& [name, v] : variants.items()) {
    variantRecord rec;
    if (name.empty() || !readVariant(v, rec) || rec.disabled) continue;
    names.push_back(name);
  }
  // A ranked name goes before an unranked one; two ranked names compare by rank, two unranked ones
  // by bytes. "deep-think", "high" becomes "high", "deep-think".
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    auto ra = thinkingLevelRank(a), rb = thinkingLevelRank(b);
    if (ra && rb) return *ra < *rb;
    if (ra || rb) return ra.has_value();
    return a < b;
  });
  std::vector<ThinkingLevel> levels;
  for (const auto& n : names) {
    auto label = thinkingLevelLabel(thinkingLevelLabels, n);
    levels.push_back(ThinkingLevel{.Value = n, .Label = label ? std::string(*label) : titleLabel(n)});
  }
  return levels;
}

void annotateOpenCodeModelMetadata(Model& m, const nlohmann::json& block) {
  if (!block.is_object()) return;
  bool reasoning = false;
  if (auto it = block.find("reasoning"); it != block.end() && !it->is_null()) {
    if (!it->is_boolean()) return;
    reasoning = it->get<bool>();
  }
  nlohmann::json variants = nlohmann::json::object();
  if (auto it = block.find("variants"); it != block.end() && !it->is_null()) {
    if (!it->is_object()) return;
    // One malformed variant rejects the whole block before m is touched. Past this loop
    // readVariant cannot fail, so its result is ignored below.
    for (const auto& [name, v] : it->items()) {
      variantRecord rec;
      if (!readVariant(v, rec)) return;
    }
    variants = *it;
  }
  if (!reasoning) {
    bool looks = false;
    for (const auto& [name, v] : variants.items()) {
      variantRecord rec;
      readVariant(v, rec);
      if (thinkingLevelRank(name) || !rec.reasoningEffort.empty() || rec.hasThinking) looks = true;
    }
    if (!looks) return;
  }
  auto levels = openCodeThinkingLevelsFromVariants(variants);
  // Returning here leaves a Thinking record set by an earlier block of the same id in place.
  if (levels.empty()) return;
  m.Thinking = ModelThinking{.SupportedLevels = std::move(levels)};
}

std::vector<Model> parseOpenCodeModels(std::string_view text) {
  const std::vector<std::string_view> lines = splitLines(text);
  std::vector<Model> models;
  std::unordered_map<std::string, std::size_t> seen;
  std::size_t i = 0;
  while (i < lines.size()) {
    std::string_view line = TrimSpace(lines[i]);
    ++i;
    if (line.empty()) continue;
    std::string id = parseOpenCodeModelIDLine(line);
    if (id.empty()) continue;
    // Stores the index the new entry is about to get. An index stays valid when models grows,
    // where a pointer or reference would not.
    auto [it, fresh] = seen.try_emplace(id, models.size());
    if (fresh) {
      const size_t slash = id.find('/');
      models.push_back(Model{.ID = id, .Label = id, .Provider = id.substr(0, slash)});
    }
    std::size_t next = i;
    while (next < lines.size() && TrimSpace(lines[next]).empty()) ++next;
    if (next < lines.size() && TrimSpace(lines[next]).starts_with('{')) {
      auto [block, after] = collectOpenCodeModelJSON(lines, next);
      if (auto doc = DecodeJSON(block)) annotateOpenCodeModelMetadata(models[it->second], *doc);
      // Moves past the block even when it did not decode, so its lines are not read again as ids.
      i = after;
    }
  }
  return models;
}

}  // namespace kelm::agent
