#include "platform/process.h"
#include "platform/process_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <thread>
#include <unordered_set>

#include "base/hash.h"
#include "base/thread_start.h"
#include "platform/posix/tree_cgroup_state.h"
#include "platform/proc_scan.h"

extern char** environ;

namespace kelm::platform {

// ---- errors ---------------------------------------------------------------

std::string ErrnoError::Message() const {
  // Lower-case like the rest of our error texts ("exec format error").
  std::string s = std::strerror(code_);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

const Error& ErrNotFound() {
  static const Error e = Error::New("executable file not found in $PATH");
  return e;
}

std::string ExitError::Message() const {
  if (signal_ != 0) {
    if (signal_ == SIGKILL) return "signal: killed";
    const char* name = ::strsignal(signal_);
    std::string s = name ? name : fmt::format("signal {}", signal_);
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return "signal: " + s;
  }
  return fmt::format("exit status {}", exit_code_);
}

// ---- lookup -----------------------------------------------------------------

namespace {

Error checkExecutable(const std::string& path) {
  struct stat sb;
  if (::stat(path.c_str(), &sb) != 0) return ErrnoErr(errno);
  if (S_ISDIR(sb.st_mode)) return ErrnoErr(EISDIR);
  if (::access(path.c_str(), X_OK) != 0) return ErrnoErr(errno);
  return {};
}

}  // namespace

Result<std::string> LookPath(const std::string& file, const std::string* path_list) {
  if (file.find('/') != std::string::npos) {
    if (Error e = checkExecutable(file)) return Fail(Error::Make<LookupError>(file, e));
    return file;
  }
  std::string list;
  if (path_list) {
    list = *path_list;
  } else if (const char* p = std::getenv("PATH")) {
    list = p;
  }
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(start, end - start);
    if (dir.empty()) dir = ".";  // an empty element means the current directory
    std::string candidate = dir + "/" + file;
    if (!checkExecutable(candidate)) return candidate;
    start = end + 1;
  }
  return Fail(Error::Make<LookupError>(file, ErrNotFound()));
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

Status SetEnv(const std::string& name, const std::string& value) {
  if (name.empty() || name.find('=') != std::string::npos) return Fail(Wrap(ErrnoErr(EINVAL), "setenv " + name));
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return Fail(Wrap(ErrnoErr(errno), "setenv " + name));
  return {};
}

Status UnsetEnv(const std::string& name) {
  if (name.empty() || name.find('=') != std::string::npos) return Fail(Wrap(ErrnoErr(EINVAL), "unsetenv " + name));
  if (::unsetenv(name.c_str()) != 0) return Fail(Wrap(ErrnoErr(errno), "unsetenv " + name));
  return {};
}

// ---- command ------------------------------------------------------------------

namespace {

// Children this process started through Cmd or StartDetached. The orphan
// reaper must never take their exit status, so a spawn holds spawn_mu shared
// from posix_spawn until its pid is recorded, and the reaper holds it
// exclusively while it looks; pids are forgotten under set_mu together with
// the waitpid that frees them, so a reused pid is recorded again only after.
struct spawnRegistry {
  std::shared_mutex spawn_mu;
  std::mutex set_mu;
  std::unordered_set<pid_t> pids;
};

spawnRegistry& spawns() {
  // Never destroyed: the detached reaper thread of StartDetached may still
  // forget its child while the process exits, and a destroyed registry
  // there is a race on freed memory.
  static spawnRegistry& r = *new spawnRegistry;
  return r;
}

void recordSpawn(pid_t pid) {
  std::lock_guard l(spawns().set_mu);
  spawns().pids.insert(pid);
}

// Reaps an exited child without blocking and forgets it; 0 or the errno of
// the failed wait (ECHILD when it had not exited).
int reapSpawned(pid_t pid, int* status) {
  std::lock_guard l(spawns().set_mu);
  pid_t r;
  while ((r = ::waitpid(pid, status, WNOHANG)) < 0 && errno == EINTR) {
  }
  int err = r == pid ? 0 : (r < 0 ? errno : ECHILD);
  spawns().pids.erase(pid);
  return err;
}

// A parent that inherited SIGCHLD set to "ignore" (or SA_NOCLDWAIT) has its
// children reaped by the kernel, so every wait would fail and an exit status
// could never be told; the default disposition is restored before a start.
void restoreChildSignal() {
  struct sigaction sa;
  if (::sigaction(SIGCHLD, nullptr, &sa) != 0) return;
  bool ignored = !(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_IGN;
  if (!ignored && !(sa.sa_flags & SA_NOCLDWAIT)) return;
  if (ignored) sa.sa_handler = SIG_DFL;
  sa.sa_flags &= ~SA_NOCLDWAIT;
  ::sigaction(SIGCHLD, &sa, nullptr);
}

// Children start with nothing blocked and every catchable signal at its
// default, whatever this process has set.
void setCleanSignals(posix_spawnattr_t& attr) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
}

// Spawns path with args and env (this process's environment when none),
// recording the child so the orphan reaper never takes its status. 0 or
// the spawn's errno.
int spawnRecorded(pid_t* pid, const std::string& path, const posix_spawn_file_actions_t& fa,
                  const posix_spawnattr_t& attr, std::vector<std::string> args,
                  const std::optional<std::vector<std::string>>& env) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy;
  std::vector<char*> envp;
  char** env_ptr = environ;
  if (env) {
    env_copy = *env;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    env_ptr = envp.data();
  }
  restoreChildSignal();
  std::shared_lock spawning(spawns().spawn_mu);
  int rc = ::posix_spawn(pid, path.c_str(), &fa, &attr, argv.data(), env_ptr);
  if (rc == 0) recordSpawn(*pid);
  return rc;
}

// clone3 and close_range have the same number on every architecture.
#ifndef SYS_clone3
#define SYS_clone3 435
#endif
#ifndef SYS_close_range
#define SYS_close_range 436
#endif

// The kernel's struct clone_args up to its cgroup member (size 88, the
// version that has CLONE_INTO_CGROUP).
struct cloneArgs {
  uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid, set_tid_size, cgroup;
};
constexpr uint64_t kCloneIntoCgroup = 0x200000000ULL;

// What the child of spawnIntoCgroup does between the clone and the exec;
// everything is prepared before the clone, since the child of a threaded
// process may only make async-signal-safe calls. Where the child shares
// this process's memory (kCloneSharingMemory), it writes nothing but its
// own stack and the errno of the thread that cloned it, which is
// suspended until the child has made its exec or exited.
struct childPlan {
  int stdio[3];
  const char* dir;       // null: stay
  bool new_pgroup;
  int procs_fd;          // >= 0: the child moves itself into the cgroup
  int err_fd;            // the errno of a failed step goes here
  const char* path;
  char* const* argv;
  char* const* envp;
};

// The child's system calls. Where the child shares this process's memory,
// each is the bare system call: a library wrapper (a sanitizer's above
// all) may keep state of its own in that memory, about signal handlers or
// descriptors, and the child's calls must not change the parent's.
namespace child {

#if defined(__x86_64__)
// The kernel's struct sigaction on this architecture.
struct kernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};
inline long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0) { return ::syscall(n, a, b, c, d); }
inline void setDefault(int sig) {
  kernelSigaction dfl{};  // SIG_DFL is null
  (void)sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, sizeof dfl.mask);
}
inline void unblockAll() {
  uint64_t none = 0;
  (void)sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof none);
}
inline int setpgid0() { return static_cast<int>(sys(SYS_setpgid, 0, 0)); }
inline int keepOnExec(int fd) { return static_cast<int>(sys(SYS_fcntl, fd, F_SETFD, 0)); }
inline int dupTo(int from, int to) { return static_cast<int>(sys(SYS_dup3, from, to, 0)); }
inline int chdirTo(const char* dir) { return static_cast<int>(sys(SYS_chdir, reinterpret_cast<long>(dir))); }
inline long writeAll(int fd, const void* buf, size_t n) {
  return sys(SYS_write, fd, reinterpret_cast<long>(buf), static_cast<long>(n));
}
inline void exec(const char* path, char* const* argv, char* const* envp) {
  (void)sys(SYS_execve, reinterpret_cast<long>(path), reinterpret_cast<long>(argv), reinterpret_cast<long>(envp));
}
[[noreturn]] inline void exitNow(int code) {
  for (;;) (void)sys(SYS_exit_group, code);
}
#else
inline void setDefault(int sig) {
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  (void)::sigaction(sig, &dfl, nullptr);
}
inline void unblockAll() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}
inline int setpgid0() { return ::setpgid(0, 0); }
inline int keepOnExec(int fd) { return ::fcntl(fd, F_SETFD, 0); }
inline int dupTo(int from, int to) { return ::dup2(from, to); }
inline int chdirTo(const char* dir) { return ::chdir(dir); }
inline long writeAll(int fd, const void* buf, size_t n) { return ::write(fd, buf, n); }
inline void exec(const char* path, char* const* argv, char* const* envp) { ::execve(path, argv, envp); }
[[noreturn]] inline void exitNow(int code) { ::_exit(code); }
#endif

}  // namespace child

