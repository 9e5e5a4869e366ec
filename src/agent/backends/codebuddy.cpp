/*
 * Runs the codebuddy program as a child process and turns its stream-json output into session
 * messages and one final result. Execute prepares the arguments, MCP configuration and
 * environment, starts the child and hands the run to its workers. There inputWriter sends the
 * prompt as a JSON line, while runWorker reads events, answers control requests and builds the
 * result. Both write to the same child input, which is closed once a result event arrives. The
 * free functions only shape arguments, environment and JSON lines.
 */
#include "agent/backends/codebuddy.h"

#include <utility>

#include "agent/backends/claude/claude_stream.h"
#include "agent/process/child_env.h"
#include "agent/process/command.h"
#include "agent/process/command_log.h"
#include "agent/process/launch_args.h"
#include "agent/redact.h"
#include "agent/stream/stream_frame.h"
#include "agent/stream/stream_run.h"
#include "base/json.h"
#include "base/strings.h"

namespace kelm::agent {

namespace {

constexpr const char* kCodebuddyAgent = "codebuddy";

// Line breaks inside the prompt are escaped by the JSON encoding, so the newline added at the end
// is the only one and ends the record.
kelm::Result<std::string> buildCodebuddyInput(const std::string& prompt) {
  nlohmann::ordered_json msg = {
      {"type", "user"},
      {"message", {{"role", "user"}, {"content", nlohmann::ordered_json::array({{{"type", "text"}, {"text", prompt}}})}}}};
  auto text = MarshalJSON(msg);
  if (!text) return Fail(Wrap(text.error(), "marshal codebuddy input"));
  return *text + "\n";
}

struct codebuddyRun : streamRun {
  void inputWriter() override;
  void answerControlRequest(const claudeControlRequest& req);
  void runWorker() override;
};

void codebuddyRun::inputWriter() {
  // The Result is passed on unopened, so a marshalling error is left to sendPromptLine.
  sendPromptLine(buildCodebuddyInput(prompt));
}

// A payload that does not decode gets no answer. Failing to build or write an answer is only
// logged and does not end the run.
void codebuddyRun::answerControlRequest(const claudeControlRequest& req) {
  claudeControlRequestPayload payload;
  if (!decodeClaudeControlRequestPayload(req.request, payload)) return;
  auto answer = buildCodebuddyControlAllow(req.requestID, payload.input);
  if (!answer) {
    log.Warn("codebuddy: failed to marshal control response", {{"error", answer.error()}});
    return;
  }
  if (auto st = input->Write(*answer); !st) {
    log.Warn("codebuddy: failed to write control response", {{"error", st.error()}});
  }
}

void codebuddyRun::runWorker() {
  const TimePoint start = clock->Now();
  bool backgroundTask = false;
  claudeStreamState state(session.Messages, opts.Model, nullptr);
  state.readTerminalReason = false;
  // No further input is needed after the result; a control request that comes later finds the
  // input closed and ends in the write warning.
  state.onResult = [this] { closeInput(); };
  state.onSystem = [&backgroundTask](const claudeSDKMessage& ev) {
    // Only ever set, never cleared: one announcement anywhere in the stream marks the whole run.
    if (codebuddySystemIsBackgroundTask(ev.subtype)) backgroundTask = true;
  };
  // On the run worker itself: answers are short and the input lock keeps
  // them whole against the prompt line.
  state.onControlRequest = [this](claudeControlRequest req) { answerControlRequest(req); };

  // Every callback above captures locals of this function by reference or the run itself, so
  // reading has to finish before those locals go out of scope.
  readEnd end = readAndWait(
      pipeOnlyWatch(), [&state](std::string_view line) { state.handleLine(line); }, state.outcome.scanErr,
      /*closeInputAtEnd=*/true, start);

  streamOutcome& outcome = state.outcome;
  // Has to be set before finalizeStreamResult, which weighs it against the other endings; a run
  // that timed out still reports the timeout.
  if (backgroundTask) outcome.policyFailure = kCodebuddyBackgroundTaskFailure;
  streamFinal fin = finalizeStreamResult(kCodebuddyAgent, opts.Timeout, ctx.Err(), end.inputErr, end.waitErr, outcome);
  // Redacted once, before the text goes into both the error message and the finished result.
  const std::string stderrText = redact::Text(tail->Tail());
  fin.error = withAgentStderr(fin.error, kCodebuddyAgent, stderrText);

  // Must come before finish, which moves the usage out of state.
  streamProtocolObservation obs = streamObservation(kCodebuddyAgent, cfg, opts.Model, end.waitErr, state, outcome);
  obs.anthropic_base_url_configured = anthropicBaseURLConfigured(cfg);
  logStreamProtocolObservation(log, obs);

  finish(std::move(fin), end.duration, outcome.sessionID, {stderrText}, std::move(state.usage), state.dropped.load());
}

}  // namespace

std::vector<std::string> buildCodebuddyArgs(const Logger* logger, const ExecOptions& opts) {
  std::vector<std::string> args = {"-p",
                                   "--output-format",
                                   "stream-json",
                                   "--input-format",
                                   "stream-json",
                                   "--verbose",
                                   "--permission-mode",
                                   "bypassPermissions",
                                   "--disallowedTools",
                                   "AskUserQuestion",
                                   "EnterPlanMode",
                                   "ExitPlanMode"};
  // Skips the flag along with an empty value, so no flag is left to swallow the next argument as
  // its value.
  auto add = [&args](const char* flag, const std::string& value) {
    if (value.empty()) return;
    args.push_back(flag);
    args.push_back(value);
  };
  add("--model", opts.Model);
  add("--effort", opts.ThinkingLevel);
  if (opts.MaxTurns > 0) add("--max-turns", std::to_string(opts.MaxTurns));
  add("--append-system-prompt", opts.SystemPrompt);
  add("--resume", opts.ResumeSessionID);
  const blockedArgTable* registered = blockedArgsFor(kCodebuddyAgent);
  const blockedArgTable blocked = registered ? *registered : blockedArgTable{};
  // Both lists pass the same filter, extra arguments first. For example "-p keep-me --effort max
  // --ok" leaves "keep-me --ok": the first flag goes alone, the second takes its value with it.
  for (const auto* list : {&opts.ExtraArgs, &opts.CustomArgs}) {
    auto kept = filterCustomArgs(*list, blocked, logger);
    args.insert(args.end(), kept.begin(), kept.end());
  }
  return args;
}

std::vector<std::string> buildCodebuddyEnv(const Config& cfg) {
  // Through the merge, not appended after it: the child must see exactly one
  // entry, whatever the inherited environment or the configuration says.
  std::map<std::string, std::string> extra = cfg.Env;
  // Assigned after the copy, so a configured value is overwritten.
  extra["CODEBUDDY_CODE_DISABLE_BACKGROUND_TASKS"] = "1";
  return buildEnv(extra);
}

// Surrounding white space is ignored but letter case counts: " task_started\n" matches,
// "Task_started" does not.
bool codebuddySystemIsBackgroundTask(std::string_view subtype) {
  subtype = TrimSpace(subtype);
  return subtype == "task_started" || subtype == "task_updated" || subtype == "task_progress" ||
         subtype == "task_notification";
}

std::optional<usageMap> codebuddyResultUsage(const std::string& runModel, const claudeSDKMessage& result) {
  // The null baseline means nothing is subtracted from the reported counts; the second value tells
  // "no usage reported" from a usage map.
  auto [usage, reported] = claudeResultUsageSince(runModel, nullptr, result);
  if (!reported) return std::nullopt;
  return usage;
}

kelm::Result<std::string> buildCodebuddyControlAllow(const std::string& requestID, std::string_view rawInput) {
  // Objects of this JSON type keep their keys sorted, so an input {"b":1,"a":2} returns with equal
  // values but as {"a":2,"b":1}.
  nlohmann::json input = decodeJSONObject(rawInput).value_or(nlohmann::json::object());
  nlohmann::ordered_json answer = {
      {"type", "control_response"},
      {"response",
       {{"subtype", "success"},
        {"request_id", requestID},
        {"response",
         {{"allowed", true}, {"behavior", "allow"}, {"updatedInput", nlohmann::ordered_json(input)}}}}}};
  auto text = MarshalJSON(answer);
  if (!text) return Fail(text.error());
  return *text + "\n";
}

kelm::Result<Session> codebuddyBackend::Execute(const Context& parent, const std::string& prompt, ExecOptions opts) {
  auto run = std::make_shared<codebuddyRun>();
  run->init(kCodebuddyAgent, cfg, std::move(opts), prompt, clock);
  const Logger& log = run->log;
  const ExecOptions& o = run->opts;

  auto found = run->open(parent);
  if (!found) return Fail(found.error());
  std::vector<std::string> args = buildCodebuddyArgs(&log, o);
  // Comes after the argument filter, so the run's own --mcp-config is not dropped by the table
  // that blocks a user's.
  if (auto st = run->addMcpConfig(args, ""); !st) return Fail(st.error());

  // The command keeps its own cancel hook: the run context's end ends the tree.
  run->cmd = commandAt(cfg, *found).exec(run->ctx, args);
  platform::Cmd& cmd = *run->cmd;
  run->configureCommand(args, waitDelay);
  cmd.Env = buildCodebuddyEnv(cfg);

  if (Error e = run->startChild()) return run->failLaunch(std::move(e));
  return streamRun::startWorkers(run);
}

std::unique_ptr<Backend> newCodebuddyBackend(Config cfg) { return std::make_unique<codebuddyBackend>(std::move(cfg)); }

}  // namespace kelm::agent
