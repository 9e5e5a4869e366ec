// Credential redaction of tool inputs and agent diagnostics: every string a
// tool call carries passes through it, so the common case (nothing to
// redact) must cost about one scan of the text, not one per rule.

#include <benchmark/benchmark.h>

#include <string>

#include "agent/redact.h"

namespace {

// n bytes of what tool inputs hold: commands, paths, code and prose.
std::string plainText(size_t n) {
  static const char* lines[] = {
      "git -C /home/dev/src/project log --oneline -20 -- src/agent/\n",
      "\tif err := json.NewDecoder(r.Body).Decode(&req); err != nil { return err }\n",
      "Update the README so the install section names every step: résumé \"quoted\"\n",
      "src/agent/backends/claude/claude.cpp:123:45: warning: unused variable 'token_count'\n",
  };
  std::string s;
  while (s.size() < n) s += lines[s.size() % 4];
  s.resize(n);
  return s;
}

void BM_RedactPlain(benchmark::State& state) {
  const std::string text = plainText(size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kelm::redact::Text(text));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_RedactPlain)->Arg(64)->Arg(4 << 10)->Arg(256 << 10);

void BM_RedactWithSecret(benchmark::State& state) {
  std::string text = plainText(size_t(state.range(0)));
  text += "export GITHUB_TOKEN=ghp_0123456789abcdefghijklmnopqrstuvwxyzAB\n";
  for (auto _ : state) benchmark::DoNotOptimize(kelm::redact::Text(text));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_RedactWithSecret)->Arg(4 << 10);

}  // namespace
