/*
 * Builds and classifies the errors of the daemon's server calls, and holds the one slot through
 * which retries wait. A refused answer becomes a requestError with a bounded body; the classifiers
 * later look for that node in an error chain and decide on its status code, and for the 404 cases
 * on its body text too. The two sentinels are single shared objects, so Is can recognise them
 * wherever they were wrapped. The sleep slot is the only state that changes, and both functions
 * that touch it take the same mutex.
 */
#include "daemon/api/api_errors.h"

#include <mutex>

#include <fmt/format.h>

#include "base/strings.h"

namespace kelm::daemon {

std::string requestError::Message() const {
  return fmt::format("{} {} returned {}: {}", Method, Path, StatusCode, Body);
}

Error newRequestError(std::string method, std::string path, int statusCode, std::string_view body) {
  // substr clamps, so a shorter or empty body passes unchanged. The cut comes before the trim: a
  // 5000-byte body is first cut to 4096 bytes, and the kept text can then be shorter still.
  body = body.substr(0, kRequestErrorBodyLimit);
  return Error::Make<requestError>(std::move(method), std::move(path), statusCode, std::string(TrimSpace(body)));
}

const Error& errTaskStartClaimRejected() {
  static const Error e = Error::New("task start claim rejected");
  return e;
}

const Error& errInvalidResponseBody() {
  static const Error e = Error::New("invalid response body");
  return e;
}

bool isTransientError(const Error& err) {
  if (!err) return false;
  // Must come before the requestError test: the sentinel holds no requestError, so it would
  // otherwise reach the line that returns true and be retried.
  if (Is(err, errInvalidResponseBody())) return false;
  const auto* re = As<requestError>(err);
  if (!re) return true;
  return re->StatusCode == 408 || re->StatusCode == 429 || re->StatusCode >= 500;
}

bool isPassingRefusal(int status) { return status == 401 || status == 407 || status == 408 || status == 429; }

namespace {

// Only the body is lowered, and only A to Z, so needle must be given in lower case. The lowering
// works on a copy; the error keeps its original text.
bool notFoundWith(const Error& err, std::string_view needle) {
  const auto* re = As<requestError>(err);
  if (!re || re->StatusCode != 404) return false;
  std::string lower = re->Body;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find(needle) != std::string::npos;
}

std::mutex& sleepMu() {
  static std::mutex mu;
  return mu;
}

// Call only with sleepMu held, since it hands out a bare reference to the shared function.
RetrySleepFunc& sleepSlot() {
  static RetrySleepFunc fn;
  return fn;
}

}  // namespace

bool isTaskNotFoundError(const Error& err) { return notFoundWith(err, "task not found"); }
bool isRuntimeNotFoundError(const Error& err) { return notFoundWith(err, "runtime not found"); }

bool isIssueGCBatchUnsupported(const Error& err) {
  const auto* re = As<requestError>(err);
  return re && re->StatusCode == 404 && TrimSpace(re->Body) == "404 page not found";
}

Status retrySleep(const Context& ctx, Duration delay) {
  RetrySleepFunc fn;
  {
    // The function is copied under the lock and called after it is released. Waiting with the lock
    // held would make concurrent retries queue behind each other and block setRetrySleep for the
    // whole delay.
    std::lock_guard lock(sleepMu());
    fn = sleepSlot();
  }
  if (fn) return fn(ctx, delay);
  return Sleep(ctx, delay);
}

RetrySleepFunc setRetrySleep(RetrySleepFunc fn) {
  std::lock_guard lock(sleepMu());
  RetrySleepFunc old = std::move(sleepSlot());
  sleepSlot() = std::move(fn);
  return old;
}

}  // namespace kelm::daemon
