/*
 * Looks up environment variables, keeping unset (nullopt) apart from set but empty; Getenv folds
 * both into an empty string.
 */
#include "platform/env.h"

#include <cstdlib>

namespace kelm::platform {

std::optional<std::string> LookupEnv(std::string_view name) {
  // getenv would stop at an embedded NUL and look up a shorter name.
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) return std::nullopt;
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string Getenv(std::string_view name) { return LookupEnv(name).value_or(std::string()); }

}  // namespace kelm::platform
