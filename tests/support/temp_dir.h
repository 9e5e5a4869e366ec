#pragma once
// A private temporary directory for one test, removed with everything in it
// when the object goes (links inside are removed as links).

#include <filesystem>
#include <string>

#include "platform/fs.h"
#include "platform/remove_all.h"

namespace kelm::test {

// A new directory in the system's temporary folder, named prefix plus a
// random part, that the caller removes; "" when it cannot be made. For
// fixtures that keep the path in a member and remove it themselves.
inline std::string MakeTempDir(const std::string& prefix) {
  std::error_code ec;
  auto made = platform::MkdirTemp(std::filesystem::temp_directory_path(ec).string(), prefix);
  return made ? *made : std::string();
}

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kelm-test-") {
    std::error_code ec;
    auto made = platform::MkdirTemp(std::filesystem::temp_directory_path(ec).string(), prefix);
    if (made) path_ = *made;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    if (!path_.empty()) (void)platform::RemoveAll(path_.string());
  }

  bool ok() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::string operator/(const std::string& rel) const { return (path_ / rel).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace kelm::test
