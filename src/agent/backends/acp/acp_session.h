#pragma once
// The session template of the ACP backends: one agent process per run, one
// session (new or resumed), one prompt turn, streamed as run messages and
// finished with exactly one Result. A backend describes its program once
// (acpBackendSpec: names, arguments, protocol switches) and fills in only the
// steps where its program departs (acpSessionHooks); runACPSession does the
// rest.
//
// How a backend plugs in:
//   1. Build an acpBackendSpec: short name (used in every text: "<name>
//      initialize failed: …", "[<name>:stderr] "), default executable, fixed
//      leading words and the positions of the trusted ones, the registry's
//      blocked-argument row (blockedArgsFor(type)), the resume method and the
//      protocol switches. Everything else has the defaults most programs use.
//   2. Set the hooks it needs; an unset hook is the template's own step.
//   3. Its Backend::Execute calls runACPSession(desc, hooks, cfg, timings,
//      ctx, prompt, opts) and returns what it returns; acpTemplateBackend
//      does exactly that for a backend without state of its own.
//   4. Register its factory in registry.cpp.
//
// The run, step by step (steps a hook replaces are marked):
//   start    executable lookup, MCP servers, run context, arguments, child
//            in an owned process tree with a hidden console, standard error
//            copied to the debug log and the provider-error sniffer, the
//            output reader (one thread) and the driver (another).
//   driver   initialize [afterInitialize] -> MCP filter -> [beforeSession]
//            -> session/new or the resume request [resumeMethod,
//            sessionParams, resumeRequest] -> [beforeModel] ->
//            [configureSession] -> set_model -> [sessionSettings] ->
//            [beforePrompt] -> session/prompt [promptParams, promptSent,
//            promptReturned, promptFailure, promptDone] -> quiescence wait
//            -> "<name> finished" -> [beforeClose] -> closing -> output and
//            provider-error promotion -> usage [usage] -> [cleanup] -> the
//            one Result -> release. A failed request goes to requestFailure
//            first.
//
// Outcomes (requestFailure may replace them per request): a failed
// initialize is "failed" whatever ended it; a failed resume request is
// classified by classifyACPResumeFailure; any other step
// ended by the run's deadline is "timeout" ("<name> timed out after 30m0s",
// or "… during <method>" before the prompt), ended by a cancel "aborted"
// with "execution cancelled", otherwise "failed" with the step's text. A
// prompt that stopped with a listed stop reason takes that rule's status;
// any other stop reason completes. The quiescence wait follows a successful
// prompt only.
//
// Closing never waits without bound: after the run context is cancelled
// (which ends the child's tree) the output readers get readerWait to finish,
// after the child exited or together with it (acpReaderWait); pipes still
// open then (a descendant that escaped the tree holds them) are abandoned
// with a warning, and the Result is sent all the same. On the early ways out
// (initialize to set_model) the child first gets its closed input and
// setupExitWait to leave on its own before its tree is ended. The Result is
// always sent before that clean-up; both queues close after it.
//
// Thread-safety: runACPSession may be called from any thread; each call
// owns its run. Hooks run on the driver thread, except the message mapper,
// selectPermission and onNotification, which run on the output reader's.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/acp/acp_deliverable.h"
#include "agent/backend.h"
#include "agent/process/command_log.h"
#include "agent/hermes/hermes_client.h"
#include "agent/process/launch_args.h"

