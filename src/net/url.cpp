/*
 * Parses URLs into their parts, writes them back as text and resolves references against a base.
 * ParseURL cuts the text from the outside in: fragment, scheme, query, then authority and path.
 * The parts stay as written, with no percent-decoding, apart from the scheme, which is lowered.
 * Hostname, Port and the methods built on them split the host field anew on each call, relying on
 * the shape CheckHost has enforced for parsed URLs.
 */
#include "net/url.h"

#include <algorithm>
#include <vector>

namespace kelm::net {
namespace {

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Independent of the locale, unlike tolower.
char lowerASCIIChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Bytes outside ASCII are refused, so an international name has to arrive already encoded.
bool ValidHostChars(std::string_view host) {
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("-._~%!$&'()*+,;=:[]").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Splits host[:port]; the port part (when any) must be digits.
Status CheckHost(std::string_view host) {
  if (!ValidHostChars(host)) return Fail(Errorf("invalid character in host {}", host));
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return Fail(Errorf("missing ']' in host"));
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Fail(Errorf("invalid port {} after host", rest));
      port = rest.substr(1);
    }
  } else {
    // Without brackets a host may hold one colon at most. "::1" is refused because its port could
    // not be told from the address; "[::1]:80" is the accepted form.
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      if (host.substr(0, colon).find(':') != std::string_view::npos) {
        return Fail(Errorf("invalid host {}", host));
      }
      port = host.substr(colon + 1);
    }
  }
  // An empty port passes, so "example.com:" is valid.
  for (char c : port) {
    if (c < '0' || c > '9') return Fail(Errorf("invalid port \":{}\" after host", port));
  }
  return {};
}

// Resolves "." and ".." by keeping a stack of segments. "/a/b/../c/." pushes a and b, drops b,
// pushes c, and ends in a dot segment, which leaves a trailing slash: "/a/c/". A ".." with nothing
// left to drop is ignored, so "/../x" becomes "/x".
std::string RemoveDotSegments(std::string_view path) {
  if (path.empty()) return std::string();
  std::vector<std::string_view> out;
  bool abs = path.front() == '/';
  std::string_view rest = abs ? path.substr(1) : path;
  bool trailing = false;
  while (true) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (seg == ".") {
      trailing = last;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing = last;
    } else {
      // Empty segments are kept: "/a//b" stays as it is, and the empty last segment of "/a/"
      // preserves its slash.
      out.push_back(seg);
      trailing = false;
    }
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  std::string result = abs ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  if (trailing && (result.empty() || result.back() != '/')) result += '/';
  return result;
}

// Puts ref_path in place of whatever follows the base's last slash: "/a/b" with "c" gives "/a/c".
// A base with a host but no path counts as "/".
std::string MergePaths(const URL& base, std::string_view ref_path) {
  if (!base.host.empty() && base.path.empty()) return "/" + std::string(ref_path);
  size_t slash = base.path.rfind('/');
  if (slash == std::string::npos) return std::string(ref_path);
  return base.path.substr(0, slash + 1) + std::string(ref_path);
}

}  // namespace

// Brackets are dropped, so "[::1]:80" gives "::1"; JoinHostPort puts them back where needed.
std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? h.npos : close - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t start = 0;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return std::string();
    // The search starts behind the bracket, or a colon of the IPv6 address would be taken for the
    // port's.
    start = close + 1;
  }
  size_t colon = h.find(':', start);
  if (colon == std::string_view::npos) return std::string();
  return std::string(h.substr(colon + 1));
}

// "host:" has an empty port and gets the default as well. For a scheme not listed here the result
// is empty.
std::string URL::PortOrDefault() const {
  std::string p = Port();
  if (!p.empty()) return p;
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "socks5") return "1080";
  return std::string();
}

std::string URL::HostPort() const { return JoinHostPort(Hostname(), PortOrDefault()); }

