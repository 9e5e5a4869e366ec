#pragma once
// The HTTP client the command-line program talks to the service through: the
// network layer's client plus, for stall-aware clients, the no-progress
// watchdog on every answer body.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/stall.h"
#include "net/http_client.h"

namespace kelm::cli {

// An answer whose headers are in. Reading its body is watched when the
// client has a no-progress limit. Dropping it closes the body.
class HTTPResponse {
 public:
  HTTPResponse() = default;
  HTTPResponse(net::Response rc, std::shared_ptr<stallGuardBody> guard, CancelFunc cancel);
  HTTPResponse(HTTPResponse&& other) noexcept;
  HTTPResponse& operator=(HTTPResponse&&) noexcept;
  ~HTTPResponse();

  int status() const { return rc_.status; }
  const net::HeaderFields& headers() const { return rc_.headers; }

  // Streams the body through on_chunk until its end. A non-ok Status from
  // on_chunk stops reading and is returned as it is.
  Status Read(const std::function<Status(std::string_view chunk)>& on_chunk);
  // The whole body; more than limit bytes fails with net::ErrBodyTooLarge in
  // the chain (and never holds more than limit + one chunk).
  Result<std::string> ReadAll(size_t limit);
  // At most n bytes of the body; the rest is not read.
  Result<std::string> ReadPrefix(size_t n);
  // Stops the watchdog, drops the connection unless the body was read to its
  // end, and ends the request's context. Safe to call more than once.
  void Close();

 private:
  net::Response rc_;
  std::shared_ptr<stallGuardBody> guard_;
  CancelFunc cancel_;
};

class HTTPClient {
 public:
  // stall_idle > 0 watches every answer body with that no-progress limit.
  explicit HTTPClient(net::ClientOptions options, Duration stall_idle = Duration::zero(),
                      Clock& clock = RealClock());

  // Sends the request with a context of its own, derived from ctx, that ends
  // with the answer; transport failures come back unchanged.
  Result<HTTPResponse> Do(const Context& ctx, const net::Request& request);

  // The limit on one whole exchange (zero: none).
  Duration Timeout() const { return net_.options().timeout; }
  Duration StallIdle() const { return stall_idle_; }
  net::Client& net() { return net_; }

 private:
  net::Client net_;
  Duration stall_idle_;
  Clock& clock_;
};

// The path of a URL without its query ("" when it has none or does not parse).
std::string urlPath(std::string_view url);

}  // namespace kelm::cli
