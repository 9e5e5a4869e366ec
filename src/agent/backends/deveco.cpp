/*
 * Runs the deveco program once per task and turns its standard output into a session. Execute
 * finds the executable, swaps a .cmd shim for the native binary beside it where there is one,
 * refuses a command script, and then builds the arguments and starts the child. From there
 * devecoRun's worker feeds the output to opencode's stream state and settles the final status from
 * the stream, the run context and the exit. Model discovery is a separate, shorter path that runs
 * the program's listing and parses the ids.
 */
#include "agent/backends/deveco.h"

#include <unordered_set>

#include <fmt/format.h>

#include "agent/backends/opencode/opencode.h"
#include "agent/backends/opencode/opencode_stream.h"
#include "agent/process/child_env.h"
#include "agent/process/launch_args.h"
#include "agent/models/opencode_models.h"
#include "agent/process/run_owned.h"
#include "agent/process/script_shim.h"
#include "agent/stream/stream_run.h"
#include "base/gofmt.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/links.h"
#include "platform/process.h"

namespace kelm::agent {

namespace {

constexpr const char* kDevecoAgent = "deveco";
constexpr Duration kDevecoWaitDelay = std::chrono::seconds(10);
constexpr Duration kDevecoListingLimit = std::chrono::seconds(15);

// The state of one run. inputWriter reports an empty error at once, so that a reader of
// inputResult need not wait for a write that never happens.
struct devecoRun : streamRun {
  // Standard input is not connected: there is nothing to write.
  void inputWriter() override { inputResult.try_send(Error()); }
  void runWorker() override;
};

// Reads the output to its end, then decides the outcome. An ended run context outranks what the
// stream reported, and an exit error counts only when the stream itself looked completed.
void devecoRun::runWorker() {
  const TimePoint start = clock->Now();
  opencodeStreamState state(session.Messages, nullptr, /*separatesReasoning=*/false, log,
                            opencodeDialect{.agent = kDevecoAgent, .stepChecks = false, .minimalRecords = true});
  Error scanErr;
  // Standard input was never connected, so closing it is a no-op here. The read fills scanErr,
  // which is why state.finish can take it only afterwards.
  readEnd end = readAndWait(
      streamContextWatch{
          .runCtx = ctx,
          .finished = finished,
          .closeInput = [] {},
          .cmd = cmd.get(),
          .grace = opencodeTerminateGrace(),
          .clock = clock,
          .stdoutPipe = stdoutPipe,
      },
      [&state](std::string_view line) { state.handleLine(line); }, scanErr,
      /*closeInputAtEnd=*/false, start);
  opencodeStreamResult r = state.finish(scanErr);

  // Starts from the stream's verdict; the branches below replace status and error but keep the
  // output gathered so far. For example, an error event followed by exit status 1 keeps the
  // event's text, while a completed stream with the same exit becomes failed.
  streamFinal fin{.status = r.status, .output = r.output, .error = r.errorText};
  const Error ctxErr = ctx.Err();
  if (ctxErr && Is(ctxErr, ErrDeadlineExceeded())) {
    fin.status = ResultTimeout;
    fin.error = fmt::format("deveco timed out after {}", FormatDuration(opts.Timeout));
  } else if (ctxErr && Is(ctxErr, ErrCanceled())) {
    fin.status = ResultAborted;
    fin.error = "execution cancelled";
  } else if (end.waitErr && r.status == ResultCompleted) {
    fin.status = ResultFailed;
    fin.error = "deveco exited with error: " + end.waitErr.Message();
  }

  usageMap usage;
  const TokenUsage& u = r.usage;
  // Usage without a single positive count adds no entry, so the map stays empty. Counts go under
  // the requested model, or under "unknown" when none was requested.
  if (u.InputTokens > 0 || u.OutputTokens > 0 || u.CacheReadTokens > 0 || u.CacheWriteTokens > 0) {
    usage[opts.Model.empty() ? "unknown" : opts.Model] = u;
  }
  finish(std::move(fin), end.duration, r.sessionID, {}, std::move(usage), state.dropped.load());
}

bool devecoFileExists(const std::string& p) { return platform::Stat(p).has_value(); }

}  // namespace

// Works by the path rules of os, so Windows paths can be resolved on any host, and touches the
// disk only through exists. For C:\npm\deveco.cmd the first candidate is
// C:\npm\node_modules\@deveco\deveco-code\bin\deveco.exe.
std::optional<std::string> resolveDevecoNativeFromShim(const std::string& path,
                                                       const std::function<bool(const std::string&)>& exists,
                                                       platform::TargetOS os) {
  const platform::PathRules& rules = platform::PathRulesFor(os);
  // Ends up as the index where the file name starts. A dot before it belongs to a directory: in
  // C:\a.cmd\deveco the dot is at 4 and the name starts at 9, so the file has no extension.
  size_t base = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    if (rules.IsPathSeparator(path[i])) base = i + 1;
  }
  const size_t dot = path.rfind('.');
  // Case is ignored, so deveco.CMD is a shim too.
  if (dot == std::string::npos || dot < base || !EqualFold(std::string_view(path).substr(dot), ".cmd")) {
    return std::nullopt;
  }
  const std::string root = rules.Join(rules.Join(rules.Dir(path), "node_modules"), "@deveco");
  // The order is the preference: if several packages are installed, the first one found wins.
  for (const char* pkg : {"deveco-code", "deveco-code-windows-x64", "deveco-code-windows-x64-baseline"}) {
    const std::string candidate = rules.Join(rules.Join(rules.Join(root, pkg), "bin"), "deveco.exe");
    if (exists(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> buildDevecoArgs(const Logger* logger, const ExecOptions& opts, const std::string& prompt) {
  const Logger& log = logger ? *logger : DefaultLogger();
  std::vector<std::string> args = {"run", "--format", "json", "--dangerously-skip-permissions"};
  // An empty value drops the flag as well; a flag left alone would take the next argument as its
  // value.
  auto add = [&args](const char* flag, const std::string& v) {
    if (v.empty()) return;
    args.push_back(flag);
    args.push_back(v);
  };
  add("--dir", opts.Cwd);
  add("--model", opts.Model);
  add("--variant", opts.ThinkingLevel);
  add("--session", opts.ResumeSessionID);
  // The limit is only logged, and the run goes ahead without it.
  if (opts.MaxTurns > 0) log.Warn("deveco does not support --max-turns; ignoring", {{"maxTurns", opts.MaxTurns}});
  // Without a registered table an empty one is used, so the null pointer is never followed.
  const blockedArgTable* registered = blockedArgsFor(kDevecoAgent);
  auto kept = filterCustomArgs(opts.CustomArgs, registered ? *registered : blockedArgTable{}, logger);
  args.insert(args.end(), kept.begin(), kept.end());
  args.push_back(prompt);
  return args;
}

// The last line counts even without a newline. For "a/b" end is 3 and start becomes 4, past the
// size, which stops the loop; empty text gives one empty line and no model.
std::vector<Model> parseDevecoModels(std::string_view text) {
  std::vector<Model> models;
  std::unordered_set<std::string> seen;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string id = parseOpenCodeModelIDLine(TrimSpace(text.substr(start, end - start)));
    start = end + 1;
    if (id.empty() || !seen.insert(id).second) continue;
    const size_t slash = id.find('/');
    // The provider is what precedes the first slash: a/b/c gives a. Without a slash substr takes
    // the whole id.
    models.push_back(Model{.ID = id, .Label = id, .Provider = id.substr(0, slash)});
  }
  return models;
}

std::vector<Model> discoverDevecoModels(const Context& ctx, const Command& command) {
  const std::string exe = command.Path.empty() ? kDevecoAgent : command.Path;
  auto found = platform::LookPath(exe);
  if (!found) return {};
  Command c = command;
  c.Path = *found;
  // Derived from ctx, so an earlier deadline or a cancel of the caller still applies.
  auto [limited, cancel] = WithTimeout(ctx, kDevecoListingLimit);
  auto cmd = c.exec(limited, {"models"});
  hideAgentWindow(*cmd);
  auto [out, err] = outputOwned(*cmd, command.logger ? &*command.logger : nullptr);
  (void)err;  // whatever was printed before a failure still counts
  // Only after outputOwned has returned, since cancelling earlier would end the context the
  // listing runs under.
  cancel();
  return parseDevecoModels(out);
}

// A failed open returns its error directly; later failures go through failLaunch.
kelm::Result<Session> devecoBackend::Execute(const Context& parent, const std::string& prompt, ExecOptions opts) {
  auto run = std::make_shared<devecoRun>();
  run->init(kDevecoAgent, cfg, std::move(opts), prompt, clock);
  run->checkResumeRejection = false;
  // The prompt, an untrusted positional, never reaches the log record.
  run->trustedArgs = {{.index = 0, .value = "run"}};
  run->connectStdin = false;
  const Logger& log = run->log;
  // init took opts by move, so from here on the options are read from the run.
  const ExecOptions& o = run->opts;

  auto found = run->open(parent);
  if (!found) return Fail(found.error());
  std::string exe = cfg.ExecutablePath.empty() ? kDevecoAgent : cfg.ExecutablePath;
  // exe is what will be launched, starts the file it resolves to. The script refusal has to judge
  // starts, because a bare "deveco" does not show that it leads to a .cmd file.
  std::string starts = *found;
  if (auto native = resolveDevecoNativeFromShim(*found, devecoFileExists, os)) {
    log.Info("deveco resolved to native binary to avoid .cmd shim argv truncation",
             {{"shim", *found}, {"native", *native}});
    exe = *native;
    starts = *native;
  }
  // The prompt is an argument: a command script would hand it to cmd.exe
  // to parse again.
  if (Error refused = refuseCommandScriptPrompt(kDevecoAgent, starts, os)) return run->failLaunch(std::move(refused));

  std::vector<std::string> args = buildDevecoArgs(&log, o, prompt);
  run->cmd = commandAt(cfg, exe).exec(run->ctx, args);
  platform::Cmd& cmd = *run->cmd;
  run->configureCommand(args, kDevecoWaitDelay);
  // The watcher ends the tree in order (terminate, then kill).
  cmd.Cancel = [] { return Error(); };
  // A copy, so that PWD is set for this run alone and the configuration shared by concurrent runs
  // stays as it is. A working directory replaces a configured PWD.
  std::map<std::string, std::string> env = cfg.Env;
  if (!o.Cwd.empty()) env["PWD"] = o.Cwd;
  cmd.Env = buildEnv(env);

  if (Error e = run->startChild()) return run->failLaunch(std::move(e));
  return streamRun::startWorkers(run);
}

std::unique_ptr<Backend> newDevecoBackend(Config cfg) { return std::make_unique<devecoBackend>(std::move(cfg)); }

}  // namespace kelm::agent
