/*
 * Decides whether a request goes through a proxy, and through which. FromEnv gathers the settings
 * into a ProxyConfig; ProxyFor picks one by the target's scheme, parses it, applies the CGI
 * refusal and last asks UseProxy whether the target is exempt. An empty optional means a direct
 * connection, an error that the setting was refused.
 */
#include "net/proxy.h"

#include "base/strings.h"

#include <cstdlib>
#include <vector>

#include "net/ip.h"
#include "platform/env.h"

namespace kelm::net {
namespace {

std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

std::string ToLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Splits "host:port" / "[v6]:port"; false when there is no port part.
bool SplitHostPort(std::string_view s, std::string& host, std::string& port) {
  // For "[::1]:80" close is 4, so the host is the 3 characters from 1 and the port starts at 6.
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return false;
    }
    host = std::string(s.substr(1, close - 1));
    port = std::string(s.substr(close + 2));
    return true;
  }
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (s.substr(0, colon).find(':') != std::string_view::npos) return false;  // bare IPv6
  host = std::string(s.substr(0, colon));
  port = std::string(s.substr(colon + 1));
  return true;
}

Result<std::optional<URL>> ParseProxy(const std::string& proxy) {
  if (proxy.empty()) return std::optional<URL>();
  auto parsed = ParseURL(proxy);
  bool usable = parsed && (parsed->scheme == "http" || parsed->scheme == "https" ||
                           parsed->scheme == "socks5") && !parsed->host.empty();
  if (!usable) {
    // "proxy.example:3128" without a scheme means an HTTP proxy.
    auto retry = ParseURL("http://" + proxy);
    if (retry && !retry->host.empty()) return std::optional<URL>(*retry);
  }
  // Reached when the retry gave no host either. The first parse then decides: its error is
  // reported, or its URL is returned as it stands.
  if (!parsed) return Fail(Errorf("invalid proxy address \"{}\": {}", proxy, parsed.error().Message()));
  return std::optional<URL>(*parsed);
}

// False means connect directly. Localhost and loopback literals are exempt whatever no_proxy says;
// after them the first matching entry ends the search. Names are not resolved here, so address and
// CIDR entries match only a hostname that is itself an address.
bool UseProxy(const ProxyConfig& cfg, const std::string& hostname, const std::string& port) {
  std::string host = ToLower(Trim(hostname));
  if (host == "localhost") return false;
  std::optional<IPAddr> ip = IPAddr::Parse(host);
  if (ip && ip->IsLoopback()) return false;

  for (const auto& raw : [&] {
         std::vector<std::string> parts;
         std::string_view list = cfg.no_proxy;
         while (true) {
           size_t comma = list.find(',');
           parts.push_back(ToLower(Trim(list.substr(0, comma))));
           if (comma == std::string_view::npos) break;
           list = list.substr(comma + 1);
         }
         return parts;
       }()) {
    std::string p = raw;
    if (p.empty()) continue;
    if (p == "*") return false;
    if (auto prefix = IPPrefix::Parse(p)) {
      if (ip && prefix->Contains(*ip)) return false;
      continue;
    }
    std::string phost = p, pport;
    if (std::string h, pt; SplitHostPort(p, h, pt)) {
      if (h.empty()) continue;  // ":80" has no host: ignored
      phost = h;
      pport = pt;
    }
    if (auto pip = IPAddr::Parse(phost)) {
      // Ports are compared as text, and an entry without one covers every port.
      if (ip && pip->Unmap() == ip->Unmap() && (pport.empty() || pport == port)) return false;
      continue;
    }
    if (phost.empty()) continue;
    if (phost.starts_with("*.")) phost = phost.substr(1);
    bool match_host = false;
    if (phost.front() != '.') {
      match_host = true;
      // The added dot keeps matches on label borders: "example.com" becomes ".example.com", which
      // fits "api.example.com" but not "notexample.com". The bare host is compared separately, and
      // only if the entry had no leading dot or "*.".
      phost = "." + phost;
    }
    bool hit = host.ends_with(phost) || (match_host && host == phost.substr(1));
    if (hit && (pport.empty() || pport == port)) return false;
  }
  return true;
}

}  // namespace

ProxyConfig ProxyConfig::FromEnv(const std::function<std::string(const char*)>& getenv) {
  auto any = [&](const char* upper, const char* lower) {
    std::string v = getenv(upper);
    // An empty upper-case variable counts as unset, so the lower-case one is used.
    return v.empty() ? getenv(lower) : v;
  };
  ProxyConfig cfg;
  cfg.http_proxy = any("HTTP_PROXY", "http_proxy");
  cfg.https_proxy = any("HTTPS_PROXY", "https_proxy");
  cfg.no_proxy = any("NO_PROXY", "no_proxy");
  cfg.cgi = !getenv("REQUEST_METHOD").empty();
  return cfg;
}

ProxyConfig ProxyConfig::FromEnvironment() {
  return FromEnv([](const char* name) { return platform::Getenv(name); });
}

Result<std::optional<URL>> ProxyFor(const ProxyConfig& config, const URL& target) {
  const std::string* setting = nullptr;
  if (target.scheme == "https" || target.scheme == "wss") {
    setting = &config.https_proxy;
  } else if (target.scheme == "http" || target.scheme == "ws") {
    setting = &config.http_proxy;
  } else {
    return std::optional<URL>();
  }
  // Parsing comes before the no_proxy check, so a bad setting fails even for exempt targets.
  auto proxy = ParseProxy(*setting);
  if (!proxy) return proxy;
  if (!proxy->has_value()) return proxy;
  // CGI servers pass a request's Proxy header on as HTTP_PROXY, so a client could choose the
  // proxy. The pointer comparison limits the refusal to the http setting; https_proxy still works
  // under CGI.
  if (setting == &config.http_proxy && config.cgi) {
    return Fail(Errorf("refusing to use HTTP_PROXY value in CGI environment"));
  }
  if (!UseProxy(config, target.Hostname(), target.PortOrDefault())) return std::optional<URL>();
  return proxy;
}

}  // namespace kelm::net
