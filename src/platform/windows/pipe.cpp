// Windows half of the pipe layer. Fd holds a HANDLE value (kernel handles
// fit in 32 bits). Anonymous pipes have no poll(): a blocked ReadFile cannot
// be woken portably (CancelSynchronousIo races with a read that has not yet
// entered the kernel), so a reader only calls ReadFile once PeekNamedPipe
// reports data, and otherwise waits on its waker event with a short, growing
// timeout. Abandon sets the event, so an abandoned reader returns at once.
#include "platform/pipe.h"

#include <windows.h>

#include <algorithm>

#include "platform/process.h"
#include "platform/windows/wide.h"

namespace kelm::platform {

namespace {
HANDLE asHandle(int fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); }
int asFd(HANDLE h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)); }
Error lastErr(const char* what) { return Wrap(ErrnoErr(int(GetLastError())), what); }
}  // namespace

void Fd::Reset() {
  if (fd_ >= 0) {
    CloseHandle(asHandle(fd_));
    fd_ = -1;
  }
}

Result<PipePair> MakePipe() {
  // Not inheritable: a child receives only the ends handed to it through
  // its explicit handle list.
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, nullptr, 0)) return Fail(lastErr("pipe"));
  return PipePair{Fd(asFd(r)), Fd(asFd(w))};
}

Status Waker::Init() {
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (ev == nullptr) return Fail(lastErr("wake event"));
  read_ = Fd(asFd(ev));
  return {};
}

void Waker::Wake() {
  if (woken_.exchange(true)) return;
  if (read_.valid()) SetEvent(asHandle(read_.get()));
}

Result<size_t> PipeReader::Read(char* buf, size_t n) {
  if (init_err_) {
    finish();
    return Fail(init_err_);
  }
  DWORD wait_ms = 1;
  for (;;) {
    if (abandoned_.load()) {
      finish();
      return Fail(ErrPipeAbandoned());
    }
    DWORD avail = 0;
    if (!PeekNamedPipe(asHandle(fd_.get()), nullptr, 0, nullptr, &avail, nullptr)) {
      DWORD e = GetLastError();
      finish();
      // Every writer closed its end: end of file.
      if (e == ERROR_BROKEN_PIPE || e == ERROR_PIPE_NOT_CONNECTED) return size_t(0);
      return Fail(Wrap(ErrnoErr(int(e)), "read"));
    }
    if (avail == 0) {
      WaitForSingleObject(asHandle(waker_.fd()), wait_ms);
      wait_ms = std::min<DWORD>(wait_ms * 2, 16);
      continue;
    }
    DWORD got = 0;
    DWORD want = DWORD(std::min<size_t>({n, size_t(avail), size_t(1) << 30}));
    if (!::ReadFile(asHandle(fd_.get()), buf, want, &got, nullptr)) {
      DWORD e = GetLastError();
      finish();
      if (e == ERROR_BROKEN_PIPE) return size_t(0);
      return Fail(Wrap(ErrnoErr(int(e)), "read"));
    }
    if (got == 0) continue;
    return size_t(got);
  }
}

bool IsBrokenPipe(const Error& err) {
  if (Is(err, ErrClosedPipe())) return true;
  const auto* e = As<ErrnoError>(err);
  return e && (e->code() == int(ERROR_BROKEN_PIPE) || e->code() == int(ERROR_NO_DATA));
}

Status PipeWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (!fd_.valid()) return Fail(ErrClosedPipe());
  while (!data.empty()) {
    DWORD n = 0;
    DWORD chunk = DWORD(std::min<size_t>(data.size(), size_t(1) << 30));
    if (!::WriteFile(asHandle(fd_.get()), data.data(), chunk, &n, nullptr)) {
      DWORD e = GetLastError();
      // The reading end gone is one fault (EPIPE elsewhere), but the system
      // reports it as ERROR_NO_DATA or ERROR_BROKEN_PIPE depending on when
      // it went: callers see one error whatever the moment.
      if (e == ERROR_NO_DATA) e = ERROR_BROKEN_PIPE;
      return Fail(Wrap(ErrnoErr(int(e)), "write"));
    }
    data.remove_prefix(n);
  }
  return {};
}

}  // namespace kelm::platform
