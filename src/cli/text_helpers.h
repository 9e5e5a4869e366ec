#pragma once
// Small text helpers shared by the commands and the daemon: inline escape
// decoding, cleaning text before the server stores it, white-space trimming
// and the mention-link pattern.

#include <cstdint>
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

// A byte count for people: "%d B" below 1024; otherwise divided by the
// largest power of 1024 that leaves at least 1 (the unit is chosen before
// rounding, so 1048575 is "1024.0 KiB"), "%.1f %ciB" with K, M, G, T, P or E.
// Negative counts print as bytes.
std::string formatBytes(int64_t bytes);

}  // namespace kelm::cli
