/*
 * Adds the MCP servers an agent program keeps in its own configuration file to the JSON
 * configuration of one task. The merge asks the loader for the runtime's servers; the loader looks
 * up path, format and member path for the provider, reads the file, decodes it into a generic JSON
 * object and walks to the servers in it. TOML, JSON with comments and plain JSON all end in that
 * same form, so later steps need not know the format. Paths are worked out from the environment
 * and the disk anew on each call, and no state is kept here.
 */
#include "daemon/workers/runtime_mcp_config.h"

#include <cstdlib>
#include <initializer_list>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/mcp_config.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/strings.h"
#include "daemon/workers/claude_plugins.h"
#include "daemon/execenv/toml/toml_decode.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"

namespace kelm::daemon {

namespace {

// The providers whose own servers the task merge adds.
bool mergedProvider(std::string_view provider) {
  // Each name here needs a row in runtimeMcpConfigSourceFor, because the loader dereferences that
  // lookup without a check. The loader consults this list and not readForMerge, so a change to one
  // belongs in both.
  for (std::string_view p : {"codex", "claude", "cursor", "codearts", "openclaw", "opencode"}) {
    if (p == provider) return true;
  }
  return false;
}

// The first candidate that exists and is not a directory, else the first.
std::string firstExistingFile(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    if (auto info = platform::Stat(c); info && !info->IsDir()) return c;
  }
  // With no candidate on disk the caller still gets a path, which the loader then finds missing
  // and reads as "no servers". The list must not be empty, or front() is undefined.
  return candidates.front();
}

// One JSON value that must be an object (null reads as an empty one, as it
// does for a decoder into a map), with only white space after it.
Result<nlohmann::json> decodeJSONObject(std::string_view text) {
  JSONReader r(text);
  // The kind is taken before Raw consumes the value, since it is needed further down.
  auto kind = r.Peek();
  if (!kind) return Fail(kind.error());
  auto raw = r.Raw();
  if (!raw) return Fail(raw.error());
  // Trailing data is checked before the kind, so "[1] x" is reported for the x and not for being
  // an array.
  if (auto st = r.Finish(); !st) return Fail(st.error());
  if (*kind == JSONReader::Kind::kNull) return nlohmann::json::object();
  if (*kind != JSONReader::Kind::kObject) {
    return Fail(Errorf("json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
                       JSONReader::KindName(*kind)));
  }
  return DecodeJSON(*raw);
}

// codex writes remote servers with "http_headers" and without "type"; the
// other consumers read "headers" and "type".
void completeCodexEntry(nlohmann::json& entry) {
  // Entries pass through whatever their shape, and operator[] with a key throws on a JSON string,
  // number, boolean or array.
  if (!entry.is_object()) return;
  // A copy and not a rename: the entry keeps "http_headers" beside the new "headers".
  if (entry.contains("http_headers") && !entry.contains("headers")) entry["headers"] = entry["http_headers"];
  if (entry.contains("url") && !entry.contains("type")) entry["type"] = "http";
}

bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string nonBlankEnv(const char* name) {
  return std::string(TrimSpace(platform::Getenv(name)));
}

std::string envDirOr(const char* name, std::string fallback) {
  std::string v = nonBlankEnv(name);
  return v.empty() ? std::move(fallback) : v;
}

std::string codeArtsUserConfigPath(const std::string& home) {
  const std::string dir = platform::JoinPath({home, ".codeartsdoer"});
  return firstExistingFile(
      {platform::JoinPath({dir, "codearts_cli.json"}), platform::JoinPath({dir, "codearts_cli.jsonc"})});
}

std::string codebuddyUserMcpConfigPath(const std::string& home) {
  const std::string dir = envDirOr("CODEBUDDY_CONFIG_DIR", platform::JoinPath({home, ".codebuddy"}));
  return firstExistingFile({platform::JoinPath({dir, ".mcp.json"}), platform::JoinPath({dir, "mcp.json"}),
                            platform::JoinPath({home, ".codebuddy.json"})});
}

// Names match exactly, case included. Example: "codex" with CODEX_HOME set to two blanks gives
// <home>/.codex/config.toml, because envDirOr treats blank as unset.
std::optional<runtimeMcpConfigSource> runtimeMcpConfigSourceFor(std::string_view provider, const std::string& home) {
  using S = runtimeMcpConfigSource;
  if (provider == "codex") {
    return S{platform::JoinPath({envDirOr("CODEX_HOME", platform::JoinPath({home, ".codex"})), "config.toml"}),
             "toml", "mcp_servers", true};
  }
  if (provider == "claude") return S{platform::JoinPath({home, ".claude.json"}), "json", "mcpServers", true};
  if (provider == "cursor") return S{platform::JoinPath({home, ".cursor", "mcp.json"}), "json", "mcpServers", true};
  if (provider == "codearts") return S{codeArtsUserConfigPath(home), "jsonc", "mcp", true};
  if (provider == "openclaw") {
    // This variable names the file itself, so when it is set the state directory is not looked at.
    std::string path = nonBlankEnv("CLAWDBOT_CONFIG_PATH");
    if (path.empty()) {
      path = platform::JoinPath(
          {envDirOr("OPENCLAW_STATE_DIR", platform::JoinPath({home, ".openclaw"})), "openclaw.json"});
    }
    return S{path, "json", "mcp.servers", true};
  }
  if (provider == "opencode") {
    return S{platform::JoinPath(
                 {envDirOr("XDG_CONFIG_HOME", platform::JoinPath({home, ".config"})), "opencode", "opencode.json"}),
             "json", "mcp", true};
  }
  if (provider == "omp") return S{platform::JoinPath({home, ".omp", "agent", "mcp.json"}), "json", "mcpServers", false};
  if (provider == "kimi") {
    return S{platform::JoinPath({envDirOr("KIMI_CODE_HOME", platform::JoinPath({home, ".kimi-code"})), "mcp.json"}),
             "json", "mcpServers", false};
  }
  if (provider == "codebuddy") return S{codebuddyUserMcpConfigPath(home), "jsonc", "mcpServers", false};
  return std::nullopt;
}

// Works in one pass over data and writes blanks only into the copy, so tests on data never see an
// earlier edit. Example: in "[1, // c\n]" the comma at 2 is remembered, the comment at 4 to 7 is
// blanked, and the bracket at 9 turns the comma into a space.
Result<std::string> stripJSONC(std::string_view data) {
  std::string out(data);
  const size_t n = data.size();
  constexpr size_t kNone = std::string::npos;
  size_t pendingComma = kNone;  // a comma that a closing bracket would make trailing
  bool inString = false, escaped = false;
  size_t i = 0;
  while (i < n) {
    const char c = data[i];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && data[i + 1] == '/') {
      // Stops at the line feed and leaves pendingComma alone, so a comma before the comment can
      // still prove to be trailing.
      for (; i < n && data[i] != '\n'; ++i) out[i] = ' ';
      continue;
    }
    if (c == '/' && i + 1 < n && data[i + 1] == '*') {
      size_t end = data.find("*/", i + 2);
      if (end == std::string_view::npos) return Fail(Errorf("unterminated block comment"));
      for (size_t j = i; j < end + 2; ++j) {
        if (data[j] != '\n') out[j] = ' ';
      }
      i = end + 2;
      continue;
    }
    if (c == ',') {
      // Only the latest comma is remembered: "[1,,]" becomes "[1, ]", which the JSON decoder still
      // rejects.
      pendingComma = i;
    } else if (c == '}' || c == ']') {
      if (pendingComma != kNone) out[pendingComma] = ' ';
      pendingComma = kNone;
    } else if (!isSpaceByte(c)) {
      // Another value follows, so the remembered comma is a real separator and must stay.
      pendingComma = kNone;
      if (c == '"') inString = true;
    }
    ++i;
  }
  return out;
}

