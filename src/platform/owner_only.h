#pragma once
// Files and folders that hold a secret (a task's token in its task-local
// configuration) kept to the user this program runs as.
//
// Safe for concurrent use on different paths.

#include <cstdint>
#include <string>

#include "base/error.h"

namespace kelm::platform {

// Sets perm on path as Chmod does (0700 for a folder, 0600 for a file) and
// keeps every other local user out of it. POSIX: the permission bits are
// the whole answer. Windows, where the bits mean only the read-only
// attribute: path's access list is replaced by a protected one (nothing is
// inherited from the folders above) with one entry, full control for the
// current user; for a folder that entry is inherited by the files and
// folders made in it later. Errors: Chmod's PathError; on Windows
// PathError("restrict access", path, <Win32 code>) when the user or the
// access list cannot be read or set.
Status RestrictToOwner(const std::string& path, std::uint32_t perm);

}  // namespace kelm::platform
