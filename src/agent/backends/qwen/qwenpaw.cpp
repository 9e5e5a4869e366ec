/*
 * Describes the qwenpaw agent to the shared ACP session template; the run itself happens in
 * runACPSession. The spec holds the fixed choices, such as arguments and the resume method, and
 * the hooks supply what depends on a run: request parameters, failure outcomes, a log line and the
 * usage key. Execute builds both anew for each call.
 */
#include "agent/backends/qwen/qwenpaw.h"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "agent/acp/acp_usage.h"
#include "agent/hermes/hermes_client.h"
#include "agent/process/launch_args.h"
#include "base/gofmt.h"

namespace kelm::agent {

using ojson = nlohmann::ordered_json;

namespace {

constexpr const char* kQwenpaw = "qwenpaw";

// session/new: the run context tells a deadline from a cancel; session/load:
// every failure is "failed", the daemon's fresh retry keyed on the agent
// not knowing the session. Anything else is the template's.
std::optional<acpStepOutcome> qwenpawRequestFailure(acpSessionRun& run, const std::string& method, const Error& err) {
  if (method == "session/new") {
    // A passed deadline also ends the context, so it is tested before Done(); the other way round
    // a timeout would be reported as aborted.
    if (Is(run.ctx.Err(), ErrDeadlineExceeded())) {
      return acpStepOutcome{ResultTimeout,
                            fmt::format("qwenpaw timed out during session/new: {}", FormatDuration(run.opts.Timeout))};
    }
    if (run.ctx.Done()) return acpStepOutcome{ResultAborted, "qwenpaw aborted: " + err.Message()};
    return std::nullopt;
  }
  if (method == "session/load") {
    // The context is not asked here, so a deadline during the load is a failure as well. Only the
    // not-found error sets the last field, which reaches the caller as ResumeRejected.
    return acpStepOutcome{ResultFailed, "qwenpaw session/load failed: " + err.Message(), isACPSessionNotFound(err)};
  }
  return std::nullopt;
}

}  // namespace

acpBackendSpec qwenpawACPSpec() {
  acpBackendSpec s;
  s.name = kQwenpaw;
  s.defaultExecutable = "qwenpaw";
  s.fixedArgs = {"acp"};
  s.extraArgs = true;  // KELM_QWENPAW_ARGS
  // These follow the user's arguments on the command line. An empty workspace adds neither the
  // flag nor a value.
  s.optionTrailingArgs = [](const ExecOptions& o) {
    if (o.QwenpawWorkspace.empty()) return std::vector<std::string>{};
    return std::vector<std::string>{"--workspace", o.QwenpawWorkspace};
  };
  s.trusted = {{0, "acp"}};
  s.blocked = blockedArgsFor("qwenpaw");
  s.resumeMethod = "session/load";
  s.setModel = false;
  s.gate = acpMessageGate::None;
  // Text that arrives before the prompt is sent counts towards the Output too.
  s.outputWholeText = true;
  s.readerWait = acpReaderWait::AfterChildExit;
  // The stop reason never fails a run.
  s.stopReasons = {{"cancelled", ResultCompleted, ""}};
  return s;
}

acpSessionHooks qwenpawSessionHooks() {
  acpSessionHooks h;
  h.sessionParams = [](acpSessionRun& run, ojson& params, bool) {
    // An empty Cwd and "." mean the same here, and neither adds a "_meta" entry.
    const std::string cwd = run.opts.Cwd.empty() ? "." : run.opts.Cwd;
    if (cwd != ".") params["_meta"] = {{"qwenpaw.coding_project_dir", cwd}};
  };
  h.requestFailure = qwenpawRequestFailure;
  h.beforeClose = [](acpSessionRun& run) {
    // Only logs; the status was settled by the stop reasons above.
    if (run.stopReason != "cancelled") return;
    run.log.Info("qwenpaw prompt cancelled",
                 {{"stopReason", run.stopReason},
                  {"duration", FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   RealClock().Now() - run.start))}});
  };
  // The model is never chosen here, so it cannot key the usage.
  h.usage = [](acpSessionRun&, const TokenUsage& acc) { return acpUsageByModel("unknown", acc); };
  return h;
}

kelm::Result<Session> qwenpawBackend::Execute(const Context& ctx, const std::string& prompt, ExecOptions opts) {
  return runACPSession(qwenpawACPSpec(), qwenpawSessionHooks(), cfg, timings, ctx, prompt, std::move(opts));
}

std::unique_ptr<Backend> newQwenpawBackend(Config cfg) { return std::make_unique<qwenpawBackend>(std::move(cfg)); }

}  // namespace kelm::agent
