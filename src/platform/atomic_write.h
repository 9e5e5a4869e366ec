#pragma once
// Replacing a file so that readers see either the old or the new contents,
// never a torn mix: the bytes go to a temporary file in the same directory,
// which is then renamed over the target. Optionally the temporary file is
// flushed to disk before the rename, for files that must survive a crash.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelm::platform {

// The step of WriteFileAtomic that failed, so callers can say which.
enum class AtomicWriteStep { kCreate, kWrite, kChmod, kSync, kClose, kRename };

// A failure of WriteFileAtomic: the message is the cause's ("write
// /x/.f-123.tmp: no space left on device"), the step tells where it happened.
class AtomicWriteError : public ErrorNode {
 public:
  AtomicWriteError(AtomicWriteStep step, Error cause) : step_(step), cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  std::vector<Error> Unwrap() const override { return {cause_}; }
  AtomicWriteStep step() const { return step_; }

 private:
  AtomicWriteStep step_;
  Error cause_;
};

struct AtomicWriteOptions {
  // Name of the temporary file in the target's directory: the last "*" is
  // replaced by a random part (appended when there is none).
  std::string temp_pattern = ".tmp-*";
  std::uint32_t perm = 0644;  // set explicitly, so the umask does not apply
  bool sync = false;          // flush the temporary file before the rename
};

// Writes data to path through a temporary file and a rename. The temporary
// file is removed on every way out. Errors are AtomicWriteError values
// wrapping PathError causes. Safe for concurrent use on different paths;
// concurrent writers of one path each replace it whole, the last rename wins.
Status WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& opts = {});

}  // namespace kelm::platform
