/*
 * Converts strings, durations, timestamps, URL components and numbers to and from text in the
 * forms Go's standard library uses, error texts included. The sections are largely independent:
 * they share the hex tables, a digit test and two quoting routines, and keep no state between
 * calls. Formatters return a plain string, while parsers report bad input through their return
 * value as an error, an empty optional or an error code. Most work sits in shared helpers, with
 * thin public functions choosing a mode, a unit set or a number of fraction digits.
 */
#include "base/gofmt.h"

#include <time.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "base/utf8.h"

namespace kelm {

namespace {

// Lower case serves the escapes of quoted text, upper case the percent escapes of URLs.
constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

void appendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out.push_back(kLowerHex[b >> 4]);
  out.push_back(kLowerHex[b & 0xF]);
}

// The time package's own quoting for its error texts: ASCII as is (with \"
// and \\ escaped), every byte of anything else as \xNN.
std::string timeQuote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    // Control bytes below the space take the hex form too, so a newline shows as \x0a; 0x7F goes
    // through as it is.
    if (c >= 0x80 || c < ' ') {
      appendHexByte(out, c);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

// ---- quoting ----

std::string Quote(std::string_view s) {
  // Walks the text rune by rune, so a multi-byte character is either copied whole or written as
  // one escape. The reserve covers text that needs no escaping; escapes make the string grow.
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    unsigned char c0 = static_cast<unsigned char>(s[0]);
    DecodedRune d = c0 < 0x80 ? DecodedRune{c0, 1} : DecodeRune(s);
    // The size matters as much as the rune: a properly encoded U+FFFD decodes to the same rune
    // with size 3 and is not a broken sequence. Just one byte is dropped before decoding resumes,
    // so each bad byte gets its own \xNN.
    if (d.size == 1 && d.rune == kRuneError) {
      appendHexByte(out, c0);
      s.remove_prefix(1);
      continue;
    }
    char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.substr(0, d.size));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            appendHexByte(out, static_cast<unsigned char>(r));
          } else if (r < 0x10000) {
            out += "\\u";
            for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kLowerHex[(r >> sh) & 0xF]);
          } else {
            out += "\\U";
            for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kLowerHex[(r >> sh) & 0xF]);
          }
      }
    }
    s.remove_prefix(d.size);
  }
  out.push_back('"');
  return out;
}

// ---- durations ----

