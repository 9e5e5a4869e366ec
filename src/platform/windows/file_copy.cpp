// Windows half of the exclusive copy; not built yet. The real half opens the
// source with CreateFileW (OPEN_EXISTING, checked to be a disk file) and the
// destination with CREATE_NEW and FILE_FLAG_OPEN_REPARSE_POINT, then copies
// with ReadFile and WriteFile.
#include "platform/file_copy.h"

namespace kelm::platform {

std::expected<void, CopyFailure> CopyToNewFile(const std::string&, const std::string&, std::uint32_t) {
  return std::unexpected(
      CopyFailure{CopyStep::kOpenSource, Error::New("file copy: not available on windows in this build")});
}

}  // namespace kelm::platform
