// The message relay of one agent run: executeAndDrain over a session that
// streams 100,000 small text chunks, or 10,000 tool-use/tool-result pairs,
// with a sink in place of the server. The yardstick is a bare receive loop
// over the same queue fed the same way. Target: per-message cost of the
// relay within 3x of the bare loop, and text chunks joined into one record
// per flush (the text_records counter stays near the number of batches, far
// below the number of chunks).

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "agent/backend.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/task/run/backend_run.h"

namespace {

using kelm::Background;
using kelm::Chan;
using kelm::agent::Message;

enum class Kind { kText, kTools };

std::vector<Message> Script(Kind kind, int n) {
  std::vector<Message> out;
  if (kind == Kind::kText) {
    for (int i = 0; i < n; ++i) out.push_back(Message{.Type = kelm::agent::MessageText, .Content = "tok "});
    return out;
  }
  for (int i = 0; i < n; ++i) {
    std::string id = "c" + std::to_string(i);
    out.push_back(Message{.Type = kelm::agent::MessageToolUse, .Tool = "Bash", .CallID = id,
                          .Input = {{"command", "ls -la"}}});
    out.push_back(Message{.Type = kelm::agent::MessageToolResult, .CallID = id, .Output = "file1\nfile2\n"});
  }
  return out;
}

// Feeds the script with waiting sends (nothing dropped), then the result.
class streamingBackend : public kelm::agent::Backend {
 public:
  explicit streamingBackend(const std::vector<Message>* script) : script_(script) {}
  ~streamingBackend() override {
    if (feeder_.joinable()) feeder_.join();
  }
  kelm::Result<kelm::agent::Session> Execute(const kelm::Context&, const std::string&,
                                             kelm::agent::ExecOptions) override {
    auto s = kelm::agent::newSession();
    feeder_ = std::thread([s, this] {
      for (const auto& m : *script_) (void)s.Messages->send(Background(), m);
      kelm::agent::finishSession(s, kelm::agent::Result{.Status = "completed"}, 0, nullptr, "bench");
    });
    return s;
  }

 private:
  const std::vector<Message>* script_;
  std::thread feeder_;
};

void BM_Relay(benchmark::State& state, Kind kind, int n) {
  const auto script = Script(kind, n);
  kelm::daemon::Config cfg;
  cfg.ServerBaseURL = "http://127.0.0.1:1";
  auto d = kelm::daemon::New(cfg, kelm::Logger());
  std::atomic<int64_t> batches{0}, records{0}, textRecords{0};
  d->taskMessagesSend = [&](const kelm::Context&, const std::string&,
                            const std::vector<kelm::daemon::TaskMessageData>& batch) -> kelm::Status {
    ++batches;
    records += static_cast<int64_t>(batch.size());
    for (const auto& r : batch) textRecords += r.Type == "text";
    return {};
  };
  auto seq = std::make_shared<std::atomic<int32_t>>(0);
  for (auto _ : state) {
    streamingBackend backend(&script);
    auto out = d->executeAndDrain(Background(), backend, "p", kelm::Logger(), seq, {}, "t1", "");
    d->agentRunWorkers.Wait();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(script.size()));
  double runs = static_cast<double>(state.iterations());
  state.counters["batches"] = static_cast<double>(batches.load()) / runs;
  state.counters["records"] = static_cast<double>(records.load()) / runs;
  state.counters["text_records"] = static_cast<double>(textRecords.load()) / runs;
}

void BM_BareReceive(benchmark::State& state, Kind kind, int n) {
  const auto script = Script(kind, n);
  for (auto _ : state) {
    auto s = kelm::agent::newSession();
    std::thread feeder([&] {
      for (const auto& m : script) (void)s.Messages->send(Background(), m);
      s.Messages->close();
    });
    int64_t got = 0;
    while (auto m = s.Messages->recv(Background())) {
      benchmark::DoNotOptimize(*m);
      ++got;
    }
    feeder.join();
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(script.size()));
}

BENCHMARK_CAPTURE(BM_BareReceive, text, Kind::kText, 100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Relay, text, Kind::kText, 100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_BareReceive, tools, Kind::kTools, 10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Relay, tools, Kind::kTools, 10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
