#include "agent/backends/cursor/cursor_background_process.h"

#include <limits>
#include <map>
#include <vector>

#include "agent/backends/cursor/cursor_background_capture.h"
#include "agent/process/process_tree.h"

#ifndef _WIN32
#include <csignal>

#include "platform/proc_scan.h"
#endif

namespace kelm::agent {

const Error& errCursorBackgroundNotOwned() {
  static const Error e = Error::New("cursor background process is not an owned descendant");
  return e;
}

kelm::Result<bool> cursorBackgroundProcess::Alive() {
  std::lock_guard l(mu_);
  if (closed_ || !platform_) return false;
  return platform_->alive();
}

Status cursorBackgroundProcess::Terminate() {
  std::lock_guard l(mu_);
  if (closed_ || !platform_) return {};
  return platform_->terminate();
}

void cursorBackgroundProcess::Close() {
  std::lock_guard l(mu_);
  if (closed_) return;
  closed_ = true;
  if (platform_) platform_->close();
}

#ifndef _WIN32
namespace {

// The root and its descendants. Every process seen as a member before is
// remembered with its start time, so a descendant orphaned by its parent's
// exit is still followed, and a pid reused by a stranger is not.
class cursorPosixBackgroundProcess final : public cursorBackgroundProcessPlatform {
 public:
  cursorPosixBackgroundProcess(pid_t root, uint64_t start, Clock& clock) : clock_(clock) { known_[root] = start; }
  ~cursorPosixBackgroundProcess() override = default;

  kelm::Result<bool> alive() override {
    auto m = members();
    if (!m) return Fail(m.error());
    return !m->empty();
  }

  void close() override {
    if (auto m = members()) kill(*m);
  }

  Status terminate() override {
    auto m = members();
    if (!m) return Fail(m.error());
    const TimePoint deadline = clock_.Now() + kCursorTerminateWait;
    while (true) {
      if (m->empty()) return {};
      // Killed again at every poll: a member may have started a child
      // between the scan and the signal.
      kill(*m);
      if (clock_.Now() >= deadline) break;
      (void)clock_.NewTimer(kCursorTerminatePoll)->Wait(Background());
      m = members();
      if (!m) return Fail(m.error());
    }
    return Fail(Error::New("Cursor background job did not exit after one second"));
  }

 private:
  // Live members, found again from a fresh snapshot.
  kelm::Result<std::map<pid_t, uint64_t>> members() {
    auto procs = platform::ScanProcesses();
    if (!procs) return Fail(Wrap(procs.error(), "scan processes"));
    std::map<pid_t, const platform::ProcInfo*> by_pid;
    for (const auto& p : *procs) by_pid[p.pid] = &p;
    std::map<pid_t, uint64_t> found;
    std::vector<pid_t> queue;
    for (const auto& [pid, start] : known_) {
      auto it = by_pid.find(pid);
      if (it != by_pid.end() && it->second->start_time == start) {
        found[pid] = start;
        queue.push_back(pid);
      }
    }
    // Descendants by parent links, breadth first; a child cannot be older
    // than its parent, so an older process under a parent's pid is a stranger.
    for (size_t i = 0; i < queue.size(); i++) {
      const auto parent = by_pid.at(queue[i]);
      for (const auto& p : *procs) {
        if (p.ppid != parent->pid || p.start_time < parent->start_time || found.contains(p.pid)) continue;
        found[p.pid] = p.start_time;
        queue.push_back(p.pid);
      }
    }
    known_ = found;
    std::map<pid_t, uint64_t> live;
    for (const auto& [pid, start] : found) {
      if (by_pid.at(pid)->alive()) live[pid] = start;
    }
    return live;
  }

  static void kill(const std::map<pid_t, uint64_t>& m) {
    for (const auto& [pid, start] : m) platform::SignalIfSame(pid, start, SIGKILL);
  }

  Clock& clock_;
  std::map<pid_t, uint64_t> known_;
};

}  // namespace

kelm::Result<std::shared_ptr<cursorBackgroundProcess>> captureCursorBackgroundProcess(const platform::Cmd& cmd,
                                                                                int64_t pid, Clock& clock) {
  if (!cmd.started() || pid <= 0 || pid > int64_t{std::numeric_limits<uint32_t>::max()} ||
      pid == int64_t{cmd.Pid()} || lookupProcessTree(cmd) == nullptr) {
    return Fail(errCursorBackgroundNotOwned());
  }
  auto procs = platform::ScanProcesses();
  if (!procs) return Fail(Wrap(procs.error(), "scan processes"));
  std::map<pid_t, const platform::ProcInfo*> by_pid;
  for (const auto& p : *procs) by_pid[p.pid] = &p;
  auto leader = by_pid.find(cmd.Pid());
  auto target = by_pid.find(static_cast<pid_t>(pid));
  if (leader == by_pid.end() || target == by_pid.end() || !target->second->alive() ||
      target->second->pgid != leader->second->pgid) {
    return Fail(errCursorBackgroundNotOwned());
  }
  // Up the parent links to cursor-agent. Each step must lead to an older
  // (or same-aged) parent, else the pid was reused after the parent died.
  const platform::ProcInfo* cur = target->second;
  for (size_t steps = 0; steps <= procs->size(); steps++) {
    auto parent = by_pid.find(cur->ppid);
    if (parent == by_pid.end() || parent->second->start_time > cur->start_time) break;
    if (parent->first == cmd.Pid()) {
      return std::make_shared<cursorBackgroundProcess>(
          std::make_unique<cursorPosixBackgroundProcess>(target->first, target->second->start_time, clock));
    }
    cur = parent->second;
  }
  return Fail(errCursorBackgroundNotOwned());
}
#else
kelm::Result<std::shared_ptr<cursorBackgroundProcess>> captureCursorBackgroundProcess(const platform::Cmd& cmd,
                                                                                int64_t pid, Clock& clock) {
  return captureCursorJobProcess(newCursorWindowsJobSystem(cmd), cmd.started() ? int64_t{cmd.Pid()} : 0, pid,
                                 clock);
}
#endif

}  // namespace kelm::agent