std::string URL::RequestURI() const {
  std::string uri = opaque.empty() ? path : opaque;
  if (uri.empty()) uri = "/";
  if (!raw_query.empty() || force_query) uri += "?" + raw_query;
  return uri;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_user) {
      if (!host.empty() || !path.empty() || has_user) out += "//";
      if (has_user) out += user + "@";
      out += host;
    }
    // Keeps a relative path from running into the host name.
    if (!path.empty() && path.front() != '/' && !host.empty()) out += '/';
    // Without an authority written, a path starting "//" would read back
    // with its first segment as the host ("////evil.example/x" must not
    // turn into a URL for evil.example); an empty authority keeps it a path.
    if (scheme.empty() && host.empty() && !has_user && path.starts_with("//")) out += "//";
    out += path;
  }
  // force_query and has_fragment keep a bare "?" or "#", which empty strings alone could not show.
  if (!raw_query.empty() || force_query) out += "?" + raw_query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

// host must come without brackets, since any colon in it adds a pair.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

Result<URL> ParseURL(std::string_view text) {
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and fail
  // the first comparison.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == ' ') {
      return Fail(Errorf("parse URL: invalid control character or space in URL"));
    }
  }
  URL u;
  std::string_view rest = text;
  // The fragment goes first, because a '?' or '/' behind the '#' belongs to it.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    u.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  // Scheme: letters first, then letters, digits, "+-."; ends at ':'.
  size_t i = 0;
  while (i < rest.size() && IsSchemeChar(rest[i], i == 0)) ++i;
  // A colon right after the leading scheme characters decides: "localhost:80" parses as scheme
  // "localhost" with opaque "80".
  if (i > 0 && i < rest.size() && rest[i] == ':') {
    for (size_t k = 0; k < i; ++k) u.scheme += lowerASCIIChar(rest[k]);
    rest = rest.substr(i + 1);
  } else if (!rest.empty() && rest.front() == ':') {
    return Fail(Errorf("parse URL: missing protocol scheme"));
  }
  // Cut before the authority is looked for, so a '/' or '@' inside the query cannot be mistaken
  // for part of it.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    u.force_query = u.raw_query.empty();
    rest = rest.substr(0, q);
  }
  if (!u.scheme.empty() && !rest.empty() && rest.front() != '/') {
    u.opaque = std::string(rest);
    return u;
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // The last '@' divides, so in "a@b@host" the user is "a@b" and the host is "host".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.user = std::string(authority.substr(0, at));
      u.has_user = true;
      authority = authority.substr(at + 1);
    }
    if (auto st = CheckHost(authority); !st) return Fail(Wrap(st.error(), "parse URL"));
    u.host = std::string(authority);
  } else if (u.scheme.empty()) {
    // A relative reference whose first segment holds ':' would read as a scheme.
    size_t slash = rest.find('/');
    // "1a:b" ends up here, since a scheme cannot start with a digit. "./1a:b" is accepted, its
    // first segment being ".".
    if (rest.substr(0, slash).find(':') != std::string_view::npos) {
      return Fail(Errorf("parse URL: first path segment in URL cannot contain colon"));
    }
  }
  u.path = std::string(rest);
  return u;
}

// Starts from a copy of ref, so the fragment is ref's own in every case; the base's is never
// inherited.
URL ResolveReference(const URL& base, const URL& ref) {
  URL out = ref;
  if (!ref.scheme.empty()) {
    out.path = RemoveDotSegments(ref.path);
    return out;
  }
  out.scheme = base.scheme;
  // A reference such as "//other/x" names its own authority and takes just the scheme from the
  // base.
  if (!ref.host.empty() || ref.has_user) {
    out.path = RemoveDotSegments(ref.path);
    return out;
  }
  out.host = base.host;
  out.user = base.user;
  out.has_user = base.has_user;
  out.opaque.clear();
  // An empty reference or "#top" keeps the base's path and query, while "?x=1" keeps the path and
  // replaces the query.
  if (ref.path.empty() && ref.opaque.empty()) {
    out.path = base.path;
    if (ref.raw_query.empty() && !ref.force_query) {
      out.raw_query = base.raw_query;
      out.force_query = base.force_query;
    }
    return out;
  }
  if (!ref.path.empty() && ref.path.front() == '/') {
    out.path = RemoveDotSegments(ref.path);
  } else {
    // Merging comes before dot removal so that ".." can climb the base's path: "/a/b/c" with
    // "../d" becomes "/a/b/../d", then "/a/d".
    out.path = RemoveDotSegments(MergePaths(base, ref.path));
  }
  return out;
}

}  // namespace kelm::net
