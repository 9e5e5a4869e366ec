// POSIX half of owner-only access: the permission bits say it all.
#include "platform/owner_only.h"

#include "platform/fs.h"

namespace kelm::platform {

Status RestrictToOwner(const std::string& path, std::uint32_t perm) { return Chmod(path, perm); }

}  // namespace kelm::platform
