#include "platform/socket_probe.h"

#include <winsock2.h>

namespace kelm::platform {

SocketProbe ProbeSocket(std::uintptr_t native) {
  SOCKET s = static_cast<SOCKET>(native);
  // Winsock has no per-call MSG_DONTWAIT: the peek runs with the socket
  // switched to non-blocking mode for its length. Overlapped operations
  // already pending on the socket do not depend on the mode.
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) return SocketProbe::kClosed;
  char b;
  int r = ::recv(s, &b, 1, MSG_PEEK);
  int err = r == SOCKET_ERROR ? ::WSAGetLastError() : 0;
  u_long off = 0;
  ::ioctlsocket(s, FIONBIO, &off);
  if (r > 0) return SocketProbe::kReadable;
  if (r == SOCKET_ERROR && (err == WSAEWOULDBLOCK || err == WSAEINTR || err == WSAEINPROGRESS)) {
    return SocketProbe::kQuiet;
  }
  return SocketProbe::kClosed;
}

}  // namespace kelm::platform
