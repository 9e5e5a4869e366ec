// The broker's judging and reshaping of MCP messages. Raw members are
// passed on as the server's encoder would write them (compact, HTML-safe,
// sorted object members), so what the agent sees does not depend on how the
// upstream formatted its answer.

#include "daemon/support/remote_mcp_broker.h"

#include <algorithm>
#include <functional>
#include <map>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/strings.h"

namespace kelm::daemon {

namespace {

using RawMembers = std::map<std::string, std::string>;

// An object of raw members, as decoding into a map of raw values does: null
// gives no members, a repeated name keeps its last value, anything but an
// object fails.
Result<RawMembers> decodeRawMembers(std::string_view text, bool* was_null = nullptr) {
  RawMembers out;
  JSONReader r(text);
  if (r.TryNull()) {
    if (was_null) *was_null = true;
    if (auto fin = r.Finish(); !fin) return Fail(fin.error());
    return out;
  }
  auto kind = r.Peek();
  if (!kind) return Fail(kind.error());
  if (*kind != JSONReader::Kind::kObject) return Fail(JSONReader::Mismatch(*kind, "", "object"));
  if (auto st = r.ObjectBegin(); !st) return Fail(st.error());
  std::string_view key;
  while (true) {
    auto more = r.NextMember(key);
    if (!more) return Fail(more.error());
    if (!*more) break;
    std::string name(key);
    auto raw = r.Raw();
    if (!raw) return Fail(raw.error());
    out[name] = std::string(*raw);
  }
  if (auto fin = r.Finish(); !fin) return Fail(fin.error());
  return out;
}

Result<std::string> writeRawMembers(const RawMembers& members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, raw] : members) {
    auto compact = CompactJSON(raw, /*escapeHTML=*/true);
    if (!compact) return Fail(compact.error());
    if (!first) out.push_back(',');
    first = false;
    AppendJSONString(out, name);
    out.push_back(':');
    out += *compact;
  }
  out.push_back('}');
  return out;
}

// The member of a record matched as the server's decoder matches record
// members: the exact name first, else one equal without regard to case.
const std::string* recordMember(const RawMembers& m, std::string_view name) {
  if (auto it = m.find(std::string(name)); it != m.end()) return &it->second;
  for (const auto& [k, v] : m) {
    if (JSONNameEqualFold(k, name)) return &v;
  }
  return nullptr;
}

struct UpstreamTool {
  std::string name;
  std::string inputSchema;  // raw, empty when absent
};

Result<std::vector<UpstreamTool>> decodeUpstreamTools(std::string_view raw) {
  std::vector<UpstreamTool> tools;
  JSONReader r(raw);
  if (r.TryNull()) return tools;
  if (auto st = r.ArrayBegin(); !st) return Fail(st.error());
  while (true) {
    auto more = r.NextElement();
    if (!more) return Fail(more.error());
    if (!*more) break;
    UpstreamTool t;
    if (!r.TryNull()) {
      if (auto st = r.ObjectBegin(); !st) return Fail(st.error());
      std::string_view key;
      while (true) {
        auto m = r.NextMember(key);
        if (!m) return Fail(m.error());
        if (!*m) break;
        if (JSONNameEqualFold(key, "name")) {
          if (!r.TryNull()) {
            if (auto st = r.String(t.name); !st) return Fail(st.error());
          }
          continue;
        }
        bool schema = JSONNameEqualFold(key, "inputSchema");
        if (JSONNameEqualFold(key, "description")) {
          std::string ignored;
          if (!r.TryNull()) {
            if (auto st = r.String(ignored); !st) return Fail(st.error());
          }
          continue;
        }
        auto v = r.Raw();
        if (!v) return Fail(v.error());
        if (schema) t.inputSchema = std::string(*v);
      }
    }
    tools.push_back(std::move(t));
  }
  if (auto fin = r.Finish(); !fin) return Fail(fin.error());
  return tools;
}

}  // namespace

std::string remoteMCPServerName(std::string_view contributionKey, std::string_view contributionID) {
  std::string name = "plugin-";
  size_t i = 0;
  while (i < contributionKey.size()) {
    unsigned char c = static_cast<unsigned char>(contributionKey[i]);
    if (c >= 0x80) {
      // One "-" per character: skip the rest of its UTF-8 sequence (an
      // invalid byte counts as one character).
      size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      size_t j = 1;
      while (j < len && i + j < contributionKey.size() &&
             (static_cast<unsigned char>(contributionKey[i + j]) & 0xC0) == 0x80) {
        ++j;
      }
      if (j != len) j = 1;
      name.push_back('-');
      i += j;
      continue;
    }
    char lc = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    bool keep = (lc >= 'a' && lc <= 'z') || (lc >= '0' && lc <= '9') || lc == '-' || lc == '_';
    name.push_back(keep ? lc : '-');
    ++i;
  }
  name.push_back('-');
  std::string id;
  for (char c : contributionID) {
    if (c != '-') id.push_back(c);
  }
  name += id.substr(0, 8);
  return name;
}

