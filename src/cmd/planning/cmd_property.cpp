// `kelm property`: the workspace's custom issue property definitions.

#include "cmd/planning/cmd_property.h"

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cli/output.h"
#include "cmd/answer.h"
#include "cmd/issue/cmd_issue.h"
#include "cmd/families.h"
#include "cmd/root.h"

namespace kelm::cmd {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// An option flag without a ":#" suffix gets this color. That holds on update too: restating an
// existing option as plain "Critical" sends "#6b7280" and not the color it has now, because only
// ids are carried over.
constexpr std::string_view kDefaultOptionColor = "#6b7280";

// type_name() is the JSON library's word for the kind of value, and it says "number" for integers
// and fractions alike. A usage_count of 1.5 therefore reads "is number, expected integer".
Error memberError(std::string_view member, const json& v, std::string_view want) {
  return Errorf("decode response: member {} is {}, expected {}", Quote(member), v.type_name(), want);
}

// Reads member key into out when present and not null.
Status readString(const json& obj, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  // Absent and null count the same, and neither touches out, so the caller's initial value stands.
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(memberError(key, *it, "string"));
  out = it->get<std::string>();
  return {};
}

// A null element becomes an option with three empty strings and keeps its place in the list. Any
// other non-object is reported under the name "options", since an element has no member name of
// its own.
Result<propertyOptionDTO> decodeOption(const json& j) {
  propertyOptionDTO o;
  if (j.is_null()) return o;
  if (!j.is_object()) return Fail(memberError("options", j, "object"));
  // The loop's element type is deduced from the first entry, which is why that one alone spells
  // out std::pair; the braced entries after it convert to the same type.
  for (auto [key, field] : {std::pair{"id", &o.id}, {"name", &o.name}, {"color", &o.color}}) {
    if (auto st = readString(j, key, *field); !st) return Fail(st.error());
  }
  return o;
}

}  // namespace

