// Which Remote MCP endpoints may be contacted, and the client that contacts
// them. The rules run at validation and again at every connection: a name
// that resolved to a public address at validation may answer with a private
// one a moment later, so the dial step checks the very addresses it is about
// to connect to.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "daemon/support/remotemcp/remotemcp.h"
#include "net/transport_error.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace kelm::daemon::remotemcp {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPolicyText = "endpoint host is outside the Plugin endpoint policy";
constexpr std::string_view kShapeText =
    "endpoint must be a public HTTPS URL without userinfo, query, or fragment";
constexpr std::string_view kRedirectText = "remote MCP redirects are not allowed";
constexpr std::string_view kConnectFailedText = "connect to remote MCP endpoint failed";

// A dev CA file larger than this is not a CA bundle.
constexpr size_t kMaxDevCABytes = 1 << 20;

std::string_view dropTrailingDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

std::string envValue(std::string_view name) {
  return platform::Getenv(name);
}

// The ranges that are never public beyond the address classes tested
// separately (private, loopback, link-local, multicast, unspecified).
const std::vector<net::IPPrefix>& reservedPrefixes() {
  static const std::vector<net::IPPrefix> prefixes = [] {
    std::vector<net::IPPrefix> out;
    for (const char* text :
         {"100.64.0.0/10", "192.0.0.0/24", "192.0.2.0/24", "198.18.0.0/15", "198.51.100.0/24",
          "203.0.113.0/24", "224.0.0.0/4", "240.0.0.0/4", "2001:db8::/32", "fc00::/7", "fe80::/10",
          // address classes: private, loopback, link-local, multicast
          "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8", "169.254.0.0/16",
          "::1/128", "ff00::/8"}) {
      out.push_back(*net::IPPrefix::Parse(text));
    }
    return out;
  }();
  return prefixes;
}

// Dial failures that are the peer's or the network's, not our own refusal:
// these collapse into one message so the caller learns nothing of the
// endpoint's internal addresses.
bool isConnectFailure(const Error& err) {
  const auto* te = As<net::TransportError>(err);
  if (te == nullptr || !te->Op().starts_with(net::kOpDial) || te->Cause()) return false;
  return te->Kind() == net::TransportErrorKind::kRefused || te->Kind() == net::TransportErrorKind::kOffline ||
         te->Kind() == net::TransportErrorKind::kTimeout;
}

}  // namespace

std::string endpointHost(const net::URL& url) { return AsciiToLower(dropTrailingDot(url.Hostname())); }

bool hostAllowed(std::string_view host, const std::vector<std::string>& patterns) {
  for (const std::string& raw : patterns) {
    std::string pattern = AsciiToLower(dropTrailingDot(raw));
    if (pattern.empty()) continue;
    if (pattern == host) return true;
    if (pattern.starts_with("*.")) {
      std::string_view suffix = std::string_view(pattern).substr(1);  // ".domain"
      if (host.size() > suffix.size() && host.ends_with(suffix)) return true;
    }
  }
  return false;
}

bool isPublicAddress(const net::IPAddr& raw) {
  net::IPAddr ip = raw.Unmap();
  if (!ip.Valid() || ip.IsUnspecified()) return false;
  for (const net::IPPrefix& p : reservedPrefixes()) {
    if (p.Contains(ip)) return false;
  }
  // Global unicast excludes the limited broadcast address (inside 240/4
  // already) and nothing else left at this point.
  return true;
}

