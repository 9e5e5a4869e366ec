#pragma once
// Runners for short probe commands (version checks, model listings): the
// command runs inside an owned tree, which is torn down when it ends so no
// descendant outlives the probe, and its output is collected with standard
// error bounded to a tail.

#include <mutex>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "platform/io.h"
#include "platform/process.h"

namespace kelm::agent {

// Standard error kept from a probe, however much it writes.
inline constexpr std::size_t kProbeStderrTail = 32768;
// How long a probe's output pipes are drained after it exited.
inline constexpr Duration kDefaultProbeWaitDelay = std::chrono::seconds(2);

// Keeps only the last max bytes written to it.
class tailBuffer : public platform::Writer {
 public:
  explicit tailBuffer(std::size_t max) : max_(max) {}
  kelm::Result<size_t> Write(std::string_view data) override;
  std::string Bytes() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
  std::size_t max_;
};

// Runs cmd to its end inside an owned tree and returns its wait error.
Status runOwned(platform::Cmd& cmd, const Logger* logger);

// Standard output, and the run error; a failing exit carries the last 32 KiB
// of standard error when the caller set no writer for it. A limit above 0
// keeps only the first limit bytes of output (the rest is drained and
// dropped, the run's error is unaffected), so a program that prints without
// end cannot exhaust memory.
std::pair<std::string, Error> outputOwned(platform::Cmd& cmd, const Logger* logger, std::size_t limit = 0);
// Standard output and error together, with the same limit.
std::pair<std::string, Error> combinedOutputOwned(platform::Cmd& cmd, const Logger* logger, std::size_t limit = 0);

}  // namespace kelm::agent
