/*
 * Runs codearts on the shared opencode run machinery and lists the models the program offers.
 * Execute sets up the run, prefers the native executable over a .cmd shim, builds arguments and
 * environment, then starts the child and hands the run to its workers. Discovery resolves the
 * program the same way and shares the environment table, but only parses what the listing commands
 * print. In Execute, init comes first because later steps read the run's own log and options, and
 * open supplies the path the shim check needs.
 */
#include "agent/backends/codearts.h"

#include <fmt/format.h>

#include "agent/backends/opencode/opencode_mcp.h"
#include "agent/backends/opencode/opencode_run.h"
#include "agent/process/child_env.h"
#include "agent/process/launch_args.h"
#include "agent/models/opencode_models.h"
#include "agent/process/run_owned.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/process.h"

namespace kelm::agent {

namespace {

constexpr const char* kCodeartsAgent = "codearts";
constexpr Duration kCodeArtsWaitDelay = std::chrono::seconds(10);
constexpr Duration kCodeArtsListingLimit = std::chrono::seconds(15);

bool fileExists(const std::string& p) { return platform::Stat(p).has_value(); }

// An empty string stands for an unknown home, and buildCodeArtsEnvWithHome tests for exactly that.
std::string homeDir() {
  auto home = platform::UserHomeDir();
  return home ? *home : std::string();
}

}  // namespace

// The rules of the target system decide what separates path parts. With Windows rules
// "C:\npm\codearts.cmd" yields the candidate "C:\npm\bin\codearts.exe", which is returned only if
// exists accepts it.
std::optional<std::string> resolveCodeArtsNativeFromShim(const std::string& path,
                                                         const std::function<bool(const std::string&)>& exists,
                                                         platform::TargetOS os) {
  const platform::PathRules& rules = platform::PathRulesFor(os);
  size_t base = 0;
  // Leaves base just past the last separator, or at 0 when there is none, so a bare "codearts.cmd"
  // is compared whole.
  for (size_t i = 0; i < path.size(); ++i) {
    if (rules.IsPathSeparator(path[i])) base = i + 1;
  }
  if (!EqualFold(std::string_view(path).substr(base), "codearts.cmd")) return std::nullopt;
  const std::string candidate = rules.Join(rules.Join(rules.Dir(path), "bin"), "codearts.exe");
  if (exists(candidate)) return candidate;
  return std::nullopt;
}

std::vector<std::string> buildCodeArtsEnvWithHome(const std::map<std::string, std::string>& custom,
                                                  const std::string& home) {
  std::map<std::string, std::string> env = {
      {"package_tag", "undefined"},
      {"CODEAGENT_USE_MESSAGE_FEEDBACK", "false"},
      {"OMO_SEND_ANONYMOUS_TELEMETRY", "0"},
      {"SCENARIO", "codeartsdoer"},
      {"OPENCODE_CHANNEL", "latest"},
      {"OPENCODE_CONFIG_FILE", "codearts_cli.json,codearts_cli.jsonc"},
      {"OPENCODE_MODE", "tui"},
      {"PLUGIN_ENV", "hc"},
      {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
      {"OPENCODE_DISABLE_AUTOUPDATE", "true"},
      {"OPENCODE_ALWAYS_NOTIFY_UPDATE", "false"},
  };
  // Without a home there is no root for these paths, so the three variables stay out of the table.
  if (!home.empty()) {
    const platform::PathRules& rules = platform::PathRulesFor(platform::HostTargetOS());
    const std::string dir = rules.Join(home, ".codeartsdoer");
    env["KERNEL_DATA_DIR"] = rules.Join(dir, "cli-data");
    env["KERNEL_CONFIG_DIR"] = dir;
    env["OPENCODE_CONFIG"] = rules.Join(dir, "codearts_cli.json");
  }
  // Applied last so that a custom entry replaces a fixed or home-based one: a custom
  // OPENCODE_CONFIG wins over the path built above.
  for (const auto& [k, v] : custom) env[k] = v;
  return buildEnv(env);
}

std::vector<std::string> buildCodeArtsEnv(const std::map<std::string, std::string>& custom) {
  return buildCodeArtsEnvWithHome(custom, homeDir());
}

// A null logger falls back to the default one for the two warnings here, while filterCustomArgs
// gets the pointer as it came.
std::vector<std::string> buildCodeArtsArgs(const Logger* logger, const ExecOptions& opts) {
  const Logger& log = logger ? *logger : DefaultLogger();
  std::vector<std::string> args = {"run", "--format", "json", "--auto"};
  if (!opts.Model.empty()) {
    args.push_back("--model");
    args.push_back(opts.Model);
  }
  if (!opts.ResumeSessionID.empty()) {
    args.push_back("--session");
    args.push_back(opts.ResumeSessionID);
  }
  // With no table registered for codearts an empty one is used, so no custom argument is blocked
  // by name.
  const blockedArgTable* registered = blockedArgsFor(kCodeartsAgent);
  auto kept = filterCustomArgs(opts.CustomArgs, registered ? *registered : blockedArgTable{}, logger);
  args.insert(args.end(), kept.begin(), kept.end());
  if (!opts.ThinkingLevel.empty()) {
    log.Warn("codearts does not support thinking-level overrides; ignoring", {{"thinkingLevel", opts.ThinkingLevel}});
  }
  if (opts.MaxTurns > 0) log.Warn("codearts does not support --max-turns; ignoring", {{"maxTurns", opts.MaxTurns}});
  return args;
}

std::vector<Model> discoverCodeArtsModels(const Context& ctx, const Command& command) {
  const std::string exe = command.Path.empty() ? kCodeartsAgent : command.Path;
  auto found = platform::LookPath(exe);
  if (!found) return {};
  // Works on a copy, so the caller's command keeps the path it was configured with.
  Command c = command;
  c.Path = *found;
  if (auto native = resolveCodeArtsNativeFromShim(*found, fileExists)) c.Path = *native;
  const Logger* logger = command.logger ? &*command.logger : nullptr;

  // One limit for both listings: a first run that used it up leaves the
  // second none.
  auto [limited, cancel] = WithTimeout(ctx, kCodeArtsListingLimit);
  const std::vector<std::string> env = buildCodeArtsEnv({});
  std::vector<Model> models;
  // The plain listing runs only if the verbose one gave no model that could be parsed; one parsed
  // model is enough to stop.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"models", "--verbose"}, std::vector<std::string>{"models"}}) {
    auto cmd = c.exec(limited, args);
    hideAgentWindow(*cmd);
    cmd->Env = env;
    auto [out, err] = outputOwned(*cmd, logger);
    (void)err;  // a listing that failed still may have printed models
    models = parseOpenCodeModels(out);
    if (!models.empty()) break;
  }
  // The loop ends only by break or by running out, so both ways release the limit here.
  cancel();
  // codearts takes no thinking level, whatever its listing says.
  for (auto& m : models) m.Thinking.reset();
  return models;
}

kelm::Result<Session> codeartsBackend::Execute(const Context& parent, const std::string& prompt, ExecOptions opts) {
  auto run = std::make_shared<opencodeRun>();
  // The options are moved into the run here; from now on they must be read through run->opts, not
  // through opts.
  run->init(kCodeartsAgent, cfg, std::move(opts), prompt, clock);
  run->checkResumeRejection = false;
  // Describes the first element that buildCodeArtsArgs emits; the two have to change together.
  run->trustedArgs = {{.index = 0, .value = "run"}};
  run->logPromptBytes = true;
  run->dialect = opencodeDialect{.agent = kCodeartsAgent, .requireEvent = true};
  run->terminateGrace = opencodeTerminateGrace();
  const Logger& log = run->log;
  const ExecOptions& o = run->opts;

  auto found = run->open(parent);
  if (!found) return Fail(found.error());
  // Without a native binary the command gets the configured name, not the path that open found;
  // that path serves only the shim check.
  std::string exe = cfg.ExecutablePath.empty() ? kCodeartsAgent : cfg.ExecutablePath;
  if (auto native = resolveCodeArtsNativeFromShim(*found, fileExists)) {
    log.Info("codearts resolved to native binary to avoid .cmd shim argv truncation",
             {{"shim", *found}, {"native", *native}});
    exe = *native;
  }
  std::vector<std::string> args = buildCodeArtsArgs(&log, o);

  Command command = commandAt(cfg, exe);
  run->cmd = command.exec(run->ctx, args);
  platform::Cmd& cmd = *run->cmd;
  run->configureCommand(args, kCodeArtsWaitDelay);
  // The watcher ends the tree in order (terminate, then kill).
  cmd.Cancel = [] { return Error(); };

  // A copy, because cfg belongs to the backend and is shared by concurrent runs.
  std::map<std::string, std::string> extra = cfg.Env;
  // Replaces a configured PWD, so the variable agrees with the directory the run asks for.
  if (!o.Cwd.empty()) extra["PWD"] = o.Cwd;
  auto doc = buildOpenCodeMCPConfigContent(o.McpConfig);
  if (!doc) return run->failLaunch(doc.error());
  // An empty document means there is nothing to inject, and a configured OPENCODE_CONFIG_CONTENT
  // then reaches the child unchanged.
  if (!doc->empty()) {
    if (cfg.Env.contains("OPENCODE_CONFIG_CONTENT")) {
      log.Warn("agent.custom_env sets OPENCODE_CONFIG_CONTENT but agent.mcp_config takes precedence and overrides it");
    }
    extra["OPENCODE_CONFIG_CONTENT"] = *doc;
  }
  // The extra entries go in as the custom layer and so override the fixed table as well.
  cmd.Env = buildCodeArtsEnv(extra);

  if (Error e = run->startChild()) return run->failLaunch(std::move(e));
  // Passes the shared pointer itself, since the run has to outlive this call.
  return streamRun::startWorkers(run);
}

std::unique_ptr<Backend> newCodeArtsBackend(Config cfg) { return std::make_unique<codeartsBackend>(std::move(cfg)); }

}  // namespace kelm::agent
