#pragma once
// Text forms the service and its tools exchange, written exactly as Go writes
// them: %q quoting, durations ("1m30s"), RFC 3339 times, URL escaping and the
// two float layouts (%v and JSON). Output must match byte for byte, because
// users, scripts and the server compare these texts.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelm {

// ---- quoting ----

// strconv.Quote / %q: a double-quoted Go string literal. Printable runes stay
// as they are; \a \b \f \n \r \t \v, \\ and \" use their short escapes; other
// control bytes become \xNN, other non-printable runes \uNNNN or \UNNNNNNNN,
// and every byte of invalid UTF-8 \xNN.
std::string Quote(std::string_view s);

// ---- durations (std::chrono::nanoseconds, like Go's int64 Duration) ----

// Duration.String: "1h2m3.5s", "1m30s", "2h0m0s", "500ms", "1.5µs", "7ns",
// "0s", "-1m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// time.ParseDuration: a possibly signed sequence of decimal numbers, each
// with an optional fraction and a unit ("ns", "us", "µs", "ms", "s", "m",
// "h"), such as "300ms", "-1.5h" or "2h45m". "0" alone is zero. Errors carry
// Go's texts: `time: invalid duration "x"`, `time: missing unit in duration
// "1"`, `time: unknown unit "d" in duration "1d"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// ParseDuration that also takes the unit "d" for 24 hours, for settings
// that count in days: "14d", "1.5d" (36h), "1d12h", as well as "90s".
Result<std::chrono::nanoseconds> ParseDurationWithDays(std::string_view s);

// ---- RFC 3339 times ----

using SysTime = std::chrono::system_clock::time_point;

// time.RFC3339: "2006-01-02T15:04:05Z07:00", whole seconds (the fraction is
// dropped, not rounded). An offset of zero is written "Z".
std::string FormatRFC3339(SysTime t, std::chrono::seconds utcOffset = std::chrono::seconds{0});

// time.RFC3339Nano: as FormatRFC3339 with up to nine fractional digits,
// trailing zeros (and a bare dot) removed.
std::string FormatRFC3339Nano(SysTime t,
                              std::chrono::seconds utcOffset = std::chrono::seconds{0});

// "2006-01-02T15:04:05.000Z07:00": always three fractional digits, for logs.
std::string FormatRFC3339Millis(SysTime t,
                                std::chrono::seconds utcOffset = std::chrono::seconds{0});

// The local time zone's offset from UTC at t.
std::chrono::seconds LocalUTCOffset(SysTime t);

// Parses "2006-01-02T15:04:05Z07:00" with an optional fraction of any
// length after the seconds (Go accepts it with either layout). The offset
// found in the text is stored in *utcOffset when given. Errors read like
// Go's: `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x"
// as "2006"`.
Result<SysTime> ParseRFC3339(std::string_view s, std::chrono::seconds* utcOffset = nullptr);

// http.ParseTime: a date in one of the three forms HTTP allows, tried in
// this order: the fixed-length IMF form "Mon, 02 Jan 2006 15:04:05 GMT", the
// obsolete RFC 850 form "Monday, 02-Jan-06 15:04:05 MST" (two-digit years
// from 69 are 19xx) and the asctime form "Mon Jan _2 15:04:05 2006". Day and
// month names match without regard to letter case and the weekday is not
// checked against the date, as Go's parser does. A zone abbreviation of the
// RFC 850 form (three to five capitals, "GMT" with an hour offset) reads as
// UTC, which is what Go makes of a zone it does not know. Nothing when the
// text fits none of the forms or names an impossible date or time.
std::optional<SysTime> ParseHTTPDate(std::string_view s);

// ---- URLs ----

// url.QueryEscape: everything but ASCII letters, digits and "-_.~" as %XX,
// space as "+".
std::string QueryEscape(std::string_view s);

// url.PathEscape: escapes s to sit safely inside one path segment ("/", "?",
// ";", "," and the rest are escaped, space as %20).
std::string PathEscape(std::string_view s);

// url.QueryUnescape / url.PathUnescape: `invalid URL escape "%zz"` on a bad
// escape. QueryUnescape turns "+" into a space, PathUnescape keeps it.
Result<std::string> QueryUnescape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

// url.Values: one key, several values in order.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// url.Values.Encode: "a=1&b=2&b=3" with keys in ascending order, values in
// their given order, both query-escaped.
std::string EncodeQuery(const QueryValues& values);

// ---- floats ----

// strconv.FormatFloat(v, 'g', -1, 64), which is also what %v prints: the
// shortest digits that read back to v, in exponent form ("1e+06",
// "1.5e-07", at least two exponent digits) when the decimal exponent is
// below -4 or at least 6 (Go's fixed threshold for shortest output),
// otherwise plain ("21", "0.0001", "123456"). NaN, +Inf, -Inf as Go writes
// them.
std::string FormatFloatG(double v);

// encoding/json's number form: shortest digits, plain unless |v| < 1e-6 or
// |v| >= 1e21, exponent without a leading zero ("1e-7", "1e+21"),
// 1000000 as "1000000". Non-finite values have no JSON form: the result is
// then "NaN", "+Inf" or "-Inf" and the JSON writer reports the value.
std::string FormatFloatJSON(double v);

// strconv.FormatFloat(v, 'f', -1, 64): the shortest digits that read back to
// v, always in plain notation ("1e+300" as a 1 and 300 zeros, 1e-7 as
// "0.0000001"). Non-finite values as FormatFloatG writes them.
std::string FormatFloatPlain(double v);

// strconv.ParseFloat(s, 64): an optional sign; decimal digits with an
// optional point and exponent, "_" between digits only with a base prefix,
// hexadecimal with a "p" exponent ("0x1p-2"), and "inf", "infinity", "nan" in
// any letter case. Texts JSON refuses ("+1", ".5", "5.", "Inf") are accepted.
// Fails with Go's texts: `strconv.ParseFloat: parsing "x": invalid syntax`,
// or `... value out of range` for a magnitude beyond the double range.
Result<double> ParseFloat64(std::string_view s);

// strconv.ParseInt(s, 0, 64): an optional sign, then a "0x", "0o", "0b" or
// leading "0" (octal) prefix picks the base. Syntax or Range tells why the
// text was refused.
enum class IntParseError { None, Syntax, Range };
struct ParsedInt {
  int64_t value = 0;
  IntParseError err = IntParseError::None;
};
ParsedInt ParseIntBase0(std::string_view s);

// strconv.Atoi for 64-bit ints: an optional sign and decimal digits only
// ("+7" reads, "7.0" and " 7" do not). Errors carry Go's texts:
// `strconv.Atoi: parsing "7.0": invalid syntax`, `… value out of range`.
Result<int64_t> Atoi(std::string_view s);

}  // namespace kelm
