/*
 * Writes standard error directly to the descriptor, continuing after short or interrupted writes
 * and giving up silently on other errors; reading standard input is left to ReadStdinBytes.
 */
#include "platform/console.h"

#include <unistd.h>

#include <cerrno>

#include "platform/console_input.h"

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

Result<std::string> ReadStdin(size_t limit) { return ReadStdinBytes(limit); }

}  // namespace kelm::platform