Result<nlohmann::json> unmarshalRuntimeMcpConfig(std::string_view data, std::string_view format) {
  constexpr std::string_view kContext = "parse runtime MCP config";
  if (format == "toml") {
    auto doc = execenv::tomlDocumentAsJSON(data);
    if (!doc) return Fail(Wrap(doc.error(), kContext));
    return doc;
  }
  // Declared outside the branch because data becomes a view into it and is read after the branch
  // ends.
  std::string stripped;
  if (format == "jsonc") {
    auto s = stripJSONC(data);
    if (!s) return Fail(Wrap(s.error(), kContext));
    stripped = std::move(*s);
    data = stripped;
  }
  auto doc = decodeJSONObject(data);
  if (!doc) return Fail(Wrap(doc.error(), kContext));
  return doc;
}

// Takes one step per round: for "mcp.servers" it enters "mcp", drops four characters, enters
// "servers" and, with no dot left, returns it. An empty path or a trailing dot looks up a member
// with an empty name.
const nlohmann::json* nestedRuntimeMcpMap(const nlohmann::json& doc, std::string_view path) {
  const nlohmann::json* at = &doc;
  while (true) {
    size_t dot = path.find('.');
    std::string step(path.substr(0, dot));
    if (!at->is_object()) return nullptr;
    auto it = at->find(step);
    if (it == at->end() || !it->is_object()) return nullptr;
    at = &*it;
    if (dot == std::string_view::npos) return at;
    path.remove_prefix(dot + 1);
  }
}

