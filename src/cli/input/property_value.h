#pragma once
// Whether one custom property value is acceptable for its definition, and
// its canonical JSON form: what `issue create --property` sends, so the value
// sent is exactly the one the answer's property snapshot is compared with.
// Also the text form of actor references ("member:<uuid>").
//
// Pure functions: no state, no input or output; safe for concurrent use.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kelm::cli {

// The longest text value, in characters (code points; an invalid byte
// counts one), and the longest URL, in bytes after trimming.
inline constexpr size_t kMaxPropertyTextChars = 2000;
inline constexpr size_t kMaxPropertyURLBytes = 2048;
// The most entries a multi_actor value may list, repeats included.
inline constexpr size_t kMaxPropertyActors = 20;

// One choice of a select or multi_select definition.
struct propertyOption {
  std::string ID;
  std::string Name;
};

// One actor reference: its kind ("member") and canonical lower-case UUID.
struct ActorRef {
  std::string Kind;
  std::string ID;
  // "member:<uuid>".
  std::string String() const { return Kind + ":" + ID; }
  friend bool operator==(const ActorRef&, const ActorRef&) = default;
};

// The canonical JSON text of value (raw JSON) for a definition of type
// propertyType whose configuration is config (raw JSON, may be empty). The
// refusals are the messages users see, such as "value must be a string",
// "value must be a date string in YYYY-MM-DD format", "unsupported property
// type %q".
Result<std::string> ValidateValue(std::string_view propertyType, std::string_view config, std::string_view value);

// "<kind>:<uuid>" with kind exactly "member" and the UUID in any form the
// UUID parser reads (hyphenated in either case, 32 hex digits, braces,
// "urn:uuid:").
Result<ActorRef> ParseActorRef(std::string_view text);
// A non-empty list of at most 20 reference texts; repeats are dropped after
// the count, the first occurrence kept.
Result<std::vector<ActorRef>> ParseActorRefList(const std::vector<nlohmann::json>& values);

// The options of a configuration ({"options": [{"id", "name"}, …]}); empty
// for an empty or undecodable configuration.
std::vector<propertyOption> parseConfig(std::string_view config);
// "id (name), id (name)" in configuration order; empty without options.
std::string optionsHint(const std::vector<propertyOption>& options);

}  // namespace kelm::cli