#define KELM_CHILD_CODE __attribute__((no_sanitize_address, no_sanitize_thread, noinline))

[[noreturn]] KELM_CHILD_CODE void childFail(const childPlan& p) {
  int e = errno;
  while (child::writeAll(p.err_fd, &e, sizeof e) < 0 && errno == EINTR) {
  }
  child::exitNow(127);
}

[[noreturn]] KELM_CHILD_CODE void runChild(const childPlan& p) {
  if (p.procs_fd >= 0 && child::writeAll(p.procs_fd, "0", 1) != 1) childFail(p);
  // As posix_spawn with SETSIGDEF over every signal and an empty SETSIGMASK.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) child::setDefault(sig);
  }
  child::unblockAll();
  if (p.new_pgroup && child::setpgid0() != 0) childFail(p);
  for (int i = 0; i < 3; ++i) {
    if (p.stdio[i] == i) {
      if (child::keepOnExec(i) != 0) childFail(p);
    } else if (child::dupTo(p.stdio[i], i) < 0) {
      childFail(p);
    }
  }
  if (p.dir && child::chdirTo(p.dir) != 0) childFail(p);
  // Everything but the standard streams and the error pipe (close-on-exec).
  if (p.err_fd > 3) (void)::syscall(SYS_close_range, 3u, static_cast<unsigned>(p.err_fd - 1), 0u);
  (void)::syscall(SYS_close_range, static_cast<unsigned>(p.err_fd + 1), ~0u, 0u);
  child::exec(p.path, p.argv, p.envp);
  childFail(p);
}

