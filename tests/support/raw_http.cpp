/*
 * Speaks HTTP/1.1 by hand over a loopback socket, so a test decides which bytes go out and sees
 * which come back. Incoming bytes pass through Fill into buf_, and the readers take from that
 * buffer: ReadResponse cuts out one answer and leaves later bytes for the next call, while
 * ReadUntil and ReadSome empty it. A deadline set at the start of a read covers all its Fill
 * calls. Connect must succeed before anything can be sent or received. RawRequest and
 * PostUnreadableBodies do whole exchanges on fresh connections.
 */
#include "support/raw_http.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <cstring>

#include "net/http_server.h"

namespace kelm::test {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// One io_context per connection: every wait runs it until the deadline, so
// the connection needs no thread of its own.
struct RawConn::Impl {
  // Declared before sock because the socket is built from it and must be destroyed first.
  asio::io_context io;
  asio::ip::tcp::socket sock{io};
};

std::string RawResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (net::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

RawConn::RawConn() = default;
RawConn::~RawConn() { Close(); }

// The source is left without an Impl, so its fd is -1 and its Send and Fill return false until it
// connects again.
RawConn::RawConn(RawConn&& other) noexcept
    : impl_(std::move(other.impl_)), eof_(other.eof_), buf_(std::move(other.buf_)) {}

RawConn& RawConn::operator=(RawConn&& other) noexcept {
  if (this != &other) {
    Close();
    impl_ = std::move(other.impl_);
    eof_ = other.eof_;
    buf_ = std::move(other.buf_);
  }
  return *this;
}

int RawConn::fd() const { return impl_ ? static_cast<int>(impl_->sock.native_handle()) : -1; }

bool RawConn::Connect(int port) {
  Close();
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  impl->sock.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
  if (ec) return false;
  impl_ = std::move(impl);
  eof_ = false;
  buf_.clear();
  return true;
}

bool RawConn::Send(std::string_view bytes) {
  if (!impl_) return false;
  // Asio sends with MSG_NOSIGNAL: a peer that went away is an error here,
  // not a SIGPIPE.
  boost::system::error_code ec;
  asio::write(impl_->sock, asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

bool RawConn::ShutdownSend() {
  if (!impl_) return false;
  boost::system::error_code ec;
  impl_->sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  return !ec;
}

bool RawConn::Fill(Clock::time_point deadline) {
  if (!impl_ || eof_) return false;
  if (Clock::now() >= deadline) return false;
  char tmp[16384];
  bool done = false;
  boost::system::error_code ec;
  size_t n = 0;
  // The handler writes to locals of this call, so it has to run before Fill returns, either in
  // time or after the cancel below.
  impl_->sock.async_read_some(asio::buffer(tmp), [&](const boost::system::error_code& e, size_t got) {
    ec = e;
    n = got;
    done = true;
  });
  // A run that finished its work leaves the context stopped; without restart the next run would
  // return at once with the read still pending.
  impl_->io.restart();
  impl_->io.run_until(deadline);
  if (!done) {
    // Time is up: cancel the read and let its handler run before tmp goes.
    boost::system::error_code ignored;
    impl_->sock.cancel(ignored);
    impl_->io.restart();
    impl_->io.run();
  }
  if (n > 0) {
    buf_.append(tmp, n);
    return true;
  }
  // The cancel after a timeout reports operation_aborted, which must not count as the peer
  // closing: the connection stays readable.
  if (ec && ec != asio::error::operation_aborted) eof_ = true;  // EOF or reset
  return false;
}

std::optional<RawResponse> RawConn::ReadResponse(std::chrono::milliseconds timeout, bool head_request) {
  auto deadline = Clock::now() + timeout;
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(deadline)) return std::nullopt;
  }
  std::string head = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  RawResponse r;
  size_t eol = head.find("\r\n");
  std::string status_line = head.substr(0, eol);
  // In "HTTP/1.1 200 OK" the code sits at offsets 9 to 11 and the reason starts at 13; 12
  // characters is the shortest line that holds a code.
  if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12) return std::nullopt;
  r.status = std::atoi(status_line.c_str() + 9);
  r.reason = status_line.size() > 13 ? status_line.substr(13) : "";
  size_t pos = eol == std::string::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), v);
    }
    pos = next + 2;
  }
  // These answers carry no body even if they name a length; waiting for one would run into the
  // timeout.
  if (head_request || r.status / 100 == 1 || r.status == 204 || r.status == 304) return r;
  // Tested before Content-Length, so chunked framing wins when both are present.
  if (net::EqualFoldASCII(r.Header("Transfer-Encoding"), "chunked")) {
    r.chunked = true;
    for (;;) {
      size_t le;
      while ((le = buf_.find("\r\n")) == std::string::npos) {
        if (!Fill(deadline)) return std::nullopt;
      }
      size_t n = std::strtoul(buf_.substr(0, le).c_str(), nullptr, 16);
      // Waits for the size line, the data and both line breaks: for "1a" le is 2 and n is 26, so
      // 32 bytes are needed.
      while (buf_.size() < le + 2 + n + 2) {
        if (!Fill(deadline)) return std::nullopt;
      }
      r.body += buf_.substr(le + 2, n);
      buf_.erase(0, le + 2 + n + 2);
      if (n == 0) return r;
    }
  }
  std::string cl = r.Header("Content-Length");
  if (!cl.empty()) {
    size_t n = std::strtoul(cl.c_str(), nullptr, 10);
    while (buf_.size() < n) {
      if (!Fill(deadline)) return std::nullopt;
    }
    r.body = buf_.substr(0, n);
    buf_.erase(0, n);
    return r;
  }
  // With neither framing the body runs until the peer closes; eof_ then tells a finished body from
  // a timeout.
  while (Fill(deadline)) {
  }
  if (!eof_) return std::nullopt;
  r.body = std::move(buf_);
  buf_.clear();
  return r;
}

