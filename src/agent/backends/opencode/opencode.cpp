/*
 * Starts one opencode process for a run, feeds its output lines to a stream parser and turns what
 * happened into a single final result. Execute settles the executable, arguments, environment and
 * server connection before the child starts, because the worker relies on them afterwards.
 * runWorker then reads and waits, and ranks the possible causes of failure. The v2 flag, worked
 * out once in Execute, shapes the arguments, the way MCP settings travel and whether an ended
 * context also interrupts the server session. The terminate grace is process-wide and held in an
 * atomic, so a change applies to runs that start later.
 */
#include "agent/backends/opencode/opencode.h"

#include <atomic>

#include <fmt/format.h>

#include "agent/backends/opencode/opencode_mcp.h"
#include "agent/backends/opencode/opencode_run.h"
#include "agent/backends/opencode/opencode_stream.h"
#include "agent/process/child_env.h"
#include "agent/process/command_log.h"
#include "agent/process/launch_args.h"
#include "agent/process/run_owned.h"
#include "agent/stream/stream_frame.h"
#include "agent/stream/stream_run.h"
#include "base/gofmt.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "net/url_redact.h"
#include "platform/links.h"

namespace kelm::agent {

namespace {

constexpr const char* kOpencodeAgent = "opencode";
constexpr Duration kOpenCodeWaitDelay = std::chrono::seconds(10);
constexpr Duration kOpenCodeInterruptLimit = std::chrono::seconds(5);

// A plain nanosecond count, so one thread can set it while another starts a run. Zero stands for
// "not set".
std::atomic<int64_t> g_opencodeGraceNs{0};

}  // namespace

// state has to outlive readAndWait, which feeds lines to it through a reference; finish is called
// on it once reading has ended.
void opencodeRun::runWorker() {
  const TimePoint start = clock->Now();
  opencodeStreamState state(session.Messages, &tracker, separatesReasoning, log, dialect);
  Error scanErr;
  readEnd end = readAndWait(
      streamContextWatch{
          .runCtx = ctx,
          .finished = finished,
          // Under 2.x the program talks to a server that would go on with
          // the session after its client is gone: stop it there first.
          .closeInput =
              [this] {
                // tracker supplies the session ID seen so far. If none has arrived yet,
                // opencodeInterruptSession returns without starting anything.
                closeInput();
                if (v2) opencodeInterruptSession(tracker.get(), log, conn);
              },
          .cmd = cmd.get(),
          .grace = terminateGrace,
          .clock = clock,
          .stdoutPipe = stdoutPipe,
      },
      [&state](std::string_view line) { state.handleLine(line); }, scanErr,
      /*closeInputAtEnd=*/false, start);
  opencodeStreamResult r = state.finish(scanErr);

  streamFinal fin{.status = r.status, .output = r.output, .error = r.errorText};
  // The context is checked first because ending it also ends the child, and the exit error that
  // follows would otherwise hide the timeout or cancellation. A run whose stream completed but
  // whose deadline has passed is still reported as timed out.
  const Error ctxErr = ctx.Err();
  if (ctxErr && Is(ctxErr, ErrDeadlineExceeded())) {
    fin.status = ResultTimeout;
    fin.error = fmt::format("{} timed out after {}", agent, FormatDuration(opts.Timeout));
  } else if (ctxErr && Is(ctxErr, ErrCanceled())) {
    fin.status = ResultAborted;
    fin.error = "execution cancelled";
  } else if (end.waitErr && r.status == ResultCompleted) {
    // A complete stream does not excuse a failing exit. If the stream had already failed for a
    // reason of its own, that text stays as it is, except in the next case.
    fin.status = ResultFailed;
    fin.error = fmt::format("{} exited with error: {}", agent, end.waitErr.Message());
  } else if (end.waitErr && r.terminalSignalMissing) {
    // The status stays as the parser set it. The exit error is appended because it may explain why
    // the stream stopped without its end signal.
    fin.error = fmt::format("{}; {} exited with error: {}", r.errorText, agent, end.waitErr.Message());
  } else if (end.inputErr && !r.finishedCleanly) {
    // A failed prompt write matters only when the run did not finish cleanly: a program may stop
    // reading its input and still complete the work.
    fin.status = ResultFailed;
    const std::string write = fmt::format("{} prompt write failed: {}", agent, end.inputErr.Message());
    fin.error = r.errorText.empty() ? write : r.errorText + "; " + write;
  }

  usageMap usage;
  const TokenUsage& u = r.usage;
  // With all four counts at zero the map stays empty instead of gaining a zero entry.
  if (u.InputTokens > 0 || u.OutputTokens > 0 || u.CacheReadTokens > 0 || u.CacheWriteTokens > 0) {
    usage[opts.Model.empty() ? "unknown" : opts.Model] = u;
  }
  finish(std::move(fin), end.duration, r.sessionID, {}, std::move(usage), state.dropped.load());
}

Duration opencodeTerminateGrace() {
  int64_t ns = g_opencodeGraceNs.load();
  if (ns <= 0) return std::chrono::seconds(5);
  return Duration(ns);
}

void setOpenCodeTerminateGrace(Duration d) { g_opencodeGraceNs.store(d.count()); }

const std::vector<std::string>& opencodeWindowsPackageCandidates() {
  // The order is the preference: with several packages installed, the first one listed here wins.
  static const std::vector<std::string> packages = {"opencode-windows-x64", "opencode-windows-x64-baseline",
                                                    "opencode-windows-arm64"};
  return packages;
}

std::optional<std::string> resolveOpenCodeNativeFromShim(const std::string& path,
                                                         const std::function<bool(const std::string&)>& exists,
                                                         platform::TargetOS os) {
  const platform::PathRules& rules = platform::PathRulesFor(os);
  // base ends up just past the last separator. For C:\npm\opencode.cmd it is 7 and the dot is at
  // 15, so the extension counts. For C:\x.cmd\opencode the last dot is at 4, before base 9, so it
  // belongs to a folder and the path is no shim.
  size_t base = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    if (rules.IsPathSeparator(path[i])) base = i + 1;
  }
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot < base || !EqualFold(std::string_view(path).substr(dot), ".cmd")) {
    return std::nullopt;
  }
  const std::string dir = rules.Dir(path);
  for (const auto& pkg : opencodeWindowsPackageCandidates()) {
    std::string candidate = dir;
    // Joined by the rules of os rather than the host's, so Windows paths can be worked out on
    // another system.
    for (const char* part : {"node_modules", "opencode-ai", "node_modules", pkg.c_str(), "bin", "opencode.exe"}) {
      candidate = rules.Join(candidate, part);
    }
    if (exists(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> buildOpenCodeArgs(const Logger* logger, const ExecOptions& opts, bool v2) {
  const Logger& log = logger ? *logger : DefaultLogger();
  std::vector<std::string> args = {"run", "--format", "json", "--dangerously-skip-permissions"};
  if (!opts.Cwd.empty() && !v2) {
    args.push_back("--dir");
    args.push_back(opts.Cwd);
  }
  std::string model = opts.Model;
  if (v2) {
    // Under 2.x the level and the model travel as one argument. Without a model there is nothing
    // to attach the level to, so the run goes on without it.
    auto [arg, ok] = opencodeModelArg(opts.Model, opts.ThinkingLevel);
    if (!ok) {
      log.Warn("opencode: thinking level needs an explicit model on OpenCode 2.x; ignoring",
               {{"thinkingLevel", opts.ThinkingLevel}});
    }
    model = arg;
  }
  if (!model.empty()) {
    args.push_back("--model");
    args.push_back(model);
  }
  if (!opts.ThinkingLevel.empty() && !v2) {
    args.push_back("--variant");
    args.push_back(opts.ThinkingLevel);
  }
  if (!opts.ResumeSessionID.empty()) {
    args.push_back("--session");
    args.push_back(opts.ResumeSessionID);
  }
  if (opts.MaxTurns > 0) log.Warn("opencode does not support --max-turns; ignoring", {{"maxTurns", opts.MaxTurns}});
  // With no registered table nothing is blocked. The custom arguments that remain go last.
  const blockedArgTable* registered = blockedArgsFor(kOpencodeAgent);
  const blockedArgTable blocked = registered ? *registered : blockedArgTable{};
  auto kept = filterCustomArgs(opts.CustomArgs, blocked, logger);
  args.insert(args.end(), kept.begin(), kept.end());
  return args;
}

std::pair<std::string, bool> opencodeConnectionFromArgs(const std::vector<std::string>& args) {
  std::string server;
  bool standalone = false;
  // The scan covers the whole list, so the last server wins: {"--server", "a", "--server=b"} gives
  // "b". A closing "--server" with no value after it changes nothing.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--standalone") {
      standalone = true;
    } else if (a == "--server" && i + 1 < args.size()) {
      server = args[i + 1];  // the value is still looked at as an argument
    } else if (a.starts_with("--server=")) {
      server = a.substr(9);
    }
  }
  return {server, standalone};
}

void opencodeInterruptSession(const std::string& sessionID, const Logger& logger, const opencodeRunConnection& conn) {
  if (sessionID.empty() || conn.standalone) return;
  // The run context has ended by now: the interrupt gets a limit of its own.
  auto [ctx, cancel] = WithTimeout(Background(), kOpenCodeInterruptLimit);
  std::vector<std::string> args = {"api", "POST", "/api/session/" + PathEscape(sessionID) + "/interrupt"};
  if (!conn.server.empty()) {
    args.push_back("--server");
    args.push_back(conn.server);
  }
  std::unique_ptr<platform::Cmd> cmd = conn.cmd.exec(ctx, args);
  hideAgentWindow(*cmd);
  // The run's own environment and folder, so that this call looks for the server the way the run
  // did.
  cmd->Env = conn.env;
  if (!conn.dir.empty()) cmd->Dir = conn.dir;
  // cancel has to follow this call, since ending ctx earlier would cut the command short.
  auto [out, err] = combinedOutputOwned(*cmd, &logger);
  cancel();
  if (err) {
    logger.Warn("opencode: session interrupt failed; the agent may keep running server-side",
                {{"session", sessionID},
                 net::URLLogField(conn.server, "server"),
                 {"error", err},
                 {"output", net::RedactURLsInText(TrimSpace(out))}});
    return;
  }
  logger.Info("opencode: session interrupted", {{"session", sessionID}, net::URLLogField(conn.server, "server")});
}

kelm::Result<Session> opencodeBackend::Execute(const Context& parent, const std::string& prompt, ExecOptions opts) {
  auto run = std::make_shared<opencodeRun>();
  // opts is moved into the run here, so the code below reads it through o.
  run->init(kOpencodeAgent, cfg, std::move(opts), prompt, clock);
  run->checkResumeRejection = false;
  run->trustedArgs = {{.index = 0, .value = "run"}};
  run->logPromptBytes = true;
  const Logger& log = run->log;
  const ExecOptions& o = run->opts;

  auto found = run->open(parent);
  if (!found) return Fail(found.error());
  // The configured name is kept even though open returned a path; only a shim with a native
  // program beside it replaces it.
  std::string exe = cfg.ExecutablePath.empty() ? kOpencodeAgent : cfg.ExecutablePath;
  // An npm ".cmd" shim cuts long argument lists: run the native program
  // beside it instead.
  auto exists = [](const std::string& p) { return platform::Stat(p).has_value(); };
  if (auto native = resolveOpenCodeNativeFromShim(*found, exists)) {
    log.Info("opencode resolved to native binary to avoid .cmd shim argv truncation",
             {{"shim", *found}, {"native", *native}});
    exe = *native;
  }

  // These are set before the arguments are built and the worker starts, as both depend on them.
  run->v2 = opencodeUsesV2Contract(cfg);
  run->separatesReasoning = opencodeSeparatesReasoning(cfg);
  run->terminateGrace = opencodeTerminateGrace();
  std::vector<std::string> args = buildOpenCodeArgs(&log, o, run->v2);

  Command command = commandAt(cfg, exe);
  run->cmd = command.exec(run->ctx, args);
  platform::Cmd& cmd = *run->cmd;
  run->configureCommand(args, kOpenCodeWaitDelay);
  // The watcher ends the tree in order (interrupt, terminate, kill).
  cmd.Cancel = [] { return Error(); };

  // A copy, because runs of this backend may overlap and share cfg. PWD is written afterwards, so
  // the run's folder wins over a configured value.
  std::map<std::string, std::string> env = cfg.Env;
  if (!o.Cwd.empty()) env["PWD"] = o.Cwd;
  if (run->v2) {
    // Under 2.x the MCP configuration is only checked, and an unsupported one stops the launch.
    // Otherwise it is converted and handed over in an environment variable; an empty document
    // leaves a configured value in place.
    if (auto st = opencodeCheckMCPSupport(o.McpConfig); !st) return run->failLaunch(st.error());
  } else {
    auto doc = buildOpenCodeMCPConfigContent(o.McpConfig);
    if (!doc) return run->failLaunch(doc.error());
    if (!doc->empty()) {
      if (cfg.Env.contains("OPENCODE_CONFIG_CONTENT")) {
        log.Warn("agent.custom_env sets OPENCODE_CONFIG_CONTENT but agent.mcp_config takes precedence and overrides it");
      }
      env["OPENCODE_CONFIG_CONTENT"] = *doc;
    }
  }
  cmd.Env = buildEnv(env);

  // Taken from the final list, after blocked custom flags are gone, so the interrupt uses the
  // server the child was given. It is stored before the child starts because the worker needs it
  // when the context ends.
  auto [server, standalone] = opencodeConnectionFromArgs(args);
  run->conn = opencodeRunConnection{
      .cmd = command, .server = server, .standalone = standalone, .env = *cmd.Env, .dir = o.Cwd};

  if (Error e = run->startChild()) return run->failLaunch(std::move(e));
  return streamRun::startWorkers(run);
}

std::unique_ptr<Backend> newOpenCodeBackend(Config cfg) { return std::make_unique<opencodeBackend>(std::move(cfg)); }

}  // namespace kelm::agent