// Null gives a definition with all its default values. Members this function does not look for are
// ignored, so the service may add new ones. The first bad member ends the decoding, with the
// string members checked before position, archived, usage_count and config.
Result<propertyDTO> decodePropertyDTO(const json& j) {
  propertyDTO p;
  if (j.is_null()) return p;
  if (!j.is_object()) return Fail(Errorf("decode response: property is {}, expected object", j.type_name()));
  for (auto [key, field] : {std::pair{"id", &p.id},
                            {"name", &p.name},
                            {"type", &p.type},
                            {"description", &p.description},
                            {"icon", &p.icon},
                            {"created_at", &p.created_at},
                            {"updated_at", &p.updated_at}}) {
    if (auto st = readString(j, key, *field); !st) return Fail(st.error());
  }
  if (auto it = j.find("position"); it != j.end() && !it->is_null()) {
    if (!it->is_number()) return Fail(memberError("position", *it, "number"));
    p.position = it->get<double>();
  }
  if (auto it = j.find("archived"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail(memberError("archived", *it, "boolean"));
    p.archived = it->get<bool>();
  }
  if (auto it = j.find("usage_count"); it != j.end() && !it->is_null()) {
    // The JSON library keeps a parsed non-negative integer as unsigned, so the upper bound must be
    // tested before the conversion to int64_t. Without it 9223372036854775808, one above
    // INT64_MAX, would turn negative instead of being refused. Fractions fail the first test, and
    // so does 3.0, which is parsed as floating point.
    const bool fits = it->is_number_integer() &&
                      (!it->is_number_unsigned() || it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX));
    if (!fits) return Fail(memberError("usage_count", *it, "integer"));
    p.usage_count = it->get<int64_t>();
  }
  if (auto it = j.find("config"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(memberError("config", *it, "object"));
    // Options stay nullopt when config or its options member is missing or null, whereas [] gives
    // a list that is present but empty. propertyJSON relies on the difference.
    if (auto o = it->find("options"); o != it->end() && !o->is_null()) {
      if (!o->is_array()) return Fail(memberError("options", *o, "array"));
      std::vector<propertyOptionDTO> options;
      for (const json& e : *o) {
        auto opt = decodeOption(e);
        if (!opt) return Fail(opt.error());
        options.push_back(std::move(*opt));
      }
      p.options = std::move(options);
    }
  }
  return p;
}

// Built as ordered_json because the plain json type sorts its keys, which would lose the member
// order that the output promises.
ordered_json propertyJSON(const propertyDTO& p) {
  // Stays null when the definition has no option list; a present but empty list prints as [].
  ordered_json options = nullptr;
  if (p.options) {
    options = ordered_json::array();
    for (const auto& o : *p.options) options.push_back({{"id", o.id}, {"name", o.name}, {"color", o.color}});
  }
  return {{"id", p.id},
          {"name", p.name},
          {"type", p.type},
          {"description", p.description},
          {"icon", p.icon},
          {"config", {{"options", options}}},
          {"position", p.position},
          {"archived", p.archived},
          {"usage_count", p.usage_count},
          {"created_at", p.created_at},
          {"updated_at", p.updated_at}};
}

// Keeps "no list" apart from "empty list": a null answer, a missing member and a null member all
// give nullopt, while [] gives an empty vector. One bad element fails the whole list, so callers
// never see a partial catalog.
Result<std::optional<std::vector<propertyDTO>>> decodePropertyList(const json& answer) {
  if (answer.is_null()) return std::optional<std::vector<propertyDTO>>{};
  if (!answer.is_object()) return Fail(Errorf("decode response: answer is {}, expected object", answer.type_name()));
  auto it = answer.find("properties");
  if (it == answer.end() || it->is_null()) return std::optional<std::vector<propertyDTO>>{};
  if (!it->is_array()) return Fail(memberError("properties", *it, "array"));
  std::vector<propertyDTO> out;
  for (const json& e : *it) {
    auto p = decodePropertyDTO(e);
    if (!p) return Fail(p.error());
    out.push_back(std::move(*p));
  }
  return std::optional<std::vector<propertyDTO>>(std::move(out));
}

Result<std::vector<propertyDTO>> fetchProperties(const Context& ctx, cli::APIClient& client) {
  json answer;
  // Archived definitions are asked for so that get, update and unarchive can find them by name.
  // Callers that must not use an archived one have to test the flag themselves.
  if (auto st = client.GetJSON(ctx, "/api/properties?include_archived=true", &answer, cli::AnswerShape::object); !st) {
    return Fail(Wrap(st.error(), "list properties"));
  }
  auto list = decodePropertyList(answer);
  if (!list) return Fail(Wrap(list.error(), "list properties"));
  // The difference between no list and an empty one is dropped here; a lookup in either simply
  // finds nothing.
  return list->value_or(std::vector<propertyDTO>{});
}

// Ids are tried over the whole catalog before any name. With "p-2" as the name of the first entry
// and the id of the second, the ref "p-2" gives the second. A single pass testing both would give
// the first.
Result<const propertyDTO*> resolvePropertyRef(const std::vector<propertyDTO>& catalog, std::string_view ref) {
  for (const auto& p : catalog) {
    if (p.id == ref) return &p;
  }
  // Only the ref is trimmed. A catalog name is lower-cased but keeps its blanks, so " Padded " is
  // not found by "padded" and can be reached only through its id.
  std::string want = ToLower(TrimSpace(ref));
  for (const auto& p : catalog) {
    if (ToLower(p.name) == want) return &p;
  }
  // Archived definitions are named here too when the caller's catalog holds them.
  std::string names;
  for (const auto& p : catalog) {
    if (!names.empty()) names += ", ";
    names += p.name;
  }
  return Fail(Errorf("property {} not found; available: {}", Quote(ref), names));
}

std::vector<json> parseOptionFlags(const std::vector<std::string>& flags,
                                   const std::vector<propertyOptionDTO>& existing) {
  std::map<std::string, std::string> ids;
  // Assigning through [] lets a later option overwrite an earlier one whose name differs only in
  // letter case: o-1 "Critical" followed by o-2 "CRITICAL" leaves o-2 under "critical".
  for (const auto& o : existing) ids[ToLower(o.name)] = o.id;
  std::vector<json> out;
  for (const std::string& text : flags) {
    std::string name = text;
    std::string color(kDefaultOptionColor);
    // Searching from the end lets a name contain ":#" itself: "A:#x:#y" is cut at index 4 into
    // "A:#x" and "#y". A marker at index 0 would leave no name, so ":#ef4444" is kept whole as a
    // name with the default color.
    if (size_t at = text.rfind(":#"); at != std::string::npos && at > 0) {
      name = text.substr(0, at);
      // Skips the colon only, so the color keeps its "#".
      color = text.substr(at + 1);
    }
    // Trimmed after the cut, so blanks before the suffix go as well: "  Spaced  :#fff" gives
    // "Spaced". The color is not trimmed.
    name = std::string(TrimSpace(name));
    json entry = {{"name", name}, {"color", color}};
    // The entry carries the name as typed, even when it matched in another letter case, so
    // "critical" can respell "Critical" while keeping its id.
    if (auto it = ids.find(ToLower(name)); it != ids.end()) entry["id"] = it->second;
    out.push_back(std::move(entry));
  }
  return out;
}

// Only option names are shown; their ids and colors appear in JSON output alone. A definition
// without a list and one with an empty list both get a blank cell.
void printPropertyTable(std::ostream& w, const std::vector<propertyDTO>& properties) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& p : properties) {
    std::string options;
    if (p.options) {
      for (const auto& o : *p.options) {
        if (!options.empty()) options += ", ";
        options += o.name;
      }
    }
    rows.push_back({p.id, p.icon, p.name, p.type, options, std::to_string(p.usage_count), p.archived ? "yes" : ""});
  }
  cli::PrintTable(w, {"ID", "ICON", "NAME", "TYPE", "OPTIONS", "USED", "ARCHIVED"}, rows);
}

