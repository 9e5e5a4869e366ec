/*
 * Turns a configured server address into the base URL for API calls, or fails with an error that
 * names the setting. It works in one pass over the trimmed text: refuse control characters, split
 * off the scheme, map it to http or https, cut query and fragment, then rebuild the address
 * without an exact "/ws" path or trailing slashes.
 */
#include "cli/transport/server_url.h"

#include <cctype>

#include "base/gofmt.h"
#include "base/strings.h"

namespace kelm::cli {

namespace {

Error InvalidURL(std::string_view raw, std::string_view why) {
  return Wrap(Errorf("parse {}: {}", Quote(std::string(raw)), why), "invalid KELM_SERVER_URL");
}

}  // namespace

Result<std::string> NormalizeServerBaseURL(std::string_view input) {
  const std::string_view raw = TrimSpace(input);
  // The unsigned type matters: as signed char, bytes from 0x80 up would compare below 0x20 and be
  // refused.
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) {
      return Fail(InvalidURL(raw, "net/url: invalid control character in URL"));
    }
  }
  // Scheme: a letter followed by letters, digits, "+", "-" or ".", then ":".
  std::string scheme;
  std::string_view rest = raw;
  size_t colon = raw.find(':');
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(raw[0]))) {
    bool ok = true;
    for (size_t i = 1; i < colon; ++i) {
      char c = raw[i];
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
        ok = false;
        break;
      }
    }
    // In "localhost:8080" the text before the colon passes as a scheme, so the address is refused
    // further down for its scheme.
    if (ok) {
      for (size_t i = 0; i < colon; ++i) scheme += char(std::tolower(static_cast<unsigned char>(raw[i])));
      rest = raw.substr(colon + 1);
    }
  } else if (colon == 0) {
    return Fail(InvalidURL(raw, "missing protocol scheme"));
  }

  if (scheme == "ws") {
    scheme = "http";
  } else if (scheme == "wss") {
    scheme = "https";
  } else if (scheme != "http" && scheme != "https") {
    return Fail(Errorf("KELM_SERVER_URL must use ws, wss, http, or https"));
  }

  // Query and fragment are dropped.
  size_t cut = rest.find_first_of("?#");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);

  std::string out = scheme + ":";
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // substr throws when its start lies past the end, so an address without a path needs the
    // explicit empty view.
    std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (size_t open = authority.find('['); open != std::string_view::npos &&
                                           authority.find(']', open) == std::string_view::npos) {
      return Fail(InvalidURL(raw, "missing ']' in host"));
    }
    if (path == "/ws") path = {};
    out += "//";
    out += authority;
    out += path;
  } else {
    out += rest;
  }
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace kelm::cli
