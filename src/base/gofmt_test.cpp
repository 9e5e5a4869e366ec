/*
 * Pins down the text forms with tables of literal inputs and expected outputs, so a change of one
 * byte in a result fails a test. A test walks its table in a loop and adds the input to the
 * failure message, because its rows share the same assertion lines. Parser results are checked for
 * success or failure inside the loops before the value or the error text is read. Durations, RFC
 * 3339 times, URL escapes and floats are also written and read back, which ties formatters and
 * parsers together. The tests share no mutable state, just the at() helper that builds expected
 * time points, so they can run in any order.
 */
#include "base/gofmt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace kelm {
namespace gofmt_test {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(GofmtTest, Quote) {
  struct Case {
    // These are std::string rather than const char* so that an input can hold a zero byte. The NUL
    // row passes an explicit length, since construction from a plain literal would stop at the
    // zero and give an empty string.
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"héllo wörld", "\"héllo wörld\""},
      {"日本語 😀", "\"日本語 😀\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD is printable
      {"\u0085", R"("\u0085")"},              // NEL: a C1 control
      {"\u00a0", R"("\u00a0")"},              // no-break space
      {"\u200b", R"("\u200b")"},
      {"\u2028", R"("\u2028")"},
      {"\ufeff", R"("\ufeff")"},
      {"\U000e0001", R"("\U000e0001")"},      // format character beyond the BMP
      {"\U0010ffff", R"("\U0010ffff")"},      // noncharacter
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                // truncated é
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\x85", R"("\x85")"},                  // lone continuation byte
  };
  for (const auto& c : cases) {
    // PrintToString escapes the input, so control bytes and broken UTF-8 stay readable in the
    // failure log.
    EXPECT_EQ(Quote(c.in), c.want) << testing::PrintToString(c.in);
  }
}

TEST(GofmtTest, FormatDuration) {
  struct Case {
    // Rows may use any coarser unit, since chrono converts integer durations to nanoseconds
    // implicitly and exactly.
    nanoseconds d;
    std::string want;
  };
  // Below one second a single unit with a fraction is used: 1100ns gives 1.1µs. From one second
  // up, the smaller units stay even when zero, so 2h gives 2h0m0s. The last row ends in 808 where
  // the maximum ends in 807: the minimum int64 has no positive counterpart, so its magnitude can't
  // be formed by a plain signed negation.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1µs"},
      {1500ns, "1.5µs"},
      {2200us, "2.2ms"},
      {500ms, "500ms"},
      {3300ms, "3.3s"},
      {90s, "1m30s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {2h, "2h0m0s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {-1min, "-1m0s"},
      {-1500ns, "-1.5µs"},
      {nanoseconds{std::numeric_limits<int64_t>::max()}, "2562047h47m16.854775807s"},
      {nanoseconds{std::numeric_limits<int64_t>::min()}, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
  }
}

TEST(GofmtTest, ParseDuration) {
  struct Case {
    std::string in;
    nanoseconds want;
  };
  // The long fractions fix the rounding. 0.3333333333333333333h is about 0.0000001ns short of 20
  // minutes, so exact arithmetic cut to whole nanoseconds would give 1199999999999 instead of
  // 1200000000000. Whole numbers must not pass through a double: 9007199254740993 is 2^53 + 1,
  // which a double can't hold. Units may come in any order, as in 10.5s4m. A magnitude of 2^63 is
  // accepted with a minus sign, as the last row shows.
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"5s", 5s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"5.0s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00b5s", 12us},  // micro sign
      {"12\u03bcs", 12us},  // Greek mu
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"90s", 90s},
      {"1h30m", 90min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"0.3333333333333333333h", 20min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
      {"9007199254740993ns", nanoseconds{(int64_t{1} << 53) + 1}},
      {"9223372036854775807ns", nanoseconds{std::numeric_limits<int64_t>::max()}},
      {"9223372036854775.807us", nanoseconds{std::numeric_limits<int64_t>::max()}},
      {"-9223372036854775808ns", nanoseconds{std::numeric_limits<int64_t>::min()}},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // ASSERT leaves the test at the first refused input, so got is not dereferenced below without
    // a value.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    // Comparing counts makes a mismatch print as plain numbers of nanoseconds.
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

TEST(GofmtTest, ParseDurationErrors) {
  struct Case {
    std::string in, err;
  };
  // Which error appears depends on how far the text reads. No digits at all is an invalid
  // duration, digits with nothing after them lack a unit, and otherwise the unit runs on to the
  // next digit or point, which is why "5 s" reports " s" with its space. The "hello" literal is
  // split because a hex escape swallows all hex digits that follow, and \xffff would not fit a
  // char. 3000000h is about 1.08e19ns, above the int64 limit of about 9.22e18.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1h3", R"(time: missing unit in duration "1h3")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"5 s", R"(time: unknown unit " s" in duration "5 s")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"hello \xff" "ff world", R"(time: invalid duration "hello \xffff world")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.err);
  }
}

TEST(GofmtTest, ParseDurationWithDays) {
  struct Case {
    std::string in;
    nanoseconds want;
  };
  // Fractions and mixed units work for days too: 1.5d is 1.5 × 24h = 36h, the same as 1d12h.
  const Case cases[] = {
      {"14d", 14 * 24h}, {"1.5d", 36h}, {"1d12h", 36h}, {"0.5d", 12h},
      {"90s", 90s},      {"2h", 2h},    {"-1d", -24h},
  };
  for (const auto& c : cases) {
    auto got = ParseDurationWithDays(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
  // A unit without a number is an invalid duration, not an unknown unit, even where "d" is
  // accepted.
  EXPECT_EQ(ParseDurationWithDays("d").error().Message(), R"(time: invalid duration "d")");
  EXPECT_EQ(ParseDurationWithDays("2w").error().Message(),
            R"(time: unknown unit "w" in duration "2w")");
  // Days are only for the helper that asks for them.
  EXPECT_FALSE(ParseDuration("14d").has_value());
}

TEST(GofmtTest, DurationRoundTrip) {
  // The values sit at the edges between units. 3599999ms is one millisecond short of an hour, and
  // 100h + 1ns needs nine fractional digits. 1001ns is written with the micro sign, so
  // ParseDuration has to read the same character FormatDuration writes.
  const nanoseconds values[] = {1ns, 999ns, 1001ns, 1500us, 59s, 61s, 3599999ms, 100h + 1ns, -7s};
  for (nanoseconds d : values) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.has_value()) << FormatDuration(d);
    EXPECT_EQ(back->count(), d.count()) << FormatDuration(d);
  }
}

// Builds the expected time point from UTC calendar fields without using the code under test. The
// time of day is simply added to midnight, with no range check, so an hour of 24 would land on the
// next day.
SysTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns) {
  using namespace std::chrono;
  // The fields must name a real date, and one that int64 nanoseconds around 1970 can reach,
  // roughly 1678 to 2261. Beyond that the sum below overflows.
  auto date = sys_days{year{y} / month{mo} / day{d}};
  // The cast converts the nanosecond sum to the clock's own tick, which may be coarser. Rows that
  // differ from a whole second by 1ns therefore need a system_clock that counts nanoseconds.
  return SysTime{duration_cast<SysTime::duration>(date.time_since_epoch() + hours{h} +
                                                  minutes{mi} + seconds{s} + nanoseconds{ns})};
}