// ---- the commands ----

namespace {

constexpr const char* kCreateLong =
    "Create a property definition. Types: text, number, select, multi_select,\n"
    "date, checkbox, url, actor, multi_actor. Select types take repeatable --option\n"
    "flags:\n"
    "  kelm property create --name Severity --type select \\\n"
    "      --option \"Critical:#ef4444\" --option \"Major:#f59e0b\" --option \"Minor:#6b7280\"\n"
    "The \":#rrggbb\" color suffix is optional.\n"
    "\n"
    "The actor types hold workspace members; they take no options:\n"
    "  kelm property create --name Reviewer --type actor";
constexpr const char* kPropertyUpdateLong =
    "Update a property definition. --option flags REPLACE the full option list;\n"
    "existing options are matched by name so their ids (and issue values) survive.";

// The definition an answer holds, decoded under the command's prefix.
Result<propertyDTO> answerDTO(const json& answer, std::string_view what) {
  auto p = decodePropertyDTO(answer);
  if (!p) return Fail(Wrap(p.error(), what));
  return p;
}

// The catalog and the definition the argument names.
Result<propertyDTO> findProperty(issueRequest& r, const std::string& ref) {
  auto catalog = fetchProperties(r.ctx, r.client);
  // Passed on without another prefix, because fetchProperties has already added "list properties".
  // A failed fetch during get or update is therefore reported under that name.
  if (!catalog) return Fail(catalog.error());
  auto p = resolvePropertyRef(*catalog, ref);
  if (!p) return Fail(p.error());
  // Returned as a copy: the pointer leads into catalog, which is destroyed when this function
  // returns.
  return **p;
}

// Sends its own request instead of calling fetchProperties, because here archived definitions are
// opt-in and the JSON output must tell a missing list from an empty one.
Error runPropertyList(cli::Command& cmd, const std::vector<std::string>&) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  std::string path = "/api/properties";
  if (cmd.Flags().GetBool("include-archived").value_or(false)) path += "?include_archived=true";
  json answer;
  if (auto st = r.client.GetJSON(r.ctx, path, &answer,
                                 cli::AnswerShape::object); !st) return Wrap(st.error(), "list properties");
  auto list = decodePropertyList(answer);
  if (!list) return Wrap(list.error(), "list properties");
  if (outputFlag(cmd) == "json") {
    // No list at all prints null and an empty list prints []. The table form treats both as having
    // no rows.
    if (!*list) return printJSONTo(cmd, ordered_json(nullptr));
    ordered_json out = ordered_json::array();
    for (const auto& p : **list) out.push_back(propertyJSON(p));
    return printJSONTo(cmd, out);
  }
  printPropertyTable(cmd.OutOrStdout(), list->value_or(std::vector<propertyDTO>{}));
  return {};
}

