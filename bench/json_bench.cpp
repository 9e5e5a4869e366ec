// The JSON writer on what the CLI prints most: a page of issues.

#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// One issue as the server sends it; the text fields carry the characters
// that need escaping (HTML, quotes, new lines, non-ASCII).
template <class J>
J issue(int i) {
  J v;
  v["id"] = fmt::format("0190a1b2-c3d4-7e5f-8a9b-{:012x}", 0x1000 + i);
  v["workspace_id"] = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
  v["number"] = 1000 + i;
  v["identifier"] = fmt::format("KEL-{}", 1000 + i);
  v["title"] = fmt::format("Fix <script> escaping & \"quotes\" in report #{}", i);
  v["description"] =
      "Steps:\n1. open the page\n2. type `a < b && c > d`\n\nExpected: no crash — résumé ✓\n";
  v["status"] = i % 3 == 0 ? "in_progress" : "todo";
  v["priority"] = i % 5 == 0 ? "urgent" : "medium";
  v["assignee_type"] = "agent";
  v["assignee_id"] = nullptr;
  v["creator_id"] = "3a2b1c0d-9e8f-4a7b-8c6d-5e4f3a2b1c0d";
  v["parent_issue_id"] = nullptr;
  v["position"] = 65536.5 * i;
  v["estimate"] = i % 7 == 0 ? J(nullptr) : J(0.25 * i);
  J labels = J::array();
  for (int k = 0; k < i % 4; ++k) {
    labels.push_back({{"id", fmt::format("lbl-{}", k)}, {"name", "bug"}, {"color", "#ff0000"}});
  }
  v["labels"] = labels;
  v["due_date"] = nullptr;
  v["created_at"] = "2024-05-01T10:20:30.123456Z";
  v["updated_at"] = "2024-05-02T11:22:33Z";
  return v;
}

template <class J>
J page() {
  J list = J::array();
  for (int i = 0; i < 100; ++i) list.push_back(issue<J>(i));
  J doc;
  doc["issues"] = list;
  doc["total"] = 100;
  return doc;
}

void BM_ToJSON_Indented_Generic(benchmark::State& state) {
  json doc = page<json>();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = kelm::ToJSON(doc, 2);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ToJSON_Indented_Generic);

void BM_ToJSON_Compact_Records(benchmark::State& state) {
  ordered_json doc = page<ordered_json>();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = kelm::ToJSON(doc);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ToJSON_Compact_Records);

// nlohmann's own dump on the same document, as a yardstick (its output is
// not Go's: no HTML escapes, different float forms).
void BM_NlohmannDump_Indented(benchmark::State& state) {
  json doc = page<json>();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = doc.dump(2);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_NlohmannDump_Indented);

}  // namespace
