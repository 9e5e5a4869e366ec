#include "support/cli_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <utility>

#ifndef KELM_BINARY
#define KELM_BINARY "kelm"
#endif

namespace kelm::test {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct Pipe {
  int r = -1, w = -1;
  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
  static void Close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Pipe() {
    Close(r);
    Close(w);
  }
};

// Writes to a pipe whose reader may be gone without the process dying of
// SIGPIPE: the signal is blocked on this thread and a pending one consumed.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t r = ::write(fd, data, n);
  int saved = errno;
  if (r < 0 && errno == EPIPE) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return r;
}

// Starts program with the three given descriptors as its standard ones, in
// its own process group (so a time-out kills everything it started) and with
// clean signal state whatever the test runner's is. 0 or the spawn error.
int spawnInGroup(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& envp, const std::string& cwd, const std::array<int, 3>& std_fds,
                 pid_t* pid) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int i = 0; i < 3; ++i) posix_spawn_file_actions_adddup2(&fa, std_fds[i], i);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> env;
  for (const auto& e : envp) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  int rc = posix_spawn(pid, program.c_str(), &fa, &attr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace

CliResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& envp, const std::string& stdin_data, const std::string& cwd,
                     std::chrono::milliseconds timeout) {
  CliResult res;
  Pipe in, out, err;
  if (!in.Open() || !out.Open() || !err.Open()) {
    res.spawn_error = std::string("pipe: ") + std::strerror(errno);
    return res;
  }

  pid_t pid = -1;
  int rc = spawnInGroup(program, args, envp, cwd, {in.r, out.w, err.w}, &pid);
  if (rc != 0) {
    res.spawn_error = "spawn " + program + ": " + std::strerror(rc);
    return res;
  }
  Pipe::Close(in.r);
  Pipe::Close(out.w);
  Pipe::Close(err.w);
  for (int fd : {in.w, out.r, err.r}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  size_t written = 0;
  if (stdin_data.empty()) Pipe::Close(in.w);
  auto deadline = SteadyClock::now() + timeout;
  // After a kill, pipes held by stray descendants must not keep us here.
  std::optional<SteadyClock::time_point> drain_until;
  while (out.r >= 0 || err.r >= 0) {
    auto now = SteadyClock::now();
    if (!res.timed_out && now >= deadline) {
      res.timed_out = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      drain_until = now + std::chrono::seconds(1);
    }
    if (drain_until && now >= *drain_until) break;
    auto until = drain_until ? *drain_until : deadline;
    int wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) + 1;
    pollfd fds[3];
    int nfds = 0;
    int* owners[3];
    for (int* fd : {&out.r, &err.r, &in.w}) {
      if (*fd < 0) continue;
      fds[nfds] = pollfd{*fd, static_cast<short>(fd == &in.w ? POLLOUT : POLLIN), 0};
      owners[nfds++] = fd;
    }
    int pr = ::poll(fds, static_cast<nfds_t>(nfds), wait_ms);
    if (pr < 0 && errno != EINTR) break;
    for (int i = 0; i < nfds && pr > 0; ++i) {
      if (fds[i].revents == 0) continue;
      int* fd = owners[i];
      if (fd == &in.w) {
        ssize_t n = WriteNoSigpipe(in.w, stdin_data.data() + written, stdin_data.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        if ((n < 0 && errno != EAGAIN) || written == stdin_data.size()) Pipe::Close(in.w);
        continue;
      }
      char buf[65536];
      ssize_t n = ::read(*fd, buf, sizeof buf);
      if (n > 0) {
        (fd == &out.r ? res.out : res.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        Pipe::Close(*fd);
      }
    }
  }
  Pipe::Close(in.w);

  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, res.timed_out ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (w == 0) {
      // Output closed but the process lives on: wait out the limit.
      if (SteadyClock::now() >= deadline) {
        res.timed_out = true;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
      } else {
        ::usleep(1000);
      }
    }
  }
  ::kill(-pid, SIGKILL);  // leftovers of its group
  if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
  }
  return res;
}

CliHarness::CliHarness() : CliHarness(KELM_BINARY) {}

CliHarness::CliHarness(std::string binary) : binary_(std::move(binary)) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelm-cli-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("cli harness: mkdtemp failed");
  home_ = buf.data();
  const char* path = std::getenv("PATH");
  env_["PATH"] = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  env_["HOME"] = home_;
}

CliHarness::~CliHarness() {
  std::error_code ec;
  std::filesystem::remove_all(home_, ec);
}

std::string CliHarness::ProfileDir(std::string_view profile) const {
  std::filesystem::path p = std::filesystem::path(home_) / ".kelm";
  if (!profile.empty()) p = p / "profiles" / std::string(profile);
  std::filesystem::create_directories(p);
  return p.string();
}

