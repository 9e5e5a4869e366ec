#pragma once
// The operating system whose conventions a text or a lexical path rule
// follows. The program always uses HostTargetOS(); code that has a Windows
// and a POSIX form takes a TargetOS argument instead of testing the build
// platform, so that tests on any host cover both forms.
//
// Plain values and constant functions, safe for concurrent use.

#include "platform/path_rules.h"

namespace kelm::platform {

enum class TargetOS {
  Posix,    // Linux, macOS and the other POSIX systems
  Windows,
};

// The system this program was built for.
constexpr TargetOS HostTargetOS() noexcept {
#ifdef _WIN32
  return TargetOS::Windows;
#else
  return TargetOS::Posix;
#endif
}

// The character between the entries of PATH-like lists: ";" on Windows,
// ":" elsewhere.
constexpr char PathListSeparator(TargetOS os) noexcept { return os == TargetOS::Windows ? ';' : ':'; }

// Whether environment variable names compare without letter case (Windows)
// or exactly (POSIX).
constexpr bool EnvNamesIgnoreCase(TargetOS os) noexcept { return os == TargetOS::Windows; }

// The lexical path rules of os; the references are to process-wide
// immutable objects.
inline const PathRules& PathRulesFor(TargetOS os) {
  return os == TargetOS::Windows ? WindowsPathRules() : PosixPathRules();
}

}  // namespace kelm::platform
