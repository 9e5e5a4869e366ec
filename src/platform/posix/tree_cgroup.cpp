#include "platform/tree_cgroup.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/hash.h"
#include "platform/posix/tree_cgroup_state.h"
#include "platform/process.h"
#include "platform/process_state.h"

namespace kelm::platform {

namespace {

constexpr std::string_view kTreeCgroupPrefix = "kelm-tree-";

struct cgroupSwitch {
  std::mutex mu;
  std::string parent;  // empty: the cookie form
  bool kill_file = false;
};

cgroupSwitch& cgroupState() {
  // Never destroyed: trees released while the process exits still use it.
  static cgroupSwitch& s = *new cgroupSwitch;
  return s;
}

// Every field of the lines of a text file.
std::vector<std::vector<std::string>> readFields(const std::string& path) {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::vector<std::string> f;
    for (std::string w; ls >> w;) f.push_back(std::move(w));
    out.push_back(std::move(f));
  }
  return out;
}

// mountinfo escapes blanks and backslashes in paths as octal (\040).
std::string unescapeMountPath(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 4, v, 8);
      if (ec == std::errc() && p == s.data() + i + 4) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool exists(const std::string& path) {
  struct stat sb;
  return ::lstat(path.c_str(), &sb) == 0;
}

// Every pid listed in dir's cgroup.procs and in those of the cgroups below
// it; false when dir cannot be read (ENOENT: gone).
bool listMembers(const std::string& dir, std::vector<pid_t>& out, int& err) {
  int fd = ::open((dir + "/cgroup.procs").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return false;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    pid_t pid = 0;
    auto [p, ec] = std::from_chars(text.data() + pos, text.data() + nl, pid);
    if (ec == std::errc() && pid > 0) out.push_back(pid);
    pos = nl + 1;
  }
  // A tree that runs kelm itself may hold cgroups of its own trees.
  if (DIR* d = ::opendir(dir.c_str())) {
    std::vector<std::string> subs;
    while (dirent* ent = ::readdir(d)) {
      if (ent->d_type == DT_DIR && ent->d_name[0] != '.') subs.emplace_back(ent->d_name);
    }
    ::closedir(d);
    for (const auto& s : subs) {
      int ignored = 0;
      (void)listMembers(dir + "/" + s, out, ignored);
    }
  }
  return true;
}

// Removes dir after every cgroup below it; true when dir is gone.
bool removeOnce(const std::string& dir) {
  if (DIR* d = ::opendir(dir.c_str())) {
    std::vector<std::string> subs;
    while (dirent* ent = ::readdir(d)) {
      if (ent->d_type == DT_DIR && ent->d_name[0] != '.') subs.emplace_back(ent->d_name);
    }
    ::closedir(d);
    for (const auto& s : subs) (void)removeOnce(dir + "/" + s);
  }
  return ::rmdir(dir.c_str()) == 0 || errno == ENOENT;
}

Status writeSmall(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Fail(MakePathError("open", path, errno));
  ssize_t n;
  while ((n = ::write(fd, text.data(), text.size())) < 0 && errno == EINTR) {
  }
  int e = errno;
  ::close(fd);
  if (n < 0) return Fail(MakePathError("write", path, e));
  return {};
}

TreeContainment cookieForm(Error why) {
  return TreeContainment{.form = "process group and cookie", .reason = std::move(why)};
}

// Whether this process may make cgroups in parent and move its children
// there (see EnableTreeCgroups); the error says why not.
Status checkParent(const std::string& own, const std::string& parent, bool& kill_file) {
  if (parent != own && !parent.starts_with(own + "/")) {
    return Fail(Errorf("cgroup {} is not within this process's cgroup {}", parent, own));
  }
  struct stat sb;
  if (::stat(parent.c_str(), &sb) != 0) return Fail(MakePathError("stat", parent, errno));
  if (::geteuid() != 0 && sb.st_uid != ::geteuid()) {
    return Fail(Errorf("cgroup {} belongs to another user", parent));
  }
  // Moving a process between cgroups takes write access to the common
  // ancestor's cgroup.procs: this process's own cgroup.
  for (const std::string& path : {parent, own + "/cgroup.procs"}) {
    if (::access(path.c_str(), W_OK) != 0) return Fail(MakePathError("access", path, errno));
  }
  const std::string probe = parent + "/kelm-probe-" + HexEncode(RandomBytes(8));
  if (::mkdir(probe.c_str(), 0755) != 0) return Fail(MakePathError("mkdir", probe, errno));
  kill_file = exists(probe + "/cgroup.kill");
  if (::rmdir(probe.c_str()) != 0) return Fail(MakePathError("rmdir", probe, errno));
  return {};
}

}  // namespace

