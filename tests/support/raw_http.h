#pragma once
// A deliberately dumb HTTP/1.1 client over a plain socket, for tests
// that must control every byte on the wire (partial headers, stalls, raw
// pipelining) or check exactly what a server sent back.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/local_checks.h"

namespace kelm::test {

struct RawResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;
  // First value of a header (names compared without case), or "".
  std::string Header(std::string_view name) const;
};

class RawConn {
 public:
  RawConn();
  ~RawConn();
  RawConn(RawConn&& other) noexcept;
  RawConn& operator=(RawConn&& other) noexcept;
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  // Connects to 127.0.0.1:port; false when refused.
  bool Connect(int port);
  bool Send(std::string_view bytes);
  // Ends the sending side (the peer reads end of stream); answers can still
  // be read.
  bool ShutdownSend();
  // Reads one answer (Content-Length, chunked, or up to the close); nullopt
  // on timeout, close before a full answer, or garbage. The default limit
  // only guards against a hang: a server on a busy machine (a real git
  // command behind the answer) may take seconds.
  // head_request: the answer to a HEAD, which has no body whatever its
  // Content-Length says.
  std::optional<RawResponse> ReadResponse(std::chrono::milliseconds timeout = kHangGuard,
                                          bool head_request = false);
  // Reads until needle has arrived; returns everything read (also on
  // timeout, so a test can show what did arrive).
  std::string ReadUntil(std::string_view needle, std::chrono::milliseconds timeout);
  // Reads whatever arrives within timeout (or until the peer closes).
  std::string ReadSome(std::chrono::milliseconds timeout);
  // True when the peer closes (EOF or reset) within timeout.
  bool WaitClosed(std::chrono::milliseconds timeout);
  void Close();
  // The socket's system handle (for handing the connection to OpenSSL);
  // -1 when not connected.
  int fd() const;

 private:
  struct Impl;  // the Asio socket, kept out of this header
  // Appends to buf_ what arrives within timeout; false on timeout or EOF.
  bool Fill(std::chrono::steady_clock::time_point deadline);
  std::unique_ptr<Impl> impl_;
  bool eof_ = false;
  std::string buf_;
};

// One request on a fresh connection: "METHOD target HTTP/1.1" with Host, the
// given headers, Content-Length when body is not empty, Connection: close.
std::optional<RawResponse> RawRequest(int port, std::string_view method, std::string_view target,
                                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                                      std::string_view body = {},
                                      std::chrono::milliseconds timeout = kHangGuard);

// POSTs to target bodies a server cannot read whole, each on a fresh
// connection: a bad chunk size, and a body the client cut short (it says 100
// bytes, sends fewer, then closes its sending side). The answers by case
// name; nullopt where none came.
std::vector<std::pair<std::string, std::optional<RawResponse>>> PostUnreadableBodies(int port,
                                                                                     std::string_view target);

}  // namespace kelm::test
