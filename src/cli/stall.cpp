#include "cli/stall.h"

#include <charconv>
#include <cstdlib>
#include <limits>

#include "base/strings.h"
#include "base/gofmt.h"
#include "cli/errors.h"
#include "cli/transport/http_transport.h"
#include "platform/env.h"

namespace kelm::cli {

namespace {

using namespace std::chrono_literals;

constexpr Duration kDefaultStallTimeout = 15s;
constexpr Duration kMinTransferCeiling = 600s;
constexpr Duration kContextSlack = 5s;

}  // namespace

std::optional<Duration> durationFromEnv(std::string_view name) {
  const std::string raw = platform::Getenv(name);
  std::string_view v = TrimSpace(raw);
  if (v.empty()) return std::nullopt;
  if (auto d = ParseDuration(v); d && *d > Duration::zero()) return *d;
  // A bare whole number counts as seconds.
  std::string_view digits = v.starts_with('+') ? v.substr(1) : v;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n <= 0) {
    return std::nullopt;
  }
  // Past this many seconds the nanosecond count would overflow.
  if (n > std::numeric_limits<int64_t>::max() / 1'000'000'000) return std::nullopt;
  return std::chrono::seconds(n);
}

Duration StallTimeout() {
  if (auto d = durationFromEnv("KELM_HTTP_STALL_TIMEOUT")) return *d;
  if (auto d = durationFromEnv("KELM_HTTP_TIMEOUT")) return *d;
  return kDefaultStallTimeout;
}

Duration TransferCeiling() {
  Duration stall = StallTimeout();
  // 4 × a huge limit would overflow; such a limit is its own ceiling.
  if (stall > Duration::max() / 4) return Duration::max() / 4;
  return std::max(4 * stall, kMinTransferCeiling);
}

std::pair<Context, CancelFunc> StallAwareContext(const Context& parent, Clock& clock) {
  return WithTimeout(parent, TransferCeiling() + kContextSlack, clock);
}

std::unique_ptr<HTTPClient> NewStallAwareHTTPClient(Clock& clock) {
  Duration idle = StallTimeout();
  net::ClientOptions opts;
  opts.connect_timeout = idle;
  opts.tls_handshake_timeout = idle;
  opts.response_header_timeout = idle;
  opts.idle_timeout = 90s;
  opts.timeout = TransferCeiling();
  return std::make_unique<HTTPClient>(std::move(opts), idle, clock);
}

// ---- stallGuardBody ----

stallGuardBody::stallGuardBody(Duration idle, CancelFunc cancel, std::string op, Clock& clock)
    : idle_(idle), cancel_(std::move(cancel)), op_(std::move(op)), clock_(clock) {}

std::shared_ptr<stallGuardBody> stallGuardBody::Watch(Duration idle, CancelFunc cancel,
                                                      std::string op, Clock& clock) {
  auto body = std::make_shared<stallGuardBody>(idle, std::move(cancel), std::move(op), clock);
  std::weak_ptr<stallGuardBody> weak = body;
  std::lock_guard l(body->mu_);
  body->last_ = clock.Now();
  // The timer may fire on the clock's thread before this returns; check waits
  // for mu_, so it always sees timer_ set.
  body->timer_ = clock.AfterFunc(idle, [weak] {
    if (auto self = weak.lock()) self->check();
  });
  return body;
}

stallGuardBody::~stallGuardBody() {
  if (timer_) timer_->Stop();
}

void stallGuardBody::check() {
  {
    std::lock_guard l(mu_);
    if (closed_ || tripped_) return;
    Duration since = clock_.Now() - last_;
    if (since < idle_) {
      // Progress came meanwhile: fire exactly idle after the last of it.
      timer_->Reset(idle_ - since);
      return;
    }
    tripped_ = true;
  }
  // Outside the lock: cancelling wakes the reader, which takes mu_ itself.
  if (cancel_) cancel_();
}

void stallGuardBody::Progress(size_t n) {
  if (n == 0) return;
  std::lock_guard l(mu_);
  read_ += static_cast<int64_t>(n);
  last_ = clock_.Now();
}

Error stallGuardBody::ReadFailed(Error err) {
  if (!err) return err;
  std::lock_guard l(mu_);
  if (!tripped_) return err;
  return Error::Make<StallError>(idle_, read_, op_, std::move(err));
}

void stallGuardBody::Close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  if (timer_) timer_->Stop();
}

bool stallGuardBody::Tripped() const {
  std::lock_guard l(mu_);
  return tripped_;
}

int64_t stallGuardBody::BytesRead() const {
  std::lock_guard l(mu_);
  return read_;
}

}  // namespace kelm::cli
