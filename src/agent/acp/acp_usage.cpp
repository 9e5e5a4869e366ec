/*
 * Reads token counts out of raw JSON and reduces them to one set of counters. A parse looks each
 * counter up under several names, converts the literal to a non-negative 64-bit count, then
 * decides whether the input figure already contains the cache reads. One snapshot can fill
 * another's gaps, and the accumulator folds a series of them into maxima. The fields bits travel
 * through these steps because they tell a reported zero from an absent counter.
 */
#include "agent/acp/acp_usage.h"

#include <charconv>
#include <cmath>
#include <optional>

namespace kelm::agent {

namespace {

bool usageIsDigit(char c) { return c >= '0' && c <= '9'; }

// A JSON number literal: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJSONNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size() || !usageIsDigit(s[i])) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < s.size() && usageIsDigit(s[i])) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !usageIsDigit(s[i])) return false;
    while (i < s.size() && usageIsDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !usageIsDigit(s[i])) return false;
    while (i < s.size() && usageIsDigit(s[i])) ++i;
  }
  return i == s.size();
}

// A base-10 signed 64-bit integer with an optional sign, nothing else.
std::optional<int64_t> parseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t mag = 0;
  for (char c : s) {
    if (!usageIsDigit(c)) return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Rearranged form of mag * 10 + d <= UINT64_MAX, tested before the multiplication because
    // unsigned arithmetic would wrap silently. The tighter signed limit is applied after the loop.
    if (mag > (UINT64_MAX - d) / 10) return std::nullopt;
    mag = mag * 10 + d;
  }
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (mag > limit) return std::nullopt;
  if (neg) return mag == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(mag);
  return static_cast<int64_t>(mag);
}

// A count from a valid JSON number literal: the integer when it is one,
// else the number truncated toward zero. Negative numbers and numbers
// outside the 64-bit range give none.
std::optional<int64_t> countFromNumber(std::string_view lit) {
  // Plain integers take this exact path, since a double holds only 53 bits of precision. A
  // negative integer falls through and is rejected by the sign test below.
  if (auto i = parseInt64(lit); i && *i >= 0) return i;
  double f = 0;
  auto [ptr, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), f);
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is no count.
    size_t e = lit.find_first_of("eE");
    // from_chars reports both directions with the same error, so the exponent's sign decides:
    // 1e-400 gives 0, 1e400 gives none.
    bool underflow = e != std::string_view::npos && e + 1 < lit.size() && lit[e + 1] == '-';
    return underflow ? std::optional<int64_t>(0) : std::nullopt;
  }
  if (ec != std::errc() || ptr != lit.data() + lit.size()) return std::nullopt;
  if (std::signbit(f) && f != 0) return std::nullopt;
  // 0x1p63 is the first double beyond INT64_MAX, and casting it or anything larger to int64_t is
  // undefined. The literal 9223372036854775808 fails parseInt64 and stops here.
  if (!(f < 0x1p63)) return std::nullopt;
  return static_cast<int64_t>(f);
}

std::optional<int64_t> countFromRaw(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  if (raw.front() != '"') {
    if (isJSONNumber(raw)) return countFromNumber(raw);
    return std::nullopt;
  }
  auto v = nlohmann::json::parse(raw, nullptr, false);
  if (!v.is_string()) return std::nullopt;
  const std::string& text = v.get_ref<const std::string&>();
  // A string that holds a number is read as that number …
  if (isJSONNumber(text)) {
    if (auto n = countFromNumber(text)) return n;
  }
  // … otherwise as a decimal integer with blanks around it.
  if (auto i = parseInt64(TrimSpace(text)); i && *i >= 0) return i;
  return std::nullopt;
}

bool addOverflows(int64_t a, int64_t b, int64_t& sum) { return __builtin_add_overflow(a, b, &sum); }

}  // namespace

