#pragma once
// Recursive removal that never enters a link. A symbolic link (a junction on
// Windows) met anywhere in the tree, the starting path included, is removed
// as a link and what it points at is left alone. Use it instead of
// std::filesystem::remove_all on every tree another process may have written
// into.
//
// The walk holds a directory handle per level and removes entries relative to
// it, so an entry swapped for a link while the walk runs is still not
// followed.

#include <string>

#include "base/error.h"

namespace kelm::platform {

// Removes path and everything below it. A missing path is success. Links in
// the directories that lead to path are followed (the caller names them); a
// path ending in "." or ".." is refused (EINVAL). On failure the walk still
// tries the remaining entries and returns the first error (a PathError naming
// the entry); what could not be removed stays.
Status RemoveAll(const std::string& path);

}  // namespace kelm::platform
