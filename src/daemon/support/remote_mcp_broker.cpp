// The broker's judging and reshaping of MCP messages. Raw members are
// passed on as the server's encoder would write them (compact, HTML-safe,
// sorted object members), so what the agent sees does not depend on how the
// upstream formatted its answer.

#include "daemon/support/remote_mcp_broker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "net/http_client.h"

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
    // key is only a view that NextMember fills. Copying it before the value is read keeps the map
    // entry independent of how long that view stays valid.
    std::string name(key);
    auto raw = r.Raw();
    if (!raw) return Fail(raw.error());
    // Assignment, not insertion, is what lets a repeated name keep its last value: {"a":1,"a":2}
    // leaves a with 2.
    out[name] = std::string(*raw);
  }
  if (auto fin = r.Finish(); !fin) return Fail(fin.error());
  return out;
}

// Members come out in the byte order of their names, because the map is sorted. Each value is
// compacted on the way, and one that CompactJSON refuses fails the whole object. Members b = 1 and
// a = [ 2 ] give {"a":[2],"b":1}.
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
  // Without an exact match the first fold-equal name in map order is taken: of "Name" and "NAME",
  // looked up as "name", it is "NAME", as capitals sort first. The pointer refers into the map and
  // is valid while that entry exists.
  for (const auto& [k, v] : m) {
    if (JSONNameEqualFold(k, name)) return &v;
  }
  return nullptr;
}

// What is kept of a tool in the upstream's list. The description is left out on purpose:
// filterToolsListResponse writes the approved one instead.
struct UpstreamTool {
  std::string name;
  std::string inputSchema;  // raw, empty when absent
};

// Reads the tools array in one pass. A null array gives an empty list, and a null element gives a
// tool with empty name and schema. Member names are compared without regard to case in the order
// they appear, so of two schema members the later one counts, whereas recordMember prefers the
// exact name.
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
          // The text is discarded, but it is still read as a string so that a description of
          // another type fails the list.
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

// Builds the name under which the agent sees the server: ASCII letters in lower case, digits, "-"
// and "_" are kept, and other characters become "-". The first eight characters of the ID without
// its dashes are appended. Key "Docs/API" with ID "1234-5678-9abc" gives
// "plugin-docs-api-12345678".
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
      // An incomplete sequence is consumed one byte at a time. The bytes C3 A9 form one character
      // and give one "-"; E2 82 followed by "a" stops at j = 2 of 3, so E2 and 82 each give their
      // own "-".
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
  // An ID with fewer than eight characters left is used whole; substr does not throw at position 0
  // even when id is empty.
  name += id.substr(0, 8);
  return name;
}

// Checks that each approved tool is still offered with the schema digest it was approved with.
// Discovered tools that nobody approved are ignored, and the order of the lists does not matter.
// If a discovered name is repeated, its last entry is the one compared. An empty approved list
// passes.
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
  // A tool listed without an inputSchema arrives here as empty text, so it ends in this error.
  if (raw.empty()) return Fail(Errorf("unexpected end of JSON input"));
  return remotemcp::canonicalJSON(raw);
}

