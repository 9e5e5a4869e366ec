#pragma once
// A LinkFileSystem over a scripted set of Windows entries, for running path
// checks with the Windows rules on any host. Not safe for concurrent
// mutation; lookups may run from several threads.

#include <atomic>
#include <cerrno>
#include <map>
#include <optional>
#include <string>

#include "base/utf8.h"
#include "platform/fs.h"
#include "platform/real_path.h"
#include "platform/win_path.h"

namespace kelm::test {

// Entries keyed by cleaned path with letter case ignored, as Windows finds
// them; counts every call so a test can tell that none was made.
class FakeWinFS final : public platform::LinkFileSystem {
 public:
  void Dir(const std::string& p) { entries_[key(p)] = {true, {}}; }
  void File(const std::string& p) { entries_[key(p)] = {false, {}}; }
  void Symlink(const std::string& p, const std::string& target) { entries_[key(p)] = {false, target}; }

  Result<platform::LinkStat> Lstat(const std::string& path) const override {
    ++calls;
    auto it = entries_.find(key(path));
    if (it == entries_.end()) return Fail(platform::MakePathError("lstat", path, ENOENT));
    if (it->second.target) return platform::LinkStat{platform::LinkKind::kSymlink, false};
    return platform::LinkStat{platform::LinkKind::kPlain, it->second.isDir};
  }
  Result<platform::LinkStat> Stat(const std::string& path) const override {
    ++calls;
    std::string p = path;
    for (int i = 0; i < 10; ++i) {
      auto it = entries_.find(key(p));
      if (it == entries_.end()) return Fail(platform::MakePathError("stat", path, ENOENT));
      if (!it->second.target) return platform::LinkStat{platform::LinkKind::kPlain, it->second.isDir};
      p = *it->second.target;
    }
    return Fail(platform::MakePathError("stat", path, ELOOP));
  }
  Result<std::string> Readlink(const std::string& path) const override {
    ++calls;
    auto it = entries_.find(key(path));
    if (it == entries_.end() || !it->second.target) return Fail(platform::MakePathError("readlink", path, EINVAL));
    return *it->second.target;
  }
  Result<std::string> FinalPath(const std::string& path) const override {
    ++calls;
    return Fail(Errorf("no final path for {}", path));
  }
  Result<std::string> Getwd() const override { return std::string("C:\\work"); }

  mutable std::atomic<int> calls{0};

 private:
  struct Entry {
    bool isDir;
    std::optional<std::string> target;
  };
  static std::string key(const std::string& p) { return ToLower(platform::WinPath::Clean(p)); }
  std::map<std::string, Entry> entries_;
};

}  // namespace kelm::test
