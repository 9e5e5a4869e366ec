#pragma once
// Build identity: the version set in CMakeLists.txt, the git commit of the
// checkout and the build date (SOURCE_DATE_EPOCH, else the commit's date),
// fixed when the program is built (cmake/build_info.cmake), and the two-line
// text `kelm --version` prints.

#include <string>
#include <string_view>

namespace kelm::cli {

std::string_view BuildVersion();
// git's short commit name, or "unknown" outside a git checkout.
std::string_view BuildCommit();
// RFC 3339 in UTC, or "unknown" outside a git checkout without
// SOURCE_DATE_EPOCH.
std::string_view BuildDate();

// The compiler that built the program ("gcc 12.2.0"), and the operating
// system and architecture names ("linux", "amd64").
std::string_view BuildToolchain();
std::string_view BuildOS();
std::string_view BuildArch();

// "<version> (commit: <commit>, built: <date>)\n<compiler> <version>, os/arch: <os>/<arch>"
std::string VersionText();

}  // namespace kelm::cli