std::string RawConn::ReadUntil(std::string_view needle, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (buf_.find(needle) == std::string::npos) {
    if (!Fill(deadline)) break;
  }
  return std::exchange(buf_, std::string());
}

std::string RawConn::ReadSome(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Fill(deadline)) {
  }
  return std::exchange(buf_, std::string());
}

// Bytes that arrive meanwhile stay in buf_ for a later read.
bool RawConn::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Fill(deadline)) {
  }
  return eof_;
}

// Keeps buf_ and eof_, so bytes already received can still be read; a successful Connect resets
// both.
void RawConn::Close() {
  if (!impl_) return;
  boost::system::error_code ignored;
  impl_->sock.close(ignored);
  impl_.reset();
}

std::optional<RawResponse> RawRequest(int port, std::string_view method, std::string_view target,
                                      const std::vector<std::pair<std::string, std::string>>& headers,
                                      std::string_view body, std::chrono::milliseconds timeout) {
  RawConn c;
  if (!c.Connect(port)) return std::nullopt;
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  for (const auto& [k, v] : headers) req.append(k).append(": ").append(v).append("\r\n");
  if (!body.empty()) req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  req.append("Connection: close\r\n\r\n").append(body);
  if (!c.Send(req)) return std::nullopt;
  return c.ReadResponse(timeout);
}

std::vector<std::pair<std::string, std::optional<RawResponse>>> PostUnreadableBodies(int port,
                                                                                     std::string_view target) {
  struct Case {
    const char* name;
    const char* rest;
    bool half_close;
  };
  // rest holds the last header, the blank line and the body. The first body has a size that is not
  // hexadecimal; the second sends 16 of the 100 bytes announced and needs the half close, or the
  // server could keep waiting for the other 84.
  static constexpr Case kCases[] = {
      {"bad chunk size", "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", false},
      {"body cut short", "Content-Length: 100\r\n\r\n{\"jsonrpc\":\"2.0\"", true},
  };
  std::vector<std::pair<std::string, std::optional<RawResponse>>> answers;
  for (const Case& c : kCases) {
    std::optional<RawResponse> r;
    RawConn conn;
    std::string req = "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.rest;
    if (conn.Connect(port) && conn.Send(req) && (!c.half_close || conn.ShutdownSend())) r = conn.ReadResponse();
    answers.emplace_back(c.name, std::move(r));
  }
  return answers;
}

}  // namespace kelm::test