// Returns the JSON text of an answer. A body that is not an event stream comes back unchanged;
// from a stream the first data line with a non-blank payload is returned alone. The lines "event:
// message" and "data: {}" give "{}".
Result<std::string> decodeRemoteMCPSSEData(std::string_view contentType, std::string_view body) {
  std::string lower = AsciiToLower(contentType);
  if (!lower.starts_with("text/event-stream")) return std::string(body);
  while (true) {
    size_t nl = body.find('\n');
    // On a last line without a newline nl is npos, and substr then takes all that is left; the
    // line is examined before the loop ends.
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

// Rebuilds the tools list from the approved tools instead of deleting entries from the upstream's.
// Each entry has the approved name and description and the upstream's canonical schema, whose
// digest must equal the approved one. Other members of the upstream's tools are dropped, while the
// other members of the answer and its result are kept. ServeHTTP reports any failure here as
// schema drift.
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

  // Canonical schemas by tool name; a repeated name keeps the last. Every listed tool is
  // converted, so an unusable schema fails the answer even when that tool is not approved.
  std::map<std::string, std::string> schemas;
  for (const UpstreamTool& t : *tools) {
    auto canon = canonicalRemoteMCPJSON(t.inputSchema);
    if (!canon) return Fail(Wrapf(canon.error(), "tool {} input schema", Quote(t.name)));
    schemas[t.name] = std::move(*canon);
  }

  // Sorts pointers, so the caller's list keeps its order. The agent sees the tools by name,
  // however the upstream ordered them.
  std::vector<const remotemcp::Tool*> sorted;
  for (const auto& a : approved) sorted.push_back(&a);
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->Name < b->Name; });
  std::string list = "[";
  for (size_t i = 0; i < sorted.size(); ++i) {
    const remotemcp::Tool& a = *sorted[i];
    auto it = schemas.find(a.Name);
    // A tool that has disappeared and one whose schema changed are treated alike: a single
    // mismatch refuses the whole list rather than shortening it.
    if (it == schemas.end() || remotemcp::DigestBytes(it->second) != a.SchemaDigest) {
      return Fail(Errorf("tool schema drift"));
    }
    if (i > 0) list.push_back(',');
    // The members are written by hand in sorted order, description, inputSchema, name, to agree
    // with what writeRawMembers does for objects.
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
    // Compared by address: tools_raw points at a value inside this very map, so exactly that entry
    // is replaced.
    if (&v == tools_raw) v = list;
  }
  // Works from the inside out: the result must be text again before it can replace the raw
  // "result" member of the answer.
  auto result_text = writeRawMembers(*result);
  if (!result_text) return Fail(result_text.error());
  result_it->second = std::move(*result_text);
  return writeRawMembers(*answer);
}

// Joins the servers of two configurations. With an empty extra, base comes back byte for byte
// without being parsed; otherwise mcpServers is the only top-level member of the output. Base
// servers a = 1, b = 2 and extra b = 3 give a = 1, b = 3.
Result<std::string> mergeTaskRemoteMCPConfig(std::string_view base, std::string_view extra) {
  if (extra.empty()) return std::string(base);
  auto servers_of = [](std::string_view text) -> Result<RawMembers> {
    auto top = decodeRawMembers(text);
    if (!top) return Fail(top.error());
    const std::string* servers = recordMember(*top, "mcpServers");
    // A configuration without mcpServers counts as one with no servers; a null mcpServers has the
    // same effect through decodeRawMembers.
    if (servers == nullptr) return RawMembers{};
    return decodeRawMembers(*servers);
  };
  auto add = servers_of(extra);
  if (!add) return Fail(add.error());
  RawMembers merged;
  std::string_view trimmed = TrimSpace(base);
  // A blank base stands for no configuration and must not reach the decoder, which expects a JSON
  // value.
  if (!trimmed.empty() && trimmed != "null") {
    auto have = servers_of(trimmed);
    if (!have) return Fail(have.error());
    merged = std::move(*have);
  }
  // Runs after the base servers are in place, so on an equal name the server from extra wins.
  for (auto& [name, raw] : *add) merged[name] = std::move(raw);
  auto servers = writeRawMembers(merged);
  if (!servers) return Fail(servers.error());
  return R"({"mcpServers":)" + *servers + "}";
}

// Answers with a JSON-RPC error under HTTP status 200; the failure shows only in the body. id is
// raw JSON, so 7 and "7" stay distinct. An empty id, or one that cannot be compacted, is sent as
// null.
void writeRemoteMCPError(net::ResponseWriter& w, std::string_view id, int code, std::string_view message) {
  std::string idText = "null";
  if (!id.empty()) {
    auto compact = CompactJSON(id, /*escapeHTML=*/true);
    if (compact) idText = std::move(*compact);
  }
  std::string body = R"({"error":{"code":)" + std::to_string(code) + R"(,"message":)";
  AppendJSONString(body, message);
  body += R"(},"id":)" + idText + R"(,"jsonrpc":"2.0"})" + "\n";
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(body);
}

