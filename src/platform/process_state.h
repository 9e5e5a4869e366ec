// The state a started Cmd shares between its own calls, its copier threads
// and its timers. Internal to the platform layer: the shared Cmd logic in
// process_common.cpp and both system halves use it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/process.h"

#ifdef _WIN32
#include "platform/windows/wide.h"
#endif

namespace kelm::platform {

struct Cmd::State {
  std::mutex mu;
  std::condition_variable cv;
  int open_readers = 0;  // readers Wait must see finish (copiers and caller pipes)
  bool reaped = false;
  bool interrupted = false;
  bool delay_expired = false;
  Error interrupt_err;
#ifdef _WIN32
  DWORD exit_code = 0;
  OwnedHandle process;
#else
  int status = 0;
  Error wait_err;  // the wait itself failed: the status is unknown
#endif
};

struct Cmd::Copier {
  std::shared_ptr<PipeReader> reader;  // output copier
  std::shared_ptr<Writer> writer;
  Fd stdin_fd;                          // stdin feeder
  std::string stdin_data;
  Waker stdin_waker;
  std::thread thread;
  bool is_stdin = false;
#ifdef _WIN32
  std::atomic<bool> feeding{false};
  OwnedHandle feeder_thread;  // the stdin thread, for CancelSynchronousIo
#endif
};

// Whether Cmd::Command resolves name through LookPath; otherwise it is
// used as it stands.
bool LookedUpByCommand(const std::string& name);

// The null device opened for reading or writing, not inherited.
Result<Fd> OpenNullDevice(bool write);
// A second, not inherited descriptor for fd; fails as "dup: <cause>".
Result<Fd> DupFd(const Fd& fd);
// Readies the parent's end of a stdin pipe for the feeder thread.
void PrepareStdinFeed(const Fd& write_end);

// Copies a child's output pipe into w until end of file or abandonment.
void CopyOutput(PipeReader& r, Writer& w);

}  // namespace kelm::platform
