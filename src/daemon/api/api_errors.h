#pragma once
// How the daemon's server calls fail, and how their retries wait: the
// error of an HTTP answer outside a call's success range (requestError),
// the client's sentinels, the classifiers every worker uses to decide
// between retrying, re-registering and giving up, and the replaceable
// retry-sleep slot. Everything here is safe for concurrent use.

#include <functional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace kelm::daemon {

// An HTTP answer outside the success range of its request form. Path is the
// path as requested (no base URL); Body is at most the first 4096 bytes of
// the answer body with surrounding white space trimmed. Text: "%s %s
// returned %d: %s" (method, path, status, body). Found with As<requestError>
// through any wrapping.
class requestError : public ErrorNode {
 public:
  requestError(std::string method, std::string path, int statusCode, std::string body)
      : Method(std::move(method)), Path(std::move(path)), StatusCode(statusCode), Body(std::move(body)) {}
  std::string Message() const override;

  std::string Method;
  std::string Path;
  int StatusCode;
  std::string Body;
};

// The most of an error answer's body that is read and kept.
inline constexpr size_t kRequestErrorBodyLimit = 4096;

// Makes a requestError, cutting body to 4096 bytes and trimming it.
Error newRequestError(std::string method, std::string path, int statusCode, std::string_view body);

// "task start claim rejected": the server refused a claim-bound start (409).
const Error& errTaskStartClaimRejected();
// "invalid response body": a success answer whose body cannot be used (too
// large, or a start answer that does not decode); never transient.
const Error& errInvalidResponseBody();

// False for no error and for anything holding errInvalidResponseBody; true
// for failures without a requestError (transport failures, timeouts, bodies
// that cannot be read or decoded); for a requestError, true for 408, 429 and
// 500 and above.
bool isTransientError(const Error& err);
// Whether an answer from 400 to 499 speaks of a passing state rather than
// of the request: 408 and 429 (the server's load), 401 and 407 (the
// daemon's or a proxy's credentials, which are renewed without the request
// changing). Every other refusal comes back however often the same request
// is sent. The rule of every report the daemon keeps until the server has
// it (terminal task reports, final update states): a passing refusal keeps
// the report for a later attempt.
bool isPassingRefusal(int status);
// A requestError with status 404 whose lower-cased body contains "task not
// found".
bool isTaskNotFoundError(const Error& err);
// The same with "runtime not found".
bool isRuntimeNotFoundError(const Error& err);
// A requestError with status 404 whose trimmed body is exactly "404 page not
// found": a server without the batch issue-check route.
bool isIssueGCBatchUnsupported(const Error& err);

// The retry-sleep slot: every retry schedule of the daemon waits through
// it. The default is the kit's cancellable sleep on the real clock: it
// returns ok after the delay, or the context's error when the context ends
// first. Tests replace it to run schedules in milliseconds.
using RetrySleepFunc = std::function<Status(const Context& ctx, Duration delay)>;
// Waits through the current slot.
Status retrySleep(const Context& ctx, Duration delay);
// Installs fn (an empty function restores the default) and returns the
// previous one. Replace it only while no retry is running.
RetrySleepFunc setRetrySleep(RetrySleepFunc fn);

}  // namespace kelm::daemon
