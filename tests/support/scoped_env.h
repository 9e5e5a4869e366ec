#pragma once
// Sets (or removes) environment variables for the life of a scope and puts
// the previous values back afterwards. Tests that use it must not run
// threads that read the environment at the same time.

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace kelm::test {

// The variable that names the user's home directory (platform::UserHomeDir).
#ifdef _WIN32
inline constexpr const char* kHomeVar = "USERPROFILE";
#else
inline constexpr const char* kHomeVar = "HOME";
#endif

// The variable the temporary directory comes from first (platform::TempDir):
// TMP on Windows (then TEMP, as GetTempPath reads them), TMPDIR on POSIX. A
// test that points it at a folder of its own keeps the temporary directory
// of other tests out of its reach.
#ifdef _WIN32
inline constexpr const char* kTempVar = "TMP";
#else
inline constexpr const char* kTempVar = "TMPDIR";
#endif

class ScopedEnv {
 public:
  // nullopt removes the variable.
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) Set(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ScopedEnv(ScopedEnv&& other) noexcept : saved_(std::move(other.saved_)) { other.saved_.clear(); }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) Apply(it->first, it->second);
  }

  // Changes one more variable; the first value seen is what gets restored.
  void Set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    Apply(name, value);
  }

 private:
  static void Apply(const std::string& name, const std::optional<std::string>& v) {
    if (v) {
      (void)platform::SetEnv(name, *v);
    } else {
      (void)platform::UnsetEnv(name);
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kelm::test
