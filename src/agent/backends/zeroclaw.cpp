/*
 * Runs the zeroclaw program on the shared ACP session template. Execute first takes the agent
 * alias out of the custom arguments, then gives runACPSession a spec of fixed settings and a set
 * of hooks for the steps that differ. The hooks refuse a resume that the initialize answer does
 * not offer, shape the session parameters, turn failed requests into outcomes, pick permission
 * options and key the usage by model. The alias is moved into the sessionParams hook, so a run's
 * alias is not kept on the backend.
 */
#include "agent/backends/zeroclaw.h"

#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/acp/acp_agent_requests.h"
#include "agent/acp/acp_usage.h"
#include "agent/backends/kimi.h"
#include "agent/hermes/hermes_client.h"
#include "agent/process/launch_args.h"
#include "base/gofmt.h"
#include "base/strings.h"

namespace kelm::agent {

using ojson = nlohmann::ordered_json;

namespace {

constexpr const char* kZeroclaw = "zeroclaw";

bool isAliasFlag(std::string_view name) { return name == "--agent" || name == "--agent-alias"; }

// Gives the outcome for a failed session/resume or session/new; nullopt for another method means
// there is no zeroclaw-specific outcome for it.
std::optional<acpStepOutcome> zeroclawRequestFailure(acpSessionRun& run, const std::string& method,
                                                     const Error& err) {
  if (method == "session/resume") {
    // Deadline and cancel are not told apart: the daemon acts on the
    // rejection flag alone.
    acpStepOutcome o{ResultFailed, "zeroclaw session/resume failed: " + err.Message()};
    // Only "session not found" marks the resume as rejected. A failure such as a full disk also
    // ends as ResultFailed but leaves the flag false, so the old session is not written off.
    if (isACPSessionNotFound(err)) {
      run.log.Warn("zeroclaw resumed session not found; the daemon will retry fresh",
                   {{"backend", kZeroclaw}, {"requested_session", run.opts.ResumeSessionID}});
      o.resumeRejected = true;
    }
    return o;
  }
  if (method == "session/new") {
    // An expired deadline also ends the context, so it has to be tested before Done(); in the
    // other order a timeout would be reported as an abort.
    if (Is(run.ctx.Err(), ErrDeadlineExceeded())) {
      return acpStepOutcome{ResultTimeout,
                            fmt::format("zeroclaw timed out during session/new: {}", FormatDuration(run.opts.Timeout))};
    }
    if (run.ctx.Done()) return acpStepOutcome{ResultAborted, "zeroclaw aborted: " + err.Message()};
    return acpStepOutcome{ResultFailed, zeroclawSessionNewErrorMessage(err)};
  }
  return std::nullopt;
}

}  // namespace

std::pair<std::string, std::vector<std::string>> takeZeroclawAgentAlias(const std::vector<std::string>& args) {
  std::string alias;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // name and value below are views into this copy, so it must stay alive and unchanged for the
    // whole iteration.
    const std::string unquoted = unshellQuoteArg(args[i]);
    std::string_view name = unquoted;
    // Kept optional to tell "--agent=" (a value that is empty) from a bare "--agent" (no value, so
    // the next argument is read).
    std::optional<std::string_view> value;
    // Only the first "=" splits, so "--agent=a=b" gives the alias "a=b". An argument that starts
    // with "=" is not split and stays an ordinary argument.
    if (auto eq = unquoted.find('='); eq != std::string::npos && eq > 0) {
      name = std::string_view(unquoted).substr(0, eq);
      value = std::string_view(unquoted).substr(eq + 1);
    }
    if (!isAliasFlag(name)) {
      rest.push_back(args[i]);
      continue;
    }
    if (value) {
      alias = std::string(TrimSpace(*value));
    } else if (i + 1 < args.size()) {
      // The next argument is the alias whatever it looks like, a flag too.
      alias = std::string(TrimSpace(unshellQuoteArg(args[++i])));
    }
  }
  return {alias, rest};
}

