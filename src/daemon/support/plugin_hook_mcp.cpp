// The plugin-hook MCP server of a task. The agent reaches it only through the
// token path on the loopback interface; each request is answered on its own
// and nothing is kept between them, so a misbehaving agent can at worst make
// its own tool calls fail.

#include "daemon/support/plugin_hook_mcp.h"

#include <map>

#include "base/json.h"
#include "base/json_reader.h"

namespace kelm::daemon {

namespace {

using namespace std::chrono_literals;

// 1 MiB, or 1048576 bytes; a body one byte longer is answered with -32700.
constexpr size_t kMaxRequestBytes = size_t{1} << 20;
// Bounds one invoker call, not the whole request.
constexpr auto kHookCallTimeout = 60s;
constexpr std::string_view kDefaultSchema = R"({"type":"object","properties":{}})";
constexpr std::string_view kEmptyOutputText = "The hook completed and returned nothing.";

// A raw member as the server's encoder writes it: compact, HTML-safe; null
// when absent.
std::string rawOrNull(std::string_view raw) {
  // An absent id is stored as an empty string, and writing that as it is would leave a hole after
  // "id": and break the JSON.
  if (raw.empty()) return "null";
  auto compact = CompactJSON(raw, /*escapeHTML=*/true);
  return compact ? *compact : std::string("null");
}

// JSON-RPC errors go out this way too, so the HTTP status stays 200 and the body tells success
// from failure. The header has to be set before WriteHeader sends it.
void writeBody(net::ResponseWriter& w, const std::string& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(body);
}

// The result is spliced in unescaped, so callers must pass finished JSON and escape any text
// inside it themselves.
void writePluginHookMCPResult(net::ResponseWriter& w, std::string_view id, std::string_view result) {
  std::string body = R"({"jsonrpc":"2.0","id":)";
  body += rawOrNull(id);
  body += R"(,"result":)";
  body += result;
  body += "}\n";
  writeBody(w, body);
}

void writePluginHookMCPError(net::ResponseWriter& w, std::string_view id, int code, std::string_view message) {
  std::string body = R"({"jsonrpc":"2.0","id":)";
  body += rawOrNull(id);
  body += R"(,"error":{"code":)";
  body += std::to_string(code);
  body += R"(,"message":)";
  // Messages can carry text from the request, such as a method or tool name, so they are escaped
  // here.
  AppendJSONString(body, message);
  body += "}}\n";
  writeBody(w, body);
}

// The id stays raw because it is only echoed, whatever its JSON type; params stay raw because only
// tools/call parses them.
struct Request {
  std::string jsonrpc;
  std::string id;  // raw, empty when absent
  std::string method;
  std::string params;  // raw, empty when absent
};

Status readStringOrNull(JSONReader& r, std::string& out) {
  // Null leaves out untouched: a null method stays empty and is later refused as unsupported, not
  // as bad JSON.
  if (r.TryNull()) return {};
  return r.String(out);
}

Status readRawOrNull(JSONReader& r, std::string& out) {
  auto raw = r.Raw();
  if (!raw) return Fail(raw.error());
  out = std::string(*raw);
  return {};
}

Result<Request> decodeRequest(std::string_view body) {
  Request req;
  JSONReader r(body);
  auto st = ReadObjectMembers(r, "request", [&](std::string_view key) -> Status {
    if (JSONNameEqualFold(key, "jsonrpc")) return readStringOrNull(r, req.jsonrpc);
    if (JSONNameEqualFold(key, "id")) return readRawOrNull(r, req.id);
    if (JSONNameEqualFold(key, "method")) return readStringOrNull(r, req.method);
    if (JSONNameEqualFold(key, "params")) return readRawOrNull(r, req.params);
    // Unknown members still have to be read, or the reader would not stand at the next key.
    auto skip = r.Raw();
    if (!skip) return Fail(skip.error());
    return {};
  });
  if (!st) return Fail(st.error());
  return req;
}

// Filled in completely before the HTTP server starts and only read afterwards, which is why the
// const handlers take no lock. The values in byName are indexes into tools, so the two must be
// filled together.
struct pluginHookMCPServer {
  std::string taskID;
  std::vector<PluginHookTool> tools;  // in order, first of each name
  std::map<std::string, size_t> byName;
  PluginHookInvoker invoke;
  std::string path;
  Logger logger;

