#pragma once
// Build identity: version, commit and date fixed when the program is built
// (override with -DKELM_BUILD_VERSION=… -DKELM_BUILD_COMMIT=… -DKELM_BUILD_DATE=…),
// and the two-line text `kelm --version` prints.

#include <string>
#include <string_view>

namespace kelm::cli {

std::string_view BuildVersion();
std::string_view BuildCommit();
// RFC 3339 in UTC.
std::string_view BuildDate();

// The compiler that built the program ("gcc 12.2.0"), and the operating
// system and architecture names ("linux", "amd64").
std::string_view BuildToolchain();
std::string_view BuildOS();
std::string_view BuildArch();

// "<version> (commit: <commit>, built: <date>)\n<compiler> <version>, os/arch: <os>/<arch>"
std::string VersionText();

}  // namespace kelm::cli