bool zeroclawResumeSupported(std::string_view initResult) {
  // The false argument turns exceptions off: malformed JSON comes back as a discarded value, which
  // the next line reads as "not supported".
  auto j = ojson::parse(initResult, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto caps = j.find("agentCapabilities");
  if (caps == j.end() || !caps->is_object()) return false;
  auto session = caps->find("sessionCapabilities");
  if (session == caps->end() || !session->is_object()) return false;
  auto resume = session->find("resume");
  return resume != session->end() && resume->is_object();
}

std::tuple<std::string, bool, bool> selectZeroclawPermissionOption(std::string_view params) {
  const std::tuple<std::string, bool, bool> none{"", false, false};
  auto j = ojson::parse(params, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return none;
  std::size_t offered = 0;
  // Starts true and is cleared by the first other id, so with no options it is still true; the
  // count in the final test keeps an empty list out of that branch.
  bool allChoices = true;
  // Missing or null options count as none offered and go on to the default choice, while a value
  // of another type chooses nothing.
  if (auto opts = j.find("options"); opts != j.end() && !opts->is_null()) {
    if (!opts->is_array()) return none;
    for (const auto& o : *opts) {
      if (!o.is_object()) return none;
      // An option without an id keeps the empty string: it is counted, and since it lacks the
      // "choice-" prefix it also clears allChoices.
      std::string id;
      if (auto it = o.find("optionId"); it != o.end() && !it->is_null()) {
        if (!it->is_string()) return none;
        id = it->get<std::string>();
      }
      ++offered;
      if (!id.starts_with("choice-")) allChoices = false;
    }
  }
  // Two or more "choice-" options ask the user to pick; none of them is a
  // grant the daemon may give on the user's behalf.
  if (offered >= 2 && allChoices) return none;
  return selectACPPermissionOption(params);
}

std::string zeroclawSessionNewErrorMessage(const Error& err) {
  std::string text = "zeroclaw session/new failed: " + err.Message();
  // The hint depends on the agent's own error answer. A local error whose text happens to contain
  // "agentAlias" is not an acpRPCError and gets none.
  if (const auto* rpc = As<acpRPCError>(err); rpc && rpc->Msg.find("agentAlias") != std::string::npos) {
    text +=
        " — ZeroClaw auto-selects an agent only when its config holds exactly one [agents.<alias>] entry."
        " Configure the agent you want, then name it with `--agent <alias>` in this runtime's custom args"
        " or set `[acp].default_agent` in ZeroClaw's config.";
  }
  return text;
}

acpBackendSpec zeroclawACPSpec() {
  acpBackendSpec s;
  s.name = kZeroclaw;
  s.defaultExecutable = "zeroclaw";
  s.fixedArgs = {"acp"};
  s.trusted = {{0, "acp"}};
  s.blocked = blockedArgsFor("zeroclaw");
  s.mcpIgnoredWarning =
      "zeroclaw ignores MCP servers supplied by Tevalon; its ACP server reads MCP only from its own config-dir "
      "([[mcp.servers]] + [mcp_bundles.*] + agents.<alias>.mcp_bundles with acp_enable_mcp = true)";
  s.resumeMethod = "session/resume";
  s.differentResumeIDWarning =
      "zeroclaw returned a different session id on resume — original was likely lost; continuing with the new id";
  s.sessionRecord = "session ready";
  // No session/set_model request is made, even when the options name a model.
  s.setModel = false;
  s.gate = acpMessageGate::PromptFlagAndStream;
  s.toolName = kimiToolNameFromTitle;
  s.readerWait = acpReaderWait::Together;
  return s;
}

acpSessionHooks zeroclawSessionHooks(std::string alias) {
  acpSessionHooks h;
  // Runs once the initialize result is known and stops an unsupported resume before session/resume
  // is sent. The outcome's last field is resumeRejected, so the caller sees the same flag as for a
  // session that was not found.
  h.beforeSession = [](acpSessionRun& run) -> std::optional<acpStepOutcome> {
    if (!run.resumed || zeroclawResumeSupported(run.initResult)) return std::nullopt;
    run.log.Warn("zeroclaw persistence is unavailable; the daemon will retry from a rebuilt fresh-session context",
                 {{"backend", kZeroclaw}, {"requested_session", run.opts.ResumeSessionID}});
    return acpStepOutcome{ResultFailed,
                          "zeroclaw session/resume unavailable: initialize did not advertise "
                          "sessionCapabilities.resume",
                          true};
  };
  // On resume the prepared params are replaced as a whole, so nothing but sessionId goes out. For
  // a new session the alias is added to them, and an empty alias leaves the key out instead of
  // sending an empty string.
  h.sessionParams = [alias = std::move(alias)](acpSessionRun& run, ojson& params, bool resume) {
    if (resume) {
      // The program keeps the session's directory and servers itself.
      params = ojson{{"sessionId", run.opts.ResumeSessionID}};
      return;
    }
    if (!alias.empty()) params["agentAlias"] = alias;
  };
  h.requestFailure = zeroclawRequestFailure;
  h.selectPermission = selectZeroclawPermissionOption;
  h.beforeModel = [](acpSessionRun& run) {
    run.emit(Message{.Type = MessageStatus, .Status = "running", .SessionID = run.sessionID});
  };
  // An answer that names no model still has its tokens reported, under the key "unknown".
  h.usage = [](acpSessionRun& run, const TokenUsage& acc) {
    return acpUsageByModel(run.promptModelID.empty() ? "unknown" : run.promptModelID, acc);
  };
  return h;
}

kelm::Result<Session> zeroclawBackend::Execute(const Context& ctx, const std::string& prompt, ExecOptions opts) {
  // The alias flags must be gone before the arguments reach the template, because the alias is
  // sent in session/new and not on the command line.
  auto [alias, rest] = takeZeroclawAgentAlias(opts.CustomArgs);
  opts.CustomArgs = std::move(rest);
  return runACPSession(zeroclawACPSpec(), zeroclawSessionHooks(std::move(alias)), cfg, timings, ctx, prompt,
                       std::move(opts));
}

std::unique_ptr<Backend> newZeroclawBackend(Config cfg) { return std::make_unique<zeroclawBackend>(std::move(cfg)); }

}  // namespace kelm::agent
