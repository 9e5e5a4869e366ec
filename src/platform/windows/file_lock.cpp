// Windows half of the lock-file facility; not built yet. The real half opens
// with CreateFileW (read and write access, sharing read, write and delete,
// OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL) and locks one byte at offset 0 with
// LockFileEx(LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY), where the
// system errors 33 (lock violation) and 997 (I/O pending) mean "held
// elsewhere" (false, no error); UnlockFileEx releases the same byte.
#include "platform/file_lock.h"

namespace kelm::platform {

namespace {
Error notBuilt() { return Error::New("lock files: not available on windows in this build"); }
}  // namespace

Result<LockFile> OpenLockFile(const std::string&) { return Fail(notBuilt()); }
Result<bool> LockFileExclusiveNonBlocking(LockFile&) { return Fail(notBuilt()); }
Status LockFileExclusiveWait(LockFile&) { return Fail(notBuilt()); }
Status UnlockFile(LockFile&) { return Fail(notBuilt()); }
void ReleaseLockFile(LockFile& file) { file.Close(); }

}  // namespace kelm::platform
