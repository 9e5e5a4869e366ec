/*
 * Turns an agent's JSON MCP configuration into the `{"mcp": ...}` text handed to OpenCode, and
 * answers a few questions about the model argument and what a runtime version supports.
 * translateMCPConfigForOpenCode does the central work: it splits the document into native "mcp"
 * entries and common "mcpServers" entries, rewrites the common ones into the native shape, and
 * passes both kinds through the same strict entry check. buildOpenCodeMCPConfigContent serialises
 * that result, while opencodeCheckMCPSupport runs the same translation only to learn whether any
 * server is left to refuse. The functions keep no mutable shared state, and the first bad entry
 * fails the whole configuration.
 */
#include "agent/backends/opencode/opencode_mcp.h"

#include <re2/re2.h>

#include "agent/version.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/json_record.h"
#include "base/strings.h"

namespace kelm::agent {

const char* const kOpenCodeV2MCPRefusal =
    "opencode: Kelm-managed MCP servers cannot be delivered to an OpenCode 2.x runtime yet. 2.x accepts MCP "
    "configuration only through a file in the task working directory, where the agent's own commits would capture "
    "the servers' credentials. To run this task: point the agent at an OpenCode 1.x runtime, or remove the MCP "
    "servers Tevalon supplies it \u2014 these can come from the agent's MCP configuration, workspace MCP servers bound "
    "to the agent, the workspace's integration tools, or an installed plugin's hook tools";

namespace {

// Holds literal braces, so it must be passed as an argument to a "{}" format and not used as the
// format string itself.
constexpr const char* kMissingType =
    "missing required field `type` (must be \"local\" or \"remote\", or use bare {\"enabled\": bool} to override an "
    "inherited server)";

// A member of a decoded object: the exact key, else one equal ignoring case,
// as a record field would take it.
const nlohmann::json* opencodeMember(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  // Reached only when the exact key is absent. Keys are visited in sorted order, so with both
  // "MCP" and "Mcp" present a lookup of "mcp" takes "MCP".
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (JSONNameEqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

// server[key] when it is a JSON text, else "".
std::string stringField(const nlohmann::json& server, std::string_view key) {
  auto it = server.find(std::string(key));
  return it != server.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Copies the value unchecked, even a null or a wrong type. Translated entries go through
// validateOpenCodeNativeMCPEntry afterwards, which is where a bad value is caught.
void copyIfPresent(const nlohmann::json& from, nlohmann::json& to, const char* key) {
  if (auto it = from.find(key); it != from.end()) to[key] = *it;
}

// An absent timeout passes; 0 and negative numbers fail.
Error positiveTimeout(const std::optional<int64_t>& timeout) {
  if (timeout && *timeout < 1) return Errorf("`timeout` must be a positive integer, got {}", *timeout);
  return {};
}

// The entry's checks, unprefixed.
kelm::Result<nlohmann::json> validateEntry(std::string_view raw) {
  const std::string_view trimmed = TrimSpace(raw);
  if (!trimmed.starts_with('{')) return Fail(Errorf("entry must be a JSON object"));

  // The first pass reads only `type`, non-strictly because the other fields are not listed here.
  // Its value then picks the record for the strict second pass.
  std::optional<std::string> typeRaw;
  if (auto st = DecodeJSONRecord(trimmed, "struct { Type json.RawMessage }", {{"type", JSONRawField{&typeRaw}}},
                                 /*strict=*/false);
      !st) {
    return Fail(Wrap(st.error(), "parse"));
  }
  std::string type;
  // A missing `type`, a null one and "" all leave the string empty and lead to the enabled-only
  // branch below. A number or an object is refused here, with its raw text in the message.
  if (typeRaw) {
    JSONReader r(*typeRaw);
    auto kind = r.Peek();
    if (kind && *kind == JSONReader::Kind::kString) {
      (void)r.String(type);
    } else if (!kind || *kind != JSONReader::Kind::kNull) {
      return Fail(Errorf("`type` must be a string, got {}", TrimSpace(*typeRaw)));
    }
  }

  // These receive decoded values for checking only; the returned entry comes from the separate
  // generic decode at the end.
  std::optional<std::string> typeField;
  std::optional<bool> enabled;
  std::optional<int64_t> timeout;
  if (type.empty()) {
    // Without a type, the only accepted form is an override such as {"enabled": false}. The
    // decoder's own error is dropped in favour of kMissingType, so {"command": ["x"]} is reported
    // as lacking `type`.
    auto st = DecodeJSONRecord(trimmed, "opencodeMCPEnabledOnly", {{"enabled", &enabled}}, /*strict=*/true);
    if (!st || !enabled) return Fail(Errorf("{}", kMissingType));
  } else if (type == "local") {
    std::optional<std::vector<std::string>> command;
    std::optional<std::map<std::string, std::string>> environment;
    if (auto st = DecodeJSONRecord(trimmed, "opencodeMCPLocal",
                                   {{"type", &typeField},
                                    {"command", &command},
                                    {"environment", &environment},
                                    {"enabled", &enabled},
                                    {"timeout", &timeout}},
                                   /*strict=*/true);
        !st) {
      return Fail(st.error());
    }
    // An absent command and an empty array get the same error.
    if (!command || command->empty()) return Fail(Errorf("local server missing required field `command`"));
    if (Error e = positiveTimeout(timeout)) return Fail(e);
  } else if (type == "remote") {
    std::optional<std::string> url;
    std::optional<std::map<std::string, std::string>> headers;
    // Kept as raw text because the value may be either `false` or an object, which a single typed
    // field could not hold.
    std::optional<std::string> oauth;
    if (auto st = DecodeJSONRecord(trimmed, "opencodeMCPRemote",
                                   {{"type", &typeField},
                                    {"url", &url},
                                    {"headers", &headers},
                                    {"oauth", JSONRawField{&oauth}},
                                    {"enabled", &enabled},
                                    {"timeout", &timeout}},
                                   /*strict=*/true);
        !st) {
      return Fail(st.error());
    }
    if (!url || url->empty()) return Fail(Errorf("remote server missing required field `url`"));
    if (Error e = positiveTimeout(timeout)) return Fail(e);
    if (oauth && !oauth->empty()) {
      if (auto st = validateOpenCodeOAuth(*oauth); !st) return Fail(Wrap(st.error(), "`oauth`"));
    }
  } else {
    return Fail(Errorf("invalid type {} (must be \"local\" or \"remote\")", Quote(type)));
  }

  // Handed over as written: whatever the user put in is what opencode sees.
  auto generic = DecodeJSON(trimmed);
  if (!generic) return Fail(Wrap(generic.error(), "parse"));
  if (!generic->is_object()) return Fail(Errorf("parse: json: cannot unmarshal into map[string]any"));
  return *generic;
}

// Blank text and a literal null count as empty. "{}" does not, but translating it gives no
// entries, so callers reach the same outcome.
bool emptyConfig(std::string_view mcpConfig) {
  std::string_view t = TrimSpace(mcpConfig);
  return t.empty() || t == "null";
}

}  // namespace

// Adds the server name to the bare messages of validateEntry. Native and translated entries both
// come through here, so their errors read alike.
kelm::Result<nlohmann::json> validateOpenCodeNativeMCPEntry(const std::string& name, std::string_view raw) {
  auto entry = validateEntry(raw);
  if (!entry) return Fail(Wrapf(entry.error(), "opencode mcp_config: server {}", Quote(name)));
  return entry;
}

// Accepts the literal `false` or an object with the fields below; `true` fails with the "must be
// an object" message. Errors carry no field name, because the entry check adds the `oauth` prefix.
Status validateOpenCodeOAuth(std::string_view raw) {
  const std::string_view t = TrimSpace(raw);
  if (t == "false") return {};
  if (!t.starts_with('{')) return Fail(Errorf("must be an object or `false`, got {}", t));
  std::optional<std::string> clientID, clientSecret, scope, redirectURI;
  std::optional<int64_t> callbackPort;
  if (auto st = DecodeJSONRecord(t, "opencodeMCPOAuth",
                                 {{"clientId", &clientID},
                                  {"clientSecret", &clientSecret},
                                  {"scope", &scope},
                                  {"callbackPort", &callbackPort},
                                  {"redirectUri", &redirectURI}},
                                 /*strict=*/true);
      !st) {
    return st;
  }
  if (callbackPort && (*callbackPort < 1 || *callbackPort > 65535)) {
    return Fail(Errorf("`callbackPort` must be in 1..65535, got {}", *callbackPort));
  }
  return {};
}

// A missing key gives an empty list, but a key that is present with null fails as a non-array.
kelm::Result<std::vector<std::string>> stringSliceField(const nlohmann::json& server, std::string_view key) {
  auto it = server.find(std::string(key));
  if (it == server.end()) return std::vector<std::string>{};
  if (!it->is_array()) return Fail(Errorf("{} must be an array", key));
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string()) return Fail(Errorf("{} must contain only strings", key));
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Builds the argument list from either spelling. An array is taken as the full command line and
// "args" is not read. A string is joined with "args": "npx" with ["-y", "pkg"] gives ["npx", "-y",
// "pkg"]. The string is not split at spaces. A missing command gives an empty list, which the
// caller reports.
kelm::Result<std::vector<std::string>> openCodeCommand(const nlohmann::json& server) {
  auto it = server.find("command");
  if (it == server.end()) return std::vector<std::string>{};
  if (it->is_array()) {
    std::vector<std::string> out;
    for (const auto& v : *it) {
      if (!v.is_string()) return Fail(Errorf("command array must contain only strings"));
      out.push_back(v.get<std::string>());
    }
    return out;
  }
  if (it->is_string()) {
    auto args = stringSliceField(server, "args");
    if (!args) return Fail(args.error());
    std::vector<std::string> out{it->get<std::string>()};
    out.insert(out.end(), args->begin(), args->end());
    return out;
  }
  return Fail(Errorf("command must be a string or string array"));
}

// Rewrites a common entry into the native shape: {"command": "npx", "args": ["-y"], "env": {"A":
// "1"}} becomes {"type": "local", "command": ["npx", "-y"], "environment": {"A": "1"}}. Keys it
// does not know are left out, so they never reach the strict check.
kelm::Result<nlohmann::json> translateMCPServerForOpenCode(const std::string& name, const nlohmann::json& server) {
  nlohmann::json entry = nlohmann::json::object();
  // A non-empty url decides for "remote" even when a command is also present. An empty or
  // non-string url falls through to the command.
  if (std::string url = stringField(server, "url"); !url.empty()) {
    entry["type"] = "remote";
    entry["url"] = url;
    // A non-boolean `enabled` is dropped silently, unlike headers, oauth and timeout, which are
    // copied as they are and can fail validation later.
    if (auto it = server.find("enabled"); it != server.end() && it->is_boolean()) entry["enabled"] = *it;
    copyIfPresent(server, entry, "headers");
    copyIfPresent(server, entry, "oauth");
    copyIfPresent(server, entry, "timeout");
    return entry;
  }
  auto command = openCodeCommand(server);
  if (!command) return Fail(Wrapf(command.error(), "server {}", Quote(name)));
  if (command->empty()) return Fail(Errorf("server {} has neither url nor command", Quote(name)));
  entry["type"] = "local";
  entry["command"] = *command;
  if (auto it = server.find("enabled"); it != server.end() && it->is_boolean()) entry["enabled"] = *it;
  // Presence alone decides: when both keys exist, "env" wins and "environment" is ignored.
  if (auto it = server.find("env"); it != server.end()) {
    entry["environment"] = *it;
  } else if (auto env = server.find("environment"); env != server.end()) {
    entry["environment"] = *env;
  }
  copyIfPresent(server, entry, "timeout");
  return entry;
}

kelm::Result<openCodeMCPEntries> validateOpenCodeNativeMCPMap(const std::map<std::string, std::string>& entries) {
  openCodeMCPEntries out;
  // The map is walked in name order, so with several bad entries the alphabetically first one is
  // reported.
  for (const auto& [name, raw] : entries) {
    auto entry = validateOpenCodeNativeMCPEntry(name, raw);
    if (!entry) return Fail(entry.error());
    out[name] = std::move(*entry);
  }
  return out;
}

kelm::Result<openCodeMCPEntries> translateMCPConfigForOpenCode(std::string_view mcpConfig) {
  auto parseError = [](const Error& e) { return Wrap(e, "opencode mcp_config: parse mcp_config"); };
  auto doc = DecodeJSON(mcpConfig);
  if (!doc) return Fail(parseError(doc.error()));
  // A top-level null means no servers, not an error.
  if (doc->is_null()) return openCodeMCPEntries{};
  if (!doc->is_object()) {
    return Fail(parseError(Errorf("json: cannot unmarshal {} into Go value of type struct", doc->type_name())));
  }

  // "mcp" entries are kept as text for their strict check.
  std::map<std::string, std::string> native;
  if (const nlohmann::json* mcp = opencodeMember(*doc, "mcp"); mcp && !mcp->is_null()) {
    if (!mcp->is_object()) {
      return Fail(parseError(Errorf("json: cannot unmarshal {} into Go struct field .mcp of type map[string]json.RawMessage",
                                    mcp->type_name())));
    }
    for (auto it = mcp->begin(); it != mcp->end(); ++it) native[it.key()] = ToJSON(*it);
  }
  std::map<std::string, nlohmann::json> servers;
  if (const nlohmann::json* common = opencodeMember(*doc, "mcpServers"); common && !common->is_null()) {
    if (!common->is_object()) {
      return Fail(parseError(Errorf(
          "json: cannot unmarshal {} into Go struct field .mcpServers of type map[string]map[string]any",
          common->type_name())));
    }
    for (auto it = common->begin(); it != common->end(); ++it) {
      if (!it->is_object() && !it->is_null()) {
        return Fail(parseError(Errorf(
            "json: cannot unmarshal {} into Go struct field .mcpServers of type map[string]any",
            it->type_name())));
      }
      // A null server is treated as an empty object. It then has no url and no command, so
      // translation rejects it with the "neither url nor command" error, which names the server.
      servers[it.key()] = it->is_null() ? nlohmann::json::object() : *it;
    }
  }

  if (servers.empty()) return validateOpenCodeNativeMCPMap(native);
  // Native entries are checked first, so their errors surface before those of common servers.
  auto out = validateOpenCodeNativeMCPMap(native);
  if (!out) return Fail(out.error());
  for (const auto& [name, server] : servers) {
    auto entry = translateMCPServerForOpenCode(name, server);
    if (!entry) return Fail(entry.error());
    // The translated entry goes back to text because the strict check works on text. This is what
    // catches values copied blindly, such as a timeout of 0.
    auto text = MarshalJSON(*entry);
    if (!text) {
      return Fail(Wrapf(text.error(), "opencode mcp_config: server {}: marshal translated entry", Quote(name)));
    }
    // The checked entry is stored under its name, replacing a native entry of the same name: a
    // server listed in both sections ends up with its "mcpServers" definition.
    auto valid = validateOpenCodeNativeMCPEntry(name, *text);
    if (!valid) return Fail(valid.error());
    (*out)[name] = std::move(*valid);
  }
  return out;
}

// Returns an empty string when there is nothing to configure, whether the input is blank, null or
// an object without servers. Otherwise the result has the form {"mcp": {"name": {...}}}.
kelm::Result<std::string> buildOpenCodeMCPConfigContent(std::string_view mcpConfig) {
  if (TrimSpace(mcpConfig).empty()) return std::string();
  auto entries = translateMCPConfigForOpenCode(mcpConfig);
  if (!entries) return Fail(entries.error());
  if (entries->empty()) return std::string();
  nlohmann::json mcp = nlohmann::json::object();
  // The loop variable is a non-const reference so that entries are moved, not copied; the map is
  // not read again afterwards.
  for (auto& [name, entry] : *entries) mcp[name] = std::move(entry);
  auto text = MarshalJSON(nlohmann::json{{"mcp", std::move(mcp)}});
  if (!text) return Fail(Wrap(text.error(), "opencode mcp_config: marshal"));
  return *text;
}

// True only for a builtin runtime whose version parses with a major above 1, so "2.0.0" qualifies
// and "1.9.0" does not. An unparseable version counts as not V2.
bool opencodeUsesV2Contract(const Config& cfg) {
  if (!cfg.BuiltinRuntime) return false;
  auto v = parseSemver(TrimSpace(cfg.CLIVersion));
  return v && v->major > 1;
}

// Joins the thinking level to the model as a "#" suffix: "p/m" with "high" gives "p/m#high". The
// flag is false only when a level is given without a model to attach it to. A model that already
// contains "#" keeps its own suffix and the level is not used.
std::pair<std::string, bool> opencodeModelArg(const std::string& model, const std::string& thinkingLevel) {
  if (thinkingLevel.empty()) return {model, true};
  if (model.empty()) return {"", false};
  if (model.find('#') != std::string::npos) return {model, true};
  return {model + "#" + thinkingLevel, true};
}

// Refuses only when translation yields at least one entry, and an override such as {"enabled":
// false} counts as one. A malformed configuration returns its own error instead of the refusal
// text.
Status opencodeCheckMCPSupport(std::string_view mcpConfig) {
  if (emptyConfig(mcpConfig)) return {};
  auto entries = translateMCPConfigForOpenCode(mcpConfig);
  if (!entries) return Fail(entries.error());
  if (!entries->empty()) return Fail(Errorf("{}", kOpenCodeV2MCPRefusal));
  return {};
}

bool opencodeSeparatesReasoning(const Config& cfg) {
  if (!cfg.BuiltinRuntime) return false;
  const std::string_view version = TrimSpace(cfg.CLIVersion);
  if (version.empty()) return false;
  static const re2::RE2 exact(R"(v?(\d+)\.(\d+)\.(\d+))");
  // The whole string must match, so "1.3.16-beta" is turned down before parseSemver sees it. The
  // length is passed explicitly because a string_view need not end in a null byte.
  if (!re2::RE2::FullMatch(re2::StringPiece(version.data(), version.size()), exact)) return false;
  auto v = parseSemver(version);
  if (!v || v->major != 1) return false;
  return !v->lessThan(semver{1, 3, 16});
}

}  // namespace kelm::agent
