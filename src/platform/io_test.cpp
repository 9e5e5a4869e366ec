#include "platform/io.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelm::platform {
namespace io_test {
namespace {

// The tail survives any split of the writes, including chunks larger than
// the limit and the trimming point in between.
TEST(TailBufferWriterTest, KeepsTheLastBytesWhateverTheChunks) {
  struct tcase {
    std::vector<std::string> chunks;
    std::string want;
  };
  const tcase cases[] = {
      {{}, ""},
      {{"ab", "c"}, "abc"},
      {{"abcd", "ef"}, "cdef"},
      {{"0123456789"}, "6789"},
      {{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}, "ghij"},
      {{"xyz", "0123456789", "k"}, "789k"},
  };
  for (const auto& c : cases) {
    TailBufferWriter w(4);
    for (const auto& chunk : c.chunks) {
      auto n = w.Write(chunk);
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(*n, chunk.size());
    }
    EXPECT_EQ(w.String(), c.want);
  }
}

}  // namespace
}  // namespace io_test
}  // namespace kelm::platform
