#include "base/strings.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace kelm {
namespace strings_test {
namespace {

TEST(TrimSpace, TrimsUnicodeWhiteSpaceOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b \t\n", "a b"},
      {" \t\n a b \r\v\f", "a b"},
      {"\u3000x\u00a0", "x"},
      {"\u00a0\u3000x\u2003\u0085", "x"},
      {"\u200bx", "\u200bx"},  // a zero-width space is not white space
      {"\xff ", "\xff"},        // invalid UTF-8 stops the trim
      {"\xff x \xff", "\xff x \xff"},
      {" \r\n ", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << in;
}

}  // namespace
}  // namespace strings_test
}  // namespace kelm
