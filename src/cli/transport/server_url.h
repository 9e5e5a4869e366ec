#pragma once
// The server address as configured (a websocket address or the HTTP base)
// turned into the API base URL. Shared by the command-line client and the
// daemon configuration.

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelm::cli {

// The hosted service: its API and its web application share this one base
// address. Token sign-in falls back to it, and `setup` targets it.
inline constexpr std::string_view kHostedServiceURL = "https://api.tevalon.com";
// Its host, which the daemon compares configured addresses against.
inline constexpr std::string_view kHostedAPIHost = kHostedServiceURL.substr(sizeof("https://") - 1);
static_assert(kHostedAPIHost == "api.tevalon.com");

// ws becomes http, wss becomes https, a path of exactly "/ws", the query and
// the fragment are dropped, and trailing "/" are removed. Other schemes fail.
Result<std::string> NormalizeServerBaseURL(std::string_view raw);

}  // namespace kelm::cli