[[noreturn]] KELM_CHILD_CODE void runChildEntry(void* plan) { runChild(*static_cast<const childPlan*>(plan)); }

// The child's stack while it shares this process's memory: an array in the
// frame of the spawning call, which that thread leaves alone until the
// child has made its exec or exited.
constexpr size_t kChildStackBytes = 32 * 1024;

#if defined(__x86_64__)
constexpr bool kCloneSharingMemory = true;
// clone3 whose child starts on ca->stack and runs fn(arg), which never
// returns; the parent gets the raw result (a pid, or -errno). A C function
// cannot be the child's entry, since the child would return into frames
// that belong to the parent, hence the few instructions of assembly: the
// child leaves them only through the call.
__attribute__((noinline)) long cloneRunning(cloneArgs* ca, void (*fn)(void*), void* arg) {
  long ret = SYS_clone3;
  register long a0 asm("rdi") = reinterpret_cast<long>(ca);
  register long a1 asm("rsi") = static_cast<long>(sizeof *ca);
  register long a2 asm("rdx") = reinterpret_cast<long>(fn);
  register long a3 asm("r8") = reinterpret_cast<long>(arg);
  asm volatile(
      "syscall\n\t"
      "testq %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      "xorl %%ebp, %%ebp\n\t"
      "movq %%r8, %%rdi\n\t"
      "callq *%%rdx\n\t"
      "ud2\n"
      "1:"
      : "+a"(ret)
      : "r"(a0), "r"(a1), "r"(a2), "r"(a3)
      : "rcx", "r11", "memory", "cc");
  return ret;
}
#else
constexpr bool kCloneSharingMemory = false;
long cloneRunning(cloneArgs*, void (*)(void*), void*) { return -ENOSYS; }
#endif

