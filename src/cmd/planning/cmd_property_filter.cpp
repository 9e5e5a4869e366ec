/*
 * Turns the "Name=Value" filters and the sort property of an issue listing into what the list
 * request needs. Each filter entry is split, its key looked up in the caller's catalog, and its
 * value checked and rewritten by the type of the definition found. The results are grouped by
 * definition id and written as one JSON object. Sorting uses the same lookup and then accepts only
 * certain types. The first problem ends the work with an error, so no partial filter is returned.
 */
#include "cmd/planning/cmd_property_filter.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cli/input/property_value.h"

namespace kelm::cmd {

namespace {

// Serves both as the list of accepted types and as the text of the refusal, so the order here is
// the order the user reads.
constexpr std::string_view kSortable[] = {"select", "number", "date", "text", "url"};

// ValidateValue takes JSON text, so a bare value has to be quoted and escaped first: 2024-01-31
// becomes "2024-01-31" with its quotes.
std::string jsonText(std::string_view s) { return ToJSON(nlohmann::json(std::string(s))); }

}  // namespace

std::span<const std::string_view> sortablePropertyTypes() { return kSortable; }

Result<std::string> resolvePropertyFilterValue(const Context& ctx, cli::APIClient& client, memberDirectory& dir,
                                               std::string_view value, const propertyDTO& def) {
  const std::string_view v = TrimSpace(value);
  // Tested before the type, so the unset filter works for every type, including ones this function
  // does not know. A text property holding exactly this word therefore cannot be searched for by
  // it.
  if (v == kPropertyFilterNone) return std::string(kPropertyFilterNone);
  const std::string& type = def.type;
  const std::string& name = def.name;
  if (type == "url") {
    // Measured in bytes after trimming, while the text limit below uses RuneCount on the untrimmed
    // value.
    if (v.size() > cli::kMaxPropertyURLBytes) {
      return Fail(Errorf("--property {}: value must be {} characters or fewer", name, cli::kMaxPropertyURLBytes));
    }
    // The same test a stored url value passes.
    if (!cli::ValidateValue("url", "", jsonText(v))) {
      return Fail(Errorf("--property {}: value {} is not an http(s) URL", name, Quote(v)));
    }
    return std::string(v);
  }
  if (type == "date") {
    if (!cli::ValidateValue("date", "", jsonText(v))) {
      return Fail(Errorf("--property {}: value {} is not a date in YYYY-MM-DD form", name, Quote(v)));
    }
    return std::string(v);
  }
  if (type == "text") {
    if (RuneCount(value) > cli::kMaxPropertyTextChars) {
      return Fail(Errorf("--property {}: value must be {} characters or fewer", name, cli::kMaxPropertyTextChars));
    }
    // Blanks at either end are kept, since they can be part of a text value; the other types work
    // on the trimmed form.
    return std::string(value);
  }
  if (type == "actor" || type == "multi_actor") return resolveActorPropertyRef(ctx, client, dir, v);
  if (type == "number") {
    // Out of range counts as no number at all; NaN and the infinities read
    // as numbers but match nothing.
    auto n = ParseFloat64(v);
    if (!n) return Fail(Errorf("--property {}: value {} is not a valid number", name, Quote(v)));
    if (!std::isfinite(*n)) return Fail(Errorf("--property {}: value {} is not a finite number", name, Quote(v)));
    // The number goes out as typed, not reformatted, so 1.5 and 1.50 remain two different values
    // when repeats are removed.
    return std::string(v);
  }
  if (type == "select" || type == "multi_select") return resolveSelectOptionRef(v, def);
  if (type == "checkbox") {
    if (v == "true" || v == "false") return std::string(v);
    return Fail(Errorf("--property {}: value {} is not a valid bool (expected true or false)", name, Quote(v)));
  }
  return Fail(Errorf(
      "--property {}: this CLI does not know how to filter {} properties; update with `kelm update`, or use the {} "
      "unset filter",
      name, type, kPropertyFilterNone));
}

Result<std::string> buildPropertiesFilterQueryParam(const Context& ctx, cli::APIClient& client, memberDirectory& dir,
                                                    const std::vector<propertyDTO>& catalog,
                                                    const std::vector<std::string>& entries) {
  // Keyed by definition id, so entries that name one property in different ways, by name and by
  // id, end up in the same list.
  std::map<std::string, std::vector<std::string>> filter;
  for (const std::string& entry : entries) {
    // Only the first "=" separates, so a value may contain more of them: "Note=a=b" gives the key
    // "Note" and the value "a=b".
    size_t eq = entry.find('=');
    if (eq == std::string::npos || TrimSpace(std::string_view(entry).substr(0, eq)).empty()) {
      return Fail(Errorf("--property {} must be in \"Name=Value\" form", Quote(entry)));
    }
    const std::string key = entry.substr(0, eq);
    const std::string value = entry.substr(eq + 1);
    std::string_view trimmedKey = TrimSpace(key);
    // back() needs a non-empty key, which the check above ensures. "Score>=3" is cut at its "="
    // and leaves the key "Score>", which is how the operator shows up here.
    if (char last = trimmedKey.back(); last == '<' || last == '>' || last == '!') {
      return Fail(Errorf("--property {}: comparison operators are not supported yet; only \"Name=Value\" is accepted",
                         Quote(entry)));
    }
    // Trimmed only for this test; the value is passed on with its blanks, because text properties
    // keep them.
    if (TrimSpace(value).empty()) {
      return Fail(Errorf("--property {}: value cannot be empty (use {} to match issues where the property is unset)",
                         key, kPropertyFilterNone));
    }
    auto def = resolvePropertyRef(catalog, key);
    if (!def) return Fail(def.error());
    if ((*def)->archived) {
      return Fail(Errorf(
          "property {} is archived; archived properties are hidden from filtering (matching the web UI) \u2014 "
          "restore it with `kelm property unarchive` if you need it",
          Quote((*def)->name)));
    }
    auto resolved = resolvePropertyFilterValue(ctx, client, dir, value, **def);
    if (!resolved) return Fail(resolved.error());
    auto& list = filter[(*def)->id];
    // Repeats are found after resolving, so two spellings that resolve to the same value are sent
    // once, at the place of the first.
    if (std::find(list.begin(), list.end(), *resolved) == list.end()) list.push_back(std::move(*resolved));
  }
  // std::map keeps the keys sorted, as the query wants them.
  nlohmann::json out = nlohmann::json::object();
  for (auto& [id, values] : filter) out[id] = values;
  return ToJSON(out);
}

Result<const propertyDTO*> resolveSortableProperty(const std::vector<propertyDTO>& catalog, std::string_view ref) {
  auto def = resolvePropertyRef(catalog, ref);
  if (!def) return Fail(def.error());
  const propertyDTO& d = **def;
  // Checked before the type, so an archived property of an unsortable type is reported as
  // archived.
  if (d.archived) {
    return Fail(Errorf(
        "property {} is archived and the server would fall back to position order; restore it first with `kelm "
        "property unarchive`",
        Quote(d.name)));
  }
  if (std::find(std::begin(kSortable), std::end(kSortable), d.type) == std::end(kSortable)) {
    return Fail(Errorf("{} property {} has no server-side sort order; sortable property types: {}", d.type,
                       Quote(d.name), fmt::join(kSortable, ", ")));
  }
  return *def;
}

}  // namespace kelm::cmd
