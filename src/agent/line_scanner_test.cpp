/*
 * Checks line splitting, buffer growth, overlong lines and read errors against readers that work
 * from memory. The chunk size of the reader varies, so line ends and long lines fall across reads
 * in different ways, while small limits such as 4 and 16 bytes bring the buffer to its edges with
 * short data. scanAll drains a scanner and keeps both the lines and the final error, since nullopt
 * alone does not tell a clean end from a failure.
 */
#include "agent/line_scanner.h"

#include <algorithm>
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelm::agent {
namespace line_scanner_test {
namespace {

using ::testing::ElementsAreArray;

// Hands out data in chunks of at most chunk bytes.
lineScanner::ReadFunc chunks(std::string data, size_t chunk) {
  // Held by pointer so that the lambda's const call operator can advance it and copies of the
  // reader share one position.
  auto pos = std::make_shared<size_t>(0);
  return [data = std::move(data), chunk, pos](char* buf, size_t n) -> kelm::Result<size_t> {
    size_t k = std::min({n, chunk, data.size() - *pos});
    std::memcpy(buf, data.data() + *pos, k);
    *pos += k;
    return k;
  };
}

struct Scan {
  std::vector<std::string> lines;
  Error err;
};

// Copies each view into a string at once, because the next call to Next may overwrite the buffer.
Scan scanAll(lineScanner& sc) {
  Scan s;
  while (auto l = sc.Next()) s.lines.emplace_back(*l);
  s.err = sc.err();
  return s;
}

TEST(LineScannerTest, SplitsLines) {
  struct Case {
    std::string data;
    std::vector<std::string> want;
  } cases[] = {
      {"a\nbb\n", {"a", "bb"}},
      {"a\r\nb", {"a", "b"}},  // CRLF, last line without a line end
      {"\n\nx\n", {"", "", "x"}},
      {"", {}},
      {"only", {"only"}},
      {"a\r", {"a"}},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{1000}}) {
      // With chunk 1, '\r' and '\n' arrive in separate reads.
      lineScanner sc(chunks(c.data, chunk), 4, 64);
      Scan s = scanAll(sc);
      EXPECT_THAT(s.lines, ElementsAreArray(c.want)) << c.data << " chunk " << chunk;
      EXPECT_FALSE(s.err) << c.data;
    }
  }
}

TEST(LineScannerTest, GrowsToTheLimitThenStops) {
  // Buffer 4 growing to 16: a line and its line end must fit in 16 bytes.
  std::string fits(15, 'a');
  // The 15-byte line and its line feed fill the limit exactly, 15 + 1 = 16; these 16 bytes leave
  // no room for a line feed.
  std::string too_long(16, 'b');
  {
    lineScanner sc(chunks("x\n" + fits + "\ny\n", 5), 4, 16);
    Scan s = scanAll(sc);
    EXPECT_THAT(s.lines, ElementsAreArray({std::string("x"), fits, std::string("y")}));
    EXPECT_FALSE(s.err);
  }
  {
    lineScanner sc(chunks("x\n" + too_long + "\ny\n", 5), 4, 16);
    Scan s = scanAll(sc);
    EXPECT_THAT(s.lines, ElementsAreArray({std::string("x")}));
    EXPECT_TRUE(Is(s.err, ErrLineTooLong()));
  }
}

TEST(LineScannerTest, SkipsOverlongLinesWhenAsked) {
  // Buffer 4 growing to 16: lines of 16 bytes or more are passed over.
  const std::string fits(15, 'a');
  // Fills the 16-byte buffer twice and leaves 8 bytes over, so the dropping has to go on across
  // several reads.
  const std::string twice(40, 'b');
  struct Case {
    std::string data;
    std::vector<std::string> want;
  } cases[] = {
      {"x\n" + std::string(16, 'b') + "\ny\n", {"x", "y"}},
      {"x\n" + twice + "\r\n" + fits + "\n", {"x", fits}},
      {twice + "\n" + twice + "\nz", {"z"}},
      {"x\n" + twice, {"x"}},  // the last line without a line end
      {twice + "\n\n", {""}},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{5}, size_t{1000}}) {
      lineScanner sc(chunks(c.data, chunk), 4, 16, overlongLine::skip);
      Scan s = scanAll(sc);
      EXPECT_THAT(s.lines, ElementsAreArray(c.want)) << c.data << " chunk " << chunk;
      EXPECT_FALSE(s.err) << c.data;
    }
  }
}

TEST(LineScannerTest, DefaultLimitsTakeAMultiMegabyteLine) {
  std::string big(3 << 20, 'z');
  // The buffer grows from 1 to 2 to 4 MiB to hold 3 MiB and a line feed.
  lineScanner sc(chunks(big + "\nend\n", 1 << 16));
  Scan s = scanAll(sc);
  ASSERT_EQ(s.lines.size(), 2u);
  EXPECT_EQ(s.lines[0].size(), big.size());
  EXPECT_EQ(s.lines[1], "end");

  // One byte more than the largest buffer holds, made up as it is read.
  size_t left = kLineBufferMax;
  lineScanner sc2([&](char* buf, size_t n) -> kelm::Result<size_t> {
    size_t k = std::min(n, left);
    std::memset(buf, 'h', k);
    left -= k;
    return k;
  });
  // A full 32 MiB buffer without a line feed ends the scan before another read is made.
  Scan s2 = scanAll(sc2);
  EXPECT_TRUE(s2.lines.empty());
  EXPECT_TRUE(Is(s2.err, ErrLineTooLong()));
}

TEST(LineScannerTest, ReadFailureEndsTheScan) {
  Error boom = Error::New("boom");
  int calls = 0;
  lineScanner sc(
      [&](char* buf, size_t) -> kelm::Result<size_t> {
        if (calls++ == 0) {
          // Seven bytes, without the terminating zero; "part" is still unread when the second call
          // fails and must not come out as a line.
          std::memcpy(buf, "ok\npart", 7);
          return 7;
        }
        return Fail(boom);
      },
      8, 64);
  Scan s = scanAll(sc);
  EXPECT_THAT(s.lines, ElementsAreArray({"ok"}));
  EXPECT_TRUE(Is(s.err, boom));
}

}  // namespace
}  // namespace line_scanner_test
}  // namespace kelm::agent
