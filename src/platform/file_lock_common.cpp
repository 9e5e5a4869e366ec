// The part of the lock-file facility both halves share: reading a holder's
// record, which needs nothing but a shared read.
#include "platform/file_lock.h"

#include "platform/shared_read_file.h"

namespace kelm::platform {

Result<std::string> ReadLockFileRecord(const std::string& path, std::size_t maxBytes) {
  auto f = SharedReadFile::Open(path);
  if (!f) return Fail(f.error());
  std::string buf(maxBytes, '\0');
  std::size_t got = 0;
  while (got < maxBytes) {
    // From byte 1 on: byte 0 is the locked one.
    auto n = f->ReadAt(buf.data() + got, maxBytes - got, static_cast<int64_t>(1 + got));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  buf.resize(got);
  return buf;
}

}  // namespace kelm::platform
