#include "daemon/execenv/toml_decode.h"

// Header-only use of toml++: Debian ships it also as a shared library, but a
// shared library would load at every start of kelm, and only this file needs
// it. Without exceptions, parse errors come back as values.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

namespace kelm::daemon::execenv {
namespace {

Error parseErrorOf(const toml::parse_error& err) {
  const toml::source_position& at = err.source().begin;
  return Errorf("line {}, column {}: {}", at.line, at.column, err.description());
}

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
  const toml::table* table = &parsed.table();
  for (size_t i = 0; i < path.size(); ++i) {
    const toml::node* node = table->get(path[i]);
    if (node == nullptr) return std::optional<std::string>();
    if (i + 1 == path.size()) {
      const auto* value = node->as_string();
      if (value == nullptr) return Fail(Errorf("{} is not a string", joinPath(path, i + 1)));
      return std::optional<std::string>(value->get());
    }
    table = node->as_table();
    if (table == nullptr) return Fail(Errorf("{} is not a table", joinPath(path, i + 1)));
  }
  return Fail(Errorf("empty TOML path"));
}

}  // namespace kelm::daemon::execenv
