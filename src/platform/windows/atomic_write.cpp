// Windows half of the atomic file replacement; not built yet. The real half
// creates the temporary file with CreateFileW(CREATE_NEW), flushes it with
// FlushFileBuffers when asked, and replaces the target with
// MoveFileExW(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH).
#include "platform/atomic_write.h"

namespace kelm::platform {

Status WriteFileAtomic(const std::string&, std::string_view, const AtomicWriteOptions&) {
  return Fail(Error::Make<AtomicWriteError>(AtomicWriteStep::kCreate,
                                            Error::New("atomic write: not available on windows in this build")));
}

}  // namespace kelm::platform
