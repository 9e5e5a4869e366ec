// Token renewal: the server moves the expiry of the daemon's login token on
// request. The token text never changes and nothing is written to disk; a
// rejected token only produces a warning, since the daemon keeps working
// with what it has until the user logs in again.

#include "daemon/api/api_errors.h"
#include "daemon/lifecycle/background_start.h"
#include "daemon/lifecycle/daemon.h"

namespace kelm::daemon {

void Daemon::scheduleTokenRenewal(const Context& ctx) {
  // The renewal at start-up is preflightAuth's; the first one of this duty
  // comes one full period later.
  duties->Add("token-renewal", kTokenRenewalInterval, kTokenRenewalInterval, [this, ctx] {
    // A due time and the end of ctx may come together: a daemon that is
    // stopping makes no further call.
    if (ctx.Done()) return;
    tryRenewToken(ctx);
  });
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
