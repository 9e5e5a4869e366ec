#include "platform/stop_signals.h"

#include <windows.h>

#include <memory>
#include <mutex>

namespace kelm::platform {

namespace {

// Console control events arrive on a thread the system starts for the
// handler, so the handler may call the listener directly. The active
// listener lives here.
std::mutex g_ctrlMu;
std::function<void()> g_onStop;

BOOL WINAPI onConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT: {
      std::lock_guard lock(g_ctrlMu);
      if (!g_onStop) return FALSE;  // nobody listens: the default action applies
      g_onStop();
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

Result<std::function<void()>> ListenForStopSignals(std::function<void()> onStop) {
  {
    std::lock_guard lock(g_ctrlMu);
    g_onStop = std::move(onStop);
  }
  SetConsoleCtrlHandler(onConsoleControl, TRUE);
  auto done = std::make_shared<bool>(false);
  return std::function<void()>([done] {
    if (*done) return;
    *done = true;
    SetConsoleCtrlHandler(onConsoleControl, FALSE);
    // A handler already running holds the lock: once it is ours, no call
    // of the listener is under way or can start.
    std::lock_guard lock(g_ctrlMu);
    g_onStop = nullptr;
  });
}

}  // namespace kelm::platform
