#pragma once
// Where a path really leads: every link along it resolved as far as the path
// exists, the rest kept as written. Used before trusting a path, for instance
// to tell whether a file named on the command line lies in the working
// directory.

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/path_rules.h"
#include "platform/real_path.h"

namespace kelm::cli {

// "path resolution cannot be determined": the answer cannot be trusted and no
// partial answer is given. Always returned wrapped with the path or target it
// concerns; test with Is.
const Error& ErrPathResolution();
// "too many levels of symbolic links": the 256th link met while evaluating one
// path.
const Error& ErrTooManyLinks();

// Resolves every link of a path whose every element exists. Any failure of the
// walk (a missing element, a loop) is returned as it is; a link whose target
// cannot be known wraps ErrPathResolution.
Result<std::string> evalPath(const platform::PathRules& rules, const platform::LinkFileSystem& fs,
                             std::string_view path);

// The path with its links resolved as far as it exists. An empty path gives
// an empty result. The only error wraps ErrPathResolution; missing elements,
// unreadable entries and link loops leave the rest of the path as written
// (cleaned).
Result<std::string> ResolveSymlinksBestEffort(std::string_view path);
Result<std::string> ResolveSymlinksBestEffortWith(const platform::PathRules& rules,
                                                  const platform::LinkFileSystem& fs, std::string_view path);

}  // namespace kelm::cli
