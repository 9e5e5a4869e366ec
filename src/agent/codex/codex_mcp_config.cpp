#include "agent/codex/codex_mcp_config.h"


#include <cerrno>
#include <vector>

#include <re2/re2.h>

#include "agent/codex/codex_managed_block.h"
#include "agent/codex/codex_toml.h"
#include "agent/mcp_config.h"
#include "base/gofmt.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/fs.h"

namespace kelm::agent {

namespace {

using json = nlohmann::json;

// config.toml starts as a copy of the user's file: read no more than any
// sane configuration needs (the execution environment uses the same bound).
constexpr size_t kCodexConfigReadLimit = size_t(4) << 20;

// "[mcp_servers.<name>]" with optional blanks, a quoted or bare name and an
// optional trailing comment.
const re2::RE2& mcpServerTableHeader() {
  static const re2::RE2 re(R"(^\s*\[\s*mcp_servers\s*\.\s*(?:"[^"]*"|[^\]\s]+)\s*\]\s*(?:#.*)?$)");
  return re;
}

bool isMcpServerTableHeader(std::string_view line) { return re2::RE2::PartialMatch(line, mcpServerTableHeader()); }

// The member a case-insensitive decoder would bind to name: the exact one,
// else the first that differs only in letter case.
const json* memberFolded(const json& obj, std::string_view name) {
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (const auto& [k, v] : obj.items()) {
    if (EqualFold(k, name)) return &v;
  }
  return nullptr;
}

std::string emptyBlock() {
  std::string b(kCodexMcpBlockBegin);
  b += '\n';
  b += kCodexMcpBlockEnd;
  b += '\n';
  return b;
}

}  // namespace

bool isCodexRemoteMcpServer(const json& server) {
  if (!server.is_object()) return false;
  if (auto it = server.find("type"); it != server.end() && it->is_string()) {
    if (EqualFold(it->get_ref<const std::string&>(), "http")) return true;
  }
  return server.contains("url") && !server.contains("command");
}

json normalizeCodexMcpServerConfig(const json& server) {
  json out = json::object();
  if (!server.is_object()) return out;
  bool remote = isCodexRemoteMcpServer(server);
  for (const auto& [k, v] : server.items()) {
    if (k == "tools" || k == "resources" || k == "prompts") continue;
    if (remote && k == "type") continue;
    if (remote && k == "headers") {
      if (!server.contains("http_headers")) out["http_headers"] = v;
      continue;
    }
    out[k] = v;
  }
  if (remote) out["experimental_use_rmcp_client"] = true;
  return out;
}

kelm::Result<std::string> renderCodexMcpServersBlock(std::string_view mcpConfig) {
  if (TrimSpace(mcpConfig).empty()) return std::string();
  json doc;
  try {
    // A JSON decoder reads invalid UTF-8 inside strings as U+FFFD; so do we.
    doc = json::parse(SanitizeUTF8(mcpConfig));
  } catch (const json::exception& e) {
    return Fail(Errorf("parse mcp_config json: {}", e.what()));
  }
  if (doc.is_null()) return std::string();
  if (!doc.is_object()) return Fail(Errorf("parse mcp_config json: expected a JSON object, got {}", doc.type_name()));
  const json* servers = memberFolded(doc, "mcpServers");
  if (!servers || servers->is_null()) return std::string();
  if (!servers->is_object()) {
    return Fail(Errorf("parse mcp_config json: mcpServers: expected a JSON object, got {}", servers->type_name()));
  }
  if (servers->empty()) return std::string();

  std::string out(kCodexMcpBlockBegin);
  out += '\n';
  bool first = true;
  // json keeps object members in byte order of their names.
  for (const auto& [name, raw] : servers->items()) {
    if (!isCodexBareKey(name)) {
      return Fail(Errorf("mcp server name {} must be ASCII alphanumeric / _ / - to fit Codex's bare-key requirement",
                         Quote(name)));
    }
    if (raw.is_null()) return Fail(Errorf("mcp_servers.{} must be a JSON object", name));
    if (!raw.is_object()) return Fail(Errorf("mcp_servers.{}: expected a JSON object, got {}", name, raw.type_name()));
    json server = normalizeCodexMcpServerConfig(raw);
    if (!first) out += '\n';
    first = false;
    out += "[mcp_servers.";
    out += name;
    out += "]\n";
    for (const auto& [key, value] : server.items()) {
      auto text = jsonValueToCodexTOMLInline(value);
      if (!text) return Fail(Wrapf(text.error(), "mcp_servers.{}.{}", name, key));
      out += codexTOMLKey(key);
      out += " = ";
      out += *text;
      out += '\n';
    }
  }
  out += kCodexMcpBlockEnd;
  out += '\n';
  return out;
}

std::string stripCodexUserMcpServerTables(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool skipping = false;
  bool first = true;
  auto keep = [&](std::string_view line) {
    if (!first) out += '\n';
    first = false;
    out += line;
  };
  size_t pos = 0;
  for (;;) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (isMcpServerTableHeader(line)) {
      skipping = true;
    } else if (skipping) {
      std::string_view t = TrimSpace(line);
      if (t.starts_with("[")) {
        // Sub-tables of a dropped server ([mcp_servers.x.env]) go with it.
        if (t.starts_with("[mcp_servers.") || t.starts_with("[ mcp_servers.")) {
          // still skipping
        } else {
          skipping = false;
          keep(line);
        }
      }
    } else {
      keep(line);
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

Status ensureCodexMcpConfig(const std::string& configPath, std::string_view mcpConfig, const Logger* logger) {
  std::string original;
  if (auto r = platform::ReadFile(configPath, kCodexConfigReadLimit)) {
    original = std::move(*r);
  } else if (!platform::IsNotExist(r.error())) {
    return Fail(Wrap(r.error(), "read config.toml"));
  }

  std::string withoutBlocks = removeManagedBlocks(original, kCodexMcpBlockBegin, kCodexMcpBlockEnd);
  bool managed = hasManagedMcpConfig(mcpConfig);
  auto block = renderCodexMcpServersBlock(mcpConfig);
  if (!block) return Fail(block.error());

  std::string next;
  if (managed) {
    std::string base = stripCodexUserMcpServerTables(withoutBlocks);
    while (!base.empty() && base.back() == '\n') base.pop_back();
    std::string newBlock = block->empty() ? emptyBlock() : std::move(*block);
    next = base.empty() ? newBlock : base + "\n\n" + newBlock;
  } else {
    next = std::move(withoutBlocks);
  }
  if (next == original) return {};

  // Replaced as a whole: Codex never reads half a file, and a link at the
  // path (say, to the user's own config.toml) is replaced, not written
  // through.
  if (auto st = platform::WriteFileAtomic(configPath, next, 0600); !st) {
    return Fail(Wrap(st.error(), "write config.toml"));
  }
  if (auto st = platform::Chmod(configPath, 0600); !st) return Fail(Wrap(st.error(), "chmod config.toml to 0600"));
  if (logger) {
    logger->Debug("codex: wrote managed mcp_servers block to config.toml",
                  {{"config_path", configPath}, {"managed", managed}});
  }
  return {};
}

}  // namespace kelm::agent