namespace {

// Writes the fraction v / 10^prec (".125") omitting trailing zeros, and the
// dot too when the fraction is zero; returns v / 10^prec.
uint64_t fmtFrac(std::string& rev, uint64_t v, int prec) {
  // `rev` is built back to front.
  bool print = false;
  // Digits come off the low end, so trailing zeros are seen first and skipped until a nonzero
  // digit sets print; later zeros are kept. With v = 1050 and prec 3 it skips 0, pushes 5, 0 and
  // the dot, and returns 1, which reads ".05" once reversed.
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

// Pushes the lowest digit first to match the reversed text. Zero needs its own branch, since the
// loop would write nothing for it.
void fmtInt(std::string& rev, uint64_t v) {
  if (v == 0) {
    rev.push_back('0');
    return;
  }
  while (v > 0) {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}

}  // namespace

// Writes from the unit back to the sign and reverses at the end. Below one second a single unit is
// chosen so that the whole part is not zero; from one second on, leading zero units are left out
// but inner ones stay, so 3600 seconds gives "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  if (neg) u = 0 - u;  // also right for the most negative value
  std::string rev;  // the text reversed
  if (u < 1000000000ull) {
    int prec;
    rev.push_back('s');
    if (u < 1000ull) {
      prec = 0;
      rev.push_back('n');
    } else if (u < 1000000ull) {
      prec = 3;
      // The final reversal works on bytes, so the two bytes of this character go in swapped.
      rev += "\xB5\xC2";  // "µ" reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    // For 1500 ns prec is 3, so the fraction becomes .5 and 1 is left as the whole part: "1.5µs".
    u = fmtFrac(rev, u, prec);
    fmtInt(rev, u);
  } else {
    rev.push_back('s');
    u = fmtFrac(rev, u, 9);
    // Seconds are written even when zero; the division after this leaves whole minutes in u.
    fmtInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      fmtInt(rev, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        rev.push_back('h');
        fmtInt(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

namespace {

constexpr uint64_t kNs = 1;
constexpr uint64_t kUs = 1000 * kNs;
constexpr uint64_t kMs = 1000 * kUs;
constexpr uint64_t kSec = 1000 * kMs;
constexpr uint64_t kMin = 60 * kSec;
constexpr uint64_t kHour = 60 * kMin;
constexpr uint64_t kDay = 24 * kHour;
// 2^63, the magnitude of the most negative int64_t. A positive result has to stay below it.
constexpr uint64_t kLimit = uint64_t{1} << 63;

// Gives the nanoseconds in one unit, or 0 for an unknown name. No real unit is 0, so the caller
// can take that as failure.
uint64_t unitValue(std::string_view u, bool days) {
  if (u == "ns") return kNs;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return kUs;  // also µs (micro sign, mu)
  if (u == "ms") return kMs;
  if (u == "s") return kSec;
  if (u == "m") return kMin;
  if (u == "h") return kHour;
  if (days && u == "d") return kDay;
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads an optional sign, then number-and-unit groups, and sums them in d as an unsigned
// magnitude; the sign is applied at the very end. "1h30m" adds 3600 and 1800 seconds. Units may
// repeat and come in any order.
Result<std::chrono::nanoseconds> parseDuration(std::string_view orig, bool days) {
  // Quotes orig rather than s, because s shrinks as it is read.
  auto invalid = [&] { return Fail(Error::New("time: invalid duration " + timeQuote(orig))); };
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit. The sign is already gone, so "-0" passes too.
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return invalid();
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Tested before multiplying, so v * 10 plus a digit cannot wrap around; the second test then
      // catches a result past 2^63.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: keeps the precision that fits, ignores the rest.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // Further digits are still walked over so that the unit is found, but f and scale both
        // stop changing and keep their ratio.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        // The fraction is f / scale: "25" after the dot leaves f = 25 and scale = 100.
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits on one side of the dot are enough: "5.s" and ".5s" pass, a lone dot does not.
    if (!pre && !post) return invalid();
    // The unit runs to the next digit or dot, so a stray space or sign becomes part of the name
    // and is then reported as an unknown unit.
    size_t k = 0;
    while (k < s.size() && !(s[k] == '.' || isDigit(s[k]))) ++k;
    if (k == 0) return Fail(Error::New("time: missing unit in duration " + timeQuote(orig)));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = unitValue(u, days);
    if (unit == 0) {
      return Fail(Error::New("time: unknown unit " + timeQuote(u) + " in duration " +
                             timeQuote(orig)));
    }
    // Dividing the limit keeps the check itself from overflowing; unit cannot be 0 after the test
    // above.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    // For "1.5h", v already holds one hour, f is 5 and scale is 10, so half an hour is added. The
    // cast cuts off what is below a nanosecond.
    if (f > 0) {
      // A double keeps fractions of an hour (or day) nanosecond-exact.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  // Unsigned negation lets a magnitude of exactly 2^63 become the most negative value. Without the
  // minus that magnitude does not fit, and the next line refuses it.
  if (neg) return std::chrono::nanoseconds{static_cast<int64_t>(0 - d)};
  if (d > kLimit - 1) return invalid();
  return std::chrono::nanoseconds{static_cast<int64_t>(d)};
}

}  // namespace

// With days off, "1d" fails as an unknown unit.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  return parseDuration(s, false);
}

// A day counts as a fixed 24 hours here, whatever clock changes do to a calendar day.
Result<std::chrono::nanoseconds> ParseDurationWithDays(std::string_view s) {
  return parseDuration(s, true);
}

// ---- RFC 3339 ----

namespace {

// Used for error texts; the parser has the order of the fields written into its own code.
constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// Needs v from 0 to 99, since a larger one would produce a character that is not a digit.
void append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// fracDigits: 0 none, 3 fixed millis, 9 with trailing zeros trimmed.
std::string formatTime(SysTime t, std::chrono::seconds off, int fracDigits) {
  using namespace std::chrono;
  // Adding the offset first makes the fields below local clock readings, which the suffix at the
  // end relates back to UTC.
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()) + duration_cast<nanoseconds>(off);
  // floor rounds toward minus infinity, which instants before 1970 need: -1 ns falls on day -1
  // with a rest just short of 24 hours. Truncation would give day 0 and a negative rest.
  auto day = floor<days>(ns);
  auto rest = ns - duration_cast<nanoseconds>(day);  // within [0, 24h)
  year_month_day ymd{sys_days{day}};
  int64_t r = rest.count();
  int hh = static_cast<int>(r / 3600000000000LL);
  int mi = static_cast<int>(r / 60000000000LL % 60);
  int ss = static_cast<int>(r / 1000000000LL % 60);
  int64_t frac = r % 1000000000LL;

  std::string out;
  out.reserve(36);
  int y = static_cast<int>(ymd.year());
  // The sign is written apart so that the padding counts digits alone: -5 becomes -0005.
  if (y < 0) {
    out.push_back('-');
    y = -y;
  }
  std::string ys = std::to_string(y);
  if (ys.size() < 4) out.append(4 - ys.size(), '0');
  out += ys;
  out.push_back('-');
  append2(out, static_cast<int>(static_cast<unsigned>(ymd.month())));
  out.push_back('-');
  append2(out, static_cast<int>(static_cast<unsigned>(ymd.day())));
  out.push_back('T');
  append2(out, hh);
  out.push_back(':');
  append2(out, mi);
  out.push_back(':');
  append2(out, ss);
  if (fracDigits == 3) {
    char buf[8];
    // Cut, not rounded: 999999999 ns prints as .999 and does not carry into the seconds.
    int ms = static_cast<int>(frac / 1000000);
    buf[0] = '.';
    buf[1] = static_cast<char>('0' + ms / 100);
    buf[2] = static_cast<char>('0' + ms / 10 % 10);
    buf[3] = static_cast<char>('0' + ms % 10);
    out.append(buf, 4);
  } else if (fracDigits == 9 && frac != 0) {
    // Fills nine digits from the right, leading zeros included, then drops trailing zeros:
    // 120000000 gives .12. Since frac is not zero, at least one digit remains.
    char buf[10];
    for (int i = 8; i >= 0; --i) {
      buf[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    int n = 9;
    while (n > 0 && buf[n - 1] == '0') --n;
    out.push_back('.');
    out.append(buf, static_cast<size_t>(n));
  }
  // Zero is written as Z, not +00:00. Otherwise the sign goes first and the absolute value is
  // split up, so -12600 gives -03:30; odd seconds of an offset are dropped.
  int64_t o = off.count();
  if (o == 0) {
    out.push_back('Z');
  } else {
    out.push_back(o < 0 ? '-' : '+');
    if (o < 0) o = -o;
    append2(out, static_cast<int>(o / 3600));
    out.push_back(':');
    append2(out, static_cast<int>(o / 60 % 60));
  }
  return out;
}

}  // namespace

std::string FormatRFC3339(SysTime t, std::chrono::seconds utcOffset) {
  return formatTime(t, utcOffset, 0);
}

// The number of fraction digits varies with the value, so these texts do not sort as the instants
// do.
std::string FormatRFC3339Nano(SysTime t, std::chrono::seconds utcOffset) {
  return formatTime(t, utcOffset, 9);
}

// Writes three digits even when they are zero, which keeps the width steady for a given form of
// offset.
std::string FormatRFC3339Millis(SysTime t, std::chrono::seconds utcOffset) {
  return formatTime(t, utcOffset, 3);
}

// Asks for the offset in force at t, not now, so summer and winter instants can differ. If the
// conversion fails the result is 0, the same as for UTC.
std::chrono::seconds LocalUTCOffset(SysTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tmv;
#ifdef _WIN32
  // No tm_gmtoff: the offset is the local broken-down time read back as if
  // it were UTC, minus the instant.
  if (localtime_s(&tmv, &secs) != 0) return std::chrono::seconds{0};
  return std::chrono::seconds{static_cast<long long>(_mkgmtime(&tmv)) - static_cast<long long>(secs)};
#else
  if (localtime_r(&secs, &tmv) == nullptr) return std::chrono::seconds{0};
  return std::chrono::seconds{tmv.tm_gmtoff};
#endif
}

// Consumes value from the left, field by field. A failed step leaves value where it was, so the
// error quotes the text that did not fit beside the layout piece expected there. *utcOffset may be
// null and is written on success alone.
Result<SysTime> ParseRFC3339(std::string_view value, std::chrono::seconds* utcOffset) {
  using namespace std::chrono;
  const std::string_view orig = value;
  auto cannot = [&](std::string_view rest, std::string_view elem) {
    return Fail(Error::New("parsing time " + timeQuote(orig) + " as " + timeQuote(kRFC3339Layout) +
                           ": cannot parse " + timeQuote(rest) + " as " + timeQuote(elem)));
  };
  auto outOfRange = [&](std::string_view what) {
    return Fail(Error::New("parsing time " + timeQuote(orig) + ": " + std::string(what) +
                           " out of range"));
  };
  // Reads a fixed number of digits.
  auto num = [&](size_t n, int& out) {
    // Nothing is consumed and out keeps its value unless all n characters are digits.
    if (value.size() < n) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!isDigit(value[i])) return false;
      v = v * 10 + (value[i] - '0');
    }
    out = v;
    value.remove_prefix(n);
    return true;
  };
  auto lit = [&](char c) {
    if (value.empty() || value[0] != c) return false;
    value.remove_prefix(1);
    return true;
  };

  int year, month, day, hour, minute, second;
  if (!num(4, year)) return cannot(value, "2006");
  if (!lit('-')) return cannot(value, "-");
  if (!num(2, month)) return cannot(value, "01");
  if (month < 1 || month > 12) return outOfRange("month");
  if (!lit('-')) return cannot(value, "-");
  // Only read here; it is checked against the calendar once the whole text is parsed, so a syntax
  // error further on is reported first.
  if (!num(2, day)) return cannot(value, "02");
  if (!lit('T')) return cannot(value, "T");
  if (!num(2, hour)) return cannot(value, "15");
  if (hour > 23) return outOfRange("hour");
  if (!lit(':')) return cannot(value, ":");
  if (!num(2, minute)) return cannot(value, "04");
  if (minute > 59) return outOfRange("minute");
  if (!lit(':')) return cannot(value, ":");
  if (!num(2, second)) return cannot(value, "05");
  // A leap second written as 60 is refused too.
  if (second > 59) return outOfRange("second");
  int64_t nanos = 0;
  // A digit must follow the mark, so "05.Z" skips this block and fails at the zone.
  if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && isDigit(value[1])) {
    value.remove_prefix(1);
    size_t i = 0;
    // The nanosecond weight of the next digit: ".25" adds 2 * 100000000 and 5 * 10000000, or
    // 250000000. It reaches 0 after nine digits.
    int64_t scale = 100000000;
    for (; i < value.size() && isDigit(value[i]); ++i) {
      // Digits past the ninth are below a nanosecond: dropped.
      if (scale > 0) {
        nanos += (value[i] - '0') * scale;
        scale /= 10;
      }
    }
    value.remove_prefix(i);
  }
  int64_t offset = 0;
  if (lit('Z')) {
    offset = 0;
  } else {
    // The size test comes first because the indexes up to 5 rely on it. The form is strict:
    // "+0200" and "+2:00" are both refused.
    if (value.size() < 6 || value[3] != ':' || (value[0] != '+' && value[0] != '-') ||
        !isDigit(value[1]) || !isDigit(value[2]) || !isDigit(value[4]) || !isDigit(value[5])) {
      return cannot(value, "Z07:00");
    }
    int oh = (value[1] - '0') * 10 + (value[2] - '0');
    int om = (value[4] - '0') * 10 + (value[5] - '0');
    if (oh > 23) return outOfRange("time zone offset hour");
    if (om > 59) return outOfRange("time zone offset minute");
    // "-03:30" gives -(3 * 3600 + 30 * 60), or -12600.
    offset = (oh * 3600 + om * 60) * (value[0] == '-' ? -1 : 1);
    value.remove_prefix(6);
  }
  if (!value.empty()) {
    return Fail(Error::New("parsing time " + timeQuote(orig) + ": extra text: " + timeQuote(value)));
  }
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  // ok() knows month lengths and leap years, so 29 February passes in a leap year alone.
  if (day < 1 || !ymd.ok()) return outOfRange("day");
  // Go's times reach any year; ours are nanoseconds since 1970 in 64 bits
  // (1677 to 2262). Refuse the rest rather than wrap around.
  int64_t secs = static_cast<int64_t>(sys_days{ymd}.time_since_epoch().count()) * 86400 +
                 hour * 3600 + minute * 60 + second - offset;
  // This is 9223372035, one second short of the largest whole count, which leaves room to add
  // nanos without overflow. Subtracting offset above has already turned local time into UTC: 00:30
  // at +01:00 is 23:30 on the day before.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (secs < -kMaxSecs || secs > kMaxSecs) return outOfRange("year");
  nanoseconds since{secs * 1000000000 + nanos};
  if (utcOffset != nullptr) *utcOffset = seconds{offset};
  // Where the system clock ticks more coarsely than a nanosecond, the extra digits are lost here.
  return SysTime{duration_cast<SysTime::duration>(since)};
}

namespace {

constexpr std::string_view kShortDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};
// The order carries meaning: the index of a match plus one becomes the month number.
constexpr std::string_view kShortMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, hence the casts to unsigned char.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The index of the name value begins with (letter case ignored), consumed.
template <size_t N>
std::optional<int> takeName(std::string_view& value, const std::string_view (&names)[N]) {
  // No name in a table is the start of another in the same table, so the first match is the only
  // one. Without a match value stays untouched.
  for (size_t i = 0; i < N; ++i) {
    if (value.size() >= names[i].size() && equalFoldASCII(value.substr(0, names[i].size()), names[i])) {
      value.remove_prefix(names[i].size());
      return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

// Exactly n digits, or (n == 0) one or two.
std::optional<int> takeDigits(std::string_view& value, size_t n) {
  size_t len = n;
  // A digit in second place decides for two: "8:" takes one character and leaves the colon. An
  // empty value asks for one and fails the size test below.
  if (n == 0) len = value.size() >= 2 && isDigit(value[1]) ? 2 : 1;
  if (value.size() < len) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < len; ++i) {
    if (!isDigit(value[i])) return std::nullopt;
    v = v * 10 + (value[i] - '0');
  }
  value.remove_prefix(len);
  return v;
}

// A zone abbreviation as Go's parser takes one; its offset is not used.
bool takeZone(std::string_view& value) {
  if (value.substr(0, 3) == "UTC") {
    value.remove_prefix(3);
    return true;
  }
  if (value.size() < 3) return false;
  // Mixed-case names come before the general rule, whose upper-case scan would stop after their
  // first letter.
  if (value.substr(0, 4) == "ChST" || value.substr(0, 4) == "MeST") {
    value.remove_prefix(4);
    return true;
  }
  if (value.substr(0, 3) == "GMT") {
    value.remove_prefix(3);
    // An hour offset of at most 12 belongs to the zone; anything else is
    // left for the rest of the layout to refuse.
    if (!value.empty() && (value[0] == '+' || value[0] == '-')) {
      size_t n = 1;
      // The bound on x also ends the loop early on a long run of digits. "GMT+3" is taken whole,
      // while "GMT+13" leaves "+13" behind.
      int64_t x = 0;
      while (n < value.size() && isDigit(value[n]) && x <= 12) x = x * 10 + (value[n++] - '0');
      if (n > 1 && x <= 12) value.remove_prefix(n);
    }
    return true;
  }
  // Counting as far as six tells a run of five from a longer one, which is refused. Three letters
  // pass as they are; "CEST" passes for its final T, "CESX" does not.
  size_t upper = 0;
  while (upper < value.size() && upper < 6 && value[upper] >= 'A' && value[upper] <= 'Z') ++upper;
  bool ok = upper == 3 || (upper == 4 && (value[3] == 'T' || value.substr(0, 4) == "WITA")) ||
            (upper == 5 && value[4] == 'T');
  if (ok) value.remove_prefix(upper);
  return ok;
}

// One layout in strftime-like codes: %a/%A short/long weekday, %b month, %d
// two-digit day, %_ day with an optional leading space, %Y/%y four/two-digit
// year, %H hour (one or two digits), %M minute, %S second, %Z zone; any
// other character stands for itself.
std::optional<SysTime> parseHTTPLayout(std::string_view value, std::string_view layout) {
  using namespace std::chrono;
  // Walks layout and value side by side, and the first mismatch ends the attempt. Month and day
  // start at 0, which is no valid date, so a layout must set both.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  for (size_t li = 0; li < layout.size(); ++li) {
    char c = layout[li];
    // A percent sign at the very end has no code after it and is matched as itself.
    if (c != '%' || li + 1 == layout.size()) {
      if (value.empty() || value[0] != c) return std::nullopt;
      value.remove_prefix(1);
      continue;
    }
    c = layout[++li];
    std::optional<int> got;
    switch (c) {
      case 'a':
        // The index is dropped, so a weekday that disagrees with the date is not refused.
        if (!takeName(value, kShortDayNames)) return std::nullopt;
        continue;
      case 'A':
        if (!takeName(value, kLongDayNames)) return std::nullopt;
        continue;
      case 'b':
        if (!(got = takeName(value, kShortMonthNames))) return std::nullopt;
        month = *got + 1;
        continue;
      case 'd':
        if (!(got = takeDigits(value, 2))) return std::nullopt;
        day = *got;
        continue;
      case '_':
        // The layout's own space has taken one blank already; this takes the padding of a
        // one-digit day, so "Nov  6" and "Nov 16" both fit.
        if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
        if (!(got = takeDigits(value, 0))) return std::nullopt;
        day = *got;
        continue;
      case 'Y':
        if (!(got = takeDigits(value, 4))) return std::nullopt;
        year = *got;
        continue;
      case 'y':
        if (!(got = takeDigits(value, 2))) return std::nullopt;
        // 69 to 99 mean 1969 to 1999, and 0 to 68 mean 2000 to 2068.
        year = *got >= 69 ? 1900 + *got : 2000 + *got;
        continue;
      case 'H':
        if (!(got = takeDigits(value, 0)) || *got > 23) return std::nullopt;
        hour = *got;
        continue;
      case 'M':
        if (!(got = takeDigits(value, 2)) || *got > 59) return std::nullopt;
        minute = *got;
        continue;
      case 'S':
        if (!(got = takeDigits(value, 2)) || *got > 59) return std::nullopt;
        second = *got;
        // A fraction after the seconds is taken although no layout has one.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && isDigit(value[1])) {
          size_t i = 1;
          int64_t scale = 100000000;
          for (; i < value.size() && isDigit(value[i]); ++i) {
            if (scale > 0) {
              nanos += (value[i] - '0') * scale;
              scale /= 10;
            }
          }
          value.remove_prefix(i);
        }
        continue;
      case 'Z':
        if (!takeZone(value)) return std::nullopt;
        continue;
      default:
        return std::nullopt;
    }
  }
  if (!value.empty()) return std::nullopt;
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return std::nullopt;
  // The clock fields count as UTC whatever zone name was read, so "EST" shifts nothing.
  auto t = sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second} + nanoseconds{nanos};
  return SysTime{duration_cast<SysTime::duration>(t.time_since_epoch())};
}

}  // namespace

std::optional<SysTime> ParseHTTPDate(std::string_view s) {
  // Each layout starts again from the whole of s. A short name with a comma, a long name with a
  // comma and a short name with a space exclude one another, so a text fits at most one of them.
  for (std::string_view layout : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S %Z", "%a %b %_ %H:%M:%S %Y"}) {
    if (auto t = parseHTTPLayout(s, layout)) return t;
  }
  return std::nullopt;
}

// ---- URLs ----

namespace {

enum class EscapeMode { kQueryComponent, kPathSegment };

// Whatever is not listed gets escaped, bytes from 0x80 up included, so UTF-8 text yields one
// escape per byte: é becomes %C3%A9.
bool shouldEscape(unsigned char c, EscapeMode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      if (mode == EscapeMode::kPathSegment) {
        // ":@&=+$" may stand in a segment; "/;,?" give it structure.
        return c == '/' || c == ';' || c == ',' || c == '?';
      }
      return true;
    default:
      return true;
  }
}

std::string escape(std::string_view s, EscapeMode mode) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (unsigned char c : s) {
    // As a space turns into + in a query, a real + has to become %2B there. In a path segment the
    // space becomes %20 and + stays.
    if (c == ' ' && mode == EscapeMode::kQueryComponent) {
      out.push_back('+');
    } else if (shouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// -1 lies outside 0 to 15, so the caller can tell a bad digit from a zero.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes escape for the same mode; the modes must match, because + means a space in a query and
// itself in a path.
Result<std::string> unescape(std::string_view s, EscapeMode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // The size test protects the two reads after it. The error quotes three characters from the
      // percent sign, or fewer at the end of the text.
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
        return Fail(Error::New("invalid URL escape " + Quote(s.substr(i, 3))));
      }
      out.push_back(static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2])));
      // Skipping both digits keeps decoded bytes from being decoded again: "%252B" gives "%2B".
      i += 2;
    } else if (c == '+' && mode == EscapeMode::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return escape(s, EscapeMode::kQueryComponent); }
std::string PathEscape(std::string_view s) { return escape(s, EscapeMode::kPathSegment); }

Result<std::string> QueryUnescape(std::string_view s) {
  return unescape(s, EscapeMode::kQueryComponent);
}
Result<std::string> PathUnescape(std::string_view s) {
  return unescape(s, EscapeMode::kPathSegment);
}

// Writes one pair per value, so key a with values 1 and 2 gives a=1&a=2, and a key without values
// writes nothing. Pairs follow the iteration order of the container.
std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [key, vals] : values) {
    std::string k = QueryEscape(key);
    for (const std::string& v : vals) {
      // Works even after an empty key with an empty value, because that pair has still written its
      // equals sign.
      if (!out.empty()) out.push_back('&');
      out += k;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

// ---- floats ----

namespace {

// Shortest round-trip decimal digits of a finite, non-negative v: the digit
// string (no leading zeros; "0" for zero) and the decimal point position dp,
// so that v = 0.digits * 10^dp.
struct Digits {
  std::string d;
  // 1500 has the digits "15" and dp 4, as 0.15 * 10^4 is 1500; 0.002 has "2" and dp -2.
  int dp;
};

Digits shortestDigits(double v) {
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double, such
  // as "1.5e+03".
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sv(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sv.find('e');
  Digits out;
  for (char c : sv.substr(0, e)) {
    if (c != '.') out.d.push_back(c);
  }
  int exp = 0;
  // from_chars takes a minus sign but no plus, so a plus is stepped over along with the e.
  std::from_chars(sv.data() + e + (sv[e + 1] == '+' ? 2 : 1), sv.data() + sv.size(), exp);
  // Scientific form has one digit before the point and dp counts from before the first digit,
  // hence the extra one.
  out.dp = exp + 1;
  // Trailing zeros carry no information ("1e+06" has digits "1").
  while (out.d.size() > 1 && out.d.back() == '0') out.d.pop_back();
  return out;
}

std::string layoutE(const Digits& g, bool neg, bool jsonExponent) {
  std::string out;
  if (neg) out.push_back('-');
  out.push_back(g.d[0]);
  if (g.d.size() > 1) {
    out.push_back('.');
    out.append(g.d, 1);
  }
  int exp = g.d == "0" ? 0 : g.dp - 1;
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  // Go pads the exponent to two digits; its JSON encoder then strips the
  // pad of negative exponents ("1e-7").
  bool negExp = out.back() == '-';
  if (exp < 10 && !(jsonExponent && negExp)) out.push_back('0');
  out += std::to_string(exp);
  return out;
}

std::string layoutF(const Digits& g, bool neg) {
  std::string out;
  if (neg) out.push_back('-');
  int nd = static_cast<int>(g.d.size());
  // The point falls before, after or inside the digits: "2" with dp -2 gives 0.002, "15" with dp 4
  // gives 1500, and "15" with dp 1 gives 1.5.
  if (g.dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-g.dp), '0');
    out += g.d;
  } else if (g.dp >= nd) {
    out += g.d;
    if (g.d != "0") out.append(static_cast<size_t>(g.dp - nd), '0');
  } else {
    out.append(g.d, 0, static_cast<size_t>(g.dp));
    out.push_back('.');
    out.append(g.d, static_cast<size_t>(g.dp));
  }
  return out;
}

// The formatters ask here first, since infinity and NaN have no digits to lay out; null means v is
// finite.
const char* nonFinite(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return nullptr;
}

}  // namespace

std::string FormatFloatG(double v) {
  if (const char* s = nonFinite(v)) return s;
  // signbit tells -0.0 from 0.0, which a comparison with zero cannot do.
  bool neg = std::signbit(v);
  Digits g = shortestDigits(std::fabs(v));
  if (g.d == "0") return neg ? "-0" : "0";
  int exp = g.dp - 1;
  // 100000 stays plain and 1000000 becomes 1e+06; 0.0001 stays plain and 0.00001 becomes 1e-05.
  if (exp < -4 || exp >= 6) return layoutE(g, neg, false);
  return layoutF(g, neg);
}

std::string FormatFloatJSON(double v) {
  if (const char* s = nonFinite(v)) return s;
  bool neg = std::signbit(v);
  double a = std::fabs(v);
  Digits g = shortestDigits(a);
  // The plain form covers a wider range than in FormatFloatG: 1000000 is written in full and 1e21
  // becomes 1e+21. Testing a != 0 keeps zero out of the branch for small values.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) return layoutE(g, neg, true);
  return layoutF(g, neg);
}

// Has no exponent form, so 1e21 comes out as a 1 with 21 zeros.
std::string FormatFloatPlain(double v) {
  if (const char* s = nonFinite(v)) return s;
  return layoutF(shortestDigits(std::fabs(v)), std::signbit(v));
}

// Sign, special names, base prefix and underscores are dealt with by hand, so that from_chars sees
// a bare number; the sign goes back on at the return.
Result<double> ParseFloat64(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return Fail(Errorf("strconv.ParseFloat: parsing {}: {}", Quote(s), why));
  };
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  std::string lower;
  for (char c : body) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (lower == "inf" || lower == "infinity") {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  bool hex = lower.starts_with("0x");
  std::string digits = hex ? lower.substr(2) : lower;
  // Underscores may only separate digits, and only after a base prefix.
  if (digits.find('_') != std::string::npos) {
    if (!hex) return fail("invalid syntax");
    std::string kept;
    for (size_t i = 0; i < digits.size(); ++i) {
      // "0x1_fp0" is reduced to "1fp0", while "0x1__fp0" fails because the character after the
      // first underscore is no digit.
      if (digits[i] != '_') {
        kept.push_back(digits[i]);
        continue;
      }
      auto isDigit = [&](size_t j) { return j < digits.size() && std::isxdigit(static_cast<unsigned char>(digits[j])); };
      // "0x_1" is fine: the prefix counts as the digit before.
      if ((i > 0 && !isDigit(i - 1)) || !isDigit(i + 1)) return fail("invalid syntax");
    }
    digits = kept;
  }
  if (digits.empty()) return fail("invalid syntax");
  // from_chars takes neither a sign nor a base prefix; a hexadecimal
  // mantissa needs its "p" exponent, as in Go.
  if (hex && digits.find('p') == std::string::npos) return fail("invalid syntax");
  // The list also keeps out spellings that from_chars would accept by itself, such as "nan(1)".
  if (!hex && (digits.find_first_not_of("0123456789.e+-") != std::string::npos)) return fail("invalid syntax");
  // One sign is already gone, so this is a second one; from_chars would accept the minus in "+-1".
  if (digits[0] == '+' || digits[0] == '-') return fail("invalid syntax");
  double v = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v,
                             hex ? std::chars_format::hex : std::chars_format::general);
  // from_chars stops at the first character it cannot use, so leftover text means bad syntax, as
  // in "1.2.3".
  if (res.ptr != digits.data() + digits.size()) return fail("invalid syntax");
  if (res.ec == std::errc::result_out_of_range) {
    // Go rounds an underflow to zero without complaint and reports only an
    // overflow; a negative exponent is what underflows.
    size_t epos = digits.find_first_of(hex ? "p" : "e");
    if (epos != std::string::npos && epos + 1 < digits.size() && digits[epos + 1] == '-') return neg ? -0.0 : 0.0;
    return fail("value out of range");
  }
  if (res.ec != std::errc()) return fail("invalid syntax");
  return neg ? -v : v;
}

