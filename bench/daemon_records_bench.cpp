// Decoding a claim answer of 20 full tasks into records, against a plain
// nlohmann parse of the same bytes (the target: at most twice its time).

#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "daemon/api/api_records.h"
#include "daemon/api/wire_codec.h"
#include "support/daemon_task_fixture.h"

namespace {

std::string claimAnswer() {
  std::string out = R"({"tasks":[)";
  for (int i = 0; i < 20; ++i) {
    if (i) out += ',';
    out += kelm::test::kFullTaskJSON;
  }
  out += R"(],"claim_poll_hint_supported":true,"next_deferred_task_after_ms":1500})";
  return out;
}

void BM_DecodeClaimAnswer20Tasks(benchmark::State& state) {
  const std::string body = claimAnswer();
  for (auto _ : state) {
    kelm::daemon::claimTasksResult r;
    auto st = kelm::daemon::wire::Unmarshal(body, r);
    if (!st || r.Tasks.size() != 20) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeClaimAnswer20Tasks);

void BM_NlohmannParseClaimAnswer20Tasks(benchmark::State& state) {
  const std::string body = claimAnswer();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_NlohmannParseClaimAnswer20Tasks);

}  // namespace
