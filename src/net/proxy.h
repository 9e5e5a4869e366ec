#pragma once
// Proxy choice from HTTP_PROXY / HTTPS_PROXY / NO_PROXY (upper case first,
// then lower case), with the usual rules: HTTPS_PROXY for https (and wss),
// HTTP_PROXY for http (and ws), NO_PROXY entries matching a host, a domain and
// its subdomains, ".domain" / "*.domain" for subdomains only, an IP, a CIDR
// prefix, optionally with ":port", or "*" for everything. localhost and
// loopback addresses never go through a proxy.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/url.h"

namespace kelm::net {

struct ProxyConfig {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
  // Set when running as a CGI program (REQUEST_METHOD present): HTTP_PROXY
  // could then come from a client's "Proxy:" header and is refused.
  bool cgi = false;

  // Reads the process environment.
  static ProxyConfig FromEnvironment();
  // Reads variables through `getenv` (returns "" for unset).
  static ProxyConfig FromEnv(const std::function<std::string(const char*)>& getenv);
};

// The proxy for a request to `target`, or nullopt for a direct connection.
// A malformed proxy setting is an error ("invalid proxy address ...").
Result<std::optional<URL>> ProxyFor(const ProxyConfig& config, const URL& target);

}  // namespace kelm::net