  void ServeHTTP(net::ResponseWriter& w, const net::ServerRequest& r) const {
    // This handler is also the not-found handler, so other paths arrive here as well. A wrong
    // token and a wrong verb get the same bare 404.
    if (r.path != path || r.method != "POST") {
      w.WriteHeader(404);
      return;
    }
    if (r.body_error) {
      // No id could be read at this point, so the empty one passed here is written as null.
      writePluginHookMCPError(w, "", -32700, "could not read the request");
      return;
    }
    // An oversized body arrives empty and so fails to decode, as a body cut
    // at the limit would.
    auto req = r.body_too_large ? Result<Request>(Fail(Errorf("request body too large"))) : decodeRequest(r.body);
    if (!req) {
      writePluginHookMCPError(w, "", -32700, "request is not valid JSON-RPC");
      return;
    }
    if (req->method == "initialize") {
      writePluginHookMCPResult(w, req->id,
                               R"({"protocolVersion":"2024-11-05","capabilities":{"tools":{}},)"
                               R"("serverInfo":{"name":"kelm-plugins","version":"1"}})");
    } else if (req->method == "tools/list") {
      std::string result = R"({"tools":[)";
      for (size_t i = 0; i < tools.size(); ++i) {
        const PluginHookTool& t = tools[i];
        if (i > 0) result += ',';
        result += R"({"name":)";
        AppendJSONString(result, t.Name);
        result += R"(,"description":)";
        AppendJSONString(result, t.Description);
        result += R"(,"inputSchema":)";
        // Stays empty both when the tool has no schema and when its schema does not compact;
        // either way the default below is used.
        std::string schema;
        if (!t.InputSchema.empty()) {
          // A schema that is not JSON cannot be passed on; the agent gets
          // the permissive default instead of a broken list.
          auto compact = CompactJSON(t.InputSchema.text, /*escapeHTML=*/true);
          if (compact) schema = std::move(*compact);
        }
        result += schema.empty() ? std::string(kDefaultSchema) : schema;
        result += '}';
      }
      result += "]}";
      writePluginHookMCPResult(w, req->id, result);
    } else if (req->method == "tools/call") {
      handleCall(w, r, *req);
    } else if (req->method == "notifications/initialized") {
      // A notification gets no JSON-RPC reply, only the status.
      w.WriteHeader(202);
    } else {
      writePluginHookMCPError(w, req->id, -32601, "unsupported method " + req->method);
    }
  }

