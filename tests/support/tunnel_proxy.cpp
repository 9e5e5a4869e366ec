/*
 * Runs a small HTTP CONNECT proxy on Boost.Asio callbacks. An accepted connection has its head
 * read and recorded, then gets either a 502 or a connection to the asked loopback port, a 200 and
 * two copy loops, one for each direction. The handlers all run on the proxy's own thread, so the
 * sockets need no lock; only the recorded heads are shared with callers, under a mutex. Handlers
 * hold shared pointers to their sockets and buffers, which keeps these alive while an operation is
 * pending.
 */
#include "support/tunnel_proxy.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace kelm::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using Socket = std::shared_ptr<tcp::socket>;

struct LoopbackTunnelProxy::Impl {
  asio::io_context io;
  // Declared after the io_context it is built on, so it is destroyed first.
  tcp::acceptor acceptor{io};
  int port = 0;
  std::mutex mu;
  std::vector<std::string> heads;
  std::thread thread;

  void Accept() {
    auto c = std::make_shared<tcp::socket>(io);
    acceptor.async_accept(*c, [this, c](const boost::system::error_code& ec) {
      if (ec) return;
      Serve(c);
      Accept();
    });
  }

  static void CloseBoth(const Socket& a, const Socket& b) {
    boost::system::error_code ignored;
    a->close(ignored);
    b->close(ignored);
  }

  void Refuse(const Socket& c) {
    // Static because asio::buffer does not copy: the bytes must outlive the asynchronous write.
    static const std::string kBadGateway = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
    asio::async_write(*c, asio::buffer(kBadGateway), [c](const boost::system::error_code&, size_t) {
      boost::system::error_code ignored;
      c->close(ignored);
    });
  }

  void Serve(const Socket& c) {
    auto buf = std::make_shared<std::string>();
    asio::async_read_until(*c, asio::dynamic_buffer(*buf), "\r\n\r\n",
                           [this, c, buf](const boost::system::error_code& ec, size_t n) {
                             if (ec) return;
                             std::string head = buf->substr(0, n);
                             // The read may go past the blank line; n counts only up to its end,
                             // so what follows is kept for the tunnel.
                             auto rest = std::make_shared<std::string>(buf->substr(n));
                             {
                               std::lock_guard lock(mu);
                               heads.push_back(head);
                             }
                             // For "CONNECT a.test:8443 HTTP/1.1" the space is at 7 and the colon
                             // at 14, and atoi stops after 8443. Without a colon the target is 0,
                             // which is refused.
                             size_t colon = head.find(':', head.find(' '));
                             int target = colon == std::string::npos ? 0 : std::atoi(head.c_str() + colon + 1);
                             if (!head.starts_with("CONNECT ") || target <= 0 || target > 65535) return Refuse(c);
                             auto up = std::make_shared<tcp::socket>(io);
                             tcp::endpoint to(asio::ip::address_v4::loopback(), static_cast<unsigned short>(target));
                             up->async_connect(to, [this, c, up, rest](const boost::system::error_code& ec2) {
                               if (ec2) return Refuse(c);
                               Established(c, up, rest);
                             });
                           });
  }

  void Established(const Socket& c, const Socket& up, const std::shared_ptr<std::string>& rest) {
    static const std::string kOK = "HTTP/1.1 200 Connection established\r\n\r\n";
    asio::async_write(*c, asio::buffer(kOK), [this, c, up, rest](const boost::system::error_code& ec, size_t) {
      if (ec) return CloseBoth(c, up);
      // Bytes the client sent right behind its head go up first.
      asio::async_write(*up, asio::buffer(*rest), [this, c, up, rest](const boost::system::error_code& ec2, size_t) {
        if (ec2) return CloseBoth(c, up);
        // Started only now, so that no later client bytes can overtake or mix with the first ones.
        Pump(c, up);
        Pump(up, c);
      });
    });
  }

  // Copies from one side to the other until either ends; then both close.
  void Pump(const Socket& from, const Socket& to) {
    auto buf = std::make_shared<std::array<char, 16384>>();
    from->async_read_some(asio::buffer(*buf), [this, from, to, buf](const boost::system::error_code& ec, size_t n) {
      if (ec) return CloseBoth(from, to);
      asio::async_write(*to, asio::buffer(buf->data(), n),
                        [this, from, to, buf](const boost::system::error_code& ec2, size_t) {
                          if (ec2) return CloseBoth(from, to);
                          // Reads again only once the write is done, as both use the same buffer.
                          Pump(from, to);
                        });
    });
  }
};

LoopbackTunnelProxy::LoopbackTunnelProxy() : impl_(std::make_shared<Impl>()) {
  tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.bind(at);
  impl_->acceptor.listen(8);
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Must come before the thread starts: run() returns at once when nothing is pending.
  impl_->Accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

LoopbackTunnelProxy::~LoopbackTunnelProxy() {
  // Makes run() return even with connections open, so the join ends before the state the thread
  // uses is released.
  impl_->io.stop();
  impl_->thread.join();
}

std::string LoopbackTunnelProxy::URL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<std::string> LoopbackTunnelProxy::Heads() {
  std::lock_guard lock(impl_->mu);
  return impl_->heads;
}

}  // namespace kelm::test
