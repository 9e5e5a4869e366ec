/*
 * Builds raw HTTP requests that a server should refuse, each with a label and the expected status,
 * and holds many idle loopback connections open at once. The requests are plain data: 431 marks
 * the oversized ones, 400 the malformed ones. The connections are opened one by one, then polled
 * without blocking to see which the peer has ended.
 */
#include "support/hostile_http.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kelm::test {

namespace asio = boost::asio;

std::vector<RefusedRequest> RefusedRequests() {
  const std::string line = "GET /health HTTP/1.1\r\n";
  // Ends its own line only, so each entry built on it must add the blank line that closes the
  // header.
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string head = line + host;
  std::string many_fields;  // 20 fields of 60,000 bytes: each fits, together over 1 MiB
  // About 60,012 bytes a field, so 20 make some 1,200,000 against a limit of 1,048,576.
  for (int i = 0; i < 20; ++i) many_fields += "X-Part-" + std::to_string(i) + ": " + std::string(60000, 'p') + "\r\n";
  std::string empty_fields;  // 200,000 fields of 4 bytes: within 1 MiB, far over any count of fields
  empty_fields.reserve(800000);
  for (int i = 0; i < 200000; ++i) empty_fields += "X:\r\n";
  // The entry with a NUL passes its length, 23, because a string made from the bare literal would
  // end after "GET /he".
  return {
      // A field Beast's container cannot hold (65,533 bytes is the most).
      {"field value of 65,535 bytes", head + "X: " + std::string(65535, 'a') + "\r\n\r\n", 431},
      {"field value of 65,534 bytes", head + "X: " + std::string(65534, 'a') + "\r\n\r\n", 431},
      {"field value of 900,000 bytes", head + "X: " + std::string(900000, 'a') + "\r\n\r\n", 431},
      {"field name of 70,000 bytes", head + std::string(70000, 'N') + ": v\r\n\r\n", 431},
      {"chunked trailer field of 70,000 bytes",
       head + "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-Trailer: " + std::string(70000, 't') + "\r\n\r\n",
       431},
      // Over the 1 MiB header limit.
      {"header over 1 MiB in many fields", head + many_fields + "\r\n", 431},
      // More fields than a request may have, however few their bytes.
      {"200,000 empty fields", head + empty_fields + "\r\n", 431},
      {"request line over 1 MiB", "GET /health?" + std::string(1100000, 'q') + " HTTP/1.1\r\n" + host + "\r\n", 431},
      // Malformed.
      {"not HTTP", "this is not http\r\n\r\n", 400},
      {"bad method", "GE(T /health HTTP/1.1\r\n" + host + "\r\n", 400},
      {"NUL in the target", std::string("GET /he\0alth HTTP/1.1\r\n", 23) + host + "\r\n", 400},
      {"bad version", "GET /health HTTP/x.1\r\n" + host + "\r\n", 400},
      {"bare line feeds", "GET /health HTTP/1.1\n" + std::string("Host: 127.0.0.1\n\n"), 400},
      {"space in a field name", head + "Bad Name: v\r\n\r\n", 400},
      {"control character in a field value", head + "X: a\x01z\r\n\r\n", 400},
      {"letters in Content-Length", head + "Content-Length: 1x\r\n\r\nx", 400},
      {"two different Content-Lengths", head + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nxx", 400},
      {"Content-Length and chunked together", head + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc",
       400},
      {"bad chunk size", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\nx\r\n0\r\n\r\n", 400},
  };
}

struct ConnFlood::Impl {
  // Declared before the sockets so that it is destroyed after them; it is never run, as every
  // operation is synchronous.
  asio::io_context io;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> socks;
  // closed[i] belongs to socks[i]; both grow and empty together.
  std::vector<bool> closed;
};

ConnFlood::ConnFlood() : impl_(std::make_unique<Impl>()) {}
ConnFlood::~ConnFlood() { Close(); }

std::size_t ConnFlood::Open(int port, std::size_t n) {
  std::size_t opened = 0;
  // A failure breaks out before the increment: if the fifth connect fails, 4 is returned and those
  // four stay held.
  for (; opened < n; ++opened) {
    boost::system::error_code ec;
    auto s = std::make_unique<asio::ip::tcp::socket>(impl_->io);
    s->connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
    // Set after the blocking connect, so that reads in StillOpen return at once on a quiet
    // connection.
    if (!ec) s->non_blocking(true, ec);
    if (ec) break;
    impl_->socks.push_back(std::move(s));
    impl_->closed.push_back(false);
  }
  return opened;
}

std::size_t ConnFlood::StillOpen() {
  std::size_t open = 0;
  for (std::size_t i = 0; i < impl_->socks.size(); ++i) {
    if (impl_->closed[i]) continue;
    char b[256];
    boost::system::error_code ec;
    impl_->socks[i]->read_some(asio::buffer(b), ec);
    // Nothing to read yet means open; end of stream or another error means ended. Bytes received
    // are discarded and count as open, so a close queued behind them shows on a later call.
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      impl_->closed[i] = true;
      continue;
    }
    ++open;
  }
  return open;
}

std::size_t ConnFlood::size() const { return impl_->socks.size(); }

void ConnFlood::Close() {
  for (auto& s : impl_->socks) {
    boost::system::error_code ign;
    s->close(ign);
  }
  impl_->socks.clear();
  impl_->closed.clear();
}

}  // namespace kelm::test
