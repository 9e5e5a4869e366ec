#pragma once
// Token usage as ACP agents report it: counters under varying spellings and
// in varying places, numbers sometimes written as strings, input counts that
// sometimes include cache reads, and reports that repeat or run cumulatively.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "agent/acp/acp_json.h"
#include "agent/backend.h"

namespace kelm::agent {

// Which counters a report carried.
using acpUsageFields = uint8_t;
inline constexpr acpUsageFields acpUsageInput = 1;
inline constexpr acpUsageFields acpUsageOutput = 2;
inline constexpr acpUsageFields acpUsageCacheRead = 4;
inline constexpr acpUsageFields acpUsageCacheWrite = 8;
inline constexpr acpUsageFields acpUsageCost = 16;

// One parsed report. InputTokens is the raw input, or raw input minus cache
// reads when the report evidently counted them in (inputNormalized).
struct acpUsageSnapshot : TokenUsage {
  int64_t rawInputTokens = 0;
  acpUsageFields fields = 0;
  int64_t totalTokens = 0;
  bool hasTotalTokens = false;
  bool inputNormalized = false;

  void normalizeInput();
  acpUsageSnapshot withFallback(const acpUsageSnapshot& fallback) const;
  friend bool operator==(const acpUsageSnapshot&, const acpUsageSnapshot&) = default;
};

// The usage of one run. Agents send running totals and may repeat a report,
// so each counter keeps the largest value seen instead of a sum. Not locked:
// its owner guards it.
struct acpUsageAccumulator : TokenUsage {
  acpUsageFields fields = 0;
  int64_t ambiguousInput = 0;
  bool hasAmbiguousInput = false;
  int64_t normalizedInput = 0;
  int64_t normalizedTotal = 0;
  bool hasNormalized = false;

  void merge(const acpUsageSnapshot& s);
};

// The first candidate member that holds a non-negative count: a JSON number
// (fractions truncated), a string holding a JSON number, or a string holding
// a decimal integer with blanks around it. Counts beyond the signed 64-bit
// range are not counts.
std::pair<int64_t, bool> acpUsageInt64(const acpRawMembers& obj, std::initializer_list<std::string_view> names);

// A usage object; anything that is not a JSON object gives an empty snapshot.
acpUsageSnapshot parseACPTokenUsageSnapshot(std::string_view raw);
// A "_meta" object: its "usage" member, with gaps filled from the object's
// own top-level counters.
acpUsageSnapshot parseACPTokenUsageSnapshotFromMeta(std::string_view raw);

// Whether any of the five counters is above zero.
bool acpUsagePresent(const TokenUsage& u);
// The run's usage keyed by model ("unknown" when none is known), or an
// empty map when nothing was counted.
std::map<std::string, TokenUsage> acpUsageByModel(const std::string& model, const TokenUsage& u);

}  // namespace kelm::agent
