#pragma once
// A CONNECT-only proxy for the client tests that sends every tunnel to
// 127.0.0.1 at the asked port, whatever the host name: the client never
// proxies loopback names, so an end-to-end tunnel needs a name that only the
// proxy resolves. One thread of its own serves every connection; dropping
// the object closes them all.

#include <memory>
#include <string>
#include <vector>

namespace kelm::test {

class LoopbackTunnelProxy {
 public:
  LoopbackTunnelProxy();
  ~LoopbackTunnelProxy();
  LoopbackTunnelProxy(const LoopbackTunnelProxy&) = delete;
  LoopbackTunnelProxy& operator=(const LoopbackTunnelProxy&) = delete;

  std::string URL() const;
  // The request heads received so far, each up to and including its blank
  // line. Safe for concurrent use.
  std::vector<std::string> Heads();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelm::test