ParsedInt ParseIntBase0(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  // A bare "0x" is too short to match; it falls through to the octal case, where x is not a digit,
  // and ends as a syntax error.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'o' || digits[1] == 'O')) {
    base = 8;
    digits.remove_prefix(2);
  } else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'b' || digits[1] == 'B')) {
    base = 2;
    digits.remove_prefix(2);
  } else if (digits.size() > 1 && digits[0] == '0') {
    // A leading zero means octal: "017" is 15 and "08" is a syntax error. A lone "0" is too short
    // for this and stays decimal.
    base = 8;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return {0, IntParseError::Syntax};
  // Accumulate the magnitude; anything past 2^63 is out of range whatever the sign.
  constexpr uint64_t kLimit = uint64_t(1) << 63;
  uint64_t mag = 0;
  bool overflow = false;
  for (char c : digits) {
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : 99;
    if (d >= base) return {0, IntParseError::Syntax};
    // After an overflow the loop still checks the remaining digits, so a bad character is reported
    // as Syntax even in a number that is too long.
    if (!overflow) {
      // The same test as mag * base + d > 2^63, rearranged so that it cannot overflow.
      if (mag > (kLimit - uint64_t(d)) / uint64_t(base)) {
        overflow = true;
      } else {
        mag = mag * uint64_t(base) + uint64_t(d);
      }
    }
  }
  if (overflow || mag > (neg ? kLimit : kLimit - 1)) return {0, IntParseError::Range};
  // A magnitude of 2^63 does not fit in int64_t, so the lowest value is named directly instead of
  // being negated.
  if (neg) return {mag == kLimit ? INT64_MIN : -static_cast<int64_t>(mag), IntParseError::None};
  return {static_cast<int64_t>(mag), IntParseError::None};
}

Result<int64_t> Atoi(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Takes decimal digits alone, so "010" is 10 and "0x1" fails. The whole text is checked before
  // any arithmetic, which puts a syntax error ahead of a range error.
  bool ok = !digits.empty();
  for (char c : digits) ok = ok && c >= '0' && c <= '9';
  if (!ok) return Fail(Errorf("strconv.Atoi: parsing {}: invalid syntax", Quote(s)));
  // Accumulate negatively so the most negative value fits.
  int64_t v = 0;
  for (char c : digits) {
    int d = c - '0';
    // The division truncates toward zero. With v at -922337203685477580, a digit of 8 gives that
    // same bound and passes, reaching INT64_MIN; a digit of 9 gives a bound one higher and is
    // refused.
    if (v < (INT64_MIN + d) / 10) return Fail(Errorf("strconv.Atoi: parsing {}: value out of range", Quote(s)));
    v = v * 10 - d;
  }
  if (!neg) {
    // The positive side ends one short of the negative side, and negating INT64_MIN would
    // overflow.
    if (v == INT64_MIN) return Fail(Errorf("strconv.Atoi: parsing {}: value out of range", Quote(s)));
    v = -v;
  }
  return v;
}

}  // namespace kelm
