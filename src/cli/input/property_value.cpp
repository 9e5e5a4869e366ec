/*
 * Turns the raw JSON of a property value into its canonical JSON text or an error for the user.
 * ValidateValue decodes the whole document, refuses null, reads the options from the
 * configuration, and then branches on the property type. Each branch checks the JSON type first
 * and writes its result from the decoded value, so the input's spacing and escapes do not carry
 * over. Actor values go through ParseActorRef, which ParseActorRefList applies to each entry.
 * Configuration problems are not reported; they only shorten the list of options.
 */
#include "cli/input/property_value.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "cli/text_helpers.h"
#include "net/url.h"

namespace kelm::cli {

namespace {

using nlohmann::json;

// Both the check and the lists of kinds in the messages read this array, so a kind added here is
// accepted and named at once. The "member:<uuid>" examples in ValidateValue are fixed text.
constexpr std::string_view kActorKinds[] = {"member"};

std::string actorKindsText() {
  std::string out;
  for (std::string_view k : kActorKinds) {
    if (!out.empty()) out += " / ";
    out += k;
  }
  return out;
}

bool isActorKind(std::string_view kind) {
  return std::find(std::begin(kActorKinds), std::end(kActorKinds), kind) != std::end(kActorKinds);
}

// One whole JSON document, judged by Go's grammar and texts (trailing data
// refused); invalid UTF-8 inside strings reads as U+FFFD.
Result<json> decodeWhole(std::string_view text) {
  // This pass only decides whether the text is acceptable and supplies the error; the value itself
  // is built by DecodeJSON from the same text.
  JSONReader r(text);
  if (auto raw = r.Raw(); !raw) return Fail(raw.error());
  if (auto st = r.Finish(); !st) return Fail(st.error());
  return DecodeJSON(text);
}

std::string jsonString(std::string_view s) { return ToJSON(json(std::string(s))); }

// ASCII digits only. An empty string passes, so the caller has to fix the length first.
bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// YYYY-MM-DD naming a day that exists.
bool isCalendarDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  std::string_view y = s.substr(0, 4), m = s.substr(5, 2), d = s.substr(8, 2);
  if (!digits(y) || !digits(m) || !digits(d)) return false;
  // std::stoi cannot throw here: the parts are non-empty, all digits and at most four long.
  int year = std::stoi(std::string(y)), month = std::stoi(std::string(m)), day = std::stoi(std::string(d));
  // Must come before kDays is read, since month 00 would index position -1.
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // 2024-02-29 passes because 28 + 1 = 29. 1900-02-29 fails: 1900 is divisible by 100 but not by
  // 400, so the last day stays 28.
  int last = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= last;
}

}  // namespace

std::vector<propertyOption> parseConfig(std::string_view config) {
  std::vector<propertyOption> out;
  if (config.empty()) return out;
  auto j = DecodeJSON(config);
  if (!j || !j->is_object()) return out;
  auto it = j->find("options");
  if (it == j->end() || !it->is_array()) return out;
  for (const json& o : *it) {
    // A malformed option ends the decoding; what came before it stays.
    if (o.is_null()) {
      // A null entry becomes an option with empty id and name, so later options keep their
      // positions.
      out.push_back({});
      continue;
    }
    if (!o.is_object()) break;
    propertyOption opt;
    auto id = o.find("id"), name = o.find("name");
    // A missing or null field is allowed and leaves the string empty; a field of another type
    // counts as malformed.
    if ((id != o.end() && !id->is_string() && !id->is_null()) ||
        (name != o.end() && !name->is_string() && !name->is_null())) {
      break;
    }
    if (id != o.end() && id->is_string()) opt.ID = id->get<std::string>();
    if (name != o.end() && name->is_string()) opt.Name = name->get<std::string>();
    out.push_back(std::move(opt));
  }
  return out;
}

std::string optionsHint(const std::vector<propertyOption>& options) {
  std::string out;
  for (const auto& o : options) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} ({})", o.ID, o.Name);
  }
  return out;
}

Result<ActorRef> ParseActorRef(std::string_view text) {
  // Splits at the first colon only. Further colons stay in the id part, which is what lets
  // "member:urn:uuid:..." reach the UUID parser whole.
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return Fail(Errorf("value must look like \"<kind>:<uuid>\" where kind is one of: {}", actorKindsText()));
  }
  std::string_view kind = text.substr(0, colon);
  if (!isActorKind(kind)) {
    return Fail(Errorf("unknown actor kind {}; valid kinds: {}", Quote(kind), actorKindsText()));
  }
  auto id = UUID::Parse(text.substr(colon + 1));
  if (!id) return Fail(Errorf("actor id in {} must be a UUID", Quote(text)));
  return ActorRef{std::string(kind), id->String()};
}

Result<std::vector<ActorRef>> ParseActorRefList(const std::vector<json>& values) {
  if (values.empty()) return Fail(Errorf("value must be a non-empty array of actor references"));
  if (values.size() > kMaxPropertyActors) {
    return Fail(Errorf("value cannot list more than {} actors", kMaxPropertyActors));
  }
  std::vector<ActorRef> out;
  std::set<std::string> seen;
  for (const json& v : values) {
    if (!v.is_string()) return Fail(Errorf("value must be an array of actor reference strings"));
    auto ref = ParseActorRef(v.get<std::string>());
    if (!ref) return Fail(ref.error());
    // Compares the canonical text, so the same UUID written in upper and in lower case counts as a
    // repeat.
    if (!seen.insert(ref->String()).second) continue;
    out.push_back(std::move(*ref));
  }
  return out;
}

