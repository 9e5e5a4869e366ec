/*
 * Checks UUID text and bytes in both directions: parsing against exact error messages, then the
 * version, variant and time bits that the makers stamp. The version 7 tests read the time back out
 * of the bytes and compare ids made in a tight loop, where the clock alone could not keep them
 * apart.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/utf8.h"

namespace kelm {
namespace uuid_test {
namespace {

TEST(UuidTest, ParseAndFormat) {
  // Mixed and upper case are accepted on input, while String gives lower case, hence the
  // comparison with the lowered text.
  const std::string valid[] = {
      "123e4567-e89b-12d3-a456-426614174000",
      "00000000-0000-0000-0000-000000000000",
      "FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF",
      "0190A1b2-c3D4-7e5f-8a9b-0c1d2e3f4a5b",
  };
  for (const auto& s : valid) {
    auto u = UUID::Parse(s);
    ASSERT_TRUE(u.has_value()) << s << ": " << u.error().Message();
    EXPECT_EQ(u->String(), AsciiToLower(s));
    EXPECT_TRUE(UUID::IsValid(s));
  }
  EXPECT_TRUE(UUID::Parse(valid[1])->IsNil());
  EXPECT_EQ(UUID::Parse(valid[0])->Version(), 1);
  EXPECT_EQ(UUID::Parse(valid[3])->Version(), 7);

  // The length picks the form before any character is read. The 38-character case in round
  // brackets therefore fails as a braced form, and the one with a misspelt prefix fails as a
  // 45-character urn. The text with "a4564-" has the right length but a digit at index 23, where a
  // hyphen must stand.
  const std::pair<std::string, std::string> invalid[] = {
      {"", "invalid UUID length: 0"},
      {"123e4567-e89b-12d3-a456-42661417400", "invalid UUID length: 35"},
      {"123e4567e89b12d3a45642661417400g", "invalid UUID format"},
      {"(123e4567-e89b-12d3-a456-426614174000)", "invalid UUID format"},
      {"{123e4567-e89b-12d3-a456-426614174000", "invalid UUID length: 37"},
      {"urn:uid::123e4567-e89b-12d3-a456-426614174000", "invalid urn prefix: \"urn:uid::\""},
      {"123e4567-e89b-12d3-a456_426614174000", "invalid UUID format"},
      {"123e4567-e89b-12d3-a4564-26614174000", "invalid UUID format"},
      {"123e4567-e89b-12d3-a456-42661417400g", "invalid UUID format"},
      {"g23e4567-e89b-12d3-a456-426614174000", "invalid UUID format"},
      {"123e4567-e89b-12d3-a456-4266141740 0", "invalid UUID format"},
  };
  for (const auto& [s, err] : invalid) {
    auto u = UUID::Parse(s);
    ASSERT_FALSE(u.has_value()) << s;
    EXPECT_EQ(u.error().Message(), err);
    EXPECT_FALSE(UUID::IsValid(s));
  }
}

TEST(UuidTest, StoredFormsReadTheSameId) {
  const UUID want = UUID::Parse("123e4567-e89b-12d3-a456-426614174000").value();
  for (const char* s : {"123e4567e89b12d3a456426614174000", "{123e4567-e89b-12d3-a456-426614174000}",
                        "urn:uuid:123e4567-e89b-12d3-a456-426614174000",
                        "URN:UUID:123E4567-E89B-12D3-A456-426614174000"}) {
    auto u = UUID::Parse(s);
    ASSERT_TRUE(u.has_value()) << s << ": " << u.error().Message();
    EXPECT_EQ(*u, want) << s;
  }
}

// The mask keeps the top two bits of byte 8; the other six are random and can't be compared.
void expectRFCVariant(const UUID& u) { EXPECT_EQ(u.bytes()[8] & 0xC0, 0x80) << u.String(); }

TEST(UuidTest, V4) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    UUID u = UUID::NewV4();
    EXPECT_EQ(u.Version(), 4);
    expectRFCVariant(u);
    std::string s = u.String();
    // Index 14 is the first digit of the third group, after 8 + 1 + 4 + 1 characters, which is
    // where the version shows.
    EXPECT_EQ(s[14], '4');
    EXPECT_EQ(UUID::Parse(s).value(), u);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(UuidTest, V7CarriesItsTime) {
  using namespace std::chrono;
  // 2024-01-01T00:00:00.500250Z: 1704067200500 ms and a quarter millisecond.
  system_clock::time_point t{duration_cast<system_clock::duration>(
      milliseconds{1704067200500} + microseconds{250})};
  UUID u = UUID::NewV7At(t);
  EXPECT_EQ(u.Version(), 7);
  expectRFCVariant(u);
  uint64_t ms = 0;
  // Rebuilds the milliseconds from the six leading bytes, highest first.
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | u.bytes()[static_cast<size_t>(i)];
  EXPECT_EQ(ms, 1704067200500u);
  int sub = ((u.bytes()[6] & 0x0F) << 8) | u.bytes()[7];
  // A quarter millisecond is 4096 / 4 steps.
  EXPECT_EQ(sub, 1024);
  // Fifteen characters cover the twelve digits of milliseconds, two hyphens and the version digit;
  // the digits after them hold the sub-millisecond part and random bits.
  EXPECT_EQ(u.String().substr(0, 15), "018cc251-f5f4-7");
}

TEST(UuidTest, V7IsStrictlyIncreasing) {
  std::vector<UUID> ids;
  for (int i = 0; i < 20000; ++i) ids.push_back(UUID::NewV7());
  for (size_t i = 1; i < ids.size(); ++i) {
    ASSERT_LT(ids[i - 1], ids[i]) << i;
    // Text order is the same as byte order.
    ASSERT_LT(ids[i - 1].String(), ids[i].String()) << i;
  }
  for (const UUID& u : ids) {
    ASSERT_EQ(u.Version(), 7);
    ASSERT_EQ(u.bytes()[8] & 0xC0, 0x80);
  }
  // A later id made for an earlier time still sorts after: the ordering
  // does not trust the clock.
  UUID past = UUID::NewV7At(std::chrono::system_clock::time_point{});
  // The epoch stamps six zero bytes at the front, so this id sorts below ids made from the current
  // clock.
  EXPECT_LT(past, ids.front());
  EXPECT_LT(ids.back(), UUID::NewV7());
}

}  // namespace
}  // namespace uuid_test
}  // namespace kelm
