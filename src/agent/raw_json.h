#pragma once
// The members of a JSON object as the exact text the sender wrote. Agents'
// JSON-RPC lines are taken apart one level at a time: a value is decoded only
// when it is needed, and values that are passed on or quoted in errors keep
// their bytes as received.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelm::agent {

class jsonFields;

using rawMembers = std::map<std::string, std::string_view, std::less<>>;

// The members of text that holds one JSON object, each value's text without
// surrounding white space; the last of repeated names wins. nullopt when
// text is not valid JSON or not an object. The views point into text.
std::optional<rawMembers> rawObjectMembers(std::string_view text);
// The same for a value taken out of text that rawObjectMembers accepted (a
// member's value, or an element or member of one): the text is not checked
// again. nullopt when the value is not an object.
std::optional<rawMembers> rawObjectMembersOfChecked(std::string_view raw);

// rawObjectMembers without the map: the members in the order written, for
// readers that look up a few names (jsonFields::exact matches as the map
// does).
std::optional<jsonFields> rawObjectFields(std::string_view text);
// The map of members already split.
rawMembers rawMembersOf(const jsonFields& fields);

}  // namespace kelm::agent