  void handleCall(net::ResponseWriter& w, const net::ServerRequest& r, const Request& req) const {
    std::string name;
    std::string arguments;
    JSONReader pr(req.params);
    auto st = ReadObjectMembers(pr, "params", [&](std::string_view key) -> Status {
      if (JSONNameEqualFold(key, "name")) return readStringOrNull(pr, name);
      if (JSONNameEqualFold(key, "arguments")) return readRawOrNull(pr, arguments);
      auto skip = pr.Raw();
      if (!skip) return Fail(skip.error());
      return {};
    });
    // Absent params are an empty string and are refused here whatever the reader made of them.
    // Params that are present but lack a name pass this check and fail at the lookup below.
    if (req.params.empty() || !st) {
      writePluginHookMCPError(w, req.id, -32602, "invalid tool call parameters");
      return;
    }
    auto it = byName.find(name);
    if (it == byName.end()) {
      writePluginHookMCPError(w, req.id, -32602, "unknown tool " + name);
      return;
    }
    const PluginHookTool& tool = tools[it->second];
    // Derived from the request's context, so the call ends at 60 s or with the request, whichever
    // comes first.
    auto [ctx, cancel] = WithTimeout(r.ctx, kHookCallTimeout);
    auto out = invoke(ctx, taskID, tool.InstallationID, tool.HookKey, RawJSON{arguments});
    cancel();
    std::string result;
    // A failed hook is sent as a result marked isError, not as a JSON-RPC error; the error codes
    // above are for calls that never reached a hook.
    if (!out) {
      logger.Info("plugin hook tool call failed",
                  {{"task_id", taskID}, {"tool", name}, {"error", out.error()}});
      result = R"({"isError":true,"content":[{"type":"text","text":)";
      AppendJSONString(result, out.error().Message());
      result += "}]}";
    } else {
      result = R"({"content":[{"type":"text","text":)";
      // The hook's raw JSON is sent as a text string, so an output of "done" with its quotes
      // arrives as "\"done\"".
      AppendJSONString(result, out->empty() ? std::string(kEmptyOutputText) : out->text);
      result += "}]}";
    }
    writePluginHookMCPResult(w, req.id, result);
  }
};

}  // namespace

Result<PluginHookMCPStart> startTaskPluginHookMCP(const Context& task_ctx, const std::string& taskID,
                                                  const std::vector<PluginHookTool>& tools,
                                                  PluginHookInvoker invoke, const Logger& logger) {
  if (tools.empty() || !invoke) return PluginHookMCPStart{};
  auto server = std::make_shared<pluginHookMCPServer>();
  server->taskID = taskID;
  server->invoke = std::move(invoke);
  server->logger = logger;
  for (const PluginHookTool& t : tools) {
    if (server->byName.contains(t.Name)) {
      logger.Warn("plugin hook tool name collided; ignoring the duplicate", {{"task_id", taskID}, {"tool", t.Name}});
      continue;
    }
    // The size before the push is the new tool's index. For echo, echo, bare the second echo is
    // skipped, giving echo 0 and bare 1.
    server->byName.emplace(t.Name, server->tools.size());
    server->tools.push_back(t);
  }
  server->path = "/" + randomBrokerToken();

  net::HttpServerOptions opts = loopbackMCPServerOptions(kMaxRequestBytes);
  // Captures copies, because the callback can run long after this function has returned.
  opts.on_serve_error = [logger, taskID](const Error& err) {
    logger.Warn("plugin hook MCP server stopped unexpectedly", {{"task_id", taskID}, {"error", err}});
  };
  auto http = std::make_unique<net::HttpServer>(opts);
  auto handler = [server](net::ResponseWriter& w, const net::ServerRequest& r) { server->ServeHTTP(w, r); };
  // Registered this way, the token path lets ServeHTTP answer unreadable and oversized bodies
  // itself.
  http->HandleBodyFailures("", server->path, handler);
  http->SetNotFound(handler);
  if (auto st = http->Listen(); !st) return Fail(Wrap(st.error(), "listen for plugin hook MCP server"));
  if (auto st = http->Start(); !st) return Fail(Wrap(st.error(), "listen for plugin hook MCP server"));

  auto set = std::make_unique<LoopbackServerSet>();
  // The options ask for port 0, so the real port is known only after Listen; it is read before
  // http is moved away.
  const int port = http->Port();
  set->Add(std::move(http), server);
  if (auto st = set->Watch(task_ctx); !st) {
    // The server is already accepting requests here, so it is stopped before the error is
    // returned.
    set->Close();
    return Fail(Wrap(st.error(), "start plugin hook MCP server"));
  }

  std::string json = R"({"mcpServers":{"kelm-plugins":{"type":"http","url":)";
  AppendJSONString(json, "http://127.0.0.1:" + std::to_string(port) + server->path);
  json += "}}}";
  return PluginHookMCPStart{std::move(json), std::move(set)};
}

}  // namespace kelm::daemon
