#pragma once
// Reading this process's environment. Every value is UTF-8: on Windows the
// variables are read through the wide interface and converted here, so a
// profile folder or a value outside the ANSI code page arrives whole (the C
// runtime's getenv gives ANSI bytes there, or '?' for what the code page
// lacks). On POSIX the bytes come as they are.
//
// Environ, SetEnv and UnsetEnv are in platform/process.h. Like them, these
// calls are not safe while another thread changes the environment.

#include <optional>
#include <string>
#include <string_view>

namespace kelm::platform {

// The value of the variable name, or nullopt when it is not set. A variable
// set to "" gives "" (also on Windows, where the C runtime's getenv holds no
// empty values). Names compare without case on Windows. Never fails: a name
// holding '=' or NUL finds nothing.
std::optional<std::string> LookupEnv(std::string_view name);

// The value of the variable name; "" when it is unset or empty.
std::string Getenv(std::string_view name);

}  // namespace kelm::platform