std::pair<int64_t, bool> acpUsageInt64(const acpRawMembers& obj, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    auto it = obj.find(name);
    if (it == obj.end()) continue;
    // A value that is not a count does not end the search: inputTokens of -5 followed by
    // input_tokens of 7 yields 7.
    if (auto n = countFromRaw(it->second)) return {*n, true};
  }
  return {0, false};
}

// Starts over from rawInputTokens, so a second call never subtracts the cache reads twice. With
// input 1200, output 300, cache reads 1000 and total 1500, 1200 + 300 matches the total and
// InputTokens becomes 200. If one of the three counters was not reported, or the total differs,
// the raw input stands.
void acpUsageSnapshot::normalizeInput() {
  InputTokens = rawInputTokens;
  inputNormalized = false;
  constexpr acpUsageFields needed = acpUsageInput | acpUsageOutput | acpUsageCacheRead;
  if ((fields & needed) != needed) return;
  if (totalTokens <= 0 || CacheReadTokens <= 0 || rawInputTokens < CacheReadTokens) return;
  int64_t sum = 0;
  if (addOverflows(rawInputTokens, OutputTokens, sum) || totalTokens != sum) return;
  // The total only adds up when the input already included the cache reads.
  InputTokens = rawInputTokens - CacheReadTokens;
  inputNormalized = true;
}

acpUsageSnapshot acpUsageSnapshot::withFallback(const acpUsageSnapshot& fb) const {
  acpUsageSnapshot out = *this;
  bool inputFromFallback = false;
  if ((fb.fields & acpUsageInput) && (!(fields & acpUsageInput) || rawInputTokens == 0)) {
    out.InputTokens = fb.InputTokens;
    out.rawInputTokens = fb.rawInputTokens;
    out.inputNormalized = fb.inputNormalized;
    inputFromFallback = true;
  }
  auto fill = [&](acpUsageFields bit, int64_t TokenUsage::*member) {
    // Tests the primary's own value, not the one in out. A reported zero counts as a gap, so a
    // fallback value replaces it.
    if ((fb.fields & bit) && (!(fields & bit) || this->*member == 0)) out.*member = fb.*member;
  };
  fill(acpUsageOutput, &TokenUsage::OutputTokens);
  fill(acpUsageCacheRead, &TokenUsage::CacheReadTokens);
  fill(acpUsageCacheWrite, &TokenUsage::CacheWriteTokens);
  if ((fb.fields & acpUsageCost) && (!(fields & acpUsageCost) || CostUSDTicks < fb.CostUSDTicks)) {
    out.CostUSDTicks = fb.CostUSDTicks;
  }
  out.fields = fields | fb.fields;
  // Input taken from a normalised fallback needs the total it was checked against: raw input 1200
  // with output 300 matches the fallback's 1500 but not a primary total of 999.
  if (inputFromFallback && fb.inputNormalized) {
    out.totalTokens = fb.totalTokens;
    out.hasTotalTokens = fb.hasTotalTokens;
  } else if (!hasTotalTokens && fb.hasTotalTokens) {
    out.totalTokens = fb.totalTokens;
    out.hasTotalTokens = true;
  }
  // Recomputes InputTokens and inputNormalized from the combined counters, so the values copied
  // from the fallback above are provisional.
  out.normalizeInput();
  return out;
}

