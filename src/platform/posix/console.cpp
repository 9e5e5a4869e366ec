#include "platform/console.h"

#include <unistd.h>

#include <cerrno>

namespace kelm::platform {

void InstallConsoleStreams() {}

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace kelm::platform