TEST(GofmtTest, FormatRFC3339) {
  using std::chrono::seconds;
  struct Case {
    SysTime t;
    seconds off;
    std::string plain, nano, millis;
  };
  // Offsets shift the printed fields and may cross a date edge: 07:08:09 on 1 March at -08:00
  // prints as 23:08:09 on 29 February. The 1969 row is -0.5s from the epoch, so seconds must be
  // rounded down to -1 with 500ms left over. Cutting toward zero would print 1970-01-01T00:00:00.
  const Case cases[] = {
      {at(2024, 3, 5, 7, 8, 9, 120000000), seconds{0}, "2024-03-05T07:08:09Z",
       "2024-03-05T07:08:09.12Z", "2024-03-05T07:08:09.120Z"},
      {at(2024, 3, 5, 7, 8, 9, 0), seconds{0}, "2024-03-05T07:08:09Z", "2024-03-05T07:08:09Z",
       "2024-03-05T07:08:09.000Z"},
      {at(2024, 3, 5, 7, 8, 9, 1), seconds{0}, "2024-03-05T07:08:09Z",
       "2024-03-05T07:08:09.000000001Z", "2024-03-05T07:08:09.000Z"},
      {at(2024, 3, 5, 7, 8, 9, 999999999), seconds{0}, "2024-03-05T07:08:09Z",
       "2024-03-05T07:08:09.999999999Z", "2024-03-05T07:08:09.999Z"},
      {at(2024, 3, 5, 7, 8, 9, 0), seconds{5 * 3600 + 30 * 60}, "2024-03-05T12:38:09+05:30",
       "2024-03-05T12:38:09+05:30", "2024-03-05T12:38:09.000+05:30"},
      {at(2024, 3, 1, 7, 8, 9, 500000000), seconds{-8 * 3600}, "2024-02-29T23:08:09-08:00",
       "2024-02-29T23:08:09.5-08:00", "2024-02-29T23:08:09.500-08:00"},
      {at(1970, 1, 1, 0, 0, 0, 0), seconds{0}, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z",
       "1970-01-01T00:00:00.000Z"},
      {at(1969, 12, 31, 23, 59, 59, 500000000), seconds{0}, "1969-12-31T23:59:59Z",
       "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500Z"},
      {at(1700, 6, 7, 1, 2, 3, 0), seconds{0}, "1700-06-07T01:02:03Z", "1700-06-07T01:02:03Z",
       "1700-06-07T01:02:03.000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t, c.off), c.plain);
    EXPECT_EQ(FormatRFC3339Nano(c.t, c.off), c.nano);
    EXPECT_EQ(FormatRFC3339Millis(c.t, c.off), c.millis);

    // A start value that no row expects reveals a parser that leaves the offset unset, which zero
    // would hide for texts ending in "Z".
    std::chrono::seconds off{12345};
    // The nano text is read back because it alone of the three layouts keeps the full fraction.
    auto back = ParseRFC3339(c.nano, &off);
    ASSERT_TRUE(back.has_value()) << c.nano << ": " << back.error().Message();
    EXPECT_EQ(*back, c.t) << c.nano;
    EXPECT_EQ(off, c.off) << c.nano;
  }
}

TEST(GofmtTest, ParseRFC3339) {
  struct Case {
    std::string in;
    SysTime want;
  };
  // Digits past the ninth are cut, so .1234567891234 gives 123456789ns, and a comma may stand for
  // the point. The offset is subtracted to reach UTC: 07:08:09+02:00 is 05:08:09, and
  // 00:00:00-00:30 is 00:30:00.
  const Case cases[] = {
      {"2024-03-05T07:08:09Z", at(2024, 3, 5, 7, 8, 9, 0)},
      {"2024-03-05T07:08:09.123456789+02:00", at(2024, 3, 5, 5, 8, 9, 123456789)},
      {"2024-03-05T07:08:09.1234567891234Z", at(2024, 3, 5, 7, 8, 9, 123456789)},
      {"2024-03-05T07:08:09,5Z", at(2024, 3, 5, 7, 8, 9, 500000000)},
      {"2024-02-29T00:00:00-00:30", at(2024, 2, 29, 0, 30, 0, 0)},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(GofmtTest, ParseHTTPDate) {
  // The instant that the rows below write in different forms and with different zone names. PST
  // and GMT+3 must give this same value, with no shift applied.
  const SysTime t = at(1994, 11, 6, 8, 49, 37, 0);
  struct Case {
    std::string in;
    std::optional<SysTime> want;
  };
  // How strict the reading is depends on the form. The IMF form wants a two-digit day and the
  // literal GMT, so "6 Nov" and "UTC" fail there, while asctime takes a one-digit day and hour,
  // and the RFC 850 form takes UTC. Two-digit years split at 69: 70 is 1970 and 68 is 2068. A
  // fraction after the seconds is read although no layout shows one.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", t},
      {"Sunday, 06-Nov-94 08:49:37 GMT", t},
      {"Sun Nov  6 08:49:37 1994", t},
      {"Sun Nov 6 8:49:37 1994", t},
      // Names in any case; the weekday is not checked against the date.
      {"fri, 06 NOV 1994 08:49:37 GMT", t},
      {"Sunday, 06-Nov-94 08:49:37 PST", t},
      {"Sunday, 06-Nov-94 08:49:37 GMT+3", t},
      {"Thursday, 01-Jan-70 00:00:00 UTC", at(1970, 1, 1, 0, 0, 0, 0)},
      {"Wednesday, 01-Jan-68 00:00:00 CEST", at(2068, 1, 1, 0, 0, 0, 0)},
      {"Sun, 06 Nov 1994 08:49:37.25 GMT", at(1994, 11, 6, 8, 49, 37, 250000000)},
      {"Thu, 29 Feb 2024 23:59:59 GMT", at(2024, 2, 29, 23, 59, 59, 0)},
      // Not HTTP dates.
      {"", std::nullopt},
      {"5", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 Gm", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 ABCDEF", std::nullopt},
      {"Sun Nov  6 08:49:37 94", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
  };
  // Comparing optionals checks presence and value together, so rejected and accepted texts can
  // share one table.
  for (const auto& c : cases) EXPECT_EQ(ParseHTTPDate(c.in), c.want) << c.in;
}

TEST(GofmtTest, ParseRFC3339Errors) {
  // The middle part of the messages for text that doesn't fit the layout. Range errors and extra
  // text are reported without it.
  const std::string layout = R"( as "2006-01-02T15:04:05Z07:00": )";
  struct Case {
    std::string in, err;
  };
  // A mismatch message quotes what was left unread and the layout element expected there. In
  // "2024-3-05T00:00:00Z" the year and dash are consumed, then "3-05T00:00:00Z" fails as "01"
  // because the month needs two digits. Day limits follow the month and leap year, so 29 February
  // is refused for 2023.
  const Case cases[] = {
      {"x", R"(parsing time "x")" + layout + R"(cannot parse "x" as "2006")"},
      {"2024-03-05", R"(parsing time "2024-03-05")" + layout + R"(cannot parse "" as "T")"},
      {"2024/03/05T00:00:00Z",
       R"(parsing time "2024/03/05T00:00:00Z")" + layout + R"(cannot parse "/03/05T00:00:00Z" as "-")"},
      {"2024-3-05T00:00:00Z",
       R"(parsing time "2024-3-05T00:00:00Z")" + layout + R"(cannot parse "3-05T00:00:00Z" as "01")"},
      {"2024-03-05T07:08:09",
       R"(parsing time "2024-03-05T07:08:09")" + layout + R"(cannot parse "" as "Z07:00")"},
      {"2024-03-05T07:08:09+0200",
       R"(parsing time "2024-03-05T07:08:09+0200")" + layout + R"(cannot parse "+0200" as "Z07:00")"},
      {"2024-13-01T00:00:00Z", R"(parsing time "2024-13-01T00:00:00Z": month out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2024-04-31T00:00:00Z", R"(parsing time "2024-04-31T00:00:00Z": day out of range)"},
      {"2024-03-00T00:00:00Z", R"(parsing time "2024-03-00T00:00:00Z": day out of range)"},
      {"2024-03-05T24:00:00Z", R"(parsing time "2024-03-05T24:00:00Z": hour out of range)"},
      {"2024-03-05T07:60:00Z", R"(parsing time "2024-03-05T07:60:00Z": minute out of range)"},
      {"2024-03-05T07:08:09+24:00",
       R"(parsing time "2024-03-05T07:08:09+24:00": time zone offset hour out of range)"},
      // Outside what a nanosecond clock can hold: refused, not wrapped around.
      {"0812-06-07T01:02:03Z", R"(parsing time "0812-06-07T01:02:03Z": year out of range)"},
      {"2300-01-01T00:00:00Z", R"(parsing time "2300-01-01T00:00:00Z": year out of range)"},
      {"2024-03-05T07:08:09Zjunk", R"(parsing time "2024-03-05T07:08:09Zjunk": extra text: "junk")"},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.err);
  }
}

TEST(GofmtTest, UrlEscaping) {
  struct Case {
    std::string in, query, path;
  };
  // The two escapers differ for the space and for ":@&=+$". A literal plus becomes %2B in a query,
  // where a bare one means a space, but stays as it is in a path. Escaping works on bytes, so é
  // gives %C3%A9.
  const Case cases[] = {
      {"", "", ""},
      {"abcXYZ019-_.~", "abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"a b", "a+b", "a%20b"},
      {"a/b?c", "a%2Fb%3Fc", "a%2Fb%3Fc"},
      {";,", "%3B%2C", "%3B%2C"},
      {":@&=+$", "%3A%40%26%3D%2B%24", ":@&=+$"},
      {"100%", "100%25", "100%25"},
      {"é#\n", "%C3%A9%23%0A", "%C3%A9%23%0A"},
      {"../x", "..%2Fx", "..%2Fx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    // Both directions are checked, so an escaper and its unescaper can't drift apart unnoticed.
    EXPECT_EQ(QueryUnescape(c.query).value(), c.in);
    EXPECT_EQ(PathUnescape(c.path).value(), c.in);
  }
  EXPECT_EQ(QueryUnescape("a+b%20c").value(), "a b c");
  EXPECT_EQ(PathUnescape("a+b%20c").value(), "a+b c");
  // The message shows the percent sign and at most two characters after it: "%g1x" reports "%g1",
  // and "ab%4" reports "%4".
  const std::pair<std::string, std::string> bad[] = {
      {"%zz", R"(invalid URL escape "%zz")"},
      {"ab%4", R"(invalid URL escape "%4")"},
      {"abc%", R"(invalid URL escape "%")"},
      {"%g1x", R"(invalid URL escape "%g1")"},
  };
  for (const auto& [in, err] : bad) {
    auto got = QueryUnescape(in);
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_EQ(got.error().Message(), err);
  }
}

TEST(GofmtTest, EncodeQuery) {
  EXPECT_EQ(EncodeQuery({}), "");
  EXPECT_EQ(EncodeQuery({{"status", {"todo"}}}), "status=todo");
  // Keys sorted; values keep their order; a key without values is left out.
  EXPECT_EQ(EncodeQuery({{"q", {"a b&c"}}, {"b", {"2", "1"}}, {"empty", {}}, {"a=", {""}}}),
            "a%3D=&b=2&b=1&q=a+b%26c");
}

TEST(GofmtTest, FloatForms) {
  struct Case {
    double v;
    std::string g, json;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The rows straddle the switch to exponent form. FormatFloatG changes between 100000 and 1e+06,
  // and between 0.0001 and 1e-05. FormatFloatJSON changes between 1e20 and 1e21, and between
  // 0.000001 and 1e-7. Negative zero keeps its sign. In plain form, places beyond the shortest
  // digits are filled with zeros: 12345678901234567890 prints as 12345678901234567000.
  const Case cases[] = {
      {0, "0", "0"},
      {-0.0, "-0", "-0"},
      {1, "1", "1"},
      {21, "21", "21"},
      {-2.5, "-2.5", "-2.5"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {100000, "100000", "100000"},
      {999999.9, "999999.9", "999999.9"},
      {1000000, "1e+06", "1000000"},
      {1.5e7, "1.5e+07", "15000000"},
      {123456789, "1.23456789e+08", "123456789"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-05", "0.00001"},
      {0.000001, "1e-06", "0.000001"},
      {1e-7, "1e-07", "1e-7"},
      {1.5e-7, "1.5e-07", "1.5e-7"},
      {1e-10, "1e-10", "1e-10"},
      {1e20, "1e+20", "100000000000000000000"},
      {1e21, "1e+21", "1e+21"},
      {12345678901234567890.0, "1.2345678901234567e+19", "12345678901234567000"},
      {1e100, "1e+100", "1e+100"},
      {5e-324, "5e-324", "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e+308"},
      {std::nan(""), "NaN", "NaN"},
      {inf, "+Inf", "+Inf"},
      {-inf, "-Inf", "-Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloatG(c.v), c.g) << c.g;
    EXPECT_EQ(FormatFloatJSON(c.v), c.json) << c.json;
  }
}

TEST(GofmtTest, FloatPlainNeverUsesAnExponent) {
  // The shortest form of 1e300 has the single digit 1. Printing the exact binary value instead
  // would put other digits where the zeros belong.
  EXPECT_EQ(FormatFloatPlain(1e300), "1" + std::string(300, '0'));
  EXPECT_EQ(FormatFloatPlain(1e-7), "0.0000001");
  EXPECT_EQ(FormatFloatPlain(-2.5), "-2.5");
  EXPECT_EQ(FormatFloatPlain(12345678901234567890.0), "12345678901234567000");
  EXPECT_EQ(FormatFloatPlain(0), "0");
}

TEST(GofmtTest, ParseFloat64TakesWhatGoTakes) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* in;
    double v;
  };
  // 0x1p-2 is 1 × 2^-2 = 0.25. A leading zero doesn't mean octal here, so 007 is 7. Too small a
  // magnitude, as in 1e-400, quietly becomes 0, whereas 1e400 is an error.
  const Case ok[] = {{"3.14", 3.14}, {"+1", 1},       {".5", 0.5},    {"5.", 5},         {"-Inf", -inf},
                     {"infinity", inf}, {"1E3", 1000}, {"007", 7},    {"0x1p-2", 0.25},  {"0x_1p4", 16},
                     {"1e-400", 0}};
  for (const Case& c : ok) {
    auto v = ParseFloat64(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().Message();
    EXPECT_EQ(*v, c.v) << c.in;
  }
  // NaN never equals itself, so it can't be a row of the table above.
  EXPECT_TRUE(std::isnan(*ParseFloat64("NaN")));
  // 1_000 fails because underscores need a base prefix, and 0x10 because a hexadecimal float needs
  // a "p" exponent. Surrounding spaces are not skipped.
  for (const char* bad : {"", "+", "1e", "abc", "1_000", "0x10", " 1", "1 ", "--1", "1.2.3", "0x"}) {
    auto v = ParseFloat64(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error().Message(), std::string("strconv.ParseFloat: parsing ") + Quote(bad) + ": invalid syntax");
  }
  EXPECT_EQ(ParseFloat64("1e400").error().Message(), "strconv.ParseFloat: parsing \"1e400\": value out of range");
}

TEST(GofmtTest, FloatFormsReadBack) {
  // Shortest digits must still identify the value exactly.
  const double values[] = {0.1, 1.0 / 3, 2.0 / 3 * 1e-9, 6.02214076e23, 123.456, 9007199254740993.0};
  for (double v : values) {
    // strtod serves as an independent reader, so a mistake shared with ParseFloat64 can't hide a
    // wrong text.
    EXPECT_EQ(std::strtod(FormatFloatG(v).c_str(), nullptr), v) << FormatFloatG(v);
    EXPECT_EQ(std::strtod(FormatFloatJSON(v).c_str(), nullptr), v) << FormatFloatJSON(v);
  }
}

}  // namespace
}  // namespace gofmt_test
}  // namespace kelm

namespace kelm {
namespace gofmt_test {
namespace {

// This test has its own suite name, so a filter of GofmtTest.* doesn't run it.
TEST(ParseIntBase0, PrefixesSignsAndLimits) {
  struct Case {
    const char* in;
    int64_t value;
    IntParseError err;
  };
  // The prefix decides which digits are valid: 017 is 8 + 7 = 15, but 08 is a syntax error because
  // 8 is no octal digit, and a lone 0 is still a number. On a range error value is 0, not the
  // nearest limit. 9223372036854775808 would fit an unsigned 64-bit integer, while the eighteen F
  // digits need 72 bits, so overflow must be caught during accumulation too.
  const Case cases[] = {
      {"42", 42, IntParseError::None},
      {"-0x1F", -31, IntParseError::None},
      {"+0o17", 15, IntParseError::None},
      {"017", 15, IntParseError::None},
      {"0b101", 5, IntParseError::None},
      {"0", 0, IntParseError::None},
      {"9223372036854775807", INT64_MAX, IntParseError::None},
      {"-9223372036854775808", INT64_MIN, IntParseError::None},
      {"9223372036854775808", 0, IntParseError::Range},
      {"0xFFFFFFFFFFFFFFFFFF", 0, IntParseError::Range},
      {"08", 0, IntParseError::Syntax},
      {"0x", 0, IntParseError::Syntax},
      {"", 0, IntParseError::Syntax},
      {"-", 0, IntParseError::Syntax},
      {"1.5", 0, IntParseError::Syntax},
      {" 1", 0, IntParseError::Syntax},
  };
  for (const auto& c : cases) {
    ParsedInt p = ParseIntBase0(c.in);
    EXPECT_EQ(p.err, c.err) << c.in;
    // The value is checked for refused texts as well, so callers find 0 there.
    EXPECT_EQ(p.value, c.value) << c.in;
  }
}

TEST(GofmtTest, Atoi) {
  // Both int64 limits must read. The magnitude 9223372036854775808 is valid here with a minus sign
  // and refused below without one.
  const std::pair<const char*, int64_t> good[] = {
      {"0", 0}, {"+7", 7}, {"-42", -42}, {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN}};
  for (const auto& [in, want] : good) {
    auto got = Atoi(in);
    ASSERT_TRUE(got.has_value()) << in << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << in;
  }
  // Text that isn't a whole decimal number is a syntax error, even if its value is integral, as in
  // 7.0. Well-formed digits one step past either limit are a range error.
  const std::pair<const char*, const char*> bad[] = {
      {"7.0", R"(strconv.Atoi: parsing "7.0": invalid syntax)"},
      {"", R"(strconv.Atoi: parsing "": invalid syntax)"},
      {" 7", R"(strconv.Atoi: parsing " 7": invalid syntax)"},
      {"-", R"(strconv.Atoi: parsing "-": invalid syntax)"},
      {"9223372036854775808", R"(strconv.Atoi: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", R"(strconv.Atoi: parsing "-9223372036854775809": value out of range)"},
  };
  for (const auto& [in, want] : bad) {
    auto got = Atoi(in);
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_EQ(got.error().Message(), want);
  }
}

}  // namespace
}  // namespace gofmt_test
}  // namespace kelm
