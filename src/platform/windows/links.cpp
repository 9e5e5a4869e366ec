// Windows half of the link facility; not built yet. The real half makes
// symbolic links with CreateSymbolicLinkW (SYMBOLIC_LINK_FLAG_DIRECTORY for
// a directory target, SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE always),
// junctions by creating an empty directory, opening it with
// FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS and setting an
// IO_REPARSE_TAG_MOUNT_POINT buffer ("\??\" plus the absolute target) with
// FSCTL_SET_REPARSE_POINT (the directory is removed again when that fails),
// reads both kinds with FSCTL_GET_REPARSE_POINT, and reports name-surrogate
// reparse points as links.
#include "platform/links.h"

namespace kelm::platform {

namespace {
Error notBuilt() { return Error::New("links: not available on windows in this build"); }
}  // namespace

Status Symlink(const std::string&, const std::string&) { return Fail(notBuilt()); }
Status CreateJunction(const std::string&, const std::string&) { return Fail(notBuilt()); }
Result<std::string> Readlink(const std::string&) { return Fail(notBuilt()); }
bool IsLink(const FileInfo& info) { return info.IsSymlink(); }
Status HardLink(const std::string&, const std::string&) { return Fail(notBuilt()); }
Result<FileInfo> Stat(const std::string&) { return Fail(notBuilt()); }
Status Remove(const std::string&) { return Fail(notBuilt()); }
Status Chtimes(const std::string&, std::chrono::system_clock::time_point, std::chrono::system_clock::time_point) {
  return Fail(notBuilt());
}

}  // namespace kelm::platform
