#include "daemon/env_settings.h"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/gofmt.h"
#include "base/strings.h"
#include "daemon/fixed_tables.h"
#include "platform/env.h"

namespace kelm::daemon {

namespace {

std::string trimmedEnv(const char* name) {
  return std::string(TrimSpace(platform::Getenv(name)));
}

// strconv.ParseFloat's refusal of a digit run too large for a double.
Result<double> parseDayNumber(std::string_view num) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && std::isinf(v))) {
    return Fail(Errorf("strconv.ParseFloat: parsing {}: value out of range", Quote(num)));
  }
  if (ec != std::errc() || ptr != num.data() + num.size()) {
    return Fail(Errorf("strconv.ParseFloat: parsing {}: invalid syntax", Quote(num)));
  }
  return v;
}

// The shortest decimal text that reads back to v, never with an exponent
// (the duration parser takes no exponent).
std::string plainShortest(double v) {
  char buf[512];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return FormatFloatG(v);
  return std::string(buf, ptr);
}

}  // namespace

std::string envOrDefault(const char* name, std::string_view fallback) {
  std::string v = trimmedEnv(name);
  return v.empty() ? std::string(fallback) : v;
}

bool envUnset(const char* name) { return trimmedEnv(name).empty(); }

Result<Duration> parseFlexDuration(std::string_view text) {
  // A plain textual substitution, matches anywhere in the text, left to
  // right and not overlapping, so the result is what a person reading the
  // rule would predict ("2days" becomes "48hays" and fails).
  std::string out;
  re2::StringPiece input(text.data(), text.size());
  const RE2& re = dayDurationPattern();
  size_t pos = 0;
  re2::StringPiece match[2];
  while (pos <= text.size() &&
         re.Match(input, pos, text.size(), RE2::UNANCHORED, match, 2)) {
    size_t start = static_cast<size_t>(match[0].data() - text.data());
    out.append(text.substr(pos, start - pos));
    auto v = parseDayNumber(std::string_view(match[1].data(), match[1].size()));
    if (!v) return Fail(v.error());
    out += plainShortest(*v * 24);
    out.push_back('h');
    pos = start + match[0].size();
  }
  out.append(text.substr(std::min(pos, text.size())));
  return ParseDuration(out);
}

Result<Duration> durationFromEnv(const char* name, Duration fallback) {
  std::string v = trimmedEnv(name);
  if (v.empty()) return fallback;
  auto d = parseFlexDuration(v);
  if (!d) return Fail(WrapWithText(d.error(), fmt::format("{}: invalid duration {}: {}", name, Quote(v),
                                                          d.error().Message())));
  return *d;
}

bool boolFromEnv(const char* name, bool fallback) {
  std::string v = trimmedEnv(name);
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  return fallback;
}

Result<int64_t> intFromEnv(const char* name, int64_t fallback) {
  std::string v = trimmedEnv(name);
  if (v.empty()) return fallback;
  auto n = Atoi(v);
  if (!n) return Fail(WrapWithText(n.error(), fmt::format("{}: invalid integer {}: {}", name, Quote(v),
                                                          n.error().Message())));
  return *n;
}

}  // namespace kelm::daemon
