/*
 * Makes a child process with a requested id through clone3 and keeps it paused until the object is
 * destroyed. The child stays uncollected until then, so its id cannot pass to another process
 * while the object uses it. Systems without the call get a Start that fails with a reason.
 */
#include "support/process_at_pid.h"

#if defined(__linux__)
#include <linux/sched.h>  // struct clone_args
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#endif

namespace kelm::test {

#if defined(__linux__) && defined(SYS_clone3) && defined(CLONE_ARGS_SIZE_VER1)

std::unique_ptr<ProcessAtPid> ProcessAtPid::Start(pid_t pid, std::string* why) {
  pid_t tid[1] = {pid};
  struct clone_args args;
  std::memset(&args, 0, sizeof args);
  // Without SIGCHLD as the exit signal, a plain waitpid would not find the child.
  args.exit_signal = SIGCHLD;
  args.set_tid = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(tid));
  args.set_tid_size = 1;
  const long got = ::syscall(SYS_clone3, &args, CLONE_ARGS_SIZE_VER1);
  if (got == 0) {
    // The child of a raw clone: only system calls from here on.
    for (;;) ::pause();
  }
  if (got < 0) {
    // Saved first, since building the string may change errno.
    const int err = errno;
    *why = "clone3 with set_tid " + std::to_string(pid) + ": " + std::strerror(err);
    return nullptr;
  }
  return std::unique_ptr<ProcessAtPid>(new ProcessAtPid(static_cast<pid_t>(got)));
}

ProcessAtPid::~ProcessAtPid() {
  (void)::kill(pid_, SIGKILL);
  int status = 0;
  // A signal can interrupt the wait; giving up then would leave a zombie holding the id.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

bool ProcessAtPid::Running() const {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  int rc;
  do {
    // WNOWAIT leaves an ended child for the destructor to collect. With WNOHANG, a child still
    // running gives 0 and leaves si_pid zero.
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  return rc == 0 && info.si_pid == 0;
}

#else

std::unique_ptr<ProcessAtPid> ProcessAtPid::Start(pid_t, std::string* why) {
  *why = "a process cannot be given an id of the test's choosing on this system";
  return nullptr;
}

ProcessAtPid::~ProcessAtPid() = default;

bool ProcessAtPid::Running() const { return false; }

#endif

}  // namespace kelm::test