namespace {

using namespace std::chrono_literals;

// Counted per proxy, that is per connection of a task, over the proxy's whole life.
constexpr int64_t kMaxCallsPerBroker = 256;
constexpr int kMaxConcurrentCalls = 8;
// 1 MiB for a request from the agent; an upstream answer may take 4 MiB.
constexpr size_t kMaxBrokerRequestBytes = size_t{1} << 20;
constexpr size_t kMaxUpstreamBytes = size_t{4} << 20;

// The JSON-RPC methods an agent may send, compared exactly and with regard to case. ServeHTTP
// answers any other with -32601 before the upstream is contacted.
const std::set<std::string, std::less<>>& allowedMethods() {
  static const std::set<std::string, std::less<>> methods = {
      "initialize", "ping", "tools/list", "tools/call", "notifications/initialized", "notifications/cancelled"};
  return methods;
}

// The parts of a request that ServeHTTP judges. id stays raw so that an error can return it with
// the type the agent used.
struct BrokerRequest {
  std::string jsonrpc;
  std::string id;  // raw, empty when absent
  std::string method;
  std::string params;  // raw, empty when absent
};

Result<BrokerRequest> decodeBrokerRequest(std::string_view body) {
  auto members = decodeRawMembers(body);
  if (!members) return Fail(members.error());
  BrokerRequest req;
  auto str = [&](std::string_view name, std::string& out) -> Status {
    const std::string* raw = recordMember(*members, name);
    // Absent and null both leave the string empty and succeed. ServeHTTP then refuses the request,
    // as neither "2.0" nor an allowed method is empty.
    if (raw == nullptr || *raw == "null") return {};
    JSONReader r(*raw);
    return r.String(out);
  };
  if (auto st = str("jsonrpc", req.jsonrpc); !st) return Fail(st.error());
  if (auto st = str("method", req.method); !st) return Fail(st.error());
  if (const std::string* id = recordMember(*members, "id")) req.id = *id;
  if (const std::string* params = recordMember(*members, "params")) req.params = *params;
  return req;
}

// The tool name of a tools/call: params must be an object whose name, when
// present, is a string.
Result<std::string> toolCallName(std::string_view params) {
  if (params.empty()) return Fail(Errorf("unexpected end of JSON input"));
  auto members = decodeRawMembers(params);
  if (!members) return Fail(members.error());
  std::string name;
  const std::string* raw = recordMember(*members, "name");
  if (raw != nullptr && *raw != "null") {
    JSONReader r(*raw);
    if (auto st = r.String(name); !st) return Fail(st.error());
  }
  // Empty when the name is absent or null; toolApproved then decides on the empty name like on any
  // other.
  return name;
}

// One broker endpoint, standing between the agent and one remote connection.
// startTaskRemoteMCPBrokers fills the fields before the server starts; from then on requests may
// run side by side, and ServeHTTP itself changes only the two atomic counters.
struct remoteMCPProxy {
  std::string taskID;
  remotemcp::Connection connection;
  std::string endpoint;  // the validated URL as text
  std::unique_ptr<net::Client> client;
  net::HeaderFields credentialHeaders;
  RemoteMCPCredentialResolver resolveCredential;
  std::string path;
  std::atomic<int> inFlight{0};
  std::atomic<int64_t> calls{0};
  Logger logger;

  bool toolApproved(std::string_view name) const {
    return std::any_of(connection.ApprovedTools.begin(), connection.ApprovedTools.end(),
                       [&](const remotemcp::Tool& t) { return t.Name == name; });
  }

