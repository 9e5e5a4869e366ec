// The preview of one tool result, for outputs of 16 KiB and 64 MiB (text
// with a few multi-byte characters, so the cut steps back). The preview
// sanitises only a head of about 8 KiB, so the target is that the 64 MiB
// output costs at most twice the 16 KiB one. A NUL-laden output, which
// makes the head grow, is measured alongside.

#include <benchmark/benchmark.h>

#include <string>

#include "daemon/support/tool_output_preview.h"

namespace {

std::string Output(std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 16);
  while (out.size() < bytes) out += "line of tool output \u00e9\u4e2d\n";
  out.resize(bytes);
  return out;
}

void BM_ToolOutputPreview(benchmark::State& state) {
  const std::string out = Output(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto p = kelm::daemon::support::toolOutputPreview(out);
    if (!p.truncated) state.SkipWithError("expected a cut preview");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_ToolOutputPreview)->Arg(16 << 10)->Arg(64 << 20);

void BM_ToolOutputPreviewNulHead(benchmark::State& state) {
  // Half NULs: the head must be read twice as far.
  std::string out;
  while (out.size() < (64u << 20)) out += std::string("ab\0\0", 4);
  for (auto _ : state) {
    auto p = kelm::daemon::support::toolOutputPreview(out);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_ToolOutputPreviewNulHead);

}  // namespace