namespace kelm::agent {

class acpProviderErrorSniffer;
class acpSessionRun;

// Which session updates reach the run, and how messages are sent.
enum class acpMessageGate {
  // Updates, messages and prompt results count only while the prompt runs.
  PromptFlag,
  // As PromptFlag; the backend also sends messages of its own (a "running"
  // status) through acpSessionRun::emit before the prompt.
  PromptFlagAndStream,
  // Messages are never gated (a resumed session's replay is forwarded);
  // prompt results still count only while the prompt runs.
  StreamOnly,
  // Every message from the start, no activity signal, no quiescence wait.
  None,
};

// How the driver waits for the output readers while closing.
enum class acpReaderWait {
  // Wait for the child to exit, then at most readerWait for the readers.
  AfterChildExit,
  // At most readerWait for the readers, counted from the cancel.
  Together,
};

// One row of a program's stop-reason table: a prompt that stopped for
// stopReason ends with status and error. Unlisted reasons complete.
struct acpStopReasonRule {
  std::string stopReason;
  std::string status;
  std::string error;
};

// The fixed description of one ACP agent program. A plain value.
struct acpBackendSpec {
  std::string name;               // short name in every text and log
  std::string defaultExecutable;  // looked up on the search path without ExecutablePath
  // Argument vector: fixedArgs, optionArgs(opts), the filtered ExtraArgs
  // (when extraArgs), the filtered CustomArgs, trailingArgs.
  std::vector<std::string> fixedArgs;
  std::function<std::vector<std::string>(const ExecOptions&)> optionArgs;
  bool extraArgs = false;
  std::vector<std::string> trailingArgs;
  // Option-dependent words after the custom arguments (before trailingArgs).
  std::function<std::vector<std::string>(const ExecOptions&)> optionTrailingArgs;
  // Shown in the "agent command" record; a negative index counts from the
  // end of the argument vector (-1: the last word), so a position stays
  // right whatever option words come before it.
  std::vector<trustedAgentCommandPositional> trusted;
  const blockedArgTable* blocked = nullptr;           // the registry's row; null: nothing blocked

  // The program named by "<executableLabel> executable not found at …";
  // empty: name.
  std::string executableLabel;
  // Non-empty: the task's MCP servers are never sent ("mcpServers" is always
  // empty, an unreadable configuration is no error) and this warning is
  // logged when the task has an MCP configuration.
  std::string mcpIgnoredWarning;

  std::string resumeMethod = "session/resume";  // or "session/load"
  // Logged when a resume answer names another session; empty: no record.
  std::string differentResumeIDWarning =
      "agent returned a different session id on resume — original was likely lost; continuing with the new id";
  // The info record once the session exists, "<name> <sessionRecord>";
  // empty: none.
  std::string sessionRecord = "session created";
  bool sessionRecordResumed = false;  // that record also says whether it resumed
  bool finishedRecord = true;  // the info record "<name> finished"
  bool setModel = true;                         // send session/set_model when Model is set
  bool terminal = false;                        // offer the terminal capability
  acpMessageGate gate = acpMessageGate::PromptFlag;
  // Rewrites the Tool of "tool-use" messages (kimiToolNameFromTitle for
  // most); empty: names pass unchanged.
  std::function<std::string(const std::string&)> toolName;
  bool systemPrompt = true;  // join SystemPrompt before the prompt text
  // The Output is all the text the agent sent, not the last text block.
  bool outputWholeText = false;

  bool kimiStyleSniffer = false;
  bool finalizeSniffer = false;  // judge a last stderr line without line feed
  // A failed resumed run whose provider refused the stored history is
  // reported ResumeRejected.
  bool poisonedHistoryRejectsResume = false;

