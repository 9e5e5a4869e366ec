#pragma once
// Custom property filters and the custom property sort of `issue list`:
// "Name=Value" texts checked and resolved by each property's type into the
// JSON text of the list request's `properties` parameter, and the one
// property a "property:<name-or-id>" sort names.
//
// The catalog and the member directory are the caller's, shared with the
// rest of its run so that each is fetched at most once; not safe for
// concurrent use.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/transport/client.h"
#include "cmd/issue/cmd_issue_property.h"
#include "cmd/planning/cmd_property.h"

namespace kelm::cmd {

// The value that asks for issues on which the property is unset.
inline constexpr std::string_view kPropertyFilterNone = "__none__";

// The property types the server can order issues by, in message order:
// select, number, date, text, url.
std::span<const std::string_view> sortablePropertyTypes();

// The filter object {definition id: [value texts in first-given order,
// without repeats]} of the entries as compact JSON with sorted keys. Each
// entry is cut at its first "="; a key ending in "<", ">" or "!" is refused
// as a comparison before any lookup; a blank value is refused with the
// "__none__" hint; the key as written is looked up (resolvePropertyRef);
// archived definitions are refused. Member values may load dir.
Result<std::string> buildPropertiesFilterQueryParam(const Context& ctx, cli::APIClient& client, memberDirectory& dir,
                                                    const std::vector<propertyDTO>& catalog,
                                                    const std::vector<std::string>& entries);

// One filter value text for def's type: "__none__" (trimmed) for any type,
// the option id, "member:<uuid>", "true"/"false", the trimmed text of a
// finite number, date or http(s) URL, the untrimmed text of a text value.
// Refusals name the property.
Result<std::string> resolvePropertyFilterValue(const Context& ctx, cli::APIClient& client, memberDirectory& dir,
                                               std::string_view value, const propertyDTO& def);

// The definition a sort names: found by resolvePropertyRef, not archived,
// of a sortable type. The pointer points into catalog.
Result<const propertyDTO*> resolveSortableProperty(const std::vector<propertyDTO>& catalog, std::string_view ref);

}  // namespace kelm::cmd
