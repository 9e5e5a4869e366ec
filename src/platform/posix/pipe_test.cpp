#include "platform/pipe.h"

#include <gtest/gtest.h>

#include "platform/process.h"

namespace kelm::platform {
namespace pipe_test {
namespace {

TEST(PipeReaderTest, CloseLetsTheWriterSeeABrokenPipe) {
  auto p = MakePipe();
  ASSERT_TRUE(p.has_value());
  PipeReader reader(std::move(p->read));
  PipeWriter writer(std::move(p->write));
  ASSERT_TRUE(writer.Write("before\n").has_value());
  reader.Close();
  // Abandoning alone would leave the descriptor open and a writer that
  // fills the pipe blocked for good; after Close it fails at once.
  auto st = writer.Write(std::string(1 << 20, 'x'));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "write: broken pipe");
  EXPECT_TRUE(IsBrokenPipe(Wrap(st.error(), "write session/new")));
  // The writer's own end closed is the same fault to a caller.
  writer.Close();
  auto closed = writer.Write("x");
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(IsBrokenPipe(closed.error()));
  EXPECT_FALSE(IsBrokenPipe(Wrap(ErrnoErr(EBADF), "write")));
  EXPECT_FALSE(IsBrokenPipe(Error::New("write to closed pipe")));  // by identity, not by text
  char buf[8];
  auto r = reader.Read(buf, sizeof buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrPipeAbandoned()));
  EXPECT_TRUE(reader.finished());
}

}  // namespace
}  // namespace pipe_test
}  // namespace kelm::platform
