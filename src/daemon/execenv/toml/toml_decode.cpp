/*
 * Parses TOML text with toml++ and hands the outcome back in types that do not depend on the
 * library: a status, a single string, a JSON value or a new TOML text. Each parse goes into a
 * result local to the call, so calls share no state and what is returned has been copied out of
 * the tree. Parse failures become errors with line and column through one helper. The permissions
 * function also builds a small document of its own and prints it.
 */
#include "daemon/execenv/toml/toml_decode.h"

// Header-only use of toml++: Debian ships it also as a shared library, but a
// shared library would load at every start of kelm, and only this file needs
// it. Without exceptions, parse errors come back as values. The TOML writer
// is switched on for the one document the daemon writes (reasonix.toml).
#define TOML_HEADER_ONLY 1
// This has to be set before toml.h is included. With exceptions off, toml::parse returns a result
// that tests false on failure, which the checks below rely on.
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 1
#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include <nlohmann/json.hpp>

namespace kelm::daemon::execenv {
namespace {

Error parseErrorOf(const toml::parse_error& err) {
  const toml::source_position& at = err.source().begin;
  return Errorf("line {}, column {}: {}", at.line, at.column, err.description());
}

// Joins the first n parts for an error message: for {"windows", "sandbox"}, n = 1 gives windows
// and n = 2 gives windows.sandbox.
std::string joinPath(const std::vector<std::string>& path, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += '.';
    out += path[i];
  }
  return out;
}

}  // namespace

Status validateTOML(std::string_view text) {
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) return Fail(parseErrorOf(parsed.error()));
  return {};
}

Result<std::optional<std::string>> tomlStringAt(std::string_view text, const std::vector<std::string>& path) {
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) return Fail(parseErrorOf(parsed.error()));
  // Points into parsed, which therefore has to outlive the walk; the string found is copied out
  // before parsed goes.
  const toml::table* table = &parsed.table();
  for (size_t i = 0; i < path.size(); ++i) {
    const toml::node* node = table->get(path[i]);
    // A missing key at any depth is a success without a value, while a key of the wrong type is an
    // error.
    if (node == nullptr) return std::optional<std::string>();
    if (i + 1 == path.size()) {
      const auto* value = node->as_string();
      if (value == nullptr) return Fail(Errorf("{} is not a string", joinPath(path, i + 1)));
      return std::optional<std::string>(value->get());
    }
    table = node->as_table();
    if (table == nullptr) return Fail(Errorf("{} is not a table", joinPath(path, i + 1)));
  }
  // Reached with an empty path alone, since the last round of a non-empty one returns.
  return Fail(Errorf("empty TOML path"));
}

namespace {

nlohmann::json nodeAsJSON(const toml::node& node) {
  if (const auto* t = node.as_table()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, v] : *t) out[std::string(k.str())] = nodeAsJSON(v);
    return out;
  }
  if (const auto* a = node.as_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& v : *a) out.push_back(nodeAsJSON(v));
    return out;
  }
  if (const auto* v = node.as_string()) return v->get();
  if (const auto* v = node.as_integer()) return v->get();
  if (const auto* v = node.as_floating_point()) {
    double d = v->get();
    return std::isfinite(d) ? nlohmann::json(d) : nlohmann::json();
  }
  if (const auto* v = node.as_boolean()) return v->get();
  // Dates and times: their own TOML text.
  std::ostringstream text;
  // The other value types have returned by now, so exactly one of these three matches.
  if (const auto* v = node.as_date()) text << *v;
  if (const auto* v = node.as_time()) text << *v;
  if (const auto* v = node.as_date_time()) text << *v;
  return text.str();
}

}  // namespace

Result<nlohmann::json> tomlDocumentAsJSON(std::string_view text) {
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) return Fail(parseErrorOf(parsed.error()));
  return nodeAsJSON(parsed.table());
}

namespace {

std::string_view tomlTypeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    default: return "none";
  }
}

// The deny list of a permissions table: absent is empty; otherwise an array
// of strings only.
Result<std::vector<std::string>> denyListOf(const toml::node* deny) {
  std::vector<std::string> out;
  if (deny == nullptr) return out;
  const toml::array* arr = deny->as_array();
  if (arr == nullptr) {
    return Fail(Errorf("reasonix user config: [permissions] deny is {}, want an array of strings", tomlTypeName(*deny)));
  }
  for (const toml::node& el : *arr) {
    const auto* str = el.as_string();
    // An entry of the wrong type fails the whole call instead of being skipped, so no deny rule of
    // the user is dropped unnoticed.
    if (str == nullptr) {
      return Fail(Errorf("reasonix user config: [permissions] deny entry is {}, want a string", tomlTypeName(el)));
    }
    out.push_back(str->get());
  }
  return out;
}

}  // namespace

Result<std::string> reasonixPermissionsDocument(std::optional<std::string_view> userConfig, const std::string& path) {
  // Stays empty without a user config or a permissions table in it; the steps below then yield
  // deny = ["ask"].
  toml::table permissions;
  if (userConfig) {
    toml::parse_result parsed = toml::parse(*userConfig);
    if (!parsed) return Fail(Wrapf(parseErrorOf(parsed.error()), "parse reasonix user config {}", path));
    if (const toml::node* node = parsed.table().get("permissions")) {
      const toml::table* table = node->as_table();
      if (table == nullptr) {
        return Fail(Errorf("reasonix user config {}: [permissions] is {}, want a table", path, tomlTypeName(*node)));
      }
      permissions = *table;  // a copy: the user's table is never changed
    }
  }
  auto deny = denyListOf(permissions.get("deny"));
  if (!deny) return Fail(deny.error());
  // The match is exact: ["rm"] becomes ["rm", "ask"], ["ask", "rm"] stays as it is, and ["Ask"]
  // still gets "ask" added.
  if (std::find(deny->begin(), deny->end(), "ask") == deny->end()) deny->push_back("ask");
  toml::array list;
  for (const std::string& d : *deny) list.push_back(d);
  // A plain insert would leave an existing deny untouched; this replaces it and keeps the table's
  // other keys.
  permissions.insert_or_assign("deny", std::move(list));
  toml::table doc;
  doc.insert("permissions", std::move(permissions));
  std::ostringstream out;
  out << doc;
  if (!out) return Fail(Errorf("encode reasonix project config: write failed"));
  std::string text = out.str();
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  return text;
}

}  // namespace kelm::daemon::execenv
