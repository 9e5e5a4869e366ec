/*
 * Runs the usage parsers, fallback merging, accumulator and per-model map, largely over tables of
 * small JSON reports. Snapshots are compared through one shared helper that checks each field,
 * while accumulator results are compared as plain TokenUsage. The fallback and accumulator tests
 * build their inputs with the real parser rather than by hand, so a parsing error can show up
 * there too.
 */
#include "agent/acp/acp_usage.h"

#include <gtest/gtest.h>

#include "agent/acp/acp_updates.h"

namespace kelm::agent {
namespace acp_usage_test {
namespace {

TEST(ACPUsageInt64Test, ReadsTheFirstCandidateThatHoldsACount) {
  struct Case {
    std::string json;
    // The second half tells a real count of 0 from no count at all, where the first half is also
    // 0.
    std::pair<int64_t, bool> want;
  };
  // 1.9e2 fails the integer parse and becomes the double 190. The string +42 is no JSON number but
  // passes as a decimal integer, and 4.5 between blanks fails both forms. 9223372036854775808 is
  // one past INT64_MAX, so b supplies the 3.
  const Case cases[] = {
      {R"({"a": 12})", {12, true}},
      {R"({"a": "42"})", {42, true}},
      {R"({"a": " 42 "})", {42, true}},     // blanks only in the string form
      {R"({"a": "+42"})", {42, true}},      // a signed decimal integer
      {R"({"a": 1.9e2})", {190, true}},     // fractions and exponents truncate
      {R"({"a": 7.99})", {7, true}},
      {R"({"a": "2.5e1"})", {25, true}},    // a string holding a number
      {R"({"a": 0})", {0, true}},
      {R"({"a": -5, "b": 7})", {7, true}},  // a negative count gives way to the next name
      {R"({"a": "-5", "b": 8})", {8, true}},
      {R"({"a": " -5 "})", {0, false}},
      {R"({"a": "abc"})", {0, false}},
      {R"({"a": " 4.5 "})", {0, false}},   // blanks around a fraction: neither form
      {R"({"a": true, "b": null})", {0, false}},
      {R"({"a": {"n": 1}, "b": [1]})", {0, false}},
      {R"({"a": 9223372036854775807})", {INT64_MAX, true}},
      {R"({"a": 9223372036854775808, "b": 3})", {3, true}},  // beyond the 64-bit range
      {R"({"a": 1e30, "b": 4})", {4, true}},
      {R"({"a": 1e-400})", {0, true}},
      {R"({"b": 5, "a": 6})", {6, true}},  // candidate order, not member order
      {R"({})", {0, false}},
  };
  for (const auto& c : cases) {
    auto obj = acpDecodeObject(c.json);
    // Asserts instead of expecting, because the next line dereferences obj.
    ASSERT_TRUE(obj) << c.json;
    EXPECT_EQ(acpUsageInt64(*obj, {"a", "b"}), c.want) << c.json;
  }
}

// Expected values of one snapshot, filled by position in the tables, so the member order here must
// match them. A case written as {} expects zeros and false throughout, which is the empty
// snapshot.
struct SnapshotWant {
  // input is the figure after normalisation and rawInput the one as reported; they differ when
  // cache reads were taken out.
  int64_t input, rawInput, output, cacheRead, cacheWrite, cost, total;
  bool hasTotal, normalized;
  acpUsageFields fields;
};

// Uses EXPECT so that one run lists every differing field; label names the failing case, since all
// cases share these lines.
void expectSnapshot(const acpUsageSnapshot& s, const SnapshotWant& w, const std::string& label) {
  EXPECT_EQ(s.InputTokens, w.input) << label;
  EXPECT_EQ(s.rawInputTokens, w.rawInput) << label;
  EXPECT_EQ(s.OutputTokens, w.output) << label;
  EXPECT_EQ(s.CacheReadTokens, w.cacheRead) << label;
  EXPECT_EQ(s.CacheWriteTokens, w.cacheWrite) << label;
  EXPECT_EQ(s.CostUSDTicks, w.cost) << label;
  EXPECT_EQ(s.totalTokens, w.total) << label;
  EXPECT_EQ(s.hasTotalTokens, w.hasTotal) << label;
  EXPECT_EQ(s.inputNormalized, w.normalized) << label;
  EXPECT_EQ(s.fields, w.fields) << label;
}

// The three counters normalizeInput requires before it will subtract anything: 1 + 2 + 4 = 7.
constexpr acpUsageFields kInOutCache = acpUsageInput | acpUsageOutput | acpUsageCacheRead;

TEST(ParseACPTokenUsageSnapshotTest, ReadsSpellingsAndTakesCacheReadsOutOfInputThatIncludesThem) {
  struct Case {
    std::string json;
    SnapshotWant want;
  };
  // The first row checks 1200 + 300 = 1500 and so expects 1200 - 1000 = 200. The 800 row also
  // matches its total of 1100, but subtracting 1000 would go negative, so the raw input stays. In
  // the snake-case row 10 + 20 = 30 gives 10 - 3 = 7, and 31 is all five bits. Where two spellings
  // both hold counts, the one listed first in the parser wins: 1 over 2 for cache reads, 5 over 6
  // for cache writes.
  const Case cases[] = {
      // The total adds up only with the cache reads inside the input.
      {R"({"inputTokens": 1200, "outputTokens": 300, "cacheReadTokens": 1000, "totalTokens": 1500})",
       {200, 1200, 300, 1000, 0, 0, 1500, true, true, kInOutCache}},
      {R"({"inputTokens": 1200, "outputTokens": 300, "cacheReadTokens": 1000})",
       {1200, 1200, 300, 1000, 0, 0, 0, false, false, kInOutCache}},
      // Raw input below the cache read: the input did not include them.
      {R"({"cacheReadTokens": 1000, "inputTokens": 800, "outputTokens": 300, "totalTokens": 1100})",
       {800, 800, 300, 1000, 0, 0, 1100, true, false, kInOutCache}},
      // A total that does not add up.
      {R"({"inputTokens": 1200, "outputTokens": 300, "cacheReadTokens": 1000, "totalTokens": 2500})",
       {1200, 1200, 300, 1000, 0, 0, 2500, true, false, kInOutCache}},
      // No output reported: never normalised, even when the sum would fit.
      {R"({"inputTokens": 1200, "cacheReadTokens": 1000, "totalTokens": 1200})",
       {1200, 1200, 0, 1000, 0, 0, 1200, true, false, acpUsageInput | acpUsageCacheRead}},
      // Snake-case names, every counter.
      {R"({"input_tokens": 10, "output_tokens": 20, "cache_read_input_tokens": 3,
           "cache_creation_input_tokens": 4, "cost_usd_ticks": 55, "total_tokens": 30})",
       {7, 10, 20, 3, 4, 55, 30, true, true, 31}},
      {R"({"cachedReadTokens": 1, "cacheReadTokens": 2, "cachedWriteTokens": 5, "cacheWriteTokens": 6,
           "costUsdTicks": "17"})",
       {0, 0, 0, 1, 5, 17, 0, false, false, acpUsageCacheRead | acpUsageCacheWrite | acpUsageCost}},
      {R"({"cached_input_tokens": 9, "cache_write_tokens": 8})",
       {0, 0, 0, 9, 8, 0, 0, false, false, acpUsageCacheRead | acpUsageCacheWrite}},
      {R"({"inputTokens": -5, "input_tokens": 7})", {7, 7, 0, 0, 0, 0, 0, false, false, acpUsageInput}},
      {R"({"input_tokens": "42"})", {42, 42, 0, 0, 0, 0, 0, false, false, acpUsageInput}},
      {R"({"inputTokens": "abc"})", {0, 0, 0, 0, 0, 0, 0, false, false, 0}},
      {R"({"inputTokens": 0})", {0, 0, 0, 0, 0, 0, 0, false, false, acpUsageInput}},
      {"", {}},
      {"null", {}},
      {"[1, 2]", {}},
      {R"({"inputTokens": 5)", {}},
      {R"("inputTokens")", {}},
  };
  for (const auto& c : cases) expectSnapshot(parseACPTokenUsageSnapshot(c.json), c.want, c.json);
}

