#include "platform/pipe.h"

#include <windows.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace kelm::platform {
namespace windows_pipe_test {
namespace {

// A write to a pipe whose reader went away fails with one error, whether the
// reader went before the write or while it waited for room in the pipe.
TEST(PipeWriterTest, ReaderGoneIsOneErrorWhateverTheMoment) {
  const std::string want = Wrap(ErrnoErr(int(ERROR_BROKEN_PIPE)), "write").Message();
  struct Case {
    std::string name;
    bool close_during_write;
  } cases[] = {
      {"reader closed before the write", false},
      {"reader closed while the write waits", true},
  };
  for (const auto& c : cases) {
    auto p = MakePipe();
    ASSERT_TRUE(p.has_value());
    PipeReader reader(std::move(p->read));
    PipeWriter writer(std::move(p->write));
    Status st;
    if (c.close_during_write) {
      // Far larger than the pipe's buffer: the write is still waiting when
      // the reader goes, or the reader went first; both must read the same.
      std::thread w([&] { st = writer.Write(std::string(8 << 20, 'x')); });
      reader.Close();
      w.join();
    } else {
      reader.Close();
      st = writer.Write("x");
    }
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().Message(), want) << c.name;
    const auto* e = As<ErrnoError>(st.error());
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->code(), int(ERROR_BROKEN_PIPE)) << c.name;
    EXPECT_TRUE(IsBrokenPipe(st.error())) << c.name;
  }
}

}  // namespace
}  // namespace windows_pipe_test
}  // namespace kelm::platform
