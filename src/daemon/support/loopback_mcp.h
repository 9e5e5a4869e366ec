#pragma once
// What the task's loopback MCP servers (the Remote MCP brokers and the
// plugin-hook server) share: the access token of their URL path and the set
// that owns their HTTP servers and closes them once, when the task runner
// says so or when the task's context ends.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/http_server.h"

namespace kelm::daemon {

// 24 bytes of the system's secure random source as 48 lower-case hex
// characters: the whole URL path (after "/") of a task's loopback MCP server.
// Never fails: a broken random source stops the process (base/hash.h).
std::string randomBrokerToken();

// The options of a task's loopback MCP server: 127.0.0.1 on a port the
// system picks, bodies up to maxBodyBytes, and the limits that keep another
// local program from holding the server: 5 s for a request's header, 30 s
// for the whole request, 64 connections at once.
net::HttpServerOptions loopbackMCPServerOptions(std::size_t maxBodyBytes);

// The running servers of one task. Close (or destruction, or the end of the
// context given to Watch) stops them: one graceful shutdown of at most 2 s
// shared by all, then every listener is closed and its port released.
// Requests still running at the deadline are not interrupted. Close is safe
// from any thread, any number of times; only the first call does anything.
class LoopbackServerSet {
 public:
  LoopbackServerSet() = default;
  ~LoopbackServerSet();
  LoopbackServerSet(const LoopbackServerSet&) = delete;
  LoopbackServerSet& operator=(const LoopbackServerSet&) = delete;

  // Takes a started server; handler_state is kept alive as long as the
  // server may call its handler. Not after Watch.
  void Add(std::unique_ptr<net::HttpServer> server, std::shared_ptr<void> handler_state);
  // Closes the set when ctx ends. Call at most once. Fails with "watch
  // loopback MCP servers: start thread: …" when its watcher thread cannot
  // be made; the set then is only closed by Close or destruction.
  Status Watch(const Context& ctx);
  void Close();

  size_t size() const { return servers_.size(); }
  // The listening ports in the order added (still reported after Close).
  std::vector<int> Ports() const;
  // The i-th server in the order added (tests reach its hooks through it).
  net::HttpServer& Server(size_t i) { return *servers_.at(i); }

 private:
  std::vector<std::unique_ptr<net::HttpServer>> servers_;
  std::vector<std::shared_ptr<void>> states_;
  std::vector<int> ports_;
  std::once_flag closed_;
  CancelFunc stop_watch_;
  std::thread watcher_;
};

}  // namespace kelm::daemon
