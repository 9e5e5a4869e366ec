// Windows half of the rooted directory handle; not built yet. The real half
// opens each component relative to its parent handle (NtCreateFile with a
// root directory handle), refuses reparse points (symbolic links and
// junctions alike) with FILE_FLAG_OPEN_REPARSE_POINT and a check of the
// attributes, and reports identity as volume serial number plus file index.
#include "platform/rooted_dir.h"

namespace kelm::platform {

namespace {
Error notBuilt() { return Error::New("rooted directories: not available on windows in this build"); }
}  // namespace

bool FileInfo::IsDir() const { return (mode & 0170000) == 0040000; }
bool FileInfo::IsSymlink() const { return (mode & 0170000) == 0120000; }
bool FileInfo::IsRegular() const { return (mode & 0170000) == 0100000; }
std::string FileInfo::TypeText() const {
  // The POSIX type bits this half reports (no devices, pipes or sockets).
  const char* letters = IsDir() ? "d" : IsSymlink() ? "L" : IsRegular() ? "-" : "?";
  return std::string(letters) + "---------";
}
bool SameFile(const FileInfo& a, const FileInfo& b) { return a.dev == b.dev && a.ino == b.ino; }
Result<FileInfo> Lstat(const std::string&) { return Fail(notBuilt()); }
void RootedDirUseComponentWalkForTesting(bool) {}
Result<RootedDir> RootedDir::Open(const std::string&) { return Fail(notBuilt()); }
Result<RootedDir> RootedDir::OpenRoot(std::string_view) const { return Fail(notBuilt()); }
Result<Fd> RootedDir::OpenFile(std::string_view, OpenMode, std::uint32_t) const { return Fail(notBuilt()); }
Result<Fd> RootedDir::CreateExclusive(std::string_view, std::uint32_t) const { return Fail(notBuilt()); }
Status RootedDir::Mkdir(std::string_view, std::uint32_t) const { return Fail(notBuilt()); }
Result<FileInfo> RootedDir::Lstat(std::string_view) const { return Fail(notBuilt()); }
Result<FileInfo> RootedDir::Stat() const { return Fail(notBuilt()); }
Status RootedDir::Remove(std::string_view) const { return Fail(notBuilt()); }

}  // namespace kelm::platform
