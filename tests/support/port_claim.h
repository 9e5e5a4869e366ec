#pragma once
// A claim on a loopback port that every test process on the machine sees:
// native programs and programs under wine alike, since both bind in the one
// kernel. It is a UDP socket bound to 127.0.0.1:port, so a TCP server can
// still listen on the port itself. The system drops the claim when the
// process ends, however it ends, so a crashed test leaves no stale claim.

#include <memory>

namespace kelm::test {

class LoopbackPortClaim {
 public:
  explicit LoopbackPortClaim(int port);
  LoopbackPortClaim(const LoopbackPortClaim&) = delete;
  LoopbackPortClaim& operator=(const LoopbackPortClaim&) = delete;
  ~LoopbackPortClaim();

  // False when another process (or another claim in this one) holds the
  // port, or the port cannot be bound at all.
  bool held() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelm::test