void CliHarness::WriteHomeFile(std::string_view relative, std::string_view text) const {
  std::filesystem::path p = std::filesystem::path(home_) / std::string(relative);
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void CliHarness::SetEnv(std::string name, std::string value) { env_[std::move(name)] = std::move(value); }

void CliHarness::UnsetEnv(const std::string& name) { env_.erase(name); }

CliResult CliHarness::Run(const std::vector<std::string>& args, const CliRunOptions& options) const {
  std::map<std::string, std::string> merged = env_;
  for (const auto& [k, v] : options.env) merged[k] = v;
  std::vector<std::string> envp;
  for (const auto& [k, v] : merged) envp.push_back(k + "=" + v);
  return RunProgram(binary_, args, envp, options.stdin_data, options.cwd.empty() ? home_ : options.cwd,
                    options.timeout);
}

std::unique_ptr<CliProcess> StartProgram(const std::string& program, const std::vector<std::string>& args,
                                         const std::vector<std::string>& envp, const std::string& cwd,
                                         std::string* error) {
  Pipe out, err;
  if (!out.Open() || !err.Open()) {
    if (error) *error = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = -1;
  int rc = spawnInGroup(program, args, envp, cwd, {devnull, out.w, err.w}, &pid);
  if (devnull >= 0) ::close(devnull);
  if (rc != 0) {
    if (error) *error = "spawn " + program + ": " + std::strerror(rc);
    return nullptr;
  }
  Pipe::Close(out.w);
  Pipe::Close(err.w);
  std::unique_ptr<CliProcess> p(new CliProcess());
  p->pid_ = pid;
  p->out_fd_ = std::exchange(out.r, -1);
  p->err_fd_ = std::exchange(err.r, -1);
  CliProcess* self = p.get();
  p->reader_ = std::thread([self] {
    int fds[2] = {self->out_fd_, self->err_fd_};
    while (fds[0] >= 0 || fds[1] >= 0) {
      pollfd pfd[2];
      int n = 0;
      int which[2];
      for (int i = 0; i < 2; ++i) {
        if (fds[i] < 0) continue;
        pfd[n] = pollfd{fds[i], POLLIN, 0};
        which[n++] = i;
      }
      if (self->stop_.load()) break;
      int pr = ::poll(pfd, static_cast<nfds_t>(n), 50);
      if (pr < 0 && errno != EINTR) break;
      if (pr <= 0) continue;
      for (int k = 0; k < n; ++k) {
        if (pfd[k].revents == 0) continue;
        char buf[65536];
        ssize_t r = ::read(fds[which[k]], buf, sizeof buf);
        if (r > 0) {
          std::lock_guard lock(self->mu_);
          (which[k] == 0 ? self->out_ : self->err_).append(buf, static_cast<size_t>(r));
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          ::close(fds[which[k]]);
          fds[which[k]] = -1;
        }
      }
    }
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
    self->done_.store(true);
  });
  return p;
}

bool CliProcess::Signal(int sig) const { return !reaped_ && ::kill(pid_, sig) == 0; }

bool CliProcess::Running() const {
  if (reaped_) return false;
  siginfo_t info{};
  // WNOWAIT leaves the exit status for Wait.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

std::string CliProcess::Out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string CliProcess::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

CliResult CliProcess::Wait(std::chrono::milliseconds timeout) {
  if (!reaped_) {
    auto deadline = SteadyClock::now() + timeout;
    int status = 0;
    for (;;) {
      pid_t w = ::waitpid(pid_, &status, WNOHANG);
      if (w == pid_) break;
      if (w < 0 && errno != EINTR) break;
      if (SteadyClock::now() >= deadline) {
        result_.timed_out = true;
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      ::usleep(2000);
    }
    reaped_ = true;
    if (WIFEXITED(status)) {
      result_.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result_.signal = WTERMSIG(status);
    }
    // Leftovers of its group go; a descendant in another session that holds
    // the pipes gets 1 s before the reader stops listening.
    ::kill(-pid_, SIGKILL);
    auto drain_until = SteadyClock::now() + std::chrono::seconds(1);
    while (!done_.load() && SteadyClock::now() < drain_until) ::usleep(2000);
    stop_.store(true);
    if (reader_.joinable()) reader_.join();
  }
  std::lock_guard lock(mu_);
  result_.out = out_;
  result_.err = err_;
  return result_;
}

CliProcess::~CliProcess() {
  if (!reaped_) {
    ::kill(-pid_, SIGKILL);
    Wait(std::chrono::milliseconds(5000));
  } else if (reader_.joinable()) {
    reader_.join();
  }
}

std::unique_ptr<CliProcess> CliHarness::Start(const std::vector<std::string>& args,
                                              const CliRunOptions& options) const {
  std::map<std::string, std::string> merged = env_;
  for (const auto& [k, v] : options.env) merged[k] = v;
  std::vector<std::string> envp;
  for (const auto& [k, v] : merged) envp.push_back(k + "=" + v);
  std::string error;
  return StartProgram(binary_, args, envp, options.cwd.empty() ? home_ : options.cwd, &error);
}

}  // namespace kelm::test
