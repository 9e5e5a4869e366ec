/*
 * Checks how errors built by wrapping, joining and typed nodes read back: their text, identity
 * through Is, type through As, and the nil cases. The small node type defined here carries a code,
 * so a test can tell that As reached the very node it planted.
 */
#include "base/error.h"
#include "base/error_multi.h"

#include <gtest/gtest.h>

namespace kelm {
namespace error_test {
namespace {

struct CodeError : ErrorNode {
  explicit CodeError(int c) : code(c) {}
  std::string Message() const override { return fmt::format("code {}", code); }
  int code;
};

TEST(Error, WrapJoinIsAs) {
  static const Error kSentinel = Error::New("not found");
  Error typed = Error::Make<CodeError>(7);
  Error joined = Join({Error(), Wrap(kSentinel, "load profile"), typed});
  Error top = Wrapf(joined, "read CLI config at {}", "/tmp/x");

  EXPECT_EQ(top.Message(), "read CLI config at /tmp/x: load profile: not found\ncode 7");
  EXPECT_TRUE(Is(top, kSentinel));
  EXPECT_FALSE(Is(top, Error::New("not found")));  // same text, other identity
  ASSERT_NE(As<CodeError>(top), nullptr);
  EXPECT_EQ(As<CodeError>(top)->code, 7);
  // An error made without a cause must not be a wrapping node.
  EXPECT_EQ(As<WrappedError>(Errorf("plain")), nullptr);
}

TEST(Error, WrapAllKeepsEveryCause) {
  static const Error kSentinel = Error::New("unavailable");
  Error typed = Error::Make<CodeError>(3);
  // The text is taken whole, so "fetch" from the inner wrap must not show in it.
  Error e = WrapAll("unavailable: detail: code 3", {kSentinel, Error(), Wrap(typed, "fetch")});
  EXPECT_EQ(e.Message(), "unavailable: detail: code 3");
  EXPECT_TRUE(Is(e, kSentinel));
  ASSERT_NE(As<CodeError>(e), nullptr);
  EXPECT_EQ(As<CodeError>(e)->code, 3);
  EXPECT_FALSE(WrapAll("x", {Error(), Error()}));
}

TEST(Error, NilHandling) {
  EXPECT_FALSE(Wrap(Error(), "ctx"));
  EXPECT_FALSE(Join({Error(), Error()}));
  EXPECT_TRUE(Is(Error(), Error()));
  EXPECT_EQ(fmt::format("{}", Error()), "<nil>");
}

}  // namespace
}  // namespace error_test
}  // namespace kelm
