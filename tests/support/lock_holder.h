#pragma once
// Runs tests/fixtures/lock_holder: another process that holds the byte-0
// lock of a file until the test releases it (closes its standard input) or
// kills it. The process never outlives the object.

#include <memory>
#include <string>

#include "base/error.h"
#include "platform/pipe.h"
#include "platform/process.h"

namespace kelm::test {

class LockHolder {
 public:
  // Starts the holder on path and returns once it reported the lock taken;
  // an error when it could not take it (its standard error is in the text).
  static Result<std::unique_ptr<LockHolder>> Start(const std::string& path);
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  // Kills the holder when it still runs.
  ~LockHolder();

  // Lets the holder exit on its own, releasing the lock; waits for it.
  Status Release();
  // Kills the holder (SIGKILL) and waits for it.
  void Kill();

 private:
  LockHolder() = default;
  std::unique_ptr<platform::Cmd> cmd_;
  std::shared_ptr<platform::PipeWriter> stdin_;
  bool done_ = false;
};

}  // namespace kelm::test