  // Handles one request. Checks run from cheap to costly: path and verb, call count, free slot,
  // body, request form, method, tool, credential. Only then is the upstream called, once. A
  // tools/list answer is rewritten by filterToolsListResponse; other answers pass with their body
  // unchanged.
  void ServeHTTP(net::ResponseWriter& w, const net::ServerRequest& r) {
    const auto started = std::chrono::steady_clock::now();
    std::string tool;
    // The class that is logged. It stays "rejected" for refusals before the upstream call, apart
    // from a failed credential lookup, which sets its own.
    std::string resultClass = "rejected";
    // Logs in its destructor, so every return below yields one line with the values tool and
    // resultClass have by then. It holds references and must be declared after those variables, so
    // that it is destroyed before them.
    struct LogOnExit {
      remoteMCPProxy* p;
      const std::chrono::steady_clock::time_point& started;
      std::string& tool;
      std::string& resultClass;
      ~LogOnExit() {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        p->logger.Info("Remote MCP broker call", {{"task_id", p->taskID},
                                                  {"installation_id", p->connection.InstallationID},
                                                  {"contribution", p->connection.ContributionKey},
                                                  {"tool", tool},
                                                  {"duration_ms", static_cast<int64_t>(ms.count())},
                                                  {"result_class", resultClass}});
      }
    } log_on_exit{this, started, tool, resultClass};

    // Comes before the counters, so a wrong path or verb uses up none of the allowed calls.
    if (r.path != path || r.method != "POST") {
      WriteTextError(w, 404, "not found");
      return;
    }
    // fetch_add returns the earlier value, so adding 1 gives this call's number: the 256th passes,
    // the 257th is refused. The count never goes down, and calls refused further on have been
    // counted too.
    if (calls.fetch_add(1) + 1 > kMaxCallsPerBroker) {
      writeRemoteMCPError(w, {}, -32002, "Remote MCP task call limit exceeded");
      return;
    }
    // With eight calls running the earlier value is 8 and the ninth is refused. It has to take
    // back its own increment, because Release does not exist yet.
    if (inFlight.fetch_add(1) >= kMaxConcurrentCalls) {
      inFlight.fetch_sub(1);
      writeRemoteMCPError(w, {}, -32003, "Remote MCP concurrency limit exceeded");
      return;
    }
    // Created only once the slot is held; it gives the slot back on every return from here on.
    struct Release {
      std::atomic<int>& n;
      ~Release() { n.fetch_sub(1); }
    } release{inFlight};

    if (r.body_too_large || r.body_error) {
      writeRemoteMCPError(w, {}, -32600, "Remote MCP request is invalid");
      return;
    }
    auto req = decodeBrokerRequest(r.body);
    if (!req || req->jsonrpc != "2.0") {
      // If the body decoded but the version is wrong, the error still carries the request's id; if
      // decoding failed there is none to return.
      writeRemoteMCPError(w, req ? std::string_view(req->id) : std::string_view(), -32600,
                          "Remote MCP request is invalid");
      return;
    }
    if (!allowedMethods().contains(req->method)) {
      writeRemoteMCPError(w, req->id, -32601, "Only approved Remote MCP tools are available");
      return;
    }
    if (req->method == "tools/call") {
      auto name = toolCallName(req->params);
      if (!name || !toolApproved(*name)) {
        writeRemoteMCPError(w, req->id, -32602, "Remote MCP tool is not approved");
        return;
      }
      // Set only after approval, so the log names approved tools only; for a refused call the
      // field stays empty.
      tool = *name;
    }

    net::Request up;
    up.method = "POST";
    up.url = endpoint;
    // The agent's bytes are forwarded as received; the decoded request serves only the checks
    // above.
    up.body = r.body;
    up.headers.Set("Content-Type", "application/json");
    up.headers.Set("Accept", "application/json, text/event-stream");
    // Headers of the agent are copied by name from this list; its other headers do not go
    // upstream.
    for (std::string_view h : {"Mcp-Session-Id", "Mcp-Protocol-Version", "Last-Event-ID"}) {
      if (r.headers.Has(h)) up.headers.Set(std::string(h), r.headers.Get(h));
    }
    net::HeaderFields credential = credentialHeaders;
    if (!connection.CredentialHeader.empty() && resolveCredential) {
      // Fetched again for every request, so a credential the server
      // withdraws stops working at once.
      auto fresh = resolveCredential(r.ctx, connection.ContributionID);
      if (!fresh) {
        resultClass = "credential_revoked";
        writeRemoteMCPError(w, req->id, -32005, "Remote MCP credential is revoked or unavailable");
        return;
      }
      // Replaces the startup headers as a whole, so no field of the older credential remains
      // beside the new one.
      credential = std::move(*fresh);
    }
    for (const auto& [name, value] : credential.Fields()) up.headers.Add(name, value);
    // Covers both the values copied from the agent and the credential fields; one that is not a
    // valid header ends the request before anything is sent.
    for (const auto& [name, value] : up.headers.Fields()) {
      if (!net::ValidateHeaderField(name, value)) {
        writeRemoteMCPError(w, req->id, -32603, "Remote MCP request failed");
        return;
      }
    }

    // Set ahead of the call so that the failures below, from connection to event stream, need not
    // set it one by one.
    resultClass = "remote_error";
    auto resp = remotemcp::SecureDo(*client, r.ctx, up);
    if (!resp) {
      writeRemoteMCPError(w, req->id, -32000, "Remote MCP service is unavailable");
      return;
    }
    // The body is read before the status is judged, so a failed read gives -32001 even if the
    // status was an error as well.
    auto body = resp->ReadAll(kMaxUpstreamBytes);
    if (!body) {
      writeRemoteMCPError(w, req->id, -32001, "Remote MCP response exceeded the allowed limit");
      return;
    }
    if (resp->status < 200 || resp->status > 299) {
      writeRemoteMCPError(w, req->id, -32000, "Remote MCP service returned an error");
      return;
    }
    std::string out = std::move(*body);
    if (req->method == "tools/list") {
      auto plain = decodeRemoteMCPSSEData(resp->headers.Get("Content-Type"), out);
      if (!plain) {
        writeRemoteMCPError(w, req->id, -32000, "Remote MCP service returned an invalid response");
        return;
      }
      auto filtered = filterToolsListResponse(*plain, connection.ApprovedTools);
      if (!filtered) {
        resultClass = "schema_drift";
        writeRemoteMCPError(w, req->id, -32004, "Remote MCP tool schema changed and requires review");
        return;
      }
      out = std::move(*filtered);
      // The filtered list is plain JSON even if the upstream sent an event stream, so the
      // upstream's content type must not be passed on here.
      w.Header().Set("Content-Type", "application/json");
    } else if (resp->headers.Has("Content-Type")) {
      w.Header().Set("Content-Type", resp->headers.Get("Content-Type"));
    }
    // Handed back so that the agent can send them with its next request, where the loop above
    // forwards them.
    for (std::string_view h : {"Mcp-Session-Id", "Mcp-Protocol-Version"}) {
      if (resp->headers.Has(h)) w.Header().Set(std::string(h), resp->headers.Get(h));
    }
    // Means that the upstream's answer passed the checks; the result of the write below does not
    // change it.
    resultClass = "success";
    w.WriteHeader(resp->status);
    (void)w.Write(out);
  }
};

bool providerSupported(std::string_view provider) {
  for (std::string_view p : {"claude", "codex", "hermes", "mcode", "qoder"}) {
    if (p == provider) return true;
  }
  return false;
}

}  // namespace

