#pragma once
// A look at a connected socket that neither reads nor waits.

#include <cstdint>

namespace kelm::platform {

enum class SocketProbe {
  kQuiet,     // nothing to read: the peer is still there and silent
  kReadable,  // bytes wait to be read
  kClosed,    // the peer closed its side, or the socket failed
};

// Peeks at most one byte of a connected stream socket (its native handle:
// a descriptor, or a SOCKET on Windows) without consuming it or blocking,
// whatever the socket's own blocking mode. A pooled connection that is not
// quiet cannot carry a new request; a server uses it to tell a client that
// went away from one that sent its next request early.
SocketProbe ProbeSocket(std::uintptr_t native);

}  // namespace kelm::platform
