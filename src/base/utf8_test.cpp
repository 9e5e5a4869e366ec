#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace kelm {
namespace utf8_test {
namespace {

TEST(Utf8Test, EscapeTerminalControls) {
  struct Case {
    std::string in;
    bool keep;
    std::string want;
  };
  const Case cases[] = {
      {"plain text, ünïcode 日本", false, "plain text, ünïcode 日本"},
      {"\x1b]0;title\x07rest", false, "\\x1b]0;title\\x07rest"},       // OSC window title
      {"\x1b]8;;http://x\x1b\\link", false, "\\x1b]8;;http://x\\x1b\\link"},  // OSC 8 link
      {std::string("a\0b\x08" "c\x7f", 6), false, "a\\x00b\\x08c\\x7f"},
      {"\xc2\x9b" "2J \xc2\x85", false, "\\u009b2J \\u0085"},            // C1 as characters
      {"\x9b" "2J", false, "\\x9b2J"},                                       // lone byte a terminal may take as CSI
      {"tab\tline\ncr\r", false, "tab\\x09line\\x0acr\\x0d"},
      {"tab\tline\ncr\r", true, "tab\tline\ncr\\x0d"},
      {"\xef\xbf\xbd kept", false, "\xef\xbf\xbd kept"},                  // a real U+FFFD is text
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeTerminalControls(c.in, c.keep), c.want) << c.in;
}

TEST(Utf8Test, DecodeRune) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t size;
  };
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", U'a', 1},
      {"\xC3\xA9x", U'é', 2},
      {"\xE2\x82\xAC", U'€', 3},
      {"\xF0\x9F\x98\x80", U'😀', 4},
      {"\xEF\xBF\xBD", kRuneError, 3},  // a real U+FFFD is three bytes
      {"\x80", kRuneError, 1},          // stray continuation byte
      {"\xC0\x80", kRuneError, 1},      // overlong NUL
      {"\xE0\x80\xAF", kRuneError, 1},  // overlong '/'
      {"\xED\xA0\x80", kRuneError, 1},  // surrogate D800
      {"\xF4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xE2\x82", kRuneError, 1},      // truncated
      {"\xE2\x28\xA1", kRuneError, 1},  // bad second byte
      {"\xFF", kRuneError, 1},
  };
  for (const auto& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(d.size, c.size) << testing::PrintToString(c.in);
  }
}

TEST(Utf8Test, DecodeLastRune) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t size;
  };
  const Case cases[] = {
      {"", kRuneError, 0},
      {"ab", U'b', 1},
      {"a\xE2\x82\xAC", U'€', 3},
      {"\xF0\x9F\x98\x80", U'😀', 4},
      {"a\xE2\x82", kRuneError, 1},     // truncated at the end
      {"\xE2\x82\xAC\xAC", kRuneError, 1},  // one continuation too many
  };
  for (const auto& c : cases) {
    DecodedRune d = DecodeLastRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(d.size, c.size) << testing::PrintToString(c.in);
  }
}

TEST(Utf8Test, EncodeRoundTripsEveryValidRune) {
  for (char32_t r = 0; r <= kMaxRune; ++r) {
    if (!ValidRune(r)) continue;
    std::string s = EncodeRune(r);
    DecodedRune d = DecodeRune(s);
    ASSERT_EQ(d.rune, r);
    ASSERT_EQ(d.size, s.size());
  }
  EXPECT_EQ(EncodeRune(0xD800), "\xEF\xBF\xBD");
  EXPECT_EQ(EncodeRune(0x110000), "\xEF\xBF\xBD");
}

TEST(Utf8Test, ValidAndCount) {
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_TRUE(ValidUTF8("héllo wörld 😀"));
  EXPECT_FALSE(ValidUTF8("abc\xFF"));
  EXPECT_FALSE(ValidUTF8("\xED\xB0\x80"));
  EXPECT_EQ(RuneCount("héllo"), 5u);
  EXPECT_EQ(RuneCount("a\xFF\xFE"), 3u);
}

TEST(Utf8Test, SanitizeAndToValid) {
  struct Case {
    std::string in, perByte, perRun;
  };
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"a\xFF\xFE" "b", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b", "a?b"},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD", "?"},
      {"é\x80é", "é\xEF\xBF\xBDé", "é?é"},
      {"\xFF" "a\xFF", "\xEF\xBF\xBD" "a\xEF\xBF\xBD", "?a?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeUTF8(c.in), c.perByte) << testing::PrintToString(c.in);
    EXPECT_EQ(ToValidUTF8(c.in, "?"), c.perRun) << testing::PrintToString(c.in);
  }
}

TEST(Utf8Test, CutUTF8) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀 (1+2+3+4 bytes)
  struct Case {
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {0, ""},
      {1, "a"},
      {2, "a"},
      {3, "a\xC3\xA9"},
      {4, "a\xC3\xA9"},
      {5, "a\xC3\xA9"},
      {6, "a\xC3\xA9\xE2\x82\xAC"},
      {9, "a\xC3\xA9\xE2\x82\xAC"},
      {10, s},
      {100, s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CutUTF8(s, c.max), c.want) << "max " << c.max;
  }
  // Invalid bytes are single units: the cut lands exactly at maxBytes.
  EXPECT_EQ(CutUTF8("ab\x80\x80\x80\x80", 4), "ab\x80\x80");
  EXPECT_EQ(CutUTF8("a\xE2\x82" "bc", 2), "a\xE2");
}