Result<std::string> ValidateValue(std::string_view propertyType, std::string_view config, std::string_view value) {
  if (value.empty()) return Fail(Errorf("value is required"));
  auto decoded = decodeWhole(value);
  if (!decoded) return Fail(Wrap(decoded.error(), "value must be valid JSON"));
  const json& v = *decoded;
  // Tested before the type branches so that null gets the same message for every property type.
  if (v.is_null()) return Fail(Errorf("value cannot be null (use DELETE to unset a property)"));
  const std::vector<propertyOption> options = parseConfig(config);

  if (propertyType == "text") {
    if (!v.is_string()) return Fail(Errorf("value must be a string"));
    const std::string& s = v.get_ref<const std::string&>();
    // Trimming serves only this test; the text that is measured and passed on keeps its
    // surrounding whitespace.
    if (TrimSpace(s).empty()) return Fail(Errorf("value cannot be empty (use DELETE to unset a property)"));
    if (RuneCount(s) > kMaxPropertyTextChars) {
      return Fail(Errorf("value must be {} characters or fewer", kMaxPropertyTextChars));
    }
    return jsonString(SanitizeTextForPostgres(s));
  }
  if (propertyType == "url") {
    if (!v.is_string()) return Fail(Errorf("value must be a URL string"));
    // A view into the decoded string, valid as long as decoded lives. Unlike text, a URL is
    // returned in its trimmed form.
    std::string_view s = TrimSpace(v.get_ref<const std::string&>());
    if (s.size() > kMaxPropertyURLBytes) {
      return Fail(Errorf("value must be {} characters or fewer", kMaxPropertyURLBytes));
    }
    auto u = net::ParseURL(s);
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
      return Fail(Errorf("value must be an http(s) URL"));
    }
    return jsonString(s);
  }
  if (propertyType == "date") {
    if (!v.is_string() || !isCalendarDate(v.get_ref<const std::string&>())) {
      return Fail(Errorf("value must be a date string in YYYY-MM-DD format"));
    }
    return jsonString(v.get_ref<const std::string&>());
  }
  if (propertyType == "number") {
    if (!v.is_number()) return Fail(Errorf("value must be a number"));
    // Numbers are 64-bit floats on the wire, whatever their text.
    return FormatFloatJSON(v.get<double>());
  }
  if (propertyType == "checkbox") {
    if (!v.is_boolean()) return Fail(Errorf("value must be true or false"));
    return std::string(v.get<bool>() ? "true" : "false");
  }
  if (propertyType == "select") {
    if (v.is_string()) {
      for (const auto& o : options) {
        // Only the id is matched, never the name. A value that is not a string falls through to
        // the same message as an unknown id.
        if (o.ID == v.get_ref<const std::string&>()) return jsonString(o.ID);
      }
    }
    return Fail(Errorf("value must be one of the option ids: {}", optionsHint(options)));
  }
  if (propertyType == "multi_select") {
    const std::string hint = optionsHint(options);
    if (!v.is_array() || v.empty()) {
      return Fail(Errorf("value must be a non-empty array of option ids: {}", hint));
    }
    std::vector<std::pair<size_t, std::string>> picked;  // (option position, id)
    for (const json& e : v) {
      if (!e.is_string()) return Fail(Errorf("value must be a non-empty array of option ids: {}", hint));
      const std::string& id = e.get_ref<const std::string&>();
      auto at = std::find_if(options.begin(), options.end(), [&](const propertyOption& o) { return o.ID == id; });
      if (at == options.end()) return Fail(Errorf("unknown option id {}; valid option ids: {}", Quote(id), hint));
      if (std::none_of(picked.begin(), picked.end(), [&](const auto& p) { return p.second == id; })) {
        picked.emplace_back(static_cast<size_t>(at - options.begin()), id);
      }
    }
    // Puts the ids in configuration order, so the order of the input does not matter. With options
    // a, b, c the value ["c","a","c"] is picked as (2, c), (0, a) and comes out as ["a","c"].
    std::stable_sort(picked.begin(), picked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json out = json::array();
    for (auto& p : picked) out.push_back(std::move(p.second));
    return ToJSON(out);
  }
  if (propertyType == "actor") {
    if (!v.is_string()) {
      return Fail(Errorf("value must be an actor reference string like \"member:<uuid>\" (kinds: {})",
                         actorKindsText()));
    }
    auto ref = ParseActorRef(v.get_ref<const std::string&>());
    if (!ref) return Fail(ref.error());
    return jsonString(ref->String());
  }
  if (propertyType == "multi_actor") {
    if (!v.is_array()) {
      return Fail(Errorf("value must be an array of actor reference strings like \"member:<uuid>\" (kinds: {})",
                         actorKindsText()));
    }
    // An empty array is refused inside this call. Unlike multi_select, the order given by the user
    // is kept.
    auto refs = ParseActorRefList(std::vector<json>(v.begin(), v.end()));
    if (!refs) return Fail(refs.error());
    json out = json::array();
    for (const auto& r : *refs) out.push_back(r.String());
    return ToJSON(out);
  }
  // Reached only after the value has been decoded, so invalid JSON or null is reported before an
  // unknown type.
  return Fail(Errorf("unsupported property type {}", Quote(propertyType)));
}

}  // namespace kelm::cli
