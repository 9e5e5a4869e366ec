// The reader path of one ACP run: every line of the agent's output goes
// through the protocol client's handleLine and, on the session template, its
// callbacks (gate, tool-name mapping, deliverable tracker, message queue).
// The stream is held in memory and shaped like a recorded turn: answer
// chunks, tool calls with their input and results, usage updates. Compared
// with handleLine alone, the callbacks must stay cheap, and time must grow
// linearly with the stream.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/backends/acp/acp_session.h"
#include "agent/backends/kimi.h"
#include "agent/hermes/hermes_client.h"

namespace {

using namespace kelm;
using namespace kelm::agent;
using json = nlohmann::ordered_json;

std::string update(const json& u) {
  return json{{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", {{"sessionId", "s1"}, {"update", u}}}}
      .dump();
}

// n updates: mostly answer text, a tool call with its result every tenth,
// usage every fiftieth.
std::vector<std::string> recordedStream(int n) {
  std::vector<std::string> lines;
  lines.reserve(n);
  static const char* titles[] = {"Read: src/agent/backends/kimi.cpp", "Run Shell Command", "Grep", "Edit: a.go"};
  for (int i = 0; lines.size() < static_cast<size_t>(n); ++i) {
    if (i % 50 == 49) {
      lines.push_back(update({{"sessionUpdate", "usage_update"},
                              {"usage", {{"inputTokens", 1000 + i}, {"outputTokens", 10 + i}}}}));
    } else if (i % 10 == 9) {
      std::string id = "call-" + std::to_string(i);
      lines.push_back(update({{"sessionUpdate", "tool_call"},
                              {"toolCallId", id},
                              {"title", titles[i % 4]},
                              {"kind", "read"},
                              {"rawInput", {{"path", "src/agent/backends/kimi.cpp"}, {"limit", 200}}}}));
      if (lines.size() < static_cast<size_t>(n)) {
        lines.push_back(update({{"sessionUpdate", "tool_call_update"},
                                {"toolCallId", id},
                                {"status", "completed"},
                                {"rawOutput", std::string(400, 'o')}}));
      }
    } else {
      lines.push_back(update({{"sessionUpdate", "agent_message_chunk"},
                              {"content", {{"type", "text"}, {"text", "Looking at the reader path, token " +
                                                                          std::to_string(i) + ". "}}}}));
    }
  }
  return lines;
}

void BM_HandleLineAlone(benchmark::State& state) {
  auto lines = recordedStream(static_cast<int>(state.range(0)));
  int64_t bytes = 0;
  for (const auto& l : lines) bytes += static_cast<int64_t>(l.size());
  for (auto _ : state) {
    hermesClient client;
    for (const auto& l : lines) client.handleLine(l);
    benchmark::DoNotOptimize(client.updates.accumulatedUsage());
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.SetComplexityN(state.range(0));
}

void BM_HandleLineThroughTemplate(benchmark::State& state) {
  auto lines = recordedStream(static_cast<int>(state.range(0)));
  int64_t bytes = 0;
  for (const auto& l : lines) bytes += static_cast<int64_t>(l.size());
  Config cfg;
  cfg.Logger = Logger(std::make_shared<CaptureHandler>(LogLevel::kError));
  for (auto _ : state) {
    acpSessionRun run(kimiACPSpec(), kimiSessionHooks(), cfg, acpSessionTimings{});
    run.wireClient();
    run.setPromptActive(true);
    // The caller drains the queue as the pipeline does, so nothing is
    // dropped and every message takes the full path.
    for (const auto& l : lines) {
      run.client->handleLine(l);
      while (run.session.Messages->try_recv()) {
      }
    }
    benchmark::DoNotOptimize(run.dropped());
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_HandleLineAlone)->Arg(1000)->Arg(10000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandleLineThroughTemplate)->Arg(1000)->Arg(10000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

}  // namespace