Result<std::string> OwnCgroupDir() {
  std::string rel;
  bool found = false;
  for (const auto& f : readFields("/proc/self/cgroup")) {
    if (f.size() == 1 && f[0].starts_with("0::")) {
      rel = f[0].substr(3);
      found = true;
      break;
    }
  }
  if (!found) return Fail(Error::New("own cgroup: no cgroup v2 hierarchy"));
  if (rel.empty() || rel[0] != '/' || rel.find("/..") != std::string::npos) {
    return Fail(Errorf("own cgroup: {} is outside this cgroup namespace", rel));
  }
  // mountinfo: id parent major:minor root mount-point options [optional…] - type source super-options
  for (const auto& f : readFields("/proc/self/mountinfo")) {
    size_t dash = 0;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 1 >= f.size() || f[dash + 1] != "cgroup2" || f.size() < 5) continue;
    std::string root = unescapeMountPath(f[3]);
    std::string mount = unescapeMountPath(f[4]);
    if (root == "/") return rel == "/" ? mount : mount + rel;
    if (rel == root) return mount;
    if (rel.starts_with(root + "/")) return mount + rel.substr(root.size());
  }
  return Fail(Error::New("own cgroup: the cgroup2 file system is not mounted here"));
}

TreeContainment EnableTreeCgroups(const std::string& parent) {
  auto own = OwnCgroupDir();
  if (!own) return cookieForm(own.error());
  const std::string dir = parent.empty() ? *own : parent;
  bool kill_file = false;
  if (auto st = checkParent(*own, dir, kill_file); !st) return cookieForm(Wrap(st.error(), "cgroup not usable"));
  std::lock_guard l(cgroupState().mu);
  cgroupState().parent = dir;
  cgroupState().kill_file = kill_file;
  return TreeContainment{.form = "cgroup", .cgroup_dir = dir, .kill_file = kill_file};
}

void DisableTreeCgroups() {
  std::lock_guard l(cgroupState().mu);
  cgroupState().parent.clear();
}

TreeContainment CurrentTreeContainment() {
  std::lock_guard l(cgroupState().mu);
  if (cgroupState().parent.empty()) return cookieForm(Error::New("cgroups not enabled"));
  return TreeContainment{.form = "cgroup", .cgroup_dir = cgroupState().parent, .kill_file = cgroupState().kill_file};
}

std::string PlannedTreeCgroup(const std::string& cookie) {
  std::lock_guard l(cgroupState().mu);
  if (cgroupState().parent.empty() || cookie.empty()) return {};
  return cgroupState().parent + "/" + std::string(kTreeCgroupPrefix) + cookie;
}

Result<std::shared_ptr<TreeCgroup>> MakeTreeCgroup(const std::string& dir, std::shared_ptr<TreeRecordFile> record) {
  if (::mkdir(dir.c_str(), 0755) != 0) return Fail(MakePathError("mkdir", dir, errno));
  auto c = std::make_shared<TreeCgroup>();
  c->dir = dir;
  c->kill_file = exists(dir + "/cgroup.kill");
  c->record = std::move(record);
  return c;
}

std::shared_ptr<TreeCgroup> FindRecordedTreeCgroup(const std::string& dir, const std::string& cookie) {
  if (dir.empty() || cookie.empty()) return nullptr;
  const size_t slash = dir.rfind('/');
  if (slash == std::string::npos || dir.substr(slash + 1) != std::string(kTreeCgroupPrefix) + cookie) return nullptr;
  if (!exists(dir + "/cgroup.procs")) return nullptr;
  auto c = std::make_shared<TreeCgroup>();
  c->dir = dir;
  c->kill_file = exists(dir + "/cgroup.kill");
  return c;
}

Result<int> TreeCgroup::Members() const {
  std::vector<pid_t> pids;
  int err = 0;
  if (!listMembers(dir, pids, err)) {
    if (err == ENOENT) return 0;
    return Fail(MakePathError("read", dir + "/cgroup.procs", err));
  }
  return static_cast<int>(pids.size());
}

Status TreeCgroup::Signal(int sig) const {
  if (sig == SIGKILL && kill_file) {
    auto st = writeSmall(dir + "/cgroup.kill", "1");
    if (!st && exists(dir)) return st;
    return {};
  }
  return signalListed(sig, 0);
}

Status TreeCgroup::SignalAllBut(pid_t keep, int sig) const { return signalListed(sig, keep); }

Status TreeCgroup::signalListed(int sig, pid_t keep) const {
  // Processes forked while a round signals are listed in the next one;
  // killed processes fork no more, so a few rounds are the rule.
  const int rounds = sig == SIGKILL ? 32 : 1;
  for (int round = 0; round < rounds; ++round) {
    std::vector<pid_t> pids;
    int err = 0;
    if (!listMembers(dir, pids, err)) {
      if (err == ENOENT) return {};
      return Fail(MakePathError("read", dir + "/cgroup.procs", err));
    }
    std::erase(pids, keep);
    if (pids.empty()) break;
    for (pid_t pid : pids) (void)::kill(pid, sig);
  }
  return {};
}

bool TreeCgroup::Remove() const {
  for (int attempt = 0; attempt < 250; ++attempt) {
    if (removeOnce(dir)) return true;
    if (errno != EBUSY) return false;
    // Members still exiting (killed a moment ago): end them again.
    (void)Signal(SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

TreeCgroup::~TreeCgroup() {
  (void)Signal(SIGKILL);
  // A cgroup that cannot be removed keeps its record, so that the next
  // process to reap the record ends and removes it.
  if (!Remove() && record) record->path.clear();
}

}  // namespace kelm::platform