void acpUsageAccumulator::merge(const acpUsageSnapshot& s) {
  if (s.fields & acpUsageInput) {
    if (s.inputNormalized) {
      // Input and total are replaced as a pair, ranked by total first and input second, so
      // normalizedInput belongs to the report that gave normalizedTotal.
      if (!hasNormalized || s.totalTokens > normalizedTotal ||
          (s.totalTokens == normalizedTotal && s.InputTokens > normalizedInput)) {
        normalizedInput = s.InputTokens;
        normalizedTotal = s.totalTokens;
        hasNormalized = true;
      }
    } else if (!hasAmbiguousInput || s.InputTokens > ambiguousInput) {
      ambiguousInput = s.InputTokens;
      hasAmbiguousInput = true;
    }
  }
  auto keepMax = [&](acpUsageFields bit, int64_t TokenUsage::*member) {
    if ((s.fields & bit) && (!(fields & bit) || this->*member < s.*member)) this->*member = s.*member;
  };
  keepMax(acpUsageOutput, &TokenUsage::OutputTokens);
  keepMax(acpUsageCacheRead, &TokenUsage::CacheReadTokens);
  keepMax(acpUsageCacheWrite, &TokenUsage::CacheWriteTokens);
  keepMax(acpUsageCost, &TokenUsage::CostUSDTicks);
  fields |= s.fields;

  // Chosen afresh on every merge, after OutputTokens has reached its new maximum. With a
  // normalised input of 200, a total of 1500 and an output of 300, an ambiguous 1200 fits and
  // gives 200, while 5000 makes 5300 and stands as it is.
  if (hasNormalized && hasAmbiguousInput) {
    // An ambiguous count that, with the output, does not exceed the
    // normalised total evidently included the cache reads.
    int64_t bound = 0;
    bool fits = !addOverflows(ambiguousInput, OutputTokens, bound) && normalizedTotal >= bound;
    InputTokens = fits ? normalizedInput : ambiguousInput;
  } else if (hasNormalized) {
    InputTokens = normalizedInput;
  } else if (hasAmbiguousInput) {
    InputTokens = ambiguousInput;
  }
}

acpUsageSnapshot parseACPTokenUsageSnapshot(std::string_view raw) {
  acpUsageSnapshot s;
  auto obj = acpDecodeObject(raw);
  if (!obj) return s;
  // Leaves dst and the bit untouched when no name holds a count, so a missing counter stays 0 with
  // its bit clear.
  auto read = [&](acpUsageFields bit, int64_t& dst, std::initializer_list<std::string_view> names) {
    auto [v, ok] = acpUsageInt64(*obj, names);
    if (!ok) return;
    dst = v;
    s.fields |= bit;
  };
  read(acpUsageInput, s.rawInputTokens, {"inputTokens", "input_tokens"});
  read(acpUsageOutput, s.OutputTokens, {"outputTokens", "output_tokens"});
  read(acpUsageCacheRead, s.CacheReadTokens,
       {"cachedReadTokens", "cacheReadTokens", "cached_input_tokens", "cache_read_tokens", "cache_read_input_tokens"});
  read(acpUsageCacheWrite, s.CacheWriteTokens,
       {"cachedWriteTokens", "cacheWriteTokens", "cache_write_tokens", "cache_creation_input_tokens"});
  read(acpUsageCost, s.CostUSDTicks, {"costUsdTicks", "cost_usd_ticks"});
  if (auto [total, ok] = acpUsageInt64(*obj, {"totalTokens", "total_tokens"}); ok) {
    s.totalTokens = total;
    s.hasTotalTokens = true;
  }
  // Has to come last, since it compares the input, output, cache reads and total read above.
  s.normalizeInput();
  return s;
}

acpUsageSnapshot parseACPTokenUsageSnapshotFromMeta(std::string_view raw) {
  auto obj = acpDecodeObject(raw);
  if (!obj) return {};
  acpUsageSnapshot primary;
  if (std::string_view usage = acpRawMember(*obj, "usage"); !acpRawIsEmpty(usage)) {
    primary = parseACPTokenUsageSnapshot(usage);
  }
  // The same text is parsed again as a plain usage object, so its top-level counters fill what the
  // nested one lacks.
  return primary.withFallback(parseACPTokenUsageSnapshot(raw));
}

bool acpUsagePresent(const TokenUsage& u) {
  return u.InputTokens > 0 || u.OutputTokens > 0 || u.CacheReadTokens > 0 || u.CacheWriteTokens > 0 ||
         u.CostUSDTicks > 0;
}

std::map<std::string, TokenUsage> acpUsageByModel(const std::string& model, const TokenUsage& u) {
  if (!acpUsagePresent(u)) return {};
  return {{model.empty() ? std::string("unknown") : model, u}};
}

}  // namespace kelm::agent
