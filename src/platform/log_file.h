#pragma once
// A file that this process's logs and standard streams are appended to.

#include <cstdint>
#include <string>

#include "base/error.h"
#include "platform/pipe.h"

namespace kelm::platform {

// Opens path for appending, created with perm (before the umask) when
// missing, as an owned descriptor (a HANDLE on Windows, where other
// appenders, readers and a rename of the file aside stay possible while it
// is open). Close-on-exec; failures are "open <path>: …".
Result<Fd> OpenAppend(const std::string& path, std::uint32_t perm);

// Makes fd's file this process's standard output and standard error (the
// C runtime's streams and, on Windows, the process's standard handles), so
// that everything printed from now on and every child started without
// streams of its own writes there. fd itself stays open and owned by the
// caller. Failures are "redirect standard streams: …".
Status RedirectStdoutStderr(const Fd& fd);

}  // namespace kelm::platform
