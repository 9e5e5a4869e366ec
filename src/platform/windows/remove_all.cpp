// Windows half of link-safe recursive removal; not built yet. The real half
// walks with FindFirstFileExW, removes reparse points (symbolic links and
// junctions alike) with RemoveDirectoryW or DeleteFileW without descending,
// and clears the read-only attribute before deleting a file.
#include "platform/remove_all.h"

namespace kelm::platform {

Status RemoveAll(const std::string&) {
  return Fail(Error::New("recursive removal: not available on windows in this build"));
}

}  // namespace kelm::platform
