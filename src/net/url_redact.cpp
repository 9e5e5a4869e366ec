#include "net/url_redact.h"

#include <re2/re2.h>

namespace kelm::net {

namespace {

const RE2& urlUserInfo() {
  // A scheme, "://", then user information up to the last "@" of the
  // authority (a password may itself hold "@"). The authority cannot hold
  // "/", "?", "#" or white space, so the match never runs into a path.
  static const RE2 re(R"(([A-Za-z][A-Za-z0-9+.\-]*://)[^/?#\s]+@)");
  return re;
}

}  // namespace

std::string RedactURL(std::string_view url) { return RedactURLsInText(url); }

std::string RedactURLsInText(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, urlUserInfo(), R"(\1***@)");
  return out;
}

LogField URLLogField(std::string_view url, std::string_view key) { return {std::string(key), RedactURL(url)}; }

}  // namespace kelm::net
