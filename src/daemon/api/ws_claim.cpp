// The claim cycle that prefers the websocket: a claim over a request/response
// call while the server confirmed "rpc-v1", HTTP otherwise, and a hold-off
// after a websocket claim whose outcome is unknown, so that one task is never
// claimed twice. Such a claim's answer may still come after the call gave
// up; its tasks go to the claim loop (task/run/late_claim_answer.cpp).

#include "base/json_reader.h"
#include "daemon/api/api_errors.h"
#include "daemon/api/claim_answer.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/api/wire_codec.h"

namespace kelm::daemon {

namespace {

using std::chrono::milliseconds;

constexpr Duration kWSClaimLimit = std::chrono::seconds(5);
constexpr Duration kWSClaimFallbackHoldOff = std::chrono::seconds(7);

int64_t unixNanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

Result<claimTasksResult> Daemon::claimTasksWSFirst(const Context& ctx, const std::string& daemonID,
                                                   const std::vector<std::string>& runtimeIDs, int64_t maxTasks) {
  auto legacy = [&]() -> Result<claimTasksResult> {
    auto tasks = client->claimTasksLegacy(ctx, runtimeIDs, maxTasks);
    if (!tasks) return Fail(tasks.error());
    claimTasksResult out;
    out.Tasks = std::move(*tasks);
    return out;
  };
  if (batchClaimUnsupported.load()) return legacy();

  bool useWS = false;
  const int64_t after = wsClaimHTTPFallbackAfter.load();
  const int64_t now = unixNanos(clock->Now());
  if (after <= 0) {
    useWS = wsRPC->supportsRPCV1();
  } else if (now < after) {
    const auto remaining = std::chrono::duration_cast<milliseconds>(std::chrono::nanoseconds(after - now) +
                                                                    std::chrono::microseconds(500));
    logger.Debug("ws claim outcome uncertain; delaying http fallback until safety window elapses",
                 {{"retry_after", Duration(remaining)}});
    return claimTasksResult{};
  } else {
    int64_t expected = after;
    if (wsClaimHTTPFallbackAfter.compare_exchange_strong(expected, 0)) {
      logger.Debug("previous ws claim outcome uncertain; using http fallback for this claim cycle");
    } else {
      useWS = wsRPC->supportsRPCV1();
    }
  }

  if (useWS) {
    claimTasksRequest req{daemonID, runtimeIDs, maxTasks};
    // An answer after the call gave up is not dropped: its tasks were
    // dispatched to this daemon. The hold-off below still runs its course,
    // so no task is claimed twice.
    auto lateAnswer = [self = weak_from_this()](wsRPCResponse late) {
      if (auto d = self.lock()) d->acceptLateClaimAnswer(std::move(late));
    };
    auto resp = wsRPC->call(ctx, "tasks.claim", kWSClaimLimit, wire::Marshal(req), true, std::move(lateAnswer));
    if (resp) {
      claimTasksResult out;
      if (!resp->body.empty()) {
        // Task by task, as over HTTP: see claim_answer.h.
        auto decoded = decodeClaimAnswer(resp->body, client->claimAnswerLimit);
        if (decoded) {
          out = std::move(*decoded);
        } else {
          resp = Fail(Wrap(decoded.error(), "ws rpc: decode response"));
        }
      }
      if (resp) {
        out.viaWebSocket = true;
        return out;
      }
    }
    if (Is(resp.error(), errWSRPCSentButOutcomeUnknown())) {
      wsClaimHTTPFallbackAfter.store(unixNanos(clock->Now() + kWSClaimFallbackHoldOff));
      logger.Debug("ws claim outcome uncertain after disconnect; delaying http fallback",
                   {{"retry_after", kWSClaimFallbackHoldOff}});
      return claimTasksResult{};
    }
    if (ctx.Done()) return Fail(ctx.Err());
    logger.Debug("ws claim failed; falling back to http", {{"error", resp.error()}});
  }

  auto http = client->claimTasksWithHints(ctx, daemonID, runtimeIDs, maxTasks);
  if (http) return http;
  if (const auto* re = As<requestError>(http.error()); re && re->StatusCode == 404) {
    batchClaimUnsupported.store(true);
    logger.Info("batch claim route unsupported by server; using legacy per-runtime claim");
    return legacy();
  }
  return http;
}

}  // namespace kelm::daemon
