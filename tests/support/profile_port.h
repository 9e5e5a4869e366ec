#pragma once
// A daemon profile for a test, chosen so that no other test process running
// at the same time uses its health port. Profile ports come from a hash of
// the name into a narrow band, so two random names collide often enough to
// fail a parallel run; each test therefore holds a machine-wide claim on its
// port for as long as it lives (LoopbackPortClaim), one that the native
// suite and the suite under wine both see when they run on one machine at
// once. The system drops the claim when the process ends, so nothing is
// left behind.

#include <functional>
#include <memory>
#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/settings.h"
#include "support/port_claim.h"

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
  std::unique_ptr<LoopbackPortClaim> claim_;
};

}  // namespace kelm::test

// Header-only: the daemon library is linked by the tests that use it, not by
// the shared test support.
namespace kelm::test {

inline ProfilePort::ProfilePort(const std::string& prefix, const std::function<bool(int)>& usable) {
  std::random_device rd;
  for (int i = 0; i < 500; ++i) {
    std::string profile = fmt::format("{}{:08x}", prefix, rd());
    const int port = static_cast<int>(daemon::healthPortForProfile(profile));
    if (port == static_cast<int>(daemon::healthPortForProfile(""))) continue;
    auto claim = std::make_unique<LoopbackPortClaim>(port);
    if (!claim->held() || !usable(port)) continue;
    profile_ = std::move(profile);
    port_ = port;
    claim_ = std::move(claim);
    return;
  }
  ADD_FAILURE() << "no free daemon health port for a test profile";
}

inline ProfilePort::~ProfilePort() = default;

}  // namespace kelm::test
