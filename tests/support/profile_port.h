#pragma once
// A daemon profile for a test, chosen so that no other test process running
// at the same time uses its health port. Profile ports come from a hash of
// the name into a narrow band, so two random names collide often enough to
// fail a parallel run; each test therefore holds a machine-wide claim on its
// port (an abstract socket named after it) for as long as it lives. The claim
// is released by the kernel when the process ends, so nothing is left behind.

#include <functional>
#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/settings.h"

#ifdef __linux__
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#endif

namespace kelm::test {

class ProfilePort {
 public:
  // Picks a profile "<prefix><8 hex digits>" whose port is not the default
  // profile's, is claimed by no other test, and passes usable(port) (for
  // example: nothing listens on it yet). Fails the test when none is found.
  ProfilePort(const std::string& prefix, const std::function<bool(int)>& usable);
  ProfilePort(const ProfilePort&) = delete;
  ProfilePort& operator=(const ProfilePort&) = delete;
  ~ProfilePort();

  const std::string& profile() const { return profile_; }
  int port() const { return port_; }

 private:
  std::string profile_;
  int port_ = 0;
  int claim_ = -1;
};

}  // namespace kelm::test

// Header-only: the daemon library is linked by the tests that use it, not by
// the shared test support.
namespace kelm::test {
namespace profile_port_detail {

// Claims port for this process; -1 when another process holds the claim.
inline int claimPort(int port) {
#ifdef __linux__
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string name = fmt::format("kelm-test-health-port-{}", port);
  // Abstract namespace: a leading NUL, no file on disk.
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(s);
    return -1;
  }
  return s;
#else
  (void)port;
  return 0;
#endif
}

inline void releaseClaim(int claim) {
#ifdef __linux__
  if (claim >= 0) ::close(claim);
#else
  (void)claim;
#endif
}

}  // namespace profile_port_detail

inline ProfilePort::ProfilePort(const std::string& prefix, const std::function<bool(int)>& usable) {
  std::random_device rd;
  for (int i = 0; i < 500; ++i) {
    std::string profile = fmt::format("{}{:08x}", prefix, rd());
    const int port = static_cast<int>(daemon::healthPortForProfile(profile));
    if (port == static_cast<int>(daemon::healthPortForProfile(""))) continue;
    const int claim = profile_port_detail::claimPort(port);
    if (claim < 0) continue;
    if (!usable(port)) {
      profile_port_detail::releaseClaim(claim);
      continue;
    }
    profile_ = std::move(profile);
    port_ = port;
    claim_ = claim;
    return;
  }
  ADD_FAILURE() << "no free daemon health port for a test profile";
}

inline ProfilePort::~ProfilePort() { profile_port_detail::releaseClaim(claim_); }

}  // namespace kelm::test
