#pragma once
// URLs as the HTTP and websocket clients need them: parse, print, resolve a
// redirect's Location against the request's URL.

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelm::net {

struct URL {
  std::string scheme;     // lower case
  std::string opaque;     // "scheme:opaque" forms (no "//")
  std::string user;       // user information as written, without "@"
  bool has_user = false;
  std::string host;       // host or host:port; IPv6 literals keep their brackets
  std::string path;       // escaped path as written ("/a%20b")
  std::string raw_query;  // without "?"
  bool force_query = false;  // the URL ended in a bare "?"
  std::string fragment;   // without "#"
  bool has_fragment = false;

  // Host without port and without IPv6 brackets.
  std::string Hostname() const;
  // Port as written, empty when absent.
  std::string Port() const;
  // The port to dial: the written one or the scheme's default (http/ws 80,
  // https/wss 443); empty for unknown schemes without a port.
  std::string PortOrDefault() const;
  // Hostname():PortOrDefault(), IPv6 in brackets.
  std::string HostPort() const;
  // Path and query as sent in a request line ("/" for an empty path).
  std::string RequestURI() const;
  bool IsAbs() const { return !scheme.empty(); }
  std::string String() const;
};

// Parses an absolute or relative URL. Control characters and spaces are
// refused everywhere (they could split a request line); a port must be digits.
Result<URL> ParseURL(std::string_view text);

// RFC 3986 reference resolution, as used for a redirect's Location header.
URL ResolveReference(const URL& base, const URL& ref);

// "[::1]:80" for IPv6 hosts, "host:80" otherwise.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace kelm::net
