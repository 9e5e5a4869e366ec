// JSON parsing on the two large inputs kelm reads: a list answer of the
// service (about 10 MB, one document) and an agent's event stream (about
// 50 MB of one JSON object per line). Compares nlohmann's DOM parse from an
// istream (how answers were read before), from a contiguous buffer, its SAX
// pass alone (lexing and validation, no tree), and simdjson when the bench
// build finds it. Inputs are generated, deterministically, in the shape of
// the real ones: long texts with escapes and non-ASCII, nested content.

#include <benchmark/benchmark.h>

#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#ifdef KELM_BENCH_SIMDJSON
#include <simdjson.h>
#endif

#include "base/json.h"

namespace {

using nlohmann::json;

std::string Description(int i) {
  std::string d;
  for (int k = 0; k < 4 + i % 5; ++k) {
    d += "Steps:\n1. open the page\n2. type `a < b && c > d`\n\nExpected: no crash — résumé ✓\n";
  }
  return d;
}

// A children answer of at least `bytes` bytes.
const std::string& Answer(size_t bytes) {
  static std::string cache;
  if (cache.size() >= bytes) return cache;
  json issues = json::array();
  size_t size = 0;
  for (int i = 0; size < bytes; ++i) {
    json v;
    v["id"] = fmt::format("0190a1b2-c3d4-7e5f-8a9b-{:012x}", 0x1000 + i);
    v["number"] = 1000 + i;
    v["identifier"] = fmt::format("KEL-{}", 1000 + i);
    v["title"] = fmt::format("Fix <script> escaping & \"quotes\" in report #{} — résumé ✓", i);
    v["description"] = Description(i);
    v["status"] = i % 3 == 0 ? "in_progress" : "todo";
    v["assignee_id"] = nullptr;
    v["position"] = 65536.5 * i;
    if (i % 11 != 0) v["stage"] = i % 7 + 1;
    v["labels"] = json::array({{{"id", "lbl-1"}, {"name", "bug"}, {"color", "#ff0000"}}});
    v["created_at"] = "2024-05-01T10:20:30.123456Z";
    size += v.dump().size() + 1;
    issues.push_back(std::move(v));
  }
  cache = json{{"issues", std::move(issues)}, {"total", 0}}.dump();
  return cache;
}

// An agent event stream of at least `bytes` bytes, one object per line:
// assistant text, tool calls with arguments, tool results with file text.
const std::vector<std::string>& Stream(size_t bytes) {
  static std::vector<std::string> lines;
  if (!lines.empty()) return lines;
  size_t size = 0;
  for (int i = 0; size < bytes; ++i) {
    json ev;
    switch (i % 3) {
      case 0:
        ev = {{"type", "assistant"},
              {"session_id", "4b1f0c2e-1111-4222-8333-944455556666"},
              {"message",
               {{"id", fmt::format("msg_{:08d}", i)},
                {"role", "assistant"},
                {"content", json::array({{{"type", "text"}, {"text", Description(i)}}})},
                {"usage", {{"input_tokens", 1200 + i}, {"output_tokens", 80}, {"cache_read_input_tokens", 4096}}}}}};
        break;
      case 1:
        ev = {{"type", "assistant"},
              {"message",
               {{"content", json::array({{{"type", "tool_use"},
                                          {"id", fmt::format("toolu_{:08d}", i)},
                                          {"name", "Edit"},
                                          {"input",
                                           {{"file_path", "/work/src/cli/transport/client.cpp"},
                                            {"old_string", Description(i)},
                                            {"new_string", Description(i + 1)}}}}})}}}};
        break;
      default: {
        std::string file;
        for (int k = 0; k < 30; ++k) file += fmt::format("{:6}\t  if (auto st = f({}); !st) return st; // ✓\n", k, k);
        ev = {{"type", "user"},
              {"message",
               {{"content", json::array({{{"type", "tool_result"},
                                          {"tool_use_id", fmt::format("toolu_{:08d}", i - 1)},
                                          {"content", file},
                                          {"is_error", false}}})}}}};
      }
    }
    lines.push_back(ev.dump());
    size += lines.back().size() + 1;
  }
  return lines;
}

size_t TotalBytes(const std::vector<std::string>& lines) {
  size_t n = 0;
  for (const auto& l : lines) n += l.size() + 1;
  return n;
}

constexpr size_t kAnswerBytes = 10'000'000;
constexpr size_t kStreamBytes = 50'000'000;

// Lexing and validation only: the floor under any nlohmann-based reader.
struct NullSax : nlohmann::json_sax<json> {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

void BM_Answer_NlohmannIstream(benchmark::State& state) {
  const std::string& text = Answer(kAnswerBytes);
  for (auto _ : state) {
    std::istringstream in(text);
    json j;
    in >> j;
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Answer_NlohmannIstream)->Unit(benchmark::kMillisecond);

void BM_Answer_NlohmannBuffer(benchmark::State& state) {
  const std::string& text = Answer(kAnswerBytes);
  for (auto _ : state) {
    json j = json::parse(text.data(), text.data() + text.size());
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Answer_NlohmannBuffer)->Unit(benchmark::kMillisecond);

void BM_Answer_NlohmannSaxOnly(benchmark::State& state) {
  const std::string& text = Answer(kAnswerBytes);
  for (auto _ : state) {
    NullSax sax;
    bool ok = json::sax_parse(text.data(), text.data() + text.size(), &sax);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Answer_NlohmannSaxOnly)->Unit(benchmark::kMillisecond);

void BM_Stream_NlohmannDOM(benchmark::State& state) {
  const auto& lines = Stream(kStreamBytes);
  for (auto _ : state) {
    size_t typed = 0;
    for (const auto& line : lines) {
      json ev = json::parse(line.data(), line.data() + line.size(), nullptr, false);
      typed += ev.is_object() && ev.contains("type");
    }
    benchmark::DoNotOptimize(typed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes(lines)));
}
BENCHMARK(BM_Stream_NlohmannDOM)->Unit(benchmark::kMillisecond);

// What kelm's own readers use: Go's reading rules on top of nlohmann.
void BM_Answer_DecodeJSON(benchmark::State& state) {
  const std::string& text = Answer(kAnswerBytes);
  for (auto _ : state) {
    auto j = kelm::DecodeJSON(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Answer_DecodeJSON)->Unit(benchmark::kMillisecond);

void BM_Answer_DecodeArrayMember(benchmark::State& state) {
  const std::string& text = Answer(kAnswerBytes);
  for (auto _ : state) {
    size_t n = 0;
    auto st = kelm::DecodeArrayMember(
        text, "issues", [] {},
        [&](json&& e) -> kelm::Status {
          n += e.size();
          return {};
        });
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Answer_DecodeArrayMember)->Unit(benchmark::kMillisecond);

void BM_Stream_DecodeJSON(benchmark::State& state) {
  const auto& lines = Stream(kStreamBytes);
  for (auto _ : state) {
    size_t typed = 0;
    for (const auto& line : lines) {
      auto ev = kelm::DecodeJSON(line);
      typed += ev && ev->is_object() && ev->contains("type");
    }
    benchmark::DoNotOptimize(typed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes(lines)));
}
BENCHMARK(BM_Stream_DecodeJSON)->Unit(benchmark::kMillisecond);

void BM_Stream_NlohmannSaxOnly(benchmark::State& state) {
  const auto& lines = Stream(kStreamBytes);
  for (auto _ : state) {
    size_t ok = 0;
    for (const auto& line : lines) {
      NullSax sax;
      ok += json::sax_parse(line.data(), line.data() + line.size(), &sax);
    }
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes(lines)));
}
BENCHMARK(BM_Stream_NlohmannSaxOnly)->Unit(benchmark::kMillisecond);

#ifdef KELM_BENCH_SIMDJSON
void BM_Answer_SimdjsonDOM(benchmark::State& state) {
  simdjson::padded_string text(Answer(kAnswerBytes));
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element doc;
    auto err = parser.parse(text).get(doc);
    benchmark::DoNotOptimize(err);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Answer_SimdjsonDOM)->Unit(benchmark::kMillisecond);

void BM_Stream_SimdjsonDOM(benchmark::State& state) {
  const auto& lines = Stream(kStreamBytes);
  std::vector<simdjson::padded_string> padded(lines.begin(), lines.end());
  simdjson::dom::parser parser;
  for (auto _ : state) {
    size_t typed = 0;
    for (const auto& line : padded) {
      simdjson::dom::element ev;
      if (parser.parse(line).get(ev)) continue;
      std::string_view type;
      typed += !ev["type"].get(type);
    }
    benchmark::DoNotOptimize(typed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes(lines)));
}
BENCHMARK(BM_Stream_SimdjsonDOM)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
