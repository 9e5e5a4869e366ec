#include "agent/raw_json.h"

#include "agent/stream/json_fields.h"

namespace kelm::agent {

rawMembers rawMembersOf(const jsonFields& fields) {
  rawMembers out;
  for (const auto& m : fields.members()) {
    // Keys may hold escapes; the text is checked, so unquoting cannot fail.
    std::string key = m.escaped ? jsonUnquote(std::string_view(m.key.data() - 1, m.key.size() + 2)) : std::string(m.key);
    out.insert_or_assign(std::move(key), m.value);
  }
  return out;
}

std::optional<jsonFields> rawObjectFields(std::string_view text) {
  // The object must open the text: a byte order mark, which the check
  // allows, is no object.
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  return jsonFields::decodeStrict(text);
}

std::optional<rawMembers> rawObjectMembers(std::string_view text) {
  auto fields = rawObjectFields(text);
  if (!fields) return std::nullopt;
  return rawMembersOf(*fields);
}

std::optional<rawMembers> rawObjectMembersOfChecked(std::string_view raw) {
  auto fields = jsonFields::split(raw);
  if (!fields) return std::nullopt;
  return rawMembersOf(*fields);
}

}  // namespace kelm::agent
