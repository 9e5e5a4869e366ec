#pragma once
// Reading the JSON that ACP agents send. Members are kept as the raw text the
// agent wrote, so values that are passed on (tool output, error data) stay
// byte for byte as received, and each member is decoded only with the type
// its reader expects. A member of another type is a decoding failure; an
// absent member and a JSON null both read as empty.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/raw_json.h"
#include "agent/stream/json_fields.h"
#include "base/strings.h"

namespace kelm::agent {

// Member name to the member's raw value text (see rawObjectMembers).
using acpRawMembers = rawMembers;

// The members of a JSON object, or none when text is not one JSON object.
inline std::optional<acpRawMembers> acpDecodeObject(std::string_view text) { return rawObjectMembers(text); }

// The members of a value taken out of decoded text (see
// rawObjectMembersOfChecked), not checked again.
inline std::optional<acpRawMembers> acpSplitObject(std::string_view raw) { return rawObjectMembersOfChecked(raw); }

// The elements of a JSON list as raw texts, or none when text is not a list.
std::optional<std::vector<std::string_view>> acpDecodeList(std::string_view text);
// The same for a value taken out of decoded text, not checked again.
std::optional<std::vector<std::string_view>> acpSplitList(std::string_view raw);

// True for an absent value (empty text) and for the JSON null.
bool acpRawIsEmpty(std::string_view raw);

// Typed reads of one member; members come from decoded text, so their
// values are not checked again. Each returns false when the member is present,
// not null and of another JSON type; out then is left empty.
bool acpReadText(const acpRawMembers& m, std::string_view name, std::string& out);
// out is none for an absent or null member.
bool acpReadObject(const acpRawMembers& m, std::string_view name, std::optional<nlohmann::json>& out);
bool acpReadList(const acpRawMembers& m, std::string_view name, std::vector<std::string_view>& out);
// The raw text of a member of any type ("" when absent).
std::string_view acpRawMember(const acpRawMembers& m, std::string_view name);

// The same reads on split members (no map: names matched exactly, the last
// of repeated members, as the map holds them), and on one raw value.
bool acpReadText(const jsonFields& f, std::string_view name, std::string& out);
bool acpReadObject(const jsonFields& f, std::string_view name, std::optional<nlohmann::json>& out);
bool acpReadList(const jsonFields& f, std::string_view name, std::vector<std::string_view>& out);
inline std::string_view acpRawMember(const jsonFields& f, std::string_view name) { return f.exact(name); }
bool acpReadTextValue(std::string_view raw, std::string& out);
bool acpReadObjectValue(std::string_view raw, std::optional<nlohmann::json>& out);
bool acpReadListValue(std::string_view raw, std::vector<std::string_view>& out);


}  // namespace kelm::agent
