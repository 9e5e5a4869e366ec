// What a cgroup per owned tree costs: one short owned child (/bin/true)
// started, owned, waited for and released, in the cookie form and in the
// cgroup form; and the cgroup's own making and removal. The cgroup form
// runs in a cgroup of the benchmark's own under this process's cgroup, and
// reports an error where no writable cgroup v2 subtree is at hand.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "base/hash.h"
#include "platform/posix/tree_cgroup_state.h"
#include "platform/process.h"
#include "platform/tree_cgroup.h"

namespace {

using namespace kelm::platform;

// A cgroup of the benchmark's own, with the cgroup form on in it while it
// lives; error says why not.
class BenchCgroup {
 public:
  BenchCgroup() {
    auto own = OwnCgroupDir();
    if (!own) {
      error = own.error().Message();
      return;
    }
    dir = *own + "/kelm-bench-" + kelm::HexEncode(kelm::RandomBytes(6));
    if (::mkdir(dir.c_str(), 0755) != 0) {
      error = "mkdir " + dir + ": " + std::strerror(errno);
      dir.clear();
      return;
    }
    auto c = EnableTreeCgroups(dir);
    if (c.form != "cgroup") error = c.reason.Message();
  }
  ~BenchCgroup() {
    DisableTreeCgroups();
    if (!dir.empty()) ::rmdir(dir.c_str());
  }
  std::string dir, error;
};

void runOwnedTrue() {
  auto cmd = Cmd::Command("/bin/true");
  PrepareOwnedStart(cmd->SysProcAttr);
  if (!cmd->Start()) std::abort();
  auto tree = OwnedTree::Own(*cmd);
  if (!tree) std::abort();
  (void)cmd->Wait();
  tree->reset();
}

void BM_OwnedTreeLifetime(benchmark::State& state) {
  const bool cgroup = state.range(0) == 1;
  std::optional<BenchCgroup> cg;
  if (cgroup) {
    cg.emplace();
    if (!cg->error.empty()) {
      state.SkipWithError(cg->error.c_str());
      return;
    }
  }
  for (auto _ : state) runOwnedTrue();
  state.SetLabel(cgroup ? "cgroup" : "process group and cookie");
}
BENCHMARK(BM_OwnedTreeLifetime)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TreeCgroupMakeAndRemove(benchmark::State& state) {
  BenchCgroup cg;
  if (!cg.error.empty()) {
    state.SkipWithError(cg.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto c = MakeTreeCgroup(PlannedTreeCgroup(kelm::HexEncode(kelm::RandomBytes(16))), nullptr);
    if (!c) std::abort();
    c->reset();  // ends (nothing) and removes it
  }
}
BENCHMARK(BM_TreeCgroupMakeAndRemove)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