TEST(ACPUsageSnapshotTest, FallbackFillsGapsAndZeros) {
  struct Case {
    std::string name, primary, fallback;
    SnapshotWant want;
  };
  // A total has no bit in fields, so the row with totals alone expects 0 there. In the last row
  // neither report normalises by itself: the primary lacks output and cache reads, the fallback
  // lacks input, and together they give 1200 + 300 = 1500. Cost differs from the other counters by
  // taking the larger value, 5 over 3 but 9 over 5.
  const Case cases[] = {
      {"zero output replaced", R"({"outputTokens": 0})", R"({"outputTokens": 50})",
       {0, 0, 50, 0, 0, 0, 0, false, false, acpUsageOutput}},
      {"larger cost wins", R"({"costUsdTicks": 3})", R"({"costUsdTicks": 5})",
       {0, 0, 0, 0, 0, 5, 0, false, false, acpUsageCost}},
      {"smaller fallback cost loses", R"({"costUsdTicks": 9})", R"({"costUsdTicks": 5})",
       {0, 0, 0, 0, 0, 9, 0, false, false, acpUsageCost}},
      {"non-zero primary kept", R"({"outputTokens": 7, "cacheWriteTokens": 2})",
       R"({"outputTokens": 50, "cacheWriteTokens": 9, "cacheReadTokens": 4})",
       {0, 0, 7, 4, 2, 0, 0, false, false, acpUsageOutput | acpUsageCacheWrite | acpUsageCacheRead}},
      {"primary total kept", R"({"totalTokens": 10})", R"({"totalTokens": 20})",
       {0, 0, 0, 0, 0, 0, 10, true, false, 0}},
      {"missing total taken", R"({"outputTokens": 1})", R"({"totalTokens": 20})",
       {0, 0, 1, 0, 0, 0, 20, true, false, acpUsageOutput}},
      // Input from a normalised fallback brings the fallback's total along,
      // so the result normalises the same way.
      {"normalised input carries its total",
       R"({"outputTokens": 300, "cacheReadTokens": 1000, "totalTokens": 999})",
       R"({"inputTokens": 1200, "outputTokens": 300, "cacheReadTokens": 1000, "totalTokens": 1500})",
       {200, 1200, 300, 1000, 0, 0, 1500, true, true, kInOutCache}},
      {"zero input replaced", R"({"inputTokens": 0, "outputTokens": 3})", R"({"inputTokens": 40})",
       {40, 40, 3, 0, 0, 0, 0, false, false, acpUsageInput | acpUsageOutput}},
      // Gaps filled from the fallback can make the combination normalise.
      {"normalised after combining", R"({"inputTokens": 1200, "totalTokens": 1500})",
       R"({"outputTokens": 300, "cacheReadTokens": 1000})",
       {200, 1200, 300, 1000, 0, 0, 1500, true, true, kInOutCache}},
  };
  for (const auto& c : cases) {
    // Each side is parsed on its own first, so the fallback may arrive already normalised.
    acpUsageSnapshot got =
        parseACPTokenUsageSnapshot(c.primary).withFallback(parseACPTokenUsageSnapshot(c.fallback));
    expectSnapshot(got, c.want, c.name);
  }
}

