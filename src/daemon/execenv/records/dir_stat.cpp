/*
 * Folds a tree into one newest time and one byte total by recursing depth first with a shared
 * accumulator. Each entry is examined with Lstat before the walk decides whether to enter it.
 */
#include "daemon/execenv/records/dir_stat.h"

#include <algorithm>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/rooted_dir.h"

namespace kelm::daemon::execenv {

namespace {

void walk(const std::string& path, const platform::FileInfo& info, DirStatResult& out) {
  out.newest = std::max(out.newest, info.mtime);
  if (!info.IsDir()) {
    out.bytes += info.size;
    return;
  }
  auto names = platform::ReadDirNames(path);
  // The directory's own time is already counted, so a failed listing loses only its children.
  if (!names) return;
  for (const std::string& name : *names) {
    std::string child = platform::JoinPath({path, name});
    auto childInfo = platform::Lstat(child);
    if (!childInfo) continue;
    walk(child, *childInfo, out);
  }
}

}  // namespace

DirStatResult dirStat(const std::string& path) {
  DirStatResult out;
  auto info = platform::Lstat(path);
  if (!info) return out;
  walk(path, *info, out);
  return out;
}

}  // namespace kelm::daemon::execenv
