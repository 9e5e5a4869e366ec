/*
 * Ties an answer's body, its optional no-progress watchdog and the cancel function of its request
 * context to one owner. HTTPClient::Do derives the context, sends the request and hands all three
 * to HTTPResponse. Read streams the body and reports progress to the watchdog; ReadAll and
 * ReadPrefix are built on it. Close, which the destructor also runs, ends everything.
 */
#include "cli/transport/http_transport.h"

#include <algorithm>
#include <utility>

#include "net/transport_error.h"
#include "net/url.h"

namespace kelm::cli {

HTTPResponse::HTTPResponse(net::Response rc, std::shared_ptr<stallGuardBody> guard,
                           CancelFunc cancel)
    : rc_(std::move(rc)), guard_(std::move(guard)), cancel_(std::move(cancel)) {}

// exchange leaves the source's cancel_ null, so the destructor of the moved-from object does not
// cancel the request that the new object now owns.
HTTPResponse::HTTPResponse(HTTPResponse&& other) noexcept
    : rc_(std::move(other.rc_)),
      guard_(std::move(other.guard_)),
      cancel_(std::exchange(other.cancel_, nullptr)) {}

HTTPResponse& HTTPResponse::operator=(HTTPResponse&& other) noexcept {
  if (this != &other) {
    Close();
    rc_ = std::move(other.rc_);
    guard_ = std::move(other.guard_);
    cancel_ = std::exchange(other.cancel_, nullptr);
  }
  return *this;
}

HTTPResponse::~HTTPResponse() { Close(); }

Status HTTPResponse::Read(const std::function<Status(std::string_view chunk)>& on_chunk) {
  // Failures of on_chunk are the caller's own and pass as they are; only
  // failures of the read itself can be the watchdog's doing.
  bool caller_failed = false;
  Status st = rc_.ReadBody([&](std::string_view chunk) -> Status {
    if (guard_) guard_->Progress(chunk.size());
    Status r = on_chunk(chunk);
    if (!r) caller_failed = true;
    return r;
  });
  if (st || caller_failed || !guard_) return st;
  return Fail(guard_->ReadFailed(st.error()));
}

Result<std::string> HTTPResponse::ReadAll(size_t limit) {
  std::string out;
  // Growing by doubling would hold the old and the new copy at once, up to
  // three times a large body.
  out.reserve(net::BodySizeHint(rc_.headers, limit));
  Status st = Read([&](std::string_view chunk) -> Status {
    // out never exceeds limit, so the subtraction cannot wrap. With limit 10 and 8 bytes held, a
    // chunk of 2 fits and a chunk of 3 fails before it is appended.
    if (chunk.size() > limit - out.size()) {
      return Fail(Wrapf(net::ErrBodyTooLarge(), "response body exceeds {} bytes", limit));
    }
    out.append(chunk);
    return {};
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<std::string> HTTPResponse::ReadPrefix(size_t n) {
  std::string out;
  if (n == 0) return out;
  // A private marker for "enough", which is not a failure.
  static const Error enough = Error::New("enough");
  Status st = Read([&](std::string_view chunk) -> Status {
    size_t take = std::min(chunk.size(), n - out.size());
    out.append(chunk.substr(0, take));
    // Failing from the callback is what stops Read early. It counts as a caller failure, so the
    // marker comes back untranslated and can be recognised after the read.
    if (out.size() >= n) return Fail(enough);
    return {};
  });
  if (!st && !(st.error() == enough)) return Fail(st.error());
  return out;
}

void HTTPResponse::Close() {
  if (guard_) guard_->Close();
  rc_.Close();
  if (cancel_) {
    CancelFunc c = std::move(cancel_);
    cancel_ = nullptr;
    c();
  }
}

HTTPClient::HTTPClient(net::ClientOptions options, Duration stall_idle, Clock& clock)
    : net_(std::move(options)), stall_idle_(stall_idle), clock_(clock) {}

Result<HTTPResponse> HTTPClient::Do(const Context& ctx, const net::Request& request) {
  auto [rctx, cancel] = WithCancel(ctx);
  auto resp = net_.Do(rctx, request);
  if (!resp) {
    cancel();
    return Fail(resp.error());
  }
  std::shared_ptr<stallGuardBody> guard;
  if (stall_idle_ > Duration::zero()) {
    // The watchdog gets cancel while it is still valid; the move into the answer has to come last.
    guard = stallGuardBody::Watch(stall_idle_, cancel, request.method + " " + urlPath(request.url),
                                  clock_);
  }
  return HTTPResponse(std::move(*resp), std::move(guard), std::move(cancel));
}

std::string urlPath(std::string_view url) {
  auto u = net::ParseURL(url);
  if (!u) return {};
  return u->path;
}

}  // namespace kelm::cli