TEST(Utf8Test, IncompleteUTF8Tail) {
  struct Case {
    std::string s;
    size_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 0},
      {"a\xC3", 1},                  // é cut after its lead
      {"a\xC3\xA9", 0},              // é whole
      {"\xE5", 1},                   // 张 cut after one byte
      {"\xE5\xBC", 2},               // ... after two
      {"\xE5\xBC\xA0", 0},           // 张 whole
      {"\xF0\x9F\x98", 3},           // 😀 cut after three bytes
      {"\xF0\x9F\x98\x80", 0},       // 😀 whole
      {"a\x80", 0},                  // a stray continuation byte is not held
      {"\x80\x80\x80", 0},
      {"\xFF", 0},                   // never a lead
      {"\xC0", 0},                   // only overlong forms follow C0
      {"\xE0\x80", 0},               // overlong three-byte form
      {"\xED\xA0", 0},               // a surrogate
      {"\xF4\x90", 0},               // above U+10FFFF
      {"\xF0\x8F", 0},               // overlong four-byte form
      {"\xC3\xC3", 1},               // a lead after a broken one: only the last is held
  };
  for (const auto& c : cases) EXPECT_EQ(IncompleteUTF8Tail(c.s), c.want) << ::testing::PrintToString(c.s);
}

TEST(Utf8Test, IsPrint) {
  struct Case {
    char32_t r;
    bool print;
  };
  const Case cases[] = {
      {U' ', true},      {U'~', true},       {0x7F, false},      {U'\t', false},
      {0x00A0, false},   // no-break space: a space, but not ASCII space
      {0x00AD, false},   // soft hyphen (format)
      {U'é', true},      {U'Ω', true},       {U'ж', true},       {U'中', true},
      {0x200B, false},   // zero width space
      {0x2028, false},   {0x2029, false},    {0xFEFF, false},    {0xE000, false},
      {U'😀', true},     {0x0378, false},    // unassigned
      {0x10FFFF, false}, {0x1F600, true},    {0x0301, true},     // combining mark
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPrint(c.r), c.print) << std::hex << static_cast<uint32_t>(c.r);
  }
}

TEST(Utf8Test, CaseMappings) {
  struct Case {
    char32_t r, lower, upper;
  };
  const Case cases[] = {
      {U'A', U'a', U'A'},     {U'z', U'z', U'Z'},     {U'1', U'1', U'1'},
      {U'À', U'à', U'À'},     {U'ÿ', U'ÿ', U'Ÿ'},     {U'Ā', U'ā', U'Ā'},
      {U'ı', U'ı', U'I'},     {U'İ', U'i', U'İ'},     {U'Σ', U'σ', U'Σ'},
      {U'ς', U'ς', U'Σ'},     {U'Ж', U'ж', U'Ж'},     {U'ё', U'ё', U'Ё'},
      {U'ß', U'ß', U'ß'},     {U'Ǆ', U'ǆ', U'Ǆ'},     {U'ǅ', U'ǆ', U'Ǆ'},
      {U'中', U'中', U'中'},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLowerRune(c.r), c.lower) << std::hex << static_cast<uint32_t>(c.r);
    EXPECT_EQ(ToUpperRune(c.r), c.upper) << std::hex << static_cast<uint32_t>(c.r);
  }
  EXPECT_EQ(ToLower("HÉLLO Wörld ΣΑΣ"), "héllo wörld σασ");
  EXPECT_EQ(ToUpper("straße"), "STRAßE");
  EXPECT_EQ(ToLower("A\xFF" "B"), "a\xFF" "b");
  EXPECT_EQ(AsciiToLower("ÀB-c"), "Àb-c");
  EXPECT_EQ(AsciiToUpper("àb-C"), "àB-C");
}

TEST(Utf8Test, EqualFold) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Go", "GO", true},
      {"Content-Type", "content-type", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"k", "\u212A", true},       // Kelvin sign
      {"S", "\u017F", true},       // long s
      {"σ", "ς", true},
      {"Σ", "ς", true},
      {"ÀÉÎ", "àéî", true},
      {"ПРИВЕТ", "привет", true},
      {"ĀĂĄ", "āăą", true},
      {"İ", "i", false},           // Turkish dotted I has no simple fold to i
      {"ı", "I", false},
      {"ß", "SS", false},          // full folding only
      {"\xFF", "\xFE", true},      // both invalid: equal as U+FFFD
      {"a\xFF", "A\xEF\xBF\xBD", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace utf8_test
}  // namespace kelm

namespace kelm {
namespace utf8_test {
namespace {

TEST(Utf8Test, TitleWords) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"high", "High"},
      {"extra high", "Extra High"},
      {"deep-think.v2", "Deep-Think.V2"},
      {"snake_case x", "Snake_case X"},
      {"élan über", "Élan Über"},
      {"mIxed", "MIxed"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TitleWords(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace utf8_test
}  // namespace kelm
