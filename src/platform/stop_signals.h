#pragma once
// The stop requests a console program receives: SIGINT and SIGTERM on POSIX;
// Ctrl+C, Ctrl+Break and the console closing on Windows.

#include <functional>

#include "base/error.h"

namespace kelm::platform {

// Calls onStop (from a thread of its own, never from a signal handler) for
// each stop request from now on, in place of the default action of ending
// the process. The returned function stops listening, restores the earlier
// handling and returns once onStop can no longer be called. One listener at
// a time. Where the system gives no way to listen (no pipe), the default
// action stays and the returned function does nothing. Fails with "start
// thread: …" when the listening thread cannot be made; the earlier handling
// is then back in place and onStop is never called.
Result<std::function<void()>> ListenForStopSignals(std::function<void()> onStop);

}  // namespace kelm::platform
