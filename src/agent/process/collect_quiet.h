#pragma once
// Short probe runs whose whole standard output is the answer (a command
// that prints a JSON listing). Such a program may print its answer and then
// linger, or leave children behind that hold its pipes open, so the run can
// end as soon as the output is complete, and it always tears down the whole
// process tree before returning: no reader, waiter or child outlives a call.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/pipe.h"
#include "platform/process.h"

namespace kelm::agent {

inline constexpr std::size_t kCollectStdoutLimit = 8 * 1024 * 1024;
inline constexpr std::size_t kCollectStderrTail = 32 * 1024;
inline constexpr std::size_t kCollectReadChunk = 32 * 1024;
inline constexpr Duration kCollectTick = std::chrono::milliseconds(50);
inline constexpr Duration kCollectDefaultIdle = std::chrono::milliseconds(400);
// How long output may still drain after the process exited.
inline constexpr Duration kCollectAfterExitWait = std::chrono::seconds(2);
inline constexpr Duration kCollectKillWindow = std::chrono::milliseconds(100);
inline constexpr Duration kCollectKillPoll = std::chrono::milliseconds(10);
inline constexpr Duration kCollectSettleGrace = std::chrono::milliseconds(400);

// Says whether the standard output collected so far is already the whole
// answer.
using OutputComplete = std::function<bool(std::string_view)>;

// Non-empty once trimmed, and one JSON value (bytes that are not UTF-8
// taken as U+FFFD, as LenientJSONText does; a NUL byte never passes).
bool JSONOutputComplete(std::string_view out);

// "collected stdout exceeded its limit", compared by identity.
const Error& ErrCollectStdoutOverflow();
// The overflow error as callers get it, with the limit in bytes.
Error collectStdoutOverflowErr();

struct CollectResult {
  std::string Stdout;
  std::string Stderr;  // the kept tail
  bool Stopped = false;  // ended by the collector (complete output or cancellation)
  Error Err;
};

// Runs path with args quietly inside an owned tree. env absent: this
// process's environment. idle <= 0: 400 ms. complete may be empty.
CollectResult RunCollectQuiet(const Context& ctx, const std::optional<std::vector<std::string>>& env, Duration idle,
                              const OutputComplete& complete, const std::string& path,
                              const std::vector<std::string>& args, Clock& clock = RealClock());
// The same for a prepared command; env absent keeps the command's.
CollectResult RunCollectQuietCmd(const Context& ctx, platform::Cmd& cmd,
                                 const std::optional<std::vector<std::string>>& env, Duration idle,
                                 const OutputComplete& complete, Clock& clock = RealClock());

// ---- pieces, exposed for their tests ----

// Collected bytes of one stream: the first max (head-keeping, with an
// overflow flag) or the last max (tail-keeping). max 0 means unbounded.
class outputBuffer {
 public:
  outputBuffer(std::size_t max, bool keep_tail) : max_(max), keep_tail_(keep_tail) {}

  void append(std::string_view chunk, TimePoint now);
  std::string snapshot() const;
  bool overflowed() const;
  // Time since the last chunk, and whether any chunk came.
  std::pair<Duration, bool> idleFor(TimePoint now) const;
  // Reads r to its end; an error other than end of file or abandonment.
  Status absorb(platform::PipeReader& r, Clock& clock);

 private:
  mutable std::mutex mu_;
  std::string buf_;
  std::optional<TimePoint> last_write_;
  std::size_t max_;
  bool keep_tail_;
  bool overflow_ = false;
};

// Whether sig (a channel that is closed to signal) closed before deadline.
bool waitUntil(Chan<bool>& sig, TimePoint deadline, Clock& clock);

// Kills the command's whole owned tree when it has a process.
void reapProcessTree(platform::Cmd& cmd);
// The step the clean-up uses to end a tree; tests swap it for one that
// leaves the tree alone.
using collectReapFunc = void (*)(platform::Cmd&);
extern collectReapFunc collectReapStep;

}  // namespace kelm::agent
