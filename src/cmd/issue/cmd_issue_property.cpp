/*
 * Converts property values both ways: command-line text becomes the JSON text for a definition's
 * type, and an issue's map of definition id to value becomes display rows. The catalog of
 * definitions steers both directions, since it supplies the type, the options and the row order.
 * Writing resolves a definition by name or id, encodes the text and then sends or validates it;
 * reading takes the map, loads member names when an actor value needs them and builds the rows.
 * One memberDirectory is handed through a run, so encoding a value and printing the answer share a
 * single member list.
 */
#include "cmd/issue/cmd_issue_property.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "cli/input/assignee.h"
#include "cli/input/id_resolve.h"
#include "cli/output.h"
#include "cli/input/property_value.h"
#include "cmd/issue/cmd_issue.h"
#include "cmd/issue/cmd_issue_metadata.h"

namespace kelm::cmd {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The text goes through a json string so that the serializer does the escaping. The result is a
// whole JSON text with its quotes, ready to splice into a request body.
std::string jsonQuoted(std::string_view s) { return ToJSON(json(std::string(s))); }

// Feeds the "valid options" part of error messages, in definition order; a definition without
// options gives an empty text.
std::string optionNames(const propertyDTO& def) {
  std::string out;
  if (def.options) {
    for (const auto& o : *def.options) {
      if (!out.empty()) out += ", ";
      out += o.name;
    }
  }
  return out;
}

// Parts of a comma-separated list, trimmed, blanks skipped.
std::vector<std::string> listParts(std::string_view value) {
  std::vector<std::string> out;
  size_t start = 0;
  // The last part has no comma behind it, so the exit test comes after the append. For "iOS,
  // ,Android" the parts start at 0, 4 and 6, and the middle one trims to nothing. A trailing comma
  // leaves start equal to the length, which substr accepts as an empty part.
  for (;;) {
    size_t comma = value.find(',', start);
    std::string_view part = TrimSpace(value.substr(start, comma == std::string_view::npos ? value.npos : comma - start));
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// The configuration the validator reads: {"options": [{id, name, color}]}.
Result<std::string> configJSON(const propertyDTO& def) {
  json options = json::array();
  if (def.options) {
    for (const auto& o : *def.options) options.push_back({{"id", o.id}, {"name", o.name}, {"color", o.color}});
  }
  json config = json::object();
  // Without options the text is {} and has no "options" member at all, not an empty array.
  if (!options.empty()) config["options"] = std::move(options);
  return MarshalJSON(config);
}

}  // namespace

Result<const std::vector<json>*> memberDirectory::load(const Context& ctx, cli::APIClient& client) {
  // The flag is tested, not the vector, so a workspace that answers with no members still counts
  // as loaded. The pointer refers into this directory and must not outlive it.
  if (loaded_) return &members_;
  if (client.WorkspaceID.empty()) {
    return Fail(Errorf("workspace ID is required to resolve members; use --workspace-id or set KELM_WORKSPACE_ID"));
  }
  json answer;
  if (auto st = cli::getAssigneeJSON(ctx, client, "/api/workspaces/" + PathEscape(client.WorkspaceID) + "/members",
                                     &answer);
      !st) {
    return Fail(Wrap(st.error(), "list members"));
  }
  auto members = cli::decodeObjectList(answer, "members");
  if (!members) return Fail(Wrap(members.error(), "list members"));
  members_ = std::move(*members);
  // Set last, after both the request and the decoding have succeeded; set earlier, a failure would
  // make later calls return an empty list as if it were the answer.
  loaded_ = true;
  return &members_;
}

Result<std::string> resolveActorPropertyRef(const Context& ctx, cli::APIClient& client, memberDirectory& dir,
                                            std::string_view text) {
  std::string_view ref = TrimSpace(text);
  if (ref.empty()) return Fail(Errorf("actor value cannot be empty"));
  // The part before the first colon must be exactly "member". Any other text with a colon, such as
  // "agent:<uuid>", goes on to the matcher as a whole and is looked up like a name.
  if (size_t colon = ref.find(':'); colon != std::string_view::npos && ref.substr(0, colon) == "member") {
    auto id = UUID::Parse(TrimSpace(ref.substr(colon + 1)));
    if (!id) return Fail(Errorf("actor id in {} must be a UUID", Quote(ref)));
    // The id is printed from its parsed form, so 5E1F... goes out as 5e1f... and equals the key
    // that the name table uses. Whether such a member exists is not checked here, which is what
    // spares the request.
    return "member:" + id->String();
  }
  auto members = dir.load(ctx, client);
  if (!members) return Fail(Wrap(members.error(), "failed to resolve assignee"));
  cli::assigneeKinds kinds;
  // The candidates are built from the member list and the member kind is switched on to fit, so
  // the result can take the fixed "member:" prefix.
  kinds.Member = true;
  auto match = cli::matchAssignee(ref, kinds, cli::memberCandidates(**members));
  if (!match) return Fail(match.error());
  return "member:" + match->ID;
}

Result<std::string> resolveSelectOptionRef(std::string_view text, const propertyDTO& def) {
  std::string_view ref = TrimSpace(text);
  if (def.options) {
    // The first option that fits by either id or name wins, in definition order. Ids compare
    // exactly while names ignore case, so "cRITICAL" finds Critical and returns its id.
    for (const auto& o : *def.options) {
      if (o.id == ref || EqualFold(o.name, ref)) return o.id;
    }
  }
  return Fail(Errorf("option {} not found on property {}; valid options: {}", Quote(ref), Quote(def.name),
                     optionNames(def)));
}

// Picks a branch by the definition's type and returns JSON text instead of a json value, so that a
// number can keep the spelling the user typed. List types resolve their parts one after another,
// and the first part that fails ends the whole value; a partial list is never returned.
Result<std::string> encodeIssuePropertyValue(const Context& ctx, cli::APIClient& client, memberDirectory& dir,
                                             std::string_view value, const propertyDTO& def) {
  const std::string& type = def.type;
  if (type == "actor") {
    auto ref = resolveActorPropertyRef(ctx, client, dir, value);
    if (!ref) return Fail(ref.error());
    return jsonQuoted(*ref);
  }
  if (type == "multi_actor") {
    auto parts = listParts(value);
    // An input of nothing but commas and blanks ends here, before any member list is requested.
    if (parts.empty()) return Fail(Errorf("--value must list at least one member"));
    json out = json::array();
    for (const auto& p : parts) {
      auto ref = resolveActorPropertyRef(ctx, client, dir, p);
      if (!ref) return Fail(ref.error());
      out.push_back(*ref);
    }
    return ToJSON(out);
  }
  if (type == "select") {
    auto id = resolveSelectOptionRef(value, def);
    if (!id) return Fail(id.error());
    return jsonQuoted(*id);
  }
  if (type == "multi_select") {
    auto parts = listParts(value);
    if (parts.empty()) return Fail(Errorf("--value must list at least one option; valid options: {}", optionNames(def)));
    // Repeats are kept: "iOS,ios" becomes the same id twice. On the create path the validator's
    // canonical text then replaces this one.
    json out = json::array();
    for (const auto& p : parts) {
      auto id = resolveSelectOptionRef(p, def);
      if (!id) return Fail(id.error());
      out.push_back(*id);
    }
    return ToJSON(out);
  }
  if (type == "number") {
    // The parsed number is thrown away and serves just as a check. Returning the text keeps "3.50"
    // and long integers digit for digit, while "1e400", which no double can hold, is refused.
    if (!ParseFloat64(value)) return Fail(Errorf("value {} is not a valid number", Quote(value)));
    return std::string(value);
  }
  if (type == "checkbox") {
    // Compared without trimming or case folding, so "True" and " true" are both refused.
    if (value == "true" || value == "false") return std::string(value);
    return Fail(Errorf("value {} is not a valid bool (expected true or false)", Quote(value)));
  }
  // Date, text, url and any type not named above end here as a JSON string, with spaces kept. An
  // empty value is legal at this point and becomes a pair of quotes.
  return jsonQuoted(value);
}

// Works through the entries in order and stops at the first failure, so the caller gets either the
// complete map or an error. The catalog is fetched even for an empty list of entries, and the one
// directory below lets several actor entries share a member request.
Result<std::map<std::string, std::string>> buildIssueCreateProperties(const Context& ctx, cli::APIClient& client,
                                                                      const std::vector<std::string>& entries) {
  auto catalog = fetchProperties(ctx, client);
  if (!catalog) return Fail(catalog.error());
  memberDirectory dir;
  std::map<std::string, std::string> out;
  for (const std::string& entry : entries) {
    // The first "=" splits the entry, so a value may contain more of them: "Note=a=b" sets Note to
    // "a=b".
    size_t eq = entry.find('=');
    std::string key(eq == std::string::npos ? std::string_view() : TrimSpace(std::string_view(entry).substr(0, eq)));
    if (eq == std::string::npos || key.empty()) {
      return Fail(Errorf("--property {} must be in \"Name=Value\" form", Quote(entry)));
    }
    // "Score>=5" splits into the key "Score>" and the value "5", and the trailing ">" gives the
    // filter form away. The test runs before the catalog lookup, so a property really named
    // "Score>" is refused by name too and has to be given by id.
    if (char last = key.back(); last == '<' || last == '>' || last == '!') {
      return Fail(Errorf("--property {}: filter comparison operators are not valid when creating an issue; use a "
                         "property UUID if its name ends with that character",
                         Quote(entry)));
    }
    std::string_view raw = std::string_view(entry).substr(eq + 1);
    // Used for the two tests below and nothing else. The untrimmed text is what gets encoded, so
    // "Note= a " keeps both of its spaces.
    std::string_view trimmed = TrimSpace(raw);
    if (trimmed.empty()) return Fail(Errorf("--property {}: value cannot be empty", key));
    if (trimmed == "__none__") {
      return Fail(Errorf("--property {}: {} is a list-filter value and cannot unset a property during create", key,
                         "__none__"));
    }
    auto found = resolvePropertyRef(*catalog, key);
    if (!found) return Fail(found.error());
    const propertyDTO& def = **found;
    if (def.archived) return Fail(Errorf("property {} is archived and cannot receive new values", Quote(def.name)));
    // Compared by definition id, so naming a property once by name and once by id counts as a
    // repeat: "Severity=Critical" together with "p-sev=Minor" fails.
    if (out.contains(def.id)) return Fail(Errorf("property {} was provided more than once", Quote(def.name)));
    auto encoded = encodeIssuePropertyValue(ctx, client, dir, raw, def);
    if (!encoded) return Fail(Wrapf(encoded.error(), "--property {}", key));
    auto config = configJSON(def);
    if (!config) return Fail(Wrapf(config.error(), "encode property {} config", Quote(def.name)));
    // The validator's text is stored, not the encoder's. It may be spelled differently: an encoded
    // 1e3 comes back as 1000, and a repeated option id comes back once.
    auto canonical = cli::ValidateValue(def.type, *config, *encoded);
    if (!canonical) return Fail(Wrapf(canonical.error(), "--property {}", key));
    out[def.id] = std::move(*canonical);
  }
  return out;
}

std::optional<std::vector<std::string>> issuePropertyDisplayValues(const json& value, const memberNameTable* names,
                                                                   const propertyDTO& def) {
  // nullopt means "not a list value", while an empty array gives an engaged but empty list. A list
  // type whose stored value is not an array also takes the nullopt path.
  if ((def.type != "multi_select" && def.type != "multi_actor") || !value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json& e : value) {
    // An element that is no string is still formatted and kept, so the result has one text for
    // each stored element.
    if (!e.is_string()) {
      out.push_back(formatMetadataValue(e));
      continue;
    }
    std::string s = e.get<std::string>();
    // When no option or member fits, s keeps the stored id, so a value whose option has left the
    // definition still shows up.
    if (def.type == "multi_select" && def.options) {
      for (const auto& o : *def.options) {
        if (o.id == s) {
          s = o.name;
          break;
        }
      }
    } else if (def.type == "multi_actor" && names) {
      if (auto it = names->find(s); it != names->end()) s = it->second;
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::string formatIssuePropertyValue(const json& value, const memberNameTable* names, const propertyDTO& def) {
  // List values are settled first; an empty array is engaged and gives an empty text instead of
  // falling through to the rules below.
  if (auto list = issuePropertyDisplayValues(value, names, def)) {
    std::string out;
    for (const auto& s : *list) {
      if (!out.empty()) out += ", ";
      out += s;
    }
    return out;
  }
  // Each typed case also asks for the matching JSON kind. A select that holds a number, say,
  // passes them all and ends in formatMetadataValue.
  if (def.type == "select" && value.is_string()) {
    if (def.options) {
      for (const auto& o : *def.options) {
        if (o.id == value.get_ref<const std::string&>()) return o.name;
      }
    }
    return value.get<std::string>();
  }
  if (def.type == "checkbox" && value.is_boolean()) return value.get<bool>() ? "\u2713" : "\u2717";
  if (def.type == "actor" && value.is_string()) {
    if (names) {
      if (auto it = names->find(value.get<std::string>()); it != names->end()) return it->second;
    }
    return value.get<std::string>();
  }
  return formatMetadataValue(value);
}

Result<std::optional<memberNameTable>> fetchActorPropertyNames(const Context& ctx, cli::APIClient& client,
                                                               memberDirectory& dir,
                                                               const std::vector<propertyDTO>& catalog,
                                                               const std::vector<const json*>& bags) {
  // Looks for an actor value before asking for members, since a run without one has no use for the
  // list. Null pointers and bags that are not objects count as holding nothing.
  bool needed = false;
  for (const auto& def : catalog) {
    if (def.type != "actor" && def.type != "multi_actor") continue;
    for (const json* bag : bags) {
      if (bag && bag->is_object() && bag->contains(def.id)) needed = true;
    }
  }
  // A successful answer without a table, which callers must tell apart from a failed lookup.
  if (!needed || client.WorkspaceID.empty()) return std::optional<memberNameTable>{};
  auto members = dir.load(ctx, client);
  if (!members) return Fail(members.error());
  memberNameTable names;
  for (const json& m : **members) {
    std::string id = cli::strVal(m, "user_id");
    // Stored actor values carry the "member:" prefix, so the keys do too and the formatters can
    // look up the stored string as it is. Members without an id are skipped, because a bare
    // "member:" key would match nothing useful.
    if (!id.empty()) names["member:" + id] = cli::strVal(m, "name");
  }
  return std::optional<memberNameTable>(std::move(names));
}

ordered_json rowJSON(const issuePropertyValueRow& row) {
  // Insertion order is the printed order. The row's value is a plain json, so it is carried over
  // to the ordered type through its text.
  ordered_json out = {{"property_id", row.property_id},
                      {"name", row.name},
                      {"type", row.type},
                      {"value", ordered_json::parse(ToJSON(row.value))},
                      {"display", row.display}};
  if (!row.display_values.empty()) out["display_values"] = row.display_values;
  if (row.archived) out["archived"] = true;
  return out;
}

std::vector<issuePropertyValueRow> buildIssuePropertyRows(const std::vector<propertyDTO>& catalog, const json& bag,
                                                          const memberNameTable* names) {
  std::vector<issuePropertyValueRow> rows;
  if (!bag.is_object()) return rows;
  // The catalog drives the loop, which gives catalog order and passes over ids that no definition
  // has. A caller that must report such ids has to look for them itself, as resolveIssueProperties
  // does.
  for (const auto& def : catalog) {
    auto it = bag.find(def.id);
    if (it == bag.end()) continue;
    issuePropertyValueRow row;
    row.property_id = def.id;
    row.name = def.name;
    row.type = def.type;
    row.value = *it;
    row.display = formatIssuePropertyValue(*it, names, def);
    // "Not a list" and "empty list" both become an empty vector here, and rowJSON leaves the
    // member out for either.
    row.display_values = issuePropertyDisplayValues(*it, names, def).value_or(std::vector<std::string>{});
    row.archived = def.archived;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Runs in three steps: check and copy the bag of every issue, load the catalog and member names
// once for them all, then swap each map for its rows. A wrongly shaped issue therefore fails
// before any request or change. An id missing from the catalog shows up in the last step, when
// earlier issues may already hold rows, so after an error the vector must not be taken as
// unchanged.
Status resolveIssueProperties(const Context& ctx, cli::APIClient& client, const std::vector<propertyDTO>* catalog,
                              memberDirectory& dir, std::vector<ordered_json>& issues) {
  // The bags as generic values, one per issue that has the member.
  std::vector<std::optional<json>> bags(issues.size());
  std::vector<const json*> nonEmpty;
  for (size_t i = 0; i < issues.size(); ++i) {
    const ordered_json& issue = issues[i];
    if (!issue.is_object()) {
      return Fail(Errorf("resolve properties: issue is {}, expected an object", issue.type_name()));
    }
    auto it = issue.find("properties");
    if (it == issue.end()) continue;
    if (!it->is_object()) {
      return Fail(Errorf("resolve properties: {}: properties is {}, expected an object",
                         cli::issueDisplayKey(json::parse(ToJSON(issue))), it->type_name()));
    }
    // The row and name helpers take the plain json type, so the bag is converted through its text.
    bags[i] = json::parse(ToJSON(*it));
  }
  // Pointers are collected in a second pass over a vector whose size is fixed, so they stay valid
  // through the name lookup.
  for (const auto& bag : bags) {
    if (bag && !bag->empty()) nonEmpty.push_back(&*bag);
  }
  std::vector<propertyDTO> fetched;
  if (!catalog) {
    // With nothing but empty bags no catalog is requested and the definition list stays empty. The
    // last loop still turns each empty map into an empty array, so the output shape does not
    // depend on the contents.
    if (!nonEmpty.empty()) {
      auto c = fetchProperties(ctx, client);
      if (!c) return Fail(c.error());
      fetched = std::move(*c);
    }
    catalog = &fetched;
  }
  auto names = fetchActorPropertyNames(ctx, client, dir, *catalog, nonEmpty);
  if (!names) return Fail(names.error());
  // Points into names, which must stay alive until the last rows are built.
  const memberNameTable* table = *names ? &**names : nullptr;

  std::set<std::string> known;
  for (const auto& def : *catalog) known.insert(def.id);
  for (size_t i = 0; i < issues.size(); ++i) {
    if (!bags[i]) continue;
    std::vector<std::string> missing;
    for (const auto& [id, value] : bags[i]->items()) {
      // Building rows would simply drop an unknown id, so the check has to come first for the
      // value not to vanish from the output.
      if (!known.contains(id)) missing.push_back(id);
    }
    if (!missing.empty()) {
      std::sort(missing.begin(), missing.end());
      std::string list;
      for (const auto& id : missing) list += (list.empty() ? "" : ", ") + id;
      return Fail(Errorf("resolve properties: {} has values for property definitions missing from the catalog ({}); "
                         "re-run to fetch a current catalog",
                         cli::issueDisplayKey(json::parse(ToJSON(issues[i]))), list));
    }
    ordered_json rows = ordered_json::array();
    for (const auto& row : buildIssuePropertyRows(*catalog, *bags[i], table)) rows.push_back(rowJSON(row));
    issues[i]["properties"] = std::move(rows);
  }
  return {};
}

// A null answer, a missing member and a null member all read as "no values" and give an empty
// object. Another JSON kind in either place is an error, so callers can rely on getting an object.
Result<json> fetchIssuePropertyBag(const Context& ctx, cli::APIClient& client, std::string_view issueID) {
  json issue;
  if (auto st = client.GetJSON(ctx, "/api/issues/" + PathEscape(issueID), &issue, cli::AnswerShape::object); !st) {
    return Fail(Wrap(st.error(), "get issue"));
  }
  if (!issue.is_object() && !issue.is_null()) return Fail(Wrap(shapeError("answer", issue, "object"), "get issue"));
  if (issue.is_null()) return json::object();
  auto it = issue.find("properties");
  if (it == issue.end() || it->is_null()) return json::object();
  if (!it->is_object()) return Fail(Wrap(shapeError("member \"properties\"", *it, "object"), "get issue"));
  return *it;
}

// Without rows the table still has its header line.
void printIssuePropertyRows(std::ostream& w, const std::vector<issuePropertyValueRow>& rows) {
  std::vector<std::vector<std::string>> cells;
  for (const auto& r : rows) cells.push_back({r.name, r.display, r.type});
  cli::PrintTable(w, {"NAME", "VALUE", "TYPE"}, cells);
}

// ---- the commands ----

namespace {

// These forms mirror the branches of encodeIssuePropertyValue, where date, text and url share the
// final string case; a change to those branches needs a matching change here.
constexpr const char* kPropertySetLong =
    "Set a custom property value. The property is addressed by --name\n"
    "(case-insensitive) or UUID. Value forms by type:\n"
    "  select        --value Staging            (option name or id)\n"
    "  multi_select  --value \"iOS,Android\"      (comma-separated option names or ids)\n"
    "  actor         --value Alder             (member name, email, or id)\n"
    "  multi_actor   --value \"Alder,Saffron\"   (comma-separated members)\n"
    "  checkbox      --value true|false\n"
    "  number        --value 3.5\n"
    "  date          --value 2026-07-13\n"
    "  text / url    --value \"any string\"";

Result<std::string> requiredName(cli::Command& cmd) {
  // A flag that was not given and one given as an empty text end in the same error.
  std::string name = cmd.Flags().GetString("name").value_or("");
  if (name.empty()) return Fail(Errorf("--name is required"));
  return name;
}

// Rows of a bag with member names when they can be had; a failed member
// lookup leaves actor values as stored.
Error printBag(cli::Command& cmd, issueRequest& r, memberDirectory& dir, const std::vector<propertyDTO>& catalog,
               const json& bag) {
  auto names = fetchActorPropertyNames(r.ctx, r.client, dir, catalog, {&bag});
  // A failed lookup and a lookup that found nothing to resolve both give a null table, and the
  // formatters then show the stored references. The pointer refers into names, so names has to
  // live as long as the rows are being built.
  const memberNameTable* table = names && *names ? &**names : nullptr;
  auto rows = buildIssuePropertyRows(catalog, bag, table);
  if (outputFlag(cmd) == "json") {
    // Starts as an array, so an issue without values prints [] and not null.
    ordered_json out = ordered_json::array();
    for (const auto& row : rows) out.push_back(rowJSON(row));
    if (auto st = cli::PrintJSON(cmd.OutOrStdout(), out); !st) return st.error();
    return {};
  }
  printIssuePropertyRows(cmd.OutOrStdout(), rows);
  return {};
}

Error runIssuePropertyList(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startIssueRequest(cmd, args[0]);
  if (!req) return req.error();
  issueRequest& r = **req;
  auto catalog = fetchProperties(r.ctx, r.client);
  if (!catalog) return catalog.error();
  auto bag = fetchIssuePropertyBag(r.ctx, r.client, r.issueID);
  if (!bag) return bag.error();
  memberDirectory dir;
  return printBag(cmd, r, dir, *catalog, *bag);
}

Error runIssuePropertySet(cli::Command& cmd, const std::vector<std::string>& args) {
  auto name = requiredName(cmd);
  if (!name) return name.error();
  cli::FlagSet& fl = cmd.Flags();
  // Asks whether the flag was given, not whether it is empty, because --value "" is a real value
  // for a text property.
  if (!fl.Changed("value")) return Errorf("--value is required");
  auto req = startIssueRequest(cmd, args[0]);
  if (!req) return req.error();
  issueRequest& r = **req;
  auto catalog = fetchProperties(r.ctx, r.client);
  if (!catalog) return catalog.error();
  auto def = resolvePropertyRef(*catalog, *name);
  if (!def) return def.error();
  // Passed on to printBag as well, so a member list loaded to resolve the value is used again to
  // show the names.
  memberDirectory dir;
  auto encoded = encodeIssuePropertyValue(r.ctx, r.client, dir, fl.GetString("value").value_or(""), **def);
  if (!encoded) return encoded.error();
  // A number text JSON does not take ("+1", ".5", "NaN") cannot go into the
  // body: refuse it before anything is sent.
  if (!json::accept(*encoded)) {
    return Wrap(Errorf("json: invalid value {} in request body", Quote(*encoded)), "set property");
  }
  json answer;
  std::string path = "/api/issues/" + PathEscape(r.issueID) + "/properties/" + PathEscape((*def)->id);
  // Spliced as checked: parsing it again would round a number the user typed
  // ("3.50", integers beyond 64 bits) before the server ever sees it.
  if (auto st = r.client.PutJSON(r.ctx, path, json{{"value", RawJSON(*encoded)}}, &answer,
                                 cli::AnswerShape::object); !st) {
    return Wrap(st.error(), "set property");
  }
  if (!answer.is_object() && !answer.is_null()) return Wrap(shapeError("answer", answer, "object"), "set property");
  // The table shows what the server answered, not what was sent. An answer that is null or lacks
  // the map prints as an issue without values.
  json bag = json::object();
  if (answer.is_object()) {
    if (auto it = answer.find("properties"); it != answer.end() && !it->is_null()) {
      if (!it->is_object()) return Wrap(shapeError("member \"properties\"", *it, "object"), "set property");
      bag = *it;
    }
  }
  return printBag(cmd, r, dir, *catalog, bag);
}

Error runIssuePropertyUnset(cli::Command& cmd, const std::vector<std::string>& args) {
  auto name = requiredName(cmd);
  if (!name) return name.error();
  auto req = startIssueRequest(cmd, args[0]);
  if (!req) return req.error();
  issueRequest& r = **req;
  auto catalog = fetchProperties(r.ctx, r.client);
  if (!catalog) return catalog.error();
  auto def = resolvePropertyRef(*catalog, *name);
  if (!def) return def.error();
  std::string path = "/api/issues/" + PathEscape(r.issueID) + "/properties/" + PathEscape((*def)->id);
  // The answer's body is not read; the message below takes the property name from the catalog
  // entry, so it shows the defined spelling even when --name was typed in another case.
  if (auto st = r.client.DeleteJSONResponse(r.ctx, path, nullptr,
                                            cli::AnswerShape::none); !st) return Wrap(st.error(), "unset property");
  if (outputFlag(cmd) == "json") {
    if (auto st = cli::PrintJSON(cmd.OutOrStdout(), json{{"deleted", true}}); !st) return st.error();
    return {};
  }
  cli::Printf(cmd.OutOrStdout(), "Property {} unset.\n", Quote((*def)->name));
  return {};
}

}  // namespace

// The flags marked as required are registered with empty defaults, and it is the run functions
// that insist on them. The list command takes neither --name nor --value.
void AttachIssueProperty(cli::Command& root) {
  const char* output = "Output format: table or json";
  const char* name = "Property name or UUID (required)";
  attachIssueCommand(root, "property list", runIssuePropertyList).Flags().String("output", "", "table", output);

  cli::Command& set = attachIssueCommand(root, "property set", runIssuePropertySet);
  set.long_desc = kPropertySetLong;
  set.Flags().String("output", "", "table", output);
  set.Flags().String("name", "", "", name);
  set.Flags().String("value", "", "", "Property value (required; see --help for per-type forms)");

  cli::Command& unset = attachIssueCommand(root, "property unset", runIssuePropertyUnset);
  unset.Flags().String("output", "", "table", output);
  unset.Flags().String("name", "", "", name);
}

}  // namespace kelm::cmd