  acpReaderWait readerWait = acpReaderWait::AfterChildExit;
  // The prompt-active flag goes off right after the settling wait, before
  // closing, so what the agent sends while it is being closed is ignored;
  // otherwise it goes off once the readers have ended.
  bool promptOffBeforeClose = false;
  std::size_t maxLineBytes = kLineBufferMax;  // longest output line
  // Usage is keyed by the session's current model when Model is empty.
  bool modelKeyFromSession = false;
  // ... and then by the prompt result's model id.
  bool modelKeyFromPromptResult = false;
  // The run context's end leaves the child running (no kill on cancel; its
  // pipes are given childWaitDelay); the driver kills the whole tree itself
  // after the Result, with bounded waits (releaseExitWait, releaseGoneWait).
  bool killTreeAfterResult = false;
  // Empty: {"cancelled", "aborted", "<name> cancelled the prompt"}.
  std::vector<acpStopReasonRule> stopReasons;
};

// What a failed step reports.
struct acpStepOutcome {
  std::string status;
  std::string error;
  bool resumeRejected = false;
  bool keepSessionID = false;  // report the current session id
};

// The steps a backend may replace. Every hook is optional.
struct acpSessionHooks {
  // After initialize, before the session (authentication, capability
  // checks). An error ends the run with the step rules above.
  std::function<Status(acpSessionRun&, std::string_view initResult)> afterInitialize;
  // The resume request for this run; empty starts a fresh session instead
  // (a program that resumes only when it advertises it).
  std::function<std::string(acpSessionRun&, std::string_view initResult)> resumeMethod;
  // After the MCP filter, before the session request (resumed is known):
  // an outcome ends the run with it (a capability the resume needs is
  // missing, a start-up pause was cut short).
  std::function<std::optional<acpStepOutcome>(acpSessionRun&)> beforeSession;
  // First say on a failed initialize, resume request, session/new,
  // session/set_model or session/prompt: an outcome replaces the template's
  // rules for it, the run context's included (keepSessionID and
  // resumeRejected are honoured; the outcome starts from the struct's
  // defaults, so a hook that keeps the session id says so).
  std::function<std::optional<acpStepOutcome>(acpSessionRun&, const std::string& method, const Error&)>
      requestFailure;
  // Edits the params of session/new (resume false) or the resume request.
  std::function<void(acpSessionRun&, nlohmann::ordered_json& params, bool resume)> sessionParams;
  // Sends the resume request in place of the template's single request
  // (retries); its error goes through requestFailure, then the resume rules.
  std::function<kelm::Result<std::string>(acpSessionRun&, const std::string& method,
                                          const nlohmann::ordered_json& params)>
      resumeRequest;
  // Session settings before set_model and after it. Never fail the run.
  std::function<void(acpSessionRun&)> beforeModel;
  // Session settings that must hold: after beforeModel, before set_model;
  // an outcome ends the run with it.
  std::function<std::optional<acpStepOutcome>(acpSessionRun&)> configureSession;
  std::function<void(acpSessionRun&)> sessionSettings;
  // Just before the prompt-active flag is set; acpSessionRun::emit sends.
  std::function<void(acpSessionRun&)> beforePrompt;
  std::function<void(acpSessionRun&, nlohmann::ordered_json& params)> promptParams;
  // As session/prompt is written to the agent, and once its request
  // returned (answered or failed). promptSent runs on the driver thread
  // inside the request, under the client's writer lock just before the line
  // goes out: the agent's first answer to the prompt cannot be seen before
  // it ran, and a request written after its effect was seen follows the
  // prompt on the pipe. It must not write to the client itself.
  std::function<void(acpSessionRun&)> promptSent;
  std::function<void(acpSessionRun&)> promptReturned;
  // A prompt request that succeeded: sets r's Status and Error from the
  // prompt result (null when none came), in place of the stop-reason table.
  std::function<void(acpSessionRun&, const hermesPromptResult* done, ::kelm::agent::Result& r)> promptDone;
  // A prompt request that failed for another reason than the run context:
  // fill the outcome and return true to replace the template's.
  std::function<bool(acpSessionRun&, const Error&, acpStepOutcome&)> promptFailure;
  // Permission requests and notifications (reader thread). With a prompt
  // gate, onNotification sees only what arrives while the prompt runs.
  std::function<std::tuple<std::string, bool, bool>(std::string_view)> selectPermission;
  std::function<void(const std::string& method, std::string_view params)> onNotification;
  // Every message the run forwards, after its tool name was mapped and
  // before the tracker sees it (reader thread).
  std::function<void(const Message&)> observeMessage;
  // Adds the program's optional operations to the Session returned by
  // Execute; the run lives as long as the caller keeps what it captures.
  std::function<void(const std::shared_ptr<acpSessionRun>&, Session&)> decorateSession;
  // Replaces the usage rule; accumulated is the protocol's usage.
  std::function<std::map<std::string, TokenUsage>(acpSessionRun&, const TokenUsage& accumulated)> usage;
  // After "<name> finished", while the child still runs.
  std::function<void(acpSessionRun&)> beforeClose;
  // Last edits of the Result before it is sent.
  std::function<void(acpSessionRun&, ::kelm::agent::Result&)> cleanup;
};

// The waits of a run. The defaults are the production values; tests shorten
// them.
struct acpSessionTimings {
  Duration quiet = kACPQuiescenceQuiet;        // silence that ends the turn's tail
  Duration quiescenceMax = kACPQuiescenceMax;  // longest wait for that silence
  Duration readerWait = std::chrono::seconds(2);  // output readers while closing
  Duration setupExitWait = std::chrono::seconds(2);  // child exit after an early way out
  // killTreeAfterResult programs only.
  Duration childWaitDelay = std::chrono::seconds(10);   // pipes kept after the run context ended
  Duration releaseExitWait = std::chrono::seconds(5);   // child exit after the tree was killed
  Duration releaseGoneWait = std::chrono::seconds(5);   // the whole tree gone
  // Runs the run's time limit (ExecOptions::Timeout), the wait for quiet
  // after the prompt's answer and the run's measured duration, so a test
  // can pass a limit once the run has reached the point the test checks.
  Clock* clock = &RealClock();
};

// The state of one run. Hooks read and write the public members on the
// driver thread; the reader-side members are the template's.
class acpSessionRun {
 public:
  acpSessionRun(acpBackendSpec desc, acpSessionHooks hooks, Config cfg, acpSessionTimings timings);
  ~acpSessionRun();
  acpSessionRun(const acpSessionRun&) = delete;
  acpSessionRun& operator=(const acpSessionRun&) = delete;