// Spawns path as a new process group's leader straight into the cgroup
// whose directory cgroup_fd is open (clone3 with CLONE_INTO_CGROUP, or,
// where the kernel lacks it, a fork whose child writes itself into
// cgroup.procs before the exec), with the standard streams from stdio and
// the settings Cmd::Start gives posix_spawn. Records the child as spawnRecorded does.
// 0 or the errno of the clone or of the child's failed step.
int spawnIntoCgroup(pid_t* pid, const std::string& path, const int stdio[3], const std::string& dir,
                    const std::string& cgroup_dir, std::vector<std::string> args,
                    const std::optional<std::vector<std::string>>& env) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env ? *env : Environ();
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);

  Fd cgroup_fd(::open(cgroup_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cgroup_fd.valid()) return errno;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return errno;
  Fd err_read(pipe_fds[0]);
  // Above the standard streams, so that no dup2 of the child replaces it.
  Fd err_write(::fcntl(pipe_fds[1], F_DUPFD_CLOEXEC, 3));
  const int dup_errno = errno;
  ::close(pipe_fds[1]);
  if (!err_write.valid()) return dup_errno;

  childPlan plan{{stdio[0], stdio[1], stdio[2]},
                 dir.empty() ? nullptr : dir.c_str(),
                 true,
                 -1,
                 err_write.get(),
                 path.c_str(),
                 argv.data(),
                 envp.data()};
  Fd procs_fd;

  restoreChildSignal();
  // No handler of this process may run in the child before it resets them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  std::shared_lock spawning(spawns().spawn_mu);
  cloneArgs ca;
  std::memset(&ca, 0, sizeof ca);
  ca.exit_signal = SIGCHLD;
  ca.cgroup = static_cast<uint64_t>(cgroup_fd.get());
  long r = -1;
  errno = ENOSYS;
  if constexpr (kCloneSharingMemory) {
    // As vfork: the child borrows this process's memory until its exec,
    // and this thread waits for that. Copying the daemon's address space
    // for a child that at once replaces it costs more than everything else
    // of a start together.
    alignas(64) unsigned char stack[kChildStackBytes];
    ca.flags = kCloneIntoCgroup | CLONE_VM | CLONE_VFORK;
    ca.stack = reinterpret_cast<uint64_t>(stack);
    ca.stack_size = sizeof stack;
    r = cloneRunning(&ca, runChildEntry, &plan);
    if (r < 0) {
      errno = static_cast<int>(-r);
      r = -1;
    }
  }
  if (r < 0 && (errno == ENOSYS || errno == E2BIG || errno == EINVAL)) {
    ca.flags = kCloneIntoCgroup;
    ca.stack = 0;
    ca.stack_size = 0;
    r = ::syscall(SYS_clone3, &ca, sizeof ca);
  }
  if (r < 0 && (errno == ENOSYS || errno == E2BIG || errno == EINVAL)) {
    procs_fd = Fd(::open((cgroup_dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
    plan.procs_fd = procs_fd.get();
    r = procs_fd.valid() ? ::fork() : -1;
  }
  if (r == 0) runChild(plan);
  int clone_errno = errno;
  if (r > 0) recordSpawn(static_cast<pid_t>(r));
  spawning.unlock();
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  err_write.Reset();
  if (r < 0) return clone_errno;

  // The pipe closes at the exec; an errno arrives when a step failed.
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(err_read.get(), &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    std::lock_guard l(spawns().set_mu);
    int status;
    while (::waitpid(static_cast<pid_t>(r), &status, 0) < 0 && errno == EINTR) {
    }
    spawns().pids.erase(static_cast<pid_t>(r));
    return child_errno != 0 ? child_errno : EIO;
  }
  *pid = static_cast<pid_t>(r);
  return 0;
}

int reapOrphansIn(const std::vector<ProcInfo>& procs) {
  // Without the subreaper mark nothing is adopted, and an ended child is
  // one this process started itself: its waiter owns the status.
  int subreaper = 0;
  if (::prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0) != 0 || !subreaper) return 0;
  const pid_t self = ::getpid();
  std::vector<pid_t> zombies;
  for (const auto& p : procs) {
    if (p.ppid == self && !p.alive()) zombies.push_back(p.pid);
  }
  if (zombies.empty()) return 0;
  int reaped = 0;
  std::unique_lock spawning(spawns().spawn_mu);
  std::lock_guard l(spawns().set_mu);
  for (pid_t pid : zombies) {
    if (spawns().pids.count(pid)) continue;
    int status;
    pid_t r;
    while ((r = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == pid) ++reaped;
  }
  return reaped;
}

}  // namespace

int Cmd::ExitCode() const {
  std::lock_guard lock(st_->mu);
  if (!st_->reaped || st_->wait_err || !WIFEXITED(st_->status)) return -1;
  return WEXITSTATUS(st_->status);
}

// A name with a slash is a path, run as it stands.
bool LookedUpByCommand(const std::string& name) { return name.find('/') == std::string::npos; }

Result<Fd> OpenNullDevice(bool write) {
  int fd = ::open("/dev/null", (write ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return Fail(Wrap(ErrnoErr(errno), "open /dev/null"));
  return Fd(fd);
}

Result<Fd> DupFd(const Fd& fd) {
  int d = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (d < 0) return Fail(Wrap(ErrnoErr(errno), "dup"));
  return Fd(d);
}

// The feeder polls for room, so its writes must never block.
void PrepareStdinFeed(const Fd& write_end) {
  int fl = ::fcntl(write_end.get(), F_GETFL);
  ::fcntl(write_end.get(), F_SETFL, fl | O_NONBLOCK);
}

namespace {

void feedStdin(int fd, std::string_view data, int wake_fd) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  while (!data.empty()) {
    pollfd pfds[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
    int rc = ::poll(pfds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pfds[1].revents) break;
    if (pfds[0].revents & (POLLERR | POLLHUP)) break;
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == EPIPE) {
        timespec zero{0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
      }
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
}

}  // namespace

Status Cmd::Start() {
  if (LookupErr) return Fail(LookupErr);
  if (started()) return Fail(Error::New("exec: already started"));
  if (ctx_.Done()) return Fail(cleanupAfterFailedStart(ctx_.Err()));
  if (Path.empty()) return Fail(Error::New("exec: no command"));
  if (!Dir.empty()) {
    struct stat sb;
    if (::stat(Dir.c_str(), &sb) != 0) {
      return Fail(cleanupAfterFailedStart(MakePathError("chdir", Dir, errno)));
    }
    if (!S_ISDIR(sb.st_mode)) {
      return Fail(cleanupAfterFailedStart(MakePathError("chdir", Dir, ENOTDIR)));
    }
  }
  // An owned tree is on record before its first process exists, so a
  // successor of this process can end it even if this one is killed the
  // moment after the spawn.
  std::shared_ptr<TreeRecordFile> record;
  std::shared_ptr<TreeCgroup> cgroup;
  if (!SysProcAttr.owned_tree_cookie.empty()) {
    // The cgroup form: the tree gets an empty cgroup of its own, on record
    // before it is made, and the child is spawned into it. A cgroup that
    // cannot be made leaves this tree to the cookie form.
    std::string cgroup_dir;
    if (SysProcAttr.new_process_group && !SysProcAttr.new_session) {
      cgroup_dir = PlannedTreeCgroup(SysProcAttr.owned_tree_cookie);
    }
    auto r = RecordTreeBeforeSpawn(SysProcAttr.owned_tree_cookie, cgroup_dir);
    if (!r) return Fail(cleanupAfterFailedStart(r.error()));
    record = std::move(*r);
    if (!cgroup_dir.empty()) {
      if (auto c = MakeTreeCgroup(cgroup_dir, record)) cgroup = std::move(*c);
    }
  }
  std::vector<Fd> ends;
  if (auto st = setupIO(ends); !st) return Fail(cleanupAfterFailedStart(st.error()));

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  for (int i = 0; i < 3; ++i) posix_spawn_file_actions_adddup2(&fa, ends[i].get(), i);
  if (!Dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, Dir.c_str());
  // Anything a library opened without close-on-exec stays with us too.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  setCleanSignals(attr);
  if (SysProcAttr.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (SysProcAttr.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::optional<std::vector<std::string>> env = Env;
  if (!SysProcAttr.owned_tree_cookie.empty()) {
    env = AddTreeCookie(Env ? *Env : Environ(), SysProcAttr.owned_tree_cookie);
  }
  pid_t pid = -1;
  int rc;
  if (cgroup) {
    const int stdio[3] = {ends[0].get(), ends[1].get(), ends[2].get()};
    rc = spawnIntoCgroup(&pid, Path, stdio, Dir, cgroup->dir, Args.empty() ? std::vector<std::string>{Path} : Args,
                         env);
  } else {
    rc = spawnRecorded(&pid, Path, fa, attr, Args.empty() ? std::vector<std::string>{Path} : Args, env);
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ends.clear();  // the child holds its own copies now
  if (rc != 0) {
    return Fail(cleanupAfterFailedStart(MakePathError("fork/exec", Path, rc)));
  }
  pid_ = pid;
  if (record) {
    RecordTreeLeader(*record, pid);
    tree_record_ = std::move(record);
  }
  tree_cgroup_ = std::move(cgroup);
  if (auto st = startCopiers(); !st) return Fail(abortStartedChild(st.error()));
  return {};
}

std::unique_ptr<OwnedTree> Cmd::killAfterFailedStart() {
  // An owned tree is ended whole (cgroup, group and cookie), and released
  // only after the leader is reaped.
  std::unique_ptr<OwnedTree> tree;
  if (!SysProcAttr.owned_tree_cookie.empty()) {
    if (auto owned = OwnedTree::Own(*this)) {
      tree = std::move(*owned);
      (void)tree->Terminate(-1);
    }
  }
  // The child leads its own group or session: what it started so far is there.
  if (SysProcAttr.new_process_group || SysProcAttr.new_session) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  return tree;
}

Status Cmd::startFeeder(Copier& c) {
  Copier* cp = &c;
  auto t = StartThread([cp] {
    feedStdin(cp->stdin_fd.get(), cp->stdin_data, cp->stdin_waker.fd());
    cp->stdin_fd.Reset();
  });
  if (!t) return Fail(t.error());
  cp->thread = std::move(*t);
  return {};
}

void Cmd::reap() {
  siginfo_t info;
  // Wait for the exit without reaping, so signals sent meanwhile can never
  // reach a recycled process id.
  int rc;
  while ((rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT)) != 0 && errno == EINTR) {
  }
  int wait_errno = rc == 0 ? 0 : errno;
  std::lock_guard lock(st_->mu);
  int status = 0;
  if (wait_errno == 0) {
    wait_errno = reapSpawned(pid_, &status);
  } else {
    std::lock_guard l(spawns().set_mu);
    spawns().pids.erase(pid_);
  }
  if (wait_errno != 0) {
    // Someone else took the status (or the kernel discarded it): the
    // outcome is unknown, which must not pass for success.
    st_->wait_err = Wrap(ErrnoErr(wait_errno), "wait");
  }
  st_->status = status;
  st_->reaped = true;
  st_->cv.notify_all();
}

void Cmd::forceKill(State&, pid_t pid) { ::kill(pid, SIGKILL); }

// The feeder polls its waker, which Wait has already woken.
void Cmd::stopFeeder(Copier&) {}

Status Cmd::exitStatus() const {
  if (st_->wait_err) return Fail(st_->wait_err);
  int status = st_->status;
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return Fail(Error::Make<ExitError>(WEXITSTATUS(status), 0));
  }
  if (WIFSIGNALED(status)) return Fail(Error::Make<ExitError>(0, WTERMSIG(status)));
  return {};
}

Status Cmd::Signal(int sig) {
  if (!started()) return Fail(Error::New("exec: not started"));
  std::lock_guard lock(st_->mu);
  if (st_->reaped) return Fail(ErrProcessDone());
  if (::kill(pid_, sig) != 0) return Fail(Wrap(ErrnoErr(errno), "signal"));
  return {};
}

// ---- process groups ---------------------------------------------------------

Status SignalProcessGroup(pid_t pgid, int sig) {
  if (pgid <= 1) return Fail(Errorf("signal process group {}: invalid group", pgid));
  if (::kill(-pgid, sig) != 0) return Fail(Wrapf(ErrnoErr(errno), "signal process group {}", pgid));
  return {};
}

Result<int> ProcessGroupMembers(pid_t pgid) {
  if (pgid <= 1) return Fail(Errorf("process group {}: invalid group", pgid));
  DIR* d = ::opendir("/proc");
  if (!d) {
    // Without /proc only presence can be told.
    if (::kill(-pgid, 0) == 0) return 1;
    if (errno == ESRCH) return 0;
    return Fail(Wrap(ErrnoErr(errno), "query process group"));
  }
  int count = 0;
  while (dirent* ent = ::readdir(d)) {
    const char* name = ent->d_name;
    if (!std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream f(std::string("/proc/") + name + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;  // gone meanwhile
    // pid (comm) state ppid pgrp ...; comm may hold blanks and parentheses.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') ++count;
  }
  ::closedir(d);
  return count;
}

Status BecomeChildSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    return Fail(Wrap(ErrnoErr(errno), "set child subreaper"));
  }
  return {};
}

namespace {

// Whether some child of this process has ended and waits to be reaped (an
// adopted orphan, or a child of its own whose waiter has not taken its
// status yet). Nothing is reaped. A failed look counts as yes.
bool anyEndedChild() {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  int r;
  while ((r = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT)) < 0 && errno == EINTR) {
  }
  if (r < 0) return errno != ECHILD;
  return info.si_pid != 0;
}

}  // namespace

int ReapAdoptedOrphans() {
  // Only a subreaper adopts, and an orphan to reap is an ended child: the
  // wait queue tells both without the scan of every process, which costs
  // milliseconds at the end of every run.
  int subreaper = 0;
  if (::prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0) != 0 || !subreaper) return 0;
  if (!anyEndedChild()) return 0;
  auto procs = ScanProcesses();
  return procs ? reapOrphansIn(*procs) : 0;
}

std::vector<std::string> OwnedTreeEnvNames() { return {std::string(kTreeCookieVar)}; }

void PrepareOwnedStart(ProcAttr& attr, OwnedStart how) {
  // Only the Windows half acts on the flag; it is kept so both halves
  // describe the same intent.
  if (how == OwnedStart::kSuspended) attr.creation_flags |= kCreateSuspended;
  attr.owned_start = true;
  attr.new_process_group = true;
  if (attr.owned_tree_cookie.empty()) attr.owned_tree_cookie = HexEncode(RandomBytes(16));
}

namespace {

// How many scan-and-signal rounds one Terminate or Signal makes at most. A
// round finds the processes forked since the previous one; killed processes
// fork no more, so two rounds are the rule.
constexpr int kSignalRounds = 32;

}  // namespace

struct OwnedTree::Impl {
  mutable std::mutex mu;  // marks
  mutable TreeMarks marks;
  // Released after the tree has been ended (see ~OwnedTree).
  std::shared_ptr<TreeRecordFile> record;
  // The cgroup form: the tree is this cgroup, and no scan is made.
  std::shared_ptr<TreeCgroup> cgroup;

  // One scan: the members now (zombies included), and every ended orphan
  // this process adopted is reaped on the way.
  Result<std::vector<ProcInfo>> members() const {
    auto procs = ScanProcesses();
    if (!procs) return Fail(procs.error());
    reapOrphansIn(*procs);
    std::lock_guard l(mu);
    const std::string cookie = marks.cookie;
    auto idx = treeMembers(*procs, marks, ::getpid(), ::geteuid(),
                           [&cookie](pid_t pid) { return ProcessHasCookie(pid, cookie); });
    std::vector<ProcInfo> out;
    out.reserve(idx.size());
    marks.known.clear();
    for (size_t i : idx) {
      const ProcInfo& p = (*procs)[i];
      if (p.alive()) marks.known[p.pid] = p.start_time;
      out.push_back(p);
    }
    return out;
  }

  // Signals every member but keep (0: none is kept).
  Status signalAll(int sig, pid_t keep = 0) const {
    if (cgroup) return keep > 0 ? cgroup->SignalAllBut(keep, sig) : cgroup->Signal(sig);
    std::set<std::pair<pid_t, uint64_t>> sent;
    // The members already known (the leader at least) are signalled before
    // any scan, so ending a tree does not wait for /proc on a busy machine.
    std::map<pid_t, uint64_t> known;
    {
      std::lock_guard l(mu);
      known = marks.known;
    }
    for (const auto& [pid, start] : known) {
      if (pid == keep) continue;
      sent.insert({pid, start});
      (void)SignalIfSame(pid, start, sig);
    }
    for (int round = 0; round < kSignalRounds; ++round) {
      auto members = this->members();
      if (!members) return Fail(members.error());
      bool fresh = false;
      for (const auto& m : *members) {
        if (!m.alive() || m.pid == keep || !sent.insert({m.pid, m.start_time}).second) continue;
        fresh = true;
        (void)SignalIfSame(m.pid, m.start_time, sig);
      }
      if (!fresh) break;
    }
    return {};
  }
};

OwnedTree::OwnedTree(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<OwnedTree>> OwnedTree::Own(const Cmd& cmd) {
  if (!cmd.started()) return Fail(Error::New("own process tree: process not started"));
  if (!cmd.SysProcAttr.new_process_group || cmd.SysProcAttr.new_session) {
    return Fail(Error::New("own process tree: child was not started in its own process group"));
  }
  // The child cannot have been reaped yet (that is Wait's job), so its
  // entry is there even when it has already exited.
  auto leader = ReadProcInfo(cmd.Pid());
  if (!leader) return Fail(Wrap(leader.error(), "own process tree"));
  if (leader->pgid != cmd.Pid()) return Fail(Errorf("own process tree: pid {} is not a group leader", cmd.Pid()));
  auto impl = std::make_unique<Impl>();
  impl->marks.leader = leader->pid;
  impl->marks.leader_start = leader->start_time;
  impl->marks.cookie = cmd.SysProcAttr.owned_tree_cookie;
  impl->marks.known[leader->pid] = leader->start_time;
  impl->record = cmd.tree_record_;
  impl->cgroup = cmd.tree_cgroup_;
  return std::unique_ptr<OwnedTree>(new OwnedTree(std::move(impl)));
}

Result<std::unique_ptr<OwnedTree>> OwnedTree::Adopt(const RecordedTree& recorded) {
  if (recorded.cookie.empty() && recorded.leader <= 0) return Fail(Error::New("adopt process tree: nothing recorded"));
  auto impl = std::make_unique<Impl>();
  impl->marks.leader = recorded.leader;
  impl->marks.leader_start = recorded.leader_start;
  impl->marks.cookie = recorded.cookie;
  // Named by pid and start time: a pid that another process took since is
  // never signalled (SignalIfSame) nor followed to its children.
  if (recorded.leader > 0) impl->marks.known[recorded.leader] = recorded.leader_start;
  // A tree that was given a cgroup is ended through it while it exists;
  // where the cgroup was never made (or is gone) the marks above stand.
  impl->cgroup = FindRecordedTreeCgroup(recorded.cgroup, recorded.cookie);
  return std::unique_ptr<OwnedTree>(new OwnedTree(std::move(impl)));
}

OwnedTree::~OwnedTree() {
  (void)impl_->signalAll(SIGKILL);
  if (!impl_->cgroup) return;
  // The cgroup goes with the tree rather than with the command, which its
  // caller may keep for long; a tree released while members still exit
  // waits a moment for them (Remove's bound).
  (void)impl_->cgroup->Remove();
  // No scan reaps the members that this process adopted as a subreaper and
  // that were killed with the cgroup: reaped here.
  (void)ReapAdoptedOrphans();
}

Status OwnedTree::Terminate(int /*exit_code*/) {
  auto st = impl_->signalAll(SIGKILL);
  if (!st) return Fail(Wrap(st.error(), "terminate process tree"));
  return {};
}

Status OwnedTree::Signal(int sig) {
  auto st = impl_->signalAll(sig);
  if (!st) return Fail(Wrap(st.error(), "signal process tree"));
  return {};
}

Status OwnedTree::SignalAllBut(pid_t keep, int sig) {
  if (keep <= 0) return Fail(Errorf("signal process tree but pid {}: invalid pid", keep));
  auto st = impl_->signalAll(sig, keep);
  if (!st) return Fail(Wrapf(st.error(), "signal process tree but pid {}", keep));
  return {};
}

Result<int> OwnedTree::ActiveProcesses() const {
  if (impl_->cgroup) {
    auto n = impl_->cgroup->Members();
    if (!n) return Fail(Wrap(n.error(), "query process tree members"));
    return n;
  }
  auto members = impl_->members();
  if (!members) return Fail(Wrap(members.error(), "query process tree members"));
  int n = 0;
  for (const auto& m : *members) n += m.alive() ? 1 : 0;
  return n;
}

// Trees are followed through /proc here; there is no kernel object to hand out.
uintptr_t OwnedTree::NativeJob() const { return 0; }

Status ResumeProcess(pid_t pid) {
  if (::kill(pid, 0) != 0) return Fail(Errorf("no threads found for pid {}", pid));
  return {};
}

// ---- detached children ----------------------------------------------------

Result<pid_t> StartDetached(const DetachedSpec& spec) {
  auto cmd = Cmd::Command(spec.path);
  // Command looked the name up; keep the caller's argv.
  if (!spec.args.empty()) cmd->Args = spec.args;
  cmd->Dir = spec.dir;
  cmd->Env = spec.env;
  cmd->SysProcAttr.new_session = true;
  if (cmd->LookupErr) return Fail(cmd->LookupErr);

  Fd out;
  if (!spec.output_file.empty()) {
    int fd = ::open(spec.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(MakePathError("open", spec.output_file, errno));
    out = Fd(fd);
  } else {
    auto n = OpenNullDevice(true);
    if (!n) return Fail(n.error());
    out = std::move(*n);
  }
  auto in = OpenNullDevice(false);
  if (!in) return Fail(in.error());

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&fa, in->get(), 0);
  posix_spawn_file_actions_adddup2(&fa, out.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, out.get(), 2);
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.dir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  setCleanSignals(attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = spawnRecorded(&pid, cmd->Path, fa, attr, cmd->Args, spec.env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(MakePathError("fork/exec", cmd->Path, rc));
  auto waitFor = [pid] {
    siginfo_t info;
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    int status = 0;
    int err = reapSpawned(pid, &status);
    return std::make_pair(err, status);
  };
  // Reap it whenever it ends so a long-lived parent collects no zombie.
  auto reaper = StartThread([waitFor, on_exit = spec.on_exit] {
    auto [err, status] = waitFor();
    if (!on_exit) return;
    if (err != 0) {
      on_exit(Wrap(ErrnoErr(err), "wait"));
    } else if (WIFSIGNALED(status)) {
      on_exit(Error::Make<ExitError>(0, WTERMSIG(status)));
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      on_exit(Error::Make<ExitError>(WEXITSTATUS(status), 0));
    } else {
      on_exit(Error());
    }
  });
  if (!reaper) {
    // Nobody would reap it: it must not run on unwatched. It leads its own
    // session, and so its own group.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    (void)waitFor();
    return Fail(reaper.error());
  }
  reaper->detach();
  return pid;
}

Status KillProcess(pid_t pid) {
  if (pid <= 0) return Fail(ErrnoErr(EINVAL));
  if (::kill(pid, SIGKILL) != 0) return Fail(ErrnoErr(errno));
  return {};
}

pid_t CurrentProcessID() { return ::getpid(); }

namespace {

// Whether pid names a process that has ended but that its parent has not
// collected yet: kill(pid, 0) still reaches such a zombie. False when its
// state cannot be read (gone meanwhile, no /proc).
bool uncollected(pid_t pid) {
  auto info = ReadProcInfo(pid);
  return info && !info->alive();
}

}  // namespace

bool ProcessAlive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0 && !uncollected(pid); }

// ---- a process opened by its id ------------------------------------------------

namespace {

std::atomic<int> g_pidfdOpenFailure{0};

// pidfd_open, or -1 with errno set; -1 with ENOSYS where the build has no
// such call.
int openPidfd(pid_t pid) {
  if (int err = g_pidfdOpenFailure.load(std::memory_order_relaxed); err != 0) {
    errno = err;
    return -1;
  }
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

void OpenedProcessFailPidfdOpenForTesting(int err) { g_pidfdOpenFailure.store(err, std::memory_order_relaxed); }

Result<OpenedProcess> OpenedProcess::Open(pid_t pid) {
  if (pid <= 0) return Fail(ErrnoErr(EINVAL));
  OpenedProcess p;
  p.pid_ = pid;
  const int fd = openPidfd(pid);
  if (fd >= 0) {
    // pidfd_open gives a close-on-exec descriptor.
    p.handle_ = Fd(fd);
    return p;
  }
  if (errno == ESRCH) return Fail(ErrnoErr(ESRCH));
  // No pidfd for it: a kernel before 5.3 (ENOSYS), or a sandbox whose
  // filter refuses calls it does not know (EPERM, EACCES …). The bare id
  // still serves.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return Fail(ErrnoErr(ESRCH));
  return p;
}

bool OpenedProcess::Ended() const {
  if (!handle_.valid()) {
    // The bare id: gone, or a zombie (which another user's may be too).
    return pid_ <= 0 || (::kill(pid_, 0) != 0 && errno == ESRCH) || uncollected(pid_);
  }
  // A pidfd reads as ready once its process has ended.
  struct pollfd pfd {
    handle_.get(), POLLIN, 0
  };
  int n;
  do {
    n = ::poll(&pfd, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

Status OpenedProcess::Kill() const {
  if (pid_ <= 0) return Fail(ErrnoErr(EINVAL));
  if (handle_.valid()) {
#ifdef SYS_pidfd_send_signal
    if (::syscall(SYS_pidfd_send_signal, handle_.get(), SIGKILL, nullptr, 0) == 0) return {};
    if (errno == ESRCH) return {};  // already ended
    return Fail(ErrnoErr(errno));
#endif
  }
  if (::kill(pid_, SIGKILL) == 0 || errno == ESRCH) return {};
  return Fail(ErrnoErr(errno));
}

}  // namespace kelm::platform
