/*
 * Resolves the host, opens and connects a UDP socket, then reads back its local endpoint, in that
 * order because each step needs the one before. A reported error at any of these steps ends the
 * call with nullopt.
 */
#include "net/outbound_ip.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace kelm::net {

std::optional<IPAddr> OutboundIPv4(const std::string& host, const std::string& port) {
  if (host.empty() || port.empty()) return std::nullopt;
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  boost::system::error_code ec;
  ip::udp::resolver resolver(io);
  auto results = resolver.resolve(ip::udp::v4(), host, port, ec);
  if (ec || results.empty()) return std::nullopt;
  ip::udp::socket sock(io);
  sock.open(ip::udp::v4(), ec);
  if (ec) return std::nullopt;
  // Only the first resolved address is tried. Connecting makes the system choose a source address,
  // which local_endpoint then reports.
  sock.connect(results.begin()->endpoint(), ec);
  if (ec) return std::nullopt;
  ip::udp::endpoint local = sock.local_endpoint(ec);
  if (ec) return std::nullopt;
  boost::system::error_code ignored;
  sock.close(ignored);
  ip::address addr = local.address();
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    return IPAddr::V4(b[0], b[1], b[2], b[3]);
  }
  std::array<uint8_t, 16> b{};
  auto v6 = addr.to_v6().to_bytes();
  std::copy(v6.begin(), v6.end(), b.begin());
  // The IPv4-mapped form reads as its IPv4 address.
  return IPAddr::V6(b).Unmap();
}

}  // namespace kelm::net
