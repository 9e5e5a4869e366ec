// Paired start-up comparison: runs a baseline command and a candidate
// command alternately, each with its output sent to /dev/null, and reports
// the medians of their wall times, of the per-pair ratios, and of their
// minor page faults. Alternating the two in pairs means a busy machine
// slows both sides of each pair alike, so the ratio stays steady when the
// absolute times do not.
//
//   spawn_pairs RUNS -- BASELINE ARGS... -- CANDIDATE ARGS...
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace {

struct Sample {
  double wall_us;
  long minor_faults;
};

Sample runOnce(const std::vector<char*>& argv, int devnull) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, devnull, 1);
  posix_spawn_file_actions_adddup2(&actions, devnull, 2);
  timespec start{}, end{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::perror(argv[0]);
    std::exit(2);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  clock_gettime(CLOCK_MONOTONIC, &end);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d)\n", argv[0], status);
    std::exit(2);
  }
  double us = (end.tv_sec - start.tv_sec) * 1e6 + (end.tv_nsec - start.tv_nsec) / 1e3;
  return {us, usage.ru_minflt};
}

template <typename T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || std::strcmp(argv[2], "--") != 0) {
    std::fprintf(stderr, "usage: %s RUNS -- BASELINE ARGS... -- CANDIDATE ARGS...\n", argv[0]);
    return 2;
  }
  int runs = std::atoi(argv[1]);
  std::vector<char*> base, cand;
  int i = 3;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) base.push_back(argv[i]);
  for (++i; i < argc; ++i) cand.push_back(argv[i]);
  if (base.empty() || cand.empty() || runs < 1) {
    std::fprintf(stderr, "usage: %s RUNS -- BASELINE ARGS... -- CANDIDATE ARGS...\n", argv[0]);
    return 2;
  }
  base.push_back(nullptr);
  cand.push_back(nullptr);
  int devnull = open("/dev/null", O_WRONLY);

  for (int w = 0; w < 20; ++w) {  // page cache and dynamic loader caches warm
    runOnce(base, devnull);
    runOnce(cand, devnull);
  }
  std::vector<double> base_us, cand_us, ratio;
  std::vector<long> base_faults, cand_faults;
  for (int r = 0; r < runs; ++r) {
    // Alternate which side goes first so neither always follows the other.
    Sample b{}, c{};
    if (r % 2 == 0) {
      b = runOnce(base, devnull);
      c = runOnce(cand, devnull);
    } else {
      c = runOnce(cand, devnull);
      b = runOnce(base, devnull);
    }
    base_us.push_back(b.wall_us);
    cand_us.push_back(c.wall_us);
    ratio.push_back(c.wall_us / b.wall_us);
    base_faults.push_back(b.minor_faults);
    cand_faults.push_back(c.minor_faults);
  }
  long bf = median(base_faults), cf = median(cand_faults);
  std::printf("baseline  %-28s %8.0f us  %5ld minor faults\n", base[0], median(base_us), bf);
  std::printf("candidate %-28s %8.0f us  %5ld minor faults\n", cand[0], median(cand_us), cf);
  std::printf("median of paired wall-time ratios: %.2fx   faults: %.2fx   (%d pairs)\n",
              median(ratio), double(cf) / double(bf), runs);
  return 0;
}