// Starts one loopback server per usable connection and returns the configuration that points the
// agent at them. Each connection passes through credential, discovery, comparison with the
// approved tools and address validation before its server listens. prep_ctx governs these steps,
// task_ctx the running set. The caller receives the servers in out.set; on failure those already
// started are closed.
Result<RemoteMCPBrokerStart> startTaskRemoteMCPBrokers(const Context& prep_ctx, const Context& task_ctx,
                                                       const std::string& taskID, const std::string& provider,
                                                       RemoteMCPCredentialResolver resolve,
                                                       const std::vector<remotemcp::Connection>& connections,
                                                       const Logger& logger) {
  RemoteMCPBrokerStart out;
  if (connections.empty()) return out;
  auto set = std::make_unique<LoopbackServerSet>();
  std::map<std::string, std::string> entries;  // server name -> URL

  // Applies the failure policy: an "optional" connection is skipped with the
  // message as a warning; any other stops what started and fails.
  auto unusable = [&](const remotemcp::Connection& c, const std::string& msg, const Error& cause) -> Status {
    if (c.FailurePolicy == "optional") {
      out.warnings.push_back(msg);
      return {};
    }
    set->Close();
    // An empty Error means there is no underlying cause, and the message stands alone.
    return Fail(cause ? Wrap(cause, msg) : Errorf(msg));
  };

  for (const remotemcp::Connection& c : connections) {
    // In these checks an OK status from unusable means "skip this connection", hence the continue
    // after each.
    if (!providerSupported(provider)) {
      if (auto st = unusable(c, fmt::format("Remote MCP {} is incompatible with provider {}", c.ContributionKey,
                                            provider),
                             {});
          !st) {
        return Fail(st.error());
      }
      continue;
    }
    net::HeaderFields credential;
    if (!c.CredentialHeader.empty()) {
      if (!resolve) {
        if (auto st = unusable(c, fmt::format("Remote MCP {} credential resolver is unavailable", c.ContributionKey),
                               {});
            !st) {
          return Fail(st.error());
        }
        continue;
      }
      auto got = resolve(prep_ctx, c.ContributionID);
      if (!got) {
        if (auto st = unusable(c, fmt::format("Remote MCP {} credential is unavailable", c.ContributionKey),
                               got.error());
            !st) {
          return Fail(st.error());
        }
        continue;
      }
      credential = std::move(*got);
    }
    auto discovered =
        remotemcp::Discover(prep_ctx, c.Endpoint, c.EndpointAllowedHosts, credential, c.ProtocolVersions);
    // Failed discovery and a tool mismatch are folded into one status, so both go through the
    // failure policy in the same way.
    Status pinned = discovered ? validatePinnedRemoteMCPTools(c.ApprovedTools, discovered->Tools)
                               : Status(Fail(discovered.error()));
    if (!pinned) {
      if (auto st = unusable(c, fmt::format("Remote MCP {} failed startup validation", c.ContributionKey),
                             pinned.error());
          !st) {
        return Fail(st.error());
      }
      continue;
    }
    // From here on the failure policy no longer applies: a failed address validation or listen
    // ends the start for an optional connection too.
    auto url = remotemcp::ValidatePublicHTTPSEndpoint(prep_ctx, c.Endpoint, c.EndpointAllowedHosts);
    if (!url) {
      set->Close();
      return Fail(url.error());
    }

    auto proxy = std::make_shared<remoteMCPProxy>();
    proxy->taskID = taskID;
    proxy->connection = c;
    proxy->endpoint = url->String();
    proxy->client = remotemcp::NewSecureHTTPClient(*url);
    proxy->credentialHeaders = std::move(credential);
    proxy->resolveCredential = resolve;
    // Each connection gets its own random path; ServeHTTP answers 404 to a request for another.
    proxy->path = "/" + randomBrokerToken();
    proxy->logger = logger;

    net::HttpServerOptions opts = loopbackMCPServerOptions(kMaxBrokerRequestBytes);
    // Captures copies, because the server may report an error after this function has returned.
    opts.on_serve_error = [logger, taskID, contribution = c.ContributionKey](const Error& err) {
      logger.Warn("Remote MCP broker stopped unexpectedly",
                  {{"task_id", taskID}, {"contribution", contribution}, {"error", err}});
    };
    auto http = std::make_unique<net::HttpServer>(opts);
    // Holds a shared reference, so the proxy lives at least as long as the handler.
    auto handler = [proxy](net::ResponseWriter& w, const net::ServerRequest& r) { proxy->ServeHTTP(w, r); };
    // The same handler takes body failures and unknown paths, so ServeHTTP answers and logs those
    // as well.
    http->HandleBodyFailures("", proxy->path, handler);
    http->SetNotFound(handler);
    Status listening = http->Listen();
    if (listening) listening = http->Start();
    if (!listening) {
      set->Close();
      return Fail(Wrap(listening.error(), "listen for Remote MCP broker"));
    }
    // Built before http is moved into the set in the next statement, which leaves the pointer
    // null.
    std::string address = "http://127.0.0.1:" + std::to_string(http->Port()) + proxy->path;
    set->Add(std::move(http), proxy);
    entries[remoteMCPServerName(c.ContributionKey, c.ContributionID)] = std::move(address);
  }

  // Every connection was skipped as optional: the warnings are returned, with json and set left as
  // constructed.
  if (set->size() == 0) {
    set->Close();
    return out;
  }
  if (auto st = set->Watch(task_ctx); !st) {
    set->Close();
    return Fail(Wrap(st.error(), "start Remote MCP broker"));
  }
  // Server names come out sorted, as entries is a map. The object has the mcpServers form that
  // mergeTaskRemoteMCPConfig reads.
  std::string json = R"({"mcpServers":{)";
  bool first = true;
  for (const auto& [name, url] : entries) {
    if (!first) json.push_back(',');
    first = false;
    AppendJSONString(json, name);
    json += R"(:{"type":"http","url":)";
    AppendJSONString(json, url);
    json += "}";
  }
  json += "}}";
  out.json = std::move(json);
  out.set = std::move(set);
  return out;
}

}  // namespace kelm::daemon
