// One scan of an owned tree on a busy machine: /proc holding about 2,000
// processes, all younger than the tree and of this user, so the membership
// rule has to read every one's environment (the worst case; on a real
// machine older processes are skipped after reading their stat line).
// KELM_BENCH_PROCS sets the process count to reach (default 2000).

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/proc_scan.h"

namespace {

using namespace kelm::platform;

// Sleeping children that die with this process even if it crashes.
class Crowd {
 public:
  Crowd() {
    const char* want = std::getenv("KELM_BENCH_PROCS");
    size_t target = want ? std::strtoul(want, nullptr, 10) : 2000;
    auto now = ScanProcesses();
    size_t have = now ? now->size() : 0;
    leader_start_ = 0;
    for (size_t i = have; i < target; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      if (pid < 0) break;
      pids_.push_back(pid);
      if (pids_.size() == 1) {
        if (auto p = ReadProcInfo(pid)) leader_start_ = p->start_time;
      }
    }
  }
  ~Crowd() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  uint64_t leader_start() const { return leader_start_; }
  pid_t leader() const { return pids_.empty() ? 0 : pids_.front(); }

 private:
  std::vector<pid_t> pids_;
  uint64_t leader_start_;
};

Crowd& crowd() {
  static Crowd c;
  return c;
}

void BM_ScanProcesses(benchmark::State& state) {
  crowd();
  size_t n = 0;
  for (auto _ : state) {
    auto procs = ScanProcesses();
    n = procs ? procs->size() : 0;
    benchmark::DoNotOptimize(n);
  }
  state.counters["processes"] = static_cast<double>(n);
}
BENCHMARK(BM_ScanProcesses)->Unit(benchmark::kMillisecond);

void BM_TreeMembersReadingEveryEnvironment(benchmark::State& state) {
  Crowd& c = crowd();
  TreeMarks marks;
  marks.leader = c.leader();
  marks.leader_start = c.leader_start();
  marks.cookie = "0123456789abcdef0123456789abcdef";
  size_t reads = 0, members = 0;
  for (auto _ : state) {
    auto procs = ScanProcesses();
    if (!procs) {
      state.SkipWithError("cannot list /proc");
      return;
    }
    reads = 0;
    auto idx = treeMembers(*procs, marks, ::getpid(), ::geteuid(), [&](pid_t pid) {
      ++reads;
      return ProcessHasCookie(pid, marks.cookie);
    });
    members = idx.size();
    benchmark::DoNotOptimize(members);
  }
  state.counters["environ_reads"] = static_cast<double>(reads);
  state.counters["members"] = static_cast<double>(members);
}
BENCHMARK(BM_TreeMembersReadingEveryEnvironment)->Unit(benchmark::kMillisecond);

}  // namespace
