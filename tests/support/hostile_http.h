#pragma once
// What a hostile local program can throw at a loopback HTTP server: every
// kind of request the parser refuses, and a flood of idle connections. For
// tests that the server answers each refusal and keeps serving.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace kelm::test {

struct RefusedRequest {
  std::string name;
  std::string bytes;  // the whole request as sent, for GET /health
  int status;         // the answer expected (400 or 431)
};

// One request of each kind the parser refuses: fields longer than a field
// can hold (name, value, chunked trailer), request line or header over the
// servers' default 1 MiB header limit, more fields than the servers' default
// bound on their number, and malformed request lines, fields and bodies. Each names Host 127.0.0.1, so a server's Host check would let
// it through.
std::vector<RefusedRequest> RefusedRequests();

// Idle connections to 127.0.0.1:port that send nothing, all on one
// io_context (a few descriptors in all, not a few per connection). Requires
// external synchronisation.
class ConnFlood {
 public:
  ConnFlood();
  ~ConnFlood();
  ConnFlood(const ConnFlood&) = delete;
  ConnFlood& operator=(const ConnFlood&) = delete;

  // Opens up to n more connections; the number opened (it stops at the
  // first that fails: refused, or out of descriptors here).
  std::size_t Open(int port, std::size_t n);
  // Connections the server has not closed (no EOF or reset seen yet).
  std::size_t StillOpen();
  std::size_t size() const;
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelm::test
