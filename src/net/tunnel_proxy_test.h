/*
 * Runs a small CONNECT proxy on a loopback port for the length of a test. The constructor starts
 * an accept thread, which gives each connection a thread of its own in Handle; that thread records
 * the request head, connects to the asked port and relays bytes both ways. The destructor stops
 * and joins them all, so tests only need URL() to reach the proxy and Heads() to see what was
 * asked of it.
 */
#pragma once
// Test helper shared by the client tests.

#include <sys/socket.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelm::net::testing {

// A CONNECT-only proxy that sends every tunnel to 127.0.0.1 at the asked
// port, whatever the host name: the client never proxies loopback names, so
// an end-to-end tunnel needs a name that only the proxy resolves.
class LoopbackTunnelProxy {
 public:
  LoopbackTunnelProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    // The port was left 0, so bind let the system choose a free one; getsockname reads back which.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        // Shutting down the listener in the destructor makes accept fail, which ends this thread.
        if (c < 0) return;
        std::lock_guard lock(mu_);
        pumps_.emplace_back([this, c] { Handle(c); });
      }
    });
  }
  ~LoopbackTunnelProxy() {
    // Set before the joins, as the relay loops run until they see it or a side closes.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The acceptor goes first: after that nothing can add to pumps_ while it is walked.
    acceptor_.join();
    for (auto& t : pumps_) t.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void Handle(int c) {
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(c, &ch, 1) == 1) head += ch;
    {
      // The head is stored before any reply is sent, so a client that has its answer will find the
      // head in Heads().
      std::lock_guard lock(mu_);
      heads_.push_back(head);
    }
    // In "CONNECT a.example:443 HTTP/1.1" the search starts at the first space and finds the colon
    // before 443; atoi then stops at the next space.
    size_t colon = head.find(':', head.find(' '));
    int port = std::atoi(head.c_str() + colon + 1);
    int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (!head.starts_with("CONNECT ") || ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      (void)!::write(c, "HTTP/1.1 502 Bad Gateway\r\n\r\n", 28);
    } else {
      std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      (void)!::write(c, ok.data(), ok.size());
      pollfd fds[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
      char buf[16384];
      while (!stop_) {
        // The 50 ms limit lets an idle tunnel notice stop_.
        if (::poll(fds, 2, 50) <= 0) continue;
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
          // Hang-ups and errors are read too, as the read then returns 0 or less and ends the
          // tunnel.
          if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
          // With two entries, 1 - i is the opposite end. Either side closing ends both directions.
          if (n <= 0 || ::write(fds[1 - i].fd, buf, n) != n) done = true;
        }
        if (done) break;
      }
    }
    ::close(up);
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // Guards heads_, and pumps_ while the acceptor runs.
  std::mutex mu_;
  std::vector<std::string> heads_;
  std::thread acceptor_;
  std::vector<std::thread> pumps_;
};

}  // namespace kelm::net::testing
