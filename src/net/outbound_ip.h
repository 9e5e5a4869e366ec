#pragma once
// Which of this machine's addresses a connection to some host would leave
// from, learnt without sending anything: an IPv4 UDP socket is connected
// (the system only picks the route) and its local address read.

#include <optional>
#include <string>

#include "net/ip.h"

namespace kelm::net {

// host is a name or an address (IPv6 literals without brackets); port is
// numeric text. Names are resolved to IPv4 addresses. Blocks for at most one
// name lookup. Any failure (empty host, no IPv4 address, no route) gives
// nullopt. Safe for concurrent use.
std::optional<IPAddr> OutboundIPv4(const std::string& host, const std::string& port);

}  // namespace kelm::net
