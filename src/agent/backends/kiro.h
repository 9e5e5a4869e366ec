#pragma once
// The kiro backend: kiro-cli in its ACP mode, run on the ACP session
// template (acp_session.h). Its own parts: tool names of its own, and the
// finishing tools (a "goal_complete" call, or a shell command running
// `kelm issue comment add`) tracked so that kiro-cli's internal "failed to
// generate a response" error after a completed finishing tool still reports
// the task completed; an oversized image in a resumed history rejects the
// resume so that the daemon retries fresh.

#include <memory>
#include <string>
#include <string_view>

#include "agent/backend.h"
#include "agent/backends/acp/acp_session.h"

namespace kelm::agent {

class kiroBackend : public Backend {
 public:
  explicit kiroBackend(Config c) : cfg(std::move(c)) {}
  kelm::Result<Session> Execute(const Context& ctx, const std::string& prompt, ExecOptions opts) override;

  Config cfg;
  acpSessionTimings timings;
};

std::unique_ptr<Backend> newKiroBackend(Config cfg);

acpBackendSpec kiroACPSpec();

// The classifiers of a failed session/prompt (an acpRPCError of
// session/prompt with code -32603 inside err): kiro-cli's close error
// ("Internal error", data mentioning "failed to generate a response") and
// the provider refusing an oversized image of the stored history.
bool isKiroGoalCompleteCloseError(const Error& err);
bool isKiroOversizedHistoryImage(const Error& err);

// Whether a shell command runs `kelm issue comment add` (through env
// assignments, a path to kelm, or "sh|bash|zsh|dash -c '…'"). The words are
// only inspected, never run. Pure.
bool isKiroIssueCommentAddCommand(std::string_view command);
// "NAME=value" with NAME of ASCII letters, "_" and (not first) digits.
bool isEnvAssignment(std::string_view word);

// The canonical tool name of a tool-call title ("Run shell command" ->
// "terminal", "Todo List: 3 items" -> "todo_write"); other titles
// lower-cased with blanks as "_". Pure.
std::string kiroToolNameFromTitle(const std::string& title);

}  // namespace kelm::agent
