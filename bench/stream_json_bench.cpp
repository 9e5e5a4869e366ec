// The claude stream path on a session-shaped stream held in memory: line
// scanning, lenient decoding and dispatch into messages, usage and the
// run's outcome, as the run worker does it for every line the agent prints.
// No process and no pipe: what is measured is the per-byte cost of the
// reader, which must stay well above what an agent can print.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/backends/claude/claude_stream.h"
#include "agent/line_scanner.h"
#include "tool_text.h"

namespace {

using json = nlohmann::ordered_json;

// A recorded-session-shaped stream: an init event, then turns of thinking,
// text and tool calls whose results run from a few bytes to 1 MiB, usage on
// every assistant message, and a final result.
std::string sessionStream() {
  std::string out;
  auto line = [&](const json& v) { out += v.dump() + "\n"; };
  line({{"type", "system"}, {"subtype", "init"}, {"session_id", "sess-1"}, {"model", "opus"},
        {"tools", json::array({"Bash", "Read", "Edit", "Grep"})}});
  const size_t sizes[] = {200, 4000, 30000, 1 << 20, 800, 120000, 16000, 1 << 19};
  for (int turn = 0; turn < 48; ++turn) {
    json usage = {{"input_tokens", 1200 + turn}, {"output_tokens", 300}, {"cache_read_input_tokens", 50000},
                  {"cache_creation_input_tokens", 800}};
    std::string id = fmt::format("msg_{:04d}", turn);
    line({{"type", "assistant"},
          {"session_id", "sess-1"},
          {"message",
           {{"id", id}, {"role", "assistant"}, {"model", "opus"}, {"usage", usage},
            {"content", json::array({{{"type", "thinking"}, {"text", kelm::bench::ToolText(600, turn)}},
                                     {{"type", "text"}, {"text", "Looking at the handler first."}}})}}}});
    std::string callID = fmt::format("toolu_{:04d}", turn);
    line({{"type", "assistant"},
          {"session_id", "sess-1"},
          {"message",
           {{"id", id}, {"role", "assistant"}, {"model", "opus"}, {"usage", usage},
            {"content", json::array({{{"type", "tool_use"}, {"id", callID}, {"name", "Bash"},
                                      {"input", {{"command", "grep -rn Handle src/"}, {"timeout", 120000}}}}})}}}});
    json content = turn % 3 == 0 ? json(json::array({{{"type", "text"}, {"text", kelm::bench::ToolText(sizes[turn % 8], turn)}}}))
                                 : json(kelm::bench::ToolText(sizes[turn % 8], turn));
    line({{"type", "user"},
          {"session_id", "sess-1"},
          {"message", {{"role", "user"}, {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", callID},
                                                                    {"content", content}}})}}}});
  }
  line({{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", "Done: the handler is fixed."},
        {"session_id", "sess-1"}, {"duration_ms", 123456.7}, {"num_turns", 48},
        {"usage", {{"input_tokens", 60000}, {"output_tokens", 15000}}},
        {"modelUsage", {{"opus", {{"inputTokens", 60000}, {"outputTokens", 15000}, {"cacheReadInputTokens", 2400000}}}}}});
  return out;
}

void BM_ClaudeStreamDispatch(benchmark::State& st) {
  static const std::string stream = sessionStream();
  for (auto _ : st) {
    auto messages = std::make_shared<kelm::Chan<kelm::agent::Message>>(kelm::agent::kMessageQueueCapacity);
    kelm::agent::claudeStreamState state(messages, "opus", nullptr);
    size_t pos = 0;
    kelm::agent::lineScanner scanner([&](char* buf, size_t n) -> kelm::Result<size_t> {
      size_t k = std::min(n, stream.size() - pos);
      std::memcpy(buf, stream.data() + pos, k);
      pos += k;
      return k;
    });
    // A consumer that keeps up: the queue is emptied as the run goes.
    while (auto l = scanner.Next()) {
      state.handleLine(*l);
      while (messages->try_recv()) {
      }
    }
    if (!state.outcome.sawResult || state.eventCount != 146) st.SkipWithError("stream not read whole");
    benchmark::DoNotOptimize(state.usage);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(stream.size()));
  st.counters["stream_MiB"] = static_cast<double>(stream.size()) / (1 << 20);
}
BENCHMARK(BM_ClaudeStreamDispatch)->Unit(benchmark::kMillisecond);

}  // namespace
