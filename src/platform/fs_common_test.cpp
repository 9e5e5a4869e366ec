/*
 * Runs WrapAtomicWriteError over one error per failing step, plus one without a PathError, and
 * checks both the leading text and that the original error can still be found in the chain.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "platform/fs.h"

namespace kelm::platform {
namespace fs_common_test {
namespace {

// Each step of an atomic write reports its own text; the final rename
// reports the caller's text as it stands.
TEST(WrapAtomicWriteError, NamesTheFailedStep) {
  const struct {
    Error err;
    // Stops before the system's own error text, which varies by platform; only the plain error is
    // spelled out to its end.
    const char* want;
  } cases[] = {
      {MakePathError("open", "/d/.x-1.tmp", ENOENT), "create temp daemon id file: open /d/.x-1.tmp: "},
      {MakePathError("write", "/d/.x-1.tmp", ENOSPC), "write temp daemon id file: write /d/.x-1.tmp: "},
      {MakePathError("chmod", "/d/.x-1.tmp", EPERM), "chmod temp daemon id file: chmod /d/.x-1.tmp: "},
      {MakePathError("fsync", "/d/.x-1.tmp", EIO), "sync temp daemon id file: fsync /d/.x-1.tmp: "},
      {MakePathError("close", "/d/.x-1.tmp", EIO), "close temp daemon id file: close /d/.x-1.tmp: "},
      {MakePathError("rename", "/d/daemon.id", EACCES), "rename daemon id file: rename /d/daemon.id: "},
      {Error::New("disk gone"), "write temp daemon id file: disk gone"},
  };
  for (const auto& c : cases) {
    Error got = WrapAtomicWriteError(c.err, "daemon id file", "rename daemon id file");
    // rfind limited to position 0 can match only at the start, making this a prefix test.
    EXPECT_EQ(got.Message().rfind(c.want, 0), 0u) << got.Message();
    EXPECT_TRUE(Is(got, c.err)) << "the cause stays reachable: " << got.Message();
  }
}

}  // namespace
}  // namespace fs_common_test
}  // namespace kelm::platform
