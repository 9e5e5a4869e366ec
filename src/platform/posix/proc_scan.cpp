#include "platform/proc_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <deque>
#include <unordered_map>

#include "platform/process.h"

namespace kelm::platform {

namespace {

// Longest environment block read when looking for a cookie.
constexpr size_t kEnvironCap = size_t(1) << 20;

template <typename T>
bool parseNumber(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Reads a small /proc file into buf; returns its length or -1 with errno.
ssize_t readSmall(int dirfd, const char* name, char* buf, size_t cap, struct stat* st) {
  int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (st && ::fstat(fd, st) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  size_t got = 0;
  while (got < cap) {
    ssize_t n = ::read(fd, buf + got, cap - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      errno = e;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return static_cast<ssize_t>(got);
}

Result<ProcInfo> readStatAt(int dirfd, const char* stat_path) {
  char buf[1024];
  struct stat st;
  ssize_t n = readSmall(dirfd, stat_path, buf, sizeof buf, &st);
  if (n < 0) return Fail(ErrnoErr(errno == ENOENT ? ESRCH : errno));
  auto info = ParseProcStat(std::string_view(buf, static_cast<size_t>(n)));
  if (!info) return info;
  info->uid = st.st_uid;
  return info;
}

}  // namespace

Result<ProcInfo> ParseProcStat(std::string_view text) {
  // "pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt
  // majflt cmajflt utime stime cutime cstime priority nice threads
  // itrealvalue starttime …"; comm may hold blanks and parentheses.
  auto open = text.find(" (");
  auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return Fail(Error::New("malformed process stat line"));
  }
  ProcInfo p;
  if (!parseNumber(text.substr(0, open), p.pid)) return Fail(Error::New("malformed process stat line"));
  std::string_view rest = text.substr(close + 1);
  std::string_view fields[20];
  size_t count = 0;
  size_t i = 0;
  while (count < 20 && i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    size_t start = i;
    while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') ++i;
    if (i > start) fields[count++] = rest.substr(start, i - start);
    if (i < rest.size() && rest[i] == '\n') break;
  }
  if (count < 20 || fields[0].size() != 1 || !parseNumber(fields[1], p.ppid) || !parseNumber(fields[2], p.pgid) ||
      !parseNumber(fields[3], p.sid) || !parseNumber(fields[19], p.start_time)) {
    return Fail(Error::New("malformed process stat line"));
  }
  p.state = fields[0][0];
  return p;
}

Result<ProcInfo> ReadProcInfo(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  return readStatAt(AT_FDCWD, path.c_str());
}

Result<std::vector<ProcInfo>> ScanProcesses() {
  DIR* d = ::opendir("/proc");
  if (!d) return Fail(Wrap(ErrnoErr(errno), "list processes"));
  int dfd = ::dirfd(d);
  std::vector<ProcInfo> out;
  out.reserve(512);
  std::string path;
  while (dirent* ent = ::readdir(d)) {
    const char* name = ent->d_name;
    if (name[0] < '1' || name[0] > '9') continue;
    path.assign(name);
    path += "/stat";
    auto info = readStatAt(dfd, path.c_str());
    if (info) out.push_back(*info);  // gone meanwhile: not part of the table
  }
  ::closedir(d);
  return out;
}

bool SignalIfSame(pid_t pid, uint64_t start, int sig) {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
  // The pidfd pins the process while its start time is compared, so a pid
  // reused between the check and the signal cannot receive it.
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pfd >= 0) {
    auto info = ReadProcInfo(pid);
    bool same = info && info->start_time == start;
    if (same) same = ::syscall(SYS_pidfd_send_signal, pfd, sig, nullptr, 0) == 0;
    ::close(pfd);
    return same;
  }
  if (errno != ENOSYS) return false;  // gone already
#endif
  auto info = ReadProcInfo(pid);
  return info && info->start_time == start && ::kill(pid, sig) == 0;
}

bool EnvironHasCookie(std::string_view block, std::string_view cookie) {
  if (cookie.empty()) return false;
  size_t pos = 0;
  while (pos < block.size()) {
    size_t end = block.find('\0', pos);
    if (end == std::string_view::npos) end = block.size();
    std::string_view entry = block.substr(pos, end - pos);
    pos = end + 1;
    if (entry.size() <= kTreeCookieVar.size() || !entry.starts_with(kTreeCookieVar) ||
        entry[kTreeCookieVar.size()] != '=') {
      continue;
    }
    std::string_view value = entry.substr(kTreeCookieVar.size() + 1);
    size_t i = 0;
    while (i <= value.size()) {
      size_t colon = value.find(':', i);
      if (colon == std::string_view::npos) colon = value.size();
      if (value.substr(i, colon - i) == cookie) return true;
      i = colon + 1;
    }
  }
  return false;
}

namespace {

// Reads /proc/<pid>/environ into buf; the number of bytes read, -1 when the
// process is gone.
ssize_t readEnviron(pid_t pid, std::string& buf) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  buf.resize(64 * 1024);
  size_t got = 0;
  for (;;) {
    if (got == buf.size()) {
      if (buf.size() >= kEnvironCap) break;
      buf.resize(std::min(buf.size() * 2, kEnvironCap));
    }
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return static_cast<ssize_t>(got);
}

}  // namespace

namespace {

// What /proc/<pid>/stat shows of a process's address space: enough to tell
// an environment that reads empty because the process is between two
// address spaces from one that is empty.
struct addressSpace {
  uint64_t start_time = 0;
  char state = 0;
  unsigned flags = 0;
  uint64_t end_code = 0;   // set by the loader once the new image is complete
  uint64_t env_start = 0;  // the environment's bounds in the address space;
  uint64_t env_end = 0;    // both 0 while there is none
};

// Kernel threads (PF_KTHREAD) have no address space of their own.
constexpr unsigned kKernelThreadFlag = 0x00200000;

bool readAddressSpace(pid_t pid, addressSpace& out) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  char buf[1024];
  ssize_t n = readSmall(AT_FDCWD, path, buf, sizeof buf, nullptr);
  if (n <= 0) return false;
  std::string_view text(buf, static_cast<size_t>(n));
  auto close = text.rfind(')');
  if (close == std::string_view::npos) return false;
  // Fields counted from the state (field 3): flags 9, end_code 27, start
  // time 22, env_start 50, env_end 51 (the last two since Linux 3.5).
  std::string_view fields[49];
  size_t count = 0;
  size_t i = close + 1;
  while (count < 49 && i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t begin = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\n') ++i;
    if (i > begin) fields[count++] = text.substr(begin, i - begin);
    if (i < text.size() && text[i] == '\n') break;
  }
  if (count < 49 || fields[0].size() != 1) return false;
  out.state = fields[0][0];
  return parseNumber(fields[6], out.flags) && parseNumber(fields[19], out.start_time) &&
         parseNumber(fields[24], out.end_code) && parseNumber(fields[47], out.env_start) &&
         parseNumber(fields[48], out.env_end);
}

// Polls of a process that stays between two address spaces before the scan
// gives up on it (about ten seconds): only a process the kernel never lets
// finish its exec (stuck on a dead file system) gets that far.
constexpr int kStuckExecPolls = 10000;

}  // namespace

bool ProcessHasCookie(pid_t pid, std::string_view cookie) {
  thread_local std::string buf;
  // An empty read is decided by the process's own state, not by how long
  // it lasts. A process in the middle of an exec reads empty until its new
  // image holds the environment (the old address space is gone, the new
  // one not yet filled, or the read opened the old one and met it gone),
  // however long the machine keeps it from running; the read is taken again
  // until the same process has finished its exec, ended, or given its pid
  // to another. Only a finished image with an empty environment lacks the
  // cookie for certain.
  uint64_t start = 0;
  for (int poll = 0;; ++poll) {
    ssize_t got = readEnviron(pid, buf);
    if (got < 0) return false;
    if (got > 0) return EnvironHasCookie(std::string_view(buf.data(), static_cast<size_t>(got)), cookie);
    addressSpace as;
    if (!readAddressSpace(pid, as)) return false;  // gone
    if (poll == 0) start = as.start_time;
    if (as.start_time != start || as.state == 'Z' || as.state == 'X' || (as.flags & kKernelThreadFlag)) return false;
    const bool finished = as.env_end != 0 && as.end_code != 0;
    if (finished && as.env_start == as.env_end) return false;  // a complete image, no environment
    // Still being built (no bounds yet, or the loader between writing the
    // bounds and the code's end), or exec'd again since the read: read
    // again once it has had a moment to run.
    if (poll == kStuckExecPolls) return false;
    ::usleep(1000);
  }
}

std::vector<std::string> AddTreeCookie(std::vector<std::string> env, std::string_view cookie) {
  for (auto& e : env) {
    if (e.size() > kTreeCookieVar.size() && e.starts_with(kTreeCookieVar) && e[kTreeCookieVar.size()] == '=') {
      if (e.size() > kTreeCookieVar.size() + 1) e += ':';
      e += cookie;
      return env;
    }
  }
  env.push_back(std::string(kTreeCookieVar) + "=" + std::string(cookie));
  return env;
}

std::vector<size_t> treeMembers(const std::vector<ProcInfo>& procs, const TreeMarks& marks, pid_t self, uid_t uid,
                                const std::function<bool(pid_t)>& has_cookie) {
  // Nothing older than the leader can have come from it, and leaving older
  // processes out first keeps the scan cheap on a busy machine.
  std::vector<size_t> young;
  young.reserve(procs.size());
  for (size_t i = 0; i < procs.size(); ++i) {
    if (procs[i].start_time >= marks.leader_start && procs[i].pid != self) young.push_back(i);
  }
  std::unordered_multimap<pid_t, size_t> by_parent, by_group, by_session;
  for (size_t i : young) {
    by_parent.emplace(procs[i].ppid, i);
    by_group.emplace(procs[i].pgid, i);
    by_session.emplace(procs[i].sid, i);
  }
  std::vector<char> member(procs.size(), 0);
  std::vector<size_t> out;
  std::deque<size_t> queue;
  auto admit = [&](size_t i) {
    if (member[i]) return;
    member[i] = 1;
    out.push_back(i);
    queue.push_back(i);
  };
  auto expand = [&] {
    while (!queue.empty()) {
      const ProcInfo& m = procs[queue.front()];
      queue.pop_front();
      for (auto* index : {&by_parent, &by_group, &by_session}) {
        auto [b, e] = index->equal_range(m.pid);
        for (auto it = b; it != e; ++it) admit(it->second);
      }
    }
  };
  for (size_t i : young) {
    const ProcInfo& p = procs[i];
    bool is_leader = p.pid == marks.leader && p.start_time == marks.leader_start;
    auto k = marks.known.find(p.pid);
    if (is_leader || (k != marks.known.end() && k->second == p.start_time)) admit(i);
  }
  expand();
  if (!marks.cookie.empty() && has_cookie) {
    for (size_t i : young) {
      const ProcInfo& p = procs[i];
      // Kernel threads (children of kthreadd, pid 2) have no environment.
      if (member[i] || !p.alive() || p.uid != uid || p.pid == 2 || p.ppid == 2) continue;
      if (has_cookie(p.pid)) {
        admit(i);
        expand();
      }
    }
  }
  return out;
}

}  // namespace kelm::platform
