/*
 * Parses a record's text into one JSON object and reads typed members out of it.
 * decodeRecordObject comes first, since the lookup needs an object; the typed readers then go
 * through recordMember, which makes missing and null alike, and name the field when the type is
 * wrong.
 */
#include "daemon/execenv/records/record_json.h"

#include "base/strings.h"
#include "base/utf8.h"

namespace kelm::daemon::execenv {

namespace {

std::string goTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::null: return "null";
    // Signed, unsigned and floating values are separate kinds in the parser and share this one
    // name.
    default: return "number";
  }
}

Error typeError(const nlohmann::json& v, std::string_view typeName, std::string_view field, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", goTypeName(v), typeName, field,
                want);
}

}  // namespace

Result<nlohmann::json> decodeRecordObject(std::string_view text, std::string_view typeName) {
  if (TrimSpace(text).empty()) return Fail(Errorf("unexpected end of JSON input"));
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a syntax error yields a discarded value. It is tested before is_object,
  // or it would be reported as a "number".
  if (doc.is_discarded()) return Fail(Errorf("invalid JSON in {} record", typeName));
  if (!doc.is_object()) return Fail(Errorf("json: cannot unmarshal {} into Go value of type {}", goTypeName(doc), typeName));
  return doc;
}

const nlohmann::json* recordMember(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* found = nullptr;
  // An exact name wins: with "Kind" and "kind" both present, asking for "kind" gives the second.
  // The result points into obj and is valid only while obj is unchanged.
  auto exact = obj.find(std::string(key));
  if (exact != obj.end()) {
    found = &*exact;
  } else {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (EqualFold(it.key(), key)) {
        found = &it.value();
        break;
      }
    }
  }
  // Checked after the search, so an exact name holding null is not replaced by a value under
  // another letter case.
  if (found != nullptr && found->is_null()) return nullptr;
  return found;
}

Result<std::string> recordString(const nlohmann::json& obj, std::string_view key, std::string_view typeName,
                                 std::string_view field) {
  const nlohmann::json* v = recordMember(obj, key);
  if (v == nullptr) return std::string();
  if (!v->is_string()) return Fail(typeError(*v, typeName, field, "string"));
  return v->get<std::string>();
}

Result<bool> recordBool(const nlohmann::json& obj, std::string_view key, std::string_view typeName,
                        std::string_view field) {
  const nlohmann::json* v = recordMember(obj, key);
  if (v == nullptr) return false;
  if (!v->is_boolean()) return Fail(typeError(*v, typeName, field, "bool"));
  return v->get<bool>();
}

}  // namespace kelm::daemon::execenv