Result<bool> loadRuntimeMcpServerConfigs(std::string_view provider, nlohmann::json& servers) {
  // Reset before anything can fail, and assigned again only after decoding succeeded, so error
  // returns leave no entries from an earlier call.
  servers = nlohmann::json::object();
  auto home = platform::UserHomeDir();
  // Comes before the provider check, so a missing home is an error even for a provider that is not
  // merged.
  if (!home) return Fail(Wrap(home.error(), "resolve user home"));
  if (!mergedProvider(provider)) return false;
  const runtimeMcpConfigSource src = *runtimeMcpConfigSourceFor(provider, *home);

  // The user's own file, which may be a link into a dotfiles folder.
  auto text = platform::ReadRegularFileFollowingLinks(src.path, kRuntimeMcpConfigLimit);
  if (!text && !platform::IsNotExist(text.error())) return Fail(Wrap(text.error(), "read runtime MCP config"));
  if (text) {
    auto doc = unmarshalRuntimeMcpConfig(*text, src.format);
    if (!doc) return Fail(doc.error());
    if (const nlohmann::json* found = nestedRuntimeMcpMap(*doc, src.serversAt)) {
      // Copied, because found points into doc, which is gone at the end of this block.
      servers = *found;
      if (provider == "codex") {
        for (auto& [name, entry] : servers.items()) completeCodexEntry(entry);
      }
    }
  }
  if (provider == "claude") {
    // The user's own servers win over every plugin's.
    nlohmann::json plugins = loadClaudePluginMcpServerConfigs(*home);
    for (auto& [name, entry] : plugins.items()) {
      if (!servers.contains(name)) servers[name] = std::move(entry);
    }
  }
  return true;
}

Result<std::string> mergeRuntimeAndAgentMcpConfig(std::string_view provider, std::string_view agentConfig) {
  // Only an agent configuration that exists gets the runtime's servers.
  if (!agent::hasManagedMcpConfig(agentConfig)) return std::string(agentConfig);
  nlohmann::json runtime;
  // Loads before the agent's text is parsed: a provider that is not merged gets even malformed
  // text back, and when both sides are bad the runtime's error is the one reported.
  auto merged = loadRuntimeMcpServerConfigs(provider, runtime);
  if (!merged) return Fail(merged.error());
  if (!*merged) return std::string(agentConfig);

  auto agentDoc = decodeJSONObject(TrimSpace(agentConfig));
  if (!agentDoc) return Fail(Wrap(agentDoc.error(), "parse agent MCP config"));
  const nlohmann::json* agentServers = nullptr;
  // A "mcpServers" that is null or an array fails is_object and falls through to the "mcp" check
  // below.
  if (auto it = agentDoc->find("mcpServers"); it != agentDoc->end() && it->is_object()) {
    agentServers = &*it;
  } else if (provider == "opencode" || provider == "codearts") {
    // Their own files keep servers under "mcp"; agents written for them
    // may do the same.
    if (auto mcp = agentDoc->find("mcp"); mcp != agentDoc->end() && mcp->is_object()) agentServers = &*mcp;
  }

  nlohmann::json out = nlohmann::json::object();
  // A reference to the member inside out, so the agent's entries added through it land in the
  // result.
  nlohmann::json& all = out["mcpServers"] = std::move(runtime);
  if (agentServers != nullptr) {
    // Replaces the whole entry without combining members. Runtime a and b with agent b and c give
    // the runtime's a and the agent's b and c.
    for (const auto& [name, entry] : agentServers->items()) all[name] = entry;
  }
  auto text = MarshalJSON(out);
  if (!text) return Fail(Wrap(text.error(), "marshal merged MCP config"));
  return text;
}

}  // namespace kelm::daemon
