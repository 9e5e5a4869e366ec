#pragma once
// IP addresses and CIDR prefixes as plain values, without any socket library
// in the interface. Used by proxy selection (NO_PROXY), the dial hook and
// callers that judge where a connection may go.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kelm::net {

class IPAddr {
 public:
  IPAddr() = default;  // the zero (invalid) address
  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IPAddr V6(const std::array<uint8_t, 16>& bytes);

  // Accepts dotted IPv4 and IPv6 text (no brackets, no zone).
  static std::optional<IPAddr> Parse(std::string_view text);

  bool Valid() const { return kind_ != Kind::kInvalid; }
  bool Is4() const { return kind_ == Kind::kV4; }
  bool Is6() const { return kind_ == Kind::kV6; }
  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) becomes the IPv4 address it
  // carries; every other address is returned as it is.
  IPAddr Unmap() const;
  bool Is4In6() const;
  bool IsLoopback() const;
  bool IsUnspecified() const;

  // 4 bytes for IPv4, 16 for IPv6.
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return Is4() ? 4 : Is6() ? 16 : 0; }

  // "1.2.3.4", "2001:db8::1"; "invalid IP" for the zero value.
  std::string String() const;

  friend bool operator==(const IPAddr&, const IPAddr&) = default;

 private:
  enum class Kind : uint8_t { kInvalid, kV4, kV6 };
  Kind kind_ = Kind::kInvalid;
  std::array<uint8_t, 16> bytes_{};
};

// A network prefix such as 10.0.0.0/8 or fc00::/7.
class IPPrefix {
 public:
  static std::optional<IPPrefix> Parse(std::string_view text);
  // IPv4-mapped addresses are matched as IPv4.
  bool Contains(const IPAddr& ip) const;
  const IPAddr& addr() const { return addr_; }
  int bits() const { return bits_; }

 private:
  IPAddr addr_;
  int bits_ = 0;
};

// Looks host up with the operating system's resolver, IPv4 and IPv6 alike;
// an IP literal resolves to itself. Addresses come in the resolver's order,
// without repeats. Fails with a TransportError: kind kDNS "lookup <host>: no
// such host" when nothing is found, kTimeout after timeout (zero: none),
// kCanceled when ctx ends first. Safe for concurrent use.
Result<std::vector<IPAddr>> LookupIP(const Context& ctx, std::string_view host,
                                     Duration timeout = std::chrono::seconds(10));

}  // namespace kelm::net
