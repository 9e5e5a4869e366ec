/*
 * Asks a socket for its state by peeking at one byte without waiting.
 */
#include "platform/socket_probe.h"

#include <sys/socket.h>

#include <cerrno>

namespace kelm::platform {

SocketProbe ProbeSocket(std::uintptr_t native) {
  char b;
  ssize_t r;
  do {
    r = ::recv(static_cast<int>(native), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  if (r > 0) return SocketProbe::kReadable;
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return SocketProbe::kQuiet;
  // Reached on 0, the peer's end of stream, and on any other error.
  return SocketProbe::kClosed;
}

}  // namespace kelm::platform
