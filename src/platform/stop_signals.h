#pragma once
// The stop requests a console program receives: SIGINT and SIGTERM on POSIX;
// Ctrl+C, Ctrl+Break and the console closing on Windows.

#include <functional>

namespace kelm::platform {

// Calls onStop (from a thread of its own, never from a signal handler) for
// each stop request from now on, in place of the default action of ending
// the process. The returned function stops listening, restores the earlier
// handling and returns once onStop can no longer be called. One listener at
// a time. Where listening cannot be set up, the default action stays and
// the returned function does nothing.
std::function<void()> ListenForStopSignals(std::function<void()> onStop);

}  // namespace kelm::platform
