#include "daemon/repocache/naming.h"

#include "base/gofmt.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "net/url.h"
#include "net/url_redact.h"

namespace kelm::daemon::repocache {

namespace {

std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::pair<std::string, std::string> splitHostAndPath(std::string_view url) {
  if (auto u = net::ParseURL(url); u && !u->scheme.empty() && !u->host.empty()) {
    // The parsed path is kept escaped; the name is made from the decoded
    // path, as every other reader of the URL sees it.
    if (auto path = PathUnescape(u->path)) {
      std::string_view p = *path;
      if (p.starts_with('/')) p.remove_prefix(1);
      return {u->host, std::string(p)};
    }
  }
  std::string_view rest = url;
  if (auto at = rest.find('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    return {std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1))};
  }
  return {std::string(), std::string(rest)};
}

std::string bareDirName(std::string_view url) {
  auto [host, path] = splitHostAndPath(trimTrailingSlashes(url));
  std::string h = ToLower(TrimSpace(host));
  std::string hostPart;
  for (char c : h) {
    if (c == ':') {
      hostPart += "%3A";
    } else {
      hostPart += c;
    }
  }
  std::string name;
  auto add = [&name](std::string_view part) {
    if (!name.empty()) name += '+';
    name += part;
  };
  if (!hostPart.empty()) add(hostPart);
  std::string_view p = path;
  while (!p.empty()) {
    auto slash = p.find('/');
    std::string_view seg = p.substr(0, slash);
    if (!seg.empty()) add(seg);
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  if (!name.ends_with(".git")) name += ".git";
  if (name == ".git") name = "repo.git";
  return name;
}

std::string repoNameFromURL(std::string_view url, const platform::PathRules& rules) {
  std::string_view s = trimTrailingSlashes(url);
  if (s.ends_with(".git")) s.remove_suffix(4);
  if (auto slash = s.rfind('/'); slash != std::string_view::npos) s.remove_prefix(slash + 1);
  if (auto colon = s.rfind(':'); colon != std::string_view::npos) s.remove_prefix(colon + 1);
  s = TrimSpace(s);
  if (s.empty()) return "repo";
  if (!isPlainPathElement(s, rules)) return {};
  return std::string(s);
}

bool isPlainPathElement(std::string_view name, const platform::PathRules& rules) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return rules.IsLocal(name);
}

std::string joinChild(std::string_view parent, std::string_view name) {
  if (parent.empty() || !isPlainPathElement(name)) return {};
  std::string out(parent);
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

std::string gitOutputForError(std::string_view output) { return net::RedactURLsInText(TrimSpace(output)); }

}  // namespace kelm::daemon::repocache
