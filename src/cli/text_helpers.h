#pragma once
// Small text helpers shared by the commands and the daemon: inline escape
// decoding, cleaning text before the server stores it, white-space trimming
// and the mention-link pattern.

#include <string>
#include <string_view>

#include "base/strings.h"

namespace re2 {
class RE2;
}

namespace kelm::cli {

// Decodes "\\", "\n", "\r" and "\t" in text typed on a command line; every
// other backslash stays as it is.
std::string UnescapeBackslashEscapes(std::string_view text);

// Text the database accepts: each run of invalid UTF-8 becomes one U+FFFD and
// NUL bytes are dropped. Valid text without NUL is returned unchanged.
std::string SanitizeTextForPostgres(std::string_view text);

// A Markdown mention link "[@text](mention://kind/id)". Submatch 1 is the
// link text, 2 the kind (member, agent, squad, issue or all), 3 the
// identifier (hexadecimal with hyphens, or "all"). Compiled on first use.
const re2::RE2& MentionLinkPattern();

}  // namespace kelm::cli
