#include "platform/console_input.h"

#include <streambuf>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelm::platform {
namespace console_input_test {
namespace {

// Hands its pieces on one underflow at a time, as a console reader hands on
// one read at a time, so a line end may be cut between two pieces.
class PieceBuf : public std::streambuf {
 public:
  explicit PieceBuf(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (next_ == pieces_.size()) return traits_type::eof();
    std::string& p = pieces_[next_++];
    setg(p.data(), p.data(), p.data() + p.size());
    return gptr() < egptr() ? traits_type::to_int_type(*gptr()) : underflow();
  }

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
};

// "Grüße 张伟"
const std::string kGreeting = "Gr\xC3\xBC\xC3\x9F" "e \xE5\xBC\xA0\xE4\xBC\x9F";

TEST(ReadTypedTextTest, ConsoleLineEndsBecomeNewlinesAndTheRestStays) {
  struct tcase {
    std::vector<std::string> pieces;
    std::string want;
  };
  const tcase cases[] = {
      {{}, ""},
      {{kGreeting + "\r\n"}, kGreeting + "\n"},
      {{"one\r\n", "two\r\n", "\r\n"}, "one\ntwo\n\n"},
      // A line end cut between two reads is still one line end.
      {{"one\r", "\ntwo"}, "one\ntwo"},
      {{"one\r", "", "\n"}, "one\n"},
      // A carriage return that ends no line is text.
      {{"a\rb\r"}, "a\rb\r"},
      {{"a\r", "b"}, "a\rb"},
      {{"\r\r\n"}, "\r\n"},
      {{"a\n\r\n"}, "a\n\n"},
  };
  for (const auto& c : cases) {
    PieceBuf in(c.pieces);
    auto got = ReadTypedText(in, 1 << 20);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want) << testing::PrintToString(c.pieces);
  }
}

// The limit counts what is handed on, after the line ends are turned.
TEST(ReadTypedTextTest, MoreThanTheLimitFailsInsteadOfBeingCut) {
  struct tcase {
    std::string typed;
    size_t limit;
    bool fits;
  };
  const tcase cases[] = {
      {"ab\r\n", 3, true},
      {"ab\r\n", 2, false},
      {"abc", 3, true},
      {"abcd", 3, false},
      {"ab\r", 3, true},
      {"abc\r", 3, false},
  };
  for (const auto& c : cases) {
    PieceBuf in({c.typed});
    auto got = ReadTypedText(in, c.limit);
    ASSERT_EQ(got.has_value(), c.fits) << testing::PrintToString(c.typed) << " limit " << c.limit;
    if (!c.fits) {
      EXPECT_EQ(got.error().Message(), "input is larger than " + std::to_string(c.limit) + " bytes");
    }
  }
}

}  // namespace
}  // namespace console_input_test
}  // namespace kelm::platform
