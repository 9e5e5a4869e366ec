#include "cli/update/version.h"

#include <fmt/format.h>

#define KELM_STR2(x) #x
#define KELM_STR(x) KELM_STR2(x)

namespace kelm::cli {

namespace {

constexpr std::string_view kCompiler =
#if defined(__clang__)
    "clang " __clang_version__;
#elif defined(__GNUC__)
    // The numeric parts: MinGW's __VERSION__ reads "12-posix".
    "gcc " KELM_STR(__GNUC__) "." KELM_STR(__GNUC_MINOR__) "." KELM_STR(__GNUC_PATCHLEVEL__);
#elif defined(_MSC_VER)
    "msvc " KELM_STR(_MSC_VER);
#else
    "unknown";
#endif

// Operating-system and architecture names as release assets spell them.
constexpr std::string_view kOS =
#if defined(_WIN32)
    "windows";
#elif defined(__APPLE__)
    "darwin";
#elif defined(__linux__)
    "linux";
#else
    "unknown";
#endif

constexpr std::string_view kArch =
#if defined(__x86_64__) || defined(_M_X64)
    "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    "arm64";
#elif defined(__i386__) || defined(_M_IX86)
    "386";
#else
    "unknown";
#endif

}  // namespace

// BuildVersion, BuildCommit and BuildDate live in the generated
// build_info.cpp (cmake/build_info.cmake).
std::string_view BuildToolchain() { return kCompiler; }
std::string_view BuildOS() { return kOS; }
std::string_view BuildArch() { return kArch; }

std::string VersionText() {
  return fmt::format("{} (commit: {}, built: {})\ncompiler: {}, os/arch: {}/{}", BuildVersion(), BuildCommit(),
                     BuildDate(), kCompiler, kOS, kArch);
}

}  // namespace kelm::cli
