// Stands in for an agent program in the task-overhead benchmark
// (bench/task_overhead.py): notes the moment it was started and the moment
// the program it wraps ended, on the system's monotonic clock (the one
// Python's time.monotonic_ns reads), then exits as that program did. The
// wrapped program gets this one's arguments, argv[0] included, so it
// answers a version probe under the name it was installed as.
//
// Environment:
//   STAMP_AGENT_EXEC  the program to run
//   STAMP_AGENT_LOG   the file the lines are appended to:
//                     "start NS PID FIRST-ARG" and "exit NS PID STATUS"
//
// The wrapper waits for its child, so the daemon sees the end of the run a
// few microseconds after the wrapped program's own.
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long long nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void note(const char* line) {
  const char* path = std::getenv("STAMP_AGENT_LOG");
  if (path == nullptr) return;
  // One write of the whole line with O_APPEND: lines of concurrent runs
  // never interleave.
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!write(fd, line, std::strlen(line));
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const long long started = nowNs();
  const char* exe = std::getenv("STAMP_AGENT_EXEC");
  if (exe == nullptr || *exe == '\0') {
    std::fprintf(stderr, "stamp_agent: STAMP_AGENT_EXEC is not set\n");
    return 3;
  }
  char line[512];
  std::snprintf(line, sizeof line, "start %lld %d %s\n", started, static_cast<int>(getpid()),
                argc > 1 ? argv[1] : "-");
  note(line);

  const pid_t child = fork();
  if (child < 0) return 3;
  if (child == 0) {
    execv(exe, argv);
    std::fprintf(stderr, "stamp_agent: cannot run %s\n", exe);
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 3;
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::snprintf(line, sizeof line, "exit %lld %d %d\n", nowNs(), static_cast<int>(getpid()), code);
  note(line);
  return code;
}
