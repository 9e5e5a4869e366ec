#pragma once
// Custom property values of issues: turning a value typed on the command
// line into the JSON the service stores for the property's type (option and
// member names resolved to ids), the properties map `issue create` sends,
// display rows of stored values (option and member names beside the ids),
// and the `issue property` commands.
//
// A memberDirectory and a member-name table live for one command run; none
// of this is safe for concurrent use.

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "cli/transport/client.h"
#include "cli/command.h"
#include "cmd/planning/cmd_property.h"

namespace kelm::cmd {

// The workspace's members, fetched at most once per command run. A failed
// load leaves it unloaded.
class memberDirectory {
 public:
  // The member objects. Fails with "workspace ID is required to resolve
  // members; use --workspace-id or set KELM_WORKSPACE_ID" without a
  // workspace, "list members: %w" when the list cannot be had (network
  // failures are retried).
  Result<const std::vector<nlohmann::json>*> load(const Context& ctx, cli::APIClient& client);

 private:
  std::vector<nlohmann::json> members_;
  bool loaded_ = false;
};

// "member:" + user id → member name.
using memberNameTable = std::map<std::string, std::string>;

// "member:<uuid>" (no request) or a member found by id, short id, e-mail or
// name through the directory ("failed to resolve assignee: %w" when it
// cannot load); the matcher's refusals come back unchanged.
Result<std::string> resolveActorPropertyRef(const Context& ctx, cli::APIClient& client, memberDirectory& dir,
                                            std::string_view text);
// The id of the option named by text (trimmed): its id exactly, or its name
// under simple case folding; else "option %q not found on property %q;
// valid options: %s".
Result<std::string> resolveSelectOptionRef(std::string_view text, const propertyDTO& def);
// The JSON text of a command-line value for def's type. Number texts are
// only checked to read as a float, so "+1" passes here and is refused by
// whatever encodes or validates the result.
Result<std::string> encodeIssuePropertyValue(const Context& ctx, cli::APIClient& client, memberDirectory& dir,
                                             std::string_view value, const propertyDTO& def);

// The `properties` map of `issue create` for its --property "Name=Value"
// entries: definition id → canonical JSON text. Fetches the catalog first.
Result<std::map<std::string, std::string>> buildIssueCreateProperties(const Context& ctx, cli::APIClient& client,
                                                                      const std::vector<std::string>& entries);

// The display texts of a multi_select or multi_actor list value, one per
// element; nullopt for anything else.
std::optional<std::vector<std::string>> issuePropertyDisplayValues(const nlohmann::json& value,
                                                                   const memberNameTable* names,
                                                                   const propertyDTO& def);
// One text for a stored value: option and member names, "✓"/"✗" for
// checkboxes, else the metadata display rule.
std::string formatIssuePropertyValue(const nlohmann::json& value, const memberNameTable* names,
                                     const propertyDTO& def);

// The member-name table for the actor values in bags; nullopt (and no
// request) when no actor definition has a value there or the client has no
// workspace.
Result<std::optional<memberNameTable>> fetchActorPropertyNames(const Context& ctx, cli::APIClient& client,
                                                               memberDirectory& dir,
                                                               const std::vector<propertyDTO>& catalog,
                                                               const std::vector<const nlohmann::json*>& bags);

// One displayed value.
struct issuePropertyValueRow {
  std::string property_id;
  std::string name;
  std::string type;
  nlohmann::json value;
  std::string display;
  std::vector<std::string> display_values;  // left out of JSON when empty
  bool archived = false;                    // left out of JSON when false
};
nlohmann::ordered_json rowJSON(const issuePropertyValueRow& row);

// One row per catalog definition (catalog order) that has a value in bag;
// bag keys the catalog lacks give none.
std::vector<issuePropertyValueRow> buildIssuePropertyRows(const std::vector<propertyDTO>& catalog,
                                                          const nlohmann::json& bag, const memberNameTable* names);

// Replaces the "properties" map of each issue object by its rows (issues
// without the member stay as they are). Without a catalog one is fetched
// when any bag holds a value. Ids missing from the catalog fail, listed
// sorted. The issues are ordered_json so that rows print in their member
// order; an issue decoded as nlohmann::json converts with its keys sorted
// (nlohmann::ordered_json::parse(ToJSON(issue))).
Status resolveIssueProperties(const Context& ctx, cli::APIClient& client, const std::vector<propertyDTO>* catalog,
                              memberDirectory& dir, std::vector<nlohmann::ordered_json>& issues);

// The "properties" object of an issue (empty when missing or null).
Result<nlohmann::json> fetchIssuePropertyBag(const Context& ctx, cli::APIClient& client, std::string_view issueID);

// NAME, VALUE, TYPE.
void printIssuePropertyRows(std::ostream& w, const std::vector<issuePropertyValueRow>& rows);

// `issue property list|set|unset`.
void AttachIssueProperty(cli::Command& root);

}  // namespace kelm::cmd
