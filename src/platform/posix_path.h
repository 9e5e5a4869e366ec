#pragma once
// The POSIX lexical rules whatever the host: path.h's host helpers use them
// on POSIX, and PosixPathRules (which tests run on any host) always does.
// Only the platform layer includes this header.

#include <string>
#include <string_view>

namespace kelm::platform {

// Go's path/filepath with POSIX rules: Clean, Dir and IsLocal.
std::string PosixCleanPath(std::string_view path);
std::string PosixDirPath(std::string_view path);
bool PosixIsLocalPath(std::string_view path);

}  // namespace kelm::platform
