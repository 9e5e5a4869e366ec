/*
 * Turns the text of an MCP configuration into an ordered list of server objects, and cuts such a
 * list down to the transports an agent accepts. The build step decodes the outer object and
 * converts its entries one by one; a bad entry is skipped, while a bad outer shape fails the call.
 * Capabilities are read separately from the agent's answer, and the filter then brings list and
 * capabilities together. No state is kept between calls, and ordered_json writes keys in the order
 * they are inserted here.
 */
#include "agent/acp/acp_mcp_servers.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "agent/acp/acp_json.h"
#include "base/utf8.h"

namespace kelm::agent {

namespace {

using ojson = nlohmann::ordered_json;

// Why text is not valid JSON, in the parser's words without its code.
std::string syntaxError(std::string_view text) {
  try {
    // Parsed a second time just for the exception, whose text tells where and why the parser
    // stopped.
    auto parsed = nlohmann::json::parse(text);
    (void)parsed;
  } catch (const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    // The library's messages look like "[json.exception.parse_error.101] parse error at ...";
    // cutting through the first "] " leaves "parse error at ...".
    if (what.starts_with("[json.exception.")) {
      if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    // what points into the exception, so the text is copied before the handler ends.
    return std::string(what);
  }
  return "not a JSON value";
}

// A member that must be an object of texts, as {"name","value"} pairs in
// byte order of the names (null values read as empty texts).
kelm::Result<ojson> namedValues(const acpRawMembers& m, std::string_view member) {
  std::optional<nlohmann::json> obj;
  if (!acpReadObject(m, member, obj)) return Fail(Errorf("\"{}\" is not an object of strings", member));
  ojson out = ojson::array();
  // A null or absent member gives an empty list, not an error.
  if (!obj) return out;
  // nlohmann::json keeps its members in byte order of their names.
  for (const auto& [name, value] : obj->items()) {
    // One value of another type, such as {"A": 1}, fails the whole member and with it the entry.
    if (!value.is_string() && !value.is_null()) {
      return Fail(Errorf("\"{}\" is not an object of strings", member));
    }
    out.push_back(ojson{{"name", name}, {"value", value.is_string() ? value.get<std::string>() : std::string()}});
  }
  return out;
}

}  // namespace

// Checks the type of each member it knows before it picks a transport, so a malformed "headers"
// fails even an entry that has a command and would not use it.
kelm::Result<ojson> convertACPMcpServer(const std::string& name, std::string_view raw) {
  std::optional<acpRawMembers> m;
  if (acpRawIsEmpty(raw)) {
    // Such an entry counts as an object without members, and so ends in "neither command nor url"
    // below.
    m.emplace();
  } else {
    m = acpDecodeObject(raw);
  }
  if (!m) return Fail(Errorf("parse entry: entry is not a JSON object"));

  std::string type, command, url;
  std::vector<std::string_view> args_raw;
  bool ok_text = acpReadText(*m, "type", type) && acpReadText(*m, "command", command) && acpReadText(*m, "url", url);
  if (!ok_text) return Fail(Errorf("parse entry: \"type\", \"command\" and \"url\" must be strings"));
  if (!acpReadList(*m, "args", args_raw)) return Fail(Errorf("parse entry: \"args\" is not a list of strings"));
  ojson args = ojson::array();
  for (std::string_view a : args_raw) {
    // With exceptions off, text that does not parse gives a discarded value, which is neither
    // string nor null and so takes the error branch.
    auto v = nlohmann::json::parse(a, nullptr, false);
    if (!v.is_string() && !v.is_null()) return Fail(Errorf("parse entry: \"args\" is not a list of strings"));
    // A null argument becomes an empty text instead of being left out, which keeps the later
    // arguments in their positions.
    args.push_back(v.is_string() ? v.get<std::string>() : std::string());
  }
  auto env = namedValues(*m, "env");
  if (!env) return Fail(Wrap(env.error(), "parse entry"));
  auto headers = namedValues(*m, "headers");
  if (!headers) return Fail(Wrap(headers.error(), "parse entry"));

  std::string_view cmd = TrimSpace(command);
  // A command of blanks counts as none, so the entry can still be a remote server by its url.
  if (!cmd.empty()) {
    // Local servers carry no "type" key, and the capability filter keeps them for that reason.
    return ojson{{"name", name}, {"command", std::string(cmd)}, {"args", std::move(args)}, {"env", std::move(*env)}};
  }
  std::string_view u = TrimSpace(url);
  if (u.empty()) return Fail(Errorf("entry has neither command nor url"));
  // Only "sse", in any case and with blanks around it, selects sse; "streamable-http", "websocket"
  // or no type at all become "http".
  std::string kind = AsciiToLower(TrimSpace(type)) == "sse" ? "sse" : "http";
  return ojson{{"type", kind}, {"name", name}, {"url", std::string(u)}, {"headers", std::move(*headers)}};
}

kelm::Result<ojson> buildACPMcpServers(std::string_view raw, const Logger* logger) {
  std::string_view text = TrimSpace(raw);
  ojson servers = ojson::array();
  // Empty text is not valid JSON and would fail below, so a task without a configuration is
  // answered here.
  if (text.empty() || text == "null") return servers;

  auto top = acpDecodeObject(text);
  if (!top) {
    // Tells valid JSON of the wrong kind, such as a list, from text that does not parse, which
    // gets the parser's own reason.
    std::string cause = nlohmann::json::accept(text.begin(), text.end()) ? "the configuration is not a JSON object"
                                                                          : syntaxError(text);
    return Fail(Errorf("parse mcp_config json: {}", cause));
  }
  std::string_view entries_raw = acpRawMember(*top, "mcpServers");
  std::optional<acpRawMembers> entries;
  if (!acpRawIsEmpty(entries_raw)) {
    entries = acpDecodeObject(entries_raw);
    if (!entries) return Fail(Errorf("parse mcp_config json: \"mcpServers\" is not an object"));
  }
  if (!entries || entries->empty()) {
    // Also reached for an empty or null "mcpServers"; the callee stays silent when that key is
    // present.
    warnNonCanonicalMcpConfigKey(text, logger);
    return servers;
  }
  // rawMembers is ordered by the names' bytes already.
  for (const auto& [name, entry] : *entries) {
    auto server = convertACPMcpServer(name, entry);
    if (!server) {
      if (logger) logger->Warn("skipping invalid mcp_config entry", {{"name", name}, {"error", server.error()}});
      continue;
    }
    servers.push_back(std::move(*server));
  }
  return servers;
}

void warnNonCanonicalMcpConfigKey(std::string_view raw, const Logger* logger) {
  if (!logger) return;
  auto top = acpDecodeObject(TrimSpace(raw));
  // The presence of the key is enough, whatever its value.
  if (!top || top->contains("mcpServers")) return;
  // The order matters, as the first key with a non-empty object is the one reported; a list or an
  // empty object is passed over.
  for (std::string_view key : {"servers", "mcp", "mcp_servers"}) {
    auto it = top->find(key);
    if (it == top->end()) continue;
    auto members = acpDecodeObject(it->second);
    if (!members || members->empty()) continue;
    logger->Warn("mcp_config has no \"mcpServers\" key, so no MCP servers will be sent to the runtime",
                 {{"found_key", key},
                  {"server_count", members->size()},
                  {"hint",
                   "mcp_config must be shaped {\"mcpServers\": {\"<name>\": {...}}}; a runtime's own config file "
                   "is not accepted verbatim"}});
    return;
  }
}

acpMcpCapabilities extractACPMcpCapabilities(std::string_view raw) {
  // Starts as unknown with both flags false, so an early return that sets no state reports
  // unknown.
  acpMcpCapabilities caps;
  auto top = acpDecodeObject(raw);
  if (!top) return caps;
  auto ac_it = top->find("agentCapabilities");
  if (ac_it == top->end()) {
    caps.state = acpMcpCapabilityState::absent;
    return caps;
  }
  auto ac = acpDecodeObject(ac_it->second);
  // A null "agentCapabilities" ends here as unknown, while a missing one is absent; the filter
  // grants its exception for absent alone.
  if (!ac) return caps;
  auto mc_it = ac->find("mcpCapabilities");
  if (mc_it == ac->end()) {
    caps.state = acpMcpCapabilityState::absent;
    return caps;
  }
  auto mc = acpDecodeObject(mc_it->second);
  if (!mc) return caps;  // null or not an object
  // Collected apart from caps, so that {"http": true, "sse": "yes"} returns unknown with both
  // flags false and not a half-filled result.
  bool flags[2] = {false, false};
  const std::string_view names[2] = {"http", "sse"};
  for (int i = 0; i < 2; ++i) {
    std::string_view v = TrimSpace(acpRawMember(*mc, names[i]));
    if (v == "true") {
      flags[i] = true;
    } else if (!v.empty() && v != "false" && v != "null") {
      return caps;  // a flag that is not a boolean
    }
  }
  caps.state = acpMcpCapabilityState::declared;
  caps.http = flags[0];
  caps.sse = flags[1];
  return caps;
}

bool acpMcpVerifiedException(std::string_view backend) { return backend == "hermes"; }

ojson filterACPMcpServersByCapability(const ojson& servers, const acpMcpCapabilities& caps,
                                      const std::string& backend, const Config& cfg) {
  if (!servers.is_array() || servers.empty()) return servers;
  // Gives an empty text for an element that is no object or has no string "type"; that matches
  // neither drop condition, so the element stays.
  auto typeOf = [](const ojson& s) -> std::string {
    if (!s.is_object()) return {};
    auto it = s.find("type");
    return it != s.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const Logger* logger = cfg.Logger ? &*cfg.Logger : nullptr;

  // All three conditions must hold; a runtime that declared its flags, even as false, or whose
  // answer was unreadable goes through the filter.
  if (caps.state == acpMcpCapabilityState::absent && cfg.BuiltinRuntime && acpMcpVerifiedException(backend)) {
    // The notice is worth logging only if a remote server is really forwarded.
    bool remote = std::any_of(servers.begin(), servers.end(), [&](const ojson& s) {
      std::string t = typeOf(s);
      return t == "http" || t == "sse";
    });
    if (logger && remote) {
      logger->Info(
          "runtime declared no mcpCapabilities; forwarding remote MCP servers under this runtime's verified "
          "exception",
          {{"backend", backend}});
    }
    return servers;
  }

  ojson out = ojson::array();
  for (const ojson& s : servers) {
    std::string t = typeOf(s);
    // With http true and sse false, an "sse" server is dropped and an "http" one kept.
    if ((t == "sse" && !caps.sse) || (t == "http" && !caps.http)) {
      if (logger) {
        std::string name = s.contains("name") && s["name"].is_string() ? s["name"].get<std::string>() : "";
        logger->Warn(fmt::format("dropping {} MCP server: runtime did not advertise mcpCapabilities.{}", t, t),
                     {{"backend", backend}, {"name", name}});
      }
      continue;
    }
    out.push_back(s);
  }
  return out;
}

}  // namespace kelm::agent