Status validatePinnedRemoteMCPTools(const std::vector<remotemcp::Tool>& approved,
                                    const std::vector<remotemcp::Tool>& discovered) {
  std::map<std::string, const remotemcp::Tool*> byName;
  for (const auto& t : discovered) byName[t.Name] = &t;
  for (const auto& a : approved) {
    auto it = byName.find(a.Name);
    if (it == byName.end()) return Fail(Errorf("approved tool {} is missing", Quote(a.Name)));
    if (it->second->SchemaDigest != a.SchemaDigest) {
      return Fail(Errorf("approved tool {} schema drifted", Quote(a.Name)));
    }
  }
  return {};
}

Result<std::string> canonicalRemoteMCPJSON(std::string_view raw) {
  if (raw.empty()) return Fail(Errorf("unexpected end of JSON input"));
  return remotemcp::canonicalJSON(raw);
}

Result<std::string> decodeRemoteMCPSSEData(std::string_view contentType, std::string_view body) {
  std::string lower(contentType);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!lower.starts_with("text/event-stream")) return std::string(body);
  while (true) {
    size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    if (line.starts_with("data:")) {
      std::string_view payload = TrimSpace(line.substr(5));
      if (!payload.empty()) return std::string(payload);
    }
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  return Fail(Errorf("Remote MCP SSE response contained no data"));
}

Result<std::string> filterToolsListResponse(std::string_view body, const std::vector<remotemcp::Tool>& approved) {
  auto answer = decodeRawMembers(body);
  if (!answer) return Fail(answer.error());
  auto result_it = answer->find("result");
  if (result_it == answer->end()) return Fail(Errorf("tools/list answer has no result"));
  auto result = decodeRawMembers(result_it->second);
  if (!result) return Fail(result.error());
  const std::string* tools_raw = recordMember(*result, "tools");
  if (tools_raw == nullptr) return Fail(Errorf("tools/list result has no tools"));
  auto tools = decodeUpstreamTools(*tools_raw);
  if (!tools) return Fail(tools.error());

  std::map<std::string, std::string> schemas;
  for (const UpstreamTool& t : *tools) {
    auto canon = canonicalRemoteMCPJSON(t.inputSchema);
    if (!canon) return Fail(Wrapf(canon.error(), "tool {} input schema", Quote(t.name)));
    schemas[t.name] = std::move(*canon);
  }

  std::vector<const remotemcp::Tool*> sorted;
  for (const auto& a : approved) sorted.push_back(&a);
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->Name < b->Name; });
  std::string list = "[";
  for (size_t i = 0; i < sorted.size(); ++i) {
    const remotemcp::Tool& a = *sorted[i];
    auto it = schemas.find(a.Name);
    if (it == schemas.end() || remotemcp::DigestBytes(it->second) != a.SchemaDigest) {
      return Fail(Errorf("tool schema drift"));
    }
    if (i > 0) list.push_back(',');
    list += R"({"description":)";
    AppendJSONString(list, a.Description);
    list += R"(,"inputSchema":)";
    list += it->second;
    list += R"(,"name":)";
    AppendJSONString(list, a.Name);
    list.push_back('}');
  }
  list.push_back(']');
  // The tools member keeps the name it was found under, so a differently
  // cased upstream name is not left standing beside the filtered list.
  for (auto& [k, v] : *result) {
    if (&v == tools_raw) v = list;
  }
  auto result_text = writeRawMembers(*result);
  if (!result_text) return Fail(result_text.error());
  result_it->second = std::move(*result_text);
  return writeRawMembers(*answer);
}

Result<std::string> mergeTaskRemoteMCPConfig(std::string_view base, std::string_view extra) {
  if (extra.empty()) return std::string(base);
  auto servers_of = [](std::string_view text) -> Result<RawMembers> {
    auto top = decodeRawMembers(text);
    if (!top) return Fail(top.error());
    const std::string* servers = recordMember(*top, "mcpServers");
    if (servers == nullptr) return RawMembers{};
    return decodeRawMembers(*servers);
  };
  auto add = servers_of(extra);
  if (!add) return Fail(add.error());
  RawMembers merged;
  std::string_view trimmed = TrimSpace(base);
  if (!trimmed.empty() && trimmed != "null") {
    auto have = servers_of(trimmed);
    if (!have) return Fail(have.error());
    merged = std::move(*have);
  }
  for (auto& [name, raw] : *add) merged[name] = std::move(raw);
  auto servers = writeRawMembers(merged);
  if (!servers) return Fail(servers.error());
  return R"({"mcpServers":)" + *servers + "}";
}

}  // namespace kelm::daemon
