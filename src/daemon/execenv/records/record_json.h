#pragma once
// Decoding of the small JSON records kept in environment roots (owner,
// provenance, garbage-collection records). They are files other processes
// and people may have edited, so every member is type-checked and a wrong
// type is an error, as Go's decoder reports it; unknown members are ignored
// and member names match without regard to letter case, as Go's decoder
// does.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kelm::daemon::execenv {

// The document as one JSON object; typeName names the record in errors
// ("json: cannot unmarshal array into Go value of type execenv.GCMeta").
Result<nlohmann::json> decodeRecordObject(std::string_view text, std::string_view typeName);

// The member key of obj (exact name first, then any letter case); nullptr when
// missing or null.
const nlohmann::json* recordMember(const nlohmann::json& obj, std::string_view key);

// A string member: empty when missing or null, an error for another type.
Result<std::string> recordString(const nlohmann::json& obj, std::string_view key, std::string_view typeName,
                                 std::string_view field);
// A boolean member: false when missing or null, an error for another type.
Result<bool> recordBool(const nlohmann::json& obj, std::string_view key, std::string_view typeName,
                        std::string_view field);

}  // namespace kelm::daemon::execenv
