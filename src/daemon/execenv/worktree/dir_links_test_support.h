#pragma once
// Test helper: whether the product can link a directory on this system.

#include <filesystem>

#include "daemon/execenv/worktree/file_links.h"
#include "platform/fs.h"
#include "platform/test_util.h"

namespace kelm::daemon::execenv::testing {

// True when createDirLink (a symbolic link, else a junction on Windows)
// makes a link here through which a directory's entries are seen. Wine 8
// makes neither, so the cases that need the product's directory links skip
// with platform::testing::kNoLinksReason where this is false. Probed once.
inline bool DirLinksWork() {
  static const bool works = [] {
    platform::testing::ScratchDir dir("kelm-dirlink-probe-");
    if (!dir.ok()) return false;
    const std::filesystem::path target = dir.path() / "target";
    const std::filesystem::path link = dir.path() / "link";
    std::error_code ec;
    std::filesystem::create_directory(target, ec);
    if (ec || !createDirLink(target.string(), link.string())) return false;
    std::filesystem::create_directory(target / "seen", ec);
    auto info = platform::Stat((link / "seen").string());
    return info && info->IsDir();
  }();
  return works;
}

}  // namespace kelm::daemon::execenv::testing