TEST(ACPUsageSnapshotTest, MetaUsageIsFilledFromTheMetaObjectsOwnCounters) {
  struct Case {
    std::string meta;
    SnapshotWant want;
  };
  // The first row fills a nested zero output with 50 and lifts the cost from 3 to 5. A null usage
  // leaves only the top-level 8, whereas a nested 6 stands against a top-level 8 because it is
  // present and non-zero.
  const Case cases[] = {
      {R"({"usage": {"outputTokens": 0, "costUsdTicks": 3}, "outputTokens": 50, "costUsdTicks": 5})",
       {0, 0, 50, 0, 0, 5, 0, false, false, acpUsageOutput | acpUsageCost}},
      {R"({"usage": null, "input_tokens": 8})", {8, 8, 0, 0, 0, 0, 0, false, false, acpUsageInput}},
      {R"({"inputTokens": 8, "usage": {"inputTokens": 6}})", {6, 6, 0, 0, 0, 0, 0, false, false, acpUsageInput}},
      {"", {}},
      {"null", {}},
      {"[]", {}},
  };
  for (const auto& c : cases) expectSnapshot(parseACPTokenUsageSnapshotFromMeta(c.meta), c.want, c.meta);
}

TEST(ACPUsageAccumulatorTest, KeepsTheLargestOfRepeatedAndCumulativeReports) {
  struct Case {
    std::string name;
    std::vector<std::string> reports;
    TokenUsage want;
  };
  // Normalises to an input of 200 with a total of 1500. Cases place it before or after other
  // reports to show that order does not change the outcome.
  const std::string normalised =
      R"({"inputTokens": 1200, "outputTokens": 300, "cacheReadTokens": 1000, "totalTokens": 1500})";
  // The 2200 report also normalises to 200, yet its total of 2600 beats 1500. The 1100 report
  // normalises to 100 with the same total of 1500, so 200 wins the tie in either order, while the
  // output maximum of 400 comes from the losing report.
  const Case cases[] = {
      {"larger output kept", {R"({"outputTokens": 100})", R"({"outputTokens": 80})"}, {0, 100, 0, 0, 0}},
      {"running totals", {R"({"inputTokens": 10, "costUsdTicks": 4})", R"({"inputTokens": 30, "costUsdTicks": 9})"},
       {30, 0, 0, 0, 9}},
      {"normalised, then an ambiguous count that included the cache reads",
       {normalised, R"({"inputTokens": 1200, "outputTokens": 300})"}, {200, 300, 1000, 0, 0}},
      {"an ambiguous count beyond the normalised total wins",
       {normalised, R"({"inputTokens": 1200, "outputTokens": 300})", R"({"inputTokens": 5000})"},
       {5000, 300, 1000, 0, 0}},
      {"ambiguous first", {R"({"inputTokens": 1200, "outputTokens": 300})", normalised}, {200, 300, 1000, 0, 0}},
      {"a larger normalised total replaces the pair",
       {normalised, R"({"inputTokens": 2200, "outputTokens": 400, "cacheReadTokens": 2000, "totalTokens": 2600})"},
       {200, 400, 2000, 0, 0}},
      {"an equal total with more input replaces the pair",
       {R"({"inputTokens": 1100, "outputTokens": 400, "cacheReadTokens": 1000, "totalTokens": 1500})", normalised},
       {200, 400, 1000, 0, 0}},
      {"an equal total with less input keeps the pair",
       {normalised, R"({"inputTokens": 1100, "outputTokens": 400, "cacheReadTokens": 1000, "totalTokens": 1500})"},
       {200, 400, 1000, 0, 0}},
      {"a report without input leaves it", {R"({"inputTokens": 12})", R"({"outputTokens": 3})"}, {12, 3, 0, 0, 0}},
      {"zero is a value", {R"({"cacheWriteTokens": 0})"}, {0, 0, 0, 0, 0}},
      {"empty reports", {"", "null"}, {}},
  };
  for (const auto& c : cases) {
    // A fresh one per case, since maxima would otherwise carry over into the next.
    acpUsageAccumulator acc;
    for (const auto& r : c.reports) acc.merge(parseACPTokenUsageSnapshot(r));
    // The cast limits the comparison to the five counters; the accumulator's bookkeeping members
    // are not checked here.
    EXPECT_EQ(static_cast<const TokenUsage&>(acc), c.want) << c.name;
  }
}

