#pragma once
// Go's white-space rules for text: what strings.TrimSpace and unicode.IsSpace
// treat as space.

#include <string>
#include <string_view>

namespace kelm {

// Unicode white space (Go's unicode.IsSpace).
bool IsSpaceRune(char32_t r);
// Drops leading and trailing Unicode white space; invalid UTF-8 stops the trim.
std::string_view TrimSpace(std::string_view text);
// TrimSpace as an owned string, for callers that keep the result.
std::string TrimSpaceCopy(std::string_view text);

}  // namespace kelm
