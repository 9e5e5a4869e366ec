#pragma once
// Websocket client (ws and wss), through an HTTP CONNECT tunnel when a proxy
// applies. One thread may read while others write: writes are serialised, and
// a received ping is answered with a pong carrying the same data while a read
// is in progress. Read and write deadlines are absolute times that may be
// moved at any moment (for example by the ping handler), like the deadlines
// of a socket.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/http_client.h"

namespace kelm::net {

struct WebsocketOptions : TransportOptions {
  // Limit on the whole opening: lookup, connect, tunnel, TLS and upgrade.
  Duration handshake_timeout = 10s;
  // Largest accepted incoming message.
  size_t read_limit = 64 << 20;
  // Extra headers of the upgrade request.
  HeaderFields headers;
};

enum class WebsocketMessageType { kText, kBinary };

struct WebsocketMessage {
  WebsocketMessageType type = WebsocketMessageType::kText;
  std::string data;
};

// The server answered the upgrade request with something other than 101.
class WebsocketHandshakeError : public ErrorNode {
 public:
  WebsocketHandshakeError(int status, std::string body) : status_(status), body_(std::move(body)) {}
  int Status() const { return status_; }
  const std::string& Body() const { return body_; }
  std::string Message() const override;

 private:
  int status_;
  std::string body_;
};

// The peer closed the connection with a close frame.
class WebsocketCloseError : public ErrorNode {
 public:
  WebsocketCloseError(int code, std::string reason) : code_(code), reason_(std::move(reason)) {}
  int Code() const { return code_; }
  const std::string& Reason() const { return reason_; }
  std::string Message() const override;

 private:
  int code_;
  std::string reason_;
};

class WebsocketConn {
 public:
  // Opens a connection to a ws://, wss:// (or http://, https://) URL; the
  // URL's query is sent as written. When the connection's thread cannot be
  // made, fails with an offline TransportError wrapping "start thread: …"
  // and closes the connection it had opened.
  static Result<std::unique_ptr<WebsocketConn>> Dial(const Context& ctx, std::string_view url,
                                                     const WebsocketOptions& options);
  ~WebsocketConn();
  WebsocketConn(const WebsocketConn&) = delete;
  WebsocketConn& operator=(const WebsocketConn&) = delete;

  // Headers of the server's 101 answer.
  const HeaderFields& HandshakeHeaders() const;

  // The next data message. Fails when the read deadline passes (the
  // connection is unusable afterwards), ctx ends, or the connection closes.
  Result<WebsocketMessage> Read(const Context& ctx);
  Status Write(const Context& ctx, WebsocketMessageType type, std::string_view data);
  Status WriteText(const Context& ctx, std::string_view data) {
    return Write(ctx, WebsocketMessageType::kText, data);
  }
  Status Ping(const Context& ctx, std::string_view data);
  Status Pong(const Context& ctx, std::string_view data);

  // nullopt clears the deadline.
  void SetReadDeadline(std::optional<TimePoint> deadline);
  void SetWriteDeadline(std::optional<TimePoint> deadline);
  void SetReadLimit(size_t bytes);
  // Called on the connection's own thread for every ping / pong received
  // (after the automatic pong for a ping has been queued). Keep them short;
  // they may move the deadlines.
  void SetPingHandler(std::function<void(std::string_view data)> handler);
  void SetPongHandler(std::function<void(std::string_view data)> handler);

  // Sends a close frame and waits (bounded by ctx and the write deadline, at
  // most 5 s otherwise) for the peer's; the connection is closed afterwards
  // either way.
  Status Close(const Context& ctx, int code = 1000, std::string_view reason = {});
  // Closes the connection at once; a blocked Read or Write fails.
  void Drop();

  struct Impl;

 private:
  explicit WebsocketConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelm::net
