/*
 * Runs qwen on top of streamRun, which holds the run's shared state and the launch, reading and
 * finishing steps common to such runs. Execute prepares the run, builds the arguments and the
 * command, starts the child and hands the run to startWorkers. What is left to qwen is the
 * argument list, sending the prompt raw, and feeding each output line to a qwenStreamState.
 * runWorker then turns that state and the process outcome into the final result.
 */
#include "agent/backends/qwen/qwen.h"


#include "agent/backends/qwen/qwen_stream.h"
#include "agent/process/child_env.h"
#include "agent/process/command.h"
#include "agent/process/command_log.h"
#include "agent/process/launch_args.h"
#include "agent/redact.h"
#include "agent/process/script_shim.h"
#include "agent/stream/stream_frame.h"
#include "agent/stream/stream_run.h"

namespace kelm::agent {

namespace {

constexpr const char* kQwenAgent = "qwen";

// Adds no fields of its own: the clock, options, session, context and stderr tail used below come
// from streamRun.
struct qwenRun : streamRun {
  void inputWriter() override;
  void runWorker() override;
};

// qwen reads the prompt to the end of its input before it starts.
void qwenRun::inputWriter() { sendRawPromptAndClose(); }

void qwenRun::runWorker() {
  const TimePoint start = clock->Now();
  qwenStreamState state(session.Messages, opts.Model, !opts.ResumeSessionID.empty());
  // qwen's input writer closes input itself once the prompt is written.
  readEnd end = readAndWait(
      pipeOnlyWatch(), [&state](std::string_view line) { state.handleLine(line); }, state.outcome.scanErr,
      /*closeInputAtEnd=*/false, start);

  // The scan error is already in here, since readAndWait was given state.outcome.scanErr to fill;
  // the input and wait errors come back in end.
  const streamOutcome& outcome = state.outcome;
  streamFinal fin = finalizeStreamResult(kQwenAgent, opts.Timeout, ctx.Err(), end.inputErr, end.waitErr, outcome);
  // What the agent printed on standard error reaches the server and the
  // logs; credentials in it are masked first.
  fin.error = withAgentStderr(fin.error, kQwenAgent, redact::Text(tail->Tail()));

  streamProtocolObservation obs = streamObservation(kQwenAgent, cfg, state.model, end.waitErr, state, outcome);
  obs.last_event_type = state.lastEventType;
  logStreamProtocolObservation(log, obs);

  // qwen reports a refused resume in its error text only.
  finish(std::move(fin), end.duration, outcome.sessionID, {}, std::move(state.reported), state.dropped.load());
}

}  // namespace

// With ResumeSessionID "s1" and no model, the list is --output-format stream-json --resume s1
// --yolo, then the kept extra and custom arguments in that order.
std::vector<std::string> buildQwenArgs(const Logger* logger, const ExecOptions& opts) {
  std::vector<std::string> args = {"--output-format", "stream-json"};
  if (!opts.Model.empty()) {
    args.push_back("--model");
    args.push_back(opts.Model);
  }
  if (!opts.ResumeSessionID.empty()) {
    args.push_back("--resume");
    args.push_back(opts.ResumeSessionID);
  }
  args.push_back("--yolo");
  const blockedArgTable* registered = blockedArgsFor(kQwenAgent);
  const blockedArgTable blocked = registered ? *registered : blockedArgTable{};
  for (const auto* list : {&opts.ExtraArgs, &opts.CustomArgs}) {
    auto kept = filterCustomArgs(*list, blocked, logger);
    args.insert(args.end(), kept.begin(), kept.end());
  }
  return args;
}

std::pair<std::string, std::vector<std::string>> chooseQwenInvocation(const std::string& configured,
                                                                      const std::string& resolved,
                                                                      const std::vector<std::string>& args,
                                                                      const Logger* logger) {
  return chooseShimInvocation(kQwenAgent, configured, resolved, args, logger);
}

kelm::Result<Session> qwenBackend::Execute(const Context& parent, const std::string& prompt, ExecOptions opts) {
  auto run = std::make_shared<qwenRun>();
  // Moves opts into the run, so later code reads them through o.
  run->init(kQwenAgent, cfg, std::move(opts), prompt, clock);
  const Logger& log = run->log;
  const ExecOptions& o = run->opts;

  // On success this holds the resolved program, which execVia needs below.
  auto found = run->open(parent);
  if (!found) return Fail(found.error());
  std::vector<std::string> args = buildQwenArgs(&log, o);
  // Must run before execVia, which is given args: it takes the list to add to it.
  if (auto st = run->addMcpConfig(args, "write qwen mcp_config"); !st) return Fail(st.error());

  std::string exe = cfg.ExecutablePath.empty() ? kQwenAgent : cfg.ExecutablePath;
  resolvedCommand rc = commandAt(cfg, exe).execVia(run->ctx, chooseQwenInvocation, *found, args, &log);
  run->cmd = std::move(rc.cmd);
  platform::Cmd& cmd = *run->cmd;
  run->configureCommand(args, waitDelay);
  // Set before startChild, since a process gets its environment when it is created.
  cmd.Env = buildEnv(cfg.Env);

  // A non-empty Error means the launch failed; failLaunch then produces the returned failure, and
  // no worker is started.
  if (Error e = run->startChild()) return run->failLaunch(std::move(e));
  return streamRun::startWorkers(run);
}

std::unique_ptr<Backend> newQwenBackend(Config cfg) { return std::make_unique<qwenBackend>(std::move(cfg)); }

}  // namespace kelm::agent