TEST(ACPUsageAccumulatorTest, RecordsWhichCountersWereSeen) {
  acpUsageAccumulator acc;
  // An explicit zero still sets the output bit, although the counter stays 0.
  acc.merge(parseACPTokenUsageSnapshot(R"({"outputTokens": 0})"));
  acc.merge(parseACPTokenUsageSnapshot(R"({"costUsdTicks": 2})"));
  EXPECT_EQ(acc.fields, acpUsageOutput | acpUsageCost);
}

TEST(ACPUsageByModelTest, NamesTheModelOrUnknownAndOmitsEmptyUsage) {
  TokenUsage some{.OutputTokens = 5};
  EXPECT_EQ(acpUsageByModel("gpt-x", some), (std::map<std::string, TokenUsage>{{"gpt-x", some}}));
  EXPECT_EQ(acpUsageByModel("", some), (std::map<std::string, TokenUsage>{{"unknown", some}}));
  EXPECT_TRUE(acpUsageByModel("gpt-x", TokenUsage{}).empty());
  // One counter above zero at a time, so dropping one of them from the test in acpUsagePresent
  // would fail here; output is covered by the calls above.
  for (TokenUsage u : {TokenUsage{.InputTokens = 1}, TokenUsage{.CacheReadTokens = 1},
                       TokenUsage{.CacheWriteTokens = 1}, TokenUsage{.CostUSDTicks = 1}}) {
    EXPECT_TRUE(acpUsagePresent(u));
  }
}

}  // namespace
}  // namespace acp_usage_test
}  // namespace kelm::agent
