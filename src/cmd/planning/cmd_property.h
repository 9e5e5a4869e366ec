#pragma once
// Custom issue property definitions of a workspace: their record form, the
// catalog fetch and the lookup of one definition by id or name (shared by
// the `property` family, the property values of an issue and the property
// filters of `issue list`), and the option flags of create and update.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "cli/transport/client.h"

namespace kelm::cmd {

// One option of a select or multi_select definition.
struct propertyOptionDTO {
  std::string id;
  std::string name;
  std::string color;  // "#rrggbb"
};

// One definition as the service sends it. Missing or null members keep
// their zero values.
struct propertyDTO {
  std::string id;
  std::string name;
  std::string type;  // text, number, select, multi_select, date, checkbox, url, actor, multi_actor
  std::string description;
  std::string icon;
  // config.options; nullopt when the service sent none (printed as null).
  std::optional<std::vector<propertyOptionDTO>> options;
  double position = 0;
  bool archived = false;
  int64_t usage_count = 0;
  std::string created_at;
  std::string updated_at;
};

// A definition from its JSON object. A member of the wrong JSON type (a
// text usage_count, a fractional one, a list for a name) fails as a decoding
// error naming the member.
Result<propertyDTO> decodePropertyDTO(const nlohmann::json& j);
// The definition as JSON output prints it: id, name, type, description,
// icon, config {options}, position, archived, usage_count, created_at,
// updated_at, in that order.
nlohmann::ordered_json propertyJSON(const propertyDTO& p);
// The "properties" list of an answer object; nullopt when it has none.
Result<std::optional<std::vector<propertyDTO>>> decodePropertyList(const nlohmann::json& answer);

// Every definition of the client's workspace, archived ones included, in the
// service's order ("list properties: %w").
Result<std::vector<propertyDTO>> fetchProperties(const Context& ctx, cli::APIClient& client);

// The first definition whose id equals ref exactly; else the first whose
// lower-cased name equals ref trimmed and lower-cased. Otherwise "property %q
// not found; available: %s" with every name in catalog order. The pointer
// points into catalog.
Result<const propertyDTO*> resolvePropertyRef(const std::vector<propertyDTO>& catalog, std::string_view ref);

// The option entries of --option texts ("Name" or "Name:#rrggbb", split at
// the last ":#" found after the first character; colour "#6b7280" when none
// is given), each {"name", "color"} plus the "id" of the existing option of
// that name (letter case ignored, the later of equal names winning). Names
// and colours go out unchecked.
std::vector<nlohmann::json> parseOptionFlags(const std::vector<std::string>& flags,
                                             const std::vector<propertyOptionDTO>& existing);

// ID, ICON, NAME, TYPE, OPTIONS, USED, ARCHIVED, one line per definition.
void printPropertyTable(std::ostream& w, const std::vector<propertyDTO>& properties);

}  // namespace kelm::cmd
