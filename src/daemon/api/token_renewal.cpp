// Token renewal: the server moves the expiry of the daemon's login token on
// request. The token text never changes and nothing is written to disk; a
// rejected token only produces a warning, since the daemon keeps working
// with what it has until the user logs in again.

#include "daemon/api/api_errors.h"
#include "daemon/lifecycle/background_start.h"
#include "daemon/lifecycle/daemon.h"

namespace kelm::daemon {

void Daemon::tokenRenewalLoop(const Context& ctx) {
  // The renewal at start-up is preflightAuth's; the first tick of this
  // worker comes one full period later.
  auto ticker = clock->NewTicker(kTokenRenewalInterval);
  while (Select(ctx, {TimerCase(*ticker)})) {
    // A tick and the end of ctx may be ready together: a daemon that is
    // stopping makes no further call.
    if (ctx.Done()) break;
    tryRenewToken(ctx);
  }
  ticker->Stop();
}

void Daemon::tryRenewToken(const Context& ctx) {
  auto [rctx, cancel] = WithTimeout(ctx, kTokenRenewalTimeout, *clock);
  auto answer = client->RenewToken(rctx);
  cancel();
  if (answer) {
    if (answer->Renewed) {
      logger.Info("auth token renewed", {{"expires_at", answer->ExpiresAt}});
    } else {
      logger.Debug("auth token not yet eligible for renewal", {{"expires_at", answer->ExpiresAt}});
    }
    return;
  }
  if (const auto* re = As<requestError>(answer.error()); re && re->StatusCode == 401) {
    logger.Warn("auth token rejected by server — run '" + daemonLoginCommand(cfg.Profile) +
                    "' to re-authenticate, then restart the daemon",
                {{"error", answer.error()}});
    return;
  }
  logger.Debug("token renewal failed; will retry on next cycle", {{"error", answer.error()}});
}

}  // namespace kelm::daemon
