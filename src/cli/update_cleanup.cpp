#include "cli/update_cleanup.h"

#include <string>

#if defined(__linux__)
#include <limits.h>
#include <unistd.h>
#endif

namespace kelm::cli {

void CleanupStaleUpdateArtifacts() {
#if defined(__linux__)
  // The kernel's link names the executable with every symbolic link resolved.
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return;
  std::string old(buf, static_cast<size_t>(n));
  old += ".old";
  (void)::unlink(old.c_str());
#endif
}

}  // namespace kelm::cli
