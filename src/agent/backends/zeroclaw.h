#pragma once
// The zeroclaw backend: the ZeroClaw agent program's ACP server
// ("zeroclaw acp") on the ACP session template (acp_session.h). Its
// departures: the agent to run is named by an alias taken out of the
// runtime's custom arguments and passed in session/new; the task's MCP
// servers are never sent (the program reads its own); a session is resumed
// only when the program advertises resumption; no model switch, usage keyed
// by the model the prompt's answer names; a permission request offering
// only "choice-" options gets an error instead of a guess.

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "agent/backend.h"
#include "agent/backends/acp/acp_session.h"

namespace kelm::agent {

// Safe for concurrent use: each Execute owns its run.
class zeroclawBackend : public Backend {
 public:
  explicit zeroclawBackend(Config c) : cfg(std::move(c)) {}
  kelm::Result<Session> Execute(const Context& ctx, const std::string& prompt, ExecOptions opts) override;

  Config cfg;
  acpSessionTimings timings;
};

std::unique_ptr<Backend> newZeroclawBackend(Config cfg);

// zeroclaw's description and steps on the template; alias is the run's
// agent alias (empty: none).
acpBackendSpec zeroclawACPSpec();
acpSessionHooks zeroclawSessionHooks(std::string alias);

// Splits the custom arguments into the agent alias and the rest. "--agent"
// and "--agent-alias" (after one level of shell quoting is removed) take
// their value after "=" or, without one, the next argument whatever it is
// (unquoted once, trimmed); a flag that ends the list is dropped alone. A
// later occurrence replaces an earlier alias, an empty value clears it.
// Other arguments are kept as written.
std::pair<std::string, std::vector<std::string>> takeZeroclawAgentAlias(const std::vector<std::string>& args);

// Whether the initialize result advertises resumption:
// agentCapabilities.sessionCapabilities.resume present as an object.
bool zeroclawResumeSupported(std::string_view initResult);

// The permission policy: (option id, granted, chosen). Two or more options
// that all have "choice-" ids are questions for a person, so nothing is
// chosen (the client answers with its error); otherwise the client's
// default choice. Params that do not decode choose nothing.
std::tuple<std::string, bool, bool> selectZeroclawPermissionOption(std::string_view params);

// The Error of a failed session/new: "zeroclaw session/new failed: <err>",
// with a hint on configuring the alias when the agent's error answer
// mentions "agentAlias".
std::string zeroclawSessionNewErrorMessage(const Error& err);

}  // namespace kelm::agent
