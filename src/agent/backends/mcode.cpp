/*
 * Drives an ACP agent by describing its differences to a shared session template. Execute hands
 * runACPSession a spec and a set of hooks, and the template calls the hooks during the run. Failed
 * requests and a failed start-up pause both get their status and text from mcodeRequestFailure;
 * mcodeFailure then adds what the failure means for the session id. Nothing here keeps state
 * between runs: the hooks work on the acpSessionRun they are handed.
 */
#include "agent/backends/mcode.h"

#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/acp/acp_usage.h"
#include "agent/hermes/hermes_client.h"
#include "agent/process/launch_args.h"
#include "base/gofmt.h"
#include "platform/pipe.h"

namespace kelm::agent {

using ojson = nlohmann::ordered_json;

namespace {

constexpr const char* kMcode = "mcode";
constexpr const char* kMcodeProcessExited = "mcode process exited";

// A leaf of err's chain that reads exactly text.
bool hasLeafText(const Error& err, std::string_view text) {
  if (!err) return false;
  auto causes = err.node()->Unwrap();
  // Only a node without causes is compared, and by its whole message, so wrapping does not hide
  // the text and a longer text does not match.
  if (causes.empty()) return err.Message() == text;
  for (const Error& c : causes) {
    if (hasLeafText(c, text)) return true;
  }
  return false;
}

std::optional<acpStepOutcome> mcodeFailure(acpSessionRun& run, const std::string& method, const Error& err) {
  auto [status, text] = mcodeRequestFailure(run.ctx, run.opts.Timeout, method, err);
  acpStepOutcome o{status, text};
  if (method == "session/load") {
    // A timeout or a cancellation says nothing about the stored session, so only a plain failure
    // can reject the resume.
    o.resumeRejected = status == ResultFailed && isACPSessionNotFound(err);
  } else if (method == "session/prompt") {
    o.keepSessionID = true;
    // The same answer on a fresh session keeps the id, as there was no resume to reject.
    if (run.resumed && isACPSessionNotFound(err)) {
      o.keepSessionID = false;
      o.resumeRejected = true;
    }
  }
  return o;
}

}  // namespace

bool mcodeLoadSessionSupported(std::string_view initResult) {
  // With exceptions off, malformed text gives a discarded value instead of throwing.
  auto j = ojson::parse(initResult, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto caps = j.find("agentCapabilities");
  if (caps == j.end() || !caps->is_object()) return false;
  auto load = caps->find("loadSession");
  // The type is tested before get, which would throw for a value such as the string "true".
  return load != caps->end() && load->is_boolean() && load->get<bool>();
}

Status mcodeWaitForSessionStartup(const Context& ctx, Duration pause, Clock& clock) {
  return Sleep(ctx, pause, clock);
}

namespace {

// The agent went away under the request: its exit was seen, or the request's
// write found the pipe closed (which of the two comes first is a race).
bool mcodeExitedUnderRequest(const Error& err) {
  return err && (hasLeafText(err, kMcodeProcessExited) || platform::IsBrokenPipe(err));
}

}  // namespace

bool mcodeSessionStartupExited(const std::string& method, const Error& err) {
  return method == "session/new" && mcodeExitedUnderRequest(err);
}

std::pair<std::string, std::string> mcodeRequestFailure(const Context& ctx, Duration timeout,
                                                        const std::string& method, const Error& err) {
  // An expired context is also done, so the deadline has to be tested before cancellation. Both
  // come before err, whose text no longer matters once the context has ended.
  if (Is(ctx.Err(), ErrDeadlineExceeded())) {
    return {ResultTimeout, fmt::format("mcode timed out during {} after {}", method, FormatDuration(timeout))};
  }
  if (ctx.Done()) return {ResultAborted, "execution cancelled"};
  if (mcodeSessionStartupExited(method, err)) {
    return {ResultFailed,
            "mcode session/new failed after initialize: MiniMax Code ACP exited before starting a session; retry "
            "agent creation, and if it persists upgrade MiniMax Code or verify `mcode acp` starts successfully"};
  }
  if (method == "session/load" && mcodeExitedUnderRequest(err)) {
    return {ResultFailed, fmt::format("mcode {} failed: {}", method, kMcodeProcessExited)};
  }
  return {ResultFailed, fmt::format("mcode {} failed: {}", method, err.Message())};
}

acpBackendSpec mcodeACPSpec() {
  acpBackendSpec s;
  s.name = kMcode;
  s.defaultExecutable = "mcode";
  s.fixedArgs = {"acp"};
  s.extraArgs = true;
  // Repeats the entry of fixedArgs at index 0, so the two must change together.
  s.trusted = {{0, "acp"}};
  // Its own table: a profile's launch prefix is not filtered for mcode.
  s.blocked = &mcodeBlockedArgs();
  s.resumeMethod = "session/load";
  s.differentResumeIDWarning.clear();  // a load may hand out a new id
  s.sessionRecord.clear();
  s.finishedRecord = false;
  s.setModel = false;
  s.systemPrompt = false;
  s.gate = acpMessageGate::PromptFlagAndStream;
  s.readerWait = acpReaderWait::AfterChildExit;
  s.promptOffBeforeClose = true;
  s.stopReasons = {{"cancelled", ResultAborted, "execution cancelled"},
                   {"max_turn_requests", ResultFailed, "mcode reached its maximum turn requests"}};
  return s;
}

acpSessionHooks mcodeSessionHooks(Duration startupPause) {
  acpSessionHooks h;
  h.requestFailure = mcodeFailure;
  h.beforeSession = [startupPause](acpSessionRun& run) -> std::optional<acpStepOutcome> {
    // Tested before the pause, so a resume that cannot work fails without waiting. The trailing
    // true marks the resume as rejected.
    if (run.resumed && !mcodeLoadSessionSupported(run.initResult)) {
      return acpStepOutcome{ResultFailed, "mcode ACP does not support session loading; retry with a fresh session",
                            true};
    }
    // The program answers initialize before it can open a session.
    if (auto st = mcodeWaitForSessionStartup(run.ctx, startupPause); !st) {
      // No session request has been sent yet, so the failure is named after the one that would
      // have come next.
      auto [status, text] =
          mcodeRequestFailure(run.ctx, run.opts.Timeout, run.resumed ? "session/load" : "session/new", st.error());
      return acpStepOutcome{status, text};
    }
    return std::nullopt;
  };
  h.beforePrompt = [](acpSessionRun& run) {
    if (!run.opts.SystemPrompt.empty()) {
      run.log.Debug("mcode ignoring ExecOptions.SystemPrompt; using cwd-scoped AGENTS.md", {{"cwd", run.opts.Cwd}});
    }
  };
  h.usage = [](acpSessionRun&, const TokenUsage& acc) { return acpUsageByModel("unknown", acc); };
  return h;
}

kelm::Result<Session> mcodeBackend::Execute(const Context& ctx, const std::string& prompt, ExecOptions opts) {
  // startupPause is read here, so changing it affects later runs only.
  return runACPSession(mcodeACPSpec(), mcodeSessionHooks(startupPause), cfg, timings, ctx, prompt, std::move(opts));
}

std::unique_ptr<Backend> newMcodeBackend(Config cfg) { return std::make_unique<mcodeBackend>(std::move(cfg)); }

}  // namespace kelm::agent