bool isDevOrigin(const net::URL& url) {
  if (url.host.empty()) return false;
  std::string env = envValue(kDevOriginsEnv);
  if (TrimSpace(env).empty()) return false;
  std::string origin = url.scheme + "://" + url.host;
  std::string_view rest = env;
  while (true) {
    size_t comma = rest.find(',');
    if (TrimSpace(rest.substr(0, comma)) == origin) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

std::optional<net::TLSOptions> devTLSConfig() {
  std::string path(TrimSpace(envValue(kDevCAEnv)));
  if (path.empty()) return std::nullopt;
  auto pem = platform::ReadFile(path, kMaxDevCABytes);
  if (!pem) return std::nullopt;
  // At least one certificate must read as PEM, else the system store applies.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())),
                                                 &BIO_free);
  if (!bio) return std::nullopt;
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (cert == nullptr) return std::nullopt;
  X509_free(cert);
  net::TLSOptions tls;
  tls.extra_root_pem = std::move(*pem);
  tls.only_extra_roots = true;
  tls.min_version = net::kTLSVersion12;
  return tls;
}

Result<net::URL> ValidatePublicHTTPSEndpoint(const Context& ctx, std::string_view endpoint,
                                             const std::vector<std::string>& allowed_hosts,
                                             Resolver* resolver) {
  auto parsed = net::ParseURL(TrimSpace(endpoint));
  if (!parsed) return Fail(Wrap(parsed.error(), "parse endpoint"));
  net::URL url = std::move(*parsed);
  std::string host = endpointHost(url);
  if (isDevOrigin(url)) {
    if (!allowed_hosts.empty() && !hostAllowed(host, allowed_hosts)) return Fail(Errorf(std::string(kPolicyText)));
    return url;
  }
  if (url.scheme != "https" || host.empty() || url.has_user || !url.raw_query.empty() || !url.fragment.empty()) {
    return Fail(Errorf(std::string(kShapeText)));
  }
  if (host == "localhost" || host.ends_with(".localhost")) return Fail(Errorf("endpoint host is not public"));
  if (!allowed_hosts.empty() && !hostAllowed(host, allowed_hosts)) return Fail(Errorf(std::string(kPolicyText)));

  Result<std::vector<net::IPAddr>> addrs;
  if (auto literal = net::IPAddr::Parse(host)) {
    addrs = std::vector<net::IPAddr>{*literal};
  } else if (resolver != nullptr) {
    addrs = resolver->LookupNetIP(ctx, "ip", host);
  } else {
    addrs = net::LookupIP(ctx, host);
  }
  if (!addrs) return Fail(Wrap(addrs.error(), "resolve endpoint host"));
  if (addrs->empty()) return Fail(Errorf("resolve endpoint host: no addresses found"));
  for (const net::IPAddr& a : *addrs) {
    if (!isPublicAddress(a)) {
      return Fail(Errorf("endpoint host resolves to non-public address {}", a.Unmap().String()));
    }
  }
  return url;
}

Result<std::vector<net::IPAddr>> dialCheck(std::string_view endpoint_host, bool dev, std::string_view host,
                                           const std::vector<net::IPAddr>& resolved) {
  if (AsciiToLower(dropTrailingDot(host)) != AsciiToLower(dropTrailingDot(endpoint_host))) {
    return Fail(Errorf("remote MCP redirect changed endpoint host"));
  }
  if (resolved.empty()) return Fail(Errorf("resolve endpoint host: no addresses found"));
  std::vector<net::IPAddr> checked;
  checked.reserve(resolved.size());
  for (const net::IPAddr& a : resolved) {
    net::IPAddr ip = a.Unmap();
    if (!dev && !isPublicAddress(ip)) {
      return Fail(Errorf("remote MCP endpoint resolved to a non-public address"));
    }
    checked.push_back(ip);
  }
  return checked;
}

std::unique_ptr<net::Client> NewSecureHTTPClient(const net::URL& endpoint) {
  net::ClientOptions o;
  o.no_proxy = true;
  o.proxy = net::ProxyConfig{};
  o.connect_timeout = 10s;
  o.tls_handshake_timeout = 10s;
  o.timeout = 30s;
  o.follow_redirects = false;
  o.max_idle_per_host = 100;
  o.idle_timeout = 90s;
  if (isDevOrigin(endpoint)) {
    if (auto tls = devTLSConfig()) o.tls = std::move(*tls);
  }
  std::string host = endpointHost(endpoint);
  net::URL url = endpoint;
  o.dial_hook = [host, url](std::string_view dial_host, std::string_view,
                            const std::vector<net::IPAddr>& resolved) -> Result<std::vector<net::IPAddr>> {
    // The development origin list is read at every dial, like everywhere else.
    return dialCheck(host, isDevOrigin(url), dial_host, resolved);
  };
  return std::make_unique<net::Client>(std::move(o));
}

Result<net::Response> SecureDo(net::Client& client, const Context& ctx, const net::Request& request) {
  auto resp = client.Do(ctx, request);
  if (!resp) {
    if (isConnectFailure(resp.error())) {
      const auto* te = As<net::TransportError>(resp.error());
      return Fail(net::MakeTransportError(te->Kind(), te->Op(), std::string(kConnectFailedText)));
    }
    return Fail(resp.error());
  }
  switch (resp->status) {
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
      if (!resp->headers.Get("Location").empty()) {
        resp->Close();
        return Fail(Errorf(std::string(kRedirectText)));
      }
      break;
    default:
      break;
  }
  return resp;
}

}  // namespace kelm::daemon::remotemcp
