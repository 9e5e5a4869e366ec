/*
 * Builds the token and the options for a task's local HTTP servers and shuts those servers down
 * together. Servers are added first, then Watch starts a thread that sleeps on a child context.
 * The owner, the destructor or that thread may call Close, which also cancels the child context so
 * that the thread can be joined.
 */
#include "daemon/support/loopback_mcp.h"

#include "base/hash.h"
#include "base/thread_start.h"

namespace kelm::daemon {

using namespace std::chrono_literals;

std::string randomBrokerToken() { return HexEncode(RandomBytes(24)); }

net::HttpServerOptions loopbackMCPServerOptions(std::size_t maxBodyBytes) {
  net::HttpServerOptions opts;
  opts.host = "127.0.0.1";
  opts.port = 0;
  opts.read_header_timeout = 5s;
  opts.read_request_timeout = 30s;
  opts.max_connections = 64;
  opts.max_body_bytes = maxBodyBytes;
  return opts;
}

LoopbackServerSet::~LoopbackServerSet() {
  Close();
  // Must follow Close, which cancels the context the watcher sleeps on; joined earlier, it would
  // wait until the task ended.
  if (watcher_.joinable()) watcher_.join();
}

void LoopbackServerSet::Add(std::unique_ptr<net::HttpServer> server, std::shared_ptr<void> handler_state) {
  ports_.push_back(server->Port());
  servers_.push_back(std::move(server));
  states_.push_back(std::move(handler_state));
}

std::vector<int> LoopbackServerSet::Ports() const { return ports_; }

Status LoopbackServerSet::Watch(const Context& ctx) {
  // The watcher waits on a child of ctx, so Close can end it without
  // waiting for the task.
  auto [watch_ctx, stop] = WithCancel(ctx);
  auto watcher = StartThread([this, watch_ctx] {
    watch_ctx.Wait();
    Close();
  });
  if (!watcher) {
    stop();
    return Fail(Wrap(watcher.error(), "watch loopback MCP servers"));
  }
  stop_watch_ = stop;
  watcher_ = std::move(*watcher);
  return {};
}

void LoopbackServerSet::Close() {
  std::call_once(closed_, [this] {
    auto [ctx, cancel] = WithTimeout(Background(), 2s);
    for (auto& s : servers_) (void)s->Shutdown(ctx);
    cancel();
    for (auto& s : servers_) s->Close();
    if (stop_watch_) stop_watch_();
  });
}

}  // namespace kelm::daemon