Error runPropertyGet(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  // args[0] is read without a check; AttachProperty sets exactArgs(1) on the command, which
  // guarantees it.
  auto p = findProperty(**req, args[0]);
  if (!p) return p.error();
  if (outputFlag(cmd) == "json") return printJSONTo(cmd, propertyJSON(*p));
  printPropertyTable(cmd.OutOrStdout(), {*p});
  return {};
}

// Prints a changed definition: JSON, or the confirmation and its table row.
Error printChanged(cli::Command& cmd, const propertyDTO& p, std::string_view verb, bool table) {
  // Callers pass the definition decoded from the service's answer, not the one looked up
  // beforehand, so after a rename the message shows the name the answer carries.
  if (outputFlag(cmd) == "json") return printJSONTo(cmd, propertyJSON(p));
  cli::Printf(cmd.OutOrStdout(), "Property {} {}.\n", Quote(p.name), verb);
  if (table) printPropertyTable(cmd.OutOrStdout(), {p});
  return {};
}

Error runPropertyCreate(cli::Command& cmd, const std::vector<std::string>&) {
  cli::FlagSet& fl = cmd.Flags();
  std::string name = fl.GetString("name").value_or("");
  std::string type = fl.GetString("type").value_or("");
  // Both checks come before startRequest, so a missing flag is reported without contacting the
  // service.
  if (name.empty()) return Errorf("--name is required");
  if (type.empty()) return Errorf("--type is required");
  // Description and icon are sent even when empty, unlike in update, where a member is present
  // only if its flag was given.
  json body = {{"name", name},
               {"type", type},
               {"description", fl.GetString("description").value_or("")},
               {"icon", fl.GetString("icon").value_or("")}};
  std::vector<std::string> options = fl.GetStringArray("option").value_or(std::vector<std::string>{});
  // Without --option the body has no config member. The existing list is empty because a new
  // definition has no options yet, so no entry gets an id.
  if (!options.empty()) body["config"] = {{"options", parseOptionFlags(options, {})}};

  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  json answer;
  if (auto st = r.client.PostJSON(r.ctx, "/api/properties", body, &answer, cli::AnswerShape::object); !st) {
    return Wrap(st.error(), "create property");
  }
  auto p = answerDTO(answer, "create property");
  if (!p) return p.error();
  return printChanged(cmd, *p, "created", true);
}

Error runPropertyUpdate(cli::Command& cmd, const std::vector<std::string>& args) {
  auto req = startRequest(cmd);
  if (!req) return req.error();
  issueRequest& r = **req;
  // Fetched first because the request path needs the id, and the option entries need the ids of
  // the current options.
  auto current = findProperty(r, args[0]);
  if (!current) return current.error();
  cli::FlagSet& fl = cmd.Flags();
  json body = json::object();
  for (const char* flag : {"name", "description", "icon"}) {
    // Changed tells a flag given as empty from one not given: --icon "" puts "icon": "" in the
    // body, while leaving the flag out keeps the member out.
    if (fl.Changed(flag)) body[flag] = fl.GetString(flag).value_or("");
  }
  // The list sent is the whole new list, so options that no flag names are left out of it. A
  // renamed option matches nothing in the current list and goes out without an id.
  if (fl.Changed("option")) {
    body["config"] = {{"options", parseOptionFlags(fl.GetStringArray("option").value_or(std::vector<std::string>{}),
                                                   current->options.value_or(std::vector<propertyOptionDTO>{}))}};
  }
  // Tested only after the lookup, so an unknown property is reported ahead of a missing flag.
  if (body.empty()) return Errorf("nothing to update; pass --name, --description, --icon, or --option");
  json answer;
  // The path uses the id found in the catalog, since the argument may have been a name; escaping
  // keeps the id a single path segment.
  if (auto st = r.client.PatchJSON(r.ctx, "/api/properties/" + PathEscape(current->id), body, &answer,
                                   cli::AnswerShape::object); !st) {
    return Wrap(st.error(), "update property");
  }
  auto p = answerDTO(answer, "update property");
  if (!p) return p.error();
  return printChanged(cmd, *p, "updated", true);
}

