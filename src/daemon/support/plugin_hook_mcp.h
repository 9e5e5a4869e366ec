#pragma once
// The per-task plugin-hook MCP server: a loopback JSON-RPC 2.0 endpoint
// (one request per POST on 127.0.0.1, a port the system picks, the path "/"
// and a fresh 48-hex-character token) that lists the task's plugin hook
// tools to the agent and forwards each tool call to the server through the
// invoker the task runner supplies. The hooks run on the server; nothing
// here executes them.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "daemon/task_record.h"
#include "daemon/wire_record.h"
#include "net/http_server.h"

namespace kelm::daemon {

// 24 bytes of the system's secure random source as 48 lower-case hex
// characters: the whole URL path (after "/") of a task's loopback MCP server.
// Never fails: a broken random source stops the process (base/hash.h).
std::string randomBrokerToken();

// Calls one hook on the server: (context, task id, installation id, hook key,
// arguments as raw JSON, empty when absent) -> the hook's output as raw JSON,
// or an error whose text is shown to the agent. Called from server threads,
// several at once: it must be safe for concurrent use.
using PluginHookInvoker = std::function<Result<RawJSON>(const Context& ctx, const std::string& taskID,
                                                        const std::string& installationID,
                                                        const std::string& hookKey, const RawJSON& arguments)>;

class PluginHookMCPSet;

struct PluginHookMCPStart {
  // {"mcpServers":{"kelm-plugins":{"type":"http","url":"http://127.0.0.1:PORT/TOKEN"}}}
  std::string json;
  std::unique_ptr<PluginHookMCPSet> set;
};

// A running plugin-hook server. Close (or destruction, or the end of the task
// context given at start) stops it: a graceful shutdown of at most 2 s, then
// the port is released. Close is safe to call from any thread, any number of
// times; only the first call does anything.
class PluginHookMCPSet {
 public:
  ~PluginHookMCPSet();
  PluginHookMCPSet(const PluginHookMCPSet&) = delete;
  PluginHookMCPSet& operator=(const PluginHookMCPSet&) = delete;

  void Close();
  // The listening port (still reported after Close).
  int Port() const { return port_; }

  struct Server;

 private:
  friend Result<PluginHookMCPStart> startTaskPluginHookMCP(const Context&, const std::string&,
                                                           const std::vector<PluginHookTool>&, PluginHookInvoker,
                                                           const Logger&);
  PluginHookMCPSet() = default;

  std::unique_ptr<net::HttpServer> http_;
  std::shared_ptr<Server> server_;
  int port_ = 0;
  std::once_flag closed_;
  Context watch_ctx_;
  CancelFunc stop_watch_;
  std::thread watcher_;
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