  const acpBackendSpec desc;
  const acpSessionHooks hooks;
  const Config cfg;
  const acpSessionTimings timings;
  Logger log;
  ExecOptions opts;
  std::string prompt;

  Context ctx;  // the run context: every request, the child, the terminals
  CancelFunc cancel;
  std::unique_ptr<hermesClient> client;
  std::string initResult;     // raw "initialize" result
  std::string sessionResult;  // raw session/new or resume result
  std::string sessionID;
  bool resumed = false;
  bool resumeRejected = false;
  std::string stopReason;  // of the prompt result, when one came
  std::string promptModelID;  // the model the prompt result named, trimmed
  TimePoint start{};

  // The run's queues.
  Session session = newSession();

  // Sends one message of the backend's own through the guarded stream
  // (never blocks; false when dropped or the stream is closed).
  bool emit(Message m);
  // A request on the run context.
  kelm::Result<std::string> request(const std::string& method, const nlohmann::ordered_json& params);
  // The usage key: Model trimmed, else (modelKeyFromSession) the session's
  // current model, else (modelKeyFromPromptResult) the prompt result's
  // model, else "unknown".
  std::string modelKey() const;

  // Builds the protocol client with the callbacks C1 to C4 wired to this
  // run; agentStdin stays for the caller to set.
  void wireClient();
  // The prompt-active flag (set by the driver around the prompt).
  void setPromptActive(bool on) { promptActive_.store(on); }
  bool promptActive() const { return promptActive_.load(); }
  // The message queue's drop count so far.
  int64_t dropped() const { return dropped_.load(); }

  // Internal: the run's process and threads (see acp_session.cpp).
  struct internals;
  std::unique_ptr<internals> in;

 private:
  friend struct acpSessionDriver;
  std::atomic<bool> promptActive_{false};
  std::atomic<int64_t> dropped_{0};
  std::mutex streamMu_;
  bool streamClosed_ = false;
  acpDeliverableTracker tracker_;
  std::shared_ptr<Chan<hermesPromptResult>> promptResults_ = std::make_shared<Chan<hermesPromptResult>>(1);
  std::shared_ptr<signalQueue> activity_ = std::make_shared<signalQueue>(1);

  void closeStream();
};

// Starts one run of the described program (see the top of this file). The
// Session, or the start error: "<name> executable not found at %q: …",
// "<name>: invalid mcp_config: …", "<name> stdout pipe: …" (stdin, stderr),
// "start <name>: …"; nothing of the run is left behind on an error.
kelm::Result<Session> runACPSession(const acpBackendSpec& desc, const acpSessionHooks& hooks, const Config& cfg,
                                    const acpSessionTimings& timings, const Context& ctx, const std::string& prompt,
                                    ExecOptions opts);

// A Backend that is the template alone.
class acpTemplateBackend : public Backend {
 public:
  acpTemplateBackend(Config c, acpBackendSpec s, acpSessionHooks h)
      : cfg(std::move(c)), desc(std::move(s)), hooks(std::move(h)) {}
  kelm::Result<Session> Execute(const Context& ctx, const std::string& prompt, ExecOptions opts) override {
    return runACPSession(desc, hooks, cfg, timings, ctx, prompt, std::move(opts));
  }

  Config cfg;
  acpBackendSpec desc;
  acpSessionHooks hooks;
  acpSessionTimings timings;
};

// The prompt text: the system prompt, a blank line, "---", a blank line and
// the prompt; the prompt alone without a system prompt.
std::string acpJoinSystemPrompt(const std::string& systemPrompt, const std::string& prompt);

}  // namespace kelm::agent
