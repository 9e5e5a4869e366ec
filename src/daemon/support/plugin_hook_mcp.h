#pragma once
// The per-task plugin-hook MCP server: a loopback JSON-RPC 2.0 endpoint
// (one request per POST on 127.0.0.1, a port the system picks, the path "/"
// and a fresh 48-hex-character token) that lists the task's plugin hook
// tools to the agent and forwards each tool call to the server through the
// invoker the task runner supplies. The hooks run on the server; nothing
// here executes them.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "daemon/api/task_record.h"
#include "daemon/api/wire_record.h"
#include "daemon/support/loopback_mcp.h"

namespace kelm::daemon {

// Calls one hook on the server: (context, task id, installation id, hook key,
// arguments as raw JSON, empty when absent) -> the hook's output as raw JSON,
// or an error whose text is shown to the agent. Called from server threads,
// several at once: it must be safe for concurrent use.
using PluginHookInvoker = std::function<Result<RawJSON>(const Context& ctx, const std::string& taskID,
                                                        const std::string& installationID,
                                                        const std::string& hookKey, const RawJSON& arguments)>;

struct PluginHookMCPStart {
  // {"mcpServers":{"kelm-plugins":{"type":"http","url":"http://127.0.0.1:PORT/TOKEN"}}}
  std::string json;
  // The running server; closes on Close, destruction or the task's end.
  std::unique_ptr<LoopbackServerSet> set;
};

// Starts the server for a task. With no tools or no invoker it starts nothing
// and returns empty JSON and no set. Later tools with an already-seen name
// are dropped with the warning "plugin hook tool name collided; ignoring the
// duplicate". Errors: "listen for plugin hook MCP server: %w". The set closes
// itself when task_ctx ends.
Result<PluginHookMCPStart> startTaskPluginHookMCP(const Context& task_ctx, const std::string& taskID,
                                                  const std::vector<PluginHookTool>& tools,
                                                  PluginHookInvoker invoke, const Logger& logger);

}  // namespace kelm::daemon
