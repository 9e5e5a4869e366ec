#pragma once
// The no-progress watchdog for long transfers. Skills and their files may
// take minutes to come down, so a limit on the whole exchange would cut them
// off; instead connecting, the TLS handshake and the wait for the headers each
// get the no-progress limit, and while the body is read a watchdog aborts the
// transfer once no byte has arrived for that long. A stopped transfer fails
// with a StallError (cli/errors.h).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace kelm::cli {

class HTTPClient;

// A positive duration from the environment variable: a duration with units
// ("45s", "1m30s", "1.5s") or a whole number of seconds ("90"); nullopt when
// unset, blank, zero, negative or unreadable.
std::optional<Duration> durationFromEnv(std::string_view name);

// KELM_HTTP_STALL_TIMEOUT, else the general request limit when
// KELM_HTTP_TIMEOUT is set, else 15 s.
Duration StallTimeout();
// The limit on one whole exchange: 4 × StallTimeout, at least 600 s.
Duration TransferCeiling();
// A context whose deadline lies 5 s past TransferCeiling, so the client's own
// ceiling fires first.
std::pair<Context, CancelFunc> StallAwareContext(const Context& parent = Background(),
                                                 Clock& clock = RealClock());

// A client whose time limits are the no-progress limit and whose answer
// bodies are watched. The watchdog's timers run on clock.
std::unique_ptr<HTTPClient> NewStallAwareHTTPClient(Clock& clock = RealClock());

// The watchdog of one answer body. The reader reports every delivered chunk
// with Progress; when no byte has come for idle, the watchdog cancels the
// request (so the blocked read fails) and ReadFailed turns that failure into
// a StallError.
class stallGuardBody : public std::enable_shared_from_this<stallGuardBody> {
 public:
  // Arms the watchdog now. cancel cancels the request's own context.
  static std::shared_ptr<stallGuardBody> Watch(Duration idle, CancelFunc cancel, std::string op,
                                               Clock& clock);
  ~stallGuardBody();

  // n body bytes were delivered (only n > 0 counts as progress).
  void Progress(size_t n);
  // The error a failed read returns: a StallError wrapping err once the
  // watchdog has fired, err unchanged before. nil stays nil (end of data is
  // never a stall).
  Error ReadFailed(Error err);
  // Stops the watchdog for good and cancels the request's context.
  void Close();

  bool Tripped() const;
  int64_t BytesRead() const;

  stallGuardBody(Duration idle, CancelFunc cancel, std::string op, Clock& clock);

 private:
  void check();

  Duration idle_;
  CancelFunc cancel_;
  std::string op_;
  Clock& clock_;
  std::shared_ptr<Timer> timer_;

  mutable std::mutex mu_;
  TimePoint last_;
  int64_t read_ = 0;
  bool tripped_ = false;
  bool closed_ = false;
};

}  // namespace kelm::cli
