#pragma once
// What resolving links needs from the file system, behind one interface so
// the walk can run over a scripted tree in tests (including Windows trees on
// any host). HostLinkFileSystem() is the real one.

#include <optional>
#include <string>

#include "base/error.h"

namespace kelm::platform {

enum class LinkKind {
  kPlain,      // a file or directory that does not redirect
  kSymlink,    // a symbolic link
  kIrregular,  // another redirecting entry (Windows junctions and other reparse points)
};

struct LinkStat {
  LinkKind kind = LinkKind::kPlain;
  bool isDir = false;
};

class LinkFileSystem {
 public:
  virtual ~LinkFileSystem() = default;
  // Status of the entry itself, links not followed. A missing entry gives an
  // error for which IsNotExist (fs.h) holds.
  virtual Result<LinkStat> Lstat(const std::string& path) const = 0;
  // Status with links followed.
  virtual Result<LinkStat> Stat(const std::string& path) const = 0;
  // The target of a link as stored.
  virtual Result<std::string> Readlink(const std::string& path) const = 0;
  // The system's final path of an existing entry (realpath here; the
  // handle-based final path name on Windows).
  virtual Result<std::string> FinalPath(const std::string& path) const = 0;
  // The working directory, or why it cannot be read.
  virtual Result<std::string> Getwd() const = 0;
};

const LinkFileSystem& HostLinkFileSystem();

}  // namespace kelm::platform
