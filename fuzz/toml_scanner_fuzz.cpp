// The TOML byte-range scanner that locates the expressions of a user's
// agent configuration files (codex config.toml and the like) so they can
// be edited by splicing. Invariants: every range lies inside the text, the
// expressions come in order without overlapping, each key part lies inside
// its expression, and a header's range starts at "[" and ends at "]".

#include "daemon/execenv/toml/toml_scanner.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelm::daemon::execenv;
  std::string_view text = kelm::fuzz::AsText(data, size);
  auto exprs = scanTOMLExpressions(text);
  if (!exprs) return 0;
  const int64_t n = static_cast<int64_t>(size);
  int64_t previousEnd = 0;
  for (const auto& e : *exprs) {
    FUZZ_CHECK(0 <= e.range.start && e.range.start < e.range.end && e.range.end <= n);
    FUZZ_CHECK(e.range.start >= previousEnd);
    previousEnd = e.range.end;
    FUZZ_CHECK(!e.key.empty());
    for (const auto& part : e.key) {
      FUZZ_CHECK(e.range.start <= part.range.start && part.range.start < part.range.end &&
                 part.range.end <= e.range.end);
    }
    if (e.kind != TOMLExpressionKind::kKeyValue) {
      FUZZ_CHECK(text[e.range.start] == '[' && text[e.range.end - 1] == ']');
    }
    FUZZ_CHECK(tomlNodeKeys(e).size() == e.key.size());
  }
  return 0;
}
