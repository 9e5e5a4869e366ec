#include "platform/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

#include "base/thread_start.h"

namespace kelm::platform {

namespace {

// The write end of the active listener's wake pipe; the handler only writes
// one byte to it (async-signal-safe).
std::atomic<int> g_signalPipe{-1};

void onStopSignal(int) {
  int saved = errno;
  int fd = g_signalPipe.load();
  if (fd >= 0) {
    char b = 1;
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

Result<std::function<void()>> ListenForStopSignals(std::function<void()> onStop) {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::function<void()>([] {});
  g_signalPipe.store(fds[1]);
  struct sigaction sa {}, oldInt {}, oldTerm {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &oldInt);
  ::sigaction(SIGTERM, &sa, &oldTerm);

  // The watcher turns a signal byte into a call; a byte written by the stop
  // function (with the stopping flag set) just ends it.
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  auto started = StartThread([readFd = fds[0], onStop = std::move(onStop), stopping] {
    for (;;) {
      pollfd p{readFd, POLLIN, 0};
      int r = ::poll(&p, 1, -1);
      if (r < 0 && errno == EINTR) continue;
      if (stopping->load()) return;
      char buf[16];
      if (::read(readFd, buf, sizeof buf) > 0) onStop();
    }
  });
  if (!started) {
    // Nobody would turn a signal into a call: put the earlier handling back.
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
    g_signalPipe.store(-1);
    ::close(fds[0]);
    ::close(fds[1]);
    return Fail(started.error());
  }
  auto watcher = std::make_shared<std::thread>(std::move(*started));
  return [fds0 = fds[0], fds1 = fds[1], oldInt, oldTerm, watcher, stopping] {
    if (!watcher->joinable()) return;
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
    g_signalPipe.store(-1);
    stopping->store(true);
    char b = 0;
    (void)!::write(fds1, &b, 1);
    watcher->join();
    ::close(fds0);
    ::close(fds1);
  };
}

}  // namespace kelm::platform
