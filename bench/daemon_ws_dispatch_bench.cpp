// A "daemon:task_available" frame as the wakeup connection's reader handles
// it (decode, payload read, wakeup queued), against a plain nlohmann parse
// of the same bytes (the target: dispatch at most twice the parse).

#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "daemon/lifecycle/daemon.h"

namespace {

const std::string kFrame =
    R"({"type":"daemon:task_available","payload":{"runtime_id":"8f14e45f-ceea-467f-a9f5-a7b1c3e2d901",)"
    R"("task_id":"c9f0f895-fb98-4b91-9a4e-3f2d0c6b7e18"}})";

void BM_DispatchTaskAvailable(benchmark::State& state) {
  kelm::daemon::Config cfg;
  cfg.ServerBaseURL = "http://127.0.0.1:1";
  auto d = kelm::daemon::New(cfg, kelm::DiscardLogger());
  auto wakeups = std::make_shared<kelm::Chan<kelm::daemon::taskWakeup>>(kelm::daemon::kWakeupQueueCapacity);
  for (auto _ : state) {
    d->dispatchTaskWakeupMessage(kFrame, wakeups, 1);
    auto w = wakeups->try_recv();
    if (!w || w->runtimeID.empty()) state.SkipWithError("no wakeup queued");
    benchmark::DoNotOptimize(w);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrame.size()));
}
BENCHMARK(BM_DispatchTaskAvailable);

void BM_NlohmannParseTaskAvailable(benchmark::State& state) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(kFrame);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrame.size()));
}
BENCHMARK(BM_NlohmannParseTaskAvailable);

}  // namespace