// Builds the run function for both commands. The flag is captured by value because the function
// object outlives this call inside the command. The current archived state is not tested, so
// archiving an archived definition still sends the request.
cli::RunFunc makePropertyArchiveRun(bool archived) {
  return [archived](cli::Command& cmd, const std::vector<std::string>& args) -> Error {
    const char* what = archived ? "archive property" : "unarchive property";
    auto req = startRequest(cmd);
    if (!req) return req.error();
    issueRequest& r = **req;
    auto current = findProperty(r, args[0]);
    if (!current) return current.error();
    json answer;
    if (auto st = r.client.PatchJSON(r.ctx, "/api/properties/" + PathEscape(current->id),
                                     json{{"archived", archived}}, &answer, cli::AnswerShape::object);
        !st) {
      return Wrap(st.error(), what);
    }
    auto p = answerDTO(answer, what);
    if (!p) return p.error();
    // The last argument leaves out the table row, so text output is the confirmation line alone;
    // JSON output still prints the full definition.
    return printChanged(cmd, *p, archived ? "archived" : "restored", false);
  };
}

}  // namespace

void AttachProperty(cli::Command& root) {
  cli::Command* group = root.Child("property");
  // Reuses a "property" group that is already on root, so its subcommands join that group and no
  // second one is added.
  if (!group) group = &root.Add("property", "Manage workspace custom issue properties");
  const char* output = "Output format: table or json";

  cli::Command& list = group->Add("list", "List property definitions");
  list.args = exactArgs(0);
  list.run = runPropertyList;
  list.Flags().String("output", "", "table", output);
  list.Flags().Bool("include-archived", "", false, "Include archived properties");

  cli::Command& get = group->Add("get <id-or-name>", "Show one property definition");
  get.args = exactArgs(1);
  get.run = runPropertyGet;
  // The default here is json, while the other subcommands default to table.
  get.Flags().String("output", "", "json", output);

  cli::Command& create = group->Add("create", "Create a property definition (workspace owner/admin only)");
  create.long_desc = kCreateLong;
  create.args = exactArgs(0);
  create.run = runPropertyCreate;
  cli::FlagSet& cf = create.Flags();
  cf.String("output", "", "table", output);
  cf.String("name", "", "", "Property name (required)");
  cf.String("type", "", "",
            "Property type: text, number, select, multi_select, date, checkbox, url, actor, multi_actor (required)");
  cf.String("description", "", "", "Property description");
  cf.String("icon", "", "", "Property icon key from the Web picker (for example, flag, tag, or shield)");
  cf.StringArray("option", "", {}, "Select option as \"Name\" or \"Name:#rrggbb\" (repeatable; select types only)");

  cli::Command& update = group->Add("update <id-or-name>", "Update a property definition (owner/admin only; type is immutable)");
  update.long_desc = kPropertyUpdateLong;
  update.args = exactArgs(1);
  update.run = runPropertyUpdate;
  // There is no --type flag here, as a definition's type cannot change after it is created.
  cli::FlagSet& uf = update.Flags();
  uf.String("output", "", "table", output);
  uf.String("name", "", "", "New property name");
  uf.String("description", "", "", "New property description");
  uf.String("icon", "", "", "New property icon key from the Web picker; pass an empty value to clear");
  // The empty default never reaches the service, because runPropertyUpdate asks Changed before it
  // reads the value.
  uf.StringArray("option", "", {}, "Replacement option list as \"Name\" or \"Name:#rrggbb\" (repeatable)");

  cli::Command& archive =
      group->Add("archive <id-or-name>", "Archive a property definition (hidden from pickers; values preserved)");
  archive.args = exactArgs(1);
  archive.run = makePropertyArchiveRun(true);
  archive.Flags().String("output", "", "table", output);

  cli::Command& unarchive = group->Add("unarchive <id-or-name>", "Restore an archived property definition");
  unarchive.args = exactArgs(1);
  unarchive.run = makePropertyArchiveRun(false);
  unarchive.Flags().String("output", "", "table", output);
}

}  // namespace kelm::cmd
