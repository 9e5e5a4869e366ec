#pragma once
// Masking of the credentials a URL may carry ("https://user:token@host/..."),
// before the URL reaches a log record, an error text or an answer.
//
// All functions are pure and safe for concurrent use.

#include <string>
#include <string_view>

#include "base/log.h"

namespace kelm::net {

// url with its user information (anything between "scheme://" and the last
// "@" of the authority) replaced by "***". Other text is returned unchanged.
std::string RedactURL(std::string_view url);

// text with the user information of every "scheme://user@host" URL in it
// replaced by "***": for the output of programs (git repeats a remote's URL
// in its messages) placed into errors and logs.
std::string RedactURLsInText(std::string_view text);

// The one way a URL becomes a field of a log record: key with the URL masked
// by RedactURL. A repository URL, or any other URL that may carry
// credentials (the server's, an agent server's), reaches a log record only
// through this, never as a plain string field.
LogField URLLogField(std::string_view url, std::string_view key = "url");

}  // namespace kelm::net
