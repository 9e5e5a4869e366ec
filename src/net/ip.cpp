#include "net/ip.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <charconv>
#include <cstring>

namespace kelm::net {

IPAddr IPAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  // The last 12 bytes stay zero; the defaulted operator== compares the whole array, so they must
  // not vary.
  IPAddr ip;
  ip.kind_ = Kind::kV4;
  ip.bytes_[0] = a;
  ip.bytes_[1] = b;
  ip.bytes_[2] = c;
  ip.bytes_[3] = d;
  return ip;
}

IPAddr IPAddr::V6(const std::array<uint8_t, 16>& bytes) {
  IPAddr ip;
  ip.kind_ = Kind::kV6;
  ip.bytes_ = bytes;
  return ip;
}

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  // The longest IPv6 text, with a dotted IPv4 tail, has 45 characters. The bound also keeps the
  // copy inside buf, which is there because inet_pton needs a terminated string.
  if (text.empty() || text.size() > 45) return std::nullopt;
  char buf[64];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IPAddr ip;
  if (text.find(':') == std::string_view::npos) {
    in_addr a{};
    if (inet_pton(AF_INET, buf, &a) != 1) return std::nullopt;
    ip.kind_ = Kind::kV4;
    std::memcpy(ip.bytes_.data(), &a, 4);
    return ip;
  }
  in6_addr a{};
  if (inet_pton(AF_INET6, buf, &a) != 1) return std::nullopt;
  ip.kind_ = Kind::kV6;
  std::memcpy(ip.bytes_.data(), &a, 16);
  return ip;
}

bool IPAddr::Is4In6() const {
  if (!Is6()) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  return V4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
}

bool IPAddr::IsLoopback() const {
  IPAddr u = Unmap();
  if (u.Is4()) return u.bytes_[0] == 127;
  if (u.Is6()) {
    for (int i = 0; i < 15; ++i) {
      if (u.bytes_[i] != 0) return false;
    }
    return u.bytes_[15] == 1;
  }
  return false;
}

bool IPAddr::IsUnspecified() const {
  IPAddr u = Unmap();
  if (!u.Valid()) return false;
  for (size_t i = 0; i < u.size(); ++i) {
    if (u.bytes_[i] != 0) return false;
  }
  return true;
}

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (Is4()) {
    inet_ntop(AF_INET, bytes_.data(), buf, sizeof buf);
    return buf;
  }
  if (Is6()) {
    inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
    return buf;
  }
  return "invalid IP";
}

std::optional<IPPrefix> IPPrefix::Parse(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = IPAddr::Parse(text.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view bits_text = text.substr(slash + 1);
  int bits = -1;
  auto [p, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  // from_chars stops at the first character it cannot use, so "8x" is refused because p falls
  // short of the end.
  if (ec != std::errc() || p != bits_text.data() + bits_text.size() || bits_text.empty()) {
    return std::nullopt;
  }
  if (bits < 0 || bits > static_cast<int>(ip->size()) * 8) return std::nullopt;
  IPPrefix prefix;
  prefix.addr_ = *ip;
  prefix.bits_ = bits;
  return prefix;
}

bool IPPrefix::Contains(const IPAddr& candidate) const {
  IPAddr ip = candidate.Unmap();
  IPAddr net = addr_.Unmap();
  int bits = bits_;
  if (addr_.Is4In6()) bits -= 96;
  if (bits < 0 || ip.size() != net.size() || !ip.Valid()) return false;
  const uint8_t* a = ip.data();
  const uint8_t* b = net.data();
  int full = bits / 8;
  if (std::memcmp(a, b, full) != 0) return false;
  int rest = bits % 8;
  // With /128, full is 16 and a[full] would lie past the array.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

}  // namespace kelm::net
